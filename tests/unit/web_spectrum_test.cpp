// dongle spectrum and the event lines kept for the web page: what a worker
// adds and publishes, what a reader takes, and the ring of the last lines.
#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "monitor/web_spectrum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One transform of 2048 bins, each re = k, im = value.
std::vector<float> transform_of(float value)
{
    std::vector<float> out(2 * fft_size);
    for (int k = 0; k < fft_size; k++) {
        out[2 * k] = static_cast<float>(k % 7);
        out[2 * k + 1] = value;
    }
    return out;
}

struct spectrum_fixture : ::testing::Test {
    device_spectrum* s = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(device_table_allocate(1));
        device_count = 1;
        device_table[0].channel_count = 1;
        device_table[0].bins[0] = 78;
        ASSERT_TRUE(web_spectrum_make());
        s = device_table[0].spectrum;
        ASSERT_NE(s, nullptr);
        spectrum_viewers.store(0);
    }
    void TearDown() override
    {
        spectrum_viewers.store(0);
    }
};

TEST_F(spectrum_fixture, no_page_open_adds_and_publishes_nothing)
{
    std::vector<float> t = transform_of(3.0f);
    for (int h = 0; h < 1000; h++)
        spectrum_hop(s, t.data());
    spectrum_block(s);
    float mean[fft_size];
    EXPECT_EQ(spectrum_read(s, mean), 0u);
    EXPECT_EQ(s->frames, 0);
}

TEST_F(spectrum_fixture, a_block_publishes_the_mean_power_of_every_eighth_hop)
{
    spectrum_viewers.store(1);
    // Hops 8, 16, .. of the block carry value 2, the others 100: the mean
    // is that of the 8th hops alone.
    std::vector<float> taken = transform_of(2.0f), skipped = transform_of(100.0f);
    for (int h = 1; h <= 1000; h++)
        spectrum_hop(s, h % spectrum_hop_step == 0 ? taken.data() : skipped.data());
    EXPECT_EQ(s->frames, 1000 / spectrum_hop_step);
    spectrum_block(s);
    float mean[fft_size];
    ASSERT_EQ(spectrum_read(s, mean), 1u);
    for (int k = 0; k < fft_size; k++) {
        const float re = static_cast<float>(k % 7);
        EXPECT_FLOAT_EQ(mean[k], re * re + 4.0f) << k;
    }
    // The next block starts afresh; a block with no frame publishes nothing.
    EXPECT_EQ(s->frames, 0);
    spectrum_viewers.store(0);
    spectrum_block(s);
    EXPECT_EQ(spectrum_read(s, mean), 1u);
}

// A reader beside a publishing worker takes whole averages only: every
// bin of one it takes is the same block's.
TEST_F(spectrum_fixture, a_reader_never_takes_half_of_one_block_and_half_of_another)
{
    spectrum_viewers.store(1);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int b = 1; b <= 3000; b++) {
            std::vector<float> t(2 * fft_size, 0.0f);
            for (int k = 0; k < fft_size; k++)
                t[2 * k] = static_cast<float>(b);
            s->hop_count = spectrum_hop_step - 1;
            spectrum_hop(s, t.data());
            spectrum_block(s);
        }
        done.store(true);
    });
    int torn = 0, reads = 0;
    float mean[fft_size];
    while (!done.load()) {
        if (spectrum_read(s, mean) == 0)
            continue;
        reads++;
        for (int k = 1; k < fft_size; k++)
            if (mean[k] != mean[0]) {
                torn++;
                break;
            }
    }
    worker.join();
    EXPECT_EQ(torn, 0) << reads;
}

// The dongles whose channels the FFT serves get a record; a SoapySDR device
// and a dongle with every channel on the bank do not.
TEST(web_spectrum, only_devices_that_run_the_transform_get_one)
{
    ASSERT_TRUE(device_table_allocate(3));
    device_count = 3;
    device_table[0].channel_count = 2;
    device_table[0].bins[0] = -1;
    device_table[0].bins[1] = 100;
    device_table[1].channel_count = 1;
    device_table[1].bins[0] = -1;
    device_table[2].channel_count = 1;
    device_table[2].bins[0] = -1;
    device_options soapy{};
    device_table[2].soapy = &soapy;
    ASSERT_TRUE(web_spectrum_make());
    EXPECT_NE(device_table[0].spectrum, nullptr);
    EXPECT_EQ(device_table[1].spectrum, nullptr);
    EXPECT_EQ(device_table[2].spectrum, nullptr);
}

TEST(event_log, keeps_the_last_lines_for_the_page)
{
    event_log_keep_recent();
    event_recent_line lines[event_recent_lines];
    const int before = event_recent(0, lines, event_recent_lines);
    const uint64_t last = before ? lines[before - 1].number : 0;
    for (int i = 0; i < event_recent_lines + 5; i++)
        event_line("line %d", i);
    // The newest event_recent_lines, oldest first, numbered in order.
    ASSERT_EQ(event_recent(0, lines, event_recent_lines), event_recent_lines);
    for (int i = 0; i < event_recent_lines; i++) {
        EXPECT_EQ(lines[i].number, last + 6 + i);
        EXPECT_EQ(std::string(lines[i].text).substr(20), " line " + std::to_string(5 + i));
    }
    // Those after a number, and at most max of them (the newest).
    EXPECT_EQ(event_recent(last + event_recent_lines + 3, lines, event_recent_lines), 2);
    EXPECT_STREQ(lines[1].text + 21, "line 20");
    ASSERT_EQ(event_recent(0, lines, 3), 3);
    EXPECT_STREQ(lines[0].text + 21, "line 18");
}

} // namespace
