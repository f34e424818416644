// config reader: the tokens of config.txt, checked as they are read.
//
// The file is one sequence of whitespace-separated tokens; line breaks are a
// convention only. Every read either fills its field or leaves a message in
// the reader naming the line, the device, the channel and the field; the
// caller prints it and ends. A token that holds a control byte (a NUL among
// them) is refused whole, never cut. Nothing is ever written past a record's
// field; a password is never quoted.
#pragma once

#include <cstdint>
#include <cstdio>

struct tuner_device;
struct voice_channel;

struct config_reader {
    FILE* file;
    int line;       // 1-based line of the next character
    int token_line; // line of the last token read, where a file that ends early ends
    int device;     // 1-based place in the file of the device being read, 0 before
    int device_total;
    int channel; // 1-based place of the channel within its device, 0 on a device line
    int channel_total;
    char message[512]; // set when a read fails
    int control_byte;  // the first control byte of the last token that held one
    int control_at;    // its place in that token, from 1
    // A line for a newcomer after message (or after start-up's own refusal of
    // the device count): what was read and where, the unit the field takes,
    // or the device line whose channel lines do not match its count. Empty
    // when nothing more can be said; ends in a newline otherwise.
    char hint[512];
    char token[48];   // the first 47 characters of the last token read
    bool token_first; // the last token began its line
};

void config_reader_init(config_reader* reader, FILE* file);

// Reads the device count into count and the reader's device_total (named in
// every later message). Returns false for an empty file or a first token that
// is not a whole number (no message: start-up reports a count below 1). Such
// a file, and a count below 1, leave a hint naming what line 1 holds (nothing,
// a byte-order mark, a comment, a word, the count) and what it should:
//   "config.txt: line 1 begins with "#": config.txt has no comments; see
//    amcast.ini for settings with comments"
bool config_read_device_count(config_reader* reader, int32_t* count);

// Reads one device line into device_index, channel_count, gain, center_freq and
// correction. Returns false, with a message, when a token is missing or does
// not convert. The values themselves are checked by config_check_device.
bool config_read_device(config_reader* reader, tuner_device* device);

// Refuses a negative device_index, and a channel_count other than the one
// the device's place was given in amcast.ini ([device N] channels, 9 to 32,
// on line channels_line; the caller passes it in, 0 when it was not given),
// or without one a count outside 0..8. A count of 9 to 32 without the key
// is told with the key that would allow it:
//   "... channel count: 12 is more than 8; amcast.ini's [device 0] channels = 12
//    allows up to 32"
//   "... channel count: 12, but amcast.ini:7: [device 0] channels is 16"
bool config_check_device(config_reader* reader, const tuner_device* device,
                         int32_t channels_given = 0, int channels_line = 0);

// Reads one channel line of the device into the channel and the device's bins
// entry for it. Refuses a token that is missing, does not convert, or is a text
// of more than 119 characters, a port outside 1..65535, and a channel outside
// the device's band.
bool config_read_channel(config_reader* reader, tuner_device* device, int c);

// After the last declared channel: whether the file holds another token, and
// if so the line it is on. Such tokens are never read (a file may carry notes
// at its end). When the file's lines say a count is off (below), the hint
// names the device line.
bool config_find_leftover(config_reader* reader, int* line);

// The file's lines against the counts they give, for a hint: a file written
// one line per device and per channel (a count line, device lines of five
// tokens, each followed by its channel lines of six) whose device line gives
// another channel count than the channel lines after it, whose device count
// is not its device lines', or with a line of another length, gets one line
// that names it:
//   "config.txt: line 2, device line 1, gives 2 as its channel count, but 1
//    channel line follows it (line 3); make the count match its channel lines"
// False (out untouched) for a file that keeps the convention and its counts,
// or does not follow the convention at all. Reads the file from its start and
// puts it back where it was.
bool config_layout_hint(FILE* file, char* out, size_t size);

// The first of the channel's four FFT bins, 0..2047 (taken modulo 2048).
// Requires the corrected offset to lie within +-1,280,000 Hz of the centre.
int32_t start_bin(int32_t center_freq, int32_t correction, int32_t frequency);

// Whether correction + frequency - center_freq lies within +-1,280,000 Hz.
bool channel_in_band(int32_t center_freq, int32_t correction, int32_t frequency);
