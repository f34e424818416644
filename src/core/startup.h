// start-up: processor check, the option, config.txt, the records, the threads,
// then the demodulation loop. Runs once on the main thread.
#pragma once

// Vector path the processor and operating system allow.
enum cpu_path { cpu_unsupported, cpu_sse3, cpu_avx };

// CPUID leaf 1: AVX (with OSXSAVE and the OS saving the 8-wide registers,
// XGETBV) first, then SSE3.
cpu_path cpu_detect();

// Waits for one key when standard input is a terminal, then exits with status 1.
[[noreturn]] void fatal_exit();

// The whole start-up; ends in demod_loop or fatal_exit, never returns.
[[noreturn]] void startup_run(int argc, char** argv);
