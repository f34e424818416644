// fractional resampler.
#include "dsp/resampler.h"

#include "dsp/kaiser.h"

#include <cmath>
#include <cstring>

namespace {

// Resamples streams by a step / unit ratio of inputs per output, using a table of windowed-sinc
// taps at 256ths of an input. For each block resampler_clock_advance first fixes every output's
// taps and first input; resampler_stream_execute then applies them to a stream's samples without
// changing the clock. A stream must run once per advance, before the next one, since its held
// samples have to match the clock's counts.
constexpr double prototype_beta = 8.96;        // 0.1102 x (90 - 8.7): 90 dB
constexpr int centre = resampler_taps / 2 - 1; // tap 15: the input just before the output
constexpr int lanes = 8;
static_assert(resampler_taps % lanes == 0, "whole runs of partial sums");

} // namespace

void resampler_design(resampler_table* table)
{
    const double half = resampler_taps / 2.0;
    // One row more than there are phases: interpolating from the last phase reads the row after
    // it.
    for (int q = 0; q <= resampler_phases; q++) {
        double taps[resampler_taps];
        double sum = 0.0;
        for (int k = 0; k < resampler_taps; k++) {
            // The output stands centre + q / 256 inputs after tap 0.
            const double tau = centre + static_cast<double>(q) / resampler_phases - k;
            const double sinc = tau == 0.0 ? 1.0 : std::sin(M_PI * tau) / (M_PI * tau);
            // tau / half spans -1 (q 0, last tap) to 1 (last q, tap 0); the clamp keeps
            // kaiser_weight's square root from a negative argument.
            const double r = std::fmax(-1.0, std::fmin(1.0, tau / half));
            taps[k] = sinc * kaiser_weight(prototype_beta, r);
            sum += taps[k];
        }
        // Each row is scaled to sum 1 by itself, so a constant input keeps its level at every
        // fraction, blends of two rows included.
        for (int k = 0; k < resampler_taps; k++)
            table->taps[q * resampler_taps + k] = static_cast<float>(taps[k] / sum);
    }
}

void resampler_clock_create(resampler_clock* clock, int64_t step, int64_t unit)
{
    clock->unit = unit;
    clock->step = step;
    clock->fraction = 0;
    // Matches the zeros resampler_stream_create leaves, so the first new input already completes a
    // full span of taps.
    clock->held = resampler_taps - 1;
    clock->count = 0;
    clock->outputs = 0;
    clock->used = 0;
}

void resampler_stream_create(resampler_stream* stream)
{
    std::memset(stream->held, 0, sizeof stream->held);
}

int32_t resampler_clock_advance(resampler_clock* clock, const resampler_table* table, int32_t count)
{
    // What the last block left held: its held and new inputs less the used.
    clock->held += clock->count - clock->used;
    clock->count = count;
    const int32_t length = clock->held + count;
    int32_t first = 0;
    int32_t outputs = 0;
    while (first + resampler_taps <= length && outputs < resampler_max_out) {
        // Between phases q and q + 1: the fraction in 256ths of an input.
        const int64_t scaled = clock->fraction * resampler_phases;
        // With unit 1000 and fraction 501, scaled is 128256: q is 128 and w 0.256. As fraction
        // stays below unit, q never reaches the extra row.
        const int64_t q = scaled / clock->unit;
        const float w =
            static_cast<float>(static_cast<double>(scaled - q * clock->unit) / clock->unit);
        const float* a = table->taps + q * resampler_taps;
        const float* b = a + resampler_taps;
        float* to = clock->taps + outputs * resampler_taps;
        for (int k = 0; k < resampler_taps; k++)
            to[k] = a[k] + w * (b[k] - a[k]);
        clock->first[outputs++] = first;
        // Integer arithmetic, so the position never drifts: with step 3 and unit 2, first moves by
        // 1, then 2, three inputs for two outputs.
        clock->fraction += clock->step;
        first += static_cast<int32_t>(clock->fraction / clock->unit);
        clock->fraction %= clock->unit;
    }
    clock->outputs = outputs;
    clock->used = first;
    return outputs;
}

void resampler_stream_execute(resampler_stream* stream, const resampler_clock* clock,
                              const float* in, float* out)
{
    float* x = stream->held;
    std::memcpy(x + clock->held, in, static_cast<size_t>(clock->count) * sizeof(float));
    for (int32_t j = 0; j < clock->outputs; j++) {
        const float* t = clock->taps + j * resampler_taps;
        const float* v = x + clock->first[j];
        // Eight partial sums, added in a fixed order: the same on every
        // processor, and runs the compiler vectorises.
        float s[lanes] = {};
        for (int k = 0; k < resampler_taps; k += lanes)
            for (int l = 0; l < lanes; l++)
                s[l] += t[k + l] * v[k + l];
        out[j] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    }
    // The same sum the next resampler_clock_advance stores in held; both must agree, or new inputs
    // would land in the wrong place.
    const int32_t kept = clock->held + clock->count - clock->used;
    std::memmove(x, x + clock->used, static_cast<size_t>(kept) * sizeof(float));
}
