// operator's file.
#include "app/operator_file.h"

#include "core/mix.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "dsp/channel_bank.h"
#include "dsp/squelch.h"
#include "stream/mp3_formats.h"
#include "stream/stream_tls.h"
#include "stream/udp_audio.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ini.h>
#include <unistd.h>

operator_file operator_settings;

const mount_options mount_defaults = [] {
    mount_options m{};
    m.is_public = -1;
    m.samplerate = stream_default_samplerate;
    m.bitrate_kbps = stream_default_bitrate_kbps;
    m.modulation = modulation_am;
    m.squelch_scale = 1.0f;
    m.stream = true;
    return m;
}();

// The keys, each row with its value's kind, field and line field (no_line: the
// line is not kept); a number also with its largest value, what it is, and
// for a range its smallest.
#define device_field(field) offsetof(device_options, field)
#define mount_field(field) offsetof(mount_options, field)
#define file_field(field) offsetof(operator_file, field)
constexpr int no_line = -1;
const operator_key operator_keys[] = {
    // [device N]: the USB serial its dongle is opened by, in place of device_index.
    {"serial", section_device, value_needed_text, device_field(serial), device_field(line)},
    // [device N]: the channel lines of a device line of more than eight.
    {"channels", section_device, value_range, device_field(channels), device_field(channels_line),
     max_device_channels, "a channel count", max_channels + 1},
    // [device N]: a SoapySDR device in place of the line's dongle, its sample
    // rate, and its stages' gains in place of the line's one gain.
    {"soapy", section_device, value_needed_text, device_field(soapy), device_field(soapy_line)},
    {"rate", section_device, value_range, device_field(rate_hz), device_field(rate_line),
     soapy_rate_max_hz, "a sample rate in Hz", soapy_rate_min_hz},
    {"gain_elements", section_device, value_gain_elements, device_field(gain_elements),
     device_field(gain_elements_line)},
    // [mount NAME]: the stream information Icecast shows, the MP3 format, the TLS login.
    {"name", section_mount, value_text, mount_field(name), no_line},
    {"description", section_mount, value_text, mount_field(description), no_line},
    {"genre", section_mount, value_text, mount_field(genre), no_line},
    {"url", section_mount, value_text, mount_field(url), no_line},
    {"public", section_mount, value_yes_no_number, mount_field(is_public), no_line},
    {"samplerate", section_mount, value_samplerate, mount_field(samplerate),
     mount_field(samplerate_line)},
    {"bitrate", section_mount, value_count, mount_field(bitrate_kbps), mount_field(bitrate_line),
     999999999, "a bit rate in kbit/s"},
    {"tls", section_mount, value_yes_no, mount_field(tls), no_line},
    {"ca_file", section_mount, value_ca_file, mount_field(ca_file), mount_field(ca_file_line)},
    // [mount NAME]: the demodulation, the channel bank's filter width, the squelch level.
    {"modulation", section_mount, value_modulation, mount_field(modulation),
     mount_field(modulation_line)},
    {"width", section_mount, value_range, mount_field(width_hz), mount_field(width_line),
     bank_width_max_hz, "a width in Hz", bank_width_min_hz},
    {"squelch", section_mount, value_decibels, mount_field(squelch_db), mount_field(squelch_line),
     squelch_level_max_db, "a level in dB", squelch_level_min_db},
    // [mount NAME]: where the channel's audio also goes as raw PCM datagrams.
    {"udp", section_mount, value_udp, mount_field(udp), mount_field(udp_line)},
    // [mount NAME]: no connection of its own (the channel is still mixed and recorded).
    {"stream", section_mount, value_yes_no, mount_field(stream), mount_field(stream_line)},
    // [mix NAME]: the channels (config.txt's mountpoints) one mount carries mixed.
    {"channels", section_mix, value_needed_text, mount_field(channels), mount_field(channels_line)},
    // [status]: the files the status writer keeps current.
    {"json", section_status, value_needed_text, file_field(status_json),
     file_field(status_json_line)},
    {"prometheus", section_status, value_needed_text, file_field(status_prometheus),
     file_field(status_prometheus_line)},
    // [record]: where every mount's MP3 is kept, and for how long.
    {"dir", section_record, value_needed_text, file_field(record_dir), file_field(record_dir_line)},
    {"keep_days", section_record, value_count, file_field(record_keep_days), no_line, 100000,
     "a number of days from 1"},
    {"split", section_record, value_split, file_field(record_split), no_line},
    // [fft]: the wisdom file imported before planning, written after a plan that measured.
    {"wisdom", section_fft, value_needed_text, file_field(fft_wisdom), file_field(fft_wisdom_line)},
    // [loop]: the demodulation workers.
    {"workers", section_loop, value_count, file_field(loop_workers), no_line, 1024,
     "a number of workers from 1 to 1024"},
    // [web]: the address the web page and its documents are served on.
    {"listen", section_web, value_needed_text, file_field(web_listen), file_field(web_listen_line)},
};
#undef device_field
#undef mount_field
#undef file_field
const int operator_key_count = sizeof operator_keys / sizeof operator_keys[0];
// A key's place in the table is its bit in its record's keys_given.
static_assert(sizeof operator_keys / sizeof operator_keys[0] <= 32, "keys_given has 32 bits");

namespace {

// inih's own line buffer is 200 bytes; a longer line would be cut and its
// rest read as a line of its own, so the reader refuses a line of more than
// ini_line_chars characters (its line break not counted) instead.
constexpr int ini_line_chars = 197;

struct section_ref {
    operator_section kind;
    int device;                     // for section_device
    char mount[operator_text_size]; // for section_mount and section_mix
};

// What the reader and the handler share while inih runs.
struct read_state {
    FILE* file;
    int line; // of the line inih was last given
    int32_t device_count;
    operator_file* settings;
    char* message;
    bool failed; // the first error is kept, later ones are not looked at
};

void fail(read_state* state, const char* section, const char* key, const char* format, ...)
{
    if (state->failed)
        return;
    state->failed = true;
    char what[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    if (key)
        std::snprintf(state->message, operator_message_size, "amcast.ini:%d: [%s] %s: %s\n",
                      state->line, section, key, what);
    else if (section)
        std::snprintf(state->message, operator_message_size, "amcast.ini:%d: [%s]: %s\n",
                      state->line, section, what);
    else
        std::snprintf(state->message, operator_message_size, "amcast.ini:%d: %s\n", state->line,
                      what);
}

// Copies text without the white space at either end.
void trim_copy(const char* text, size_t length, char* out, size_t out_size)
{
    while (length > 0 && std::isspace(static_cast<unsigned char>(*text))) {
        text++;
        length--;
    }
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
        length--;
    if (length >= out_size)
        length = out_size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// A whole decimal number of at most 9 digits, no sign.
bool parse_count(const char* text, int32_t* value)
{
    if (!*text || std::strlen(text) > 9)
        return false;
    for (const char* p = text; *p; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    *value = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    return true;
}

// A decimal number of at most 12 characters: an optional sign, digits with
// at most one point among or after them (-3, 2.5, +10, .5), no exponent.
// Formed from its digits as one whole number over a power of ten, so that it
// is the nearest double to the text, whatever the locale.
bool parse_decimal(const char* text, double* value)
{
    const char* p = text;
    if (std::strlen(text) > 12)
        return false;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    int64_t digits = 0;
    int count = 0, after_point = 0;
    bool point = false;
    for (; *p; p++) {
        if (*p == '.' && !point) {
            point = true;
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            digits = digits * 10 + (*p - '0');
            count++;
            after_point += point ? 1 : 0;
        } else {
            return false;
        }
    }
    if (count == 0)
        return false;
    double v = static_cast<double>(digits);
    if (after_point > 0)
        v /= std::pow(10.0, after_point);
    *value = negative ? -v : v;
    return true;
}

// The sections, in the order the message of an unknown one names them: the
// header's word, and after a space what a device or a mount section names.
struct section_name {
    const char* title;
    operator_section kind;
};
const section_name section_names[] = {
    {"device N", section_device}, {"mount NAME", section_mount}, {"mix NAME", section_mix},
    {"status", section_status},   {"record", section_record},    {"fft", section_fft},
    {"loop", section_loop},       {"web", section_web},
};

// [device N]: N a place below config.txt's device count; false with the message.
bool parse_device_section(read_state* state, const char* name, const char* rest, section_ref* ref)
{
    char number[operator_text_size];
    trim_copy(rest, std::strlen(rest), number, sizeof number);
    int32_t n;
    if (!parse_count(number, &n)) {
        fail(state, name, nullptr, "N must be a device's place in config.txt, from 0");
        return false;
    }
    if (n >= state->device_count || n >= operator_max_devices) {
        fail(state, name, nullptr, "config.txt has %d device(s), numbered from 0",
             state->device_count);
        return false;
    }
    ref->device = n;
    return true;
}

// [mount NAME]: NAME not empty; false with the message.
bool parse_mount_section(read_state* state, const char* name, const char* rest, section_ref* ref)
{
    trim_copy(rest, std::strlen(rest), ref->mount, sizeof ref->mount);
    if (ref->mount[0] == '\0') {
        fail(state, name, nullptr,
             ref->kind == section_mix ? "a mix section needs the mix's mount name"
                                      : "a mount section needs the mount's name");
        return false;
    }
    return true;
}

// One of section_names, with its argument where it takes one; false for
// anything else, with the message said.
bool parse_section(read_state* state, const char* name, section_ref* ref)
{
    ref->kind = section_none;
    for (const section_name& s : section_names) {
        const size_t length = std::strcspn(s.title, " ");
        const bool names_one = s.title[length] == ' ';
        if (std::strncmp(name, s.title, length) != 0)
            continue;
        if (!names_one && name[length] == '\0') {
            ref->kind = s.kind;
            return true;
        }
        if (!names_one || !std::isspace(static_cast<unsigned char>(name[length])))
            continue;
        const char* rest = name + length;
        ref->kind = s.kind;
        if (s.kind == section_device ? !parse_device_section(state, name, rest, ref)
                                     : !parse_mount_section(state, name, rest, ref))
            return false;
        ref->kind = s.kind;
        return true;
    }
    char known[120] = "";
    for (const section_name& s : section_names)
        std::snprintf(known + std::strlen(known), sizeof known - std::strlen(known), "%s%s",
                      known[0] ? ", " : "", s.title);
    fail(state, name, nullptr, "unknown section (%s)", known);
    return false;
}

mount_options* mount_section(read_state* state, const char* mount, bool is_mix)
{
    operator_file* s = state->settings;
    for (int i = 0; i < s->mount_count; i++)
        if (s->mounts[i].is_mix == is_mix && std::strcmp(s->mounts[i].mount, mount) == 0)
            return &s->mounts[i];
    if (s->mount_count == operator_max_mounts)
        return nullptr;
    mount_options* m = &s->mounts[s->mount_count++];
    *m = mount_defaults;
    std::snprintf(m->mount, sizeof m->mount, "%s", mount);
    m->line = state->line;
    m->in_file = true;
    m->is_mix = is_mix;
    return m;
}

// Finds (or makes) the record a section stands for; false with the message.
bool open_section(read_state* state, const char* name)
{
    section_ref ref;
    if (!parse_section(state, name, &ref))
        return false;
    if ((ref.kind == section_mount || ref.kind == section_mix) &&
        !mount_section(state, ref.mount, ref.kind == section_mix)) {
        fail(state, name, nullptr, "more than %d mount and mix sections", operator_max_mounts);
        return false;
    }
    return true;
}

// Marks key number bit as given in *given; false when it was given before.
bool first_time(read_state* state, uint32_t* given, int bit, const char* section, const char* key)
{
    if (*given & (1u << bit)) {
        fail(state, section, key, "given twice");
        return false;
    }
    *given |= 1u << bit;
    return true;
}

bool set_text(read_state* state, const char* section, const char* key, const char* value,
              char* field, bool may_be_empty)
{
    if (!may_be_empty && value[0] == '\0') {
        fail(state, section, key, "needs a value");
        return false;
    }
    if (std::strlen(value) >= operator_text_size) {
        fail(state, section, key, "longer than %d characters", operator_text_size - 1);
        return false;
    }
    std::snprintf(field, operator_text_size, "%s", value);
    return true;
}

// yes or no (also 1 or 0) into *out; false with the message.
bool set_yes_no(read_state* state, const char* section, const char* key, const char* value,
                bool* out)
{
    if (std::strcmp(value, "yes") == 0 || std::strcmp(value, "1") == 0)
        *out = true;
    else if (std::strcmp(value, "no") == 0 || std::strcmp(value, "0") == 0)
        *out = false;
    else {
        fail(state, section, key, "\"%s\" is not yes or no", value);
        return false;
    }
    return true;
}

void store(char* field, int32_t value)
{
    std::memcpy(field, &value, sizeof value);
}

// NAME=DB, ...: names of letters, digits and underscores, gains as decimals
// from soapy_gain_min_db to soapy_gain_max_db, each name once.
bool parse_gain_elements(const char* value, device_options* d, char* why, size_t size)
{
    d->gain_element_count = 0;
    const char* p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* name = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')
            p++;
        const size_t name_length = static_cast<size_t>(p - name);
        while (*p == ' ' || *p == '\t')
            p++;
        if (name_length == 0 || name_length >= operator_gain_name_size || *p != '=') {
            std::snprintf(why, size, "is not NAME=DB, ... (a stage's name, its gain in dB)");
            return false;
        }
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        char number[16];
        size_t n = 0;
        while (*p && *p != ',' && *p != ' ' && *p != '\t' && n < sizeof number - 1)
            number[n++] = *p++;
        number[n] = '\0';
        while (*p == ' ' || *p == '\t')
            p++;
        double db = 0.0;
        if (!parse_decimal(number, &db) || db < soapy_gain_min_db || db > soapy_gain_max_db ||
            (*p != ',' && *p != '\0')) {
            std::snprintf(why, size, "the gain of %.*s is not a number of dB from %d to %d",
                          static_cast<int>(name_length), name, soapy_gain_min_db,
                          soapy_gain_max_db);
            return false;
        }
        if (d->gain_element_count == operator_max_gain_elements) {
            std::snprintf(why, size, "names more than %d stages", operator_max_gain_elements);
            return false;
        }
        gain_element* e = &d->gain_elements[d->gain_element_count];
        std::memcpy(e->name, name, name_length);
        e->name[name_length] = '\0';
        for (int32_t i = 0; i < d->gain_element_count; i++)
            if (std::strcmp(d->gain_elements[i].name, e->name) == 0) {
                std::snprintf(why, size, "names %s twice", e->name);
                return false;
            }
        e->db = static_cast<float>(db);
        d->gain_element_count += 1;
        if (*p == '\0')
            return true;
        p++;
    }
}

// Checks value as key's kind asks and stores it in the key's field of record;
// false with the message.
bool set_value(read_state* state, const char* section, const operator_key* key, const char* value,
               char* record)
{
    char* field = record + key->field;
    bool yes = false;
    int32_t n;
    switch (key->kind) {
    case value_text:
        return set_text(state, section, key->name, value, field, true);
    case value_needed_text:
        return set_text(state, section, key->name, value, field, false);
    case value_yes_no:
        if (!set_yes_no(state, section, key->name, value, &yes))
            return false;
        std::memcpy(field, &yes, sizeof yes);
        return true;
    case value_yes_no_number:
        if (!set_yes_no(state, section, key->name, value, &yes))
            return false;
        store(field, yes ? 1 : 0);
        return true;
    case value_samplerate:
        if (!parse_count(value, &n) || !stream_samplerate_supported(n)) {
            fail(state, section, key->name, "\"%s\" is not an MP3 sample rate (%s)", value,
                 stream_samplerates_text());
            return false;
        }
        store(field, n);
        return true;
    case value_count:
        if (!parse_count(value, &n) || n < 1 || n > key->most) {
            fail(state, section, key->name, "\"%s\" is not %s", value, key->number);
            return false;
        }
        store(field, n);
        return true;
    case value_range:
        if (!parse_count(value, &n) || n < key->least || n > key->most) {
            fail(state, section, key->name, "\"%s\" is not %s from %d to %d", value, key->number,
                 key->least, key->most);
            return false;
        }
        store(field, n);
        return true;
    case value_modulation:
        if (std::strcmp(value, "am") == 0)
            store(field, modulation_am);
        else if (std::strcmp(value, "nfm") == 0)
            store(field, modulation_nfm);
        else {
            fail(state, section, key->name, "\"%s\" is not am or nfm", value);
            return false;
        }
        return true;
    case value_decibels: {
        double decibels;
        if (!parse_decimal(value, &decibels) || decibels < key->least || decibels > key->most) {
            fail(state, section, key->name, "\"%s\" is not %s from %d to %+d", value, key->number,
                 key->least, key->most);
            return false;
        }
        const float level = static_cast<float>(decibels);
        std::memcpy(field, &level, sizeof level);
        return true;
    }
    case value_gain_elements: {
        char why[160];
        device_options* d = reinterpret_cast<device_options*>(record);
        if (!parse_gain_elements(value, d, why, sizeof why)) {
            fail(state, section, key->name, "\"%s\" %s", value, why);
            return false;
        }
        return true;
    }
    case value_split:
        if (std::strcmp(value, "hour") == 0)
            store(field, split_hour);
        else if (std::strcmp(value, "transmission") == 0)
            store(field, split_transmission);
        else if (std::strcmp(value, "both") == 0)
            store(field, split_both);
        else {
            fail(state, section, key->name, "\"%s\" is not hour, transmission or both", value);
            return false;
        }
        return true;
    case value_udp: {
        char why[200];
        udp_address address;
        if (!set_text(state, section, key->name, value, field, false))
            return false;
        if (!udp_address_parse(value, &address, why, sizeof why)) {
            fail(state, section, key->name, "%s", why);
            return false;
        }
        return true;
    }
    case value_ca_file: {
        char why[160];
        if (!set_text(state, section, key->name, value, field, false))
            return false;
        if (!stream_tls_ca_file_check(field, why, sizeof why)) {
            fail(state, section, key->name, "%s %s", field, why);
            return false;
        }
        return true;
    }
    }
    return false;
}

// The record the keys of ref's section go to, and the bits of the keys given
// there; a null record when there is none.
struct section_record {
    char* base;
    uint32_t* given;
};

section_record record_of(read_state* state, const section_ref* ref)
{
    operator_file* s = state->settings;
    switch (ref->kind) {
    case section_device: {
        device_options* d = &s->devices[ref->device];
        return {reinterpret_cast<char*>(d), &d->keys_given};
    }
    case section_mount:
    case section_mix: {
        mount_options* m = mount_section(state, ref->mount, ref->kind == section_mix);
        if (!m)
            return {nullptr, nullptr};
        return {reinterpret_cast<char*>(m), &m->keys_given};
    }
    case section_none:
        return {nullptr, nullptr};
    default:
        return {reinterpret_cast<char*>(s), &s->keys_given};
    }
}

// The [mount NAME] keys that belong to a channel, not to a stream, which a
// [mix NAME] refuses: its demodulation, width, squelch and stream = no.
bool channel_only_key(const operator_key* key)
{
    return key->field == offsetof(mount_options, modulation) ||
           key->field == offsetof(mount_options, width_hz) ||
           key->field == offsetof(mount_options, squelch_db) ||
           key->field == offsetof(mount_options, stream);
}

// inih's handler: one "key = value" of a section.
int on_key(void* user, const char* section, const char* key, const char* value)
{
    read_state* state = static_cast<read_state*>(user);
    if (state->failed)
        return 1;
    if (section[0] == '\0') {
        fail(state, nullptr, nullptr, "%s: a key before the first [section]", key);
        return 0;
    }
    char name[operator_text_size];
    trim_copy(section, std::strlen(section), name, sizeof name);
    section_ref ref;
    if (!parse_section(state, name, &ref))
        return 0;
    const section_record record = record_of(state, &ref);
    if (!record.base)
        return 0;
    for (int k = 0; k < operator_key_count; k++) {
        const operator_key* entry = &operator_keys[k];
        // A mix takes every key of a mount but those of a channel's own.
        const bool taken = entry->section == ref.kind ||
                           (ref.kind == section_mix && entry->section == section_mount);
        if (!taken || std::strcmp(entry->name, key) != 0)
            continue;
        if (ref.kind == section_mix && entry->section == section_mount && channel_only_key(entry)) {
            fail(state, name, key, "is a channel's key (a mix takes its channels as they are)");
            return 0;
        }
        if (!first_time(state, record.given, k, name, key) ||
            !set_value(state, name, entry, value, record.base))
            return 0;
        if (entry->line >= 0)
            store(record.base + entry->line, state->line);
        return 1;
    }
    fail(state, name, key, "unknown key");
    return 0;
}

// inih's line reader: counts lines, refuses one too long for inih's buffer,
// and looks at every section header itself, so that a section without keys
// (for which inih would call no handler) is checked all the same.
char* read_line(char* buffer, int size, void* user)
{
    read_state* state = static_cast<read_state*>(user);
    // The line is read byte by byte: a NUL byte would end it for inih (and
    // for fgets' caller) wherever it stands.
    int ch = std::fgetc(state->file);
    if (ch == EOF)
        return nullptr;
    state->line++;
    int length = 0; // characters of the line, its line break not counted
    bool nul = false;
    for (; ch != EOF && ch != '\n'; ch = std::fgetc(state->file)) {
        nul = nul || ch == '\0';
        if (length < size - 2)
            buffer[length] = static_cast<char>(ch);
        length++;
    }
    int kept = length < size - 2 ? length : size - 2;
    if (ch == '\n')
        buffer[kept++] = '\n';
    buffer[kept] = '\0';
    if (nul || length > ini_line_chars) {
        if (nul)
            fail(state, nullptr, nullptr, "a control byte (NUL) in the line");
        else
            fail(state, nullptr, nullptr, "longer than %d characters", ini_line_chars);
        buffer[0] = '\0';
        return buffer;
    }
    const char* p = buffer;
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '[') {
        const char* end = std::strchr(p, ']');
        if (end) {
            char name[operator_text_size];
            trim_copy(p + 1, static_cast<size_t>(end - p - 1), name, sizeof name);
            open_section(state, name);
        }
    }
    return buffer;
}

// Pairs LAME would change are refused with the bit rates it takes at that rate.
bool check_formats(read_state* state)
{
    operator_file* s = state->settings;
    for (int i = 0; i < s->mount_count; i++) {
        mount_options* m = &s->mounts[i];
        if (stream_format_supported(m->samplerate, m->bitrate_kbps))
            continue;
        char section[operator_text_size + 8];
        std::snprintf(section, sizeof section, "%s %s", m->is_mix ? "mix" : "mount", m->mount);
        bool blame_bitrate = m->bitrate_line != 0;
        state->line = blame_bitrate ? m->bitrate_line : m->samplerate_line;
        char rates[160];
        stream_bitrates_text(m->samplerate, rates, sizeof rates);
        fail(state, section, blame_bitrate ? "bitrate" : "samplerate",
             "%d kbit/s at %d Hz is not an MP3 format (at %d Hz: %s kbit/s)", m->bitrate_kbps,
             m->samplerate, m->samplerate, rates);
        return false;
    }
    return true;
}

// A ca_file serves only a TLS login: without tls = yes the password would go
// out in clear while the file suggests otherwise.
bool check_ca_files(read_state* state)
{
    operator_file* s = state->settings;
    for (int i = 0; i < s->mount_count; i++) {
        const mount_options* m = &s->mounts[i];
        if (m->ca_file_line == 0 || m->tls)
            continue;
        char section[operator_text_size + 8];
        std::snprintf(section, sizeof section, "%s %s", m->is_mix ? "mix" : "mount", m->mount);
        state->line = m->ca_file_line;
        fail(state, section, "ca_file", "needs tls = yes in the same section");
        return false;
    }
    return true;
}

// What a device's keys mean together: soapy takes a rate, rate and
// gain_elements are a SoapySDR device's only, and such a device is chosen by
// its arguments, never by a dongle's serial.
void check_soapy_devices(read_state* state)
{
    for (int n = 0; n < operator_max_devices && !state->failed; n++) {
        const device_options* d = &state->settings->devices[n];
        char section[32];
        std::snprintf(section, sizeof section, "device %d", n);
        if (d->soapy_line != 0 && d->rate_line == 0) {
            state->line = d->soapy_line;
            fail(state, section, "soapy",
                 "needs rate = HZ (the device's sample rate) in the same "
                 "section");
        } else if (d->soapy_line == 0 && (d->rate_line != 0 || d->gain_elements_line != 0)) {
            state->line = d->rate_line != 0 ? d->rate_line : d->gain_elements_line;
            fail(state, section, d->rate_line != 0 ? "rate" : "gain_elements",
                 "is for a SoapySDR device: needs soapy = ARGS in the same section");
        } else if (d->soapy_line != 0 && d->line != 0) {
            state->line = d->line;
            fail(state, section, "serial",
                 "is a dongle's; a SoapySDR device is chosen by its soapy arguments "
                 "(serial=... among them)");
        }
    }
}

// What the keys of a mount mean together: an NFM channel is always on the
// channel bank (bank_nfm_width_hz unless a width is given), and a squelch
// level is the factor the squelch's thresholds take (1 without one).
void complete_mounts(operator_file* s)
{
    for (int i = 0; i < s->mount_count; i++) {
        mount_options* m = &s->mounts[i];
        if (m->modulation == modulation_nfm && m->width_hz == 0)
            m->width_hz = bank_nfm_width_hz;
        if (m->squelch_line != 0)
            m->squelch_scale = static_cast<float>(std::pow(10.0, m->squelch_db / 20.0));
    }
}

} // namespace

bool operator_file_read(const char* path, int32_t config_devices, operator_file* settings,
                        char* message)
{
    std::memset(settings, 0, sizeof *settings);
    // Anything but a regular file is refused unread: a pipe would hold
    // start-up until a writer came, a device such as /dev/zero never ends,
    // and a directory (a container's mount of a missing file) is no empty file.
    const char* kind = nullptr;
    int fd = open_regular_file(path, &kind);
    if (kind) {
        std::snprintf(message, operator_message_size, "amcast.ini is %s, not a regular file.\n",
                      kind);
        return false;
    }
    FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!file) {
        if (fd < 0 && errno == ENOENT)
            return true;
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        std::snprintf(message, operator_message_size, "amcast.ini: cannot be read: %s\n",
                      std::strerror(error));
        return false;
    }
    settings->present = true;
    read_state state = {file, 0, config_devices, settings, message, false};
    // The first error is the one told, whether inih or this reader finds it.
    ini_stop_on_first_error = true;
    int result = ini_parse_stream(read_line, &state, on_key, &state);
    std::fclose(file);
    if (result > 0 && !state.failed) {
        state.line = result;
        fail(&state, nullptr, nullptr, "not a [section], a key = value, a comment or blank");
    }
    if (!state.failed)
        check_formats(&state);
    if (!state.failed)
        check_ca_files(&state);
    if (!state.failed)
        check_soapy_devices(&state);
    if (!state.failed)
        complete_mounts(settings);
    return !state.failed;
}

const char* operator_section_title(operator_section section)
{
    for (const section_name& s : section_names)
        if (s.kind == section)
            return s.title;
    return "";
}

const mount_options* operator_mount_options(operator_file* settings, const char* mountpoint)
{
    for (int i = 0; i < settings->mount_count; i++)
        if (!settings->mounts[i].is_mix &&
            std::strcmp(settings->mounts[i].mount, mountpoint) == 0) {
            settings->mounts[i].matched = true;
            return &settings->mounts[i];
        }
    return &mount_defaults;
}

bool operator_check_mounts(const operator_file* settings, char* message)
{
    for (int i = 0; i < settings->mount_count; i++) {
        const mount_options* m = &settings->mounts[i];
        if (m->is_mix && m->channels_line == 0) {
            std::snprintf(message, operator_message_size,
                          "amcast.ini:%d: [mix %s]: needs channels = A, B, ... (the mountpoints "
                          "it carries)\n",
                          m->line, m->mount);
            return false;
        }
        if (!m->is_mix && !m->matched) {
            std::snprintf(message, operator_message_size,
                          "amcast.ini:%d: [mount %s]: config.txt has no channel on this mount\n",
                          settings->mounts[i].line, settings->mounts[i].mount);
            return false;
        }
    }
    return true;
}

namespace {

// The channel of config.txt whose mountpoint is name, and how many have it.
voice_channel* channel_on_mount(const char* name, int32_t* count)
{
    voice_channel* found = nullptr;
    *count = 0;
    for (int32_t d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++)
            if (std::strcmp(device_table[d].channels[c].mountpoint, name) == 0) {
                found = found ? found : &device_table[d].channels[c];
                *count += 1;
            }
    return found;
}

} // namespace

bool operator_mix_members(const mount_options* mix, voice_channel** members, int32_t* count,
                          char* message)
{
    const char* p = mix->channels;
    *count = 0;
#define mix_fail(...)                                                                              \
    do {                                                                                           \
        int used =                                                                                 \
            std::snprintf(message, operator_message_size,                                          \
                          "amcast.ini:%d: [mix %s] channels: ", mix->channels_line, mix->mount);   \
        if (used < 0 || used >= operator_message_size)                                             \
            used = 0;                                                                              \
        std::snprintf(message + used, static_cast<size_t>(operator_message_size - used),           \
                      __VA_ARGS__);                                                                \
        return false;                                                                              \
    } while (0)
    for (;;) {
        const char* end = std::strchr(p, ',');
        const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        char name[operator_text_size];
        trim_copy(p, length, name, sizeof name);
        if (name[0] == '\0')
            mix_fail("an empty name in the list (A, B, ...: config.txt's mountpoints)\n");
        int32_t on_mount = 0;
        voice_channel* channel = channel_on_mount(name, &on_mount);
        if (!channel)
            mix_fail("%s is no mountpoint of config.txt\n", name);
        if (on_mount > 1)
            mix_fail("%s is the mountpoint of %d channels of config.txt; a mix needs one\n", name,
                     on_mount);
        for (int32_t i = 0; i < *count; i++)
            if (members[i] == channel)
                mix_fail("%s is listed twice\n", name);
        if (*count == mix_max_members)
            mix_fail("more than %d channels\n", mix_max_members);
        members[(*count)++] = channel;
        if (!end)
            break;
        p = end + 1;
    }
    if (*count < 2)
        mix_fail("a mix needs at least two channels (one alone has its own mount)\n");
    // The mix goes to its first channel's server, where no mount of
    // config.txt may have its name.
    const voice_channel* first = members[0];
    for (int32_t d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            const voice_channel* other = &device_table[d].channels[c];
            if (std::strcmp(other->mountpoint, mix->mount) == 0 &&
                std::strcmp(other->hostname, first->hostname) == 0 && other->port == first->port)
                mix_fail("the mix goes to %s:%u (its first channel's server), where config.txt "
                         "has a channel on /%s\n",
                         first->hostname, static_cast<unsigned>(first->port), mix->mount);
        }
#undef mix_fail
    return true;
}
