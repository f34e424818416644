// operating system calls that several rooms share: the monotonic clock,
// detached threads, whole writes, whole-file replacement, the test for files
// that are not regular ones and the wait on a word that another thread bumps.
//
// Any thread may call any of these; none takes a lock of its own. The timed
// sleep, sleep_ms, stays beside the records in receiver.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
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

// What a file that is not a regular one is, for a message: "a directory",
// "a named pipe", "a device", "a socket" or "of another kind".
const char* file_kind(mode_t mode);

// What path names when that is not a regular file (a symbolic link is
// followed, so a link to a device is a device): file_kind's words. Null when
// it is a regular file, names nothing, or cannot be looked at (the open that
// follows then says why). Never opens it.
const char* file_not_regular(const char* path);

// Opens path for reading when it is a regular file, without ever waiting:
// looked at first, then opened O_NONBLOCK (a named pipe put there in between
// opens at once) and looked at again through the descriptor. Returns the
// descriptor (close-on-exec, blocking again), or -1: with *kind set to
// file_kind's words when path names something else, or with *kind null and
// errno set (ENOENT when nothing is there).
int open_regular_file(const char* path, const char** kind);

// write_atomically's answer for a path that names something other than a
// regular file: nothing is written. Not an errno.
constexpr int write_not_regular = -1;

// Writes length bytes of text to path whole: into a temporary file beside it,
// path.XXXXXX (mkstemp's name, which no other process uses; mode 0644), then
// renamed over path, so that a reader finds the whole new file or the old one.
// A path that names something other than a regular file (a device, a named
// pipe, a socket, or a symbolic link to one) is never replaced: the answer is
// then write_not_regular, and file_not_regular(path) says what is there; a
// directory is left to rename, which refuses it (EISDIR).
// Returns 0, or the errno of the step that failed (the temporary file is then
// removed). path holds fewer than operator_text_size bytes.
int write_atomically(const char* path, const char* text, size_t length);

// Whether a file can be written at path as write_atomically writes it, without
// touching what is there: the temporary file is made and removed. Returns 0,
// EISDIR for a directory, write_not_regular for any other file that is not a
// regular one, or the errno.
int write_atomically_check(const char* path);

// Waits until another thread calls word_wake on word, at most ms milliseconds,
// unless word no longer holds seen (the futex protocol: load seen, test what
// word guards, wait; a change between the load and the wait returns at once).
// May also return early on a signal or spuriously: the caller tests again.
void word_wait(std::atomic<uint32_t>* word, uint32_t seen, int32_t ms);

// Wakes every thread waiting on word.
void word_wake(std::atomic<uint32_t>* word);
