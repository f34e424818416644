// channelizer and demodulation loop: table, window, readiness, frames, tones, kernels, hand-off.
#include <gtest/gtest.h>

#include "console/terminal.h"
#include "core/event_log.h"
#include "core/receiver.h"
#include "device_table.h"
#include "dsp/channelizer.h"
#include "dsp/vector_kernels.h"
#include "loop/demod_loop.h"
#include "tuner/device_thread.h"
#include "vector_paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

bool runs(cpu_path path)
{
    std::vector<cpu_path> all = runnable_paths();
    return std::find(all.begin(), all.end(), path) != all.end();
}

// One worker per path for the whole test process, its channelizer made on
// first use; each call puts it back at the first device, serving them all.
demod_worker* test_worker(cpu_path path)
{
    static demod_worker made[cpu_path_count];
    static bool ready[cpu_path_count] = {};
    if (!ready[path]) {
#ifdef AMCAST_EMULATED_TESTS
        fft_planner_flags = FFTW_ESTIMATE; // measuring would take minutes
#endif
        const vector_path record = vector_path_of(path);
        channelizer_init(&made[path].signal, &record);
        ready[path] = true;
    }
    demod_worker_place(&made[path], 0, 1);
    return &made[path];
}

channelizer* test_channelizer(cpu_path path)
{
    return &test_worker(path)->signal;
}

// A path with the 4-wide results: SSE3 on x86, NEON or scalar elsewhere.
cpu_path four_wide()
{
    return runs(cpu_sse3) ? cpu_sse3 : runnable_paths()[0];
}

// device_table with count fresh records (at most 2), no status screen.
void use_devices(int count)
{
    ASSERT_TRUE(test_device_table(2));
    device_count = count;
    quiet_mode = 1;
    for (int d = 0; d < 2; d++) {
        std::memset(static_cast<void*>(&device_table[d]), 0, sizeof(tuner_device));
        new (&device_table[d]) tuner_device();
    }
}

// A channel at its start values.
void start_channel(tuner_device* device, int c, int bin)
{
    channel_reset(&device->channels[c]);
    device->bins[c] = bin;
}

// A complex tone of k x 1250 Hz (k may be negative) and amplitude 100 about 127.5.
void write_tone(uint8_t* bytes, int pairs, int k)
{
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < pairs; n++) {
        double phase = 2.0 * pi * k * n / 2048.0;
        bytes[2 * n] = static_cast<uint8_t>(std::lrint(127.5 + 100.0 * std::cos(phase)));
        bytes[2 * n + 1] = static_cast<uint8_t>(std::lrint(127.5 + 100.0 * std::sin(phase)));
    }
}

void write_noise(uint8_t* bytes, int count, unsigned seed)
{
    std::mt19937 random(seed);
    for (int i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(random() & 255);
}

// The four magnitudes of bins b .. b+3 modulo 2048, as the formula has them.
void bin_magnitudes(const channelizer* cz, int b, float s[4])
{
    for (int k = 0; k < 4; k++) {
        const float* bin = cz->fft_out[(b + k) % 2048];
        float m = bin[0] * bin[0] + bin[1] * bin[1];
        s[k] = std::sqrt(m);
    }
}

float expected_envelope(const channelizer* cz, int b, cpu_path path)
{
    float s[4];
    bin_magnitudes(cz, b, s);
    return eight_wide(path) ? (s[0] + s[1]) + (s[2] + s[3]) : ((s[0] + s[1]) + s[2]) + s[3];
}

} // namespace

TEST(sample_table, centres_every_byte_on_127_5)
{
    channelizer* cz = test_channelizer(four_wide());
    const struct {
        int byte;
        float value;
    } cases[] = {{0, -127.5f}, {127, -0.5f}, {128, 0.5f}, {255, 127.5f}, {1, -126.5f}};
    for (const auto& c : cases)
        EXPECT_EQ(cz->sample_table[c.byte], c.value) << c.byte;
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(cz->sample_table[v], static_cast<float>(v - 127.5)) << v;
}

TEST(window, is_the_symmetric_7_term_blackman_harris_window)
{
    channelizer* cz = test_channelizer(four_wide());
    // w(0) = a0 - a1 + a2 - a3 + a4 - a5 + a6 = 7.41902e-08; the sum over 2048
    // points is 2048 a0 + (w(0) - a0) = 554.8422 (the cosines sum to 1 over 0..2047).
    EXPECT_NEAR(cz->window[0], 7.41902e-08, 1e-12);
    EXPECT_EQ(cz->window[0], cz->window[2 * 2047]);
    EXPECT_NEAR(cz->window[2 * 1023], 0.99999756, 1e-7);
    EXPECT_EQ(cz->window[2 * 1023], cz->window[2 * 1024]);
    double sum = 0.0;
    for (int i = 0; i < 2048; i++) {
        EXPECT_EQ(cz->window[2 * i], cz->window[2 * i + 1]) << i;
        EXPECT_EQ(cz->window[2 * i], cz->window[2 * (2047 - i)]) << i;
        EXPECT_EQ(cz->window[2 * i], window_weight(i)) << i;
        sum += cz->window[2 * i];
    }
    EXPECT_NEAR(sum, 554.8422, 0.001);
}

TEST(channelizer, transform_buffers_are_32_byte_aligned)
{
    for (cpu_path path : runnable_paths()) {
        channelizer* cz = test_channelizer(path);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(cz->fft_in) % 32, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(cz->fft_out) % 32, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(cz->window) % 32, 0u);
    }
    alignas(32) fftwf_complex own[4];
    alignas(32) fftwf_complex other[4];
    fftwf_complex* misaligned = reinterpret_cast<fftwf_complex*>(&other[0][0] + 2);
    EXPECT_EQ(aligned_or_fallback(other, own), other);
    EXPECT_EQ(aligned_or_fallback(misaligned, own), own);
}

TEST(readiness, needs_4736_unread_bytes_counted_across_the_wrap)
{
    const struct {
        int32_t write_pos, read_pos, unread;
        bool ready;
    } cases[] = {
        {4735, 0, 4735, false},          {4736, 0, 4736, true},
        {0, 2555520, 4480, false},                                     // writer just finished a lap
        {320000, 2555520, 324480, true},                               // one chunk of the new lap
        {0, 2400000, 160000, true},      {1000000, 1000000, 0, false}, // equal offsets: empty
        {4096, 2559360, 4736, true}, // last frame of a lap, through the mirror
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.write_pos << " " << c.read_pos);
        EXPECT_EQ(ring_unread(c.write_pos, c.read_pos), c.unread);
        use_devices(1);
        tuner_device* device = &device_table[0];
        device->write_pos.store(c.write_pos);
        device->read_pos = c.read_pos;
        demod_worker* worker = test_worker(four_wide());
        EXPECT_EQ(demod_pass(worker), c.ready);
        int32_t advanced =
            c.read_pos + 640 >= ring_size ? c.read_pos + 640 - ring_size : c.read_pos + 640;
        EXPECT_EQ(device->read_pos, c.ready ? advanced : c.read_pos);
        EXPECT_EQ(device->envelope_fill, c.ready ? 1 : 0);
        EXPECT_EQ(worker->current_device, 0); // one device: back to itself
    }
}

TEST(frame, at_the_lap_end_is_read_through_the_mirror)
{
    // Lap A fills the ring; the first chunk of lap B refreshes the mirror. The
    // frame at 2,559,360 is A's last 640 bytes followed by B's first 3456.
    use_devices(1);
    tuner_device* device = &device_table[0];
    std::vector<uint8_t> lap_a(ring_size), lap_b(chunk_size);
    write_noise(lap_a.data(), ring_size, 1);
    write_noise(lap_b.data(), chunk_size, 2);
    for (int k = 0; k < 8; k++)
        sample_callback(lap_a.data() + k * chunk_size, chunk_size, device);
    sample_callback(lap_b.data(), chunk_size, device);
    device->read_pos = 2559360;

    std::vector<uint8_t> frame(lap_a.end() - 640, lap_a.end());
    frame.insert(frame.end(), lap_b.begin(), lap_b.begin() + 3456);
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path);
        demod_worker* worker = test_worker(path);
        channelizer* cz = &worker->signal;
        device->read_pos = 2559360;
        device->envelope_fill = 0;
        ASSERT_TRUE(demod_pass(worker));
        EXPECT_EQ(device->read_pos, 0);
        const float* in = &cz->fft_in[0][0];
        int bad = 0;
        for (int i = 0; i < 4096; i++)
            bad += in[i] != (static_cast<float>(frame[i]) - 127.5f) * window_weight(i / 2);
        EXPECT_EQ(bad, 0);
    }
}

TEST(tone, peaks_in_the_bin_of_its_offset)
{
    // +k x 1250 Hz lands in bin k, -k x 1250 Hz in bin 2048 - k.
    const struct {
        int k, bin;
    } cases[] = {{0, 0},     {1, 1},     {5, 5},       {100, 100},   {1023, 1023},
                 {-1, 2047}, {-5, 2043}, {-100, 1948}, {-1024, 1024}};
    use_devices(1);
    tuner_device* device = &device_table[0];
    for (cpu_path path : runnable_paths()) {
        channelizer* cz = test_channelizer(path);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "path " << path << " k " << c.k);
            write_tone(device->ring, 2048, c.k);
            device->read_pos = 0;
            channelizer_hop(cz, device);
            int peak = 0;
            float best = -1.0f;
            for (int b = 0; b < 2048; b++) {
                float m =
                    cz->fft_out[b][0] * cz->fft_out[b][0] + cz->fft_out[b][1] * cz->fft_out[b][1];
                if (m > best) {
                    best = m;
                    peak = b;
                }
            }
            EXPECT_EQ(peak, c.bin);
        }
    }
}

TEST(kernels, every_path_converts_bit_identically_and_envelopes_differ_only_in_the_lowest_bits)
{
    channelizer* cz = test_channelizer(four_wide());
    std::vector<uint8_t> frame(4096);
    alignas(32) static float converted[4096];
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path);
        for (unsigned seed = 1; seed <= 4; seed++) {
            write_noise(frame.data(), 4096, seed);
            kernels_of(path).convert(frame.data(), cz->sample_table,
                                     test_channelizer(path)->convert_window, converted);
            for (int i = 0; i < 4096; i++)
                ASSERT_EQ(converted[i], cz->sample_table[frame[i]] * cz->window[i]) << i;
        }
    }
    // Envelopes of bins with magnitudes of all sizes.
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
    int differ = 0;
    for (int trial = 0; trial < 2000; trial++) {
        float bins[8];
        for (float& v : bins)
            v = value(random) * (trial % 3 == 0 ? 0.001f : 1.0f);
        float s[4];
        for (int k = 0; k < 4; k++)
            s[k] = std::sqrt(bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1]);
        const float pairwise = (s[0] + s[1]) + (s[2] + s[3]);
        const float in_order = ((s[0] + s[1]) + s[2]) + s[3];
        for (cpu_path path : runnable_paths())
            ASSERT_EQ(kernels_of(path).envelope(bins), eight_wide(path) ? pairwise : in_order)
                << trial << " path " << path;
        // The two summation orders round differently: the results may part in
        // the lowest bits (up to two units in the last place), no more.
        if (pairwise != in_order) {
            differ++;
            float step = std::nextafter(pairwise, in_order) - pairwise;
            EXPECT_LE(std::fabs(in_order - pairwise), 2.0f * std::fabs(step))
                << trial << " " << pairwise << " " << in_order;
        }
    }
    EXPECT_LT(differ, 2000 / 4);
}

TEST(kernels, conversion_equals_the_table_lookup_for_every_byte_value_at_every_weight)
{
    // Frame k holds byte (i + k) mod 256 at position i, so over 256 frames
    // every position, and with it every window weight, meets every byte value.
    channelizer* cz = test_channelizer(four_wide());
    std::vector<uint8_t> frame(4096);
    alignas(32) static float converted[4096];
    alignas(32) static float looked_up[4096];
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path);
        int bad = 0;
        for (int k = 0; k < 256; k++) {
            for (int i = 0; i < 4096; i++) {
                frame[i] = static_cast<uint8_t>((i + k) & 255);
                looked_up[i] = cz->sample_table[frame[i]] * cz->window[i];
            }
            kernels_of(path).convert(frame.data(), cz->sample_table,
                                     test_channelizer(path)->convert_window, converted);
            bad += std::memcmp(converted, looked_up, sizeof converted) != 0;
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST(envelope, bins_near_the_centre_wrap_modulo_2048)
{
    // Channels whose first bin is 2045..2047 read bins 0, 1, 2 after 2047.
    const int first_bins[] = {2044, 2045, 2046, 2047, 0, 1000, 1021};
    use_devices(1);
    tuner_device* device = &device_table[0];
    device->channel_count = 7;
    for (int c = 0; c < 7; c++)
        start_channel(device, c, first_bins[c]);
    write_noise(device->ring, 4096, 3);
    for (int n = 0; n < 2048; n += 1) // a strong carrier on the centre on top
        device->ring[2 * n] = static_cast<uint8_t>(device->ring[2 * n] / 2 + 128);
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path);
        channelizer* cz = test_channelizer(path);
        device->envelope_fill = 5;
        channelizer_hop(cz, device);
        for (int c = 0; c < 7; c++)
            EXPECT_EQ(device->channels[c].envelope[5], expected_envelope(cz, first_bins[c], path))
                << first_bins[c];
    }
}

TEST(handoff, first_block_after_1048_hops_then_every_1000_with_display_row_cycling)
{
    use_devices(1);
    tuner_device* device = &device_table[0];
    device->channel_count = 1;
    start_channel(device, 0, 300);
    voice_channel* unused = &device->channels[1];
    unused->noise_floor = 100.0f;
    unused->envelope[0] = 12345.0f;
    write_noise(device->ring, ring_size + mirror_size, 4);
    std::memcpy(device->ring + ring_size, device->ring, mirror_size);
    demod_worker* worker = test_worker(four_wide());

    float before_shift[47];
    const int hops = 1048 + 11 * 1000; // 12 blocks
    for (int h = 1; h <= hops; h++) {
        // Keep the ring ready: the writer is always 8 hops ahead.
        device->write_pos.store((device->read_pos + 5120) % ring_size);
        if (h == 1048)
            std::memcpy(before_shift, device->channels[0].envelope + 1000, sizeof before_shift);
        ASSERT_TRUE(demod_pass(worker));
        int blocks = h < 1048 ? 0 : 1 + (h - 1048) / 1000;
        int fill = h < 1048 ? h : 48 + (h - 1048) % 1000;
        ASSERT_EQ(device->envelope_fill, fill) << h;
        ASSERT_EQ(device->display_row, blocks % 12) << h;
        ASSERT_EQ(device->read_pos, static_cast<int32_t>((int64_t{h} * 640) % ring_size)) << h;
        if (h == 1047) {
            EXPECT_EQ(device->channels[0].noise_floor, 100.0f); // no block yet
        }
        if (h == 1048) {
            EXPECT_NE(device->channels[0].noise_floor, 100.0f); // the block ran
            EXPECT_EQ(std::memcmp(device->channels[0].envelope, before_shift, sizeof before_shift),
                      0); // and shifted
        }
    }
    EXPECT_EQ(device->display_row, 0); // 12 blocks: round once
    EXPECT_EQ(unused->noise_floor, 100.0f);
    EXPECT_EQ(unused->envelope[0], 12345.0f);
}

TEST(handoff, device_without_channels_is_drained_and_handed_off)
{
    use_devices(1);
    tuner_device* device = &device_table[0];
    device->channel_count = 0;
    demod_worker* worker = test_worker(four_wide());
    for (int h = 1; h <= 2048; h++) {
        device->write_pos.store((device->read_pos + 5120) % ring_size);
        ASSERT_TRUE(demod_pass(worker));
    }
    EXPECT_EQ(device->envelope_fill, 48);
    EXPECT_EQ(device->display_row, 2);
    EXPECT_EQ(device->read_pos, (2048 * 640) % ring_size);
    EXPECT_EQ(device->channels[0].envelope[0], 0.0f);
}

TEST(round_robin, a_stalled_device_is_passed_by_while_the_other_keeps_making_blocks)
{
    // Device 0 never delivers; device 1 is fed by a writer thread through the
    // real callback, kept at most 6 chunks ahead of the reader.
    use_devices(2);
    tuner_device* stalled = &device_table[0];
    tuner_device* live = &device_table[1];
    stalled->channel_count = 1;
    start_channel(stalled, 0, 100);
    live->channel_count = 2;
    start_channel(live, 0, 100);
    start_channel(live, 1, 2046);

    std::atomic<int32_t> consumed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<uint8_t> chunk(chunk_size);
        write_tone(chunk.data(), chunk_size / 2, 80);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
            int32_t w = live->write_pos.load(std::memory_order_relaxed);
            if (ring_unread(w, consumed.load()) <= ring_size - 2 * chunk_size)
                sample_callback(chunk.data(), chunk_size, live);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    demod_worker* worker = test_worker(four_wide());
    int idle_tests = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live->display_row < 3 && std::chrono::steady_clock::now() < deadline) {
        if (!demod_pass(worker))
            idle_tests++;
        consumed.store(live->read_pos);
    }
    stop.store(true);
    writer.join();

    EXPECT_EQ(live->display_row, 3);
    EXPECT_EQ(live->envelope_fill, 48);
    EXPECT_GT(idle_tests, 0);
    EXPECT_EQ(stalled->read_pos, 0);
    EXPECT_EQ(stalled->envelope_fill, 0);
    EXPECT_EQ(stalled->display_row, 0);
    EXPECT_EQ(stalled->channels[0].noise_floor, 100.0f);
    // The tone at bin 80 gives channel 0 (bins 100..103) little and a real level.
    EXPECT_GT(live->channels[0].envelope[10], 0.0f);
}

TEST(round_robin, the_loop_sleeps_only_after_a_round_in_which_no_device_was_ready)
{
    // Each row: devices, the results of successive readiness tests (1: a hop),
    // and after which tests the loop sleeps.
    const struct {
        int devices;
        const char* hops;
        const char* sleeps;
    } cases[] = {
        {1, "000", "111"},                            // one device: every miss is a whole round
        {3, "000000", "001001"},                      // three devices: one sleep per three misses
        {3, "0010001", "0000010"},                    // a hop starts the round again
        {3, "11111", "00000"},                        // never while any device delivers
        {16, "0000000000000001", "0000000000000000"}, // fifteen misses are no round of 16
    };
    demod_worker* worker = test_worker(four_wide());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.devices << " " << c.hops);
        device_count = c.devices;
        worker->idle_tests = 0;
        std::string slept;
        for (const char* h = c.hops; *h; h++)
            slept += idle_round(worker, *h == '1') ? '1' : '0';
        EXPECT_EQ(slept, c.sleeps);
    }
}

TEST(overrun, a_lapped_reader_skips_to_the_newest_frame_and_tells_the_loss_once_a_minute)
{
    use_devices(1);
    tuner_device* device = &device_table[0];
    device->device_index = 3;
    event_log_init(terminal_is_error_output()); // quiet: event lines are written
    device->channel_count = 1;
    start_channel(device, 0, 100);
    demod_worker* worker = test_worker(four_wide());
    channelizer* cz = &worker->signal;
    std::vector<uint8_t> chunks(17 * static_cast<size_t>(chunk_size));
    write_noise(chunks.data(), static_cast<int>(chunks.size()), 11);
    auto feed = [&](int first, int count) {
        for (int k = first; k < first + count; k++)
            sample_callback(chunks.data() + static_cast<size_t>(k) * chunk_size, chunk_size,
                            device);
    };

    // A device lapped before the loop read any of it (start-up was still
    // opening streams) goes to its newest frame without a line.
    feed(0, 9);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(demod_pass(worker));
    event_log_flush(2000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_count(device), (9 * 320000 - 4096) / 640 * 640);
    EXPECT_EQ(device->unreported_loss, 0u);
    // Back to a fresh start for the rest.
    use_devices(1);
    device->device_index = 3;
    device->channel_count = 1;
    start_channel(device, 0, 100);

    // Seven chunks ahead of the reader leave the frame at read_pos intact.
    feed(0, 7);
    device->envelope_fill = 500;
    ASSERT_TRUE(demod_pass(worker));
    EXPECT_EQ(device->read_pos, 640);

    // Ten more make two and a bit laps: the frame at read_pos is long gone. The
    // reader moves to the newest whole frame, before the last written byte,
    // on the hop grid, and tells what it skipped.
    feed(7, 10); // 5,440,000 bytes written
    testing::internal::CaptureStderr();
    EXPECT_FALSE(demod_pass(worker));
    event_log_flush(2000);
    const std::string first = testing::internal::GetCapturedStderr(); // UTC stamp, then the text
    ASSERT_EQ(first.size(), 21u + 50u) << first;
    EXPECT_EQ(first[19], 'Z');
    EXPECT_EQ(first.substr(21),
              "Device 3 fell behind: 1.062 s of samples skipped.\n"); // 5,434,880 B
    const uint64_t newest = (5440000 - 4096) / 640 * 640;
    EXPECT_EQ(read_count(device), newest);
    EXPECT_EQ(device->read_laps, 2);
    EXPECT_EQ(device->read_pos, static_cast<int32_t>(newest % ring_size));
    EXPECT_EQ(device->envelope_fill, 501); // the channel's state carries on

    // The frame there is served once one more hop is published, and it holds
    // the bytes written last, not older ones.
    EXPECT_FALSE(demod_pass(worker)); // 4480 unread: not ready yet
    std::vector<uint8_t> expected(chunks.end() - (5440000 - newest), chunks.end());
    feed(0, 1);
    ASSERT_TRUE(demod_pass(worker));
    const float* in = &cz->fft_in[0][0];
    int bad = 0;
    for (int i = 0; i < 4096; i++) {
        uint8_t byte =
            i < static_cast<int>(expected.size()) ? expected[i] : chunks[i - expected.size()];
        bad += in[i] != cz->sample_table[byte] * cz->window[i];
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(device->envelope_fill, 502);

    // A second overrun within the minute is added up, not told; the first
    // report the minute allows tells the sum.
    feed(1, 9);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(demod_pass(worker));
    event_log_flush(2000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(device->unreported_loss, 0u);
    const uint64_t held = device->unreported_loss;
    testing::internal::CaptureStderr();
    report_loss(device, device->loss_reported_ms + 59999);
    event_log_flush(2000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    report_loss(device, device->loss_reported_ms + 60000);
    char line[80];
    std::snprintf(line, sizeof line, "Device 3 fell behind: %.3f s of samples skipped.\n",
                  static_cast<double>(held) / 5120000.0);
    event_log_flush(2000);
    const std::string told = testing::internal::GetCapturedStderr();
    ASSERT_GT(told.size(), 21u);
    EXPECT_EQ(told.substr(21), line);
    EXPECT_EQ(device->unreported_loss, 0u);
}

TEST(overrun, a_frame_overwritten_while_it_is_converted_is_not_processed)
{
    // The writer publishes past the frame between the readiness test and the
    // end of the conversion: the hop stores nothing.
    use_devices(1);
    tuner_device* device = &device_table[0];
    device->channel_count = 1;
    start_channel(device, 0, 100);
    device->channels[0].envelope[7] = -1.0f;
    device->envelope_fill = 7;
    channelizer* cz = test_channelizer(four_wide());
    device->write_count.store(ring_size - chunk_size);
    EXPECT_TRUE(channelizer_hop(cz, device));
    EXPECT_NE(device->channels[0].envelope[7], -1.0f);
    device->channels[0].envelope[7] = -1.0f;
    device->write_count.store(ring_size - chunk_size + 1);
    EXPECT_FALSE(channelizer_hop(cz, device));
    EXPECT_EQ(device->channels[0].envelope[7], -1.0f);
}

TEST(round_robin, devices_served_together_make_the_same_hops_and_blocks_as_alone)
{
    // Two devices fed with different noise, a few chunks at a time, make the
    // same envelopes and audio as each makes served on its own.
    std::vector<uint8_t> data[2];
    for (int d = 0; d < 2; d++) {
        data[d].resize(12 * static_cast<size_t>(chunk_size));
        write_noise(data[d].data(), static_cast<int>(data[d].size()), 20 + d);
    }
    auto prepare = [&](int d) {
        tuner_device* device = &device_table[d];
        device->channel_count = 2;
        start_channel(device, 0, 40 + 100 * d);
        start_channel(device, 1, 1900);
    };
    // Feeds every listed device one chunk per round and runs the loop until a
    // whole round finds nothing; 12 rounds, some 6,000 hops and five blocks a device.
    auto run = [&](std::vector<int> fed) {
        demod_worker* worker = test_worker(runnable_paths()[0]);
        worker->idle_tests = 0;
        for (int round = 0; round < 12; round++) {
            for (int d : fed)
                sample_callback(data[d].data() + static_cast<size_t>(round) * chunk_size,
                                chunk_size, &device_table[d]);
            while (!idle_round(worker, demod_pass(worker))) {
            }
        }
    };
    struct result {
        std::vector<float> envelope, output;
        int32_t fill, row;
    };
    auto take = [](const tuner_device* device) {
        result r;
        for (int c = 0; c < 2; c++) {
            const voice_channel* ch = &device->channels[c];
            r.envelope.insert(r.envelope.end(), ch->envelope, ch->envelope + 1048);
            r.output.insert(r.output.end(), ch->output, ch->output + 1048);
        }
        r.fill = device->envelope_fill;
        r.row = device->display_row;
        return r;
    };

    use_devices(2);
    prepare(0);
    prepare(1);
    run({0, 1});
    result together[2] = {take(&device_table[0]), take(&device_table[1])};
    for (int d = 0; d < 2; d++) {
        SCOPED_TRACE(d);
        use_devices(2);
        prepare(d);
        run({d});
        result alone = take(&device_table[d]);
        EXPECT_EQ(alone.fill, together[d].fill);
        EXPECT_EQ(alone.row, together[d].row);
        EXPECT_EQ(alone.envelope, together[d].envelope);
        EXPECT_EQ(alone.output, together[d].output);
        EXPECT_GT(alone.row, 0);
    }
}
