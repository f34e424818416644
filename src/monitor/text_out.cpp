// monitor's text builder.
#include "monitor/text_out.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

void put(text_out* t, const char* format, ...)
{
    if (t->full)
        return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(t->at + t->used, t->size - t->used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, without the closing zero: with 10 bytes left, 9
    // characters fit and 10 do not. used then stays put, and full stops later puts.
    if (n < 0 || static_cast<size_t>(n) >= t->size - t->used) {
        t->full = true;
        return;
    }
    t->used += static_cast<size_t>(n);
}

void put_char(text_out* t, char ch)
{
    // One byte is kept for the closing zero: of 8 bytes, 7 can hold text.
    if (t->full || t->used + 1 >= t->size) {
        t->full = true;
        return;
    }
    t->at[t->used++] = ch;
    t->at[t->used] = '\0';
}

namespace {

void put_escaped(text_out* t, const char* text, bool for_page)
{
    put_char(t, '"');
    // Read as unsigned, since a signed UTF-8 byte would be negative and taken for a control
    // character below.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p == '"' || *p == '\\') {
            put_char(t, '\\');
            put_char(t, static_cast<char>(*p));
        } else if (*p < 0x20 || (for_page && (*p == 0x7f || *p == '<'))) {
            put(t, "\\u%04x", *p);
        } else {
            put_char(t, static_cast<char>(*p));
        }
    }
    put_char(t, '"');
}

} // namespace

void put_json_string(text_out* t, const char* text)
{
    put_escaped(t, text, false);
}

void put_json_string_for_page(text_out* t, const char* text)
{
    put_escaped(t, text, true);
}

void put_number(text_out* t, float value)
{
    // JSON has no way to write infinity or not-a-number.
    if (std::isfinite(value))
        put(t, "%.1f", static_cast<double>(value));
    else
        put(t, "null");
}
