// encoder benchmark: one block of a channel through LAME, at the stream's own settings.
//
// Figure, CPU time per call:
//   bm_lame_block   one block of 1000 samples encoded by an encoder that
//                   stream_make_encoder made and configured, as each
//                   channel's stream does 8 times a second
//   bm_lame_silence the same with a block of zeros, what a channel whose
//                   squelch is shut sends
// Run a Release build:
//   build/bench/encoder_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/receiver.h"
#include "stream/channel_stream.h"

#include <lame/lame.h>

#include <memory>

namespace {

// Encodes blocks of audio (a sawtooth at 0.3 of full scale) or of zeros.
void bench_lame(benchmark::State& state, bool silence)
{
    auto channel = std::make_unique<voice_channel>();
    channel_reset(channel.get());
    if (!stream_make_encoder(channel.get())) {
        state.SkipWithError("no encoder");
        return;
    }
    static float block[block_samples];
    static unsigned char mp3[mp3_buffer_size];
    for (int i = 0; i < block_samples; i++)
        block[i] = silence ? 0.0f : 0.3f * static_cast<float>((i * 37) % 200 - 100) / 100.0f;
    for (auto _ : state) {
        int bytes = lame_encode_buffer_ieee_float(channel->encoder, block, block, block_samples,
                                                  mp3, sizeof mp3);
        benchmark::DoNotOptimize(bytes);
    }
    lame_close(channel->encoder);
    channel->encoder = nullptr;
}

void bm_lame_block(benchmark::State& state)
{
    bench_lame(state, false);
}
BENCHMARK(bm_lame_block);

void bm_lame_silence(benchmark::State& state)
{
    bench_lame(state, true);
}
BENCHMARK(bm_lame_silence);

} // namespace

BENCHMARK_MAIN();
