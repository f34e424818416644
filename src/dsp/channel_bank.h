// channel bank: an overlap-save filter bank that cuts any channel of a device's band.
//
// A device whose channels take the bank (a dongle's with a modulation or a
// width in amcast.ini, every channel of a SoapySDR device) gets one bank,
// made by start-up before the workers start and used by the device's worker
// only (like its ring's read side); the FFT channelizer goes on serving a
// dongle's other channels. The bank sees every sample the worker passes
// over, once, in order (a dongle's hops by channel_bank_take, the hop's
// first 640 bytes; a SoapySDR device's pieces of ring by channel_bank_put),
// and every hop samples (1 / 160 s) transforms (channel_bank_execute). At
// rate R = 4000 k (k whole; 2,560,000 for a dongle):
//
//   input     N = 32 k complex (20,480 at 2.56 Msps): the P = 7 k samples of
//             the last transform, then the L = 25 k new ones (times the
//             format's scale: u8 - 127.5 for a dongle; no window: the filter is
//             the window)
//    | fftwf_execute_dft(forward)         N-point forward transform, bins of 125 Hz
//   spectrum
//    | per channel: bins k0 - 64 .. k0 + 63 times the channel's filter,
//    |   placed so that bin k0 (the channel's frequency on the 125 Hz grid)
//    |   is entry 0
//    | fftwf_execute_dft(inverse)         128-point inverse transform: 16 kHz
//    | outputs 28 .. 127 (the first 28 hold the filter's wrap-around: dropped)
//    | times exp(-j 2 pi offset b / 160)  the block's phase: transform b starts
//    |                                    b / 160 s after the first
//    | times exp(-j 2 pi delta m / 16000) the rest of the offset below 125 Hz
//   baseband  100 complex samples at 16 kHz, the channel's carrier at 0 Hz
//    | am_envelope or nfm_demod            to 8 kHz
//   channels[c].envelope[out_fill .. out_fill + 49], and an NFM channel's
//   played audio at the same entries (channel_bank_played)
//
// offset = correction + frequency - centre (Hz, whole), k0 = offset / 125
// rounded, delta = offset - 125 k0 (-62 .. 62 Hz). The channel's filter is a
// causal Kaiser-windowed low-pass of P + 1 taps (4481 at 2.56 Msps; delay
// P / 2 samples, 0.875 ms), beta 8.078 (82 dB), its -6 dB point at width / 2 +
// 1500 Hz: flat within 0.01 dB to width / 2, 80 dB down from width / 2 +
// 3000 Hz, shifted up by delta so that it is centred on the channel's own
// frequency, and divided by N so that a carrier of amplitude A gives
// |baseband| = A. Both phase factors are exact: offset b mod 160 and delta m
// mod 16000 are whole numbers.
//
// At any other rate R (1 to 20 Msps, channel_bank_rate_ok) the bank is the
// same with k = R / 4000 rounded: bins of R / N Hz (within 0.2 % of 125), the
// slice's outputs at 128 R / N a second, the block phase offset b L / R
// cycles (kept in whole numbers modulo R), the demodulators' 50 values a
// transform at 64 R / N a second, and those resampled to exactly 8 kHz
// (dsp/resampler.h: 49 .. 51 a transform, 8000 a second for ever), written
// at out_fill. The caller hands a block off whenever out_fill reaches
// block_fill (1048), whatever the rate.
// doc/channel-bank.md has the design, its conditions and its figures.
//
// Single-precision arithmetic but for the filters and the phasors, which are
// designed in double precision and rounded once; the bank's own loops are
// plain scalar code on every processor (the compiler's vectors at most), the
// transforms FFTW's (whose codelets differ by processor: results agree to
// about 1e-6 of full scale). A transform allocates nothing, takes no lock and
// makes no system call.
#pragma once

#include "core/receiver.h"
#include "dsp/am_envelope.h"
#include "dsp/nfm_demod.h"
#include "dsp/resampler.h"

#include <cstdint>
#include <fftw3.h>

// The filter widths a bank channel takes (amcast.ini's width, Hz): the band
// its filter passes flat, centred on the channel's frequency.
constexpr int32_t bank_width_min_hz = 3000;
constexpr int32_t bank_width_max_hz = 10000;
constexpr int32_t bank_nfm_width_hz = 10000; // an NFM channel without a width
// How far past the edge of its width a channel's filter reaches before it is
// 80 dB down, at every rate: a channel reaches |offset| + width / 2 + this
// from the centre, which must stay within the band the device samples
// (+-1,280,000 Hz for a dongle, +- rate / 2 for a SoapySDR device).
constexpr int32_t bank_transition_hz = 3000;

// The rates a bank takes: complex samples a second.
constexpr int32_t bank_rate_min_hz = 1000000;
constexpr int32_t bank_rate_max_hz = 20000000;
// A rate that is a whole multiple of this goes as it is (no resampling).
constexpr int32_t bank_exact_step_hz = 4000;

// The sizes at a dongle's 2,560,000 (channel_bank_sizes gives them at any
// rate; the bank's own are in its record). The dongle's demodulation loop
// takes the hops of its samples (bank_hops_per_transform a transform).
constexpr int bank_fft_size = 20480;                         // bins of 125 Hz
constexpr int bank_bin_hz = 125;                             // 2,560,000 / 20,480
constexpr int bank_overlap = 4480;                           // the filter's taps less one
constexpr int bank_filter_taps = bank_overlap + 1;           // 4481
constexpr int bank_hop = bank_fft_size - bank_overlap;       // 16,000 new samples
constexpr int bank_slice = 128;                              // bins per channel, at every rate
constexpr int bank_decimation = bank_fft_size / bank_slice;  // 160
constexpr int bank_discard = bank_overlap / bank_decimation; // 28, at every rate
constexpr int bank_outputs = bank_hop / bank_decimation;     // 100 a transform, at every rate
constexpr int bank_envelope_outputs = bank_outputs / 2;      // 50 (49 .. 51 resampled)
constexpr int bank_hops_per_transform = bank_hop / 320;      // 50 of the channelizer's hops
constexpr int bank_rate = 2560000 / bank_decimation;         // 16,000 Hz
constexpr int bank_transforms_per_second = 160;              // at every rate
static_assert(bank_overlap % bank_decimation == 0, "the dropped outputs are whole samples");
static_assert(bank_hop % bank_decimation == 0, "each transform gives whole samples");
static_assert(bank_hop % 320 == 0, "a transform every so many hops");
static_assert(1000 % bank_envelope_outputs == 0, "a block is whole transforms");
// A bank's sizes at a rate: k = rate / 4000 rounded, N = 32 k, P = 7 k, L = 25 k.
struct bank_sizes {
    int32_t rate_hz;
    int32_t fft_size; // N: bins of rate / N Hz (125 at a multiple of 4000)
    int32_t overlap;  // P: the filter's taps less one; P / (N / 128) = 28 outputs
    int32_t hop;      // L = N - P new samples a transform: 100 outputs of the slice
    // 1: rate = 4000 k, the slice's outputs are at 16 kHz; 0: at 128 rate / N
    // a second, the demodulators' outputs resampled to 8 kHz.
    int32_t exact;
};

// True for the rates a bank takes: bank_rate_min_hz .. bank_rate_max_hz.
bool channel_bank_rate_ok(int32_t rate_hz);

// True for a rate the bank takes as it is, without resampling: a multiple of
// bank_exact_step_hz (4000 Hz) that channel_bank_rate_ok takes.
bool channel_bank_rate_exact(int32_t rate_hz);

// The sizes at rate_hz (channel_bank_rate_ok's).
bank_sizes channel_bank_sizes(int32_t rate_hz);

// A bank channel's demodulation.
enum bank_demodulator : int32_t { bank_am, bank_nfm };

// The two plans every bank of one transform size executes, made once by
// channel_bank_plan on the main thread (FFTW's planner is not thread-safe;
// execution on other buffers of the same alignment is). Rates of the same
// fft_size (channel_bank_sizes) may share them.
struct bank_plans {
    fftwf_plan forward; // fft_size-point forward, out of place
    fftwf_plan inverse; // 128-point inverse, out of place
    int32_t fft_size;
};

struct bank_channel {
    voice_channel* channel; // the device's channel this one feeds
    int32_t demodulator;    // bank_am or bank_nfm
    int32_t width_hz;
    int32_t offset_hz; // correction + frequency - centre
    int32_t first_bin; // bin k0 - 64 modulo N: the slice's entry 0
    // The block's phase, offset x transforms so far x L / rate cycles: in
    // 160ths of a cycle (0 .. 159) at an exact rate, in 1 / rate ones (0 ..
    // rate - 1) at any other; phase_step is one transform's.
    int32_t block_phase;
    int32_t phase_step;
    // The filter at the slice's bins k0 - 64 .. k0 + 63, interleaved re/im,
    // the 1 / N of the inverse included.
    alignas(32) float filter[2 * bank_slice];
    // The rest of the offset's phase for the kept outputs m = 28 .. 127
    // (exp(-j 2 pi delta m / 16000) at an exact rate).
    alignas(32) float fine[2 * bank_outputs];
    // The last transform's output at 16 kHz (128 rate / N a second at a
    // resampled rate), interleaved re/im.
    alignas(32) float baseband[2 * bank_outputs];
    // A resampled rate's: the envelope's and an NFM channel's played audio.
    resampler_stream envelope_resampled;
    resampler_stream played_resampled;
    am_envelope am;
    nfm_demod nfm;
    // An NFM channel's played audio (nfm_demod.h), beside its envelope and
    // kept in step with it: entries 0 .. out_fill - 1 as the envelope's,
    // shifted by channel_bank_block_done. Unused for AM.
    float played[history_size];
};

struct channel_bank {
    fftwf_complex* input;    // N: the overlap, then the new samples
    fftwf_complex* spectrum; // N
    fftwf_complex* slice_in; // 128, the channel being cut
    fftwf_complex* slice_out;
    bank_plans plans;
    bank_sizes sizes;
    float sample_table[256];              // entry v = v - 127.5
    alignas(32) float block_phasors[320]; // exp(-j 2 pi p / 160), p = 0 .. 159
    int32_t filled;                       // new samples in the input since the last transform
    int32_t out_fill;                     // the envelope entry of the next output, 48 .. 1098
    int32_t designed_channels;            // the device's channels the FFT channelizer serves
    int32_t channel_count;                // bank channels, 1 .. 32
    // For each of the device's channels its place in channels, -1 for one the
    // FFT channelizer serves.
    int8_t place[max_device_channels];
    // A resampled rate's: one input sample is 125 N units, one output rate
    // units; the demodulators' outputs of the channel being cut, before
    // resampling.
    resampler_clock clock;
    resampler_table resampler;
    alignas(32) float demodulated[bank_envelope_outputs];
    alignas(32) float demodulated_played[bank_envelope_outputs];
    bank_channel channels[max_device_channels];
};

// The envelope a carrier of amplitude 1 gives on the FFT channelizer's bin
// grid (four bin magnitudes of the 2048-point Blackman-Harris transform, the
// carrier on the third): the bank's AM and NFM envelopes are scaled by it.
double bank_am_scale();

// The prototype low-pass of a channel of width_hz at rate_hz: the sizes'
// overlap + 1 taps, causal, symmetric about tap overlap / 2 (between two taps
// when the overlap is odd), sum 1.
void channel_bank_design(int32_t width_hz, double* taps, int32_t rate_hz = sample_rate);

// The prototype's real amplitude response at hz from the channel's centre
// (its phase is that of the overlap / 2 samples' delay). taps as
// channel_bank_design made them at rate_hz.
double channel_bank_response(const double* taps, double hz, int32_t rate_hz = sample_rate);

// Plans the two transforms of rate_hz (channel_bank_rate_ok's) with flags (the
// channelizer's planner flags), on the main thread, before any bank data
// exists: one bank_plans per rate (or per fft_size). False when FFTW cannot.
bool channel_bank_plan(bank_plans* plans, unsigned flags, int32_t rate_hz = sample_rate);

// The device's bank at its rate_hz: every channel whose bins entry is -1 (its
// mount on the bank, mount_on_bank) gets a bank channel of its options'
// modulation and width. plans are channel_bank_plan's for that rate. Null when
// the device has none, or (with *failed set) when memory cannot be had or the
// rate is not one the bank takes or not the plans'. Start-up, before the
// device's worker starts; never freed.
channel_bank* channel_bank_create(const bank_plans* plans, tuner_device* device, bool* failed);

// Frees a bank channel_bank_create made and its buffers. The receiver keeps
// its banks for the process's life; tests and benchmarks that make banks of
// their own free them here.
void channel_bank_destroy(channel_bank* bank);

// A dongle's path (2,560,000, every 50 hops a transform): converts a hop's
// 640 bytes (the hop's first: ring[read_pos ..]) into the input at the place
// of the hop after the last transform. Does not count the hop: a hop whose
// frame was overrun is converted again over it.
void channel_bank_take(channel_bank* bank, const uint8_t* hop);

// Counts a hop taken (320 samples); true when it makes the 50 that the next
// transform needs.
bool channel_bank_count_hop(channel_bank* bank);

// Any device's path: converts up to count complex samples (I then Q, in
// format, a sample_format) from samples into the input, as many as it takes
// before the next transform (hop - filled), and returns how many it took. A
// value v becomes (v - 127.5) x scale for format_cu8, v x scale for
// format_cs16 and format_cf32 (tuner_device::sample_scale). samples needs no
// alignment. The CU8 conversion at scale 1 gives channel_bank_take's floats.
int32_t channel_bank_put(channel_bank* bank, const uint8_t* samples, int32_t count, int32_t format,
                         float scale);

// True when the input is full: the caller calls channel_bank_execute next.
bool channel_bank_due(const channel_bank* bank);

// The transform and every bank channel's envelope values at out_fill (50 at
// an exact rate, 49 .. 51 at another); out_fill grows by as many, the
// overlap moves to the front, the input starts again (filled 0).
void channel_bank_execute(channel_bank* bank);

// What the level control plays for the device's channel c (run_channel_block's
// audio): an NFM channel's played history, null for an AM one or one the FFT
// channelizer serves.
const float* channel_bank_played(const channel_bank* bank, int c);

// The block hand-off took 1000 envelope values (out_fill at least 1048):
// out_fill goes back by 1000, and each NFM channel's played entries 1000 ..
// out_fill - 1 move to 0 .., as the envelope's did (shift_histories).
void channel_bank_block_done(channel_bank* bank);
