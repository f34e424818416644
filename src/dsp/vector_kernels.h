// vector kernels: frame conversion, bin envelopes and the clip pass, in every vector path.
//
// Each kernel exists in an 8-wide (AVX) and a 4-wide (SSE3) form on x86, a
// NEON form on ARM and a plain scalar form on every processor, and all give
// the same results: conversion and clipping bit for bit, envelopes bit for bit
// except that the 8-wide form sums in its own order (up to the last bit). The
// caller picks a path once, outside every per-sample loop (vector_path.h);
// nothing here tests the processor. A form may only be called on a processor
// that has its path. All kernels are pure: no allocation, no lock, no system
// call. Rounding is op by op: the build compiles without contraction
// (-ffp-contract=off), so no multiplication and addition are ever fused.
#pragma once

#include <cstdint>

// The vector paths. x86 has cpu_avx (8-wide) and cpu_sse3 (4-wide), and
// cpu_avx2, the 8-wide path with a conversion that takes AVX2 (processors
// with AVX2 take it; its results are the 8-wide path's, bit for bit); ARM has
// cpu_neon (always on arm64, on 32-bit ARM where the processor has NEON); every
// processor has cpu_scalar. cpu_unsupported names no path.
enum cpu_path { cpu_unsupported, cpu_sse3, cpu_avx, cpu_neon, cpu_scalar, cpu_avx2 };
constexpr int cpu_path_count = cpu_avx2 + 1;

// Whether a path is one of the two 8-wide ones (their envelopes sum pairwise).
inline bool eight_wide(cpu_path path)
{
    return path == cpu_avx || path == cpu_avx2;
}

using convert_kernel = void (*)(const uint8_t*, const float*, const float*, float*);
using envelope_kernel = float (*)(const float*);
using clip_kernel = void (*)(const float*, float*, float);

struct vector_kernels {
    convert_kernel convert;
    envelope_kernel envelope;
    clip_kernel clip;
    bool paired_window; // convert takes the window as pair_window lays it out
};

// Whether this build has kernels of path: cpu_scalar always, cpu_avx2, cpu_avx
// and cpu_sse3 on x86, cpu_neon on ARM.
bool path_built(cpu_path path);

// The kernels of a path this build has (path_built). On 32-bit ARM the NEON
// path converts with NEON and takes the scalar envelope and clip pass: ARMv7's
// NEON has no square root and flushes subnormal numbers to zero.
vector_kernels kernels_of(cpu_path path);

// Converts one frame of 4096 raw bytes (2048 interleaved I/Q pairs) into
// fft_in[i] = table[frame[i]] * window[i] for i = 0 .. 4095, one
// single-precision multiplication per value.
//   frame   4096 readable bytes, any alignment (a ring offset plus the mirror)
//   table   256 entries, entry v = v - 127.5: the definition of the values
//   window  4096 floats; 32-byte aligned (the 4-wide form loads it aligned)
//   fft_in  [out] 4096 floats, 32-byte aligned
// These forms compute each table entry instead of loading it, as the exact
// (float)v - 127.5f, and give the lookup's bits; they leave table unread.
// The 8-wide form needs AVX only (not AVX2), stores 32 bytes per step (512
// steps) and prefetches the frame 128 bytes and the window 512 bytes ahead;
// the 4-wide form needs SSE2 and stores 16 bytes per step (1024 steps); the
// NEON form takes 16 bytes per step (256 steps).
// The AVX2 form (the kernel of cpu_avx2, paired_window) takes the window as
// pair_window lays it out, 2048 floats, 32-byte aligned, in place of the
// 4096: one weight per complex sample, shared by I and Q, which is the shape
// of the receiver's window. It stores 32 bytes per step and prefetches the
// frame 128 bytes ahead.
#if defined(__x86_64__) || defined(__i386__)
void convert_frame_8(const uint8_t* frame, const float* table, const float* window, float* fft_in);
void convert_frame_8_avx2(const uint8_t* frame, const float* table, const float* paired,
                          float* fft_in);
void convert_frame_4(const uint8_t* frame, const float* table, const float* window, float* fft_in);
#endif
#if defined(__aarch64__) || defined(__arm__)
void convert_frame_neon(const uint8_t* frame, const float* table, const float* window,
                        float* fft_in);
#endif
void convert_frame_scalar(const uint8_t* frame, const float* table, const float* window,
                          float* fft_in);

// The paired window of the AVX2 conversion, from a window of 4096 floats whose
// entries 2j and 2j + 1 are equal (the weight of complex sample j): in each
// group of eight complex samples g .. g + 7 the weights of samples g + 0, 1,
// 4, 5, 2, 3, 6, 7 in that order, so that unpacking a group with itself lane by
// lane spreads the first four and the last four weights over their I and Q.
//   window  4096 floats
//   paired  [out] 2048 floats
void pair_window(const float* window, float* paired);

// Envelope of one channel: the sum of the magnitudes of four adjacent bins.
//   bins  8 floats, re/im of bins b .. b+3, any alignment
// Each magnitude is sqrtf(re*re + im*im) in single precision; the 8-wide form
// adds them as (s0 + s1) + (s2 + s3), every other form as ((s0 + s1) + s2) + s3.
#if defined(__x86_64__) || defined(__i386__)
float envelope_8(const float* bins);
float envelope_4(const float* bins);
#endif
#if defined(__aarch64__)
float envelope_neon(const float* bins);
#endif
float envelope_scalar(const float* bins);

// Clip pass of a block: clipped[n] = min(envelope[n], limit) for n = 0 .. 1047
// (block_fill entries), taken as envelope[n] < limit ? envelope[n] : limit in
// every form.
// Unaligned loads and stores; 131 steps of 8 or 262 steps of 4.
#if defined(__x86_64__) || defined(__i386__)
void clip_block_8(const float* envelope, float* clipped, float limit);
void clip_block_4(const float* envelope, float* clipped, float limit);
#endif
#if defined(__aarch64__)
void clip_block_neon(const float* envelope, float* clipped, float limit);
#endif
void clip_block_scalar(const float* envelope, float* clipped, float limit);
