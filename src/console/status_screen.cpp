// status screen.
#include "console/status_screen.h"

#include "console/terminal.h"
#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/receiver.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int rows_per_band = 17;
constexpr int header_row = 1; // within a band
constexpr int first_status_row = 3;
constexpr int separator_row = 16;
constexpr int line_length = 79; // top line and separators

// A screen row as the console takes it: a 16-bit signed value.
int16_t screen_row(int band, int row_in_band)
{
    return static_cast<int16_t>(rows_per_band * band + row_in_band);
}

// The bands of a device of channel_count channels: one per eight, at least one.
int32_t device_bands(int32_t channel_count)
{
    return channel_count <= status_band_channels
               ? 1
               : (channel_count + status_band_channels - 1) / status_band_channels;
}

// The screen's bands above each device's first: band_first[d] for d up to
// band_devices, band_first[band_devices] being the bands of all of those
// devices. Only the first operator_max_devices devices can have more than
// eight channels (amcast.ini's [device N] sections stop there), so every
// device from band_devices on has one band. Filled by draw_status_frame
// before its release store of rows_held; read by the rows after an acquire
// load of it that found them let out, and by the main thread.
int32_t band_first[operator_max_devices + 1] = {};
int32_t band_devices = 0;

void status_layout()
{
    band_devices = device_count < operator_max_devices ? device_count : operator_max_devices;
    band_first[0] = 0;
    for (int32_t d = 0; d < band_devices; d++)
        band_first[d + 1] = band_first[d] + device_bands(device_table[d].channel_count);
}

// The screen's band of the first band of device; of device_count, the bands
// of the whole screen.
int32_t first_band(int32_t device)
{
    return device <= band_devices ? band_first[device]
                                  : band_first[band_devices] + (device - band_devices);
}

// Appends the cursor move to column 0 of screen row (band, row_in_band).
void row_add_move(status_row* row, int band, int row_in_band)
{
    row->length += terminal_format_move(row->text + row->length, status_row_size - row->length, 0,
                                        screen_row(band, row_in_band));
}

void print_repeated(char c, int count)
{
    for (int i = 0; i < count; i++)
        std::putchar(c);
}

// The main thread: the one that moves the cursor last. Set by
// arm_stop_signals before a handler can run.
pid_t screen_thread = 0;

// The stop's handshake with the row writers: a writer counts itself in
// row_writers and then looks at stopping; the handler sets stopping and then
// waits for row_writers to fall to the writers of its own thread (a row the
// main thread was writing when the signal came, which never goes on).
std::atomic<int> row_writers{0};
std::atomic<int> stopping{0};
// 1 from status_rows_hold until the frame is drawn.
std::atomic<int> rows_held{0};
thread_local volatile sig_atomic_t writing_here = 0;

static_assert(std::atomic<int>::is_always_lock_free, "the handler's counters must be lock-free");

// Async-signal-safe calls only. A signal that reaches another thread is
// passed on to the main thread; there the handler waits, at most
// stop_wait_ms in all (a terminal or a journal that takes nothing must not
// keep the process from ending), for rows being written by other threads and
// for the event lines still queued, writes the move (not in quiet mode),
// restores the default action and raises the signal again, which ends the
// process (SA_NODEFER leaves it unblocked while the handler runs). The wait
// is the core's one sleep, sleep_ms, which is async-signal-safe.
void stop_signal_handler(int signal_number)
{
    if (static_cast<pid_t>(syscall(SYS_gettid)) != screen_thread) {
        syscall(SYS_tgkill, getpid(), screen_thread, signal_number);
        return;
    }
    stopping.store(1);
    for (int waited = 0;
         waited < stop_wait_ms && (row_writers.load() > writing_here || !event_log_written());
         waited++)
        sleep_ms(1);
    if (!quiet_mode)
        terminal_write_prepared_move();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

} // namespace

void draw_status_frame()
{
    if (quiet_mode)
        return;
    status_layout();
    terminal_clear();
    terminal_move(0, 0);
    print_repeated(' ', line_length);
    const int32_t last_band = first_band(device_count) - 1;
    for (int32_t d = 0; d < device_count; d++) {
        const tuner_device* device = &device_table[d];
        for (int32_t k = 0; k < device_bands(device->channel_count); k++) {
            const int32_t band = first_band(d) + k;
            terminal_move(0, screen_row(band, header_row));
            for (int32_t c = status_band_channels * k;
                 c < device->channel_count && c < status_band_channels * (k + 1); c++)
                std::printf(" %7.3f  ",
                            static_cast<double>(device->channels[c].frequency) / 1000000.0);
            if (band < last_band) {
                terminal_move(0, screen_row(band, separator_row));
                print_repeated('-', line_length);
            }
        }
    }
    // The frame has no line end, so it would otherwise wait in the buffer for
    // the first cell, which never comes while a dongle delivers nothing.
    std::fflush(stdout);
    rows_held.store(0, std::memory_order_release);
}

void status_rows_hold()
{
    rows_held.store(1, std::memory_order_release);
}

void status_row_begin(status_row* row, int device, int display_row)
{
    row->length = 0;
    row->band = -1;
    row->display_row = display_row;
    row->cells = 0;
    row->device = device;
    // The band table is read only once the frame that fills it has let the
    // rows out.
    if (quiet_mode || rows_held.load(std::memory_order_acquire))
        return;
    row->band = first_band(device);
    row_add_move(row, row->band, first_status_row + display_row);
}

void status_row_add_cell(status_row* row, const voice_channel* channel)
{
    if (quiet_mode || row->band < 0)
        return;
    if (row->cells > 0 && row->cells % status_band_channels == 0)
        row_add_move(row, row->band + row->cells / status_band_channels,
                     first_status_row + row->display_row);
    row->cells += 1;
    // A channel of stream = no shows its squelch as a streaming one does,
    // and "X" as one does while its dongle is lost.
    const bool lost = row->device >= 0 && row->device < device_count &&
                      device_table[row->device].lost.load(std::memory_order_acquire) != 0;
    const bool shown = channel->stream.load(std::memory_order_acquire) ||
                       (!mount_streams(channel->options) && !lost);
    char glyph = shown ? channel->status_glyph : 'X';
    const int room = status_row_size - row->length;
    int n = std::snprintf(row->text + row->length, static_cast<size_t>(room), "%4.0f/%3.0f%c ",
                          static_cast<double>(channel->signal_level),
                          static_cast<double>(channel->noise_floor), glyph);
    if (n > 0)
        row->length += n < room ? n : room - 1;
}

bool status_row_write(const status_row* row)
{
    if (quiet_mode || rows_held.load(std::memory_order_acquire) || row->band < 0)
        return false;
    if (row->length == 0)
        return true;
    writing_here = 1;
    row_writers.fetch_add(1);
    const bool write = !stopping.load();
    if (write) {
        flockfile(stdout);
        std::fwrite(row->text, 1, static_cast<size_t>(row->length), stdout);
        std::fflush(stdout);
        funlockfile(stdout);
    }
    row_writers.fetch_sub(1);
    writing_here = 0;
    return write;
}

void arm_stop_signals()
{
    if (!quiet_mode)
        terminal_prepare_move(0, screen_row(first_band(device_count), 0));
    screen_thread = static_cast<pid_t>(syscall(SYS_gettid));
    const int stop_signals[] = {SIGINT, SIGTERM};
    for (int signal_number : stop_signals) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = stop_signal_handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        sigaction(signal_number, &action, nullptr);
    }
}
