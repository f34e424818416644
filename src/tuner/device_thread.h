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
// watchdog_period_ms (3.25 s) of its last chunk. The read's fields in the
// device record: the device thread stores read_state 1 once dev is open and
// the read is about to run, and takes it back to 0 (compare-exchange, from 1
// only) before it closes dev; the watchdog takes it from 1 to 2 while it
// cancels, then back to 1, so dev is never cancelled while being closed.
#pragma once

#include <cstddef>
#include <cstdint>

struct tuner_device;

constexpr int device_retry_ms = 10000;  // between a dongle's loss and the next open
constexpr int wedge_ms = 3000;          // no chunk for this long: wedged
constexpr int first_chunk_ms = 10000;   // the same before a read's first chunk
constexpr int watchdog_period_ms = 250; // between the watchdog's looks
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
