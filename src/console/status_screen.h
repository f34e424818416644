// status screen: frequency headers and per-block level cells of every channel.
//
// The frame is drawn once by start-up, on the main thread, after every device
// thread has started; then the block hand-off of each device (on the
// demodulation worker that serves it) writes one row of cells per block: it
// builds the row (for each of the device's bands the cursor move, then that
// band's cells) in a status_row and writes it whole, with one flush of
// standard output under its lock, so rows of several workers never mix and
// the screen is the same whatever the number of workers. Every call does
// nothing when quiet_mode is set, so the start-up messages stay on the
// console.
//
// Layout, 0-based (column, row), every position at column 0. The screen is a
// stack of bands of 17 rows, one band per eight channels of a device: a device
// of c channels has max(1, ceil(c / 8)) bands, its band k holding channels
// 8k .. 8k + 7, and the bands follow each other in device order, band after
// band. Band b (counted over the whole screen) owns the rows 17b .. 17b + 16:
//   17b            empty; for band 0 the top line of 79 spaces
//   17b + 1        header: " %7.3f  " per channel of the band, frequency in MHz
//   17b + 3 .. 14  status rows 0..11: "%4.0f/%3.0f%c " per channel of the band
//                  per block, signal_level / noise_floor, then status_glyph
//                  while the channel has a stream and "X" while it has none
//                  (a channel of stream = no: status_glyph, "X" while its
//                  dongle is lost)
//   17b + 16       79 "-", not drawn after the last band of the last device
// A device of eight channels or fewer thus has the one band 17d .. 17d + 16
// when every device before it has one too. Cells are 10 characters wide at
// ordinary values (channel 8k + j at column 10j of its band's rows); a
// frequency of 1000 MHz or more, a signal level of 9999.5 or more or a noise
// floor of 999.5 or more widens its cell and pushes the rest of the band's row
// right. Rows are sums of 16-bit signed values. The console's size is never
// asked for; everything is written to standard output, terminal or not.
//
// The place of each device's first band is worked out once, by
// draw_status_frame, from the devices' channel counts (constant once start-up
// has read the configuration), and kept in the console's own table; the rows
// read it only once the frame has let them out (status_rows_hold).
#pragma once

#include "core/receiver.h"

constexpr int status_rows = 12;         // rows of cells per band; display_row cycles 0 .. 11
constexpr int status_band_channels = 8; // channels per band
// Bands of the device of the most channels.
constexpr int status_bands_most =
    (max_device_channels + status_band_channels - 1) / status_band_channels;
// The widest cell: "%4.0f/%3.0f%c " of two floats of the largest magnitude,
// each 40 characters with its sign, then the glyph and the space.
constexpr int status_cell_most = 40 + 1 + 40 + 2;
// The widest move: "\x1b[32768;1H", to a row of 16 bits counted from 1.
constexpr int status_move_most = 10;

// One row of one device's cells, built by the thread of its block hand-off:
// room for every band's move and eight of the widest cells per band, and
// the terminator snprintf writes.
constexpr int status_row_size =
    status_bands_most * (status_move_most + status_band_channels * status_cell_most) + 1;
struct status_row {
    char text[status_row_size];
    int length;
    // The screen's band of the device's first band; -1 when the row was
    // begun in quiet mode or while rows were held back (never written).
    int band;
    int display_row; // 0..11, the same in every band
    int cells;       // added so far
    int device;      // the device's place in device_table, as status_row_begin was given it
};

// Works out every device's bands, clears the screen and draws the top line,
// every band's header row and the separators between bands, then flushes
// standard output; rows held back are written from then on. Called while
// rows are held back (or no other thread writes rows): the table it fills is
// read by the rows once they are let out.
void draw_status_frame();

// Starts row with the cursor move to column 0 of status row display_row
// (0..11) of the first band of device (its place in device_table): row
// 17 * band + 3 + display_row (no move when that leaves 16 bits), band the
// screen's count of the bands of the devices before it. While rows are held
// back the row is marked as one never to be written.
void status_row_begin(status_row* row, int device, int display_row);

// Adds the channel's status cell to row, the row's cells being the device's
// channels in order: before channel 8, 16 and 24 it adds the move to the same
// status row of the device's next band (17 rows further down, no move when
// that leaves 16 bits). Reads stream with acquire order; does not touch it
// otherwise.
void status_row_add_cell(status_row* row, const voice_channel* channel);

// Writes row to standard output and flushes it, both under standard output's
// lock, so that the row reaches the terminal whole, and returns true. Writes
// nothing and returns false while rows are held back (status_rows_hold, until
// draw_status_frame), for a row begun while they were, and once a stop signal
// has begun to move the cursor below the bands.
bool status_row_write(const status_row* row);

// Holds every row back until draw_status_frame: start-up calls it before the
// workers start, so that no block's row lands among its messages.
void status_rows_hold();

// Arms SIGINT and SIGTERM, each unless it was ignored when the process
// started, so that a signal that ends the process first writes the event
// lines still queued (event_log.h) and, while the screen is shown, puts the
// cursor at column 0 of the row below the last band (row 17 * the screen's
// bands, in 16 bits), where a shell's prompt then comes. The signal then takes
// its default action: the process ends as it would have, with status 128 +
// the signal's number. The main thread does it (a signal that reaches another
// thread is passed on to it) once no other thread is writing a row and the
// event log's writer has written every line queued, both waited for at most
// stop_wait_ms together; no row is written after the move, so no status cell
// can follow it. Called once by start-up, on the main thread, right after
// draw_status_frame, in every mode (in quiet mode there is no move).
constexpr int stop_wait_ms = 1000;
void arm_stop_signals();
