// NFM demodulator of a bank channel.
#include "dsp/nfm_demod.h"

#include <cmath>
#include <complex>

namespace {

constexpr double input_rate = 16000.0;
constexpr double audio_rate = 8000.0;

// A high-pass section of Butterworth quality q at hz, by the bilinear
// transform with the corner pre-warped.
nfm_biquad highpass_section(double hz, double q)
{
    const double k = std::tan(M_PI * hz / audio_rate);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    nfm_biquad s{};
    s.b0 = static_cast<float>(norm);
    s.b1 = static_cast<float>(-2.0 * norm);
    s.b2 = static_cast<float>(norm);
    s.a1 = static_cast<float>(2.0 * (k * k - 1.0) * norm);
    s.a2 = static_cast<float>((1.0 - k / q + k * k) * norm);
    return s;
}

// atan2(y, x) within 1e-5 rad: the quotient of the smaller and the larger
// magnitude in 0 .. 1, an odd polynomial of degree 11 for its arctangent
// (error below 2e-6 rad there), then the octant's reflections; 0 for (0, 0).
// Branch-free, so that the compiler may vectorise the discriminator's loop.
float fast_atan2(float y, float x)
{
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float big = ax > ay ? ax : ay;
    const float small = ax > ay ? ay : ax;
    const float q = big > 0.0f ? small / big : 0.0f;
    const float s = q * q;
    float r = -0.01172120f;
    r = r * s + 0.05265332f;
    r = r * s - 0.11643287f;
    r = r * s + 0.19354346f;
    r = r * s - 0.33262347f;
    r = r * s + 0.99997726f;
    r = r * q;
    r = ay > ax ? 1.57079637f - r : r;
    r = x < 0.0f ? 3.14159274f - r : r;
    return y < 0.0f ? -r : r;
}

float biquad_run(nfm_biquad* s, float x)
{
    const float y = s->b0 * x + s->s1;
    s->s1 = s->b1 * x - s->a1 * y + s->s2;
    s->s2 = s->b2 * x - s->a2 * y;
    return y;
}

double deemphasis_alpha()
{
    return 1.0 - std::exp(-1.0 / (input_rate * nfm_deemphasis_s));
}

// |H| of the one-pole alpha / (1 - (1 - alpha) z^-1) at hz.
double deemphasis_magnitude(double hz)
{
    const double alpha = deemphasis_alpha();
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / input_rate);
    return std::abs(alpha / (1.0 - (1.0 - alpha) * z));
}

} // namespace

double nfm_deemphasis_db(double hz)
{
    const double w = 2.0 * M_PI * hz * nfm_deemphasis_s;
    const double w1 = 2.0 * M_PI * 1000.0 * nfm_deemphasis_s;
    return -10.0 * std::log10((1.0 + w * w) / (1.0 + w1 * w1));
}

void nfm_demod_create(nfm_demod* nfm, float scale)
{
    nfm->scale = scale;
    nfm->previous_re = 0.0f;
    nfm->previous_im = 0.0f;
    nfm->deemphasis_alpha = static_cast<float>(deemphasis_alpha());
    nfm->deemphasis_gain = static_cast<float>(1.0 / deemphasis_magnitude(1000.0));
    nfm->deemphasis_state = 0.0f;
    nfm->carrier_state = 0.0f;
    halfband_create(&nfm->decimator);
    // 4th-order Butterworth: sections of quality 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)).
    nfm->highpass[0] = highpass_section(nfm_highpass_hz, 1.0 / (2.0 * std::cos(M_PI / 8.0)));
    nfm->highpass[1] = highpass_section(nfm_highpass_hz, 1.0 / (2.0 * std::cos(3.0 * M_PI / 8.0)));
}

void nfm_demod_execute(nfm_demod* nfm, const float* baseband, int count, float* carrier_out,
                       float* played)
{
    const float to_deviation =
        static_cast<float>(input_rate / (2.0 * M_PI * nfm_deviation_hz)); // rad/sample to +-1
    const float scale = nfm->scale;
    float* step = nfm->audio16;
    float* magnitude = nfm->carrier16;
    // The phase steps and magnitudes first, sample by sample on their own
    // (a loop the compiler may vectorise), then the recursive filters.
    step[0] = fast_atan2(baseband[1] * nfm->previous_re - baseband[0] * nfm->previous_im,
                         baseband[0] * nfm->previous_re + baseband[1] * nfm->previous_im);
    for (int i = 1; i < count; i++) {
        // z[n] conj(z[n-1]): its angle is the phase step of this sample.
        const float re = baseband[2 * i], im = baseband[2 * i + 1];
        const float pr = baseband[2 * i - 2], pi = baseband[2 * i - 1];
        step[i] = fast_atan2(im * pr - re * pi, re * pr + im * pi);
    }
    for (int i = 0; i < count; i++) {
        const float re = baseband[2 * i], im = baseband[2 * i + 1];
        magnitude[i] = std::sqrt(re * re + im * im) * scale;
    }
    nfm->previous_re = baseband[2 * count - 2];
    nfm->previous_im = baseband[2 * count - 1];
    const float alpha = nfm->deemphasis_alpha, gain = nfm->deemphasis_gain;
    float deemphasis = nfm->deemphasis_state;
    float carrier = nfm->carrier_state;
    for (int i = 0; i < count; i++) {
        deemphasis += alpha * (step[i] * to_deviation - deemphasis);
        step[i] = deemphasis * gain;
        carrier += 0.01f * (magnitude[i] - carrier);
        magnitude[i] = carrier;
    }
    nfm->deemphasis_state = deemphasis;
    nfm->carrier_state = carrier;
    halfband_execute(&nfm->decimator, nfm->audio16, count, nfm->audio8);
    for (int i = 0; i < count / 2; i++) {
        float a = biquad_run(&nfm->highpass[0], nfm->audio8[i]);
        a = biquad_run(&nfm->highpass[1], a);
        // The carrier at the same instant as the decimator's output: input 2i + 1.
        carrier_out[i] = nfm->carrier16[2 * i + 1];
        played[i] = carrier_out[i] * (1.0f + nfm_audio_depth * a);
    }
}
