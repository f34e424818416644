// reconnection thread: every 10 s re-opens the channels that have no stream.
#include "stream/reconnect.h"

#include "core/receiver.h"
#include "stream/channel_stream.h"

#include <chrono>
#include <thread>

void reconnect_thread(void*)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reconnect_sleep_ms));
        for (int32_t d = 0; d < device_count; d++) {
            tuner_device* device = &device_table[d];
            for (int32_t c = 0; c < device->channel_count; c++) {
                voice_channel* channel = &device->channels[c];
                if (!channel->stream.load(std::memory_order_acquire))
                    stream_open(channel);
            }
        }
    }
}
