// demodulation workers in this process: the devices of one table served by
// one worker and by several at once make the same MP3 bytes on every mount
// (a mix of one channel of each device among them),
// and a worker that falls behind costs only its own devices.
//
// The test's threads run the real worker steps (demod_pass, idle_round) on
// workers placed as the receiver places them, with the plan and the
// channelizers made as demod_loop_prepare makes them; every channel streams to a
// source sink that keeps each byte sent.
#include "console/status_screen.h"
#include "console/terminal.h"
#include "core/event_log.h"
#include "core/mix.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "device_table.h"
#include "dsp/channelizer.h"
#include "loop/demod_loop.h"
#include "loop/mix_loop.h"
#include "process.h"
#include "source_sink.h"
#include "stream/channel_stream.h"
#include "tuner/device_thread.h"
#include "vector_paths.h"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int devices = 4;
constexpr int channels = 2;
constexpr int max_workers = 4;

// The workers of the process's one plan, made on first use: worker 0's
// channelizer planned here, the others shared from it.
demod_worker* workers()
{
    static demod_worker made[max_workers];
    static bool ready = false;
    if (!ready) {
#ifdef AMCAST_EMULATED_TESTS
        fft_planner_flags = FFTW_ESTIMATE; // measuring would take minutes
#endif
        const vector_path path = vector_path_of(runnable_paths().front());
        channelizer_init(&made[0].signal, &path);
        for (int w = 1; w < max_workers; w++)
            channelizer_share(&made[w].signal, &made[0].signal);
        ready = true;
    }
    return made;
}

// device_table with fresh devices, each channel on a bin of its own.
void fresh_devices()
{
    ASSERT_TRUE(test_device_table(devices));
    quiet_mode = 1;
    for (int d = 0; d < devices; d++) {
        // A channel's connection object and backlog ring are made once and
        // kept for good; its encoder, kept across its own streams too, is
        // closed here, so that every run's streams begin with new encoders
        // (the runs' bytes are compared).
        shout* kept[channels];
        struct {
            uint8_t* backlog;
            int32_t backlog_size, backlog_bound;
        } backlogs[channels];
        for (int c = 0; c < channels; c++) {
            const voice_channel* old = &device_table[d].channels[c];
            kept[c] = old->idle_connection;
            if (old->encoder)
                lame_close(old->encoder);
            backlogs[c].backlog = old->backlog;
            backlogs[c].backlog_size = old->backlog_size;
            backlogs[c].backlog_bound = old->backlog_bound;
        }
        std::memset(static_cast<void*>(&device_table[d]), 0, sizeof(tuner_device));
        new (&device_table[d]) tuner_device();
        tuner_device* device = &device_table[d];
        for (int c = 0; c < channels; c++)
            device->channels[c].idle_connection = kept[c];
        device->device_index = d;
        device->channel_count = channels;
        for (int c = 0; c < channels; c++) {
            channel_reset(&device->channels[c]);
            device->channels[c].idle_connection = kept[c];
            device->channels[c].backlog = backlogs[c].backlog;
            device->channels[c].backlog_size = backlogs[c].backlog_size;
            device->channels[c].backlog_bound = backlogs[c].backlog_bound;
            device->bins[c] = 80 + 300 * c + 7 * d;
        }
    }
}

// Chunk k of device d: noise with a carrier on each channel's bins, tone
// modulated, different for every device.
std::vector<uint8_t> make_chunk(int d, int k)
{
    std::vector<uint8_t> bytes(chunk_size);
    std::mt19937 random(static_cast<unsigned>(1000 * d + k));
    std::normal_distribution<double> noise(0.0, 4.0);
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < chunk_size / 2; n++) {
        const double t = static_cast<double>(k) * (chunk_size / 2) + n;
        double i = 0, q = 0;
        for (int c = 0; c < channels; c++) {
            const double bin = 80 + 300 * c + 7 * d + 1.5;
            const double am =
                1.0 + 0.5 * std::sin(2 * pi * (400.0 + 300 * c + 50 * d) * t / 2.56e6);
            i += 20.0 * am * std::cos(2 * pi * bin * t / 2048.0);
            q += 20.0 * am * std::sin(2 * pi * bin * t / 2048.0);
        }
        bytes[2 * n] = static_cast<uint8_t>(
            std::lrint(std::fmin(255, std::fmax(0, 127.5 + i + noise(random)))));
        bytes[2 * n + 1] = static_cast<uint8_t>(
            std::lrint(std::fmin(255, std::fmax(0, 127.5 + q + noise(random)))));
    }
    return bytes;
}

// The same, made once.
const std::vector<uint8_t>& chunk_of(int d, int k)
{
    static std::vector<uint8_t> made[devices][48];
    if (made[d][k].empty())
        made[d][k] = make_chunk(d, k);
    return made[d][k];
}

// Every channel's stream opened on a sink of its own.
struct sinks {
    std::unique_ptr<source_sink> of[devices][channels];

    bool open_all()
    {
        for (int d = 0; d < devices; d++)
            for (int c = 0; c < channels; c++) {
                of[d][c] = std::make_unique<source_sink>();
                if (!sink_start(of[d][c].get()))
                    return false;
                voice_channel* channel = &device_table[d].channels[c];
                std::snprintf(channel->hostname, sizeof channel->hostname, "127.0.0.1");
                channel->port = static_cast<uint16_t>(of[d][c]->port);
                std::snprintf(channel->mountpoint, sizeof channel->mountpoint, "d%dc%d", d, c);
                std::snprintf(channel->username, sizeof channel->username, "source");
                std::snprintf(channel->password, sizeof channel->password, "pw");
                stream_open(channel);
                if (!channel->stream.load())
                    return false;
            }
        return true;
    }

    // Each mount's bytes once the sink has all the stream sent.
    std::vector<std::string> bodies()
    {
        std::vector<std::string> all;
        for (int d = 0; d < devices; d++)
            for (int c = 0; c < channels; c++) {
                const voice_channel* channel = &device_table[d].channels[c];
                source_sink* sink = of[d][c].get();
                wait_until([&] { return sink_body_size(sink) >= channel->bytes_sent.load(); },
                           10000);
                std::lock_guard<std::mutex> g(sink->lock);
                all.push_back(sink->body);
            }
        return all;
    }
};

// A mix of one channel of every device, so that its members come from every
// worker; made once, its stream's connection object and backlog kept from
// run to run as a channel's are, its encoder and feeds made afresh.
constexpr int mix_members = devices;
mix_stream* fresh_mix()
{
    static mix_stream* mix = new mix_stream();
    static mix_feed* feeds = new mix_feed[mix_members]();
    voice_channel* out = &mix->out;
    shout* kept = out->idle_connection;
    if (out->encoder)
        lame_close(out->encoder);
    channel_reset(out);
    out->idle_connection = kept;
    std::snprintf(out->mountpoint, sizeof out->mountpoint, "all");
    mix->member_count = mix_members;
    mix->gain = 1.0f;
    for (int m = 0; m < mix_members; m++) {
        mix_feed* feed = &feeds[m];
        feed->head.store(0);
        feed->tail.store(0);
        feed->dropped.store(0);
        feed->slipped.store(0);
        feed->silent_blocks.store(0);
        feed->produced = 0;
        feed->missed = 0;
        feed->channel = &device_table[m].channels[m % channels];
        feed->channel->feeds = feed;
        mix->feeds[m] = feed;
    }
    return mix;
}

// Feeds every device the same chunks, round after round, and lets
// worker_count workers (threads of their own when more than one) serve them
// until each found none of its devices ready; returns every mount's bytes.
std::vector<std::string> run_with(int worker_count, int rounds)
{
    fresh_devices();
    static bool streams_ready = false;
    if (!streams_ready) {
        stream_init();
        streams_ready = true;
    }
    sinks s;
    if (!s.open_all()) {
        ADD_FAILURE() << "a sink or a stream did not open";
        return {};
    }
    // The mix, on a sink of its own, served after each round as the mix
    // thread serves it: every member's block of the round is in by then,
    // whichever worker made it.
    mix_stream* mix = fresh_mix();
    source_sink mix_sink;
    voice_channel* mix_out = &mix->out;
    if (!sink_start(&mix_sink)) {
        ADD_FAILURE() << "the mix's sink did not start";
        return {};
    }
    std::snprintf(mix_out->hostname, sizeof mix_out->hostname, "127.0.0.1");
    mix_out->port = static_cast<uint16_t>(mix_sink.port);
    std::snprintf(mix_out->username, sizeof mix_out->username, "source");
    std::snprintf(mix_out->password, sizeof mix_out->password, "pw");
    stream_open(mix_out);
    if (!mix_out->stream.load()) {
        ADD_FAILURE() << "the mix's stream did not open";
        return {};
    }
    demod_worker* w = workers();
    for (int k = 0; k < worker_count; k++)
        demod_worker_place(&w[k], k, worker_count);
    auto serve = [](demod_worker* worker) {
        while (!idle_round(worker, demod_pass(worker))) {
        }
    };
    for (int round = 0; round < rounds; round++) {
        for (int d = 0; d < devices; d++) {
            std::vector<uint8_t> bytes = chunk_of(d, round);
            sample_callback(bytes.data(), chunk_size, &device_table[d]);
        }
        if (worker_count == 1) {
            serve(&w[0]);
        } else {
            std::vector<std::thread> threads;
            for (int k = 0; k < worker_count; k++)
                threads.emplace_back(serve, &w[k]);
            for (auto& t : threads)
                t.join();
        }
        while (mix_step(mix, monotonic_ms())) {
        }
    }
    std::vector<std::string> bodies = s.bodies();
    wait_until([&] { return sink_body_size(&mix_sink) >= mix_out->bytes_sent.load(); }, 10000);
    {
        std::lock_guard<std::mutex> g(mix_sink.lock);
        bodies.push_back(mix_sink.body);
    }
    EXPECT_GT(mix->blocks_made, static_cast<uint64_t>(rounds / 2 - 2));
#ifndef AMCAST_EMULATED_TESTS
    // Under an emulator a round of hops takes longer than the join's wait
    // (250 ms of the real clock), so members are rightly counted late there.
    for (int m = 0; m < mix_members; m++)
        EXPECT_EQ(mix->feeds[m]->silent_blocks.load() + mix->feeds[m]->slipped.load() +
                      mix->feeds[m]->dropped.load(),
                  0u)
            << "member " << m;
#endif
    stream_teardown(mix_out, down_send_failed);
    for (int d = 0; d < devices; d++)
        for (int c = 0; c < channels; c++)
            stream_teardown(&device_table[d].channels[c], down_send_failed);
    return bodies;
}

TEST(workers, every_mount_gets_the_same_bytes_from_one_worker_and_from_several)
{
    event_log_init(terminal_is_error_output());
    // 40 chunks: 20,000 hops, 19 blocks a device (16 under an emulator: 7).
#ifdef AMCAST_EMULATED_TESTS
    const int rounds = 16;
#else
    const int rounds = 40;
#endif
    // Every channel's own mount, then the mix of one channel of each device.
    const std::vector<std::string> one = run_with(1, rounds);
    ASSERT_EQ(one.size(), static_cast<size_t>(devices * channels + 1));
    for (int worker_count : {2, 4}) {
        SCOPED_TRACE(worker_count);
        const std::vector<std::string> several = run_with(worker_count, rounds);
        ASSERT_EQ(several.size(), one.size());
        // The mix's join is timed by the real clock: under an emulator only
        // the channels' own mounts are compared.
#ifdef AMCAST_EMULATED_TESTS
        const size_t compared = one.size() - 1;
#else
        const size_t compared = one.size();
#endif
        for (size_t m = 0; m < compared; m++) {
            EXPECT_GT(one[m].size(), static_cast<size_t>(rounds * 80)) << "mount " << m;
            EXPECT_TRUE(one[m] == several[m])
                << "mount " << m << ": " << one[m].size() << " and " << several[m].size()
                << " bytes, first difference at "
                << std::mismatch(one[m].begin(), one[m].end(), several[m].begin()).first -
                       one[m].begin();
        }
    }
    // And the devices differ from each other: a mix-up between workers would show.
    EXPECT_NE(one[0], one[channels]);
}

TEST(workers, a_worker_that_falls_behind_costs_only_its_own_devices)
{
#ifdef AMCAST_EMULATED_TESTS
    GTEST_SKIP() << "needs real time: the devices are written at their real pace";
#endif
    quiet_mode = 1;
    // Standard error is no terminal: loss is counted and told.
    event_log_init(terminal_is_error_output());
    fresh_devices();
    device_count = 3;
    demod_worker* w = workers();
    for (int k = 0; k < 3; k++)
        demod_worker_place(&w[k], k, 3);
    for (int k = 0; k < 24; k++) // made before the pace starts
        for (int d = 0; d < 3; d++)
            chunk_of(d, k);
    std::atomic<bool> stop{false};
    std::atomic<bool> hold_worker_1{false};
    // Every device written at its real pace, a chunk each 125 ms, for 3 s.
    std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        for (int k = 0; k < 24; k++) {
            for (int d = 0; d < 3; d++) {
                std::vector<uint8_t> bytes = chunk_of(d, k);
                sample_callback(bytes.data(), chunk_size, &device_table[d]);
            }
            if (k == 8)
                hold_worker_1 = true;
            next += std::chrono::milliseconds(125);
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; k++)
        threads.emplace_back([&, k] {
            while (!stop.load()) {
                // Worker 1 stops for 1.5 s, three times the ring's length.
                if (k == 1 && hold_worker_1.exchange(false))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                if (idle_round(&w[k], demod_pass(&w[k])))
                    sleep_ms(10);
            }
        });
    testing::internal::CaptureStderr();
    writer.join();
    // The rest of what was written (at most a ring) is served meanwhile;
    // the devices' fields are read once the workers have been joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : threads)
        t.join();
    event_log_flush(2000);
    const std::string told = testing::internal::GetCapturedStderr();

    for (int d = 0; d < 3; d++) {
        SCOPED_TRACE(d);
        const tuner_device* device = &device_table[d];
        // Every device is served to its last frame.
        EXPECT_LT(device->write_count.load() - read_count(device),
                  static_cast<uint64_t>(ready_bytes));
        if (d == 1)
            continue;
        // The others lost nothing: every hop of their 24 chunks made it into a block.
        EXPECT_EQ(device->loss_reported_ms, 0);
        EXPECT_EQ(device->unreported_loss, 0u);
        const int64_t hops = (24LL * chunk_size - ready_bytes) / hop_bytes + 1;
        const int64_t blocks = (hops - carried_samples) / block_samples;
        EXPECT_EQ(device->display_row, blocks % status_rows);
        EXPECT_EQ(device->envelope_fill,
                  carried_samples + (hops - carried_samples) % block_samples);
    }
    EXPECT_NE(device_table[1].loss_reported_ms, 0) << told;
    EXPECT_NE(told.find("Device 1 fell behind: "), std::string::npos) << told;
    EXPECT_EQ(told.find("Device 0 fell behind"), std::string::npos) << told;
    EXPECT_EQ(told.find("Device 2 fell behind"), std::string::npos) << told;
}

TEST(workers, each_serves_every_worker_count_th_device_and_there_is_one_per_device_up_to_the_cores)
{
    device_count = 7;
    const struct {
        int first, stride, served;
    } cases[] = {
        {0, 1, 7},
        {0, 3, 3},
        {2, 3, 2},
        {6, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.stride);
        demod_worker w;
        demod_worker_place(&w, c.first, c.stride);
        EXPECT_EQ(demod_worker_devices(&w), c.served);
        // A worker's round is one test of each of its devices.
        for (int t = 1; t < c.served; t++)
            EXPECT_FALSE(idle_round(&w, false));
        EXPECT_TRUE(idle_round(&w, false));
    }
    const struct {
        int configured, cores, expected;
    } counts[] = {
        {0, 16, 7}, {0, 4, 4}, {0, 1, 1}, {3, 16, 3}, {12, 16, 7}, {1, 16, 1}, {2, 1, 2},
    };
    for (const auto& c : counts)
        EXPECT_EQ(demod_worker_count(c.configured, c.cores), c.expected)
            << c.configured << " " << c.cores;
    device_count = 1;
    EXPECT_EQ(demod_worker_count(0, 16), 1); // one dongle: the one loop, as ever
    EXPECT_GE(usable_cores(), 1);
}

// An idle worker waits until each of its devices could have published a
// chunk: a worker of two devices stays idle after the first chunk and is back
// after the second, is back at once when they came before its wait, and at
// its bound when none comes. The waits are bounded far beyond what the test
// needs, so that a wake-up that never comes fails instead of hanging.
TEST(workers, an_idle_worker_waits_for_a_chunk_of_each_of_its_devices)
{
    fresh_devices();
    demod_worker worker;
    demod_worker_place(&worker, 0, 2); // devices 0 and 2
    worker.wake.chunks = 41;
    worker.wake.wake_at = 0;
    for (int d = 0; d < devices; d++)
        device_table[d].wake = &worker.wake;
    const std::vector<uint8_t> chunk = make_chunk(0, 0);
    const auto publish = [&](int d) {
        sample_callback(const_cast<uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()),
                        &device_table[d]);
    };
    constexpr int32_t long_wait_ms = 20000;
    const auto come_back_within = [](const std::atomic<bool>& back, int ms) {
        for (int waited = 0; waited < ms && !back; waited += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return back.load();
    };

    std::atomic<bool> back{false};
    std::thread waiter([&] {
        demod_wait(&worker, 41, long_wait_ms);
        back = true;
    });
    publish(0);
    EXPECT_FALSE(come_back_within(back, 50)) << "back after one chunk of two";
    publish(2);
    EXPECT_TRUE(come_back_within(back, long_wait_ms / 2)) << "not back after the second chunk";
    waiter.join();
    EXPECT_EQ(worker.wake.chunks.load(), 43u);

    int64_t start = monotonic_ms();
    demod_wait(&worker, 41, long_wait_ms); // both chunks came before the wait
    EXPECT_LT(monotonic_ms() - start, long_wait_ms / 2);
    start = monotonic_ms();
    demod_wait(&worker, 43, 30); // none comes: back at the bound
    const int64_t waited = monotonic_ms() - start;
    EXPECT_GE(waited, 29);
    EXPECT_LT(waited, long_wait_ms / 2);

    for (int d = 0; d < devices; d++)
        device_table[d].wake = nullptr;
    publish(1); // a device without a worker: nothing counted, nothing woken
    EXPECT_EQ(worker.wake.chunks.load(), 43u);
}

} // namespace
