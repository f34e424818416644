// simulated device's generator, in the test's process: an FM carrier read back
// through a discriminator, at the stream's start and days into it; a carrier's
// phase at other rates; the dongle's bytes pinned.
#include <gtest/gtest.h>

#include "sim_scenario.h"
#include "sim_signal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

const int64_t fs = 2560000;
const double fc = 100000000;
const int64_t offset_hz = 50000; // every signal here sits at fc + 50 kHz
const int64_t three_days = 3 * 86400 * fs;

// The test's recording: 77 samples at 8 kHz, a sine of 7 cycles over the
// loop on top of 0.31, so that each loop turns the phase by a part of a cycle.
const int recording_rate = 8000;
std::vector<float> recording()
{
    std::vector<float> w(77);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = static_cast<float>(0.31 + 0.6 * std::sin(2 * M_PI * 7 * i / w.size()));
    return w;
}

// The recording looped and interpolated linearly, at sample n plus part.
double recording_at(const std::vector<float>& w, int64_t n, double part)
{
    int64_t len = static_cast<int64_t>(w.size());
    // (n * rate) mod (len * fs) is exact in 64 bits for n up to some years.
    double u =
        static_cast<double>((n * recording_rate) % (len * fs)) / fs + part * recording_rate / fs;
    u = std::fmod(u, static_cast<double>(len));
    if (u < 0)
        u += static_cast<double>(len);
    int64_t i = static_cast<int64_t>(u);
    double f = u - static_cast<double>(i);
    return w[i] + f * (w[(i + 1) % len] - w[i]);
}

struct fm_case {
    const char* signal;  // the scenario's signal line
    bool with_recording; // the signal plays the test's recording at wav DEPTH 1
    int64_t first;       // the first sample read
    double deviation_hz; // DEVIATION_HZ * DEPTH, the swing for m = 1
};
const fm_case fm_cases[] = {
    {"signal 100050000 100 tone 1000 1 fm 2500", false, 0, 2500},
    {"signal 100050000 100 tone 1000 1 fm 2500", false, three_days + 12345, 2500},
    {"signal 100050000 100 tone 1000 0.5 fm 5000", false, three_days + 12345, 2500},
    {"signal 100050000 100 fm 2500", true, 0, 2500},
    {"signal 100050000 100 fm 2500", true, three_days + 12345, 2500},
};

// The instantaneous frequency the scenario asks for at sample n plus part,
// as offset from the carrier.
double expected_hz(const fm_case& c, const std::vector<float>& w, int64_t n, double part)
{
    if (c.with_recording)
        return c.deviation_hz * recording_at(w, n, part);
    double cycles = static_cast<double>((1000 * n) % fs) / fs + 1000 * part / fs;
    return c.deviation_hz * std::sin(2 * M_PI * cycles);
}

TEST(sim_signal, fm_swings_the_carrier_by_the_message_at_a_constant_level)
{
    const int samples = 256000; // 0.1 s
    const int average = 64;     // the discriminator's low-pass and decimation
    std::vector<float> w = recording();
    for (const auto& c : fm_cases) {
        SCOPED_TRACE(std::string(c.signal) + (c.with_recording ? " with the recording" : "") +
                     " from sample " + std::to_string(c.first));
        auto scenario = std::make_unique<sim_scenario>();
        std::string error;
        ASSERT_TRUE(
            scenario_parse(std::string("dongle 0\n") + c.signal + "\n", "", scenario.get(), &error))
            << error;
        if (c.with_recording) {
            sim_signal& s = scenario->dongles[0].signals[0];
            s.wav = w;
            s.wav_rate = recording_rate;
            s.wav_depth = 1;
        }
        auto g = std::make_unique<sim_generator>();
        generator_init(g.get(), scenario.get(), 0, fs);
        generator_tune(g.get(), fc);
        // Read in uneven pieces, some of them cutting a sample in two.
        std::vector<uint8_t> bytes(2 * samples);
        for (int64_t done = 0, piece = 1; done < 2 * samples; piece = piece * 3 % 20011 + 1) {
            int64_t n = std::min<int64_t>(piece, 2 * samples - done);
            generator_read(g.get(), 2 * c.first + done, bytes.data() + done, n);
            done += n;
        }

        // Mixed down by the 50 kHz offset: the level stays, and the averages
        // of `average` samples give the phase's steps.
        std::vector<std::complex<double>> sums(samples / average);
        double worst_level = 0;
        for (int k = 0; k < samples; k++) {
            std::complex<double> z(bytes[2 * k] - 127.5, bytes[2 * k + 1] - 127.5);
            worst_level = std::max(worst_level, std::abs(std::abs(z) - 100));
            int64_t n = c.first + k;
            double cycles = static_cast<double>((offset_hz * n) % fs) / fs;
            sums[k / average] += z * std::polar(1.0, -2 * M_PI * cycles);
        }
        // Rounding to bytes moves a point by at most 0.71; AM would move it by tens.
        EXPECT_LT(worst_level, 0.75);

        // The step between two averages is the mean frequency around the
        // sample between their centres: within 2 % of the swing of the
        // message at every step, which holds the tone's frequency, the peak
        // deviation and the phase across every block.
        double worst_hz = 0;
        for (size_t j = 0; j + 1 < sums.size(); j++) {
            double hz = std::arg(sums[j + 1] * std::conj(sums[j])) * fs / average / (2 * M_PI);
            int64_t at = c.first + static_cast<int64_t>(j) * average + average;
            worst_hz = std::max(worst_hz, std::abs(hz - expected_hz(c, w, at, -0.5)));
        }
        EXPECT_LT(worst_hz, 0.02 * c.deviation_hz);
    }
}

// At any rate a block re-anchors the carrier exactly: its values, days in,
// are those of the exact phase frac(OFFSET * n / rate), with OFFSET a whole
// number of half hertz so that the phase is exact in integers.
struct rate_case {
    int64_t rate_hz;
    int64_t offset_half_hz; // the carrier at fc + this / 2
    int64_t first;          // the first sample read
};
const rate_case rate_cases[] = {
    {6000000, 2 * 1234567 + 1, 0},
    {6000000, 2 * 1234567 + 1, 3 * 86400 * 6000000LL + 777},
    {20000000, -2 * 7654321, 3 * 86400 * 20000000LL + 4095},
    {2048001, 2 * 300001 + 1, 3 * 86400 * 2048001LL + 1},
    {1000000, 2 * 25, 3 * 86400 * 1000000LL + 3},
};

TEST(sim_signal, a_carrier_keeps_its_exact_phase_at_any_rate)
{
    const int samples = 3 * sim_block_samples + 100;
    for (const auto& c : rate_cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate_hz) + " from sample " +
                     std::to_string(c.first));
        auto scenario = std::make_unique<sim_scenario>();
        std::string error;
        std::string line =
            "signal " + std::to_string(static_cast<double>(fc) + 0.5 * c.offset_half_hz) + " 100\n";
        ASSERT_TRUE(scenario_parse("dongle 0\n" + line, "", scenario.get(), &error)) << error;
        auto g = std::make_unique<sim_generator>();
        generator_init(g.get(), scenario.get(), 0, c.rate_hz);
        generator_tune(g.get(), fc);
        std::vector<float> x(2 * samples);
        generator_read_values(g.get(), c.first, x.data(), samples);
        double worst = 0;
        const int64_t period = 2 * c.rate_hz;
        for (int k = 0; k < samples; k++) {
            int64_t n = c.first + k;
            // (offset_half_hz * n) mod period, exact: n reduced first.
            int64_t turns = ((c.offset_half_hz % period + period) % period) * (n % period) % period;
            std::complex<double> want = std::polar(100.0, 2 * M_PI * turns / period);
            worst = std::max(worst, std::abs(std::complex<double>(x[2 * k], x[2 * k + 1]) - want));
        }
        EXPECT_LT(worst, 0.005);
    }
}

// The dongle's bytes for a scenario of every kind of signal (AM and FM tones,
// recordings, keying, clamping, noise), at the start and days in, pinned by a
// hash taken before the generator took other rates and formats.
TEST(sim_signal, the_dongle_bytes_stay_as_they_were)
{
    auto scenario = std::make_unique<sim_scenario>();
    std::string error;
    ASSERT_TRUE(scenario_parse("seed 3\ndongle 0\nnoise 5\n"
                               "signal 100050000 40 tone 1000 0.5\n"
                               "signal 99900000 30 tone 700 1 fm 2500 key 0.01 0.005 0.002\n"
                               "signal 100200000 200\n"
                               "signal 100300000 30 fm 3000\n"
                               "signal 99800000 30 key 0.03 0\n",
                               "", scenario.get(), &error))
        << error;
    for (int s : {3, 4}) {
        sim_signal& signal = scenario->dongles[0].signals[s];
        signal.wav = recording();
        signal.wav_rate = recording_rate;
        signal.wav_depth = 0.8;
    }
    auto g = std::make_unique<sim_generator>();
    generator_init(g.get(), scenario.get(), 0, fs);
    generator_tune(g.get(), fc);
    std::vector<uint8_t> bytes(2 << 17);
    uint64_t hash = 1469598103934665603ull; // FNV-1a, 64 bits
    for (int64_t first : {int64_t(0), three_days + 12345}) {
        generator_read(g.get(), 2 * first, bytes.data(), static_cast<int64_t>(bytes.size()));
        for (uint8_t b : bytes)
            hash = (hash ^ b) * 1099511628211ull;
    }
    EXPECT_EQ(hash, 0xb69e308ee56d5830ull);
}

} // namespace
