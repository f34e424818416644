// start-up: processor check, the option, config.txt, the records, the
// transform's plan and the demodulation workers, the streams' first opens (one opener per dongle at
// once), the threads. Runs once on the main thread.
#pragma once

#include "dsp/vector_kernels.h"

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

// Waits for one key when standard input is a terminal, then exits with status 1.
[[noreturn]] void fatal_exit();

// The whole start-up; ends waiting for a stop signal while the workers serve
// the devices, or in fatal_exit; never returns.
[[noreturn]] void startup_run(int argc, char** argv);
