// recording budget.
#include "stream/record_budget.h"

#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>

namespace {

// bytes in three digits of its unit: "173 MB", "1.04 GB", "14.5 GB".
void format_size(int64_t bytes, char* out, size_t size)
{
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The step comes at 999.5, not 1000, because %.3g would round 999.6 up and print "1e+03"; one
    // unit on it prints "1". 1,036,800,000 bytes take three steps to 1.0368, "1.04 GB". PB is the
    // last unit, however large the value.
    while (unit < 5 && value >= 999.5) {
        value /= 1000;
        unit++;
    }
    if (unit == 0)
        std::snprintf(out, size, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(out, size, "%.3g %s", value, units[unit]);
}

} // namespace

int64_t record_bytes_a_day(int32_t bitrate_kbps)
{
    // The cast makes the whole product 64-bit: 16 kbit/s gives 172,800,000, but 320 kbit/s gives
    // 3,456,000,000, more than an int32_t holds.
    return static_cast<int64_t>(bitrate_kbps) * 1000 / 8 * 86400;
}

int64_t record_free_bytes(const char* dir)
{
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0)
        return -1;
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

bool record_budget_text(const int32_t* bitrates_kbps, int32_t count, int32_t keep_days,
                        const char* dir, int64_t free_bytes, char* out, size_t size)
{
    // The mounts by bit rate, in the order the rates first come.
    int32_t rates[16], of_rate[16];
    int32_t rate_count = 0;
    int64_t a_day = 0;
    for (int32_t i = 0; i < count; i++) {
        a_day += record_bytes_a_day(bitrates_kbps[i]);
        int32_t r = 0;
        while (r < rate_count && rates[r] != bitrates_kbps[i])
            r++;
        // A rate not met before gets the next slot. Rates 16, 16, 32 end as rates {16, 32} and
        // of_rate {2, 1}. Once 16 slots are taken a further rate is not listed, though its bytes
        // still count in a_day.
        if (r == rate_count && rate_count < 16) {
            rates[rate_count] = bitrates_kbps[i];
            of_rate[rate_count++] = 0;
        }
        if (r < rate_count)
            of_rate[r]++;
    }
    char mounts[256];
    int used = std::snprintf(mounts, sizeof mounts, "%d mount%s", count, count == 1 ? "" : "s");
    if (rate_count == 1) {
        std::snprintf(mounts + used, sizeof mounts - static_cast<size_t>(used), " at %d kbit/s",
                      rates[0]);
    } else {
        for (int32_t r = 0; r < rate_count && used < static_cast<int>(sizeof mounts) - 32; r++)
            used += std::snprintf(mounts + used, sizeof mounts - static_cast<size_t>(used),
                                  "%s%d at %d kbit/s", r == 0 ? " (" : ", ", of_rate[r], rates[r]);
        std::snprintf(mounts + used, sizeof mounts - static_cast<size_t>(used), ")");
    }
    // keep_days = N leaves up to N + 1 day folders: today's and the N before it.
    char day[32], kept[32], at_most[32], free_text[32];
    format_size(a_day, day, sizeof day);
    // Six mounts at 16 kbit/s with keep_days 14 need 1,036,800,000 * 15 bytes, "15.6 GB"; kept,
    // without today's folder, is "14.5 GB".
    const int64_t needed = a_day * (keep_days + 1);
    format_size(a_day * keep_days, kept, sizeof kept);
    format_size(needed, at_most, sizeof at_most);
    format_size(free_bytes, free_text, sizeof free_text);
    char space[320];
    // The unknown case is taken first, so that -1 is not printed as a size. The next branch asks
    // for a_day > 0 because it divides by it.
    if (free_bytes < 0)
        std::snprintf(space, sizeof space, "the free space of %s is unknown", dir);
    else if (keep_days == 0 && a_day > 0)
        std::snprintf(space, sizeof space, "%s has %s free, about %lld days", dir, free_text,
                      static_cast<long long>(free_bytes / a_day));
    else
        std::snprintf(space, sizeof space, "%s has %s free", dir, free_text);
    // Unknown free space counts as fitting, and so does a need exactly equal to the free space.
    const bool fits = keep_days == 0 || free_bytes < 0 || needed <= free_bytes;
    int length;
    if (keep_days > 0)
        length = std::snprintf(out, size,
                               "Recording %s: %s a day, %s for keep_days = %d (%s with today's); "
                               "%s\n",
                               mounts, day, kept, keep_days, at_most, space);
    else
        length = std::snprintf(out, size,
                               "Recording %s: %s a day, and nothing is removed (no keep_days); "
                               "%s\n",
                               mounts, day, space);
    // snprintf returns the length it wanted, so a first line that was cut has length >= size; the
    // second line is then left out, and out + length stays inside the buffer.
    if (!fits && length > 0 && static_cast<size_t>(length) < size) {
        // One day is taken off for today's folder. With 11.2 GB free and 1.0368 GB a day, 10 whole
        // days fit, so keep_days can be 9. Below two days' space the result is 0 or less, and the
        // other message is chosen.
        const int64_t days = a_day > 0 ? free_bytes / a_day - 1 : 0;
        if (days > 0)
            std::snprintf(out + length, size - static_cast<size_t>(length),
                          "That is more than the free space: lower [record] keep_days to %lld or "
                          "less, or the mounts' bitrate, in amcast.ini\n",
                          static_cast<long long>(days));
        else
            std::snprintf(out + length, size - static_cast<size_t>(length),
                          "That is more than the free space: not even keep_days = 1 fits (two "
                          "days); free space in %s, or lower the mounts' bitrate in amcast.ini\n",
                          dir);
    }
    return fits;
}
