// device_table for suites that set devices up by hand in their own process.
#pragma once

#include "core/receiver.h"

#include <cstdint>

// Devices a suite may ask for: one table of this many is made per process.
constexpr int32_t test_devices_most = 4;

// Makes device_table (once, for the process, never freed) and sets
// device_count to count, 1 .. test_devices_most. True when there was memory
// for it and count is within the table.
inline bool test_device_table(int32_t count)
{
    static bool made = device_table_allocate(test_devices_most);
    if (!made || count < 1 || count > test_devices_most)
        return false;
    device_count = count;
    return true;
}
