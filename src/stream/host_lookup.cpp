// host lookup: the bounded name lookup and the server's address.
#include "stream/host_lookup.h"

#include "core/os_calls.h"
#include "core/receiver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>

// The channel's name lookup, which may outlive the open that started it: a
// resolver that never answers keeps its thread for as long as the system's
// own resolver time-out. Owned by the lookup's thread while state is
// lookup_running, by the opener otherwise.
struct stream_lookup {
    std::atomic<int> state{0};
    int result = 0; // getaddrinfo's result once done
    // The server's addresses in getaddrinfo's order, the first address_count.
    sockaddr_storage addresses[stream_addresses_max] = {};
    socklen_t address_sizes[stream_addresses_max] = {};
    int address_count = 0;
    int chosen = 0; // the one the open tries: the opener's alone
};

namespace {

enum lookup_state { lookup_idle, lookup_running, lookup_done };

using clock_type = std::chrono::steady_clock;

constexpr int lookup_poll_ms = 10; // between two looks at a lookup in progress

// The lookup thread: resolves the channel's host name, any family.
void stream_lookup_run(voice_channel* channel)
{
    stream_lookup* lookup = channel->lookup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    lookup->result = getaddrinfo(channel->hostname, nullptr, &hints, &found);
    int count = 0;
    for (const addrinfo* a = found; a && count < stream_addresses_max; a = a->ai_next)
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            std::memcpy(&lookup->addresses[count], a->ai_addr, a->ai_addrlen);
            lookup->address_sizes[count] = a->ai_addrlen;
            count++;
        }
    lookup->address_count = count;
    lookup->chosen = 0;
    if (found)
        freeaddrinfo(found);
    lookup->state.store(lookup_done, std::memory_order_release);
}

// The name whose lookups the calling thread answers, and the numeric host it
// answers them with (stream_answer_lookups).
thread_local const char* answered_name = nullptr;
thread_local char answered_host[NI_MAXHOST];

} // namespace

// See stream_answer_lookups. The numeric host is parsed by the C library's
// own getaddrinfo, so that the answer is its own allocation for its own
// freeaddrinfo; AI_ADDRCONFIG is left out, the address having come from a
// lookup already (with it, ::1 on a host whose only IPv6 is loopback would be
// refused).
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result)
{
    using getaddrinfo_fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const getaddrinfo_fn next =
        reinterpret_cast<getaddrinfo_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!next) {
        errno = ENOSYS;
        return EAI_SYSTEM;
    }
    if (!node || !answered_name || std::strcmp(node, answered_name) != 0)
        return next(node, service, hints, result);
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    numeric.ai_flags = (numeric.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
    return next(answered_host, service, &numeric, result);
}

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

int stream_server_address_count(const voice_channel* channel)
{
    if (stream_host_is_numeric(channel->hostname))
        return 1;
    return channel->lookup ? channel->lookup->address_count : 0;
}

void stream_server_choose(voice_channel* channel, int index)
{
    if (channel->lookup && index >= 0 && index < channel->lookup->address_count)
        channel->lookup->chosen = index;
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
    } else if (channel->lookup && channel->lookup->chosen < channel->lookup->address_count) {
        *out = channel->lookup->addresses[channel->lookup->chosen];
        *size = channel->lookup->address_sizes[channel->lookup->chosen];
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

bool stream_answer_lookups(const voice_channel* channel)
{
    answered_name = nullptr;
    sockaddr_storage address;
    socklen_t size = 0;
    if (!channel)
        return true;
    if (!stream_server_address(channel, &address, &size) ||
        getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, answered_host,
                    sizeof answered_host, nullptr, 0, NI_NUMERICHOST) != 0)
        return false;
    answered_name = channel->hostname;
    return true;
}
