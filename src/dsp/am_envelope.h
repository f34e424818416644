// AM envelope of a bank channel: complex baseband at 16 kHz to the squelch's envelope at 8 kHz.
//
// The magnitude of each baseband sample times scale, then the half-band
// decimator. scale is bank_am_scale (channel_bank.h): the FFT channelizer's
// envelope of a carrier of amplitude 1 on its bin grid, so that a carrier of
// one level gives the same envelope on either path and the squelch and level
// constants mean the same. One record per channel, used by the device's
// worker only; no allocation.
#pragma once

#include "dsp/halfband.h"

struct am_envelope {
    float scale;
    halfband decimator;
    float magnitude[128]; // work area of one block
};

void am_envelope_create(am_envelope* am, float scale);

// count (even, at most 128) complex samples, interleaved re/im, to count / 2
// envelope values in out.
void am_envelope_execute(am_envelope* am, const float* baseband, int count, float* out);
