// test's JSON line reader.
#include "json_line.h"

#include <ctime>

// Picks values out of flat JSON lines by text search, leaving escapes as they stand, and turns UTC
// timestamps into milliseconds.
std::string json_field(const std::string& line, const std::string& key)
{
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

int64_t utc_ms(const std::string& text)
{
    std::tm utc = {};
    if (text.size() < 23 || !strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc))
        return -1;
    // Characters 20 to 22 hold the milliseconds: 250 in "2027-01-03T02:30:01.250Z".
    return static_cast<int64_t>(timegm(&utc)) * 1000 + std::stoi(text.substr(20, 3));
}
