// channel bank benchmarks: what a dongle's bank costs, shared and per channel.
//
// Figures, CPU time per transform (160 a second per dongle) and as percent of
// one core per dongle (counter percent_of_core), each with the planner the
// receiver uses (FFTW_MEASURE, FFTW's system wisdom imported first):
//   bm_bank/channels:C/nfm:M/simd:S
//                              50 hops' bytes taken (channel_bank_take) and
//                              one transform with C channels on the bank, all
//                              AM 6 kHz (M 0) or all NFM (M 1); C 0 is the
//                              shared part alone (the forward transform and
//                              the conversion), the rest divided by C the
//                              part each channel adds; S 1 with the plans
//                              the receiver makes (FFTW's vector codelets of
//                              this processor), S 0 with FFTW_NO_SIMD (its
//                              scalar ones); the bank's own loops are the
//                              same scalar code either way
//   bm_bank_forward_alone      the bare 20,480-point forward transform with
//                              the bank's plan (simd 1), one a transform
//   bm_bank_inverse_alone      the bare 128-point inverse transform with the
//                              bank's plan, one per channel a transform
// The two bare transforms are the bank's part of the whole-process floor
// (bench/whole_process.sh): 160 forward and 160 x C inverse a dongle-second.
// percent_of_core is printed with an "s" after it (the library's unit of an
// inverted rate); it is a percentage.
// The FFT channelizer's cost, for the comparison, is channelizer_bench's
// bm_full_hop times 8000 hops a second. Run a Release build:
//   build/bench/channel_bank_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/operator_settings.h"
#include "core/receiver.h"
#include "dsp/channel_bank.h"

#include <fftw3.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace {

// The receiver's plans (simd 1), or plans FFTW makes without its vector
// codelets (simd 0), the scalar transforms every processor has.
const bank_plans* bench_plans(bool simd)
{
    static bank_plans plans[2];
    static bool made[2] = {};
    static bool tried[2] = {};
    if (!tried[simd]) {
        fftwf_import_system_wisdom();
        made[simd] = channel_bank_plan(&plans[simd], FFTW_MEASURE | (simd ? 0 : FFTW_NO_SIMD));
        tried[simd] = true;
    }
    return made[simd] ? &plans[simd] : nullptr;
}

// A device with count bank channels spread over the band (8.33 kHz raster
// steps, off the bins), a ring of noise, and its bank.
tuner_device* bench_device(int count, bool nfm, bool simd)
{
    static std::unique_ptr<tuner_device> device;
    static mount_options options;
    if (!device) {
        device = std::make_unique<tuner_device>();
        std::mt19937 random(1);
        for (int i = 0; i < ring_size + mirror_size; i++)
            device->ring[i] = static_cast<uint8_t>(random() & 255);
        device->channels =
            static_cast<voice_channel*>(std::calloc(max_device_channels, sizeof(voice_channel)));
        for (int c = 0; c < max_device_channels; c++)
            new (&device->channels[c]) voice_channel();
    }
    options = mount_defaults;
    options.modulation = nfm ? modulation_nfm : modulation_am;
    options.width_hz = nfm ? bank_nfm_width_hz : 6000;
    device->center_freq = 120000000;
    device->channel_count = count > 0 ? count : 1;
    for (int c = 0; c < device->channel_count; c++) {
        device->channels[c].frequency = 119000000 + 58333 * c;
        device->channels[c].options = &options;
        device->bins[c] = -1;
    }
    bool failed = false;
    if (device->bank)
        channel_bank_destroy(device->bank);
    device->bank = channel_bank_create(bench_plans(simd), device.get(), &failed);
    if (count == 0)
        device->bank->channel_count = 0;
    return device.get();
}

void bm_bank(benchmark::State& state)
{
    const bool simd = state.range(2) != 0;
    if (!bench_plans(simd)) {
        state.SkipWithError("no plans");
        return;
    }
    tuner_device* device =
        bench_device(static_cast<int>(state.range(0)), state.range(1) != 0, simd);
    channel_bank* bank = device->bank;
    int32_t read_pos = 0;
    for (auto _ : state) {
        for (int h = 0; h < bank_hops_per_transform; h++) {
            channel_bank_take(bank, device->ring + read_pos);
            channel_bank_count_hop(bank);
            read_pos = read_pos + 640 == ring_size ? 0 : read_pos + 640;
        }
        channel_bank_execute(bank);
        bank->out_fill = carried_samples;
        benchmark::ClobberMemory();
    }
    state.counters["percent_of_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / (160.0 * 100.0),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bm_bank)
    ->ArgNames({"channels", "nfm", "simd"})
    ->ArgsProduct({{0, 1, 8, 32}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// One of the bank's two plans, bare, on buffers of FFTW's alignment as the
// bank's are, its input of the real shape (u8 - 127.5 for the forward).
void bench_bare_transform(benchmark::State& state, bool forward)
{
    const bank_plans* plans = bench_plans(true);
    if (!plans) {
        state.SkipWithError("no plans");
        return;
    }
    const int size = forward ? bank_fft_size : bank_slice;
    fftwf_complex* in = fftwf_alloc_complex(static_cast<size_t>(size));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(size));
    std::mt19937 random(2);
    for (int i = 0; i < size; i++) {
        in[i][0] = static_cast<float>(random() % 256) - 127.5f;
        in[i][1] = static_cast<float>(random() % 256) - 127.5f;
    }
    const fftwf_plan plan = forward ? plans->forward : plans->inverse;
    for (auto _ : state) {
        fftwf_execute_dft(plan, in, out);
        benchmark::DoNotOptimize(out[5][0]);
    }
    fftwf_free(in);
    fftwf_free(out);
}

void bm_bank_forward_alone(benchmark::State& state)
{
    bench_bare_transform(state, true);
}
BENCHMARK(bm_bank_forward_alone);

void bm_bank_inverse_alone(benchmark::State& state)
{
    bench_bare_transform(state, false);
}
BENCHMARK(bm_bank_inverse_alone);

} // namespace

BENCHMARK_MAIN();
