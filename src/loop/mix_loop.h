// mix loop: the mix thread, which joins each mix's channels block by block,
// sums them, limits the sum and streams it as a mount of its own.
//
// One thread (amcast-mix), started by start-up with the workers when
// amcast.ini has a [mix NAME] section, never joined or stopped. It serves
// every mix_stream of mix_table (core/mix.h) in turn, looking every
// mix_poll_ms, and owns each mix's join state, limiter gain and, while the
// mix's stream is set, its encoder, connection and backlog (the hand-over
// rule of stream/channel_stream.h, the mix thread in the place of a
// channel's worker; the reconnection thread opens it while it is null).
// It never waits for a worker, a server, the disk or a lock: the workers
// hand it blocks through the feeds' rings without waiting either.
//
// The join (mix_join), per mix block:
//   - the block's time is the arrival of the oldest block waiting at the
//     head of any member's feed; the mix waits for every member that is not
//     marked missed to have a block waiting, at most mix_wait_ms past that
//     time (250 ms, two blocks);
//   - then each member's head block that arrived by the deadline is taken
//     and added; a member with none is silent for this block, marked missed
//     and not waited for again until it delivers (its dongle lost, wedged or
//     behind never stops the mix or delays it past the bound);
//   - the sum has no division: one channel alone is as on its own mount;
//     then mix_limit (dsp/mix_limiter.h) keeps every sample within -0.5 dBFS.
// Drift: dongles' clocks differ by tens of ppm, so over hours one member
// delivers blocks faster than another. After a block is made, a member whose
// next waiting block arrived no later than another member's block just mixed
// leads it by a block or more: that next block is dropped (counted in
// slipped) when it is silent (its squelch closed: every sample 0), and
// whatever it holds once the lead reaches a second block (its next but one
// block also arrived by then). A slow member is the same case seen from the
// others, or, when its lag reaches the wait's bound first, it is counted
// silent for one block (silent_blocks) and its block joins the next one:
// nothing of its audio is lost. So members stay within one block of each
// other (125 ms) while a squelch is closed, and within two blocks (250 ms,
// the wait's bound) at the worst, for days; a 50 ppm dongle slips a block
// about every 42 minutes.
// Determinism: the mix's blocks depend only on the members' blocks and the
// order of their arrivals, not on which worker made them, so a scenario
// whose devices keep a steady order gives the same mix bytes with 1 and N
// workers.
#pragma once

#include "core/mix.h"

#include <cstdint>

constexpr int32_t mix_wait_ms = 250; // the most the mix waits for a late member
constexpr int32_t mix_poll_ms = 5;   // the mix thread's look at its feeds

// One join step of mix at now_ms (monotonic): when a block is due, sums the
// members' blocks into out[0..999] (silence for the missing ones), takes
// them from their feeds, applies the drift rule and returns true; false when
// the mix still waits (out untouched).
bool mix_join(mix_stream* mix, int64_t now_ms, float* out);

// mix_join, then the limiter into mix->out.output[0..999] and the stream's
// send (stream_send_block, which also feeds the recorder). True when a
// block was made.
bool mix_step(mix_stream* mix, int64_t now_ms);

// Whether amcast.ini asked for a mix (mix_count above 0).
bool mix_wanted();

// Thread routine (argument ignored): mix_step on every mix, for ever.
void mix_thread(void* unused);
