// web page's spectrum benchmarks: what a dongle's worker adds while a page is open.
//
// Figures, CPU time per call:
//   bm_spectrum_add      one transform's power added into the average (2048 bins)
//   bm_spectrum_block    one block's mean published and the sum cleared
//   bm_spectrum_hop_idle a hop's test with no page open (one relaxed load)
// A dongle with a page open adds 1000 / spectrum_hop_step = 125 transforms and
// publishes 8 blocks every second: per dongle-second 125 x bm_spectrum_add +
// 8 x bm_spectrum_block, against 8000 x bm_transform_alone (channelizer_bench)
// for the hops themselves. Run a Release build:
//   build/bench/web_spectrum_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/receiver.h"
#include "monitor/web_spectrum.h"

#include <random>
#include <vector>

namespace {

device_spectrum* make_spectrum()
{
    if (!device_table_allocate(1))
        return nullptr;
    device_count = 1;
    device_table[0].channel_count = 1;
    device_table[0].bins[0] = 78;
    web_spectrum_make();
    return device_table[0].spectrum;
}

std::vector<float> random_transform()
{
    std::mt19937 random(3);
    std::vector<float> out(2 * fft_size);
    for (float& v : out)
        v = static_cast<float>(random() % 20000) - 10000.0f;
    return out;
}

void bm_spectrum_add(benchmark::State& state)
{
    static device_spectrum* s = make_spectrum();
    std::vector<float> t = random_transform();
    for (auto _ : state) {
        spectrum_add(s, t.data());
        benchmark::ClobberMemory();
    }
    s->frames = 0;
}
BENCHMARK(bm_spectrum_add);

void bm_spectrum_block(benchmark::State& state)
{
    static device_spectrum* s = make_spectrum();
    std::vector<float> t = random_transform();
    for (auto _ : state) {
        s->frames = 125;
        spectrum_block(s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bm_spectrum_block);

void bm_spectrum_hop_idle(benchmark::State& state)
{
    static device_spectrum* s = make_spectrum();
    std::vector<float> t = random_transform();
    spectrum_viewers.store(0);
    for (auto _ : state) {
        spectrum_hop(s, t.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bm_spectrum_hop_idle);

} // namespace

BENCHMARK_MAIN();
