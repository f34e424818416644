// descriptor budget: the count of a configuration's descriptors, and which
// ceiling a count past one is refused for.
#include "app/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/resource.h>

namespace {

// Each row: a plan and its count by the header's terms. A dongle costs
// 3 of its own and, for the first, libusb's 3 shared; every count carries
// the open in progress's 2.
struct count_case {
    const char* what;
    // Both structs are filled by position, so inserting or reordering a field in either header
    // struct changes what the rows below mean. In the plan the second number counts dongles, the
    // third other devices, the fourth the channels over all of them, and the last the UDP sockets.
    descriptor_plan plan;
    // The total is the sum of the five parts before it: for two dongles with 16 recorded channels,
    // 4 + 16 + 16 + 9 + 2 = 47.
    descriptor_count expected; // at_count, streams, recordings, devices, transient, total
};

// The rows of 92 and 53 dongles end just under 1024. One more dongle of 8 adds 8 streams and 3
// device descriptors, so 1021 would become 1032; recorded, it adds 8 files as well, so 1016 would
// become 1035.
const count_case count_cases[] = {
    {"one dongle, one channel",
     {4, 1, 0, 1, false, false, false, false, false, false, false, 0},
     {4, 1, 0, 6, 2, 13}},
    {"a SoapySDR device alone: no libusb monitor",
     {4, 0, 1, 8, false, false, false, false, false, false, false, 0},
     {4, 8, 0, 3, 2, 17}},
    {"recording: a file per channel",
     {4, 2, 0, 16, true, false, false, false, false, false, false, 0},
     {4, 16, 16, 9, 2, 47}},
    {"recording with old days removed",
     {4, 2, 0, 16, true, true, false, false, false, false, false, 0},
     {4, 16, 18, 9, 2, 49}},
    {"keep_days without recording counts nothing",
     {4, 2, 0, 16, false, true, false, false, false, false, false, 0},
     {4, 16, 0, 9, 2, 31}},
    {"status files and wisdom, each a moment",
     {5, 1, 0, 8, false, false, true, true, false, false, false, 0},
     {5, 8, 0, 6, 4, 23}},
    {"the web server: its socket, wake-up and connections",
     {4, 1, 0, 8, false, false, false, false, true, false, false, 0},
     {4, 8, 0, 6, 20, 38}},
    // The field's 127 dongles of 8: 1016 sockets alone.
    {"127 dongles of 8",
     {3, 127, 0, 1016, false, false, false, false, false, false, false, 0},
     {3, 1016, 0, 384, 2, 1405}},
    // The most one receiver takes without recording: 92 dongles of 8.
    {"92 dongles of 8",
     {4, 92, 0, 736, false, false, false, false, false, false, false, 0},
     {4, 736, 0, 279, 2, 1021}},
    {"53 dongles of 8, recorded",
     {4, 53, 0, 424, true, false, false, false, false, false, false, 0},
     {4, 424, 424, 162, 2, 1016}},
    {"transmissions beside the hours: two files a channel, the index a moment",
     {4, 2, 0, 16, true, false, false, false, false, true, true, 0},
     {4, 16, 32, 9, 3, 64}},
    {"transmissions without recording count nothing",
     {4, 2, 0, 16, false, false, false, false, false, false, true, 0},
     {4, 16, 0, 9, 2, 31}},
    {"UDP audio: a socket a channel",
     {4, 1, 0, 8, false, false, false, false, false, false, false, 8},
     {4, 16, 0, 6, 2, 28}},
};

TEST(descriptor_budget, counts_every_holder_of_a_configuration)
{
    for (const auto& c : count_cases) {
        const descriptor_count got = descriptors_needed(&c.plan);
        // The parts are compared one by one, since two errors that cancel out would leave the
        // total right.
        EXPECT_EQ(got.at_count, c.expected.at_count) << c.what;
        EXPECT_EQ(got.streams, c.expected.streams) << c.what;
        EXPECT_EQ(got.recordings, c.expected.recordings) << c.what;
        EXPECT_EQ(got.devices, c.expected.devices) << c.what;
        EXPECT_EQ(got.transient, c.expected.transient) << c.what;
        EXPECT_EQ(got.total, c.expected.total) << c.what;
    }
}

// Each row: a total against a limit, and the refusal's line (empty: fits).
struct fit_case {
    int32_t total;
    // INT64_MAX is an open-file limit that no total reaches, which leaves the 1024 of FD_SETSIZE
    // as the one ceiling that can refuse.
    int64_t limit;
    const char* message;
};

// Start of the refusal line, common to the rows, whose texts go on from the number.
const char* const needs_head = "The configuration needs ";

// A total equal to its ceiling fits and one more is refused: 40 passes against a limit of 40, 41
// does not.
const fit_case fit_cases[] = {
    {1024, INT64_MAX, ""},
    {1024, 1024, ""},
    {40, 40, ""},
    {1025, INT64_MAX,
     "1025 file descriptors at once (1 open already, 1020 streams, 0 recording, 3 for its "
     "devices, 1 in passing), more than the 1024 libshout can take (its sockets must stay below "
     "FD_SETSIZE): split its devices over several receivers (README.md, \"Growing past one "
     "box\").\n"},
    {1025, 65536,
     "1025 file descriptors at once (1 open already, 1020 streams, 0 recording, 3 for its "
     "devices, 1 in passing), more than the 1024 libshout can take (its sockets must stay below "
     "FD_SETSIZE): split its devices over several receivers (README.md, \"Growing past one "
     "box\").\n"},
    {41, 40,
     "41 file descriptors at once (1 open already, 36 streams, 0 recording, 3 for its devices, 1 "
     "in passing), more than the open-file limit of 40 (RLIMIT_NOFILE; LimitNOFILE= under "
     "systemd): raise its hard limit, or split its devices over several receivers (README.md, "
     "\"Growing past one box\").\n"},
    // Past both: the lower ceiling is named.
    {2000, 512,
     "2000 file descriptors at once (1 open already, 1995 streams, 0 recording, 3 for its "
     "devices, 1 in passing), more than the open-file limit of 512 (RLIMIT_NOFILE; LimitNOFILE= "
     "under systemd): raise its hard limit, or split its devices over several receivers "
     "(README.md, \"Growing past one box\").\n"},
};

TEST(descriptor_budget, a_count_past_either_ceiling_is_refused_naming_the_lower)
{
    for (const auto& c : fit_cases) {
        // A made-up breakdown whose parts add up to the row's total: 41 gives 1 + 36 + 0 + 3 + 1,
        // the figures its message must quote.
        descriptor_count count = {1, c.total - 5, 0, 3, 1, c.total};
        char message[512] = "";
        const bool fits = descriptors_fit(&count, c.limit, message, sizeof message);
        EXPECT_EQ(fits, c.message[0] == '\0') << c.total << " " << c.limit;
        // The text is compared on a refusal only; for a count that fits, the return value alone is
        // checked.
        if (!fits) {
            EXPECT_EQ(std::string(message), needs_head + std::string(c.message));
        }
    }
}

// Works on the real limit of the test process, so the old values are kept and put back at the end.
TEST(descriptor_budget, the_soft_limit_is_raised_to_the_hard_one)
{
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // Without a finite hard limit there is no number to compare with, and halving a very small one
    // would leave the process few descriptors.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64)
        GTEST_SKIP() << "no finite hard limit to raise to";
    // Halving puts the soft limit strictly below the hard one, so the raise shows even where both
    // were equal before. The hard limit stays as it was, because an unprivileged process could not
    // raise it again.
    rlimit lowered = {before.rlim_max / 2, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptors_raise_limit(), static_cast<int64_t>(before.rlim_max));
    rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // The limit belongs to the whole process, so later tests in this binary would otherwise run
    // with the changed one.
    setrlimit(RLIMIT_NOFILE, &before);
}

} // namespace
