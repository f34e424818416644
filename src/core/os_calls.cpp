// operating system calls that several rooms share.
#include "core/os_calls.h"

#include "core/operator_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

const char* file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of another kind";
}

namespace {

// The mode of what path names (a symbolic link followed), 0 when it names
// nothing or cannot be looked at.
mode_t mode_of(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 ? st.st_mode : 0;
}

bool other_than_regular(mode_t mode)
{
    return mode != 0 && !S_ISREG(mode);
}

} // namespace

const char* file_not_regular(const char* path)
{
    const mode_t mode = mode_of(path);
    return other_than_regular(mode) ? file_kind(mode) : nullptr;
}

int open_regular_file(const char* path, const char** kind)
{
    *kind = file_not_regular(path);
    if (*kind)
        return -1;
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *kind = file_kind(st.st_mode);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {

// The temporary file beside path: its name into temporary, the descriptor
// returned (-1 with errno).
int make_temporary(const char* path, char (&temporary)[operator_text_size + 8])
{
    std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    return ::mkostemp(temporary, O_CLOEXEC);
}

} // namespace

int write_atomically(const char* path, const char* text, size_t length)
{
    // Looked at at every write: something else may have been put there since
    // the last one. A directory is left to rename, which refuses it.
    const mode_t mode = mode_of(path);
    if (other_than_regular(mode) && !S_ISDIR(mode))
        return write_not_regular;
    char temporary[operator_text_size + 8];
    int fd = make_temporary(path, temporary);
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

int write_atomically_check(const char* path)
{
    const mode_t mode = mode_of(path);
    if (other_than_regular(mode))
        return S_ISDIR(mode) ? EISDIR : write_not_regular;
    char temporary[operator_text_size + 8];
    int fd = make_temporary(path, temporary);
    if (fd < 0)
        return errno;
    ::close(fd);
    ::unlink(temporary);
    return 0;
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
