// operator's file: amcast.ini, the optional settings that config.txt has no room for.
//
// Read once by start-up on the main thread, after config.txt's device count,
// with inih (comments, blank lines and "key = value" as inih reads them):
//   [device N]     serial = USB serial the dongle of config.txt's device line N
//                  (from 0) is opened by, in place of its device_index
//   [mount NAME]   name, description, genre, url, public: the stream information
//                  Icecast shows for mount NAME; samplerate (Hz, 16000) and
//                  bitrate (kbit/s, 16) of its MP3 encoder; tls (yes or no,
//                  no: the login is plain HTTP) and ca_file (a PEM file of
//                  certificates trusted beside the system's, only with tls)
//   [status]       json, prometheus: files the status writer keeps current
//   [record]       dir: where every mount's MP3 is kept; keep_days: how long
//   [fft]          wisdom: FFTW wisdom file imported before the transform is
//                  planned, and written after a plan that had to measure
//   [loop]         workers: demodulation workers (threads), from 1; without
//                  it one per device up to the processors the process may use
// The settings live in one static record (operator_file) for the whole
// process; a channel points at its mount's options before its first open, and
// everything read here is constant once the device threads start. Without
// the file every setting is at its default and the receiver behaves exactly
// as it does without one.
//
// Every error (an unknown section or key, a key given twice, a bad value, a
// ca_file that cannot be read or holds no certificate, or is given without
// tls = yes, a line inih cannot read, a section for a device or mount that
// config.txt does not have) leaves one line in message:
// "amcast.ini:LINE: [SECTION] KEY: what\n".
#pragma once

#include "core/operator_settings.h"

#include <cstdint>

// Reads the file at path into *settings (zeroed first). device_count is
// config.txt's count, which [device N] must stay below. A missing file leaves
// settings->present false and succeeds. Returns false with the one-line
// message when the file has an error.
bool operator_file_read(const char* path, int32_t device_count, operator_file* settings,
                        char* message);

// The options for a channel on mountpoint: its section (marked matched) or
// mount_defaults. Never null.
const mount_options* operator_mount_options(operator_file* settings, const char* mountpoint);

// After config.txt's last channel: refuses a [mount NAME] that no channel
// uses. Returns false with the message.
bool operator_check_mounts(const operator_file* settings, char* message);
