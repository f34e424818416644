// channel bank: its filters, a tone off the bin grid, the AM level against the channelizer's, NFM.
#include <gtest/gtest.h>

#include "core/config_reader.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "device_table.h"
#include "dsp/channel_bank.h"
#include "dsp/channelizer.h"
#include "dsp/nfm_demod.h"
#include "dsp/resampler.h"
#include "loop/demod_loop.h"
#include "vector_paths.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

const bank_plans* test_plans()
{
    static bank_plans plans;
    static bool made = channel_bank_plan(&plans, FFTW_ESTIMATE);
    return made ? &plans : nullptr;
}

// A fresh device 0 (quiet, one device) with centre 120 MHz and the given
// channels: frequency and options each; options null means the FFT
// channelizer's channel.
struct test_channel {
    int32_t frequency;
    const mount_options* options;
};

tuner_device* test_device(const std::vector<test_channel>& channels, int32_t correction = 0)
{
    if (!test_device_table(1))
        return nullptr;
    quiet_mode = 1;
    tuner_device* device = &device_table[0];
    std::memset(static_cast<void*>(device), 0, sizeof(tuner_device));
    new (device) tuner_device();
    device->center_freq = 120000000;
    device->correction = correction;
    device->channel_count = static_cast<int32_t>(channels.size());
    for (size_t c = 0; c < channels.size(); c++) {
        voice_channel* channel = &device->channels[c];
        channel_reset(channel);
        channel->frequency = channels[c].frequency;
        channel->options = channels[c].options;
        device->bins[c] = channels[c].options && channels[c].options->width_hz > 0
                              ? -1
                              : start_bin(device->center_freq, correction, channel->frequency);
    }
    return device;
}

mount_options bank_mount(int32_t modulation, int32_t width_hz)
{
    mount_options o = mount_defaults;
    o.modulation = modulation;
    o.width_hz = width_hz;
    return o;
}

// Fills the bank's input for the next transform with 16,000 samples of
// signal(n), n counted from the first sample the bank took.
template <typename signal_fn> void feed_transform(channel_bank* bank, int64_t* n, signal_fn signal)
{
    float* to = reinterpret_cast<float*>(bank->input) + 2 * bank_overlap;
    for (int i = 0; i < bank_hop; i++, (*n)++) {
        const std::complex<double> z = signal(*n);
        to[2 * i] = static_cast<float>(z.real());
        to[2 * i + 1] = static_cast<float>(z.imag());
    }
    bank->filled = bank->sizes.hop;
}

// The bank's plans at a rate (FFTW_ESTIMATE), made once per rate and kept
// for the process, as the receiver keeps its own (a map destroyed at exit
// would leave them unreachable, which LeakSanitizer reports).
const bank_plans* plans_at(int32_t rate_hz)
{
    static std::map<int32_t, bank_plans>* made = new std::map<int32_t, bank_plans>();
    auto found = made->find(rate_hz);
    if (found == made->end()) {
        bank_plans plans;
        if (!channel_bank_plan(&plans, FFTW_ESTIMATE, rate_hz))
            return nullptr;
        found = made->emplace(rate_hz, plans).first;
    }
    return &found->second;
}

// A sum of complex tones, amplitude and frequency each (amplitude a
// function of time for AM), sample n at n / rate: each tone's phasor is
// stepped sample by sample and set again from n every 4096 samples, so that
// long runs at 20 Msps stay cheap and exact to about 1e-12.
struct tone {
    double amplitude;
    double hz;
    double am_depth;     // 0, or the depth of a 1 kHz AM tone on it
    double fm_deviation; // 0, or the deviation (Hz) of a 1 kHz FM tone on it
};

struct tone_source {
    int32_t rate_hz = 0;
    std::vector<tone> tones;
    int64_t n = 0;
    std::vector<std::complex<double>> phasor, step;

    std::complex<double> next()
    {
        if (n % 4096 == 0) {
            phasor.resize(tones.size());
            step.resize(tones.size());
            for (size_t i = 0; i < tones.size(); i++) {
                // n x hz taken modulo rate in whole numbers where hz is whole.
                const double cycles = std::fmod(static_cast<double>(n) * tones[i].hz, rate_hz);
                phasor[i] = std::polar(1.0, 2.0 * pi * cycles / rate_hz);
                step[i] = std::polar(1.0, 2.0 * pi * tones[i].hz / rate_hz);
            }
        }
        std::complex<double> sum = 0;
        const double t = static_cast<double>(n) / rate_hz;
        for (size_t i = 0; i < tones.size(); i++) {
            double a = tones[i].amplitude;
            if (tones[i].am_depth != 0)
                a *= 1.0 + tones[i].am_depth * std::sin(2.0 * pi * 1000.0 * t);
            std::complex<double> z = a * phasor[i];
            if (tones[i].fm_deviation != 0)
                z *= std::polar(1.0,
                                tones[i].fm_deviation / 1000.0 * std::sin(2.0 * pi * 1000.0 * t));
            sum += z;
            phasor[i] *= step[i];
        }
        n++;
        return sum;
    }
};

// Feeds the bank seconds of source through channel_bank_put in format, in
// pieces of 4093 samples (so that pieces straddle the transforms), as a
// SoapySDR device's samples: CS16 at 32767 for 127.5, CF32 at 1.0 for it.
// after(bank) runs after each transform.
template <typename after_fn>
void feed_put(channel_bank* bank, tone_source* source, double seconds, int32_t format,
              after_fn after)
{
    const int piece = 4093;
    const double full = format == format_cs16 ? 32767.0 : 1.0;
    const float scale = static_cast<float>(127.5 / full);
    std::vector<uint8_t> bytes(static_cast<size_t>(piece) * sample_format_bytes(format));
    const int64_t total = static_cast<int64_t>(seconds * source->rate_hz);
    for (int64_t done = 0; done < total; done += piece) {
        for (int i = 0; i < piece; i++) {
            const std::complex<double> z = source->next() * (full / 127.5);
            if (format == format_cs16) {
                const int16_t v[2] = {static_cast<int16_t>(std::lrint(z.real())),
                                      static_cast<int16_t>(std::lrint(z.imag()))};
                std::memcpy(&bytes[4 * i], v, sizeof v);
            } else {
                const float v[2] = {static_cast<float>(z.real()), static_cast<float>(z.imag())};
                std::memcpy(&bytes[8 * i], v, sizeof v);
            }
        }
        int at = 0;
        while (at < piece) {
            const int32_t took = channel_bank_put(bank, &bytes[at * sample_format_bytes(format)],
                                                  piece - at, format, scale);
            at += took;
            if (channel_bank_due(bank)) {
                channel_bank_execute(bank);
                after(bank);
            } else {
                EXPECT_EQ(at, piece); // put takes all it has room for
            }
        }
    }
}

// The complex amplitudes of tones of the given frequencies in x[first ..
// first + count) at rate, fitted together by least squares (the normal
// equations, solved by elimination).
std::vector<std::complex<double>> fit_tones(const std::vector<std::complex<double>>& x,
                                            size_t first, size_t count,
                                            const std::vector<double>& hz, double rate)
{
    const size_t n = hz.size();
    std::vector<std::vector<std::complex<double>>> a(n, std::vector<std::complex<double>>(n + 1));
    for (size_t k = 0; k < count; k++) {
        const double t = static_cast<double>(k) / rate;
        std::vector<std::complex<double>> e(n);
        for (size_t i = 0; i < n; i++)
            e[i] = std::polar(1.0, 2.0 * pi * hz[i] * t);
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j < n; j++)
                a[i][j] += std::conj(e[i]) * e[j];
            a[i][n] += std::conj(e[i]) * x[first + k];
        }
    }
    for (size_t i = 0; i < n; i++)
        for (size_t r = i + 1; r < n; r++) {
            const std::complex<double> f = a[r][i] / a[i][i];
            for (size_t j = i; j <= n; j++)
                a[r][j] -= f * a[i][j];
        }
    std::vector<std::complex<double>> amplitude(n);
    for (size_t i = n; i-- > 0;) {
        std::complex<double> v = a[i][n];
        for (size_t j = i + 1; j < n; j++)
            v -= a[i][j] * amplitude[j];
        amplitude[i] = v / a[i][i];
    }
    return amplitude;
}

// The complex amplitude of a tone of hz in x[first .. first + count) at
// rate: its exact mean when count makes whole cycles of every other tone's
// difference from it.
std::complex<double> tone_at(const std::vector<std::complex<double>>& x, size_t first, size_t count,
                             double hz, double rate)
{
    std::complex<double> sum = 0;
    for (size_t k = 0; k < count; k++)
        sum += x[first + k] * std::polar(1.0, -2.0 * pi * hz * static_cast<double>(k) / rate);
    return sum / static_cast<double>(count);
}

} // namespace

// The prototype of each width passes its width flat and is 80 dB down from
// width / 2 + bank_transition_hz at every rate: the figures the operator's
// window check and the README rest on. 2.5 Msps has an odd overlap (4375:
// an even number of taps, the centre between two), 1,001,999 and 2,400,100
// are resampled rates (their bins 125.25 and 125.005 Hz).
TEST(channel_bank, filters_pass_their_width_flat_and_stop_beyond_the_transition)
{
    struct filter_case {
        int32_t rate_hz;
        double stop_to_hz; // the stopband is checked from its edge to here
    };
    const filter_case cases[] = {
        {2560000, 200000}, {2500000, 60000},  {1001999, 60000},
        {2400100, 60000},  {10000000, 40000}, {20000000, 40000},
    };
    for (const filter_case& c : cases) {
        std::vector<double> taps(static_cast<size_t>(channel_bank_sizes(c.rate_hz).overlap) + 1);
        for (int32_t width : {bank_width_min_hz, 6000, 8330, bank_width_max_hz}) {
            channel_bank_design(width, taps.data(), c.rate_hz);
            double sum = 0;
            for (double t : taps)
                sum += t;
            EXPECT_NEAR(sum, 1.0, 1e-12) << c.rate_hz;
            for (double f = 0; f <= width / 2.0; f += 50.0)
                EXPECT_NEAR(db(std::fabs(channel_bank_response(taps.data(), f, c.rate_hz))), 0.0,
                            0.01)
                    << c.rate_hz << ": " << width << " Hz wide, at " << f << " Hz";
            for (double f = width / 2.0 + bank_transition_hz; f <= c.stop_to_hz; f += 37.0)
                EXPECT_LT(db(std::fabs(channel_bank_response(taps.data(), f, c.rate_hz))), -80.0)
                    << c.rate_hz << ": " << width << " Hz wide, at " << f << " Hz";
        }
    }
}

// A tone 1 kHz above a channel of the 8.33 kHz raster that lies off the
// 125 Hz bins, with a tone as strong 1 kHz above the next channel up: the
// channel's baseband is the one tone at 1000 Hz, at its amplitude, and what
// is left after taking it out (spurs, the neighbour, smearing) is 80 dB down.
// A wrong sign of the block phase smears the tone at every transform; a
// filter centred on tap 0 with the overlap's outputs dropped leaves
// wrap-around spurs near 48 dB; both fail here.
TEST(channel_bank, cuts_a_tone_off_the_bin_grid_clean)
{
    ASSERT_NE(test_plans(), nullptr);
    const int32_t offset = 308333; // 120.308333 MHz: 8.33 kHz raster, 41.7 Hz off a bin
    const mount_options am6 = bank_mount(modulation_am, 6000);
    tuner_device* device = test_device({{120000000 + offset, &am6}});
    ASSERT_NE(device, nullptr);
    bool failed = true;
    channel_bank* bank = channel_bank_create(test_plans(), device, &failed);
    ASSERT_NE(bank, nullptr);
    ASSERT_FALSE(failed);
    const double amplitude = 50.0;
    auto signal = [&](int64_t n) {
        const double t = static_cast<double>(n) / sample_rate;
        return std::polar(amplitude, 2.0 * pi * (offset + 1000.0) * t) +
               std::polar(amplitude, 2.0 * pi * (offset + 8333.0 + 1000.0) * t + 1.0);
    };
    int64_t n = 0;
    std::vector<std::complex<double>> out;
    for (int b = 0; b < 40; b++) {
        feed_transform(bank, &n, signal);
        bank->out_fill = carried_samples; // the envelope's room; these tests read the baseband
        channel_bank_execute(bank);
        if (b < 2)
            continue; // the first transform's overlap held no samples yet
        for (int m = 0; m < bank_outputs; m++)
            out.emplace_back(bank->channels[0].baseband[2 * m],
                             bank->channels[0].baseband[2 * m + 1]);
    }
    // Taken down by 1000 Hz, the baseband is one constant.
    std::complex<double> mean = 0;
    std::vector<std::complex<double>> down(out.size());
    for (size_t k = 0; k < out.size(); k++) {
        down[k] = out[k] * std::polar(1.0, -2.0 * pi * 1000.0 * static_cast<double>(k) / bank_rate);
        mean += down[k];
    }
    mean /= static_cast<double>(down.size());
    double left = 0, total = 0;
    for (const auto& z : down) {
        left += std::norm(z - mean);
        total += std::norm(z);
    }
    EXPECT_NEAR(std::abs(mean), amplitude, amplitude * 0.002);
    EXPECT_LT(10.0 * std::log10(left / total), -80.0);
    channel_bank_destroy(bank);
}

// A carrier gives the same envelope on the bank as on the FFT channelizer
// (within 0.5 dB) at a channel on the channelizer's bin grid, so that the
// squelch's and the level control's constants mean the same on both.
TEST(channel_bank, an_am_carrier_gives_the_channelizers_envelope)
{
    ASSERT_NE(test_plans(), nullptr);
    const mount_options am6 = bank_mount(modulation_am, 6000);
    const mount_options am10 = bank_mount(modulation_am, 10000);
    const int32_t frequency = 120100000;
    tuner_device* device =
        test_device({{frequency, nullptr}, {frequency, &am6}, {frequency, &am10}});
    ASSERT_NE(device, nullptr);
    bool failed = true;
    device->bank = channel_bank_create(test_plans(), device, &failed);
    ASSERT_NE(device->bank, nullptr);
    EXPECT_EQ(device->bank->designed_channels, 1);
    EXPECT_EQ(device->bank->channel_count, 2);
    // 100 kHz makes 50,000 whole cycles in the ring: the lap joins up.
    for (int i = 0; i < ring_size / 2; i++) {
        const double phase = 2.0 * pi * 100000.0 * i / sample_rate;
        device->ring[2 * i] = static_cast<uint8_t>(std::lrint(127.5 + 40.0 * std::cos(phase)));
        device->ring[2 * i + 1] = static_cast<uint8_t>(std::lrint(127.5 + 40.0 * std::sin(phase)));
    }
    std::memcpy(device->ring + ring_size, device->ring, mirror_size);
    static demod_worker worker;
    static bool made = false;
    if (!made) {
#ifdef AMCAST_EMULATED_TESTS
        fft_planner_flags = FFTW_ESTIMATE; // measuring would take minutes
#endif
        const vector_path path = vector_path_of(runnable_paths()[0]);
        channelizer_init(&worker.signal, &path);
        made = true;
    }
    demod_worker_place(&worker, 0, 1);
    for (int hop = 0; hop < block_fill; hop++) {
        device->write_count.store(read_count(device) + ready_bytes, std::memory_order_release);
        ASSERT_TRUE(hop_device(&worker, device));
    }
    EXPECT_EQ(device->bank->out_fill, block_fill);
    auto mean = [&](int c) {
        double sum = 0;
        for (int i = 500; i < block_fill; i++)
            sum += device->channels[c].envelope[i];
        return sum / (block_fill - 500);
    };
    const double designed = mean(0);
    EXPECT_NEAR(designed, 40.0 * bank_am_scale(), 40.0 * bank_am_scale() * 0.02);
    EXPECT_NEAR(db(mean(1) / designed), 0.0, 0.5);
    EXPECT_NEAR(db(mean(2) / designed), 0.0, 0.5);
    channel_bank_destroy(device->bank);
    device->bank = nullptr;
}

// The NFM demodulator's audio follows the de-emphasis curve it states (750
// us, 0 dB at 1 kHz) to within 0.2 dB through its discriminator, decimator
// and high-pass, at +-2.5 kHz deviation; a carrier without modulation is
// silence.
TEST(nfm_demod, tones_follow_the_deemphasis_and_a_plain_carrier_is_silent)
{
    const float carrier = 30.0f;
    auto audio_amplitude = [&](double tone_hz, double deviation_hz, double* level) {
        nfm_demod nfm;
        nfm_demod_create(&nfm, 1.0f);
        std::vector<float> out, carrier_out;
        float z[2 * bank_outputs], carried[bank_envelope_outputs], played[bank_envelope_outputs];
        int64_t n = 0;
        for (int block = 0; block < 160; block++) {
            for (int m = 0; m < bank_outputs; m++, n++) {
                const double t = static_cast<double>(n) / bank_rate;
                const double phase = deviation_hz / tone_hz * std::sin(2.0 * pi * tone_hz * t);
                z[2 * m] = carrier * static_cast<float>(std::cos(phase));
                z[2 * m + 1] = carrier * static_cast<float>(std::sin(phase));
            }
            nfm_demod_execute(&nfm, z, bank_outputs, carried, played);
            if (block >= 40) {
                out.insert(out.end(), played, played + bank_envelope_outputs);
                carrier_out.insert(carrier_out.end(), carried, carried + bank_envelope_outputs);
            }
        }
        // The played audio's amplitude at the tone, and the carrier level it
        // rides on, which the squelch sees: steady, whatever the audio.
        std::complex<double> at_tone = 0;
        double sum = 0;
        for (size_t k = 0; k < out.size(); k++) {
            sum += carrier_out[k];
            EXPECT_NEAR(carrier_out[k], carrier, carrier * 0.01);
            at_tone += static_cast<double>(out[k]) *
                       std::polar(1.0, -2.0 * pi * tone_hz * static_cast<double>(k) / 8000.0);
        }
        *level = sum / static_cast<double>(out.size());
        return 2.0 * std::abs(at_tone) / static_cast<double>(out.size());
    };
    double level = 0;
    const double at_1k = audio_amplitude(1000.0, nfm_deviation_hz, &level);
    EXPECT_NEAR(level, carrier, carrier * 0.01);
    EXPECT_NEAR(at_1k / level, nfm_audio_depth, nfm_audio_depth * 0.02);
    for (double hz : {500.0, 2500.0, 3000.0}) {
        const double a = audio_amplitude(hz, nfm_deviation_hz, &level);
        EXPECT_NEAR(db(a / at_1k), nfm_deemphasis_db(hz), 0.2) << hz << " Hz";
    }
    const double silent = audio_amplitude(1000.0, 0.0, &level);
    EXPECT_LT(silent / level, 1e-4);
}

// The bank's results do not hang on the transforms' vector code: FFTW's
// plans without SIMD give every AM and NFM envelope value within 2e-5 of the
// full scale of the plans this processor takes (its SIMD codelets on x86 and
// on arm64 and armhf with NEON), once the first transforms' start from
// silence is over (the discriminator's angle of samples near zero is any
// angle), so every path gives the same audio to far below what the 16-bit
// MP3 input keeps.
TEST(channel_bank, plans_without_simd_give_the_same_envelopes)
{
    static bank_plans scalar;
    ASSERT_TRUE(channel_bank_plan(&scalar, FFTW_ESTIMATE | FFTW_NO_SIMD));
    ASSERT_NE(test_plans(), nullptr);
    const mount_options am = bank_mount(modulation_am, 6000);
    const mount_options nfm = bank_mount(modulation_nfm, bank_nfm_width_hz);
    std::vector<std::vector<float>> envelopes[2];
    for (int run = 0; run < 2; run++) {
        tuner_device* device = test_device({{120308333, &am}, {119500000, &nfm}});
        ASSERT_NE(device, nullptr);
        bool failed = true;
        channel_bank* bank =
            channel_bank_create(run == 0 ? test_plans() : &scalar, device, &failed);
        ASSERT_NE(bank, nullptr);
        auto signal = [&](int64_t n) {
            const double t = static_cast<double>(n) / sample_rate;
            const double am_part = 1.0 + 0.8 * std::sin(2.0 * pi * 700.0 * t);
            const double fm_phase = 2.0 * std::sin(2.0 * pi * 1250.0 * t);
            return std::polar(40.0 * am_part, 2.0 * pi * 308333.0 * t) +
                   std::polar(60.0, -2.0 * pi * 500000.0 * t + fm_phase);
        };
        int64_t n = 0;
        envelopes[run].assign(2, {});
        for (int b = 0; b < 20; b++) {
            feed_transform(bank, &n, signal);
            channel_bank_execute(bank);
        }
        for (int c = 0; c < 2; c++)
            envelopes[run][c].assign(device->channels[c].envelope + carried_samples + 500,
                                     device->channels[c].envelope + block_fill);
        channel_bank_destroy(bank);
    }
    for (int c = 0; c < 2; c++) {
        float peak = 0, most = 0;
        for (size_t i = 0; i < envelopes[0][c].size(); i++) {
            peak = std::max(peak, std::fabs(envelopes[0][c][i]));
            most = std::max(most, std::fabs(envelopes[0][c][i] - envelopes[1][c][i]));
        }
        EXPECT_GT(peak, 1000.0f) << "channel " << c;
        EXPECT_LT(most, 2e-5f * peak) << "channel " << c;
    }
}

// The rates a bank takes, and which of them it takes as they are.
TEST(channel_bank, takes_the_rates_from_1_to_20_msps_and_resamples_those_off_4000_hz)
{
    struct rate_case {
        int32_t rate_hz;
        bool ok, exact;
        int32_t fft_size, overlap, hop;
    };
    const rate_case cases[] = {
        {999999, false, false, 0, 0, 0},
        {1000000, true, true, 8000, 1750, 6250},
        {2400100, true, false, 19200, 4200, 15000},
        {2500000, true, true, 20000, 4375, 15625},
        {2560000, true, true, 20480, 4480, 16000},
        {9999000, true, false, 80000, 17500, 62500},
        {10000000, true, true, 80000, 17500, 62500},
        {20000000, true, true, 160000, 35000, 125000},
        {20000001, false, false, 0, 0, 0},
    };
    for (const rate_case& c : cases) {
        EXPECT_EQ(channel_bank_rate_ok(c.rate_hz), c.ok) << c.rate_hz;
        EXPECT_EQ(channel_bank_rate_exact(c.rate_hz), c.exact) << c.rate_hz;
        if (!c.ok)
            continue;
        const bank_sizes z = channel_bank_sizes(c.rate_hz);
        EXPECT_EQ(z.fft_size, c.fft_size) << c.rate_hz;
        EXPECT_EQ(z.overlap, c.overlap) << c.rate_hz;
        EXPECT_EQ(z.hop, c.hop) << c.rate_hz;
        EXPECT_EQ(z.exact != 0, c.exact) << c.rate_hz;
    }
    // A bank is made only at a rate it takes, with the plans of its size.
    const mount_options am6 = bank_mount(modulation_am, 6000);
    for (int32_t rate : {999999, 20000001, 3000000}) {
        tuner_device* device = test_device({{120308333, &am6}});
        ASSERT_NE(device, nullptr);
        device->rate_hz = rate;
        bool failed = false;
        EXPECT_EQ(channel_bank_create(plans_at(sample_rate), device, &failed), nullptr) << rate;
        EXPECT_TRUE(failed) << rate;
    }
}

// A SoapySDR device's CU8 bytes put in pieces of any size give the input
// the dongle's hops give (channel_bank_take), to the bit; put takes no more
// than the transform has room for, and the input is due at exactly 16,000.
TEST(channel_bank, cu8_pieces_give_the_hops_floats)
{
    const mount_options am6 = bank_mount(modulation_am, 6000);
    tuner_device* device = test_device({{120308333, &am6}});
    ASSERT_NE(device, nullptr);
    bool failed = false;
    channel_bank* by_hop = channel_bank_create(plans_at(sample_rate), device, &failed);
    channel_bank* by_put = channel_bank_create(plans_at(sample_rate), device, &failed);
    ASSERT_NE(by_hop, nullptr);
    ASSERT_NE(by_put, nullptr);
    std::vector<uint8_t> bytes(2 * bank_hop);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>((i * 7919 + i / 3) & 255);
    for (int h = 0; h < bank_hops_per_transform; h++) {
        channel_bank_take(by_hop, bytes.data() + 640 * h);
        EXPECT_EQ(channel_bank_count_hop(by_hop), h == bank_hops_per_transform - 1);
    }
    int32_t at = 0;
    for (int32_t piece : {1, 999, 4093, 320, 7000, 5000}) {
        EXPECT_FALSE(channel_bank_due(by_put));
        const int32_t took =
            channel_bank_put(by_put, bytes.data() + 2 * at, piece, format_cu8, 1.0f);
        EXPECT_EQ(took, std::min(piece, bank_hop - at));
        at += took;
    }
    EXPECT_EQ(at, bank_hop);
    EXPECT_TRUE(channel_bank_due(by_put));
    EXPECT_EQ(channel_bank_put(by_put, bytes.data(), 10, format_cu8, 1.0f), 0);
    EXPECT_EQ(std::memcmp(by_hop->input, by_put->input, sizeof(fftwf_complex) * bank_fft_size), 0);
    channel_bank_execute(by_put);
    EXPECT_FALSE(channel_bank_due(by_put));
    channel_bank_destroy(by_hop);
    channel_bank_destroy(by_put);
}

// At each rate, samples put in CS16 or CF32: three channels, two 6 kHz
// wide (one on the 8.33 kHz raster, one at the band's upper edge) and one 10
// kHz wide at its lower edge, each with a tone 1 kHz above its frequency,
// one below (2.5 kHz; 4.875 kHz for the wide one, near its edge) and a tone
// as strong as the first 1 kHz above the next channel up; three AM carriers
// (50 % at 1 kHz), of widths 6 and 10 kHz; and an NFM carrier (1 kHz at
// +-2.5 kHz). Each tone channel's baseband (at 16 kHz, at 128 R / N at a
// resampled rate) is its two tones at their amplitudes (0.2 %) and
// frequency (0.001 Hz), all else 80 dB down (as at 2.56 Msps:
// cuts_a_tone_off_the_bin_grid_clean); each AM carrier's envelope is the
// level the FFT channelizer's would be (bank_am_scale, within 0.05 dB) and
// its tone the 1 kHz one to 0.001 Hz, 60 dB clean; the NFM channel plays
// its tone at the depth it states; a transform writes 50 envelope values at
// a multiple of 4000 Hz, 49 .. 51 at another.
TEST(channel_bank, every_rate_cuts_tones_clean_and_gives_a_carriers_level)
{
    struct put_case {
        int32_t rate_hz;
        int32_t format;
    };
    const put_case cases[] = {
        {2560000, format_cs16},  {2500000, format_cf32},  {2500000, format_cs16},
        {3000000, format_cs16},  {6000000, format_cf32},  {10000000, format_cs16},
        {10000000, format_cf32}, {20000000, format_cf32}, {2400100, format_cs16},
        {2400100, format_cf32},  {9999000, format_cf32},  {1001999, format_cs16},
        {1002001, format_cf32},
    };
    const mount_options am6 = bank_mount(modulation_am, 6000);
    const mount_options am10 = bank_mount(modulation_am, 10000);
    const mount_options nfm = bank_mount(modulation_nfm, bank_nfm_width_hz);
    const double scale = bank_am_scale();
    for (const put_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rate_hz << (c.format == format_cs16 ? " CS16" : " CF32"));
        const int32_t half = c.rate_hz / 2;
        const int32_t tone_offsets[3] = {308333, half - 20000 + 17, -(half - 12000) - 41};
        const double second_hz[3] = {-2500.0, -2500.0, -4875.0};
        const int32_t carrier_offsets[3] = {-191667, half - 60000 + 3, -(half - 40000) + 7};
        const int32_t nfm_offset = 241667;
        std::vector<test_channel> channels;
        tone_source source;
        source.rate_hz = c.rate_hz;
        for (int k = 0; k < 3; k++) {
            channels.push_back({120000000 + tone_offsets[k], k == 2 ? &am10 : &am6});
            source.tones.push_back({10.0, tone_offsets[k] + 1000.0, 0.0, 0.0});
            source.tones.push_back({4.0, tone_offsets[k] + second_hz[k], 0.0, 0.0});
            source.tones.push_back({10.0, tone_offsets[k] + 9333.0, 0.0, 0.0});
        }
        for (int k = 0; k < 3; k++) {
            channels.push_back({120000000 + carrier_offsets[k], k == 1 ? &am10 : &am6});
            source.tones.push_back({8.0, static_cast<double>(carrier_offsets[k]), 0.5, 0.0});
        }
        channels.push_back({120000000 + nfm_offset, &nfm});
        source.tones.push_back({8.0, static_cast<double>(nfm_offset), 0.0, nfm_deviation_hz});
        tuner_device* device = test_device(channels);
        ASSERT_NE(device, nullptr);
        device->rate_hz = c.rate_hz;
        ASSERT_NE(plans_at(c.rate_hz), nullptr);
        bool failed = true;
        channel_bank* bank = channel_bank_create(plans_at(c.rate_hz), device, &failed);
        ASSERT_NE(bank, nullptr);
        const bank_sizes z = bank->sizes;
        const double slice_rate = 128.0 * c.rate_hz / z.fft_size; // 16,000 at an exact rate
        std::vector<std::complex<double>> baseband[3];
        std::vector<std::complex<double>> envelope[4], played;
        feed_put(bank, &source, 0.45, c.format, [&](channel_bank* b) {
            for (int k = 0; k < 3; k++)
                for (int m = 0; m < bank_outputs; m++)
                    baseband[k].emplace_back(b->channels[k].baseband[2 * m],
                                             b->channels[k].baseband[2 * m + 1]);
            const int32_t values = static_cast<int32_t>(b->out_fill) - carried_samples;
            if (z.exact)
                EXPECT_EQ(values, bank_envelope_outputs);
            else
                EXPECT_TRUE(values >= 49 && values <= 51) << values;
            for (int k = 0; k < 4; k++)
                for (int i = carried_samples; i < b->out_fill; i++)
                    envelope[k].emplace_back(device->channels[3 + k].envelope[i], 0.0);
            for (int i = carried_samples; i < b->out_fill; i++)
                played.emplace_back(channel_bank_played(b, 6)[i], 0.0);
            b->out_fill = carried_samples;
        });
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(testing::Message() << "tone channel at " << tone_offsets[k]);
            const std::vector<std::complex<double>>& x = baseband[k];
            const size_t first = 400, count = 4096;
            ASSERT_GE(x.size(), first + count);
            const std::vector<double> hz = {1000.0, second_hz[k]};
            const auto a = fit_tones(x, first, count, hz, slice_rate);
            EXPECT_NEAR(std::abs(a[0]), 10.0, 0.02);
            EXPECT_NEAR(std::abs(a[1]), 4.0, 0.008);
            double left = 0, total = 0;
            for (size_t i = 0; i < count; i++) {
                const double t = static_cast<double>(i) / slice_rate;
                const std::complex<double> fit = a[0] * std::polar(1.0, 2.0 * pi * hz[0] * t) +
                                                 a[1] * std::polar(1.0, 2.0 * pi * hz[1] * t);
                left += std::norm(x[first + i] - fit);
                total += std::norm(x[first + i]);
            }
            EXPECT_LT(10.0 * std::log10(left / total), -80.0);
            // The tone's phase over two halves: its frequency's error.
            const auto h1 = fit_tones(x, first, count / 2, hz, slice_rate);
            const auto h2 = fit_tones(x, first + count / 2, count / 2, hz, slice_rate);
            const double error_hz = (std::arg(h2[0] / h1[0]) / (2.0 * pi) -
                                     std::remainder(hz[0] * (count / 2) / slice_rate, 1.0)) *
                                    slice_rate / (count / 2);
            EXPECT_LT(std::fabs(error_hz), 0.001);
        }
        // The AM carriers' and the NFM channel's 8 kHz outputs, once the NFM
        // chain has settled: their level and their 1 kHz tone (whole cycles
        // in 2048 values).
        const size_t first = 1000, count = 2048;
        auto measure = [&](const std::vector<std::complex<double>>& y, double* level, double* depth,
                           double* residual_db, double* error_hz) {
            ASSERT_GE(y.size(), first + count);
            const std::complex<double> mean = tone_at(y, first, count, 0.0, 8000.0);
            const std::complex<double> a = tone_at(y, first, count, 1000.0, 8000.0);
            double left = 0, total = 0;
            for (size_t i = 0; i < count; i++) {
                const double t = static_cast<double>(i) / 8000.0;
                const double fit =
                    mean.real() + 2.0 * (a * std::polar(1.0, 2.0 * pi * 1000.0 * t)).real();
                left += (y[first + i].real() - fit) * (y[first + i].real() - fit);
                total += (y[first + i].real() - mean.real()) * (y[first + i].real() - mean.real());
            }
            const std::complex<double> h1 = tone_at(y, first, count / 2, 1000.0, 8000.0);
            const std::complex<double> h2 =
                tone_at(y, first + count / 2, count / 2, 1000.0, 8000.0);
            *level = mean.real();
            *depth = 2.0 * std::abs(a) / mean.real();
            *residual_db = 10.0 * std::log10(left / total);
            *error_hz = std::arg(h2 / h1) * 8000.0 / (2.0 * pi * (count / 2));
        };
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE(testing::Message() << "carrier " << k);
            double level = 0, depth = 0, residual = 0, error_hz = 0;
            measure(envelope[k], &level, &depth, &residual, &error_hz);
            if (k == 3) {
                // The NFM carrier's envelope: its level alone, no tone.
                EXPECT_NEAR(db(level / (8.0 * scale)), 0.0, 0.05);
                EXPECT_LT(depth, 0.001);
                continue;
            }
            EXPECT_NEAR(db(level / (8.0 * scale)), 0.0, 0.05);
            EXPECT_NEAR(depth, 0.5, 0.005);
            EXPECT_LT(residual, -60.0);
            EXPECT_LT(std::fabs(error_hz), 0.001);
        }
        double level = 0, depth = 0, residual = 0, error_hz = 0;
        measure(played, &level, &depth, &residual, &error_hz);
        EXPECT_NEAR(db(level / (8.0 * scale)), 0.0, 0.05);
        EXPECT_NEAR(depth, nfm_audio_depth, nfm_audio_depth * 0.02);
        EXPECT_LT(residual, -70.0);
        EXPECT_LT(std::fabs(error_hz), 0.001);
        channel_bank_destroy(bank);
    }
}

// At rates off the 4000 Hz steps: the envelope values run at 8000 a second
// exactly (after T transforms of L samples, the resampler's outputs are
// those at or before its last input: ceil(50 T x 125 N / R) = ceil(6250 T N
// / R), T L / R s x 8000), a transform writes 49 .. 51, a block handed off
// whenever out_fill reaches 1048 leaves out_fill far inside the histories,
// and an NFM channel's played history moves with the envelope's. The bank
// over a minute at two rates; the resampler's clock alone over ten minutes
// at 20 Msps less one sample a second, the largest step its whole numbers
// take (one input 125 N = 20,000,000 units, one output 19,999,999).
TEST(channel_bank, an_odd_rate_gives_8000_envelope_values_a_second_for_ever)
{
    const mount_options nfm = bank_mount(modulation_nfm, bank_nfm_width_hz);
    for (int32_t rate : {1001999, 2400100}) {
        SCOPED_TRACE(rate);
        tuner_device* device = test_device({{120308333, &nfm}});
        ASSERT_NE(device, nullptr);
        device->rate_hz = rate;
        bool failed = true;
        channel_bank* bank = channel_bank_create(plans_at(rate), device, &failed);
        ASSERT_NE(bank, nullptr);
        const int64_t n = bank->sizes.fft_size;
        const int64_t transforms = 60 * static_cast<int64_t>(rate) / bank->sizes.hop;
        int64_t values = 0;
        int32_t most_fill = 0;
        int64_t blocks = 0;
        bool in_step = true;
        for (int64_t t = 1; t <= transforms; t++) {
            bank->filled = bank->sizes.hop; // silence: the input as it is
            const int32_t before = bank->out_fill;
            channel_bank_execute(bank);
            const int32_t wrote = bank->out_fill - before;
            values += wrote;
            in_step = in_step && wrote >= 49 && wrote <= 51;
            in_step = in_step && values == (6250 * t * n + rate - 1) / rate;
            most_fill = std::max(most_fill, bank->out_fill);
            if (bank->out_fill >= block_fill) {
                // The played entries past the block, as they are before the shift.
                const float* played = channel_bank_played(bank, 0);
                ASSERT_NE(played, nullptr);
                std::vector<float> kept(played + block_samples, played + bank->out_fill);
                const int32_t fill = bank->out_fill;
                channel_bank_block_done(bank);
                EXPECT_EQ(bank->out_fill, fill - block_samples);
                in_step = in_step && std::equal(kept.begin(), kept.end(), played);
                blocks++;
            }
        }
        EXPECT_TRUE(in_step);
        const double exact = 8000.0 * static_cast<double>(transforms * bank->sizes.hop) / rate;
        EXPECT_NEAR(static_cast<double>(values), exact, 1.0);
        EXPECT_EQ(blocks, (values + carried_samples - bank->out_fill) / block_samples);
        EXPECT_LE(most_fill, block_fill - 1 + 51);
        EXPECT_LT(most_fill, history_size);
        channel_bank_destroy(bank);
    }
    static resampler_table table;
    static resampler_clock clock;
    resampler_design(&table);
    const int64_t rate = 19999999, n = channel_bank_sizes(rate).fft_size;
    resampler_clock_create(&clock, rate, 125 * n);
    const int64_t transforms = 600 * 160;
    int64_t outputs = 0;
    bool in_step = true;
    for (int64_t t = 1; t <= transforms; t++) {
        outputs += resampler_clock_advance(&clock, &table, bank_envelope_outputs);
        in_step = in_step && outputs == (6250 * t * n + rate - 1) / rate;
    }
    EXPECT_TRUE(in_step);
}

// The resampler alone, from 0.2 % above and below 8 kHz to 8 kHz exactly: a
// tone of the voice band comes out at its frequency and amplitude (0.001
// dB), and what its images leave (the tone's mirror about the input's half
// rate, folded back) is 85 dB down.
TEST(resampler, keeps_a_voice_band_tone_at_its_amplitude_and_clean)
{
    static resampler_table table;
    resampler_design(&table);
    for (int64_t input_hz : {7984, 8016}) {
        for (double hz : {300.0, 1000.0, 3000.0}) {
            SCOPED_TRACE(testing::Message() << input_hz << " Hz in, a tone of " << hz << " Hz");
            static resampler_clock clock;
            static resampler_stream stream;
            resampler_clock_create(&clock, input_hz, 8000);
            resampler_stream_create(&stream);
            std::vector<std::complex<double>> out;
            float in[bank_envelope_outputs], made[resampler_max_out];
            int64_t n = 0;
            for (int block = 0; block < 100; block++) {
                for (int i = 0; i < bank_envelope_outputs; i++, n++)
                    in[i] = static_cast<float>(
                        std::cos(2.0 * pi * hz * static_cast<double>(n) / input_hz));
                const int32_t count =
                    resampler_clock_advance(&clock, &table, bank_envelope_outputs);
                resampler_stream_execute(&stream, &clock, in, made);
                for (int32_t j = 0; j < count; j++)
                    out.emplace_back(made[j], 0.0);
            }
            const size_t first = 100, count = 4000;
            ASSERT_GE(out.size(), first + count);
            const auto a = fit_tones(out, first, count, {hz, -hz}, 8000.0);
            EXPECT_NEAR(db(2.0 * std::abs(a[0])), 0.0, 0.001);
            double left = 0, total = 0;
            for (size_t i = 0; i < count; i++) {
                const double t = static_cast<double>(i) / 8000.0;
                const double fit = 2.0 * (a[0] * std::polar(1.0, 2.0 * pi * hz * t)).real();
                left += (out[first + i].real() - fit) * (out[first + i].real() - fit);
                total += out[first + i].real() * out[first + i].real();
            }
            EXPECT_LT(10.0 * std::log10(left / total), -85.0);
        }
    }
}
