// UDP audio in process: the datagram's samples, and a target's sends to a
// loopback socket that takes them and to a port that refuses them.
#include "core/receiver.h"
#include "stream/udp_audio.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Each row: a float sample and the two bytes it becomes (times 32767,
// rounded to the nearest, clipped; low byte first).
struct sample_case {
    float value;
    uint8_t low, high;
};
const sample_case sample_cases[] = {
    {0.0f, 0x00, 0x00},         {1.0f, 0xff, 0x7f},          {-1.0f, 0x01, 0x80},
    {2.0f, 0xff, 0x7f},         {-2.0f, 0x00, 0x80},         {0.5f, 0x00, 0x40},
    {1.0f / 32767, 0x01, 0x00}, {-1.0f / 32767, 0xff, 0xff}, {0.4f / 32767, 0x00, 0x00},
    {0.6f / 32767, 0x01, 0x00}, {-1.00003f, 0x00, 0x80},
};

TEST(udp_audio, a_block_is_16_bit_little_endian_rounded_and_clipped)
{
    std::vector<float> block(udp_block_samples, 0.0f);
    for (size_t i = 0; i < sizeof sample_cases / sizeof sample_cases[0]; i++)
        block[i * 7] = sample_cases[i].value;
    uint8_t datagram[udp_datagram_bytes];
    udp_block_bytes(block.data(), datagram);
    for (size_t i = 0; i < sizeof sample_cases / sizeof sample_cases[0]; i++) {
        EXPECT_EQ(datagram[i * 14], sample_cases[i].low) << sample_cases[i].value;
        EXPECT_EQ(datagram[i * 14 + 1], sample_cases[i].high) << sample_cases[i].value;
    }
}

int bound_socket(int* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

TEST(udp_audio, a_target_sends_whole_blocks_and_counts_what_a_closed_port_refuses)
{
    int port = 0;
    int fd = bound_socket(&port);
    udp_target target;
    char why[200] = "";
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(udp_target_open(&target, address.c_str(), "/alpha", why, sizeof why)) << why;
    std::vector<float> block(udp_block_samples, 0.25f);
    udp_send_block(&target, block.data());
    udp_send_block(&target, block.data());
    for (int n = 0; n < 2; n++) {
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        uint8_t got[4000];
        ASSERT_EQ(recv(fd, got, sizeof got, 0), udp_datagram_bytes);
        EXPECT_EQ(got[0] | got[1] << 8, 8192);
    }
    EXPECT_EQ(target.sent.load(), 2u);
    EXPECT_EQ(target.dropped.load(), 0u);

    // The port closed: the ICMP error that answers a datagram refuses the
    // next send, which is counted, never waited for.
    close(fd);
    for (int n = 0; n < 20; n++) {
        udp_send_block(&target, block.data());
        usleep(2000);
    }
    EXPECT_GT(target.dropped.load(), 5u);
    EXPECT_EQ(target.sent.load() + target.dropped.load(), 22u);
    EXPECT_EQ(target.told, ECONNREFUSED);
}

TEST(udp_audio, an_address_the_system_refuses_is_said_at_the_open)
{
    udp_target target;
    char why[200] = "";
    EXPECT_FALSE(udp_target_open(&target, "255.255.255.255:7355", "/alpha", why, sizeof why));
    EXPECT_STREQ(why, "255.255.255.255:7355: cannot be sent to: Permission denied");
    EXPECT_EQ(target.fd, -1);
}

} // namespace
