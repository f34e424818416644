// host lookup: a channel's server name resolved within a bound, on a thread of
// its own, and the server's addresses for the open's logins and probe.
//
// libshout resolves the host name inside shout_open, for as long as the
// system's resolver takes (a resolver that never answers: its whole time-out,
// retries included). An open resolves the name here first: the lookup runs
// on a detached thread of its own, and the opener waits for it at most
// stream_resolve_bound_ms, looking every 10 ms. A lookup that does not answer
// in time keeps its thread and the channel's lookup record (receiver.h's
// lookup field, made by the first lookup and never freed) until the resolver
// gives up; until then every open of the channel fails at once as not
// resolved, and the answer, once it has come, serves the next open. A
// resolver that never answers thus holds one thread per channel, never the
// opener.
//
// A name may have several addresses (IPv6 and IPv4: "localhost" on Debian
// gives ::1 first); the lookup keeps the first stream_addresses_max in the
// order getaddrinfo gives them (RFC 6724's), and the open logs in to each in
// turn until one answers (channel_login.cpp). The one being tried is the
// open's chosen address: the mount probe connects to it, and libshout's own
// lookup of the name inside shout_open is answered with it, as a numeric
// host, without the resolver (stream_answer_lookups): libshout keeps the
// name for its Host header, the TLS server name and the certificate's check,
// and makes no lookup of its own, which a resolver that answered the bounded
// lookup could otherwise hold for its whole time-out.
//
// The lookup record is owned by its lookup thread while that runs, by the
// opener (start-up, then the reconnection thread) otherwise; only the opener
// calls these.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct voice_channel;

constexpr int stream_resolve_bound_ms = 2500; // a fresh lookup of the host name
constexpr int stream_addresses_max = 8;       // addresses of a name an open tries

// Whether host is a numeric IPv4 or IPv6 address, which needs no lookup.
bool stream_host_is_numeric(const char* host);

// Resolves the channel's host name (any family, stream sockets), within the
// bound, and makes its first address the chosen one. Returns stream_up when
// the name resolved, else down_name_not_resolved: the lookup failed, did not
// answer within the bound, or one an earlier open left running has not come
// back yet (it is not waited for again), or its thread could not start.
int32_t stream_resolve(voice_channel* channel);

// How many addresses an open of the channel tries: 1 for a numeric host,
// else those the channel's last lookup found (at most stream_addresses_max;
// 0 before any).
int stream_server_address_count(const voice_channel* channel);

// Makes address index (0 .. stream_server_address_count - 1, in the
// lookup's order) the chosen one. Nothing for a numeric host.
void stream_server_choose(voice_channel* channel, int index);

// The server's address and port for the channel into *out and *size: its
// numeric host, else the chosen address of its last lookup. False when there
// is none.
bool stream_server_address(const voice_channel* channel, sockaddr_storage* out, socklen_t* size);

// From this call on, on the calling thread only, every getaddrinfo of the
// channel's host name is answered with its chosen address as a numeric host
// (the C library's own answer for that address, no resolver asked); null
// ends it. getaddrinfo is passed through here on its way to the C library
// for that, and any other lookup goes on unchanged. For a named host only:
// a numeric one needs no answer. False (and nothing answered) when the
// channel has no chosen address.
bool stream_answer_lookups(const voice_channel* channel);
