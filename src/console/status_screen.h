// status screen: frequency headers and per-block level cells of every channel.
//
// The frame is drawn once by start-up, on the main thread, after every device
// thread has started; then the block hand-off of each device (on the
// demodulation worker that serves it) writes one row of cells per block: it
// builds the row (the cursor move, then every channel's cell) in a
// status_row and writes it whole, with one flush of standard output under
// its lock, so rows of several workers never mix and the screen is the same
// whatever the number of workers. Every call does nothing when quiet_mode is
// set, so the start-up messages stay on the console.
//
// Layout, 0-based (column, row), every position at column 0. Device d owns the
// 17 rows 17d .. 17d + 16:
//   17d            empty; for device 0 the top line of 79 spaces
//   17d + 1        header: " %7.3f  " per channel, frequency in MHz
//   17d + 3 .. 14  status rows 0..11: "%4.0f/%3.0f%c " per channel per block,
//                  signal_level / noise_floor, then status_glyph while the
//                  channel has a stream and "X" while it has none
//   17d + 16       79 "-", not drawn after the last device
// Cells are 10 characters wide at ordinary values (channel k at column 10k);
// a frequency of 1000 MHz or more, a signal level of 9999.5 or more or a noise
// floor of 999.5 or more widens its cell and pushes the rest of the row right.
// Rows are sums of 16-bit signed values. The console's size is never asked
// for; everything is written to standard output, terminal or not.
#pragma once

struct voice_channel;

constexpr int status_rows = 12; // rows of cells per device; display_row cycles 0 .. 11

// One row of one device's cells, built by the thread of its block hand-off.
// Far above eight cells of the widest values a float prints.
constexpr int status_row_size = 1024;
struct status_row {
    char text[status_row_size];
    int length;
};

// Clears the screen and draws the top line, every device's header row and the
// separators between devices, then flushes standard output; rows held back
// are written from then on.
void draw_status_frame();

// Starts row with the cursor move to column 0 of status row display_row
// (0..11) of device (its place in device_table): row 17 * device + 3 +
// display_row (no move when that leaves 16 bits).
void status_row_begin(status_row* row, int device, int display_row);

// Adds the channel's status cell to row. Reads stream with acquire order;
// does not touch it otherwise.
void status_row_add_cell(status_row* row, const voice_channel* channel);

// Writes row to standard output and flushes it, both under standard output's
// lock, so that the row reaches the terminal whole, and returns true. Writes
// nothing and returns false while rows are held back (status_rows_hold, until
// draw_status_frame) and once a stop signal has begun to move the cursor
// below the bands.
bool status_row_write(const status_row* row);

// Holds every row back until draw_status_frame: start-up calls it before the
// workers start, so that no block's row lands among its messages.
void status_rows_hold();

// Arms SIGINT and SIGTERM, each unless it was ignored when the process
// started, so that a signal that ends the process while the screen is shown
// first puts the cursor at column 0 of the row below the last device's band
// (row 17 * device_count, in 16 bits), where a shell's prompt then comes. The
// signal then takes its default action: the process ends as it would have,
// with status 128 + the signal's number. The move is written by the main
// thread (a signal that reaches another thread is passed on to it) once no
// other thread is writing a row (waited for at most a second), and no row is
// written after it, so no status cell can follow it. Called once by
// start-up, on the main thread, right after draw_status_frame; does nothing
// when quiet_mode is set.
void arm_stop_signals();
