// config from text: a whole configuration read from a string the way start-up
// reads config.txt, for the config reader's tests and its fuzz target.
//
// The device count, then device after device: its line, its checks, and each
// of its channel lines. Nothing is opened, started or printed. Stateless and
// safe to call from any thread on distinct device tables.
#pragma once

#include <cstdint>
#include <string>

struct tuner_device;

struct config_text {
    int32_t count = 0; // device count, as read
    // Empty when the whole configuration was read; "count" for a count that is
    // not a whole number or lies outside 1 .. room; "device index" for an
    // index of room or more (start-up's own refusal of a dongle that is not
    // attached); otherwise the reader's message of the first refusal.
    std::string message;
    bool channel_refused = false; // the refusal was of a channel line
    std::string hint;             // the reader's hint after the refusal (or the count's)
};

// Reads text into devices[0 .. count - 1], which must hold room records. The
// machine is taken to have room dongles attached. After each channel it
// accepts it calls accepted(device, c) when accepted is given.
config_text config_from_text(const std::string& text, tuner_device* devices, int32_t room,
                             void (*accepted)(const tuner_device* device, int c) = nullptr);
