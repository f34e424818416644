// simulated dongle scenario: what is on the air for each simulated dongle.
// Read once from the text file named by AMCAST_SIM_SCENARIO. One directive per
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
// replay above 0 up to 60 s, ON_S > 0. The parser never guesses: any unknown
// word, missing or malformed number, value out of range or unreadable WAV file
// is an error with the line number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int sim_max_dongles = 64;
constexpr double sim_sample_rate = 2560000.0; // complex samples per second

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

struct sim_dongle_setup {
    double noise_sigma = 0;
    std::string serial; // empty: index + 1 as "%08d"
    bool fail_open = false;
    int64_t end_after = -1; // buffers, -1 = never ends
    double replay_s = 0;    // 0 = computed live
    std::vector<sim_unplug> unplugs;
    std::vector<sim_wedge> wedges;
    std::vector<sim_signal> signals;
};

struct sim_scenario {
    int dongle_count = 1;
    uint64_t seed = 1;
    double speed = 1;
    int64_t usbfs_memory_mb = 16; // 0: no limit
    bool compact_indexes = false;
    sim_dongle_setup dongles[sim_max_dongles];
};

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
