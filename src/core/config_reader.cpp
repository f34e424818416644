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
    if (read_token(reader, token) != token_ok || !parse_int(token, count))
        return false;
    reader->device_total = *count;
    return true;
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
