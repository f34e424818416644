// faults of the field made real on loopback.
#include "faults.h"

#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int listen_loopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 20; tries++) {
        *port = free_port();
        a.sin_port = htons(static_cast<uint16_t>(*port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0)
            return fd;
    }
    close(fd);
    return -1;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_proc(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return ok;
}

} // namespace

silent_server::silent_server()
{
    listener = listen_loopback(&port);
}

silent_server::~silent_server()
{
    if (listener >= 0)
        close(listener);
}

listener_silent_server::listener_silent_server()
{
    listener_ = listen_loopback(&port);
    thread_ = std::thread([this] { run(); });
}

listener_silent_server::~listener_silent_server()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

void listener_silent_server::run()
{
    struct client {
        int fd;
        std::string head; // what came until the blank line that ends the request
        bool read;        // the whole request has come
    };
    std::vector<client> clients;
    while (!stop_) {
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        for (const client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < clients.size(); i++) {
            client& c = clients[i];
            if (!(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[1024];
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            if (n < 0 || c.read)
                continue;
            c.head.append(buf, static_cast<size_t>(n));
            if (c.head.find("\r\n\r\n") == std::string::npos)
                continue;
            c.read = true;
            requests++;
            if (c.head.rfind("GET ", 0) == 0)
                continue; // a listener's: kept open, never answered
            const char answer[] = "HTTP/1.0 401 Unauthorized\r\n\r\n";
            send(c.fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
            close(c.fd);
            c.fd = -1;
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                clients.push_back({c, "", false});
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const client& c) { return c.fd < 0; }),
                      clients.end());
    }
    for (const client& c : clients)
        close(c.fd);
}

stall_proxy::stall_proxy(int target_port) : target_port_(target_port)
{
    listener_ = listen_loopback(&port);
    thread_ = std::thread([this] { run(); });
}

stall_proxy::~stall_proxy()
{
    stop();
}

void stall_proxy::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

void stall_proxy::run()
{
    struct pair {
        int client, server;
        size_t capture; // its entry in captures_
    };
    std::vector<pair> pairs;
    std::vector<int> waiting; // accepted while stalled, not yet forwarded
    char buf[4096];
    auto end = [&](int side, ssize_t result) {
        ended_errno = result < 0 ? errno : 0;
        ended_result = result;
        ended_side = side;
        ended++;
        return false;
    };
    // Towards the target (capture set): sides 1 and 2; back: 3 and 4.
    auto forward = [&](int from, int to, std::string* capture) {
        const int read_side = capture ? 1 : 3;
        ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return end(read_side, n);
        for (ssize_t done = 0; n > 0 && done < n;) {
            ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return end(read_side + 1, w);
            if (w > 0) {
                done += w;
                if (capture) {
                    forwarded += w;
                    capture->append(buf + done - w, static_cast<size_t>(w));
                }
            } else if (stop_)
                return false;
        }
        return true;
    };
    while (!stop_) {
        if (cut.load()) {
            for (const pair& p : pairs) {
                close(p.client);
                close(p.server);
            }
            pairs.clear();
            cut = false;
        }
        bool stall = stalled.load();
        if (!stall) {
            for (int c : waiting) {
                int s = connect_to(target_port_);
                if (s < 0)
                    close(c);
                else
                    pairs.push_back({c, s, captures_.size()});
                if (s >= 0)
                    captures_.emplace_back();
            }
            waiting.clear();
        }
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        for (const pair& p : pairs) {
            fds.push_back({p.client, static_cast<short>(stall ? 0 : POLLIN), 0});
            fds.push_back({p.server, static_cast<short>(stall ? 0 : POLLIN), 0});
        }
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                waiting.push_back(c);
        }
        for (size_t i = 0; i < pairs.size();) {
            bool ok = true;
            if (!stall && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
                ok = forward(pairs[i].client, pairs[i].server, &captures_[pairs[i].capture]);
            long long after = stall_after.load();
            if (after >= 0 && forwarded.load() >= after)
                stalled = stall = true;
            if (ok && !stall && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
                ok = forward(pairs[i].server, pairs[i].client, nullptr);
            if (ok) {
                i++;
                continue;
            }
            close(pairs[i].client);
            close(pairs[i].server);
            pairs.erase(pairs.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(1 + 2 * i),
                      fds.begin() + static_cast<long>(3 + 2 * i));
        }
    }
    for (const pair& p : pairs) {
        close(p.client);
        close(p.server);
    }
    for (int c : waiting)
        close(c);
}

loopback_name_server::loopback_name_server()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

loopback_name_server::~loopback_name_server()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

void loopback_name_server::run()
{
    unsigned char q[512];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 12)
            continue;
        queries++;
        if (!answering || answer_limit.load() == 0)
            continue;
        if (answer_limit.load() > 0)
            answer_limit--;
        // Header, then the question: its name up to the root label, type, class.
        size_t at = 12;
        while (at < static_cast<size_t>(n) && q[at] != 0)
            at += q[at] + 1u;
        size_t question_end = at + 5;
        if (question_end > static_cast<size_t>(n))
            continue;
        bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
        std::vector<unsigned char> r(q, q + question_end);
        r[2] = 0x81; // a response, recursion desired
        r[3] = 0x80; // recursion available, no error
        r[6] = 0;
        r[7] = type_a ? 1 : 0; // answers
        r[8] = r[9] = r[10] = r[11] = 0;
        if (type_a) {
            const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
            r.insert(r.end(), answer, answer + sizeof answer);
        }
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

namespace {

// Whether this process is the inner run of a namespaced test.
bool in_private_namespaces()
{
    const char* inner = std::getenv("AMCAST_TEST_NAMESPACED");
    return inner && *inner;
}

bool namespace_setup_network()
{
    if (std::system("/usr/sbin/ip link set lo up") != 0)
        return false;
    return write_proc("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096") &&
           write_proc("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096");
}

// Whether a private mount namespace can be made here: unshare cannot change
// the propagation of a "/" that is not a mount point (a chroot).
bool private_mounts_available()
{
    return std::system(geteuid() == 0
                           ? "/usr/bin/unshare --mount --propagation private /bin/true "
                             ">/dev/null 2>&1"
                           : "/usr/bin/sudo -n /usr/bin/unshare --mount --propagation private "
                             "/bin/true >/dev/null 2>&1") == 0;
}

void skip_without_namespaces()
{
    GTEST_SKIP() << "not root, and sudo asks for a password: no private network namespace "
                    "for this test";
}

// Whether namespaces can be made here: as root, or through sudo without a
// password.
bool namespaces_available()
{
    return geteuid() == 0 || std::system("/usr/bin/sudo -n /bin/true >/dev/null 2>&1") == 0;
}

void skip_without_private_mounts()
{
    GTEST_SKIP() << "no private mount namespace here (\"/\" is not a mount point, as in a "
                    "chroot): the test cannot put its own resolver in place";
}

void namespaced_rerun(int timeout_ms, bool private_mounts)
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string dir = make_temp_dir("amcast-namespaced");
    // Namespaces need root. A user who runs the tests with sudo (as the test
    // command does for its packages) has the inner run made through sudo -n;
    // sudo passes on only the variables named after env.
    std::vector<std::string> command;
    if (geteuid() != 0) {
        command = {"/usr/bin/sudo", "-n", "/usr/bin/env", "AMCAST_TEST_NAMESPACED=1"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                command.push_back(std::string(name) + "=" + value);
    }
    command.insert(command.end(), {"/usr/bin/unshare", "--net"});
    if (private_mounts)
        command.insert(command.end(), {"--mount", "--propagation", "private"});
    command.insert(command.end(), {self, filter});
    child_process inner = process_start(command, dir, {"AMCAST_TEST_NAMESPACED=1"});
    bool ended = process_wait(&inner, timeout_ms);
    if (!ended)
        process_stop(&inner);
    EXPECT_TRUE(ended) << "the namespaced run did not end in time";
    std::string out = read_file(inner.out_path);
    EXPECT_EQ(inner.status, 0) << out << read_file(inner.err_path);
    // The figures the inner run printed, without the test runner's own lines.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '[' && line.rfind("Running main", 0) != 0 &&
            line.rfind("Note:", 0) != 0)
            std::printf("%s\n", line.c_str());
}

} // namespace

bool namespaced_run(int timeout_ms, bool private_mounts)
{
    if (!in_private_namespaces()) {
        if (!namespaces_available())
            skip_without_namespaces();
        else if (private_mounts && !private_mounts_available())
            skip_without_private_mounts();
        else
            namespaced_rerun(timeout_ms, private_mounts);
        return false;
    }
    bool ready = namespace_setup_network();
    EXPECT_TRUE(ready) << "loopback or the socket buffers of the namespace";
    return ready;
}

namespace {

bool namespace_put_file(const std::string& text, const char* over)
{
    std::string path = make_temp_dir("amcast-namespace-file") + "/file";
    write_file(path, text);
    return mount(path.c_str(), over, nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

bool namespace_set_resolver(const std::string& resolv_conf_text)
{
    return namespace_put_file(resolv_conf_text, "/etc/resolv.conf");
}

bool namespace_set_hosts(const std::string& hosts_text)
{
    return namespace_put_file(hosts_text, "/etc/hosts");
}
