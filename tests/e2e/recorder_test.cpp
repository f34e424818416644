// recordings end to end: the real binary on the simulated dongle records
// every mount while it streams; the files hold what a listener received, old
// days go, and a disk that fills stops the recording, never the stream.
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "source_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const char* two_tones = "dongles 1\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6\n"
                        "signal 120300000 20 tone 900 0.6 key 1 1\n";

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every recording of a mount, oldest hour first (a run may cross an hour),
// left out the day folders the test made itself.
std::string recording_of(const std::string& dir, const std::string& mount)
{
    std::vector<std::string> paths;
    std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 7200; t <= now; t += 3600) {
        std::tm utc;
        gmtime_r(&t, &utc);
        char name[32];
        std::strftime(name, sizeof name, "/%Y-%m-%d/%H.mp3", &utc);
        std::string path = dir + "/" + mount + name;
        if (exists(path))
            paths.push_back(path);
    }
    std::string all;
    for (const auto& p : paths)
        all += read_file(p);
    return all;
}

TEST(recorder, every_mount_is_kept_hourly_as_the_listener_received_it_and_old_days_go)
{
    if (!localhost_resolves())
        GTEST_SKIP() << localhost_skip_reason;
    // bravo streams over TLS: the recording is the same MP3 bytes either way.
    icecast_server server;
    server.tls = true;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-record");
    std::string rec = dir + "/rec";
    // Days of an earlier run: two older than keep_days (one with a file the
    // recorder did not make, which stays), one within it.
    std::time_t now = std::time(nullptr);
    std::tm utc;
    std::time_t yesterday_t = now - 86400;
    gmtime_r(&yesterday_t, &utc);
    char yesterday[16];
    std::strftime(yesterday, sizeof yesterday, "%Y-%m-%d", &utc);
    for (const std::string& f :
         {rec + "/alpha/2000-01-01/05.mp3", rec + "/alpha/2000-01-01/notes.txt",
          rec + "/bravo/2000-01-02/07.mp3", rec + "/bravo/" + yesterday + "/23.mp3"}) {
        std::string folder = f.substr(0, f.rfind('/'));
        std::string mount_folder = folder.substr(0, folder.rfind('/'));
        mkdir(rec.c_str(), 0755);
        mkdir(mount_folder.c_str(), 0755);
        mkdir(folder.c_str(), 0755);
        write_file(f, "old");
    }
    write_file(dir + "/config.txt", "1\n0 2 300 120000000 0\n127.0.0.1 " +
                                        std::to_string(server.port) + " alpha 120100000 source " +
                                        server.source_password + "\nlocalhost " +
                                        std::to_string(server.tls_port) +
                                        " bravo 120300000 source " + server.source_password + "\n");
    write_file(dir + "/amcast.ini", "[record]\ndir = " + rec +
                                        "\nkeep_days = 1\n[mount bravo]\ntls = yes\nca_file = " +
                                        server.tls_certificate() + "\n");
    child_process amcast = amcast_start(dir, two_tones, {"--quiet"});
    ASSERT_TRUE(wait_until(
        [&] {
            return icecast_mount_exists(&server, "/alpha") &&
                   icecast_mount_exists(&server, "/bravo");
        },
        20000))
        << read_file(amcast.err_path);
    std::string heard_alpha, heard_bravo;
    std::thread other([&] { heard_bravo = icecast_listen(server.port, "/bravo", 5000); });
    heard_alpha = icecast_listen(server.port, "/alpha", 5000);
    other.join();
    // The writer takes what is queued within 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string err = read_file(amcast.err_path);
    process_stop(&amcast);
    icecast_stop(&server);

    EXPECT_EQ(without_event_lines(err), "1 device(s) found.\n");
    for (const auto& [mount, heard] :
         {std::pair<std::string, std::string>{"alpha", heard_alpha}, {"bravo", heard_bravo}}) {
        SCOPED_TRACE(mount);
        std::string recorded = recording_of(rec, mount);
        ASSERT_GT(heard.size(), 6000u);
        // The listener's bytes, past the first frames of Icecast's burst, are
        // one stretch of the recording.
        EXPECT_NE(recorded.find(heard.substr(1000)), std::string::npos)
            << heard.size() << " heard, " << recorded.size() << " recorded";
        mp3_decoded d = mp3_decode(recorded);
        EXPECT_GT(d.frames, 100);
        EXPECT_EQ(d.rate, 16000);
        EXPECT_EQ(d.bitrate_kbps, 16);
        EXPECT_TRUE(d.constant_bitrate);
    }
    EXPECT_FALSE(exists(rec + "/alpha/2000-01-01/05.mp3"));
    EXPECT_TRUE(exists(rec + "/alpha/2000-01-01/notes.txt"));
    EXPECT_FALSE(exists(rec + "/bravo/2000-01-02"));
    EXPECT_TRUE(exists(rec + "/bravo/" + yesterday + "/23.mp3"));
}

// One mount on two servers (two channels, two tones): each stream has a
// folder of its own, named with its server, holding what its listener heard.
TEST(recorder, one_mount_on_two_servers_records_into_a_folder_per_server)
{
    icecast_server first, second;
    ASSERT_TRUE(icecast_start(&first));
    ASSERT_TRUE(icecast_start(&second));
    std::string dir = make_temp_dir("amcast-record");
    std::string rec = dir + "/rec";
    write_file(dir + "/config.txt", "1\n0 2 300 120000000 0\n127.0.0.1 " +
                                        std::to_string(first.port) + " tower 120100000 source " +
                                        first.source_password + "\n127.0.0.1 " +
                                        std::to_string(second.port) + " tower 120300000 source " +
                                        second.source_password + "\n");
    write_file(dir + "/amcast.ini", "[record]\ndir = " + rec + "\n");
    child_process amcast = amcast_start(dir, two_tones, {"--quiet"});
    ASSERT_TRUE(wait_until(
        [&] {
            return icecast_mount_exists(&first, "/tower") &&
                   icecast_mount_exists(&second, "/tower");
        },
        20000))
        << read_file(amcast.err_path);
    std::string heard_first, heard_second;
    std::thread other([&] { heard_second = icecast_listen(second.port, "/tower", 5000); });
    heard_first = icecast_listen(first.port, "/tower", 5000);
    other.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    process_stop(&amcast);
    icecast_stop(&first);
    icecast_stop(&second);

    EXPECT_FALSE(exists(rec + "/tower"));
    for (const auto& [server, heard] :
         {std::pair<const icecast_server*, std::string>{&first, heard_first},
          {&second, heard_second}}) {
        std::string folder = "tower@127.0.0.1:" + std::to_string(server->port);
        SCOPED_TRACE(folder);
        std::string recorded = recording_of(rec, folder);
        ASSERT_GT(heard.size(), 6000u);
        EXPECT_NE(recorded.find(heard.substr(1000)), std::string::npos)
            << heard.size() << " heard, " << recorded.size() << " recorded";
    }
    EXPECT_NE(heard_first.substr(1000, 2000), heard_second.substr(1000, 2000));
}

TEST(recorder, a_full_disk_stops_the_recording_once_and_the_stream_loses_no_byte)
{
    std::string dir = make_temp_dir("amcast-record-full");
    std::string rec = dir + "/rec";
    mkdir(rec.c_str(), 0755);
    // Three pages: a few seconds of one 16 kbit/s mount.
    if (mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=12k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    source_sink sink;
    ASSERT_TRUE(sink_start(&sink));
    write_file(dir + "/config.txt", "1\n0 1 300 120000000 0\n127.0.0.1 " +
                                        std::to_string(sink.port) + " alpha 120100000 source pw\n");
    write_file(dir + "/amcast.ini", "[record]\ndir = " + rec + "\n");
    child_process amcast = amcast_start(dir, two_tones, {"--quiet"});
    // 24 kB at 2 kB/s: twice what the disk holds.
    bool sent = wait_until([&] { return sink_body_size(&sink) >= 24000; }, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string err = read_file(amcast.err_path);
    process_stop(&amcast);
    sink_stop(&sink);
    std::string recorded = recording_of(rec, "alpha");
    umount(rec.c_str());
    ASSERT_TRUE(sent) << err;

    // One login, every byte a whole frame of the one stream.
    EXPECT_EQ(sink.logins, 2) << "an empty probe, then the stream";
    mp3_decoded d = mp3_decode(sink.body);
    EXPECT_EQ(static_cast<size_t>(d.frames), sink.body.size() / 72) << "72-byte frames";
    // What was recorded before the disk filled is the stream's beginning.
    ASSERT_GT(recorded.size(), 4000u);
    EXPECT_LT(recorded.size(), 12289u);
    EXPECT_EQ(sink.body.compare(0, recorded.size(), recorded), 0);
    // Told once, on standard error.
    const std::string told = "Recording to " + rec + " stopped: No space left on device";
    size_t at = err.find(told);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(told, at + 1), std::string::npos) << err;
}

// With [record] dir, start-up says once what the recordings will take: the
// mounts by bit rate, a day's bytes, keep_days' worth, the folder's free
// space (the machine's own, so only its start is compared). On standard
// output, after the files are read and before the devices start.
TEST(recorder, start_up_tells_the_disk_budget_once)
{
    struct budget_case {
        const char* what;
        std::string ini;         // after [record] dir
        std::string told_begins; // "" for no line at all
    };
    const budget_case cases[] = {
        {"two mounts for 14 days", "keep_days = 14\n",
         "Recording 2 mounts at 16 kbit/s: 346 MB a day, 4.84 GB for keep_days = 14 (5.18 GB with "
         "today's); "},
        {"kept for ever, one mount at 32 kbit/s", "[mount b]\nbitrate = 32\n",
         "Recording 2 mounts (1 at 16 kbit/s, 1 at 32 kbit/s): 518 MB a day, and nothing is "
         "removed (no keep_days); "},
        {"nothing recorded", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir("amcast-record-budget");
        const std::string rec = dir + "/rec";
        write_file(dir + "/config.txt", "1\n0 2 300 120000000 0\n127.0.0.1 9 a 120100000 s p\n"
                                        "127.0.0.1 9 b 120300000 s p\n");
        if (!c.told_begins.empty())
            write_file(dir + "/amcast.ini", "[record]\ndir = " + rec + "\n" + c.ini);
        child_process amcast = amcast_start(dir, two_tones, {"--quiet"});
        const bool started = wait_until(
            [&] {
                return read_file(amcast.out_path).find("Device 0 started.\n") != std::string::npos;
            },
            20000);
        process_stop(&amcast);
        std::string out = read_file(amcast.out_path);
        ASSERT_TRUE(started) << out << read_file(amcast.err_path);
        const size_t at = out.find("Recording ");
        if (c.told_begins.empty()) {
            EXPECT_EQ(at, std::string::npos) << out;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) + 1 - at);
        EXPECT_EQ(line.rfind(c.told_begins + rec + " has ", 0), 0u) << line;
        EXPECT_NE(line.find(" free"), std::string::npos) << line;
        EXPECT_EQ(out.find("Recording ", at + 1), std::string::npos) << out;
        EXPECT_LT(out.find("Starting devices\n"), at) << out;
        EXPECT_LT(at, out.find("Device 0 started.\n")) << out;
    }
}

} // namespace
