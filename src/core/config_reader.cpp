// config reader.
#include "core/config_reader.h"

#include "core/receiver.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

enum token_result { token_ok, token_end, token_too_long, token_control };

// A token buffer one larger than the longest text token, so that a token of
// 120 characters or more is seen to be too long instead of being cut.
constexpr int token_buffer_size = text_token_max + 2;

// A byte below 32 that is not whitespace (NUL among them), or DEL.
bool is_control_byte(int ch)
{
    return (ch >= 0 && ch < 32 && !std::isspace(ch)) || ch == 127;
}

// Reads the next whitespace-separated token. A token longer than
// text_token_max is consumed whole and reported as too long; one that holds a
// control byte (which would cut it short or reach the server) is reported as
// such, with the byte and its place in reader->control_byte and
// reader->control_at.
token_result read_token(config_reader* reader, char* token)
{
    int ch;
    const int line_before = reader->token_line;
    const bool first_read = reader->token[0] == '\0'; // nothing read before
    do {
        ch = std::fgetc(reader->file);
        if (ch == '\n')
            reader->line++;
    } while (ch != EOF && std::isspace(ch));
    if (ch == EOF) {
        // Said of the line that held the last token, not of the empty one after it.
        reader->line = reader->token_line;
        return token_end;
    }
    reader->token_line = reader->line;
    int length = 0, count = 0;
    bool too_long = false, control = false;
    while (ch != EOF && !std::isspace(ch)) {
        count++;
        if (!control && is_control_byte(ch)) {
            control = true;
            reader->control_byte = ch;
            reader->control_at = count;
        }
        if (length <= text_token_max)
            token[length++] = static_cast<char>(ch);
        else
            too_long = true;
        ch = std::fgetc(reader->file);
    }
    // The whitespace that ended the token is left for the next read, so that
    // its line break is counted against the right line.
    if (ch != EOF)
        std::ungetc(ch, reader->file);
    token[length] = '\0';
    reader->token_first = first_read || reader->line != line_before;
    std::snprintf(reader->token, sizeof reader->token, "%s", token);
    if (too_long || length > text_token_max)
        return token_too_long;
    return control ? token_control : token_ok;
}

// A whole decimal integer: optional sign, digits, within 32 bits.
bool parse_int(const char* token, int32_t* value)
{
    const char* p = token;
    if (*p == '+' || *p == '-')
        p++;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    for (const char* q = p; *q; q++)
        if (!std::isdigit(static_cast<unsigned char>(*q)))
            return false;
    errno = 0;
    long long v = std::strtoll(token, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// The hint line: "config.txt: " and what follows, ending in a newline.
__attribute__((format(printf, 2, 3))) void hint(config_reader* reader, const char* format, ...)
{
    char what[440];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    std::snprintf(reader->hint, sizeof reader->hint, "config.txt: %s\n", what);
}

// A token that begins with a UTF-8 byte-order mark (a file saved by an editor
// that writes one).
bool has_byte_order_mark(const char* token)
{
    return std::strncmp(token, "\xef\xbb\xbf", 3) == 0;
}

// A number with a decimal point (or comma), such as 118.1 or 49,6: a value
// written in MHz or dB where a field takes Hz or tenths of a dB.
bool parse_decimal(const char* token, double* value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s", token);
    char* comma = std::strchr(text, ',');
    if (comma)
        *comma = '.';
    if (!std::strchr(text, '.') || !(std::isdigit(static_cast<unsigned char>(text[0])) ||
                                     text[0] == '-' || text[0] == '+' || text[0] == '.'))
        return false;
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end && *end == '\0' && std::isfinite(*value);
}

// What a field takes, for a newcomer who wrote something else.
const char* field_unit(const char* field)
{
    static const struct {
        const char* field;
        const char* unit;
    } units[] = {
        {"device index", "the device index is the dongle's place as librtlsdr counts them "
                         "(rtl_test lists them), a whole number from 0"},
        {"channel count", "the channel count is how many channel lines follow the device line, "
                          "a whole number such as 2"},
        {"gain", "the gain is in tenths of a dB, a whole number: 496 for 49.6 dB"},
        {"centre frequency",
         "the centre frequency is in Hz, a whole number: 120000000 for 120 MHz"},
        {"correction", "the correction is in Hz, a whole number: 0 for none"},
        {"port", "the port is the server's TCP port, a whole number 1 to 65535 such as 8000"},
        {"frequency", "the frequency is in Hz, a whole number: 118100000 for 118.1 MHz"},
    };
    for (const auto& u : units)
        if (std::strcmp(u.field, field) == 0)
            return u.unit;
    return nullptr;
}

bool is_frequency_field(const char* field)
{
    return std::strcmp(field, "frequency") == 0 || std::strcmp(field, "centre frequency") == 0 ||
           std::strcmp(field, "correction") == 0;
}

// The hint after a refused field, the first that applies: the token a
// comment's marker or a byte-order mark, a value in MHz or dB, the file's
// lines against their counts, the field's unit. token is null when the
// refusal is not of the token's form (the file ended, a value out of range):
// then only the lines are looked at.
void field_hint(config_reader* reader, const char* field, const char* token)
{
    reader->hint[0] = '\0';
    const int line = reader->token_line;
    double value = 0;
    if (token && (token[0] == '#' || token[0] == ';')) {
        hint(reader,
             "line %d %s \"%c\": config.txt has no comments; see amcast.ini for "
             "settings with comments",
             line, reader->token_first ? "begins with" : "holds", token[0]);
        return;
    }
    if (token && has_byte_order_mark(token)) {
        hint(reader,
             "line %d begins with a UTF-8 byte-order mark (bytes EF BB BF); save "
             "config.txt as plain text without one",
             line);
        return;
    }
    if (token && parse_decimal(token, &value)) {
        if (std::strcmp(field, "gain") == 0) {
            hint(reader, "the gain is in tenths of a dB, a whole number: %.0f for %s dB",
                 value * 10, token);
            return;
        }
        if (is_frequency_field(field) && std::fabs(value) < 100000) {
            hint(reader, "the %s is in Hz, a whole number: %.0f for %s MHz", field, value * 1e6,
                 token);
            return;
        }
    }
    if (config_layout_hint(reader->file, reader->hint, sizeof reader->hint))
        return;
    const char* unit = field_unit(field);
    if (token && unit)
        hint(reader, "line %d: \"%s\": %s", line, token, unit);
}

// Where the reader is, for a message: "line 4, device 1 of 2, channel 3 of 4".
void fail(config_reader* reader, const char* field, const char* format, ...)
{
    char what[320];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    char where[96];
    if (reader->channel > 0)
        std::snprintf(where, sizeof where, "device %d of %d, channel %d of %d", reader->device,
                      reader->device_total, reader->channel, reader->channel_total);
    else
        std::snprintf(where, sizeof where, "device %d of %d", reader->device, reader->device_total);
    std::snprintf(reader->message, sizeof reader->message, "config.txt line %d, %s, %s: %s\n",
                  reader->line, where, field, what);
    reader->hint[0] = '\0';
}

void fail_control(config_reader* reader, const char* field)
{
    fail(reader, field, "character %d is the control byte 0x%02x", reader->control_at,
         reader->control_byte);
}

bool read_int_field(config_reader* reader, const char* field, int32_t* value)
{
    char token[token_buffer_size];
    token_result r = read_token(reader, token);
    if (r == token_end) {
        fail(reader, field, "the file ends before this field");
        field_hint(reader, field, nullptr);
        return false;
    }
    if (r == token_control) {
        fail_control(reader, field);
        return false;
    }
    // Shown in full unless it is too long to be a number anyway.
    if (r == token_too_long || !parse_int(token, value)) {
        fail(reader, field, "\"%.40s%s\" is not a whole number of at most 32 bits", token,
             r == token_too_long ? "..." : "");
        field_hint(reader, field, reader->token);
        return false;
    }
    return true;
}

// show: whether the token may be quoted in a message (never for a secret).
bool read_text_field(config_reader* reader, const char* field, char* value, bool show)
{
    char token[token_buffer_size];
    token_result r = read_token(reader, token);
    if (r == token_end) {
        fail(reader, field, "the file ends before this field");
        field_hint(reader, field, nullptr);
        return false;
    }
    if (r == token_control) {
        fail_control(reader, field);
        return false;
    }
    if (r == token_too_long) {
        if (show)
            fail(reader, field, "\"%.40s...\" is longer than %d characters", token, text_token_max);
        else
            fail(reader, field, "it is longer than %d characters", text_token_max);
        return false;
    }
    std::memcpy(value, token, std::strlen(token) + 1);
    return true;
}

} // namespace

void config_reader_init(config_reader* reader, FILE* file)
{
    std::memset(reader, 0, sizeof *reader);
    reader->file = file;
    reader->line = 1;
    reader->token_line = 1;
}

bool config_read_device_count(config_reader* reader, int32_t* count)
{
    char token[token_buffer_size];
    reader->hint[0] = '\0';
    const token_result r = read_token(reader, token);
    const bool read = r == token_ok && parse_int(token, count);
    if (read)
        reader->device_total = *count;
    if (r == token_end)
        hint(reader, "the file is empty; it begins with the number of device lines that follow, "
                     "1 for one dongle (README.md's section \"config.txt\" has an example)");
    else if (reader->token[0] == '#' || reader->token[0] == ';')
        hint(reader,
             "line %d begins with \"%c\": config.txt has no comments; see amcast.ini for "
             "settings with comments",
             reader->token_line, reader->token[0]);
    else if (has_byte_order_mark(reader->token))
        hint(reader,
             "line %d begins with a UTF-8 byte-order mark (bytes EF BB BF); save "
             "config.txt as plain text without one",
             reader->token_line);
    else if (r == token_control)
        hint(reader,
             "line %d: the first token holds the control byte 0x%02x; config.txt begins with the "
             "number of device lines that follow, such as 1",
             reader->token_line, reader->control_byte);
    else if (!read)
        hint(reader,
             "line %d: \"%s\" is not a number; config.txt begins with the number of "
             "device lines that follow, such as 1",
             reader->token_line, reader->token);
    else if (*count < 1)
        hint(reader,
             "line %d: the device count is %d; it is the number of device lines that "
             "follow, 1 or more",
             reader->token_line, *count);
    return read;
}

bool config_read_device(config_reader* reader, tuner_device* device)
{
    reader->device++;
    reader->channel = 0;
    return read_int_field(reader, "device index", &device->device_index) &&
           read_int_field(reader, "channel count", &device->channel_count) &&
           read_int_field(reader, "gain", &device->gain) &&
           read_int_field(reader, "centre frequency", &device->center_freq) &&
           read_int_field(reader, "correction", &device->correction);
}

bool config_check_device(config_reader* reader, const tuner_device* device, int32_t channels_given,
                         int channels_line)
{
    if (device->device_index < 0) {
        fail(reader, "device index", "%d is negative; dongles are counted from 0",
             device->device_index);
        return false;
    }
    const int32_t count = device->channel_count;
    const int place = reader->device - 1; // the N of amcast.ini's [device N]
    if (channels_given > 0 && count != channels_given) {
        fail(reader, "channel count", "%d, but amcast.ini:%d: [device %d] channels is %d", count,
             channels_line, place, channels_given);
        return false;
    }
    if (channels_given == 0 && count > max_device_channels) {
        fail(reader, "channel count",
             "%d is outside 0 to %d (more than %d with amcast.ini's [device %d] channels)", count,
             max_device_channels, max_channels, place);
        return false;
    }
    if (channels_given == 0 && count > max_channels) {
        fail(reader, "channel count",
             "%d is more than %d; amcast.ini's [device %d] channels = %d allows up to %d", count,
             max_channels, place, count, max_device_channels);
        return false;
    }
    if (count < 0) {
        fail(reader, "channel count", "%d is outside 0 to %d", count, max_channels);
        return false;
    }
    reader->channel_total = device->channel_count;
    return true;
}

bool config_read_channel(config_reader* reader, tuner_device* device, int c)
{
    voice_channel* channel = &device->channels[c];
    reader->channel = c + 1;
    int32_t port = 0;
    if (!read_text_field(reader, "hostname", channel->hostname, true) ||
        !read_int_field(reader, "port", &port))
        return false;
    if (port < 1 || port > 65535) {
        fail(reader, "port", "%d is outside 1 to 65535", port);
        field_hint(reader, "port", nullptr);
        return false;
    }
    channel->port = static_cast<uint16_t>(port);
    if (!read_text_field(reader, "mountpoint", channel->mountpoint, true) ||
        !read_int_field(reader, "frequency", &channel->frequency) ||
        !read_text_field(reader, "username", channel->username, true) ||
        !read_text_field(reader, "password", channel->password, false))
        return false;
    const int32_t half_band = device->rate_hz / 2;
    const int64_t offset =
        static_cast<int64_t>(device->correction) + channel->frequency - device->center_freq;
    if (offset < -half_band || offset > half_band) {
        fail(reader, "frequency",
             "%d Hz lies outside the band this %s samples, %d Hz +- %d Hz "
             "(with a correction of %d Hz)",
             channel->frequency, device->soapy ? "device" : "dongle", device->center_freq,
             half_band, device->correction);
        field_hint(reader, "frequency", nullptr);
        if (reader->hint[0] == '\0' && channel->frequency > -100000 && channel->frequency < 100000)
            hint(reader, "the frequency is in Hz, a whole number: %d000000 for %d MHz",
                 channel->frequency, channel->frequency);
        else if (reader->hint[0] == '\0' && device->center_freq > -100000 &&
                 device->center_freq < 100000)
            hint(reader,
                 "the device line's centre frequency is in Hz, a whole number: "
                 "%d000000 for %d MHz",
                 device->center_freq, device->center_freq);
        return false;
    }
    // A SoapySDR device's channels are all on its channel bank (start-up
    // marks them); start_bin is a dongle's grid.
    if (device->soapy)
        return true;
    device->bins[c] = start_bin(device->center_freq, device->correction, channel->frequency);
    return true;
}

bool config_find_leftover(config_reader* reader, int* line)
{
    char token[token_buffer_size];
    if (read_token(reader, token) == token_end)
        return false;
    *line = reader->token_line;
    reader->hint[0] = '\0';
    config_layout_hint(reader->file, reader->hint, sizeof reader->hint);
    return true;
}

bool channel_in_band(int32_t center_freq, int32_t correction, int32_t frequency)
{
    int64_t offset = static_cast<int64_t>(correction) + frequency - center_freq;
    return offset >= -band_half_width_hz && offset <= band_half_width_hz;
}

int32_t start_bin(int32_t center_freq, int32_t correction, int32_t frequency)
{
    // Formed in 64 bits so that correction + frequency cannot overflow; for an
    // offset inside the band s lies in 1,280,000 .. 3,840,000.
    int32_t s = static_cast<int32_t>(static_cast<int64_t>(correction) + frequency - center_freq +
                                     sample_rate);
    double v = s / 1250.0 - 2.0;
    int32_t b = static_cast<int32_t>(std::ceil(v));
    return b % fft_size;
}

namespace {

// One line of the file as the layout sees it: how many tokens, its second.
struct layout_line {
    int number; // 1-based
    int tokens;
    long second;  // the second token as a number, or -1
    bool numbers; // every token a whole number
    char comment; // '#' or ';' when the line begins with one, else 0
};

// Reads the next line that holds a token. False at the file's end.
bool layout_next(FILE* file, int* line_number, layout_line* out)
{
    for (;;) {
        int ch = std::fgetc(file);
        if (ch == EOF)
            return false;
        (*line_number)++;
        out->number = *line_number;
        out->tokens = 0;
        out->second = -1;
        out->numbers = true;
        out->comment = 0;
        char second[16] = "";
        int second_length = 0;
        bool in_token = false;
        while (ch != EOF && ch != '\n') {
            if (std::isspace(ch)) {
                in_token = false;
            } else {
                if (!in_token && out->tokens == 0 && (ch == '#' || ch == ';'))
                    out->comment = static_cast<char>(ch);
                if (!in_token)
                    out->tokens++;
                if (!std::isdigit(ch) && !(!in_token && (ch == '-' || ch == '+')))
                    out->numbers = false;
                in_token = true;
                if (out->tokens == 2 && second_length < 15)
                    second[second_length++] = static_cast<char>(ch);
            }
            ch = std::fgetc(file);
        }
        second[second_length] = '\0';
        char* end = nullptr;
        if (second_length > 0 && std::isdigit(static_cast<unsigned char>(second[0]))) {
            long value = std::strtol(second, &end, 10);
            if (*end == '\0')
                out->second = value;
        }
        if (out->tokens > 0)
            return true;
        if (ch == EOF)
            return false;
    }
}

const char* plural(long count, const char* one, const char* more)
{
    return count == 1 ? one : more;
}

} // namespace

bool config_layout_hint(FILE* file, char* out, size_t size)
{
    const long kept = std::ftell(file);
    if (kept < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    int line_number = 0;
    layout_line l;
    bool told = false;
    long device_lines = 0, count = -1;
    // The device line being followed, and its channel lines so far.
    layout_line device = {0, 0, -1, true, 0};
    long found = 0;
    int first_channel = 0, last_channel = 0;
    auto close_device = [&]() {
        if (told || device.number == 0 || device.second < 0 || found == device.second)
            return;
        char lines[48] = "";
        if (found == 1)
            std::snprintf(lines, sizeof lines, " (line %d)", first_channel);
        else if (found > 1)
            std::snprintf(lines, sizeof lines, " (lines %d to %d)", first_channel, last_channel);
        std::snprintf(out, size,
                      "config.txt: line %d, device line %ld, gives %ld as its channel count, but "
                      "%ld channel %s %s it%s; make the count match its channel lines\n",
                      device.number, device_lines, device.second, found,
                      plural(found, "line", "lines"), plural(found, "follows", "follow"), lines);
        told = true;
    };
    bool follows = layout_next(file, &line_number, &l) && l.tokens == 1;
    if (follows) {
        char first[16] = "";
        // The count line is one token: read it again as a number.
        std::fseek(file, 0, SEEK_SET);
        if (std::fscanf(file, "%15s", first) == 1) {
            char* end = nullptr;
            count = std::strtol(first, &end, 10);
            if (*end != '\0')
                count = -1;
        }
        std::fseek(file, 0, SEEK_SET);
        line_number = 0;
        layout_next(file, &line_number, &l);
    }
    while (follows && !told && layout_next(file, &line_number, &l)) {
        if (l.comment) {
            std::snprintf(out, size,
                          "config.txt: line %d begins with \"%c\": config.txt has no comments; "
                          "see amcast.ini for settings with comments\n",
                          l.number, l.comment);
            told = true;
        } else if (l.tokens == 5 && l.numbers) {
            close_device();
            device = l;
            device_lines++;
            found = 0;
        } else if (l.tokens == 6 && device.number > 0) {
            if (found == 0)
                first_channel = l.number;
            last_channel = l.number;
            found++;
        } else {
            // A line of another length, after a device line.
            if (device.number > 0)
                std::snprintf(out, size,
                              "config.txt: line %d has %d %s; a device line has 5 numbers "
                              "(index, channel count, gain, centre frequency, correction) and a "
                              "channel line 6 (host, port, mount, frequency, user, password)\n",
                              l.number, l.tokens, plural(l.tokens, "token", "tokens"));
            told = device.number > 0;
            follows = false;
        }
    }
    if (follows && !told) {
        close_device();
        if (!told && count >= 1 && device_lines != count) {
            std::snprintf(out, size,
                          "config.txt: line 1 gives %ld as the device count, but %ld device %s "
                          "%s; make the count match the device lines\n",
                          count, device_lines, plural(device_lines, "line", "lines"),
                          plural(device_lines, "follows", "follow"));
            told = true;
        }
    }
    std::fseek(file, kept, SEEK_SET);
    return told;
}
