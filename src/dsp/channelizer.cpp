// FFT channelizer: set-up of the transform, table and window, and one hop.
#include "dsp/channelizer.h"

#include "core/receiver.h"
#include "dsp/vector_kernels.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

float window_weight(int i)
{
    // The seven Blackman-Harris coefficients, each the double value of its float.
    const double a0 = 0.27105140686035156;
    const double a1 = 0.43329793214797974;
    const double a2 = 0.21812300384044647;
    const double a3 = 0.06592544913291931;
    const double a4 = 0.010811742395162582;
    const double a5 = 0.0007765848422423005;
    const double a6 = 0.00001388721739203902;
    // Length less one, so that w(i) = w(2047 - i).
    const double n = 2047.0;
    const double x = static_cast<double>(i);
    double s = a0 - a1 * std::cos(x * 6.283185307179586 / n);
    s = s + a2 * std::cos(x * 12.566370614359172 / n);
    s = s - a3 * std::cos(x * 18.84955592153876 / n);
    s = s + a4 * std::cos(x * 25.132741228718345 / n);
    s = s - a5 * std::cos(x * 31.41592653589793 / n);
    s = s + a6 * std::cos(x * 37.69911184307752 / n);
    return static_cast<float>(s);
}

fftwf_complex* aligned_or_fallback(fftwf_complex* p, fftwf_complex* fallback)
{
    return (reinterpret_cast<uintptr_t>(p) & 31) == 0 ? p : fallback;
}

// An FFTW buffer that is not 32-byte aligned is replaced by the record's own.
static fftwf_complex* transform_buffer(fftwf_complex* own)
{
    fftwf_complex* p = fftwf_alloc_complex(fft_size);
    if (!p) {
        std::fprintf(stderr, "Cannot allocate the FFT buffers.\n");
        std::exit(1);
    }
    fftwf_complex* chosen = aligned_or_fallback(p, own);
    if (chosen != p)
        fftwf_free(p);
    return chosen;
}

unsigned fft_planner_flags = FFTW_MEASURE;

void channelizer_init(channelizer* cz, const vector_path* path)
{
    cz->fft_in = transform_buffer(cz->own_in);
    cz->fft_out = transform_buffer(cz->own_out);
    // Wisdom the operator made for this machine (scripts/make-fftw-wisdom.sh)
    // gives the measuring planner its plan without measuring: the same plan,
    // so the same results to the last bit, in every run, and a faster start.
    // Without it, or with wisdom of another FFTW build, the planner measures.
    fftwf_import_system_wisdom();
    cz->fft_plan =
        fftwf_plan_dft_1d(fft_size, cz->fft_in, cz->fft_out, FFTW_FORWARD, fft_planner_flags);
    if (!cz->fft_plan) {
        std::fprintf(stderr, "Cannot plan the FFT.\n");
        std::exit(1);
    }
    for (int v = 0; v < 256; v++)
        cz->sample_table[v] = static_cast<float>(v) - 127.5f;
    for (int i = 0; i < fft_size; i++) {
        float w = window_weight(i);
        cz->window[2 * i] = w;
        cz->window[2 * i + 1] = w;
    }
    pair_window(cz->window, cz->window_paired);
    std::memset(cz->wrap_bins, 0, sizeof cz->wrap_bins);
    cz->convert = path->kernels.convert;
    cz->convert_window = path->kernels.paired_window ? cz->window_paired : cz->window;
    cz->envelope = path->kernels.envelope;
    cz->clip = path->kernels.clip;
}

void channelizer_share(channelizer* cz, const channelizer* from)
{
    cz->fft_in = transform_buffer(cz->own_in);
    cz->fft_out = transform_buffer(cz->own_out);
    cz->fft_plan = from->fft_plan;
    std::memcpy(cz->sample_table, from->sample_table, sizeof cz->sample_table);
    std::memcpy(cz->window, from->window, sizeof cz->window);
    std::memcpy(cz->window_paired, from->window_paired, sizeof cz->window_paired);
    std::memset(cz->wrap_bins, 0, sizeof cz->wrap_bins);
    cz->convert = from->convert;
    cz->convert_window =
        from->convert_window == from->window_paired ? cz->window_paired : cz->window;
    cz->envelope = from->envelope;
    cz->clip = from->clip;
}

uint64_t read_count(const tuner_device* device)
{
    return static_cast<uint64_t>(device->read_laps) * ring_size +
           static_cast<uint64_t>(device->read_pos);
}

bool ring_overrun(const tuner_device* device)
{
    const uint64_t written = device->write_count.load(std::memory_order_acquire);
    // Signed: a count set up behind the reader (as by a test that places
    // write_pos by hand) is no overrun.
    const int64_t ahead = static_cast<int64_t>(written - read_count(device));
    return ahead > ring_size - chunk_size;
}

bool channelizer_hop(channelizer* cz, tuner_device* device)
{
    cz->convert(device->ring + device->read_pos, cz->sample_table, cz->convert_window,
                reinterpret_cast<float*>(cz->fft_in));
    // The frame's bytes are read before write_count is looked at again.
    consumption_fence();
    if (ring_overrun(device))
        return false;
    // The next hop's new bytes (published, as this hop was ready): fetched
    // while the transform runs, so the next conversion finds them in the cache
    // and not in the memory the reader thread wrote them to.
    const uint8_t* next = device->ring + device->read_pos + frame_bytes;
    for (int k = 0; k < hop_bytes; k += 64)
        __builtin_prefetch(next + k);
    fftwf_execute_dft(cz->fft_plan, cz->fft_in, cz->fft_out);
    const float* out = reinterpret_cast<const float*>(cz->fft_out);
    const int fill = device->envelope_fill;
    bool wrap_copied = false;
    for (int c = 0; c < device->channel_count; c++) {
        // A channel of the device's channel bank has no bins here.
        if (device->bins[c] < 0)
            continue;
        const int b = device->bins[c] & (fft_size - 1);
        const float* bins;
        if (b <= fft_size - 4) {
            bins = out + 2 * b;
        } else {
            // Bins b .. 2047 and then 0 .., from the copy made once per hop.
            if (!wrap_copied) {
                std::memcpy(cz->wrap_bins, out + 2 * (fft_size - 3), 6 * sizeof(float));
                std::memcpy(cz->wrap_bins + 6, out, 6 * sizeof(float));
                wrap_copied = true;
            }
            bins = cz->wrap_bins + 2 * (b - (fft_size - 3));
        }
        device->channels[c].envelope[fill] = cz->envelope(bins);
    }
    return true;
}
