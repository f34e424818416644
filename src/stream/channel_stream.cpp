// channel stream (filled in with the stream issue).
#include "stream/channel_stream.h"

uint8_t mp3_buffer[mp3_buffer_size];

void stream_open(voice_channel*) {}

void stream_send_block(voice_channel*) {}
