// FFT wisdom file.
#include "dsp/fft_wisdom.h"

#include "core/os_calls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one line for a wisdom file the planner goes on without.
__attribute__((format(printf, 2, 3))) void tell_planned_without(const char* path, const char* why,
                                                                ...)
{
    char reason[320];
    va_list args;
    va_start(args, why);
    std::vsnprintf(reason, sizeof reason, why, args);
    va_end(args);
    std::fprintf(stderr, "FFT wisdom %s %s; the transform is planned without it.\n", path, reason);
}

} // namespace

void fft_wisdom_import(fft_wisdom_file* wisdom, const char* path)
{
    wisdom->path = (path && path[0]) ? path : nullptr;
    wisdom->before = nullptr;
    if (!wisdom->path)
        return;
    // The system's wisdom first (channelizer_init imports it again, which
    // adds nothing then): what the planner knows before planning is all it
    // will be given, so only what planning itself adds makes the file new.
    fftwf_import_system_wisdom();
    // Anything but a regular file is never read: a pipe would hold start-up
    // until a writer came, a device such as /dev/zero would never end.
    const char* kind = nullptr;
    int fd = open_regular_file(path, &kind);
    FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (kind) {
        tell_planned_without(path, "is not a regular file");
    } else if (file) {
        if (!fftwf_import_wisdom_from_file(file))
            tell_planned_without(path, "is not wisdom of this FFTW (another version, or damaged)");
        std::fclose(file);
    } else if (fd >= 0 || errno != ENOENT) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        tell_planned_without(path, "cannot be read: %s", std::strerror(error));
    }
    wisdom->before = fftwf_export_wisdom_to_string();
}

bool fft_wisdom_check(const char* path, int line, char* message, size_t message_size)
{
    if (!path || !path[0])
        return true;
    struct stat file_stat;
    if (::stat(path, &file_stat) != 0 || S_ISREG(file_stat.st_mode) || S_ISDIR(file_stat.st_mode))
        return true;
    std::snprintf(message, message_size,
                  "amcast.ini:%d: [fft] wisdom: %s is %s, not a regular file\n", line, path,
                  file_kind(file_stat.st_mode));
    return false;
}

void fft_wisdom_export(fft_wisdom_file* wisdom)
{
    if (!wisdom->path)
        return;
    char* after = fftwf_export_wisdom_to_string();
    const bool learned = after && (!wisdom->before || std::strcmp(after, wisdom->before) != 0);
    if (learned) {
        int error = write_atomically(wisdom->path, after, std::strlen(after));
        const char* kind = error == write_not_regular ? file_not_regular(wisdom->path) : nullptr;
        if (error == write_not_regular)
            std::fprintf(stderr,
                         "FFT wisdom %s is %s, not a regular file: not written; the next start "
                         "measures again.\n",
                         wisdom->path, kind ? kind : "of another kind");
        else if (error != 0)
            std::fprintf(stderr,
                         "FFT wisdom %s cannot be written: %s; the next start measures "
                         "again.\n",
                         wisdom->path, std::strerror(error));
    }
    std::free(after);
    std::free(wisdom->before);
    wisdom->before = nullptr;
}

bool fft_plan_known(int32_t size, bool forward, unsigned flags)
{
    if (flags & FFTW_ESTIMATE)
        return true;
    fftwf_import_system_wisdom();
    fftwf_complex* in = fftwf_alloc_complex(static_cast<size_t>(size));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(size));
    bool known = false;
    if (in && out) {
        const int n = size;
        fftwf_plan plan = fftwf_plan_dft(1, &n, in, out, forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                         flags | FFTW_WISDOM_ONLY);
        known = plan != nullptr;
        if (plan)
            fftwf_destroy_plan(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    return known;
}
