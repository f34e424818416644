// vector kernels: frame conversion, bin envelopes and the clip pass, 8-wide and 4-wide.
#include "dsp/vector_kernels.h"

#include <immintrin.h>

__attribute__((target("avx"))) void convert_frame_8(const uint8_t* frame, const float* table,
                                                    const float* window, float* fft_in)
{
    for (int i = 0; i < 4096; i += 8) {
        // 16 steps ahead in both streams.
        _mm_prefetch(reinterpret_cast<const char*>(frame + i + 128), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(window + i) + 512, _MM_HINT_T0);
        __m256 v = _mm256_setr_ps(table[frame[i]], table[frame[i + 1]], table[frame[i + 2]],
                                  table[frame[i + 3]], table[frame[i + 4]], table[frame[i + 5]],
                                  table[frame[i + 6]], table[frame[i + 7]]);
        _mm256_store_ps(fft_in + i, _mm256_mul_ps(v, _mm256_loadu_ps(window + i)));
    }
}

__attribute__((target("sse3"))) void convert_frame_4(const uint8_t* frame, const float* table,
                                                     const float* window, float* fft_in)
{
    for (int i = 0; i < 4096; i += 4) {
        __m128 v = _mm_setr_ps(table[frame[i]], table[frame[i + 1]], table[frame[i + 2]],
                               table[frame[i + 3]]);
        _mm_store_ps(fft_in + i, _mm_mul_ps(v, _mm_load_ps(window + i)));
    }
}

__attribute__((target("avx"))) float envelope_8(const float* bins)
{
    __m256 v = _mm256_loadu_ps(bins); // re0 im0 re1 im1 | re2 im2 re3 im3
    __m256 squares = _mm256_mul_ps(v, v);
    __m256 power = _mm256_hadd_ps(squares, squares);     // m0 m1 m0 m1 | m2 m3 m2 m3
    __m256 magnitude = _mm256_sqrt_ps(power);            // s0 s1 s0 s1 | s2 s3 s2 s3
    __m256 pairs = _mm256_hadd_ps(magnitude, magnitude); // s0+s1 ...   | s2+s3 ...
    __m128 low = _mm256_castps256_ps128(pairs);
    __m128 high = _mm256_extractf128_ps(pairs, 1);
    return _mm_cvtss_f32(_mm_add_ss(low, high)); // (s0+s1) + (s2+s3)
}

__attribute__((target("sse3"))) float envelope_4(const float* bins)
{
    __m128 a = _mm_loadu_ps(bins);                                        // re0 im0 re1 im1
    __m128 b = _mm_loadu_ps(bins + 4);                                    // re2 im2 re3 im3
    __m128 power = _mm_hadd_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));       // m0 m1 m2 m3
    __m128 s = _mm_sqrt_ps(power);                                        // s0 s1 s2 s3
    __m128 sum = _mm_add_ss(s, _mm_movehdup_ps(s));                       // s0+s1
    sum = _mm_add_ss(sum, _mm_movehl_ps(s, s));                           // + s2
    sum = _mm_add_ss(sum, _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3))); // + s3
    return _mm_cvtss_f32(sum);
}

__attribute__((target("avx"))) void clip_block_8(const float* envelope, float* clipped, float limit)
{
    const __m256 t = _mm256_set1_ps(limit);
    for (int n = 0; n < clip_length; n += 8)
        _mm256_storeu_ps(clipped + n, _mm256_min_ps(_mm256_loadu_ps(envelope + n), t));
}

__attribute__((target("sse3"))) void clip_block_4(const float* envelope, float* clipped,
                                                  float limit)
{
    const __m128 t = _mm_set1_ps(limit);
    for (int n = 0; n < clip_length; n += 4)
        _mm_storeu_ps(clipped + n, _mm_min_ps(_mm_loadu_ps(envelope + n), t));
}
