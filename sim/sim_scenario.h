// simulated device scenario: what is on the air for each simulated dongle and
// SoapySDR device. Read once from the text file named by AMCAST_SIM_SCENARIO
// (by the simulated dongle and the SoapySDR module alike). One directive per
// line, '#' starts a comment, blank lines are ignored:
//
//   dongles N            attached dongles (rtlsdr_get_device_count), default 1
//   seed N               noise seed, default 1
//   speed F              pace multiplier, default 1 (real time); 0 = unpaced
//   dongle I             the following lines describe dongle I (0-based)
//   noise SIGMA          Gaussian noise on I and Q, raw-byte units, default 0
//   serial TEXT          the dongle's USB serial number, default its index + 1 as "%08d"
//   fail_open            rtlsdr_open of this dongle fails
//   end_after CHUNKS     the dongle's stream ends after CHUNKS buffers
//   ppm PPM              the dongle's sample clock runs PPM parts per million
//                        fast (negative: slow), -10000..10000, default 0: it
//                        samples the air at 2,560,000 x (1 + PPM / 1e6) a
//                        second and delivers at that pace (times speed), so
//                        the scenario's times (keys, unplugs) stay the air's
//                        while the receiver, taking 2,560,000 a second, sees
//                        its blocks come faster; a dongle's line only
//   unplug AT_S [BACK_S [INDEX]]
//                        the dongle is pulled out AT_S seconds after the
//                        simulation began (its first call) and, with BACK_S,
//                        plugged in again then; with INDEX it comes back under
//                        that index, trading places with the dongle there (the
//                        serials move, the samples stay with the index); may be
//                        given several times
//   wedge AT_S [UNTIL_S] from AT_S seconds after the simulation began (until
//                        UNTIL_S, else for good) the dongle delivers nothing:
//                        a read that runs, or starts, then neither calls back
//                        nor returns until it is cancelled (or the dongle is
//                        unplugged); opening still works. Deliveries go on,
//                        paced afresh, when the wedge ends; may be given
//                        several times
//   hang_tuning AT_S [UNTIL_S]
//                        from AT_S seconds after the simulation began (until
//                        UNTIL_S, else for good) rtlsdr_set_center_freq of the
//                        dongle does not return: a call made in that time
//                        returns at UNTIL_S (never without it), then sets the
//                        frequency as any other. The bytes the dongle delivers
//                        are unchanged. A dongle's line only; may be given
//                        several times
//   compact_indexes      the indexes are those of the dongles plugged in at
//                        the moment, as librtlsdr's are: while one is
//                        unplugged the ones after it close up (and the count
//                        drops), and a handle stays with its dongle. Without
//                        it an unplugged dongle keeps its place. Not with
//                        unplug ... INDEX
//   usbfs_memory_mb N    the kernel's limit on in-flight USB buffers, for all
//                        dongles together, in MiB (default 16; 0 no limit): a
//                        read whose buf_num x buf_len would take the sum of the
//                        reads running over it says "Failed to submit
//                        transfer K" on standard error and returns at once,
//                        as librtlsdr's does
//   replay SECONDS       stream copies of the first SECONDS, looping
//   signal FREQ_HZ LEVEL [tone HZ DEPTH] [wav PATH DEPTH] [fm DEVIATION_HZ]
//          [key ON_S OFF_S [DELAY_S]]
//
// The simulated SoapySDR devices (sim/soapy_sim.cpp), beside the dongles:
//
//   soapy_devices N      attached SoapySDR devices, default 0
//   soapy_device I       the following lines describe SoapySDR device I
//                        (0-based). It takes a dongle's noise, serial (default
//                        "SIMSOAPY" and I as "%02d": SIMSOAPY00, SIMSOAPY01 ..),
//                        fail_open, unplug AT_S [BACK_S] (no INDEX), wedge,
//                        replay and signal lines, and these:
//   native CS16|CF32|CU8 its native stream format, default CS16
//   rates R1 R2 ...      the discrete sample rates it offers, whole Hz
//   rate_range MIN MAX   a continuous range of rates it offers, whole Hz;
//                        rates and rate_range may both be given (the union)
//                        and each several times; neither: rates 2560000
//   gains NAME ...       its gain elements, in order, each 0..45 dB in steps of
//                        1 (the whole range 0..45 times their count); default
//                        LNA MIX VGA; a later gains line replaces an earlier
//
// A SoapySDR device's I/Q is made as a dongle's (sim_signal.h) at the rate it
// is set to, its noise its own (not a dongle's of the same index). Its times
// count from the module's first call.
//
// Signal options may come in any order. The message is
// m(t) = tone DEPTH * sin(2*pi*HZ*t) + wav DEPTH * recording(t); without fm the
// carrier is AM by 1 + m(t), with fm it keeps its LEVEL and its frequency is
// FREQ_HZ + DEVIATION_HZ * m(t) (so "tone 1000 1 fm 2500" swings +-2500 Hz at
// 1 kHz). OFF_S 0 keys the carrier on for good after DELAY_S. While a dongle
// is unplugged a read that runs ends, and it cannot be opened, found by serial
// or asked for its USB strings; plugged in again it is found under its index
// and serial as before. end_after counts the buffers of asynchronous reads and
// the synchronous reads since the dongle was opened. A relative wav PATH is
// taken from the scenario file's directory. Ranges: dongles 0..64, SIGMA
// 0..1000, speed 0..1e6, FREQ_HZ 0..1e10, LEVEL >= 0, DEPTH 0..1, DEVIATION_HZ
// above 0 up to 1e6 (with a tone, DEVIATION_HZ * DEPTH / HZ at most 1e9),
// replay above 0 up to 60 s, ON_S > 0, soapy_devices 0..16, rates 1..2e7,
// gain names words of at most 31 characters, at most 8 of them, each once.
// The parser never guesses: any unknown
// word, missing or malformed number, value out of range or unreadable WAV file
// is an error with the line number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int sim_max_dongles = 64;
constexpr int sim_max_soapy = 16;
constexpr int sim_max_gains = 8;              // gain elements of a SoapySDR device
constexpr double sim_sample_rate = 2560000.0; // a dongle's complex samples per second
constexpr int64_t sim_min_rate_hz = 1;        // the rates a generator takes (sim_signal.h),
constexpr int64_t sim_max_rate_hz = 20000000; // complex samples per second
constexpr double sim_gain_max_db = 45;        // each gain element's range 0..this, step 1

struct sim_signal {
    double freq_hz = 0;         // absolute carrier frequency
    double level = 0;           // carrier amplitude, raw-byte units
    double tone_hz = 0;         // m(t) holds sin(2*pi*tone_hz*t) ...
    double tone_depth = 0;      // ... with this depth, 0 = no tone
    std::vector<float> wav;     // ... and this mono recording in +-1, looped ...
    int wav_rate = 0;           // ... at its own rate (samples per second) ...
    double wav_depth = 0;       // ... with this depth; empty wav = none
    double fm_deviation_hz = 0; // 0: AM by 1 + m(t); else FM, FREQ + this * m(t)
    bool keyed = false;         // on key_on_s, off key_off_s, first on at key_delay_s
    double key_on_s = 0;
    double key_off_s = 0;
    double key_delay_s = 0;
};

struct sim_unplug {
    double at_s;         // pulled out at, seconds from the simulation's start
    double back_s;       // plugged in again at, -1 never
    int back_index = -1; // the index it comes back under, -1 its own
};

struct sim_wedge {
    double at_s;    // stops delivering at, seconds from the simulation's start
    double until_s; // delivers again from, -1 never
};

// A device's lines: a dongle's, and the same part of a SoapySDR device's.
struct sim_dongle_setup {
    double noise_sigma = 0;
    std::string serial; // empty: a dongle's index + 1 as "%08d"; a SoapySDR
                        // device's "SIMSOAPY%02d" of its index
    bool fail_open = false;
    int64_t end_after = -1; // buffers, -1 = never ends
    double ppm = 0;         // sample clock error, parts per million (a dongle's only)
    double replay_s = 0;    // 0 = computed live
    std::vector<sim_unplug> unplugs;
    std::vector<sim_wedge> wedges;
    std::vector<sim_wedge> tuning_hangs; // hang_tuning lines: at_s, until_s as a wedge's
    std::vector<sim_signal> signals;
};

enum sim_format { sim_cs16, sim_cf32, sim_cu8 };

struct sim_rate_range {
    int64_t min_hz, max_hz;
};

struct sim_soapy_setup {
    sim_dongle_setup lines; // noise .. signals; end_after never, back_index always -1
    sim_format native = sim_cs16;
    std::vector<int64_t> rates;         // discrete, in the order given
    std::vector<sim_rate_range> ranges; // rates and ranges both empty: rates {2560000}
    std::vector<std::string> gains;     // names, in order; never empty after parsing
};

struct sim_scenario {
    int dongle_count = 1;
    uint64_t seed = 1;
    double speed = 1;
    int64_t usbfs_memory_mb = 16; // 0: no limit
    bool compact_indexes = false;
    sim_dongle_setup dongles[sim_max_dongles];
    int soapy_count = 0;
    sim_soapy_setup soapy[sim_max_soapy];
};

// Devices as the signal generator numbers them: dongle I is I, SoapySDR device
// I is sim_max_dongles + I (so its noise is not dongle I's).
inline int sim_soapy_device(int index)
{
    return sim_max_dongles + index;
}

// The lines of a device so numbered.
const sim_dongle_setup& scenario_device(const sim_scenario& scenario, int device);

// SoapySDR device index's serial: its serial line's, else "SIMSOAPY%02d".
std::string scenario_soapy_serial(const sim_scenario& scenario, int index);

// Whether SoapySDR device index offers rate_hz: one of its rates or within one
// of its ranges.
bool scenario_soapy_offers(const sim_scenario& scenario, int index, int64_t rate_hz);

// The format's name as SoapySDR writes it ("CS16", "CF32", "CU8").
const char* scenario_format_name(sim_format format);

// Fills *out from the scenario text; base_dir resolves relative WAV paths.
// Returns false with a one-line reason in *error ("line 3: ...").
bool scenario_parse(const std::string& text, const std::string& base_dir, sim_scenario* out,
                    std::string* error);

// Reads and parses the file at path. Returns false with the reason in *error.
bool scenario_load(const std::string& path, sim_scenario* out, std::string* error);

// The scenario used when no file is named: one dongle, noise only.
void scenario_default(sim_scenario* out);

// Reads a 16-bit PCM mono WAV file into samples in +-1 and its rate.
// Returns false with the reason in *error.
bool wav_load(const std::string& path, std::vector<float>* samples, int* rate, std::string* error);
