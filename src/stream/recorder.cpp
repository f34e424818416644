// recorder.
#include "stream/recorder.h"

#include "core/event_log.h"
#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "stream/mp3_formats.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

static_assert((recorder_queue_bytes & (recorder_queue_bytes - 1)) == 0, "a power of two");

constexpr int recorder_poll_ms = 100;
constexpr int64_t recorder_retry_s = 60; // after a failed write, drop this long, then try again
constexpr size_t recorder_path_size = 3 * operator_text_size + 48;
constexpr int64_t recorder_gap_ms = 1000; // blocks further apart than this: one is missing

// One queued block: which channel, then count bytes. With transmissions
// recorded also the block's squelch and time, as the worker saw them.
struct block_header {
    const voice_channel* channel;
    uint64_t count;
    int64_t time_ms;   // UTC milliseconds when the block was handed off (its last sample)
    int32_t opened_at; // the squelch's first opening in the block, -1 none
    int32_t closed_at; // its last closing, -1 none
    int32_t open;      // 1 when the squelch was open after the block
    float level;       // the squelch's signal level after the block
};

struct record_queue {
    uint8_t* ring;                // recorder_queue_bytes, set aside by recorder_init
    std::atomic<uint64_t> head;   // bytes ever queued: the producer stores (release)
    std::atomic<uint64_t> tail;   // bytes ever taken: the consumer stores (release)
    std::mutex producers;         // held by a producer from its load of head to its store
    std::atomic<int32_t> dropped; // 1 once a block found no room; the consumer clears it
};

record_queue queue;
bool enabled = false; // set once by recorder_init, before the workers start
bool hourly = false;  // hourly files kept (split = hour or both); set with enabled
bool single = false;  // a file per transmission (split = transmission or both); set with enabled

// The transmission a channel's writer is keeping, with the MP3 frames of its
// bytes: a file holds whole frames only, each going where the transmission
// stood when its header came.
struct transmission_file {
    int fd;           // the partial file, -1 while none is open
    bool on;          // a transmission is under way (its file may have failed to open)
    bool closing;     // its squelch closed and the tail is written: the frame
                      // under way is finished, then the file is
    int32_t tail;     // blocks still written after the squelch closed
    int64_t start_ms; // UTC ms of the squelch's opening
    int64_t end_ms;   // UTC ms of its closing (or of the last open block's end)
    float peak;       // highest signal level
    uint64_t whole;   // bytes of the file in whole frames
    uint64_t written; // bytes written into the file
    char folder[recorder_path_size];       // the day folder of the start
    char name[48];                         // HHMMSS-FREQUENCY.mp3
    char partial[recorder_path_size + 64]; // folder/.HHMMSS-FREQUENCY.mp3.part
    // The frame parser, across blocks.
    int32_t frame_left; // bytes of the frame under way not seen yet
    bool frame_in_file; // the frame under way goes into the file
    uint8_t header[4];  // a frame header split over two blocks
    int32_t header_have;
    int64_t last_block_ms; // time of the channel's previous block, 0 before any
};
// The writer's file of one channel.
struct record_file {
    const voice_channel* channel;
    int fd;       // -1 while none is open
    int64_t hour; // UTC hours since the epoch of the open file
    // The hour's path found naming something other than a regular file: told
    // (1) once, and not looked at again before refused_until_ms.
    int32_t told_not_regular;
    int64_t refused_until_ms;
    // The channel's folder below the recording folder: its mount, or, for a
    // mount that channels on several servers use, "MOUNT@HOST:PORT" (a "/"
    // in the host written as "_"), so that no two streams share one file.
    char folder[operator_text_size + operator_text_size + 16];
    transmission_file t; // split = transmission or both
};

record_file* files = nullptr; // one per channel, the writer's only
int file_count = 0;

void copy_in(uint64_t at, const void* from, size_t count)
{
    size_t start = static_cast<size_t>(at & (recorder_queue_bytes - 1));
    size_t first = count < recorder_queue_bytes - start ? count : recorder_queue_bytes - start;
    std::memcpy(queue.ring + start, from, first);
    std::memcpy(queue.ring, static_cast<const uint8_t*>(from) + first, count - first);
}

void copy_out(uint64_t at, void* to, size_t count)
{
    size_t start = static_cast<size_t>(at & (recorder_queue_bytes - 1));
    size_t first = count < recorder_queue_bytes - start ? count : recorder_queue_bytes - start;
    std::memcpy(to, queue.ring + start, first);
    std::memcpy(static_cast<uint8_t*>(to) + first, queue.ring, count - first);
}

// mkdir -p: every folder of path. Returns 0 or the errno.
int make_folders(const char* path)
{
    char partial[recorder_path_size];
    size_t length = std::strlen(path);
    if (length >= sizeof partial)
        return ENAMETOOLONG;
    for (size_t i = 1; i <= length; i++) {
        if (path[i] != '/' && path[i] != '\0')
            continue;
        std::memcpy(partial, path, i);
        partial[i] = '\0';
        if (::mkdir(partial, 0755) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st;
    if (::stat(path, &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

void day_text(int64_t seconds, char* out, size_t size)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc;
    gmtime_r(&t, &utc);
    std::strftime(out, size, "%Y-%m-%d", &utc);
}

// Stream record i of every stream kept: the devices' channels in order, then the mixes'
// (core/mix.h).
const voice_channel* stream_record(int i)
{
    for (int d = 0; d < device_count; d++) {
        if (i < device_table[d].channel_count)
            return &device_table[d].channels[i];
        i -= device_table[d].channel_count;
    }
    return &mix_table[i].out;
}

record_file* file_of(const voice_channel* channel)
{
    for (int i = 0; i < file_count; i++)
        if (files[i].channel == channel)
            return &files[i];
    return nullptr;
}

int transmission_end(record_file* f);

void close_all()
{
    for (int i = 0; i < file_count; i++) {
        if (files[i].fd >= 0) {
            ::close(files[i].fd);
            files[i].fd = -1;
        }
        if (files[i].t.on)
            transmission_end(&files[i]);
    }
}

// The folder and the file of the hour now_s lies in, for f's channel.
void hour_paths(const record_file* f, int64_t now_s, char (&folder)[recorder_path_size],
                char (&path)[recorder_path_size + 8])
{
    char day[16];
    day_text(now_s, day, sizeof day);
    std::snprintf(folder, sizeof folder, "%s/%s/%s", operator_settings.record_dir, f->folder, day);
    std::snprintf(path, sizeof path, "%s/%02d.mp3", folder, static_cast<int>(now_s / 3600 % 24));
}

// The file of the hour now_s lies in, opened (with its folders) when the
// hour has changed. A path that names something other than a regular file (a
// device, a named pipe, a socket, or a link to one) is never opened for
// writing, and a pipe put there in between is not waited on (O_NONBLOCK, then
// looked at through the descriptor). Returns 0, write_not_regular (path then
// holds the path), or the errno.
int open_hour(record_file* f, int64_t now_s, char (&path)[recorder_path_size + 8])
{
    int64_t hour = now_s / 3600;
    if (f->fd >= 0 && f->hour == hour)
        return 0;
    if (f->fd >= 0)
        ::close(f->fd);
    f->fd = -1;
    char folder[recorder_path_size];
    hour_paths(f, now_s, folder, path);
    int error = make_folders(folder);
    if (error)
        return error;
    if (file_not_regular(path))
        return write_not_regular;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENXIO ? write_not_regular : errno; // ENXIO: a pipe without a reader
    struct stat st;
    error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : write_not_regular;
    if (error) {
        ::close(fd);
        return error;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    f->fd = fd;
    f->hour = hour;
    return 0;
}

bool is_day_name(const char* name)
{
    static const char pattern[] = "dddd-dd-dd";
    for (int i = 0; i < 10; i++)
        if (pattern[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != pattern[i])
            return false;
    return name[10] == '\0';
}

bool is_hour_file(const char* name)
{
    return name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' &&
           std::strcmp(name + 2, ".mp3") == 0;
}

// Digits from name, at least one; the first byte after them.
const char* skip_digits(const char* name)
{
    if (*name < '0' || *name > '9')
        return nullptr;
    while (*name >= '0' && *name <= '9')
        name++;
    return name;
}

// HHMMSS-FREQUENCY.mp3 or HHMMSS-FREQUENCY-N.mp3, what the writer names a
// transmission's file.
bool is_transmission_file(const char* name)
{
    for (int i = 0; i < 6; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    if (name[6] != '-')
        return false;
    const char* p = skip_digits(name + 7);
    if (p && *p == '-')
        p = skip_digits(p + 1);
    return p && std::strcmp(p, ".mp3") == 0;
}

// .HHMMSS-FREQUENCY.mp3.part, a transmission's file while it is written.
bool is_partial_file(const char* name)
{
    size_t length = std::strlen(name);
    if (name[0] != '.' || length < 6 || std::strcmp(name + length - 5, ".part") != 0)
        return false;
    char inner[300];
    if (length - 6 >= sizeof inner)
        return false;
    std::memcpy(inner, name + 1, length - 6);
    inner[length - 6] = '\0';
    return is_transmission_file(inner);
}

bool is_recording_file(const char* name)
{
    return is_hour_file(name) || is_transmission_file(name) || is_partial_file(name) ||
           std::strcmp(name, "index.jsonl") == 0;
}

// Calls visit with each day folder (DIR/MOUNT/YYYY-MM-DD) of every recorded
// mount, only those of days before `before` when it is not null.
void each_day_folder(const char* before, void (*visit)(const char* day_folder, void* context),
                     void* context)
{
    for (int i = 0; i < file_count; i++) {
        char mount_folder[recorder_path_size];
        std::snprintf(mount_folder, sizeof mount_folder, "%s/%s", operator_settings.record_dir,
                      files[i].folder);
        DIR* folder = ::opendir(mount_folder);
        if (!folder)
            continue;
        while (dirent* day = ::readdir(folder)) {
            if (!is_day_name(day->d_name) || (before && std::strcmp(day->d_name, before) >= 0))
                continue;
            char day_folder[recorder_path_size + 260];
            std::snprintf(day_folder, sizeof day_folder, "%s/%s", mount_folder, day->d_name);
            visit(day_folder, context);
        }
        ::closedir(folder);
    }
}

// An old day folder: its recording files, then the folder when nothing else
// is in it.
void remove_day(const char* day_folder, void*)
{
    DIR* hours = ::opendir(day_folder);
    if (!hours)
        return;
    while (dirent* hour = ::readdir(hours)) {
        if (!is_recording_file(hour->d_name))
            continue;
        char file[recorder_path_size + 520];
        std::snprintf(file, sizeof file, "%s/%s", day_folder, hour->d_name);
        // Only what the writer made: anything else is the operator's.
        struct stat st;
        if (::lstat(file, &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(file);
    }
    ::closedir(hours);
    ::rmdir(day_folder);
}

// Removes the day folders of every mount that are more than keep_days old:
// their hour files, then the folder when nothing else is in it.
void remove_old_days(int64_t now_s)
{
    if (operator_settings.record_keep_days <= 0)
        return;
    char cutoff[16];
    day_text(now_s - static_cast<int64_t>(operator_settings.record_keep_days) * 86400, cutoff,
             sizeof cutoff);
    each_day_folder(cutoff, remove_day, nullptr);
}

// The length in bytes of the Layer III frame whose header is h, 0 when h is
// no such header (no sync, a reserved or free bit rate, a reserved rate).
int32_t mp3_frame_bytes(const uint8_t* h)
{
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0 || ((h[1] >> 1) & 3) != 1)
        return 0;
    const int version = (h[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int rate_index = (h[2] >> 2) & 3, bitrate_index = h[2] >> 4;
    if (version == 1 || rate_index == 3 || bitrate_index == 0 || bitrate_index == 15)
        return 0;
    static const int32_t bitrates[2][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, // MPEG-1
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},     // MPEG-2, 2.5
    };
    static const int32_t rates[3] = {44100, 48000, 32000};
    const int32_t rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int32_t kbps = bitrates[version == 3 ? 0 : 1][bitrate_index];
    const int32_t padding = (h[2] >> 1) & 1;
    return (version == 3 ? 144000 : 72000) * kbps / rate + padding;
}

void utc_text(int64_t ms, char* out, size_t size)
{
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm utc;
    gmtime_r(&t, &utc);
    char seconds[24];
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(out, size, "%s.%03dZ", seconds, static_cast<int>(ms % 1000));
}

// Opens (creating) a regular file for appending, never waiting on another
// kind: 0 with the descriptor in *out, write_not_regular, or the errno.
int open_append(const char* path, int* out)
{
    if (file_not_regular(path))
        return write_not_regular;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENXIO ? write_not_regular : errno;
    struct stat st;
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : write_not_regular;
    if (error) {
        ::close(fd);
        return error;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *out = fd;
    return 0;
}

int32_t told_transmission = 0; // the writer's: a transmission's file could not be had

// A transmission begins at start_ms: its partial file in the day folder of
// the start. A file that cannot be made leaves the transmission without one
// (its bytes are not kept), told once.
void transmission_begin(record_file* f, int64_t start_ms, float level)
{
    transmission_file* t = &f->t;
    t->on = true;
    t->closing = false;
    t->tail = 0;
    t->start_ms = start_ms;
    t->end_ms = start_ms;
    t->peak = level;
    t->whole = 0;
    t->written = 0;
    t->fd = -1;
    t->frame_in_file = false;
    char day[16];
    day_text(start_ms / 1000, day, sizeof day);
    std::snprintf(t->folder, sizeof t->folder, "%s/%s/%s", operator_settings.record_dir, f->folder,
                  day);
    const int64_t second_of_day = start_ms / 1000 % 86400;
    std::snprintf(t->name, sizeof t->name, "%02d%02d%02d-%d.mp3",
                  static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                  static_cast<int>(second_of_day % 60), f->channel->frequency);
    std::snprintf(t->partial, sizeof t->partial, "%s/.%s.part", t->folder, t->name);
    int error = make_folders(t->folder);
    if (!error) {
        ::unlink(t->partial); // an earlier one of the same second and frequency was renamed
        error = open_append(t->partial, &t->fd);
    }
    if (error && event_reason_changed(&told_transmission, error))
        event_line("Recording file %s cannot be written: %s (the streams go on).", t->partial,
                   error == write_not_regular ? "not a regular file" : std::strerror(error));
    else if (!error)
        event_reason_changed(&told_transmission, 0);
}

// The transmission's file is finished: cut to its whole frames and closed;
// one long enough is renamed to its name (with -2, -3 .. when one of that
// second is there already) and gets its index line, a shorter one is removed.
// Returns 0 or the errno of a write that failed.
int transmission_end(record_file* f)
{
    transmission_file* t = &f->t;
    t->on = false;
    t->closing = false;
    if (t->fd < 0)
        return 0;
    int error = 0;
    if (t->written != t->whole && ::ftruncate(t->fd, static_cast<off_t>(t->whole)) != 0)
        error = errno;
    ::close(t->fd);
    t->fd = -1;
    const int64_t length_ms = t->end_ms - t->start_ms;
    if (length_ms < recorder_shortest_ms || t->whole == 0) {
        ::unlink(t->partial);
        return error;
    }
    char name[64], path[recorder_path_size + 80];
    std::snprintf(name, sizeof name, "%s", t->name);
    std::snprintf(path, sizeof path, "%s/%s", t->folder, name);
    struct stat st;
    for (int n = 2; ::lstat(path, &st) == 0 && n < 100; n++) {
        std::snprintf(name, sizeof name, "%.*s-%d.mp3", static_cast<int>(std::strlen(t->name) - 4),
                      t->name, n);
        std::snprintf(path, sizeof path, "%s/%s", t->folder, name);
    }
    if (::rename(t->partial, path) != 0)
        return errno;
    char start[32], end[32], line[operator_text_size + 256];
    utc_text(t->start_ms, start, sizeof start);
    utc_text(t->end_ms, end, sizeof end);
    int length = std::snprintf(
        line, sizeof line,
        "{\"mount\":\"%s\",\"frequency\":%d,\"start\":\"%s\",\"end\":\"%s\",\"seconds\":%.3f,"
        "\"peak_level\":%.3f,\"file\":\"%s\"}\n",
        f->channel->mountpoint, f->channel->frequency, start, end,
        static_cast<double>(length_ms) / 1000.0, static_cast<double>(t->peak), name);
    char index[recorder_path_size + 16];
    std::snprintf(index, sizeof index, "%s/index.jsonl", t->folder);
    int fd = -1;
    int index_error = open_append(index, &fd);
    if (!index_error) {
        index_error = write_all(fd, line, static_cast<size_t>(length));
        ::close(fd);
    }
    return error ? error : index_error == write_not_regular ? 0 : index_error;
}

// A block's bytes, frame by frame, into the transmission's file: a frame
// goes there when the transmission takes frames at its header; the file is
// finished once the frame under way when it stopped taking them is whole.
// Returns 0 or the errno of a write that failed.
int transmission_bytes(record_file* f, const uint8_t* bytes, size_t count)
{
    transmission_file* t = &f->t;
    // What goes into the file, gathered for one write.
    static uint8_t out[65536 + 4];
    size_t out_fill = 0;
    int error = 0;
    auto put = [&](const uint8_t* from, size_t n) {
        if (!t->frame_in_file || t->fd < 0)
            return;
        std::memcpy(out + out_fill, from, n);
        out_fill += n;
        t->written += n;
    };
    auto flush = [&] {
        if (out_fill > 0 && t->fd >= 0 && !error)
            error = write_all(t->fd, out, out_fill);
        out_fill = 0;
    };
    size_t at = 0;
    for (;;) {
        if (t->frame_left > 0) {
            size_t n = count - at < static_cast<size_t>(t->frame_left)
                           ? count - at
                           : static_cast<size_t>(t->frame_left);
            put(bytes + at, n);
            at += n;
            t->frame_left -= static_cast<int32_t>(n);
            if (t->frame_left > 0)
                break;
            if (t->frame_in_file)
                t->whole = t->written;
        }
        if (t->on && t->closing) {
            flush();
            int end_error = transmission_end(f);
            error = error ? error : end_error;
        }
        if (at == count)
            break;
        // A header, perhaps begun in the block before.
        while (t->header_have < 4 && at < count)
            t->header[t->header_have++] = bytes[at++];
        if (t->header_have < 4)
            break;
        const int32_t length = mp3_frame_bytes(t->header);
        if (length < 4) {
            // Not a frame's start: looked for from the next byte on.
            std::memmove(t->header, t->header + 1, 3);
            t->header_have = 3;
            continue;
        }
        t->frame_in_file = t->on && !t->closing;
        put(t->header, 4);
        t->header_have = 0;
        t->frame_left = length - 4;
        if (t->frame_left == 0 && t->frame_in_file)
            t->whole = t->written;
    }
    flush();
    return error;
}

// One block of a channel, for its transmissions: where one begins and ends
// by the squelch, then the block's bytes. Returns 0 or the errno of a write
// that failed.
int transmission_block(record_file* f, const block_header* h, const uint8_t* bytes)
{
    transmission_file* t = &f->t;
    // A block missing (the stream was down, the queue full, the disk
    // refused) ends the transmission, and the bytes start afresh.
    const bool gap = t->last_block_ms != 0 && h->time_ms - t->last_block_ms > recorder_gap_ms;
    t->last_block_ms = h->time_ms;
    int error = 0;
    if (gap) {
        t->frame_left = 0;
        t->header_have = 0;
        if (t->on)
            error = transmission_end(f);
    }
    // The time of step j of the block: its last sample was handed off at time_ms.
    auto step_ms = [&](int32_t j) {
        return h->time_ms - (block_samples - j) * 1000 / stream_input_samplerate;
    };
    const bool open_in_block = h->open || h->closed_at >= 0;
    if (open_in_block) {
        // Past its tail, a transmission only waits for LAME's last bytes of
        // it: an opening then is a transmission of its own.
        if (!t->on || t->closing || t->tail < 0) {
            if (t->on)
                error = error ? error : transmission_end(f);
            transmission_begin(f, step_ms(h->opened_at >= 0 ? h->opened_at : 0), h->level);
        }
        t->tail = 0;
        if (h->level > t->peak)
            t->peak = h->level;
        if (!h->open) {
            t->end_ms = step_ms(h->closed_at);
            t->tail = recorder_tail_blocks;
        } else {
            t->end_ms = h->time_ms;
        }
    } else if (t->on && !t->closing) {
        t->tail -= 1;
    }
    if (t->on && !t->closing && !h->open && t->tail < -recorder_lag_blocks)
        t->closing = true;
    int bytes_error = transmission_bytes(f, bytes, static_cast<size_t>(h->count));
    return error ? error : bytes_error;
}

// A day folder's partial files, each renamed to its final name; counts them
// in *kept (an int).
void keep_day_partials(const char* day_folder, void* kept)
{
    DIR* entries = ::opendir(day_folder);
    if (!entries)
        return;
    while (dirent* entry = ::readdir(entries)) {
        if (!is_partial_file(entry->d_name))
            continue;
        char from[recorder_path_size + 520], to[recorder_path_size + 520];
        std::snprintf(from, sizeof from, "%s/%s", day_folder, entry->d_name);
        std::snprintf(to, sizeof to, "%s/%.*s", day_folder,
                      static_cast<int>(std::strlen(entry->d_name) - 6), entry->d_name + 1);
        struct stat st;
        if (::lstat(from, &st) == 0 && S_ISREG(st.st_mode) && ::lstat(to, &st) != 0 &&
            ::rename(from, to) == 0)
            *static_cast<int*>(kept) += 1;
    }
    ::closedir(entries);
}

// At the writer's start: the partial files an earlier run left (it ended
// without finishing them) are kept under their names, with the bytes they
// hold; they have no index line.
void keep_partials()
{
    int kept = 0;
    each_day_folder(nullptr, keep_day_partials, &kept);
    if (kept > 0)
        event_line("Recording: %d transmission file(s) an earlier run left unfinished are kept "
                   "as they are (not in the index).",
                   kept);
}

} // namespace

bool mount_is_folder(const char* mount)
{
    const char* part = mount;
    for (;;) {
        const char* end = std::strchr(part, '/');
        size_t length = end ? static_cast<size_t>(end - part) : std::strlen(part);
        if (length == 0 || (length == 1 && part[0] == '.') ||
            (length == 2 && part[0] == '.' && part[1] == '.'))
            return false;
        if (!end)
            return true;
        part = end + 1;
    }
}

void record_folder_of(const voice_channel* channel, char* out, size_t size)
{
    bool shared = false;
    for (int d = 0; d < device_count && !shared; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            const voice_channel* other = &device_table[d].channels[c];
            if (std::strcmp(other->mountpoint, channel->mountpoint) == 0 &&
                (std::strcmp(other->hostname, channel->hostname) != 0 ||
                 other->port != channel->port)) {
                shared = true;
                break;
            }
        }
    if (!shared) {
        std::snprintf(out, size, "%s", channel->mountpoint);
        return;
    }
    int used = std::snprintf(out, size, "%s@", channel->mountpoint);
    for (const char* h = channel->hostname; *h && used + 1 < static_cast<int>(size); h++)
        out[used++] = *h == '/' ? '_' : *h;
    std::snprintf(out + used, size - static_cast<size_t>(used), ":%u",
                  static_cast<unsigned>(channel->port));
}

bool recorder_enabled()
{
    return enabled;
}

bool recorder_init(char* message, size_t message_size)
{
    if (!operator_settings.record_dir[0])
        return true;
    int error = make_folders(operator_settings.record_dir);
    if (error) {
        std::snprintf(message, message_size, "amcast.ini:%d: [record] dir: %s cannot be made: %s\n",
                      operator_settings.record_dir_line, operator_settings.record_dir,
                      std::strerror(error));
        return false;
    }
    for (int d = 0; d < device_count; d++)
        file_count += device_table[d].channel_count;
    file_count += mix_count; // each mix is kept as a mount of its own
    queue.ring = static_cast<uint8_t*>(std::malloc(recorder_queue_bytes));
    files = static_cast<record_file*>(
        std::calloc(static_cast<size_t>(file_count > 0 ? file_count : 1), sizeof(record_file)));
    if (!queue.ring || !files) {
        std::snprintf(message, message_size, "Cannot allocate memory for the recordings.\n");
        return false;
    }
    for (int i = 0; i < file_count; i++) {
        record_file* f = &files[i];
        f->channel = stream_record(i);
        f->fd = -1;
        f->hour = -1;
        f->t.fd = -1;
        record_folder_of(f->channel, f->folder, sizeof f->folder);
        if (operator_settings.record_split == split_transmission)
            continue;
        char folder[recorder_path_size], path[recorder_path_size + 8];
        hour_paths(f, static_cast<int64_t>(std::time(nullptr)), folder, path);
        if (const char* kind = file_not_regular(path)) {
            std::snprintf(message, message_size,
                          "amcast.ini:%d: [record] dir: %s is %s, not a regular file\n",
                          operator_settings.record_dir_line, path, kind);
            return false;
        }
    }
    hourly = operator_settings.record_split != split_transmission;
    single = operator_settings.record_split != split_hour;
    enabled = true;
    return true;
}

bool recorder_check_mounts(char* message, size_t message_size)
{
    if (!operator_settings.record_dir[0])
        return true;
    for (int d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            const char* mount = device_table[d].channels[c].mountpoint;
            if (mount_is_folder(mount))
                continue;
            std::snprintf(message, message_size,
                          "amcast.ini:%d: [record] dir: the mount \"%s\" of device %d, channel "
                          "%d cannot be a folder below %s (it has an empty part, \".\" or "
                          "\"..\")\n",
                          operator_settings.record_dir_line, mount, d, c,
                          operator_settings.record_dir);
            return false;
        }
    for (int x = 0; x < mix_count; x++)
        if (!mount_is_folder(mix_table[x].out.mountpoint)) {
            std::snprintf(message, message_size,
                          "amcast.ini:%d: [record] dir: the mix \"%s\" cannot be a folder below %s "
                          "(it has an empty part, \".\" or \"..\")\n",
                          operator_settings.record_dir_line, mix_table[x].out.mountpoint,
                          operator_settings.record_dir);
            return false;
        }
    return true;
}

bool recorder_wants_every_block()
{
    return single;
}

void recorder_push(const voice_channel* channel, const uint8_t* bytes, size_t count)
{
    int64_t utc_ms = 0;
    if (single) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        utc_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    recorder_push_at(channel, bytes, count, utc_ms);
}

void recorder_push_at(const voice_channel* channel, const uint8_t* bytes, size_t count,
                      int64_t utc_ms)
{
    if (count == 0 && !single)
        return;
    block_header header = {channel, count, utc_ms, -1, -1, 0, 0.0f};
    if (single) {
        // The squelch of the block just run (the caller is the channel's worker).
        header.opened_at = channel->block_opened_at;
        header.closed_at = channel->block_closed_at;
        header.open = channel->squelch_hold <= 0 ? 1 : 0;
        header.level = channel->signal_level;
    }
    // Producers (the workers) take turns at the head; the consumer never
    // takes this lock.
    std::lock_guard<std::mutex> turn(queue.producers);
    uint64_t head = queue.head.load(std::memory_order_relaxed);
    uint64_t tail = queue.tail.load(std::memory_order_acquire);
    size_t need = sizeof header + count;
    if (need > recorder_queue_bytes - (head - tail)) {
        queue.dropped.store(1, std::memory_order_relaxed);
        return;
    }
    copy_in(head, &header, sizeof header);
    copy_in(head + sizeof header, bytes, count);
    queue.head.store(head + need, std::memory_order_release);
}

// A block's bytes into the channel's file of the hour: 0 once written,
// hour_skipped when the file's path names something other than a regular
// file (this channel's hour only: the others go on), or the errno.
namespace {

constexpr int hour_skipped = -2;
int hour_block(record_file* f, int64_t now_s, int64_t now_ms, const uint8_t* block, size_t count)
{
    char path[recorder_path_size + 8] = "";
    int error = open_hour(f, now_s, path);
    if (error == write_not_regular) {
        f->refused_until_ms = now_ms + recorder_retry_s * 1000;
        if (event_reason_changed(&f->told_not_regular, 1)) {
            const char* kind = file_not_regular(path);
            event_line("Recording file %s is %s, not a regular file: not written (the "
                       "streams go on; tried again every minute).",
                       path, kind ? kind : "of another kind");
        }
        return hour_skipped;
    }
    if (!error && event_reason_changed(&f->told_not_regular, 0))
        event_line("Recording file %s is written.", path);
    if (!error)
        error = write_all(f->fd, block, count);
    return error;
}

} // namespace

namespace {

// The writer's own state, from pass to pass.
struct writer_state {
    int32_t told_overflow, told_disk;
    // The retry is timed on the monotonic clock: a wall clock set back (or
    // forward) would hold the recordings off for that long (or retry at once).
    int64_t retry_after_ms;
    int64_t pruned_hour;
    bool started;
};
writer_state writer = {0, 0, 0, -1, false};

} // namespace

void recorder_write_queued()
{
    // A block is at most one encoder call's output.
    static uint8_t block[65536];
    int32_t& told_overflow = writer.told_overflow;
    int32_t& told_disk = writer.told_disk;
    int64_t& retry_after_ms = writer.retry_after_ms;
    int64_t& pruned_hour = writer.pruned_hour;
    if (!writer.started) {
        writer.started = true;
        if (single)
            keep_partials();
    }
    int64_t now_s = static_cast<int64_t>(std::time(nullptr));
    int64_t now_ms = monotonic_ms();
    if (now_s / 3600 != pruned_hour) {
        pruned_hour = now_s / 3600;
        remove_old_days(now_s);
    }
    if (queue.dropped.exchange(0, std::memory_order_relaxed) &&
        event_reason_changed(&told_overflow, 1))
        event_line("Recording queue full: audio left out of the recordings (the streams go "
                   "on).");
    uint64_t tail = queue.tail.load(std::memory_order_relaxed);
    const uint64_t head = queue.head.load(std::memory_order_acquire);
    while (tail < head) {
        block_header header;
        copy_out(tail, &header, sizeof header);
        size_t count = static_cast<size_t>(header.count);
        bool fits = count <= sizeof block;
        if (fits)
            copy_out(tail + sizeof header, block, count);
        tail += sizeof header + header.count;
        queue.tail.store(tail, std::memory_order_release);
        record_file* f = file_of(header.channel);
        if (!fits || !f || now_ms < retry_after_ms)
            continue;
        int error = 0;
        bool done = false;
        if (single) {
            error = transmission_block(f, &header, block);
            done = true;
        }
        if (!error && hourly && header.count > 0 && now_ms >= f->refused_until_ms) {
            const int hour_error = hour_block(f, now_s, now_ms, block, count);
            if (hour_error != hour_skipped) {
                error = hour_error;
                done = true;
            }
        }
        if (error) {
            close_all();
            retry_after_ms = now_ms + recorder_retry_s * 1000;
            if (event_reason_changed(&told_disk, error))
                event_line("Recording to %s stopped: %s (the streams go on; tried again "
                           "every minute).",
                           operator_settings.record_dir, std::strerror(error));
        } else if (done && event_reason_changed(&told_disk, 0)) {
            event_line("Recording to %s resumes.", operator_settings.record_dir);
        }
    }
}

void recorder_thread(void*)
{
    pthread_setname_np(pthread_self(), "amcast-record");
    for (;;) {
        recorder_write_queued();
        sleep_ms(recorder_poll_ms);
    }
}
