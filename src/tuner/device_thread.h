// device thread and sample ring writer: tunes one dongle, then copies every
// chunk librtlsdr delivers into the device's ring.
//
// One device thread per dongle, started detached by start-up with the device's
// record; it is the ring's only writer. The writer never waits and never looks
// at read_pos: a reader that falls half a second behind is overrun. Bytes (and
// the mirror, for a chunk that opens a lap) are in place before write_pos is
// stored with release order; the demodulation loop loads it with acquire order.
#pragma once

#include <cstdint>

struct tuner_device;

// Thread routine: open, tune, count itself in devices_started, then stream
// until librtlsdr's asynchronous read returns. A dongle that cannot be opened
// is reported once on standard error and still counted started.
void device_thread(tuner_device* device);

// librtlsdr's asynchronous read callback; ctx is the device's record.
// Stores len bytes circularly at write_pos, refreshes the mirror whenever
// bytes 0..4095 of a lap are written, publishes the new write_pos.
void sample_callback(unsigned char* buf, uint32_t len, void* ctx);
