// terminal: the only code that knows the console is an ANSI terminal.
// Clearing and cursor moves are escape sequences written to standard output;
// nothing here asks the terminal for its size.
#pragma once

// Clears the screen and puts the cursor at the top-left corner.
void terminal_clear();

// Moves the cursor to a 0-based column and row; does nothing when either is
// negative. A position beyond the screen is left to the terminal (ANSI
// terminals stop the cursor at the last row or column).
void terminal_move(int column, int row);

// The bytes of a move to a 0-based column and row into out (size bytes);
// returns their count, 0 when either is negative or out is too small.
int terminal_format_move(char* out, int size, int column, int row);

// Whether standard error is a terminal (the status screen's own, as a rule).
bool terminal_is_error_output();

// Prepares the bytes of a move to a 0-based column and row ahead of time, for
// terminal_write_prepared_move; a negative column or row prepares nothing.
// Call it before the signal handler that writes them is installed.
void terminal_prepare_move(int column, int row);

// Writes the prepared move to standard output with one write(2), past the
// stdio buffer. Async-signal-safe: it touches nothing but the prepared bytes.
void terminal_write_prepared_move();

// Waits for one key press when standard input is a terminal (raw mode for one
// key, then the terminal's settings are restored); returns at once otherwise.
void terminal_wait_key();
