// loop benchmark: the main thread's work for a dongle-second, beside its floor, without the
// rest of the process.
//
// Figure, bm_loop_over_floor/devices:D/path:N: devices D with 8 channels each
// and full rings of noise, served as a worker serves them: 500 hops of a
// device (one chunk's worth) through the loop's own hop_device, then the next
// device, and whenever a device has gathered a block, the hand-off's own
// steps (run_channel_block, status_publish, stream_encode_block of each
// channel's block, shift_histories, block_done), with no thread, no sleep,
// no socket and no screen. The writer is kept a lap less a chunk ahead, so
// the reader goes round the ring as in the receiver and is never overrun. In turn with each round
// the floor of the same work is timed: as many bare transforms as hops and as many LAME blocks as
// the round encoded, the LAME blocks from one encoder on the encoder benchmark's block. Counters,
// per dongle-second (8000 hops, 64 blocks):
//   loop_ms    the loop's work
//   floor_ms   its floor
//   ratio      loop_ms / floor_ms: what the receiver's own code adds to the
//              transforms and LAME blocks it cannot do without
// whole_process.sh measures the same ratio inside the real process, where the
// reader threads, Icecast and the machine's other work share the caches.
// Run a Release build:
//   build/bench/loop_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/receiver.h"
#include "dsp/channelizer.h"
#include "dsp/squelch.h"
#include "dsp/vector_path.h"
#include "loop/demod_loop.h"
#include "monitor/status_files.h"
#include "stream/channel_stream.h"

#include <fftw3.h>
#include <lame/lame.h>

#include <chrono>
#include <memory>

namespace {

constexpr int max_devices = 16;
constexpr int round_hops = 500; // one chunk of a device

// The devices, their rings of noise and 8 channels with encoders, made once.
void prepare_devices()
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    device_table_allocate(max_devices);
    uint32_t noise = 7;
    for (int d = 0; d < max_devices; d++) {
        tuner_device* device = &device_table[d];
        for (int i = 0; i < ring_size; i++) {
            noise = noise * 1664525u + 1013904223u;
            device->ring[i] = static_cast<uint8_t>(noise >> 24);
        }
        for (int i = 0; i < mirror_size; i++)
            device->ring[ring_size + i] = device->ring[i];
        device->channel_count = 8;
        for (int c = 0; c < 8; c++) {
            voice_channel* channel = &device->channels[c];
            channel_reset(channel);
            device->bins[c] = (78 + 250 * c + d) & 2047;
            stream_make_encoder(channel);
        }
    }
}

void bm_loop_over_floor(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const cpu_path path = static_cast<cpu_path>(state.range(1));
    quiet_mode = 1;
    // One worker per path, its channelizer made as the loop makes the first.
    static demod_worker made[cpu_path_count];
    static bool planned[cpu_path_count] = {};
    if (!planned[path]) {
        const vector_path record = vector_path_of(path);
        channelizer_init(&made[path].signal, &record);
        planned[path] = true;
    }
    demod_worker* worker = &made[path];
    channelizer& cz = worker->signal;
    prepare_devices();
    // The floor's encoder and block, as the encoder benchmark has them.
    static lame_t floor_encoder = nullptr;
    static float floor_block[block_samples];
    static unsigned char mp3[mp3_buffer_size];
    if (!floor_encoder) {
        auto channel = std::make_unique<voice_channel>();
        channel_reset(channel.get());
        stream_make_encoder(channel.get());
        floor_encoder = channel->encoder;
        for (int i = 0; i < block_samples; i++)
            floor_block[i] = 0.3f * static_cast<float>((i * 37) % 200 - 100) / 100.0f;
    }
    device_count = devices;
    demod_worker_place(worker, 0, 1);
    for (int d = 0; d < devices; d++) {
        device_table[d].read_laps = 0;
        device_table[d].read_pos = 0;
        device_table[d].envelope_fill = 48; // as after a hand-off: a block every 1000 hops
    }
    using clock = std::chrono::steady_clock;
    clock::duration loop{0}, floor{0};
    int64_t hops = 0, blocks = 0;
    int current = 0;
    for (auto _ : state) {
        tuner_device* device = &device_table[current];
        int encoded = 0;
        const clock::time_point t0 = clock::now();
        for (int h = 0; h < round_hops; h++) {
            device->write_count.store(read_count(device) + ring_size - chunk_size,
                                      std::memory_order_release);
            if (!hop_device(worker, device) || device->envelope_fill < block_fill)
                continue;
            for (int c = 0; c < device->channel_count; c++) {
                voice_channel* channel = &device->channels[c];
                run_channel_block(channel, cz.clip);
                status_publish(channel);
                stream_encode_block(channel, mp3, mp3_buffer_size);
                shift_histories(channel, device->envelope_fill);
                encoded++;
            }
            block_done(device);
        }
        const clock::time_point t1 = clock::now();
        for (int h = 0; h < round_hops; h++)
            fftwf_execute_dft(cz.fft_plan, cz.fft_in, cz.fft_out);
        for (int b = 0; b < encoded; b++)
            lame_encode_buffer_ieee_float(floor_encoder, floor_block, nullptr, block_samples, mp3,
                                          mp3_buffer_size);
        const clock::time_point t2 = clock::now();
        loop += t1 - t0;
        floor += t2 - t1;
        hops += round_hops;
        blocks += encoded;
        current = (current + 1) % devices;
    }
    // Per dongle-second: 8000 hops.
    const double seconds = static_cast<double>(hops) / 8000.0;
    const double loop_ms = std::chrono::duration<double, std::milli>(loop).count() / seconds;
    const double floor_ms = std::chrono::duration<double, std::milli>(floor).count() / seconds;
    state.counters["loop_ms"] = loop_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio"] = loop_ms / floor_ms;
    state.counters["blocks"] = static_cast<double>(blocks) / seconds;
}

void loop_cases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"devices", "path"});
    cpu_path paths[4];
    const int count = cpu_paths(paths);
    for (int devices : {1, 16})
        for (int i = 0; i < count; i++)
            b->Args({devices, paths[i]});
}
BENCHMARK(bm_loop_over_floor)->Apply(loop_cases);

} // namespace

BENCHMARK_MAIN();
