// SoapySDR devices end to end: the real binary with the project's simulated
// SoapySDR device (a module loaded through SOAPY_SDR_PLUGIN_PATH, no system
// module), beside the simulated dongle, against a real icecast2 or a source
// sink, and what a listener hears decoded from the MP3.
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "source_sink.h"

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

// The environment that gives the receiver the simulated SoapySDR device and
// nothing else of SoapySDR's: its module's folder, and an empty root so that
// no module installed on the machine loads.
std::vector<std::string> soapy_env(const std::string& dir)
{
    const std::string root = dir + "/soapy-root";
    write_file(dir + "/soapy-root/.keep", "");
    return {"SOAPY_SDR_PLUGIN_PATH=" AMCAST_SOAPY_MODULE_DIR, "SOAPY_SDR_ROOT=" + root,
            "AMCAST_SOAPY_CALLS=" + dir + "/soapy-calls.txt"};
}

struct tone_channel {
    std::string mount;
    int frequency;
    double tone_hz;
};

// A device line of config.txt (index, its channels, gain 280 = 28.0 dB, centre).
std::string device_lines(int port, const std::string& password, int index, int centre,
                         const std::vector<tone_channel>& channels)
{
    std::ostringstream s;
    s << index << ' ' << channels.size() << " 280 " << centre << " 0\n";
    for (const auto& c : channels)
        s << "127.0.0.1 " << port << ' ' << c.mount << ' ' << c.frequency << " source " << password
          << '\n';
    return s.str();
}

// A scenario's signal lines: each channel's carrier at level, AM by its tone at 50 %.
std::string signal_lines(const std::vector<tone_channel>& channels, int level)
{
    std::ostringstream s;
    for (const auto& c : channels)
        s << "signal " << c.frequency << ' ' << level << " tone " << c.tone_hz << " 0.5\n";
    return s.str();
}

// The frequency, to 0.25 Hz, at which a tone near hz is strongest.
double strongest_near(const std::vector<float>& pcm, double hz, double span)
{
    double best = hz, best_amplitude = -1;
    for (double f = hz - span; f <= hz + span; f += 0.25) {
        const double a = tone_amplitude(pcm, 0, pcm.size(), f);
        if (a > best_amplitude) {
            best_amplitude = a;
            best = f;
        }
    }
    return best;
}

// The tone's power over the rest of what was heard, in dB, past the first
// two seconds (the burst on connect begins with the start samples and the
// squelch's opening).
double snr_db(const std::vector<float>& pcm, double hz)
{
    const size_t from = std::min<size_t>(32000, pcm.size());
    const std::vector<float> settled(pcm.begin() + static_cast<long>(from), pcm.end());
    double sum = 0;
    for (float v : settled)
        sum += static_cast<double>(v) * v;
    const double total = settled.empty() ? 0 : sum / static_cast<double>(settled.size());
    const double a = tone_amplitude(settled, 0, settled.size(), hz);
    return 10.0 * std::log10(a * a / std::max(total - a * a, 1e-20));
}

struct soapy_run {
    icecast_server server;
    std::string dir;
    child_process amcast;

    void start(const std::string& config, const std::string& ini, const std::string& scenario,
               const std::vector<std::string>& args = {"--quiet"})
    {
        dir = make_temp_dir("amcast-soapy");
        write_file(dir + "/config.txt", config);
        // @DIR@ in amcast.ini stands for the run's folder.
        std::string text = ini;
        for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@"))
            text.replace(at, 5, dir);
        write_file(dir + "/amcast.ini", text);
        amcast = amcast_start(dir, scenario, args, soapy_env(dir));
    }
    std::string output() const
    {
        return read_file(amcast.out_path) + read_file(amcast.err_path);
    }
    bool mounts_listed(const std::vector<tone_channel>& channels, int timeout_ms)
    {
        return wait_until(
            [&] {
                for (const auto& c : channels)
                    if (!icecast_mount_exists(&server, "/" + c.mount))
                        return false;
                return true;
            },
            timeout_ms);
    }
    ~soapy_run()
    {
        process_stop(&amcast);
        icecast_stop(&server);
    }
};

} // namespace

// A 6 Msps device read in CS16, a 2.5 Msps one read in CF32 and one at a
// rate off the bank's 4000 Hz steps (resampled), their channels spread over
// each band (near both edges), and a dongle's bank channel as the reference: every mount plays its
// own tone at its own frequency, as clean as the dongle's; the devices were tuned with the
// section's rate, the line's centre and gain (overall, or stage by stage).
TEST(soapy_device, devices_at_their_own_rates_stream_each_mount_its_own_tone)
{
    soapy_run run;
    ASSERT_TRUE(icecast_start(&run.server));
    const std::vector<tone_channel> wide = {{"w_low", 122600000, 430},
                                            {"w_mid", 124912500, 770},
                                            {"w_high", 125508330, 1130},
                                            {"w_edge", 127990000, 1710}};
    const std::vector<tone_channel> airspy = {
        {"a_low", 128760000, 530}, {"a_mid", 130100000, 910}, {"a_high", 131240000, 1370}};
    const std::vector<tone_channel> odd = {{"o_low", 133950000, 610}, {"o_high", 136150000, 1250}};
    const std::vector<tone_channel> dongle = {{"dongle", 120341667, 650}};
    const int port = run.server.port;
    const std::string& pw = run.server.source_password;
    const std::string config = "4\n" + device_lines(port, pw, 0, 120000000, dongle) +
                               device_lines(port, pw, 0, 125000000, wide) +
                               device_lines(port, pw, 0, 130000000, airspy) +
                               device_lines(port, pw, 0, 135000000, odd);
    const std::string ini = "[device 1]\n"
                            "soapy = driver=amcastsim,serial=WIDE\n"
                            "rate = 6000000\n"
                            "[device 2]\n"
                            "soapy = driver=amcastsim,serial=MINI\n"
                            "rate = 2500000\n"
                            "gain_elements = LNA=12,MIX=6\n"
                            "[device 3]\n"
                            "soapy = driver=amcastsim,serial=ODD\n"
                            "rate = 2400100\n"
                            "[mount dongle]\n"
                            "width = 6000\n"
                            "[status]\n"
                            "json = @DIR@/status.json\n";
    const std::string scenario =
        "dongles 1\ndongle 0\nnoise 2\n" + signal_lines(dongle, 20) +
        "soapy_devices 3\n"
        "soapy_device 0\nserial WIDE\nnative CS16\n"
        "rates 3000000 6000000 10000000\nnoise 2\n" +
        signal_lines(wide, 20) +
        "soapy_device 1\nserial MINI\nnative CF32\n"
        "rates 2500000 10000000\nnoise 2\n" +
        signal_lines(airspy, 20) +
        "soapy_device 2\nserial ODD\nrate_range 1000000 20000000\nnoise 2\n" +
        signal_lines(odd, 20);
    run.start(config, ini, scenario);
    std::vector<tone_channel> all = dongle;
    all.insert(all.end(), wide.begin(), wide.end());
    all.insert(all.end(), airspy.begin(), airspy.end());
    all.insert(all.end(), odd.begin(), odd.end());
    ASSERT_TRUE(run.mounts_listed(all, 30000)) << run.output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> mounts;
    for (const auto& c : all)
        mounts.push_back(c.mount);
    auto heard = listen_decoded(port, mounts, 8000);

    const double reference = snr_db(heard["dongle"].samples, 650);
    EXPECT_GE(reference, 25.0) << run.output();
    for (const auto& c : all) {
        const mp3_decoded& d = heard[c.mount];
        ASSERT_GT(d.frames, 50) << c.mount << " gave no audio\n" << run.output();
        const double found = strongest_near(d.samples, c.tone_hz, 10.0);
        EXPECT_NEAR(found, c.tone_hz, c.tone_hz * 0.001) << c.mount;
        const double snr = snr_db(d.samples, c.tone_hz);
        EXPECT_GE(snr, reference - 3.0) << c.mount;
        std::printf("%-7s %9d Hz: tone %.0f Hz found at %.2f Hz, SNR %.1f dB (dongle %.1f)\n",
                    c.mount.c_str(), c.frequency, c.tone_hz, found, snr, reference);
    }
    const std::string calls = read_file(run.dir + "/soapy-calls.txt");
    for (const char* call :
         {"setSampleRate 6000000", "setSampleRate 2500000", "setFrequency 125000000",
          "setFrequency 130000000", "setGainMode 0", "setGain 28", "setGain LNA 12",
          "setGain MIX 6", "setupStream CS16", "setupStream CF32"})
        EXPECT_NE(calls.find(call), std::string::npos) << call << "\n" << calls;
    // The status file names each SoapySDR device's arguments and rate, and a
    // dongle as it always did.
    const std::string json = read_file(run.dir + "/status.json");
    EXPECT_NE(json.find("{\"place\":0,\"index\":0,\"serial\":\"00000001\",\"center_freq\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"place\":1,\"index\":0,\"serial\":\"WIDE\",\"soapy\":\"driver="
                        "amcastsim,serial=WIDE\",\"rate\":6000000,\"center_freq\":125000000,"
                        "\"state\":\"streaming\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"soapy\":\"driver=amcastsim,serial=MINI\",\"rate\":2500000"),
              std::string::npos)
        << json;
}

// What start-up refuses of a SoapySDR device, each with one line before any
// stream logs in: a rate the device does not offer (naming the ones it
// does), a channel outside the band its rate samples, and one whose filter
// would reach past it (the default width of an AM channel counted).
TEST(soapy_device, start_up_refuses_a_rate_not_offered_and_channels_outside_its_band)
{
    const std::string ini = "[device 0]\nsoapy = driver=amcastsim\nrate = 6000000\n";
    const struct {
        const char* what;
        const char* offers; // the scenario's line
        int frequency;      // of the one channel, the device at 125 MHz
        std::string ini;
        const char* message; // what start-up says
    } cases[] = {
        {"discrete rates", "rates 3000000 10000000", 125100000, ini,
         "amcast.ini:3: [device 0] rate: 6000000 Hz is not offered by the device (soapy = "
         "driver=amcastsim); it offers 3000000, 10000000\n"},
        {"a range", "rate_range 8000000 20000000", 125100000, ini,
         "amcast.ini:3: [device 0] rate: 6000000 Hz is not offered by the device (soapy = "
         "driver=amcastsim); it offers 8000000..20000000\n"},
        {"outside the band", "rates 6000000", 128000001, ini,
         "config.txt line 3, device 1 of 1, channel 1 of 1, frequency: 128000001 Hz lies outside "
         "the band this device samples, 125000000 Hz +- 3000000 Hz (with a correction of 0 Hz)\n"},
        {"the default width's reach", "rates 6000000", 127995000, ini,
         "config.txt: the channel at 127995000 Hz on mount one, 6000 Hz wide (am without a "
         "width), reaches 3001000 Hz from its device's centre (device line 0: 125000000 Hz, "
         "correction 0 Hz); the band ends at 3000000 Hz\n"},
        {"a width's reach", "rates 6000000", 122004000, ini + "[mount one]\nwidth = 4000\n",
         "amcast.ini:5: [mount one] width: the channel at 122004000 Hz, 4000 Hz wide, reaches "
         "3001000 Hz from its device's centre (device line 0 of config.txt: 125000000 Hz, "
         "correction 0 Hz); the band ends at 3000000 Hz\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        source_sink sink;
        ASSERT_TRUE(sink_start(&sink));
        soapy_run run;
        run.start("1\n" + device_lines(sink.port, "pw", 0, 125000000, {{"one", c.frequency, 500}}),
                  c.ini,
                  std::string("dongles 0\nsoapy_devices 1\nsoapy_device 0\n") + c.offers + "\n");
        ASSERT_TRUE(process_wait(&run.amcast, 20000)) << run.output();
        EXPECT_EQ(run.amcast.status, 1);
        const std::string err = without_event_lines(read_file(run.amcast.err_path));
        EXPECT_EQ(err, std::string("0 device(s) found.\n") + c.message);
        EXPECT_EQ(sink.logins, 0);
    }
}

// An unplugged device and a wedged one are each lost, told once with
// SoapySDR's own text, and come back by themselves: their mounts stream
// again. The unplugged one is named by its driver alone: while it is gone
// those arguments would find the other device, so it comes back only by
// the serial its first open learnt.
TEST(soapy_device, an_unplugged_and_a_wedged_device_come_back_by_themselves)
{
    soapy_run run;
    ASSERT_TRUE(icecast_start(&run.server));
    const std::vector<tone_channel> first = {{"pulled", 125100000, 500}};
    const std::vector<tone_channel> second = {{"stuck", 130100000, 700}};
    const int port = run.server.port;
    const std::string& pw = run.server.source_password;
    run.start("2\n" + device_lines(port, pw, 0, 125000000, first) +
                  device_lines(port, pw, 1, 130000000, second),
              "[device 0]\nsoapy = driver=amcastsim\nrate = 3000000\n"
              "[device 1]\nsoapy = driver=amcastsim,serial=STUCK\nrate = 2560000\n",
              "dongles 0\nsoapy_devices 2\n"
              "soapy_device 0\nserial PULLED\nrates 3000000\nnoise 2\nunplug 6 20\n" +
                  signal_lines(first, 20) +
                  "soapy_device 1\nserial STUCK\nnative CU8\nrates 2560000\nnoise 2\n"
                  "wedge 6 14\n" +
                  signal_lines(second, 20));
    std::vector<tone_channel> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_TRUE(run.mounts_listed(all, 20000)) << run.output();
    const char* pulled = "SoapySDR device 0 (driver=amcastsim)";
    const char* stuck = "SoapySDR device 1 (driver=amcastsim,serial=STUCK)";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string err = read_file(run.amcast.err_path);
            return has_event(err, std::string(pulled) + " back") &&
                   has_event(err, std::string(stuck) + " back");
        },
        40000))
        << run.output();
    const std::string err = read_file(run.amcast.err_path);
    EXPECT_TRUE(
        has_event(err, std::string(pulled) +
                           " lost: its stream ended (STREAM_ERROR); trying again every 10 s"))
        << err;
    EXPECT_TRUE(
        has_event(err, std::string(stuck) +
                           " lost: it delivered no samples for 3 s; trying again every 10 s"))
        << err;
    // While it was gone the device was looked for by its learnt serial alone.
    const std::string calls = read_file(run.dir + "/soapy-calls.txt");
    EXPECT_NE(calls.find("find serial=PULLED -> 0\n"), std::string::npos) << calls;
    // Both mounts come back at the reconnection thread's next scan, and play.
    ASSERT_TRUE(wait_until([&] { return run.mounts_listed(all, 0); }, 30000)) << run.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto heard = listen_decoded(port, {"pulled", "stuck"}, 4000);
    EXPECT_NEAR(strongest_near(heard["pulled"].samples, 500, 10), 500, 0.5) << run.output();
    EXPECT_NEAR(strongest_near(heard["stuck"].samples, 700, 10), 700, 0.7) << run.output();
}

// A dongle beside a SoapySDR device makes the same librtlsdr calls and sends
// the same bytes as on its own (a closed squelch: the bytes are exact).
TEST(soapy_device, a_dongle_beside_it_makes_the_same_calls_and_sends_the_same_bytes)
{
    const size_t bytes = 8000;
    struct sent {
        std::string bytes, calls;
    };
    auto run_dongle = [&](bool with_soapy) {
        sent s;
        source_sink sink, other;
        if (!sink_start(&sink) || !sink_start(&other))
            return s;
        soapy_run run;
        std::string config = std::string(with_soapy ? "2\n" : "1\n") +
                             device_lines(sink.port, "pw", 0, 120000000, {{"same", 120100000, 0}});
        std::string ini, scenario = "dongles 1\ndongle 0\nnoise 0.5\n";
        if (with_soapy) {
            config += device_lines(other.port, "pw", 0, 125000000, {{"beside", 125100000, 0}});
            ini = "[device 1]\nsoapy = driver=amcastsim\nrate = 6000000\n";
            scenario += "soapy_devices 1\nsoapy_device 0\nrates 6000000\nnoise 0.5\n";
        }
        run.start(config, ini, scenario);
        wait_until([&] { return sink_body_size(&sink) >= bytes || process_wait(&run.amcast, 0); },
                   20000);
        if (with_soapy)
            wait_until([&] { return sink_body_size(&other) >= 1000; }, 10000);
        process_stop(&run.amcast);
        sink_stop(&sink);
        s.bytes = sink.body.substr(0, bytes);
        s.calls = read_file(run.dir + "/calls.txt");
        if (with_soapy && sink_body_size(&other) < 1000)
            ADD_FAILURE() << "the SoapySDR device's channel sent nothing\n" << run.output();
        sink_stop(&other);
        return s;
    };
    const sent alone = run_dongle(false);
    const sent beside = run_dongle(true);
    ASSERT_EQ(alone.bytes.size(), bytes);
    EXPECT_EQ(beside.bytes, alone.bytes);
    EXPECT_EQ(beside.calls, alone.calls);
}
