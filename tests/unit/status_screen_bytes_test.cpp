// status screen bytes: the exact bytes of the frame, the row positioning and
// the cells, written by this process with standard output sent to a file.
#include <gtest/gtest.h>

#include "console/status_screen.h"
#include "console/terminal.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "device_table.h"
#include "loop/demod_loop.h"
#include "process.h"

#include <cfloat>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- helpers

const std::string clear_screen = "\x1b[2J\x1b[H";

// The terminal's cursor move to column 0 of a 0-based row.
std::string move_to_row(int row)
{
    return "\x1b[" + std::to_string(row + 1) + ";1H";
}

const std::string top_line(79, ' ');
const std::string separator(79, '-');

struct captured {
    std::string flushed; // what reached standard output before anyone else flushed it
    std::string all;     // after a final flush
};

// Runs draw with standard output sent to a file.
captured capture_stdout(const std::function<void()>& draw)
{
    std::fflush(stdout);
    std::string dir = make_temp_dir("status-screen");
    std::string path = dir + "/stdout";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    draw();
    captured result;
    result.flushed = read_file(path);
    std::fflush(stdout);
    result.all = read_file(path);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return result;
}

// The first devices of device_table, holding those channel frequencies.
void make_devices(const std::vector<std::vector<int32_t>>& frequencies)
{
    ASSERT_TRUE(test_device_table(static_cast<int32_t>(frequencies.size())));
    for (size_t d = 0; d < frequencies.size(); d++) {
        device_table[d].channel_count = static_cast<int32_t>(frequencies[d].size());
        for (size_t c = 0; c < frequencies[d].size(); c++)
            device_table[d].channels[c].frequency = frequencies[d][c];
    }
}

// Any non-null stream: the screen only asks whether there is one.
shout* some_stream()
{
    static char stand_in;
    return reinterpret_cast<shout*>(&stand_in);
}

class status_screen : public ::testing::Test {
protected:
    void SetUp() override
    {
        quiet_mode = 0;
    }
};

// ---------------------------------------------------------------- frame bytes

struct frame_case {
    const char* what;
    std::vector<std::vector<int32_t>> frequencies;
    std::string expected;
};

TEST_F(status_screen, frame_is_top_line_headers_and_separators_between_devices)
{
    const frame_case cases[] = {
        {"one device, two channels",
         {{120100000, 120200000}},
         clear_screen + move_to_row(0) + top_line + move_to_row(1) + " 120.100  " + " 120.200  "},
        {"two devices: separator on row 16, second header on row 18, none after the last",
         {{120100000, 120200000}, {130000000}},
         clear_screen + move_to_row(0) + top_line + move_to_row(1) + " 120.100  " + " 120.200  " +
             move_to_row(16) + separator + move_to_row(18) + " 130.000  "},
        {"three devices: bands of 17 rows",
         {{118000000}, {136975000}, {121500000, 121550000}},
         clear_screen + move_to_row(0) + top_line + move_to_row(1) + " 118.000  " +
             move_to_row(16) + separator + move_to_row(18) + " 136.975  " + move_to_row(33) +
             separator + move_to_row(35) + " 121.500   121.550  "},
        {"a device without channels gets an empty header row",
         {{}, {130000000}},
         clear_screen + move_to_row(0) + top_line + move_to_row(1) + move_to_row(16) + separator +
             move_to_row(18) + " 130.000  "},
        {"1000 MHz and above print 8 characters and push the next header right",
         {{1000000000, 120000000, 1090500000}},
         clear_screen + move_to_row(0) + top_line + move_to_row(1) + " 1000.000  " + " 120.000  " +
             " 1090.500  "},
        {"eight channels fill 80 columns",
         {{120000000, 120025000, 120050000, 120075000, 120100000, 120125000, 120150000, 120175000}},
         clear_screen + move_to_row(0) + top_line + move_to_row(1) + " 120.000  " + " 120.025  " +
             " 120.050  " + " 120.075  " + " 120.100  " + " 120.125  " + " 120.150  " +
             " 120.175  "},
    };
    for (const auto& c : cases) {
        make_devices(c.frequencies);
        captured out = capture_stdout([] { draw_status_frame(); });
        // The frame has no line end: it must be flushed by the drawing itself.
        EXPECT_EQ(out.flushed, c.expected) << c.what;
        EXPECT_EQ(out.all, c.expected) << c.what;
    }
}

// ---------------------------------------------------------------- positioning

struct row_case {
    int device, display_row;
    std::string expected;
};

TEST_F(status_screen, status_row_is_17_per_device_plus_3_plus_display_row_in_16_bits)
{
    const row_case cases[] = {
        {0, 0, move_to_row(3)},
        {0, 11, move_to_row(14)},
        {1, 0, move_to_row(20)},
        {1, 11, move_to_row(31)},
        {2, 5, move_to_row(42)},
        {1927, 4, move_to_row(32766)},
        {1927, 5, move_to_row(32767)}, // the largest 16-bit row
        {1927, 6, ""},                 // 32768 wraps to -32768: no console has that row
    };
    for (const auto& c : cases) {
        captured out = capture_stdout([&] {
            status_row row;
            status_row_begin(&row, c.device, c.display_row);
            status_row_write(&row);
        });
        EXPECT_EQ(out.all, c.expected) << c.device << " " << c.display_row;
    }
}

// ---------------------------------------------------------------- cells

struct cell_case {
    float signal_level, noise_floor;
    bool has_stream;
    char status_glyph;
    const char* expected;
};

TEST_F(status_screen, cell_is_levels_and_glyph_or_x_without_stream)
{
    const cell_case cases[] = {
        {0.5f, 100.0f, false, ' ', "   0/100X "},   // start values, no server yet
        {12.4f, 3.6f, true, ' ', "  12/  4  "},     // squelch closed
        {4321.0f, 87.0f, true, '*', "4321/ 87* "},  // squelch open
        {4321.0f, 87.0f, false, '*', "4321/ 87X "}, // open, but the stream is down
        {9999.4f, 999.4f, true, ' ', "9999/999  "}, // widest ordinary cell
        {9999.5f, 20.0f, true, '*', "10000/ 20* "}, // signal widens the cell
        {25.0f, 999.5f, false, ' ', "  25/1000X "}, // floor widens the cell
        {123456.0f, 1500.0f, true, ' ', "123456/1500  "},
    };
    make_devices({{120100000}});
    voice_channel* channel = &device_table[0].channels[0];
    for (const auto& c : cases) {
        channel->signal_level = c.signal_level;
        channel->noise_floor = c.noise_floor;
        channel->status_glyph = c.status_glyph;
        channel->stream.store(c.has_stream ? some_stream() : nullptr);
        captured out = capture_stdout([&] {
            status_row row;
            status_row_begin(&row, 1927, 6); // a row beyond 16 bits: no move
            status_row_add_cell(&row, channel);
            status_row_write(&row);
        });
        // Flushed by the row itself, so that it shows at once.
        EXPECT_EQ(out.flushed, c.expected) << c.signal_level << " " << c.noise_floor;
    }
    // A channel of stream = no has never a stream, and shows its squelch.
    mount_options no_stream = mount_defaults;
    no_stream.stream = false;
    channel->options = &no_stream;
    channel->stream.store(nullptr);
    channel->signal_level = 4321.0f;
    channel->noise_floor = 87.0f;
    for (char glyph : {'*', ' '}) {
        channel->status_glyph = glyph;
        captured out = capture_stdout([&] {
            status_row row;
            status_row_begin(&row, 1927, 6);
            status_row_add_cell(&row, channel);
            status_row_write(&row);
        });
        EXPECT_EQ(out.flushed, std::string("4321/ 87") + glyph + " ");
    }
    // While its dongle is lost it shows "X", as a streaming channel does.
    device_table[0].lost.store(1);
    channel->status_glyph = '*';
    captured lost_out = capture_stdout([&] {
        status_row row;
        status_row_begin(&row, 0, 6);
        status_row_add_cell(&row, channel);
        status_row_write(&row);
    });
    EXPECT_NE(lost_out.flushed.find("4321/ 87X "), std::string::npos) << lost_out.flushed;
    device_table[0].lost.store(0);
    channel->options = nullptr;
}

TEST_F(status_screen, cells_of_a_block_follow_each_other_along_the_row)
{
    make_devices({{120100000, 120200000, 120300000}, {130000000}});
    voice_channel* ch = device_table[0].channels;
    ch[0].signal_level = 10000.0f; // widens the first cell: the others move right
    ch[0].noise_floor = 5.0f;
    ch[0].status_glyph = '*';
    ch[0].stream.store(some_stream());
    ch[1].signal_level = 7.0f;
    ch[1].noise_floor = 6.0f;
    ch[1].status_glyph = ' ';
    ch[1].stream.store(some_stream());
    ch[2].signal_level = 0.5f;
    ch[2].noise_floor = 100.0f;
    ch[2].status_glyph = ' ';
    captured out = capture_stdout([&] {
        status_row row;
        status_row_begin(&row, 0, 7);
        for (int c = 0; c < device_table[0].channel_count; c++)
            status_row_add_cell(&row, &ch[c]);
        status_row_write(&row);
    });
    EXPECT_EQ(out.flushed, move_to_row(10) + "10000/  5* " + "   7/  6  " + "   0/100X ");
}

TEST_F(status_screen, quiet_mode_clears_moves_and_prints_nothing)
{
    make_devices({{120100000, 120200000}, {}, {130000000}});
    quiet_mode = 1;
    captured out = capture_stdout([] {
        draw_status_frame();
        for (int d = 0; d < device_count; d++) {
            status_row row;
            status_row_begin(&row, d, 0);
            for (int c = 0; c < device_table[d].channel_count; c++)
                status_row_add_cell(&row, &device_table[d].channels[c]);
            status_row_write(&row);
        }
    });
    EXPECT_EQ(out.all, "");
}

// ---------------------------------------------------------------- bands of more than eight
// channels

// The screen stacks a band of 17 rows per eight channels of a device, at
// least one per device, band after band in device order. A case gives the
// devices' channel counts and, worked out by hand from that rule, the band
// each device starts at, then the screen's total of bands.
struct band_case {
    const char* what;
    std::vector<int> channel_counts;
    std::vector<int> first_bands; // per device, then the total
};

const band_case band_cases[] = {
    {"8, 20 and 3 channels: the 20 in bands 1 to 3", {8, 20, 3}, {0, 1, 4, 5}},
    {"9 channels: a second band of one channel", {9}, {0, 2}},
    {"32 channels and none: four full bands, then an empty one", {32, 0}, {0, 4, 5}},
    {"16, 17, 1 and 24 channels", {16, 17, 1, 24}, {0, 2, 5, 6, 9}},
    {"eight or fewer channels: one band each, as ever", {1, 8, 0}, {0, 1, 2, 3}},
};

// Channel c of device d: 118 MHz + 2 MHz d + 25 kHz c; signal level 100 + c,
// noise floor 7; with a stream and the squelch open, with a stream and the
// squelch closed, or without a stream, by c mod 3.
std::string header_text(int d, int c)
{
    std::string khz = std::to_string(25 * c);
    return " " + std::to_string(118 + 2 * d) + "." + std::string(3 - khz.size(), '0') + khz + "  ";
}

std::string cell_text(int c, bool lost)
{
    const char glyph = lost || c % 3 == 2 ? 'X' : c % 3 == 0 ? '*' : ' ';
    return " " + std::to_string(100 + c) + "/  7" + glyph + " ";
}

// The frame of a case: the top line; each band's header with its channels
// 8k .. 8k + 7 on row 17b + 1; a separator on row 17b + 16 after every band
// but the screen's last.
std::string expected_frame(const band_case& c)
{
    std::string out = clear_screen + move_to_row(0) + top_line;
    const int total = c.first_bands.back();
    for (size_t d = 0; d < c.channel_counts.size(); d++)
        for (int b = c.first_bands[d]; b < c.first_bands[d + 1]; b++) {
            out += move_to_row(17 * b + 1);
            const int k = b - c.first_bands[d];
            for (int ch = 8 * k; ch < c.channel_counts[d] && ch < 8 * k + 8; ch++)
                out += header_text(static_cast<int>(d), ch);
            if (b + 1 < total)
                out += move_to_row(17 * b + 16) + separator;
        }
    return out;
}

// A block's row of device d: for each of its bands, the move to status row
// display_row of that band (row 17b + 3 + display_row), then the band's cells.
std::string expected_row(const band_case& c, int d, int display_row, bool lost)
{
    std::string out;
    for (int b = c.first_bands[d]; b < c.first_bands[d + 1]; b++) {
        out += move_to_row(17 * b + 3 + display_row);
        const int k = b - c.first_bands[d];
        for (int ch = 8 * k; ch < c.channel_counts[d] && ch < 8 * k + 8; ch++)
            out += cell_text(ch, lost);
    }
    return out;
}

class status_screen_bands : public status_screen {
protected:
    // Devices of these channel counts, their channels set as cell_text says;
    // a device of more than eight takes a block of max_device_channels
    // records, made once per device of the table.
    void make_band_devices(const std::vector<int>& counts)
    {
        static voice_channel* blocks[test_devices_most] = {};
        ASSERT_TRUE(test_device_table(static_cast<int32_t>(counts.size())));
        for (size_t d = 0; d < counts.size(); d++) {
            tuner_device* device = &device_table[d];
            device->channels = device->own_channels;
            if (counts[d] > max_channels) {
                if (!blocks[d]) {
                    ASSERT_TRUE(device_channels_allocate(device, max_device_channels));
                    blocks[d] = device->channels;
                }
                device->channels = blocks[d];
            }
            device->channel_count = counts[d];
            for (int c = 0; c < counts[d]; c++) {
                voice_channel* channel = &device->channels[c];
                channel->frequency = 1000 * (118000 + 2000 * static_cast<int>(d) + 25 * c);
                channel->signal_level = static_cast<float>(100 + c);
                channel->noise_floor = 7.0f;
                channel->status_glyph = c % 3 == 0 ? '*' : ' ';
                channel->stream.store(c % 3 == 2 ? nullptr : some_stream());
            }
        }
    }

    // A later suite of this process finds devices of own channels and the
    // screen of one band per device again.
    void TearDown() override
    {
        for (int d = 0; d < test_devices_most; d++)
            device_table[d].channels = device_table[d].own_channels;
        make_devices({{120000000}});
        capture_stdout([] { draw_status_frame(); });
    }
};

// The row of a block of device d, as block_handoff builds it.
std::string block_row(int d, int display_row)
{
    return capture_stdout([&] {
               status_row row;
               status_row_begin(&row, d, display_row);
               for (int c = 0; c < device_table[d].channel_count; c++)
                   status_row_add_cell(&row, &device_table[d].channels[c]);
               EXPECT_TRUE(status_row_write(&row));
           })
        .flushed;
}

TEST_F(status_screen_bands, frame_rows_and_stop_move_follow_the_bands)
{
    for (const auto& c : band_cases) {
        make_band_devices(c.channel_counts);
        captured frame = capture_stdout([] { draw_status_frame(); });
        EXPECT_EQ(frame.flushed, expected_frame(c)) << c.what;

        for (int d = 0; d < device_count; d++)
            for (int display_row : {0, 5, 11})
                EXPECT_EQ(block_row(d, display_row), expected_row(c, d, display_row, false))
                    << c.what << ": device " << d << ", status row " << display_row;

        // A lost dongle's streams are closed: every cell shows X, at the
        // row of its next block.
        for (int d = 0; d < device_count; d++) {
            tuner_device* device = &device_table[d];
            for (int ch = 0; ch < device->channel_count; ch++)
                device->channels[ch].stream.store(nullptr);
            device->display_row = 9;
            device->lost_seen = 0;
            captured lost = capture_stdout([&] { lost_device_handoff(device, d); });
            EXPECT_EQ(lost.flushed, expected_row(c, d, 9, true)) << c.what << ": device " << d;
            EXPECT_EQ(device->lost_seen, 1) << c.what << ": device " << d;
        }

        // The stop signals' move: column 0 of the row below the last band.
        struct sigaction saved_int, saved_term;
        sigaction(SIGINT, nullptr, &saved_int);
        sigaction(SIGTERM, nullptr, &saved_term);
        arm_stop_signals();
        captured stop = capture_stdout([] { terminal_write_prepared_move(); });
        sigaction(SIGINT, &saved_int, nullptr);
        sigaction(SIGTERM, &saved_term, nullptr);
        EXPECT_EQ(stop.flushed, move_to_row(17 * c.first_bands.back())) << c.what;
    }
}

TEST_F(status_screen_bands, a_band_past_16_bits_gets_no_move_and_its_cells_follow)
{
    // With one band per device, device 1926's bands are 1926, 1927, 1928:
    // status row 5 of them is 32750, 32767 and 32784, past 16 bits.
    make_band_devices({20});
    device_table[0].channel_count = 1; // the frame of one band per device
    capture_stdout([] { draw_status_frame(); });
    std::string expected = move_to_row(32750);
    for (int c = 0; c < 20; c++)
        expected += (c == 8 ? move_to_row(32767) : "") + cell_text(c, false);
    captured out = capture_stdout([] {
        status_row row;
        status_row_begin(&row, 1926, 5);
        for (int c = 0; c < 20; c++)
            status_row_add_cell(&row, &device_table[0].channels[c]);
        status_row_write(&row);
    });
    EXPECT_EQ(out.flushed, expected);
}

TEST_F(status_screen_bands, widest_row_of_32_channels_fits_whole)
{
    // Four moves of five digits (bands 1903 .. 1906, status row 11: rows
    // 32365 .. 32416) and 32 cells of the widest floats.
    make_band_devices({32});
    for (int c = 0; c < 32; c++) {
        device_table[0].channels[c].signal_level = -FLT_MAX;
        device_table[0].channels[c].noise_floor = -FLT_MAX;
        device_table[0].channels[c].stream.store(nullptr);
    }
    device_count = 1;
    device_table[0].channel_count = 1; // the frame of one band per device
    capture_stdout([] { draw_status_frame(); });
    const std::string widest = "-340282346638528859811704183484516925440/"
                               "-340282346638528859811704183484516925440X ";
    std::string expected;
    for (int b = 0; b < 4; b++) {
        expected += move_to_row(17 * (1903 + b) + 14);
        for (int c = 0; c < 8; c++)
            expected += widest;
    }
    status_row row;
    captured out = capture_stdout([&] {
        status_row_begin(&row, 1903, 11);
        for (int c = 0; c < 32; c++)
            status_row_add_cell(&row, &device_table[0].channels[c]);
        status_row_write(&row);
    });
    EXPECT_EQ(out.flushed, expected);
    EXPECT_EQ(row.length, status_row_size - 1); // the room is all taken but the terminator's
}

TEST_F(status_screen_bands, a_row_begun_while_rows_are_held_is_never_written)
{
    // The band table is made by the frame: a row begun before it would go
    // by the table of before.
    const band_case& c = band_cases[0];
    make_band_devices(c.channel_counts);
    status_rows_hold();
    status_row row;
    captured out = capture_stdout([&] {
        status_row_begin(&row, 1, 0);
        for (int ch = 0; ch < device_table[1].channel_count; ch++)
            status_row_add_cell(&row, &device_table[1].channels[ch]);
        draw_status_frame();
        EXPECT_FALSE(status_row_write(&row));
    });
    EXPECT_EQ(out.all, expected_frame(c));
    EXPECT_EQ(block_row(1, 0), expected_row(c, 1, 0, false));
}

} // namespace
