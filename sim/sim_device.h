// simulated dongle's records: one per dongle handle, the scenario, the call record.
//
// Shared by the two halves of the simulated dongle: sim_dongle.cpp (the table,
// the call record, opening and streaming) and sim_calls.cpp (the calls that
// only set, report and record). Internal to the preloaded library.
#pragma once

#include "sim_scenario.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <rtl-sdr.h>

struct sim_generator;

struct rtlsdr_dev {
    int index = 0;
    std::atomic<bool> open{false};
    std::atomic<bool> streaming{false}; // inside rtlsdr_read_async
    std::atomic<bool> cancel{false};    // rtlsdr_cancel_async asked the read to end
    std::mutex lock;                    // generator, settings
    sim_generator* generator = nullptr; // made at the first open, kept for good
    int64_t byte_pos = 0;               // stream position since the open
    int64_t buffers = 0;                // buffers delivered since the open (end_after)
    bool sync_paced = false;            // pace clock of rtlsdr_read_sync is running
    int64_t sync_start_ns = 0;
    int64_t sync_bytes = 0;
    // The asynchronous read's buffers, made by the first read that needs them
    // (and again only for a larger one), kept for good: the reading thread's
    // only. buffer holds one chunk; replay the scenario's replay seconds.
    uint8_t* buffer = nullptr;
    uint32_t buffer_len = 0;
    uint8_t* replay = nullptr;
    int64_t replay_len = 0;
    uint32_t sample_rate = 0, center_freq = 0, rtl_xtal = 28800000, tuner_xtal = 28800000;
    int ppm = 0, gain = 0, gain_mode = 0, agc = 0, direct = 0, offset_tuning = 0;
};

struct sim_state {
    sim_scenario scenario;
    int calls_fd = -1;
    int64_t start_ns = 0; // the simulation's start (its first call), for unplug times
};

// The scenario and the call record, read at the first call of any kind; a
// scenario that does not read ends the process there.
sim_state* state();

// Appends one line (format, then a line break) to the call record, in one
// write, when AMCAST_SIM_CALLS names one; nothing otherwise.
__attribute__((format(printf, 1, 2))) void record(const char* format, ...);

// The open dongle behind a handle, or null (a null, closed or foreign handle).
rtlsdr_dev* dongle_of(rtlsdr_dev_t* dev);

// Returns once the dongle's tuning may go on: at once, or while a hang_tuning
// line holds the moment, at its end (never for one without an end).
void tuning_hang_wait(const rtlsdr_dev* d);

// The dongle's number for the call record, -1 for none.
inline int index_of(const rtlsdr_dev* d)
{
    return d ? d->index : -1;
}
