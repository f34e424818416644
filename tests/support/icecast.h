// icecast test server: a real /usr/bin/icecast2 on a loopback port, its admin
// calls, and a listener.
//
// icecast_start writes a config into the server's temp dir (source and admin
// passwords, logs under the dir, bound to 127.0.0.1 only) and starts
// icecast2 as a child process; as root the server drops to nobody:nogroup,
// so the dir and its log dir are made reachable and writable for nobody.
// Every call waits within a bound; the server is stopped by its PID only.
// A server can be stopped and started again on the same port any number of
// times. Not thread-safe: one thread drives one server.
#pragma once

#include "process.h"

#include <cstddef>
#include <string>

// A password no other server of any test process has: a test that asked for
// the same free port at the same moment must not find its admin calls
// answered by another test's server, nor log in to it.
std::string icecast_unique_password(const char* stem);

struct icecast_server {
    std::string dir; // config and logs; made by the first start
    int port = 0;    // 0: the first start picks a free port
    std::string source_password = icecast_unique_password("source"); // for user "source"
    std::string admin_password = icecast_unique_password("admin");   // for user "admin"
    child_process process;                                           // pid -1 while stopped
    int source_limit = 64; // sources the server takes at once (its <sources> limit)
    // With tls, a second listen socket on tls_port (picked with port) serves
    // TLS with a certificate made by the first start (tls_make_certificate:
    // dir/server.pem, its key beside it) for tls_names; admin calls stay on port.
    bool tls = false;
    int tls_port = 0;
    std::string tls_common_name = "localhost";            // the certificate's subject CN
    std::string tls_names = "DNS:localhost,IP:127.0.0.1"; // its subjectAltName
    std::string tls_certificate() const
    {
        return dir + "/server.pem";
    }
};

// A self-signed certificate made by openssl at test time, valid for a day:
// dir/stem.pem (the certificate, subject /CN=common_name, subjectAltName
// alt_names such as "DNS:localhost,IP:127.0.0.1") and dir/stem-key.pem (its
// key, without a passphrase). True when openssl made both within 30 s.
bool tls_make_certificate(const std::string& dir, const std::string& stem,
                          const std::string& common_name, const std::string& alt_names);

// Whether the name localhost resolves to an IPv4 loopback address here (among
// others: the receiver tries each), as the TLS tests' servers are reached by
// the name their certificates carry and listen on 127.0.0.1 only. A minimal
// system without /etc/hosts (a bare debootstrap chroot) resolves no such
// name; those tests are then skipped with localhost_skip_reason.
bool localhost_resolves();
extern const char* const localhost_skip_reason;

// Starts the server (making its dir and picking its port on the first start,
// reusing both afterwards) and waits at most 15 s until it answers an admin
// request. Returns false when it did not come up; it is then stopped.
bool icecast_start(icecast_server* server);

// Stops the server by its PID (SIGTERM, then SIGKILL) and reaps it. Its dir
// and logs stay for a later start or for inspection.
void icecast_stop(icecast_server* server);

// Stops the server and removes its dir; the record can start afresh.
void icecast_remove(icecast_server* server);

// The server's error and access logs, for a failure message.
std::string icecast_logs(const icecast_server* server);

// Asks the server to drop the source on mount_path ("/a"). True when the
// server answered 200.
bool icecast_kill_source(const icecast_server* server, const std::string& mount_path);

// True when the server's admin mount list holds a source on mount_path (a
// source that has just logged in may take a moment to appear).
bool icecast_mount_exists(const icecast_server* server, const std::string& mount_path);

// Bytes the server has read from the source on mount_path since it logged in
// (its statistics' total_bytes_read); -1 when there is no such source.
long long icecast_source_bytes(const icecast_server* server, const std::string& mount_path);

// Listens to mount_path on 127.0.0.1:port: an HTTP GET, then the body bytes
// for at most timeout_ms or until max_bytes have come. Returns the body; empty
// when the connection failed or the answer was not 200.
std::string icecast_listen(int port, const std::string& mount_path, int timeout_ms,
                           size_t max_bytes = static_cast<size_t>(-1));

// One HTTP/1.0 GET on 127.0.0.1:port with optional Basic credentials
// ("user:password"). Returns the status code (0 when no answer came within
// timeout_ms) and stores the body.
int icecast_http_get(int port, const std::string& path, const std::string& credentials,
                     int timeout_ms, std::string* body, size_t max_bytes = static_cast<size_t>(-1));
