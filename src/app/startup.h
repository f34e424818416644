// start-up: processor check, the option, config.txt, the records, the
// transform's plan and the demodulation workers, the streams' first opens (one opener per dongle at
// once), the threads. Runs once on the main thread.
#pragma once

// Waits for one key when standard input is a terminal, then exits with status 1.
[[noreturn]] void fatal_exit();

// The whole start-up; ends waiting for a stop signal while the workers serve
// the devices, or in fatal_exit; never returns.
[[noreturn]] void startup_run(int argc, char** argv);
