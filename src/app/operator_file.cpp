// operator's file.
#include "app/operator_file.h"

#include "stream/mp3_formats.h"
#include "stream/stream_tls.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ini.h>

operator_file operator_settings;

const mount_options mount_defaults = {
    "", 0, false, false, "", "", "", "", -1, stream_default_samplerate, stream_default_bitrate_kbps,
    0,  0, 0,     false, "", 0,
};

namespace {

// inih's own line buffer is 200 bytes; a longer line would be cut and its
// rest read as a line of its own, so the reader refuses a line of more than
// ini_line_chars characters (its line break not counted) instead.
constexpr int ini_line_chars = 197;

enum section_kind {
    section_none,
    section_device,
    section_mount,
    section_status,
    section_record,
    section_fft,
    section_loop,
};

struct section_ref {
    section_kind kind;
    int device;                     // for section_device
    char mount[operator_text_size]; // for section_mount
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

// "device N", "mount NAME", "status", "record", "fft" or "loop"; false for anything else,
// with the message said.
bool parse_section(read_state* state, const char* name, section_ref* ref)
{
    ref->kind = section_none;
    if (std::strcmp(name, "status") == 0) {
        ref->kind = section_status;
        return true;
    }
    if (std::strcmp(name, "record") == 0) {
        ref->kind = section_record;
        return true;
    }
    if (std::strcmp(name, "fft") == 0) {
        ref->kind = section_fft;
        return true;
    }
    if (std::strcmp(name, "loop") == 0) {
        ref->kind = section_loop;
        return true;
    }
    if (std::strncmp(name, "device", 6) == 0 && std::isspace(static_cast<unsigned char>(name[6]))) {
        char number[operator_text_size];
        trim_copy(name + 6, std::strlen(name + 6), number, sizeof number);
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
        ref->kind = section_device;
        ref->device = n;
        return true;
    }
    if (std::strncmp(name, "mount", 5) == 0 && std::isspace(static_cast<unsigned char>(name[5]))) {
        trim_copy(name + 5, std::strlen(name + 5), ref->mount, sizeof ref->mount);
        if (ref->mount[0] == '\0') {
            fail(state, name, nullptr, "a mount section needs the mount's name");
            return false;
        }
        ref->kind = section_mount;
        return true;
    }
    fail(state, name, nullptr, "unknown section (device N, mount NAME, status, record, fft, loop)");
    return false;
}

mount_options* mount_section(read_state* state, const char* mount)
{
    operator_file* s = state->settings;
    for (int i = 0; i < s->mount_count; i++)
        if (std::strcmp(s->mounts[i].mount, mount) == 0)
            return &s->mounts[i];
    if (s->mount_count == operator_max_mounts)
        return nullptr;
    mount_options* m = &s->mounts[s->mount_count++];
    *m = mount_defaults;
    std::snprintf(m->mount, sizeof m->mount, "%s", mount);
    m->line = state->line;
    m->in_file = true;
    return m;
}

// Finds (or makes) the record a section stands for; false with the message.
bool open_section(read_state* state, const char* name)
{
    section_ref ref;
    if (!parse_section(state, name, &ref))
        return false;
    if (ref.kind == section_mount && !mount_section(state, ref.mount)) {
        fail(state, name, nullptr, "more than %d mount sections", operator_max_mounts);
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

int key_index(const char* key, const char* const* keys, int count)
{
    for (int i = 0; i < count; i++)
        if (std::strcmp(key, keys[i]) == 0)
            return i;
    return -1;
}

const char* const device_keys[] = {"serial"};
const char* const mount_keys[] = {"name",       "description", "genre", "url",    "public",
                                  "samplerate", "bitrate",     "tls",   "ca_file"};
constexpr int mount_key_count = sizeof mount_keys / sizeof mount_keys[0];

// yes or no (also 1 or 0) into *value; false with the message.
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
const char* const status_keys[] = {"json", "prometheus"};
const char* const record_keys[] = {"dir", "keep_days"};
const char* const fft_keys[] = {"wisdom"};
const char* const loop_keys[] = {"workers"};

bool set_mount_key(read_state* state, const char* section, mount_options* m, int k, const char* key,
                   const char* value)
{
    int32_t n;
    switch (k) {
    case 0:
        return set_text(state, section, key, value, m->name, true);
    case 1:
        return set_text(state, section, key, value, m->description, true);
    case 2:
        return set_text(state, section, key, value, m->genre, true);
    case 3:
        return set_text(state, section, key, value, m->url, true);
    case 4: {
        bool yes = false;
        if (!set_yes_no(state, section, key, value, &yes))
            return false;
        m->is_public = yes ? 1 : 0;
        return true;
    }
    case 5:
        if (!parse_count(value, &n) || !stream_samplerate_supported(n)) {
            fail(state, section, key, "\"%s\" is not an MP3 sample rate (%s)", value,
                 stream_samplerates_text());
            return false;
        }
        m->samplerate = n;
        m->samplerate_line = state->line;
        return true;
    case 6:
        if (!parse_count(value, &n) || n == 0) {
            fail(state, section, key, "\"%s\" is not a bit rate in kbit/s", value);
            return false;
        }
        m->bitrate_kbps = n;
        m->bitrate_line = state->line;
        return true;
    case 7:
        return set_yes_no(state, section, key, value, &m->tls);
    default: {
        char why[160];
        if (!set_text(state, section, key, value, m->ca_file, false))
            return false;
        if (!stream_tls_ca_file_check(m->ca_file, why, sizeof why)) {
            fail(state, section, key, "%s %s", m->ca_file, why);
            return false;
        }
        m->ca_file_line = state->line;
        return true;
    }
    }
}

// inih's handler: one "key = value" of a section.
int on_key(void* user, const char* section, const char* key, const char* value)
{
    read_state* state = static_cast<read_state*>(user);
    if (state->failed)
        return 1;
    operator_file* s = state->settings;
    if (section[0] == '\0') {
        fail(state, nullptr, nullptr, "%s: a key before the first [section]", key);
        return 0;
    }
    char name[operator_text_size];
    trim_copy(section, std::strlen(section), name, sizeof name);
    section_ref ref;
    if (!parse_section(state, name, &ref))
        return 0;
    int k;
    int32_t n;
    switch (ref.kind) {
    case section_device: {
        device_options* d = &s->devices[ref.device];
        if ((k = key_index(key, device_keys, 1)) < 0)
            break;
        if (!first_time(state, &d->keys_given, k, name, key) ||
            !set_text(state, name, key, value, d->serial, false))
            return 0;
        d->line = state->line;
        return 1;
    }
    case section_mount: {
        mount_options* m = mount_section(state, ref.mount);
        if ((k = key_index(key, mount_keys, mount_key_count)) < 0)
            break;
        if (!first_time(state, &m->keys_given, k, name, key) ||
            !set_mount_key(state, name, m, k, key, value))
            return 0;
        return 1;
    }
    case section_status:
        if ((k = key_index(key, status_keys, 2)) < 0)
            break;
        if (!first_time(state, &s->status_keys_given, k, name, key) ||
            !set_text(state, name, key, value, k == 0 ? s->status_json : s->status_prometheus,
                      false))
            return 0;
        (k == 0 ? s->status_json_line : s->status_prometheus_line) = state->line;
        return 1;
    case section_record:
        if ((k = key_index(key, record_keys, 2)) < 0)
            break;
        if (!first_time(state, &s->record_keys_given, k, name, key))
            return 0;
        if (k == 0) {
            if (!set_text(state, name, key, value, s->record_dir, false))
                return 0;
            s->record_dir_line = state->line;
            return 1;
        }
        if (!parse_count(value, &n) || n < 1 || n > 100000) {
            fail(state, name, key, "\"%s\" is not a number of days from 1", value);
            return 0;
        }
        s->record_keep_days = n;
        return 1;
    case section_fft:
        if ((k = key_index(key, fft_keys, 1)) < 0)
            break;
        if (!first_time(state, &s->fft_keys_given, k, name, key) ||
            !set_text(state, name, key, value, s->fft_wisdom, false))
            return 0;
        s->fft_wisdom_line = state->line;
        return 1;
    case section_loop:
        if ((k = key_index(key, loop_keys, 1)) < 0)
            break;
        if (!first_time(state, &s->loop_keys_given, k, name, key))
            return 0;
        if (!parse_count(value, &n) || n < 1 || n > 1024) {
            fail(state, name, key, "\"%s\" is not a number of workers from 1 to 1024", value);
            return 0;
        }
        s->loop_workers = n;
        return 1;
    case section_none:
        return 0;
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
        std::snprintf(section, sizeof section, "mount %s", m->mount);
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
        std::snprintf(section, sizeof section, "mount %s", m->mount);
        state->line = m->ca_file_line;
        fail(state, section, "ca_file", "needs tls = yes in the same section");
        return false;
    }
    return true;
}

} // namespace

bool operator_file_read(const char* path, int32_t device_count, operator_file* settings,
                        char* message)
{
    std::memset(settings, 0, sizeof *settings);
    FILE* file = std::fopen(path, "r");
    if (!file) {
        if (errno == ENOENT)
            return true;
        std::snprintf(message, operator_message_size, "amcast.ini: cannot be read: %s\n",
                      std::strerror(errno));
        return false;
    }
    settings->present = true;
    read_state state = {file, 0, device_count, settings, message, false};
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
    return !state.failed;
}

const mount_options* operator_mount_options(operator_file* settings, const char* mountpoint)
{
    for (int i = 0; i < settings->mount_count; i++)
        if (std::strcmp(settings->mounts[i].mount, mountpoint) == 0) {
            settings->mounts[i].matched = true;
            return &settings->mounts[i];
        }
    return &mount_defaults;
}

bool operator_check_mounts(const operator_file* settings, char* message)
{
    for (int i = 0; i < settings->mount_count; i++)
        if (!settings->mounts[i].matched) {
            std::snprintf(message, operator_message_size,
                          "amcast.ini:%d: [mount %s]: config.txt has no channel on this mount\n",
                          settings->mounts[i].line, settings->mounts[i].mount);
            return false;
        }
    return true;
}
