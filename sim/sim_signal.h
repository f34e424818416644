// simulated device signal: the I/Q a scenario puts on one simulated device.
// The values are a function of (scenario, device, sample rate, centre
// frequency, sample index n) only, never of how the stream is cut into reads:
//
//   x = sum over signals of z(t) + noise(seed, device, n),  t = n / fs,
//   AM:  z = LEVEL * key(t) * (1 + m(t)) * exp(j*2*pi*(FREQ - fc)*t)
//   FM:  z = LEVEL * key(t) * exp(j*2*pi*((FREQ - fc)*t + DEV * M(t)))
//   m(t) = tone DEPTH * sin(2*pi*HZ*t) + wav DEPTH * w(t),
//   M(t) = -tone DEPTH * cos(2*pi*HZ*t) / (2*pi*HZ) + wav DEPTH * W(t):
//          the integral of m over [0, t] less a constant, the tone's
//          DEPTH / (2*pi*HZ),
//
// fs the rate given at init (a dongle's is sim_sample_rate, 2,560,000), w the
// recording looped and interpolated linearly between its samples, W its
// integral: the whole loops before t (their count times one loop's integral)
// plus the part of the loop t is in (a table of the integral up to each sample,
// plus the piece of the segment t is in). x is in raw-byte units (a dongle's
// byte less 127.5). Three outputs, I then Q for each sample:
//   bytes  (a dongle's, CU8): 127.5 + x rounded half up, clamped to 0..255;
//   values (float): x itself, as accumulated on 127.5 and less it again, so
//          that 127.5 + x is the sum the byte rounds;
//   cs16:  x * 32768 / 127.5 rounded to nearest (halves away from 0),
//          clamped to -32768..32767;
//   cf32:  x / 127.5 in single precision.
// A signal of LEVEL 20 is thus the same part of full scale in every format.
// Work is done in blocks of sim_block_samples aligned on n: each block
// re-anchors every phasor and phase exactly from n (whole cycles dropped in
// integers, as generator_cycles does) and then goes on by tables (AM
// multiplies by a table of powers; FM adds its phase up from tables and takes
// its sine and cosine by polynomials), so no error accumulates over hours and
// block boundaries fall at the same samples whatever the reads are.
// One generator is used by one thread at a time.
#pragma once

#include "sim_scenario.h"

#include <cstdint>
#include <vector>

constexpr int sim_block_samples = 4096;
// Noise: a table of zero-mean, unit-variance Gaussian values made from the seed,
// indexed for each sample by a hash of (seed, device, n), I and Q apart.
constexpr int sim_noise_table_size = 1 << 16;

struct sim_signal_tables {
    // exp(j*2*pi*f*k/fs) for k in 0..sim_block_samples-1, f = FREQ - fc
    std::vector<float> carrier_re, carrier_im;
    // the same for the tone frequency
    std::vector<float> tone_re, tone_im;
    // FM only. The tone: cos and sin of 2*pi*HZ*k/fs in double, and its
    // phase's amplitude DEV * DEPTH / (2*pi*HZ) in cycles (0: no tone).
    std::vector<double> tone_cos, tone_sin;
    double tone_cycles = 0;
    // The recording: DEV * DEPTH / rate, the cycles a recording sample of
    // value 1 turns; wav_phase[i] = that times the integral of w over its
    // first i samples, less whole cycles, i in 0..length; loop_cycles the
    // same for one whole loop.
    double wav_cycles = 0;
    std::vector<float> wav_phase;
    double loop_cycles = 0;
};

struct sim_generator {
    const sim_scenario* scenario = nullptr;
    const sim_dongle_setup* setup = nullptr; // the device's lines in the scenario
    int device = 0;                          // as scenario_device numbers them
    int64_t rate_hz = 0;                     // fs
    double center_hz = 0;
    std::vector<sim_signal_tables> tables; // one per signal of the device
    int64_t cached_block = -1;             // block held in block_bytes, -1 = none
    uint8_t block_bytes[2 * sim_block_samples];
    uint64_t noise_key = 0;   // from seed and device
    std::vector<float> noise; // sim_noise_table_size values, empty if no noise
    // 127.5 + x of the block held: the bytes' sums, from which the other outputs come
    float acc_i[sim_block_samples], acc_q[sim_block_samples];
    // work areas of one block
    float amp[sim_block_samples], key[sim_block_samples];
    double phase[sim_block_samples]; // an FM signal's phase, in cycles
    float turns[sim_block_samples];  // the same less whole cycles
};

// Prepares a generator for a device of the scenario (which must outlive it;
// device as scenario_device numbers them) at rate_hz complex samples per
// second (sim_min_rate_hz .. sim_max_rate_hz), tuned to 0 Hz.
void generator_init(sim_generator* g, const sim_scenario* scenario, int device, int64_t rate_hz);

// Sets the centre frequency fc that signals are mixed against.
void generator_tune(sim_generator* g, double center_hz);

// Writes the stream's bytes [byte_pos, byte_pos + len) to out (2 bytes a sample).
void generator_read(sim_generator* g, int64_t byte_pos, uint8_t* out, int64_t len);

// Writes samples [sample_pos, sample_pos + samples) to out, 2 * samples
// numbers (I, Q), as values (x), CS16 or CF32 (above).
void generator_read_values(sim_generator* g, int64_t sample_pos, float* out, int64_t samples);
void generator_read_cs16(sim_generator* g, int64_t sample_pos, int16_t* out, int64_t samples);
void generator_read_cf32(sim_generator* g, int64_t sample_pos, float* out, int64_t samples);

// Fraction of cycles, in 0..1, that a frequency of f_hz turns through in n
// samples at rate_hz: frac(f_hz * n / rate_hz), computed without losing
// precision for large n.
double generator_cycles(double f_hz, int64_t n, int64_t rate_hz);
