// mount probe: the receiver's own look at a mount, as a listener would ask
// for it, after libshout could not say why a login failed.
//
// libshout tells every refusal of the login alike (NOLOGIN), whether the
// server refused the user name and password (401) or the mount (403: in use,
// or its source limit reached), and a TLS login to a server that speaks plain
// HTTP only as silence. The probe asks the server once: it connects a socket
// of its own to the server's address (host_lookup.h: the numeric host or the
// address of the name the login went to, never a second lookup), sends "GET /MOUNT
// HTTP/1.0" with no credentials (the mount name percent-encoded where it is
// not a URL's plain character), over TLS when asked (checked as the login is:
// stream_tls.h), and reads only the answer's status line's first 12 bytes,
// "HTTP/1.x NNN", giving up as soon as they have come or at end. Nothing but
// the status is ever read or told.
//
// Called by the opener (start-up, then the reconnection thread) within an
// open's bound; it blocks at most until end and closes its socket before it
// returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct voice_channel;

// Asks the server for the channel's mount as a listener would, over TLS when
// tls (trusting ca_file beside the system's store, empty: that store only),
// giving up at end. True when the first 12 bytes of an HTTP status line
// came; answer (16 bytes) then holds them.
bool stream_ask_mount(const voice_channel* channel, bool tls, const char* ca_file, char* answer,
                      std::chrono::steady_clock::time_point end);

// After a refused login: why, as far as a listener can see. Asks once, over
// TLS for a TLS mount (tls, ca_file: the mount's options). Returns
// down_mount_refused when the server answered 200 (another source streams on
// the mount, the one refusal a listener can see), down_login_refused for any
// other answer, and down_login_unexplained when no answer came by end (the
// probe could not connect, its TLS failed, or the server kept silent): then
// nothing says the password was wrong.
int32_t stream_login_refusal(const voice_channel* channel, bool tls, const char* ca_file,
                             std::chrono::steady_clock::time_point end);

// Why a refused login was refused, in words for the operator, from the
// reason the probe gave (down_login_refused or down_mount_refused; anything
// else: out empty) and the server's own answer to the login, as the login
// read it (answer, length bytes; none over TLS, whose bytes the login never
// sees in plain): its status (401: the user name or password; 403: the
// mount, with Icecast's reason text: "too many sources connected" is the
// source limit, "Mountpoint in use" another source) and its first line of
// text, quoted with the server's name ("(Icecast: too many sources
// connected)", printable ASCII only, at most 80 characters). Without an
// answer of either status a refused login names both of its causes:
//   "a wrong user name or password, or the server's source limit reached"
void stream_refusal_explain(int32_t reason, const char* answer, size_t length, char* out,
                            size_t size);
