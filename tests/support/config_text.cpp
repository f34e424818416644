// config from text: a whole configuration read from a string the way start-up reads config.txt.
#include "config_text.h"

#include "core/config_reader.h"
#include "core/receiver.h"

#include <cstdio>

config_text config_from_text(const std::string& text, tuner_device* devices, int32_t room,
                             void (*accepted)(const tuner_device* device, int c))
{
    config_text result;
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!file) {
        result.message = "count";
        return result;
    }
    config_reader reader;
    config_reader_init(&reader, file);
    if (!config_read_device_count(&reader, &result.count) || result.count < 1 ||
        result.count > room) {
        result.message = "count";
        result.hint = reader.hint;
        std::fclose(file);
        return result;
    }
    for (int32_t d = 0; d < result.count && result.message.empty(); d++) {
        tuner_device* device = &devices[d];
        if (!config_read_device(&reader, device)) {
            result.message = reader.message;
            break;
        }
        if (device->device_index >= room) {
            result.message = "device index";
            break;
        }
        if (!config_check_device(&reader, device)) {
            result.message = reader.message;
            break;
        }
        for (int c = 0; c < device->channel_count; c++) {
            if (!config_read_channel(&reader, device, c)) {
                result.message = reader.message;
                result.channel_refused = true;
                break;
            }
            if (accepted)
                accepted(device, c);
        }
    }
    if (result.message != "count" && result.message != "device index")
        result.hint = reader.hint;
    std::fclose(file);
    return result;
}
