// fractional resampler: a real stream at a rate near 8 kHz taken to exactly 8 kHz.
//
// A channel bank at a rate that is not a multiple of 4000 Hz cuts its
// channels at 128 R / N complex samples a second, up to 0.2 % off 16 kHz
// (channel_bank.h), and its demodulators give their 8 kHz outputs at half
// that; this takes each output stream to 8000 a second exactly. Output t
// stands at input position t x step / unit, with step and unit whole numbers
// (for the bank step = R, unit = 125 N: one input sample is unit, one
// output step), so outputs never drift from inputs however long the
// receiver runs. Each output is the inputs times a 32-tap Kaiser-windowed
// sinc (beta 8.96, 90 dB; its -6 dB point at half the input rate), taken at
// the output's fraction of an input sample between two of 256 phases of a
// table and interpolated linearly between them: at an 8 kHz input flat
// within 0.001 dB to 3 kHz (the voice band the half-band decimators before
// it pass), 90 dB down from 4.7 kHz.
//
// The schedule (which inputs each output takes, and its taps) is the same
// for every stream of one rate: a clock per bank works it out once per
// block, and each stream applies it to its own inputs. The delay is 15
// inputs and the output's fraction. One clock per bank, one stream per
// channel's output, used by the device's worker only; no allocation.
#pragma once

#include <cstdint>

constexpr int resampler_taps = 32;
constexpr int resampler_phases = 256;
constexpr int resampler_max_in = 128;  // inputs a block at most
constexpr int resampler_max_out = 140; // outputs a block at most (step >= 15 / 16 of unit)

// The prototype at the phases 0 .. 256 of an input sample, each phase's taps
// summing to 1 (a carrier keeps its amplitude). Phase q, tap k: the windowed
// sinc at 15 + q / 256 - k inputs from the output.
struct resampler_table {
    float taps[(resampler_phases + 1) * resampler_taps];
};

// Designs the table (double precision, rounded once). Start-up.
void resampler_design(resampler_table* table);

struct resampler_clock {
    int64_t unit;     // one input sample
    int64_t step;     // one output, in units: unit x 16 / 15 .. unit x 15 / 16
    int64_t fraction; // the next output's place past its input 15, 0 .. unit - 1
    int32_t held;     // inputs each stream holds from before the block, 30 or 31
    int32_t count;    // the block's new inputs
    int32_t outputs;  // the block's outputs
    int32_t used;     // inputs no later output needs: the next block's streams drop them
    // Output j of the block takes inputs first[j] .. first[j] + 31 of the
    // stream's held ones and the block's, times taps[32 j .. 32 j + 31].
    int32_t first[resampler_max_out];
    alignas(32) float taps[resampler_max_out * resampler_taps];
};

struct resampler_stream {
    alignas(32) float held[resampler_taps + resampler_max_in]; // the held inputs, then the block's
};

// A clock of the given step and unit (both > 0, their ratio within 15 / 16
// .. 16 / 15), its streams starting from 31 zero inputs.
void resampler_clock_create(resampler_clock* clock, int64_t step, int64_t unit);
void resampler_stream_create(resampler_stream* stream);

// The block of count (1 .. 128) new inputs: works out its outputs (0 ..
// resampler_max_out) and their taps. Call it once per block, before the
// streams' resampler_stream_execute.
int32_t resampler_clock_advance(resampler_clock* clock, const resampler_table* table,
                                int32_t count);

// Takes the clock's block of new inputs (clock->count of them) into the
// stream and writes its clock->outputs outputs to out.
void resampler_stream_execute(resampler_stream* stream, const resampler_clock* clock,
                              const float* in, float* out);
