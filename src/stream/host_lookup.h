// host lookup: a channel's server name resolved within a bound, on a thread of
// its own, and the server's address for the receiver's own connection.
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
// The lookup record is owned by its lookup thread while that runs, by the
// opener (start-up, then the reconnection thread) otherwise; only the opener
// calls these.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct voice_channel;

constexpr int stream_resolve_bound_ms = 2500; // a fresh lookup of the host name

// Whether host is a numeric IPv4 or IPv6 address, which needs no lookup.
bool stream_host_is_numeric(const char* host);

// Resolves the channel's host name as libshout will (any family, stream
// sockets), within the bound. Returns stream_up when the name resolved
// (libshout's own lookup inside shout_open then follows one that has just
// been answered), else down_name_not_resolved: the lookup failed, did not
// answer within the bound, or one an earlier open left running has not come
// back yet (it is not waited for again), or its thread could not start.
int32_t stream_resolve(voice_channel* channel);

// The server's address and port for the channel into *out and *size: its
// numeric host, else the first address its last lookup found. False when
// there is none.
bool stream_server_address(const voice_channel* channel, sockaddr_storage* out, socklen_t* size);
