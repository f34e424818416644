// demodulation loop: the main thread's life after start-up.
//
// Serves the devices round-robin: it stays with a device while its ring holds
// at least 4736 unread bytes (write_pos loaded once per test, with acquire
// order), taking one hop of 320 complex samples at a time, and moves on to the
// next device with a 10 ms sleep when it does not. Whenever a device's
// envelope_fill reaches 1048 the block hand-off runs on this thread:
//   position_status_row (unless quiet_mode)
//   per channel: run_channel_block, stream_send_block, shift_histories,
//                print_status_cell (unless quiet_mode)
//   envelope_fill -= 1000, display_row advances 0 .. 11 and round again.
// A pass allocates nothing, takes no lock and makes no system call but the
// sleep (and what the hand-off's callees do).
#pragma once

struct channelizer;
struct tuner_device;

// One readiness test of device_table[current_device]: when it is not ready,
// moves current_device on (modulo device_count), sleeps 10 ms and returns
// false; otherwise takes one hop from it (envelopes, the hand-off when a block
// is full, read_pos advanced by 640 and back to 0 at the ring's end) and
// returns true, staying with the same device.
bool demod_pass(channelizer* cz);

// The block hand-off of device number index (envelope_fill is 1048).
void block_handoff(tuner_device* device, int index);

// channelizer_init with use_avx, then demod_pass for ever; never returns.
[[noreturn]] void demod_loop();
