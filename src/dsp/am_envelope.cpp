// AM envelope of a bank channel.
#include "dsp/am_envelope.h"

#include <cmath>

void am_envelope_create(am_envelope* am, float scale)
{
    am->scale = scale;
    halfband_create(&am->decimator);
}

void am_envelope_execute(am_envelope* am, const float* baseband, int count, float* out)
{
    for (int i = 0; i < count; i++) {
        const float re = baseband[2 * i], im = baseband[2 * i + 1];
        am->magnitude[i] = std::sqrt(re * re + im * im) * am->scale;
    }
    halfband_execute(&am->decimator, am->magnitude, count, out);
}
