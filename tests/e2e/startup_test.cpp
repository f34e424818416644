// start-up of the real binary on the simulated dongle: its messages, their
// streams and its exit status, the option, and the run into the main loop.
#include "process.h"
#include "source_sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::string_literals; // "..."s keeps a NUL inside

// The ANSI sequence that erases the whole display. The tests take its presence in standard output
// as the sign that a status frame was drawn, and its absence as the sign that none was.
const char* clear_screen = "\x1b[2J";

// The cases that fail on a device or channel line expect these two lines after "Reading config.";
// the cases that fail on the device count or on the number of dongles end before them.
const std::string allocating = "Allocating memory\nStarting devices\n";

// The line for a first argument that looks like a file or an option.
std::string not_read_line(const std::string& argument)
{
    // The argument is quoted back exactly as given. The tests expect this line ahead of all other
    // messages on standard error.
    return "amcast: \"" + argument +
           "\" is not read: amcast reads config.txt and amcast.ini from the current folder and "
           "takes only --quiet (amcast --help says more; see man amcast)\n";
}

// What config.txt is: a file with the text, none at all, or something that is
// no regular file.
enum config_kind { config_file, config_none, config_directory, config_pipe };

// One row of the failure table. Both streams are given whole and compared for equality, so an
// extra or missing line fails a case just as a wrong one does.
struct failure_case {
    const char* what;
    // A std::string rather than a C string, so that the case with a NUL inside its mount name
    // keeps the bytes after the NUL.
    std::string config;
    const char* scenario;
    std::string out; // whole standard output after the processor line
    std::string err; // whole standard error
    // Defaults to a regular file, so most rows leave it out. With another kind, config is not
    // written anywhere and stays "".
    config_kind kind = config_file;
};

const std::string one_channel_device = "1\n0 1 0 120000000 0\n";

// These strings are built at run time in the order they are declared, so allocating and
// one_channel_device have to stay above the table. Columns in the messages count from 1: in
// "ab\0cd" the NUL is character 3.
const failure_case failure_cases[] = {
    {"no config.txt", "", "dongles 1\n",
     "Reading config.\nConfig config.txt not found.\n"
     "Starting from 2014-07-05 a new config file format is required.\n"
     "See the section \"config.txt\" of README.md (installed in share/doc/amcast) for the format "
     "and an example.\n",
     "", config_none},
    {"config.txt a directory", "", "dongles 1\n", "Reading config.\n",
     "config.txt is a directory, not a regular file.\n", config_directory},
    {"config.txt a named pipe, never opened", "", "dongles 1\n", "Reading config.\n",
     "config.txt is a named pipe, not a regular file.\n", config_pipe},
    {"port above 65535", one_channel_device + "127.0.0.1 70000 a 120100000 s p\n", "dongles 1\n",
     "Reading config.\n" + allocating,
     "1 device(s) found.\nconfig.txt line 3, device 1 of 1, channel 1 of 1, port: 70000 is "
     "outside 1 to 65535\n"},
    {"port 0", one_channel_device + "127.0.0.1 0 a 120100000 s p\n", "dongles 1\n",
     "Reading config.\n" + allocating,
     "1 device(s) found.\nconfig.txt line 3, device 1 of 1, channel 1 of 1, port: 0 is outside 1 "
     "to 65535\n"},
    {"NUL inside a mount name", one_channel_device + "127.0.0.1 8000 ab\0cd 120100000 s p\n"s,
     "dongles 1\n", "Reading config.\n" + allocating,
     "1 device(s) found.\nconfig.txt line 3, device 1 of 1, channel 1 of 1, mountpoint: "
     "character 3 is the control byte 0x00\n"},
    {"empty file", "", "dongles 1\n",
     "Reading config.\nDevice count is less than 1?\nconfig.txt: the file is empty; it begins "
     "with the number of device lines that follow, 1 for one dongle (README.md's section "
     "\"config.txt\" has an example)\n",
     ""},
    {"count 0", "0\n", "dongles 1\n",
     "Reading config.\nDevice count is less than 1?\nconfig.txt: line 1: the device count is 0; "
     "it is the number of device lines that follow, 1 or more\n",
     ""},
    {"negative count", "-2\n", "dongles 1\n",
     "Reading config.\nDevice count is less than 1?\nconfig.txt: line 1: the device count is -2; "
     "it is the number of device lines that follow, 1 or more\n",
     ""},
    {"count not a number", "two\n", "dongles 1\n",
     "Reading config.\nDevice count is less than 1?\nconfig.txt: line 1: \"two\" is not a "
     "number; config.txt begins with the number of device lines that follow, such as 1\n",
     ""},
    {"a comment line first", "# two dongles\n2\n", "dongles 1\n",
     "Reading config.\nDevice count is less than 1?\nconfig.txt: line 1 begins with \"#\": "
     "config.txt has no comments; see amcast.ini for settings with comments\n",
     ""},
    {"no dongle attached", "1\n0 0 0 120000000 0\n", "dongles 0\n", "Reading config.\n",
     "No supported devices found.\n"},
    {"no dongle, whatever is declared", "5\n", "dongles 0\n", "Reading config.\n",
     "No supported devices found.\n"},
    {"fewer attached than declared", "2\n0 0 0 120000000 0\n1 0 0 130000000 0\n", "dongles 1\n",
     "Reading config.\n", "Not enough devices... (only 1 detected)\n"},
    {"a device count above the device lines", "2\n0 0 0 120000000 0\n", "dongles 1\n",
     "Reading config.\n",
     "Not enough devices... (only 1 detected)\nconfig.txt: line 1 gives 2 as the device count, "
     "but 1 device line follows; make the count match the device lines\n"},
    {"index equal to the number attached", "1\n1 1 0 120000000 0\n127.0.0.1 1 a 120100000 s p\n",
     "dongles 1\n", "Reading config.\n" + allocating,
     "1 device(s) found.\nSpecified device id 1 is >= number of devices 1...\n"},
    {"bad channel count", "1\n0 12 0 120000000 0\n", "dongles 1\n",
     "Reading config.\n" + allocating,
     "1 device(s) found.\nconfig.txt line 2, device 1 of 1, channel count: 12 is more than 8; "
     "amcast.ini's [device 0] channels = 12 allows up to 32\n"},
    {"file ends early", "1\n0 1 0 120000000 0\n127.0.0.1 1\n", "dongles 1\n",
     "Reading config.\n" + allocating,
     "1 device(s) found.\nconfig.txt line 3, device 1 of 1, channel 1 of 1, mountpoint: the file "
     "ends before this field\nconfig.txt: line 3 has 2 tokens; a device line has 5 numbers "
     "(index, channel count, gain, centre frequency, correction) and a channel line 6 (host, "
     "port, mount, frequency, user, password)\n"},
    {"a frequency in MHz", one_channel_device + "127.0.0.1 8000 a 120.1 s p\n", "dongles 1\n",
     "Reading config.\n" + allocating,
     "1 device(s) found.\nconfig.txt line 3, device 1 of 1, channel 1 of 1, frequency: \"120.1\" "
     "is not a whole number of at most 32 bits\nconfig.txt: the frequency is in Hz, a whole "
     "number: 120100000 for 120.1 MHz\n"},
};

// Each row runs in a folder of its own, so no config.txt or output of one case reaches the next.
// The rows use EXPECT for most checks, so one bad row still lets the later ones run.
TEST(startup, each_failure_prints_its_message_on_its_stream_and_exits_1)
{
    for (const auto& c : failure_cases) {
        std::string dir = make_temp_dir("amcast-startup");
        std::string path = dir + "/config.txt";
        // config_none matches no branch here, which leaves the folder without a config.txt.
        if (c.kind == config_file) {
            write_file(path, c.config);
        } else if (c.kind == config_directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (c.kind == config_pipe) {
            // Nothing ever opens the pipe for writing, so a plain blocking open for reading would
            // hang. The 10 s limit below turns such a hang into a failed case.
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
        child_process child = amcast_start(dir, c.scenario);
        bool ended = process_wait(&child, 10000);
        // A program that hangs is stopped here so that it does not outlive its case; ended stays
        // false and is reported below.
        if (!ended)
            process_stop(&child);
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(child.status, 1) << c.what;
        std::string out = read_file(child.out_path);
        // The processor line depends on the machine; the rest does not.
        ASSERT_TRUE(out.rfind("AVX support detected.\n", 0) == 0 ||
                    out.rfind("SSE3 suport detected.\n", 0) == 0)
            << c.what << ": " << out;
        // Drops the first line, the processor's, and compares all the rest. The assertion above
        // has made sure that line is there with its newline.
        EXPECT_EQ(out.substr(out.find('\n') + 1), c.out) << c.what;
        EXPECT_EQ(read_file(child.err_path), c.err) << c.what;
    }
}

// amcast.ini's channel counts, the channel bank's reach and the UDP
// addresses, checked against config.txt once its channels are read: each refusal is one line on
// standard error, and comes before any dongle is opened or any stream logs in (the channels' server
// takes every login).
TEST(startup, channel_counts_and_bank_reach_are_refused_before_any_stream_logs_in)
{
    // One sink serves every case, so its login count at the end covers the whole table.
    source_sink sink;
    ASSERT_TRUE(sink_start(&sink));
    // Builds a channel line that points at the sink. A stream that wrongly started would therefore
    // reach a server and be counted, rather than fail to connect unnoticed.
    auto line = [&](const std::string& mount, int frequency) {
        return "127.0.0.1 " + std::to_string(sink.port) + " " + mount + " " +
               std::to_string(frequency) + " source pw\n";
    };
    // Twelve channels are more than the 8 config.txt allows by itself, so the case that uses this
    // text also sets channels = 12 in amcast.ini.
    std::string twelve = "1\n0 12 0 120000000 0\n";
    // Channels 0 to 9 and 11 sit 25 kHz apart from 120100000 Hz, well inside the band. Only the
    // one at index 10 is near its edge, so the refusal has to name that mount out of the twelve.
    for (int c = 0; c < 12; c++)
        twelve += c == 10 ? line("edge", 121276000)
                          : line("c" + std::to_string(c), 120100000 + 25000 * c);
    // The expected reach is the distance from the centre plus half the width plus 3000 Hz, and a
    // negative correction adds to it for a channel below the centre. For "edge", 1276000 + 2500 +
    // 3000 = 1281500, past 1280000. For "nb", 1273000 + 1000 + 5000 + 3000 = 1282000. A width of
    // 4000 at 121275000 Hz gives exactly 1280000 and is accepted. The line number after amcast.ini
    // is that of the key at fault, comments and blank lines counted.
    const struct {
        const char* what;
        std::string config, ini;
        const char* scenario;
        std::string err; // after the dongle count
    } cases[] = {
        {"a count other than the key's",
         "2\n0 1 0 120000000 0\n" + line("a", 120100000) + "1 12 0 130000000 0\n",
         "; two devices\n[device 1]\nchannels = 16\n", "dongles 2\n",
         "2 device(s) found.\nconfig.txt line 4, device 2 of 2, channel count: 12, but "
         "amcast.ini:3: [device 1] channels is 16\n"},
        // The eleventh of twelve channels: read into the block the key asked for.
        {"a width past the band's edge", twelve,
         "[device 0]\nchannels = 12\n[mount edge]\nwidth = 5000\n", "dongles 1\n",
         "1 device(s) found.\namcast.ini:4: [mount edge] width: the channel at 121276000 Hz, "
         "5000 Hz wide, reaches 1281500 Hz from its dongle's centre (device line 0 of "
         "config.txt: 120000000 Hz, correction 0 Hz); the band ends at 1280000 Hz\n"},
        {"nfm's own width past the band's edge, with the correction",
         "1\n0 2 0 120000000 -1000\n" + line("a", 120100000) + line("nb", 118727000),
         "[mount nb]\n; narrow\nmodulation = nfm\n", "dongles 1\n",
         "1 device(s) found.\namcast.ini:3: [mount nb] modulation: the channel at 118727000 Hz, "
         "10000 Hz wide (nfm without a width), reaches 1282000 Hz from its dongle's centre "
         "(device line 0 of config.txt: 120000000 Hz, correction -1000 Hz); the band ends at "
         "1280000 Hz\n"},
        // Reaching the edge itself is taken, as is an FFT channel at the edge:
        // the next check, of the status file, is the one that stops.
        {"a width that reaches the edge exactly",
         "1\n0 2 0 120000000 0\n" + line("edge", 121275000) + line("am", 121280000),
         "[mount edge]\nwidth = 4000\n[status]\njson = /nonexistent/amcast/s.json\n", "dongles 1\n",
         "1 device(s) found.\namcast.ini:4: [status] json: /nonexistent/amcast/s.json cannot be "
         "written: No such file or directory\n"},
        // A UDP address the reader took (an address, never a name) that the
        // system will not send to.
        {"a UDP address the system refuses", "1\n0 1 0 120000000 0\n" + line("a", 120100000),
         "[mount a]\n\nudp = 255.255.255.255:7355\n", "dongles 1\n",
         "1 device(s) found.\namcast.ini:3: [mount a] udp: 255.255.255.255:7355: cannot be sent "
         "to: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir("amcast-startup");
        write_file(dir + "/config.txt", c.config);
        write_file(dir + "/amcast.ini", c.ini);
        child_process child = amcast_start(dir, c.scenario, {"--quiet"});
        bool ended = process_wait(&child, 10000);
        if (!ended)
            process_stop(&child);
        EXPECT_TRUE(ended);
        EXPECT_EQ(child.status, 1);
        std::string out = read_file(child.out_path);
        // The two further lines show that the channels had already been read when the refusal
        // came, so it rests on both files together.
        EXPECT_EQ(out.substr(out.find('\n') + 1), "Reading config.\n" + allocating);
        // Event lines are taken out before the comparison; what is left must be the dongle count
        // and the one refusal.
        EXPECT_EQ(without_event_lines(read_file(child.err_path)), c.err);
        // The dongles were counted, as the message above shows, but the log of librtlsdr calls
        // must hold no open.
        EXPECT_EQ(read_file(dir + "/calls.txt").find("rtlsdr_open"), std::string::npos);
    }
    // The sink is stopped before its counters are read, so the totals are final. An empty login
    // and a count of 0 must hold after all the cases.
    sink_stop(&sink);
    EXPECT_EQ(sink.logins, 0);
    EXPECT_EQ(sink.login, "");
}

// The config of two dongles used by the runs into the main loop. Port 1 on
// loopback has no server, so no stream opens and start-up does not wait.
const char* two_dongles_config = "2\n"
                                 "0 2 496 120000000 -300\n"
                                 "127.0.0.1 1 ch1 120100000 source pw\n"
                                 "127.0.0.1 1 ch2 120625000 source pw\n"
                                 "1 0 0 130000000 0\n";
// Both dongles deliver noise and neither has a fault set. The second has no channels in the
// config, so the runs also cover a device with nothing to stream.
const char* two_dongles = "dongles 2\ndongle 0\nnoise 2\ndongle 1\nnoise 2\n";

// Starts amcast and waits until it has reached the main loop (or ended).
struct running {
    // The run's folder, where a test finds the files the program read and the call log.
    std::string dir;
    // Still running when run_into_loop returns, unless it ended by itself. The caller has to stop
    // it.
    child_process child;
    // Copies taken before the caller stops the program, so whatever it prints while shutting down
    // is not in them.
    std::string out, err, calls;
};

// Waits for both "started" lines, and for a status frame too if expect_frame is set. It asserts
// nothing: after the 10 s limit, or if the program ended early, it returns just the same, and the
// caller has to check what it got. Pass false for a quiet run, which would otherwise wait out the
// whole limit for a frame that does not come.
running run_into_loop(const std::vector<std::string>& args, bool expect_frame,
                      const std::string& config = two_dongles_config)
{
    running r;
    r.dir = make_temp_dir("amcast-startup");
    write_file(r.dir + "/config.txt", config);
    r.child = amcast_start(r.dir, two_dongles, args);
    wait_until(
        [&] {
            std::string calls = read_file(r.dir + "/calls.txt");
            std::string out = read_file(r.child.out_path);
            // The two devices may report in either order, so each line is looked for on its own.
            bool started = out.find("Device 1 started.\n") != std::string::npos &&
                           out.find("Device 0 started.\n") != std::string::npos;
            // The zero timeout makes process_wait a mere check, which ends the wait at once if the
            // program has died.
            return (started && (!expect_frame || out.find(clear_screen) != std::string::npos)) ||
                   process_wait(&r.child, 0);
        },
        10000);
    // Long enough for a frame that should not come to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.out = read_file(r.child.out_path);
    r.err = read_file(r.child.err_path);
    r.calls = read_file(r.dir + "/calls.txt");
    return r;
}

// Device 0 has a correction of -300 in the config, yet the centre frequency expected at the dongle
// is the configured 120000000: the correction does not show in the tuning calls.
TEST(startup, runs_into_the_main_loop_after_every_device_started)
{
    running r = run_into_loop({}, true);
    // Has to be asked before process_stop, after which the program has ended in any case.
    EXPECT_FALSE(process_wait(&r.child, 0)) << "amcast ended: " << r.out << r.err;
    process_stop(&r.child);

    EXPECT_EQ(without_event_lines(r.err), "2 device(s) found.\n");
    // Nothing is required of the order between the two devices, only that the first frame comes
    // after both.
    size_t d0 = r.out.find("Device 0 started.\n"), d1 = r.out.find("Device 1 started.\n");
    size_t frame = r.out.find(clear_screen);
    ASSERT_NE(d0, std::string::npos) << r.out;
    ASSERT_NE(d1, std::string::npos) << r.out;
    ASSERT_NE(frame, std::string::npos) << "no status frame";
    EXPECT_GT(frame, d0);
    EXPECT_GT(frame, d1);
    EXPECT_NE(r.out.find("Reading config.\nAllocating memory\nStarting devices\n"),
              std::string::npos);

    // Each dongle was tuned as configured, in the order the tuner needs.
    for (const auto& expected : std::vector<std::vector<std::string>>{
             {"rtlsdr_open index=0 -> 0", "rtlsdr_set_sample_rate dongle=0 rate=2560000",
              "rtlsdr_set_center_freq dongle=0 freq=120000000",
              "rtlsdr_set_tuner_gain_mode dongle=0 manual=1",
              "rtlsdr_set_tuner_gain dongle=0 gain=496", "rtlsdr_set_agc_mode dongle=0 on=0",
              "rtlsdr_reset_buffer dongle=0",
              "rtlsdr_read_async dongle=0 buf_num=6 buf_len=320000"},
             {"rtlsdr_open index=1 -> 0", "rtlsdr_set_sample_rate dongle=1 rate=2560000",
              "rtlsdr_set_center_freq dongle=1 freq=130000000",
              "rtlsdr_set_tuner_gain_mode dongle=1 manual=1",
              "rtlsdr_set_tuner_gain dongle=1 gain=0", "rtlsdr_set_agc_mode dongle=1 on=0",
              "rtlsdr_reset_buffer dongle=1",
              "rtlsdr_read_async dongle=1 buf_num=6 buf_len=320000"}}) {
        // Starts again at 0 for each dongle, so the calls of the two may interleave in the log.
        // Only the order within one dongle is checked, and other calls may lie in between.
        size_t at = 0;
        for (const auto& line : expected) {
            // The newline makes the match end where the logged line ends; without it "gain=49"
            // would also be found in "gain=496".
            size_t found = r.calls.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << " in order, in:\n" << r.calls;
            // The next search begins behind this match, which is what makes the list an ordered
            // one.
            at = found + line.size();
        }
    }
}

TEST(startup, tokens_after_the_last_channel_are_told_once_and_not_read)
{
    running r = run_into_loop({"--quiet"}, false,
                              std::string(two_dongles_config) + "\nnotes: tower moved\n2024\n");
    bool alive = !process_wait(&r.child, 0);
    process_stop(&r.child);
    EXPECT_TRUE(alive) << r.out << r.err;
    const std::string told = "config.txt line 7: the tokens from here on follow the last channel "
                             "and are not read.\n";
    size_t at = r.out.find(told);
    ASSERT_NE(at, std::string::npos) << r.out;
    // A second search from just past the first match finds any repeat.
    EXPECT_EQ(r.out.find(told, at + 1), std::string::npos) << r.out;
}

// Each case runs into the main loop, since an argument that is not taken must not stop the
// program, only leave the status frame on.
TEST(startup, quiet_only_as_the_exact_first_argument)
{
    struct quiet_case {
        std::vector<std::string> args;
        bool quiet;
    };
    // The near misses cover a longer word, a shorter one, another case and the right word in
    // second place. In {"-v", "--quiet"} the line on standard error names "-v", the first
    // argument.
    const quiet_case cases[] = {
        {{"--quiet"}, true},
        {{"--quiet", "extra"}, true},
        {{"-v", "--quiet"}, false},
        {{"--quieter"}, false},
        {{"--qu"}, false},
        {{"--QUIET"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // A quiet run waits for the started lines alone, and the pause at the end of run_into_loop
        // gives an unwanted frame time to appear.
        running r = run_into_loop(c.args, !c.quiet);
        bool alive = !process_wait(&r.child, 0);
        process_stop(&r.child);
        EXPECT_TRUE(alive) << c.args.size();
        EXPECT_EQ(r.out.find(clear_screen) == std::string::npos, c.quiet)
            << (c.args.empty() ? "(none)" : c.args[0]);
        // No message mentions the option; a first argument that is not it
        // but looks like an option is told what amcast takes, and changes
        // nothing else.
        EXPECT_EQ(without_event_lines(r.err),
                  (c.quiet || c.args.empty() ? "" : not_read_line(c.args[0])) +
                      "2 device(s) found.\n");
    }
}

TEST(startup, a_dongle_that_cannot_be_opened_is_named_and_does_not_hold_start_up)
{
    std::string dir = make_temp_dir("amcast-startup");
    write_file(dir + "/config.txt", two_dongles_config);
    // fail_open stands under dongle 0, so only the first open fails; the second dongle has to
    // start as usual.
    child_process child = amcast_start(dir, "dongles 2\ndongle 0\nfail_open\ndongle 1\n");
    // A frame is the proof that the main loop was reached although one device never started.
    bool framed = wait_until(
        [&] { return read_file(child.out_path).find(clear_screen) != std::string::npos; }, 10000);
    bool alive = !process_wait(&child, 0);
    process_stop(&child);
    EXPECT_TRUE(framed);
    EXPECT_TRUE(alive);
    std::string out = read_file(child.out_path);
    EXPECT_EQ(out.find("Device 0 started."), std::string::npos);
    EXPECT_NE(out.find("Device 1 started.\n"), std::string::npos);
    std::string err = read_file(child.err_path);
    EXPECT_EQ(without_event_lines(err), "2 device(s) found.\nDevice 0 could not be opened.\n");
    EXPECT_TRUE(has_event(err, "dongle 0 (serial 00000001) lost: it cannot be opened")) << err;
    // The handle of the failed open is never used.
    std::string calls = read_file(dir + "/calls.txt");
    // An open is logged with index=, the calls on a handle with dongle=, so this finds use of the
    // handle without tripping over the open itself.
    EXPECT_EQ(calls.find("dongle=0"), std::string::npos) << calls;
}

// With standard input a terminal, a start-up failure waits for one key.
TEST(startup, fatal_exit_waits_for_a_key_on_a_terminal)
{
    std::string dir = make_temp_dir("amcast-startup");
    // A device count of 0 is refused as soon as the file is read, the quickest way to a start-up
    // failure.
    write_file(dir + "/config.txt", "0\n");
    int master = -1;
    // The child gets the new terminal as its standard input, output and error, so the program sees
    // a real terminal. The parent holds the other end in master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 126 and 127 differ from the status 1 expected of the program, so a failed chdir or exec
        // cannot pass for a proper exit. _exit leaves out the exit handlers and buffered output
        // the child inherited from the test process.
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(AMCAST_BINARY, AMCAST_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Standard output and standard error arrive mixed here, as both go to the one terminal.
    std::string seen;
    // Takes whatever the terminal holds at the moment and never waits for more, so it can be
    // called from a polling condition.
    auto drain = [&] {
        char buf[512];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            // Once the program has ended, poll goes on reporting the hang-up and read returns an
            // error or 0; without this break the loop would not end.
            if (n <= 0)
                break;
            seen.append(buf, static_cast<size_t>(n));
        }
    };
    bool asked = wait_until(
        [&] {
            drain();
            return seen.find("Device count is less than 1?") != std::string::npos;
        },
        10000);
    EXPECT_TRUE(asked) << seen;
    int status = 0;
    // Gives a program that does not wait for a key time to exit, so that the check below would
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // With WNOHANG, waitpid returns 0 while the child is still running.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended without waiting for a key";
    // One character with no newline: the key alone has to be enough, without Enter.
    ASSERT_EQ(write(master, "k", 1), 1);
    bool ended = wait_until(
        [&] {
            // Reading goes on while the program ends, so that it cannot block on a full terminal
            // buffer.
            drain();
            // The call that returns pid also fills status and reaps the child, so the exit status
            // is read from status afterwards rather than asked for again.
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        5000);
    // Kills a child that ignored the key and waits for it, so no process is left behind. Its
    // status then shows a signal, and the last check fails as well.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Closed only after the child is gone, since closing this end hangs up the terminal and could
    // itself end the program.
    close(master);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

} // namespace

// --help and --version answer before anything else, only as the exact first
// argument: with a usable config.txt beside them no dongle is asked for.
TEST(startup, help_and_version_answer_and_exit_0_without_touching_a_dongle)
{
    struct answer_case {
        std::vector<std::string> args;
        std::string out_begins; // standard output's start
    };
    // --help wins with --quiet after it, as only the first argument counts. The version line is
    // compared with the version the test was built with.
    const answer_case cases[] = {
        {{"--help"}, "Usage: amcast [--quiet]\n"},
        {{"--help", "--quiet"}, "Usage: amcast [--quiet]\n"},
        {{"--version"}, "amcast " AMCAST_VERSION "\n"},
    };
    for (const auto& c : cases) {
        std::string dir = make_temp_dir("amcast-startup");
        write_file(dir + "/config.txt", two_dongles_config);
        child_process child = amcast_start(dir, two_dongles, c.args);
        bool ended = process_wait(&child, 10000);
        if (!ended)
            process_stop(&child);
        EXPECT_TRUE(ended) << c.args[0];
        EXPECT_EQ(child.status, 0) << c.args[0];
        std::string out = read_file(child.out_path);
        // rfind with position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(out.rfind(c.out_begins, 0), 0u) << out;
        EXPECT_EQ(read_file(child.err_path), "") << c.args[0];
        // Stricter than looking for an open: the log must not exist at all, so not even the dongle
        // count was asked for.
        EXPECT_FALSE(std::filesystem::exists(dir + "/calls.txt")) << read_file(dir + "/calls.txt");
    }
    // The usage names the option, the files and where the documents are.
    std::string dir = make_temp_dir("amcast-startup");
    // This folder has no config.txt, so --help is also shown to work without one.
    child_process child = amcast_start(dir, two_dongles, {"--help"});
    ASSERT_TRUE(process_wait(&child, 10000));
    std::string usage = read_file(child.out_path);
    for (const char* part : {"--quiet", "config.txt", "amcast(1)", AMCAST_DOC_DIR, "Exit status"})
        EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
}

// Any other first argument keeps its meaning: without config.txt, amcast says
// so exactly as it does with no argument at all, and exits 1.
TEST(startup, arguments_that_are_not_exactly_help_or_version_change_nothing)
{
    // Runs the program without a config.txt and packs exit status, standard output and standard
    // error into one string, with "--" on a line between the streams. One comparison then covers
    // all three. Each run has a new folder, so the strings can be equal only if no message
    // contains the folder's path.
    auto run = [](const std::vector<std::string>& args) {
        std::string dir = make_temp_dir("amcast-startup");
        child_process child = amcast_start(dir, "dongles 1\n", args);
        if (!process_wait(&child, 10000))
            process_stop(&child);
        return std::to_string(child.status) + "\n" + read_file(child.out_path) + "--\n" +
               read_file(child.err_path);
    };
    const std::string plain = run({});
    EXPECT_EQ(plain.rfind("1\n", 0), 0u) << plain;
    // Standard error's first line, for a first argument that looks like a
    // file or an option; then everything as without it.
    struct argument_case {
        std::vector<std::string> args;
        // True if the extra line is expected: for a first argument that begins with a dash or
        // looks like a file name or path. A plain word such as "help" gets none, nor does --quiet,
        // which is accepted.
        bool told;
    };
    const argument_case cases[] = {
        {{"--quiet", "--help"}, false},
        {{"-h"}, true},
        {{"--HELP"}, true},
        {{"--help=1"}, true},
        {{"--helpme"}, true},
        {{"--version2"}, true},
        {{"-V"}, true},
        {{"help"}, false},
        {{"config.txt"}, true},
        {{"/etc/amcast/config.txt"}, true},
        {{"amcast.ini", "--quiet"}, true},
    };
    // The first "--" at a line's end in the plain run is the separator, as its standard output has
    // none; 3 is the separator's length, so this is where standard error begins.
    const size_t err_at = plain.find("--\n") + 3;
    for (const auto& c : cases) {
        std::string expected = plain;
        // Puts the line at the very start of standard error and leaves the rest of the plain run
        // as it was, so any other difference fails the case.
        if (c.told)
            expected.insert(err_at, not_read_line(c.args[0]));
        EXPECT_EQ(run(c.args), expected) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
    }
}
