// Fuzz target: any bytes as config.txt, read the way start-up reads them.
// Every read must either fill its field or stop with a message, never write
// past a record, and leave every accepted channel with a bin inside the FFT.
#include "core/config_reader.h"
#include "core/receiver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int32_t attached = 4; // dongles the fuzzed machine has
tuner_device devices[attached];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file)
        return 0;
    config_reader reader;
    config_reader_init(&reader, file);
    int32_t count = 0;
    if (config_read_device_count(&reader, &count) && count >= 1 && count <= attached) {
        reader.device_total = count;
        for (int32_t d = 0; d < count; d++) {
            tuner_device* device = &devices[d];
            if (!config_read_device(&reader, device) || device->device_index >= attached ||
                !config_check_device(&reader, device))
                break;
            bool ok = true;
            for (int c = 0; ok && c < device->channel_count; c++) {
                ok = config_read_channel(&reader, device, c);
                if (ok) {
                    const voice_channel& ch = device->channels[c];
                    if (device->bins[c] < 0 || device->bins[c] >= fft_size ||
                        std::strlen(ch.hostname) > text_token_max ||
                        std::strlen(ch.mountpoint) > text_token_max ||
                        std::strlen(ch.username) > text_token_max ||
                        std::strlen(ch.password) > text_token_max)
                        std::abort();
                }
            }
            if (!ok) {
                if (reader.message[0] == '\0' || !std::strchr(reader.message, '\n'))
                    std::abort();
                break;
            }
        }
    }
    std::fclose(file);
    return 0;
}
