// device thread and sample ring writer: tunes one dongle, then copies every
// chunk librtlsdr delivers into the device's ring; brings a dongle that drops
// back.
//
// One device thread per dongle, started detached by start-up with the device's
// record; it is the ring's only writer. The writer never waits and never looks
// at read_pos: a reader that falls half a second behind is overrun. Bytes (and
// the mirror, for a chunk that opens a lap) are in place before write_pos is
// stored with release order; the demodulation loop loads it with acquire order.
//
// A dongle that cannot be opened, whose stream ends (a USB fault, unplugged),
// or that wedges (the watchdog below) is closed and tried again every 10 s.
// It is found again by its serial when that serial tells it apart: no other
// attached dongle and no other device has it (a re-plugged dongle may come
// back under another index). Otherwise (dongles that share a serial, as
// factory ones all do, or a dongle without one) it is opened by its index,
// and only while as many dongles are attached as at start-up: while one is
// missing the indexes after it close up, and an index would name another
// dongle. Once open it is tuned with the same calls and values as the first
// time and streams on into the same ring from where write_pos stood. While it
// is gone the device's lost flag is 1 (its worker closes its channels'
// streams, the reconnection thread leaves them closed); the operator is told
// when it is lost and when it is back (with the index, when that changed).
// Other dongles are not touched.
//
// The watchdog: a dongle that delivers nothing, its read neither calling back
// nor returning, is wedged. One thread looks at every device each
// watchdog_period_ms; a read that has had no chunk for wedge_ms (or, before
// its first chunk, for first_chunk_ms, so that a dongle slow to start is not
// taken for a wedged one) is ended with rtlsdr_cancel_async and the dongle is
// lost: told at once, its lost flag set, then closed and opened again as an
// unplugged one. A wedged dongle is so lost within wedge_ms +
// watchdog_period_ms (3.25 s) of its last chunk. Once a dongle is found
// wedged the watchdog cancels its read again at every look until the read
// returns: librtlsdr forgets a cancel that comes before its read is running.
//
// The tuning calls before a read (rtlsdr_set_*) are watched too: an open
// whose tuning has not returned after tune_bound_ms is told lost ("its tuning
// did not return within 5 s") within tune_bound_ms + watchdog_period_ms, and
// its channels' streams close. Nothing can end such a call from outside:
// librtlsdr has no way to stop a control transfer, and a thread cannot be
// stopped inside libusb without leaving its locks and the handle undefined.
// The device thread stays in the call for as long as it takes (a control
// transfer that returns fails after libusb's timeout; one that never returns
// holds the device thread, and only this dongle, until the process is
// restarted or the dongle is unplugged). When the call does return, the read
// that follows is cancelled at the watchdog's next look, and the dongle is
// closed and opened again as a lost one.
//
// A lost dongle is back once it delivers: its lost flag goes to 0, and it is
// told back, at the first chunk of a read (device_delivering), so that the
// reconnection thread never logs its channels in to a dongle that has not
// delivered a sample since it was found again.
//
// The read's fields in the device record: the device thread stores
// tuning_since_ms, then read_state 1, once dev is open and before it is
// tuned; tuning_since_ms goes back to 0 when the tuning returns, just before
// the read; the thread takes read_state back to 0 (compare-exchange, from 1
// only) after the read has returned and before it closes dev. The watchdog
// takes it from 1 to 2 while it looks (and cancels), then back to 1, so dev
// is never cancelled while being closed. told_lost is what the operator was
// last told (device_told): the device thread's while read_state is not 2 but
// for the first chunk's store; the watchdog's while it holds read_state at 2.
#pragma once

#include <cstddef>
#include <cstdint>

struct tuner_device;

constexpr int device_retry_ms = 10000;  // between a dongle's loss and the next open
constexpr int wedge_ms = 3000;          // no chunk for this long: wedged
constexpr int first_chunk_ms = 10000;   // the same before a read's first chunk
constexpr int watchdog_period_ms = 250; // between the watchdog's looks
constexpr int tune_bound_ms = 5000;     // tuning calls not returned for this long: lost
// Buffers librtlsdr keeps in flight per dongle, of chunk_size bytes each: 6 x
// 62.5 ms = 375 ms of samples between USB and the ring. Linux limits all
// in-flight USB buffers of the machine together to usbfs_memory_mb (16 MiB by
// default): 6 x 320,000 bytes lets 8 dongles stream within it.
constexpr int device_buffers = 6;

// The dongles attached when the receiver started (set by start-up before the
// first device thread starts): opening by index waits for as many.
extern int32_t dongles_at_start;

// Thread routine; never returns. Open, tune, count itself in devices_started
// (once, the first time, whether or not the dongle opened), then stream until
// librtlsdr's asynchronous read returns; then close and try again. A dongle
// that cannot be opened the first time is also reported on standard error
// ("Device %d could not be opened.").
void device_thread(tuner_device* device);

// What the operator was last told of a device (its told_lost): nothing (or
// that it is back), that it is lost, or that its tuning hung. A lost device
// that cannot be opened again, or is found wedged again before it delivered,
// is not told again at every try.
enum device_told { told_nothing, told_lost, told_tuning_hung };

// The first chunk of a read of a lost device: tells it back ("dongle 0 back",
// "... back at index 1" when it was opened at another index, "SoapySDR device
// 1 (ARGS) back"), then stores its lost flag 0 (release). Called on the
// device's reading thread.
void device_delivering(tuner_device* device);

// librtlsdr's asynchronous read callback; ctx is the device's record.
// Stores len bytes circularly at write_pos, refreshes the mirror whenever
// bytes 0..4095 of a lap are written, publishes the new write_pos.
void sample_callback(unsigned char* buf, uint32_t len, void* ctx);

// Counts a chunk published in the wake record of the device's worker (when
// the device has one) and wakes the worker when that count is the one it
// waits for. The reader thread calls it after each chunk.
void wake_worker(tuner_device* device);

// The device as the operator's lines name it: "dongle 0", "dongle 0 (serial
// 00000001)", or for a SoapySDR device "SoapySDR device 1 (ARGS)" (its
// place in config.txt and its arguments).
constexpr size_t device_name_size = 320;
void device_name(const tuner_device* device, char* out, size_t size);

// Thread routine; never returns. The watchdog over every device's read; a
// SoapySDR device's read is ended by its own thread once wedged is set.
void device_watchdog(void* unused);

// The kernel's limit on in-flight USB buffers, from its usbfs_memory_mb file
// at path (megabytes; 0 unlimited): when dongles x device_buffers x
// chunk_size bytes do not fit in it, writes the one line that says so, with
// the command that lifts the limit, into out and returns true. False (out
// untouched) when they fit, or the file is missing or unreadable.
bool usb_budget_short(int32_t dongles, const char* path, char* out, size_t size);
