// operator's event lines: the timestamp and the once-per-reason rule.
#include "core/event_log.h"
#include "core/receiver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(event_log, timestamps_are_utc_to_the_second)
{
    struct stamp_case {
        std::time_t when;
        const char* text;
    };
    // The middle row has a one-digit minute and second, so it also checks the zero padding: 47107
    // seconds into its day is 13:05:07.
    const stamp_case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1798463107, "2026-12-28T13:05:07Z"},
        {951782400, "2000-02-29T00:00:00Z"}, // a leap day
    };
    for (const auto& c : cases) {
        char out[32];
        event_timestamp(c.when, out);
        EXPECT_STREQ(out, c.text) << c.when;
    }
}

TEST(event_log, a_reason_is_told_once_and_a_change_is_told_again)
{
    // Carried through all the steps, so their order matters. Starting at stream_up makes the first
    // failure a change. Only the latest reason is remembered: down_timed_out is told a second time
    // once stream_up has come between.
    int32_t told = stream_up;
    const struct {
        int32_t reason;
        bool told;
    } steps[] = {
        {down_connection_refused, true},
        {down_connection_refused, false},
        {down_connection_refused, false},
        {down_timed_out, true},
        {stream_up, true},
        {stream_up, false},
        {down_timed_out, true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(event_reason_changed(&told, s.reason), s.told) << s.reason;
}

} // namespace
