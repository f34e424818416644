// channel bank end to end: the real binary on the simulated dongle with
// amcast.ini's modulation, width, squelch and channels, a real icecast2, and
// what a listener hears decoded from the MP3.
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

double rms(const std::vector<float>& pcm)
{
    double sum = 0;
    for (float v : pcm)
        sum += static_cast<double>(v) * v;
    return pcm.empty() ? 0 : std::sqrt(sum / static_cast<double>(pcm.size()));
}

// The largest sample after the first second: a stream begins with the 48
// start samples of 0.5, which Icecast's burst on connect gives a new listener.
double peak_after_start(const std::vector<float>& pcm)
{
    double most = 0;
    for (size_t i = 16000; i < pcm.size(); i++)
        most = std::max(most, std::fabs(static_cast<double>(pcm[i])));
    return most;
}

// The amplitude (RMS) of a tone over the whole of what was heard.
double tone(const mp3_decoded& d, double hz)
{
    return tone_amplitude(d.samples, 0, d.samples.size(), hz);
}

// The analogue de-emphasis curve the README states: 750 us, 0 dB at 1 kHz.
double deemphasis_db(double hz)
{
    const double w = 2.0 * M_PI * hz * 750e-6, w1 = 2.0 * M_PI * 1000.0 * 750e-6;
    return -10.0 * std::log10((1.0 + w * w) / (1.0 + w1 * w1));
}

// One channel of a test's plan: its mount, frequency and amcast.ini lines.
struct planned_channel {
    std::string mount;
    int frequency;
    std::string ini; // the [mount] section's lines, empty for none
};

// The device lines of config.txt for one dongle at centre with the plan's channels.
std::string device_config(const icecast_server& server, int index, int centre,
                          const std::vector<planned_channel>& plan)
{
    std::ostringstream s;
    s << index << ' ' << plan.size() << " 300 " << centre << " 0\n";
    for (const auto& c : plan)
        s << "127.0.0.1 " << server.port << ' ' << c.mount << ' ' << c.frequency << " source "
          << server.source_password << '\n';
    return s.str();
}

std::string mount_sections(const std::vector<planned_channel>& plan)
{
    std::string s;
    for (const auto& c : plan)
        if (!c.ini.empty())
            s += "[mount " + c.mount + "]\n" + c.ini;
    return s;
}

struct bank_run {
    icecast_server server;
    std::string dir;
    child_process amcast;

    bool start_server()
    {
        return icecast_start(&server);
    }
    void start(const std::string& config, const std::string& ini, const std::string& scenario)
    {
        dir = make_temp_dir("amcast-bank");
        write_file(dir + "/config.txt", config);
        write_file(dir + "/amcast.ini", ini);
        amcast = amcast_start(dir, scenario, {"--quiet"});
    }
    // One dongle at 120 MHz with the plan's channels and their sections.
    void start_one_dongle(const std::vector<planned_channel>& plan, const std::string& scenario)
    {
        start("1\n" + device_config(server, 0, 120000000, plan), mount_sections(plan), scenario);
    }
    // Once every mount is listed and settle_s more have passed, what each
    // mount's listener hears in ms; a mount that gave no audio fails the test.
    std::map<std::string, mp3_decoded> heard(const std::vector<planned_channel>& plan, int settle_s,
                                             int ms)
    {
        std::map<std::string, mp3_decoded> got;
        if (!mounts_exist(plan, 20000)) {
            ADD_FAILURE() << "the mounts are not all listed\n" << output();
            return got;
        }
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        got = listen(plan, ms);
        for (const auto& c : plan)
            if (got[c.mount].frames <= 50)
                ADD_FAILURE() << c.mount << " gave no audio\n" << output();
        return got;
    }
    bool mounts_exist(const std::vector<planned_channel>& plan, int timeout_ms)
    {
        return wait_until(
            [&] {
                for (const auto& c : plan)
                    if (!icecast_mount_exists(&server, "/" + c.mount))
                        return false;
                return true;
            },
            timeout_ms);
    }
    std::map<std::string, mp3_decoded> listen(const std::vector<planned_channel>& plan, int ms)
    {
        std::vector<std::string> mounts;
        for (const auto& c : plan)
            mounts.push_back(c.mount);
        return listen_decoded(server.port, mounts, ms);
    }
    std::string output() const
    {
        return read_file(amcast.out_path) + read_file(amcast.err_path);
    }
    ~bank_run()
    {
        process_stop(&amcast);
        icecast_stop(&server);
    }
};

// The frequency, to 0.25 Hz, at which a tone near hz is strongest.
double strongest_near(const mp3_decoded& d, double hz, double span)
{
    double best = hz, best_amplitude = -1;
    for (double f = hz - span; f <= hz + span; f += 0.25) {
        const double a = tone(d, f);
        if (a > best_amplitude) {
            best_amplitude = a;
            best = f;
        }
    }
    return best;
}

} // namespace

// NFM tones at +-2.5 kHz deviation, on frequencies off every grid, on two
// dongles served by two workers: each decodes to its own frequency, clean,
// at its level on the de-emphasis curve; a channel of noise alone stays shut.
TEST(channel_bank_audio, nfm_tones_decode_clean_on_the_deemphasis_curve)
{
    bank_run run;
    ASSERT_TRUE(run.start_server());
    const std::string nfm = "modulation = nfm\n";
    const std::vector<planned_channel> first = {{"tone1000", 120203117, nfm},
                                                {"tone500", 120503117, nfm}};
    const std::vector<planned_channel> second = {{"tone2500", 129703117, nfm},
                                                 {"noise", 130403117, nfm}};
    std::vector<planned_channel> plan = first;
    plan.insert(plan.end(), second.begin(), second.end());
    const std::string config = "2\n" + device_config(run.server, 0, 120000000, first) +
                               device_config(run.server, 1, 130000000, second);
    const std::string scenario = "dongles 2\n"
                                 "dongle 0\nnoise 0.5\n"
                                 "signal 120203117 40 tone 1000 1 fm 2500\n"
                                 "signal 120503117 40 tone 500 1 fm 2500\n"
                                 "dongle 1\nnoise 0.5\n"
                                 "signal 129703117 40 tone 2500 1 fm 2500\n";
    run.start(config, "[loop]\nworkers = 2\n" + mount_sections(plan), scenario);
    auto heard = run.heard(plan, 2, 8000);
    ASSERT_FALSE(HasFailure());

    const mp3_decoded& at_1k = heard["tone1000"];
    const double found = strongest_near(at_1k, 1000.0, 30.0);
    EXPECT_NEAR(found, 1000.0, 10.0);
    const double a1k = tone(at_1k, 1000.0);
    // The signal-to-noise ratio past the stream's start (the burst on connect
    // begins with the start samples and the squelch's opening).
    const std::vector<float> settled(
        at_1k.samples.begin() + std::min<size_t>(32000, at_1k.samples.size()), at_1k.samples.end());
    const double a1k_settled = tone_amplitude(settled, 0, settled.size(), 1000.0);
    const double total = rms(settled);
    const double snr_db =
        10.0 * std::log10(a1k_settled * a1k_settled / (total * total - a1k_settled * a1k_settled));
    EXPECT_GE(snr_db, 30.0);
    const double a500 = tone(heard["tone500"], 500.0), a2500 = tone(heard["tone2500"], 2500.0);
    EXPECT_NEAR(db(a500 / a1k), deemphasis_db(500.0), 2.0);
    EXPECT_NEAR(db(a2500 / a1k), deemphasis_db(2500.0), 2.0);
    EXPECT_LT(peak_after_start(heard["noise"].samples), 1e-3);
    std::printf("NFM: 1 kHz found at %.2f Hz, SNR %.1f dB, 1 kHz at %.3f RMS; 500 Hz %+.2f dB "
                "(curve %+.2f), 2500 Hz %+.2f dB (curve %+.2f)\n",
                found, snr_db, a1k, db(a500 / a1k), deemphasis_db(500.0), db(a2500 / a1k),
                deemphasis_db(2500.0));
}

// Sixty seconds of noise alone on an NFM channel: nothing is heard.
TEST(channel_bank_audio, nfm_squelch_stays_shut_on_a_minute_of_noise)
{
    bank_run run;
    ASSERT_TRUE(run.start_server());
    const std::vector<planned_channel> plan = {{"hiss", 120412500, "modulation = nfm\n"}};
    run.start_one_dongle(plan, "dongles 1\ndongle 0\nnoise 0.5\n");
    auto heard = run.heard(plan, 0, 61000);
    const mp3_decoded& d = heard["hiss"];
    // 60 s at 16 kHz, with room for the listener's start.
    ASSERT_GT(d.samples.size(), 60u * 16000u) << run.output();
    EXPECT_LT(peak_after_start(d.samples), 1e-3);
}

// An AM channel on the 8.33 kHz raster off the FFT channelizer's grid (centre
// + 341,667 Hz) with two tones of one depth, and a neighbour 8.33 kHz above,
// 30 dB stronger, with a tone of its own. Through the bank (width 6000) both
// tones come out level and the neighbour's tone 50 dB down; the same channel
// through the FFT channelizer is printed beside it for the README.
TEST(channel_bank_audio, an_off_grid_am_channel_keeps_both_sidebands_and_its_neighbour_out)
{
    bank_run run;
    ASSERT_TRUE(run.start_server());
    const std::vector<planned_channel> plan = {{"bank833", 120341667, "width = 6000\n"},
                                               {"fft833", 120341667, ""}};
    const std::string scenario = "dongles 1\ndongle 0\nnoise 0.5\n"
                                 "signal 120341667 1.5 tone 700 0.4\n"
                                 "signal 120341667 1.5 tone 2500 0.4\n"
                                 "signal 120350000 94.87 tone 1300 0.25\n";
    run.start_one_dongle(plan, scenario);
    auto heard = run.heard(plan, 2, 8000);
    ASSERT_FALSE(HasFailure());
    double levels[2][3];
    for (int p = 0; p < 2; p++) {
        const mp3_decoded& d = heard[plan[p].mount];
        levels[p][0] = tone(d, 700.0);
        levels[p][1] = tone(d, 2500.0);
        levels[p][2] = tone(d, 1300.0);
    }
    EXPECT_NEAR(db(levels[0][1] / levels[0][0]), 0.0, 1.5);
    EXPECT_LT(db(levels[0][2] / levels[0][0]), -50.0);
    std::printf("8.33 kHz raster, centre + 341667 Hz: bank (width 6000): 2500 Hz against 700 Hz "
                "%+.2f dB, neighbour's tone %.1f dB; FFT channelizer: %+.2f dB, %.1f dB\n",
                db(levels[0][1] / levels[0][0]), db(levels[0][2] / levels[0][0]),
                db(levels[1][1] / levels[1][0]), db(levels[1][2] / levels[1][0]));
}

// A keyed carrier about 12 dB above its channel's floor, and one about 26 dB
// above, each heard on three mounts of squelch 0, +10 and -3 at the same
// frequency; and a carrier about 8 dB above its floor. The squelch level
// moves the thresholds both ways: +10 keeps the 12 dB carrier out and lets the
// 26 dB one in, -3 lets in the 8 dB carrier that 0 keeps out.
TEST(channel_bank_audio, squelch_levels_open_and_close_on_either_side_of_a_carrier)
{
    bank_run run;
    ASSERT_TRUE(run.start_server());
    // With noise 0.5 the FFT channelizer's floor settles near 53 while the
    // carriers are off (envelope units: 1665 for a carrier of amplitude 1), so
    // amplitudes 0.131, 0.66 and 0.078 stand about 12, 26 and 8 dB above it.
    const std::vector<planned_channel> plan = {{"weak0", 120100000, ""},
                                               {"weak10", 120100000, "squelch = 10\n"},
                                               {"strong10", 120300000, "squelch = +10\n"},
                                               {"faint0", 120500000, ""},
                                               {"faint_3", 120500000, "squelch = -3\n"}};
    const std::string scenario = "dongles 1\ndongle 0\nnoise 0.5\n"
                                 "signal 120100000 0.131 tone 1000 0.5 key 2 2 1\n"
                                 "signal 120300000 0.66 tone 1000 0.5 key 2 2 1\n"
                                 "signal 120500000 0.078 tone 1000 0.5 key 2 2 1\n";
    run.start_one_dongle(plan, scenario);
    auto heard = run.heard(plan, 3, 9000);
    ASSERT_FALSE(HasFailure());
    std::map<std::string, double> level;
    for (const auto& c : plan)
        level[c.mount] = tone(heard[c.mount], 1000.0);
    EXPECT_GT(level["weak0"], 0.01);
    EXPECT_LT(level["weak10"], 1e-4);
    EXPECT_GT(level["strong10"], 0.01);
    EXPECT_LT(level["faint0"], 1e-4);
    EXPECT_GT(level["faint_3"], 0.01);
}

// Thirty-two channels on one dongle, sixteen on the FFT channelizer and
// sixteen on the bank (AM and NFM), each with a tone of its own (carriers of
// amplitude 3, so that the 32 together stay within the dongle's 8 bits): every
// mount plays its own tone, 20 dB above any other's; and the status screen, in
// a real terminal, gives the dongle four bands of eight channels.
TEST(channel_bank_audio, thirty_two_channels_each_stream_their_own_tone_in_four_bands)
{
    bank_run run;
    ASSERT_TRUE(run.start_server());
    std::vector<planned_channel> plan;
    std::ostringstream scenario;
    scenario << "dongles 1\ndongle 0\nnoise 0.5\n";
    std::vector<double> tones;
    for (int k = 0; k < 32; k++) {
        char mount[16];
        std::snprintf(mount, sizeof mount, "ch%02d", k);
        const int frequency = 119225000 + 50000 * k;
        const bool bank = k % 2 == 1, nfm = k % 4 == 3;
        plan.push_back({mount, frequency,
                        !bank ? std::string()
                        : nfm ? "modulation = nfm\n"
                              : "width = 6000\n"});
        tones.push_back(400.0 + 70.0 * k);
        scenario << "signal " << frequency << " 3 tone " << tones.back()
                 << (nfm ? " 1 fm 2500\n" : " 0.6\n");
    }
    const std::string config = "1\n" + device_config(run.server, 0, 120000000, plan);
    const std::string ini = "[device 0]\nchannels = 32\n" + mount_sections(plan);

    // The receiver runs in a terminal tall enough for its four bands.
    run.dir = make_temp_dir("amcast-bank32");
    write_file(run.dir + "/config.txt", config);
    write_file(run.dir + "/amcast.ini", ini);
    write_file(run.dir + "/scenario.txt", scenario.str());
    tmux_session terminal;
    ASSERT_TRUE(tmux_start(
        &terminal, tmux_socket_name("amcast-bank32"), 100, 72, {AMCAST_BINARY}, run.dir,
        {"LD_PRELOAD=" AMCAST_SIM_LIBRARY, "AMCAST_SIM_SCENARIO=" + run.dir + "/scenario.txt",
         "AMCAST_SIM_CALLS=" + run.dir + "/calls.txt", "ASAN_OPTIONS=verify_asan_link_order=0"}));
    struct stop_terminal {
        tmux_session* session;
        ~stop_terminal()
        {
            tmux_stop(session);
        }
    } stopper{&terminal};
    std::vector<std::string> screen;
    const bool bands = tmux_wait_screen(
        terminal,
        [](const std::vector<std::string>& s) {
            return s.size() >= 69 && s[1].rfind(" 119.225  ", 0) == 0 &&
                   s[18].rfind(" 119.625  ", 0) == 0 && s[35].rfind(" 120.025  ", 0) == 0 &&
                   s[52].rfind(" 120.425  ", 0) == 0 && s[16] == std::string(79, '-') &&
                   s[50] == std::string(79, '-') && s[55].size() == 80 && s[62].size() == 80;
        },
        20000, &screen);
    EXPECT_TRUE(bands) << tmux_screen_text(screen);

    auto heard = run.heard(plan, 2, 6000);
    ASSERT_FALSE(HasFailure()) << tmux_screen_text(tmux_capture(terminal));
    for (int k = 0; k < 32; k++) {
        const mp3_decoded& d = heard[plan[k].mount];
        SCOPED_TRACE(plan[k].mount);
        const double own = tone(d, tones[k]);
        EXPECT_GT(own, 0.01);
        for (int j = 0; j < 32; j++) {
            if (j != k) {
                EXPECT_LT(db(tone(d, tones[j]) / own), -20.0) << "the tone of " << plan[j].mount;
            }
        }
    }
}
