// A SoapySDR device's worker step in this process: soapy_take on a device set
// up by hand, its ring written as its device thread writes it, block by block
// and then past an overrun.
#include "console/status_screen.h"
#include "console/terminal.h"
#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "device_table.h"
#include "dsp/channel_bank.h"
#include "dsp/channelizer.h"
#include "loop/demod_loop.h"
#include "vector_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int32_t rate = 3000000;
constexpr int32_t centre = 125000000;
constexpr int32_t sample_bytes = 4;                       // CS16
constexpr int32_t chunk_bytes = rate / 16 * sample_bytes; // 750,000
constexpr int32_t ring_bytes = 8 * chunk_bytes;           // half a second

// The device thread's side: a chunk of a carrier 100 kHz above the centre,
// amplitude 3000 of 32768, stored at write_pos and published.
void write_chunk(tuner_device* device)
{
    int32_t pos = device->write_pos.load();
    const uint64_t count = device->write_count.load();
    int16_t* samples = reinterpret_cast<int16_t*>(device->soapy_ring + pos);
    const uint64_t first = count / sample_bytes;
    for (int32_t i = 0; i < chunk_bytes / sample_bytes; i++) {
        const double phase = 2.0 * M_PI * 100000.0 * static_cast<double>((first + i) % rate) / rate;
        samples[2 * i] = static_cast<int16_t>(std::lround(3000.0 * std::cos(phase)));
        samples[2 * i + 1] = static_cast<int16_t>(std::lround(3000.0 * std::sin(phase)));
    }
    pos += chunk_bytes;
    if (pos == ring_bytes)
        pos = 0;
    device->write_count.store(count + chunk_bytes);
    device->write_pos.store(pos);
}

// The worker's side: soapy_take until it has nothing left to take.
void take_all(demod_worker* worker, tuner_device* device)
{
    for (int steps = 0; steps < 10000 && soapy_take(worker, device); steps++) {
    }
}

} // namespace

TEST(soapy_take, feeds_the_bank_block_by_block_and_gives_up_what_was_overrun)
{
#ifdef AMCAST_EMULATED_TESTS
    fft_planner_flags = FFTW_ESTIMATE;
#endif
    quiet_mode = 1;
    // Standard error is no terminal: loss is counted and told.
    event_log_init(terminal_is_error_output());
    ASSERT_TRUE(test_device_table(1));
    tuner_device* device = &device_table[0];
    device_reset(device);
    static device_options options;
    std::snprintf(options.soapy, sizeof options.soapy, "driver=test");
    options.rate_hz = rate;
    device->soapy = &options;
    device->rate_hz = rate;
    device->center_freq = centre;
    device->channel_count = 1;
    channel_reset(&device->channels[0]);
    device->channels[0].frequency = centre + 100000;
    device->channels[0].options = &mount_defaults;
    device->bins[0] = -1;
    device->sample_format = format_cs16;
    device->sample_scale = static_cast<float>(127.5 / 32768.0);
    device->soapy_ring = static_cast<uint8_t*>(std::aligned_alloc(64, ring_bytes));
    device->soapy_ring_bytes = ring_bytes;
    device->soapy_chunk_bytes = chunk_bytes;
    ASSERT_NE(device->soapy_ring, nullptr);
    static bank_plans plans;
    ASSERT_TRUE(channel_bank_plan(&plans, fft_planner_flags, rate));
    bool failed = false;
    device->bank = channel_bank_create(&plans, device, &failed);
    ASSERT_NE(device->bank, nullptr);
    static demod_worker worker;
    const vector_path path = vector_path_of(runnable_paths().front());
    channelizer_init(&worker.signal, &path);
    demod_worker_place(&worker, 0, 1);

    // Nothing written: nothing to take.
    EXPECT_FALSE(soapy_take(&worker, device));
    // One second, a chunk at a time as the device thread publishes it: every
    // sample taken, 8 blocks handed off, 48 values carried.
    for (int k = 0; k < 16; k++) {
        write_chunk(device);
        take_all(&worker, device);
    }
    EXPECT_EQ(static_cast<uint64_t>(device->read_laps) * ring_bytes + device->read_pos,
              device->write_count.load());
    EXPECT_EQ(device->display_row, 8);
    EXPECT_EQ(device->envelope_fill, carried_samples);
    // The carrier's envelope is what a dongle's full scale would give it:
    // 3000 / 32768 of 127.5, times the bank's scale.
    const float expected = static_cast<float>(3000.0 / 32768.0 * 127.5 * bank_am_scale());
    EXPECT_NEAR(device->channels[0].envelope[0] / expected, 1.0, 0.06);

    // The worker falls a whole ring behind: what is unread is given up, and
    // told, and the next chunks are taken as before.
    testing::internal::CaptureStderr();
    for (int k = 0; k < 8; k++)
        write_chunk(device);
    EXPECT_FALSE(soapy_take(&worker, device));
    EXPECT_EQ(static_cast<uint64_t>(device->read_laps) * ring_bytes + device->read_pos,
              device->write_count.load());
    event_log_flush(2000);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("Device 0 fell behind: 0.500 s of samples skipped."), std::string::npos)
        << told;
    for (int k = 0; k < 16; k++) {
        write_chunk(device);
        take_all(&worker, device);
    }
    // 8 blocks more, 16 in all: the rows go round the 12 to the fifth.
    EXPECT_EQ(device->display_row, 16 % status_rows);
    EXPECT_EQ(device->envelope_fill, carried_samples);
}
