// operator's settings: the records of amcast.ini (app/operator_file.h reads
// the file into them), for the modules that act on them.
//
// One static record (operator_settings) holds them for the whole process:
// start-up fills it on the main thread before it starts any thread that reads
// it, and it is constant from then on, so any thread may read it without a
// lock. A
// channel points at its mount's options (or at mount_defaults) before its
// first open. Both records are defined beside the parser that fills them.
#pragma once

#include <cstdint>

constexpr int operator_text_size = 256;  // bytes of each text setting, terminator included
constexpr int operator_max_devices = 64; // [device N] sections: N below this
constexpr int operator_max_mounts = 256; // [mount NAME] sections
constexpr int operator_message_size = 768;

// How a channel is demodulated: AM (the FFT channelizer's envelope unless a
// width is given, then the channel bank's), or NFM (always the channel bank).
enum channel_modulation : int32_t {
    modulation_am = 0,
    modulation_nfm,
};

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
    uint32_t keys_given;  // the keys given, to refuse one given twice

    // Log in over TLS with the certificate checked (false unless given); the
    // PEM file of certificates trusted beside the system's store (empty: that
    // store only), and its line (0 when not given).
    bool tls;
    char ca_file[operator_text_size];
    int ca_file_line;

    // The channel's demodulation: modulation_am unless given; width_hz the
    // channel bank's filter width (0 when not given: an AM channel then takes
    // the FFT channelizer; the reader gives an NFM one without it
    // bank_nfm_width_hz, so that width_hz > 0 is "on the bank"); squelch_db the
    // squelch level in decibels (0 unless given) and squelch_scale
    // 10^(squelch_db / 20), exactly 1 unless given. Their lines, 0 when not
    // given.
    int32_t modulation;
    int32_t width_hz;
    float squelch_db;
    float squelch_scale;
    int modulation_line, width_line, squelch_line;

    // Where the channel's audio also goes as raw PCM datagrams: "HOST:PORT"
    // as given (an IPv4 address, or an IPv6 one in brackets; the reader has
    // checked it, stream/udp_audio.h), empty when not given; its line, 0 when
    // not given.
    char udp[operator_text_size];
    int udp_line;
    // stream = no: the channel has no connection of its own (it is still
    // received, shown, mixed and recorded); true unless given. Its line, 0
    // when not given.
    bool stream;
    int stream_line;

    // A [mix NAME] section in place of a [mount NAME]: is_mix set, channels
    // the text of its channels key (the mountpoints it carries, comma
    // separated) and that key's line (0 when not given).
    bool is_mix;
    char channels[operator_text_size];
    int channels_line;
};

// Whether a channel with these options has a stream of its own (null
// options, the defaults, have).
inline bool mount_streams(const mount_options* o)
{
    return !o || o->stream;
}

// The sample rates a SoapySDR device may be given (amcast.ini's rate, Hz) and
// the gains its stages may be given (dB).
constexpr int32_t soapy_rate_min_hz = 1000000;
constexpr int32_t soapy_rate_max_hz = 20000000;
constexpr int32_t soapy_gain_min_db = -50;
constexpr int32_t soapy_gain_max_db = 150;

// One gain stage of a SoapySDR device and its gain in dB, as amcast.ini's
// gain_elements names it (LNA=10).
constexpr int operator_max_gain_elements = 8;
constexpr int operator_gain_name_size = 32; // bytes, terminator included
struct gain_element {
    char name[operator_gain_name_size];
    float db;
};

struct device_options {
    char serial[operator_text_size]; // empty when not given
    int line;                        // of the serial key, 0 when not given
    int32_t channels;                // 9 .. 32 channel lines in config.txt; 0 when not given
    int channels_line;               // 0 when not given
    // A SoapySDR device in place of a dongle: its device arguments (empty for
    // a dongle), its sample rate (Hz, 0 when not given) and, when given, the
    // gains of its stages in place of one overall gain. Their lines, 0 when
    // not given.
    char soapy[operator_text_size];
    int32_t rate_hz;
    gain_element gain_elements[operator_max_gain_elements];
    int32_t gain_element_count;
    int soapy_line, rate_line, gain_elements_line;
    uint32_t keys_given; // the keys given, to refuse one given twice
};

// What [record] split keeps (stream/recorder.h): the hourly files (the
// default), a file per transmission, or both.
enum record_split : int32_t {
    split_hour = 0,
    split_transmission,
    split_both,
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
    int32_t record_split;                // record_split; split_hour unless given
    int record_dir_line;
    char fft_wisdom[operator_text_size]; // empty: no wisdom file of amcast's own
    int fft_wisdom_line;
    int32_t loop_workers;                // 0: not given
    char web_listen[operator_text_size]; // empty: no web server, no port opened
    int web_listen_line;
    uint32_t keys_given; // the keys of [status], [record], [fft], [loop] and [web] given
};

extern operator_file operator_settings; // filled by start-up, then constant

// Whether a channel with these options is served by its device's channel
// bank rather than the FFT channelizer: a width, given or (for NFM) the
// reader's default. Null options (the defaults) are not.
inline bool mount_on_bank(const mount_options* o)
{
    return o && o->width_hz > 0;
}

// The width (Hz) of a channel on a channel bank: its mount's, or for an AM
// channel without one (a SoapySDR device's channels are all on its bank)
// default_am_width_hz: voice of +-3 kHz flat, the next 8.33 kHz channel far
// down. Null options are the defaults.
constexpr int32_t default_am_width_hz = 6000;
inline int32_t mount_bank_width(const mount_options* o)
{
    return o && o->width_hz > 0 ? o->width_hz : default_am_width_hz;
}

// The options of a mount that has no section: no stream information, 16000 Hz,
// 16 kbit/s.
extern const mount_options mount_defaults;
