// mp3 decoding for tests through libmpg123.
#include "mp3.h"

#include "icecast.h"

#include <cmath>
#include <mpg123.h>
#include <mutex>
#include <thread>

namespace {

int version_number(int version)
{
    switch (version) {
    case MPG123_1_0:
        return 1;
    case MPG123_2_0:
        return 2;
    case MPG123_2_5:
        return 25;
    default:
        return 0;
    }
}

} // namespace

mp3_decoded mp3_decode(const uint8_t* bytes, size_t size)
{
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mpg123_init(); });

    mp3_decoded result;
    int error = 0;
    mpg123_handle* decoder = mpg123_new(nullptr, &error);
    if (!decoder)
        return result;
    mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_param(decoder, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    // 16-bit signed output at whatever rate and channel count the stream has.
    mpg123_format_none(decoder);
    const long* rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; i++)
        mpg123_format(decoder, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

    if (mpg123_open_feed(decoder) != MPG123_OK || mpg123_feed(decoder, bytes, size) != MPG123_OK) {
        mpg123_delete(decoder);
        return result;
    }
    for (;;) {
        off_t frame_number = 0;
        unsigned char* audio = nullptr;
        size_t audio_bytes = 0;
        int r = mpg123_decode_frame(decoder, &frame_number, &audio, &audio_bytes);
        if (r == MPG123_NEW_FORMAT)
            continue;
        if (r != MPG123_OK)
            break; // MPG123_NEED_MORE at the end of the bytes, or an error
        mpg123_frameinfo2 info{};
        mpg123_info2(decoder, &info);
        if (result.frames == 0) {
            result.rate = info.rate;
            result.channels = info.mode == MPG123_M_MONO ? 1 : 2;
            result.mpeg_version = version_number(info.version);
            result.layer = info.layer;
            result.bitrate_kbps = info.bitrate;
        } else if (info.bitrate != result.bitrate_kbps || info.rate != result.rate ||
                   (info.mode == MPG123_M_MONO ? 1 : 2) != result.channels) {
            result.constant_bitrate = false;
        }
        result.frames++;
        const int16_t* pcm = reinterpret_cast<const int16_t*>(audio);
        for (size_t i = 0; i < audio_bytes / sizeof(int16_t); i++)
            result.samples.push_back(pcm[i] / 32768.0f);
    }
    mpg123_delete(decoder);
    return result;
}

mp3_decoded mp3_decode(const std::string& bytes)
{
    return mp3_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

testing::AssertionResult mp3_has_stream_format(const mp3_decoded& decoded)
{
    std::string wrong;
    if (decoded.mpeg_version != 2)
        wrong += " MPEG version " + std::to_string(decoded.mpeg_version) + " (not 2);";
    if (decoded.layer != 3)
        wrong += " layer " + std::to_string(decoded.layer) + " (not 3);";
    if (decoded.rate != 16000)
        wrong += " rate " + std::to_string(decoded.rate) + " Hz (not 16000);";
    if (decoded.channels != 1)
        wrong += " " + std::to_string(decoded.channels) + " channels (not 1);";
    if (decoded.bitrate_kbps != 16)
        wrong += " bit rate " + std::to_string(decoded.bitrate_kbps) + " kbit/s (not 16);";
    if (!decoded.constant_bitrate)
        wrong += " frames of differing format;";
    if (wrong.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not the stream format:" << wrong;
}

double tone_amplitude(const std::vector<float>& pcm, size_t from, size_t count, double hz)
{
    const double w = 2.0 * M_PI * hz / 16000.0, k = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count && i < pcm.size(); i++) {
        double s0 = pcm[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return std::sqrt(2.0 * power) / static_cast<double>(count);
}

std::map<std::string, mp3_decoded> listen_decoded(int port, const std::vector<std::string>& mounts,
                                                  int ms)
{
    std::map<std::string, std::string> bytes;
    for (const auto& m : mounts)
        bytes[m];
    std::vector<std::thread> listeners;
    for (auto& [mount, out] : bytes)
        listeners.emplace_back(
            [port, ms, &out, m = mount] { out = icecast_listen(port, "/" + m, ms); });
    for (auto& t : listeners)
        t.join();
    std::map<std::string, mp3_decoded> decoded;
    for (auto& [mount, b] : bytes)
        decoded[mount] = mp3_decode(b);
    return decoded;
}
