// device thread and sample ring writer.
#include "tuner/device_thread.h"

#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"

#include <cstdio>
#include <cstring>
#include <rtl-sdr.h>

int32_t dongles_at_start = 0;

void device_name(const tuner_device* device, char* out, size_t size)
{
    if (device->soapy)
        std::snprintf(out, size, "SoapySDR device %d (%s)", static_cast<int>(device - device_table),
                      device->soapy->soapy);
    else if (device->serial[0])
        std::snprintf(out, size, "dongle %d (serial %.64s)", device->device_index, device->serial);
    else
        std::snprintf(out, size, "dongle %d", device->device_index);
}

void wake_worker(tuner_device* device)
{
    worker_wake* wake = device->wake;
    if (!wake)
        return;
    const uint32_t published = wake->chunks.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (published == wake->wake_at.load(std::memory_order_seq_cst))
        word_wake(&wake->chunks);
}

void sample_callback(unsigned char* buf, uint32_t len, void* ctx)
{
    tuner_device* device = static_cast<tuner_device*>(ctx);
    // This thread is the only writer, so its own last stores are current.
    int32_t pos = device->write_pos.load(std::memory_order_relaxed);
    uint64_t count = device->write_count.load(std::memory_order_relaxed);
    const unsigned char* src = buf;
    uint32_t remaining = len;
    while (remaining > 0) {
        // A chunk of chunk_size bytes is one piece; any other length is stored
        // circularly in pieces of at most chunk_size, split at the ring's end.
        // Each piece is published before the next is written, so the bytes
        // being overwritten at any moment lie within chunk_size of the
        // published count: what the reader's overrun test counts on.
        uint32_t room = static_cast<uint32_t>(ring_size - pos);
        uint32_t n = remaining < room ? remaining : room;
        if (n > static_cast<uint32_t>(chunk_size))
            n = chunk_size;
        // The previous piece's publication is visible before any byte of this one.
        publication_fence();
        std::memcpy(device->ring + pos, src, n);
        // Whatever lands in bytes 0..4095 of a lap goes to the mirror too,
        // before write_pos moves past it.
        if (pos < mirror_size) {
            uint32_t head = static_cast<uint32_t>(mirror_size - pos);
            std::memcpy(device->ring + ring_size + pos, src, n < head ? n : head);
        }
        pos += static_cast<int32_t>(n);
        if (pos == ring_size)
            pos = 0;
        count += n;
        src += n;
        remaining -= n;
        device->write_count.store(count, std::memory_order_release);
        device->write_pos.store(pos, std::memory_order_release);
    }
    // For the watchdog: samples came now. The first chunk of a read of a lost
    // dongle is the moment it is back, unless the watchdog has already found
    // this open lost (its tuning hung): that read is being cancelled.
    const bool first = device->last_chunk_ms.load(std::memory_order_relaxed) == 0;
    device->last_chunk_ms.store(monotonic_ms(), std::memory_order_relaxed);
    if (first && device->lost.load(std::memory_order_relaxed) &&
        !device->wedged.load(std::memory_order_acquire))
        device_delivering(device);
    wake_worker(device);
}

void device_delivering(tuner_device* device)
{
    char name[device_name_size];
    device_name(device, name, sizeof name);
    device->told_lost.store(told_nothing, std::memory_order_relaxed);
    if (!device->soapy && device->open_index != device->device_index)
        event_line("%s back at index %d", name, device->open_index);
    else
        event_line("%s back", name);
    // Told first, then the flag: the reconnection thread opens the channels
    // once it sees it.
    device->lost.store(0, std::memory_order_release);
}

namespace {

// Whether another device's dongle is known by the same serial.
bool serial_of_another_device(const tuner_device* device)
{
    for (int32_t d = 0; d < device_count; d++) {
        const tuner_device* other = &device_table[d];
        if (other != device && other->serial_known.load(std::memory_order_acquire) &&
            std::strcmp(other->serial, device->serial) == 0)
            return true;
    }
    return false;
}

// Whether an attached dongle other than the one at index has the serial.
bool serial_elsewhere(const char* serial, int index)
{
    int attached = static_cast<int>(rtlsdr_get_device_count());
    for (int i = 0; i < attached; i++) {
        char manufacturer[serial_size], product[serial_size], other[serial_size];
        other[0] = '\0';
        if (i != index && rtlsdr_get_device_usb_strings(static_cast<uint32_t>(i), manufacturer,
                                                        product, other) == 0) {
            other[serial_size - 1] = '\0';
            if (std::strcmp(other, serial) == 0)
                return true;
        }
    }
    return false;
}

// The index to open the dongle at; negative when it cannot be told now. By
// its serial while that tells it apart (a re-plugged dongle may come back
// under another index); a serial found shared once is shared for good. Else
// device_index, once as many dongles are attached as at start-up.
int device_open_index(tuner_device* device)
{
    if (device->serial[0] && !device->serial_shared) {
        if (serial_of_another_device(device)) {
            device->serial_shared = 1;
        } else {
            int index = rtlsdr_get_index_by_serial(device->serial);
            if (index < 0)
                return index;
            if (!serial_elsewhere(device->serial, index))
                return index;
            device->serial_shared = 1;
        }
    }
    if (static_cast<int32_t>(rtlsdr_get_device_count()) < dongles_at_start)
        return -1;
    return device->device_index;
}

// Opens the dongle into *dev. A dongle opened by index without a known serial
// has its serial read first, so that later opens can go by it; the serial is
// written once, and published to the other threads by serial_known.
bool device_open(tuner_device* device, rtlsdr_dev_t** dev)
{
    *dev = nullptr;
    int index = device_open_index(device);
    if (index < 0)
        return false;
    if (!device->serial_known.load(std::memory_order_relaxed)) {
        char manufacturer[serial_size], product[serial_size], serial[serial_size];
        serial[0] = '\0';
        if (rtlsdr_get_device_usb_strings(static_cast<uint32_t>(index), manufacturer, product,
                                          serial) == 0 &&
            serial[0]) {
            serial[serial_size - 1] = '\0';
            std::memcpy(device->serial, serial, std::strlen(serial) + 1);
            device->serial_known.store(1, std::memory_order_release);
        }
    }
    if (rtlsdr_open(dev, static_cast<uint32_t>(index)) != 0 || !*dev)
        return false;
    device->open_index = index;
    return true;
}

// The same calls with the same values at every open, watched by the watchdog
// from tuning_since_ms (device_thread.h).
void device_tune(tuner_device* device, rtlsdr_dev_t* dev)
{
    device->wedged.store(0, std::memory_order_relaxed);
    device->tuning_since_ms.store(monotonic_ms(), std::memory_order_relaxed);
    device->read_state.store(1, std::memory_order_release);
    rtlsdr_set_sample_rate(dev, sample_rate);
    rtlsdr_set_center_freq(dev, static_cast<uint32_t>(device->center_freq));
    rtlsdr_set_tuner_gain_mode(dev, 1);
    rtlsdr_set_tuner_gain(dev, device->gain);
    rtlsdr_set_agc_mode(dev, 0);
    rtlsdr_reset_buffer(dev);
    device->last_chunk_ms.store(0, std::memory_order_relaxed);
    device->read_started_ms.store(monotonic_ms(), std::memory_order_relaxed);
    device->tuning_since_ms.store(0, std::memory_order_release);
}

// Streams until the read returns: by itself (a failed or unplugged dongle) or
// cancelled by the watchdog. The watchdog may cancel dev from the moment
// device_tune set read_state to 1 until this takes it back to 0; a read begun
// after the watchdog found the dongle wedged is cancelled at its next look.
void device_stream(tuner_device* device, rtlsdr_dev_t* dev)
{
    // The ring goes on from where it stood: write_pos only ever moves on.
    rtlsdr_read_async(dev, sample_callback, device, device_buffers, chunk_size);
    for (;;) {
        int32_t reading = 1;
        if (device->read_state.compare_exchange_strong(reading, 0, std::memory_order_acq_rel))
            break;
        sleep_ms(1); // the watchdog is inside rtlsdr_cancel_async
    }
}

} // namespace

void device_thread(tuner_device* device)
{
    bool counted = false;
    char name[device_name_size];
    for (;;) {
        rtlsdr_dev_t* dev = nullptr;
        if (!device_open(device, &dev)) {
            device->lost.store(1, std::memory_order_release);
            if (!counted) {
                // Counted all the same, so that start-up does not wait for it.
                std::fprintf(stderr, "Device %d could not be opened.\n", device->device_index);
                devices_started.fetch_add(1);
                counted = true;
            }
            device_name(device, name, sizeof name);
            if (device->told_lost.load(std::memory_order_relaxed) == told_nothing)
                event_line("%s lost: it cannot be opened; trying again every %d s", name,
                           device_retry_ms / 1000);
            device->told_lost.store(told_lost, std::memory_order_relaxed);
            sleep_ms(device_retry_ms);
            continue;
        }
        device->dev = dev;
        if (!counted) {
            // Counted before the tuning, so that start-up goes on (and starts
            // the watchdog) even when the first tuning hangs.
            std::printf("Device %d started.\n", device->device_index);
            std::fflush(stdout);
            devices_started.fetch_add(1);
            counted = true;
        }
        // A dongle lost before this open is back at its first chunk
        // (device_delivering), not here: its channels stay closed until then.
        device_tune(device, dev);
        device_stream(device, dev);
        const bool was_delivering = device->lost.exchange(1, std::memory_order_acq_rel) == 0;
        // A wedged dongle, or one whose tuning hung, was told by the watchdog.
        device_name(device, name, sizeof name);
        if (was_delivering && !device->wedged.load(std::memory_order_acquire))
            event_line("%s lost: its stream ended; trying again every %d s", name,
                       device_retry_ms / 1000);
        if (device->told_lost.load(std::memory_order_relaxed) == told_nothing)
            device->told_lost.store(told_lost, std::memory_order_relaxed);
        rtlsdr_close(dev);
        device->dev = nullptr;
        sleep_ms(device_retry_ms);
    }
}

void device_watchdog(void*)
{
    for (;;) {
        sleep_ms(watchdog_period_ms);
        int64_t now = monotonic_ms();
        for (int32_t d = 0; d < device_count; d++) {
            tuner_device* device = &device_table[d];
            int32_t watched = 1;
            if (!device->read_state.compare_exchange_strong(watched, 2, std::memory_order_acq_rel))
                continue;
            const int64_t tuning = device->tuning_since_ms.load(std::memory_order_acquire);
            char name[device_name_size];
            if (device->wedged.load(std::memory_order_relaxed)) {
                // Found before: cancelled again at every look until the read
                // returns, as a cancel that came before the read was running
                // is lost (librtlsdr's, too, answers it with -2).
                if (!tuning && !device->soapy)
                    rtlsdr_cancel_async(device->dev);
            } else if (tuning) {
                if (now - tuning >= tune_bound_ms) {
                    // Told once per open whose tuning hangs; the thread stays
                    // in the call for as long as it takes (device_thread.h).
                    device_name(device, name, sizeof name);
                    if (device->told_lost.exchange(told_tuning_hung) != told_tuning_hung)
                        event_line("%s lost: its tuning did not return within %d s; trying "
                                   "again every %d s once it does",
                                   name, tune_bound_ms / 1000, device_retry_ms / 1000);
                    device->wedged.store(1, std::memory_order_release);
                    device->lost.store(1, std::memory_order_release);
                }
            } else {
                int64_t last = device->last_chunk_ms.load(std::memory_order_relaxed);
                int64_t quiet = last
                                    ? now - last
                                    : now - device->read_started_ms.load(std::memory_order_relaxed);
                if (quiet >= (last ? wedge_ms : first_chunk_ms)) {
                    // Told first, then the flag: the device's worker closes the
                    // channels' streams once it sees it. A dongle still lost
                    // since before this open was told so then.
                    device_name(device, name, sizeof name);
                    if (device->told_lost.exchange(told_lost) == told_nothing)
                        event_line(
                            "%s lost: it delivered no samples for %d s; trying again every %d s",
                            name, (last ? wedge_ms : first_chunk_ms) / 1000,
                            device_retry_ms / 1000);
                    device->wedged.store(1, std::memory_order_release);
                    device->lost.store(1, std::memory_order_release);
                    // A SoapySDR device's thread ends its read itself once it
                    // sees wedged, at its read's next return.
                    if (!device->soapy)
                        rtlsdr_cancel_async(device->dev);
                }
            }
            device->read_state.store(1, std::memory_order_release);
        }
    }
}

bool usb_budget_short(int32_t dongles, const char* path, char* out, size_t size)
{
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    long long limit_mb = -1;
    int got = std::fscanf(file, "%lld", &limit_mb);
    std::fclose(file);
    if (got != 1 || limit_mb <= 0)
        return false;
    long long need = static_cast<long long>(dongles) * device_buffers * chunk_size;
    if (need <= limit_mb * 1024 * 1024)
        return false;
    std::snprintf(out, size,
                  "USB buffers: %d %s %lld bytes in flight, more than the kernel's "
                  "usbfs_memory_mb of %lld MB; lift the limit with: echo 0 | sudo tee %s\n",
                  dongles, dongles == 1 ? "dongle needs" : "dongles need", need, limit_mb, path);
    return true;
}

#if defined(__SANITIZE_THREAD__)
// The sample ring has no back-pressure by design: every lap overwrites bytes
// the demodulation loop read half a second earlier, and nothing orders that
// read before the new write (the writer never looks at read_pos). This is the
// one race the design means; ThreadSanitizer is told so, and only of the
// ring's writer.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:sample_callback\nrace:read_into_ring\n";
}
#endif
