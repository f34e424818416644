// simulated devices' call record.
#include "call_record.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int call_record_open(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void call_record_line(int fd, const char* format, va_list args)
{
    if (fd < 0)
        return;
    char line[1024];
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    if (n < 0)
        return;
    // vsnprintf returns the untruncated length, so a 3000-byte line gives n = 3000 while 1022
    // characters were stored; the clamp to 1022 leaves index 1022 for the line break.
    if (n > static_cast<int>(sizeof line) - 2)
        n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    ssize_t written = ::write(fd, line, static_cast<size_t>(n));
    (void)written;
}
