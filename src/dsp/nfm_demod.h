// NFM demodulator of a bank channel: complex baseband at 16 kHz to the squelch's envelope at 8 kHz.
//
//   baseband z[n], 16 kHz     the bank's channel, filtered to its width
//    | arg(z[n] conj(z[n-1])) x 16000 / (2 pi 2500)    discriminator: +-1 at +-2.5 kHz
//    | de-emphasis            one pole, 750 us (6 dB per octave above 212 Hz),
//    |                        scaled to 0 dB at 1 kHz
//    | half-band decimator    to 8 kHz, flat to 3 kHz
//    | high-pass              4th-order Butterworth at 300 Hz (two biquads):
//    |                        the voice band from 300 Hz, sub-audible tones out
//   audio a, 8 kHz
//
// Two outputs at 8 kHz: carrier, the magnitude of z times scale
// (bank_am_scale, the AM path's units) smoothed by a one-pole of 100 samples
// (6 ms), for the squelch, which opens and closes on it as on an AM
// channel's envelope (never below 0, so the squelch's floor stays positive);
// and played = carrier x (1 + nfm_audio_depth x a), which the level control
// plays as (played - carrier level) / (2.5 x carrier level): for a steady
// carrier nfm_audio_depth x a / 2.5, so a 1 kHz tone at +-2.5 kHz deviation
// plays as a 60 % AM tone, an unmodulated carrier as silence. One record per
// channel, used by the device's worker only; no allocation.
#pragma once

#include "dsp/halfband.h"

constexpr float nfm_audio_depth = 0.6f;
constexpr double nfm_deviation_hz = 2500.0; // the deviation that makes a = +-1 at 1 kHz
constexpr double nfm_deemphasis_s = 750e-6; // time constant of the de-emphasis
constexpr double nfm_highpass_hz = 300.0;

// One biquad section, transposed direct form II.
struct nfm_biquad {
    float b0, b1, b2, a1, a2;
    float s1, s2;
};

struct nfm_demod {
    float scale;
    float previous_re, previous_im; // the last sample of the previous block
    float deemphasis_alpha;         // 1 - exp(-1 / (16000 x 750 us))
    float deemphasis_gain;          // 1 / |H(1 kHz)| of the de-emphasis
    float deemphasis_state;
    float carrier_state;
    halfband decimator;
    nfm_biquad highpass[2];
    float audio16[128]; // work areas of one block
    float carrier16[128];
    float audio8[64];
};

void nfm_demod_create(nfm_demod* nfm, float scale);

// count (even, at most 128) complex samples, interleaved re/im, to count / 2
// values of each output.
void nfm_demod_execute(nfm_demod* nfm, const float* baseband, int count, float* carrier,
                       float* played);

// The de-emphasis curve, relative to 1 kHz, in decibels: -10 log10((1 +
// (2 pi hz tau)^2) / (1 + (2 pi 1000 tau)^2)), tau = 750 us. The chain as
// built follows it within 0.1 dB from 500 Hz to 3 kHz (the high-pass is 3 dB
// down at 300 Hz, 0.07 dB at 500 Hz): the one pole at 16 kHz
// falls slower than the analogue curve towards 3 kHz (+0.3 dB at 2500 Hz), by
// as much as the discriminator's phase difference falls (sin(x) / x of half
// the phase step: -0.3 dB at 2500 Hz).
double nfm_deemphasis_db(double hz);
