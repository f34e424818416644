// squelch and level control: one block of a channel's envelope becomes audio.
//
// On the device's worker only, inside the block hand-off, once per
// channel and block: run_channel_block, then the stream takes output[0..999],
// then shift_histories. All state (squelch_hold, status_glyph, carrier_level,
// signal_level, noise_floor, weak_count) carries from block to block; nothing
// resets it. In step j of a block the squelch and the trackers look at the
// newest sample, index 48 + j, while the audio released in that step comes
// from envelope[j] and goes to output[48 + j].
//
// squelch_hold   state              audio
//   2 .. 96      closed, holding    0
//   1            closed, ready      0, opens (to -96) when signal > 3 x floor
//  -96 .. -2     open, holding      0, closes (to 96) only on a weak run of 36
//  -1            open               (envelope - carrier) / (carrier x 2.5),
//                                   closes when 2.4 x floor > signal or on the weak run
//
// Each block also leaves, for the transmission recordings, the step of the
// squelch's first opening (block_opened_at) and of its last closing
// (block_closed_at), -1 when it did neither: read by the same worker, they
// change nothing of the audio.
//
// Single-precision arithmetic throughout, with float constants, in the order
// of the steps below; no fast-math.
#pragma once

#include "dsp/vector_kernels.h"

#include <cstdint>

struct voice_channel;

// The squelch levels a mount may set (amcast.ini's squelch), in decibels
// above today's thresholds: the factors 3 (opening, and the weak samples at
// or below it), 2.4 (closing) and 4.5 (the clip limit) of the noise floor
// are each multiplied by the mount's squelch_scale, 10^(level / 20), which is
// exactly 1 without the key (and for a channel without options).
constexpr int32_t squelch_level_min_db = -6;
constexpr int32_t squelch_level_max_db = 30;

// Clip pass with clip (the clip pass of the path start-up chose, which the
// worker's channelizer keeps; every path's gives identical results) and the
// 1000-step sample loop. Needs envelope[0..1047] and output[0..47] as the
// previous block (or start-up) left them; leaves output[0..999] for the
// stream and output[1000..1047] to be carried. audio, when not null, is what
// the level control plays in place of envelope (step 4 reads audio[j]): an
// NFM channel's squelch and carrier follow its carrier's magnitude in
// envelope while its audio rides on audio[0..999] (channel_bank.h); null
// plays the envelope, as every AM channel does.
void run_channel_block(voice_channel* channel, clip_kernel clip, const float* audio = nullptr);

// After the stream took the block: output[0..47] <- output[1000..1047] and
// envelope[0 .. envelope_fill - 1001] <- envelope[1000 .. envelope_fill - 1]
// (48 samples while envelope_fill is 1048). The ranges do not overlap.
void shift_histories(voice_channel* channel, int envelope_fill);
