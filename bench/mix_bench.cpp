// mix benchmark: what one mix block costs the mix thread besides its encoder.
//
// Figure, CPU time per block (a mix makes 8 a second; its encoder costs what
// a channel's does, bm_lame_block in encoder_bench):
//   bm_mix_join/N   the join of N members' blocks (each handed over by
//                   mix_feed_push, as the workers do) and their sum
//   bm_mix_limit    the limiter on a block that needs gain (two loud tones)
//   bm_mix_quiet    the limiter on a block below the ceiling (nothing done
//                   but the look)
// Run a Release build:
//   build/bench/mix_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/mix.h"
#include "core/receiver.h"
#include "dsp/mix_limiter.h"
#include "loop/mix_loop.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {

void bm_mix_join(benchmark::State& state)
{
    const int members = static_cast<int>(state.range(0));
    auto mix = std::make_unique<mix_stream>();
    std::vector<std::unique_ptr<mix_feed>> feeds;
    for (int m = 0; m < members; m++) {
        feeds.emplace_back(new mix_feed());
        mix->feeds[m] = feeds.back().get();
    }
    mix->member_count = members;
    static float audio[block_samples];
    for (int i = 0; i < block_samples; i++)
        audio[i] = 0.2f * std::sin(static_cast<float>(i) * 0.47f);
    static float out[block_samples];
    int64_t now = 0;
    for (auto _ : state) {
        for (int m = 0; m < members; m++)
            mix_feed_push(mix->feeds[m], audio, now);
        benchmark::DoNotOptimize(mix_join(mix.get(), now, out));
        now += 125;
    }
}
BENCHMARK(bm_mix_join)->Arg(2)->Arg(4)->Arg(8);

void bench_limit(benchmark::State& state, float level)
{
    static float block[block_samples];
    float gain = 1.0f;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < block_samples; i++)
            block[i] = level * (std::sin(static_cast<float>(i) * 0.47f) +
                                std::sin(static_cast<float>(i) * 0.79f));
        state.ResumeTiming();
        benchmark::DoNotOptimize(mix_limit(block, block_samples, &gain));
    }
}

void bm_mix_limit(benchmark::State& state)
{
    bench_limit(state, 0.8f);
}
BENCHMARK(bm_mix_limit);

void bm_mix_quiet(benchmark::State& state)
{
    bench_limit(state, 0.3f);
}
BENCHMARK(bm_mix_quiet);

} // namespace

BENCHMARK_MAIN();
