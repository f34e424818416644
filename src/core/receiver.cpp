// receiver globals, the one allocation of the device table, and the timed sleep.
#include "core/receiver.h"

#include "core/mix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <time.h>

tuner_device* device_table = nullptr;
int32_t device_count = 0;
std::atomic<int32_t> devices_started{0};
int32_t use_avx = 0;
int32_t quiet_mode = 0;
mix_stream* mix_table = nullptr;
int32_t mix_count = 0;

void channel_reset(voice_channel* channel)
{
    for (int i = 0; i < carried_samples; i++)
        channel->output[i] = 0.5f;
    channel->squelch_hold = 1;
    channel->status_glyph = ' ';
    channel->carrier_level = 0.5f;
    channel->signal_level = 0.5f;
    channel->noise_floor = 100.0f;
    channel->weak_count = 0;
    channel->block_opened_at = -1;
    channel->block_closed_at = -1;
    channel->stream.store(nullptr, std::memory_order_relaxed);
    channel->encoder = nullptr;
    channel->idle_connection = nullptr;
    channel->down_reason.store(stream_up, std::memory_order_relaxed);
    channel->bytes_sent.store(0, std::memory_order_relaxed);
    channel->state_changed_s.store(0, std::memory_order_relaxed);
    channel->told_reason = stream_up;
    channel->opened_ms = 0;
    channel->short_reason = stream_up;
    channel->open_untold = 0;
    channel->socket_fd = -1;
    channel->backlog_start = 0;
    channel->backlog_fill = 0;
}

const char* stream_down_text(int32_t reason)
{
    switch (reason) {
    case stream_up:
        return "up";
    case down_login_refused:
        return "refused login";
    case down_mount_refused:
        return "mount in use or source limit";
    case down_connection_refused:
        return "connection refused";
    case down_timed_out:
        return "timed out";
    case down_name_not_resolved:
        return "name not resolved";
    case down_backlog_over_bound:
        return "backlog over the bound";
    case down_send_failed:
        return "send failed";
    case down_dongle_lost:
        return "dongle lost";
    case down_tls_refused:
        return "TLS refused";
    case down_no_descriptor:
        return "out of file descriptors";
    case down_login_unexplained:
        return "login not accepted, the server did not say why";
    default:
        return "open failed";
    }
}

void device_reset(tuner_device* device)
{
    for (int c = 0; c < max_device_channels; c++)
        device->bins[c] = 0;
    device->display_row = 0;
    device->envelope_fill = 0;
    device->write_pos.store(0, std::memory_order_relaxed);
    device->write_count.store(0, std::memory_order_relaxed);
    device->read_pos = 0;
    device->read_laps = 0;
    device->unreported_loss = 0;
    device->loss_reported_ms = 0;
}

bool device_table_allocate(int32_t count)
{
    if (count < 1)
        return false;
    size_t bytes = sizeof(tuner_device) * static_cast<size_t>(count) + 31;
    void* block = std::calloc(1, bytes);
    if (!block)
        return false;
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 15) & ~static_cast<uintptr_t>(15);
    device_table = reinterpret_cast<tuner_device*>(start);
    for (int32_t d = 0; d < count; d++)
        new (&device_table[d]) tuner_device();
    return true;
}

bool device_channels_allocate(tuner_device* device, int32_t count)
{
    if (count <= max_channels || count > max_device_channels)
        return false;
    void* block = std::calloc(static_cast<size_t>(count), sizeof(voice_channel));
    if (!block)
        return false;
    voice_channel* channels = static_cast<voice_channel*>(block);
    for (int32_t c = 0; c < count; c++)
        new (&channels[c]) voice_channel();
    device->channels = channels;
    return true;
}

void sleep_ms(int32_t ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
