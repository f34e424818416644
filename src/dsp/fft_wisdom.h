// FFT wisdom file: the operator's store of FFTW plans, so that every start
// after the first plans the transform without measuring.
//
// amcast.ini's [fft] wisdom = PATH names it. Start-up, on the main thread,
// imports it before the transform is planned (fft_wisdom_import) and, when
// planning added wisdom (the planner had to measure), writes the planner's
// wisdom back to PATH afterwards (fft_wisdom_export), whole: a temporary file
// beside it (write_atomically), then a rename. A missing file is the normal
// first start and is not told; a file that cannot be read, that is not a
// regular one, or that this FFTW does not take (made by another FFTW version
// or precision, or damaged), is told in one line on standard error and
// planning goes on without it; so is a file that cannot be written. Nothing
// that is not a regular file is ever read, or replaced by the write: before
// planning, start-up refuses a PATH that names a device, a named pipe or a
// socket (fft_wisdom_check), and the write looks again. Without a path none
// of the calls does anything, not even an FFTW call.
#pragma once

#include <cstddef>
#include <cstdint>

struct fft_wisdom_file {
    const char* path; // null or empty: no wisdom file
    char* before;     // the planner's wisdom after the import (FFTW's string), or null
};

// Start-up, with amcast.ini's other checks: false with a one-line message
// naming amcast.ini's line when path names a device, a named pipe or a socket
// (or a link to one), which the write would replace. A directory is taken (the
// write cannot replace it, and is told then), as is a path that names nothing.
bool fft_wisdom_check(const char* path, int line, char* message, size_t message_size);

// Imports path's wisdom into FFTW's planner and remembers what the planner
// then knew.
void fft_wisdom_import(fft_wisdom_file* wisdom, const char* path);

// After planning: when the planner's wisdom differs from what it knew after
// the import, writes it whole to the path. Frees what import remembered.
void fft_wisdom_export(fft_wisdom_file* wisdom);

// Whether the planner already knows a plan of a size-point complex transform
// (forward or backward, out of place, on FFTW's aligned buffers) under flags,
// so that planning it will not measure: FFTW's system wisdom is imported,
// then the planner is asked with FFTW_WISDOM_ONLY, which never measures.
// True, too, for flags that never measure (FFTW_ESTIMATE). Main thread, as
// every planner call; a look only: the planner's wisdom is left as it was.
bool fft_plan_known(int32_t size, bool forward, unsigned flags);
