// operating system calls that several rooms share.
#include "core/os_calls.h"

#include "core/operator_settings.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int write_all(int fd, const void* bytes, size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(fd, next, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        next += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int write_atomically(const char* path, const char* text, size_t length)
{
    char temporary[operator_text_size + 8];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    // Readable by monitoring (node_exporter runs as a user of its own) even
    // under the service's umask; the files hold no secret.
    ::fchmod(fd, 0644);
    int error = write_all(fd, text, length);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary, path) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary);
    return error;
}

// A std::atomic<uint32_t> is the bare 32-bit word (static_assert below), so
// the kernel compares and waits on the same bytes the threads load and add to.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void word_wait(std::atomic<uint32_t>* word, uint32_t seen, int32_t ms)
{
    timespec bound{ms / 1000, (ms % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, &bound,
              nullptr, 0);
}

void word_wake(std::atomic<uint32_t>* word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
              nullptr, 0);
}
