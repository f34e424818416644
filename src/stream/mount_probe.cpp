// mount probe: a listener's request for a mount, over a socket of its own.
#include "stream/mount_probe.h"

#include "core/receiver.h"
#include "stream/host_lookup.h"
#include "stream/stream_tls.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Waits until fd is ready for events or end has passed.
bool stream_wait_fd(int fd, short events, clock_type::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

} // namespace

bool stream_ask_mount(const voice_channel* channel, bool tls, const char* ca_file, char* answer,
                      clock_type::time_point end)
{
    sockaddr_storage address;
    socklen_t size = 0;
    if (!stream_server_address(channel, &address, &size))
        return false;
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    char request[3 * text_field_size + 32];
    int length = std::snprintf(request, sizeof request, "GET /");
    for (const char* p = channel->mountpoint; *p && length < 3 * text_field_size; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (std::isalnum(ch) || std::strchr("-._~/", ch))
            request[length++] = static_cast<char>(ch);
        else
            length += std::snprintf(request + length, 4, "%%%02X", ch);
    }
    length += std::snprintf(request + length, sizeof request - static_cast<size_t>(length),
                            " HTTP/1.0\r\n\r\n");
    size_t got = 0;
    if ((connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 || errno == EINPROGRESS) &&
        stream_wait_fd(fd, POLLOUT, end)) {
        if (tls)
            got = stream_tls_exchange(fd, channel->hostname, ca_file, request,
                                      static_cast<size_t>(length), answer, 12, end);
        else if (send(fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) == length)
            while (got < 12 && stream_wait_fd(fd, POLLIN, end)) {
                ssize_t n = recv(fd, answer + got, 12 - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
    }
    close(fd);
    return got == 12 && std::strncmp(answer, "HTTP/", 5) == 0;
}

int32_t stream_login_refusal(const voice_channel* channel, bool tls, const char* ca_file,
                             clock_type::time_point end)
{
    char answer[16] = {};
    if (!stream_ask_mount(channel, tls, ca_file, answer, end))
        return down_login_unexplained;
    return std::strncmp(answer + 8, " 200", 4) == 0 ? down_mount_refused : down_login_refused;
}
