// start-up: from the processor check to the receiver's threads, once, on the main thread.
//
// In phases, each a function of startup.cpp, in this order:
//   choose_vector_path        the processor line; use_avx
//   read_option               --quiet; the event log's thread
//   read_configuration        config.txt and amcast.ini read and checked in
//                             full against the dongles attached, into the
//                             records, before anything is opened
//   start_workers             the transform's plan, the demodulation workers
//   open_streams_and_dongles  every channel's first open, one opener per
//                             dongle at once, each then starting its dongle's
//                             thread, which opens and tunes the dongle
//   start_threads             once every dongle's thread has started: the
//                             watchdog, the status frame, the stop signals,
//                             the reconnection, status and recording threads
// Any failure prints its message and ends the process through fatal_exit.
#pragma once

// Waits for one key when standard input is a terminal, then exits with status 1.
[[noreturn]] void fatal_exit();

// The whole start-up; ends waiting for a stop signal while the workers serve
// the devices, or in fatal_exit; never returns.
[[noreturn]] void startup_run(int argc, char** argv);
