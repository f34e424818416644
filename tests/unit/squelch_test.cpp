// squelch and level control: floor, opening, hold, weak-run and level closes, fade, clip guard.
#include <gtest/gtest.h>

#include "core/operator_settings.h"
#include "core/receiver.h"
#include "dsp/squelch.h"
#include "dsp/vector_kernels.h"
#include "vector_paths.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// The clip pass of the path start-up takes on this processor.
const clip_kernel chosen_clip = kernels_of(runnable_paths().front()).clip;

// A channel at the start values, with a constant envelope.
std::unique_ptr<voice_channel> new_channel(float envelope = 0.0f)
{
    auto channel = std::make_unique<voice_channel>();
    channel_reset(channel.get());
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = envelope;
    return channel;
}

// An open channel passing audio, carrier 1000, floor 100.
std::unique_ptr<voice_channel> open_channel(float signal_level)
{
    auto channel = new_channel();
    channel->squelch_hold = -1;
    channel->status_glyph = '*';
    channel->carrier_level = 1000.0f;
    channel->signal_level = signal_level;
    return channel;
}

// The envelope entries 48 .. 1047 of the next block follow the given function of
// the block's step; entries 0 .. 47 are carried.
void next_block(voice_channel* channel, const std::function<float(int)>& newest)
{
    shift_histories(channel, 1048);
    for (int j = 0; j < 1000; j++)
        channel->envelope[48 + j] = newest(j);
}

void expect_fade(const voice_channel* channel, int j)
{
    float expected = channel->output[j];
    for (int m = 1; m <= 47; m++) {
        expected = expected * 0.94f;
        EXPECT_EQ(channel->output[j + m], expected) << "m " << m;
    }
}

} // namespace

TEST(noise_floor, rises_about_0_0063_per_block_in_63_updates)
{
    // Envelope and signal level at 150 stay above the floor and below the
    // opening threshold: every update is f = (f * 0.03 + f * 0.97) + 0.0001.
    auto channel = new_channel(150.0f);
    channel->signal_level = 150.0f;
    float floor = 100.0f;
    for (int block = 0; block < 3; block++) {
        SCOPED_TRACE(block);
        float before = floor;
        for (int update = 0; update < 63; update++)
            floor = (floor * 0.03f + floor * 0.97f) + 0.0001f;
        run_channel_block(channel.get(), chosen_clip);
        EXPECT_EQ(channel->noise_floor, floor);
        EXPECT_NEAR(channel->noise_floor - before, 0.0063, 0.0003);
        EXPECT_EQ(channel->squelch_hold, 1);
        EXPECT_EQ(channel->status_glyph, ' ');
        next_block(channel.get(), [](int) { return 150.0f; });
    }
}

TEST(noise_floor, follows_a_lower_signal_level_on_steps_0_16_to_992_with_the_previous_level)
{
    // A silent channel: the signal level decays from 0.5 by 0.99 per step, and
    // the floor follows it down on steps 0, 16, .., 992, each time with the
    // level the step before left.
    auto channel = new_channel(0.0f);
    float floor = 100.0f, signal = 0.5f;
    for (int j = 0; j < 1000; j++) {
        if (j % 16 == 0)
            floor = (std::min(signal, floor) * 0.03f + floor * 0.97f) + 0.0001f;
        signal = 0.0f * 0.01f + signal * 0.99f;
    }
    run_channel_block(channel.get(), chosen_clip);
    EXPECT_EQ(channel->signal_level, signal);
    EXPECT_EQ(channel->noise_floor, floor);
    EXPECT_LT(channel->noise_floor, 16.0f); // 100 x 0.97^63 = 14.7, plus the levels
}

TEST(squelch, constant_5000_opens_in_the_first_block_stays_open_and_its_audio_tends_to_0)
{
    auto channel = new_channel(5000.0f);
    run_channel_block(channel.get(), chosen_clip);
    EXPECT_EQ(channel->status_glyph, '*');
    EXPECT_LE(channel->squelch_hold, 0);
    for (int block = 1; block < 40; block++) {
        next_block(channel.get(), [](int) { return 5000.0f; });
        run_channel_block(channel.get(), chosen_clip);
        ASSERT_EQ(channel->status_glyph, '*') << block;
        ASSERT_EQ(channel->squelch_hold, -1) << block;
    }
    for (int n = 0; n < 1000; n++)
        ASSERT_LT(std::fabs(channel->output[n]), 1e-3f) << n;
    EXPECT_NEAR(channel->carrier_level, 5000.0f, 5.0f);
}

TEST(squelch, constant_50_never_opens_and_writes_only_zeros)
{
    auto channel = new_channel(50.0f);
    for (int block = 0; block < 80; block++) {
        if (block > 0)
            next_block(channel.get(), [](int) { return 50.0f; });
        run_channel_block(channel.get(), chosen_clip);
        ASSERT_EQ(channel->status_glyph, ' ') << block;
        ASSERT_GT(channel->squelch_hold, 0) << block;
        for (int n = 48; n < 1048; n++)
            ASSERT_EQ(channel->output[n], 0.0f) << block << " " << n;
    }
    // Settles where 0.03 (f - 50) = 0.0001: f = 50.0033.
    EXPECT_NEAR(channel->noise_floor, 50.0033f, 0.001f);
}

TEST(squelch, opening_holds_95_zero_samples_then_audio_comes_from_envelope_j_plus_95)
{
    // squelch_hold 11 reaches 1 in step 9, where the signal level is far above
    // 3 x floor: it opens in step 9; the first audio is step 104.
    auto channel = new_channel();
    channel->squelch_hold = 11;
    channel->signal_level = 1000.0f;
    channel->carrier_level = 0.5f;
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = 1000.0f + static_cast<float>(n);
    const int j = 9;
    run_channel_block(channel.get(), chosen_clip);

    // The carrier as the formulas move it: priming on envelope[9 .. 56], then
    // tracking on the newest samples envelope[48 + 10 .. 48 + 104].
    float carrier = 0.5f;
    for (int n = j; n < j + 48; n++)
        carrier = carrier * 0.98f + channel->envelope[n] * 0.02f;
    for (int step = j + 1; step <= j + 95; step++)
        carrier = carrier * 0.995f + channel->envelope[48 + step] * 0.005f;

    for (int step = 0; step < j + 95; step++)
        EXPECT_EQ(channel->output[48 + step], 0.0f) << step;
    float first = (channel->envelope[j + 95] - carrier) / (carrier * 2.5f);
    EXPECT_EQ(channel->output[48 + j + 95], first);
    EXPECT_NE(first, 0.0f);
    EXPECT_EQ(channel->status_glyph, '*');
    EXPECT_EQ(channel->squelch_hold, -1);
    EXPECT_EQ(channel->weak_count, 0);
}

TEST(squelch, weak_run_closes_after_36_fades_47_samples_and_reopens_95_steps_later)
{
    // Open from the start; the newest samples of steps 20 .. 55 are weak, so the
    // 36th of them (step 55) closes; strong again after it, the squelch reopens
    // in step 150 and passes audio from step 245.
    auto channel = open_channel(1000.0f);
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = (n >= 68 && n < 104) ? 100.0f : 1000.0f + (n % 7) * 10.0f;
    run_channel_block(channel.get(), chosen_clip);
    const int j = 55;
    EXPECT_NE(channel->output[j], 0.0f); // audio of step 7
    expect_fade(channel.get(), j);
    EXPECT_EQ(channel->output[48 + j], 0.0f);
    for (int step = j; step < 245; step++)
        EXPECT_EQ(channel->output[48 + step], 0.0f) << step;
    EXPECT_NE(channel->output[48 + 245], 0.0f);
    EXPECT_EQ(channel->status_glyph, '*');
    // Neither the close nor the reopening reset the count: strong samples did.
    EXPECT_EQ(channel->weak_count, 0);
}

TEST(squelch, weak_run_closes_during_the_open_hold_without_a_level_test)
{
    // Signal level 100 would close at once on the level test if the hold were
    // over; held at -90, only the weak run of 36 (step 35) closes. The fade of
    // the carried 0.5 marks the step.
    auto channel = open_channel(100.0f);
    channel->squelch_hold = -90;
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = 100.0f;
    run_channel_block(channel.get(), chosen_clip);
    const int j = 35;
    EXPECT_EQ(channel->output[j], 0.5f);
    expect_fade(channel.get(), j);
    EXPECT_EQ(channel->output[48 + j], 0.0f);
    EXPECT_EQ(channel->status_glyph, ' ');
    EXPECT_EQ(channel->weak_count, 36);
}

TEST(squelch, level_close_in_step_0_rewrites_the_carried_entries_1_to_47)
{
    // 2.4 x 100 > 100: closes in step 0; an envelope of 200 never reopens it.
    auto channel = open_channel(100.0f);
    channel->output[0] = 0.6f;
    for (int i = 1; i < 48; i++)
        channel->output[i] = 0.3f;
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = 200.0f;
    run_channel_block(channel.get(), chosen_clip);
    EXPECT_EQ(channel->output[0], 0.6f);
    expect_fade(channel.get(), 0);
    EXPECT_NEAR(channel->output[47], 0.6f * 0.055f, 0.001f);
    EXPECT_EQ(channel->output[48], 0.0f);
    EXPECT_EQ(channel->status_glyph, ' ');
    EXPECT_EQ(channel->squelch_hold, 1); // 96 in step 0, then down to 1
}

TEST(squelch, weak_count_is_compared_for_equality_so_36_becomes_37_and_no_weak_close_follows)
{
    const struct {
        const char* what;
        int32_t weak_count, expected;
    } cases[] = {
        // Opens in step 0; steps 1 .. 999 are weak: 36 + 999, still open.
        {"after a weak-run close", 36, 36 + 999},
        // A count that has run to the top stays there rather than wrapping.
        {"at the top of its range", INT32_MAX, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto channel = new_channel(100.0f);
        channel->signal_level = 1e7f; // opens in step 0, level test never fires
        channel->weak_count = c.weak_count;
        run_channel_block(channel.get(), chosen_clip);
        EXPECT_EQ(channel->weak_count, c.expected);
        EXPECT_EQ(channel->squelch_hold, -1);
        EXPECT_EQ(channel->status_glyph, '*');
    }
}

TEST(clip_guard, values_beyond_0_8_are_scaled_by_0_85_and_raise_the_carrier_by_1_15)
{
    // Step 0 releases envelope[0] against carrier 1000: v = (e - 1000) / 2500.
    // The newest samples of steps 0 and 1 are weak, so only the guard can change
    // the carrier, which step 1 then shows through envelope[1] = 2875. Strong
    // samples after them keep the weak run (and its fade) away.
    const struct {
        float envelope0, nominal_v;
        bool guarded;
    } cases[] = {
        {3250.0f, 0.9f, true},
        {3000.0f, 0.8f, false},
        {-1000.0f, -0.8f, false},
        {-1250.0f, -0.9f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nominal_v);
        auto channel = open_channel(1e6f);
        for (int n = 50; n < 1048; n++)
            channel->envelope[n] = 1000.0f;
        channel->envelope[0] = c.envelope0;
        channel->envelope[1] = 2875.0f;
        run_channel_block(channel.get(), chosen_clip);
        float v = (c.envelope0 - 1000.0f) / (1000.0f * 2.5f);
        EXPECT_EQ(v, c.nominal_v);
        EXPECT_EQ(channel->output[48], c.guarded ? v * 0.85f : v);
        float carrier = c.guarded ? 1000.0f * 1.15f : 1000.0f;
        EXPECT_EQ(channel->output[49], (2875.0f - carrier) / (carrier * 2.5f));
    }
}

TEST(clip_pass, every_path_is_identical_and_caps_at_4_5_floor)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(0.0f, 900.0f);
    auto channel = new_channel();
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = value(random);
    channel->envelope[7] = 450.0f; // exactly at the limit
    channel->noise_floor = 100.0f;
    static float clipped[2048];
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path);
        // Unaligned on purpose: the pass needs no alignment.
        clipped[1048 + 1] = -1.0f;
        kernels_of(path).clip(channel->envelope, clipped + 1, 450.0f);
        for (int n = 0; n < 1048; n++)
            ASSERT_EQ(clipped[1 + n], std::min(channel->envelope[n], 450.0f)) << n;
        EXPECT_EQ(clipped[1048 + 1], -1.0f); // nothing past the block
    }

    // Whole blocks agree bit for bit on every path this processor runs.
    const std::vector<cpu_path> paths = runnable_paths();
    if (paths.size() < 2)
        GTEST_SKIP() << "this processor runs one path";
    for (size_t p = 1; p < paths.size(); p++) {
        SCOPED_TRACE(paths[p]);
        auto first = new_channel(), other = new_channel();
        std::memcpy(first->envelope, channel->envelope, sizeof first->envelope);
        std::memcpy(other->envelope, channel->envelope, sizeof other->envelope);
        for (int block = 0; block < 5; block++) {
            SCOPED_TRACE(block);
            run_channel_block(first.get(), kernels_of(paths[0]).clip);
            run_channel_block(other.get(), kernels_of(paths[p]).clip);
            EXPECT_EQ(std::memcmp(first->output, other->output, 1048 * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(first->clipped, other->clipped, 1048 * sizeof(float)), 0);
            EXPECT_EQ(first->noise_floor, other->noise_floor);
            EXPECT_EQ(first->signal_level, other->signal_level);
            EXPECT_EQ(first->carrier_level, other->carrier_level);
            EXPECT_EQ(first->squelch_hold, other->squelch_hold);
            next_block(first.get(), [&](int) { return value(random); });
            next_block(other.get(), [&](int j) { return first->envelope[48 + j]; });
        }
    }
}

TEST(block, the_start_values_0_5_reach_the_first_block_and_the_shift_carries_48_samples)
{
    auto channel = new_channel(5000.0f);
    for (int n = 0; n < 1048; n++)
        channel->envelope[n] = 5000.0f + static_cast<float>(n);
    run_channel_block(channel.get(), chosen_clip);
    // What the stream takes now: entries 0 .. 47 still hold the start values.
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(channel->output[i], 0.5f) << i;
    float carried_output[48], carried_envelope[48];
    std::memcpy(carried_output, channel->output + 1000, sizeof carried_output);
    std::memcpy(carried_envelope, channel->envelope + 1000, sizeof carried_envelope);
    shift_histories(channel.get(), 1048);
    EXPECT_EQ(std::memcmp(channel->output, carried_output, sizeof carried_output), 0);
    EXPECT_EQ(std::memcmp(channel->envelope, carried_envelope, sizeof carried_envelope), 0);
    EXPECT_EQ(channel->envelope[0], 6000.0f);
}

namespace {

// The options of a mount with a squelch level, its factor as amcast.ini's
// reader makes it.
mount_options squelch_options(double decibels)
{
    mount_options o = mount_defaults;
    o.squelch_db = static_cast<float>(decibels);
    o.squelch_scale = static_cast<float>(std::pow(10.0, decibels / 20.0));
    o.squelch_line = 1;
    return o;
}

} // namespace

TEST(squelch_level, raises_or_lowers_the_opening_closing_and_clip_factors_of_the_floor)
{
    // A noise floor settled at 100 by a block of envelope 100, then a carrier
    // keyed at carrier_db above it for four blocks. 0 dB opens above 3 x the
    // floor (9.5 dB); +10 dB above 9.5 x (19.5 dB); -3 dB above 2.1 x (6.5 dB).
    const struct {
        double level_db, carrier_db;
        bool opens;
    } cases[] = {
        {0, 12, true},   {10, 12, false}, {10, 26, true}, // +10 dB: clipped at 14.2 x
        {0, 8, false},   {-3, 8, true},   {-3, 12, true}, // -3 dB: clipped at 3.2 x
        {30, 26, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level_db << " dB, carrier " << c.carrier_db << " dB");
        const mount_options options = squelch_options(c.level_db);
        const float scale = options.squelch_scale;
        auto channel = new_channel(100.0f);
        channel->options = &options;
        channel->signal_level = 100.0f;
        run_channel_block(channel.get(), chosen_clip);
        ASSERT_EQ(channel->status_glyph, ' ');
        const float carrier = static_cast<float>(100.0 * std::pow(10.0, c.carrier_db / 20.0));
        for (int block = 0; block < 4; block++) {
            next_block(channel.get(), [&](int) { return carrier; });
            const float floor = channel->noise_floor;
            run_channel_block(channel.get(), chosen_clip);
            // The clip limit is 4.5 x the floor of the block's start, times the factor.
            EXPECT_EQ(channel->clipped[48 + 999], std::min(carrier, 4.5f * scale * floor));
        }
        EXPECT_EQ(channel->status_glyph, c.opens ? '*' : ' ');
        EXPECT_NEAR(channel->noise_floor, 100.0f, 0.5f);
    }

    // Open on a carrier of 500 (floor 100): 0 dB keeps it open, +10 dB closes
    // it on the level (7.6 x the floor) as soon as the hold is over.
    for (const double level_db : {0.0, 10.0}) {
        SCOPED_TRACE(level_db);
        const mount_options options = squelch_options(level_db);
        auto channel = open_channel(500.0f);
        channel->options = &options;
        channel->carrier_level = 500.0f;
        for (int n = 0; n < 1048; n++)
            channel->envelope[n] = 500.0f;
        channel->weak_count = -1000000; // no weak-run close within the block
        run_channel_block(channel.get(), chosen_clip);
        EXPECT_EQ(channel->status_glyph, level_db == 0.0 ? '*' : ' ');
    }
}

TEST(squelch_level, of_0_db_gives_the_same_bits_as_a_channel_without_options)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(0.0f, 900.0f);
    const mount_options zero = squelch_options(0.0);
    ASSERT_EQ(zero.squelch_scale, 1.0f);
    auto plain = new_channel(), levelled = new_channel(), defaults = new_channel();
    levelled->options = &zero;
    defaults->options = &mount_defaults;
    for (int block = 0; block < 8; block++) {
        SCOPED_TRACE(block);
        std::vector<float> newest(1048);
        for (float& v : newest)
            v = value(random) * (block % 2 ? 0.2f : 6.0f); // a carrier keyed on and off
        for (voice_channel* channel : {plain.get(), levelled.get(), defaults.get()}) {
            if (block == 0)
                std::copy(newest.begin(), newest.end(), channel->envelope);
            else
                next_block(channel, [&](int j) { return newest[j]; });
            run_channel_block(channel, chosen_clip);
        }
        // The squelch opens in the even blocks and closes in the odd ones.
        EXPECT_EQ(plain->status_glyph, block % 2 ? ' ' : '*');
        for (const voice_channel* other : {levelled.get(), defaults.get()}) {
            EXPECT_EQ(std::memcmp(plain->output, other->output, 1048 * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(plain->clipped, other->clipped, 1048 * sizeof(float)), 0);
            EXPECT_EQ(plain->noise_floor, other->noise_floor);
            EXPECT_EQ(plain->signal_level, other->signal_level);
            EXPECT_EQ(plain->carrier_level, other->carrier_level);
            EXPECT_EQ(plain->squelch_hold, other->squelch_hold);
            EXPECT_EQ(plain->weak_count, other->weak_count);
        }
    }
}
