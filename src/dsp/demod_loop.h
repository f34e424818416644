// demodulation loop: the main thread's life after start-up.
//
// Serves the devices round-robin: it stays with a device while its ring holds
// at least 4736 unread bytes (write_pos loaded once per test, with acquire
// order), taking one hop of 320 complex samples at a time, and moves on to the
// next device when it does not. It sleeps 10 ms only when a whole round, one
// test of every device in turn, found none ready. Whenever a device's
// envelope_fill reaches 1048 the block hand-off runs on this thread:
//   position_status_row (unless quiet_mode)
//   per channel: run_channel_block, status_publish, stream_send_block,
//                shift_histories, print_status_cell (unless quiet_mode)
//   envelope_fill -= 1000, display_row advances 0 .. 11 and round again.
//
// Overrun: when the device's writer has published more than ring_size -
// chunk_size bytes beyond the frame at read_pos (tested before each hop and
// again after the frame is converted), that frame is lost or being lost. The
// loop then reads nothing of it and moves read_pos to the newest frame that
// lies wholly in published bytes; the channels' state (envelope_fill,
// histories, squelch) carries on from there. Where event lines are written
// (quiet mode, or standard error not a terminal) the skipped time is told as
// the event line "Device %d fell behind: %.3f s of samples skipped.", at most
// once a minute per device: loss within the minute after a line is added up
// and told in the first line the minute allows. A device overrun before the
// loop read any of it (its stream began while start-up still opened the
// later devices' streams) is skipped to its newest frame without a line.
//
// A device whose dongle is lost (its lost flag set) produces no blocks; when
// the loop finds it without data it runs the lost-device hand-off instead.
//
// A pass allocates nothing, takes no lock and makes no system call but the
// sleep (and what the hand-off's callees do, and the clock and the line of
// an overrun).
#pragma once

#include <cstdint>

struct channelizer;
struct tuner_device;

// One readiness test of device_table[current_device]: when the device was
// overrun, skips it to its newest frame; when it is not ready (or was
// overrun), runs the lost-device hand-off if its dongle is lost, moves
// current_device on (modulo device_count) and returns false;
// otherwise takes one hop from it (envelopes, the hand-off when a block is
// full, read_pos advanced by 640 and back to 0 at the ring's end, read_laps
// counting those returns) and returns true, staying with the same device.
bool demod_pass(channelizer* cz);

// Given what the last demod_pass returned, whether the loop should now sleep:
// true after device_count tests in a row found no device ready (counted in
// cz->idle_tests, which starts again from 0 then and after every hop).
bool idle_round(channelizer* cz, bool hopped);

// Moves read_pos and read_laps to the newest frame wholly within the published
// bytes and, where event lines are written and the device had been read
// before, adds the bytes skipped to unreported_loss and
// tells them if the minute allows.
void skip_overrun(tuner_device* device);

// Writes the overrun event line for unreported_loss when there is some and no line
// was printed in the last minute (now_ms on the monotonic clock).
void report_loss(tuner_device* device, int64_t now_ms);

// The block hand-off of device number index (envelope_fill is 1048).
void block_handoff(tuner_device* device, int index);

// The lost-device hand-off of device number index: tears down every stream
// of its channels that is set (down_dongle_lost), and, the first time and
// after any such teardown, draws the channels' cells (now "X") in the row of
// the next block, unless quiet_mode. Main thread only.
void lost_device_handoff(tuner_device* device, int index);

// The loop's channelizer: channelizer_init with the path start-up chose, so
// the transform's buffers and plan. Start-up calls it once, before the first
// stream opens.
void demod_loop_prepare();

// demod_pass for ever on the channelizer demod_loop_prepare made, sleeping
// 10 ms whenever idle_round says so; never returns.
[[noreturn]] void demod_loop();
