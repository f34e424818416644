// mix limiter: look-ahead within the block, attack and release in dB.
#include "dsp/mix_limiter.h"

#include <cmath>

namespace {

const float attack_step =
    std::pow(10.0f, mix_limiter_attack_db_per_ms / 20.0f / (mix_limiter_rate_hz / 1000.0f));
const float release_step =
    std::pow(10.0f, mix_limiter_release_db_per_s / 20.0f / static_cast<float>(mix_limiter_rate_hz));

} // namespace

float mix_limit(float* samples, int32_t count, float* gain)
{
    float needed[1000];
    if (count > 1000)
        count = 1000;
    // Nothing to do after a block that needed no gain, below the ceiling.
    if (*gain == 1.0f) {
        float peak = 0.0f;
        for (int32_t i = 0; i < count; i++)
            peak = std::fabs(samples[i]) > peak ? std::fabs(samples[i]) : peak;
        if (peak <= mix_limiter_ceiling)
            return 1.0f;
    }
    float next = 1.0f;
    for (int32_t i = count - 1; i >= 0; i--) {
        const float magnitude = std::fabs(samples[i]);
        float r = magnitude > mix_limiter_ceiling ? mix_limiter_ceiling / magnitude : 1.0f;
        // The division can round a hair above the exact quotient.
        while (r < 1.0f && magnitude * r > mix_limiter_ceiling)
            r = std::nextafter(r, 0.0f);
        const float ahead = next * attack_step;
        needed[i] = r < ahead ? r : ahead;
        next = needed[i];
    }
    float g = *gain;
    float least = 1.0f;
    for (int32_t i = 0; i < count; i++) {
        float up = g * release_step;
        if (up > 1.0f)
            up = 1.0f;
        g = needed[i] < up ? needed[i] : up;
        if (g < 1.0f)
            samples[i] *= g;
        least = g < least ? g : least;
    }
    *gain = g;
    return least;
}
