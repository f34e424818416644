// mix records: the mounts fed by several channels ([mix NAME] of amcast.ini),
// the hand-over rings from the workers to the mix thread, and the table.
//
// One mix_stream per [mix NAME] section, made by start-up (app/startup.cpp)
// before any thread starts, at a fixed place for the whole process, never
// freed. Its out record is a voice_channel of its own that carries the mix's
// server settings (those of its first listed channel), its options (the
// section's mount_options, is_mix set) and its stream state: the stream
// functions (stream/channel_stream.h) open, send, tear down and re-open it
// exactly as a channel's, under the same hand-over rule with the mix thread
// in the place of the device's worker. out.output[0..999] holds the mix's
// block as it is encoded.
//
// Per member (one channel listed in channels) one mix_feed, a
// single-producer single-consumer ring of mix_ring_blocks blocks:
//   producer  the worker of the member's device (mix_feed_push, in the block
//             hand-off): copies the channel's output[0..999], its block
//             number and the monotonic time, then stores head (release). A
//             full ring drops the block and counts it (dropped); it never
//             waits.
//   consumer  the mix thread: loads head (acquire), reads the block, stores
//             tail (release).
// Every other field of a feed is the mix thread's alone once it runs.
#pragma once

#include "core/receiver.h"

#include <atomic>
#include <cstdint>

constexpr int mix_max_members = 16; // channels one mix may carry
constexpr int mix_max_mixes = 32;   // [mix NAME] sections
constexpr int mix_ring_blocks = 8;  // blocks a feed holds: 1 s

// One member's block as the mix takes it.
struct mix_block {
    float audio[block_samples]; // the channel's output[0..999], after squelch and level control
    uint64_t number;            // the channel's own block count, from 0
    int64_t arrival_ms;         // monotonic time the worker handed it over
};

struct alignas(64) mix_feed {
    mix_block blocks[mix_ring_blocks];
    std::atomic<uint32_t> head;    // blocks put in (producer stores, release)
    std::atomic<uint32_t> tail;    // blocks taken out (consumer stores, release)
    std::atomic<uint64_t> dropped; // blocks the producer found no room for (relaxed)
    uint64_t produced;             // producer only: the next block's number
    voice_channel* channel;        // the member, constant
    mix_feed* next_of_channel;     // the channel's next feed (another mix), constant
    // The mix thread's join state (mix_loop.h): missed, 1 while the member
    // failed to deliver a block in time and is not waited for until it
    // does; slipped, blocks dropped to keep it level with the others;
    // silent_blocks, blocks the mix counted as silence for it. The counts
    // are stored by the mix thread only (relaxed), for the status files.
    int32_t missed;
    std::atomic<uint64_t> slipped;
    std::atomic<uint64_t> silent_blocks;
};

struct mix_stream {
    voice_channel out;                // the mix's stream, as a channel's
    const mount_options* options;     // its [mix NAME] section
    mix_feed* feeds[mix_max_members]; // one per listed channel, in the listed order
    int32_t member_count;
    // The limiter's gain at the end of the last block (1 until it acts),
    // and the blocks made; the mix thread's only.
    float gain;
    uint64_t blocks_made;
    std::atomic<uint64_t> limited_blocks; // blocks where the limiter took gain off (relaxed)
};

extern mix_stream* mix_table; // mix_count records, in file order; constant after start-up
extern int32_t mix_count;

// Any worker, once per block of a channel after run_channel_block: the
// channel's output[0..999] into each of its feeds (head release); never waits.
inline void mix_feed_push(mix_feed* feed, const float* audio, int64_t now_ms)
{
    const uint32_t head = feed->head.load(std::memory_order_relaxed);
    const uint32_t tail = feed->tail.load(std::memory_order_acquire);
    const uint64_t number = feed->produced++;
    if (head - tail >= static_cast<uint32_t>(mix_ring_blocks)) {
        feed->dropped.store(feed->dropped.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        return;
    }
    mix_block* block = &feed->blocks[head % mix_ring_blocks];
    for (int i = 0; i < block_samples; i++)
        block->audio[i] = audio[i];
    block->number = number;
    block->arrival_ms = now_ms;
    feed->head.store(head + 1, std::memory_order_release);
}
