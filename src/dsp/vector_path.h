// vector path: which kernels this processor runs, found once and kept as one record.
//
// Start-up finds the path (cpu_detect), makes its record (vector_path_of),
// names it in the processor line, derives use_avx from it and hands it to the
// demodulation workers: each worker's channelizer keeps the record's kernels,
// the conversion and envelopes for its hops and the clip pass for the squelch
// of its block hand-offs. Nothing else tests the processor or chooses a path.
// Tests and benchmarks take the paths to run from cpu_paths.
#pragma once

#include "dsp/vector_kernels.h"

// A vector path and its kernels.
struct vector_path {
    cpu_path path;
    vector_kernels kernels; // kernels_of(path)
};

// The record of path, one this build has (path_built).
vector_path vector_path_of(cpu_path path);

// Vector path the processor and operating system allow. On x86, CPUID leaf 1:
// AVX (with OSXSAVE and the OS saving the 8-wide registers, XGETBV) first, and
// then cpu_avx2 where leaf 7 also has AVX2, else cpu_avx; then SSE3, else
// cpu_unsupported. On ARM, the kernel's hardware capabilities
// (getauxval): cpu_neon when the processor has NEON (Advanced SIMD) and this
// build has the NEON kernels, else cpu_scalar; CPUID is never used there. On
// any other processor, cpu_scalar.
cpu_path cpu_detect();

// The paths this processor runs, from the one cpu_detect picks down to the
// scalar one (a processor with AVX2 runs the AVX and 4-wide paths too, one with
// AVX the 4-wide one), into paths; returns their count, 0 when cpu_detect
// finds none.
int cpu_paths(cpu_path paths[4]);
