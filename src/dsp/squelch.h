// squelch and level control: one block of a channel's envelope becomes audio.
// Main thread only, inside the demodulation loop's block hand-off.
#pragma once

struct voice_channel;

// Clip pass and the 1000-step sample loop; leaves output[0..999] for the stream.
void run_channel_block(voice_channel* channel);

// After the stream took the block: output and envelope entries 1000 ..
// envelope_fill - 1 move down to 0 .. (48 samples while envelope_fill is 1048).
void shift_histories(voice_channel* channel, int envelope_fill);
