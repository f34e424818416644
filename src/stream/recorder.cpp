// recorder.
#include "stream/recorder.h"

#include "core/event_log.h"
#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"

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

// One queued block: which channel, then count bytes.
struct block_header {
    const voice_channel* channel;
    uint64_t count;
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

void close_all()
{
    for (int i = 0; i < file_count; i++)
        if (files[i].fd >= 0) {
            ::close(files[i].fd);
            files[i].fd = -1;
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

// Removes the day folders of every mount that are more than keep_days old:
// their hour files, then the folder when nothing else is in it.
void remove_old_days(int64_t now_s)
{
    if (operator_settings.record_keep_days <= 0)
        return;
    char cutoff[16];
    day_text(now_s - static_cast<int64_t>(operator_settings.record_keep_days) * 86400, cutoff,
             sizeof cutoff);
    for (int i = 0; i < file_count; i++) {
        char mount_folder[recorder_path_size];
        std::snprintf(mount_folder, sizeof mount_folder, "%s/%s", operator_settings.record_dir,
                      files[i].folder);
        DIR* folder = ::opendir(mount_folder);
        if (!folder)
            continue;
        while (dirent* day = ::readdir(folder)) {
            if (!is_day_name(day->d_name) || std::strcmp(day->d_name, cutoff) >= 0)
                continue;
            char day_folder[recorder_path_size + 260];
            std::snprintf(day_folder, sizeof day_folder, "%s/%s", mount_folder, day->d_name);
            DIR* hours = ::opendir(day_folder);
            if (!hours)
                continue;
            while (dirent* hour = ::readdir(hours)) {
                if (!is_hour_file(hour->d_name))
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
        ::closedir(folder);
    }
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
        record_folder_of(f->channel, f->folder, sizeof f->folder);
        char folder[recorder_path_size], path[recorder_path_size + 8];
        hour_paths(f, static_cast<int64_t>(std::time(nullptr)), folder, path);
        if (const char* kind = file_not_regular(path)) {
            std::snprintf(message, message_size,
                          "amcast.ini:%d: [record] dir: %s is %s, not a regular file\n",
                          operator_settings.record_dir_line, path, kind);
            return false;
        }
    }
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

void recorder_push(const voice_channel* channel, const uint8_t* bytes, size_t count)
{
    // Producers (the workers) take turns at the head; the consumer never
    // takes this lock.
    std::lock_guard<std::mutex> turn(queue.producers);
    uint64_t head = queue.head.load(std::memory_order_relaxed);
    uint64_t tail = queue.tail.load(std::memory_order_acquire);
    block_header header = {channel, count};
    size_t need = sizeof header + count;
    if (need > recorder_queue_bytes - (head - tail)) {
        queue.dropped.store(1, std::memory_order_relaxed);
        return;
    }
    copy_in(head, &header, sizeof header);
    copy_in(head + sizeof header, bytes, count);
    queue.head.store(head + need, std::memory_order_release);
}

void recorder_thread(void*)
{
    pthread_setname_np(pthread_self(), "amcast-record");
    // A block is at most one encoder call's output.
    static uint8_t block[65536];
    int32_t told_overflow = 0, told_disk = 0;
    // The retry is timed on the monotonic clock: a wall clock set back (or
    // forward) would hold the recordings off for that long (or retry at once).
    int64_t retry_after_ms = 0, pruned_hour = -1;
    for (;;) {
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
            if (!fits || !f || now_ms < retry_after_ms || now_ms < f->refused_until_ms)
                continue;
            char path[recorder_path_size + 8] = "";
            int error = open_hour(f, now_s, path);
            if (error == write_not_regular) {
                // This channel's file only: the others go on.
                f->refused_until_ms = now_ms + recorder_retry_s * 1000;
                if (event_reason_changed(&f->told_not_regular, 1)) {
                    const char* kind = file_not_regular(path);
                    event_line("Recording file %s is %s, not a regular file: not written (the "
                               "streams go on; tried again every minute).",
                               path, kind ? kind : "of another kind");
                }
                continue;
            }
            if (!error && event_reason_changed(&f->told_not_regular, 0))
                event_line("Recording file %s is written.", path);
            if (!error)
                error = write_all(f->fd, block, count);
            if (error) {
                close_all();
                retry_after_ms = now_ms + recorder_retry_s * 1000;
                if (event_reason_changed(&told_disk, error))
                    event_line("Recording to %s stopped: %s (the streams go on; tried again "
                               "every minute).",
                               operator_settings.record_dir, std::strerror(error));
            } else if (event_reason_changed(&told_disk, 0)) {
                event_line("Recording to %s resumes.", operator_settings.record_dir);
            }
        }
        sleep_ms(recorder_poll_ms);
    }
}
