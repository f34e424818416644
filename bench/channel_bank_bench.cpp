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
//   bm_bank_rate/rate:R/channels:C/nfm:M
//                              a SoapySDR device's bank at R samples a
//                              second (simd 1): one transform
//                              (channel_bank_execute) with C channels, the
//                              input as it stands; 160 a second at every
//                              rate. R off the 4000 Hz steps includes the
//                              resampler
//   bm_bank_put/rate:R/format:F
//                              one transform's new samples (R / 160) put in
//                              format F (0 CU8, 1 CS16, 2 CF32) in pieces of
//                              16,384 bytes, as the device's ring gives them
//   bm_bank_create/rate:R/nfm:M
//                              start-up's making of a bank of 32 channels
//                              at R (the filters' design and responses),
//                              plans made before; percent_of_core does not
//                              apply (the time is per bank, once)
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
#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

// The receiver's planner, FFTW_MEASURE; under an emulator (the ARM builds'
// smoke run, whose times mean nothing) FFTW_ESTIMATE, since measuring the
// 80,000- and 160,000-point transforms there takes many minutes.
#ifdef AMCAST_EMULATED_BENCH
constexpr unsigned bench_planner = FFTW_ESTIMATE;
#else
constexpr unsigned bench_planner = FFTW_MEASURE;
#endif

// The receiver's plans (simd 1), or plans FFTW makes without its vector
// codelets (simd 0), the scalar transforms every processor has.
const bank_plans* bench_plans(bool simd)
{
    static bank_plans plans[2];
    static bool made[2] = {};
    static bool tried[2] = {};
    if (!tried[simd]) {
        fftwf_import_system_wisdom();
        made[simd] = channel_bank_plan(&plans[simd], bench_planner | (simd ? 0 : FFTW_NO_SIMD));
        tried[simd] = true;
    }
    return made[simd] ? &plans[simd] : nullptr;
}

// The receiver's plans at a rate (FFTW_MEASURE, the system wisdom first).
const bank_plans* rate_plans(int32_t rate_hz)
{
    static std::map<int32_t, bank_plans>* made = new std::map<int32_t, bank_plans>();
    auto found = made->find(rate_hz);
    if (found == made->end()) {
        fftwf_import_system_wisdom();
        bank_plans plans;
        if (!channel_bank_plan(&plans, bench_planner, rate_hz))
            return nullptr;
        found = made->emplace(rate_hz, plans).first;
    }
    return &found->second;
}

// A device at rate_hz with count bank channels spread over the band (8.33
// kHz raster steps, off the bins), a ring of noise, and its bank.
tuner_device* bench_device(int count, bool nfm, bool simd, int32_t rate_hz = sample_rate)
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
    device->rate_hz = rate_hz;
    bool failed = false;
    if (device->bank)
        channel_bank_destroy(device->bank);
    const bank_plans* plans = rate_hz == sample_rate ? bench_plans(simd) : rate_plans(rate_hz);
    device->bank = channel_bank_create(plans, device.get(), &failed);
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

// The rates of the benchmarks below: the dongle's, three SoapySDR devices'
// and two off the 4000 Hz steps (resampled).
const int64_t bench_rates[] = {2560000, 3000000, 6000000, 10000000, 2400100, 9999000};

void bm_bank_rate(benchmark::State& state)
{
    const int32_t rate = static_cast<int32_t>(state.range(0));
    if (!rate_plans(rate)) {
        state.SkipWithError("no plans");
        return;
    }
    tuner_device* device =
        bench_device(static_cast<int>(state.range(1)), state.range(2) != 0, true, rate);
    channel_bank* bank = device->bank;
    // Noise in the input, as a device's samples would be.
    std::mt19937 random(3);
    float* input = reinterpret_cast<float*>(bank->input);
    for (int i = 0; i < 2 * bank->sizes.fft_size; i++)
        input[i] = static_cast<float>(random() % 256) - 127.5f;
    for (auto _ : state) {
        bank->filled = bank->sizes.hop;
        channel_bank_execute(bank);
        bank->out_fill = carried_samples;
        benchmark::ClobberMemory();
    }
    state.counters["percent_of_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / (160.0 * 100.0),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bm_bank_rate)
    ->ArgNames({"rate", "channels", "nfm"})
    ->ArgsProduct({{std::begin(bench_rates), std::end(bench_rates)}, {0, 8, 32}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void bm_bank_put(benchmark::State& state)
{
    const int32_t rate = static_cast<int32_t>(state.range(0));
    const int32_t format = static_cast<int32_t>(state.range(1));
    if (!rate_plans(rate)) {
        state.SkipWithError("no plans");
        return;
    }
    tuner_device* device = bench_device(1, false, true, rate);
    channel_bank* bank = device->bank;
    // A ring of noise in the format, 4 MiB, read in pieces of 16,384 bytes
    // (the piece is cut short where the transform's input fills).
    const int32_t bytes = sample_format_bytes(format);
    const size_t piece = 16384;
    std::vector<uint8_t> ring(static_cast<size_t>(1) << 22);
    std::mt19937 random(4);
    for (size_t i = 0; i + 4 <= ring.size(); i += 4) {
        const uint32_t r = random();
        if (format == format_cf32) {
            const float v = static_cast<float>(static_cast<int32_t>(r % 2001) - 1000) / 1000.0f;
            std::memcpy(&ring[i], &v, sizeof v);
        } else {
            std::memcpy(&ring[i], &r, sizeof r);
        }
    }
    const float scale = format == format_cs16   ? 127.5f / 32767.0f
                        : format == format_cf32 ? 127.5f
                                                : 1.0f;
    size_t at = 0;
    for (auto _ : state) {
        while (!channel_bank_due(bank)) {
            const int32_t count = static_cast<int32_t>((piece - at % piece) / bytes);
            at += static_cast<size_t>(
                      channel_bank_put(bank, ring.data() + at, count, format, scale)) *
                  bytes;
            if (at + piece > ring.size())
                at = 0;
        }
        bank->filled = 0;
        benchmark::ClobberMemory();
    }
    state.counters["percent_of_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / (160.0 * 100.0),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bm_bank_put)
    ->ArgNames({"rate", "format"})
    ->ArgsProduct({{2560000, 10000000}, {format_cu8, format_cs16, format_cf32}})
    ->Unit(benchmark::kMicrosecond);

void bm_bank_create(benchmark::State& state)
{
    const int32_t rate = static_cast<int32_t>(state.range(0));
    if (!rate_plans(rate)) {
        state.SkipWithError("no plans");
        return;
    }
    for (auto _ : state)
        bench_device(32, state.range(1) != 0, true, rate);
}
BENCHMARK(bm_bank_create)
    ->ArgNames({"rate", "nfm"})
    ->ArgsProduct({{2560000, 10000000, 20000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
