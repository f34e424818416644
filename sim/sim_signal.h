// simulated dongle signal: the I/Q bytes a scenario puts on one dongle.
// The bytes are a function of (scenario, dongle, centre frequency, sample
// index n) only, never of how the stream is cut into reads:
//
//   I + jQ = 127.5 + sum over signals of
//            LEVEL * key(t) * (1 + DEPTH * m(t)) * exp(j*2*pi*(FREQ - fc)*t)
//            + noise(seed, dongle, n),              t = n / 2,560,000,
//
// rounded half up and clamped to 0..255, I then Q. Work is done in blocks of
// sim_block_samples aligned on n: each block re-anchors every phasor exactly
// from n and then multiplies by a table of powers, so no error accumulates
// and block boundaries fall at the same samples whatever the reads are.
// One generator is used by one thread at a time.
#pragma once

#include "sim_scenario.h"

#include <cstdint>
#include <vector>

constexpr int sim_block_samples = 4096;
// Noise: a table of zero-mean, unit-variance Gaussian values made from the seed,
// indexed for each sample by a hash of (seed, dongle, n), I and Q apart.
constexpr int sim_noise_table_size = 1 << 16;

struct sim_signal_tables {
    // exp(j*2*pi*f*k/fs) for k in 0..sim_block_samples-1, f = FREQ - fc
    std::vector<float> carrier_re, carrier_im;
    // the same for the tone frequency
    std::vector<float> tone_re, tone_im;
};

struct sim_generator {
    const sim_scenario* scenario = nullptr;
    int dongle = 0;
    double center_hz = 0;
    std::vector<sim_signal_tables> tables; // one per signal of the dongle
    int64_t cached_block = -1;             // block held in block_bytes, -1 = none
    uint8_t block_bytes[2 * sim_block_samples];
    uint64_t noise_key = 0;   // from seed and dongle
    std::vector<float> noise; // sim_noise_table_size values, empty if no noise
    float acc_i[sim_block_samples], acc_q[sim_block_samples]; // work areas of one block
    float amp[sim_block_samples], key[sim_block_samples];
};

// Prepares a generator for the dongle of the scenario (which must outlive it),
// tuned to 0 Hz.
void generator_init(sim_generator* g, const sim_scenario* scenario, int dongle);

// Sets the centre frequency fc that signals are mixed against.
void generator_tune(sim_generator* g, double center_hz);

// Writes the stream's bytes [byte_pos, byte_pos + len) to out (2 bytes a sample).
void generator_read(sim_generator* g, int64_t byte_pos, uint8_t* out, int64_t len);

// Fraction of cycles, in 0..1, that a frequency of f_hz turns through in n
// samples: frac(f_hz * n / 2,560,000), computed without losing precision for
// large n.
double generator_cycles(double f_hz, int64_t n);
