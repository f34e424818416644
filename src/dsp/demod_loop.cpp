// demodulation loop: readiness, hops and the block hand-off, device after device.
#include "dsp/demod_loop.h"

#include "console/status_screen.h"
#include "core/receiver.h"
#include "dsp/channelizer.h"
#include "dsp/squelch.h"
#include "stream/channel_stream.h"

#include <time.h>

static void sleep_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

void block_handoff(tuner_device* device, int index)
{
    if (!quiet_mode)
        position_status_row(index, device->display_row);
    for (int c = 0; c < device->channel_count; c++) {
        voice_channel* channel = &device->channels[c];
        run_channel_block(channel);
        stream_send_block(channel);
        shift_histories(channel, device->envelope_fill);
        if (!quiet_mode)
            print_status_cell(channel);
    }
    device->envelope_fill -= block_samples;
    device->display_row = device->display_row == status_rows - 1 ? 0 : device->display_row + 1;
}

bool demod_pass(channelizer* cz)
{
    tuner_device* device = &device_table[cz->current_device];
    const int32_t write_pos = device->write_pos.load(std::memory_order_acquire);
    if (ring_unread(write_pos, device->read_pos) < ready_bytes) {
        cz->current_device = (cz->current_device + 1) % device_count;
        sleep_ms(10);
        return false;
    }
    channelizer_hop(cz, device);
    device->envelope_fill += 1;
    if (device->envelope_fill >= block_fill)
        block_handoff(device, cz->current_device);
    device->read_pos += hop_bytes;
    if (device->read_pos >= ring_size)
        device->read_pos -= ring_size;
    return true;
}

void demod_loop()
{
    // Made once for the process's life, never freed.
    static channelizer loop_channelizer;
    channelizer_init(&loop_channelizer, use_avx);
    for (;;)
        demod_pass(&loop_channelizer);
}
