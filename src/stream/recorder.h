// recorder: every mount's MP3, the very bytes sent to Icecast, kept on disk.
//
// amcast.ini's [record] dir = PATH keeps them in hourly files
// PATH/MOUNT/YYYY-MM-DD/HH.mp3 (UTC; a restart within the hour appends to its
// file; a mount that streams to several servers has a folder per server,
// PATH/MOUNT@HOST:PORT/...); keep_days = N removes the day folders more than N days old (only
// their HH.mp3 files, and the folder once it is empty). There is no second
// encoder: a channel whose stream is down has a gap in its recording.
//
//   workers                queue (bounded)                  writer thread
//   stream_send_block --> [hdr|bytes][hdr|bytes] ... --> HH.mp3 per mount
//   recorder_push          head: producers', release        tail: consumer's, release
//
// Producers (the demodulation workers, after every successful send) and one
// consumer (recorder_thread). A producer takes the producers' lock (held
// only by another producer for the length of one copy), copies the bytes into
// the ring and publishes the head with release order; it never waits for the
// consumer, allocates or makes a system call. When the ring has no room for a block, that block is
// dropped from the recording (not from the stream) and the writer tells it on
// standard error. The writer polls every 100 ms, writes what is queued, and
// publishes its tail with release order once the bytes are out of the ring.
// A write that fails (a full disk) closes the files and drops what comes for a
// minute (on the monotonic clock), then tries again; the failure and the recovery are each told
// once (event lines). An hour's file whose path names something other than a
// regular file (a device, a named pipe, a socket, or a link to one) is never
// written into or waited on: start-up refuses one for the hour it starts in,
// and the writer, which looks at each file it opens, leaves that channel's
// blocks out for a minute and tells it once (an event line); the other
// channels go on. Streaming never waits for the disk.
//
// [record] split says what is kept: hour (the default: the hourly files
// above), transmission (a file per transmission instead of them) or both.
// A transmission is a run of blocks in which the channel's squelch was open
// at some sample (it is open after the block, or closed in it): the file
// PATH/MOUNT/YYYY-MM-DD/HHMMSS-FREQUENCY.mp3 (UTC of the opening, the
// channel's frequency in Hz; a second one of the same second and frequency
// gets -2, -3 ..) holds the MP3 frames whose headers come in the bytes of
// the opening block through those of the recorder_tail_blocks +
// recorder_lag_blocks blocks after the closing one. LAME gives a block's
// audio 0.1 to 0.26 s after the block (its frames and look-ahead; sooner at
// an onset, where it spends its bit reservoir), so the file begins some
// 0.25 s before the opening and ends some 0.25 s after the close (a keyed
// carrier's tone, measured: 0.25 s into the file, 0.25 s before its end); the
// recorder_lag_blocks last blocks only finish it (an opening there is a
// transmission of its own). Whole frames only: a frame goes where its
// header's bytes go; the one under way at the start goes to the hourly file
// alone, the one under way at the end is finished. It is written as the
// bytes come (within the writer's 100 ms; a crash loses nothing written), as
// .HHMMSS-FREQUENCY.mp3.part in the same folder, and renamed when the
// transmission ends; one shorter than
// recorder_shortest_ms is removed instead. Each kept one adds a line to
// PATH/MOUNT/YYYY-MM-DD/index.jsonl:
//   {"mount":"alpha","frequency":120100000,"start":"2027-01-03T02:30:01.250Z",
//    "end":"2027-01-03T02:30:03.125Z","seconds":1.875,"peak_level":41.250,
//    "file":"023001-120100000.mp3"}
// start and end are the squelch's opening and closing (UTC, the block's
// hand-off less the samples after the step that changed it), peak_level the
// highest signal level (the status files' level) of its blocks. The squelch
// closed for less than 375 ms never splits a transmission (three whole
// blocks closed do; its own hold and weak run, 12 ms and 4.5 ms, are far
// shorter), closed for 500 ms or more always does; a block missing (the
// stream down, the queue full) ends one.
// A partial file an earlier run left (it ended without finishing it) is
// renamed to its name at the writer's start, as it is, without an index line.
// keep_days removes the transmission files, partial files and index files
// of the old days as it removes the hourly ones; a write that fails ends
// the transmission under way there (its file kept as it is) and the minute
// without recordings is the hourly files' rule. The worker's part is the
// same push, with the block's squelch changes, its time and level in the
// block's header; with split = transmission or both a block without bytes is
// pushed too, for its squelch.
#pragma once

#include <cstddef>
#include <cstdint>

struct voice_channel;

constexpr size_t recorder_queue_bytes = 4u << 20; // about 4 minutes of 8 mounts at 16 kbit/s
constexpr int recorder_lag_blocks = 2;        // LAME gives a block's audio this many blocks later
constexpr int recorder_tail_blocks = 2;       // written after the squelch closed
constexpr int64_t recorder_shortest_ms = 500; // a transmission shorter is not kept

// Start-up, after amcast.ini: when [record] dir is set, creates the folder
// (and its parents), checks that no channel's file of this hour names
// something other than a regular file, and sets aside the queue. Returns
// false with a one-line message naming the folder or the file.
bool recorder_init(char* message, size_t message_size);

// Start-up, after config.txt and amcast.ini and before the first stream
// opens: with [record] dir set, refuses a mount that cannot be a folder below
// it (an empty part, "." or ".."), with a one-line message naming the mount.
bool recorder_check_mounts(char* message, size_t message_size);

// Whether mount, as a relative path, stays below the folder it is put in:
// no empty part, none that is "." or "..".
bool mount_is_folder(const char* mount);

// The folder, below the recording folder, of the channel's recording: its
// mount; for a mount that channels on other servers (host or port) use as
// well, "MOUNT@HOST:PORT", with any "/" of the host written as "_".
void record_folder_of(const voice_channel* channel, char* out, size_t size);

// Whether recording is on (set once by recorder_init, before the workers start).
bool recorder_enabled();

// Whether a block without MP3 bytes is pushed too (split = transmission or
// both: its squelch counts).
bool recorder_wants_every_block();

// Any worker: queues a copy of the bytes just sent on channel's stream (the
// channel's own worker: with transmissions recorded its squelch fields of
// the block just run are read too).
void recorder_push(const voice_channel* channel, const uint8_t* bytes, size_t count);

// The same with the block's time given (UTC milliseconds of its last
// sample) in place of the clock's: for a feed that knows it better, a
// benchmark, a test.
void recorder_push_at(const voice_channel* channel, const uint8_t* bytes, size_t count,
                      int64_t utc_ms);

// One pass of the writer: everything queued into the files (at its first
// pass, the partial files an earlier run left are kept). What
// recorder_thread does every 100 ms; called on its own only where no such
// thread runs (a benchmark, a test).
void recorder_write_queued();

// Thread routine (argument ignored): writes the queue to the files for ever.
void recorder_thread(void* unused);
