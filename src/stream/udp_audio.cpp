// UDP audio: parsing the address, the sockets, the datagrams.
#include "stream/udp_audio.h"

#include "core/event_log.h"
#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/receiver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// The port after the host: digits only, 1 .. 65535.
bool parse_port(const char* text, uint16_t* port)
{
    // At most five digits keeps value at or below 99999, so the sum cannot overflow. Leading zeros
    // count towards the five: "00080" gives 80, "000080" is refused.
    if (!*text || std::strlen(text) > 5)
        return false;
    long value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    // Reached by 0 and by 65536 to 99999, which the digit limit lets through. port is written only
    // on success.
    if (value < 1 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool udp_address_parse(const char* text, udp_address* out, char* why, size_t why_size)
{
    // out->size stays 0 until an address has been accepted, so a failed parse never leaves a
    // usable length.
    std::memset(out, 0, sizeof *out);
    char host[64];
    const char* port_text = nullptr;
    bool six = text[0] == '[';
    if (six) {
        const char* end = std::strchr(text, ']');
        // For "[::1]:7355" end is 4 past text, so the 3 bytes after the bracket are copied and the
        // port starts at end + 2. The strict bound leaves room for the terminator; a longer host
        // leaves port_text null.
        if (end && end[1] == ':' && static_cast<size_t>(end - text - 1) < sizeof host) {
            std::memcpy(host, text + 1, static_cast<size_t>(end - text - 1));
            host[end - text - 1] = '\0';
            port_text = end + 2;
        }
    } else {
        const char* colon = std::strrchr(text, ':');
        // The first and last colon must be the same one. An unbracketed "::1:7355" is refused
        // here, since its port could not be told from the address.
        if (colon && std::strchr(text, ':') == colon &&
            static_cast<size_t>(colon - text) < sizeof host) {
            std::memcpy(host, text, static_cast<size_t>(colon - text));
            host[colon - text] = '\0';
            port_text = colon + 1;
        }
    }
    uint16_t port = 0;
    // A null port_text stands for every malformed host part, so past this test host has been
    // filled.
    if (!port_text || !parse_port(port_text, &port)) {
        std::snprintf(why, why_size,
                      "\"%s\" is not HOST:PORT (an IPv4 address, or an IPv6 one in brackets, "
                      "and a port from 1 to 65535)",
                      text);
        return false;
    }
    if (six) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&out->address);
        if (inet_pton(AF_INET6, host, &a->sin6_addr) == 1) {
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            out->size = sizeof *a;
            return true;
        }
        std::snprintf(why, why_size, "\"%s\" is not an IPv6 address", host);
        return false;
    }
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&out->address);
    if (inet_pton(AF_INET, host, &a->sin_addr) == 1) {
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        out->size = sizeof *a;
        return true;
    }
    std::snprintf(why, why_size,
                  "\"%s\" is not an IPv4 address (names are not looked up: give an address, "
                  "127.0.0.1:%u or [::1]:%u)",
                  host, static_cast<unsigned>(port), static_cast<unsigned>(port));
    return false;
}

bool udp_target_open(udp_target* target, const char* text, const char* feed, char* why,
                     size_t why_size)
{
    udp_address address;
    if (!udp_address_parse(text, &address, why, why_size))
        return false;
    int fd = ::socket(address.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::snprintf(why, why_size, "%s: no socket: %s", text, std::strerror(errno));
        return false;
    }
    // Connecting a datagram socket sends nothing; it fixes the peer, so udp_send_block can use
    // send without an address.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) != 0) {
        // errno is read before close, which may change it.
        std::snprintf(why, why_size, "%s: cannot be sent to: %s", text, std::strerror(errno));
        ::close(fd);
        return false;
    }
    // target is filled only once the socket is connected; after a failure the caller has just the
    // object to delete.
    target->fd = fd;
    std::snprintf(target->address, sizeof target->address, "%s", text);
    std::snprintf(target->feed, sizeof target->feed, "%s", feed);
    return true;
}

bool udp_open_channels(char* message, size_t message_size)
{
    for (int d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            voice_channel* channel = &device_table[d].channels[c];
            const mount_options* o = channel->options;
            if (!o || !o->udp[0])
                continue;
            udp_target* target = new udp_target;
            // The byte beyond operator_text_size makes room for the slash.
            char feed[operator_text_size + 1], why[400];
            std::snprintf(feed, sizeof feed, "/%s", channel->mountpoint);
            if (!udp_target_open(target, o->udp, feed, why, sizeof why)) {
                std::snprintf(message, message_size, "amcast.ini:%d: [mount %s] udp: %s\n",
                              o->udp_line, o->mount, why);
                delete target;
                return false;
            }
            // Attached only after a successful open, so a channel never holds a target without a
            // socket.
            channel->udp = target;
        }
    for (int32_t x = 0; x < mix_count; x++) {
        mix_stream* mix = &mix_table[x];
        const mount_options* o = mix->options;
        // Unlike a channel's, a mix's options are used without a null test, so they must be set
        // before this runs.
        if (!o->udp[0])
            continue;
        udp_target* target = new udp_target;
        char feed[operator_text_size + 1], why[400];
        std::snprintf(feed, sizeof feed, "/%s", o->mount);
        if (!udp_target_open(target, o->udp, feed, why, sizeof why)) {
            std::snprintf(message, message_size, "amcast.ini:%d: [mix %s] udp: %s\n", o->udp_line,
                          o->mount, why);
            delete target;
            return false;
        }
        mix->out.udp = target;
    }
    return true;
}

void udp_block_bytes(const float* samples, uint8_t* datagram)
{
    for (int i = 0; i < udp_block_samples; i++) {
        float v = samples[i] * 32767.0f;
        // Clipped before the conversion, because lrintf of a value outside the integer range has
        // no defined result. In the default rounding mode 0.5 becomes 16383.5 and then 16384; -1.0
        // gives -32767, so -32768 needs an input below full scale.
        int32_t s = v >= 32767.0f    ? 32767
                    : v <= -32768.0f ? -32768
                                     : static_cast<int32_t>(std::lrintf(v));
        // The conversion wraps modulo 65536, giving two's complement: -2 becomes 0xfffe, sent as
        // fe ff. Splitting by shifts keeps that order on any host.
        const uint16_t u = static_cast<uint16_t>(s);
        datagram[2 * i] = static_cast<uint8_t>(u & 0xff);
        datagram[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

void udp_send_block(udp_target* target, const float* samples)
{
    uint8_t datagram[udp_datagram_bytes];
    udp_block_bytes(samples, datagram);
    ssize_t sent = ::send(target->fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof datagram)) {
        // A separate load and store suffice because one thread at a time sends to a target; with
        // two, increments could be lost.
        target->sent.store(target->sent.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        return;
    }
    // A short count sets no errno, so EMSGSIZE names that case. A pending ICMP error belongs to an
    // earlier datagram, yet this one is not sent either and counts as dropped.
    const int error = sent < 0 ? errno : EMSGSIZE;
    target->dropped.store(target->dropped.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    if (event_reason_changed(&target->told, error))
        event_line("UDP audio of %s to %s: %s: datagrams dropped (counted in the status files; "
                   "told again only for another reason).",
                   target->feed, target->address, std::strerror(error));
}
