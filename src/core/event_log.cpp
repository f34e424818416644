// operator's event lines.
#include "core/event_log.h"

#include "core/os_calls.h"
#include "core/receiver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

constexpr int line_size = event_line_bytes; // timestamp, space, 480 bytes of text, line break

bool lines_enabled = false;  // set once by event_log_init, before other threads start
bool keep_recent = false;    // set once by event_log_keep_recent, before other threads start
bool writer_started = false; // by the first event_log_init that enables lines

// The queue between the threads that tell and the writer. Every field is
// guarded by queue_lock, which is held only to copy one line in or out.
struct queued_line {
    char text[line_size];
    int32_t length;
    // Lines dropped just before this one, told in a line of their own ahead of it.
    uint64_t dropped_before;
};

// Never destroyed: the writer waits on queue_filled for as long as the
// process lives, and destroying a condition variable that has a waiter (as
// the destructors of an exit would) waits for ever.
std::mutex& queue_lock = *new std::mutex;
std::condition_variable& queue_filled = *new std::condition_variable;  // a line or drops wait
std::condition_variable& queue_emptied = *new std::condition_variable; // nothing left in hand
queued_line queue[event_queue_lines];
uint64_t queue_head = 0;    // lines taken by the writer
uint64_t queue_tail = 0;    // lines put in
uint64_t dropped_since = 0; // lines that did not fit since the last one that did
bool writer_busy = false;   // the writer holds a line it has not finished writing
// The last lines told (event_log_keep_recent), also guarded by queue_lock.
event_recent_line recent[event_recent_lines];
uint64_t recent_count = 0; // lines kept so far; line n is recent[(n - 1) % event_recent_lines]
// For a stop signal's handler, which may take no lock: lines put in (stored
// under queue_lock with queue_tail) and lines the writer has finished writing.
std::atomic<uint64_t> lines_put{0};
std::atomic<uint64_t> lines_written{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read by a signal handler");

// The line that stands for count lines that found the queue full.
int dropped_line(char* out, uint64_t count)
{
    event_timestamp(std::time(nullptr), out);
    out[20] = ' ';
    int n = std::snprintf(out + 21, line_size - 21,
                          "%llu event lines dropped: standard error was not being read\n",
                          static_cast<unsigned long long>(count));
    return 21 + n;
}

// The writer: takes the lines in the order they were put in and writes each
// with a single write(), outside the lock.
void event_writer(void*)
{
    char line[line_size];
    char dropped[line_size];
    for (;;) {
        int32_t length = 0;
        uint64_t dropped_count = 0;
        {
            std::unique_lock<std::mutex> hold(queue_lock);
            writer_busy = false;
            if (queue_head == queue_tail && dropped_since == 0)
                queue_emptied.notify_all();
            queue_filled.wait(hold, [] { return queue_head != queue_tail || dropped_since > 0; });
            writer_busy = true;
            if (queue_head != queue_tail) {
                const queued_line& q = queue[queue_head % event_queue_lines];
                std::memcpy(line, q.text, static_cast<size_t>(q.length));
                length = q.length;
                dropped_count = q.dropped_before;
                queue_head++;
            } else {
                dropped_count = dropped_since;
                dropped_since = 0;
            }
        }
        // Standard error is written whole, waiting as long as its reader
        // does; a line it refuses is lost, as nobody would read it.
        if (dropped_count > 0)
            write_all(STDERR_FILENO, dropped,
                      static_cast<size_t>(dropped_line(dropped, dropped_count)));
        if (length > 0) {
            write_all(STDERR_FILENO, line, static_cast<size_t>(length));
            lines_written.fetch_add(1);
        }
    }
}

} // namespace

bool event_log_init(bool error_output_is_terminal)
{
    lines_enabled = quiet_mode || !error_output_is_terminal;
    if (!lines_enabled || writer_started)
        return true;
    writer_started = true;
    return start_detached(event_writer, static_cast<void*>(nullptr));
}

bool event_log_enabled()
{
    return lines_enabled;
}

void event_log_flush(int32_t bound_ms)
{
    if (!lines_enabled)
        return;
    std::unique_lock<std::mutex> hold(queue_lock);
    queue_emptied.wait_for(hold, std::chrono::milliseconds(bound_ms), [] {
        return queue_head == queue_tail && dropped_since == 0 && !writer_busy;
    });
}

bool event_log_written()
{
    return lines_written.load() == lines_put.load();
}

void event_timestamp(std::time_t when, char* out)
{
    std::tm utc;
    gmtime_r(&when, &utc);
    std::strftime(out, 21, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

void event_log_keep_recent()
{
    keep_recent = true;
}

int event_recent(uint64_t after, event_recent_line* out, int max)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    uint64_t first = recent_count > event_recent_lines ? recent_count - event_recent_lines : 0;
    if (after > first)
        first = after;
    if (recent_count > first + static_cast<uint64_t>(max))
        first = recent_count - static_cast<uint64_t>(max);
    int n = 0;
    for (uint64_t k = first; k < recent_count; k++)
        out[n++] = recent[k % event_recent_lines];
    return n;
}

void event_line(const char* format, ...)
{
    if (!lines_enabled && !keep_recent)
        return;
    char line[line_size];
    event_timestamp(std::time(nullptr), line);
    line[20] = ' ';
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + 21, 481, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t length = 21 + (n > 480 ? 480 : static_cast<size_t>(n));
    line[length++] = '\n';
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        if (keep_recent) {
            event_recent_line& r = recent[recent_count % event_recent_lines];
            std::memcpy(r.text, line, length - 1);
            r.text[length - 1] = '\0';
            r.number = ++recent_count;
        }
        if (!lines_enabled)
            return;
        if (queue_tail - queue_head == event_queue_lines) {
            dropped_since++;
            return;
        }
        queued_line& q = queue[queue_tail % event_queue_lines];
        std::memcpy(q.text, line, length);
        q.length = static_cast<int32_t>(length);
        q.dropped_before = dropped_since;
        dropped_since = 0;
        queue_tail++;
        lines_put.store(queue_tail);
    }
    queue_filled.notify_one();
}

bool event_reason_changed(int32_t* told, int32_t reason)
{
    if (*told == reason)
        return false;
    *told = reason;
    return true;
}
