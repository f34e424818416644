// The transform's plan at start-up, end to end: the real binary on the
// simulated dongle against a real icecast2 with the stock 10 s source
// timeout. A planner that takes 15 s (a Raspberry Pi's measuring planner)
// must delay the logins, never a logged-in stream's bytes; amcast.ini's
// [fft] wisdom file keeps what one start measured for the next.
#include "icecast.h"
#include "process.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* scenario = "dongles 1\ndongle 0\nnoise 0.5\n";
const std::vector<std::string> mounts = {"plan-a", "plan-b", "plan-c"};

std::string config_for(const icecast_server& server, size_t mount_count)
{
    std::string text = "1\n0 " + std::to_string(mount_count) + " 300 120000000 0\n";
    for (size_t i = 0; i < mount_count; i++)
        text += "127.0.0.1 " + std::to_string(server.port) + " " + mounts[i] + " " +
                std::to_string(120100000 + 100000 * i) + " source " + server.source_password + "\n";
    return text;
}

// How often part occurs in text.
int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

bool mount_sends(const icecast_server& server, const std::string& mount)
{
    return icecast_source_bytes(&server, "/" + mount) > 0;
}

void remove_unless_failed(const std::string& dir)
{
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

TEST(fft_plan, a_planner_that_takes_15_s_delays_the_logins_and_drops_no_mount)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-slow-plan");
    write_file(dir + "/config.txt", config_for(server, mounts.size()));
    const std::string released = dir + "/plan-released";
    child_process amcast =
        amcast_start(dir, scenario, {"--quiet"},
                     {"LD_PRELOAD=" AMCAST_SLOW_PLANNER_LIBRARY, "AMCAST_TEST_PLAN_HOLD_MS=15000",
                      "AMCAST_TEST_PLAN_RELEASED=" + released});
    // No mount may log in while the planner holds: its stream would send
    // nothing for 15 s and Icecast would drop it after 10.
    bool early_login = false;
    bool all_up = wait_until(
        [&] {
            bool planned = access(released.c_str(), F_OK) == 0;
            int up = 0;
            for (const auto& m : mounts)
                up += icecast_mount_exists(&server, "/" + m);
            early_login = early_login || (up > 0 && !planned);
            return up == static_cast<int>(mounts.size()) || process_wait(&amcast, 0);
        },
        45000);
    ASSERT_TRUE(all_up) << read_file(amcast.err_path) << icecast_logs(&server);
    EXPECT_FALSE(early_login) << "a mount logged in before the plan was made";
    // Longer than the source timeout: every mount keeps sending and none goes down.
    std::vector<long long> first;
    for (const auto& m : mounts)
        first.push_back(icecast_source_bytes(&server, "/" + m));
    EXPECT_FALSE(wait_until([&] { return process_wait(&amcast, 0); }, 12000));
    for (size_t i = 0; i < mounts.size(); i++) {
        EXPECT_TRUE(icecast_mount_exists(&server, "/" + mounts[i])) << mounts[i];
        EXPECT_GT(icecast_source_bytes(&server, "/" + mounts[i]), first[i] + 10000) << mounts[i];
    }
    process_stop(&amcast);
    icecast_stop(&server);
    std::string err = read_file(amcast.err_path);
    for (const auto& text : event_texts(err))
        EXPECT_EQ(text.find("down:"), std::string::npos) << text;
    // Without [fft] wisdom nothing is said of wisdom.
    EXPECT_EQ(err.find("FFT wisdom"), std::string::npos) << err;
    remove_unless_failed(dir);
}

// One run with amcast.ini's wisdom at path: until the mount sends (and, when
// until_written, until path holds the new wisdom). Returns standard error.
std::string run_with_wisdom(icecast_server* server, const std::string& dir, const std::string& path,
                            bool until_written = false)
{
    write_file(dir + "/config.txt", config_for(*server, 1));
    write_file(dir + "/amcast.ini", "[fft]\nwisdom = " + path + "\n");
    child_process amcast = amcast_start(dir, scenario, {"--quiet"});
    const std::string opened =
        "stream /" + mounts[0] + " on 127.0.0.1:" + std::to_string(server->port) + " opened";
    bool sending = wait_until(
        [&] {
            if (process_wait(&amcast, 0))
                return true;
            // The stream opens after the plan (and the export) were made.
            return has_event(read_file(amcast.err_path), opened) &&
                   mount_sends(*server, mounts[0]) &&
                   (!until_written || read_file(path).rfind("(fftw-3", 0) == 0);
        },
        30000);
    bool ended = process_wait(&amcast, 0);
    process_stop(&amcast);
    std::string err = read_file(amcast.err_path);
    EXPECT_TRUE(sending && !ended) << "the stream never sent\n" << err << icecast_logs(server);
    return err;
}

TEST(fft_plan, wisdom_is_written_whole_after_measuring_and_taken_by_the_next_start)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-wisdom");
    ASSERT_EQ(mkdir((dir + "/state").c_str(), 0755), 0);
    const std::string path = dir + "/state/fftw.wisdom";

    // The first start: no file, which is normal and not told; the planner
    // measures and the wisdom is written.
    std::string err = run_with_wisdom(&server, dir, path, true);
    EXPECT_EQ(err.find("FFT wisdom"), std::string::npos) << err;
    std::string wisdom = read_file(path);
    EXPECT_EQ(wisdom.rfind("(fftw-3", 0), 0u) << wisdom;
    EXPECT_NE(wisdom.find("fftwf_wisdom"), std::string::npos) << wisdom;
    EXPECT_EQ(wisdom.substr(wisdom.size() >= 2 ? wisdom.size() - 2 : 0), ")\n") << wisdom;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/state"))
        EXPECT_EQ(entry.path().string(), path) << "a temporary file was left";
    struct stat written;
    ASSERT_EQ(stat(path.c_str(), &written), 0);

    // The second start imports it, finds the plan there and so has nothing
    // new to write: the file stays the very same file.
    err = run_with_wisdom(&server, dir, path);
    EXPECT_EQ(err.find("FFT wisdom"), std::string::npos) << err;
    struct stat again;
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, written.st_ino) << "rewritten although nothing was measured";
    EXPECT_EQ(read_file(path), wisdom);
    icecast_stop(&server);
    remove_unless_failed(dir);
}

TEST(fft_plan, a_wisdom_file_that_cannot_serve_is_told_once_and_planning_goes_on)
{
    struct wisdom_case {
        const char* what;
        std::string (*make)(const std::string& dir); // makes the case, returns the path
        const char* told;                            // start of the one line, after the path
        bool rewritten;                              // good wisdom replaces it afterwards
        bool needs_non_root;                         // root reads any file
    };
    const wisdom_case cases[] = {
        {"damaged",
         [](const std::string& dir) {
             write_file(dir + "/w", "(not wisdom at all\n");
             return dir + "/w";
         },
         " is not wisdom of this FFTW (another version, or damaged); the transform is planned "
         "without it.\n",
         true, false},
        {"another FFTW version",
         [](const std::string& dir) {
             write_file(dir + "/w", "(fftw-3.0.0 fftwf_wisdom #x1 #x2 #x3 #x4\n)\n");
             return dir + "/w";
         },
         " is not wisdom of this FFTW (another version, or damaged); the transform is planned "
         "without it.\n",
         true, false},
        {"a directory",
         [](const std::string& dir) {
             mkdir((dir + "/w").c_str(), 0755);
             return dir + "/w";
         },
         " is not a regular file; the transform is planned without it.\n", false, false},
        {"under a file",
         [](const std::string& dir) {
             write_file(dir + "/file", "");
             return dir + "/file/w";
         },
         " cannot be read: Not a directory; the transform is planned without it.\n", false, false},
        {"without read permission",
         [](const std::string& dir) {
             write_file(dir + "/w", "");
             chmod((dir + "/w").c_str(), 0);
             return dir + "/w";
         },
         " cannot be read: Permission denied; the transform is planned without it.\n", true, true},
    };
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    for (const auto& c : cases) {
        if (c.needs_non_root && geteuid() == 0)
            continue;
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir("amcast-wisdom-bad");
        std::string path = c.make(dir);
        std::string err = run_with_wisdom(&server, dir, path, c.rewritten);
        EXPECT_EQ(count_of(err, "FFT wisdom " + path + c.told), 1) << err;
        EXPECT_EQ(count_of(err, "FFT wisdom"), c.rewritten ? 1 : 2) << err;
        if (c.rewritten) {
            EXPECT_EQ(read_file(path).rfind("(fftw-3", 0), 0u);
        } else {
            EXPECT_EQ(count_of(err, "FFT wisdom " + path + " cannot be written: "), 1) << err;
        }
        remove_unless_failed(dir);
    }
    icecast_stop(&server);
}

// On a terminal, a start whose planner will measure says so before it does,
// with what keeps the plans for the next start; one whose wisdom already
// holds them says nothing. In quiet mode, whose start-up lines stay on the
// screen (no frame clears them). Off a terminal (every test above) the
// start-up output is as it was.
TEST(fft_plan, a_start_that_measures_says_so_on_a_terminal)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-plan-line");
    const std::string path = dir + "/fftw.wisdom";
    write_file(dir + "/config.txt", config_for(server, 1));
    write_file(dir + "/scenario.txt", scenario);
    struct line_case {
        const char* what;
        std::string ini;
        std::string told; // the line, or "" for none
    };
    const line_case cases[] = {
        {"no wisdom file named", "",
         "Measuring the FFT plans (up to 30 s on a Raspberry Pi; [fft] wisdom = "
         "/var/lib/amcast/fftw.wisdom in amcast.ini keeps them for the next start)"},
        {"a wisdom file not made yet", "[fft]\nwisdom = " + path + "\n",
         "Measuring the FFT plans (up to 30 s on a Raspberry Pi; kept in " + path +
             " for the next start)"},
        {"the wisdom file the last start wrote", "[fft]\nwisdom = " + path + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dir + "/amcast.ini").c_str());
        if (!c.ini.empty())
            write_file(dir + "/amcast.ini", c.ini);
        tmux_session terminal;
        ASSERT_TRUE(tmux_start(
            &terminal, tmux_socket_name("amcast-plan"), 220, 40, {AMCAST_BINARY, "--quiet"}, dir,
            {"LD_PRELOAD=" AMCAST_SIM_LIBRARY, "AMCAST_SIM_SCENARIO=" + dir + "/scenario.txt",
             "ASAN_OPTIONS=verify_asan_link_order=0"}));
        std::vector<std::string> screen;
        const bool started = tmux_wait_screen(
            terminal,
            [](const std::vector<std::string>& rows) {
                for (const auto& row : rows)
                    if (row.rfind("Device 0 started.", 0) == 0)
                        return true;
                return false;
            },
            60000, &screen);
        // The wisdom is written once the plans are made, before the device starts.
        if (!c.ini.empty()) {
            EXPECT_TRUE(wait_until([&] { return read_file(path).rfind("(fftw-3", 0) == 0; }, 5000));
        }
        tmux_stop(&terminal);
        ASSERT_TRUE(started) << tmux_screen_text(screen);
        int told_at = -1, devices_at = -1, device_at = -1;
        for (int r = 0; r < static_cast<int>(screen.size()); r++) {
            if (screen[r].rfind("Measuring the FFT plans", 0) == 0)
                told_at = r;
            if (screen[r].rfind("Starting devices", 0) == 0)
                devices_at = r;
            if (screen[r].rfind("Device 0 started.", 0) == 0)
                device_at = r;
        }
        if (c.told.empty()) {
            EXPECT_EQ(told_at, -1) << tmux_screen_text(screen);
            continue;
        }
        ASSERT_GE(told_at, 0) << tmux_screen_text(screen);
        EXPECT_EQ(screen[told_at], c.told);
        // After the files are read, before the devices start.
        EXPECT_GT(told_at, devices_at) << tmux_screen_text(screen);
        EXPECT_LT(told_at, device_at) << tmux_screen_text(screen);
    }
    icecast_stop(&server);
    remove_unless_failed(dir);
}

} // namespace
