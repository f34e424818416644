// mixed feeds end to end: the real binary on two simulated dongles streams a
// [mix NAME] of channels on both beside their own mounts, decoded at the
// listener: each tone in its own windows at its own level, loud channels
// together never clipped, a lost dongle or a fast clock never stopping or
// shifting the mix past its bound (nor its raw audio over UDP), and a
// channel of stream = no mixed and recorded without a connection of its own.
#include "faults.h"
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "udp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr int decoded_rate = 16000;
constexpr int frame_samples = decoded_rate / 20; // 50 ms frames for the tone measures

// A two-dongle config.txt: tower (and ground when asked) on dongle 0,
// approach on dongle 1, every channel on the server.
std::string two_dongles(const icecast_server& server, bool ground)
{
    const std::string login = " source " + server.source_password + "\n";
    const std::string host = "127.0.0.1 " + std::to_string(server.port);
    return "2\n0 " + std::string(ground ? "2" : "1") + " 300 120000000 0\n" + host +
           " tower 120100000" + login + (ground ? host + " ground 120300000" + login : "") +
           "1 1 300 130000000 0\n" + host + " approach 130100000" + login;
}

// A tone's RMS amplitude in each 50 ms frame of a decoded stream.
std::vector<double> tone_frames(const mp3_decoded& d, double hz)
{
    std::vector<double> out;
    for (size_t at = 0; at + frame_samples <= d.samples.size(); at += frame_samples)
        out.push_back(tone_amplitude(d.samples, at, frame_samples, hz));
    return out;
}

// The tone's level while it is on: the median of the frames above half its
// loudest (its on windows), in dB of full scale; -200 when never on.
double on_level_db(const std::vector<double>& frames)
{
    const double most = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
    std::vector<double> on;
    for (double f : frames)
        if (f > most / 2)
            on.push_back(f);
    if (on.empty() || most <= 0)
        return -200;
    std::nth_element(on.begin(), on.begin() + on.size() / 2, on.end());
    return 20 * std::log10(on[on.size() / 2]);
}

struct mix_run {
    icecast_server server;
    std::string dir;
    child_process amcast;
    bool start(bool ground, const std::string& scenario, const std::string& ini,
               const std::vector<std::string>& mounts)
    {
        if (!icecast_start(&server))
            return false;
        dir = make_temp_dir("amcast-mix");
        write_file(dir + "/config.txt", two_dongles(server, ground));
        write_file(dir + "/amcast.ini", ini);
        amcast = amcast_start(dir, scenario, {"--quiet"});
        return wait_until(
            [&] {
                for (const std::string& m : mounts)
                    if (!icecast_mount_exists(&server, "/" + m))
                        return false;
                return true;
            },
            30000);
    }
    std::string err()
    {
        return read_file(amcast.err_path);
    }
    ~mix_run()
    {
        process_stop(&amcast);
        icecast_stop(&server);
    }
};

// Tower's 600 Hz and approach's 1000 Hz keyed in turn, two seconds each: the
// mix carries each in its own windows at its own mount's level.
TEST(mix, carries_each_channel_in_its_own_windows_at_its_own_level)
{
    mix_run run;
    ASSERT_TRUE(
        run.start(false,
                  "dongles 2\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6 key 2 2\n"
                  "dongle 1\nnoise 0.5\nsignal 130100000 20 tone 1000 0.6 key 2 2 2\n",
                  "[mix both]\nchannels = tower, approach\nname = Tower and approach\n",
                  {"tower", "approach", "both"}))
        << run.err();
    std::map<std::string, mp3_decoded> heard =
        listen_decoded(run.server.port, {"tower", "approach", "both"}, 12000);
    const std::string err = run.err();
    EXPECT_TRUE(
        has_event(err, "stream /both on 127.0.0.1:" + std::to_string(run.server.port) + " opened"))
        << err;
    for (const char* m : {"tower", "approach", "both"}) {
        ASSERT_GT(heard[m].frames, 200) << m;
        EXPECT_TRUE(mp3_has_stream_format(heard[m])) << m;
    }
    const std::vector<double> mix_600 = tone_frames(heard["both"], 600);
    const std::vector<double> mix_1000 = tone_frames(heard["both"], 1000);
    const double own_600_db = on_level_db(tone_frames(heard["tower"], 600));
    const double own_1000_db = on_level_db(tone_frames(heard["approach"], 1000));
    EXPECT_NEAR(on_level_db(mix_600), own_600_db, 1.0);
    EXPECT_NEAR(on_level_db(mix_1000), own_1000_db, 1.0);
    // Each in its own windows: the frames where both are on are the
    // squelches' hang at the changes only.
    const double on_600 = std::pow(10, on_level_db(mix_600) / 20) / 2;
    const double on_1000 = std::pow(10, on_level_db(mix_1000) / 20) / 2;
    int only_600 = 0, only_1000 = 0, both = 0;
    for (size_t f = 0; f < mix_600.size() && f < mix_1000.size(); f++) {
        const bool a = mix_600[f] > on_600, b = mix_1000[f] > on_1000;
        only_600 += a && !b;
        only_1000 += b && !a;
        both += a && b;
    }
    EXPECT_GT(only_600, 40);
    EXPECT_GT(only_1000, 40);
    EXPECT_LT(both, (only_600 + only_1000) / 6);
}

// Three loud channels at once (each AM channel's audio peaks at 0.4 of full
// scale, so three are needed to pass it): no decoded sample is clipped, the
// limiter acted, every tone is there.
TEST(mix, loud_channels_together_are_limited_never_clipped)
{
    mix_run run;
    const std::string dir_json = "/status.json";
    ASSERT_TRUE(run.start(true,
                          "dongles 2\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 1\n"
                          "signal 120300000 20 tone 800 1\n"
                          "dongle 1\nnoise 0.5\nsignal 130100000 20 tone 1000 1\n",
                          "[mix all]\nchannels = tower, ground, approach\n[status]\njson = " +
                              std::string("status.json") + "\n",
                          {"tower", "ground", "approach", "all"}))
        << run.err();
    std::map<std::string, mp3_decoded> heard = listen_decoded(run.server.port, {"all"}, 8000);
    const mp3_decoded& d = heard["all"];
    ASSERT_GT(d.frames, 150);
    float peak = 0;
    // The first frames are the encoder's start and Icecast's burst.
    for (size_t i = decoded_rate; i < d.samples.size(); i++)
        peak = std::max(peak, std::fabs(d.samples[i]));
    EXPECT_LT(peak, 0.999f);
    EXPECT_GT(peak, 0.7f);
    for (double hz : {600.0, 800.0, 1000.0})
        EXPECT_GT(tone_amplitude(d.samples, decoded_rate, d.samples.size() - decoded_rate, hz),
                  0.15)
            << hz;
    std::string json;
    ASSERT_TRUE(wait_until(
        [&] {
            json = read_file(run.dir + "/status.json");
            return json.find("\"mixes\":[") != std::string::npos;
        },
        5000));
    EXPECT_NE(
        json.find("{\"mount\":\"all\",\"server\":\"127.0.0.1:" + std::to_string(run.server.port) +
                  "\",\"channels\":[\"tower\",\"ground\",\"approach\"],\"stream\":\"up\""),
        std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"limited_blocks\":0,"), std::string::npos) << json;
}

// Dongle 1 pulled out: the mix goes on at its bit rate with tower's tone,
// never waiting for approach, and tower's own mount too.
TEST(mix, a_lost_dongle_never_stops_the_mix)
{
    mix_run run;
    udp_listener udp;
    ASSERT_TRUE(udp_listen(&udp));
    ASSERT_TRUE(run.start(false,
                          "dongles 2\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6\n"
                          "dongle 1\nnoise 0.5\nsignal 130100000 20 tone 1000 0.6\nunplug 3\n",
                          "[mix both]\nchannels = tower, approach\nudp = 127.0.0.1:" +
                              std::to_string(udp.port) + "\n",
                          {"tower", "both"}))
        << run.err();
    ASSERT_TRUE(wait_until([&] { return has_event(run.err(), "dongle lost"); }, 15000))
        << run.err();
    const long long before = icecast_source_bytes(&run.server, "/both");
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, mp3_decoded> heard =
        listen_decoded(run.server.port, {"both", "tower"}, 8000);
    const long long after = icecast_source_bytes(&run.server, "/both");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(before, 0);
    EXPECT_GE(static_cast<double>(after - before) / seconds, 1950.0)
        << after - before << " bytes in " << seconds << " s";
    const mp3_decoded& d = heard["both"];
    ASSERT_GT(d.frames, 150);
    // The last 4 s: Icecast's burst at the start holds audio from before the loss.
    const size_t last = 4 * decoded_rate;
    ASSERT_GT(d.samples.size(), last);
    EXPECT_GT(tone_amplitude(d.samples, d.samples.size() - last, last, 600), 0.1);
    EXPECT_LT(tone_amplitude(d.samples, d.samples.size() - last, last, 1000), 0.01);
    EXPECT_GT(heard["tower"].frames, 150);

    // The mix's raw audio goes on too: a datagram of 1000 samples every
    // 125 ms (the socket has kept them all since the start), its last 3 s
    // with tower's tone and without approach's.
    const std::vector<std::string> datagrams = udp_receive(&udp, 500);
    ASSERT_GE(datagrams.size(), 8u * 10);
    std::vector<float> pcm;
    for (size_t n = datagrams.size() - 24; n < datagrams.size(); n++) {
        const std::string& g = datagrams[n];
        ASSERT_EQ(g.size(), 2000u);
        for (size_t i = 0; i < g.size(); i += 2)
            pcm.push_back(static_cast<int16_t>(static_cast<uint8_t>(g[i]) |
                                               static_cast<uint8_t>(g[i + 1]) << 8) /
                          32768.0f);
    }
    // 8000 samples a second, where the measure counts 16000: its 2 hz is hz.
    EXPECT_GT(tone_amplitude(pcm, 0, pcm.size(), 600 * 2.0), 0.1);
    EXPECT_LT(tone_amplitude(pcm, 0, pcm.size(), 1000 * 2.0), 0.01);
}

// The onsets (in seconds of the decoded stream) of a tone keyed in pulses:
// the first 50 ms frame of each run of frames above half its level.
std::vector<double> onsets(const std::vector<double>& frames)
{
    const double most = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
    std::vector<double> at;
    for (size_t f = 1; f < frames.size(); f++)
        if (frames[f] > most / 2 && frames[f - 1] <= most / 2)
            at.push_back(static_cast<double>(f) * frame_samples / decoded_rate);
    return at;
}

// Dongle 1's clock 2000 ppm fast for 100 s: 200 ms of drift, the blocks
// slipped by 50 ppm in 67 minutes. Both channels keyed at the same moments
// of the air: in the mix their onsets stay within the join's bound of each
// other at the end of the run, and the surplus blocks were slipped.
TEST(mix, a_fast_dongle_stays_within_the_bound_of_the_other)
{
    mix_run run;
    ASSERT_TRUE(run.start(false,
                          "dongles 2\ndongle 0\nnoise 0.5\n"
                          "signal 120100000 20 tone 600 0.6 key 0.5 1.5 1\n"
                          "dongle 1\nnoise 0.5\nppm 2000\n"
                          "signal 130100000 20 tone 1000 0.6 key 0.5 1.5 1\n",
                          "[mix both]\nchannels = tower, approach\n[status]\njson = status.json\n",
                          {"tower", "approach", "both"}))
        << run.err();
    std::this_thread::sleep_for(std::chrono::seconds(85));
    std::map<std::string, mp3_decoded> heard = listen_decoded(run.server.port, {"both"}, 15000);
    const std::string json = read_file(run.dir + "/status.json");
    const std::vector<double> a = onsets(tone_frames(heard["both"], 600));
    const std::vector<double> b = onsets(tone_frames(heard["both"], 1000));
    ASSERT_GE(a.size(), 5u);
    ASSERT_GE(b.size(), 5u);
    double worst = 0;
    for (double t : a) {
        double nearest = 1e9;
        for (double u : b)
            nearest = std::min(nearest, std::fabs(u - t));
        worst = std::max(worst, nearest);
    }
    RecordProperty("worst_onset_gap_ms", static_cast<int>(worst * 1000));
    std::printf("onsets: worst gap %.0f ms; %s\n", worst * 1000, json.c_str());
    // The bound, and one 50 ms frame of measure.
    EXPECT_LE(worst, 0.250 + 0.050) << json;
    EXPECT_NE(json.find("\"slipped\":[0,"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"slipped\":[0,0]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"dropped\":[0,0]"), std::string::npos) << json;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The file of this hour of a mount's recording.
std::string this_hour(const std::string& rec, const std::string& mount)
{
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char name[32];
    std::strftime(name, sizeof name, "/%Y-%m-%d/%H.mp3", &utc);
    return rec + "/" + mount + name;
}

// tower of stream = no: no source on /tower ever, its tone in the mix, and
// both it and the mix recorded. Approach is NFM, on its dongle's channel
// bank: a mix takes channels of either path.
TEST(mix, a_channel_of_stream_no_has_no_connection_yet_is_mixed_and_recorded)
{
    mix_run run;
    ASSERT_TRUE(run.start(false,
                          "dongles 2\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6\n"
                          "dongle 1\nnoise 0.5\nsignal 130100000 40 tone 1000 1 fm 2500 key 1 1\n",
                          "[mount tower]\nstream = no\n[mount approach]\nmodulation = nfm\n"
                          "[mix both]\nchannels = tower, approach\n"
                          "[record]\ndir = rec\n[status]\njson = status.json\n",
                          {"approach", "both"}))
        << run.err();
    std::map<std::string, mp3_decoded> heard = listen_decoded(run.server.port, {"both"}, 6000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(icecast_mount_exists(&run.server, "/tower"));
    const std::string err = run.err();
    EXPECT_FALSE(has_event(err, "/tower")) << err;
    const mp3_decoded& d = heard["both"];
    ASSERT_GT(d.frames, 100);
    EXPECT_GT(tone_amplitude(d.samples, decoded_rate, d.samples.size() - decoded_rate, 600), 0.1);
    EXPECT_GT(tone_amplitude(d.samples, decoded_rate, d.samples.size() - decoded_rate, 1000), 0.05)
        << tone_amplitude(d.samples, decoded_rate, d.samples.size() - decoded_rate, 1000);
    const std::string rec = run.dir + "/rec";
    ASSERT_TRUE(exists(this_hour(rec, "tower"))) << this_hour(rec, "tower");
    ASSERT_TRUE(exists(this_hour(rec, "both")));
    const mp3_decoded tower = mp3_decode(read_file(this_hour(rec, "tower")));
    ASSERT_GT(tower.frames, 100);
    EXPECT_GT(tone_amplitude(tower.samples, decoded_rate, tower.samples.size() - decoded_rate, 600),
              0.1);
    EXPECT_GT(mp3_decode(read_file(this_hour(rec, "both"))).frames, 100);
    const std::string json = read_file(run.dir + "/status.json");
    EXPECT_NE(json.find("\"mount\":\"tower\""), std::string::npos);
    EXPECT_NE(json.find("\"stream\":\"off\",\"reason\":\"stream = no\""), std::string::npos)
        << json;
}

// The mix's server stops reading: the mix is torn down by the stall bound
// like any stream and opened again once the server reads, while the
// channels' own mounts go on. Tower (stream = no) is first, so the mix goes
// to its server, a proxy; approach streams to the server itself.
TEST(mix, a_stalled_mix_server_costs_only_the_mix)
{
    // Small socket buffers, so that the stalled connection fills within seconds.
    if (!namespaced_run(240000))
        return;
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    stall_proxy proxy(server.port);
    const std::string dir = make_temp_dir("amcast-mix-stall");
    const std::string login = " source " + server.source_password + "\n";
    write_file(dir + "/config.txt",
               "2\n0 1 300 120000000 0\n127.0.0.1 " + std::to_string(proxy.port) +
                   " tower 120100000" + login + "1 1 300 130000000 0\n127.0.0.1 " +
                   std::to_string(server.port) + " approach 130100000" + login);
    write_file(dir + "/amcast.ini",
               "[mount tower]\nstream = no\n[mix both]\nchannels = tower, approach\n"
               "[status]\njson = status.json\n");
    child_process amcast =
        amcast_start(dir,
                     "dongles 2\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6\n"
                     "dongle 1\nnoise 0.5\nsignal 130100000 20 tone 1000 0.6\n",
                     {"--quiet"});
    ASSERT_TRUE(wait_until(
        [&] {
            return icecast_mount_exists(&server, "/both") &&
                   icecast_mount_exists(&server, "/approach");
        },
        30000))
        << read_file(amcast.err_path);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    proxy.stalled = true;
    const auto stalled = std::chrono::steady_clock::now();
    const long long approach_before = icecast_source_bytes(&server, "/approach");
    const std::string down =
        "stream /both on 127.0.0.1:" + std::to_string(proxy.port) + " down: backlog over the bound";
    EXPECT_TRUE(wait_until([&] { return has_event(read_file(amcast.err_path), down); }, 60000))
        << read_file(amcast.err_path) << read_file(dir + "/status.json");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
    const long long approach_after = icecast_source_bytes(&server, "/approach");
    std::printf("mix torn down %.1f s after its server stopped reading\n", seconds);
    EXPECT_GT(seconds, 18.0);
    EXPECT_LT(seconds, 40.0);
    // Approach went on at its bit rate: its bytes at the server lag at most
    // its socket's and the server's 4 kB buffers.
    EXPECT_GE(static_cast<double>(approach_after - approach_before), 1950.0 * seconds - 8192)
        << seconds << " s";
    proxy.stalled = false;
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<std::string> t = event_texts(read_file(amcast.err_path));
            return std::count(t.begin(), t.end(),
                              "stream /both on 127.0.0.1:" + std::to_string(proxy.port) +
                                  " opened") >= 2;
        },
        30000))
        << read_file(amcast.err_path);
    EXPECT_FALSE(process_wait(&amcast, 0));
    process_stop(&amcast);
    proxy.stop();
    icecast_stop(&server);
}

// A bad [mix NAME] ends start-up with one line naming the file, line and
// key, before any stream logs in.
TEST(mix, a_bad_mix_ends_start_up_before_any_login)
{
    icecast_server server;
    server.port = free_port();
    const struct {
        const char* ini;
        const char* line;
    } cases[] = {
        {"[mix both]\nchannels = tower, apron\n",
         "amcast.ini:2: [mix both] channels: apron is no mountpoint of config.txt\n"},
        {"[mix both]\nchannels = tower\n",
         "amcast.ini:2: [mix both] channels: a mix needs at least two channels (one alone has "
         "its own mount)\n"},
        {"; the mix\n[mix approach]\nchannels = tower, approach\n",
         "amcast.ini:3: [mix approach] channels: the mix goes to 127.0.0.1:PORT (its first "
         "channel's server), where config.txt has a channel on /approach\n"},
        {"[mix both]\nname = x\n",
         "amcast.ini:1: [mix both]: needs channels = A, B, ... (the mountpoints it carries)\n"},
    };
    for (const auto& c : cases) {
        const std::string dir = make_temp_dir("amcast-mix-bad");
        write_file(dir + "/config.txt", two_dongles(server, false));
        write_file(dir + "/amcast.ini", c.ini);
        child_process amcast = amcast_start(dir, "dongles 2\n", {"--quiet"});
        ASSERT_TRUE(process_wait(&amcast, 20000)) << c.ini;
        EXPECT_EQ(amcast.status, 1) << c.ini;
        std::string line = c.line;
        const size_t port_at = line.find("PORT");
        if (port_at != std::string::npos)
            line.replace(port_at, 4, std::to_string(server.port));
        const std::string err = read_file(amcast.err_path);
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(read_file(dir + "/calls.txt").find("rtlsdr_open"), std::string::npos) << c.ini;
    }
}

} // namespace
