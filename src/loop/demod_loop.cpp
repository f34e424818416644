// demodulation loop: readiness, hops and the block hand-off, device after device.
#include "loop/demod_loop.h"

#include "console/status_screen.h"
#include "core/event_log.h"
#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "dsp/channel_bank.h"
#include "dsp/channelizer.h"
#include "dsp/fft_wisdom.h"
#include "dsp/squelch.h"
#include "monitor/status_files.h"
#include "monitor/web_spectrum.h"
#include "stream/channel_stream.h"
#include "stream/udp_audio.h"

#include <pthread.h>
#include <sched.h>

constexpr int64_t loss_report_period_ms = 60000;

void report_loss(tuner_device* device, int64_t now_ms)
{
    if (device->unreported_loss == 0)
        return;
    if (device->loss_reported_ms != 0 && now_ms - device->loss_reported_ms < loss_report_period_ms)
        return;
    const double bytes_per_second =
        static_cast<double>(sample_format_bytes(device->sample_format)) * device->rate_hz;
    event_line("Device %d fell behind: %.3f s of samples skipped.",
               device->soapy ? static_cast<int>(device - device_table) : device->device_index,
               static_cast<double>(device->unreported_loss) / bytes_per_second);
    device->unreported_loss = 0;
    device->loss_reported_ms = now_ms > 0 ? now_ms : 1;
}

void skip_overrun(tuner_device* device)
{
    const uint64_t written = device->write_count.load(std::memory_order_acquire);
    const uint64_t from = read_count(device);
    // The newest frame that lies wholly in published bytes, on the hop grid.
    const uint64_t to = (written - frame_bytes) / hop_bytes * hop_bytes;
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

uint64_t soapy_read_count(const tuner_device* device)
{
    return static_cast<uint64_t>(device->read_laps) *
               static_cast<uint64_t>(device->soapy_ring_bytes) +
           static_cast<uint64_t>(device->read_pos);
}

bool soapy_overrun(const tuner_device* device, uint64_t written)
{
    return written - soapy_read_count(device) >
           static_cast<uint64_t>(device->soapy_ring_bytes - device->soapy_chunk_bytes);
}

void soapy_skip_overrun(tuner_device* device, uint64_t written)
{
    const uint64_t from = soapy_read_count(device);
    // Everything unread is given up: reading goes on from the newest sample.
    device->read_laps =
        static_cast<int32_t>(written / static_cast<uint64_t>(device->soapy_ring_bytes));
    device->read_pos =
        static_cast<int32_t>(written % static_cast<uint64_t>(device->soapy_ring_bytes));
    if (event_log_enabled() && from != 0) {
        device->unreported_loss += written - from;
        report_loss(device, monotonic_ms());
    }
}

bool soapy_take(demod_worker* worker, tuner_device* device)
{
    const uint64_t written = device->write_count.load(std::memory_order_acquire);
    if (written == 0)
        return false;
    if (soapy_overrun(device, written)) {
        soapy_skip_overrun(device, written);
        return false;
    }
    const uint64_t unread = written - soapy_read_count(device);
    if (unread == 0)
        return false;
    const int32_t bytes = sample_format_bytes(device->sample_format);
    int64_t piece = device->soapy_ring_bytes - device->read_pos;
    if (static_cast<uint64_t>(piece) > unread)
        piece = static_cast<int64_t>(unread);
    channel_bank* bank = device->bank;
    const int32_t taken = channel_bank_put(bank, device->soapy_ring + device->read_pos,
                                           static_cast<int32_t>(piece / bytes),
                                           device->sample_format, device->sample_scale);
    // The samples were read before the count is looked at again: if the
    // writer has come round to them meanwhile, they are given up.
    consumption_fence();
    const uint64_t now_written = device->write_count.load(std::memory_order_acquire);
    if (soapy_overrun(device, now_written)) {
        soapy_skip_overrun(device, now_written);
        return false;
    }
    device->read_pos += taken * bytes;
    if (device->read_pos >= device->soapy_ring_bytes) {
        device->read_pos -= device->soapy_ring_bytes;
        device->read_laps += 1;
    }
    if (channel_bank_due(bank)) {
        channel_bank_execute(bank);
        device->envelope_fill = bank->out_fill;
        while (device->envelope_fill >= block_fill)
            block_handoff(device, static_cast<int>(device - device_table), worker->signal.clip);
    }
    return true;
}

void block_handoff(tuner_device* device, int index, clip_kernel clip)
{
    status_row row;
    status_row_begin(&row, index, device->display_row);
    int64_t now_ms = -1;
    for (int c = 0; c < device->channel_count; c++) {
        voice_channel* channel = &device->channels[c];
        run_channel_block(channel, clip,
                          device->bank ? channel_bank_played(device->bank, c) : nullptr);
        for (mix_feed* feed = channel->feeds; feed; feed = feed->next_of_channel) {
            if (now_ms < 0)
                now_ms = monotonic_ms();
            mix_feed_push(feed, channel->output, now_ms);
        }
        status_publish(channel);
        if (channel->udp)
            udp_send_block(channel->udp, channel->output);
        stream_send_block(channel);
        shift_histories(channel, device->envelope_fill);
        status_row_add_cell(&row, channel);
    }
    status_row_write(&row);
    block_done(device);
}

void block_done(tuner_device* device)
{
    device->envelope_fill -= block_samples;
    if (device->bank)
        channel_bank_block_done(device->bank);
    device->display_row = device->display_row == status_rows - 1 ? 0 : device->display_row + 1;
    // Loss held back by the once-a-minute rule is told once the minute is over.
    if (device->unreported_loss != 0)
        report_loss(device, monotonic_ms());
}

bool hop_device(demod_worker* worker, tuner_device* device)
{
    channel_bank* bank = device->bank;
    // The bank takes the hop's bytes first: the overrun test that follows
    // covers them as it covers the frame.
    if (bank)
        channel_bank_take(bank, device->ring + device->read_pos);
    if (!bank || bank->designed_channels > 0) {
        if (!channelizer_hop(&worker->signal, device)) {
            skip_overrun(device);
            return false;
        }
        if (device->spectrum)
            spectrum_hop(device->spectrum, reinterpret_cast<const float*>(worker->signal.fft_out));
    } else {
        consumption_fence();
        if (ring_overrun(device)) {
            skip_overrun(device);
            return false;
        }
    }
    device->envelope_fill += 1;
    device->read_pos += hop_bytes;
    if (device->read_pos >= ring_size) {
        device->read_pos -= ring_size;
        device->read_laps += 1;
    }
    if (bank && channel_bank_count_hop(bank))
        channel_bank_execute(bank);
    return true;
}

bool take_hop(demod_worker* worker, tuner_device* device)
{
    if (!hop_device(worker, device))
        return false;
    if (device->envelope_fill >= block_fill) {
        block_handoff(device, static_cast<int>(device - device_table), worker->signal.clip);
        if (device->spectrum)
            spectrum_block(device->spectrum);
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
    if (quiet_mode) {
        device->lost_seen = 1;
        return;
    }
    status_row row;
    status_row_begin(&row, index, device->display_row);
    for (int c = 0; c < device->channel_count; c++)
        status_row_add_cell(&row, &device->channels[c]);
    // A row held back while start-up still prints is drawn at a later pass.
    device->lost_seen = status_row_write(&row) ? 1 : 0;
}

void demod_worker_place(demod_worker* worker, int32_t first, int32_t stride)
{
    worker->first_device = first;
    worker->device_stride = stride > 0 ? stride : 1;
    worker->current_device = first;
    worker->idle_tests = 0;
}

int32_t demod_worker_devices(const demod_worker* worker)
{
    if (worker->first_device >= device_count)
        return 0;
    return (device_count - worker->first_device + worker->device_stride - 1) /
           worker->device_stride;
}

bool demod_pass(demod_worker* worker)
{
    tuner_device* device = &device_table[worker->current_device];
    bool hopped = false;
    if (device->soapy) {
        hopped = device->bank && soapy_take(worker, device);
    } else if (ring_overrun(device)) {
        skip_overrun(device);
    } else {
        const int32_t write_pos = device->write_pos.load(std::memory_order_acquire);
        if (ring_unread(write_pos, device->read_pos) >= ready_bytes)
            hopped = take_hop(worker, device);
    }
    if (!hopped) {
        if (device->unreported_loss != 0)
            report_loss(device, monotonic_ms());
        if (device->lost.load(std::memory_order_acquire))
            lost_device_handoff(device, worker->current_device);
        else
            device->lost_seen = 0;
        worker->current_device += worker->device_stride;
        if (worker->current_device >= device_count)
            worker->current_device = worker->first_device;
    }
    return hopped;
}

bool idle_round(demod_worker* worker, bool hopped)
{
    if (hopped) {
        worker->idle_tests = 0;
        return false;
    }
    if (++worker->idle_tests < demod_worker_devices(worker))
        return false;
    worker->idle_tests = 0;
    return true;
}

int32_t demod_worker_count(int32_t configured, int32_t cores)
{
    int32_t count = configured > 0 ? configured : cores;
    if (count > device_count)
        count = device_count;
    return count > 0 ? count : 1;
}

int32_t usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

void demod_wait(demod_worker* worker, uint32_t seen, int32_t bound_ms)
{
    const uint32_t target = seen + static_cast<uint32_t>(demod_worker_devices(worker));
    worker->wake.wake_at.store(target, std::memory_order_seq_cst);
    const int64_t deadline = monotonic_ms() + bound_ms;
    for (;;) {
        const uint32_t now = worker->wake.chunks.load(std::memory_order_seq_cst);
        // Counts wrap: the target is reached when it lies at or behind now.
        if (static_cast<int32_t>(now - target) >= 0)
            return;
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return;
        word_wait(&worker->wake.chunks, now, static_cast<int32_t>(left));
    }
}

namespace {

[[noreturn]] void worker_run(demod_worker* worker)
{
    pthread_setname_np(pthread_self(), "amcast-demod");
    if (worker->device_stride == 1) {
        // The one loop: it sleeps 10 ms whenever a round found nothing.
        for (;;) {
            if (idle_round(worker, demod_pass(worker)))
                sleep_ms(one_loop_sleep_ms);
        }
    }
    uint32_t seen = 0;
    for (;;) {
        // The chunks counted before the round's first test: one published
        // after this load counts towards the wait's target.
        if (worker->idle_tests == 0)
            seen = worker->wake.chunks.load(std::memory_order_seq_cst);
        if (idle_round(worker, demod_pass(worker)))
            demod_wait(worker, seen, idle_wait_ms);
    }
}

// Made once by demod_loop_prepare for the process's life, never freed.
demod_worker* loop_workers = nullptr;
int32_t loop_worker_count = 0;

} // namespace

void demod_loop_prepare(int32_t worker_count, const vector_path* path)
{
    if (worker_count < 1)
        worker_count = 1;
    // The one plan is made here, on this thread, before any worker runs.
    loop_workers = new demod_worker[static_cast<size_t>(worker_count)]();
    loop_worker_count = worker_count;
    channelizer_init(&loop_workers[0].signal, path);
    for (int32_t w = 0; w < worker_count; w++) {
        if (w > 0)
            channelizer_share(&loop_workers[w].signal, &loop_workers[0].signal);
        demod_worker_place(&loop_workers[w], w, worker_count);
    }
    for (int32_t d = 0; d < device_count; d++)
        device_table[d].wake = &loop_workers[d % worker_count].wake;
}

bool demod_loop_prepare_banks()
{
    bool wanted = false;
    for (int32_t d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++)
            wanted = wanted || device_table[d].bins[c] < 0;
    if (!wanted)
        return true;
    // One pair of plans per rate the banks run at (a dongle's 2,560,000 and
    // each SoapySDR device's), made in device order; kept for good.
    static bank_plans plans[operator_max_devices + 1];
    static int32_t plan_rates[operator_max_devices + 1];
    int32_t plan_count = 0;
    for (int32_t d = 0; d < device_count; d++) {
        tuner_device* device = &device_table[d];
        int32_t p = 0;
        while (p < plan_count && plan_rates[p] != device->rate_hz)
            p++;
        if (p == plan_count) {
            bool needed = false;
            for (int c = 0; c < device->channel_count; c++)
                needed = needed || device->bins[c] < 0;
            if (!needed)
                continue;
            if (plan_count == operator_max_devices + 1 ||
                !channel_bank_plan(&plans[p], fft_planner_flags, device->rate_hz))
                return false;
            plan_rates[p] = device->rate_hz;
            plan_count++;
        }
        bool failed = false;
        device->bank = channel_bank_create(&plans[p], device, &failed);
        if (failed)
            return false;
    }
    return true;
}

bool demod_loop_plans_measure()
{
    if (!fft_plan_known(fft_size, true, fft_planner_flags))
        return true;
    for (int32_t d = 0; d < device_count; d++) {
        const tuner_device* device = &device_table[d];
        bool on_bank = false;
        for (int c = 0; c < device->channel_count; c++)
            on_bank = on_bank || device->bins[c] < 0;
        if (on_bank && channel_bank_rate_ok(device->rate_hz) &&
            (!fft_plan_known(channel_bank_sizes(device->rate_hz).fft_size, true,
                             fft_planner_flags) ||
             !fft_plan_known(bank_slice, false, fft_planner_flags)))
            return true;
    }
    return false;
}

bool demod_loop_start()
{
    for (int32_t w = 0; w < loop_worker_count; w++)
        if (!start_detached(worker_run, &loop_workers[w]))
            return false;
    return true;
}
