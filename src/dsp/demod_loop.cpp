// demodulation loop: readiness, hops and the block hand-off, device after device.
#include "dsp/demod_loop.h"

#include "console/status_files.h"
#include "console/status_screen.h"
#include "core/event_log.h"
#include "core/receiver.h"
#include "dsp/channelizer.h"
#include "dsp/squelch.h"
#include "stream/channel_stream.h"

#include <time.h>

static int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

constexpr int64_t loss_report_period_ms = 60000;

void report_loss(tuner_device* device, int64_t now_ms)
{
    if (device->unreported_loss == 0)
        return;
    // A loss_reported_ms of 0 means no line was printed yet, so a device's first loss is told at
    // once. After a line at 100000 ms, further loss stays in unreported_loss until 160000 ms.
    if (device->loss_reported_ms != 0 && now_ms - device->loss_reported_ms < loss_report_period_ms)
        return;
    // A complex sample is two bytes, hence the factor 2. With bins 1250 Hz apart over 2048 points
    // the rate is 2560000, so 5120000 skipped bytes print as 1.000 s.
    event_line("Device %d fell behind: %.3f s of samples skipped.", device->device_index,
               static_cast<double>(device->unreported_loss) / (2.0 * sample_rate));
    device->unreported_loss = 0;
    // A clock reading of 0 is stored as 1, because 0 is kept for "never reported".
    device->loss_reported_ms = now_ms > 0 ? now_ms : 1;
}

void skip_overrun(tuner_device* device)
{
    const uint64_t written = device->write_count.load(std::memory_order_acquire);
    // Taken before the position moves, since the loss is the distance from here to the new
    // position.
    const uint64_t from = read_count(device);
    // The newest frame that lies wholly in published bytes, on the hop grid.
    const uint64_t to = (written - frame_bytes) / hop_bytes * hop_bytes;
    // With 1000000 bytes written, to is 1556 x 640 = 995840 and its frame ends at 999936, inside
    // the published bytes. Laps and position are set together so that read_count gives exactly to.
    device->read_laps = static_cast<int32_t>(to / ring_size);
    device->read_pos = static_cast<int32_t>(to % ring_size);
    // Told only where event lines go (never into the status screen), and not
    // for a device the loop had not read at all: its thread streams while
    // start-up still opens the later devices' streams, so its first laps
    // were written before the loop began, which is no falling behind.
    if (event_log_enabled() && from != 0) {
        device->unreported_loss += to - from;
        report_loss(device, monotonic_ms());
    }
}

void block_handoff(tuner_device* device, int index)
{
    if (!quiet_mode)
        position_status_row(index, device->display_row);
    for (int c = 0; c < device->channel_count; c++) {
        voice_channel* channel = &device->channels[c];
        run_channel_block(channel);
        status_publish(channel);
        stream_send_block(channel);
        shift_histories(channel, device->envelope_fill);
        if (!quiet_mode)
            print_status_cell(channel);
    }
    device->envelope_fill -= block_samples;
    device->display_row = device->display_row == status_rows - 1 ? 0 : device->display_row + 1;
    // Loss held back by the once-a-minute rule is told once the minute is over.
    if (device->unreported_loss != 0)
        report_loss(device, monotonic_ms());
}

// One hop of a device that is ready; false (and the frame skipped) when the
// writer overran it meanwhile.
static bool take_hop(channelizer* cz, tuner_device* device)
{
    if (!channelizer_hop(cz, device)) {
        skip_overrun(device);
        return false;
    }
    device->envelope_fill += 1;
    if (device->envelope_fill >= block_fill)
        block_handoff(device, cz->current_device);
    device->read_pos += hop_bytes;
    if (device->read_pos >= ring_size) {
        device->read_pos -= ring_size;
        device->read_laps += 1;
    }
    return true;
}

void lost_device_handoff(tuner_device* device, int index)
{
    bool closed = false;
    for (int c = 0; c < device->channel_count; c++) {
        voice_channel* channel = &device->channels[c];
        if (channel->stream.load(std::memory_order_acquire)) {
            stream_teardown(channel, down_dongle_lost);
            closed = true;
        }
    }
    if (device->lost_seen && !closed)
        return;
    device->lost_seen = 1;
    if (quiet_mode)
        return;
    position_status_row(index, device->display_row);
    for (int c = 0; c < device->channel_count; c++)
        print_status_cell(&device->channels[c]);
}

bool demod_pass(channelizer* cz)
{
    tuner_device* device = &device_table[cz->current_device];
    bool hopped = false;
    if (ring_overrun(device)) {
        skip_overrun(device);
    } else {
        const int32_t write_pos = device->write_pos.load(std::memory_order_acquire);
        if (ring_unread(write_pos, device->read_pos) >= ready_bytes)
            hopped = take_hop(cz, device);
    }
    if (!hopped) {
        if (device->unreported_loss != 0)
            report_loss(device, monotonic_ms());
        if (device->lost.load(std::memory_order_acquire))
            lost_device_handoff(device, cz->current_device);
        else
            device->lost_seen = 0;
        cz->current_device = (cz->current_device + 1) % device_count;
    }
    return hopped;
}

bool idle_round(channelizer* cz, bool hopped)
{
    if (hopped) {
        cz->idle_tests = 0;
        return false;
    }
    if (++cz->idle_tests < device_count)
        return false;
    cz->idle_tests = 0;
    return true;
}

namespace {
// Made once for the process's life, by demod_loop_prepare; never freed.
channelizer loop_channelizer;
} // namespace

void demod_loop_prepare()
{
    channelizer_init(&loop_channelizer, chosen_path());
}

void demod_loop()
{
    for (;;) {
        if (idle_round(&loop_channelizer, demod_pass(&loop_channelizer)))
            sleep_ms(10);
    }
}
