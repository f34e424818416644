// channel stream: one channel's MP3 encoder and Icecast source connection.
//
// Every channel is published as one MP3 source stream (MPEG-2 Layer III,
// 16000 Hz, mono, 16 kbit/s constant) on its own mount point "/" + mountpoint,
// through a libshout connection with HTTP source login, plain HTTP unless the
// mount's options ask for TLS (then TLS from the first byte, the server's
// certificate checked: stream_tls.h), in libshout's non-blocking mode so that
// no server can hold the receiver:
//   - an open takes at most 5 s (stream_open_bound_ms), name resolution and
//     a TLS handshake included: the name is looked up first on a thread of
//     its own, waited for at most 2.5 s (host_lookup.h); then the login is
//     watched every 10 ms until the bound, going to each of the name's
//     addresses in turn while one refuses or keeps silent (each an equal
//     share of what is left of the bound), and a refused login is explained
//     by one listener's request for the mount (mount_probe.h);
//   - a send never waits: what the socket does not take waits in the
//     channel's backlog (a ring of its own, made once), in order, and goes
//     out with the next blocks, so a server that keeps up receives exactly
//     the bytes blocking mode would send. libshout is handed backlog bytes
//     only while its own queue is empty, and no more than the socket takes
//     at once, because libshout 2.4 never frees what is still queued in a
//     connection that closes: a teardown with data waiting costs no memory.
//   - everything the server has not taken counts against the bound: the
//     backlog, libshout's queue and the socket's unsent bytes (SIOCOUTQ)
//     together. Above stream_backlog_bound_s seconds of audio at the mount's
//     bit rate (40,000 bytes at 16 kbit/s) the stream is torn down like a
//     failed send, so a server that stops reading is given up about 20 s
//     after it stopped (plus what its own socket took in), before a server's
//     source time-out of 30 s would make the mount a dead one.
// Every change is told to the operator (event_log.h), once per reason: the
// stream opened, or down with the reason libshout or the server gave. The
// line "opened" comes after the stream is published. A stream that keeps
// failing the same way, each time within stream_short_up_ms of its open, is
// told once: after its first short life, its opens are told only once one
// has lasted stream_short_up_ms, and its teardowns only for a new reason.
// The channel's options (amcast.ini's [mount] section, constant after
// start-up) may give another rate and bit rate and the stream information
// Icecast shows; every open applies them.
//
// Handover of stream and encoder, the only state shared between threads here:
//   - stream null: the channel has no connection; its encoder is the one
//     kept from its last stream, or null before its first; only the opener
//     (start-up, then the reconnection thread) touches the two fields.
//   - stream set: the connection is logged in and encoder is configured; only
//     the device's worker (demod_loop.h) touches them (encode, send, tear
//     down).
//   - idle_connection, the channel's closed connection object kept for its
//     next open, belongs to the same side as encoder; so do the backlog, the
//     socket and the told-once fields (receiver.h).
//   - stream_open stores encoder, configures it completely, waits 100 ms and
//     stores stream (release); only the operator's line comes after.
//     stream_send_block loads stream (acquire) before it reads encoder. The
//     teardown closes the connection and keeps it in idle_connection, keeps
//     the encoder for the next open, and clears stream last (release), so an
//     opener never starts on a channel whose old handles are still in use.
//     A channel's connection object and encoder are so made once, at its
//     first open, and never freed: a fault and a tenth fault of the same
//     kind cost the heap nothing of the channel's own.
// No lock; libshout and LAME are used from two threads on distinct objects.
// Apart from the operator's event lines nothing here prints anything but
// "cannot allocate\n"; passwords never.
#pragma once

#include <cstdint>

struct voice_channel;
struct shout; // libshout's shout_t

constexpr int mp3_buffer_size = 22000; // bytes, far above one block's MP3 output
// One encoder call's output: each thread has its own, so that workers encoding
// at the same time never share one.
extern thread_local uint8_t mp3_buffer[mp3_buffer_size];

constexpr int stream_open_settle_ms = 100;    // wait between the encoder and the store of stream
constexpr int stream_open_bound_ms = 5000;    // a whole open, name resolution included
constexpr int stream_tls_plain_look_ms = 500; // of a TLS open's bound: a look for plain HTTP
constexpr int stream_backlog_bound_s = 20;    // seconds of audio a stream may hold unsent
constexpr int stream_short_up_ms = 5000;      // a stream up less than this failed at once
// libshout watches a connection's socket with select(), whose checked FD_SET
// ends the process on a descriptor of FD_SETSIZE or more: every socket its
// login connects must be numbered below this. One that would not be fails
// its connect() with EMFILE (its open then fails as out of file
// descriptors); start-up keeps a configuration's count below it
// (app/descriptor_budget.h).
constexpr int stream_socket_ceiling = 1024; // FD_SETSIZE of the C library

// Process-wide set-up, called once by start-up before the first stream_open:
// libshout's one-time initialisation (shout_init), and SIGPIPE ignored. libshout
// writes to its sockets without suppressing the signal, so without this the
// first send to a server that has gone away would end the whole receiver
// instead of failing and tearing the one stream down.
void stream_init();

// Makes the one kept from the channel's last stream ready again
// (stream_encoder_restart, mp3_formats.h), or, before the first stream or
// when LAME refuses that, creates the channel's encoder, stored in encoder at
// once, and configures it for the stream (stream_encoder_new, mp3_formats.h): 8000 Hz mono input,
// constant bit rate MP3 at the rate and bit rate of the channel's options
// (16 kbit/s at 16000 Hz without), quality 7. Returns false, with the
// encoder released and the field null again, when LAME cannot make or configure it. Called by
// stream_open once the server has accepted the login; the caller owns encoder as the handover rule
// above says.
bool stream_make_encoder(voice_channel* channel);

// Opens the channel's source connection and, once the server has accepted the
// login, makes and configures its encoder; then waits 100 ms, stores stream and
// tells the operator it opened (unless it keeps failing the same way).
// Requires the channel's settings filled, stream null and shout_init done.
// Blocks for the network exchange, at most stream_open_bound_ms. The
// connection object is the channel's idle_connection when it has one, else a
// new one. On any failure (a setting refused, the name not resolved, the
// connection refused at every address, TLS refused, the login refused, no
// answer within the bound, or an encoder that cannot be made or configured) the
// connection is closed and kept in idle_connection, stream stays null (encoder as
// it was), and down_reason tells why: a socket that cannot be had (EMFILE, ENFILE,
// or one numbered at stream_socket_ceiling or more) is down_no_descriptor. A host
// name whose lookup an earlier open left unanswered fails at once until that
// lookup has come back. Prints "cannot allocate\n" on standard output when no
// connection object can be had; tells the operator the outcome.
void stream_open(voice_channel* channel);

// Records reason as the channel's down_reason and tells the operator, once per
// reason, with detail in brackets after the reason's text when given (the
// library's reason for a refused TLS connection), or after a colon for a
// refused login (why, mount_probe.h's stream_refusal_explain:
// "refused login: the server allows no more sources (Icecast: too many
// sources connected)"). By the side that owns the
// channel's handles (stream_open's failures, stream_teardown, the reconnection
// thread for a lost dongle's channels).
void stream_tell_down(voice_channel* channel, int32_t reason, const char* detail = nullptr);

// Closes a connection object and keeps it as the channel's idle_connection
// for its next open (libshout 2.4 leaks one freed unconnected). By the side
// that owns the handles: an open that failed, or the teardown.
void stream_keep_idle(voice_channel* channel, shout* connection);

// The device's worker, on a channel whose stream is set (nothing otherwise): the
// teardown of a failed send, for reason (down_reason, told to the operator).
// Closes the connection and keeps it in idle_connection, keeps the encoder,
// and clears stream last (release).
void stream_teardown(voice_channel* channel, int32_t reason);

// The device's worker, once per block of every channel. With stream null it
// returns at once (the block is lost to the stream), but for a channel of
// stream = no (mount_streams false) whose encoder start-up made for its
// recording: its block is encoded and queued for the recorder only. Otherwise it encodes
// output[0..999] into this thread's mp3_buffer (stream_encode_block), puts the bytes behind the
// channel's backlog and hands the connection what it can send now, without waiting for the socket
// (and, when recording, queues the block's bytes for the recorder); an encoder result of 0 or less
// adds nothing and keeps the stream. A failed send, or more than backlog_bound bytes unsent
// (stream_unsent_bytes), tears the stream down (stream_teardown) for the reconnection thread to
// re-open.
void stream_send_block(voice_channel* channel);

// Makes the channel's backlog ring for its mount's bit rate: backlog_bound =
// stream_backlog_bound_s seconds of audio, plus room for one block. Called by
// the channel's first open (at start-up), by the opener. False when the
// memory cannot be had.
bool stream_make_backlog(voice_channel* channel);

// The device's worker (or a reader that owns the channel while its stream is set): the
// bytes the server has not taken, the backlog, libshout's queue and the
// socket's unsent bytes together; 0 without a stream.
int32_t stream_unsent_bytes(const voice_channel* channel);

// The encoding step of stream_send_block: output[0..999] through the channel's
// encoder (which must be set) into mp3 (size bytes). Returns LAME's result:
// the bytes made, 0 when it holds them for the next block, negative on error.
int stream_encode_block(voice_channel* channel, uint8_t* mp3, int size);
