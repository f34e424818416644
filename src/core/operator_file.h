// operator's file: amcast.ini, the optional settings that config.txt has no room for.
//
// Read once by start-up on the main thread, after config.txt's device count,
// with inih (comments, blank lines and "key = value" as inih reads them):
//   [device N]     serial = USB serial the dongle of config.txt's device line N
//                  (from 0) is opened by, in place of its device_index
//   [mount NAME]   name, description, genre, url, public: the stream information
//                  Icecast shows for mount NAME; samplerate (Hz, 16000) and
//                  bitrate (kbit/s, 16) of its MP3 encoder; tls (yes or no,
//                  no: the login is plain HTTP) and ca_file (a PEM file of
//                  certificates trusted beside the system's, only with tls)
//   [status]       json, prometheus: files the status writer keeps current
//   [record]       dir: where every mount's MP3 is kept; keep_days: how long
//   [fft]          wisdom: FFTW wisdom file imported before the transform is
//                  planned, and written after a plan that had to measure
//   [loop]         workers: demodulation workers (threads), from 1; without
//                  it one per device up to the processors the process may use
// The settings live in one static record (operator_file) for the whole
// process; a channel points at its mount's options before its first open, and
// everything read here is constant once the device threads start. Without
// the file every setting is at its default and the receiver behaves exactly
// as it does without one.
//
// Every error (an unknown section or key, a key given twice, a bad value, a
// ca_file that cannot be read or holds no certificate, or is given without
// tls = yes, a line inih cannot read, a section for a device or mount that
// config.txt does not have) leaves one line in message:
// "amcast.ini:LINE: [SECTION] KEY: what\n".
#pragma once

#include <cstdint>

constexpr int operator_text_size = 256;  // bytes of each text setting, terminator included
constexpr int operator_max_devices = 64; // [device N] sections: N below this
constexpr int operator_max_mounts = 256; // [mount NAME] sections
constexpr int operator_message_size = 768;

// One mount's stream information and encoder format. Texts are empty and
// is_public is -1 when not given: the connection then keeps libshout's default.
struct mount_options {
    char mount[operator_text_size]; // NAME of the section, without a leading slash
    int line;                       // of the section's first header, for messages
    bool in_file;                   // false only for the defaults record
    bool matched;                   // config.txt has a channel on this mount
    char name[operator_text_size];
    char description[operator_text_size];
    char genre[operator_text_size];
    char url[operator_text_size];
    int32_t is_public;    // 1, 0, or -1 when not given
    int32_t samplerate;   // Hz of the MP3 stream, 16000 unless given
    int32_t bitrate_kbps; // constant bit rate, 16 unless given
    int samplerate_line;  // 0 when not given
    int bitrate_line;     // 0 when not given
    uint32_t keys_given;  // one bit per key, to refuse a key given twice

    // Log in over TLS with the certificate checked (false unless given); the
    // PEM file of certificates trusted beside the system's store (empty: that
    // store only), and its line (0 when not given).
    bool tls;
    char ca_file[operator_text_size];
    int ca_file_line;
};

struct device_options {
    char serial[operator_text_size]; // empty when not given
    int line;                        // of the serial key, 0 when not given
    uint32_t keys_given;
};

struct operator_file {
    bool present; // amcast.ini exists
    device_options devices[operator_max_devices];
    mount_options mounts[operator_max_mounts];
    int mount_count;
    char status_json[operator_text_size];       // empty: no JSON status file
    char status_prometheus[operator_text_size]; // empty: no Prometheus text file
    int status_json_line, status_prometheus_line;
    char record_dir[operator_text_size]; // empty: nothing is recorded
    int32_t record_keep_days;            // 0: recordings are kept for ever
    int record_dir_line;
    char fft_wisdom[operator_text_size]; // empty: no wisdom file of amcast's own
    int fft_wisdom_line;
    uint32_t status_keys_given, record_keys_given, fft_keys_given;
    int32_t loop_workers; // 0: not given
    uint32_t loop_keys_given;
};

extern operator_file operator_settings; // filled by start-up, then constant

// The options of a mount that has no section: no stream information, 16000 Hz,
// 16 kbit/s.
extern const mount_options mount_defaults;

// Reads the file at path into *settings (zeroed first). device_count is
// config.txt's count, which [device N] must stay below. A missing file leaves
// settings->present false and succeeds. Returns false with the one-line
// message when the file has an error.
bool operator_file_read(const char* path, int32_t device_count, operator_file* settings,
                        char* message);

// The options for a channel on mountpoint: its section (marked matched) or
// mount_defaults. Never null.
const mount_options* operator_mount_options(operator_file* settings, const char* mountpoint);

// After config.txt's last channel: refuses a [mount NAME] that no channel
// uses. Returns false with the message.
bool operator_check_mounts(const operator_file* settings, char* message);
