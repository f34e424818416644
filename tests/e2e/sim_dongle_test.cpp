// simulated dongle: checked through Debian's own rtl_sdr tool with the sim
// preloaded, so the calls, the signatures and the byte stream are those a real
// librtlsdr client sees.
#include "process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fftw3.h>
#include <link.h>
#include <string>
#include <vector>

namespace {

const char* const rtl_sdr = "/usr/bin/rtl_sdr";
const int rate = 2560000;
const int fc = 100000000;
const int default_buf_len = 16 * 32 * 512; // rtl_sdr's own output block

struct rtl_sdr_run {
    int status = -1;
    std::string bytes; // the recorded I/Q
    std::string calls; // the call record
    std::string err;   // rtl_sdr's standard error
};

// The sanitizer runtimes this test was built with, which a sanitized sim needs
// loaded ahead of it in an uninstrumented program: "a.so b.so " or "".
std::string sanitizer_preload()
{
    std::string paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name;
            const char* base = name ? std::strrchr(name, '/') : nullptr;
            base = base ? base + 1 : name;
            if (base && (std::strncmp(base, "libasan.so", 10) == 0 ||
                         std::strncmp(base, "libubsan.so", 11) == 0 ||
                         std::strncmp(base, "libtsan.so", 10) == 0))
                *static_cast<std::string*>(data) += std::string(name) + " ";
            return 0;
        },
        &paths);
    return paths;
}

// Runs rtl_sdr on dongle `device` for `samples` samples at fc with the
// scenario (null: no scenario file at all), plus extra options.
rtl_sdr_run rtl_sdr_record(const char* scenario, int device, int samples,
                           const std::vector<std::string>& extra_args = {},
                           const std::string& dir_in = "")
{
    std::string dir = dir_in.empty() ? make_temp_dir("sim-dongle") : dir_in;
    std::vector<std::string> env = {"LD_PRELOAD=" + sanitizer_preload() + AMCAST_SIM_LIBRARY,
                                    "AMCAST_SIM_CALLS=" + dir + "/calls.txt"};
    if (scenario) {
        write_file(dir + "/scenario.txt", scenario);
        env.push_back("AMCAST_SIM_SCENARIO=" + dir + "/scenario.txt");
    }
    std::vector<std::string> argv = {rtl_sdr,
                                     "-d",
                                     std::to_string(device),
                                     "-f",
                                     std::to_string(fc),
                                     "-s",
                                     std::to_string(rate),
                                     "-g",
                                     "20",
                                     "-n",
                                     std::to_string(samples)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back(dir + "/out.bin");
    child_process child = process_start(argv, dir, env);
    bool ended = process_wait(&child, 30000);
    if (!ended)
        process_stop(&child);
    EXPECT_TRUE(ended) << "rtl_sdr did not end";
    rtl_sdr_run run;
    run.status = child.status;
    run.bytes = read_file(dir + "/out.bin");
    run.calls = read_file(dir + "/calls.txt");
    run.err = read_file(child.err_path);
    return run;
}

std::vector<std::complex<float>> to_iq(const std::string& bytes)
{
    std::vector<std::complex<float>> iq(bytes.size() / 2);
    for (size_t i = 0; i < iq.size(); i++)
        iq[i] = {static_cast<uint8_t>(bytes[2 * i]) - 127.5f,
                 static_cast<uint8_t>(bytes[2 * i + 1]) - 127.5f};
    return iq;
}

// Amplitude of each bin: |X[k]| / N, so that a carrier of amplitude A shows A.
std::vector<float> spectrum(const std::vector<std::complex<float>>& iq)
{
    int n = static_cast<int>(iq.size());
    fftwf_complex* buf = fftwf_alloc_complex(n);
    fftwf_plan plan = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; i++) {
        buf[i][0] = iq[i].real();
        buf[i][1] = iq[i].imag();
    }
    fftwf_execute(plan);
    std::vector<float> amplitude(n);
    for (int i = 0; i < n; i++)
        amplitude[i] = std::hypot(buf[i][0], buf[i][1]) / n;
    fftwf_destroy_plan(plan);
    fftwf_free(buf);
    return amplitude;
}

// A 16-bit PCM mono WAV file holding `cycles` whole periods of a sine.
void write_sine_wav(const std::string& path, int wav_rate, int length, int cycles)
{
    std::string data;
    for (int i = 0; i < length; i++) {
        int16_t v =
            static_cast<int16_t>(std::lround(32767 * std::sin(2 * M_PI * cycles * i / length)));
        data += static_cast<char>(v & 0xff);
        data += static_cast<char>((v >> 8) & 0xff);
    }
    auto le = [](uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; i++)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    };
    std::string wav = "RIFF" + le(36 + data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                      le(1, 2) + le(wav_rate, 4) + le(wav_rate * 2, 4) + le(2, 2) + le(16, 2) +
                      "data" + le(data.size(), 4) + data;
    write_file(path, wav);
}

bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// 0.1 s of samples: the FFT's bins are then 10 Hz wide.
const int spectrum_samples = 256000;
const double bin_hz = static_cast<double>(rate) / spectrum_samples;

// Carriers at 200 kHz above fc (tone 1 kHz, depth 0.5), 300 kHz below and
// 400 kHz above (a recorded 1 kHz tone, depth 0.6) on dongle 0; one 500 kHz
// below on dongle 1. Peaks stay below 127.5, so nothing clips.
const char* const spectrum_scenario = R"(# two dongles
dongles 2
speed 20
seed 7
dongle 0
noise 2
signal 100200000 30 tone 1000 0.5
signal 99700000 15          # plain carrier
signal 100400000 30 wav tone.wav 0.6
dongle 1
noise 2
signal 99500000 25
)";

struct spectral_line {
    double offset_hz; // from fc
    double amplitude; // raw-byte units
};
struct spectrum_case {
    int device;
    std::vector<spectral_line> lines;
};
// A carrier of LEVEL with AM of DEPTH shows LEVEL at its offset and
// LEVEL * DEPTH / 2 at +-HZ from it. The recorded tone is a 48 kHz sine that
// the sim interpolates linearly, which keeps sinc^2(1/48) = 0.99857 of it.
const spectrum_case spectrum_cases[] = {
    {0,
     {{200000, 30},
      {199000, 7.5},
      {201000, 7.5},
      {-300000, 15},
      {400000, 30},
      {399000, 9 * 0.99857 * 32767 / 32768},
      {401000, 9 * 0.99857 * 32767 / 32768}}},
    {1, {{-500000, 25}}},
};

TEST(sim_dongle, rtl_sdr_sees_the_scenario_lines_at_their_offsets)
{
    for (const auto& c : spectrum_cases) {
        std::string dir = make_temp_dir("sim-dongle");
        write_sine_wav(dir + "/tone.wav", 48000, 480, 10);
        rtl_sdr_run run = rtl_sdr_record(spectrum_scenario, c.device, spectrum_samples, {}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.bytes.size(), 2u * spectrum_samples);
        std::vector<float> amplitude = spectrum(to_iq(run.bytes));
        std::vector<bool> expected(spectrum_samples, false);
        for (const auto& line : c.lines) {
            int bin = static_cast<int>(std::lround(line.offset_hz / bin_hz));
            bin = (bin + spectrum_samples) % spectrum_samples;
            EXPECT_NEAR(amplitude[bin], line.amplitude, 0.01 * line.amplitude + 0.05)
                << "dongle " << c.device << " line at " << line.offset_hz << " Hz";
            for (int k = -2; k <= 2; k++)
                expected[(bin + k + spectrum_samples) % spectrum_samples] = true;
        }
        // Nothing else stands out of the noise and rounding (about 0.01 a bin).
        float strongest_other = 0;
        int strongest_bin = 0;
        for (int k = 0; k < spectrum_samples; k++)
            if (!expected[k] && amplitude[k] > strongest_other) {
                strongest_other = amplitude[k];
                strongest_bin = k;
            }
        EXPECT_LT(strongest_other, 0.1f)
            << "dongle " << c.device << " stray line at bin " << strongest_bin;
    }
}

TEST(sim_dongle, rtl_sdr_calls_are_recorded)
{
    rtl_sdr_run run = rtl_sdr_record("speed 20\n", 0, 200000);
    ASSERT_EQ(run.status, 0) << run.err;
    // 400,000 bytes in rtl_sdr's 262,144-byte buffers: the second one ends it.
    const char* const lines[] = {
        "rtlsdr_get_device_count -> 1",
        "rtlsdr_get_device_usb_strings index=0",
        "rtlsdr_get_device_name index=0",
        "rtlsdr_open index=0 -> 0",
        "rtlsdr_set_sample_rate dongle=0 rate=2560000",
        "rtlsdr_set_center_freq dongle=0 freq=100000000",
        "rtlsdr_set_tuner_gain_mode dongle=0 manual=1",
        "rtlsdr_get_tuner_gains dongle=0",
        "rtlsdr_set_tuner_gain dongle=0 gain=197", // the R820T step nearest 20 dB
        "rtlsdr_reset_buffer dongle=0",
        "rtlsdr_read_async dongle=0 buf_num=0 buf_len=262144",
        "rtlsdr_cancel_async dongle=0",
        "rtlsdr_read_async_end dongle=0 chunks=2",
        "rtlsdr_close dongle=0",
    };
    size_t from = 0;
    for (const char* line : lines) {
        size_t at = ("\n" + run.calls).find("\n" + std::string(line) + "\n", from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n"
                                         << run.calls;
        if (at != std::string::npos)
            from = at;
    }
    EXPECT_EQ(run.calls.find("dongle=-1"), std::string::npos) << run.calls;
}

TEST(sim_dongle, same_scenario_gives_same_bytes_whatever_the_reads)
{
    const char* const scenario = "speed 20\nseed 3\ndongle 0\nnoise 6\n"
                                 "signal 100123456.5 20 tone 777 0.8 key 0.01 0.005 0.002\n"
                                 "signal 99876543.25 20 tone 1234 0.7 fm 3000 key 0.02 0.003\n";
    const char* const reseeded = "speed 20\nseed 4\ndongle 0\nnoise 6\n"
                                 "signal 100123456.5 20 tone 777 0.8 key 0.01 0.005 0.002\n"
                                 "signal 99876543.25 20 tone 1234 0.7 fm 3000 key 0.02 0.003\n";
    const int samples = 300000;
    rtl_sdr_run first = rtl_sdr_record(scenario, 0, samples);
    rtl_sdr_run again = rtl_sdr_record(scenario, 0, samples);
    // Small buffers, and reads without the callback: the same stream.
    rtl_sdr_run small = rtl_sdr_record(scenario, 0, samples, {"-b", "16384"});
    rtl_sdr_run sync = rtl_sdr_record(scenario, 0, samples, {"-S", "-b", "8192"});
    rtl_sdr_run other = rtl_sdr_record(reseeded, 0, samples);
    ASSERT_EQ(first.bytes.size(), 2u * samples) << first.err;
    EXPECT_TRUE(first.bytes == again.bytes);
    EXPECT_TRUE(first.bytes == small.bytes);
    EXPECT_TRUE(first.bytes == sync.bytes) << sync.err;
    ASSERT_EQ(other.bytes.size(), 2u * samples);
    EXPECT_FALSE(first.bytes == other.bytes) << "the seed changes nothing";
}

struct key_case {
    const char* key; // the signal's key option
    double on_s, off_s, delay_s;
};
const key_case key_cases[] = {
    {"key 0.03 0.02 0.01", 0.03, 0.02, 0.01},           // edges far apart
    {"key 0.001 0.0005 0.0002", 0.001, 0.0005, 0.0002}, // several edges in 4096 samples
    {"key 0.02 0", 0.02, 0, 0},                         // never off
};

TEST(sim_dongle, keyed_carrier_is_on_and_off_at_its_times)
{
    const int samples = 256000; // 100 ms
    const int window = 256;     // 0.1 ms
    for (const auto& c : key_cases) {
        std::string scenario =
            std::string("speed 20\ndongle 0\nnoise 2\nsignal 100100000 30 ") + c.key + "\n";
        rtl_sdr_run run = rtl_sdr_record(scenario.c_str(), 0, samples);
        ASSERT_EQ(run.bytes.size(), 2u * samples) << run.err;
        std::vector<std::complex<float>> iq = to_iq(run.bytes);
        auto on_at = [&c](double t) {
            if (t < c.delay_s)
                return false;
            return std::fmod(t - c.delay_s, c.on_s + c.off_s) < c.on_s;
        };
        int on_windows = 0, off_windows = 0;
        for (int w = 0; w + window <= samples; w += window) {
            bool on = on_at(static_cast<double>(w) / rate);
            if (on != on_at(static_cast<double>(w + window - 1) / rate))
                continue; // an edge inside
            double power = 0;
            for (int i = w; i < w + window; i++)
                power += std::norm(iq[i]);
            power /= window;
            // On: 30^2 plus the noise, 2 * 2^2; off: the noise alone.
            if (on) {
                EXPECT_NEAR(power, 908, 80) << c.key << " window at " << w;
                on_windows++;
            } else {
                EXPECT_NEAR(power, 8, 4) << c.key << " window at " << w;
                off_windows++;
            }
        }
        // Most windows lie between edges.
        int expected_off = static_cast<int>(samples / window * (c.off_s / (c.on_s + c.off_s)));
        EXPECT_GT(on_windows, (samples / window - expected_off) * 8 / 10) << c.key;
        EXPECT_GE(off_windows, expected_off * 8 / 10) << c.key;
    }
}

TEST(sim_dongle, replay_loops_the_first_seconds_of_the_stream)
{
    const char* const live = "speed 20\nseed 5\ndongle 0\nnoise 5\n"
                             "signal 100250000 20 tone 300 0.7\n";
    const char* const replayed = "speed 20\nseed 5\ndongle 0\nnoise 5\nreplay 0.05\n"
                                 "signal 100250000 20 tone 300 0.7\n";
    const int samples = 512000;           // 0.2 s
    const size_t loop_bytes = 2 * 128000; // 0.05 s
    rtl_sdr_run a = rtl_sdr_record(live, 0, samples);
    rtl_sdr_run b = rtl_sdr_record(replayed, 0, samples);
    ASSERT_EQ(a.bytes.size(), 2u * samples) << a.err;
    ASSERT_EQ(b.bytes.size(), 2u * samples) << b.err;
    EXPECT_TRUE(a.bytes.compare(0, loop_bytes, b.bytes, 0, loop_bytes) == 0);
    for (size_t from = loop_bytes; from < b.bytes.size(); from += loop_bytes)
        EXPECT_TRUE(b.bytes.compare(from, loop_bytes, b.bytes, 0, loop_bytes) == 0) << from;
    // The live stream goes on instead.
    EXPECT_FALSE(a.bytes.compare(loop_bytes, loop_bytes, a.bytes, 0, loop_bytes) == 0);
}

TEST(sim_dongle, without_scenario_one_dongle_gives_noise_only)
{
    rtl_sdr_run run = rtl_sdr_record(nullptr, 0, 200000, {"-S"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.calls, "rtlsdr_get_device_count -> 1")) << run.calls;
    std::vector<std::complex<float>> iq = to_iq(run.bytes);
    ASSERT_EQ(iq.size(), 200000u);
    std::complex<double> mean = 0;
    double power = 0;
    for (auto v : iq) {
        mean += std::complex<double>(v);
        power += std::norm(v);
    }
    mean /= static_cast<double>(iq.size());
    power /= static_cast<double>(iq.size());
    // Noise of 4 on I and on Q around 127.5, plus rounding (1/12 each).
    EXPECT_NEAR(mean.real(), 0, 0.1);
    EXPECT_NEAR(mean.imag(), 0, 0.1);
    EXPECT_NEAR(power, 2 * (16 + 1.0 / 12), 1.0);
}

TEST(sim_dongle, fail_open_refuses_only_its_dongle)
{
    const char* const scenario = "dongles 2\nspeed 20\ndongle 1\nfail_open\n";
    struct open_case {
        int device;
        bool opens;
    };
    const open_case cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        rtl_sdr_run run = rtl_sdr_record(scenario, c.device, 100000);
        std::string open_line =
            "rtlsdr_open index=" + std::to_string(c.device) + " -> " + (c.opens ? "0" : "-1");
        EXPECT_TRUE(has_line(run.calls, open_line)) << run.calls;
        if (c.opens) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.bytes.size(), 200000u);
        } else {
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find("Failed to open rtlsdr device #1"), std::string::npos)
                << run.err;
            // rtl_sdr gives up at once: no call reaches a dongle after the failed open.
            EXPECT_EQ(run.calls.find("dongle="), std::string::npos) << run.calls;
        }
    }
}

TEST(sim_dongle, end_after_ends_the_stream_like_an_unplugged_dongle)
{
    const char* const scenario = "speed 20\ndongle 0\nend_after 3\n";
    // Asynchronous reads return after three buffers; synchronous ones fail
    // after three reads. rtl_sdr asked for far more either way.
    struct end_case {
        std::vector<std::string> args;
        const char* record_line;
    };
    const end_case cases[] = {
        {{}, "rtlsdr_read_async_end dongle=0 chunks=3"},
        {{"-S"}, "rtlsdr_read_sync dongle=0 len=262144"},
    };
    for (const auto& c : cases) {
        rtl_sdr_run run = rtl_sdr_record(scenario, 0, 10 * rate, c.args);
        EXPECT_EQ(run.bytes.size(), 3u * default_buf_len) << run.err;
        EXPECT_TRUE(has_line(run.calls, c.record_line)) << run.calls;
    }
}

TEST(sim_dongle, a_read_over_the_usb_budget_returns_at_once)
{
    // rtl_sdr asks for librtlsdr's default 15 buffers of 262,144 bytes,
    // 3,932,160 bytes: within 4 MiB, not within 1 MiB. Over the budget the
    // read returns at once with nothing delivered, as librtlsdr's does when
    // the kernel refuses a transfer.
    struct budget_case {
        const char* scenario;
        bool streams;
    };
    const budget_case cases[] = {
        {"speed 20\nusbfs_memory_mb 4\n", true},
        {"speed 20\nusbfs_memory_mb 1\n", false},
        {"speed 20\nusbfs_memory_mb 0\n", true}, // no limit
        {"speed 20\n", true},                    // 16 MiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        rtl_sdr_run run = rtl_sdr_record(c.scenario, 0, 300000);
        if (c.streams) {
            EXPECT_EQ(run.bytes.size(), 600000u) << run.err;
            EXPECT_EQ(run.err.find("Failed to submit transfer"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.bytes.size(), 0u);
            EXPECT_NE(run.err.find("Failed to submit transfer 4\n"), std::string::npos) << run.err;
            EXPECT_TRUE(has_line(run.calls, "rtlsdr_read_async_end dongle=0 chunks=0 over_budget"))
                << run.calls;
        }
    }
}

TEST(sim_dongle, bad_scenario_ends_the_process_naming_its_line)
{
    struct bad_case {
        const char* scenario;
        const char* message;
    };
    const bad_case cases[] = {
        {"dongle 0\nnoise -1\n", "line 2: noise"},
        {"noise 3\n", "line 1: noise before any dongle line"},
        {"dongles 1\ndongle 1\n", "dongle 1 described but only 1 attached"},
        {"# fine\n\nspeed fast\n", "line 3: speed"},
        {"dongle 0\nsignal 100000000\n", "line 2: signal needs FREQ_HZ LEVEL"},
        {"dongle 0\nsignal 100000000 10 tone 1000 1.5\n", "line 2: tone"},
        {"dongle 0\nsignal 100000000 10 wav missing.wav 0.5\n", "line 2: cannot read"},
        {"dongle 0\nsignal 100000000 10 key 0 1\n", "line 2: key"},
        {"dongle 0\nsignal 100000000 10 chirp\n", "line 2: unknown signal option 'chirp'"},
        {"dongle 0\nsignal 100000000 10 fm\n", "line 2: fm needs DEVIATION_HZ above 0"},
        {"dongle 0\nsignal 100000000 10 fm 0\n", "line 2: fm needs DEVIATION_HZ above 0"},
        {"dongle 0\nsignal 100000000 10 fm -2500\n", "line 2: fm needs DEVIATION_HZ above 0"},
        {"dongle 0\nsignal 100000000 10 fm 1000001\n", "line 2: fm needs DEVIATION_HZ above 0"},
        {"dongle 0\nsignal 100000000 10 fm 1e6 tone 0.0005 1\n",
         "line 2: fm of a tone needs DEVIATION_HZ * DEPTH / HZ at most 1e9"},
        {"dongles 2\ntuner r820t\n", "line 2: unknown directive 'tuner'"},
        {"dongle 0\nunplug 5 3\n", "line 2: unplug needs"},
        {"dongle 0\nunplug 5 8 64\n", "line 2: unplug needs"},
        {"dongle 0\nunplug\n", "line 2: unplug needs"},
    };
    for (const auto& c : cases) {
        rtl_sdr_run run = rtl_sdr_record(c.scenario, 0, 100000);
        EXPECT_EQ(run.status, 2) << c.scenario;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.scenario << run.err;
        EXPECT_TRUE(run.bytes.empty()) << c.scenario;
    }
}

} // namespace
