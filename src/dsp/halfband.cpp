// half-band decimator.
#include "dsp/halfband.h"

#include "dsp/kaiser.h"

#include <cmath>
#include <cstring>

// Designs a windowed-sinc low-pass once, then runs it over a stream block by block, computing only
// the outputs that are kept. The last 30 inputs stay at the front of history between calls, so
// blocks join without a seam as long as halfband_create ran first and blocks come in order.
void halfband_design(double taps[halfband_taps])
{
    const double beta = 5.653; // 0.1102 x (60 - 8.7): 60 dB
    const int half = (halfband_taps - 1) / 2;
    double sum = 0.0;
    for (int n = 0; n < halfband_taps; n++) {
        const int m = n - half;
        // sin(pi m / 2) / (pi m): the ideal low-pass at a quarter of the rate.
        const double ideal = m == 0 ? 0.5 : std::sin(M_PI * m / 2.0) / (M_PI * m);
        const double r = static_cast<double>(m) / half;
        taps[n] = ideal * kaiser_weight(beta, r);
        sum += taps[n];
    }
    for (int n = 0; n < halfband_taps; n++)
        taps[n] /= sum;
}

void halfband_create(halfband* filter)
{
    double taps[halfband_taps];
    halfband_design(taps);
    for (int n = 0; n < halfband_taps; n++)
        filter->taps[n] = static_cast<float>(taps[n]);
    std::memset(filter->history, 0, sizeof filter->history);
}

void halfband_execute(halfband* filter, const float* in, int count, float* out)
{
    constexpr int carried = halfband_taps - 1;
    constexpr int half = carried / 2;
    float* h = filter->history;
    // history has room for 30 + 128 floats, so a count above 128 would write past its end.
    std::memcpy(h + carried, in, static_cast<size_t>(count) * sizeof(float));
    const float* t = filter->taps;
    for (int i = 0; i < count / 2; i++) {
        // The output at input 2i + 1 of the block: inputs 2i + 1 - 30 .. 2i + 1.
        const float* x = h + 2 * i + 1;
        float acc = t[half] * x[half];
        // The ideal response is zero at even distances from the centre, so only odd k are summed;
        // the taps are symmetric, so one multiplication serves both sides.
        for (int k = 1; k <= half; k += 2)
            acc += t[half - k] * (x[half - k] + x[half + k]);
        out[i] = acc;
    }
    // memmove, because source and destination overlap when count is below 30.
    std::memmove(h, h + count, carried * sizeof(float));
}
