// reconnection thread: every 10 s re-opens the channels that have no stream.
#include "stream/reconnect.h"

#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "stream/channel_stream.h"

void reconnect_thread(void*)
{
    for (;;) {
        sleep_ms(reconnect_sleep_ms);
        for (int32_t d = 0; d < device_count; d++) {
            tuner_device* device = &device_table[d];
            // A lost dongle's channels stay closed until it is back.
            bool lost = device->lost.load(std::memory_order_acquire) != 0;
            for (int32_t c = 0; c < device->channel_count; c++) {
                voice_channel* channel = &device->channels[c];
                if (channel->stream.load(std::memory_order_acquire) ||
                    !mount_streams(channel->options))
                    continue;
                if (lost)
                    stream_tell_down(channel, down_dongle_lost);
                else
                    stream_open(channel);
            }
        }
        // The mixes, after the channels: each opened as a channel is.
        for (int32_t x = 0; x < mix_count; x++)
            if (!mix_table[x].out.stream.load(std::memory_order_acquire))
                stream_open(&mix_table[x].out);
    }
}
