// status files.
#include "monitor/status_files.h"

#include "core/event_log.h"
#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/os_calls.h"
#include "core/receiver.h"
#include "monitor/text_out.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>

namespace {

// Room per channel and per device in the documents, far above what the
// longest texts (255-character mount names, serials and SoapySDR arguments,
// escaped) take.
constexpr size_t status_channel_bytes = 6144;
constexpr size_t status_device_bytes = 8192;
constexpr int status_period_ms = 1000;

char* status_buffer = nullptr; // the thread's, set aside by status_files_init
// Worked out once in status_files_init from the device, channel and mix counts, so those must be
// settled before it runs. Both documents are built in this one buffer, one after the other.
size_t status_buffer_size = 0;

// A Prometheus label value: backslash, quote and line break escaped.
void put_label_value(text_out* t, const char* text)
{
    for (const char* p = text; *p; p++) {
        if (*p == '\\' || *p == '"') {
            // A mount of a"b comes out as a\"b; without the backslash the quote would end the
            // label value early.
            put_char(t, '\\');
            put_char(t, *p);
        } else if (*p == '\n') {
            // A raw line break would end the sample's line, so the two characters backslash and n
            // stand for it.
            put(t, "\\n");
        } else {
            put_char(t, *p);
        }
    }
}

// The dongle's serial as far as it is known: "" until it has been published.
const char* device_serial(const tuner_device* device)
{
    // The flag is loaded with acquire before serial is touched, so text written ahead of a release
    // store of the flag is seen whole. While the flag is false the serial is not read at all.
    return device->serial_known.load(std::memory_order_acquire) ? device->serial : "";
}

bool device_streams(const tuner_device* device)
{
    // Zero means streaming; whatever else lost holds counts as lost.
    return device->lost.load(std::memory_order_acquire) == 0;
}

bool stream_is_up(const voice_channel* channel)
{
    // The pointer is compared with null and not followed, so asking this takes no part in the
    // hand-over of the stream between its threads.
    return channel->stream.load(std::memory_order_acquire) != nullptr;
}

// "up" while the channel streams, else the reason it is down.
const char* stream_reason(const voice_channel* channel)
{
    if (stream_is_up(channel))
        return "up";
    // The stream is null here. A reason that still says stream_up means that no cause has been
    // recorded for that, so it reads as not open yet rather than as a contradictory "up".
    int32_t reason = channel->down_reason.load(std::memory_order_relaxed);
    return reason == stream_up ? "not open yet" : stream_down_text(reason);
}

void put_json_time(text_out* t, int64_t seconds)
{
    // Zero or less stands for no such time yet and becomes a bare null, not a quoted date in 1970.
    if (seconds <= 0) {
        put(t, "null");
        return;
    }
    char stamp[24];
    event_timestamp(static_cast<std::time_t>(seconds), stamp);
    put_json_string(t, stamp);
}

// Whether the channel's mount sets a squelch level (amcast.ini's squelch),
// which the files then carry.
bool squelch_level_set(const voice_channel* channel)
{
    // The test is on the line the key stood on, not on the level, because 0 dB is a level an
    // operator may set. A channel may have no options at all, hence the null check first.
    return channel->options && channel->options->squelch_line != 0;
}

// A squelch level in decibels as the operator wrote it: -3, 2.5, 10.
void put_decibels(text_out* t, float decibels)
{
    // %g drops trailing zeros, so 2.50 is written as 2.5 and -3.0 as -3.
    put(t, "%g", static_cast<double>(decibels));
}

// The labels that tell a channel's series from every other: mount, server
// (host:port), the device's place and the channel's place in it; one mount
// may stand on several servers, or twice in config.txt.
void put_channel_label_set(text_out* t, const voice_channel* channel, int place)
{
    // The channel's place is its distance from the start of the device's channels, so channel must
    // be an element of device_table[place].channels. A mix's own channel is not one, which is why
    // put_prometheus_mixes writes its labels itself.
    put(t, "mount=\"");
    put_label_value(t, channel->mountpoint);
    put(t, "\",server=\"");
    put_label_value(t, channel->hostname);
    put(t, ":%u\",device=\"%d\",channel=\"%d\"", static_cast<unsigned>(channel->port), place,
        static_cast<int>(channel - device_table[place].channels));
}

void put_channel_labels(text_out* t, const voice_channel* channel, int place)
{
    // The braces are kept apart from the labels so that amcast_channel_stream_up can add its
    // reason inside them.
    put_char(t, '{');
    put_channel_label_set(t, channel, place);
    put_char(t, '}');
}

void put_device_labels(text_out* t, const tuner_device* device, int place)
{
    // Each piece opens a quote that the next piece closes. After the serial, or after the rate of
    // a SoapySDR device, one quote is still open, and the last put closes it with the brace; a
    // label added between them must keep to this.
    put(t, "{device=\"%d\",index=\"%d\",serial=\"", place, device->device_index);
    put_label_value(t, device_serial(device));
    if (device->soapy) {
        put(t, "\",soapy=\"");
        put_label_value(t, device->soapy->soapy);
        put(t, "\",rate=\"%d", device->rate_hz);
    }
    put(t, "\"}");
}

// One Prometheus family: its help and type, then one sample per channel.
template <typename F>
void put_channel_family(text_out* t, const char* name, const char* type, const char* help, F sample)
{
    // The text format wants a family's samples together under one header, so each family makes its
    // own walk over the devices. The sample callback writes the value alone; name, labels and line
    // end come from the loop.
    put(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    for (int d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            const voice_channel* channel = &device_table[d].channels[c];
            put(t, "%s", name);
            put_channel_labels(t, channel, d);
            put_char(t, ' ');
            sample(t, channel);
            put_char(t, '\n');
        }
}

// One file, once a second: told once when it cannot be written (again when
// the reason changes), and once when it can be again. A path that has come to
// name something other than a regular file is left as it is.
void write_status_file(const char* path, const char* text, size_t length, int32_t* told)
{
    // A length of 0 is how status_json and status_prometheus say that the text did not fit. It is
    // treated as a failed write with ENOBUFS, so the file from an earlier round stays instead of
    // being replaced by an empty one.
    int32_t error = length ? write_atomically(path, text, length) : ENOBUFS;
    // Each path needs a told of its own, kept from call to call: a failure that lasts an hour then
    // gives one line, not 3600.
    if (!event_reason_changed(told, error))
        return;
    // This is a second look at the path, made after the write was refused, so the answer may be
    // null and the message has a general phrase for that.
    const char* kind = error == write_not_regular ? file_not_regular(path) : nullptr;
    // Tested ahead of the other errors because write_not_regular is the program's own code, with
    // no strerror text to describe it.
    if (error == write_not_regular)
        event_line("Status file %s is %s, not a regular file: not written (tried again every "
                   "second).",
                   path, kind ? kind : "of another kind");
    else if (error)
        event_line("Status file %s cannot be written: %s.", path, std::strerror(error));
    else
        event_line("Status file %s is written again.", path);
}

} // namespace

// The writing half of a sequence count that status_figures_read checks. The count is raised by a
// load and a store, not by an atomic add, so one thread at a time may publish a given channel. It
// is odd while the figures change and even when they are whole: from 6 it goes to 7, then to 8.
// Wrapping past the largest value keeps that parity.
void status_publish(voice_channel* channel)
{
    uint32_t s = channel->figures_sequence.load(std::memory_order_relaxed);
    channel->figures_sequence.store(s + 1, std::memory_order_relaxed);
    // Keeps the odd count ahead of the figures: a reader that has picked up a new figure then also
    // finds the count changed. Without the fence it could accept a mixture of two blocks.
    std::atomic_thread_fence(std::memory_order_release);
    channel->figures_level.store(channel->signal_level, std::memory_order_relaxed);
    channel->figures_floor.store(channel->noise_floor, std::memory_order_relaxed);
    // The squelch state is taken from the glyph, where '*' stands for open, so a change of that
    // character must be made here too.
    channel->figures_open.store(channel->status_glyph == '*', std::memory_order_relaxed);
    // The release store makes the three figures visible to a reader that sees the new even count.
    channel->figures_sequence.store(s + 2, std::memory_order_release);
}

// The reading half of the sequence count: it copies the figures between two looks at the count and
// keeps the copy if nothing was published meanwhile. It writes nothing shared, so several threads
// may read at once and the worker is not held up.
status_figures status_figures_read(const voice_channel* channel)
{
    status_figures f{};
    for (;;) {
        // Acquire keeps the loads of the figures from moving ahead of this first look at the
        // count.
        uint32_t before = channel->figures_sequence.load(std::memory_order_acquire);
        f.signal_level = channel->figures_level.load(std::memory_order_relaxed);
        f.noise_floor = channel->figures_floor.load(std::memory_order_relaxed);
        f.squelch_open = channel->figures_open.load(std::memory_order_relaxed) != 0;
        // Keeps the loads of the figures ahead of the second look; otherwise a store made between
        // them could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t after = channel->figures_sequence.load(std::memory_order_relaxed);
        // With 6 and 6 the copy is whole. With 7 and 7 the stores were under way the whole time,
        // and with 6 and 8 a block was published in between, so both are read again.
        if (before == after && (before & 1) == 0)
            return f;
        // Gives the processor to the worker if it was interrupted between its stores. There is no
        // limit on the tries, which is bearable because the worker's part is a handful of stores.
        std::this_thread::yield();
    }
}

namespace {

// "mixes": each mix's mount, server, channels (their mounts, in its order),
// stream state and bytes, and how many blocks it made, limited and counted
// silent or slipped for each member.
void put_json_mixes(text_out* t)
{
    // The leading comma continues the document's outer object after "devices", so this must be
    // called there, before the closing brace.
    put(t, ",\"mixes\":[");
    for (int x = 0; x < mix_count; x++) {
        const mix_stream* mix = &mix_table[x];
        const voice_channel* out = &mix->out;
        put(t, "%s\n{\"mount\":", x ? "," : "");
        put_json_string(t, out->mountpoint);
        put(t, ",\"server\":");
        // The eight extra bytes hold the colon, a port such as 65535 and the closing zero. Host
        // and port are joined first so that they are escaped and quoted as one JSON string.
        char server[text_field_size + 8];
        std::snprintf(server, sizeof server, "%s:%u", out->hostname,
                      static_cast<unsigned>(out->port));
        put_json_string(t, server);
        put(t, ",\"channels\":[");
        // This order is shared by the dropped, slipped and silent arrays below: the third number
        // in each belongs to the third mount here. All four loops must keep walking feeds in the
        // same way.
        for (int32_t m = 0; m < mix->member_count; m++) {
            put(t, m ? "," : "");
            put_json_string(t, mix->feeds[m]->channel->mountpoint);
        }
        put(t, "],\"stream\":\"%s\",\"reason\":", stream_is_up(out) ? "up" : "down");
        put_json_string(t, stream_reason(out));
        // The counters from here on are separate relaxed atomics. Each is read whole, but they are
        // not a snapshot, so two of them may differ by a block made in between.
        put(t, ",\"bytes_sent\":%llu,\"last_change\":",
            static_cast<unsigned long long>(out->bytes_sent.load(std::memory_order_relaxed)));
        put_json_time(t, out->state_changed_s.load(std::memory_order_relaxed));
        put(t, ",\"limited_blocks\":%llu,\"dropped\":[",
            static_cast<unsigned long long>(mix->limited_blocks.load(std::memory_order_relaxed)));
        for (int32_t m = 0; m < mix->member_count; m++)
            put(t, "%s%llu", m ? "," : "",
                static_cast<unsigned long long>(
                    mix->feeds[m]->dropped.load(std::memory_order_relaxed)));
        put(t, "],\"slipped\":[");
        for (int32_t m = 0; m < mix->member_count; m++)
            put(t, "%s%llu", m ? "," : "",
                static_cast<unsigned long long>(
                    mix->feeds[m]->slipped.load(std::memory_order_relaxed)));
        put(t, "],\"silent\":[");
        for (int32_t m = 0; m < mix->member_count; m++)
            put(t, "%s%llu", m ? "," : "",
                static_cast<unsigned long long>(
                    mix->feeds[m]->silent_blocks.load(std::memory_order_relaxed)));
        put(t, "]}");
    }
    put(t, "\n]");
}

// The Prometheus series of the mixes: stream up and bytes sent, labelled
// by mount and server.
void put_prometheus_mixes(text_out* t)
{
    put(t, "# HELP amcast_mix_stream_up 1 while the mix's stream is up; reason says why not.\n"
           "# TYPE amcast_mix_stream_up gauge\n");
    // Mount and server are the labels here, since a mix has no place in device_table to give as
    // device and channel.
    for (int x = 0; x < mix_count; x++) {
        const voice_channel* out = &mix_table[x].out;
        put(t, "amcast_mix_stream_up{mount=\"");
        put_label_value(t, out->mountpoint);
        put(t, "\",server=\"");
        put_label_value(t, out->hostname);
        put(t, ":%u\",reason=\"%s\"} %d\n", static_cast<unsigned>(out->port), stream_reason(out),
            stream_is_up(out) ? 1 : 0);
    }
    put(t, "# HELP amcast_mix_sent_bytes_total MP3 bytes the mix's stream took, all opens.\n"
           "# TYPE amcast_mix_sent_bytes_total counter\n");
    // A second pass over the same mixes, not two samples in one loop, because the lines of the two
    // families must not be interleaved.
    for (int x = 0; x < mix_count; x++) {
        const voice_channel* out = &mix_table[x].out;
        put(t, "amcast_mix_sent_bytes_total{mount=\"");
        put_label_value(t, out->mountpoint);
        put(t, "\",server=\"");
        put_label_value(t, out->hostname);
        put(t, ":%u\"} %llu\n", static_cast<unsigned>(out->port),
            static_cast<unsigned long long>(out->bytes_sent.load(std::memory_order_relaxed)));
    }
}

} // namespace

size_t status_json(char* out, size_t size, int64_t now_s)
{
    // None of the puts below is checked. The first piece that does not fit sets full, later ones
    // then do nothing, and the return at the end gives 0 instead of the length of a cut-off
    // document.
    text_out t = {out, size, 0, false};
    put(&t, "{\"time\":");
    put_json_time(&t, now_s);
    put(&t, ",\"devices\":[");
    for (int d = 0; d < device_count; d++) {
        const tuner_device* device = &device_table[d];
        // The comma goes before each device but the first, which leaves none trailing; JSON does
        // not allow one. The line breaks are mere white space that puts each device and channel on
        // a line of its own.
        put(&t, "%s\n{\"place\":%d,\"index\":%d,\"serial\":", d ? "," : "", d,
            device->device_index);
        put_json_string(&t, device_serial(device));
        if (device->soapy) {
            put(&t, ",\"soapy\":");
            put_json_string(&t, device->soapy->soapy);
            put(&t, ",\"rate\":%d", device->rate_hz);
        }
        put(&t, ",\"center_freq\":%d,\"state\":\"%s\",\"channels\":[", device->center_freq,
            device_streams(device) ? "streaming" : "lost");
        for (int c = 0; c < device->channel_count; c++) {
            const voice_channel* channel = &device->channels[c];
            // One reading serves the level, the noise floor and the squelch, so the three agree
            // with each other; a reading per field could mix two blocks.
            status_figures f = status_figures_read(channel);
            put(&t, "%s\n {\"mount\":", c ? "," : "");
            put_json_string(&t, channel->mountpoint);
            put(&t, ",\"frequency\":%d,\"level\":", channel->frequency);
            put_number(&t, f.signal_level);
            put(&t, ",\"noise_floor\":");
            put_number(&t, f.noise_floor);
            put(&t, ",\"squelch\":\"%s\"", f.squelch_open ? "open" : "closed");
            // The key is left out when no level is set, so a reader can tell that from a level of
            // 0.
            if (squelch_level_set(channel)) {
                put(&t, ",\"squelch_db\":");
                put_decibels(&t, channel->options->squelch_db);
            }
            // Asked before the stream is looked at, because a channel that is not meant to stream
            // would otherwise be shown as down, like a failure.
            if (!mount_streams(channel->options))
                put(&t, ",\"stream\":\"off\",\"reason\":\"stream = no\"");
            else {
                put(&t, ",\"stream\":\"%s\",\"reason\":", stream_is_up(channel) ? "up" : "down");
                put_json_string(&t, stream_reason(channel));
            }
            put(&t, ",\"bytes_sent\":%llu,\"last_change\":",
                static_cast<unsigned long long>(
                    channel->bytes_sent.load(std::memory_order_relaxed)));
            put_json_time(&t, channel->state_changed_s.load(std::memory_order_relaxed));
            // The udp record is present just for channels that send raw audio; its null pointer is
            // what keeps the three keys out for the others.
            if (channel->udp) {
                put(&t, ",\"udp\":");
                put_json_string(&t, channel->udp->address);
                put(&t, ",\"udp_sent\":%llu,\"udp_dropped\":%llu",
                    static_cast<unsigned long long>(
                        channel->udp->sent.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(
                        channel->udp->dropped.load(std::memory_order_relaxed)));
            }
            put_char(&t, '}');
        }
        put(&t, "]}");
    }
    put(&t, "\n]");
    if (mix_count > 0)
        put_json_mixes(&t);
    put(&t, "}\n");
    return t.full ? 0 : t.used;
}

size_t status_prometheus(char* out, size_t size, int64_t now_s)
{
    // Works as in status_json: the puts go unchecked and a full buffer shows in the return value.
    text_out t = {out, size, 0, false};
    put(&t, "# HELP amcast_device_streaming 1 while the dongle streams, 0 while it is lost.\n"
            "# TYPE amcast_device_streaming gauge\n");
    // The device families are written out by hand, as put_channel_family walks channels and writes
    // channel labels.
    for (int d = 0; d < device_count; d++) {
        put(&t, "amcast_device_streaming");
        put_device_labels(&t, &device_table[d], d);
        put(&t, " %d\n", device_streams(&device_table[d]) ? 1 : 0);
    }
    put(&t, "# HELP amcast_device_center_frequency_hz Tuner centre frequency.\n"
            "# TYPE amcast_device_center_frequency_hz gauge\n");
    for (int d = 0; d < device_count; d++) {
        put(&t, "amcast_device_center_frequency_hz");
        put_device_labels(&t, &device_table[d], d);
        put(&t, " %d\n", device_table[d].center_freq);
    }
    put_channel_family(&t, "amcast_channel_frequency_hz", "gauge", "Channel frequency.",
                       [](text_out* o, const voice_channel* ch) { put(o, "%d", ch->frequency); });
    // The callbacks capture nothing; each takes what it needs from the channel it is handed,
    // including a fresh reading of the figures.
    put_channel_family(&t, "amcast_channel_signal_level", "gauge",
                       "Signal level, in the FFT's raw units.",
                       [](text_out* o, const voice_channel* ch) {
                           put_number(o, status_figures_read(ch).signal_level);
                       });
    put_channel_family(&t, "amcast_channel_noise_floor", "gauge",
                       "Noise floor, in the FFT's raw units.",
                       [](text_out* o, const voice_channel* ch) {
                           put_number(o, status_figures_read(ch).noise_floor);
                       });
    put_channel_family(&t, "amcast_channel_squelch_open", "gauge", "1 while the squelch is open.",
                       [](text_out* o, const voice_channel* ch) {
                           put(o, "%d", status_figures_read(ch).squelch_open ? 1 : 0);
                       });
    // Looks for at least one channel with a level before the header is written, so that without
    // the setting the whole family is absent, header included.
    bool any_level = false;
    for (int d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++)
            any_level = any_level || squelch_level_set(&device_table[d].channels[c]);
    if (any_level) {
        put(&t, "# HELP amcast_channel_squelch_db Squelch level set in amcast.ini, dB above the "
                "default thresholds.\n"
                "# TYPE amcast_channel_squelch_db gauge\n");
        for (int d = 0; d < device_count; d++)
            for (int c = 0; c < device_table[d].channel_count; c++) {
                const voice_channel* channel = &device_table[d].channels[c];
                // Channels without a level get no sample. This is why put_channel_family, which
                // writes one for each channel, is not used here.
                if (!squelch_level_set(channel))
                    continue;
                put(&t, "amcast_channel_squelch_db");
                put_channel_labels(&t, channel, d);
                put_char(&t, ' ');
                put_decibels(&t, channel->options->squelch_db);
                put_char(&t, '\n');
            }
    }
    put(&t, "# HELP amcast_channel_stream_up 1 while the stream is up; reason says why not.\n"
            "# TYPE amcast_channel_stream_up gauge\n");
    // Written out because of the extra label. As the reason is part of the labels, a change of
    // state starts another series: reason="up" with 1 gives way to, say, reason="not open yet"
    // with 0.
    for (int d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++) {
            const voice_channel* channel = &device_table[d].channels[c];
            put(&t, "amcast_channel_stream_up{");
            put_channel_label_set(&t, channel, d);
            // The reason goes in without escaping, so its texts must hold no quote, backslash or
            // line break.
            put(&t, ",reason=\"%s\"} %d\n", stream_reason(channel), stream_is_up(channel) ? 1 : 0);
        }
    put_channel_family(
        &t, "amcast_channel_sent_bytes_total", "counter",
        "MP3 bytes the stream took, all opens: handed to the connection or waiting for it "
        "(not what the server acknowledged).",
        [](text_out* o, const voice_channel* ch) {
            put(o, "%llu",
                static_cast<unsigned long long>(ch->bytes_sent.load(std::memory_order_relaxed)));
        });
    // The plain number is kept even when it is 0, where the JSON document has null.
    put_channel_family(
        &t, "amcast_channel_last_change_timestamp_seconds", "gauge",
        "UTC time of the stream's last open or loss, 0 before any.",
        [](text_out* o, const voice_channel* ch) {
            put(o, "%lld",
                static_cast<long long>(ch->state_changed_s.load(std::memory_order_relaxed)));
        });
    // The same look ahead as for the squelch level: no channel with UDP, no family.
    bool any_udp = false;
    for (int d = 0; d < device_count; d++)
        for (int c = 0; c < device_table[d].channel_count; c++)
            any_udp = any_udp || device_table[d].channels[c].udp;
    if (any_udp) {
        // The two families differ in name, help and the counter they read, so a small table drives
        // one loop; its dropped flag picks the counter.
        const struct {
            const char* name;
            const char* help;
            bool dropped;
        } udp_families[] = {
            {"amcast_channel_udp_sent_total", "Datagrams of raw audio sent over UDP.", false},
            {"amcast_channel_udp_dropped_total",
             "Datagrams of raw audio not sent over UDP (a full socket buffer, an ICMP error).",
             true},
        };
        for (const auto& family : udp_families) {
            put(&t, "# HELP %s %s\n# TYPE %s counter\n", family.name, family.help, family.name);
            for (int d = 0; d < device_count; d++)
                for (int c = 0; c < device_table[d].channel_count; c++) {
                    const voice_channel* channel = &device_table[d].channels[c];
                    if (!channel->udp)
                        continue;
                    put(&t, "%s", family.name);
                    put_channel_labels(&t, channel, d);
                    put(&t, " %llu\n",
                        static_cast<unsigned long long>(
                            (family.dropped ? channel->udp->dropped : channel->udp->sent)
                                .load(std::memory_order_relaxed)));
                }
        }
    }
    if (mix_count > 0)
        put_prometheus_mixes(&t);
    // The time is the caller's, not read here, so both files of one round carry the same second. A
    // value that stops moving shows that the file is no longer being written.
    put(&t,
        "# HELP amcast_status_time_seconds UTC time this file was written.\n"
        "# TYPE amcast_status_time_seconds gauge\namcast_status_time_seconds %lld\n",
        static_cast<long long>(now_s));
    return t.full ? 0 : t.used;
}

bool status_files_wanted()
{
    // A path whose first character is the closing zero was not configured; the checks in
    // status_files_init and status_thread go by the same test.
    return operator_settings.status_json[0] || operator_settings.status_prometheus[0];
}

bool status_files_init(char* message, size_t message_size)
{
    // With no file asked for, this succeeds without setting aside a buffer, so status_buffer stays
    // null.
    if (!status_files_wanted())
        return true;
    // Key and line go with each path so that the message can point the operator at the setting in
    // amcast.ini.
    const struct {
        const char* key;
        const char* path;
        int line;
    } files[] = {{"json", operator_settings.status_json, operator_settings.status_json_line},
                 {"prometheus", operator_settings.status_prometheus,
                  operator_settings.status_prometheus_line}};
    for (const auto& f : files) {
        if (!f.path[0])
            continue;
        int error = write_atomically_check(f.path);
        // This code is sorted out first, as it is not an errno value; the messages for the rest
        // rely on strerror.
        if (error == write_not_regular) {
            const char* kind = file_not_regular(f.path);
            std::snprintf(message, message_size,
                          "amcast.ini:%d: [status] %s: %s is %s, not a regular file\n", f.line,
                          f.key, f.path, kind ? kind : "of another kind");
            return false;
        }
        if (error) {
            std::snprintf(message, message_size,
                          "amcast.ini:%d: [status] %s: %s cannot be "
                          "written: %s\n",
                          f.line, f.key, f.path, std::strerror(error));
            return false;
        }
    }
    size_t channels = 0;
    for (int d = 0; d < device_count; d++)
        channels += static_cast<size_t>(device_table[d].channel_count);
    // A fixed part, then room per device and per channel, with each mix counted as four channels.
    // Two devices with three channels each and one mix give 4096 + 2 * 8192 + (6 + 4) * 6144 =
    // 81920 bytes. New fields must fit these allowances; if they do not, the documents come back
    // with length 0 and are not written.
    status_buffer_size = 4096 + static_cast<size_t>(device_count) * status_device_bytes +
                         (channels + static_cast<size_t>(mix_count) * 4) * status_channel_bytes;
    // Set aside once at start-up and used again in each round, so a shortage of memory shows here
    // and not hours into a run.
    status_buffer = static_cast<char*>(std::malloc(status_buffer_size));
    if (!status_buffer) {
        std::snprintf(message, message_size, "Cannot allocate memory for the status files.\n");
        return false;
    }
    return true;
}

void status_thread(void*)
{
    // Linux allows a thread name 15 characters besides the closing zero; this one has 13.
    pthread_setname_np(pthread_self(), "amcast-status");
    int32_t told_json = 0, told_prometheus = 0;
    // The pace is kept on the steady clock, so setting the system's time neither stalls nor
    // hurries the rounds; the wall clock serves for the time written in the files.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        int64_t now_s = static_cast<int64_t>(std::time(nullptr));
        if (operator_settings.status_json[0]) {
            // The buffer is shared, so this document must be written to its file before the
            // Prometheus one is built over it.
            size_t n = status_json(status_buffer, status_buffer_size, now_s);
            write_status_file(operator_settings.status_json, status_buffer, n, &told_json);
        }
        if (operator_settings.status_prometheus[0]) {
            size_t n = status_prometheus(status_buffer, status_buffer_size, now_s);
            write_status_file(operator_settings.status_prometheus, status_buffer, n,
                              &told_prometheus);
        }
        // The target moves on from the previous target, not from now, so the time spent writing
        // does not add up: after 40 ms of work the sleep lasts 960 ms. If a round overruns by
        // several seconds, the next ones follow without sleeping until the target is ahead again.
        next += std::chrono::milliseconds(status_period_ms);
        std::this_thread::sleep_until(next);
    }
}
