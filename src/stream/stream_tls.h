// stream TLS: what a channel's TLS connection needs beside libshout's own.
//
// A mount with tls = yes in amcast.ini logs in over TLS from the first byte
// (libshout's RFC 2818 mode). libshout 2.4.6 checks the server's certificate
// by itself once the handshake is done: the chain against the system's store
// (/etc/ssl/certs) and, when given, the mount's ca_file as well, then the
// host name of config.txt (OpenSSL's X509_check_host: a DNS name only). It
// refuses a certificate that fails with one code for every cause
// (SHOUTERR_TLSBADCERT) and a handshake that breaks with a plain socket
// error. This file checks what libshout cannot, gives the operator the
// cause, and speaks TLS for the one exchange the receiver makes itself:
//   - stream_tls_watch hands libshout a certificate callback that keeps a
//     copy of the server's chain. For a server given by its name it lets
//     libshout decide as without it; for one given by an IPv4 or IPv6
//     address it decides itself, the chain checked as libshout's and the
//     address against the certificate's IP subjectAltNames (RFC 6125,
//     OpenSSL's X509_VERIFY_PARAM_set1_ip_asc), a certificate without one
//     refused as "IP address mismatch: the certificate names no IP address";
//     once libshout has refused the certificate, stream_tls_explain checks
//     the same chain and name with OpenSSL and gives OpenSSL's reason
//     ("self-signed certificate", "certificate has expired", "hostname
//     mismatch"). A login to a name that succeeds pays for no second check;
//   - stream_tls_handshake_reason reads OpenSSL's reason for a handshake that
//     broke ("wrong version number" from a server that speaks no TLS);
//   - stream_tls_exchange sends a request and reads the answer's first bytes
//     over a TLS session of its own, checked the same way (the mount probe).
// Everything runs on the opener's thread (start-up, then the reconnection
// thread), on objects of one open; OpenSSL's error queue is that thread's.
#pragma once

#include <chrono>
#include <cstddef>
#include <shout/shout.h>

constexpr int stream_tls_reason_size = 128;

// What the certificate check of one open needs and leaves: the host name and
// ca_file it checks against, the server's chain as the callback kept it
// (PEM, libshout's allocation; null before the handshake ended), and the
// reason told when TLS was refused.
struct stream_tls_check {
    const char* host;
    const char* ca_file; // empty: the system's store only
    char* chain;
    char reason[stream_tls_reason_size];
};

// Start-up's check of a ca_file: true when path is a regular file that can be
// read and holds at least one PEM certificate; else false with why ("cannot be
// read: No such file or directory", "holds no PEM certificate", "is a named
// pipe, not a regular file"), never waiting on a pipe.
bool stream_tls_ca_file_check(const char* path, char* why, size_t why_size);

// Sets connection's TLS mode (RFC 2818) and ca_file, and watches its next
// handshake's certificate check into check, which must outlive the open's
// calls of shout_open and shout_get_connected. False when libshout refuses a
// setting. stream_tls_unwatch takes the callback off again and releases the
// chain kept.
bool stream_tls_watch(shout_t* connection, stream_tls_check* check);
void stream_tls_unwatch(shout_t* connection, stream_tls_check* check);

// After libshout refused the certificate: OpenSSL's reason for it into
// check->reason, from the chain kept; false (reason untouched) when there is
// no chain or OpenSSL finds no fault.
bool stream_tls_explain(stream_tls_check* check);

// Empties this thread's OpenSSL error queue, before an open.
void stream_tls_clear_errors();

// OpenSSL's reason for the last TLS failure on this thread since
// stream_tls_clear_errors, into reason; false when OpenSSL recorded none
// (the socket itself failed: refused, reset, timed out).
bool stream_tls_handshake_reason(char* reason, size_t reason_size);

// Over the connected socket fd: a TLS handshake with the server named host
// (checked as the login's: ca_file and the system's store, then the name),
// then request sent and up to want bytes of the answer read into answer,
// all before end. Returns the bytes read (0 when the handshake or the
// check failed). Leaves fd open.
size_t stream_tls_exchange(int fd, const char* host, const char* ca_file, const char* request,
                           size_t request_size, char* answer, size_t want,
                           std::chrono::steady_clock::time_point end);
