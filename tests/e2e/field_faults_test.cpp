// faults of the field through the real binary: a server that never answers, a
// server that stops reading, a resolver that never answers, a dongle that is
// unplugged, logins the server refuses (and a refusal a listener's request cannot explain), a name
// whose first address serves nothing; over TLS, what a path between the receiver and the server
// sees, servers whose TLS cannot be trusted, and servers given by their address. Each test makes
// the fault real on loopback (in a private network namespace where small socket buffers or a
// resolver of its own are needed), then shows that only the faulty channel suffers, that it comes
// back when the fault ends, and what the operator is told on standard error. The figures each test
// measures are printed.
#include "faults.h"
#include "icecast.h"
#include "mp3.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

struct channel_line {
    std::string mount;
    int dongle;
    std::string host;     // "" = 127.0.0.1
    int port;             // 0 = the icecast server's
    std::string password; // "" = the server's source password
};

// Two dongles, channels 5 kHz apart from 100 kHz above each centre.
std::string config_for(const icecast_server& server, const std::vector<channel_line>& lines)
{
    std::ostringstream s;
    s << "2\n";
    for (int d = 0; d < 2; d++) {
        int count = 0;
        for (const auto& c : lines)
            count += c.dongle == d;
        int centre = 120000000 + 10000000 * d;
        s << d << ' ' << count << " 280 " << centre << " 0\n";
        int k = 0;
        for (const auto& c : lines)
            if (c.dongle == d)
                s << (c.host.empty() ? "127.0.0.1" : c.host) << ' '
                  << (c.port ? c.port : server.port) << ' ' << c.mount << ' '
                  << centre + 100000 + 5000 * k++ << " source "
                  << (c.password.empty() ? server.source_password : c.password) << '\n';
    }
    return s.str();
}

const char* two_dongles = "dongles 2\ndongle 0\nnoise 1\ndongle 1\nnoise 1\n";

struct receiver_run {
    icecast_server server;
    std::string dir;
    child_process amcast;
    clock_type::time_point started;
    std::string ini; // amcast.ini beside config.txt when not empty
    // Called with the run's directory before the receiver starts.
    std::function<void(const std::string&)> prepare;

    bool start_server()
    {
        return icecast_start(&server);
    }
    void start(const std::vector<channel_line>& lines, const std::string& scenario = two_dongles)
    {
        start_with_config(config_for(server, lines), scenario);
    }
    void start_with_config(const std::string& config, const std::string& scenario)
    {
        dir = make_temp_dir("amcast-faults");
        write_file(dir + "/config.txt", config);
        if (!ini.empty())
            write_file(dir + "/amcast.ini", ini);
        if (prepare)
            prepare(dir);
        started = clock_type::now();
        amcast = amcast_start(dir, scenario, {"--quiet"});
    }
    std::string err() const
    {
        return read_file(amcast.err_path);
    }
    bool mounts_exist(const std::vector<std::string>& mounts, bool exist, int timeout_ms)
    {
        return wait_until(
            [&] {
                for (const auto& m : mounts)
                    if (icecast_mount_exists(&server, "/" + m) != exist)
                        return false;
                return true;
            },
            timeout_ms);
    }
    bool told(const std::string& part, int timeout_ms)
    {
        return wait_until([&] { return has_event(err(), part); }, timeout_ms);
    }
    int times_told(const std::string& part) const
    {
        int n = 0;
        for (const auto& t : event_texts(err()))
            n += t.find(part) != std::string::npos;
        return n;
    }
    ~receiver_run()
    {
        process_stop(&amcast);
        icecast_stop(&server);
    }
};

// The bytes a receiver sends on each mount, as counted by the proxy it sends
// them through, sampled once a second while the condition is false (at most
// timeout_ms): the mean rate and the smallest one-second step of each (a
// second of silence shows as a step near 0).
struct byte_rates {
    std::map<std::string, double> mean;          // bytes per second
    std::map<std::string, long long> least_step; // bytes in the slowest second
};

byte_rates sample_rates(const std::map<std::string, stall_proxy*>& mounts,
                        const std::function<bool()>& done, int timeout_ms)
{
    byte_rates r;
    std::map<std::string, long long> first, last;
    for (const auto& [m, proxy] : mounts) {
        first[m] = last[m] = proxy->forwarded.load();
        r.least_step[m] = 1LL << 40;
    }
    auto start = clock_type::now();
    auto next = start;
    while (!done() && seconds_since(start) * 1000 < timeout_ms) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        for (const auto& [m, proxy] : mounts) {
            long long now = proxy->forwarded.load();
            r.least_step[m] = std::min(r.least_step[m], now - last[m]);
            last[m] = now;
        }
    }
    double span = seconds_since(start);
    for (const auto& [m, proxy] : mounts)
        r.mean[m] = static_cast<double>(last[m] - first[m]) / span;
    return r;
}

// The proxy's account of a connection that broke by itself.
void print_proxy_ends(const char* mount, const stall_proxy& proxy)
{
    static const char* const sides[] = {"", "reading from the receiver", "writing to Icecast",
                                        "reading from Icecast", "writing to the receiver"};
    const int side = proxy.ended_side.load();
    if (proxy.ended.load() == 0)
        std::printf("%s's proxy: no connection ended by itself\n", mount);
    else
        std::printf("%s's proxy: %d connection(s) ended by themselves, the last %s: %lld (%s)\n",
                    mount, proxy.ended.load(), sides[side >= 1 && side <= 4 ? side : 0],
                    proxy.ended_result.load(),
                    proxy.ended_errno.load() ? std::strerror(proxy.ended_errno.load()) : "-");
}

// A healthy mount carries 16 kbit/s, about 2000 bytes a second, without a
// second of silence.
void expect_streaming(const byte_rates& r, const std::string& why)
{
    for (const auto& [mount, rate] : r.mean) {
        std::printf("  %s: %.0f B/s, slowest second %lld B (%s)\n", mount.c_str(), rate,
                    r.least_step.at(mount), why.c_str());
        EXPECT_GT(rate, 1700) << mount << ", " << why;
        EXPECT_LT(rate, 2400) << mount << ", " << why;
        EXPECT_GT(r.least_step.at(mount), 500) << mount << ", " << why;
    }
}

TEST(field_faults, a_server_that_never_answers_holds_only_its_own_channel)
{
    silent_server silent;
    ASSERT_GE(silent.listener, 0);
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    stall_proxy echo(run.server.port);
    run.start({{"alpha", 0, "", 0, ""},
               {"mute", 0, "", silent.port, ""},
               {"echo", 1, "", echo.port, ""}});
    // Start-up gives the silent server at most 5 s, and the other dongle's
    // opens do not wait for it.
    ASSERT_TRUE(run.mounts_exist({"alpha", "echo"}, true, 20000)) << run.err();
    double on = seconds_since(run.started);
    std::printf("receiver on after %.1f s\n", on);
    EXPECT_LT(on, 12.0);
    const std::string mute_down =
        "stream /mute on 127.0.0.1:" + std::to_string(silent.port) + " down: timed out";
    EXPECT_TRUE(run.told(mute_down, 8000)) << run.err();

    // A channel dropped meanwhile comes back in the next scan, although that
    // scan tries the silent server too.
    ASSERT_TRUE(icecast_kill_source(&run.server, "/alpha"));
    auto dropped = clock_type::now();
    ASSERT_TRUE(run.mounts_exist({"alpha"}, false, 5000));
    byte_rates r = sample_rates(
        {{"echo", &echo}}, [&] { return icecast_mount_exists(&run.server, "/alpha"); }, 30000);
    double back = seconds_since(dropped);
    std::printf("alpha back %.1f s after it was dropped\n", back);
    EXPECT_TRUE(icecast_mount_exists(&run.server, "/alpha"));
    EXPECT_LT(back, 22.0);
    expect_streaming(r, "while the supervisor waits for the silent server");
    // The receiver's and the proxy's own accounts, should the healthy mount have stopped.
    if (HasFailure()) {
        std::printf("the receiver's event lines:\n%s", run.err().c_str());
        print_proxy_ends("echo", echo);
    }
    // Two scans and more: the same reason is told once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(run.times_told(mute_down), 1) << run.err();
    EXPECT_GE(
        run.times_told("stream /alpha on 127.0.0.1:" + std::to_string(run.server.port) + " opened"),
        2)
        << run.err();
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

// Over plain HTTP, or with every mount over TLS (tls): what a server that
// stops reading costs.
void expect_a_stopped_reader_costs_only_its_channel(bool tls)
{
    receiver_run run;
    run.server.tls = tls;
    run.ini = "[loop]\nworkers = 2\n"; // each dongle on a worker of its own
    ASSERT_TRUE(run.start_server());
    int target = tls ? run.server.tls_port : run.server.port;
    std::string host = tls ? "localhost" : "127.0.0.1";
    stall_proxy proxy(target), alpha(target), echo(target);
    if (tls)
        for (const char* mount : {"alpha", "stall", "echo"})
            run.ini += std::string("[mount ") + mount +
                       "]\ntls = yes\nca_file = " + run.server.tls_certificate() + "\n";
    run.start({{"alpha", 0, host, alpha.port, ""},
               {"stall", 0, host, proxy.port, ""},
               {"echo", 1, host, echo.port, ""}});
    ASSERT_TRUE(run.mounts_exist({"alpha", "stall", "echo"}, true, 20000)) << run.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    proxy.stalled = true;
    auto stalled = clock_type::now();
    const std::string stall_name = "stream /stall on " + host + ":" + std::to_string(proxy.port);
    byte_rates r = sample_rates(
        {{"alpha", &alpha}, {"echo", &echo}},
        [&] { return has_event(run.err(), stall_name + " down: backlog over the bound"); }, 90000);
    double torn = seconds_since(stalled);
    std::printf("stalled channel torn down %.1f s after its server stopped reading\n", torn);
    ASSERT_TRUE(has_event(run.err(), stall_name + " down: backlog over the bound")) << run.err();
    // 20 s of audio unsent, the socket's included, plus what the proxy's small
    // receive buffer took in; before a server's 30 s source time-out.
    EXPECT_GT(torn, 18.0);
    EXPECT_LT(torn, 28.0);
    expect_streaming(r, "while one server has stopped reading");

    // Still stalled, the server answers no new login: timed out, told once.
    EXPECT_TRUE(run.told(stall_name + " down: timed out", 20000)) << run.err();
    proxy.stalled = false;
    auto resumed = clock_type::now();
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<std::string> t = event_texts(run.err());
            return std::count(t.begin(), t.end(), stall_name + " opened") >= 2;
        },
        25000))
        << run.err();
    std::printf("stalled channel streams again %.1f s after its server resumed\n",
                seconds_since(resumed));
    EXPECT_TRUE(run.mounts_exist({"alpha", "stall", "echo"}, true, 5000));
    EXPECT_EQ(run.times_told(stall_name + " down: timed out"), 1) << run.err();
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

TEST(field_faults, a_server_that_stops_reading_costs_only_its_own_channel)
{
    if (!namespaced_run(240000))
        return;
    expect_a_stopped_reader_costs_only_its_channel(false);
}

TEST(field_faults, a_tls_server_that_stops_reading_costs_only_its_own_channel)
{
    if (!localhost_resolves())
        GTEST_SKIP() << localhost_skip_reason;
    if (!namespaced_run(240000))
        return;
    expect_a_stopped_reader_costs_only_its_channel(true);
}

TEST(field_faults, a_resolver_that_never_answers_holds_only_its_own_channel)
{
    if (!namespaced_run(240000, true))
        return;
    loopback_name_server names;
    ASSERT_TRUE(names.ready());
    // The system's resolver would wait 2 s a try, 20 tries, for every lookup.
    ASSERT_TRUE(namespace_set_resolver("nameserver 127.0.0.1\noptions timeout:2 attempts:20\n"));
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    stall_proxy echo(run.server.port);
    run.start({{"alpha", 0, "", 0, ""},
               {"named", 0, "icecast.uplink.test", 0, ""},
               {"echo", 1, "", echo.port, ""}});
    ASSERT_TRUE(run.mounts_exist({"alpha", "echo"}, true, 20000)) << run.err();
    double on = seconds_since(run.started);
    std::printf("receiver on after %.1f s with an unanswered lookup\n", on);
    EXPECT_LT(on, 10.0);
    const std::string named =
        "stream /named on icecast.uplink.test:" + std::to_string(run.server.port);
    EXPECT_TRUE(run.told(named + " down: name not resolved", 5000)) << run.err();
    EXPECT_GT(names.queries.load(), 0);

    // A scan does not wait for the lookup it left running.
    ASSERT_TRUE(icecast_kill_source(&run.server, "/alpha"));
    auto dropped = clock_type::now();
    ASSERT_TRUE(run.mounts_exist({"alpha"}, false, 5000));
    byte_rates r = sample_rates(
        {{"echo", &echo}}, [&] { return icecast_mount_exists(&run.server, "/alpha"); }, 25000);
    ASSERT_TRUE(icecast_mount_exists(&run.server, "/alpha")) << run.err();
    std::printf("alpha back %.1f s after it was dropped\n", seconds_since(dropped));
    expect_streaming(r, "while a lookup goes unanswered");
    // The receiver's and the proxy's own accounts, should the healthy mount have stopped.
    if (HasFailure()) {
        std::printf("the receiver's event lines:\n%s", run.err().c_str());
        print_proxy_ends("echo", echo);
    }
    EXPECT_LT(seconds_since(dropped), 16.0);

    // The uplink comes back: the lookup gets its answer, the next scan opens.
    names.answering = true;
    auto answered = clock_type::now();
    ASSERT_TRUE(run.mounts_exist({"named"}, true, 40000)) << run.err();
    std::printf("named channel streams %.1f s after the resolver answers again\n",
                seconds_since(answered));
    EXPECT_TRUE(run.told(named + " opened", 2000));
    EXPECT_EQ(run.times_told(named + " down: name not resolved"), 1) << run.err();
}

TEST(field_faults, a_resolver_that_answers_once_then_stops_holds_no_open)
{
    if (!namespaced_run(120000, true))
        return;
    // The receiver's bounded lookup is answered (its A and AAAA queries);
    // any lookup after it would wait 2 s a try, 20 tries.
    loopback_name_server names;
    ASSERT_TRUE(names.ready());
    ASSERT_TRUE(namespace_set_resolver("nameserver 127.0.0.1\noptions timeout:2 attempts:20\n"));
    names.answer_limit = 2;
    names.answering = true;
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    // On one dongle: the second opens only after the first.
    run.start({{"named", 0, "icecast.uplink.test", 0, ""}, {"alpha", 0, "", 0, ""}});
    ASSERT_TRUE(run.mounts_exist({"named", "alpha"}, true, 15000)) << run.err();
    std::printf("both streams on after %.1f s, %d queries\n", seconds_since(run.started),
                names.queries.load());
    EXPECT_LT(seconds_since(run.started), 10.0);
    EXPECT_TRUE(run.told("stream /named on icecast.uplink.test:" + std::to_string(run.server.port) +
                             " opened",
                         2000))
        << run.err();
}

TEST(field_faults, an_unplugged_dongle_closes_its_mounts_and_comes_back)
{
    receiver_run run;
    run.ini = "[loop]\nworkers = 2\n"; // each dongle on a worker of its own
    ASSERT_TRUE(run.start_server());
    // Dongle 0 is pulled out 8 s after the simulation begins, back at 22 s.
    std::string scenario = "dongles 2\ndongle 0\nnoise 1\nunplug 8 22\ndongle 1\nnoise 1\n";
    stall_proxy echo(run.server.port);
    run.start({{"alpha", 0, "", 0, ""}, {"bravo", 0, "", 0, ""}, {"echo", 1, "", echo.port, ""}},
              scenario);
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo", "echo"}, true, 8000)) << run.err();
    const std::string dongle = "dongle 0 (serial 00000001) ";
    ASSERT_TRUE(run.told(dongle + "lost: its stream ended", 15000)) << run.err();
    auto lost = clock_type::now();
    // Closed at once, not left to the server's source time-out.
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo"}, false, 3000)) << run.err();
    std::printf("dongle 0's mounts closed %.1f s after it was lost\n", seconds_since(lost));
    EXPECT_TRUE(run.told("stream /alpha on 127.0.0.1:" + std::to_string(run.server.port) +
                             " down: dongle lost",
                         1000));
    byte_rates r = sample_rates(
        {{"echo", &echo}}, [&] { return has_event(run.err(), dongle + "back"); }, 30000);
    expect_streaming(r, "while the other dongle is unplugged");
    ASSERT_TRUE(has_event(run.err(), dongle + "back")) << run.err();
    auto back = clock_type::now();
    // Within one supervisor period of its return.
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo"}, true, 13000)) << run.err();
    std::printf("dongle 0's mounts back %.1f s after it was plugged in again\n",
                seconds_since(back));
    EXPECT_TRUE(icecast_mount_exists(&run.server, "/echo"));

    // Opened again by its serial and tuned as the first time.
    std::string calls = read_file(run.dir + "/calls.txt");
    size_t again = calls.find("rtlsdr_get_index_by_serial serial=00000001\n");
    ASSERT_NE(again, std::string::npos) << calls;
    size_t at = again;
    for (const std::string line :
         {"rtlsdr_open index=0 -> 0", "rtlsdr_set_sample_rate dongle=0 rate=2560000",
          "rtlsdr_set_center_freq dongle=0 freq=120000000",
          "rtlsdr_set_tuner_gain_mode dongle=0 manual=1", "rtlsdr_set_tuner_gain dongle=0 gain=280",
          "rtlsdr_set_agc_mode dongle=0 on=0", "rtlsdr_reset_buffer dongle=0",
          "rtlsdr_read_async dongle=0 buf_num=6 buf_len=320000"}) {
        size_t found = calls.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << " after the re-plug, in:\n" << calls;
        at = found;
    }
    EXPECT_EQ(run.times_told(dongle + "lost"), 1) << run.err();
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

TEST(field_faults, a_dongle_back_under_another_index_is_found_by_its_serial)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    // One dongle configured, two attached; dongle 0 is pulled out at 5 s and
    // comes back at 8 s as index 1, trading places with the other.
    run.start_with_config("1\n0 1 280 120000000 0\n127.0.0.1 " + std::to_string(run.server.port) +
                              " alpha 120100000 source " + run.server.source_password + "\n",
                          "dongles 2\ndongle 0\nnoise 1\nunplug 5 8 1\ndongle 1\nnoise 1\n");
    ASSERT_TRUE(run.mounts_exist({"alpha"}, true, 8000)) << run.err();
    const std::string dongle = "dongle 0 (serial 00000001) ";
    ASSERT_TRUE(run.told(dongle + "lost: its stream ended", 10000)) << run.err();
    ASSERT_TRUE(run.told(dongle + "back at index 1", 15000)) << run.err();
    ASSERT_TRUE(run.mounts_exist({"alpha"}, true, 13000)) << run.err();
    // Found by its serial under index 1, and tuned as configured.
    std::string calls = read_file(run.dir + "/calls.txt");
    size_t at = calls.find("rtlsdr_get_index_by_serial serial=00000001\n");
    ASSERT_NE(at, std::string::npos) << calls;
    for (const std::string line :
         {"rtlsdr_open index=1 -> 0", "rtlsdr_set_sample_rate dongle=1 rate=2560000",
          "rtlsdr_set_center_freq dongle=1 freq=120000000",
          "rtlsdr_set_tuner_gain dongle=1 gain=280",
          "rtlsdr_read_async dongle=1 buf_num=6 buf_len=320000"}) {
        size_t found = calls.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << " after the re-plug, in:\n" << calls;
        at = found;
    }
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

TEST(field_faults, a_dongle_missing_at_start_up_streams_once_it_is_plugged_in)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    // Dongle 0 is not there when the receiver starts; it is plugged in at 5 s.
    std::string scenario = "dongles 2\ndongle 0\nnoise 1\nunplug 0 5\ndongle 1\nnoise 1\n";
    // The dongle's thread learns its serial at the late open, while the status
    // thread runs; the status file shows it once it is published.
    run.ini = "[status]\njson = status.json\n";
    run.start({{"alpha", 0, "", 0, ""}, {"echo", 1, "", 0, ""}}, scenario);
    ASSERT_TRUE(run.mounts_exist({"echo"}, true, 10000)) << run.err();
    std::printf("receiver on after %.1f s without dongle 0\n", seconds_since(run.started));
    ASSERT_TRUE(run.told("dongle 0 lost: it cannot be opened", 2000)) << run.err();
    EXPECT_NE(without_event_lines(run.err()).find("Device 0 could not be opened.\n"),
              std::string::npos);
    // Its channel's stream, opened while the file was read, is closed.
    EXPECT_TRUE(run.told("stream /alpha on 127.0.0.1:" + std::to_string(run.server.port) +
                             " down: dongle lost",
                         3000))
        << run.err();
    EXPECT_TRUE(run.mounts_exist({"alpha"}, false, 3000));
    // The next try, 10 s after the first, finds it; a scan later it streams.
    ASSERT_TRUE(run.told("dongle 0 (serial 00000001) back", 15000)) << run.err();
    ASSERT_TRUE(run.mounts_exist({"alpha"}, true, 13000)) << run.err();
    std::printf("dongle 0's mount streams %.1f s after the start\n", seconds_since(run.started));
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(run.dir + "/status.json").find("\"serial\":\"00000001\"") !=
                   std::string::npos;
        },
        3000))
        << read_file(run.dir + "/status.json");
    std::string out = read_file(run.amcast.out_path);
    EXPECT_EQ(out.find("Device 0 started."), std::string::npos) << "counted started once only";
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

// Two factory dongles, both serial 00000001, tuned alike; on the channel each
// carries a tone of its own (dongle 0 400 Hz, dongle 1 1100 Hz), so a mount
// shows which dongle it hears. Device 0 streams "alpha", device 1 "echo".
struct replug_case {
    const char* what;
    const char* unplug0; // dongle 0's unplug line, "" none
    const char* unplug1; // dongle 1's
    const char* head;    // scenario lines before the dongles'
};

const replug_case replug_cases[] = {
    {"dongle 1 unplugged for 6 s", "", "unplug 6 12\n", ""},
    {"both unplugged together (a hub reset), dongle 1 back first", "unplug 6 14\n", "unplug 6 10\n",
     ""},
    // As librtlsdr counts them: while dongle 0 is still out, dongle 1 is the
    // only one attached, at index 0.
    {"a hub reset with the indexes closing up, dongle 1 back 10 s before dongle 0", "unplug 6 20\n",
     "unplug 6 10\n", "compact_indexes\n"},
};

void PrintTo(const replug_case& c, std::ostream* out)
{
    *out << c.what;
}

class identical_serials : public testing::TestWithParam<replug_case> {};

// The share of sounding 100 ms windows where hz is at least 10 times the other tone.
double tone_wins(const mp3_decoded& d, double hz, double other)
{
    const size_t window = 1600;
    size_t sounding = 0, wins = 0;
    for (size_t at = 16000; at + window <= d.samples.size(); at += window) {
        double own = tone_amplitude(d.samples, at, window, hz);
        double rival = tone_amplitude(d.samples, at, window, other);
        if (own + rival < 0.01)
            continue;
        sounding++;
        wins += own > 10 * rival;
    }
    return sounding >= 10 ? static_cast<double>(wins) / static_cast<double>(sounding) : 0;
}

TEST_P(identical_serials, each_device_keeps_its_own_dongle_after_a_re_plug)
{
    const replug_case& c = GetParam();
    std::printf("%s\n", c.what);
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    stall_proxy alpha(run.server.port), echo(run.server.port);
    std::string config = "2\n";
    for (int d = 0; d < 2; d++)
        config += std::to_string(d) + " 1 280 120000000 0\n127.0.0.1 " +
                  std::to_string(d == 0 ? alpha.port : echo.port) + (d == 0 ? " alpha" : " echo") +
                  " 120100000 source " + run.server.source_password + "\n";
    std::string scenario =
        std::string("dongles 2\n") + c.head +
        "dongle 0\nserial 00000001\nnoise 1\nsignal 120100000 20 tone 400 0.6\n" + c.unplug0 +
        "dongle 1\nserial 00000001\nnoise 1\nsignal 120100000 20 tone 1100 0.6\n" + c.unplug1;
    run.start_with_config(config, scenario);
    ASSERT_TRUE(run.mounts_exist({"alpha", "echo"}, true, 8000)) << run.err();
    const std::string dongle0 = "dongle 0 (serial 00000001) ",
                      dongle1 = "dongle 1 (serial 00000001) ";
    ASSERT_TRUE(run.told(dongle1 + "lost: its stream ended", 10000)) << run.err();
    auto lost = clock_type::now();
    bool both = *c.unplug0 != '\0';
    if (both) {
        ASSERT_TRUE(run.told(dongle0 + "lost: its stream ended", 2000)) << run.err();
        ASSERT_TRUE(run.told(dongle1 + "back", 25000)) << run.err();
        ASSERT_TRUE(run.told(dongle0 + "back", 25000)) << run.err();
    } else {
        byte_rates r = sample_rates(
            {{"alpha", &alpha}}, [&] { return has_event(run.err(), dongle1 + "back"); }, 15000);
        expect_streaming(r, "while dongle 1 is unplugged");
        ASSERT_TRUE(has_event(run.err(), dongle1 + "back")) << run.err();
    }
    std::printf("  dongles back %.1f s after the loss\n", seconds_since(lost));
    ASSERT_TRUE(run.mounts_exist({"alpha", "echo"}, true, 13000)) << run.err();
    std::printf("  both mounts streaming %.1f s after the loss\n", seconds_since(lost));

    // Each mount hears its own dongle's tone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto decoded = listen_decoded(run.server.port, {"alpha", "echo"}, 5000);
    double alpha_own = tone_wins(decoded["alpha"], 400, 1100);
    double echo_own = tone_wins(decoded["echo"], 1100, 400);
    std::printf("  alpha hears dongle 0 in %.0f %%, echo dongle 1 in %.0f %% of its windows\n",
                alpha_own * 100, echo_own * 100);
    EXPECT_GE(alpha_own, 0.9);
    EXPECT_GE(echo_own, 0.9);

    // Each dongle was opened only by its own index; nothing told twice, no
    // other index named.
    std::string calls = read_file(run.dir + "/calls.txt");
    auto opens = [&](int index) {
        int n = 0;
        const std::string line = "rtlsdr_open index=" + std::to_string(index) + " -> 0\n";
        for (size_t at = calls.find(line); at != std::string::npos; at = calls.find(line, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(opens(0), both ? 2 : 1) << calls;
    EXPECT_EQ(opens(1), 2) << calls;
    EXPECT_EQ(run.times_told(dongle1 + "lost"), 1) << run.err();
    EXPECT_EQ(run.times_told(dongle0 + "lost"), both ? 1 : 0) << run.err();
    EXPECT_EQ(run.times_told("back at index"), 0) << run.err();
    for (const auto& t : event_texts(run.err()))
        std::printf("  told: %s\n", t.c_str());
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

std::string replug_name(const testing::TestParamInfo<replug_case>& param)
{
    const char* const names[] = {"one_unplugged", "hub_reset", "hub_reset_indexes_closing_up"};
    return names[param.index];
}

INSTANTIATE_TEST_SUITE_P(field_faults, identical_serials, testing::ValuesIn(replug_cases),
                         replug_name);

TEST(field_faults, a_wedged_dongle_is_lost_closed_and_opened_again)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    // Dongle 0 stops delivering 8 s after the simulation began, its read
    // neither calling back nor returning, until 20 s. Dongle 1 is slow to
    // start: its first samples come 4 s after the start.
    std::string scenario =
        "dongles 2\ndongle 0\nnoise 1\nwedge 8 20\ndongle 1\nnoise 1\nwedge 0 4\n";
    stall_proxy echo(run.server.port);
    run.start({{"alpha", 0, "", 0, ""}, {"bravo", 0, "", 0, ""}, {"echo", 1, "", echo.port, ""}},
              scenario);
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo", "echo"}, true, 8000)) << run.err();
    const std::string dongle = "dongle 0 (serial 00000001) ";
    ASSERT_TRUE(
        run.told(dongle + "lost: it delivered no samples for 3 s; trying again every 10 s", 15000))
        << run.err();
    double found = seconds_since(run.started);
    std::printf("wedged at 8 s, told lost at %.1f s after the start\n", found);
    EXPECT_LT(found, 8 + 3.25 + 1.5) << "within the bound of the last chunk (and start-up)";
    auto lost = clock_type::now();
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo"}, false, 3000)) << run.err();
    std::printf("dongle 0's mounts closed %.1f s after it was told lost\n", seconds_since(lost));
    EXPECT_TRUE(run.told("stream /alpha on 127.0.0.1:" + std::to_string(run.server.port) +
                             " down: dongle lost",
                         1000));
    byte_rates r = sample_rates(
        {{"echo", &echo}}, [&] { return has_event(run.err(), dongle + "back"); }, 15000);
    expect_streaming(r, "while the other dongle is wedged");
    ASSERT_TRUE(has_event(run.err(), dongle + "back")) << run.err();
    std::printf("dongle 0 back %.1f s after it was told lost\n", seconds_since(lost));
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo"}, true, 13000)) << run.err();
    std::printf("dongle 0's mounts back %.1f s after it was told lost\n", seconds_since(lost));

    // The read was cancelled from outside, then the dongle closed and opened again.
    std::string calls = read_file(run.dir + "/calls.txt");
    size_t at = calls.find("rtlsdr_cancel_async dongle=0\n");
    ASSERT_NE(at, std::string::npos) << calls;
    for (const std::string line : {"rtlsdr_read_async_end dongle=0", "rtlsdr_close dongle=0",
                                   "rtlsdr_open index=0 -> 0", "rtlsdr_read_async dongle=0"}) {
        size_t next = calls.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " after the cancel, in:\n" << calls;
        at = next;
    }
    // Told once; the slow starter is not taken for a wedged dongle.
    EXPECT_EQ(run.times_told(dongle + "lost"), 1) << run.err();
    EXPECT_EQ(run.times_told("dongle 1 "), 0) << run.err();
    EXPECT_EQ(calls.find("rtlsdr_cancel_async dongle=1"), std::string::npos) << calls;
    for (const auto& t : event_texts(run.err()))
        std::printf("  told: %s\n", t.c_str());
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

// Eight dongles of one channel each, every mount through a counting proxy.
std::string eight_dongles_config(const std::vector<std::unique_ptr<stall_proxy>>& proxies,
                                 const std::string& password)
{
    std::string config = std::to_string(proxies.size()) + "\n";
    for (size_t d = 0; d < proxies.size(); d++) {
        int centre = 120000000 + 10000000 * static_cast<int>(d);
        config += std::to_string(d) + " 1 280 " + std::to_string(centre) + " 0\n127.0.0.1 " +
                  std::to_string(proxies[d]->port) + " m" + std::to_string(d) + " " +
                  std::to_string(centre + 100000) + " source " + password + "\n";
    }
    return config;
}

TEST(field_faults, eight_dongles_stream_within_the_kernels_default_usb_budget)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    std::vector<std::unique_ptr<stall_proxy>> proxies;
    std::string scenario = "dongles 8\nusbfs_memory_mb 16\n";
    std::vector<std::string> mounts;
    for (int d = 0; d < 8; d++) {
        proxies.push_back(std::make_unique<stall_proxy>(run.server.port));
        scenario += "dongle " + std::to_string(d) + "\nnoise 1\nreplay 1\n";
        mounts.push_back("m" + std::to_string(d));
    }
    run.start_with_config(eight_dongles_config(proxies, run.server.source_password), scenario);
    ASSERT_TRUE(run.mounts_exist(mounts, true, 20000)) << run.err();
    std::printf("8 mounts up %.1f s after the start\n", seconds_since(run.started));
    std::map<std::string, stall_proxy*> counted;
    for (int d = 0; d < 8; d++)
        counted[mounts[d]] = proxies[d].get();
    // Every dongle streams: a dongle whose read the budget refused would be
    // lost and back every 10 s, its mount silent. (The pace of eight dongles
    // at once is the benchmarks' to measure, not this test's.)
    auto never = [] { return false; };
    byte_rates r = sample_rates(counted, never, 10000);
    for (const auto& [mount, rate] : r.mean) {
        std::printf("  %s: %.0f B/s, slowest second %lld B\n", mount.c_str(), rate,
                    r.least_step.at(mount));
        EXPECT_GT(rate, 1000) << mount;
    }
    std::string calls = read_file(run.dir + "/calls.txt");
    for (int d = 0; d < 8; d++)
        EXPECT_NE(calls.find("rtlsdr_read_async dongle=" + std::to_string(d) +
                             " buf_num=6 buf_len=320000\n"),
                  std::string::npos)
            << calls;
    EXPECT_EQ(calls.find("over_budget"), std::string::npos) << calls;
    EXPECT_EQ(run.err().find("Failed to submit transfer"), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find("USB buffers"), std::string::npos) << run.err();
    EXPECT_EQ(run.times_told("lost"), 0) << run.err();
}

TEST(field_faults, dongles_over_the_kernels_usb_limit_are_told_with_the_command_that_lifts_it)
{
    // The kernel's limit is read from sysfs: the test puts its own file there,
    // in a private mount namespace.
    if (!namespaced_run(120000, true))
        return;
    const std::string dir = "/sys/module/usbcore/parameters";
    ASSERT_EQ(mount("none", "/sys/module", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    struct limit_case {
        const char* limit_mb; // the file's text, null for no file
        int dongles;
        const char* told; // the line, "" none
    };
    const limit_case cases[] = {
        {"16\n", 9,
         "USB buffers: 9 dongles need 17280000 bytes in flight, more than the kernel's "
         "usbfs_memory_mb of 16 MB; lift the limit with: echo 0 | sudo tee "
         "/sys/module/usbcore/parameters/usbfs_memory_mb\n"},
        {"16\n", 8, ""},
        {"0\n", 9, ""}, // no limit
        {"1\n", 1,
         "USB buffers: 1 dongle needs 1920000 bytes in flight, more than the kernel's "
         "usbfs_memory_mb of 1 MB; lift the limit with: echo 0 | sudo tee "
         "/sys/module/usbcore/parameters/usbfs_memory_mb\n"},
        {nullptr, 9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit_mb ? c.limit_mb : "no file") + ", " +
                     std::to_string(c.dongles) + " dongles");
        ::unlink((dir + "/usbfs_memory_mb").c_str());
        if (c.limit_mb)
            write_file(dir + "/usbfs_memory_mb", c.limit_mb);
        std::string run_dir = make_temp_dir("amcast-usbfs");
        std::string config = std::to_string(c.dongles) + "\n";
        std::string scenario = "dongles " + std::to_string(c.dongles) + "\nusbfs_memory_mb " +
                               std::string(c.limit_mb ? c.limit_mb : "0\n");
        for (int d = 0; d < c.dongles; d++) {
            config +=
                std::to_string(d) + " 0 280 " + std::to_string(120000000 + 10000000 * d) + " 0\n";
            scenario += "dongle " + std::to_string(d) + "\nreplay 0.1\n";
        }
        write_file(run_dir + "/config.txt", config);
        child_process amcast = amcast_start(run_dir, scenario, {"--quiet"});
        EXPECT_TRUE(wait_until(
            [&] {
                return read_file(amcast.out_path)
                           .find("Device " + std::to_string(c.dongles - 1) + " started.\n") !=
                       std::string::npos;
            },
            15000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        process_stop(&amcast);
        std::string err = without_event_lines(read_file(amcast.err_path));
        std::printf("  usbfs_memory_mb %s, %d dongles: %s",
                    c.limit_mb ? std::to_string(std::atoi(c.limit_mb)).c_str() : "absent",
                    c.dongles, *c.told ? c.told : "nothing told\n");
        std::string found = std::to_string(c.dongles) + " device(s) found.\n";
        EXPECT_EQ(err.substr(0, found.size() + std::strlen(c.told)), found + c.told) << err;
        if (!*c.told) {
            EXPECT_EQ(err.find("USB buffers"), std::string::npos) << err;
        }
    }
}

TEST(field_faults, refused_logins_are_told_with_their_reason_once_and_never_the_password)
{
    receiver_run run;
    run.server.source_limit = 2;
    ASSERT_TRUE(run.start_server());
    // On one dongle, so that they open in this order (the dongles open at once).
    run.start({{"good", 0, "", 0, ""},
               {"wrong", 0, "", 0, "N0tTheP4ssword"},
               {"twice", 0, "", 0, ""},
               {"twice", 0, "", 0, ""},
               {"over", 0, "", 0, ""}});
    ASSERT_TRUE(run.mounts_exist({"good", "twice"}, true, 15000)) << run.err();
    const std::string at = " on 127.0.0.1:" + std::to_string(run.server.port);
    EXPECT_TRUE(run.told("stream /wrong" + at + " down: refused login", 5000)) << run.err();
    EXPECT_TRUE(run.told("stream /twice" + at + " down: mount in use or source limit", 5000))
        << run.err();
    // A full server: told, as refused, with its own reason (below).
    EXPECT_TRUE(run.told("stream /over" + at + " down: ", 5000)) << run.err();
    // Two scans later nothing more is told.
    std::this_thread::sleep_for(std::chrono::seconds(22));
    std::vector<std::string> texts = event_texts(run.err());
    for (const auto& t : texts)
        std::printf("  told: %s\n", t.c_str());
    EXPECT_EQ(texts.size(), 5u) << run.err();
    std::string everything = run.err() + read_file(run.amcast.out_path);
    EXPECT_EQ(everything.find("N0tTheP4ssword"), std::string::npos);
    EXPECT_EQ(everything.find(run.server.source_password), std::string::npos);
}

// Each refused login is told with the reason the server gave it: a stock
// Icecast of two sources refuses a third source with the same password as
// the two that opened, and a wrong password, each in words of its own.
TEST(field_faults, a_refused_login_names_the_server_s_reason)
{
    receiver_run run;
    run.server.source_limit = 2;
    ASSERT_TRUE(run.start_server());
    run.start({{"first", 0, "", 0, ""},
               {"second", 0, "", 0, ""},
               {"third", 0, "", 0, ""},
               {"wrong", 0, "", 0, "N0tTheP4ssword"},
               {"second", 0, "", 0, ""}});
    ASSERT_TRUE(run.mounts_exist({"first", "second"}, true, 15000)) << run.err();
    const std::string at = " on 127.0.0.1:" + std::to_string(run.server.port) + " down: ";
    struct told_case {
        const char* mount;
        const char* told;
    } cases[] = {
        {"third", "refused login: the server allows no more sources (Icecast: too many sources "
                  "connected)"},
        {"wrong", "refused login: the server refused the user name or password (Icecast: You "
                  "need to authenticate)"},
        {"second", "mount in use or source limit: another source streams on this mount "
                   "(Icecast: Mountpoint in use)"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(run.told("stream /" + std::string(c.mount) + at + c.told, 5000))
            << c.mount << "\n"
            << run.err();
    EXPECT_FALSE(icecast_mount_exists(&run.server, "/third"));
}

// The object of one channel in the status file's JSON, found by its mount.
std::string status_of(const std::string& json, const std::string& mount)
{
    size_t at = json.find("{\"mount\":\"" + mount + "\"");
    return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at + 1);
}

// What a TLS mount's path carries: a TLS handshake and records, never the
// login in clear; a plain mount's path carries both for comparison.
bool looks_like_tls(const std::string& bytes)
{
    return bytes.size() > 5 && bytes[0] == 0x16 && bytes[1] == 0x03;
}

void expect_no_secret(const std::vector<std::string>& captures,
                      const std::vector<std::string>& secrets, const std::string& why)
{
    for (const auto& bytes : captures) {
        EXPECT_TRUE(looks_like_tls(bytes)) << why << ": " << bytes.substr(0, 40);
        for (const std::string& clear : {std::string("SOURCE "), std::string("Authorization")})
            EXPECT_EQ(bytes.find(clear), std::string::npos) << why << ": " << clear;
        for (const auto& secret : secrets)
            EXPECT_EQ(bytes.find(secret), std::string::npos) << why << ": the password";
    }
}

TEST(field_faults, a_tls_mount_streams_and_its_path_never_sees_the_login)
{
    if (!localhost_resolves())
        GTEST_SKIP() << localhost_skip_reason;
    receiver_run run;
    run.server.tls = true;
    ASSERT_TRUE(run.start_server());
    stall_proxy secure(run.server.tls_port), plain(run.server.port);
    std::string trust = "tls = yes\nca_file = " + run.server.tls_certificate() + "\n";
    std::string status = make_temp_dir("amcast-tls-status") + "/status.json";
    run.ini = "[mount secure]\n" + trust + "[mount twice]\n" + trust + "[mount wrong]\n" + trust +
              "[status]\njson = " + status + "\n";
    run.start({{"secure", 0, "localhost", secure.port, ""},
               {"twice", 0, "localhost", secure.port, ""},
               {"twice", 1, "localhost", secure.port, ""},
               {"wrong", 1, "localhost", secure.port, "N0tTheP4ssword"},
               {"plain", 1, "", plain.port, ""}});
    ASSERT_TRUE(run.mounts_exist({"secure", "twice", "plain"}, true, 20000))
        << run.err() << icecast_logs(&run.server);
    const std::string at = " on localhost:" + std::to_string(secure.port);
    EXPECT_TRUE(run.told("stream /secure" + at + " opened", 5000)) << run.err();
    // The look that tells a mount in use from a refused login speaks TLS too.
    EXPECT_TRUE(run.told("stream /twice" + at + " down: mount in use or source limit", 5000))
        << run.err();
    EXPECT_TRUE(run.told("stream /wrong" + at + " down: refused login", 5000)) << run.err();

    std::string heard = icecast_listen(run.server.port, "/secure", 5000, 12000);
    mp3_decoded d = mp3_decode(heard);
    EXPECT_GT(d.frames, 100) << heard.size() << " bytes heard";
    EXPECT_TRUE(mp3_has_stream_format(d));
    // icecast2 brings its source statistics up to date every few seconds.
    EXPECT_TRUE(
        wait_until([&] { return icecast_source_bytes(&run.server, "/secure") > 4000; }, 10000));
    // The status file counts the MP3 bytes, as over plain HTTP.
    std::string secure_status = status_of(read_file(status), "secure");
    EXPECT_NE(secure_status.find("\"stream\":\"up\""), std::string::npos) << secure_status;
    size_t sent_at = secure_status.find("\"bytes_sent\":");
    ASSERT_NE(sent_at, std::string::npos) << secure_status;
    EXPECT_GT(std::stoll(secure_status.substr(sent_at + 13)), 4000) << secure_status;

    secure.stop();
    plain.stop();
    ASSERT_GE(secure.captures().size(), 4u);
    expect_no_secret(secure.captures(), {run.server.source_password, "N0tTheP4ssword"},
                     "TLS mounts");
    ASSERT_FALSE(plain.captures().empty());
    const std::string& clear = plain.captures().back();
    EXPECT_NE(clear.find("SOURCE /plain HTTP/1.0\r\nAuthorization: Basic "), std::string::npos);
    std::string everything = run.err() + read_file(run.amcast.out_path);
    EXPECT_EQ(everything.find(run.server.source_password), std::string::npos);
}

TEST(field_faults, tls_that_cannot_be_trusted_is_refused_with_its_reason_and_retried)
{
    if (!localhost_resolves())
        GTEST_SKIP() << localhost_skip_reason;
    // Two TLS servers: one whose certificate names this host, one whose
    // certificate names another; and a certificate of neither.
    receiver_run run;
    run.server.tls = true;
    ASSERT_TRUE(run.start_server());
    icecast_server elsewhere;
    elsewhere.tls = true;
    elsewhere.tls_common_name = "feed.elsewhere.invalid";
    elsewhere.tls_names = "DNS:feed.elsewhere.invalid";
    elsewhere.source_password = run.server.source_password;
    ASSERT_TRUE(icecast_start(&elsewhere));
    std::string dir = make_temp_dir("amcast-tls-other");
    ASSERT_TRUE(tls_make_certificate(dir, "other", "localhost", "DNS:localhost,IP:127.0.0.1"));
    stall_proxy untrusted(run.server.tls_port), named(elsewhere.tls_port),
        held(run.server.tls_port);
    held.stall_after = 1; // the handshake stops after the client's first message
    auto section = [](const std::string& mount, const std::string& ca) {
        return "[mount " + mount + "]\ntls = yes\nca_file = " + ca + "\n";
    };
    const std::string ca = run.server.tls_certificate();
    run.ini = section("held", ca) + section("untrusted", dir + "/other.pem") +
              section("named", elsewhere.tls_certificate()) + section("plainport", ca) +
              section("good", ca) + "[status]\njson = " + dir + "/status.json\n";
    run.start({{"held", 0, "localhost", held.port, ""},
               {"untrusted", 0, "localhost", untrusted.port, ""},
               {"named", 0, "localhost", named.port, ""},
               {"plainport", 1, "localhost", run.server.port, ""},
               {"good", 1, "localhost", run.server.tls_port, ""}});
    // A handshake that stalls holds its open for the open's bound only.
    ASSERT_TRUE(run.mounts_exist({"good"}, true, 25000)) << run.err();
    auto on = [](int port) { return " on localhost:" + std::to_string(port) + " down: "; };
    const std::string told[] = {
        "stream /held" + on(held.port) + "timed out",
        "stream /untrusted" + on(untrusted.port) + "TLS refused (self-signed certificate)",
        "stream /named" + on(named.port) + "TLS refused (hostname mismatch)",
        "stream /plainport" + on(run.server.port) + "TLS refused (the server answers plain HTTP)",
    };
    for (const auto& t : told)
        EXPECT_TRUE(run.told(t, 5000)) << t << "\n" << run.err();
    // Every scan tries again (each held open taking its bound), and tells
    // nothing more.
    std::this_thread::sleep_for(std::chrono::seconds(22));
    for (const auto& t : told)
        EXPECT_EQ(run.times_told(t), 1) << t;
    std::string json = read_file(dir + "/status.json");
    EXPECT_NE(status_of(json, "untrusted").find("\"stream\":\"down\",\"reason\":\"TLS refused\""),
              std::string::npos)
        << json;
    EXPECT_NE(status_of(json, "good").find("\"stream\":\"up\""), std::string::npos) << json;
    EXPECT_TRUE(icecast_mount_exists(&run.server, "/good"));
    for (const char* mount : {"/untrusted", "/plainport", "/held"})
        EXPECT_FALSE(icecast_mount_exists(&run.server, mount)) << mount;
    EXPECT_FALSE(icecast_mount_exists(&elsewhere, "/named"));
    untrusted.stop();
    named.stop();
    held.stop();
    EXPECT_GE(untrusted.captures().size(), 2u) << "tried again at the next scan";
    expect_no_secret(untrusted.captures(), {run.server.source_password}, "untrusted");
    expect_no_secret(named.captures(), {run.server.source_password}, "another name");
    icecast_stop(&elsewhere);
}

TEST(field_faults, tls_to_an_address_is_checked_against_the_certificates_ip_names)
{
    // Three TLS servers reached by 127.0.0.1, each trusted through its own
    // certificate, which names that address, names a host only, or names
    // another address.
    struct case_server {
        const char* mount;
        const char* alt_names;
        const char* told; // "" when the mount streams
    };
    const case_server cases[] = {
        {"address", "DNS:localhost,IP:127.0.0.1", ""},
        {"nameonly", "DNS:feed.elsewhere.invalid",
         "TLS refused (IP address mismatch: the certificate names no IP address)"},
        {"another", "IP:127.0.0.2", "TLS refused (IP address mismatch)"},
    };
    receiver_run run;
    icecast_server servers[3]; // [0] unused: the run's own server is the first
    struct stop_servers {
        icecast_server* servers;
        ~stop_servers()
        {
            icecast_stop(&servers[1]);
            icecast_stop(&servers[2]);
        }
    } stop{servers};
    std::vector<channel_line> lines;
    for (int i = 0; i < 3; i++) {
        icecast_server& server = i == 0 ? run.server : servers[i];
        server.tls = true;
        server.tls_common_name = "feed.elsewhere.invalid";
        server.tls_names = cases[i].alt_names;
        server.source_password = run.server.source_password;
        ASSERT_TRUE(icecast_start(&server)) << cases[i].mount;
        run.ini += std::string("[mount ") + cases[i].mount +
                   "]\ntls = yes\nca_file = " + server.tls_certificate() + "\n";
        lines.push_back({cases[i].mount, i % 2, "127.0.0.1", server.tls_port, ""});
    }
    // A refused login's probe checks the address as the login does.
    run.ini += "[mount wrong]\ntls = yes\nca_file = " + run.server.tls_certificate() + "\n";
    lines.push_back({"wrong", 0, "127.0.0.1", run.server.tls_port, "N0tTheP4ssword"});
    run.start(lines);
    ASSERT_TRUE(run.mounts_exist({"address"}, true, 20000)) << run.err();
    const std::string at = " on 127.0.0.1:" + std::to_string(run.server.tls_port);
    EXPECT_TRUE(run.told("stream /address" + at + " opened", 5000)) << run.err();
    EXPECT_TRUE(run.told("stream /wrong" + at + " down: refused login", 5000)) << run.err();
    for (int i = 1; i < 3; i++) {
        const std::string t = std::string("stream /") + cases[i].mount +
                              " on 127.0.0.1:" + std::to_string(servers[i].tls_port) +
                              " down: " + cases[i].told;
        EXPECT_TRUE(run.told(t, 5000)) << t << "\n" << run.err();
        EXPECT_FALSE(icecast_mount_exists(&servers[i], std::string("/") + cases[i].mount));
    }
}

TEST(field_faults, a_refused_login_whose_probe_gets_no_answer_is_not_told_as_a_wrong_password)
{
    // The server refuses the login and keeps silent to the listener's request
    // that would tell why: nothing says the password is wrong.
    listener_silent_server server;
    receiver_run run;
    run.start({{"silent", 0, "", server.port, ""}});
    const std::string at = " on 127.0.0.1:" + std::to_string(server.port) + " down: ";
    EXPECT_TRUE(
        run.told("stream /silent" + at + "login not accepted, the server did not say why", 15000))
        << run.err();
    EXPECT_EQ(run.times_told("refused login"), 0) << run.err();
    EXPECT_GE(server.requests.load(), 2) << "a login and a listener's request";
}

TEST(field_faults, a_name_whose_first_address_serves_nothing_streams_on_the_next)
{
    if (!namespaced_run(120000, true))
        return;
    // The name gives ::1 first, as Debian's localhost does; the server
    // listens on 127.0.0.1 only, and its certificate names the name alone,
    // so that a login checked against the address it went to would fail.
    const std::string name = "dual.amcast.test";
    ASSERT_TRUE(namespace_set_hosts("::1 " + name + "\n127.0.0.1 " + name + "\n"));
    receiver_run run;
    run.server.tls = true;
    run.server.tls_common_name = name;
    run.server.tls_names = "DNS:" + name;
    ASSERT_TRUE(run.start_server());
    const std::string trust = "tls = yes\nca_file = " + run.server.tls_certificate() + "\n";
    run.ini = "[mount secure]\n" + trust + "[mount securetwice]\n" + trust;
    const int tls_port = run.server.tls_port;
    // The second of each pair is refused, and the probe that tells why asks
    // the address the login went to.
    run.start({{"plain", 0, name, 0, ""},
               {"twice", 0, name, 0, ""},
               {"twice", 0, name, 0, ""},
               {"wrong", 0, name, 0, "N0tTheP4ssword"},
               {"secure", 1, name, tls_port, ""},
               {"securetwice", 1, name, tls_port, ""},
               {"securetwice", 1, name, tls_port, ""}});
    ASSERT_TRUE(run.mounts_exist({"plain", "twice", "secure", "securetwice"}, true, 20000))
        << run.err() << icecast_logs(&run.server);
    const std::string plain_at = " on " + name + ":" + std::to_string(run.server.port);
    const std::string tls_at = " on " + name + ":" + std::to_string(tls_port);
    const std::string told[] = {
        "stream /plain" + plain_at + " opened",
        "stream /secure" + tls_at + " opened",
        "stream /twice" + plain_at + " down: mount in use or source limit",
        "stream /wrong" + plain_at + " down: refused login",
        "stream /securetwice" + tls_at + " down: mount in use or source limit",
    };
    for (const auto& t : told)
        EXPECT_TRUE(run.told(t, 5000)) << t << "\n" << run.err();
    EXPECT_EQ(run.times_told("connection refused"), 0) << run.err();
    std::string heard = icecast_listen(run.server.port, "/secure", 5000, 8000);
    EXPECT_GT(mp3_decode(heard).frames, 50) << heard.size() << " bytes heard";
}

} // namespace

namespace {

long vm_rss_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Sixteen channels, eight per dongle, named m0..m15, each through the given port.
std::vector<channel_line> sixteen_through(int port)
{
    std::vector<channel_line> lines;
    for (int i = 0; i < 16; i++)
        lines.push_back({"m" + std::to_string(i), i / 8, "", port, ""});
    return lines;
}

std::vector<std::string> sixteen_mounts()
{
    std::vector<std::string> mounts;
    for (int i = 0; i < 16; i++)
        mounts.push_back("m" + std::to_string(i));
    return mounts;
}

} // namespace

// Every teardown of a stream whose server had stopped taking data ends with
// audio waiting unsent; none of it may stay behind in memory. Sixteen
// channels at 160 kbit/s through one proxy that stalls for 3.5 s (about 70 kB
// waiting per channel) and then resets every connection. The first rounds
// settle the heap (the reconnection thread's encoders take the place of
// start-up's); over the hundred teardowns after them resident memory stays
// where it was.
TEST(field_faults, teardowns_with_audio_waiting_leave_memory_flat)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory back: resident memory tells "
                    "nothing of what a teardown leaves behind in this build";
#endif
    if (!namespaced_run(295000))
        return;
    // Socket buffers of 16 kB: room for a 2.5 kB block in every send.
    write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 16384");
    write_file("/proc/sys/net/ipv4/tcp_rmem", "4096 16384 16384");
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    stall_proxy proxy(run.server.port);
    for (const auto& m : sixteen_mounts())
        run.ini += "[mount " + m + "]\nsamplerate = 32000\nbitrate = 160\n";
    run.start(sixteen_through(proxy.port));
    const std::vector<std::string> mounts = sixteen_mounts();
    ASSERT_TRUE(run.mounts_exist(mounts, true, 30000)) << run.err();
    long at_start = vm_rss_kib(run.amcast.pid);
    long settled = 0;
    int settled_teardowns = 0;
    int rounds = 0;
    auto began = clock_type::now();
    while (run.times_told(" down: ") < settled_teardowns + 100 && seconds_since(began) < 250) {
        proxy.stalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        proxy.cut = true;
        ASSERT_TRUE(wait_until([&] { return !proxy.cut.load(); }, 2000));
        proxy.stalled = false;
        ASSERT_TRUE(run.mounts_exist(mounts, false, 10000)) << run.err();
        ASSERT_TRUE(run.mounts_exist(mounts, true, 30000)) << run.err();
        // Up long enough that each teardown is told as one.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        long now = vm_rss_kib(run.amcast.pid);
        std::printf("  round %d: %d teardowns, VmRSS %ld kB\n", rounds + 1,
                    run.times_told(" down: "), now);
        if (++rounds == 2) {
            settled = now;
            settled_teardowns = run.times_told(" down: ");
        }
    }
    long at_end = vm_rss_kib(run.amcast.pid);
    int teardowns = run.times_told(" down: ");
    std::printf("%d teardowns in %d rounds, %.0f s: VmRSS %ld kB at start, %ld kB after %d "
                "teardowns, %ld kB after the last\n",
                teardowns, rounds, seconds_since(began), at_start, settled, settled_teardowns,
                at_end);
    // A connection the server reset fails its next send at once.
    EXPECT_EQ(run.times_told(" down: send failed"), teardowns) << run.err();
    EXPECT_GE(teardowns - settled_teardowns, 100) << run.err();
    // Well below what a hundred teardowns that leave their audio behind cost
    // (about 1.3 MB of resident memory here, 12 kB or more each).
    EXPECT_LT(at_end - settled, 512) << "kB of growth";
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

namespace {

// Standard error of a receiver as a named pipe of one page, read by a thread
// of the test while reading is set. fill() stuffs the pipe full so that the
// next write to it waits until the test reads again.
struct stuck_error_pipe {
    std::string path;
    int reader = -1;
    int filler = -1;
    std::atomic<bool> reading{true};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::string text; // what was read, the filler's bytes left out
    std::thread thread;

    bool open_at(const std::string& dir)
    {
        path = dir + "/amcast.err";
        if (mkfifo(path.c_str(), 0600) != 0)
            return false;
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0 || filler < 0 || fcntl(reader, F_SETPIPE_SZ, 4096) < 0)
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        char buf[4096];
        while (!stop) {
            if (!reading) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> hold(lock);
                for (ssize_t i = 0; i < n; i++)
                    if (buf[i] != '#')
                        text += buf[i];
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    // Stops reading and fills the pipe: nothing more fits.
    void fill()
    {
        reading = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string filler_bytes(512, '#');
        while (write(filler, filler_bytes.data(), filler_bytes.size()) > 0) {
        }
        // The last bytes, where a short line would still fit.
        while (write(filler, "#", 1) > 0) {
        }
    }
    std::string read_so_far()
    {
        std::lock_guard<std::mutex> hold(lock);
        return text;
    }
    ~stuck_error_pipe()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (reader >= 0)
            close(reader);
        if (filler >= 0)
            close(filler);
    }
};

} // namespace

// A journal that stops reading (standard error a pipe nobody empties) holds
// no stream: while the pipe is full, fourteen mounts are dropped by the server
// three times over, and the two healthy ones go on at their full rate. Once
// the pipe is read again, the lines that found no room are told as one line,
// and every line written is in the order it was told.
TEST(field_faults, a_standard_error_nobody_reads_holds_no_stream)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    stall_proxy alpha(run.server.port), echo(run.server.port);
    stuck_error_pipe pipe;
    bool pipe_made = false;
    run.prepare = [&](const std::string& dir) { pipe_made = pipe.open_at(dir); };
    std::vector<channel_line> lines;
    std::vector<std::string> flaky;
    for (int i = 0; i < 16; i++) {
        bool healthy = i == 0 || i == 8;
        std::string mount = i == 0 ? "alpha" : i == 8 ? "echo" : "f" + std::to_string(i);
        lines.push_back({mount, i / 8, "", healthy ? (i == 0 ? alpha.port : echo.port) : 0, ""});
        if (!healthy)
            flaky.push_back(mount);
    }
    run.start(lines);
    ASSERT_TRUE(pipe_made);
    std::vector<std::string> all = flaky;
    all.insert(all.end(), {"alpha", "echo"});
    ASSERT_TRUE(run.mounts_exist(all, true, 30000)) << pipe.read_so_far();
    ASSERT_TRUE(wait_until([&] { return event_texts(pipe.read_so_far()).size() >= 16; }, 5000))
        << pipe.read_so_far();

    pipe.fill();
    auto stuck = clock_type::now();
    // Three rounds: each drops the fourteen sources, whose streams then fail
    // their next send ("down") and open again at the next scan ("opened").
    std::atomic<int> rounds{0};
    std::atomic<bool> failed{false};
    std::thread dropper([&] {
        for (int r = 0; r < 3 && !failed; r++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5500));
            for (const auto& m : flaky)
                icecast_kill_source(&run.server, "/" + m);
            if (!run.mounts_exist(flaky, false, 5000) || !run.mounts_exist(flaky, true, 30000))
                failed = true;
            rounds++;
        }
    });
    byte_rates r = sample_rates(
        {{"alpha", &alpha}, {"echo", &echo}}, [&] { return rounds.load() == 3 || failed; }, 120000);
    dropper.join();
    ASSERT_FALSE(failed) << "the dropped sources did not come back";
    std::printf("standard error stuck for %.1f s, %d rounds of 14 teardowns\n",
                seconds_since(stuck), rounds.load());
    expect_streaming(r, "while standard error is not read");

    // Read again: the lines come, the ones that found no room told as one.
    pipe.reading = true;
    auto resumed = clock_type::now();
    ASSERT_TRUE(
        wait_until([&] { return has_event(pipe.read_so_far(), "event lines dropped"); }, 10000))
        << pipe.read_so_far();
    std::printf("the dropped lines told %.2f s after standard error is read again\n",
                seconds_since(resumed));
    std::string err = pipe.read_so_far();
    std::vector<std::string> texts = event_texts(err);
    int dropped_lines = 0;
    long dropped = 0;
    for (const auto& t : texts)
        if (t.find(" event lines dropped: standard error was not being read") !=
            std::string::npos) {
            dropped_lines++;
            dropped = std::stol(t);
        }
    EXPECT_EQ(dropped_lines, 1) << err;
    // 3 x 14 "down" and as many "opened": at most 84 told, at most 64 waiting
    // and one being written. Fewer are told when a source is dropped less than
    // 5 s after it opened (a slow scan on a loaded machine): that stream's
    // "down" and its next "opened" are then held back as the same failure.
    std::printf("%ld lines dropped, %zu told in all\n", dropped, texts.size());
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, 84);
    // In the order they were told: every stamp at or after the one before.
    std::string previous;
    std::istringstream written(err);
    for (std::string line; std::getline(written, line);) {
        if (line.size() < 21 || line[19] != 'Z')
            continue;
        EXPECT_GE(line.substr(0, 20), previous) << line;
        previous = line.substr(0, 20);
    }
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

// A mount the server drops each time at once (a source it takes and then
// throws out) is told once: "opened" and "down" the first time, nothing while
// it keeps failing the same way; once a stream lasts, its open is told again.
TEST(field_faults, a_mount_that_keeps_failing_the_same_way_is_told_once)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    run.start({{"alpha", 0, "", 0, ""}, {"flap", 1, "", 0, ""}});
    ASSERT_TRUE(run.mounts_exist({"alpha", "flap"}, true, 20000)) << run.err();
    const std::string flap = "stream /flap on 127.0.0.1:" + std::to_string(run.server.port);
    // The server throws the source out as soon as it appears, three scans long.
    std::atomic<bool> dropping{true};
    std::atomic<int> drops{0};
    std::thread dropper([&] {
        while (dropping) {
            if (icecast_mount_exists(&run.server, "/flap") &&
                icecast_kill_source(&run.server, "/flap"))
                drops++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    bool three = wait_until([&] { return drops.load() >= 4; }, 50000);
    dropping = false;
    dropper.join();
    ASSERT_TRUE(three) << run.err();
    std::printf("dropped %d times\n", drops.load());
    EXPECT_EQ(run.times_told(flap + " opened"), 1) << run.err();
    EXPECT_EQ(run.times_told(flap + " down: send failed"), 1) << run.err();
    // Left alone, it opens at the next scan and is told once it has lasted.
    auto left = clock_type::now();
    ASSERT_TRUE(run.told(flap + " opened", 25000)) << run.err();
    ASSERT_TRUE(wait_until([&] { return run.times_told(flap + " opened") == 2; }, 25000))
        << run.err();
    std::printf("told open again %.1f s after the server left it alone\n", seconds_since(left));
    EXPECT_TRUE(icecast_mount_exists(&run.server, "/flap"));
    EXPECT_EQ(run.times_told("stream /alpha"), 1) << run.err();
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

// Two dongles lost in ways that leave an open dongle that does not deliver.
// Dongle 0 wedges at 4 s for 36 s: found at once, it is opened again twice
// while still wedged, and its mount is not logged in until it delivers.
// Dongle 1 is unplugged at 4 s; at its reopen (about 14 s) its
// rtlsdr_set_center_freq hangs until 20 s: told while the call hangs, and the
// read that follows the late call (the watchdog's first cancel came before it
// ran) is still ended, the dongle opened again and back.
TEST(field_faults, a_dongle_lost_before_its_read_runs_is_ended_and_not_logged_in_until_it_delivers)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    run.start({{"alpha", 0, "", 0, ""}, {"echo", 1, "", 0, ""}},
              "dongles 2\ndongle 0\nnoise 1\nwedge 4 40\n"
              "dongle 1\nnoise 1\nunplug 4 6\nhang_tuning 6 20\n");
    ASSERT_TRUE(run.mounts_exist({"alpha", "echo"}, true, 4000)) << run.err();
    const std::string dongle0 = "dongle 0 (serial 00000001) ",
                      dongle1 = "dongle 1 (serial 00000002) ";
    ASSERT_TRUE(run.told(dongle1 + "lost: its stream ended", 8000)) << run.err();
    ASSERT_TRUE(run.told(dongle1 + "lost: its tuning did not return within 5 s; trying again "
                                   "every 10 s once it does",
                         20000))
        << run.err();
    // Told while the call still hangs: nothing after the hung call yet.
    std::string calls = read_file(run.dir + "/calls.txt");
    size_t hung = calls.rfind("rtlsdr_set_center_freq dongle=1");
    ASSERT_NE(hung, std::string::npos);
    EXPECT_EQ(calls.find("rtlsdr_set_tuner_gain_mode dongle=1", hung), std::string::npos) << calls;
    std::printf("dongle 1's hung tuning told %.1f s after the start\n", seconds_since(run.started));

    // Until each dongle delivers again, its mount stays closed.
    bool alpha_seen = false, echo_seen = false;
    ASSERT_TRUE(wait_until(
        [&] {
            std::string err = run.err();
            if (!has_event(err, dongle0 + "back"))
                alpha_seen = alpha_seen || icecast_mount_exists(&run.server, "/alpha");
            if (!has_event(err, dongle1 + "back"))
                echo_seen = echo_seen || icecast_mount_exists(&run.server, "/echo");
            return has_event(err, dongle0 + "back") && has_event(err, dongle1 + "back");
        },
        45000))
        << run.err();
    EXPECT_FALSE(alpha_seen) << "dongle 0's mount logged in before it delivered";
    EXPECT_FALSE(echo_seen) << "dongle 1's mount logged in before it delivered";
    ASSERT_TRUE(run.mounts_exist({"alpha", "echo"}, true, 13000)) << run.err();
    std::printf("both back and streaming %.1f s after the start\n", seconds_since(run.started));

    calls = read_file(run.dir + "/calls.txt");
    // Dongle 0 was opened while still wedged: at least three reads, each cancelled.
    int reads0 = 0;
    for (size_t at = calls.find("rtlsdr_read_async dongle=0 "); at != std::string::npos;
         at = calls.find("rtlsdr_read_async dongle=0 ", at + 1))
        reads0++;
    EXPECT_GE(reads0, 3) << calls;
    // Dongle 1's late tuning went on to a read, which a cancel ended.
    size_t at = calls.find("rtlsdr_set_tuner_gain_mode dongle=1", hung);
    for (const std::string line :
         {"rtlsdr_read_async dongle=1", "rtlsdr_cancel_async dongle=1",
          "rtlsdr_read_async_end dongle=1", "rtlsdr_close dongle=1", "rtlsdr_open index=1 -> 0"}) {
        ASSERT_NE(at, std::string::npos) << calls;
        at = calls.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " after the late tuning, in:\n" << calls;
    }
    // Each loss told once, each return once.
    EXPECT_EQ(run.times_told(dongle0 + "lost"), 1) << run.err();
    EXPECT_EQ(run.times_told(dongle1 + "lost"), 2) << run.err();
    EXPECT_EQ(run.times_told(dongle0 + "back"), 1) << run.err();
    EXPECT_EQ(run.times_told(dongle1 + "back"), 1) << run.err();
    for (const auto& t : event_texts(run.err()))
        std::printf("  told: %s\n", t.c_str());
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

// In quiet mode (the service) a stop signal that comes while event lines wait
// for a standard error that is not being read writes them before the process
// ends, once it is read again within the bound.
TEST(field_faults, a_stop_signal_writes_the_event_lines_still_queued)
{
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    stuck_error_pipe pipe;
    bool pipe_made = false;
    run.prepare = [&](const std::string& dir) { pipe_made = pipe.open_at(dir); };
    run.start({{"alpha", 0, "", 0, ""}, {"bravo", 0, "", 0, ""}, {"echo", 1, "", 0, ""}});
    ASSERT_TRUE(pipe_made);
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo", "echo"}, true, 20000)) << pipe.read_so_far();
    ASSERT_TRUE(wait_until([&] { return event_texts(pipe.read_so_far()).size() >= 3; }, 5000))
        << pipe.read_so_far();
    pipe.fill();
    for (const char* m : {"/alpha", "/bravo", "/echo"})
        ASSERT_TRUE(icecast_kill_source(&run.server, m));
    // Told (queued behind the full pipe) once the streams' next sends fail.
    ASSERT_TRUE(run.mounts_exist({"alpha", "bravo", "echo"}, false, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(kill(run.amcast.pid, SIGTERM), 0);
    pipe.reading = true;
    auto signalled = clock_type::now();
    ASSERT_TRUE(process_wait(&run.amcast, 5000));
    std::printf("ended %.2f s after SIGTERM\n", seconds_since(signalled));
    EXPECT_EQ(run.amcast.status, 128 + SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string err = pipe.read_so_far();
    for (const char* m : {"/alpha", "/bravo", "/echo"})
        EXPECT_TRUE(has_event(err, std::string("stream ") + m + " on 127.0.0.1:" +
                                       std::to_string(run.server.port) + " down: "))
            << m << " in:\n"
            << err;
}

// A short soak: each kind of fault (the server killed and started again, the
// dongle unplugged and plugged in, the dongle wedged) twice, dongle 0 with
// eight mounts and the simulated dongle replaying 2 s of I/Q. The heap the
// first fault of a kind takes is taken once: resident memory after the second
// of each kind is within 1 MiB of what it was after the first.
TEST(field_faults, a_second_fault_of_each_kind_costs_no_memory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory back: resident memory tells "
                    "nothing of what a fault leaves behind in this build";
#endif
    receiver_run run;
    ASSERT_TRUE(run.start_server());
    std::vector<channel_line> lines;
    std::vector<std::string> mounts;
    for (int i = 0; i < 8; i++) {
        lines.push_back({"m" + std::to_string(i), 0, "", 0, ""});
        mounts.push_back("m" + std::to_string(i));
    }
    lines.push_back({"echo", 1, "", 0, ""});
    // Dongle 0's faults, at times from the simulation's start, with room for
    // the receiver's own 10 s retries and scans after each.
    run.start(lines, "dongles 2\ndongle 0\nnoise 1\nreplay 2\n"
                     "unplug 30 31\nwedge 56 62\nunplug 110 111\nwedge 136 142\n"
                     "dongle 1\nnoise 1\nreplay 2\n");
    ASSERT_TRUE(run.mounts_exist(mounts, true, 8000)) << run.err();
    const std::string dongle = "dongle 0 (serial 00000001) ";
    std::map<std::string, long> after; // kind and round: VmRSS in kB once all is back
    auto settle_and_measure = [&](const std::string& what) {
        ASSERT_TRUE(run.mounts_exist(mounts, true, 25000)) << what << "\n" << run.err();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        after[what] = vm_rss_kib(run.amcast.pid);
        std::printf("  after %s (%.0f s): VmRSS %ld kB\n", what.c_str(), seconds_since(run.started),
                    after[what]);
    };
    for (int round = 1; round <= 2; round++) {
        const std::string r = std::to_string(round);
        const double base = round == 1 ? 0 : 80; // the scenario's times of this round
        while (seconds_since(run.started) < base + 6)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int downs = run.times_told(" down: ");
        icecast_stop(&run.server);
        ASSERT_TRUE(wait_until([&] { return run.times_told(" down: ") >= downs + 9; }, 10000))
            << run.err();
        ASSERT_TRUE(icecast_start(&run.server));
        settle_and_measure("server kill " + r);
        ASSERT_TRUE(wait_until([&] { return run.times_told(dongle + "back") >= 2 * round - 1; },
                               static_cast<int>((base + 50 - seconds_since(run.started)) * 1000)))
            << run.err();
        settle_and_measure("unplug " + r);
        ASSERT_TRUE(wait_until([&] { return run.times_told(dongle + "back") >= 2 * round; },
                               static_cast<int>((base + 76 - seconds_since(run.started)) * 1000)))
            << run.err();
        settle_and_measure("wedge " + r);
    }
    for (const char* kind : {"server kill ", "unplug ", "wedge "})
        EXPECT_LT(after[std::string(kind) + "2"] - after[std::string(kind) + "1"], 1024)
            << "kB of growth between the first and the second " << kind;
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}
