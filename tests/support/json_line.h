// test's JSON line reader: the fields of one line of an index or status
// document, read as text (no parser: the lines are the receiver's own, flat).
#pragma once

#include <cstdint>
#include <string>

// The text of "key":"..." or of "key":number in line; "" when key is not there.
std::string json_field(const std::string& line, const std::string& key);

// "2027-01-03T02:30:01.250Z" as UTC milliseconds; -1 when it is no such time.
int64_t utc_ms(const std::string& text);
