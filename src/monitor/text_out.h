// monitor's text builder: the JSON, Prometheus and page text the status files
// writer and the web server build into fixed buffers of their own.
//
// No allocation: each document goes into a buffer its thread set aside, and
// a buffer that fills refuses every later append (full), so a document is
// either whole or known to be cut. A text_out belongs to one thread.
#pragma once

#include <cstddef>

struct text_out {
    char* at;    // the buffer, kept terminated
    size_t size; // its bytes
    size_t used; // bytes written, the terminator not counted
    bool full;   // an append found no room: this one and every later one refused
};

__attribute__((format(printf, 2, 3))) void put(text_out* t, const char* format, ...);
void put_char(text_out* t, char ch);

// A JSON string: quotes, backslashes and control characters escaped.
void put_json_string(text_out* t, const char* text);

// The same, also DEL and '<' escaped, for a document a page carries inside
// its script element.
void put_json_string_for_page(text_out* t, const char* text);

// A figure with one decimal, or null when it is not finite.
void put_number(text_out* t, float value);
