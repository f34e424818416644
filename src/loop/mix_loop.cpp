// mix loop: join, sum, limit and send each mix's blocks.
#include "loop/mix_loop.h"

#include "core/mix.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "dsp/mix_limiter.h"
#include "stream/channel_stream.h"
#include "stream/udp_audio.h"

#include <pthread.h>

namespace {

bool feed_has(const mix_feed* feed, uint32_t offset)
{
    const uint32_t head = feed->head.load(std::memory_order_acquire);
    const uint32_t tail = feed->tail.load(std::memory_order_relaxed);
    return head - tail > offset;
}

const mix_block* feed_at(const mix_feed* feed, uint32_t offset)
{
    const uint32_t tail = feed->tail.load(std::memory_order_relaxed);
    return &feed->blocks[(tail + offset) % mix_ring_blocks];
}

void feed_pop(mix_feed* feed)
{
    feed->tail.store(feed->tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// One more in a count only this thread stores.
void count_one(std::atomic<uint64_t>* count)
{
    count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool block_silent(const mix_block* block)
{
    for (int i = 0; i < block_samples; i++)
        if (block->audio[i] != 0.0f)
            return false;
    return true;
}

} // namespace

bool mix_join(mix_stream* mix, int64_t now_ms, float* out)
{
    bool any = false, all = true;
    int64_t oldest = 0;
    for (int32_t m = 0; m < mix->member_count; m++) {
        const mix_feed* feed = mix->feeds[m];
        if (!feed_has(feed, 0)) {
            all = all && feed->missed;
            continue;
        }
        const int64_t arrival = feed_at(feed, 0)->arrival_ms;
        oldest = !any || arrival < oldest ? arrival : oldest;
        any = true;
    }
    if (!any)
        return false;
    const int64_t deadline = oldest + mix_wait_ms;
    if (!all && now_ms < deadline)
        return false;
    for (int i = 0; i < block_samples; i++)
        out[i] = 0.0f;
    int64_t taken_arrival[mix_max_members];
    bool taken[mix_max_members];
    for (int32_t m = 0; m < mix->member_count; m++) {
        mix_feed* feed = mix->feeds[m];
        taken[m] = feed_has(feed, 0) && feed_at(feed, 0)->arrival_ms <= deadline;
        if (!taken[m]) {
            feed->missed = 1;
            count_one(&feed->silent_blocks);
            continue;
        }
        const mix_block* block = feed_at(feed, 0);
        for (int i = 0; i < block_samples; i++)
            out[i] += block->audio[i];
        taken_arrival[m] = block->arrival_ms;
        feed->missed = 0;
        feed_pop(feed);
    }
    // Drift: a member whose next block came no later than another's block
    // just mixed leads by a block; its surplus goes, silent or at two.
    for (int32_t m = 0; m < mix->member_count; m++) {
        mix_feed* feed = mix->feeds[m];
        if (!taken[m] || !feed_has(feed, 0))
            continue;
        int64_t latest_other = 0;
        bool other = false;
        for (int32_t k = 0; k < mix->member_count; k++)
            if (k != m && taken[k]) {
                latest_other =
                    !other || taken_arrival[k] > latest_other ? taken_arrival[k] : latest_other;
                other = true;
            }
        if (!other || feed_at(feed, 0)->arrival_ms > latest_other)
            continue;
        const bool two = feed_has(feed, 1) && feed_at(feed, 1)->arrival_ms <= latest_other;
        if (two || block_silent(feed_at(feed, 0))) {
            feed_pop(feed);
            count_one(&feed->slipped);
        }
    }
    mix->blocks_made += 1;
    return true;
}

bool mix_step(mix_stream* mix, int64_t now_ms)
{
    float* audio = mix->out.output;
    if (!mix_join(mix, now_ms, audio))
        return false;
    if (mix_limit(audio, block_samples, &mix->gain) < 1.0f)
        count_one(&mix->limited_blocks);
    // Here the mix's block is final: audio[0..999], 8000 samples a second,
    // after the limiter, before the encoder: its datagram (with udp) first,
    // as a channel's goes before its stream's bytes.
    if (mix->out.udp)
        udp_send_block(mix->out.udp, audio);
    stream_send_block(&mix->out);
    return true;
}

bool mix_wanted()
{
    return mix_count > 0;
}

void mix_thread(void*)
{
    pthread_setname_np(pthread_self(), "amcast-mix");
    for (;;) {
        for (int32_t x = 0; x < mix_count; x++) {
            // Every block due is made now: after a late look, more than one.
            while (mix_step(&mix_table[x], monotonic_ms())) {
            }
        }
        sleep_ms(mix_poll_ms);
    }
}
