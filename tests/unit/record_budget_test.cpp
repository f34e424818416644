// The recording budget: what keep_days takes for the recorded mounts' bit
// rates against the folder's free space, in the words start-up prints.
#include "stream/record_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Rates are in kbit/s of 1000 bits, so a day is rate * 125 * 86400 bytes. At 320 that is 40000
// bytes a second and 3456000000 a day, more than a signed 32-bit integer holds, so the result has
// to stay 64 bits wide.
TEST(record_budget, a_day_of_a_mount_follows_its_bit_rate)
{
    EXPECT_EQ(record_bytes_a_day(16), 172800000); // 2000 bytes a second
    EXPECT_EQ(record_bytes_a_day(32), 345600000);
    EXPECT_EQ(record_bytes_a_day(320), 3456000000);
}

struct budget_case {
    const char* what;
    // One entry per mount, in kbit/s. The text groups equal rates wherever they stand: {16, 32,
    // 16} is told as 2 at 16 and 1 at 32.
    std::vector<int32_t> rates;
    // 0 means that nothing is removed; the text then tells how long the space lasts, in whole
    // days: 20000000000 / 172800000 = 115.7, told as 115.
    int32_t keep_days;
    // -1 stands for unknown, which counts as fitting.
    int64_t free_bytes;
    // Today's folder counts too: keep_days = 10 at 16 kbit/s needs 11 * 172800000 = 1900800000
    // bytes, which fits exactly, and one byte less does not. The advice then is 9, as ten whole
    // days fit and one of them is today's. Where only one day fits, the same sum gives 0, which
    // would mean keeping for ever, so that row expects other words.
    bool fits;
    const char* told;
};
// keep_days = N keeps up to N + 1 day folders: today's and the N before it.
const budget_case budget_cases[] = {
    // what, rates, keep_days, free_bytes, fits, told
    {"six mounts, 14 days, a 16 GB card",
     {16, 16, 16, 16, 16, 16},
     14,
     11200000000,
     false,
     "Recording 6 mounts at 16 kbit/s: 1.04 GB a day, 14.5 GB for keep_days = 14 (15.6 GB with "
     "today's); /rec has 11.2 GB free\n"
     "That is more than the free space: lower [record] keep_days to 9 or less, or the mounts' "
     "bitrate, in amcast.ini\n"},
    {"one mount kept for ever",
     {16},
     0,
     20000000000,
     true,
     "Recording 1 mount at 16 kbit/s: 173 MB a day, and nothing is removed (no keep_days); /rec "
     "has 20 GB free, about 115 days\n"},
    {"mixed bit rates that fit",
     {16, 32, 16},
     7,
     100000000000,
     true,
     "Recording 3 mounts (2 at 16 kbit/s, 1 at 32 kbit/s): 691 MB a day, 4.84 GB for keep_days "
     "= 7 (5.53 GB with today's); /rec has 100 GB free\n"},
    {"exactly the free space: today's and the ten before",
     {16},
     10,
     1900800000,
     true,
     "Recording 1 mount at 16 kbit/s: 173 MB a day, 1.73 GB for keep_days = 10 (1.9 GB with "
     "today's); /rec has 1.9 GB free\n"},
    {"a byte short",
     {16},
     10,
     1900799999,
     false,
     "Recording 1 mount at 16 kbit/s: 173 MB a day, 1.73 GB for keep_days = 10 (1.9 GB with "
     "today's); /rec has 1.9 GB free\n"
     "That is more than the free space: lower [record] keep_days to 9 or less, or the mounts' "
     "bitrate, in amcast.ini\n"},
    {"free space unknown",
     {16},
     14,
     -1,
     true,
     "Recording 1 mount at 16 kbit/s: 173 MB a day, 2.42 GB for keep_days = 14 (2.59 GB with "
     "today's); the free space of /rec is unknown\n"},
    {"not two days fit",
     {64, 64, 64, 64, 64, 64, 64, 64},
     3,
     10000000000,
     false,
     "Recording 8 mounts at 64 kbit/s: 5.53 GB a day, 16.6 GB for keep_days = 3 (22.1 GB with "
     "today's); /rec has 10 GB free\n"
     "That is more than the free space: not even keep_days = 1 fits (two days); free space in "
     "/rec, or lower the mounts' bitrate in amcast.ini\n"},
};

TEST(record_budget, tells_what_keep_days_needs_against_the_free_space)
{
    for (const auto& c : budget_cases) {
        // Left unset, so each row relies on the call to write a terminated text, whether the
        // budget fits or not.
        char out[1024];
        const bool fits = record_budget_text(c.rates.data(), static_cast<int32_t>(c.rates.size()),
                                             c.keep_days, "/rec", c.free_bytes, out, sizeof out);
        EXPECT_EQ(fits, c.fits) << c.what;
        EXPECT_STREQ(out, c.told) << c.what;
    }
}

TEST(record_budget, free_space_is_the_file_system_s)
{
    EXPECT_GT(record_free_bytes("/"), 0);
    // The same -1 that the "free space unknown" row passes in as free_bytes.
    EXPECT_EQ(record_free_bytes("/nonexistent/amcast/rec"), -1);
}

} // namespace
