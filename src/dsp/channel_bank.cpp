// channel bank: design of the channels' filters, the hops' samples and the transform.
#include "dsp/channel_bank.h"

#include "core/operator_settings.h"
#include "core/receiver.h"
#include "dsp/channelizer.h"
#include "dsp/kaiser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr double filter_beta = 8.078; // 0.1102 x (82 - 8.7): 82 dB of stopband
constexpr int filter_delay = bank_overlap / 2;

// Bins taken modulo the transform, into 0 .. 20,479.
int32_t bin_modulo(int64_t bin)
{
    int64_t b = bin % bank_fft_size;
    return static_cast<int32_t>(b < 0 ? b + bank_fft_size : b);
}

// offset / 125 to the nearest whole bin (offsets are whole Hz and 125 is odd,
// so there is never a tie).
int32_t nearest_bin(int32_t offset_hz)
{
    return static_cast<int32_t>(std::lround(static_cast<double>(offset_hz) / bank_bin_hz));
}

fftwf_complex* transform_buffer(int size)
{
    return fftwf_alloc_complex(static_cast<size_t>(size));
}

void channel_filter(bank_channel* bc, const double* taps)
{
    const int32_t k0 = nearest_bin(bc->offset_hz);
    const int32_t delta = bc->offset_hz - k0 * bank_bin_hz;
    bc->first_bin = bin_modulo(static_cast<int64_t>(k0) - bank_slice / 2);
    // Entry i is bin k0 - 64 + i: (i - 64) x 125 - delta from the channel's
    // frequency; the filter's delay gives it the phase -2 pi f 2240 / fs.
    for (int i = 0; i < bank_slice; i++) {
        const double f = static_cast<double>((i - bank_slice / 2) * bank_bin_hz - delta);
        const double a = channel_bank_response(taps, f) / bank_fft_size;
        const double phase = -2.0 * M_PI * f * filter_delay / sample_rate;
        bc->filter[2 * i] = static_cast<float>(a * std::cos(phase));
        bc->filter[2 * i + 1] = static_cast<float>(a * std::sin(phase));
    }
    // The kept output m of a transform stands 160 m samples after its first:
    // delta m / 16000 cycles of the rest of the offset, taken modulo whole
    // cycles in integers.
    for (int m = 0; m < bank_outputs; m++) {
        const int64_t cycles16k = (static_cast<int64_t>(delta) * (m + bank_discard)) % bank_rate;
        const double phase = -2.0 * M_PI * static_cast<double>(cycles16k) / bank_rate;
        bc->fine[2 * m] = static_cast<float>(std::cos(phase));
        bc->fine[2 * m + 1] = static_cast<float>(std::sin(phase));
    }
    const int32_t per_second = sample_rate / bank_hop; // 160 transforms a second
    bc->phase_step = static_cast<int32_t>(((bc->offset_hz % per_second) + per_second) % per_second);
    bc->block_phase = 0;
}

} // namespace

double bank_am_scale()
{
    // |W(k)| of the 2048-point window at whole bins k: the carrier on the
    // third of the channel's four bins gives |W(-2)| + |W(-1)| + |W(0)| + |W(1)|.
    double sum = 0.0;
    for (int k = -2; k <= 1; k++) {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < fft_size; i++) {
            const double w = window_weight(i);
            const double phase = -2.0 * M_PI * k * i / fft_size;
            re += w * std::cos(phase);
            im += w * std::sin(phase);
        }
        sum += std::sqrt(re * re + im * im);
    }
    return sum;
}

void channel_bank_design(int32_t width_hz, double* taps)
{
    // The -6 dB point halfway through the 82 dB Kaiser window's transition
    // (about 2950 Hz wide at these taps).
    const double cutoff = width_hz / 2.0 + bank_transition_hz / 2.0;
    const double fc = 2.0 * cutoff / sample_rate; // two-sided, of the sample rate
    double sum = 0.0;
    for (int n = 0; n < bank_filter_taps; n++) {
        const int m = n - filter_delay;
        const double ideal = m == 0 ? fc : std::sin(M_PI * fc * m) / (M_PI * m);
        const double r = static_cast<double>(m) / filter_delay;
        taps[n] = ideal * kaiser_weight(filter_beta, r);
        sum += taps[n];
    }
    for (int n = 0; n < bank_filter_taps; n++)
        taps[n] /= sum;
}

double channel_bank_response(const double* taps, double hz)
{
    // A(f) = h[2240] + 2 sum h[2240 + m] cos(2 pi f m / fs), the cosines by
    // the Chebyshev recurrence cos((m + 1) t) = 2 cos t cos(m t) - cos((m - 1) t).
    const double t = 2.0 * M_PI * hz / sample_rate;
    const double c1 = std::cos(t);
    double previous = 1.0, current = c1;
    double sum = taps[filter_delay];
    for (int m = 1; m <= filter_delay; m++) {
        sum += 2.0 * taps[filter_delay + m] * current;
        const double next = 2.0 * c1 * current - previous;
        previous = current;
        current = next;
    }
    return sum;
}

bool channel_bank_plan(bank_plans* plans, unsigned flags)
{
    fftwf_complex* in = transform_buffer(bank_fft_size);
    fftwf_complex* out = transform_buffer(bank_fft_size);
    if (!in || !out)
        return false;
    plans->forward = fftwf_plan_dft_1d(bank_fft_size, in, out, FFTW_FORWARD, flags);
    plans->inverse = fftwf_plan_dft_1d(bank_slice, in, out, FFTW_BACKWARD, flags);
    // The planning buffers are FFTW's own and aligned as every bank's are;
    // kept, never freed, like the plans.
    return plans->forward && plans->inverse;
}

channel_bank* channel_bank_create(const bank_plans* plans, tuner_device* device, bool* failed)
{
    *failed = false;
    int32_t on_bank = 0;
    for (int c = 0; c < device->channel_count; c++)
        if (device->bins[c] < 0)
            on_bank++;
    if (on_bank == 0)
        return nullptr;
    void* memory = std::aligned_alloc(64, (sizeof(channel_bank) + 63) / 64 * 64);
    if (!memory) {
        *failed = true;
        return nullptr;
    }
    channel_bank* bank = new (memory) channel_bank();
    bank->input = transform_buffer(bank_fft_size);
    bank->spectrum = transform_buffer(bank_fft_size);
    bank->slice_in = transform_buffer(bank_slice);
    bank->slice_out = transform_buffer(bank_slice);
    double* taps = static_cast<double*>(std::malloc(sizeof(double) * bank_filter_taps));
    if (!bank->input || !bank->spectrum || !bank->slice_in || !bank->slice_out || !taps) {
        std::free(taps);
        channel_bank_destroy(bank);
        *failed = true;
        return nullptr;
    }
    std::memset(bank->input, 0, sizeof(fftwf_complex) * bank_fft_size);
    bank->plans = *plans;
    for (int v = 0; v < 256; v++)
        bank->sample_table[v] = static_cast<float>(v) - 127.5f;
    for (int p = 0; p < 160; p++) {
        bank->block_phasors[2 * p] = static_cast<float>(std::cos(-2.0 * M_PI * p / 160.0));
        bank->block_phasors[2 * p + 1] = static_cast<float>(std::sin(-2.0 * M_PI * p / 160.0));
    }
    bank->hops = 0;
    bank->out_fill = carried_samples;
    bank->designed_channels = device->channel_count - on_bank;
    const float scale = static_cast<float>(bank_am_scale());
    int32_t designed_width = 0;
    for (int c = 0; c < max_device_channels; c++)
        bank->place[c] = -1;
    for (int c = 0; c < device->channel_count; c++) {
        if (device->bins[c] >= 0)
            continue;
        bank->place[c] = static_cast<int8_t>(bank->channel_count);
        voice_channel* channel = &device->channels[c];
        const mount_options* o = channel->options ? channel->options : &mount_defaults;
        bank_channel* bc = &bank->channels[bank->channel_count++];
        bc->channel = channel;
        bc->demodulator = o->modulation == modulation_nfm ? bank_nfm : bank_am;
        bc->width_hz = o->width_hz > 0 ? o->width_hz : bank_nfm_width_hz;
        bc->offset_hz = static_cast<int32_t>(static_cast<int64_t>(device->correction) +
                                             channel->frequency - device->center_freq);
        // Channels of one width share the prototype; it is designed again
        // only when the width changes.
        if (bc->width_hz != designed_width) {
            channel_bank_design(bc->width_hz, taps);
            designed_width = bc->width_hz;
        }
        channel_filter(bc, taps);
        am_envelope_create(&bc->am, scale);
        nfm_demod_create(&bc->nfm, scale);
    }
    std::free(taps);
    return bank;
}

void channel_bank_destroy(channel_bank* bank)
{
    fftwf_free(bank->input);
    fftwf_free(bank->spectrum);
    fftwf_free(bank->slice_in);
    fftwf_free(bank->slice_out);
    bank->~channel_bank();
    std::free(bank);
}

// Reads ring bytes and writes only the bank's input. Like the channelizer's
// frame conversion it is not checked by ThreadSanitizer: the ring's one race
// is the lap-over the design means (suppressed at the writer), and reporting
// it against each hop's reads would hold the writer far past real time.
__attribute__((no_sanitize("thread"))) void channel_bank_take(channel_bank* bank,
                                                              const uint8_t* hop)
{
    float* to = reinterpret_cast<float*>(bank->input) + 2 * (bank_overlap + 320 * bank->hops);
    const float* table = bank->sample_table;
    for (int i = 0; i < 640; i++)
        to[i] = table[hop[i]];
}

bool channel_bank_count_hop(channel_bank* bank)
{
    bank->hops += 1;
    return bank->hops == bank_hops_per_transform;
}

void channel_bank_execute(channel_bank* bank)
{
    fftwf_execute_dft(bank->plans.forward, bank->input, bank->spectrum);
    const float* spectrum = reinterpret_cast<const float*>(bank->spectrum);
    float* in = reinterpret_cast<float*>(bank->slice_in);
    const float* out = reinterpret_cast<const float*>(bank->slice_out);
    for (int32_t k = 0; k < bank->channel_count; k++) {
        bank_channel* bc = &bank->channels[k];
        // Bin k0 - 64 + i to entry i - 64 modulo 128: bin k0 to entry 0.
        int32_t bin = bc->first_bin;
        for (int i = 0; i < bank_slice; i++) {
            const float xr = spectrum[2 * bin], xi = spectrum[2 * bin + 1];
            const float hr = bc->filter[2 * i], hi = bc->filter[2 * i + 1];
            const int e = (i + bank_slice / 2) & (bank_slice - 1);
            in[2 * e] = xr * hr - xi * hi;
            in[2 * e + 1] = xr * hi + xi * hr;
            bin = bin + 1 == bank_fft_size ? 0 : bin + 1;
        }
        fftwf_execute_dft(bank->plans.inverse, bank->slice_in, bank->slice_out);
        const float pr = bank->block_phasors[2 * bc->block_phase];
        const float pi = bank->block_phasors[2 * bc->block_phase + 1];
        for (int m = 0; m < bank_outputs; m++) {
            // The block's phase and the fine phase of output m, then the sample.
            const float fr = bc->fine[2 * m], fi = bc->fine[2 * m + 1];
            const float rr = pr * fr - pi * fi, ri = pr * fi + pi * fr;
            const float zr = out[2 * (m + bank_discard)], zi = out[2 * (m + bank_discard) + 1];
            bc->baseband[2 * m] = zr * rr - zi * ri;
            bc->baseband[2 * m + 1] = zr * ri + zi * rr;
        }
        bc->block_phase += bc->phase_step;
        if (bc->block_phase >= 160)
            bc->block_phase -= 160;
        float* envelope = bc->channel->envelope + bank->out_fill;
        if (bc->demodulator == bank_nfm)
            nfm_demod_execute(&bc->nfm, bc->baseband, bank_outputs, envelope,
                              bc->played + bank->out_fill);
        else
            am_envelope_execute(&bc->am, bc->baseband, bank_outputs, envelope);
    }
    std::memmove(bank->input, bank->input + bank_hop, sizeof(fftwf_complex) * bank_overlap);
    bank->out_fill += bank_envelope_outputs;
    bank->hops = 0;
}

const float* channel_bank_played(const channel_bank* bank, int c)
{
    const int place = bank->place[c];
    if (place < 0 || bank->channels[place].demodulator != bank_nfm)
        return nullptr;
    return bank->channels[place].played;
}

void channel_bank_block_done(channel_bank* bank)
{
    for (int32_t k = 0; k < bank->channel_count; k++) {
        bank_channel* bc = &bank->channels[k];
        if (bc->demodulator == bank_nfm)
            std::memcpy(bc->played, bc->played + block_samples,
                        static_cast<size_t>(bank->out_fill - block_samples) * sizeof(float));
    }
    bank->out_fill -= block_samples;
}
