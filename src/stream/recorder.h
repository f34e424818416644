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
#pragma once

#include <cstddef>
#include <cstdint>

struct voice_channel;

constexpr size_t recorder_queue_bytes = 4u << 20; // about 4 minutes of 8 mounts at 16 kbit/s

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

// Any worker: queues a copy of the bytes just sent on channel's stream.
void recorder_push(const voice_channel* channel, const uint8_t* bytes, size_t count);

// Thread routine (argument ignored): writes the queue to the files for ever.
void recorder_thread(void* unused);
