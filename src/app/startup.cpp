// start-up.
#include "app/startup.h"

#include "app/descriptor_budget.h"
#include "app/operator_file.h"
#include "console/status_screen.h"
#include "console/terminal.h"
#include "core/config_reader.h"
#include "core/event_log.h"
#include "core/mix.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "dsp/channel_bank.h"
#include "dsp/fft_wisdom.h"
#include "dsp/vector_path.h"
#include "loop/demod_loop.h"
#include "loop/mix_loop.h"
#include "monitor/status_files.h"
#include "monitor/web_server.h"
#include "stream/channel_stream.h"
#include "stream/reconnect.h"
#include "stream/record_budget.h"
#include "stream/recorder.h"
#include "stream/udp_audio.h"
#include "tuner/device_thread.h"
#include "tuner/soapy_device.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <rtl-sdr.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t startup_line_wait_ms = 250; // for the event lines of a device's opens

// The vector path this processor and its operating system allow, named in
// the processor line; use_avx follows it. Ends start-up on a processor with
// none.
vector_path choose_vector_path()
{
    const cpu_path detected = cpu_detect();
    switch (detected) {
    case cpu_avx2:
    case cpu_avx:
        std::printf("AVX support detected.\n");
        break;
    case cpu_sse3:
        std::printf("SSE3 suport detected.\n");
        break;
    case cpu_neon:
        std::printf("NEON support detected.\n");
        break;
    case cpu_scalar:
        std::printf("No vector support detected, scalar path.\n");
        break;
    default:
        std::printf("Unsupported CPU.\n");
        fatal_exit();
    }
    use_avx = eight_wide(detected) ? 1 : 0;
    return vector_path_of(detected);
}

// A refusal once config.txt is open: prints the message on out, closes the
// file and ends through fatal_exit.
[[noreturn]] __attribute__((format(printf, 3, 4))) void startup_fail(FILE* out, FILE* file,
                                                                     const char* format, ...)
{
    event_log_flush(2000);
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fclose(file);
    fatal_exit();
}

// A refusal of config_reader's, with its message and the hint that may follow it.
[[noreturn]] void config_fail(const config_reader* reader)
{
    startup_fail(stderr, reader->file, "%s%s", reader->message, reader->hint);
}

// A device with a serial in amcast.ini is opened by it: device_index becomes
// the place librtlsdr gives that serial. An absent serial ends start-up with
// the serials that are attached.
void device_choose_by_serial(FILE* file, tuner_device* device, int32_t place, int32_t attached)
{
    if (place >= operator_max_devices || operator_settings.devices[place].serial[0] == '\0')
        return;
    const device_options* o = &operator_settings.devices[place];
    std::snprintf(device->serial, sizeof device->serial, "%s", o->serial);
    device->serial_known.store(1, std::memory_order_release);
    int index = rtlsdr_get_index_by_serial(o->serial);
    if (index >= 0) {
        device->device_index = index;
        return;
    }
    char message[operator_message_size + 1024];
    int used = std::snprintf(message, operator_message_size,
                             "amcast.ini:%d: [device %d] serial: no dongle with serial \"%s\" is "
                             "attached (attached:",
                             o->line, place, o->serial);
    for (int32_t i = 0; i < attached && used < static_cast<int>(sizeof message) - 300; i++) {
        char manufacturer[256] = "", product[256] = "", serial[256] = "";
        rtlsdr_get_device_usb_strings(static_cast<uint32_t>(i), manufacturer, product, serial);
        used += std::snprintf(message + used, sizeof message - static_cast<size_t>(used), " \"%s\"",
                              serial);
    }
    std::snprintf(message + used, sizeof message - static_cast<size_t>(used), ")\n");
    startup_fail(stderr, file, "%s", message);
}

// The serial given for a device must tell its dongle apart: no other device
// of amcast.ini names it, and no other attached dongle has it (factory dongles
// all leave as 00000001).
void devices_check_serials(FILE* file, int32_t attached)
{
    for (int32_t p = 0; p < device_count && p < operator_max_devices; p++) {
        const device_options* o = &operator_settings.devices[p];
        if (o->serial[0] == '\0')
            continue;
        for (int32_t q = 0; q < p; q++)
            if (std::strcmp(operator_settings.devices[q].serial, o->serial) == 0)
                startup_fail(stderr, file,
                             "amcast.ini:%d: [device %d] serial: \"%s\" is the serial of "
                             "[device %d] too; each device needs a dongle of its own\n",
                             o->line, p, o->serial, q);
        int first = -1;
        for (int32_t i = 0; i < attached; i++) {
            char manufacturer[256] = "", product[256] = "", serial[256] = "";
            if (rtlsdr_get_device_usb_strings(static_cast<uint32_t>(i), manufacturer, product,
                                              serial) != 0 ||
                std::strcmp(serial, o->serial) != 0)
                continue;
            if (first >= 0)
                startup_fail(stderr, file,
                             "amcast.ini:%d: [device %d] serial: dongles %d and %d both have "
                             "serial \"%s\"; give each its own (rtl_eeprom -s) or leave the "
                             "serial out\n",
                             o->line, p, first, i, o->serial);
            first = i;
        }
    }
}

// Each device line comes to a dongle of its own.
void device_check_own_dongle(FILE* file, int32_t place)
{
    const tuner_device* device = &device_table[place];
    if (device->soapy)
        return;
    for (int32_t d = 0; d < place; d++)
        if (!device_table[d].soapy && device_table[d].device_index == device->device_index)
            startup_fail(stderr, file,
                         "Device lines %d and %d of config.txt both come to dongle %d; each "
                         "device needs a dongle of its own.\n",
                         d, place, device->device_index);
}

// The device lines of config.txt that amcast.ini makes SoapySDR devices.
int32_t soapy_lines(const operator_file* settings)
{
    int32_t count = 0;
    for (int32_t d = 0; d < device_count && d < operator_max_devices; d++)
        if (settings->devices[d].soapy[0])
            count++;
    return count;
}

// The kernel's limit on in-flight USB buffers, said when the dongles exceed
// it (a SoapySDR device's buffers are its module's own, not counted).
void devices_check_usb_budget(int32_t dongles)
{
    char line[512];
    if (usb_budget_short(dongles, "/sys/module/usbcore/parameters/usbfs_memory_mb", line,
                         sizeof line))
        std::fputs(line, stderr);
}

// The first opens of every channel, one opener per dongle at once: each opens
// its dongle's channels in their order and then starts the dongle's thread,
// so a dongle's calls come as they would one dongle after another, and a
// dongle streams (its worker serves it) while the others still open theirs.
// A dongle whose opener cannot be started is opened on this thread.
std::atomic<int32_t> openers_done{0};
std::atomic<int32_t> thread_not_started{-1}; // a device whose thread did not start

void open_device(tuner_device* device)
{
    for (int c = 0; c < device->channel_count; c++)
        if (mount_streams(device->channels[c].options))
            stream_open(&device->channels[c]);
    // The opens' lines come before the device thread's start-up message, as
    // long as standard error is read (a stuck one holds this opener for this
    // moment only).
    event_log_flush(startup_line_wait_ms);
    if (device->soapy ? !start_detached(soapy_device_thread, device)
                      : !start_detached(device_thread, device)) {
        int32_t none = -1;
        thread_not_started.compare_exchange_strong(none, device->device_index);
    }
    openers_done.fetch_add(1);
}

void open_devices()
{
    for (int32_t d = 0; d < device_count; d++)
        if (!start_detached(open_device, &device_table[d]))
            open_device(&device_table[d]);
    while (openers_done.load() != device_count)
        sleep_ms(10);
}

// Whether a first argument other than --quiet looks like a file (a dot or a
// slash in it) or an option (a leading dash): someone who expects amcast to
// take a file or an option it does not know, and who is told so in one line.
bool argument_looks_meant(const char* argument)
{
    return argument[0] == '-' || std::strchr(argument, '.') || std::strchr(argument, '/');
}

// The quiet option (only the first argument, matched exactly) and the event
// log's thread. Any other first argument changes nothing; one that looks
// like a file or an option is answered with what amcast takes, on standard
// error, before start-up goes on as it would without it.
void read_option(int argc, char** argv)
{
    quiet_mode = (argc > 1 && std::strncmp(argv[1], "--quiet", 10) == 0) ? 1 : 0;
    if (argc > 1 && !quiet_mode && argument_looks_meant(argv[1]))
        std::fprintf(stderr,
                     "amcast: \"%.60s\" is not read: amcast reads config.txt and amcast.ini "
                     "from the current folder and takes only --quiet (amcast --help says more; see "
                     "man amcast)\n",
                     argv[1]);
    if (!event_log_init(terminal_is_error_output())) {
        std::fprintf(stderr, "Cannot start the event log thread.\n");
        fatal_exit();
    }
}

// config.txt, from the working directory, open in *reader. Something that is
// there but is no readable regular file (a directory, a pipe, a file without
// read permission) is named as what it is, and never read: a pipe would hold
// start-up until a writer came.
void open_config(config_reader* reader)
{
    std::printf("Reading config.\n");
    const char* kind = nullptr;
    int fd = open_regular_file("config.txt", &kind);
    if (kind) {
        std::fprintf(stderr, "config.txt is %s, not a regular file.\n", kind);
        fatal_exit();
    }
    if (fd < 0 && errno != ENOENT) {
        std::fprintf(stderr, "config.txt cannot be read: %s.\n", std::strerror(errno));
        fatal_exit();
    }
    if (fd < 0) {
        std::printf("Config config.txt not found.\n"
                    "Starting from 2014-07-05 a new config file format is required.\n");
        std::printf("See the section \"config.txt\" of README.md (installed in "
                    "share/doc/amcast) for the format and an example.\n");
        fatal_exit();
    }
    FILE* file = ::fdopen(fd, "r");
    if (!file) {
        std::fprintf(stderr, "config.txt cannot be read: %s.\n", std::strerror(errno));
        fatal_exit();
    }
    config_reader_init(reader, file);
}

// The device count (config.txt's first token) against the dongles attached,
// then the operator's file and its serials against them. Returns the count of
// dongles attached.
int32_t check_dongles(config_reader* reader)
{
    FILE* file = reader->file;
    if (!config_read_device_count(reader, &device_count) || device_count < 1)
        startup_fail(stdout, file, "Device count is less than 1?\n%s", reader->hint);
    int32_t attached = static_cast<int32_t>(rtlsdr_get_device_count());
    char message[operator_message_size];
    // Too few dongles for the device lines, unless amcast.ini makes some of
    // them SoapySDR devices: only then is it read ahead of its turn, and
    // only when it reads without error.
    int32_t dongle_lines = device_count;
    if (attached < device_count &&
        operator_file_read("amcast.ini", device_count, &operator_settings, message))
        dongle_lines = device_count - soapy_lines(&operator_settings);
    if (attached == 0 && dongle_lines > 0)
        startup_fail(stderr, file, "No supported devices found.\n");
    // The device count may be the file's own mistake: its lines then say so.
    if (attached < dongle_lines && !config_layout_hint(file, reader->hint, sizeof reader->hint))
        reader->hint[0] = '\0';
    if (attached < dongle_lines)
        startup_fail(stderr, file, "Not enough devices... (only %d detected)\n%s", attached,
                     reader->hint);
    std::fprintf(stderr, "%d device(s) found.\n", attached);

    if (!operator_file_read("amcast.ini", device_count, &operator_settings, message))
        startup_fail(stderr, file, "%s", message);
    devices_check_serials(file, attached);
    dongles_at_start = attached;
    devices_check_usb_budget(device_count - soapy_lines(&operator_settings));
    return attached;
}

// A device line's channel count against amcast.ini's [device N] channels,
// and for a device of more than eight channels the block of its records.
void device_check_channels(config_reader* reader, tuner_device* device, int32_t place)
{
    const device_options* o =
        place < operator_max_devices ? &operator_settings.devices[place] : nullptr;
    if (!config_check_device(reader, device, o ? o->channels : 0, o ? o->channels_line : 0))
        config_fail(reader);
    if (device->channel_count > max_channels &&
        !device_channels_allocate(device, device->channel_count))
        startup_fail(stderr, reader->file,
                     "Cannot allocate memory for the %d channels of device %d.\n",
                     device->channel_count, place);
}

// The records of every device and channel, in one block, then every device
// and channel line with its checks: each device on a dongle of its own, each
// channel with its mount's options, its bins -1 when the channel bank serves
// it instead of the FFT channelizer. libshout's one-time initialisation (and
// SIGPIPE ignored, so that a lost server fails a send instead of ending the
// process) comes between.
void read_devices(config_reader* reader, int32_t attached)
{
    FILE* file = reader->file;
    std::printf("Allocating memory\n");
    if (!device_table_allocate(device_count))
        startup_fail(stderr, file, "Cannot allocate memory for %d devices.\n", device_count);
    stream_init();

    std::printf("Starting devices\n");
    for (int32_t d = 0; d < device_count; d++) {
        tuner_device* device = &device_table[d];
        if (!config_read_device(reader, device))
            config_fail(reader);
        if (d < operator_max_devices && operator_settings.devices[d].soapy[0]) {
            device->soapy = &operator_settings.devices[d];
            device->rate_hz = device->soapy->rate_hz;
        }
        if (!device->soapy && device->device_index >= attached)
            startup_fail(stderr, file, "Specified device id %d is >= number of devices %d...\n",
                         device->device_index, attached);
        device_check_channels(reader, device, d);
        device_reset(device);
        device_choose_by_serial(file, device, d, attached);
        device_check_own_dongle(file, d);
        for (int c = 0; c < device->channel_count; c++) {
            voice_channel* channel = &device->channels[c];
            channel_reset(channel);
            if (!config_read_channel(reader, device, c))
                config_fail(reader);
            channel->options = operator_mount_options(&operator_settings, channel->mountpoint);
            if (device->soapy || mount_on_bank(channel->options))
                device->bins[c] = -1;
        }
    }
}

// Every channel of the channel bank keeps its filter inside its dongle's
// band: |offset| + width / 2 + bank_transition_hz at most band_half_width_hz.
// The first that does not ends start-up, naming its mount's width (or its
// modulation, for the width NFM takes without one).
void check_bank_reach(FILE* file)
{
    for (int32_t d = 0; d < device_count; d++) {
        const tuner_device* device = &device_table[d];
        for (int c = 0; c < device->channel_count; c++) {
            const voice_channel* channel = &device->channels[c];
            const mount_options* o = channel->options;
            if (device->bins[c] >= 0)
                continue;
            const int64_t offset =
                static_cast<int64_t>(device->correction) + channel->frequency - device->center_freq;
            const int32_t width = mount_bank_width(o);
            const int64_t reach = (offset < 0 ? -offset : offset) + width / 2 + bank_transition_hz;
            const int32_t half_band = device->rate_hz / 2;
            if (reach <= half_band)
                continue;
            const bool width_given = o->width_line != 0;
            if (!width_given && o->modulation_line == 0)
                startup_fail(stderr, file,
                             "config.txt: the channel at %d Hz on mount %s, %d Hz wide (am "
                             "without a width), reaches %lld Hz from its device's centre "
                             "(device line %d: %d Hz, correction %d Hz); the band ends at %d Hz\n",
                             channel->frequency, channel->mountpoint, width,
                             static_cast<long long>(reach), d, device->center_freq,
                             device->correction, half_band);
            startup_fail(stderr, file,
                         "amcast.ini:%d: [mount %s] %s: the channel at %d Hz, %d Hz wide%s, "
                         "reaches %lld Hz from its %s centre (device line %d of config.txt: "
                         "%d Hz, correction %d Hz); the band ends at %d Hz\n",
                         width_given ? o->width_line : o->modulation_line, o->mount,
                         width_given ? "width" : "modulation", channel->frequency, width,
                         width_given ? "" : " (nfm without a width)", static_cast<long long>(reach),
                         device->soapy ? "device's" : "dongle's", d, device->center_freq,
                         device->correction, half_band);
        }
    }
}

// The [mix NAME] sections, each checked against config.txt's channels
// (operator_mix_members) and made into a mix_stream: its stream record with
// its first channel's server and login and the mix's own mount and options,
// and one feed per member, chained to the member's feeds. Before any stream
// logs in; an error ends start-up with its one line.
void make_mixes(FILE* file)
{
    int32_t count = 0;
    for (int i = 0; i < operator_settings.mount_count; i++)
        count += operator_settings.mounts[i].is_mix ? 1 : 0;
    if (count == 0)
        return;
    if (count > mix_max_mixes)
        startup_fail(stderr, file, "amcast.ini: more than %d [mix NAME] sections\n", mix_max_mixes);
    mix_table = new (std::nothrow) mix_stream[static_cast<size_t>(count)]();
    if (!mix_table)
        startup_fail(stderr, file, "Cannot allocate memory for the mixes.\n");
    char message[operator_message_size];
    for (int i = 0; i < operator_settings.mount_count; i++) {
        const mount_options* o = &operator_settings.mounts[i];
        if (!o->is_mix)
            continue;
        mix_stream* mix = &mix_table[mix_count++];
        voice_channel* members[mix_max_members];
        if (!operator_mix_members(o, members, &mix->member_count, message))
            startup_fail(stderr, file, "%s", message);
        voice_channel* out = &mix->out;
        channel_reset(out);
        std::snprintf(out->hostname, sizeof out->hostname, "%s", members[0]->hostname);
        out->port = members[0]->port;
        std::snprintf(out->username, sizeof out->username, "%s", members[0]->username);
        std::snprintf(out->password, sizeof out->password, "%s", members[0]->password);
        std::snprintf(out->mountpoint, sizeof out->mountpoint, "%s", o->mount);
        out->options = o;
        mix->options = o;
        mix->gain = 1.0f;
        for (int32_t m = 0; m < mix->member_count; m++) {
            mix_feed* feed = new (std::nothrow) mix_feed();
            if (!feed)
                startup_fail(stderr, file, "Cannot allocate memory for the mixes.\n");
            feed->channel = members[m];
            mix_feed** link = &members[m]->feeds;
            while (*link)
                link = &(*link)->next_of_channel;
            *link = feed;
            mix->feeds[m] = feed;
        }
    }
}

// A channel of stream = no, recorded, encodes for its recording with an
// encoder of its own made here, before the workers start.
void make_record_encoders(FILE* file)
{
    if (!recorder_enabled())
        return;
    for (int32_t d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            voice_channel* channel = &device_table[d].channels[c];
            if (!mount_streams(channel->options) && !stream_make_encoder(channel))
                startup_fail(stderr, file,
                             "Cannot make the MP3 encoder that records the channel on /%s.\n",
                             channel->mountpoint);
        }
}

// The file descriptors the configuration holds at once, against libshout's
// ceiling and the open-file limit, raised to its hard limit first
// (descriptor_budget.h): a configuration past either is refused before any
// stream logs in.
void check_descriptors(FILE* file)
{
    const int64_t limit = descriptors_raise_limit();
    descriptor_plan plan = {};
    plan.open_at_count = descriptors_open_now();
    for (int32_t d = 0; d < device_count; d++) {
        if (device_table[d].soapy)
            plan.soapy_devices++;
        else
            plan.dongles++;
        plan.channels += device_table[d].channel_count;
        for (int32_t c = 0; c < device_table[d].channel_count; c++) {
            const mount_options* o = device_table[d].channels[c].options;
            plan.udp_targets += o && o->udp[0] ? 1 : 0;
        }
    }
    plan.channels += mix_count; // a mix holds a connection as a channel does
    for (int32_t x = 0; x < mix_count; x++)
        plan.udp_targets += mix_table[x].options->udp[0] ? 1 : 0;
    plan.recording = operator_settings.record_dir[0] != '\0';
    plan.keep_days = plan.recording && operator_settings.record_keep_days > 0;
    plan.status_files = operator_settings.status_json[0] || operator_settings.status_prometheus[0];
    plan.wisdom = operator_settings.fft_wisdom[0] != '\0';
    plan.web = operator_settings.web_listen[0] != '\0';
    plan.split_both = operator_settings.record_split == split_both;
    plan.transmissions = operator_settings.record_split != split_hour;
    const descriptor_count count = descriptors_needed(&plan);
    char message[512];
    if (!descriptors_fit(&count, limit, message, sizeof message))
        startup_fail(stderr, file, "%s", message);
}

// With [record] dir: once, what keep_days will take for what is recorded
// (every channel, at its mount's bit rate, and every mix at its own)
// against the folder's free space.
void tell_record_budget()
{
    if (!recorder_enabled())
        return;
    int32_t count = mix_count;
    for (int32_t d = 0; d < device_count; d++)
        count += device_table[d].channel_count;
    int32_t* rates = new (std::nothrow) int32_t[static_cast<size_t>(count) + 1];
    if (!rates)
        return;
    int32_t n = 0;
    for (int32_t d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            const mount_options* o = device_table[d].channels[c].options;
            rates[n++] = (o ? o : &mount_defaults)->bitrate_kbps;
        }
    for (int32_t x = 0; x < mix_count; x++)
        rates[n++] = mix_table[x].options->bitrate_kbps;
    char text[1024];
    record_budget_text(rates, n, operator_settings.record_keep_days, operator_settings.record_dir,
                       record_free_bytes(operator_settings.record_dir), text, sizeof text);
    delete[] rates;
    std::fputs(text, stdout);
}

// After the last channel: tokens that follow it are notes, not read (said
// once); the operator's file against the channels (every mount used, the
// channel bank's filters inside their bands), the descriptors it needs and
// the files it names. Any error of either file ends start-up before the first
// stream logs in.
void check_settings(config_reader* reader)
{
    int leftover_line = 0;
    if (config_find_leftover(reader, &leftover_line))
        std::printf("config.txt line %d: the tokens from here on follow the last channel and "
                    "are not read.\n%s",
                    leftover_line, reader->hint);
    char message[operator_message_size];
    if (!operator_check_mounts(&operator_settings, message))
        startup_fail(stderr, reader->file, "%s", message);
    make_mixes(reader->file);
    check_bank_reach(reader->file);
    check_descriptors(reader->file);
    if (!fft_wisdom_check(operator_settings.fft_wisdom, operator_settings.fft_wisdom_line, message,
                          sizeof message) ||
        !recorder_check_mounts(message, sizeof message) ||
        !status_files_init(message, sizeof message) || !recorder_init(message, sizeof message) ||
        !web_init(message, sizeof message) || !udp_open_channels(message, sizeof message))
        startup_fail(stderr, reader->file, "%s", message);
    tell_record_budget();
    make_record_encoders(reader->file);
}

// Each SoapySDR device opened once, its rate checked against the rates it
// offers; its handle kept for its device thread.
void open_soapy_devices(FILE* file)
{
    char message[operator_message_size + 512];
    if (soapy_lines(&operator_settings) > 0)
        soapy_logging_init();
    for (int32_t d = 0; d < device_count; d++)
        if (device_table[d].soapy &&
            !soapy_open_at_startup(&device_table[d], message, sizeof message))
            startup_fail(stderr, file, "%s", message);
}

// config.txt and amcast.ini, read and checked in full, into the records, and
// the SoapySDR devices' rates: nothing is opened before both files are known
// to be right, no stream before every device's rate is.
void read_configuration(config_reader* reader)
{
    open_config(reader);
    const int32_t attached = check_dongles(reader);
    read_devices(reader, attached);
    check_settings(reader);
    open_soapy_devices(reader->file);
}

// The transform's buffers and plan, then the workers, all before the first
// stream opens: a planner that measures for many seconds (a Raspberry Pi
// takes 15 to 30) delays the logins, never a logged-in stream's bytes, which
// Icecast would wait for only its source timeout, and a stream's bytes
// follow its open, whatever the other dongles' opens still take. amcast.ini's
// wisdom file, when named, gives the planner what an earlier start measured;
// the workers' channelizers share the one plan made here, with the kernels
// of path. The workers' rows wait for the status screen's frame.
void start_workers(config_reader* reader, const vector_path* path)
{
    fft_wisdom_file wisdom;
    fft_wisdom_import(&wisdom, operator_settings.fft_wisdom);
    // Said on a terminal only, where someone waits for the next line (the
    // status screen's frame clears it); a journal's start-up lines stay as
    // they are.
    if (terminal_is_error_output() && demod_loop_plans_measure()) {
        if (operator_settings.fft_wisdom[0])
            std::fprintf(stderr,
                         "Measuring the FFT plans (up to 30 s on a Raspberry Pi; kept in %s for "
                         "the next start)\n",
                         operator_settings.fft_wisdom);
        else
            std::fprintf(stderr, "Measuring the FFT plans (up to 30 s on a Raspberry Pi; [fft] "
                                 "wisdom = /var/lib/amcast/fftw.wisdom in amcast.ini keeps them "
                                 "for the next start)\n");
    }
    demod_loop_prepare(demod_worker_count(operator_settings.loop_workers, usable_cores()), path);
    if (!demod_loop_prepare_banks())
        startup_fail(stderr, reader->file, "Cannot make the channel banks' transforms.\n");
    fft_wisdom_export(&wisdom);
    status_rows_hold();
    if (!demod_loop_start())
        startup_fail(stderr, reader->file, "Cannot start the demodulation workers.\n");
    if (mix_wanted() && !start_detached(mix_thread, static_cast<void*>(nullptr)))
        startup_fail(stderr, reader->file, "Cannot start the mix thread.\n");
}

// Every channel's first open and every dongle's thread, which opens and
// tunes its dongle; then config.txt is closed.
void open_streams_and_dongles(config_reader* reader)
{
    open_devices();
    // The mixes' first opens, once every channel's has been made.
    for (int32_t x = 0; x < mix_count; x++)
        stream_open(&mix_table[x].out);
    if (thread_not_started.load() >= 0)
        startup_fail(stderr, reader->file, "Cannot start the thread of device %d.\n",
                     thread_not_started.load());
    std::fclose(reader->file);
}

// Starts one of the receiver's lasting threads, or ends start-up naming it.
void start_or_end(void (*thread)(void*), const char* name)
{
    if (!start_detached(thread, static_cast<void*>(nullptr))) {
        std::fprintf(stderr, "Cannot start the %s.\n", name);
        fatal_exit();
    }
}

// Once every device thread has counted itself started, whatever its dongle
// did: the dongle watchdog, the status screen's frame, the stop signals, the
// reconnection thread, and the status and recording threads and the web
// server when amcast.ini asks for them.
void start_threads()
{
    while (devices_started.load() != device_count)
        sleep_ms(100);
    start_or_end(device_watchdog, "dongle watchdog");
    draw_status_frame();
    arm_stop_signals();
    start_or_end(reconnect_thread, "reconnection thread");
    if (status_files_wanted())
        start_or_end(status_thread, "status thread");
    if (recorder_enabled())
        start_or_end(recorder_thread, "recording thread");
    if (web_wanted() && !web_start()) {
        std::fprintf(stderr, "Cannot start the web server.\n");
        fatal_exit();
    }
}

} // namespace

void fatal_exit()
{
    // The event lines told so far (the first opens) come before the message
    // that ends the run, as long as standard error is read at all.
    event_log_flush(2000);
    std::fflush(stdout);
    std::fflush(stderr);
    terminal_wait_key();
    std::exit(1);
}

void startup_run(int argc, char** argv)
{
    const vector_path path = choose_vector_path();
    read_option(argc, argv);
    config_reader reader;
    read_configuration(&reader);
    start_workers(&reader, &path);
    open_streams_and_dongles(&reader);
    start_threads();
    // The workers serve the devices from here on; this thread only waits for
    // a stop signal.
    for (;;)
        pause();
}
