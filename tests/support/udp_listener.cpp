// test's UDP listener.
#include "udp_listener.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

udp_listener::~udp_listener()
{
    if (fd >= 0)
        close(fd);
}

bool udp_listen(udp_listener* l)
{
    l->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int buffer = 4 << 20;
    if (l->fd < 0)
        return false;
    setsockopt(l->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(l->fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return false;
    l->port = ntohs(a.sin_port);
    return true;
}

std::vector<std::string> udp_receive(const udp_listener* l, int ms)
{
    std::vector<std::string> datagrams;
    const int64_t until = steady_ms() + ms;
    for (int64_t now = steady_ms(); now < until; now = steady_ms()) {
        pollfd p = {l->fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(until - now)) <= 0)
            continue;
        char buffer[65536];
        ssize_t n = recv(l->fd, buffer, sizeof buffer, 0);
        if (n >= 0)
            datagrams.emplace_back(buffer, static_cast<size_t>(n));
    }
    return datagrams;
}
