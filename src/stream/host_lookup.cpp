// host lookup: the bounded name lookup and the server's address.
#include "stream/host_lookup.h"

#include "core/os_calls.h"
#include "core/receiver.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

// The channel's name lookup, which may outlive the open that started it: a
// resolver that never answers keeps its thread for as long as the system's
// own resolver time-out. Owned by the lookup's thread while state is
// lookup_running, by the opener otherwise.
struct stream_lookup {
    std::atomic<int> state{0};
    int result = 0; // getaddrinfo's result once done
    // The server's first address, for the look at a refused mount.
    sockaddr_storage address = {};
    socklen_t address_size = 0;
};

namespace {

enum lookup_state { lookup_idle, lookup_running, lookup_done };

using clock_type = std::chrono::steady_clock;

constexpr int lookup_poll_ms = 10; // between two looks at a lookup in progress

// The lookup thread: resolves the channel's host name as libshout will.
void stream_lookup_run(voice_channel* channel)
{
    stream_lookup* lookup = channel->lookup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    lookup->result = getaddrinfo(channel->hostname, nullptr, &hints, &found);
    lookup->address_size = 0;
    if (found && found->ai_addrlen <= sizeof(sockaddr_storage)) {
        std::memcpy(&lookup->address, found->ai_addr, found->ai_addrlen);
        lookup->address_size = found->ai_addrlen;
    }
    if (found)
        freeaddrinfo(found);
    lookup->state.store(lookup_done, std::memory_order_release);
}

} // namespace

bool stream_host_is_numeric(const char* host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

int32_t stream_resolve(voice_channel* channel)
{
    if (!channel->lookup)
        channel->lookup = new stream_lookup;
    stream_lookup* lookup = channel->lookup;
    int state = lookup->state.load(std::memory_order_acquire);
    if (state == lookup_idle) {
        lookup->state.store(lookup_running, std::memory_order_relaxed);
        if (!start_detached(stream_lookup_run, channel)) {
            lookup->state.store(lookup_idle, std::memory_order_relaxed);
            return down_name_not_resolved;
        }
        auto end = clock_type::now() + std::chrono::milliseconds(stream_resolve_bound_ms);
        while ((state = lookup->state.load(std::memory_order_acquire)) == lookup_running &&
               clock_type::now() < end)
            sleep_ms(lookup_poll_ms);
    }
    if (state != lookup_done)
        return down_name_not_resolved;
    lookup->state.store(lookup_idle, std::memory_order_relaxed);
    return lookup->result == 0 ? stream_up : down_name_not_resolved;
}

bool stream_server_address(const voice_channel* channel, sockaddr_storage* out, socklen_t* size)
{
    *out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, channel->hostname, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *size = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, channel->hostname, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *size = sizeof(sockaddr_in6);
    } else if (channel->lookup && channel->lookup->address_size > 0) {
        *out = channel->lookup->address;
        *size = channel->lookup->address_size;
    } else {
        return false;
    }
    if (out->ss_family == AF_INET)
        v4->sin_port = htons(channel->port);
    else if (out->ss_family == AF_INET6)
        v6->sin6_port = htons(channel->port);
    else
        return false;
    return true;
}
