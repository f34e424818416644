// operator's event lines: what happened to the streams and the dongles, told
// one line per event on standard error.
//
// Every line is "YYYY-MM-DDTHH:MM:SSZ " (UTC, to the second) followed by the
// event's text and a line break. Lines are written when quiet_mode is set (how
// the service runs) or when standard error is not a terminal; with the status
// screen on a terminal they are dropped, so that they never land inside the
// screen. Which of the two is decided once by event_log_init.
//
// No thread that tells ever waits on standard error: event_line formats the
// line on the caller's stack and copies it into a queue of event_queue_lines
// lines, under a lock held only for that copy; a writer thread of its own
// (started by event_log_init, detached) takes the lines in order and writes
// each with a single write(), so that lines never mix, waiting as long as the
// reader of standard error does (a stuck journal, a full pipe). A line that
// finds the queue full is counted and dropped; once the writer goes on, one
// line "N event lines dropped: standard error was not being read" stands
// where they would have been. Any thread may call event_line; it allocates
// nothing. No caller ever passes a password.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int event_queue_lines = 64; // lines waiting for the writer, at most

// Decides, once, whether lines are written (after quiet_mode is set), from
// whether standard error is a terminal (terminal_is_error_output, which the
// caller asks, as only the console knows terminals), and when they are starts
// the writer thread. False when that thread cannot start.
bool event_log_init(bool error_output_is_terminal);

// Waits, at most bound_ms, until every line told so far has been written; for
// an exit, so that its last lines are not lost.
void event_log_flush(int32_t bound_ms);

// Whether every line put in the queue so far has been written (true when
// lines are not written at all). Async-signal-safe: it takes no lock, and
// loads two lock-free counters; for a stop signal's handler, which waits on
// it with sleep_ms. The line that counts dropped lines is not waited for.
bool event_log_written();

// Whether event_line writes anything.
bool event_log_enabled();

// Tells one line: the UTC timestamp of now, then the formatted text. The text
// is cut at 480 bytes; a line break is added. Never waits for the writer.
__attribute__((format(printf, 1, 2))) void event_line(const char* format, ...);

// The last lines told, for the web page: event_recent_lines of them, each
// as event_line made it (timestamp and text, no line break), kept in a ring
// under the queue's lock by the same event_line call that queues the line.
// Kept only after event_log_keep_recent (start-up, with amcast.ini's [web]
// listen, before any other thread tells), and then also when lines are not
// written (the status screen on a terminal).
constexpr int event_recent_lines = 16;
constexpr int event_line_bytes = 512;
struct event_recent_line {
    uint64_t number; // from 1, in the order told
    char text[event_line_bytes];
};
void event_log_keep_recent();

// Copies the kept lines numbered above after, oldest first, at most max,
// into out; returns how many. Takes the queue's lock for the copies.
int event_recent(uint64_t after, event_recent_line* out, int max);

// "YYYY-MM-DDTHH:MM:SSZ" of the given time into out (at least 21 bytes).
void event_timestamp(std::time_t when, char* out);

// Told once per reason: a thing that keeps failing for the same reason is told
// the first time only, a change of reason is told again. Returns true, and
// keeps the new reason in *told, when reason differs from *told. *told belongs
// to the one thread that tells about the thing at that moment.
bool event_reason_changed(int32_t* told, int32_t reason);
