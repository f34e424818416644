// mixes in this process: the limiter's guarantee and transparency, the join
// of members' blocks by time (the wait's bound, a member that misses, drift
// between clocks) and the check of a [mix NAME]'s channels against config.txt.
#include "app/operator_file.h"
#include "core/mix.h"
#include "core/receiver.h"
#include "device_table.h"
#include "dsp/mix_limiter.h"
#include "loop/mix_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

std::vector<float> tone(double hz, double amplitude, int first_sample)
{
    std::vector<float> v(block_samples);
    for (int i = 0; i < block_samples; i++)
        v[i] = static_cast<float>(amplitude * std::sin(2 * pi * hz * (first_sample + i) / 8000.0));
    return v;
}

// Below the ceiling the limiter leaves every sample exactly as it is, block
// after block: one channel alone is as on its own mount.
TEST(mix_limiter, leaves_audio_below_the_ceiling_untouched)
{
    float gain = 1.0f;
    for (int b = 0; b < 20; b++) {
        std::vector<float> x = tone(600, 0.94, b * block_samples);
        const std::vector<float> before = x;
        EXPECT_EQ(mix_limit(x.data(), block_samples, &gain), 1.0f);
        EXPECT_EQ(std::memcmp(x.data(), before.data(), sizeof(float) * block_samples), 0);
        EXPECT_EQ(gain, 1.0f);
    }
}

// Two loud channels summed: no sample past the ceiling wherever the peak
// lies, and where the sum stays loud the gain holds it just below.
TEST(mix_limiter, never_lets_a_sum_past_the_ceiling)
{
    struct limit_case {
        const char* what;
        double a_hz, a_level, b_hz, b_level;
    };
    const limit_case cases[] = {
        {"two tones at full scale", 600, 1.0, 1000, 1.0},
        {"two tones at 0.7", 600, 0.7, 1000, 0.7},
        {"one tone of 4", 700, 4.0, 300, 0.0},
        {"a tone and DC", 0.0, 0.0, 600, 1.0},
    };
    for (const limit_case& c : cases) {
        float gain = 1.0f;
        float least = 1.0f;
        for (int b = 0; b < 40; b++) {
            std::vector<float> x = tone(c.a_hz, c.a_level, b * block_samples);
            const std::vector<float> y = tone(c.b_hz, c.b_level, b * block_samples);
            for (int i = 0; i < block_samples; i++)
                x[i] += y[i] + (c.a_hz == 0.0 ? 0.9f : 0.0f);
            least = std::fmin(least, mix_limit(x.data(), block_samples, &gain));
            for (int i = 0; i < block_samples; i++)
                ASSERT_LE(std::fabs(x[i]), mix_limiter_ceiling) << c.what << " block " << b;
        }
        EXPECT_LT(least, 1.0f) << c.what;
    }
    // A single sample peak at the block's start, then at its end.
    for (int at : {0, 500, 999}) {
        std::vector<float> x(block_samples, 0.1f);
        x[at] = 3.0f;
        float gain = 1.0f;
        mix_limit(x.data(), block_samples, &gain);
        EXPECT_LE(x[at], mix_limiter_ceiling) << at;
        EXPECT_GT(x[at], 0.99f * mix_limiter_ceiling) << at;
    }
}

// The gain comes down ahead of a peak (look-ahead within the block) and
// rises back at the release rate after it.
TEST(mix_limiter, attacks_ahead_and_releases_at_its_rate)
{
    std::vector<float> x(block_samples, 0.5f);
    x[800] = 2.0f * mix_limiter_ceiling; // needs -6 dB
    float gain = 1.0f;
    mix_limit(x.data(), block_samples, &gain);
    // 6 dB at 1 dB per ms: the fall starts about 6 ms (48 samples) ahead.
    EXPECT_EQ(x[700], 0.5f);
    EXPECT_LT(x[790], 0.5f);
    // After the peak the gain rises by 20 dB a second: 0.5 dB in 25 ms.
    const float after = 20 * std::log10(x[999] / 0.5f);
    EXPECT_NEAR(after, -6.02 + 20.0 * 199 / 8000, 0.05);
    // Quiet blocks bring it back to exactly 1, then nothing is touched.
    for (int b = 0; b < 4; b++) {
        std::vector<float> q(block_samples, 0.5f);
        mix_limit(q.data(), block_samples, &gain);
    }
    EXPECT_EQ(gain, 1.0f);
}

// A mix of `members` feeds made by hand (no channels behind them).
struct test_mix {
    std::unique_ptr<mix_stream> mix{new mix_stream()};
    std::vector<std::unique_ptr<mix_feed>> feeds;
    explicit test_mix(int members)
    {
        for (int m = 0; m < members; m++) {
            feeds.emplace_back(new mix_feed());
            mix->feeds[m] = feeds.back().get();
        }
        mix->member_count = members;
        mix->gain = 1.0f;
    }
    // Member m's block: its mark at sample m (and at 500 + m a second
    // value), so that the sum shows who was added.
    void push(int m, float mark, int64_t at_ms)
    {
        float audio[block_samples] = {};
        audio[m] = mark;
        feed_push(mix->feeds[m], audio, at_ms);
    }
    static void feed_push(mix_feed* feed, const float* audio, int64_t at_ms)
    {
        mix_feed_push(feed, audio, at_ms);
    }
};

// Both members deliver: the block is their sum, made as soon as the
// second arrives; one late member is waited for up to the bound only, is
// then silent and not waited for until it delivers again.
TEST(mix_join, waits_for_a_late_member_at_most_the_bound)
{
    test_mix t(2);
    float out[block_samples];
    t.push(0, 0.25f, 1000);
    EXPECT_FALSE(mix_join(t.mix.get(), 1010, out));
    t.push(1, 0.5f, 1040);
    ASSERT_TRUE(mix_join(t.mix.get(), 1040, out));
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_FALSE(mix_join(t.mix.get(), 1041, out));

    // Member 1 stops (its dongle lost): the mix waits 250 ms, no more.
    t.push(0, 0.25f, 1125);
    EXPECT_FALSE(mix_join(t.mix.get(), 1125 + mix_wait_ms - 1, out));
    ASSERT_TRUE(mix_join(t.mix.get(), 1125 + mix_wait_ms, out));
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(t.feeds[1]->missed, 1);
    // Not waited for again: member 0's next block goes out at once.
    t.push(0, 0.25f, 1250);
    EXPECT_TRUE(mix_join(t.mix.get(), 1250, out));
    // Member 1 back: waited for again from its next block on.
    t.push(1, 0.5f, 1380);
    t.push(0, 0.25f, 1375);
    ASSERT_TRUE(mix_join(t.mix.get(), 1380, out));
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(t.feeds[1]->missed, 0);
    t.push(0, 0.25f, 1500);
    EXPECT_FALSE(mix_join(t.mix.get(), 1500, out));
}

// A ring the mix does not empty drops the newest block and counts it; the
// producer never waits.
TEST(mix_join, a_full_ring_drops_and_counts)
{
    test_mix t(2);
    for (int b = 0; b < mix_ring_blocks + 3; b++)
        t.push(0, 0.1f, 100 * b);
    EXPECT_EQ(t.feeds[0]->dropped.load(), 3u);
    EXPECT_EQ(t.feeds[0]->head.load() - t.feeds[0]->tail.load(),
              static_cast<uint32_t>(mix_ring_blocks));
}

// Two dongles whose clocks differ by ppm, run for a simulated time with the
// mix looking every 5 ms: the blocks mixed together never lie further apart
// in time than two blocks (250 ms), the fast member's surplus is dropped
// about once per 1e6 / ppm blocks, and the mix never stops.
TEST(mix_join, keeps_members_with_different_clocks_together)
{
    struct drift_case {
        double ppm;       // member 0's clock, fast
        double offset_ms; // member 1's first block after member 0's
        bool keyed;       // member 0 carries audio half of the time (no silent block to drop)
        int64_t run_s;
    };
    const drift_case cases[] = {
        {50, 10, false, 4 * 3600}, {50, 110, true, 4 * 3600}, {-50, 60, false, 4 * 3600},
        {1000, 30, true, 1200},    {0, 124, false, 600},
    };
    for (const drift_case& c : cases) {
        test_mix t(2);
        const double period0 = 125.0 / (1.0 + c.ppm / 1e6), period1 = 125.0;
        int64_t n0 = 0, n1 = 0, made = 0;
        double worst = 0;
        float out[block_samples];
        for (int64_t now = 0; now < c.run_s * 1000; now += mix_poll_ms) {
            while (n0 * period0 <= static_cast<double>(now)) {
                float audio[block_samples] = {};
                // Member 0 marks its block's time; keyed, it is never silent.
                audio[0] = static_cast<float>(n0 * period0 / 1e6) + 1e-3f;
                if (!c.keyed && n0 % 2 == 0)
                    audio[0] = 0;
                test_mix::feed_push(t.mix->feeds[0], audio, static_cast<int64_t>(n0 * period0));
                n0++;
            }
            while (c.offset_ms + n1 * period1 <= static_cast<double>(now)) {
                float audio[block_samples] = {};
                audio[1] = static_cast<float>((c.offset_ms + n1 * period1) / 1e6);
                test_mix::feed_push(t.mix->feeds[1], audio,
                                    static_cast<int64_t>(c.offset_ms + n1 * period1));
                n1++;
            }
            while (mix_join(t.mix.get(), now, out)) {
                made++;
                if (out[0] > 1e-3f && out[1] > 0) {
                    const double gap = std::fabs((out[0] - 1e-3f) * 1e6 - out[1] * 1e6);
                    worst = std::fmax(worst, gap);
                }
            }
        }
        const std::string what = std::to_string(c.ppm) + " ppm, offset " +
                                 std::to_string(c.offset_ms) + (c.keyed ? ", keyed" : "");
        // The one alignment a block of arrival jitter and the pending slip allow.
        EXPECT_LE(worst, 2 * 125.0 + 2) << what;
        const double expected_slips = std::fabs(c.ppm) * 1e-6 * c.run_s * 8;
        // Each slip is a surplus block dropped or a silent one counted for the
        // slower member (its block then joins the next mix block).
        const uint64_t slipped = t.feeds[0]->slipped.load() + t.feeds[1]->slipped.load() +
                                 t.feeds[0]->silent_blocks.load() +
                                 t.feeds[1]->silent_blocks.load();
        EXPECT_NEAR(static_cast<double>(slipped), expected_slips, 3.0) << what;
        // Every block of the slower member made it into a mix block.
        EXPECT_GE(made, std::min(n0, n1) - 3) << what;
        EXPECT_EQ(t.feeds[0]->dropped.load() + t.feeds[1]->dropped.load(), 0u) << what;
    }
}

// The checks of a [mix NAME]'s channels against config.txt's channels.
TEST(operator_mix_members, names_each_bad_list_on_one_line)
{
    ASSERT_TRUE(test_device_table(2));
    const char* mounts[2][2] = {{"tower", "ground"}, {"approach", "twice"}};
    for (int d = 0; d < 2; d++) {
        device_table[d].channel_count = 2;
        for (int c = 0; c < 2; c++) {
            voice_channel* ch = &device_table[d].channels[c];
            std::snprintf(ch->mountpoint, sizeof ch->mountpoint, "%s", mounts[d][c]);
            std::snprintf(ch->hostname, sizeof ch->hostname, "%s", d == 0 ? "a.example" : "b");
            ch->port = 8000;
        }
    }
    // "twice" is also the mountpoint of a second channel, on the other server.
    device_table[0].channel_count = 3;
    std::snprintf(device_table[0].channels[2].mountpoint, text_field_size, "twice");
    std::snprintf(device_table[0].channels[2].hostname, text_field_size, "a.example");
    device_table[0].channels[2].port = 8000;
    struct members_case {
        const char* mix;
        const char* channels;
        const char* message; // "" when the list is right
        int count = 0;
    };
    const members_case cases[] = {
        {"airport", "tower, ground, approach", "", 3},
        {"airport", " approach ,tower", "", 2},
        {"airport", "tower, tower2",
         "amcast.ini:7: [mix airport] channels: tower2 is no mountpoint of config.txt\n"},
        {"airport", "tower, ground, tower",
         "amcast.ini:7: [mix airport] channels: tower is listed twice\n"},
        {"airport", "tower",
         "amcast.ini:7: [mix airport] channels: a mix needs at least two channels (one alone "
         "has its own mount)\n"},
        {"airport", "tower,,ground",
         "amcast.ini:7: [mix airport] channels: an empty name in the list (A, B, ...: "
         "config.txt's mountpoints)\n"},
        {"airport", "tower, twice",
         "amcast.ini:7: [mix airport] channels: twice is the mountpoint of 2 channels of "
         "config.txt; a mix needs one\n"},
        {"ground", "tower, approach",
         "amcast.ini:7: [mix ground] channels: the mix goes to a.example:8000 (its first "
         "channel's server), where config.txt has a channel on /ground\n"},
        // The same name on another server is no collision.
        {"ground", "approach, tower", "", 2},
    };
    for (const members_case& c : cases) {
        mount_options o = mount_defaults;
        o.is_mix = true;
        std::snprintf(o.mount, sizeof o.mount, "%s", c.mix);
        std::snprintf(o.channels, sizeof o.channels, "%s", c.channels);
        o.channels_line = 7;
        voice_channel* members[mix_max_members];
        int32_t count = 0;
        char message[operator_message_size] = "";
        const bool right = operator_mix_members(&o, members, &count, message);
        EXPECT_EQ(right, c.message[0] == '\0') << c.channels;
        EXPECT_STREQ(message, c.message) << c.channels;
        if (right) {
            EXPECT_EQ(count, c.count) << c.channels;
        }
    }
}

} // namespace
