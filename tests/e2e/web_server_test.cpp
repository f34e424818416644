// web server end to end: the real binary on a simulated dongle with
// amcast.ini's [web] listen, asked over loopback sockets: what each path
// answers, what it refuses, the bounds on connections, and the start-up
// line of an address that cannot be had.
#include "icecast.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A TCP connection to 127.0.0.1:port from the loopback address from (another
// address stands for another client), or -1.
int connect_from(const char* from, int port, int receive_buffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the server sends on fd until it closes or timeout_ms pass, at most max bytes.
std::string read_answer(int fd, int timeout_ms, size_t max = 1 << 20)
{
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (answer.size() < max) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buffer[16384];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// One request's whole answer (the server closes after it: "Connection: close").
std::string ask(int port, const std::string& request, const char* from = "127.0.0.1",
                int timeout_ms = 5000)
{
    int fd = connect_from(from, port);
    if (fd < 0)
        return "";
    std::string answer;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
        answer = read_answer(fd, timeout_ms);
    close(fd);
    return answer;
}

std::string get(int port, const std::string& path, const char* from = "127.0.0.1")
{
    return ask(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", from);
}

std::string status_line(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

std::string body_of(const std::string& answer)
{
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A receiver on one simulated dongle with two channels, one on a running
// icecast2 (so that its password is in use), its web server on a free port.
struct web_receiver {
    icecast_server server;
    std::string dir;
    int port = 0;
    child_process amcast;

    bool start()
    {
        if (!icecast_start(&server))
            return false;
        dir = make_temp_dir("amcast-web");
        port = free_port();
        write_file(dir + "/config.txt",
                   "1\n0 2 300 120000000 0\n127.0.0.1 " + std::to_string(server.port) +
                       " loud 120100000 source " + server.source_password +
                       "\n127.0.0.1 1 quiet 120300000 source " + server.source_password + "\n");
        write_file(dir + "/amcast.ini", "[web]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n");
        amcast = amcast_start(dir,
                              "dongles 1\ndongle 0\nserial ALPHA\nnoise 0.5\n"
                              "signal 120100000 30 tone 500 0.5\n",
                              {"--quiet"});
        return wait_until(
            [&] {
                return body_of(get(port, "/status.json")).find("\"stream\":\"up\"") !=
                       std::string::npos;
            },
            20000);
    }
    ~web_receiver()
    {
        process_stop(&amcast);
        icecast_stop(&server);
    }
};

TEST(web_server, serves_the_page_and_documents_read_only_and_without_secrets)
{
    web_receiver r;
    ASSERT_TRUE(r.start()) << read_file(r.amcast.err_path);

    const std::string page = get(r.port, "/");
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find("new EventSource(\"/events\")"), std::string::npos);
    // Nothing of the page comes from elsewhere.
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);

    const std::string json = get(r.port, "/status.json");
    EXPECT_EQ(status_line(json), "HTTP/1.1 200 OK");
    EXPECT_NE(json.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(body_of(json).rfind("{\"time\":\"20", 0), 0u) << json;
    EXPECT_NE(json.find("{\"place\":0,\"index\":0,\"serial\":\"ALPHA\",\"center_freq\":120000000,"
                        "\"state\":\"streaming\",\"channels\":["),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"mount\":\"quiet\",\"frequency\":120300000"), std::string::npos);

    const std::string metrics = get(r.port, "/metrics");
    EXPECT_EQ(status_line(metrics), "HTTP/1.1 200 OK");
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(
        metrics.find("\namcast_device_streaming{device=\"0\",index=\"0\",serial=\"ALPHA\"} 1\n"),
        std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("amcast_channel_stream_up{mount=\"quiet\",server=\"127.0.0.1:1\","
                           "device=\"0\",channel=\"1\",reason=\"connection refused\"} 0"),
              std::string::npos)
        << metrics;

    // Two messages of the live stream, then the connection is dropped.
    int fd = connect_from("127.0.0.1", r.port);
    const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string events;
    wait_until(
        [&] {
            events += read_answer(fd, 100);
            size_t first = events.find("\ndata: {");
            return first != std::string::npos &&
                   events.find("\n\n", events.find("\ndata: {", first + 1)) != std::string::npos;
        },
        5000);
    close(fd);
    EXPECT_NE(events.find("Content-Type: text/event-stream"), std::string::npos) << events;
    EXPECT_NE(events.find("\"mount\":\"loud\",\"frequency\":120100000,\"offset_hz\":99375,"
                          "\"width_hz\":5000,"),
              std::string::npos)
        << events.substr(0, 2000);
    // While a stream is open the dongle averages its transform: the second
    // message has its spectrum.
    EXPECT_NE(
        events.find("\"state\":\"streaming\",\"has_spectrum\":true,\"spectrum\":{\"blocks\":"),
        std::string::npos);
    EXPECT_NE(events.find("stream /quiet on 127.0.0.1:1 down: connection refused"),
              std::string::npos);

    // No answer carries the source password or the user name's login.
    for (const std::string& answer : {page, json, metrics, events}) {
        EXPECT_EQ(answer.find(r.server.source_password), std::string::npos);
        EXPECT_EQ(answer.find("\"source\""), std::string::npos);
    }

    // HEAD as GET without the body; every other method refused.
    const std::string head = ask(r.port, "HEAD /status.json HTTP/1.1\r\nHost: x\r\nConnection: "
                                         "close\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(head), "");
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"}) {
        const std::string refused =
            ask(r.port,
                std::string(method) +
                    " / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
        EXPECT_EQ(status_line(refused), "HTTP/1.1 405 Method Not Allowed") << method;
        EXPECT_NE(refused.find("Allow: GET, HEAD"), std::string::npos) << method;
    }
    struct bad_case {
        std::string request;
        std::string status;
    };
    const bad_case bad_cases[] = {
        {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        // HTTP/1.1 without Host.
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // Headers past the request's bound.
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40000, 'a') +
             "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 URI Too Long"},
    };
    for (const bad_case& c : bad_cases)
        EXPECT_EQ(status_line(ask(r.port, c.request)), c.status) << c.request.substr(0, 60);
    // A GET with a body is cut off without an answer; the server goes on.
    EXPECT_EQ(ask(r.port, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"), "");
    EXPECT_EQ(status_line(get(r.port, "/status.json")), "HTTP/1.1 200 OK");
    EXPECT_FALSE(process_wait(&r.amcast, 0));
}

// Connections that send nothing, and an event stream that is never read,
// hold only their own address's share and only until the time-out: another
// address is served all along, and their own again once they are closed.
TEST(web_server, idle_and_unread_clients_are_bounded_and_timed_out)
{
    web_receiver r;
    ASSERT_TRUE(r.start()) << read_file(r.amcast.err_path);
    std::vector<int> idle;
    for (int i = 0; i < 7; i++)
        idle.push_back(connect_from("127.0.0.1", r.port));
    // One that asks for the event stream and never reads, with a small window.
    int unread = connect_from("127.0.0.1", r.port, 4096);
    const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(unread, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const auto stream_began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Eight from 127.0.0.1: a ninth is not served; 127.0.0.2 is.
    EXPECT_EQ(get(r.port, "/status.json"), "");
    EXPECT_EQ(status_line(get(r.port, "/status.json", "127.0.0.2")), "HTTP/1.1 200 OK");
    // The idle ones are closed by the server after its time-out (10 s), the
    // unread stream once its buffers are full and it has made no progress
    // for as long; then 127.0.0.1 is served again.
    bool closed = wait_until(
        [&] {
            for (int& fd : idle) {
                pollfd p = {fd, POLLIN, 0};
                char c;
                if (fd >= 0 && poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0) {
                    close(fd);
                    fd = -1;
                }
            }
            for (int fd : idle)
                if (fd >= 0)
                    return false;
            return true;
        },
        20000);
    EXPECT_TRUE(closed);
    bool served = wait_until(
        [&] { return status_line(get(r.port, "/status.json")) == "HTTP/1.1 200 OK"; }, 60000);
    EXPECT_TRUE(served);
    // The unread stream fills its buffers (the server's send buffer of 64 kB,
    // which the kernel doubles, at some 20 kB/s) and is then cut after the
    // time-out: unread still, 30 s after it began, then draining it ends in
    // the server's close.
    while (std::chrono::steady_clock::now() < stream_began + std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string drained = read_answer(unread, 5000, 64 << 20);
    pollfd p = {unread, POLLIN, 0};
    char c;
    EXPECT_TRUE(poll(&p, 1, 2000) == 1 && read(unread, &c, 1) <= 0) << drained.size();
    close(unread);
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
    EXPECT_FALSE(process_wait(&r.amcast, 0));
}

// The page's figures tell a dongle the watchdog found wedged from one that
// is lost: wedged from the watchdog's finding until the next open's tuning.
TEST(web_server, the_live_figures_tell_a_wedged_dongle)
{
    std::string dir = make_temp_dir("amcast-web");
    const int port = free_port();
    write_file(dir + "/config.txt", "1\n0 1 300 120000000 0\n127.0.0.1 1 a 120100000 s p\n");
    write_file(dir + "/amcast.ini", "[web]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n");
    child_process amcast =
        amcast_start(dir, "dongles 1\ndongle 0\nnoise 0.5\nwedge 3\n", {"--quiet"});
    std::string events;
    int fd = -1;
    bool streaming = false, wedged = false;
    wait_until(
        [&] {
            if (fd < 0) {
                fd = connect_from("127.0.0.1", port);
                const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
                if (fd >= 0 && write(fd, request.data(), request.size()) < 0) {
                    close(fd);
                    fd = -1;
                }
                return false;
            }
            events += read_answer(fd, 100);
            streaming = streaming || events.find("\"state\":\"streaming\"") != std::string::npos;
            wedged = events.find("\"state\":\"wedged\"") != std::string::npos;
            if (events.size() > 100000)
                events.erase(0, events.size() - 10000);
            return wedged;
        },
        20000);
    if (fd >= 0)
        close(fd);
    process_stop(&amcast);
    EXPECT_TRUE(streaming);
    EXPECT_TRUE(wedged) << events.substr(events.size() > 2000 ? events.size() - 2000 : 0);
}

// The address is refused at start-up with one line, before any stream logs in.
TEST(web_server, an_address_that_cannot_be_had_ends_start_up_with_one_line)
{
    int taken_port = free_port();
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(taken_port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(taken_port);
    struct refusal {
        std::string listen;
        std::string line;
    };
    const std::string not_one = "\" is not ADDRESS:PORT (a numeric IPv4 address, or an IPv6 one in "
                                "brackets, and a port from 1 to 65535)\n";
    const refusal refusals[] = {
        {in_use,
         "amcast.ini:2: [web] listen: " + in_use + " cannot be bound: Address already in use\n"},
        {"192.0.2.1:8080", "amcast.ini:2: [web] listen: 192.0.2.1:8080 cannot be bound: Cannot "
                           "assign requested address\n"},
        {"localhost:8080", "amcast.ini:2: [web] listen: \"localhost:8080" + not_one},
        {"127.0.0.1", "amcast.ini:2: [web] listen: \"127.0.0.1" + not_one},
        {"127.0.0.1:0", "amcast.ini:2: [web] listen: \"127.0.0.1:0" + not_one},
        {"127.0.0.1:65536", "amcast.ini:2: [web] listen: \"127.0.0.1:65536" + not_one},
        {"::1:8080", "amcast.ini:2: [web] listen: \"::1:8080" + not_one},
        {"[::1]8080", "amcast.ini:2: [web] listen: \"[::1]8080" + not_one},
    };
    for (const refusal& c : refusals) {
        std::string dir = make_temp_dir("amcast-web");
        // A channel on a server that would answer: nothing may log in.
        write_file(dir + "/config.txt", "1\n0 1 300 120000000 0\n127.0.0.1 1 a 120100000 s p\n");
        write_file(dir + "/amcast.ini", "[web]\nlisten = " + c.listen + "\n");
        child_process amcast = amcast_start(dir, "dongles 1\n", {"--quiet"});
        bool ended = process_wait(&amcast, 15000);
        if (!ended)
            process_stop(&amcast);
        EXPECT_TRUE(ended) << c.listen;
        EXPECT_EQ(amcast.status, 1) << c.listen;
        const std::string err = read_file(amcast.err_path);
        EXPECT_EQ(err, "1 device(s) found.\n" + c.line) << c.listen;
        EXPECT_EQ(read_file(dir + "/calls.txt").find("rtlsdr_open"), std::string::npos);
    }
    close(taken);
}

} // namespace
