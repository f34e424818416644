// operating system calls that several rooms share: the monotonic clock,
// detached threads, whole writes, whole-file replacement and the wait on a
// word that another thread bumps.
//
// Any thread may call any of these; none takes a lock of its own. The timed
// sleep, sleep_ms, stays beside the records in receiver.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>

// Milliseconds on the monotonic clock (never set back or forward), from an
// arbitrary origin: for bounds and ages, never for a time of day.
int64_t monotonic_ms();

// Starts routine(argument) on a detached thread, which is never joined.
// std::thread reports a failure to start by throwing; this is the one place
// the program meets an exception. False when the thread did not start.
template <typename F, typename A> bool start_detached(F routine, A argument)
{
    try {
        std::thread(routine, argument).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Writes all count bytes to fd, going on after a signal interrupts a write,
// waiting as long as fd does. Returns 0, or the errno of the write that
// failed (EIO for a write that took nothing).
int write_all(int fd, const void* bytes, size_t count);

// Writes length bytes of text to path whole: into path.tmp (mode 0644), then
// renamed over path, so that a reader finds the whole new file or the old one.
// Returns 0, or the errno of the step that failed (path.tmp is then removed).
// path holds fewer than operator_text_size bytes.
int write_atomically(const char* path, const char* text, size_t length);

// Waits until another thread calls word_wake on word, at most ms milliseconds,
// unless word no longer holds seen (the futex protocol: load seen, test what
// word guards, wait; a change between the load and the wait returns at once).
// May also return early on a signal or spuriously: the caller tests again.
void word_wait(std::atomic<uint32_t>* word, uint32_t seen, int32_t ms);

// Wakes every thread waiting on word.
void word_wake(std::atomic<uint32_t>* word);
