// the installed examples end to end: contrib/config.txt.example and
// contrib/amcast.ini.example as a user copies them to /etc/amcast, run by the
// real binary on two dongles that both carry the factory serial, against a
// real icecast2. Only what this machine must differ in is rewritten: the
// server's port and source password, and the two folders the package makes
// for the amcast user (/run/amcast, /var/lib/amcast), here under a temporary
// folder. Any other path the examples name is left as it is, so one that a
// fresh install does not have fails start-up here too.
#include "icecast.h"
#include "mp3.h"
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(examples, stream_as_copied_on_two_dongles_of_one_serial)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    const std::string dir = make_temp_dir("amcast-examples");
    const std::string run = dir + "/run/amcast", state = dir + "/var/lib/amcast";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(state);

    std::string config = read_file(AMCAST_SOURCE_DIR "/contrib/config.txt.example");
    std::string ini = read_file(AMCAST_SOURCE_DIR "/contrib/amcast.ini.example");
    ASSERT_NE(config.find(" 8000 "), std::string::npos);
    config = replaced(config, " 8000 ", " " + std::to_string(server.port) + " ");
    config = replaced(config, " hackme", " " + server.source_password);
    ini = replaced(ini, "/run/amcast/", run + "/");
    ini = replaced(ini, "/var/lib/amcast/", state + "/");
    write_file(dir + "/config.txt", config);
    write_file(dir + "/amcast.ini", ini);

    // Two identical dongles, a carrier on the example's tower and company-1.
    child_process amcast = amcast_start(dir,
                                        "dongles 2\n"
                                        "dongle 0\nserial 00000001\nnoise 0.6\n"
                                        "signal 118800000 24 tone 600 0.8\n"
                                        "dongle 1\nserial 00000001\nnoise 0.6\n"
                                        "signal 130798800 20 tone 700 0.8\n",
                                        {"--quiet"});
    const char* mounts[] = {"tower", "ground", "approach", "atis", "company-1", "company-2"};
    bool all_up = wait_until(
        [&] {
            for (const char* m : mounts)
                if (!icecast_mount_exists(&server, std::string("/") + m))
                    return false;
            return true;
        },
        30000);
    std::map<std::string, mp3_decoded> heard;
    if (all_up)
        heard = listen_decoded(server.port, {"tower", "company-1"}, 3000);
    bool written = wait_until(
        [&] {
            return std::filesystem::exists(run + "/status.json") &&
                   std::filesystem::exists(state + "/fftw.wisdom") &&
                   std::filesystem::exists(state + "/recordings/tower");
        },
        10000);
    const bool running = !process_wait(&amcast, 0);
    process_stop(&amcast);
    icecast_stop(&server);
    const std::string err = read_file(amcast.err_path);
    ASSERT_TRUE(all_up) << err;
    EXPECT_TRUE(running) << err;
    EXPECT_TRUE(written) << err;

    // The example's tower is 22050 Hz at 16 kbit/s; company-1 has no section.
    EXPECT_GT(heard["tower"].frames, 0) << err;
    EXPECT_EQ(heard["tower"].rate, 22050);
    EXPECT_EQ(heard["tower"].bitrate_kbps, 16);
    EXPECT_TRUE(mp3_has_stream_format(heard["company-1"]));
    EXPECT_GT(tone_amplitude(heard["company-1"].samples, 0, heard["company-1"].samples.size(), 700),
              0.05);

    // Nothing but the streams' openings was told.
    for (const std::string& line : event_texts(err))
        EXPECT_NE(line.find(" opened"), std::string::npos) << line;
    EXPECT_NE(read_file(run + "/status.json").find("\"mount\":\"tower\""), std::string::npos);
}

} // namespace
