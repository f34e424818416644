// web server: a live page of every dongle's spectrum and channels, and the status documents, over
// HTTP.
//
// Only with amcast.ini's [web] listen = ADDRESS:PORT (a numeric IPv4 address,
// or an IPv6 one in brackets, and a port); without it nothing here runs and
// no port is opened. libmicrohttpd serves, in threads of its own (one
// listening, one per connection, at most web_connection_limit connections,
// web_connections_per_address of them from one address), read-only:
//   /             the page (web_page.cpp, all of it inside the binary: no file,
//                 nothing from another site) with the live document of the
//                 moment inside it, which then reads /events
//   /status.json  status_json, the status file's document
//   /metrics      status_prometheus, Prometheus' text exposition format
//   /events       server-sent events: every web_event_period_ms one "data:"
//                 line of the live document (web_live_document), for as long
//                 as the client reads; at most web_event_streams at once
// GET and HEAD only: any other method is answered 405 with "Allow: GET,
// HEAD", a path not above 404, a request with a body is cut off, a request
// whose line and headers pass web_request_bytes is refused by the library
// (431 or 414). A connection that makes no progress for web_timeout_s (a
// client that sends nothing, or reads nothing of its answer once its socket's
// send buffer, held to web_send_buffer_bytes, is full) is closed.
// Nothing served ever holds a password or user name: the documents carry
// mounts, servers' hosts and ports, frequencies, figures and event lines.
//
// Threads: the server's threads read what the workers publish as the status
// files writer does (status_figures_read, spectrum_read, the records' own
// atomics) and the event log's kept lines (event_recent); while an event
// stream is open they count it in spectrum_viewers, which makes the workers
// average their transforms (web_spectrum.h). Nothing here waits on a worker
// or a stream, and no worker waits on the server.
#pragma once

#include <cstddef>
#include <cstdint>

struct MHD_Daemon;

constexpr int32_t web_connection_limit = 16;
constexpr int32_t web_connections_per_address = 8;
constexpr int32_t web_event_streams = 8;
constexpr int32_t web_timeout_s = 10;
constexpr int32_t web_request_bytes = 16384;
constexpr int32_t web_event_period_ms = 200;
constexpr int32_t web_send_buffer_bytes = 65536; // each connection's socket send buffer

// Whether amcast.ini asked for the web server.
bool web_wanted();

// Start-up, after config.txt and amcast.ini and before the workers start and
// any stream logs in: parses [web] listen, binds and listens on it (the
// socket kept for web_start), makes the dongles' spectrum records and keeps
// the last event lines. Returns false with a one-line message naming the key
// when the address is not one or cannot be bound (in use, not this
// machine's, a port below 1024 without the right). Does nothing without the key.
bool web_init(char* message, size_t message_size);

// Start-up, with the other lasting threads: the server on the socket
// web_init bound. False when the library cannot start it.
bool web_start();

// The server on listen_fd, or with listen_fd -1 on no socket of its own
// (connections given by MHD_add_connection, as the fuzz target does).
// events_max: event messages per stream before it ends (0: for ever).
// Null when the library cannot start it.
MHD_Daemon* web_daemon_start(int listen_fd, int32_t events_max);

// The live document of the page, one JSON object on one line, into out
// (size bytes); the length, or 0 when out is too small. Its members:
// version; time; devices, each with place, index, serial, center_freq,
// correction (Hz), gain (tenths of a dB), rate, state ("streaming", "lost",
// "wedged"), has_spectrum (whether it has one: web_spectrum.h), spectrum (null
// before the first average and without one, or blocks: the averages published so far, and
// db: base64 of fft_size bytes, the mean power of each bin in half decibels
// from 0 to 255, lowest frequency first: -1,280,000 Hz from the tuned one at
// the first, +1250 Hz each), channels (mount, frequency, offset_hz: the
// channel's place in the spectrum from the tuned frequency, correction
// included, width_hz: its window, 5000 for the FFT channelizer's four bins,
// the bank's filter width for a bank channel, level, noise_floor, squelch
// "open"/"closed", stream "up"/"down", reason, bytes_sent); events (the last
// lines, number and text). Every '<' of a text is escaped (\u003c).
size_t web_live_document(char* out, size_t size, int64_t now_s);

// Room web_live_document needs for the current device table.
size_t web_live_document_size();
