// vector kernels: frame conversion, bin envelopes and the clip pass, in every vector path.
#include "dsp/vector_kernels.h"

#include "core/receiver.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define kernels_x86 1
#include <immintrin.h>
#elif defined(__aarch64__) || defined(__arm__)
#define kernels_arm 1
#include <arm_neon.h>
#endif

// The frame conversion reads ring bytes and writes only the loop's own frame.
// Under ThreadSanitizer, checking each of its frame loads per hop would slow the loop below real
// time; the ring's one race is the lap-over the design means, which is suppressed anyway. Elsewhere
// this changes nothing.
#define frame_unchecked no_sanitize("thread")

#if kernels_x86
namespace {

// Four frame bytes as 32-bit integers, first byte lowest: one widening load.
__attribute__((target("avx"), always_inline, frame_unchecked)) inline __m128i
widen_4(const uint8_t* bytes)
{
    int32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(word));
}

// Eight frame bytes as eight floats (exact), in byte order.
__attribute__((target("avx"), always_inline, frame_unchecked)) inline __m256
byte_values_8(const uint8_t* bytes)
{
    const __m256i both =
        _mm256_insertf128_si256(_mm256_castsi128_si256(widen_4(bytes)), widen_4(bytes + 4), 1);
    return _mm256_cvtepi32_ps(both);
}

} // namespace

// Each value is (float)v - 127.5f, which is exactly sample_table[v] (every
// entry is a multiple of 0.5 below 2^8), then one multiplication by the
// window: the same rounding as the lookup, so the same bits. The table is the
// definition the arithmetic is tested against; these forms do not read it.
// Neither form may contract the two operations into one fused multiply-add:
// their targets have no FMA, so the compiler cannot.
__attribute__((target("avx"), frame_unchecked)) void
convert_frame_8(const uint8_t* frame, const float* /*table*/, const float* window, float* fft_in)
{
    const __m256 centre = _mm256_set1_ps(127.5f);
    for (int i = 0; i < 4096; i += 16) {
        // 16 steps ahead in both streams.
        _mm_prefetch(reinterpret_cast<const char*>(frame + i + 128), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(window + i) + 512, _MM_HINT_T0);
        const __m256 v_0 = _mm256_sub_ps(byte_values_8(frame + i), centre);
        const __m256 v_1 = _mm256_sub_ps(byte_values_8(frame + i + 8), centre);
        _mm256_store_ps(fft_in + i, _mm256_mul_ps(v_0, _mm256_loadu_ps(window + i)));
        _mm256_store_ps(fft_in + i + 8, _mm256_mul_ps(v_1, _mm256_loadu_ps(window + i + 8)));
    }
}

// AVX2 widens eight bytes at once, and the window comes paired: eight weights
// per 16 values, one per complex sample, which the in-lane unpacks spread over
// I and Q. Half the window's bytes and a third fewer vector operations than
// the AVX form, for the same products.
__attribute__((target("avx2"), frame_unchecked)) void convert_frame_8_avx2(const uint8_t* frame,
                                                                           const float* /*table*/,
                                                                           const float* paired,
                                                                           float* fft_in)
{
    const __m256 centre = _mm256_set1_ps(127.5f);
    for (int i = 0; i < 4096; i += 16) {
        // The frame 16 steps ahead; the paired window (8 KB) stays in the cache.
        _mm_prefetch(reinterpret_cast<const char*>(frame + i + 128), _MM_HINT_T0);
        const __m256 weights = _mm256_load_ps(paired + i / 2);
        const __m128i bytes_0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame + i));
        const __m128i bytes_1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame + i + 8));
        const __m256 v_0 = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes_0)), centre);
        const __m256 v_1 = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes_1)), centre);
        _mm256_store_ps(fft_in + i, _mm256_mul_ps(v_0, _mm256_unpacklo_ps(weights, weights)));
        _mm256_store_ps(fft_in + i + 8, _mm256_mul_ps(v_1, _mm256_unpackhi_ps(weights, weights)));
    }
}

// SSE2 widens bytes by interleaving them with zeros: bytes to 16-bit words,
// words to 32-bit integers.
__attribute__((target("sse3"), frame_unchecked)) void
convert_frame_4(const uint8_t* frame, const float* /*table*/, const float* window, float* fft_in)
{
    const __m128 centre = _mm_set1_ps(127.5f);
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4096; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
        const __m128i words_0 = _mm_unpacklo_epi8(bytes, zero);
        const __m128i words_1 = _mm_unpackhi_epi8(bytes, zero);
        const __m128i ints[4] = {
            _mm_unpacklo_epi16(words_0, zero), _mm_unpackhi_epi16(words_0, zero),
            _mm_unpacklo_epi16(words_1, zero), _mm_unpackhi_epi16(words_1, zero)};
        for (int k = 0; k < 4; k++) {
            const __m128 v = _mm_sub_ps(_mm_cvtepi32_ps(ints[k]), centre);
            _mm_store_ps(fft_in + i + 4 * k, _mm_mul_ps(v, _mm_load_ps(window + i + 4 * k)));
        }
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
    for (int n = 0; n < block_fill; n += 8)
        _mm256_storeu_ps(clipped + n, _mm256_min_ps(_mm256_loadu_ps(envelope + n), t));
}

__attribute__((target("sse3"))) void clip_block_4(const float* envelope, float* clipped,
                                                  float limit)
{
    const __m128 t = _mm_set1_ps(limit);
    for (int n = 0; n < block_fill; n += 4)
        _mm_storeu_ps(clipped + n, _mm_min_ps(_mm_loadu_ps(envelope + n), t));
}
#endif // kernels_x86

#if kernels_arm
// 32-bit ARM builds for processors without NEON too: the NEON forms carry the
// instruction set themselves and run only where start-up found NEON.
#if defined(__ARM_NEON)
#define neon_target
#else
#define neon_target target("fpu=neon")
#endif

// 16 bytes per step, widened to four vectors of four: (float)v - 127.5f is
// exact, so each value is the table entry times the window weight.
__attribute__((neon_target, frame_unchecked)) void
convert_frame_neon(const uint8_t* frame, const float* /*table*/, const float* window, float* fft_in)
{
    const float32x4_t centre = vdupq_n_f32(127.5f);
    for (int i = 0; i < 4096; i += 16) {
        const uint8x16_t bytes = vld1q_u8(frame + i);
        const uint16x8_t low = vmovl_u8(vget_low_u8(bytes));
        const uint16x8_t high = vmovl_u8(vget_high_u8(bytes));
        const uint32x4_t words[4] = {vmovl_u16(vget_low_u16(low)), vmovl_u16(vget_high_u16(low)),
                                     vmovl_u16(vget_low_u16(high)), vmovl_u16(vget_high_u16(high))};
        for (int k = 0; k < 4; k++) {
            const float32x4_t centred = vsubq_f32(vcvtq_f32_u32(words[k]), centre);
            vst1q_f32(fft_in + i + 4 * k, vmulq_f32(centred, vld1q_f32(window + i + 4 * k)));
        }
    }
}
#endif // kernels_arm

#if defined(__aarch64__)
float envelope_neon(const float* bins)
{
    const float32x4_t a = vld1q_f32(bins);                                  // re0 im0 re1 im1
    const float32x4_t b = vld1q_f32(bins + 4);                              // re2 im2 re3 im3
    const float32x4_t power = vpaddq_f32(vmulq_f32(a, a), vmulq_f32(b, b)); // m0 m1 m2 m3
    const float32x4_t s = vsqrtq_f32(power);                                // s0 s1 s2 s3
    float sum = vgetq_lane_f32(s, 0) + vgetq_lane_f32(s, 1);
    sum = sum + vgetq_lane_f32(s, 2);
    return sum + vgetq_lane_f32(s, 3);
}

// The compare and select keep minps's rule (the limit unless envelope < limit),
// which fmin does not for signed zeros.
void clip_block_neon(const float* envelope, float* clipped, float limit)
{
    const float32x4_t t = vdupq_n_f32(limit);
    for (int n = 0; n < block_fill; n += 4) {
        const float32x4_t e = vld1q_f32(envelope + n);
        vst1q_f32(clipped + n, vbslq_f32(vcltq_f32(e, t), e, t));
    }
}
#endif

__attribute__((frame_unchecked)) void convert_frame_scalar(const uint8_t* frame,
                                                           const float* /*table*/,
                                                           const float* window, float* fft_in)
{
    for (int i = 0; i < 4096; i++)
        fft_in[i] = (static_cast<float>(frame[i]) - 127.5f) * window[i];
}

void pair_window(const float* window, float* paired)
{
    // Unpacking the group w0 w1 w4 w5 | w2 w3 w6 w7 with itself lane by lane
    // gives w0 w0 w1 w1 | w2 w2 w3 w3 from the lower halves of the lanes and
    // w4 w4 w5 w5 | w6 w6 w7 w7 from the upper ones.
    static const int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (int group = 0; group < 2048; group += 8)
        for (int k = 0; k < 8; k++)
            paired[group + k] = window[2 * (group + order[k])];
}

float envelope_scalar(const float* bins)
{
    float s[4];
    for (int k = 0; k < 4; k++) {
        const float re = bins[2 * k], im = bins[2 * k + 1];
        s[k] = std::sqrt(re * re + im * im);
    }
    return ((s[0] + s[1]) + s[2]) + s[3];
}

void clip_block_scalar(const float* envelope, float* clipped, float limit)
{
    for (int n = 0; n < block_fill; n++)
        clipped[n] = envelope[n] < limit ? envelope[n] : limit;
}

bool path_built(cpu_path path)
{
    switch (path) {
    case cpu_scalar:
        return true;
#if kernels_x86
    case cpu_avx2:
    case cpu_avx:
    case cpu_sse3:
        return true;
#endif
#if kernels_arm
    case cpu_neon:
        return true;
#endif
    default:
        return false;
    }
}

vector_kernels kernels_of(cpu_path path)
{
    switch (path) {
#if kernels_x86
    case cpu_avx2:
        return {convert_frame_8_avx2, envelope_8, clip_block_8, true};
    case cpu_avx:
        return {convert_frame_8, envelope_8, clip_block_8, false};
    case cpu_sse3:
        return {convert_frame_4, envelope_4, clip_block_4, false};
#endif
#if defined(__aarch64__)
    case cpu_neon:
        return {convert_frame_neon, envelope_neon, clip_block_neon, false};
#elif kernels_arm
    case cpu_neon:
        return {convert_frame_neon, envelope_scalar, clip_block_scalar, false};
#endif
    default:
        return {convert_frame_scalar, envelope_scalar, clip_block_scalar, false};
    }
}
