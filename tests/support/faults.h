// faults of the field made real on loopback: a server that never answers, a
// proxy that stops reading, a server that refuses logins and keeps silent to
// listeners, a name server that never answers (or answers
// every name with 127.0.0.1), and a private network and mount namespace to
// run a test in.
//
// Each fixture runs on a thread of its own that looks at its stop flag at
// least every 50 ms; the destructor stops it and closes every socket it made.
// Only loopback addresses, only in the namespace of the test process.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Listens on a free loopback port and never accepts: the kernel completes
// each connection, and nothing is ever read or answered.
struct silent_server {
    int port = 0;
    int listener = -1;
    silent_server();
    ~silent_server();
};

// Forwards every connection made to its port to 127.0.0.1:target_port, both
// ways, counting the bytes that go towards the target (what a source sends).
// While stalled it reads nothing more from either side of the connections it
// forwards, and closes none of them, whatever the target does meanwhile; and
// it answers no new connection.
struct stall_proxy {
    int port = 0;
    std::atomic<bool> stalled{false};
    // Set to close every connection it forwards at once (a source whose data
    // waits unread there is reset, as by a server that drops it); the proxy
    // clears it when done.
    std::atomic<bool> cut{false};
    std::atomic<long long> forwarded{0}; // bytes sent on to the target, all connections
    // When not negative, the proxy stalls by itself once it has sent on this
    // many bytes towards the target, before it forwards anything back: 1
    // holds a TLS handshake after the client's first message.
    std::atomic<long long> stall_after{-1};
    // How the last connection it forwarded ended by itself (not cut, not
    // stopped): which side, what the call returned and its errno; 0 while
    // none has. For a test's account when a connection breaks. Every libshout
    // login's first connection, on which it asks the server what it speaks,
    // ends so (read from the target, 0).
    std::atomic<int> ended_side{0}; // 1 read from the client, 2 write to the target,
                                    // 3 read from the target, 4 write to the client
    std::atomic<long long> ended_result{0};
    std::atomic<int> ended_errno{0};
    std::atomic<int> ended{0}; // connections that ended so
    explicit stall_proxy(int target_port);
    ~stall_proxy();
    // Stops the proxy (closing every connection); then captures() may be read.
    void stop();
    // Per connection, in the order they came: the bytes sent on to the target.
    const std::vector<std::string>& captures() const
    {
        return captures_;
    }

private:
    int target_port_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::string> captures_; // the proxy thread's until stop()
    void run();
};

// A name server on 127.0.0.1:53 (UDP). While answering is false it reads and
// drops every query, as a resolver behind a dead uplink does; while true it
// answers every A query with 127.0.0.1 and every other with no record.
// With answer_limit not negative it answers that many queries more, then
// drops every other, as a resolver whose uplink goes down between two
// lookups.
struct loopback_name_server {
    std::atomic<bool> answering{false};
    std::atomic<int> answer_limit{-1};
    std::atomic<int> queries{0};
    loopback_name_server();
    ~loopback_name_server();
    bool ready() const
    {
        return fd_ >= 0;
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    void run();
};

// Listens on a free loopback port and answers every request but a listener's
// with "HTTP/1.0 401 Unauthorized" and a close, as a server that refuses a
// source's login; a listener's request (one that starts "GET ") it reads and
// never answers. requests counts the requests read.
struct listener_silent_server {
    int port = 0;
    std::atomic<int> requests{0};
    listener_silent_server();
    ~listener_silent_server();

private:
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    void run();
};

// Runs the current test in a private network namespace (loopback only) and,
// with private_mounts, a private mount namespace. In the outer run it runs
// the test again in a new process with those namespaces, waits for it at
// most timeout_ms, fails the test with
// the inner run's output unless it passed, prints the inner run's figures and
// returns false: the caller returns. In the inner run it brings loopback up,
// gives every TCP socket small buffers (4 kB send and receive, so that a
// connection that is not read fills up within seconds instead of megabytes)
// and returns true (false, with the test failed, when that cannot be done).
// A private mount namespace needs "/" to be a mount point, which it is not in
// a plain chroot; there the test is skipped, saying so. Namespaces need root:
// a user's inner run is made through sudo -n (the user who runs the test
// command has sudo), and skipped, saying so, when sudo asks for a password.
// Usage: if (!namespaced_run(240000)) return;
bool namespaced_run(int timeout_ms, bool private_mounts = false);

// In the inner run of a namespaced_run with private_mounts: puts
// resolv_conf_text over /etc/resolv.conf for this mount namespace only.
bool namespace_set_resolver(const std::string& resolv_conf_text);

// The same for hosts_text over /etc/hosts.
bool namespace_set_hosts(const std::string& hosts_text);
