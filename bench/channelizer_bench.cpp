// DSP kernel benchmarks: what the main thread spends per hop and per channel block.
//
// Figures, CPU time per call, each on data of the real shape:
//   bm_transform_alone        the bare 2048-point FFTW transform (FFTW_MEASURE,
//                             FFTW's system wisdom imported first, as the receiver does)
//   bm_hop_over_transform     the channelizer's bare transform (its own plan, which
//     /path:N                 FFTW_MEASURE may choose unlike bm_transform_alone's)
//                             and a full hop taken in turn, each timed on its own, with the
//                             counters transform_ns, hop_ns and ratio: on a
//                             shared machine whose speed changes from second to
//                             second this ratio is the figure to trust
//   bm_full_hop/path:N        one hop of 8 channels: conversion, window,
//                             transform and envelopes
//   bm_convert/path:N         the conversion of one frame of 4096 bytes
//   bm_run_channel_block      squelch and level control of one channel block
//     /path:N                 of 1000 samples, with the history shift
//   bm_sample_callback        one 320,000-byte chunk stored into a ring, as a
//                             device thread does 16 times a second
// N is the vector path, as cpu_path numbers it, each one this processor runs
// (cpu_paths): on x86 5 (8-wide, AVX2 conversion), 2 (8-wide, AVX), 1 (4-wide)
// and 4 (scalar), on ARM 3 (NEON) and 4.
// A dongle takes 8000 hops and 8 blocks per channel every second. The
// encoder's cost is measured apart, by encoder_bench. Run a Release build:
//   build/bench/channelizer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/receiver.h"
#include "dsp/channelizer.h"
#include "dsp/squelch.h"
#include "dsp/vector_kernels.h"
#include "dsp/vector_path.h"
#include "tuner/device_thread.h"

#include <fftw3.h>

#include <chrono>
#include <memory>
#include <random>

namespace {

// The paths this processor runs.
void each_path(benchmark::internal::Benchmark* b)
{
    b->ArgName("path");
    cpu_path paths[4];
    const int count = cpu_paths(paths);
    for (int i = 0; i < count; i++)
        b->Arg(paths[i]);
}

channelizer* bench_channelizer(cpu_path path)
{
    static channelizer made[cpu_path_count];
    static bool ready[cpu_path_count] = {};
    if (!ready[path]) {
        const vector_path record = vector_path_of(path);
        channelizer_init(&made[path], &record);
        ready[path] = true;
    }
    return &made[path];
}

// A device with 8 channels spread over the band and a ring of noise.
tuner_device* bench_device()
{
    static std::unique_ptr<tuner_device> device;
    if (!device) {
        device = std::make_unique<tuner_device>();
        std::mt19937 random(1);
        for (int i = 0; i < ring_size; i++)
            device->ring[i] = static_cast<uint8_t>(random() & 255);
        for (int i = 0; i < mirror_size; i++)
            device->ring[ring_size + i] = device->ring[i];
        device->channel_count = 8;
        const int bins[8] = {78, 300, 598, 1000, 1100, 1500, 1966, 2046};
        for (int c = 0; c < 8; c++)
            device->bins[c] = bins[c];
    }
    return device.get();
}

// The path the benchmark's argument names.
cpu_path bench_path(benchmark::State& state)
{
    return static_cast<cpu_path>(state.range(0));
}

void next_hop(tuner_device* device)
{
    device->read_pos += hop_bytes;
    if (device->read_pos >= ring_size)
        device->read_pos -= ring_size;
}

void bm_transform_alone(benchmark::State& state)
{
    fftwf_complex* in = fftwf_alloc_complex(2048);
    fftwf_complex* out = fftwf_alloc_complex(2048);
    // Planned as the receiver plans, system wisdom included.
    fftwf_import_system_wisdom();
    fftwf_plan plan = fftwf_plan_dft_1d(2048, in, out, FFTW_FORWARD, FFTW_MEASURE);
    std::mt19937 random(2);
    for (int i = 0; i < 2048; i++) {
        in[i][0] = static_cast<float>(random() % 256) - 127.5f;
        in[i][1] = static_cast<float>(random() % 256) - 127.5f;
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out[5][0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(bm_transform_alone);

void bm_hop_over_transform(benchmark::State& state)
{
    channelizer* cz = bench_channelizer(bench_path(state));
    tuner_device* device = bench_device();
    device->envelope_fill = 0;
    using clock = std::chrono::steady_clock;
    clock::duration transform{0}, hop{0};
    for (auto _ : state) {
        const clock::time_point t0 = clock::now();
        fftwf_execute(cz->fft_plan);
        const clock::time_point t1 = clock::now();
        channelizer_hop(cz, device);
        const clock::time_point t2 = clock::now();
        transform += t1 - t0;
        hop += t2 - t1;
        next_hop(device);
    }
    const double n = static_cast<double>(state.iterations());
    const double transform_ns = std::chrono::duration<double, std::nano>(transform).count() / n;
    const double hop_ns = std::chrono::duration<double, std::nano>(hop).count() / n;
    state.counters["transform_ns"] = transform_ns;
    state.counters["hop_ns"] = hop_ns;
    state.counters["ratio"] = hop_ns / transform_ns;
}
BENCHMARK(bm_hop_over_transform)->Apply(each_path);

void bm_full_hop(benchmark::State& state)
{
    channelizer* cz = bench_channelizer(bench_path(state));
    tuner_device* device = bench_device();
    device->envelope_fill = 0;
    for (auto _ : state) {
        channelizer_hop(cz, device);
        next_hop(device);
    }
    benchmark::DoNotOptimize(device->channels[7].envelope[0]);
}
BENCHMARK(bm_full_hop)->Apply(each_path);

void bm_convert(benchmark::State& state)
{
    const cpu_path path = bench_path(state);
    channelizer* cz = bench_channelizer(path);
    tuner_device* device = bench_device();
    convert_kernel convert = kernels_of(path).convert;
    float* fft_in = reinterpret_cast<float*>(cz->fft_in);
    for (auto _ : state) {
        convert(device->ring + device->read_pos, cz->sample_table, cz->convert_window, fft_in);
        benchmark::ClobberMemory();
        next_hop(device);
    }
}
BENCHMARK(bm_convert)->Apply(each_path);

void bm_run_channel_block(benchmark::State& state)
{
    const clip_kernel clip = kernels_of(bench_path(state)).clip;
    auto channel = std::make_unique<voice_channel>();
    channel_reset(channel.get());
    std::mt19937 random(3);
    // A carrier well above the floor with some modulation: the squelch opens.
    for (int n = 0; n < block_fill; n++)
        channel->envelope[n] = 2000.0f + static_cast<float>(random() % 1000);
    for (auto _ : state) {
        run_channel_block(channel.get(), clip);
        shift_histories(channel.get(), block_fill);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bm_run_channel_block)->Apply(each_path);

void bm_sample_callback(benchmark::State& state)
{
    auto device = std::make_unique<tuner_device>();
    static unsigned char chunk[chunk_size];
    for (int i = 0; i < chunk_size; i++)
        chunk[i] = static_cast<unsigned char>(i * 7);
    for (auto _ : state) {
        sample_callback(chunk, chunk_size, device.get());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bm_sample_callback);

} // namespace

BENCHMARK_MAIN();
