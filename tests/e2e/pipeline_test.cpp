// The whole receiver end to end: the real binary on the simulated dongle,
// a real icecast2 on loopback, and what a listener receives decoded to PCM.
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "source_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double rms(const std::vector<float>& pcm, size_t from, size_t count)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < from + count && i < pcm.size(); i++, n++)
        sum += static_cast<double>(pcm[i]) * pcm[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

struct channel_plan {
    const char* mount;
    int dongle;
    int frequency;
    double tone_hz; // 0: nothing but noise on the channel
    bool keyed;
};

// Two dongles. On dongle 0, two channels 5 kHz apart with different tones, a
// channel with nothing on it and a keyed one; on dongle 1 a channel at the same
// offset from its centre as dongle 0's first, with a tone of its own.
const channel_plan plan[] = {
    {"alpha", 0, 120100000, 400, false}, {"bravo", 0, 120105000, 1100, false},
    {"quiet", 0, 120300000, 0, false},   {"keyed", 0, 120500000, 700, true},
    {"echo", 1, 130100000, 1700, false},
};
const int centre[] = {120000000, 130000000};
const int gain[] = {496, 280};

std::string config_for(const icecast_server& server)
{
    std::ostringstream s;
    s << "2\n";
    for (int d = 0; d < 2; d++) {
        int count = 0;
        for (const auto& c : plan)
            count += c.dongle == d;
        s << d << ' ' << count << ' ' << gain[d] << ' ' << centre[d] << " 0\n";
        for (const auto& c : plan)
            if (c.dongle == d)
                s << "127.0.0.1 " << server.port << ' ' << c.mount << ' ' << c.frequency
                  << " source " << server.source_password << '\n';
    }
    return s.str();
}

std::string scenario(const std::string& dongle0_extra = "")
{
    std::ostringstream s;
    s << "dongles 2\n";
    for (int d = 0; d < 2; d++) {
        s << "dongle " << d << "\nnoise 0.5\n";
        if (d == 0)
            s << dongle0_extra;
        for (const auto& c : plan)
            if (c.dongle == d && c.tone_hz > 0)
                s << "signal " << c.frequency << " 20 tone " << c.tone_hz << " 0.6"
                  << (c.keyed ? " key 1.5 2.5 0.5" : "") << '\n';
    }
    return s.str();
}

struct receiver_run {
    icecast_server server;
    std::string dir;
    child_process amcast;

    bool start(const std::string& scn, const std::vector<std::string>& args = {"--quiet"})
    {
        if (!icecast_start(&server))
            return false;
        dir = make_temp_dir("amcast-pipeline");
        write_file(dir + "/config.txt", config_for(server));
        amcast = amcast_start(dir, scn, args);
        return true;
    }
    bool all_mounts_exist(int timeout_ms)
    {
        return wait_until(
            [&] {
                for (const auto& c : plan)
                    if (!icecast_mount_exists(&server, std::string("/") + c.mount))
                        return false;
                return true;
            },
            timeout_ms);
    }
    ~receiver_run()
    {
        process_stop(&amcast);
        icecast_stop(&server);
    }
};

// Listens to every mount at once for the same stretch of time.
std::map<std::string, mp3_decoded> listen_all(int port, int ms)
{
    std::vector<std::string> mounts;
    for (const auto& c : plan)
        mounts.push_back(c.mount);
    return listen_decoded(port, mounts, ms);
}

TEST(pipeline, every_channel_streams_its_own_audio_and_nothing_else)
{
    receiver_run run;
    ASSERT_TRUE(run.start(scenario()));
    ASSERT_TRUE(run.all_mounts_exist(20000)) << read_file(run.amcast.out_path);
    // Let the squelches and floors settle past the first blocks.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto decoded = listen_all(run.server.port, 9000);

    for (const auto& c : plan) {
        const mp3_decoded& d = decoded[c.mount];
        SCOPED_TRACE(c.mount);
        ASSERT_GT(d.frames, 100);
        EXPECT_TRUE(mp3_has_stream_format(d));
    }

    // Windows of 100 ms after the first second of what the listener got
    // (Icecast's burst on connect replays older audio first).
    const size_t window = 1600;
    auto windows_of = [&](const mp3_decoded& d) { return d.samples.size() / window; };
    const double tones[] = {400, 1100, 700, 1700};

    for (const auto& c : plan) {
        const mp3_decoded& d = decoded[c.mount];
        SCOPED_TRACE(c.mount);
        if (c.tone_hz == 0) {
            // Nothing on the channel: the squelch never opens. The burst a
            // listener gets on connecting starts with the stream's first
            // block, whose 48 carried samples of 0.5 sound once.
            size_t loud = 0;
            for (size_t w = 3; w < windows_of(d); w++)
                loud += rms(d.samples, w * window, window) > 0.002;
            EXPECT_EQ(loud, 0u) << "windows with sound on an empty channel";
            continue;
        }
        // Over the windows where the channel sounds, its own tone dominates
        // every other test tone, the neighbour 5 kHz away included.
        size_t sounding = 0, own_wins = 0;
        for (size_t w = 10; w < windows_of(d); w++) {
            if (rms(d.samples, w * window, window) < 0.02)
                continue;
            sounding++;
            double own = tone_amplitude(d.samples, w * window, window, c.tone_hz);
            bool wins = true;
            for (double other : tones)
                if (other != c.tone_hz &&
                    tone_amplitude(d.samples, w * window, window, other) * 10 > own)
                    wins = false;
            own_wins += wins;
        }
        ASSERT_GT(sounding, 10u);
        EXPECT_GE(own_wins, sounding * 9 / 10) << "of " << sounding << " sounding windows";
        if (!c.keyed) {
            EXPECT_GE(sounding, (windows_of(d) - 10) * 9 / 10)
                << "a steady carrier sounds throughout";
            continue;
        }
        // Keyed 1.5 s on, 2.5 s off: runs of sound and of silence alternate,
        // each as long as the keying (give or take the squelch's hold).
        std::vector<int> state;
        for (size_t w = 0; w < windows_of(d); w++) {
            double r = rms(d.samples, w * window, window);
            state.push_back(r > 0.02 ? 1 : r < 0.002 ? 0 : -1);
        }
        int opened = 0, closed = 0;
        for (size_t w = 1; w < state.size(); w++) {
            opened += state[w - 1] == 0 && state[w] == 1;
            closed += state[w - 1] == 1 && state[w] == 0;
        }
        EXPECT_GE(opened, 1);
        EXPECT_GE(closed, 1);
        size_t longest_silence = 0, run_length = 0;
        for (int s : state) {
            run_length = s == 0 ? run_length + 1 : 0;
            longest_silence = std::max(longest_silence, run_length);
        }
        EXPECT_GE(longest_silence, 18u) << "2.5 s off should be silent";
        EXPECT_LE(longest_silence, 27u) << "the squelch must open again on keying";
    }

    // Each dongle was tuned as configured: its rate, centre, manual gain,
    // automatic gain off and a read of 20 buffers of 320,000 bytes.
    std::string calls = read_file(run.dir + "/calls.txt");
    for (int d = 0; d < 2; d++) {
        std::string dn = " dongle=" + std::to_string(d);
        std::vector<std::string> expected = {
            "rtlsdr_open index=" + std::to_string(d) + " -> 0",
            "rtlsdr_set_sample_rate" + dn + " rate=2560000",
            "rtlsdr_set_center_freq" + dn + " freq=" + std::to_string(centre[d]),
            "rtlsdr_set_tuner_gain_mode" + dn + " manual=1",
            "rtlsdr_set_tuner_gain" + dn + " gain=" + std::to_string(gain[d]),
            "rtlsdr_set_agc_mode" + dn + " on=0",
            "rtlsdr_reset_buffer" + dn,
            "rtlsdr_read_async" + dn + " buf_num=6 buf_len=320000"};
        size_t at = 0;
        for (const auto& line : expected) {
            size_t found = calls.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << " in order, in:\n" << calls;
            at = found + line.size();
        }
    }
}

TEST(pipeline, a_dongle_whose_stream_ends_leaves_the_other_streaming)
{
    receiver_run run;
    // Dongle 0 stops after 3 s of samples.
    ASSERT_TRUE(run.start(scenario("end_after 48\n")));
    ASSERT_TRUE(run.all_mounts_exist(20000));
    ASSERT_TRUE(wait_until(
        [&] {
            return has_event(read_file(run.amcast.err_path),
                             "dongle 0 (serial 00000001) lost: its stream ended");
        },
        15000))
        << read_file(run.amcast.err_path);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Dongle 1's channel goes on with its tone; dongle 0's channels send nothing new.
    std::string echo = icecast_listen(run.server.port, "/echo", 4000);
    mp3_decoded d = mp3_decode(echo);
    ASSERT_GT(d.frames, 100);
    size_t tail = d.samples.size() > 16000 ? d.samples.size() - 16000 : 0;
    EXPECT_GT(tone_amplitude(d.samples, tail, 16000, 1700), 0.05);
    EXPECT_TRUE(process_wait(&run.amcast, 0) == false) << "the receiver must keep running";
}

TEST(pipeline, an_icecast_restart_brings_every_mount_back)
{
    receiver_run run;
    ASSERT_TRUE(run.start(scenario()));
    ASSERT_TRUE(run.all_mounts_exist(20000));
    icecast_stop(&run.server);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(icecast_start(&run.server));
    // The next send on each dead connection tears it down; the next scan,
    // at most 10 s later, opens it again.
    EXPECT_TRUE(run.all_mounts_exist(25000));
    mp3_decoded d = mp3_decode(icecast_listen(run.server.port, "/alpha", 3000));
    EXPECT_GT(d.frames, 50);
    EXPECT_FALSE(process_wait(&run.amcast, 0));
}

} // namespace

namespace {

// Every mount's bytes from its login on, as the receiver sent them, kept by a
// sink of its own.
struct sent_bytes {
    std::vector<std::unique_ptr<source_sink>> sinks;
    child_process amcast;
};

// Three dongles of two channels, each on a sink of its own: the receiver run
// with amcast.ini text ini for seconds of streaming after every login, then
// stopped; each mount's bytes.
std::vector<std::string> bytes_with(const std::string& dir, const std::string& ini, int seconds)
{
    sent_bytes run;
    std::ostringstream config;
    config << "3\n";
    for (int d = 0; d < 3; d++) {
        const int middle = 120000000 + 10000000 * d;
        config << d << " 2 280 " << middle << " 0\n";
        for (int c = 0; c < 2; c++) {
            run.sinks.push_back(std::make_unique<source_sink>());
            if (!sink_start(run.sinks.back().get()))
                return {};
            config << "127.0.0.1 " << run.sinks.back()->port << " d" << d << "c" << c << ' '
                   << middle + 100000 + 300000 * c << " source pw\n";
        }
    }
    write_file(dir + "/config.txt", config.str());
    write_file(dir + "/amcast.ini", ini);
    std::ostringstream scenario;
    scenario << "dongles 3\n";
    for (int d = 0; d < 3; d++) {
        const int middle = 120000000 + 10000000 * d;
        scenario << "dongle " << d << "\nnoise 2\n";
        for (int c = 0; c < 2; c++)
            scenario << "signal " << middle + 100000 + 300000 * c << ' ' << 10 + 5 * d << " tone "
                     << 300 + 200 * c + 100 * d << " 0.6 key 1 0.5\n";
    }
    run.amcast = amcast_start(dir, scenario.str(), {"--quiet"});
    bool logged_in = wait_until(
        [&] {
            for (auto& sink : run.sinks)
                if (sink_body_size(sink.get()) == 0)
                    return false;
            return true;
        },
        20000);
    if (logged_in)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    process_stop(&run.amcast);
    std::vector<std::string> bodies;
    for (auto& sink : run.sinks) {
        sink_stop(sink.get());
        std::lock_guard<std::mutex> g(sink->lock);
        bodies.push_back(sink->body);
    }
    return bodies;
}

TEST(pipeline, every_mount_sends_the_same_bytes_with_one_worker_and_with_one_per_dongle)
{
    // The one FFT plan of both runs: the first measures and keeps it in the
    // wisdom file, the second takes it from there.
    std::string dir = make_temp_dir("amcast-workers");
    const std::string fft = "[fft]\nwisdom = " + dir + "/fftw.wisdom\n";
    const std::vector<std::string> one = bytes_with(dir, fft + "[loop]\nworkers = 1\n", 6);
    const std::vector<std::string> three = bytes_with(dir, fft + "[loop]\nworkers = 3\n", 6);
    ASSERT_EQ(one.size(), 6u);
    ASSERT_EQ(three.size(), 6u);
    for (size_t m = 0; m < one.size(); m++) {
        SCOPED_TRACE(m);
        // Both streams from their first block; compared as far as both went.
        const size_t both = std::min(one[m].size(), three[m].size());
        EXPECT_GT(both, 8000u) << one[m].size() << " and " << three[m].size() << " bytes";
        EXPECT_TRUE(one[m].compare(0, both, three[m], 0, both) == 0)
            << "first difference at "
            << std::mismatch(one[m].begin(), one[m].begin() + static_cast<long>(both),
                             three[m].begin())
                       .first -
                   one[m].begin();
    }
    EXPECT_NE(one[0].substr(0, 4000), one[2].substr(0, 4000)); // the dongles differ
}

} // namespace
