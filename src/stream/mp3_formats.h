// MP3 formats: which output rates and bit rates a channel's encoder can have,
// asked of LAME itself, and the one way an encoder is made.
//
// Every stream's encoder takes 8000 Hz mono float input (a channel's
// output[]) and makes constant bit rate MP3, 16000 Hz at 16 kbit/s unless the
// mount's options (amcast.ini's [mount] samplerate and bitrate) say otherwise.
// LAME quietly changes an output rate or bit rate it does not support to one
// it does, so a format is supported only when an encoder configured for it
// reports exactly that rate and bit rate back. The operator's file asks here
// before it accepts a format, so that every open can make its encoder.
//
// stream_encoder_new is called by whichever thread opens a stream; the
// catalogue's questions by start-up's read of the operator's file, on the main
// thread (stream_samplerates_text keeps its text in a static buffer). Each
// question makes and releases encoders of its own; the answers depend only on
// the LAME the process runs with.
#pragma once

#include <cstdint>

struct lame_global_struct; // LAME's lame_global_flags (lame_t is a pointer to it)

constexpr int stream_input_samplerate = 8000;    // Hz of output[], what the encoder takes
constexpr int stream_default_samplerate = 16000; // Hz of the MP3 stream (MPEG-2 Layer III)
constexpr int stream_default_bitrate_kbps = 16;  // constant bit rate

// A configured encoder for 8000 Hz mono float input at the given MP3 format:
// constant bit rate, quality 7. Null when LAME cannot make or configure one.
// The caller owns it and releases it with lame_close.
lame_global_struct* stream_encoder_new(int32_t samplerate, int32_t bitrate_kbps);

// Makes an encoder that has streamed ready for a new stream, as a new one
// would be, without a new allocation (a new encoder costs about 400 kB of the
// heap, which a channel torn down and opened again would take afresh at every
// fault): the samples it holds are encoded and their bytes, up to size, put
// into scratch and dropped (lame_encode_flush_nogap, which also ends the bit
// reservoir, so that the new stream's first frame needs no byte of the old),
// and its frame count starts over (lame_init_bitstream). Its configuration
// stays. False when LAME refuses either; the encoder must then be released.
// size is at least 7200 bytes.
bool stream_encoder_restart(lame_global_struct* encoder, uint8_t* scratch, int size);

// Whether LAME encodes 8000 Hz mono input at exactly this output rate and
// constant bit rate (with any of the MPEG bit rates, for the first).
bool stream_samplerate_supported(int32_t samplerate);
bool stream_format_supported(int32_t samplerate, int32_t bitrate_kbps);
// "8000 11025 ...": the supported output rates, for messages.
const char* stream_samplerates_text();
// The bit rates supported at samplerate, space-separated, into text.
void stream_bitrates_text(int32_t samplerate, char* text, int size);
