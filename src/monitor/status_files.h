// status files: the receiver's state, once a second, for monitoring.
//
// amcast.ini's [status] names up to two files: json (one JSON document) and
// prometheus (Prometheus' text format, for node_exporter's textfile
// collector). Both carry the same figures: for each device its place in
// config.txt, index, serial, centre frequency and whether it streams or is
// lost; for each channel its mount, frequency, signal level, noise floor,
// squelch open or closed, stream up or down with the reason, MP3 bytes sent
// and the UTC time of the stream's last change; a channel whose mount sets a
// squelch level (amcast.ini's squelch) carries it too, in decibels (JSON
// "squelch_db", Prometheus amcast_channel_squelch_db), and the others carry
// nothing of it: without the key the files are as they were. So with a
// channel whose mount sends its audio over UDP (amcast.ini's udp): JSON
// "udp" (the address), "udp_sent" and "udp_dropped" (datagrams), Prometheus
// amcast_channel_udp_sent_total and amcast_channel_udp_dropped_total, for
// those channels only.
// A channel of stream = no shows stream "off", reason "stream = no". With
// [mix NAME] sections the JSON document ends with "mixes": per mix its
// mount, server (host:port), channels (their mounts, in its order), stream
// up or down with the reason, bytes sent, last change, the blocks the
// limiter took gain off (limited_blocks) and per member the blocks its ring
// dropped, slipped to keep level and counted silent; the Prometheus file
// carries amcast_mix_stream_up and amcast_mix_sent_bytes_total{mount,server}.
//
// One thread of its own (status_thread) writes them: each file into a
// temporary file beside it (write_atomically: PATH.XXXXXX, a name no other
// process uses), then renamed over PATH, so that a reader sees a whole file or
// the previous one. A PATH that names something other than a regular file (a
// device, a named pipe, a socket, or a link to one) is never replaced: start-up
// refuses it, and a write that finds one there is not done, told once. The workers only publish a
// channel's squelch figures after each block (status_publish: a few relaxed atomic stores inside a
// sequence count, no allocation, no lock, no system call); the thread reads them with
// status_figures_read, retrying while a block's stores are under way, so no
// figure tears and the three of a channel belong to the same block. The
// stream and device fields are the records' own atomics. A file that cannot
// be written is told once on standard error (an event line) and tried again
// every second; nothing else is ever printed.
#pragma once

#include <cstddef>
#include <cstdint>

struct voice_channel;

// One channel's squelch figures, as one block left them.
struct status_figures {
    float signal_level;
    float noise_floor;
    bool squelch_open;
};

// The device's worker, after the squelch step of every block of the channel.
void status_publish(voice_channel* channel);

// Any thread: the figures of the channel's last published block.
status_figures status_figures_read(const voice_channel* channel);

// The two documents of the current state, at UTC time now_s, into out (size
// bytes); each returns the length, or 0 when out is too small.
size_t status_json(char* out, size_t size, int64_t now_s);
size_t status_prometheus(char* out, size_t size, int64_t now_s);

// Start-up, after config.txt and amcast.ini: checks that each configured file
// can be written (a temporary file beside it is made and removed; a file
// already at PATH, the last run's, stays whole until the thread's first
// write) and is no directory, device, named pipe or socket, and sets aside the
// thread's buffer. Returns false with a one-line message naming the file.
bool status_files_init(char* message, size_t message_size);

// Whether amcast.ini asked for any status file.
bool status_files_wanted();

// Thread routine (argument ignored): writes the files, once a second, for ever.
void status_thread(void* unused);
