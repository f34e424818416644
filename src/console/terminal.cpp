// terminal: ANSI escapes and the one-key wait.
#include "console/terminal.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

void terminal_clear()
{
    std::fputs("\x1b[2J\x1b[H", stdout);
}

int terminal_format_move(char* out, int size, int column, int row)
{
    // A position no console has leaves the cursor where it is, as a refused
    // move would; a negative number would make a malformed sequence.
    if (column < 0 || row < 0)
        return 0;
    // The sequence counts rows and columns from 1.
    int n = std::snprintf(out, static_cast<size_t>(size), "\x1b[%d;%dH", row + 1, column + 1);
    return n > 0 && n < size ? n : 0;
}

void terminal_move(int column, int row)
{
    char move[32];
    int n = terminal_format_move(move, sizeof move, column, row);
    std::fwrite(move, 1, static_cast<size_t>(n), stdout);
}

bool terminal_is_error_output()
{
    return isatty(STDERR_FILENO) != 0;
}

namespace {

// Written once before a handler can read them; "\x1b[" two numbers of at
// most 5 digits each, ";" and "H" fit with room.
char prepared_move[32];
int prepared_length = 0;

} // namespace

void terminal_prepare_move(int column, int row)
{
    prepared_length = terminal_format_move(prepared_move, sizeof prepared_move, column, row);
}

void terminal_write_prepared_move()
{
    if (prepared_length > 0) {
        ssize_t written = write(STDOUT_FILENO, prepared_move, static_cast<size_t>(prepared_length));
        (void)written;
    }
}

void terminal_wait_key()
{
    if (!isatty(STDIN_FILENO))
        return;
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    char key;
    ssize_t got = read(STDIN_FILENO, &key, 1);
    (void)got;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stdout);
}
