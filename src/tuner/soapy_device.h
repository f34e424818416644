// SoapySDR device thread: tunes a receiver other than a dongle (Airspy,
// SDRplay, HackRF, ...) through SoapySDR and copies what it reads into the
// device's ring; brings a device that drops back.
//
// A device line of config.txt whose [device N] section in amcast.ini has
// soapy = ARGS is such a device: the line's index is not used, its centre,
// correction and gain are (the gain in tenths of a dB as the device's overall
// gain, or the section's gain_elements, stage by stage, in its place, with
// automatic gain off either way). Start-up opens it once
// (soapy_open_at_startup) to check the section's rate against the rates the
// device offers, and hands the handle to the device thread.
//
// The samples are read in the device's native format when that is CS16,
// CF32 or CU8, else in CS16 (else CF32) converted by the device's module.
// A value is then worth 127.5 / full scale (the native format's full scale,
// as the device tells it; 32768 for a CS16 and 1 for a CF32 the module
// converts to), so that a device's full scale stands where a dongle's does
// and the squelch and level control mean the same; CU8 is a dongle's bytes.
// The format is chosen at the device's first open, with the ring made for
// it (half a second at the rate, in 8 pieces of 1/16 s), and kept for good.
//
// The device thread is the ring's only writer, as a dongle's is: reads of at
// most one piece each go straight into the ring, each published (write_count
// then write_pos, release) before the next begins, and wake_worker after
// each. A read waits at most soapy_read_timeout_ms; one that returns nothing
// goes on. The stream ends on a read error other than a timeout, an overflow
// (samples the device dropped), corruption, a time error or an underflow, and
// when the watchdog (device_thread.h) finds the device wedged: it sets
// wedged, which the thread looks at after every read. Then, as for a dongle,
// the device is lost: closed, opened again every 10 s with the same calls, by
// its arguments (and by the serial the first open found, when the arguments
// name none). The operator is told once when it is lost, with SoapySDR's own
// text of the error, and when it is back.
#pragma once

#include <cstddef>
#include <cstdint>

struct tuner_device;

constexpr int32_t soapy_read_timeout_ms = 100;

// SoapySDR's own messages go to the event log from here on: its modules'
// warnings and errors, at most one line a second ("SoapySDR: TEXT"), nothing
// below a warning. Start-up calls it before its first SoapySDR call, only
// when a device line is a SoapySDR device (a receiver of dongles alone makes
// no SoapySDR call at all).
void soapy_logging_init();

// Opens the device of a SoapySDR device line at start-up and checks its rate.
// Returns true with the handle kept in device->soapy_handle; false when the
// rate is not offered (message: the one line naming the rates it offers,
// which ends start-up). A device that cannot be opened is not an error here:
// soapy_handle stays null, the line "Device %d could not be opened." is
// printed and its device thread keeps trying.
bool soapy_open_at_startup(tuner_device* device, char* message, size_t size);

// Thread routine; never returns. As device_thread for a dongle: open, tune,
// count itself in devices_started once, stream, and after a loss close and
// try again every device_retry_ms.
void soapy_device_thread(tuner_device* device);
