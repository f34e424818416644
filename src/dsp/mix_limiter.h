// mix limiter: a mix's summed block brought under its ceiling, no sample past it.
//
// The mix thread's, once per mix block, on the 1000 summed samples before
// they are encoded. Since the whole block is known before it is encoded the
// limiter looks ahead inside it for free:
//   r[i]  the gain sample i needs: ceiling / |x[i]| where that is below 1, else 1
//   a[i]  the attack, a backward pass: min(r[i], a[i+1] x attack step), so
//         the gain comes down ahead of a peak at mix_limiter_attack_db_per_ms
//         (a peak at the block's first samples is met at once)
//   g[i]  the release, a forward pass from the last block's gain:
//         min(a[i], g[i-1] x release step, 1), rising back to 1 at
//         mix_limiter_release_db_per_s
// and y[i] = x[i] g[i]. Since g[i] <= r[i], |y[i]| <= ceiling for every
// sample; a block whose samples are all within the ceiling after a block
// that needed no gain is left exactly as it is (every g is 1), so one
// channel alone, below the ceiling, sounds in the mix as on its own mount.
// Single precision, no allocation, no state but the gain carried.
#pragma once

#include <cstdint>

constexpr float mix_limiter_ceiling = 0.944061f;      // -0.5 dB of full scale (+-1)
constexpr float mix_limiter_attack_db_per_ms = 1.0f;  // the fall ahead of a peak
constexpr float mix_limiter_release_db_per_s = 20.0f; // the rise after it
constexpr int mix_limiter_rate_hz = 8000;             // samples per second it runs at

// Limits samples[0 .. count-1] in place (count at most 1000), starting from
// *gain (1 at the first block) and leaving there the gain of the last sample.
// Returns the smallest gain applied (1 when nothing was touched).
float mix_limit(float* samples, int32_t count, float* gain);
