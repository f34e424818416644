// channel stream: one channel's MP3 encoder and Icecast source connection.
#pragma once

#include <cstdint>

struct voice_channel;

constexpr int mp3_buffer_size = 22000;
extern uint8_t mp3_buffer[mp3_buffer_size];  // main thread only

// Connects the channel to its server and, once logged in, makes its encoder;
// stream is stored last. On failure the channel is left as it was.
void stream_open(voice_channel* channel);

// Encodes output[0..999] and sends it when the channel has a stream; a failed
// send tears the stream down for the reconnection thread to re-open.
void stream_send_block(voice_channel* channel);
