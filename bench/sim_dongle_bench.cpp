// simulated device cost: CPU time the sim spends making one second of one
// dongle's I/Q (5,120,000 bytes, read as the receiver reads, 320,000 bytes at
// a time). The whole-process CPU measurement subtracts this per dongle. The
// pacing sleeps and the callback are not part of it; a replayed scenario costs
// one memory copy per chunk instead. Beside it, one second of a simulated
// SoapySDR device's I/Q at 6 Msps in CS16 and CF32, read 65,536 samples (the
// module's MTU) at a time, for the scenarios of eight signals.
#include "sim_scenario.h"
#include "sim_signal.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

struct bench_case {
    const char* name;
    const char* scenario;
    bool with_wav; // give every signal a recorded 1 kHz tone too
};

const bench_case bench_cases[] = {
    {"silent", "dongle 0\n", false},
    {"noise", "dongle 0\nnoise 4\n", false},
    {"noise_1_tone", "dongle 0\nnoise 4\nsignal 120100000 30 tone 1000 0.5\n", false},
    {"noise_8_keyed_tones",
     "dongle 0\nnoise 4\n"
     "signal 119600000 30 tone 400 0.5 key 2 1\nsignal 119700000 30 tone 500 0.5 key 2 1\n"
     "signal 119800000 30 tone 600 0.5 key 2 1\nsignal 119900000 30 tone 700 0.5 key 2 1\n"
     "signal 120100000 30 tone 800 0.5 key 2 1\nsignal 120200000 30 tone 900 0.5 key 2 1\n"
     "signal 120300000 30 tone 1000 0.5 key 2 1\nsignal 120400000 30 tone 1100 0.5 key 2 1\n",
     false},
    {"noise_8_wav_voices",
     "dongle 0\nnoise 4\n"
     "signal 119600000 30\nsignal 119700000 30\nsignal 119800000 30\nsignal 119900000 30\n"
     "signal 120100000 30\nsignal 120200000 30\nsignal 120300000 30\nsignal 120400000 30\n",
     true},
    {"noise_8_keyed_fm_tones",
     "dongle 0\nnoise 4\n"
     "signal 119600000 30 tone 400 0.5 fm 2500 key 2 1\n"
     "signal 119700000 30 tone 500 0.5 fm 2500 key 2 1\n"
     "signal 119800000 30 tone 600 0.5 fm 2500 key 2 1\n"
     "signal 119900000 30 tone 700 0.5 fm 2500 key 2 1\n"
     "signal 120100000 30 tone 800 0.5 fm 2500 key 2 1\n"
     "signal 120200000 30 tone 900 0.5 fm 2500 key 2 1\n"
     "signal 120300000 30 tone 1000 0.5 fm 2500 key 2 1\n"
     "signal 120400000 30 tone 1100 0.5 fm 2500 key 2 1\n",
     false},
    {"noise_8_fm_wav_voices",
     "dongle 0\nnoise 4\n"
     "signal 119600000 30 fm 2500\nsignal 119700000 30 fm 2500\n"
     "signal 119800000 30 fm 2500\nsignal 119900000 30 fm 2500\n"
     "signal 120100000 30 fm 2500\nsignal 120200000 30 fm 2500\n"
     "signal 120300000 30 fm 2500\nsignal 120400000 30 fm 2500\n",
     true},
};

// The case's scenario, its recordings given; false with the reason given to state.
bool bench_scenario(benchmark::State& state, const bench_case& c, sim_scenario* scenario)
{
    std::string error;
    if (!scenario_parse(c.scenario, "", scenario, &error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    if (c.with_wav) {
        std::vector<float> tone(16000);
        for (size_t i = 0; i < tone.size(); i++)
            tone[i] = static_cast<float>(std::sin(2 * M_PI * 1000 * i / 16000.0));
        for (auto& s : scenario->dongles[0].signals) {
            s.wav = tone;
            s.wav_rate = 16000;
            s.wav_depth = 0.8;
        }
    }
    return true;
}

void bm_sim_iq_second(benchmark::State& state, const bench_case& c)
{
    static sim_scenario scenario; // large; one at a time
    if (!bench_scenario(state, c, &scenario))
        return;
    sim_generator* g = new sim_generator;
    generator_init(g, &scenario, 0, static_cast<int64_t>(sim_sample_rate));
    generator_tune(g, 120000000);
    const int64_t chunk = 320000;
    std::vector<uint8_t> buffer(chunk);
    int64_t pos = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; i++) {
            generator_read(g, pos, buffer.data(), chunk);
            pos += chunk;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 16 * chunk);
    delete g;
}

// The generator a SoapySDR device of the case's lines plays, at 6 Msps.
void bm_soapy_iq_second(benchmark::State& state, const bench_case& c, sim_format format)
{
    static sim_scenario scenario;
    if (!bench_scenario(state, c, &scenario))
        return;
    scenario.soapy_count = 1;
    scenario.soapy[0].lines = scenario.dongles[0];
    const int64_t rate_hz = 6000000, piece = 65536;
    sim_generator* g = new sim_generator;
    generator_init(g, &scenario, sim_soapy_device(0), rate_hz);
    generator_tune(g, 120000000);
    std::vector<int16_t> cs16(2 * piece);
    std::vector<float> cf32(2 * piece);
    int64_t pos = 0;
    for (auto _ : state) {
        for (int64_t done = 0; done < rate_hz; done += piece) {
            int64_t n = rate_hz - done < piece ? rate_hz - done : piece;
            if (format == sim_cs16)
                generator_read_cs16(g, pos, cs16.data(), n);
            else
                generator_read_cf32(g, pos, cf32.data(), n);
            pos += n;
        }
        benchmark::DoNotOptimize(cs16.data());
        benchmark::DoNotOptimize(cf32.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * rate_hz);
    delete g;
}

int register_cases()
{
    for (const auto& c : bench_cases)
        benchmark::RegisterBenchmark((std::string("sim_iq_second/") + c.name).c_str(),
                                     bm_sim_iq_second, c)
            ->Unit(benchmark::kMillisecond);
    for (const auto& c : bench_cases) {
        if (std::string(c.name).rfind("noise_8_", 0) != 0)
            continue;
        for (sim_format f : {sim_cs16, sim_cf32})
            benchmark::RegisterBenchmark(
                (std::string("soapy_iq_second_6msps/") + c.name + "/" + scenario_format_name(f))
                    .c_str(),
                bm_soapy_iq_second, c, f)
                ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = register_cases();

} // namespace

BENCHMARK_MAIN();
