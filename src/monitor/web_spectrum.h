// dongle spectrum: the FFT channelizer's transform, averaged per block for the web page.
//
// Made only with amcast.ini's [web] listen (web_spectrum_make, start-up,
// before the workers start; never freed), one record per dongle whose
// channels the FFT channelizer serves; a device with none (a SoapySDR
// device, a dongle whose channels are all on its channel bank) has none, and
// its page shows no spectrum.
//
// The device's worker adds the power |X(k)|^2 of every spectrum_hop_step-th
// hop's transform into sum, only while spectrum_viewers is above 0 (the web
// server counts its open event streams there); with no page open a hop costs
// the one relaxed load of spectrum_viewers. At the end of each block
// (spectrum_block) the worker publishes the mean of the frames it added, bin
// by bin, inside a sequence count as status_publish does (odd while the
// stores are under way, relaxed stores of the values, release fences), and
// starts a new sum; nothing is published for a block that added no frame. A
// reader (the web server's threads) takes a whole average with
// spectrum_read, retrying while one is being stored. No lock, allocation or
// system call on the worker.
//
// Bins are the transform's own order: bin k is +k x 1250 Hz from the tuned
// frequency for k < 1024, (k - 2048) x 1250 Hz for the others. Power is in
// the transform's raw units (a full-scale tone of the 8-bit samples is about
// 5e9, 97 dB).
#pragma once

#include "core/receiver.h"

#include <atomic>
#include <cstdint>

// Every how many hops a frame is added: 1000 hops a block, 125 frames.
constexpr int32_t spectrum_hop_step = 8;

struct device_spectrum {
    // The worker's (no other thread touches them).
    alignas(32) float sum[fft_size]; // power summed over frames
    int32_t frames;                  // frames in sum
    int32_t hop_count;               // hops since the last frame added
    // Published by the worker, read by anyone (the rule above).
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> blocks; // averages published so far
    std::atomic<float> mean[fft_size];
};

// Open event streams of the web server: a worker adds frames only while above 0.
extern std::atomic<int32_t> spectrum_viewers;

// Start-up, before the workers start: a record for every dongle whose
// channels the FFT channelizer serves (tuner_device::spectrum). False when
// the memory cannot be had.
bool web_spectrum_make();

// The device's worker, after each hop's transform (out: the 2048 complex bins).
void spectrum_add(device_spectrum* s, const float* out);

inline void spectrum_hop(device_spectrum* s, const float* out)
{
    if (spectrum_viewers.load(std::memory_order_relaxed) == 0)
        return;
    if (++s->hop_count < spectrum_hop_step)
        return;
    s->hop_count = 0;
    spectrum_add(s, out);
}

// The device's worker, after each block: publishes the block's mean when it has one.
void spectrum_block(device_spectrum* s);

// Any thread: the last published mean into out (fft_size values); returns
// the number of averages published so far, 0 (out left alone) before the first.
uint32_t spectrum_read(const device_spectrum* s, float* out);
