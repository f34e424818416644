// operator's file: amcast.ini, the optional settings that config.txt has no room for.
//
// Read once by start-up on the main thread, after config.txt's device count,
// with inih (comments, blank lines and "key = value" as inih reads them). The
// sections are [device N] (N: a device line's place in config.txt, from 0),
// [mount NAME] (NAME: a mountpoint of config.txt), [status], [record], [fft],
// [loop] and [web]; their keys, what each takes and where it goes are the rows of
// operator_keys below, which the reader follows and the README's table of
// amcast.ini lists (a test holds the two together).
// The settings live in one static record (operator_file) for the whole
// process; a channel points at its mount's options before its first open, and
// everything read here is constant once the device threads start. Without
// the file every setting is at its default and the receiver behaves exactly
// as it does without one.
//
// Once the file is read, a [mount NAME] of modulation = nfm without a width
// takes bank_nfm_width_hz, and a squelch level its factor (squelch_scale,
// 10^(squelch_db / 20)); mount_on_bank then tells a channel of the channel
// bank.
//
// Every error (an unknown section or key, a key given twice, a bad value, a
// ca_file that cannot be read or holds no certificate, or is given without
// tls = yes, a line inih cannot read, a section for a device or mount that
// config.txt does not have) leaves one line in message:
// "amcast.ini:LINE: [SECTION] KEY: what\n". A file that is not a regular one
// (a directory, a named pipe, a device, a socket, or a link to one) is
// refused unread, never taken for an empty file: "amcast.ini is a directory,
// not a regular file.\n".
#pragma once

#include "core/operator_settings.h"

#include <cstddef>
#include <cstdint>

// The sections of amcast.ini.
enum operator_section {
    section_none,
    section_device, // [device N]
    section_mount,  // [mount NAME]
    section_mix,    // [mix NAME]: a mount of several channels, read into mount_options
    section_status,
    section_record,
    section_fft,
    section_loop,
    section_web,
};

// What a key's value is: how it is checked and what its field holds.
enum operator_value {
    value_text,          // any text, empty too; a char[operator_text_size]
    value_needed_text,   // text, not empty; a char[operator_text_size]
    value_yes_no,        // yes or no (also 1 or 0); a bool
    value_yes_no_number, // yes or no (also 1 or 0); an int32_t, 1 or 0
    value_samplerate,    // an MP3 sample rate, Hz; an int32_t
    value_count,         // a whole number from 1 to most; an int32_t
    value_ca_file,       // text, not empty, naming a readable PEM file of
                         // certificates; a char[operator_text_size]
    value_range,         // a whole number from least to most; an int32_t
    value_modulation,    // am or nfm; an int32_t, a channel_modulation
    value_decibels,      // a decimal number (-3, 2.5, +10) from least to
                         // most; a float
    value_gain_elements, // NAME=DB, ... (up to operator_max_gain_elements); the
                         // device_options' gain_elements and their count
    value_split,         // hour, transmission or both; an int32_t, a record_split
    value_udp,           // HOST:PORT as udp_address_parse takes it; a
                         // char[operator_text_size]
};

// One key of amcast.ini. Its field and line are byte offsets into the record
// its section fills: device_options for [device N], mount_options for
// [mount NAME], operator_file for the others.
struct operator_key {
    const char* name;
    operator_section section;
    operator_value kind;
    size_t field;                 // where the value goes
    int line;                     // where the key's line number goes (an int), or -1
    int32_t most = 0;             // value_count, value_range, value_decibels: the largest
                                  // value taken
    const char* number = nullptr; // value_count, value_range, value_decibels: what the
                                  // number is, for the message
    int32_t least = 1;            // value_range, value_decibels: the smallest value taken
};

// Every key, section by section in the order of the README's table of
// amcast.ini; a key's place here is its bit in its record's keys_given. The
// reader knows the keys from this table only.
extern const operator_key operator_keys[];
extern const int operator_key_count;

// The section as its header names it: "device N", "mount NAME", "status", ...
const char* operator_section_title(operator_section section);

// Reads the file at path into *settings (zeroed first). config_devices is
// config.txt's count, which [device N] must stay below. A missing file leaves
// settings->present false and succeeds. Returns false with the one-line
// message when the file has an error.
bool operator_file_read(const char* path, int32_t config_devices, operator_file* settings,
                        char* message);

// The options for a channel on mountpoint: its section (marked matched) or
// mount_defaults. Never null.
const mount_options* operator_mount_options(operator_file* settings, const char* mountpoint);

// After config.txt's last channel: refuses a [mount NAME] that no channel
// uses. Returns false with the message.
bool operator_check_mounts(const operator_file* settings, char* message);

// A [mix NAME] section's channels against config.txt (device_table filled):
// each listed name the mountpoint of exactly one channel, none twice, at
// least two and at most mix_max_members, and no channel of config.txt on the
// mix's mount at the server it goes to (its first channel's host and port).
// Fills members[0 .. count-1] in the listed order; false with one line in
// message: "amcast.ini:LINE: [mix NAME] channels: what\n".
struct voice_channel;
bool operator_mix_members(const mount_options* mix, voice_channel** members, int32_t* count,
                          char* message);
