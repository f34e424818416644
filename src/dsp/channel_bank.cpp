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

// Bins taken modulo the transform, into 0 .. size - 1.
int32_t bin_modulo(int64_t bin, int32_t size)
{
    int64_t b = bin % size;
    return static_cast<int32_t>(b < 0 ? b + size : b);
}

// a / b rounded down, b > 0.
int64_t floor_divide(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

// a modulo b, into 0 .. b - 1, b > 0.
int64_t modulo(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

fftwf_complex* transform_buffer(int size)
{
    return fftwf_alloc_complex(static_cast<size_t>(size));
}

// The fine phase at an exact rate: the kept output m of a transform stands
// N / 128 (m + 28) samples, (m + 28) / 16000 s, after its first: delta (m +
// 28) / 16000 cycles of the rest of the offset, taken modulo whole cycles in
// integers.
void exact_phases(bank_channel* bc, int32_t delta)
{
    for (int m = 0; m < bank_outputs; m++) {
        const int64_t cycles16k = (static_cast<int64_t>(delta) * (m + bank_discard)) % bank_rate;
        const double phase = -2.0 * M_PI * static_cast<double>(cycles16k) / bank_rate;
        bc->fine[2 * m] = static_cast<float>(std::cos(phase));
        bc->fine[2 * m + 1] = static_cast<float>(std::sin(phase));
    }
    const int32_t per_second = bank_transforms_per_second;
    bc->phase_step = static_cast<int32_t>(((bc->offset_hz % per_second) + per_second) % per_second);
    bc->block_phase = 0;
}

// The same at any other rate R: the bins are R / N Hz, so delta = offset -
// k0 R / N is no whole number, and output m + 28 stands (m + 28) N / 128 / R
// s after the frame's first: (offset N - k0 R) (m + 28) / (128 R) cycles, a
// whole numerator modulo 128 R. Transform b starts b L / R s after the
// first: offset L b / R cycles, a whole numerator modulo R.
void resampled_phases(bank_channel* bc, int32_t k0, const bank_sizes* z)
{
    const int64_t rate = z->rate_hz;
    const int64_t rest = static_cast<int64_t>(bc->offset_hz) * z->fft_size - k0 * rate;
    for (int m = 0; m < bank_outputs; m++) {
        const int64_t cycles = modulo(rest * (m + bank_discard), bank_slice * rate);
        const double phase =
            -2.0 * M_PI * static_cast<double>(cycles) / static_cast<double>(bank_slice * rate);
        bc->fine[2 * m] = static_cast<float>(std::cos(phase));
        bc->fine[2 * m + 1] = static_cast<float>(std::sin(phase));
    }
    bc->phase_step =
        static_cast<int32_t>(modulo(static_cast<int64_t>(bc->offset_hz) * z->hop, rate));
    bc->block_phase = 0;
}

void channel_filter(bank_channel* bc, const double* taps, const bank_sizes* z)
{
    const int64_t n = z->fft_size, rate = z->rate_hz;
    // k0 = offset N / R to the nearest whole bin (at an exact rate offsets are
    // whole Hz and 125 is odd, so there is never a tie).
    const int32_t k0 = static_cast<int32_t>(
        floor_divide(2 * static_cast<int64_t>(bc->offset_hz) * n + rate, 2 * rate));
    bc->first_bin = bin_modulo(static_cast<int64_t>(k0) - bank_slice / 2, z->fft_size);
    // Entry i is bin k0 - 64 + i: (k0 - 64 + i) R / N - offset from the
    // channel's frequency ((i - 64) x 125 - delta at an exact rate, a whole
    // number); the filter's delay gives it the phase -2 pi f (P / 2) / fs.
    const double delay = z->overlap / 2.0;
    for (int i = 0; i < bank_slice; i++) {
        const int64_t numerator = (k0 - bank_slice / 2 + i) * rate - bc->offset_hz * n;
        const double f = static_cast<double>(numerator) / static_cast<double>(n);
        const double a = channel_bank_response(taps, f, z->rate_hz) / z->fft_size;
        const double phase = -2.0 * M_PI * f * delay / z->rate_hz;
        bc->filter[2 * i] = static_cast<float>(a * std::cos(phase));
        bc->filter[2 * i + 1] = static_cast<float>(a * std::sin(phase));
    }
    if (z->exact)
        exact_phases(bc, bc->offset_hz - k0 * bank_bin_hz);
    else
        resampled_phases(bc, k0, z);
}

} // namespace

bool channel_bank_rate_ok(int32_t rate_hz)
{
    return rate_hz >= bank_rate_min_hz && rate_hz <= bank_rate_max_hz;
}

bool channel_bank_rate_exact(int32_t rate_hz)
{
    return channel_bank_rate_ok(rate_hz) && rate_hz % bank_exact_step_hz == 0;
}

bank_sizes channel_bank_sizes(int32_t rate_hz)
{
    const int32_t k = (rate_hz + bank_exact_step_hz / 2) / bank_exact_step_hz;
    bank_sizes z;
    z.rate_hz = rate_hz;
    z.fft_size = 32 * k;
    z.overlap = 7 * k;
    z.hop = 25 * k;
    z.exact = rate_hz == bank_exact_step_hz * k;
    return z;
}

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

void channel_bank_design(int32_t width_hz, double* taps, int32_t rate_hz)
{
    // The -6 dB point halfway through the 82 dB Kaiser window's transition
    // (about 2950 Hz wide at these taps, at every rate).
    const bank_sizes z = channel_bank_sizes(rate_hz);
    const double cutoff = width_hz / 2.0 + bank_transition_hz / 2.0;
    const double fc = 2.0 * cutoff / rate_hz; // two-sided, of the sample rate
    const double delay = z.overlap / 2.0;
    double sum = 0.0;
    for (int n = 0; n <= z.overlap; n++) {
        const double m = n - delay; // a half number when the overlap is odd
        const double ideal = m == 0 ? fc : std::sin(M_PI * fc * m) / (M_PI * m);
        const double r = m / delay;
        taps[n] = ideal * kaiser_weight(filter_beta, r);
        sum += taps[n];
    }
    for (int n = 0; n <= z.overlap; n++)
        taps[n] /= sum;
}

double channel_bank_response(const double* taps, double hz, int32_t rate_hz)
{
    // The cosines by the Chebyshev recurrence cos((m + 1) t) = 2 cos t cos(m t)
    // - cos((m - 1) t), which holds for half numbers m too.
    const int32_t overlap = channel_bank_sizes(rate_hz).overlap;
    const double t = 2.0 * M_PI * hz / rate_hz;
    const double c1 = std::cos(t);
    const int half = overlap / 2;
    if (overlap % 2 == 0) {
        // A(f) = h[P / 2] + 2 sum h[P / 2 + m] cos(2 pi f m / fs), m = 1 .. P / 2.
        double previous = 1.0, current = c1;
        double sum = taps[half];
        for (int m = 1; m <= half; m++) {
            sum += 2.0 * taps[half + m] * current;
            const double next = 2.0 * c1 * current - previous;
            previous = current;
            current = next;
        }
        return sum;
    }
    // An even number of taps, the centre between taps (P - 1) / 2 and (P + 1) / 2:
    // A(f) = 2 sum h[(P + 1) / 2 + m] cos(2 pi f (m + 1/2) / fs), m = 0 .. (P - 1) / 2.
    double previous = std::cos(t / 2.0), current = previous; // cos(-t / 2), cos(t / 2)
    double sum = 0.0;
    for (int m = 0; m <= half; m++) {
        sum += 2.0 * taps[half + 1 + m] * current;
        const double next = 2.0 * c1 * current - previous;
        previous = current;
        current = next;
    }
    return sum;
}

bool channel_bank_plan(bank_plans* plans, unsigned flags, int32_t rate_hz)
{
    if (!channel_bank_rate_ok(rate_hz))
        return false;
    const int32_t size = channel_bank_sizes(rate_hz).fft_size;
    fftwf_complex* in = transform_buffer(size);
    fftwf_complex* out = transform_buffer(size);
    if (!in || !out)
        return false;
    plans->forward = fftwf_plan_dft_1d(size, in, out, FFTW_FORWARD, flags);
    plans->inverse = fftwf_plan_dft_1d(bank_slice, in, out, FFTW_BACKWARD, flags);
    plans->fft_size = size;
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
    if (!channel_bank_rate_ok(device->rate_hz)) {
        *failed = true;
        return nullptr;
    }
    const bank_sizes sizes = channel_bank_sizes(device->rate_hz);
    if (plans->fft_size != sizes.fft_size) {
        *failed = true;
        return nullptr;
    }
    void* memory = std::aligned_alloc(64, (sizeof(channel_bank) + 63) / 64 * 64);
    if (!memory) {
        *failed = true;
        return nullptr;
    }
    channel_bank* bank = new (memory) channel_bank();
    bank->sizes = sizes;
    bank->input = transform_buffer(sizes.fft_size);
    bank->spectrum = transform_buffer(sizes.fft_size);
    bank->slice_in = transform_buffer(bank_slice);
    bank->slice_out = transform_buffer(bank_slice);
    double* taps = static_cast<double*>(std::malloc(sizeof(double) * (sizes.overlap + 1)));
    if (!bank->input || !bank->spectrum || !bank->slice_in || !bank->slice_out || !taps) {
        std::free(taps);
        channel_bank_destroy(bank);
        *failed = true;
        return nullptr;
    }
    std::memset(bank->input, 0, sizeof(fftwf_complex) * sizes.fft_size);
    bank->plans = *plans;
    for (int v = 0; v < 256; v++)
        bank->sample_table[v] = static_cast<float>(v) - 127.5f;
    for (int p = 0; p < 160; p++) {
        bank->block_phasors[2 * p] = static_cast<float>(std::cos(-2.0 * M_PI * p / 160.0));
        bank->block_phasors[2 * p + 1] = static_cast<float>(std::sin(-2.0 * M_PI * p / 160.0));
    }
    if (!sizes.exact) {
        // One output an 8000th of a second, one input a 64 R / N th: step R,
        // unit 125 N.
        resampler_design(&bank->resampler);
        resampler_clock_create(&bank->clock, sizes.rate_hz,
                               static_cast<int64_t>(125) * sizes.fft_size);
    }
    bank->filled = 0;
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
        bc->width_hz = mount_bank_width(o);
        bc->offset_hz = static_cast<int32_t>(static_cast<int64_t>(device->correction) +
                                             channel->frequency - device->center_freq);
        // Channels of one width share the prototype; it is designed again
        // only when the width changes.
        if (bc->width_hz != designed_width) {
            channel_bank_design(bc->width_hz, taps, sizes.rate_hz);
            designed_width = bc->width_hz;
        }
        channel_filter(bc, taps, &sizes);
        resampler_stream_create(&bc->envelope_resampled);
        resampler_stream_create(&bc->played_resampled);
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
    float* to = reinterpret_cast<float*>(bank->input) + 2 * (bank->sizes.overlap + bank->filled);
    const float* table = bank->sample_table;
    for (int i = 0; i < 640; i++)
        to[i] = table[hop[i]];
}

bool channel_bank_count_hop(channel_bank* bank)
{
    bank->filled += 320;
    return bank->filled == bank->sizes.hop;
}

namespace {

// The three conversions, count values (twice the complex samples) each, in
// runs of 16 and then the rest. The values are read by memcpy (samples need
// no alignment), which the compiler turns into plain loads; a run of a known
// length is what its cheap vector model (-O2) vectorises.
constexpr int32_t put_run = 16;

void put_cu8(const uint8_t* __restrict from, float* __restrict to, int32_t count, float scale)
{
    int32_t i = 0;
    for (; i + put_run <= count; i += put_run)
        for (int32_t r = 0; r < put_run; r++)
            to[i + r] = (static_cast<float>(from[i + r]) - 127.5f) * scale;
    for (; i < count; i++)
        to[i] = (static_cast<float>(from[i]) - 127.5f) * scale;
}

inline float cs16_value(const uint8_t* from, int32_t i)
{
    int16_t v;
    std::memcpy(&v, from + 2 * i, sizeof v);
    return static_cast<float>(v);
}

void put_cs16(const uint8_t* __restrict from, float* __restrict to, int32_t count, float scale)
{
    int32_t i = 0;
    for (; i + put_run <= count; i += put_run)
        for (int32_t r = 0; r < put_run; r++)
            to[i + r] = cs16_value(from, i + r) * scale;
    for (; i < count; i++)
        to[i] = cs16_value(from, i) * scale;
}

inline float cf32_value(const uint8_t* from, int32_t i)
{
    float v;
    std::memcpy(&v, from + 4 * i, sizeof v);
    return v;
}

void put_cf32(const uint8_t* __restrict from, float* __restrict to, int32_t count, float scale)
{
    int32_t i = 0;
    for (; i + put_run <= count; i += put_run)
        for (int32_t r = 0; r < put_run; r++)
            to[i + r] = cf32_value(from, i + r) * scale;
    for (; i < count; i++)
        to[i] = cf32_value(from, i) * scale;
}

} // namespace

// Reads ring bytes: not checked by ThreadSanitizer, as channel_bank_take.
__attribute__((no_sanitize("thread"))) int32_t channel_bank_put(channel_bank* bank,
                                                                const uint8_t* samples,
                                                                int32_t count, int32_t format,
                                                                float scale)
{
    const int32_t room = bank->sizes.hop - bank->filled;
    const int32_t n = count < room ? count : room;
    if (n <= 0)
        return 0;
    float* to = reinterpret_cast<float*>(bank->input) + 2 * (bank->sizes.overlap + bank->filled);
    if (format == format_cs16)
        put_cs16(samples, to, 2 * n, scale);
    else if (format == format_cf32)
        put_cf32(samples, to, 2 * n, scale);
    else
        put_cu8(samples, to, 2 * n, scale);
    bank->filled += n;
    return n;
}

bool channel_bank_due(const channel_bank* bank)
{
    return bank->filled == bank->sizes.hop;
}

namespace {

// The channel's slice of the spectrum times its filter, its 128-point inverse
// transform, and the kept outputs times the block's phase (pr, pi) and the
// fine phase, into out (100 complex).
void cut_channel(channel_bank* bank, const bank_channel* bc, float pr, float pi, float* out)
{
    const float* spectrum = reinterpret_cast<const float*>(bank->spectrum);
    float* in = reinterpret_cast<float*>(bank->slice_in);
    const float* cut = reinterpret_cast<const float*>(bank->slice_out);
    const int32_t size = bank->sizes.fft_size;
    // Bin k0 - 64 + i to entry i - 64 modulo 128: bin k0 to entry 0.
    int32_t bin = bc->first_bin;
    for (int i = 0; i < bank_slice; i++) {
        const float xr = spectrum[2 * bin], xi = spectrum[2 * bin + 1];
        const float hr = bc->filter[2 * i], hi = bc->filter[2 * i + 1];
        const int e = (i + bank_slice / 2) & (bank_slice - 1);
        in[2 * e] = xr * hr - xi * hi;
        in[2 * e + 1] = xr * hi + xi * hr;
        bin = bin + 1 == size ? 0 : bin + 1;
    }
    fftwf_execute_dft(bank->plans.inverse, bank->slice_in, bank->slice_out);
    for (int m = 0; m < bank_outputs; m++) {
        // The block's phase and the fine phase of output m, then the sample.
        const float fr = bc->fine[2 * m], fi = bc->fine[2 * m + 1];
        const float rr = pr * fr - pi * fi, ri = pr * fi + pi * fr;
        const float zr = cut[2 * (m + bank_discard)], zi = cut[2 * (m + bank_discard) + 1];
        out[2 * m] = zr * rr - zi * ri;
        out[2 * m + 1] = zr * ri + zi * rr;
    }
}

void demodulate(bank_channel* bc, const float* baseband, int count, float* envelope, float* played)
{
    if (bc->demodulator == bank_nfm)
        nfm_demod_execute(&bc->nfm, baseband, count, envelope, played);
    else
        am_envelope_execute(&bc->am, baseband, count, envelope);
}

} // namespace

void channel_bank_execute(channel_bank* bank)
{
    fftwf_execute_dft(bank->plans.forward, bank->input, bank->spectrum);
    const bank_sizes* z = &bank->sizes;
    int32_t values;
    if (z->exact) {
        for (int32_t k = 0; k < bank->channel_count; k++) {
            bank_channel* bc = &bank->channels[k];
            cut_channel(bank, bc, bank->block_phasors[2 * bc->block_phase],
                        bank->block_phasors[2 * bc->block_phase + 1], bc->baseband);
            bc->block_phase += bc->phase_step;
            if (bc->block_phase >= bank_transforms_per_second)
                bc->block_phase -= bank_transforms_per_second;
            demodulate(bc, bc->baseband, bank_outputs, bc->channel->envelope + bank->out_fill,
                       bc->played + bank->out_fill);
        }
        values = bank_envelope_outputs;
    } else {
        // The demodulators at 64 R / N a second, their outputs resampled to 8 kHz.
        const int32_t made =
            resampler_clock_advance(&bank->clock, &bank->resampler, bank_envelope_outputs);
        const double to_radians = -2.0 * M_PI / z->rate_hz;
        for (int32_t k = 0; k < bank->channel_count; k++) {
            bank_channel* bc = &bank->channels[k];
            const double phase = to_radians * bc->block_phase;
            cut_channel(bank, bc, static_cast<float>(std::cos(phase)),
                        static_cast<float>(std::sin(phase)), bc->baseband);
            bc->block_phase += bc->phase_step;
            if (bc->block_phase >= z->rate_hz)
                bc->block_phase -= z->rate_hz;
            demodulate(bc, bc->baseband, bank_outputs, bank->demodulated, bank->demodulated_played);
            resampler_stream_execute(&bc->envelope_resampled, &bank->clock, bank->demodulated,
                                     bc->channel->envelope + bank->out_fill);
            if (bc->demodulator == bank_nfm)
                resampler_stream_execute(&bc->played_resampled, &bank->clock,
                                         bank->demodulated_played, bc->played + bank->out_fill);
        }
        values = made;
    }
    std::memmove(bank->input, bank->input + z->hop, sizeof(fftwf_complex) * z->overlap);
    bank->out_fill += values;
    bank->filled = 0;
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
            std::memmove(bc->played, bc->played + block_samples,
                         static_cast<size_t>(bank->out_fill - block_samples) * sizeof(float));
    }
    bank->out_fill -= block_samples;
}
