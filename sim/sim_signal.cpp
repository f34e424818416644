// simulated device signal: block generator.
#include "sim_signal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

static const double two_pi = 6.283185307179586476925286766559;

static uint64_t splitmix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

double generator_cycles(double f_hz, int64_t n, int64_t fs)
{
    // f * n / fs = fi * q + fi * r / fs + ff * n / fs with n = q * fs + r and
    // f = fi + ff: the first term is whole cycles, the second is exact in
    // integers, only the fractional part of f meets the large n.
    int64_t q = n / fs, r = n % fs;
    double fi = std::floor(f_hz);
    double ff = f_hz - fi;
    int64_t fi_mod = static_cast<int64_t>(std::fmod(fi, static_cast<double>(fs)));
    if (fi_mod < 0)
        fi_mod += fs;
    int64_t whole = (fi_mod * r) % fs;
    double slow = ff * static_cast<double>(q);
    double c = static_cast<double>(whole) / fs + (slow - std::floor(slow)) +
               ff * static_cast<double>(r) / fs;
    return c - std::floor(c);
}

static void power_table(double f_hz, int64_t fs, std::vector<float>* re, std::vector<float>* im)
{
    re->resize(sim_block_samples);
    im->resize(sim_block_samples);
    for (int k = 0; k < sim_block_samples; k++) {
        double a = two_pi * generator_cycles(f_hz, k, fs);
        (*re)[k] = static_cast<float>(std::cos(a));
        (*im)[k] = static_cast<float>(std::sin(a));
    }
}

static void noise_table_fill(uint64_t seed, std::vector<float>* table)
{
    table->resize(sim_noise_table_size);
    uint64_t counter = splitmix64(seed ^ 0x6e6f697365ull);
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < sim_noise_table_size; i += 2) {
        // Box-Muller on two uniform values in (0, 1].
        double u1 = ((splitmix64(counter++) >> 11) + 1) * (1.0 / 9007199254740992.0);
        double u2 = ((splitmix64(counter++) >> 11) + 1) * (1.0 / 9007199254740992.0);
        double radius = std::sqrt(-2.0 * std::log(u1));
        double a = std::cos(two_pi * u2) * radius, b = std::sin(two_pi * u2) * radius;
        (*table)[i] = static_cast<float>(a);
        (*table)[i + 1] = static_cast<float>(b);
        sum += a + b;
        sum_sq += a * a + b * b;
    }
    // Exactly zero mean and unit variance over the table.
    double mean = sum / sim_noise_table_size;
    double scale = 1.0 / std::sqrt(sum_sq / sim_noise_table_size - mean * mean);
    for (float& v : *table)
        v = static_cast<float>((v - mean) * scale);
}

// An FM signal's tables: the tone's in double, and the recording's integral.
static void fm_tables(const sim_signal& s, int64_t fs, sim_signal_tables* t)
{
    if (s.tone_hz > 0 && s.tone_depth > 0) {
        t->tone_cos.resize(sim_block_samples);
        t->tone_sin.resize(sim_block_samples);
        for (int k = 0; k < sim_block_samples; k++) {
            double a = two_pi * generator_cycles(s.tone_hz, k, fs);
            t->tone_cos[k] = std::cos(a);
            t->tone_sin[k] = std::sin(a);
        }
        t->tone_cycles = s.fm_deviation_hz * s.tone_depth / (two_pi * s.tone_hz);
    }
    if (!s.wav.empty() && s.wav_depth > 0) {
        size_t len = s.wav.size();
        t->wav_cycles = s.fm_deviation_hz * s.wav_depth / s.wav_rate;
        t->wav_phase.resize(len + 1);
        // Segment i runs from w[i] to w[i + 1] (the last back to w[0]); its
        // integral is their mean. Whole cycles are dropped as they come.
        double cycles = 0;
        for (size_t i = 0; i < len; i++) {
            t->wav_phase[i] = static_cast<float>(cycles);
            double next = s.wav[i + 1 == len ? 0 : i + 1];
            cycles += t->wav_cycles * 0.5 * (static_cast<double>(s.wav[i]) + next);
            cycles -= std::floor(cycles);
        }
        t->wav_phase[len] = static_cast<float>(cycles);
        t->loop_cycles = cycles;
    }
}

void generator_init(sim_generator* g, const sim_scenario* scenario, int device, int64_t rate_hz)
{
    g->scenario = scenario;
    g->setup = &scenario_device(*scenario, device);
    g->device = device;
    g->rate_hz = rate_hz;
    const sim_dongle_setup& setup = *g->setup;
    g->tables.assign(setup.signals.size(), sim_signal_tables());
    for (size_t s = 0; s < setup.signals.size(); s++) {
        power_table(setup.signals[s].tone_hz, rate_hz, &g->tables[s].tone_re,
                    &g->tables[s].tone_im);
        if (setup.signals[s].fm_deviation_hz > 0)
            fm_tables(setup.signals[s], rate_hz, &g->tables[s]);
    }
    g->noise_key = splitmix64(scenario->seed * 0x9e3779b97f4a7c15ull + splitmix64(device));
    if (setup.noise_sigma > 0)
        noise_table_fill(scenario->seed, &g->noise);
    generator_tune(g, 0);
}

void generator_tune(sim_generator* g, double center_hz)
{
    g->center_hz = center_hz;
    const sim_dongle_setup& setup = *g->setup;
    for (size_t s = 0; s < setup.signals.size(); s++)
        power_table(setup.signals[s].freq_hz - center_hz, g->rate_hz, &g->tables[s].carrier_re,
                    &g->tables[s].carrier_im);
    g->cached_block = -1;
}

// key[k] = 1 where n = b + k lies in an on interval [delay + p * period,
// delay + p * period + on) for some p >= 0, else 0; edges in samples.
static void key_fill(const sim_signal& s, int64_t fs, int64_t b, float* key)
{
    double rate = static_cast<double>(fs);
    double delay_n = s.key_delay_s * rate;
    double on_n = s.key_on_s * rate;
    double period_n = (s.key_on_s + s.key_off_s) * rate;
    for (int k = 0; k < sim_block_samples; k++)
        key[k] = 0.0f;
    double first = static_cast<double>(b), last = static_cast<double>(b + sim_block_samples);
    // One period early, in case the division rounded up to the next one.
    double p = std::floor((first - delay_n) / period_n) - 1;
    if (p < 0)
        p = 0;
    for (;; p += 1) {
        double start = delay_n + p * period_n;
        double end = s.key_off_s > 0 ? start + on_n : last;
        if (start >= last)
            break;
        // Samples n with start <= n < end.
        double from = std::ceil(start) - first, to = std::ceil(end) - first;
        int k0 = from < 0 ? 0 : static_cast<int>(from);
        int k1 = to > sim_block_samples ? sim_block_samples : static_cast<int>(to);
        for (int k = k0; k < k1; k++)
            key[k] = 1.0f;
        if (s.key_off_s <= 0)
            break;
    }
}

// (a * b) mod m and the quotient in *quotient, exact, for a and b from 0 and
// m from 1 to 2^62, the quotient below 2^63.
static int64_t multiply_divmod(int64_t a, int64_t b, int64_t m, int64_t* quotient)
{
#ifdef __SIZEOF_INT128__
    __int128 p = static_cast<__int128>(a) * b;
    *quotient = static_cast<int64_t>(p / m);
    return static_cast<int64_t>(p % m);
#else
    // 32-bit processors have no 128-bit integers: long multiplication by
    // doubling, x = a * 2^j kept as xq * m + xr, every remainder below 2m.
    uint64_t um = static_cast<uint64_t>(m);
    uint64_t xq = static_cast<uint64_t>(a) / um, xr = static_cast<uint64_t>(a) % um;
    uint64_t q = 0, r = 0;
    for (uint64_t y = static_cast<uint64_t>(b); y; y >>= 1) {
        if (y & 1) {
            q += xq;
            r += xr;
            if (r >= um) {
                r -= um;
                q++;
            }
        }
        xq *= 2;
        xr *= 2;
        if (xr >= um) {
            xr -= um;
            xq++;
        }
    }
    *quotient = static_cast<int64_t>(q);
    return static_cast<int64_t>(r);
#endif
}

// amp[k] += depth * w(t) for t = (b + k) / fs, the recording looped and
// interpolated linearly between its samples.
static void wav_add(const sim_signal& s, int64_t fs, int64_t b, float* amp)
{
    int64_t len = static_cast<int64_t>(s.wav.size());
    // Position in recording samples: (b * rate / fs) mod len, exact in integers.
    int64_t loops = 0;
    int64_t scaled = multiply_divmod(b, s.wav_rate, len * fs, &loops);
    double pos = static_cast<double>(scaled) / fs;
    double step = static_cast<double>(s.wav_rate) / fs;
    float depth = static_cast<float>(s.wav_depth);
    const float* w = s.wav.data();
    for (int k = 0; k < sim_block_samples; k++) {
        int64_t i = static_cast<int64_t>(pos);
        if (i >= len)
            i = len - 1;
        int64_t next = i + 1 == len ? 0 : i + 1;
        float frac = static_cast<float>(pos - static_cast<double>(i));
        amp[k] += depth * (w[i] + frac * (w[next] - w[i]));
        pos += step;
        if (pos >= static_cast<double>(len))
            pos -= static_cast<double>(len);
    }
}

// phase[k] = (FREQ - fc) * t + DEV * M(t) in cycles, whole cycles left out of
// each part, for t = (b + k) / fs.
static void fm_phase_fill(const sim_signal& s, const sim_signal_tables& t, double center_hz,
                          int64_t fs, int64_t b, double* phase)
{
    // The carrier, anchored at b.
    double c0 = generator_cycles(s.freq_hz - center_hz, b, fs);
    double step = (s.freq_hz - center_hz) / static_cast<double>(fs);
    if (t.tone_cycles > 0) {
        // -A cos(a + w k) = -A cos(a) cos(w k) + A sin(a) sin(w k).
        double a = two_pi * generator_cycles(s.tone_hz, b, fs);
        double pc = -t.tone_cycles * std::cos(a), ps = t.tone_cycles * std::sin(a);
        const double* tc = t.tone_cos.data();
        const double* ts = t.tone_sin.data();
        for (int k = 0; k < sim_block_samples; k++)
            phase[k] = c0 + static_cast<double>(k) * step + (pc * tc[k] + ps * ts[k]);
    } else {
        for (int k = 0; k < sim_block_samples; k++)
            phase[k] = c0 + static_cast<double>(k) * step;
    }
    if (!t.wav_phase.empty()) {
        int64_t len = static_cast<int64_t>(s.wav.size());
        // Position as in wav_add, and the whole loops before it: their count
        // times one loop's cycles, less whole cycles; the fused multiply-add
        // gives back the product's rounding error, so that the part of a
        // cycle is as fine after days of loops as after one.
        int64_t loops = 0;
        int64_t scaled = multiply_divmod(b, s.wav_rate, len * fs, &loops);
        double pos = static_cast<double>(scaled) / fs;
        double advance = static_cast<double>(s.wav_rate) / fs;
        double count = static_cast<double>(loops);
        double whole = count * t.loop_cycles;
        double base = (whole - std::floor(whole)) + std::fma(count, t.loop_cycles, -whole);
        base -= std::floor(base);
        const float* w = s.wav.data();
        const float* table = t.wav_phase.data();
        double c = t.wav_cycles;
        for (int k = 0; k < sim_block_samples; k++) {
            int64_t i = static_cast<int64_t>(pos);
            if (i >= len)
                i = len - 1;
            int64_t next = i + 1 == len ? 0 : i + 1;
            double f = pos - static_cast<double>(i);
            double wi = w[i], slope = static_cast<double>(w[next]) - wi;
            // The segment's integral from its start to f: f * (w[i] + f * slope / 2).
            phase[k] += base + table[i] + c * f * (wi + 0.5 * f * slope);
            pos += advance;
            if (pos >= static_cast<double>(len)) {
                pos -= static_cast<double>(len);
                base += t.loop_cycles;
                base -= std::floor(base);
            }
        }
    }
}

// acc += amp[k] * exp(j*2*pi*phase[k]). The phase less whole cycles is taken
// to single precision, half its angle (in [-pi/2, pi/2]) to Taylor's
// polynomials, sin to h^9 and cos to h^10 (errors below 3.6e-6 and 4.7e-7),
// and the angle doubled: within 1e-5 of the unit circle's point.
static void fm_accumulate(const double* phase, const float* amp, float* turns, float* acc_i,
                          float* acc_q)
{
    // Adding and taking back 1.5 * 2^52 rounds a double below 2^51 to a whole number.
    const double round_magic = 6755399441055744.0;
    for (int k = 0; k < sim_block_samples; k++)
        turns[k] = static_cast<float>(phase[k] - ((phase[k] + round_magic) - round_magic));
    const float pi_f = 3.14159265358979f;
    const float s1 = -1 / 6.0f, s2 = 1 / 120.0f, s3 = -1 / 5040.0f, s4 = 1 / 362880.0f;
    const float c1 = -1 / 2.0f, c2 = 1 / 24.0f, c3 = -1 / 720.0f, c4 = 1 / 40320.0f,
                c5 = -1 / 3628800.0f;
    for (int k = 0; k < sim_block_samples; k++) {
        float h = pi_f * turns[k]; // half the angle
        float h2 = h * h;
        float sh = h * (1.0f + h2 * (s1 + h2 * (s2 + h2 * (s3 + h2 * s4))));
        float ch = 1.0f + h2 * (c1 + h2 * (c2 + h2 * (c3 + h2 * (c4 + h2 * c5))));
        acc_i[k] += amp[k] * (ch * ch - sh * sh);
        acc_q[k] += amp[k] * (2.0f * sh * ch);
    }
}

static void block_compute(sim_generator* g, int64_t block)
{
    const sim_dongle_setup& setup = *g->setup;
    const int64_t fs = g->rate_hz;
    int64_t b = block * sim_block_samples;
    float* acc_i = g->acc_i;
    float* acc_q = g->acc_q;
    float* amp = g->amp;
    for (int k = 0; k < sim_block_samples; k++)
        acc_i[k] = acc_q[k] = 127.5f;

    for (size_t s = 0; s < setup.signals.size(); s++) {
        const sim_signal& sig = setup.signals[s];
        const sim_signal_tables& t = g->tables[s];
        bool fm = sig.fm_deviation_hz > 0;
        // Amplitude: 1 + m(t) for AM, of the tone and the recording; 1 for FM.
        for (int k = 0; k < sim_block_samples; k++)
            amp[k] = 1.0f;
        if (!fm && sig.tone_depth > 0) {
            double a = two_pi * generator_cycles(sig.tone_hz, b, fs);
            float cr = static_cast<float>(std::cos(a)), ci = static_cast<float>(std::sin(a));
            float depth = static_cast<float>(sig.tone_depth);
            const float* tr = t.tone_re.data();
            const float* ti = t.tone_im.data();
            for (int k = 0; k < sim_block_samples; k++)
                amp[k] += depth * (ci * tr[k] + cr * ti[k]); // sin(a + w k)
        }
        if (!fm && !sig.wav.empty() && sig.wav_depth > 0)
            wav_add(sig, fs, b, amp);
        float level = static_cast<float>(sig.level);
        if (sig.keyed) {
            float* key = g->key;
            key_fill(sig, fs, b, key);
            for (int k = 0; k < sim_block_samples; k++)
                amp[k] *= level * key[k];
        } else {
            for (int k = 0; k < sim_block_samples; k++)
                amp[k] *= level;
        }
        if (fm) {
            // Carrier and message in one phase, anchored at b.
            fm_phase_fill(sig, t, g->center_hz, fs, b, g->phase);
            fm_accumulate(g->phase, amp, g->turns, acc_i, acc_q);
            continue;
        }
        // Carrier: exp(j*2*pi*(FREQ - fc)*t), anchored at b.
        double a = two_pi * generator_cycles(sig.freq_hz - g->center_hz, b, fs);
        float cr = static_cast<float>(std::cos(a)), ci = static_cast<float>(std::sin(a));
        const float* pr = t.carrier_re.data();
        const float* pi = t.carrier_im.data();
        for (int k = 0; k < sim_block_samples; k++) {
            acc_i[k] += amp[k] * (cr * pr[k] - ci * pi[k]);
            acc_q[k] += amp[k] * (cr * pi[k] + ci * pr[k]);
        }
    }

    if (setup.noise_sigma > 0) {
        float sigma = static_cast<float>(setup.noise_sigma);
        const float* noise = g->noise.data();
        const uint64_t mask = sim_noise_table_size - 1;
        for (int k = 0; k < sim_block_samples; k++) {
            uint64_t h = splitmix64(g->noise_key + static_cast<uint64_t>(b + k));
            acc_i[k] += sigma * noise[h & mask];
            acc_q[k] += sigma * noise[(h >> 32) & mask];
        }
    }

    uint8_t* out = g->block_bytes;
    for (int k = 0; k < sim_block_samples; k++) {
        // Clamped first, so adding one half and truncating rounds half up.
        float vi = acc_i[k] < 0.0f ? 0.0f : (acc_i[k] > 255.0f ? 255.0f : acc_i[k]);
        float vq = acc_q[k] < 0.0f ? 0.0f : (acc_q[k] > 255.0f ? 255.0f : acc_q[k]);
        out[2 * k] = static_cast<uint8_t>(static_cast<int>(vi + 0.5f));
        out[2 * k + 1] = static_cast<uint8_t>(static_cast<int>(vq + 0.5f));
    }
    g->cached_block = block;
}

void generator_read(sim_generator* g, int64_t byte_pos, uint8_t* out, int64_t len)
{
    const int64_t block_bytes = 2 * sim_block_samples;
    while (len > 0) {
        int64_t block = byte_pos / block_bytes;
        int64_t offset = byte_pos % block_bytes;
        if (g->cached_block != block)
            block_compute(g, block);
        int64_t n = block_bytes - offset < len ? block_bytes - offset : len;
        std::memcpy(out, g->block_bytes + offset, static_cast<size_t>(n));
        out += n;
        byte_pos += n;
        len -= n;
    }
}

// Calls put(k0, out_index, count) for the samples [sample_pos, + samples)
// block by block, each block computed first: k0 the first sample's place in
// the block, out_index its place in the output.
template <typename put_samples>
static void read_blocks(sim_generator* g, int64_t sample_pos, int64_t samples, put_samples put)
{
    int64_t done = 0;
    while (done < samples) {
        int64_t block = sample_pos / sim_block_samples;
        int k0 = static_cast<int>(sample_pos % sim_block_samples);
        if (g->cached_block != block)
            block_compute(g, block);
        int count = sim_block_samples - k0;
        if (count > samples - done)
            count = static_cast<int>(samples - done);
        put(k0, done, count);
        sample_pos += count;
        done += count;
    }
}

void generator_read_values(sim_generator* g, int64_t sample_pos, float* out, int64_t samples)
{
    read_blocks(g, sample_pos, samples, [g, out](int k0, int64_t at, int count) {
        const float* ai = g->acc_i + k0;
        const float* aq = g->acc_q + k0;
        float* o = out + 2 * at;
        for (int k = 0; k < count; k++) {
            o[2 * k] = ai[k] - 127.5f;
            o[2 * k + 1] = aq[k] - 127.5f;
        }
    });
}

// x * 32768 / 127.5 rounded to nearest, halves away from 0, clamped: the
// multiplication by a power of two is exact and the one division correctly
// rounded, so a half lands on a half. Written to vectorise: no branch.
static inline int16_t to_cs16(float x)
{
    double v = static_cast<double>(x) * 32768.0 / 127.5;
    v = std::min(std::max(v, -32768.0), 32767.0);
    return static_cast<int16_t>(static_cast<int32_t>(v + std::copysign(0.5, v)));
}

void generator_read_cs16(sim_generator* g, int64_t sample_pos, int16_t* out, int64_t samples)
{
    read_blocks(g, sample_pos, samples, [g, out](int k0, int64_t at, int count) {
        const float* ai = g->acc_i + k0;
        const float* aq = g->acc_q + k0;
        int16_t* o = out + 2 * at;
        for (int k = 0; k < count; k++) {
            o[2 * k] = to_cs16(ai[k] - 127.5f);
            o[2 * k + 1] = to_cs16(aq[k] - 127.5f);
        }
    });
}

void generator_read_cf32(sim_generator* g, int64_t sample_pos, float* out, int64_t samples)
{
    read_blocks(g, sample_pos, samples, [g, out](int k0, int64_t at, int count) {
        const float* ai = g->acc_i + k0;
        const float* aq = g->acc_q + k0;
        float* o = out + 2 * at;
        for (int k = 0; k < count; k++) {
            o[2 * k] = (ai[k] - 127.5f) / 127.5f;
            o[2 * k + 1] = (aq[k] - 127.5f) / 127.5f;
        }
    });
}
