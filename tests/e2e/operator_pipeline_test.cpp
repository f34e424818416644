// amcast.ini end to end: the real binary on the simulated dongle, with and
// without the operator's file, against a real icecast2 or a bare source sink.
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "source_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Noise only: the squelch stays closed and the audio is exact (the 48 start
// samples, then zeros), whatever the FFT plan FFTW_MEASURE picked for this
// process; the audio of an open squelch differs between two processes in the
// last bits of the transform.
const char* closed_scenario = "dongles 1\ndongle 0\nnoise 0.5\n";

// Line one is the device count. The device line gives index, channel count, gain, centre and a
// last 0; the channel line gives host, port, mount, frequency, user and password. The channel lies
// 100 kHz above the centre.
std::string one_channel_config(int port, const char* mount, const std::string& password)
{
    return "1\n0 1 300 120000000 0\n127.0.0.1 " + std::to_string(port) + " " + mount +
           " 120100000 source " + password + "\n";
}

// All three stay empty when the sink could not start, so a failed set-up shows up as a stream of
// the wrong size.
struct sent {
    std::string login, bytes, calls;
};

// One run into a sink: what the receiver sent in its first `bytes` bytes
// after the login, and its tuner calls. ini is null for no amcast.ini.
sent run_into_sink(const char* ini, size_t bytes)
{
    sent s;
    source_sink sink;
    if (!sink_start(&sink))
        return s;
    std::string dir = make_temp_dir("amcast-ini-sink");
    // Mount and password are the same in every run, so that two logins can be compared as text.
    write_file(dir + "/config.txt", one_channel_config(sink.port, "same", "pw"));
    // Null and "" are different cases here: null leaves the folder without the file, "" creates an
    // empty one.
    if (ini)
        write_file(dir + "/amcast.ini", ini);
    child_process amcast = amcast_start(dir, closed_scenario, {"--quiet"});
    // The wait ends on enough bytes, on the process ending by itself or after 20 s. Polling the
    // process with a timeout of 0 keeps a failed start from using up the whole 20 s.
    wait_until([&] { return sink_body_size(&sink) >= bytes || process_wait(&amcast, 0); }, 20000);
    // Both ends are stopped before the login, the body and the call log are read, so the results
    // are taken from a finished run.
    process_stop(&amcast);
    sink_stop(&sink);
    s.login = sink.login;

    // Runs are stopped at slightly different moments, so the body is cut to a common length.
    // substr returns less if the stream was shorter, which the size check in the test makes
    // visible.
    s.bytes = sink.body.substr(0, bytes);
    s.calls = read_file(dir + "/calls.txt");
    return s;
}

TEST(operator_pipeline,
     without_the_file_and_with_an_empty_one_the_calls_login_and_bytes_are_the_same)
{
    // Four seconds of a 16 kbit/s stream.
    const size_t bytes = 8000;
    // Each run is a new process with its own folder and sink, so nothing but the text of
    // amcast.ini differs between them.
    sent without = run_into_sink(nullptr, bytes);
    sent empty = run_into_sink("", bytes);
    sent comments = run_into_sink("; nothing but a comment\n\n# and another\n", bytes);
    // TLS is asked for by tls = yes alone: no is the plain login of a section
    // without it (which names its bit rate as well).
    sent section = run_into_sink("[mount same]\n", bytes);
    sent plain = run_into_sink("[mount same]\ntls = no\n", bytes);
    // The demodulation keys at their defaults keep the channel on the FFT
    // channelizer with the designed squelch: nothing changes.
    sent am = run_into_sink("[mount same]\nmodulation = am\nsquelch = 0\n", bytes);
    // This one is fatal: without a full-length reference stream the comparisons below would mean
    // nothing. The login is printed to show how far the run came.
    ASSERT_EQ(without.bytes.size(), bytes) << without.login;
    EXPECT_NE(without.login.find("ice-audio-info: samplerate=16000;channels=1\r\n"),
              std::string::npos)
        << without.login;
    // rfind with position 0 can match only at the very start, so this checks that the request line
    // opens the login.
    EXPECT_EQ(without.login.rfind("SOURCE /same HTTP/1.0\r\n", 0), 0u) << without.login;
    EXPECT_NE(without.login.find("Authorization: Basic "), std::string::npos) << without.login;
    // Cuts the Host line from its name up to its newline. Each run has a sink of its own, whose
    // port can differ, and that must not count as a difference in the login.
    auto without_host = [](std::string login) {
        size_t at = login.find("Host: ");
        return login.erase(at, login.find('\n', at) - at);
    };
    // Runs without a mount section are held against the run without a file, runs with one against
    // the bare section. Crossing the two groups would fail on the login, since a section adds the
    // bit rate to it.
    const std::pair<const sent*, const sent*> same[] = {
        {&empty, &without}, {&comments, &without}, {&plain, &section}, {&am, &section}};
    for (const auto& [other, before] : same) {
        EXPECT_EQ(without_host(other->login), without_host(before->login));
        size_t at = 0;
        while (at < bytes && other->bytes[at] == before->bytes[at])
            at++;
        // The index stops at the first differing byte, so it equals the full length only when the
        // streams agree throughout; otherwise the failure prints the offset of the difference.
        EXPECT_EQ(at, bytes) << "the MP3 bytes differ from this byte on";
        // The tuner must be driven alike too: none of these files has a device section, so the
        // recorded calls have to match as text.
        EXPECT_EQ(other->calls, before->calls);
    }
    // One decode is enough for this group, as the empty and comment-only runs were compared with
    // the same bytes above. The 16 kbit/s found here is also what makes 8000 bytes four seconds:
    // 16000 / 8 = 2000 bytes a second.
    mp3_decoded d = mp3_decode(without.bytes);
    EXPECT_EQ(d.rate, 16000);
    EXPECT_EQ(d.bitrate_kbps, 16);
}

// A run that ends in start-up: its exit status and standard error.
struct ended {
    // True when the process ended by itself within the time limit, false when the test had to stop
    // it. Check it along with the status, which is filled in either way.
    bool ended;
    int status;
    // The standard error is kept without its event lines, so that tests can compare the remaining
    // text as a whole.
    std::string err, calls;
};

// Unlike run_into_sink this always writes amcast.ini, so an empty ini text means an empty file and
// not a missing one.
ended run_to_exit(const std::string& config, const std::string& ini, const std::string& scenario)
{
    std::string dir = make_temp_dir("amcast-ini-exit");
    write_file(dir + "/config.txt", config);
    write_file(dir + "/amcast.ini", ini);
    child_process amcast = amcast_start(dir, scenario, {"--quiet"});
    ended e;
    // A receiver that accepts a bad file would stream on for good, so the wait is limited to 15 s
    // and the process is then stopped.
    e.ended = process_wait(&amcast, 15000);
    if (!e.ended)
        process_stop(&amcast);
    e.status = amcast.status;
    e.err = without_event_lines(read_file(amcast.err_path));
    // The call log tells whether start-up got as far as opening a dongle before it ended.
    e.calls = read_file(dir + "/calls.txt");
    return e;
}

// Three dongles, with index 0 as ALPHA, 1 as BRAVO-7 and 2 as 42. The last serial looks like a
// number but differs from its index, so mixing up the two would show.
const char* two_serials = "dongles 3\ndongle 0\nserial ALPHA\ndongle 1\nserial BRAVO-7\n"
                          "dongle 2\nserial 42\n";
// Device 0 has index 0 and one channel, on mount a; device 1 has index 1 and no channel. Mount a
// is thus the only one that a mount section can name.
const char* two_devices_port_1 = "2\n0 1 0 120000000 0\n127.0.0.1 1 a 120100000 s p\n"
                                 "1 0 0 130000000 0\n";
// For cases where serials do not matter: the scenario sets none.
const char* two_dongles = "dongles 2\n";

TEST(operator_pipeline, a_device_with_a_serial_opens_the_dongle_that_has_it)
{
    // Both device lines say index 0; their serials choose dongles 2 and 1.
    std::string dir = make_temp_dir("amcast-ini-serial");
    // Neither device has a channel, so the run needs no server; only the choice of dongle is under
    // test.
    write_file(dir + "/config.txt", "2\n0 0 0 120000000 0\n0 0 0 130000000 0\n");
    write_file(dir + "/amcast.ini", "[device 0]\nserial = 42\n[device 1]\nserial = BRAVO-7\n");
    child_process amcast = amcast_start(dir, two_serials, {"--quiet"});
    // The two lines may come in either order, and both must be there before the process is
    // stopped, or the call log could lack one of the opens.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string out = read_file(amcast.out_path);
            return out.find("Device 2 started.\n") != std::string::npos &&
                   out.find("Device 1 started.\n") != std::string::npos;
        },
        15000))
        << read_file(amcast.out_path) << read_file(amcast.err_path);
    process_stop(&amcast);
    std::string calls = read_file(dir + "/calls.txt");
    EXPECT_NE(calls.find("rtlsdr_open index=2 -> 0\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("rtlsdr_open index=1 -> 0\n"), std::string::npos) << calls;
    // Index 0 stands in both device lines, so an open of it would mean that the serial had not
    // replaced the index.
    EXPECT_EQ(calls.find("rtlsdr_open index=0"), std::string::npos) << calls;

    // A serial that is not attached ends start-up naming it and the ones that are.
    ended e = run_to_exit(two_devices_port_1, "[device 1]\nserial = CHARLIE\n", two_serials);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.status, 1);
    // The device count comes first because attached dongles are listed before the serial is looked
    // up. The 2 after the file name is the line of the serial key, counted from 1.
    EXPECT_EQ(e.err, "3 device(s) found.\namcast.ini:2: [device 1] serial: no dongle with serial "
                     "\"CHARLIE\" is attached (attached: \"ALPHA\" \"BRAVO-7\" \"42\")\n");
}

TEST(operator_pipeline, two_devices_on_one_dongle_end_start_up_with_one_line)
{
    // Two dongles with an identical serial, so that a serial alone cannot tell them apart.
    const char* const factory_pair = "dongles 2\ndongle 0\nserial 00000001\ndongle 1\nserial "
                                     "00000001\n";
    struct refusal_case {
        const char* what;
        std::string config, ini;
        const char* scenario;
        std::string err;
    };
    // The first two clashes can be pinned to a serial line of amcast.ini and name it. The last two
    // show only once each device has its dongle, so they name the device lines instead. In the
    // last case device 1 has index 1, but ALPHA moves it to dongle 0, which device 0 already holds
    // by index.
    const refusal_case cases[] = {
        {"one serial for two devices", two_devices_port_1,
         "[device 0]\nserial = ALPHA\n[device 1]\nserial = ALPHA\n", two_serials,
         "3 device(s) found.\namcast.ini:4: [device 1] serial: \"ALPHA\" is the serial of "
         "[device 0] too; each device needs a dongle of its own\n"},
        {"a serial that two attached dongles have", two_devices_port_1,
         "[device 0]\nserial = 00000001\n", factory_pair,
         "2 device(s) found.\namcast.ini:2: [device 0] serial: dongles 0 and 1 both have serial "
         "\"00000001\"; give each its own (rtl_eeprom -s) or leave the serial out\n"},
        {"two device lines with one index",
         "2\n0 1 0 120000000 0\n127.0.0.1 1 a 120100000 s p\n0 0 0 130000000 0\n", "", two_dongles,
         "2 device(s) found.\nDevice lines 0 and 1 of config.txt both come to dongle 0; each "
         "device needs a dongle of its own.\n"},
        {"a serial that names the dongle of another device's index", two_devices_port_1,
         "[device 1]\nserial = ALPHA\n", two_serials,
         "3 device(s) found.\nDevice lines 0 and 1 of config.txt both come to dongle 0; each "
         "device needs a dongle of its own.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ended e = run_to_exit(c.config, c.ini, c.scenario);
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.status, 1);
        // The whole text is compared, so a second message after the first would fail the case as
        // well.
        EXPECT_EQ(e.err, c.err);
    }
}

TEST(operator_pipeline, an_error_in_the_file_ends_start_up_with_its_line)
{
    ended e =
        run_to_exit(two_devices_port_1, "[mount a]\nname = A\n[mount b]\nname = B\n", two_dongles);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "2 device(s) found.\namcast.ini:3: [mount b]: config.txt has no channel on "
                     "this mount\n");
    e = run_to_exit(two_devices_port_1, "[device 0]\nserial = 1\ncolour = red\n", two_dongles);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "2 device(s) found.\namcast.ini:3: [device 0] colour: unknown key\n");
    // The count of devices is printed, yet the log holds no open: the file is refused between
    // listing the dongles and using them.
    EXPECT_EQ(e.calls.find("rtlsdr_open"), std::string::npos) << "no dongle opened";

    // TLS keys are refused before any stream logs in: the server sees nothing.
    source_sink sink;
    // One sink serves all the TLS cases, so the login count checked after the loop covers every
    // run.
    ASSERT_TRUE(sink_start(&sink));
    const struct {
        const char* ini;
        const char* err;
    } tls_cases[] = {
        {"[mount a]\ntls = true\n", "amcast.ini:2: [mount a] tls: \"true\" is not yes or no\n"},
        {"[mount a]\ntls = yes\nca_file = missing.pem\n",
         "amcast.ini:3: [mount a] ca_file: missing.pem cannot be read: No such file or "
         "directory\n"},
        {"[mount a]\ntls = yes\nca_file = config.txt\n",
         "amcast.ini:3: [mount a] ca_file: config.txt holds no PEM certificate\n"},
    };
    for (const auto& c : tls_cases) {
        // The config uses one device while the scenario attaches two dongles, which is why the
        // expected text begins with a count of 2.
        e = run_to_exit(one_channel_config(sink.port, "a", "pw"), c.ini, two_dongles);
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, std::string("2 device(s) found.\n") + c.err);
    }
    sink_stop(&sink);
    EXPECT_EQ(sink.logins, 0);
    EXPECT_EQ(sink.login, "");
}

// Every error of amcast.ini, those that need config.txt's channels or a
// folder of the file system included, ends start-up before any stream logs
// in to a server that would take it: one line, no "opened" before it, no
// source on the server.
TEST(operator_pipeline, every_error_of_the_file_comes_before_the_first_login)
{
    // A real server with the right password is used, so a login that came too early would succeed
    // and leave a mount to be found.
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-ini-first");
    // A plain file in the place of a parent folder makes creating a folder below it fail with "Not
    // a directory".
    write_file(dir + "/a-file", "not a folder\n");
    // The first channel, tower, is valid in every case; only the mount of the second changes. A
    // check made too late, after the first channel had logged in, would therefore show as /tower
    // on the server.
    auto config = [&](const char* mount) {
        return "1\n0 2 300 120000000 0\n127.0.0.1 " + std::to_string(server.port) +
               " tower 120100000 source " + server.source_password + "\n127.0.0.1 " +
               std::to_string(server.port) + " " + mount + " 120105000 source " +
               server.source_password + "\n";
    };
    const struct {
        const char* what;
        const char* mount; // of the second channel
        std::string ini;
        std::string message;
    } cases[] = {
        {"a mount section no channel uses", "ground", "[mount tower]\nname = T\n[mount apron]\n",
         "amcast.ini:3: [mount apron]: config.txt has no channel on this mount\n"},
        {"a recording folder that cannot be made", "ground",
         "[record]\ndir = " + dir + "/a-file/rec\n",
         "amcast.ini:2: [record] dir: " + dir + "/a-file/rec cannot be made: Not a directory\n"},
        {"a status file that cannot be written", "ground",
         "[status]\njson = " + dir + "/no/such/s.json\n",
         "amcast.ini:2: [status] json: " + dir +
             "/no/such/s.json cannot be written: No such file or directory\n"},
        {"a mount that climbs out of the recording folder", "../escape",
         "[record]\ndir = " + dir + "/rec\n",
         "amcast.ini:2: [record] dir: the mount \"../escape\" of device 0, channel 1 cannot be a "
         "folder below " +
             dir + "/rec (it has an empty part, \".\" or \"..\")\n"},
        {"a mount with an empty part", "a//b", "[record]\ndir = " + dir + "/rec\n",
         "amcast.ini:2: [record] dir: the mount \"a//b\" of device 0, channel 1 cannot be a "
         "folder below " +
             dir + "/rec (it has an empty part, \".\" or \"..\")\n"},
        {"a mount that is the recording folder itself", ".", "[record]\ndir = " + dir + "/rec\n",
         "amcast.ini:2: [record] dir: the mount \".\" of device 0, channel 1 cannot be a folder "
         "below " +
             dir + "/rec (it has an empty part, \".\" or \"..\")\n"},
    };
    for (const auto& c : cases) {
        // Each case runs in a new folder, so no file of an earlier case is picked up. The paths
        // inside the ini texts point to the shared outer folder instead.
        std::string run_dir = make_temp_dir("amcast-ini-first-run");
        write_file(run_dir + "/config.txt", config(c.mount));
        write_file(run_dir + "/amcast.ini", c.ini);
        child_process amcast =
            amcast_start(run_dir, "dongles 1\ndongle 0\nnoise 0.5\n", {"--quiet"});
        bool ended_in_time = process_wait(&amcast, 15000);
        if (!ended_in_time)
            process_stop(&amcast);
        std::string err = read_file(amcast.err_path);
        EXPECT_TRUE(ended_in_time) << c.what;
        EXPECT_EQ(amcast.status, 1) << c.what;
        EXPECT_EQ(without_event_lines(err), "1 device(s) found.\n" + c.message) << c.what;
        // An "opened" event would be filtered out of the comparison above, so the events are
        // checked separately and there must be none.
        EXPECT_TRUE(event_texts(err).empty()) << c.what << ": " << err;
        EXPECT_FALSE(icecast_mount_exists(&server, "/tower")) << c.what;
    }
    // Without recording, such a mount is only a name on the server.
    write_file(dir + "/config.txt", config("a//b"));
    // This folder has no amcast.ini, so nothing is recorded and the mount a//b, refused above, no
    // longer stops start-up. Waiting for /tower is enough to show that the receiver got to its
    // logins.
    child_process amcast = amcast_start(dir, "dongles 1\ndongle 0\nnoise 0.5\n", {"--quiet"});
    EXPECT_TRUE(wait_until([&] { return icecast_mount_exists(&server, "/tower"); }, 15000))
        << read_file(amcast.err_path);
    process_stop(&amcast);
    icecast_stop(&server);
}

// The value of "key": in a flat JSON object text (strings or numbers).
std::string json_value(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\":");
    // The marker keeps a missing key apart from a key whose value is an empty string.
    if (at == std::string::npos)
        return "(none)";
    // Skips the key, its two quotes and the colon. For genre that is 5 + 3 = 8 characters, which
    // lands on the first character of the value.
    at += key.size() + 3;
    if (json[at] == '"') {
        size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    // A number has no closing quote, so it runs up to the next comma or to the brace that ends the
    // object.
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// The JSON object of one source in /status-json.xsl, found by its listen URL.
std::string source_object(const std::string& status, const std::string& mount)
{
    // The slash before and the quote after the name match only the end of a URL, so a mount whose
    // name merely begins the same way is not taken. If nothing is found the result is empty, and
    // json_value then gives "(none)" for every key.
    size_t at = status.find("/" + mount + "\"");
    if (at == std::string::npos)
        return "";
    // The nearest braces on either side enclose the object only because a source holds no nested
    // object; the 1 added below keeps the closing brace.
    size_t begin = status.rfind('{', at), end = status.find('}', at);
    return status.substr(begin, end - begin + 1);
}

TEST(operator_pipeline, stream_information_and_format_reach_icecast_and_the_listener)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-ini-icecast");
    // Both channels go to the same server, 100 kHz and 300 kHz above the centre. Only tower gets a
    // section below, so ground shows the defaults beside it.
    write_file(dir + "/config.txt", "1\n0 2 300 120000000 0\n"
                                    "127.0.0.1 " +
                                        std::to_string(server.port) + " tower 120100000 source " +
                                        server.source_password + "\n127.0.0.1 " +
                                        std::to_string(server.port) + " ground 120300000 source " +
                                        server.source_password + "\n");
    write_file(dir + "/amcast.ini", "[mount tower]\n"
                                    "name = Tower 118.1\n"
                                    "description = Tower and ground movements\n"
                                    "genre = ATC\n"
                                    "url = http://example.org/tower\n"
                                    "public = yes\n"
                                    "samplerate = 22050\n"
                                    "bitrate = 24\n");
    child_process amcast =
        amcast_start(dir,
                     "dongles 1\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6\n"
                     "signal 120300000 20 tone 900 0.6\n",
                     {"--quiet"});
    bool up = wait_until(
        [&] {
            return icecast_mount_exists(&server, "/tower") &&
                   icecast_mount_exists(&server, "/ground");
        },
        20000);
    ASSERT_TRUE(up) << read_file(amcast.err_path) << icecast_logs(&server);

    // Icecast's statistics follow a new source a moment later.
    std::string status, stats;
    // Both texts are fetched anew on each poll and the last ones are kept for the checks below.
    // The result of the wait is not tested, as a timeout shows up there with the text itself.
    wait_until(
        [&] {
            icecast_http_get(server.port, "/status-json.xsl", "", 5000, &status);
            // The admin page needs the admin login, while the status page is read without one.
            icecast_http_get(server.port, "/admin/stats", "admin:" + server.admin_password, 5000,
                             &stats);
            return status.find("Tower 118.1") != std::string::npos &&
                   stats.find("<source mount=\"/ground\">") != std::string::npos;
        },
        10000);
    std::string tower = source_object(status, "tower");
    EXPECT_EQ(json_value(tower, "server_name"), "Tower 118.1") << status;
    EXPECT_EQ(json_value(tower, "server_description"), "Tower and ground movements");
    EXPECT_EQ(json_value(tower, "genre"), "ATC");
    EXPECT_EQ(json_value(tower, "server_url"), "http://example.org/tower");
    // The bit rate is part of the audio information here because tower has a section; for ground,
    // without one, it is absent.
    EXPECT_EQ(json_value(tower, "audio_info"), "samplerate=22050;channels=1;bitrate=24");

    // The public flag, and the mount without a section, show in the admin
    // statistics.
    size_t tower_stats = stats.find("<source mount=\"/tower\">");
    size_t ground_stats = stats.find("<source mount=\"/ground\">");
    ASSERT_NE(tower_stats, std::string::npos) << stats;
    ASSERT_NE(ground_stats, std::string::npos) << stats;
    // Each part is cut from its own source tag to the next closing tag, so that a value of one
    // mount cannot satisfy a check on the other.
    std::string t_stats =
        stats.substr(tower_stats, stats.find("</source>", tower_stats) - tower_stats);
    std::string g_stats =
        stats.substr(ground_stats, stats.find("</source>", ground_stats) - ground_stats);
    EXPECT_NE(t_stats.find("<public>1</public>"), std::string::npos) << t_stats;
    EXPECT_NE(g_stats.find("<audio_info>samplerate=16000;channels=1</audio_info>"),
              std::string::npos)
        << g_stats;
    EXPECT_NE(g_stats.find("<public>0</public>"), std::string::npos) << g_stats;

    // The mounts are listened to one after the other, 3 s each, while the receiver still runs;
    // both processes are stopped before the results are judged.
    mp3_decoded t = mp3_decode(icecast_listen(server.port, "/tower", 3000));
    mp3_decoded g = mp3_decode(icecast_listen(server.port, "/ground", 3000));
    process_stop(&amcast);
    icecast_stop(&server);
    // An MPEG-2 Layer III frame holds 576 samples, about 26 ms at 22050 Hz, so 3 s give well over
    // 100 frames. More than 20 is a low bar that only ensures there is something to judge the
    // format by.
    ASSERT_GT(t.frames, 20);
    EXPECT_EQ(t.rate, 22050);
    // 22050 Hz is one of the MPEG-2 sampling rates, so a samplerate set in the section also
    // decides the version found in the frame headers.
    EXPECT_EQ(t.mpeg_version, 2);
    EXPECT_EQ(t.bitrate_kbps, 24);
    EXPECT_TRUE(t.constant_bitrate);
    EXPECT_EQ(t.channels, 1);
    ASSERT_GT(g.frames, 20);
    // Ground keeps 16000 Hz and 16 kbit/s, so the settings in tower's section do not leak into a
    // channel of the same device.
    EXPECT_EQ(g.rate, 16000);
    EXPECT_EQ(g.bitrate_kbps, 16);
}

} // namespace
