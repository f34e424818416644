// MP3 formats: the catalogue asked of LAME, and the encoder's configuration.
#include "stream/mp3_formats.h"

#include <cstdio>
#include <lame/lame.h>

namespace {

// The MPEG rates (MPEG-2.5, MPEG-2, MPEG-1) and bit rates LAME is asked about.
const int32_t mpeg_samplerates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// One ascending list for all MPEG versions: 320 belongs to MPEG-1 alone and 144 to MPEG-2 and 2.5,
// so each pair with an output rate still has to be tried.
const int32_t mpeg_bitrates[] = {8,  16,  24,  32,  40,  48,  56,  64,  80,
                                 96, 112, 128, 144, 160, 192, 224, 256, 320};

} // namespace

lame_t stream_encoder_new(int32_t samplerate, int32_t bitrate_kbps)
{
    lame_t encoder = lame_init();
    if (!encoder)
        return nullptr;
    lame_set_in_samplerate(encoder, stream_input_samplerate);
    lame_set_VBR(encoder, vbr_off);
    lame_set_brate(encoder, bitrate_kbps);
    lame_set_quality(encoder, 7);
    lame_set_out_samplerate(encoder, samplerate);
    lame_set_num_channels(encoder, 1);
    lame_set_mode(encoder, MONO);
    // LAME works out its final configuration here, so the setters have to come before it. On
    // failure the encoder is closed, as the caller gets no pointer to release.
    if (lame_init_params(encoder) < 0) {
        lame_close(encoder);
        return nullptr;
    }
    return encoder;
}

bool stream_encoder_restart(lame_t encoder, uint8_t* scratch, int size)
{
    // The flush has to come first, while the old stream's samples are still held; if it fails,
    // lame_init_bitstream is not called.
    return lame_encode_flush_nogap(encoder, scratch, size) >= 0 &&
           lame_init_bitstream(encoder) == 0;
}

bool stream_format_supported(int32_t samplerate, int32_t bitrate_kbps)
{
    lame_t encoder = stream_encoder_new(samplerate, bitrate_kbps);
    if (!encoder)
        return false;
    // Both values are read before lame_close frees the encoder.
    bool exact =
        lame_get_out_samplerate(encoder) == samplerate && lame_get_brate(encoder) == bitrate_kbps;
    lame_close(encoder);
    return exact;
}

bool stream_samplerate_supported(int32_t samplerate)
{
    for (int32_t r : mpeg_samplerates)
        if (r == samplerate)
            for (int32_t b : mpeg_bitrates)
                if (stream_format_supported(samplerate, b))
                    return true;
    return false;
}

const char* stream_samplerates_text()
{
    static char text[96];
    int used = 0;
    for (int32_t r : mpeg_samplerates)
        if (stream_samplerate_supported(r))
            used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%s%d",
                                  used ? " " : "", r);
    return text;
}

void stream_bitrates_text(int32_t samplerate, char* text, int size)
{
    int used = 0;
    text[0] = '\0';
    // snprintf returns the length it wanted, so used can pass size when text is full. The test
    // then stops the writing before size - used turns negative and becomes a huge size_t. size
    // must be at least 1.
    for (int32_t b : mpeg_bitrates)
        if (used < size && stream_format_supported(samplerate, b))
            used += std::snprintf(text + used, static_cast<size_t>(size - used), "%s%d",
                                  used ? " " : "", b);
}
