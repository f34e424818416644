// status screen in a real terminal: the real amcast in tmux on the simulated
// dongle, its frame, its rows while blocks run, and the screen it leaves when
// a signal ends it.
#include <gtest/gtest.h>

#include "icecast.h"
#include "process.h"
#include "tmux.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The frame's top line and the line between two devices' bands.
const std::string top_line(79, ' ');
const std::string separator(79, '-');

// ---------------------------------------------------------------- real terminal
//
// These run the real amcast in tmux on the simulated dongle. They need the
// simulated dongle's scenario player and the demodulation loop: with a
// simulated dongle that reports no dongles, amcast stops at start-up and they
// fail.

constexpr int terminal_columns = 100;
constexpr int terminal_rows = 40;
constexpr int screen_timeout_ms = 6000; // start-up plus 12 blocks of 125 ms, with room

// Whether text is a status cell of ordinary width, "%4.0f/%3.0f%c " with
// levels from 0: a right-aligned number in 4, a slash, one in 3, the glyph,
// a space.
bool is_ordinary_cell(const std::string& text)
{
    auto right_aligned = [](const std::string& field) {
        size_t digits = field.find_first_not_of(' ');
        return digits != std::string::npos &&
               field.find_first_not_of("0123456789", digits) == std::string::npos;
    };
    return text.size() == 10 && right_aligned(text.substr(0, 4)) && text[4] == '/' &&
           right_aligned(text.substr(5, 3)) &&
           std::string("X* ").find(text[8]) != std::string::npos && text[9] == ' ';
}

// The glyphs of a row made wholly of ordinary status cells (channel k at
// column 10k); empty when the row is anything else.
std::string row_glyphs(const std::string& row)
{
    std::string glyphs;
    if (row.empty() || row.size() % 10 != 0)
        return "";
    for (size_t at = 0; at < row.size(); at += 10) {
        if (!is_ordinary_cell(row.substr(at, 10)))
            return "";
        glyphs += row[at + 8];
    }
    return glyphs;
}

// Whether one of the first band's status rows shows exactly these glyphs.
std::function<bool(const std::vector<std::string>&)> row_shows(const std::string& glyphs)
{
    return [glyphs](const std::vector<std::string>& s) {
        for (int r = 3; r <= 14 && r < static_cast<int>(s.size()); r++)
            if (row_glyphs(s[r]) == glyphs)
                return true;
        return false;
    };
}

// A test's directory stays for a look after a failure.
void remove_unless_failed(const std::string& dir)
{
    if (!dir.empty() && !::testing::Test::HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

struct running_amcast {
    std::string dir;
    tmux_session terminal;
    bool started = false;

    running_amcast(const std::string& config, const std::string& scenario,
                   const std::vector<std::string>& args = {}, const std::string& ini = "",
                   int rows = terminal_rows)
    {
        dir = make_temp_dir("status-screen-tmux");
        write_file(dir + "/config.txt", config);
        write_file(dir + "/scenario.txt", scenario);
        if (!ini.empty())
            write_file(dir + "/amcast.ini", ini);
        std::vector<std::string> argv = {AMCAST_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        started = tmux_start(
            &terminal, tmux_socket_name("amcast-screen"), terminal_columns, rows, argv, dir,
            {"LD_PRELOAD=" AMCAST_SIM_LIBRARY, "AMCAST_SIM_SCENARIO=" + dir + "/scenario.txt",
             "AMCAST_SIM_CALLS=" + dir + "/calls.txt", "ASAN_OPTIONS=verify_asan_link_order=0"});
    }
    ~running_amcast()
    {
        tmux_stop(&terminal);
        remove_unless_failed(dir);
    }
};

const char one_device_config[] = "1\n"
                                 "0 2 300 120000000 0\n"
                                 "127.0.0.1 1 ch1 120100000 source pw\n"
                                 "127.0.0.1 1 ch2 120200000 source pw\n";
const char one_device_scenario[] = "dongles 1\n"
                                   "dongle 0\n"
                                   "noise 3\n";

const char two_device_config[] = "2\n"
                                 "0 2 300 120000000 0\n"
                                 "127.0.0.1 1 ch1 120100000 source pw\n"
                                 "127.0.0.1 1 ch2 120200000 source pw\n"
                                 "1 1 300 130000000 0\n"
                                 "127.0.0.1 1 ch3 130000000 source pw\n";
const char two_device_scenario[] = "dongles 2\n"
                                   "dongle 0\n"
                                   "noise 3\n"
                                   "signal 120100000 30 tone 1000 0.5\n"
                                   "dongle 1\n"
                                   "noise 3\n";

// A layout to check: the receiver's files, then what the screen shows. A
// device has a band of 17 rows per eight channels, at least one; the bands
// follow each other in device order (a device of more than eight channels
// needs amcast.ini's [device N] channels, given in ini).
struct layout_case {
    const char* what;
    const char* config;
    const char* scenario;
    std::vector<std::string> headers; // per band
    std::vector<int> channel_counts;  // per device
    const char* ini = "";
    int rows = terminal_rows; // of the terminal: room for every band
};

// The channels of each band of the screen, in order.
std::vector<int> band_channels(const layout_case& c)
{
    std::vector<int> bands;
    for (int count : c.channel_counts)
        for (int first = 0; first == 0 || first < count; first += 8)
            bands.push_back(std::min(8, count - first));
    return bands;
}

// What row r of the screen holds once every status row has been written, with
// every stream down (port 1: no server).
std::string expected_row_kind(const layout_case& c, int r)
{
    std::vector<int> bands = band_channels(c);
    int b = r / 17, in_band = r % 17;
    if (b >= static_cast<int>(bands.size()))
        return "empty";
    if (in_band == 0)
        return b == 0 ? "top line" : "empty";
    if (in_band == 1)
        return "header";
    if (in_band >= 3 && in_band <= 14)
        return bands[b] > 0 ? "cells" : "empty";
    if (in_band == 16)
        return b + 1 < static_cast<int>(bands.size()) ? "separator" : "empty";
    return "empty";
}

bool all_status_rows_written(const layout_case& c, const std::vector<std::string>& screen)
{
    if (screen.size() != static_cast<size_t>(c.rows))
        return false;
    for (int r = 0; r < c.rows; r++)
        if (expected_row_kind(c, r) == "cells" && row_glyphs(screen[r]).empty())
            return false;
    return true;
}

TEST(status_screen_terminal, layout_of_one_and_two_devices)
{
    const layout_case cases[] = {
        // rows 0..14: top line, header on row 1, status rows 3..14, no separator
        {"one device", one_device_config, one_device_scenario, {" 120.100   120.200  "}, {2}},
        // separator on row 16, second header on row 18, its status rows 20..31,
        // nothing after the second device
        {"two devices",
         two_device_config,
         two_device_scenario,
         {" 120.100   120.200  ", " 130.000  "},
         {2, 1}},
    };
    for (const auto& c : cases) {
        running_amcast amcast(c.config, c.scenario, {}, c.ini, c.rows);
        ASSERT_TRUE(amcast.started) << c.what;
        std::vector<std::string> screen;
        bool written = tmux_wait_screen(
            amcast.terminal,
            [&](const std::vector<std::string>& s) { return all_status_rows_written(c, s); },
            screen_timeout_ms, &screen);
        ASSERT_TRUE(written) << c.what << "\n" << tmux_screen_text(screen);
        for (int r = 0; r < c.rows; r++) {
            std::string kind = expected_row_kind(c, r);
            const std::string& row = screen[r];
            if (kind == "top line")
                EXPECT_EQ(row, top_line) << c.what << " row " << r;
            else if (kind == "header")
                EXPECT_EQ(row, c.headers[r / 17]) << c.what << " row " << r;
            else if (kind == "separator")
                EXPECT_EQ(row, separator) << c.what << " row " << r;
            else if (kind == "cells")
                EXPECT_EQ(row_glyphs(row), std::string(band_channels(c)[r / 17], 'X'))
                    << c.what << " row " << r << ": \"" << row << "\"";
            else
                EXPECT_EQ(row, "") << c.what << " row " << r;
        }
    }
}

TEST(status_screen_terminal, several_workers_draw_the_screen_one_worker_draws)
{
    // Four dongles of two channels with steady carriers and no noise, each
    // dongle's stream ending after 36 chunks (4.5 s): the screen then stays
    // as the last blocks left it until the dongles are opened again 10 s
    // later, the same screen whoever computed the blocks.
    std::string config = "4\n", scenario = "dongles 4\n";
    for (int d = 0; d < 4; d++) {
        const int centre = 120000000 + 2000000 * d;
        config += std::to_string(d) + " 2 300 " + std::to_string(centre) + " 0\n";
        scenario += "dongle " + std::to_string(d) + "\nend_after 36\n";
        for (int c = 0; c < 2; c++) {
            const int frequency = centre + 100000 + 400000 * c;
            config += "127.0.0.1 1 d" + std::to_string(d) + "c" + std::to_string(c) + " " +
                      std::to_string(frequency) + " source pw\n";
            scenario += "signal " + std::to_string(frequency) + " " +
                        std::to_string(8 + 6 * d + 3 * c) + "\n";
        }
    }
    const int rows = 4 * 17;
    // The screen once it no longer changes.
    auto settled_screen = [&](const std::string& ini, std::vector<std::string>* settled) {
        running_amcast amcast(config, scenario, {}, ini, rows);
        ASSERT_TRUE(amcast.started);
        std::vector<std::string> last;
        std::string change;
        // From 6 s on the streams have ended; they open again from 14.5 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(13);
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::vector<std::string> now = tmux_capture(amcast.terminal);
            if (now == last && static_cast<int>(now.size()) == rows &&
                !row_glyphs(now[3 * 17 + 14]).empty()) {
                *settled = now;
                return;
            }
            for (size_t r = 0; r < now.size() && r < last.size(); r++)
                if (now[r] != last[r])
                    change = "row " + std::to_string(r) + " went from \"" + last[r] + "\" to \"" +
                             now[r] + "\"";
            last = now;
        }
        FAIL() << ini << ": the screen never settled (" << change << ")\n"
               << tmux_screen_text(last);
    };
    std::vector<std::string> one, four;
    settled_screen("[loop]\nworkers = 1\n", &one);
    settled_screen("[loop]\nworkers = 4\n", &four);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, four) << "one worker:\n"
                         << tmux_screen_text(one) << "four workers:\n"
                         << tmux_screen_text(four);
    for (int d = 0; d < 4; d++)
        for (int r = 3; r <= 14; r++)
            EXPECT_EQ(row_glyphs(one[17 * d + r]), "XX")
                << d << " " << r << ": " << one[17 * d + r];
}

TEST(status_screen_terminal, quiet_leaves_the_start_up_messages)
{
    running_amcast amcast("1\n"
                          "0 1 300 120000000 0\n"
                          "127.0.0.1 1 ch1 120100000 source pw\n",
                          one_device_scenario, {"--quiet"});
    ASSERT_TRUE(amcast.started);
    auto has_line = [](const std::vector<std::string>& s, const std::string& line) {
        for (const auto& row : s)
            if (row == line)
                return true;
        return false;
    };
    std::vector<std::string> screen;
    ASSERT_TRUE(tmux_wait_screen(
        amcast.terminal,
        [&](const std::vector<std::string>& s) { return has_line(s, "Device 0 started."); },
        screen_timeout_ms, &screen))
        << tmux_screen_text(screen);

    // Blocks now run every 125 ms; in quiet mode none of them may touch the screen.
    std::vector<std::string> later;
    EXPECT_FALSE(tmux_wait_screen(
        amcast.terminal, [&](const std::vector<std::string>& s) { return s != screen; }, 2000,
        &later))
        << "before:\n"
        << tmux_screen_text(screen) << "after:\n"
        << tmux_screen_text(later);

    // Start-up's own messages, in order, from the top of the screen; standard
    // error's lines among them.
    const std::vector<std::string> messages = {"Reading config.", "1 device(s) found.",
                                               "Allocating memory", "Starting devices",
                                               "Device 0 started."};
    ASSERT_FALSE(later.empty());
    EXPECT_TRUE(later[0] == "AVX support detected." || later[0] == "SSE3 suport detected.")
        << tmux_screen_text(later);
    size_t row = 1;
    for (const auto& m : messages) {
        while (row < later.size() && later[row] != m)
            row++;
        EXPECT_LT(row, later.size()) << "missing or out of order: " << m << "\n"
                                     << tmux_screen_text(later);
    }
    for (const auto& line : later)
        EXPECT_TRUE(row_glyphs(line).empty()) << "a status row in quiet mode: " << line;
}

// ---------------------------------------------------------------- ended by a signal
//
// amcast runs under a shell in the terminal, as an operator runs it; the line
// the shell prints after it ("exit N", N its exit status, or first the
// shell's own "Terminated") lands where a prompt would. The pane then stays
// open: tmux scrolls the screen when it notes a program's end.

// The first child of a process (the shell's amcast), or -1.
pid_t first_child(pid_t parent)
{
    std::string id = std::to_string(parent);
    std::string children = read_file("/proc/" + id + "/task/" + id + "/children");
    int child = -1;
    return std::sscanf(children.c_str(), "%d", &child) == 1 ? child : -1;
}

int row_of(const std::vector<std::string>& screen, const std::string& line)
{
    for (size_t r = 0; r < screen.size(); r++)
        if (screen[r] == line)
            return static_cast<int>(r);
    return -1;
}

TEST(status_screen_terminal, stop_signal_puts_the_cursor_below_the_last_band)
{
    struct signal_case {
        const char* what;
        const char* config;
        const char* scenario;
        std::vector<std::string> args;
        const char* shell_setup; // run by the shell before it starts amcast
        int signal_number;
        const char* exit_line; // the shell's line after amcast; nullptr: amcast stays
        int exit_row;          // where that line must be; -1: right under the last message
        int last_device_row;   // a status row of the last device, written before the signal
    };
    const signal_case cases[] = {
        {"SIGINT, one device",
         one_device_config,
         one_device_scenario,
         {},
         "",
         SIGINT,
         "exit 130",
         17,
         3},
        {"SIGTERM, one device",
         one_device_config,
         one_device_scenario,
         {},
         "",
         SIGTERM,
         "exit 143",
         17,
         3},
        {"SIGTERM, two devices",
         two_device_config,
         two_device_scenario,
         {},
         "",
         SIGTERM,
         "exit 143",
         34,
         20},
        {"SIGTERM, quiet: no screen, no move",
         one_device_config,
         one_device_scenario,
         {"--quiet"},
         "",
         SIGTERM,
         "exit 143",
         -1,
         -1},
        {"SIGTERM ignored when amcast started stays ignored",
         one_device_config,
         one_device_scenario,
         {},
         "trap '' TERM; ",
         SIGTERM,
         nullptr,
         0,
         3},
    };
    for (const auto& c : cases) {
        std::string dir = make_temp_dir("status-screen-signal");
        write_file(dir + "/config.txt", c.config);
        write_file(dir + "/scenario.txt", c.scenario);
        std::string script =
            std::string(c.shell_setup) +
            "LD_PRELOAD=\"$AMCAST_TEST_PRELOAD\" \"$0\" \"$@\"; echo \"exit $?\"; exec sleep 60";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, AMCAST_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tmux_session terminal;
        // Stopped however the case ends, its assertions included.
        struct stop_at_exit {
            tmux_session* session;
            ~stop_at_exit()
            {
                tmux_stop(session);
            }
        } stopper{&terminal};
        ASSERT_TRUE(tmux_start(&terminal, tmux_socket_name("amcast-signal"), terminal_columns,
                               terminal_rows, argv, dir,
                               {"AMCAST_TEST_PRELOAD=" AMCAST_SIM_LIBRARY,
                                "AMCAST_SIM_SCENARIO=" + dir + "/scenario.txt",
                                "AMCAST_SIM_CALLS=" + dir + "/calls.txt",
                                "ASAN_OPTIONS=verify_asan_link_order=0"}))
            << c.what;
        std::vector<std::string> screen;
        bool running = tmux_wait_screen(
            terminal,
            [&](const std::vector<std::string>& s) {
                if (c.last_device_row < 0)
                    return row_of(s, "Device 0 started.") >= 0;
                return static_cast<int>(s.size()) > c.last_device_row &&
                       !row_glyphs(s[c.last_device_row]).empty();
            },
            screen_timeout_ms, &screen);
        EXPECT_TRUE(running) << c.what << "\n" << tmux_screen_text(screen);
        pid_t amcast = first_child(terminal.pane_pid);
        EXPECT_GT(amcast, 0) << c.what;
        if (running && amcast > 0) {
            // Quiet start-up has no later line to wait for; give the loop a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(amcast, c.signal_number);
            auto exited = [](const std::vector<std::string>& s) {
                for (const auto& row : s)
                    if (row.rfind("exit ", 0) == 0)
                        return true;
                return false;
            };
            bool ended = tmux_wait_screen(terminal, exited, c.exit_line ? 5000 : 1000, &screen);
            if (!c.exit_line) {
                EXPECT_FALSE(ended) << c.what << "\n" << tmux_screen_text(screen);
                kill(amcast, SIGKILL);
                EXPECT_TRUE(tmux_wait_screen(terminal, exited, 5000)) << c.what;
            } else {
                ASSERT_TRUE(ended) << c.what << "\n" << tmux_screen_text(screen);
                int shell_row = row_of(screen, c.exit_line);
                if (shell_row > 0 && screen[shell_row - 1] == "Terminated")
                    shell_row--;
                int expected =
                    c.exit_row >= 0 ? c.exit_row : row_of(screen, "Device 0 started.") + 1;
                EXPECT_EQ(shell_row, expected) << c.what << "\n" << tmux_screen_text(screen);
                // The screen above it is left as it was.
                if (c.last_device_row >= 0) {
                    EXPECT_FALSE(row_glyphs(screen[c.last_device_row]).empty())
                        << c.what << "\n"
                        << tmux_screen_text(screen);
                }
            }
        }
        remove_unless_failed(dir);
    }
}

// ---------------------------------------------------------------- cells of running blocks
//
// These need blocks: the simulated dongle's scenario player and the
// demodulation loop (and, for the glyphs, the channel stream against a real
// icecast2).

TEST(status_screen_blocks, thirteenth_block_rewrites_the_first_status_row)
{
    running_amcast amcast("1\n"
                          "0 1 300 120000000 0\n"
                          "127.0.0.1 1 ch1 120100000 source pw\n",
                          one_device_scenario);
    ASSERT_TRUE(amcast.started);
    // The cursor ends each block behind the row's one cell: column 10 of
    // status row 0..11, screen rows 3..14. The rows only go down until the
    // thirteenth block, which goes back to row 3. Before the first block the
    // cursor stands behind the one header cell, column 10 of row 1.
    bool seen_block = false, wrapped = false;
    int last_row = -1;
    std::vector<int> rows_seen;
    wait_until(
        [&] {
            int column, row;
            if (!tmux_cursor(amcast.terminal, &column, &row) || column != 10)
                return false; // start-up, or between the move and the cell
            if (!seen_block && row == 1)
                return false; // the frame
            if (!seen_block || row != last_row)
                rows_seen.push_back(row);
            if (seen_block && row < last_row)
                wrapped = true;
            seen_block = true;
            last_row = row;
            return wrapped;
        },
        screen_timeout_ms);
    std::string seen;
    for (int r : rows_seen)
        seen += std::to_string(r) + " ";
    ASSERT_TRUE(wrapped) << "cursor rows seen: " << seen;
    for (int r : rows_seen) {
        EXPECT_GE(r, 3) << seen;
        EXPECT_LE(r, 14) << seen;
    }
    std::vector<std::string> screen = tmux_capture(amcast.terminal);
    ASSERT_EQ(screen.size(), static_cast<size_t>(terminal_rows));
    for (int r = 3; r <= 14; r++)
        EXPECT_EQ(row_glyphs(screen[r]), "X") << "row " << r << "\n" << tmux_screen_text(screen);
    for (int r = 15; r < terminal_rows; r++)
        EXPECT_EQ(screen[r], "") << "row " << r << "\n" << tmux_screen_text(screen);
}

TEST(status_screen_blocks, glyph_follows_stream_and_squelch)
{
    icecast_server icecast;
    ASSERT_TRUE(icecast_start(&icecast));
    std::string server = "127.0.0.1 " + std::to_string(icecast.port);
    std::string login = " source " + icecast.source_password + "\n";
    // ch1 streams and receives a carrier keyed 1.5 s on, 3 s off: "*" while
    // it is on, " " after; ch2 streams and hears only noise: " " throughout;
    // ch3's server is down: "X". Rows are rewritten every 1.5 s, so 3 s off
    // leave every row showing the closed squelch.
    running_amcast amcast("1\n"
                          "0 3 300 120000000 0\n" +
                              server + " ch1 120100000" + login + server + " ch2 120200000" +
                              login + "127.0.0.1 1 ch3 120300000" + login,
                          "dongles 1\n"
                          "dongle 0\n"
                          "noise 0.5\n"
                          "signal 120100000 20 tone 1000 0.5 key 1.5 3 0.5\n");
    ASSERT_TRUE(amcast.started);
    std::vector<std::string> screen;
    // Both streams are up: a row without "X" for ch1 and ch2. An open that
    // fails at start-up is retried by the first scan, 10 s later.
    auto streaming = [](const std::vector<std::string>& s) {
        for (int r = 3; r <= 14 && r < static_cast<int>(s.size()); r++) {
            std::string glyphs = row_glyphs(s[r]);
            if (glyphs.size() == 3 && glyphs[0] != 'X' && glyphs[1] != 'X')
                return true;
        }
        return false;
    };
    ASSERT_TRUE(tmux_wait_screen(amcast.terminal, streaming, 15000, &screen))
        << tmux_screen_text(screen) << icecast_logs(&icecast);
    ASSERT_TRUE(tmux_wait_screen(amcast.terminal, row_shows("* X"), screen_timeout_ms, &screen))
        << tmux_screen_text(screen);
    // The carrier goes off: the squelch closes, on every row in turn.
    auto all_closed = [](const std::vector<std::string>& s) {
        for (int r = 3; r <= 14 && r < static_cast<int>(s.size()); r++)
            if (row_glyphs(s[r]) != "  X")
                return false;
        return true;
    };
    ASSERT_TRUE(tmux_wait_screen(amcast.terminal, all_closed, screen_timeout_ms, &screen))
        << tmux_screen_text(screen);
    // And opens again when it comes back.
    ASSERT_TRUE(tmux_wait_screen(amcast.terminal, row_shows("* X"), screen_timeout_ms, &screen))
        << tmux_screen_text(screen);
    for (int r = 3; r <= 14; r++) {
        std::string glyphs = row_glyphs(screen[r]);
        if (glyphs.size() != 3)
            continue; // being written
        EXPECT_EQ(glyphs.substr(1), " X") << "row " << r << "\n" << tmux_screen_text(screen);
    }
    icecast_remove(&icecast);
}

TEST(status_screen_blocks, an_unplugged_dongle_shows_x_until_it_streams_again)
{
    icecast_server icecast;
    ASSERT_TRUE(icecast_start(&icecast));
    std::string line = "127.0.0.1 " + std::to_string(icecast.port);
    std::string login = " source " + icecast.source_password + "\n";
    // The dongle is pulled out 6 s after the start and plugged in again at 12 s.
    running_amcast amcast("1\n"
                          "0 2 300 120000000 0\n" +
                              line + " ch1 120100000" + login + line + " ch2 120200000" + login,
                          "dongles 1\n"
                          "dongle 0\n"
                          "noise 0.5\n"
                          "unplug 6 12\n");
    ASSERT_TRUE(amcast.started);
    std::vector<std::string> screen;
    ASSERT_TRUE(tmux_wait_screen(amcast.terminal, row_shows("  "), 6000, &screen))
        << tmux_screen_text(screen) << icecast_logs(&icecast);
    // Its cells are drawn once with X when it is lost, though it has no blocks.
    ASSERT_TRUE(tmux_wait_screen(amcast.terminal, row_shows("XX"), 10000, &screen))
        << tmux_screen_text(screen);
    // Opened again within 10 s of its return, its channels within a scan more.
    ASSERT_TRUE(tmux_wait_screen(
        amcast.terminal,
        [](const std::vector<std::string>& s) {
            for (int r = 3; r <= 14 && r < static_cast<int>(s.size()); r++)
                if (row_glyphs(s[r]) != "  ")
                    return false;
            return true;
        },
        40000, &screen))
        << tmux_screen_text(screen);
    icecast_remove(&icecast);
}

} // namespace
