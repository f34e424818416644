// simulated dongle: librtlsdr's calls, preloaded in place of the real library.
// Every function of <rtl-sdr.h> is here or in sim_calls.cpp with its exact
// signature, so no call with one of these handles ever reaches the real library.
// Handles are entries of a fixed table, never freed; a null, closed or foreign
// handle is refused with -1 (as the real library refuses a null one) and
// recorded as dongle=-1.
//
// This file holds the dongle table, the call record, finding and opening a
// dongle, and the streaming path; sim_calls.cpp the calls that only set,
// report and record.
//
// AMCAST_SIM_SCENARIO names the scenario file (sim_scenario.h); without it one
// dongle with noise only is attached. A scenario that does not read ends the
// process with status 2 and a line on standard error at the first call.
// AMCAST_SIM_CALLS names the call record: one line per call, appended with one
// write each (so lines of several threads never mix), e.g.
//   rtlsdr_open index=0 -> 0
//   rtlsdr_set_center_freq dongle=0 freq=120000000
//   rtlsdr_read_async dongle=0 buf_num=6 buf_len=320000
//   rtlsdr_read_async_end dongle=0 chunks=16
// (a read refused for the USB budget ends "chunks=0 over_budget").
// Pointer arguments that only receive results are left out of the lines.
//
// Pace: a stream delivers 5,120,000 bytes per second times the scenario's
// speed, by absolute deadlines from the start of the read: buffer k (from 1)
// of an asynchronous read is handed to the callback, on the reading thread,
// at start + k * buf_len / (5,120,000 * speed). Speed 0 delivers at once.
#include "call_record.h"
#include "sim_device.h"
#include "sim_signal.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <rtl-sdr.h>
#include <unistd.h>

static const uint32_t default_buf_len = 16 * 32 * 512;
static const uint32_t default_buf_num = 15;
static const double bytes_per_second = 2 * sim_sample_rate;

static rtlsdr_dev dongles[sim_max_dongles];

static int64_t now_ns();

static void sim_fatal(const std::string& why)
{
    std::fprintf(stderr, "amcast_sim: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(2);
}

static sim_state* state_make()
{
    sim_state* s = new sim_state;
    std::string error;
    const char* path = std::getenv("AMCAST_SIM_SCENARIO");
    if (path && *path) {
        if (!scenario_load(path, &s->scenario, &error))
            sim_fatal(error);
    } else {
        scenario_default(&s->scenario);
    }
    const char* calls = std::getenv("AMCAST_SIM_CALLS");
    if (calls && *calls) {
        s->calls_fd = call_record_open(calls);
        if (s->calls_fd < 0)
            sim_fatal(std::string("cannot open the call record ") + calls);
    }
    for (int i = 0; i < sim_max_dongles; i++)
        dongles[i].index = i;
    s->start_ns = now_ns();
    return s;
}

sim_state* state()
{
    static sim_state* s = state_make();
    return s;
}

void record(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    call_record_line(state()->calls_fd, format, args);
    va_end(args);
}

rtlsdr_dev* dongle_of(rtlsdr_dev_t* dev)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(dev);
    uintptr_t first = reinterpret_cast<uintptr_t>(&dongles[0]);
    uintptr_t end = reinterpret_cast<uintptr_t>(&dongles[sim_max_dongles]);
    if (p < first || p >= end || (p - first) % sizeof(rtlsdr_dev) != 0)
        return nullptr;
    return dev->open.load() ? dev : nullptr;
}

static int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sleeps until the monotonic clock reaches deadline_ns, in slices short enough
// to notice a cancel soon. Returns false when cancelled first.
static bool sleep_until(int64_t deadline_ns, const std::atomic<bool>* cancel)
{
    for (;;) {
        if (cancel && cancel->load())
            return false;
        int64_t now = now_ns();
        if (now >= deadline_ns)
            return true;
        int64_t until = deadline_ns - now > 20000000 ? now + 20000000 : deadline_ns;
        timespec t;
        t.tv_sec = static_cast<time_t>(until / 1000000000);
        t.tv_nsec = static_cast<long>(until % 1000000000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
}

// Time after the start of a stream at which `bytes` bytes of dongle `index`
// are due: its clock's error (ppm) makes it deliver that much faster.
static int64_t due_ns(int64_t bytes, int index)
{
    double speed = state()->scenario.speed;
    if (speed <= 0)
        return 0;
    const double clock = 1.0 + state()->scenario.dongles[index].ppm / 1e6;
    return static_cast<int64_t>(static_cast<double>(bytes) * 1e9 /
                                (bytes_per_second * speed * clock));
}

static double sim_seconds()
{
    return static_cast<double>(now_ns() - state()->start_ns) / 1e9;
}

// The scenario dongle that sits at index at this moment: its own, unless a
// dongle came back under another index (unplug ... INDEX) and the two traded
// places.
static int dongle_at(int index)
{
    sim_state* s = state();
    int at[sim_max_dongles];
    for (int i = 0; i < sim_max_dongles; i++)
        at[i] = i;
    double t = sim_seconds();
    for (int d = 0; d < s->scenario.dongle_count; d++)
        for (const sim_unplug& u : s->scenario.dongles[d].unplugs) {
            if (u.back_index < 0 || u.back_s < 0 || t < u.back_s)
                continue;
            int from = 0;
            while (from < sim_max_dongles && at[from] != d)
                from++;
            if (from < sim_max_dongles && u.back_index != from) {
                at[from] = at[u.back_index];
                at[u.back_index] = d;
            }
        }
    return index >= 0 && index < sim_max_dongles ? at[index] : index;
}

// Whether the dongle at index is pulled out at this moment (unplug lines).
static bool unplugged(int index)
{
    sim_state* s = state();
    if (index < 0 || index >= s->scenario.dongle_count)
        return false;
    double t = sim_seconds();
    for (const sim_unplug& u : s->scenario.dongles[dongle_at(index)].unplugs)
        if (t >= u.at_s && (u.back_s < 0 || t < u.back_s))
            return true;
    return false;
}

// The dongle a caller's index names now: itself, or with compact_indexes the
// one at that place among the dongles plugged in. -1 for none.
static int listed(uint32_t index)
{
    sim_state* s = state();
    if (!s->scenario.compact_indexes)
        return index < static_cast<uint32_t>(s->scenario.dongle_count) ? static_cast<int>(index)
                                                                       : -1;
    uint32_t place = 0;
    for (int d = 0; d < s->scenario.dongle_count; d++)
        if (!unplugged(d) && place++ == index)
            return d;
    return -1;
}

// The dongles a caller sees attached now.
static int listed_count()
{
    sim_state* s = state();
    int n = 0;
    while (listed(static_cast<uint32_t>(n)) >= 0 && n < s->scenario.dongle_count)
        n++;
    return n;
}

// Whether the dongle at index delivers nothing at this moment (wedge lines).
static bool wedged(int index)
{
    sim_state* s = state();
    if (index < 0 || index >= s->scenario.dongle_count)
        return false;
    double t = sim_seconds();
    for (const sim_wedge& w : s->scenario.dongles[dongle_at(index)].wedges)
        if (t >= w.at_s && (w.until_s < 0 || t < w.until_s))
            return true;
    return false;
}

void tuning_hang_wait(const rtlsdr_dev* d)
{
    for (;;) {
        double t = sim_seconds();
        double until = t;
        for (const sim_wedge& h : state()->scenario.dongles[d->index].tuning_hangs)
            if (t >= h.at_s && (h.until_s < 0 || t < h.until_s))
                until = h.until_s < 0 ? t + 1 : h.until_s;
        if (until <= t)
            return;
        sleep_until(now_ns() + 20000000, nullptr);
    }
}

// The buffer bytes of the reads running, against the scenario's budget.
static std::atomic<int64_t> usb_in_flight{0};

static bool stream_ended(const rtlsdr_dev* d)
{
    if (unplugged(d->index))
        return true;
    int64_t end_after = state()->scenario.dongles[d->index].end_after;
    return end_after >= 0 && d->buffers >= end_after;
}

extern "C" {

uint32_t rtlsdr_get_device_count(void)
{
    int n = listed_count();
    record("rtlsdr_get_device_count -> %d", n);
    return static_cast<uint32_t>(n);
}

const char* rtlsdr_get_device_name(uint32_t index)
{
    record("rtlsdr_get_device_name index=%u", index);
    return listed(index) >= 0 ? "Generic RTL2832U OEM" : "";
}

static void usb_strings(int index, char* manufact, char* product, char* serial)
{
    if (manufact)
        std::snprintf(manufact, 256, "Realtek");
    if (product)
        std::snprintf(product, 256, "RTL2838UHIDIR");
    // The serial belongs to the dongle, wherever it sits now.
    int at = dongle_at(index);
    const std::string& own = state()->scenario.dongles[at].serial;
    if (serial && !own.empty())
        std::snprintf(serial, 256, "%s", own.c_str());
    else if (serial)
        std::snprintf(serial, 256, "%08d", at + 1);
}

int rtlsdr_get_device_usb_strings(uint32_t index, char* manufact, char* product, char* serial)
{
    record("rtlsdr_get_device_usb_strings index=%u", index);
    int d = listed(index);
    if (d < 0 || unplugged(d))
        return -2;
    usb_strings(d, manufact, product, serial);
    return 0;
}

int rtlsdr_get_index_by_serial(const char* serial)
{
    record("rtlsdr_get_index_by_serial serial=%s", serial ? serial : "(null)");
    int count = listed_count();
    if (!serial)
        return -1;
    if (count == 0)
        return -2;
    for (int i = 0; i < count; i++) {
        int d = listed(static_cast<uint32_t>(i));
        char s[256];
        usb_strings(d, nullptr, nullptr, s);
        if (std::strcmp(s, serial) == 0 && !unplugged(d))
            return i;
    }
    return -3;
}

int rtlsdr_open(rtlsdr_dev_t** dev, uint32_t index)
{
    sim_state* s = state();
    int r = -1;
    int at = listed(index);
    if (dev && at >= 0 && !s->scenario.dongles[at].fail_open && !unplugged(at)) {
        rtlsdr_dev* d = &dongles[at];
        std::lock_guard<std::mutex> hold(d->lock);
        // A dongle already open is claimed: a second open fails, as on USB.
        if (!d->open.load()) {
            if (!d->generator) {
                d->generator = new sim_generator;
                // A clock PPM fast takes that many more samples of the same
                // air each second (and delivers them that much faster).
                const double clock = 1.0 + s->scenario.dongles[d->index].ppm / 1e6;
                generator_init(d->generator, &s->scenario, d->index,
                               static_cast<int64_t>(std::llround(sim_sample_rate * clock)));
            }
            generator_tune(d->generator, 0);
            d->byte_pos = 0;
            d->buffers = 0;
            d->sync_paced = false;
            d->sample_rate = d->center_freq = 0;
            d->rtl_xtal = d->tuner_xtal = 28800000;
            d->ppm = d->gain = d->gain_mode = d->agc = d->direct = d->offset_tuning = 0;
            d->cancel = false;
            d->open = true;
            *dev = d;
            r = 0;
        }
    }
    record("rtlsdr_open index=%u -> %d", index, r);
    return r;
}

int rtlsdr_close(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_close dongle=%d", index_of(d));
    if (!d)
        return -1;
    // As the real library does, wait for a running read to end.
    while (d->streaming.load())
        usleep(1000);
    d->open = false;
    return 0;
}

int rtlsdr_get_usb_strings(rtlsdr_dev_t* dev, char* manufact, char* product, char* serial)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_get_usb_strings dongle=%d", index_of(d));
    if (!d)
        return -1;
    usb_strings(d->index, manufact, product, serial);
    return 0;
}

int rtlsdr_read_sync(rtlsdr_dev_t* dev, void* buf, int len, int* n_read)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_read_sync dongle=%d len=%d", index_of(d), len);
    if (n_read)
        *n_read = 0;
    if (!d || !buf || len < 0 || d->streaming.load())
        return -1;
    // A stream that has ended answers as an unplugged dongle does.
    if (stream_ended(d))
        return -1;
    {
        std::lock_guard<std::mutex> hold(d->lock);
        generator_read(d->generator, d->byte_pos, static_cast<uint8_t*>(buf), len);
    }
    if (!d->sync_paced) {
        d->sync_paced = true;
        d->sync_start_ns = now_ns();
        d->sync_bytes = 0;
    }
    d->sync_bytes += len;
    sleep_until(d->sync_start_ns + due_ns(d->sync_bytes, d->index), nullptr);
    d->byte_pos += len;
    d->buffers++;
    if (n_read)
        *n_read = len;
    return 0;
}

int rtlsdr_read_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx, uint32_t buf_num,
                      uint32_t buf_len)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_read_async dongle=%d buf_num=%u buf_len=%u", index_of(d), buf_num, buf_len);
    if (!d || !cb) {
        record("rtlsdr_read_async_end dongle=%d chunks=0", index_of(d));
        return -1;
    }
    bool idle = false;
    if (!d->streaming.compare_exchange_strong(idle, true)) {
        record("rtlsdr_read_async_end dongle=%d chunks=0", index_of(d));
        return -2; // a read is running already
    }
    d->cancel = false;
    // The real library takes a length only in whole 512-byte blocks.
    if (buf_len == 0 || buf_len % 512 != 0)
        buf_len = default_buf_len;
    if (buf_num == 0)
        buf_num = default_buf_num;
    // The kernel takes the buffers one by one until its limit; librtlsdr then
    // gives up the whole read.
    const int64_t limit = state()->scenario.usbfs_memory_mb * 1024 * 1024;
    const int64_t need = limit > 0 ? static_cast<int64_t>(buf_num) * buf_len : 0;
    if (limit > 0 && usb_in_flight.fetch_add(need) + need > limit) {
        int64_t before = usb_in_flight.fetch_sub(need) - need;
        int64_t fit = before < limit ? (limit - before) / buf_len : 0;
        std::fprintf(stderr, "Failed to submit transfer %lld\n", static_cast<long long>(fit));
        record("rtlsdr_read_async_end dongle=%d chunks=0 over_budget", index_of(d));
        d->streaming = false;
        return -1;
    }

    // The buffers are made once and kept, so that a dongle opened again costs
    // the process no memory of its own; the replay's bytes are made afresh
    // at every read, from where the stream stands, as they always were.
    const sim_dongle_setup& setup = state()->scenario.dongles[d->index];
    if (d->buffer_len < buf_len) {
        delete[] d->buffer;
        d->buffer = new uint8_t[buf_len];
        d->buffer_len = buf_len;
    }
    uint8_t* buffer = d->buffer;
    uint8_t* replay = nullptr;
    int64_t replay_len = 0, replay_pos = 0;
    if (setup.replay_s > 0) {
        replay_len = 2 * static_cast<int64_t>(setup.replay_s * sim_sample_rate + 0.5);
        if (replay_len < 2)
            replay_len = 2;
        if (d->replay_len < replay_len) {
            delete[] d->replay;
            d->replay = new uint8_t[replay_len];
            d->replay_len = replay_len;
        }
        replay = d->replay;
        std::lock_guard<std::mutex> hold(d->lock);
        generator_read(d->generator, d->byte_pos, replay, replay_len);
    }

    int64_t start_ns = now_ns();
    int64_t chunks = 0, paced = 0; // chunks delivered; of them, before the pace's start
    while (!d->cancel.load() && !stream_ended(d)) {
        if (wedged(d->index)) {
            // Nothing comes, and the read does not return, until cancelled.
            while (wedged(d->index) && !d->cancel.load() && !stream_ended(d))
                sleep_until(now_ns() + 20000000, &d->cancel);
            start_ns = now_ns();
            paced = chunks;
            continue;
        }
        if (replay) {
            for (uint32_t done = 0; done < buf_len;) {
                int64_t n = replay_len - replay_pos;
                if (n > buf_len - done)
                    n = buf_len - done;
                std::memcpy(buffer + done, replay + replay_pos, static_cast<size_t>(n));
                done += static_cast<uint32_t>(n);
                replay_pos = (replay_pos + n) % replay_len;
            }
        } else {
            std::lock_guard<std::mutex> hold(d->lock);
            generator_read(d->generator, d->byte_pos, buffer, buf_len);
        }
        d->byte_pos += buf_len;
        if (!sleep_until(start_ns +
                             due_ns((chunks - paced + 1) * static_cast<int64_t>(buf_len), d->index),
                         &d->cancel))
            break;
        cb(buffer, buf_len, ctx);
        chunks++;
        d->buffers++;
    }
    usb_in_flight.fetch_sub(need);
    d->sync_paced = false;
    record("rtlsdr_read_async_end dongle=%d chunks=%lld", index_of(d),
           static_cast<long long>(chunks));
    d->streaming = false;
    return 0;
}

int rtlsdr_wait_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx)
{
    record("rtlsdr_wait_async dongle=%d", index_of(dongle_of(dev)));
    return rtlsdr_read_async(dev, cb, ctx, 0, 0);
}

int rtlsdr_cancel_async(rtlsdr_dev_t* dev)
{
    rtlsdr_dev* d = dongle_of(dev);
    record("rtlsdr_cancel_async dongle=%d", index_of(d));
    if (!d)
        return -1;
    if (!d->streaming.load())
        return -2; // nothing to cancel
    d->cancel = true;
    return 0;
}

} // extern "C"
