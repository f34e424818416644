// dongle spectrum.
#include "monitor/web_spectrum.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

// Power accumulates privately on the worker in sum and frames, then crosses to readers as a mean
// guarded by sequence. spectrum_block needs the records web_spectrum_make zeroed, and
// spectrum_read copies again until no store overlapped its copy.
std::atomic<int32_t> spectrum_viewers{0};

bool web_spectrum_make()
{
    for (int32_t d = 0; d < device_count; d++) {
        tuner_device* device = &device_table[d];
        bool fft_channel = false;
        // One channel with a bin of 0 or more is enough to earn the device a record.
        for (int32_t c = 0; c < device->channel_count; c++)
            fft_channel = fft_channel || device->bins[c] >= 0;
        if (device->soapy || !fft_channel)
            continue;
        // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
        // bytes would become 128.
        void* memory = std::aligned_alloc(64, (sizeof(device_spectrum) + 63) / 64 * 64);
        if (!memory)
            return false;
        device_spectrum* s = new (memory) device_spectrum;
        std::memset(s->sum, 0, sizeof s->sum);
        s->frames = 0;
        s->hop_count = 0;
        s->sequence.store(0, std::memory_order_relaxed);
        s->blocks.store(0, std::memory_order_relaxed);
        for (int k = 0; k < fft_size; k++)
            s->mean[k].store(0.0f, std::memory_order_relaxed);
        device->spectrum = s;
    }
    return true;
}

void spectrum_add(device_spectrum* s, const float* out)
{
    float* sum = s->sum;
    for (int k = 0; k < fft_size; k++) {
        // Bins are interleaved pairs: bin 3 is out[6] and out[7], and 3 + 4i adds 25.
        const float re = out[2 * k], im = out[2 * k + 1];
        sum[k] += re * re + im * im;
    }
    s->frames++;
}

void spectrum_block(device_spectrum* s)
{
    // Avoids dividing by zero and leaves the last mean readable.
    if (s->frames == 0)
        return;
    const float scale = 1.0f / static_cast<float>(s->frames);
    uint32_t q = s->sequence.load(std::memory_order_relaxed);
    s->sequence.store(q + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the means: a reader that copied a new value then sees the
    // sequence changed.
    std::atomic_thread_fence(std::memory_order_release);
    for (int k = 0; k < fft_size; k++)
        s->mean[k].store(s->sum[k] * scale, std::memory_order_relaxed);
    s->blocks.store(s->blocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s->sequence.store(q + 2, std::memory_order_release);
    std::memset(s->sum, 0, sizeof s->sum);
    s->frames = 0;
}

uint32_t spectrum_read(const device_spectrum* s, float* out)
{
    for (;;) {
        uint32_t before = s->sequence.load(std::memory_order_acquire);
        uint32_t blocks = s->blocks.load(std::memory_order_relaxed);
        if (blocks == 0)
            return 0;
        for (int k = 0; k < fft_size; k++)
            out[k] = s->mean[k].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t after = s->sequence.load(std::memory_order_relaxed);
        // With 4 before and 6 after, the copy may mix two blocks; 5 both times means stores were
        // under way.
        if (before == after && (before & 1) == 0)
            return blocks;
        // A block's stores are under way on the worker: they take microseconds.
        std::this_thread::yield();
    }
}
