// icecast test server: a real /usr/bin/icecast2 on a loopback port.
#include "icecast.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const icecast_binary = "/usr/bin/icecast2";

std::string base64(const std::string& text)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 |
                     (unsigned char)text[i + 2];
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    if (i + 1 == text.size()) {
        unsigned v = (unsigned char)text[i] << 16;
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::string url_escape(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string xml_escape(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

int remaining_ms(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects to 127.0.0.1:port within timeout_ms. Returns the socket or -1.
int connect_loopback(int port, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (poll(&p, 1, timeout_ms) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

bool send_all(int fd, const std::string& text, std::chrono::steady_clock::time_point end)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, remaining_ms(end)) != 1)
            return false;
    }
    return true;
}

std::string config_text(const icecast_server* server)
{
    std::string log_dir = server->dir + "/log";
    std::string text = "<icecast>\n"
                       "  <location>loopback</location>\n"
                       "  <admin>test@localhost</admin>\n"
                       "  <limits>\n"
                       "    <clients>100</clients>\n"
                       "    <sources>" +
                       std::to_string(server->source_limit) +
                       "</sources>\n"
                       "    <queue-size>524288</queue-size>\n"
                       "    <client-timeout>30</client-timeout>\n"
                       "    <header-timeout>15</header-timeout>\n"
                       "    <source-timeout>10</source-timeout>\n"
                       "    <burst-on-connect>1</burst-on-connect>\n"
                       "    <burst-size>65535</burst-size>\n"
                       "  </limits>\n"
                       "  <authentication>\n"
                       "    <source-password>" +
                       xml_escape(server->source_password) +
                       "</source-password>\n"
                       "    <relay-password>" +
                       xml_escape(server->source_password) +
                       "</relay-password>\n"
                       "    <admin-user>admin</admin-user>\n"
                       "    <admin-password>" +
                       xml_escape(server->admin_password) +
                       "</admin-password>\n"
                       "  </authentication>\n"
                       "  <hostname>127.0.0.1</hostname>\n"
                       "  <listen-socket>\n"
                       "    <port>" +
                       std::to_string(server->port) +
                       "</port>\n"
                       "    <bind-address>127.0.0.1</bind-address>\n"
                       "  </listen-socket>\n";
    if (server->tls)
        text += "  <listen-socket>\n"
                "    <port>" +
                std::to_string(server->tls_port) +
                "</port>\n"
                "    <bind-address>127.0.0.1</bind-address>\n"
                "    <ssl>1</ssl>\n"
                "  </listen-socket>\n";
    text += "  <fileserve>1</fileserve>\n"
            "  <paths>\n"
            "    <basedir>" +
            server->dir +
            "</basedir>\n"
            "    <logdir>" +
            log_dir +
            "</logdir>\n"
            "    <webroot>/usr/share/icecast2/web</webroot>\n"
            "    <adminroot>/usr/share/icecast2/admin</adminroot>\n";
    if (server->tls)
        text += "    <ssl-certificate>" + server->dir + "/server-and-key.pem</ssl-certificate>\n";
    text += "  </paths>\n"
            "  <logging>\n"
            "    <accesslog>access.log</accesslog>\n"
            "    <errorlog>error.log</errorlog>\n"
            "    <loglevel>3</loglevel>\n"
            "    <logsize>10000</logsize>\n"
            "  </logging>\n";
    if (geteuid() == 0)
        text += "  <security>\n"
                "    <chroot>0</chroot>\n"
                "    <changeowner><user>nobody</user><group>nogroup</group></changeowner>\n"
                "  </security>\n";
    text += "</icecast>\n";
    return text;
}

bool icecast_prepare_dir(icecast_server* server)
{
    if (server->dir.empty())
        server->dir = make_temp_dir("amcast-icecast");
    if (server->dir.empty())
        return false;
    std::string log_dir = server->dir + "/log";
    mkdir(log_dir.c_str(), 0755);
    if (geteuid() == 0) {
        // The server reads its config as root, then runs as nobody: it must
        // reach the dir and write its logs.
        chmod(server->dir.c_str(), 0755);
        passwd* user = getpwnam("nobody");
        group* grp = getgrnam("nogroup");
        if (!user || !grp || chown(log_dir.c_str(), user->pw_uid, grp->gr_gid) != 0)
            return false;
    }
    // icecast2 takes the certificate and its key from one file.
    if (server->tls && !std::filesystem::exists(server->dir + "/server-and-key.pem")) {
        if (!tls_make_certificate(server->dir, "server", server->tls_common_name,
                                  server->tls_names))
            return false;
        write_file(server->dir + "/server-and-key.pem",
                   read_file(server->dir + "/server.pem") +
                       read_file(server->dir + "/server-key.pem"));
        chmod((server->dir + "/server-and-key.pem").c_str(), 0644);
    }
    return true;
}

// One attempt on server->port; false when the server ended or did not answer.
bool icecast_try_start(icecast_server* server)
{
    write_file(server->dir + "/icecast.xml", config_text(server));
    server->process =
        process_start({icecast_binary, "-c", server->dir + "/icecast.xml"}, server->dir);
    std::string credentials = "admin:" + server->admin_password;
    // Up means its statistics are complete: icecast2 2.4.4 can answer a
    // request that comes in while it is still starting with empty statistics,
    // and then handle no further connection (seen under load: every source
    // login of the test went unanswered).
    bool up = wait_until(
        [&] {
            if (process_wait(&server->process, 0))
                return true; // ended: stop waiting
            std::string body;
            return icecast_http_get(server->port, "/admin/stats", credentials, 1000, &body) ==
                       200 &&
                   body.find("<server_start>") != std::string::npos;
        },
        15000);
    // And still there, and still answering, a moment later.
    if (up && server->process.pid > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string body;
        if (!process_wait(&server->process, 0) &&
            icecast_http_get(server->port, "/admin/stats", credentials, 2000, &body) == 200)
            return true;
    }
    icecast_stop(server);
    return false;
}

} // namespace

std::string icecast_unique_password(const char* stem)
{
    static std::atomic<int> count{0};
    return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

bool icecast_start(icecast_server* server)
{
    if (!icecast_prepare_dir(server))
        return false;
    if (server->tls && server->port != 0 && server->tls_port == 0)
        server->tls_port = free_port();
    if (server->port != 0) {
        // A restart, or a port chosen by the caller. The port may still be
        // held for a moment by the server that just ended.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!icecast_try_start(server)) {
            if (remaining_ms(end) == 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }
    // A fresh port: another test may take it between the asking and the bind.
    for (int attempt = 0; attempt < 5; attempt++) {
        server->port = free_port();
        if (server->tls)
            do
                server->tls_port = free_port();
            while (server->tls_port == server->port);
        if (icecast_try_start(server))
            return true;
    }
    server->port = 0;
    return false;
}

bool tls_make_certificate(const std::string& dir, const std::string& stem,
                          const std::string& common_name, const std::string& alt_names)
{
    std::string certificate = dir + "/" + stem + ".pem", key = dir + "/" + stem + "-key.pem";
    child_process openssl =
        process_start({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                       "1", "-keyout", key, "-out", certificate, "-subj", "/CN=" + common_name,
                       "-addext", "subjectAltName=" + alt_names},
                      dir);
    if (!process_wait(&openssl, 30000)) {
        process_stop(&openssl);
        return false;
    }
    return openssl.status == 0 && std::filesystem::exists(certificate) &&
           std::filesystem::exists(key);
}

void icecast_stop(icecast_server* server)
{
    process_stop(&server->process);
}

void icecast_remove(icecast_server* server)
{
    icecast_stop(server);
    if (!server->dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(server->dir, ignored);
    }
    server->dir.clear();
    server->port = 0;
}

std::string icecast_logs(const icecast_server* server)
{
    return "icecast2 error.log:\n" + read_file(server->dir + "/log/error.log") +
           "icecast2 access.log:\n" + read_file(server->dir + "/log/access.log");
}

bool icecast_kill_source(const icecast_server* server, const std::string& mount_path)
{
    std::string body;
    return icecast_http_get(server->port, "/admin/killsource?mount=" + url_escape(mount_path),
                            "admin:" + server->admin_password, 5000, &body) == 200;
}

bool icecast_mount_exists(const icecast_server* server, const std::string& mount_path)
{
    std::string body;
    if (icecast_http_get(server->port, "/admin/listmounts", "admin:" + server->admin_password, 5000,
                         &body) != 200)
        return false;
    return body.find("<source mount=\"" + xml_escape(mount_path) + "\">") != std::string::npos;
}

long long icecast_source_bytes(const icecast_server* server, const std::string& mount_path)
{
    std::string body;
    if (icecast_http_get(server->port, "/admin/stats", "admin:" + server->admin_password, 5000,
                         &body) != 200)
        return -1;
    size_t at = body.find("<source mount=\"" + xml_escape(mount_path) + "\">");
    if (at == std::string::npos)
        return -1;
    size_t end = body.find("</source>", at);
    size_t field = body.find("<total_bytes_read>", at);
    if (field == std::string::npos || field > end)
        return -1;
    return std::atoll(body.c_str() + field + std::strlen("<total_bytes_read>"));
}

int icecast_http_get(int port, const std::string& path, const std::string& credentials,
                     int timeout_ms, std::string* body, size_t max_bytes)
{
    body->clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = connect_loopback(port, timeout_ms);
    if (fd < 0)
        return 0;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: amcast-tests\r\n";
    if (!credentials.empty())
        request += "Authorization: Basic " + base64(credentials) + "\r\n";
    request += "\r\n";
    if (!send_all(fd, request, end)) {
        close(fd);
        return 0;
    }
    std::string received;
    size_t header_end = std::string::npos;
    char chunk[4096];
    for (;;) {
        if (header_end != std::string::npos && received.size() - header_end >= max_bytes)
            break;
        pollfd p{fd, POLLIN, 0};
        int left = remaining_ms(end);
        if (left == 0 || poll(&p, 1, left) != 1)
            break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        received.append(chunk, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            size_t blank = received.find("\r\n\r\n");
            if (blank != std::string::npos)
                header_end = blank + 4;
        }
    }
    close(fd);
    if (header_end == std::string::npos)
        return 0;
    // "HTTP/1.0 200 OK"
    size_t space = received.find(' ');
    if (space == std::string::npos || space > header_end)
        return 0;
    int status = std::atoi(received.c_str() + space + 1);
    *body = received.substr(header_end, max_bytes);
    return status;
}

std::string icecast_listen(int port, const std::string& mount_path, int timeout_ms,
                           size_t max_bytes)
{
    std::string body;
    if (icecast_http_get(port, url_escape(mount_path), "", timeout_ms, &body, max_bytes) != 200)
        return "";
    return body;
}

const char* const localhost_skip_reason =
    "the name localhost does not resolve to 127.0.0.1 here (no /etc/hosts): the TLS servers "
    "and proxies of this test listen on 127.0.0.1 only";

bool localhost_resolves()
{
    // As the receiver's own lookup asks; it tries every address it gives.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return false;
    bool loopback = false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        loopback =
            loopback || (a->ai_family == AF_INET && (ntohl(in->sin_addr.s_addr) >> 24) == 127);
    }
    freeaddrinfo(found);
    return loopback;
}
