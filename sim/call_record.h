// simulated devices' call record: the file a test names to see which calls
// the receiver made, one line per call.
//
// Shared by the simulated dongle and the simulated SoapySDR module. A line is
// appended with one write(), so the lines of several threads never mix.
#pragma once

#include <cstdarg>

// Opens the call record at path for appending (created if missing); -1 when
// it cannot be opened.
int call_record_open(const char* path);

// Appends one line (format, then a line break) to fd; nothing when fd < 0.
// Lines longer than 1022 bytes are cut.
void call_record_line(int fd, const char* format, va_list args);
