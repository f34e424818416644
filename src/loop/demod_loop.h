// demodulation loop: the workers' lives after start-up.
//
// The devices are spread over worker_count workers: device d is served by
// worker d mod worker_count, and by no other thread. Each worker runs on a
// thread of its own, started before the first stream opens, so that each
// device is served from the moment its thread delivers (after its streams'
// first opens) while start-up still opens the others; with one worker that
// thread serves every device. Each worker serves its devices
// round-robin: it stays with a device while its ring holds at least 4736
// unread bytes (write_pos loaded once per test, with acquire order), taking
// one hop of 320 complex samples at a time, and moves on to its next device
// when it does not. The one loop (a single worker) sleeps 10 ms only when a
// whole round, one test of each device in turn, found none ready. Of several
// workers, each waits only when a whole round of its own devices found none
// ready, until their reader threads have published as many chunks as it
// serves devices since the round began: about one chunk period (62.5 ms), so
// that a wake-up finds a chunk of each device and a worker wakes 16 times a
// second however many devices it serves; and at most 100 ms, for a lost
// dongle, loss lines the minute held back, and rows the screen held back
// while start-up prints (the ring holds eight chunk periods).
//
// Whenever a device's envelope_fill reaches 1048 the block hand-off runs on
// the device's worker:
//   status_row_begin (unless quiet_mode)
//   per channel: run_channel_block, mix_feed_push into each mix that carries
//                it (core/mix.h; never waits), status_publish,
//                stream_send_block, shift_histories, status_row_add_cell
//                (unless quiet_mode)
//   status_row_write (unless quiet_mode)
//   envelope_fill -= 1000, display_row advances 0 .. 11 and round again.
// A device's processing is the same whichever worker serves it and whatever
// the others do: its blocks, audio and MP3 bytes depend only on its own
// samples (every worker executes the same FFT plan on its own buffers, and
// encodes into its own thread's MP3 buffer).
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
// A pass allocates nothing, takes no lock and makes no system call (but what
// the hand-off's callees do, and the clock and the line of an overrun); the
// wait between rounds is one futex call.
#pragma once

#include "core/receiver.h"
#include "dsp/channelizer.h"

#include <cstdint>

struct tuner_device;

// One worker's state: its channelizer (transform buffers and kernels), which
// devices it serves and where it stands among them. Used only by the thread
// that runs the worker.
struct demod_worker {
    channelizer signal;
    int32_t first_device;   // it serves first_device, first_device + device_stride, ...
    int32_t device_stride;  // (the worker count), below device_count
    int32_t current_device; // index into device_table of the device being served
    int32_t idle_tests;     // readiness tests in a row that found no frame
    worker_wake wake;       // its devices' chunks, counted by their reader threads
};

// Sets the worker to serve devices first, first + stride, ... below
// device_count, starting with first, with no test counted. Leaves signal alone.
void demod_worker_place(demod_worker* worker, int32_t first, int32_t stride);

// The number of devices the worker serves.
int32_t demod_worker_devices(const demod_worker* worker);

// One readiness test of device_table[current_device]: when the device was
// overrun, skips it to its newest frame; when it is not ready (or was
// overrun), runs the lost-device hand-off if its dongle is lost, moves
// current_device on to the worker's next device (after its last, its first)
// and returns false; otherwise takes one hop from it (take_hop) and returns
// true, staying with the same device.
bool demod_pass(demod_worker* worker);

// One hop of a ready device: hop_device, then the block hand-off when the
// block is full. False when the frame was overrun.
bool take_hop(demod_worker* worker, tuner_device* device);

// The hop alone: the hop's bytes into the device's channel bank when it has
// one (channel_bank_take), envelopes (channelizer_hop, or only the overrun
// test for a device whose channels are all on the bank), envelope_fill
// counted, read_pos advanced by 640 and back to 0 at the ring's end, read_laps
// counting those returns, and every 50th hop the bank's transform
// (channel_bank_execute). False, with the frame skipped (skip_overrun), when
// the writer overran it meanwhile.
bool hop_device(demod_worker* worker, tuner_device* device);

// Given what the last demod_pass returned, whether the worker should now
// sleep: true after as many tests in a row as it has devices found none ready
// (counted in idle_tests, which starts again from 0 then and after every hop).
bool idle_round(demod_worker* worker, bool hopped);

// Moves read_pos and read_laps to the newest frame wholly within the published
// bytes and, where event lines are written and the device had been read
// before, adds the bytes skipped to unreported_loss and
// tells them if the minute allows.
void skip_overrun(tuner_device* device);

// Writes the overrun event line for unreported_loss when there is some and no line
// was printed in the last minute (now_ms on the monotonic clock).
void report_loss(tuner_device* device, int64_t now_ms);

// One step of a SoapySDR device (tuner_device::soapy), whose channels are
// all on its channel bank: the unread samples of its ring up to the ring's
// end and up to what the bank's next transform still needs go into the bank
// (channel_bank_put, in the ring's format times its scale); read_pos moves
// past them; when the bank's input is full, its transform, envelope_fill set
// to the bank's out_fill, and a block hand-off for each 1000 values past
// 48 (one at every rate that is a whole multiple of 4000 Hz). Overrun, tested
// before the samples are read and again after (more than the ring less one
// piece written beyond read_pos): every unread sample is given up, read_pos
// goes to the newest, the loss is told as a dongle's. False when nothing
// was unread or the samples were overrun.
bool soapy_take(demod_worker* worker, tuner_device* device);

// The block hand-off of device number index (envelope_fill is 1048): its
// row begun; per channel run_channel_block (with clip, the clip pass of the
// worker's channelizer), status_publish, stream_send_block, shift_histories
// and the channel's cell; the row written; block_done.
void block_handoff(tuner_device* device, int index, clip_kernel clip);

// The hand-off's last step: envelope_fill -= 1000 (and the bank's out_fill
// with it), display_row on to the next
// row (after 11, 0), and loss held back by the once-a-minute rule told once
// the minute is over.
void block_done(tuner_device* device);

// The lost-device hand-off of device number index: tears down every stream
// of its channels that is set (down_dongle_lost), and, the first time and
// after any such teardown, draws the channels' cells (now "X") in the row of
// the next block, unless quiet_mode (again at the next pass while the screen
// holds rows back). On the device's worker only.
void lost_device_handoff(tuner_device* device, int index);

// The workers for a machine whose process may run on cores processors:
// configured (1 or more) when given, else one per device up to cores; never
// more than device_count, never less than 1.
int32_t demod_worker_count(int32_t configured, int32_t cores);

// The one loop's sleep after a round that found nothing.
constexpr int32_t one_loop_sleep_ms = 10;

// The longest one of several idle workers waits for its devices' chunks
// before it makes another round.
constexpr int32_t idle_wait_ms = 100;

// The idle worker's wait: until its wake record counts seen (chunks as loaded
// before the round that found nothing) plus one chunk per device it serves,
// at most bound_ms (the workers wait idle_wait_ms).
void demod_wait(demod_worker* worker, uint32_t seen, int32_t bound_ms);

// The processors the process may run on (sched_getaffinity), at least 1.
int32_t usable_cores();

// Makes worker_count workers: worker 0's channelizer by channelizer_init with
// path (the one start-up chose), on this thread (the one plan of the
// process), the others' shared from it; points each device's wake at its
// worker's wake record. Start-up calls it once, on the main thread, before
// any device thread starts.
void demod_loop_prepare(int32_t worker_count, const vector_path* path);

// The channel banks of the devices that have channels on one (bins entry
// -1): the bank's two transforms planned once, on this thread, with the
// channelizer's planner flags, then each such device's bank. Start-up calls
// it on the main thread after demod_loop_prepare, before any device thread
// starts; without such a channel it does nothing, not even an FFTW call.
// False when a plan or a bank's memory cannot be had.
bool demod_loop_prepare_banks();

// Whether demod_loop_prepare and demod_loop_prepare_banks will measure: some
// transform they plan (the channelizer's, each bank rate's two) is not in the
// planner's wisdom yet. Main thread, before them, after any wisdom import.
bool demod_loop_plans_measure();

// Starts every worker demod_loop_prepare made on a thread of its own:
// demod_pass for ever, and whenever idle_round says so the one loop's sleep
// (one worker) or demod_wait (several). False when
// a thread cannot be started (the workers started before it keep running).
bool demod_loop_start();
