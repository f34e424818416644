// status screen bytes: the exact bytes of the frame, the row positioning and
// the cells, written by this process with standard output sent to a file.
#include <gtest/gtest.h>

#include "console/status_screen.h"
#include "core/receiver.h"
#include "device_table.h"
#include "process.h"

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

} // namespace
