// half-band decimator: a real 16 kHz stream down to 8 kHz for the squelch and the encoder.
//
// A 31-tap Kaiser-windowed half-band low-pass (beta 5.653, about 60 dB of
// stopband): flat within 0.01 dB to 3000 Hz, 6 dB down at 4000 Hz, 60 dB down
// from 5000 Hz. Every second tap but the centre one is zero, so an output
// costs eight multiplications of tap pairs and the centre one. One record per
// stream, used by one thread (the device's worker); no allocation.
#pragma once

constexpr int halfband_taps = 31;

struct halfband {
    float taps[halfband_taps];
    // The last halfband_taps - 1 inputs before the current block, oldest first,
    // then the block: history[0 .. 29] carried, history[30 ..] the new inputs.
    float history[halfband_taps - 1 + 128];
};

// The filter's taps, in double precision (sum 1): the definition the record's
// float taps are rounded from.
void halfband_design(double taps[halfband_taps]);

// Sets the taps and a history of zeros.
void halfband_create(halfband* filter);

// Filters count inputs (even, at most 128) and keeps every second output:
// out[i] is the filter's output at input 2i + 1 of the block (so count / 2
// values), with the inputs carried from the previous block before them.
void halfband_execute(halfband* filter, const float* in, int count, float* out);
