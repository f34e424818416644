// channel bank: its filters, a tone off the bin grid, the AM level against the channelizer's, NFM.
#include <gtest/gtest.h>

#include "core/config_reader.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "device_table.h"
#include "dsp/channel_bank.h"
#include "dsp/channelizer.h"
#include "dsp/nfm_demod.h"
#include "loop/demod_loop.h"
#include "vector_paths.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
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

} // namespace

// The prototype of each width passes its width flat and is 80 dB down from
// width / 2 + bank_transition_hz: the figures the operator's window check and
// the README rest on.
TEST(channel_bank, filters_pass_their_width_flat_and_stop_beyond_the_transition)
{
    std::vector<double> taps(bank_filter_taps);
    for (int32_t width : {bank_width_min_hz, 6000, 8330, bank_width_max_hz}) {
        channel_bank_design(width, taps.data());
        for (double f = 0; f <= width / 2.0; f += 50.0)
            EXPECT_NEAR(db(std::fabs(channel_bank_response(taps.data(), f))), 0.0, 0.01)
                << width << " Hz wide, at " << f << " Hz";
        for (double f = width / 2.0 + bank_transition_hz; f <= 200000.0; f += 37.0)
            EXPECT_LT(db(std::fabs(channel_bank_response(taps.data(), f))), -80.0)
                << width << " Hz wide, at " << f << " Hz";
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
