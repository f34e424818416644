// SoapySDR device thread.
#include "tuner/soapy_device.h"

#include "core/event_log.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "tuner/device_thread.h"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.h>

#include <atomic>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int32_t place_of(const tuner_device* device)
{
    return static_cast<int32_t>(device - device_table);
}

// Whether rate is one of the ranges (a range of one value is a listed rate;
// a step, when given, must be met).
bool rate_in(const SoapySDRRange* ranges, size_t count, double rate)
{
    for (size_t i = 0; i < count; i++) {
        const SoapySDRRange* r = &ranges[i];
        if (rate < r->minimum - 0.5 || rate > r->maximum + 0.5)
            continue;
        if (r->step > 0.0 && r->maximum > r->minimum) {
            const double steps = (rate - r->minimum) / r->step;
            if (std::fabs(steps - std::round(steps)) > 1e-6)
                continue;
        }
        return true;
    }
    return false;
}

// "2500000, 10000000" or "1000000..20000000" and the like, as far as it fits.
void rates_text(const SoapySDRRange* ranges, size_t count, char* out, size_t size)
{
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < count && used + 48 < size; i++) {
        const SoapySDRRange* r = &ranges[i];
        int n;
        if (r->maximum > r->minimum)
            n = std::snprintf(out + used, size - used, "%s%.0f..%.0f", i ? ", " : "", r->minimum,
                              r->maximum);
        else
            n = std::snprintf(out + used, size - used, "%s%.0f", i ? ", " : "", r->minimum);
        used += static_cast<size_t>(n);
    }
    if (count == 0)
        std::snprintf(out, size, "none");
}

// Whether the device offers the section's rate; when it does not, the rates
// it offers into offered.
bool rate_offered(SoapySDRDevice* dev, int32_t rate, char* offered, size_t size)
{
    size_t count = 0;
    SoapySDRRange* ranges = SoapySDRDevice_getSampleRateRange(dev, SOAPY_SDR_RX, 0, &count);
    bool ok = ranges && rate_in(ranges, count, rate);
    if (!ok)
        rates_text(ranges, ranges ? count : 0, offered, size);
    SoapySDR_free(ranges);
    return ok;
}

// The arguments the device is opened by: the section's, and the serial its
// first open found when they name none. Device thread only (start-up before).
struct open_arguments {
    char text[operator_text_size + serial_size + 16];
};

void arguments_of(const tuner_device* device, open_arguments* args)
{
    SoapySDRKwargs given = SoapySDRKwargs_fromString(device->soapy->soapy);
    const bool has_serial = SoapySDRKwargs_get(&given, "serial") != nullptr;
    SoapySDRKwargs_clear(&given);
    if (!has_serial && device->serial_known.load(std::memory_order_acquire))
        std::snprintf(args->text, sizeof args->text, "%s,serial=%s", device->soapy->soapy,
                      device->serial);
    else
        std::snprintf(args->text, sizeof args->text, "%s", device->soapy->soapy);
}

// At the first open: the device's serial, for the status files and for the
// later opens. The arguments' own when they name one; else that of the
// device they find (the one SoapySDR opened, its first match), which every
// later open then goes by.
void learn_serial(tuner_device* device)
{
    if (device->serial_known.load(std::memory_order_relaxed))
        return;
    SoapySDRKwargs given = SoapySDRKwargs_fromString(device->soapy->soapy);
    const char* own = SoapySDRKwargs_get(&given, "serial");
    size_t count = 0;
    SoapySDRKwargs* found = nullptr;
    if (!own) {
        found = SoapySDRDevice_enumerateStrArgs(device->soapy->soapy, &count);
        if (found && count > 0)
            own = SoapySDRKwargs_get(&found[0], "serial");
    }
    if (own && own[0] && std::strlen(own) < serial_size) {
        std::memcpy(device->serial, own, std::strlen(own) + 1);
        device->serial_known.store(1, std::memory_order_release);
    }
    SoapySDRKwargsList_clear(found, count);
    SoapySDRKwargs_clear(&given);
}

// The stream format and a value's worth, chosen at the first open.
void choose_format(tuner_device* device, SoapySDRDevice* dev)
{
    double full_scale = 0.0;
    char* native = SoapySDRDevice_getNativeStreamFormat(dev, SOAPY_SDR_RX, 0, &full_scale);
    int32_t format = -1;
    if (native && std::strcmp(native, SOAPY_SDR_CS16) == 0)
        format = format_cs16;
    else if (native && std::strcmp(native, SOAPY_SDR_CF32) == 0)
        format = format_cf32;
    else if (native && std::strcmp(native, SOAPY_SDR_CU8) == 0)
        format = format_cu8;
    SoapySDR_free(native);
    if (format < 0) {
        // Another native format: CS16 if the module converts to it, else CF32.
        size_t count = 0;
        char** formats = SoapySDRDevice_getStreamFormats(dev, SOAPY_SDR_RX, 0, &count);
        format = format_cf32;
        for (size_t i = 0; i < count; i++)
            if (std::strcmp(formats[i], SOAPY_SDR_CS16) == 0)
                format = format_cs16;
        SoapySDRStrings_clear(&formats, count);
        full_scale = format == format_cs16 ? 32768.0 : 1.0;
    }
    if (!(full_scale > 0.0))
        full_scale = format == format_cs16 ? 32768.0 : format == format_cf32 ? 1.0 : 127.5;
    device->sample_format = format;
    device->sample_scale = format == format_cu8 ? 1.0f : static_cast<float>(127.5 / full_scale);
}

const char* format_name(int32_t format)
{
    return format == format_cs16   ? SOAPY_SDR_CS16
           : format == format_cf32 ? SOAPY_SDR_CF32
                                   : SOAPY_SDR_CU8;
}

// The ring for the chosen format: 8 pieces of 1/16 s (rounded up to whole samples).
bool make_ring(tuner_device* device)
{
    const int32_t bytes = sample_format_bytes(device->sample_format);
    const int64_t chunk = (static_cast<int64_t>(device->rate_hz) + 15) / 16 * bytes;
    const int64_t ring = 8 * chunk;
    void* memory = std::aligned_alloc(64, static_cast<size_t>((ring + 63) / 64 * 64));
    if (!memory)
        return false;
    device->soapy_chunk_bytes = static_cast<int32_t>(chunk);
    device->soapy_ring_bytes = static_cast<int32_t>(ring);
    device->soapy_ring = static_cast<uint8_t*>(memory);
    return true;
}

// The same calls with the same values at every open.
void soapy_tune(const tuner_device* device, SoapySDRDevice* dev)
{
    const device_options* o = device->soapy;
    SoapySDRDevice_setSampleRate(dev, SOAPY_SDR_RX, 0, device->rate_hz);
    SoapySDRDevice_setFrequency(dev, SOAPY_SDR_RX, 0, device->center_freq, nullptr);
    SoapySDRDevice_setGainMode(dev, SOAPY_SDR_RX, 0, false);
    if (o->gain_element_count > 0) {
        for (int32_t i = 0; i < o->gain_element_count; i++)
            SoapySDRDevice_setGainElement(dev, SOAPY_SDR_RX, 0, o->gain_elements[i].name,
                                          o->gain_elements[i].db);
    } else {
        SoapySDRDevice_setGain(dev, SOAPY_SDR_RX, 0, device->gain / 10.0);
    }
}

// Whether a read's result ends the stream: errors other than the ones a
// running stream recovers from by itself.
bool read_ends_stream(int result)
{
    return result < 0 && result != SOAPY_SDR_TIMEOUT && result != SOAPY_SDR_OVERFLOW &&
           result != SOAPY_SDR_CORRUPTION && result != SOAPY_SDR_TIME_ERROR &&
           result != SOAPY_SDR_UNDERFLOW;
}

// One read into the ring at pos, at most one piece and never past the
// ring's end. The samples land in the ring while the device's worker may be
// reading the lap before: the race the ring means (a dongle's writer has it
// too, and ThreadSanitizer is told of both).
int read_into_ring(tuner_device* device, SoapySDRDevice* dev, SoapySDRStream* stream, int32_t pos)
{
    const int32_t bytes = sample_format_bytes(device->sample_format);
    int32_t room = device->soapy_ring_bytes - pos;
    if (room > device->soapy_chunk_bytes)
        room = device->soapy_chunk_bytes;
    void* buffers[1] = {device->soapy_ring + pos};
    int flags = 0;
    long long time_ns = 0;
    // The previous piece's publication is visible before any byte of this one.
    publication_fence();
    return SoapySDRDevice_readStream(dev, stream, buffers, static_cast<size_t>(room / bytes),
                                     &flags, &time_ns, soapy_read_timeout_ms * 1000L);
}

// Streams until the stream ends or the watchdog finds the device wedged;
// why it ended into why ("" when wedged).
void soapy_stream(tuner_device* device, SoapySDRDevice* dev, SoapySDRStream* stream, char* why,
                  size_t size)
{
    why[0] = '\0';
    device->wedged.store(0, std::memory_order_relaxed);
    device->last_chunk_ms.store(0, std::memory_order_relaxed);
    device->read_started_ms.store(monotonic_ms(), std::memory_order_relaxed);
    device->read_state.store(1, std::memory_order_release);
    const int32_t bytes = sample_format_bytes(device->sample_format);
    // The ring goes on from where it stood: write_pos only ever moves on.
    int32_t pos = device->write_pos.load(std::memory_order_relaxed);
    uint64_t count = device->write_count.load(std::memory_order_relaxed);
    while (!device->wedged.load(std::memory_order_acquire)) {
        const int result = read_into_ring(device, dev, stream, pos);
        if (result > 0) {
            pos += result * bytes;
            if (pos == device->soapy_ring_bytes)
                pos = 0;
            count += static_cast<uint64_t>(result) * static_cast<uint64_t>(bytes);
            device->write_count.store(count, std::memory_order_release);
            device->write_pos.store(pos, std::memory_order_release);
            const bool first = device->last_chunk_ms.load(std::memory_order_relaxed) == 0;
            device->last_chunk_ms.store(monotonic_ms(), std::memory_order_relaxed);
            if (first && device->lost.load(std::memory_order_relaxed))
                device_delivering(device);
            wake_worker(device);
        } else if (read_ends_stream(result)) {
            std::snprintf(why, size, "%s", SoapySDR_errToStr(result));
            break;
        }
    }
    for (;;) {
        int32_t reading = 1;
        if (device->read_state.compare_exchange_strong(reading, 0, std::memory_order_acq_rel))
            break;
        sleep_ms(1); // the watchdog is looking at this read
    }
}

// Opens the device by its arguments, checks its rate, makes its ring at the
// first open, tunes it and sets up its stream. False with the reason (for
// "lost: ...") when any of it fails; the handle is then closed.
bool soapy_open(tuner_device* device, SoapySDRDevice** handle, SoapySDRStream** stream, char* why,
                size_t size)
{
    SoapySDRDevice* dev = *handle;
    if (!dev) {
        open_arguments args;
        arguments_of(device, &args);
        dev = SoapySDRDevice_makeStrArgs(args.text);
        if (!dev) {
            std::snprintf(why, size, "it cannot be opened (%s)", SoapySDRDevice_lastError());
            return false;
        }
    }
    *handle = dev;
    char offered[256];
    if (!rate_offered(dev, device->rate_hz, offered, sizeof offered)) {
        std::snprintf(why, size, "it does not offer %d Hz (it offers %s)", device->rate_hz,
                      offered);
        return false;
    }
    if (!device->soapy_ring) {
        choose_format(device, dev);
        if (!make_ring(device)) {
            std::snprintf(why, size, "no memory for its ring");
            return false;
        }
    }
    learn_serial(device);
    soapy_tune(device, dev);
    const size_t channels[1] = {0};
    *stream = SoapySDRDevice_setupStream(dev, SOAPY_SDR_RX, format_name(device->sample_format),
                                         channels, 1, nullptr);
    if (!*stream) {
        std::snprintf(why, size, "its stream cannot be set up (%s)", SoapySDRDevice_lastError());
        return false;
    }
    if (SoapySDRDevice_activateStream(dev, *stream, 0, 0, 0) != 0) {
        std::snprintf(why, size, "its stream cannot be started (%s)", SoapySDRDevice_lastError());
        SoapySDRDevice_closeStream(dev, *stream);
        *stream = nullptr;
        return false;
    }
    return true;
}

void soapy_close(SoapySDRDevice** handle, SoapySDRStream** stream)
{
    if (*handle && *stream) {
        SoapySDRDevice_deactivateStream(*handle, *stream, 0, 0);
        SoapySDRDevice_closeStream(*handle, *stream);
    }
    if (*handle)
        SoapySDRDevice_unmake(*handle);
    *handle = nullptr;
    *stream = nullptr;
}

// SoapySDR's messages (its modules' warnings and errors) as event lines, at
// most one a second: the rest of a second's are counted and the count told
// with the next that is shown. SoapySDR calls it from any thread.
std::atomic<int64_t> log_shown_ms{0};
std::atomic<uint32_t> log_held{0};

void log_to_event_line(const SoapySDRLogLevel level, const char* message)
{
    if (level > SOAPY_SDR_WARNING)
        return;
    const int64_t now = monotonic_ms();
    int64_t last = log_shown_ms.load(std::memory_order_relaxed);
    if ((last != 0 && now - last < 1000) ||
        !log_shown_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        log_held.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t held = log_held.exchange(0, std::memory_order_relaxed);
    if (held > 0)
        event_line("SoapySDR: %.300s (and %u more in the second before)", message, held);
    else
        event_line("SoapySDR: %.300s", message);
}

} // namespace

void soapy_logging_init()
{
    SoapySDR_registerLogHandler(log_to_event_line);
    SoapySDR_setLogLevel(SOAPY_SDR_WARNING);
}

bool soapy_open_at_startup(tuner_device* device, char* message, size_t size)
{
    const int32_t place = place_of(device);
    SoapySDRDevice* dev = SoapySDRDevice_makeStrArgs(device->soapy->soapy);
    if (!dev) {
        std::fprintf(stderr, "Device %d could not be opened.\n", place);
        return true;
    }
    char offered[256];
    if (!rate_offered(dev, device->rate_hz, offered, sizeof offered)) {
        std::snprintf(message, size,
                      "amcast.ini:%d: [device %d] rate: %d Hz is not offered by the device "
                      "(soapy = %s); it offers %s\n",
                      device->soapy->rate_line, place, device->rate_hz, device->soapy->soapy,
                      offered);
        SoapySDRDevice_unmake(dev);
        return false;
    }
    device->soapy_handle = dev;
    return true;
}

void soapy_device_thread(tuner_device* device)
{
    bool counted = false;
    char name[device_name_size];
    char why[400];
    SoapySDRDevice* handle = device->soapy_handle;
    device->soapy_handle = nullptr;
    device_name(device, name, sizeof name);
    for (;;) {
        SoapySDRStream* stream = nullptr;
        if (!soapy_open(device, &handle, &stream, why, sizeof why)) {
            soapy_close(&handle, &stream);
            device->lost.store(1, std::memory_order_release);
            if (!counted) {
                devices_started.fetch_add(1);
                counted = true;
            }
            if (device->told_lost.exchange(told_lost) == told_nothing)
                event_line("%s lost: %s; trying again every %d s", name, why,
                           device_retry_ms / 1000);
            sleep_ms(device_retry_ms);
            continue;
        }
        if (!counted) {
            std::printf("Device %d started.\n", place_of(device));
            std::fflush(stdout);
            devices_started.fetch_add(1);
            counted = true;
        }
        // A device lost before this open is back at its first piece
        // (device_delivering), not here: its channels stay closed until then.
        soapy_stream(device, handle, stream, why, sizeof why);
        const bool was_delivering = device->lost.exchange(1, std::memory_order_acq_rel) == 0;
        // A wedged device was told lost by the watchdog when it was found.
        if (was_delivering && !device->wedged.load(std::memory_order_acquire))
            event_line("%s lost: its stream ended (%s); trying again every %d s", name, why,
                       device_retry_ms / 1000);
        if (device->told_lost.load(std::memory_order_relaxed) == told_nothing)
            device->told_lost.store(told_lost, std::memory_order_relaxed);
        soapy_close(&handle, &stream);
        sleep_ms(device_retry_ms);
    }
}
