// file descriptors end to end: the real binary on the simulated dongle
// refuses a configuration past the open-file limit or libshout's FD_SETSIZE
// before any stream logs in, and descriptors that run out while it runs fail
// only the stream that needs one.
#include "process.h"
#include "source_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const char* prlimit_path = "/usr/bin/prlimit";

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// config.txt of dongles devices of channels each, every channel on port.
std::string config_of(int dongles, int channels, int port)
{
    std::string text = std::to_string(dongles) + "\n";
    for (int d = 0; d < dongles; d++) {
        const int center = 120000000 + d * 2000000;
        text += std::to_string(d) + " " + std::to_string(channels) + " 0 " +
                std::to_string(center) + " 0\n";
        for (int c = 0; c < channels; c++)
            text += "127.0.0.1 " + std::to_string(port) + " m" + std::to_string(d) + "_" +
                    std::to_string(c) + " " + std::to_string(center + 100000 + c * 25000) +
                    " source pw\n";
    }
    return text;
}

std::string dongles_scenario(int dongles)
{
    return "dongles " + std::to_string(dongles) + "\n";
}

// The refusal's one line, from standard error: empty when there is none.
std::string refusal_of(const std::string& err)
{
    const std::string head = "The configuration needs ";
    size_t at = err.find(head);
    if (at == std::string::npos)
        return "";
    return err.substr(at, err.find('\n', at) - at);
}

// Each row: a configuration of 4 dongles of 8 channels under
// prlimit --nofile=64:64. 32 streams, 12 descriptors for the dongles, 3 for
// libusb and 2 in passing fit beside what the receiver has open at the
// count; with recording, the 32 files more do not.
struct limit_case {
    const char* what;
    const char* ini;
    bool refused;
};

const limit_case limit_cases[] = {
    {"recording every mount: past the limit", "[record]\ndir = rec\n", true},
    {"the same without recording starts", "", false},
};

TEST(descriptors, past_the_open_file_limit_is_refused_before_any_stream_logs_in)
{
    for (const auto& c : limit_cases) {
        source_sink sink;
        ASSERT_TRUE(sink_start(&sink));
        std::string dir = make_temp_dir("amcast-fds-limit");
        write_file(dir + "/config.txt", config_of(4, 8, sink.port));
        write_file(dir + "/amcast.ini", c.ini);
        child_process amcast = amcast_start_under({prlimit_path, "--nofile=64:64"}, dir,
                                                  dongles_scenario(4), {"--quiet"});
        if (c.refused) {
            bool ended = process_wait(&amcast, 15000);
            if (!ended)
                process_stop(&amcast);
            std::string err = read_file(amcast.err_path);
            EXPECT_TRUE(ended) << c.what << err;
            EXPECT_EQ(amcast.status, 1) << c.what;
            const std::string line = refusal_of(err);
            EXPECT_NE(line.find(" streams, 32 recording, 15 for its devices, 2 in passing), more "
                                "than the open-file limit of 64 (RLIMIT_NOFILE; LimitNOFILE= "
                                "under systemd): raise its hard limit, or split its devices over "
                                "several receivers (README.md, \"Growing past one box\")."),
                      std::string::npos)
                << c.what << ": " << err;
            EXPECT_NE(line.find("32 streams"), std::string::npos) << line;
            // Before any stream, and before the recording folder is made.
            EXPECT_EQ(sink.logins, 0) << c.what;
            EXPECT_TRUE(event_texts(err).empty()) << c.what << err;
            EXPECT_FALSE(exists(dir + "/rec")) << c.what;
        } else {
            bool logged_in = wait_until(
                [&] {
                    std::lock_guard<std::mutex> g(sink.lock);
                    return sink.logins > 0;
                },
                20000);
            bool running = !process_wait(&amcast, 0);
            std::string err = read_file(amcast.err_path);
            process_stop(&amcast);
            EXPECT_TRUE(logged_in) << c.what << err;
            EXPECT_TRUE(running) << c.what << err;
            EXPECT_EQ(refusal_of(err), "") << c.what;
        }
    }
}

// Descriptors a parent left open count as any: with 1000 of them, one dongle
// of 8 channels would put libshout's sockets past FD_SETSIZE, whatever the
// limit allows.
TEST(descriptors, past_libshouts_fd_setsize_is_refused_whatever_the_limit)
{
    rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048)
        GTEST_SKIP() << "the hard open-file limit is below 2048";
    source_sink sink;
    ASSERT_TRUE(sink_start(&sink));
    std::string dir = make_temp_dir("amcast-fds-setsize");
    write_file(dir + "/config.txt", config_of(1, 8, sink.port));
    // bash opens descriptors 10 .. 1009 on /dev/null, then becomes amcast.
    const std::string open_many = "for ((i = 10; i < 1010; i++)); do eval \"exec $i</dev/null\"; "
                                  "done; exec \"$@\"";
    child_process amcast = amcast_start_under(
        {prlimit_path, "--nofile=2048:2048", "/bin/bash", "-c", open_many, "bash"}, dir,
        dongles_scenario(1), {"--quiet"});
    bool ended = process_wait(&amcast, 15000);
    if (!ended)
        process_stop(&amcast);
    std::string err = read_file(amcast.err_path);
    ASSERT_TRUE(ended) << err;
    EXPECT_EQ(amcast.status, 1);
    const std::string line = refusal_of(err);
    EXPECT_NE(line.find(" 8 streams, 0 recording, 6 for its devices, 2 in passing), more than the "
                        "1024 libshout can take (its sockets must stay below FD_SETSIZE): split "
                        "its devices over several receivers (README.md, \"Growing past one "
                        "box\")."),
              std::string::npos)
        << err;
    EXPECT_EQ(sink.logins, 0);
}

int64_t hour_now()
{
    return static_cast<int64_t>(std::time(nullptr)) / 3600;
}

// The recording of a mount in this hour's file.
size_t recorded_bytes(const std::string& rec, const std::string& mount)
{
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char name[32];
    std::strftime(name, sizeof name, "/%Y-%m-%d/%H.mp3", &utc);
    struct stat st;
    return stat((rec + "/" + mount + name).c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Two mounts streaming and recorded; then the receiver's soft limit is
// lowered below every descriptor it holds (prlimit --pid), so that nothing
// new can be opened, and alpha's server goes away. alpha's re-open finds no
// socket: told once, as its own failure; bravo streams and records on.
TEST(descriptors, run_out_while_running_fails_only_the_stream_that_needs_one)
{
    source_sink alpha, bravo;
    ASSERT_TRUE(sink_start(&alpha));
    ASSERT_TRUE(sink_start(&bravo));
    std::string dir = make_temp_dir("amcast-fds-run");
    std::string rec = dir + "/rec";
    write_file(dir + "/config.txt",
               "1\n0 2 300 120000000 0\n127.0.0.1 " + std::to_string(alpha.port) +
                   " alpha 120100000 source pw\n127.0.0.1 " + std::to_string(bravo.port) +
                   " bravo 120300000 source pw\n");
    write_file(dir + "/amcast.ini", "[record]\ndir = " + rec + "\n");
    child_process amcast = amcast_start(dir,
                                        "dongles 1\ndongle 0\nnoise 0.5\n"
                                        "signal 120100000 20 tone 600 0.6\n"
                                        "signal 120300000 20 tone 900 0.6\n",
                                        {"--quiet"});
    auto err = [&] { return read_file(amcast.err_path); };
    const int64_t first_hour = hour_now();
    bool both = wait_until(
        [&] {
            return sink_body_size(&alpha) > 4000 && sink_body_size(&bravo) > 4000 &&
                   recorded_bytes(rec, "alpha") > 2000 && recorded_bytes(rec, "bravo") > 2000;
        },
        30000);
    if (!both)
        process_stop(&amcast);
    ASSERT_TRUE(both) << err();

    child_process lower =
        process_start({prlimit_path, "--pid", std::to_string(amcast.pid), "--nofile=3:"}, dir);
    ASSERT_TRUE(process_wait(&lower, 10000));
    ASSERT_EQ(lower.status, 0) << read_file(lower.err_path);
    sink_stop(&alpha);
    const std::string alpha_down = "stream /alpha on 127.0.0.1:" + std::to_string(alpha.port) +
                                   " down: out of file descriptors";
    bool told = wait_until([&] { return has_event(err(), alpha_down); }, 30000);
    const size_t bravo_then = sink_body_size(&bravo);
    const size_t bravo_recorded_then = recorded_bytes(rec, "bravo");
    const size_t alpha_recorded_then = recorded_bytes(rec, "alpha");
    // A scan later (every 10 s), alpha is tried again and not told again.
    std::this_thread::sleep_for(std::chrono::milliseconds(12000));
    const bool running = !process_wait(&amcast, 0);
    const std::string text = err();
    const size_t bravo_now = sink_body_size(&bravo);
    const size_t bravo_recorded_now = recorded_bytes(rec, "bravo");
    const size_t alpha_recorded_now = recorded_bytes(rec, "alpha");
    process_stop(&amcast);
    sink_stop(&bravo);

    ASSERT_TRUE(told) << text;
    EXPECT_TRUE(running) << text;
    int times = 0;
    for (const auto& t : event_texts(text))
        times += t == alpha_down;
    EXPECT_EQ(times, 1) << text;
    EXPECT_FALSE(
        has_event(text, "stream /bravo on 127.0.0.1:" + std::to_string(bravo.port) + " down"))
        << text;
    // 12 s of bravo at 2000 bytes a second, in real time.
    EXPECT_GT(bravo_now - bravo_then, 20000u) << text;
    EXPECT_EQ(bravo.logins, 2) << "an empty probe, then the one stream";
    if (hour_now() == first_hour) {
        // The open file goes on; alpha has a gap while it is down.
        EXPECT_GT(bravo_recorded_now - bravo_recorded_then, 20000u);
        EXPECT_EQ(alpha_recorded_now, alpha_recorded_then);
        EXPECT_FALSE(has_event(text, "Recording to")) << text;
    }
}

} // namespace
