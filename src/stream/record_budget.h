// recording budget: what [record] keep_days will take of the disk, told once
// at start-up.
//
// Every recorded mount writes its stream's bytes, bitrate_kbps * 1000 / 8 a
// second whatever the squelch does (16 kbit/s: 172.8 MB a day). Start-up, on
// the main thread, once the recording folder exists, hands the list of what
// is recorded (one bit rate per recorded mount: every channel, and anything
// else that records) to record_budget_text with the folder's free space
// (record_free_bytes) and prints what it writes on standard output. Sizes are
// in decimal units (1 GB = 1,000,000,000 bytes), three digits.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes a day of one mount at bitrate_kbps.
int64_t record_bytes_a_day(int32_t bitrate_kbps);

// The free space of the file system that holds dir, for an ordinary user
// (statvfs: f_bavail * f_frsize); -1 when it cannot be had.
int64_t record_free_bytes(const char* dir);

// Writes the budget of count recorded mounts (bitrates_kbps[i] each) into
// out, one line, and a second when the days kept will not fit in free_bytes
// (-1: unknown, not compared). keep_days = N keeps up to N + 1 day folders
// (today's and the N before it), and that is what must fit; keep_days 0:
// nothing is removed.
//   "Recording 6 mounts at 16 kbit/s: 1.04 GB a day, 14.5 GB for keep_days =
//    14 (15.6 GB with today's); /var/lib/amcast/rec has 11.2 GB free"
//   "That is more than the free space: lower [record] keep_days to 9 or
//    less, or the mounts' bitrate, in amcast.ini"
// Returns false when it will not fit.
bool record_budget_text(const int32_t* bitrates_kbps, int32_t count, int32_t keep_days,
                        const char* dir, int64_t free_bytes, char* out, size_t size);
