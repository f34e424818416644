// mp3 decoding for tests: MP3 bytes to PCM through libmpg123, with the format
// of the frames, and the one check of the receiver's stream format.
//
// Decodes a whole byte string at once (a file, or what a listener received;
// a start in mid-frame is skipped up to the first frame). No gapless
// trimming: the samples are exactly what the frames carry, encoder delay
// included. Stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

struct mp3_decoded {
    int frames = 0;               // audio frames decoded
    long rate = 0;                // Hz, of the first frame
    int channels = 0;             // 1 mono, 2 otherwise
    int mpeg_version = 0;         // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
    int layer = 0;                // 1, 2 or 3
    int bitrate_kbps = 0;         // of the first frame
    bool constant_bitrate = true; // every frame had bitrate_kbps, rate and channels
    std::vector<float> samples;   // interleaved, full scale +-1.0
};

// Decodes every complete frame of bytes. frames is 0 when none decoded.
mp3_decoded mp3_decode(const uint8_t* bytes, size_t size);
mp3_decoded mp3_decode(const std::string& bytes);

// Whether what was decoded has the format of every channel's stream: MPEG-2
// Layer III, 16000 Hz, mono, 16 kbit/s, the same in every frame. Names each
// field that differs. Use as EXPECT_TRUE(mp3_has_stream_format(decoded)).
testing::AssertionResult mp3_has_stream_format(const mp3_decoded& decoded);

// Power of one frequency in a run of 16 kHz samples (Goertzel), as the RMS
// amplitude of that component.
double tone_amplitude(const std::vector<float>& pcm, size_t from, size_t count, double hz);

// Listens to every mount ("alpha", without its slash) on 127.0.0.1:port at
// once for ms milliseconds, and decodes what each listener received.
std::map<std::string, mp3_decoded> listen_decoded(int port, const std::vector<std::string>& mounts,
                                                  int ms);
