// channel bank: an overlap-save filter bank that cuts any channel of a device's band.
//
// A device whose amcast.ini gives some of its channels a modulation or a
// width gets one bank, made by start-up before the workers start and used by
// the device's worker only (like its ring's read side); the FFT channelizer
// goes on serving the device's other channels. The bank sees every byte the
// worker's hops pass over, once, in order (channel_bank_take, the hop's first
// 640 bytes), and every 50 hops (16,000 complex samples, 6.25 ms) transforms
// (channel_bank_execute):
//
//   input     20,480 complex: the 4480 samples of the last transform, then
//             the 16,000 new ones (u8 - 127.5, no window: the filter is the window)
//    | fftwf_execute_dft(forward)         20,480-point forward transform, bins of 125 Hz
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
// causal Kaiser-windowed low-pass of 4481 taps (delay 2240 samples, 0.875
// ms), beta 8.078 (82 dB), its -6 dB point at width / 2 + 1500 Hz: flat within
// 0.01 dB to width / 2, 80 dB down from width / 2 + 3000 Hz, shifted up by
// delta so that it is centred on the channel's own frequency, and divided by
// 20,480 so that a carrier of amplitude A gives |baseband| = A. Both phase
// factors are exact: offset b mod 160 and delta m mod 16000 are whole numbers.
// doc/channel-bank.md has the design, its conditions and its figures.
//
// Single-precision arithmetic but for the filters and the phasors, which are
// designed in double precision and rounded once; the bank's own loops are
// plain scalar code on every processor, the transforms FFTW's (whose codelets
// differ by processor: results agree to about 1e-6 of full scale). A transform
// allocates nothing, takes no lock and makes no system call.
#pragma once

#include "core/receiver.h"
#include "dsp/am_envelope.h"
#include "dsp/nfm_demod.h"

#include <cstdint>
#include <fftw3.h>

// The filter widths a bank channel takes (amcast.ini's width, Hz): the band
// its filter passes flat, centred on the channel's frequency.
constexpr int32_t bank_width_min_hz = 3000;
constexpr int32_t bank_width_max_hz = 10000;
constexpr int32_t bank_nfm_width_hz = 10000; // an NFM channel without a width
// How far past the edge of its width a channel's filter reaches before it is
// 80 dB down: a channel reaches |offset| + width / 2 + this from the centre,
// which must stay within the band the dongle samples (+-1,280,000 Hz).
constexpr int32_t bank_transition_hz = 3000;

constexpr int bank_fft_size = 20480;                         // bins of 125 Hz
constexpr int bank_bin_hz = 125;                             // 2,560,000 / 20,480
constexpr int bank_overlap = 4480;                           // the filter's taps less one
constexpr int bank_filter_taps = bank_overlap + 1;           // 4481
constexpr int bank_hop = bank_fft_size - bank_overlap;       // 16,000 new samples
constexpr int bank_slice = 128;                              // bins per channel
constexpr int bank_decimation = bank_fft_size / bank_slice;  // 160
constexpr int bank_discard = bank_overlap / bank_decimation; // 28
constexpr int bank_outputs = bank_hop / bank_decimation;     // 100, at 16 kHz
constexpr int bank_envelope_outputs = bank_outputs / 2;      // 50, at 8 kHz
constexpr int bank_hops_per_transform = bank_hop / 320;      // 50 of the channelizer's hops
constexpr int bank_rate = 2560000 / bank_decimation;         // 16,000 Hz
static_assert(bank_overlap % bank_decimation == 0, "the dropped outputs are whole samples");
static_assert(bank_hop % bank_decimation == 0, "each transform gives whole samples");
static_assert(bank_hop % 320 == 0, "a transform every so many hops");
static_assert(1000 % bank_envelope_outputs == 0, "a block is whole transforms");

// A bank channel's demodulation.
enum bank_demodulator : int32_t { bank_am, bank_nfm };

// The two plans every bank executes, made once by channel_bank_plan on the
// main thread (FFTW's planner is not thread-safe; execution on other buffers
// of the same alignment is).
struct bank_plans {
    fftwf_plan forward; // 20,480-point forward, out of place
    fftwf_plan inverse; // 128-point inverse, out of place
};

struct bank_channel {
    voice_channel* channel; // the device's channel this one feeds
    int32_t demodulator;    // bank_am or bank_nfm
    int32_t width_hz;
    int32_t offset_hz;   // correction + frequency - centre
    int32_t first_bin;   // bin k0 - 64 modulo 20,480: the slice's entry 0
    int32_t block_phase; // offset x transforms so far, modulo 160
    int32_t phase_step;  // offset modulo 160, 0 .. 159
    // The filter at the slice's bins k0 - 64 .. k0 + 63, interleaved re/im,
    // the 1 / 20,480 of the inverse included.
    alignas(32) float filter[2 * bank_slice];
    // exp(-j 2 pi delta m / 16000) for the kept outputs m = 28 .. 127.
    alignas(32) float fine[2 * bank_outputs];
    alignas(32) float baseband[2 * bank_outputs]; // the last transform's output
    am_envelope am;
    nfm_demod nfm;
    // An NFM channel's played audio (nfm_demod.h), beside its envelope and
    // kept in step with it: entries 0 .. 1047 as the envelope's, shifted by
    // channel_bank_block_done. Unused for AM.
    float played[block_fill];
};

struct channel_bank {
    fftwf_complex* input;    // 20,480: the overlap, then the new samples
    fftwf_complex* spectrum; // 20,480
    fftwf_complex* slice_in; // 128, the channel being cut
    fftwf_complex* slice_out;
    bank_plans plans;
    float sample_table[256];              // entry v = v - 127.5
    alignas(32) float block_phasors[320]; // exp(-j 2 pi p / 160), p = 0 .. 159
    int32_t hops;                         // hops taken since the last transform, 0 .. 49
    int32_t out_fill;                     // the envelope entry of the next output, 48 .. 1048
    int32_t designed_channels;            // the device's channels the FFT channelizer serves
    int32_t channel_count;                // bank channels, 1 .. 32
    // For each of the device's channels its place in channels, -1 for one the
    // FFT channelizer serves.
    int8_t place[max_device_channels];
    bank_channel channels[max_device_channels];
};

// The envelope a carrier of amplitude 1 gives on the FFT channelizer's bin
// grid (four bin magnitudes of the 2048-point Blackman-Harris transform, the
// carrier on the third): the bank's AM and NFM envelopes are scaled by it.
double bank_am_scale();

// The prototype low-pass of a channel of width_hz: bank_filter_taps taps,
// causal, symmetric about tap 2240, sum 1.
void channel_bank_design(int32_t width_hz, double* taps);

// The prototype's real amplitude response at hz from the channel's centre
// (its phase is that of the 2240-sample delay). taps as channel_bank_design.
double channel_bank_response(const double* taps, double hz);

// Plans the two transforms with flags (the channelizer's planner flags), on
// the main thread, before any bank data exists. False when FFTW cannot.
bool channel_bank_plan(bank_plans* plans, unsigned flags);

// The device's bank: every channel whose bins entry is -1 (its mount on the
// bank, mount_on_bank) gets a bank channel of its options' modulation and
// width. Null when the device has none, or when memory cannot be had (then
// *failed is set). Start-up, before the device's worker starts; never freed.
channel_bank* channel_bank_create(const bank_plans* plans, tuner_device* device, bool* failed);

// Frees a bank channel_bank_create made and its buffers. The receiver keeps
// its banks for the process's life; tests and benchmarks that make banks of
// their own free them here.
void channel_bank_destroy(channel_bank* bank);

// Converts a hop's 640 bytes (the hop's first: ring[read_pos ..]) into the
// input at the place of the hop after the last transform. Does not count the
// hop: a hop whose frame was overrun is converted again over it.
void channel_bank_take(channel_bank* bank, const uint8_t* hop);

// Counts a hop taken; true when it makes the 50 that the next transform needs.
bool channel_bank_count_hop(channel_bank* bank);

// The transform and every bank channel's 50 envelope values at out_fill;
// out_fill grows by 50, the overlap moves to the front, hops starts again.
void channel_bank_execute(channel_bank* bank);

// What the level control plays for the device's channel c (run_channel_block's
// audio): an NFM channel's played history, null for an AM one or one the FFT
// channelizer serves.
const float* channel_bank_played(const channel_bank* bank, int c);

// The block hand-off took 1000 envelope values: out_fill goes back by 1000,
// and each NFM channel's played entries 1000 .. 1047 move to 0 .. 47, as the
// envelope's did.
void channel_bank_block_done(channel_bank* bank);
