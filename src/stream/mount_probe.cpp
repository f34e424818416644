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
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Waits until fd is ready for events or end has passed.
bool stream_wait_fd(int fd, short events, clock_type::time_point end)
{
    // The cast drops fractions, so with 0.9 ms left count() is 0 and the wait is over. The test
    // also keeps a negative timeout from poll, which would wait without limit.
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
    // The bound is tested before a character adds at most 3 bytes, so length ends at 3 *
    // text_field_size + 2 at the most. That leaves 30 bytes for the 13 characters that end the
    // request and their terminator. A longer mount name is cut.
    for (const char* p = channel->mountpoint; *p && length < 3 * text_field_size; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        // A character outside this set becomes three: a space (0x20) is sent as "%20", since a
        // bare one would end the path.
        if (std::isalnum(ch) || std::strchr("-._~/", ch))
            request[length++] = static_cast<char>(ch);
        else
            length += std::snprintf(request + length, 4, "%%%02X", ch);
    }
    length += std::snprintf(request + length, sizeof request - static_cast<size_t>(length),
                            " HTTP/1.0\r\n\r\n");
    size_t got = 0;
    // On a non-blocking socket EINPROGRESS means the connection is under way, and POLLOUT tells
    // that the attempt has ended. A failed attempt ends the wait too; the plain send then fails
    // and got stays 0.
    if ((connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 || errno == EINPROGRESS) &&
        stream_wait_fd(fd, POLLOUT, end)) {
        if (tls)
            got = stream_tls_exchange(fd, channel->hostname, ca_file, request,
                                      static_cast<size_t>(length), answer, 12, end);
        else if (send(fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) == length)
            while (got < 12 && stream_wait_fd(fd, POLLIN, end)) {
                // TCP may deliver the status line in pieces, such as 5 bytes and then 7. The limit
                // 12 - got keeps recv within the first 12 bytes of answer.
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
    // The comparison covers bytes 8 to 11, from the space after the version: "HTTP/1.0 200"
    // matches, "HTTP/1.0 404" does not.
    return std::strncmp(answer + 8, " 200", 4) == 0 ? down_mount_refused : down_login_refused;
}

namespace {

// The value of header name in the head of answer (up to its blank line),
// its first word only ("Icecast" of "Icecast 2.4.4"), into out.
void answer_server_name(const char* head, size_t length, char* out, size_t size)
{
    out[0] = '\0';
    // The line break in front ties the match to the start of a header line, so "X-Server:" does
    // not match.
    const char* name = "\r\nServer:";
    const size_t name_length = std::strlen(name);
    for (size_t i = 0; i + name_length < length; i++) {
        if (strncasecmp(head + i, name, name_length) != 0)
            continue;
        size_t at = i + name_length;
        while (at < length && head[at] == ' ')
            at++;
        size_t n = 0;
        // One byte of out is held back for the terminator. A value that starts with punctuation
        // leaves out empty, and the caller then writes "the server".
        while (at < length && n + 1 < size && std::isalnum(static_cast<unsigned char>(head[at])))
            out[n++] = head[at++];
        out[n] = '\0';
        return;
    }
}

} // namespace

void stream_refusal_explain(int32_t reason, const char* answer, size_t length, char* out,
                            size_t size)
{
    out[0] = '\0';
    if (reason != down_login_refused && reason != down_mount_refused)
        return;
    int status = 0;
    // The length test comes first, so an empty answer is not read. "HTTP/1.1 403" gives 4 * 100 +
    // 0 * 10 + 3 = 403; without a status line status stays 0.
    if (length >= 12 && std::strncmp(answer, "HTTP/1.", 7) == 0 && answer[8] == ' ')
        status = (answer[9] - '0') * 100 + (answer[10] - '0') * 10 + (answer[11] - '0');
    // The head ends at the first blank line; the first line of the body is
    // the server's reason.
    size_t head_end = 0;
    for (size_t i = 0; i + 4 <= length; i++)
        if (std::memcmp(answer + i, "\r\n\r\n", 4) == 0) {
            head_end = i + 4;
            break;
        }
    char text[81] = "";
    size_t n = 0;
    for (size_t i = head_end; head_end && i < length && n + 1 < sizeof text; i++) {
        const unsigned char ch = static_cast<unsigned char>(answer[i]);
        if (ch == '\r' || ch == '\n')
            break;
        text[n++] = ch >= 32 && ch < 127 ? static_cast<char>(ch) : '?';
    }
    while (n > 0 && text[n - 1] == ' ')
        n--;
    text[n] = '\0';
    if (text[0] == '<') // a page, not a reason
        text[0] = '\0';
    char server[32];
    answer_server_name(answer, head_end ? head_end : length, server, sizeof server);
    char quoted[128];
    if (text[0])
        std::snprintf(quoted, sizeof quoted, " (%s: %s)", server[0] ? server : "the server", text);
    else
        std::snprintf(quoted, sizeof quoted, " (HTTP %d)", status);
    // The status the login itself got goes before the probe's reason. Other statuses, 0 among
    // them, reach the last two branches, which go by reason and leave quoted out.
    if (status == 401) {
        std::snprintf(out, size, "the server refused the user name or password%s", quoted);
    } else if (status == 403) {
        const char* what = "the server refused the mount";
        if (strcasestr(text, "too many sources"))
            what = "the server allows no more sources";
        else if (strcasestr(text, "in use"))
            what = "another source streams on this mount";
        std::snprintf(out, size, "%s%s", what, quoted);
    } else if (reason == down_mount_refused) {
        std::snprintf(out, size, "another source streams on this mount");
    } else {
        std::snprintf(out, size,
                      "a wrong user name or password, or the server's source limit reached");
    }
}
