// FFT channelizer: one hop turns a device's next frame into one envelope sample per channel.
//
// Signal code only: each demodulation worker owns one channelizer for the
// devices it serves, made before any data and never freed, and is the only
// thread that uses it. The first is made by channelizer_init on the main
// thread, which plans the transform; every other is made from it by
// channelizer_share, with its own buffers and the same plan (FFTW's planner
// is not thread-safe, its execution on other buffers is).
//
//   ring[read_pos .. read_pos + 4095]      4096 raw bytes, may run into the mirror
//        | sample_table[byte] * window      convert_frame (8- or 4-wide; the AVX2
//        |                                  form reads window_paired, the same weights)
//   fft_in   2048 complex                   32-byte aligned
//        | fftwf_execute_dft(fft_plan)      2048-point forward transform, unnormalised
//   fft_out  2048 complex                   bin k: +k x 1250 Hz (k < 1024), (k - 2048) x 1250 Hz
//        | |bin b| + .. + |bin b+3|         envelope (8- or 4-wide), bins taken modulo 2048
//   channels[c].envelope[envelope_fill]
//
// A channel whose first bin is 2045, 2046 or 2047 (a channel just at or below
// the centre frequency) has bins that wrap past 2047 to 0, 1, 2; those are read
// from wrap_bins, a copy of bins 2045 .. 2047 followed by bins 0 .. 2 made in
// the hop that needs it, so no read ever leaves fft_out.
#pragma once

#include "dsp/vector_kernels.h"
#include "dsp/vector_path.h"

#include <cstdint>
#include <fftw3.h>

struct tuner_device;

constexpr int frame_bytes = 2 * 2048; // one transform: 2048 complex samples
constexpr int hop_bytes = 640;        // 320 complex samples per hop
constexpr int ready_bytes = 4736;     // one frame plus one hop

struct channelizer {
    // fft_in and fft_out come from fftwf_alloc_complex, or from own_in and
    // own_out when the allocator gives less than 32-byte alignment. The plan,
    // the same for every channelizer of the process, is executed on them
    // (both 32-byte aligned, as the buffers it was planned on). Made once,
    // never freed.
    fftwf_complex* fft_in;
    fftwf_complex* fft_out;
    fftwf_plan fft_plan;
    convert_kernel convert;                // the chosen path's convert_frame, fixed at init
    const float* convert_window;           // the window convert takes: window or window_paired
    envelope_kernel envelope;              // the chosen path's envelope, fixed at init
    float sample_table[256];               // entry v = v - 127.5
    alignas(32) float window[2 * 2048];    // w(i) in both parts of complex entry i
    alignas(32) float window_paired[2048]; // the same weights as pair_window lays them out
    alignas(32) float wrap_bins[16];       // re/im of bins 2045, 2046, 2047, 0, 1, 2; rest 0
    alignas(32) fftwf_complex own_in[2048];
    alignas(32) fftwf_complex own_out[2048];
    clip_kernel clip; // the chosen path's clip pass, for the squelch of the worker's blocks
};

// Window weight w(i) of the 7-term Blackman-Harris window over 2048 points,
// computed in double precision term by term and rounded once to float.
float window_weight(int i);

// Returns p when it is 32-byte aligned, otherwise fallback (which must be).
fftwf_complex* aligned_or_fallback(fftwf_complex* p, fftwf_complex* fallback);

// Planner flags of channelizer_init: FFTW_MEASURE. Only tests that run under an
// emulator, where measuring takes minutes, set FFTW_ESTIMATE.
extern unsigned fft_planner_flags;

// Allocates the transform buffers, plans the 2048-point forward transform with
// fft_planner_flags (before any data: planning overwrites the buffers; FFTW's
// system wisdom, /etc/fftw/wisdomf, is imported first, and when it holds this
// transform the planner takes its plan instead of measuring), fills
// sample_table, window and window_paired, keeps the kernels of path (one this
// build has) with the window their conversion takes. Main thread, before any
// other thread uses FFTW. On a failed allocation or plan it prints one line
// on standard error and ends the process with status 1.
void channelizer_init(channelizer* cz, const vector_path* path);

// Makes cz a channelizer with the results of from (made by channelizer_init):
// its own transform buffers, from's plan, table, windows and kernels. Plans
// nothing, so it may run while workers execute the plan; fails as
// channelizer_init does on a failed allocation.
void channelizer_share(channelizer* cz, const channelizer* from);

// The reader's own count of a device's bytes: read_laps x ring_size + read_pos.
uint64_t read_count(const tuner_device* device);

// Whether the device's writer may have overwritten, or be overwriting, the
// frame at read_pos: it has published more than ring_size - chunk_size bytes
// beyond it (a piece of at most chunk_size may be under way past what it
// published). Loads write_count with acquire order.
bool ring_overrun(const tuner_device* device);

// One hop of the device at its read_pos: convert and window the frame,
// transform it, and store every channel's envelope at entry envelope_fill
// (every channel with bins: one whose bins entry is -1 is the channel
// bank's, and left alone).
// Moves neither read_pos nor envelope_fill. Returns false, storing nothing,
// when the writer overran the frame while it was being converted.
bool channelizer_hop(channelizer* cz, tuner_device* device);
