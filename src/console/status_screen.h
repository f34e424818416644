// status screen: frequency headers and per-block level cells of every channel.
// Main thread only. Every call does nothing when quiet_mode is set.
#pragma once

struct voice_channel;

// Clears the screen and draws the top line, headers and separators.
void draw_status_frame();

// Moves the cursor to column 0 of device d's status row display_row.
void position_status_row(int device, int display_row);

// Prints "%4.0f/%3.0f%c " at the cursor and flushes standard output.
void print_status_cell(const voice_channel* channel);
