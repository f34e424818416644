// libshout's socket ceiling: an open whose socket would be numbered at
// FD_SETSIZE or more fails as out of file descriptors, where libshout's
// select() would end the process.
#include "core/receiver.h"
#include "stream/channel_stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A listener on a free loopback port, which a plain connect would reach.
int listen_loopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

TEST(stream_socket_ceiling, an_open_past_fd_setsize_fails_as_out_of_descriptors)
{
    rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit wide = {2048, own.rlim_max};
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048)
        GTEST_SKIP() << "the hard open-file limit is below 2048";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    // Every free number below the ceiling taken: the next socket is 1024 or more.
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd >= stream_socket_ceiling) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }

    stream_init();
    // Kept for the process, as the receiver keeps its channels: the open's
    // backlog ring and connection object stay with it for good.
    static voice_channel* channel = new voice_channel();
    channel_reset(channel);
    std::snprintf(channel->hostname, sizeof channel->hostname, "127.0.0.1");
    channel->port = static_cast<uint16_t>(port);
    std::snprintf(channel->username, sizeof channel->username, "source");
    std::snprintf(channel->password, sizeof channel->password, "pw");
    std::snprintf(channel->mountpoint, sizeof channel->mountpoint, "ceiling");
    stream_open(channel);
    const int32_t reason = channel->down_reason.load();
    const bool streaming = channel->stream.load() != nullptr;

    for (int fd : fillers)
        close(fd);
    close(listener);
    setrlimit(RLIMIT_NOFILE, &own);
    EXPECT_FALSE(streaming);
    EXPECT_EQ(reason, down_no_descriptor) << stream_down_text(reason);
    EXPECT_STREQ(stream_down_text(down_no_descriptor), "out of file descriptors");
}

} // namespace
