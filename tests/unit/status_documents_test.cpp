// status files' documents: a mount's squelch level and UDP counts, carried by its channels only.
#include "core/mix.h"
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "monitor/status_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The two documents of one device of two channels, channel 0 on mount "a"
// with the given options, channel 1 on mount "b" without any of its own.
struct documents {
    std::string json, prometheus;
};

documents documents_with(const mount_options* a_options, udp_target* a_udp = nullptr)
{
    if (!device_table) {
        EXPECT_TRUE(device_table_allocate(1));
        device_count = 1;
    }
    tuner_device* device = &device_table[0];
    device->channel_count = 2;
    device->center_freq = 120000000;
    const char* mounts[] = {"a", "b"};
    for (int c = 0; c < 2; c++) {
        voice_channel* channel = &device->channels[c];
        channel_reset(channel);
        std::strcpy(channel->mountpoint, mounts[c]);
        std::strcpy(channel->hostname, "h");
        channel->port = 8000;
        channel->frequency = 120100000 + 100000 * c;
        channel->options = c == 0 ? a_options : &mount_defaults;
        channel->udp = c == 0 ? a_udp : nullptr;
        status_publish(channel);
    }
    std::vector<char> out(1 << 16);
    documents d;
    d.json.assign(out.data(), status_json(out.data(), out.size(), 1798106400));
    d.prometheus.assign(out.data(), status_prometheus(out.data(), out.size(), 1798106400));
    return d;
}

std::string without(std::string text, const std::string& part)
{
    const size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part << " in\n" << text;
    if (at != std::string::npos)
        text.erase(at, part.size());
    return text;
}

TEST(status_documents, carry_a_squelch_level_where_a_mount_sets_one_and_are_unchanged_elsewhere)
{
    const documents plain = documents_with(&mount_defaults);
    EXPECT_EQ(plain.json.find("squelch_db"), std::string::npos) << plain.json;
    EXPECT_EQ(plain.prometheus.find("squelch_db"), std::string::npos) << plain.prometheus;
    // A mount section without the key carries nothing either.
    mount_options section = mount_defaults;
    section.in_file = true;
    const documents same = documents_with(&section);
    EXPECT_EQ(same.json, plain.json);
    EXPECT_EQ(same.prometheus, plain.prometheus);

    const struct {
        float level_db;
        const char* shown;
    } cases[] = {{2.5f, "2.5"}, {-3.0f, "-3"}, {10.0f, "10"}, {0.0f, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        mount_options levelled = mount_defaults;
        levelled.squelch_db = c.level_db;
        levelled.squelch_line = 4; // given in amcast.ini, 0 dB too
        const documents d = documents_with(&levelled);
        // JSON: the level in channel a's object, after its squelch state.
        const std::string member = std::string(",\"squelch_db\":") + c.shown;
        EXPECT_NE(d.json.find("{\"mount\":\"a\",\"frequency\":120100000,\"level\":0.5,"
                              "\"noise_floor\":100.0,\"squelch\":\"closed\"" +
                              member + ",\"stream\":\"down\""),
                  std::string::npos)
            << d.json;
        EXPECT_EQ(without(d.json, member), plain.json);
        // Prometheus: a family of its own, with channel a's series only.
        const std::string family =
            "# HELP amcast_channel_squelch_db Squelch level set in amcast.ini, dB above the "
            "default thresholds.\n"
            "# TYPE amcast_channel_squelch_db gauge\n"
            "amcast_channel_squelch_db{mount=\"a\",server=\"h:8000\",device=\"0\",channel=\"0\"} " +
            std::string(c.shown) + "\n";
        EXPECT_EQ(without(d.prometheus, family), plain.prometheus);
    }
}

// A channel that sends its audio over UDP: its address and counts, in its
// own object and in two families of its own; the documents are otherwise
// those without it.
TEST(status_documents, carry_the_udp_counts_of_a_channel_that_sends_and_of_no_other)
{
    const documents plain = documents_with(&mount_defaults);
    udp_target target;
    std::strcpy(target.address, "[::1]:7355");
    target.sent.store(1234);
    target.dropped.store(7);
    const documents d = documents_with(&mount_defaults, &target);
    const std::string member = ",\"udp\":\"[::1]:7355\",\"udp_sent\":1234,\"udp_dropped\":7";
    EXPECT_NE(d.json.find(member + "}"), std::string::npos) << d.json;
    EXPECT_EQ(without(d.json, member), plain.json);
    const std::string labels = "{mount=\"a\",server=\"h:8000\",device=\"0\",channel=\"0\"}";
    const std::string families =
        "# HELP amcast_channel_udp_sent_total Datagrams of raw audio sent over UDP.\n"
        "# TYPE amcast_channel_udp_sent_total counter\n"
        "amcast_channel_udp_sent_total" +
        labels +
        " 1234\n"
        "# HELP amcast_channel_udp_dropped_total Datagrams of raw audio not sent over UDP (a full "
        "socket buffer, an ICMP error).\n"
        "# TYPE amcast_channel_udp_dropped_total counter\n"
        "amcast_channel_udp_dropped_total" +
        labels + " 7\n";
    EXPECT_EQ(without(d.prometheus, families), plain.prometheus);
    documents_with(&mount_defaults); // no channel points at the target past its life
}

} // namespace

namespace {

// A mix of both channels and channel 0 of stream = no: the documents carry
// the mix's entry and series, and the channel's stream as off; without the
// mix the documents are as they were.
TEST(status_documents, carry_a_mix_and_a_channel_without_a_stream_of_its_own)
{
    mount_options no_stream = mount_defaults;
    no_stream.stream = false;
    const documents plain = documents_with(&mount_defaults);
    const documents off = documents_with(&no_stream);
    EXPECT_EQ(without(off.json, ",\"stream\":\"off\",\"reason\":\"stream = no\""),
              without(plain.json, ",\"stream\":\"down\",\"reason\":\"not open yet\""));
    static mix_stream mix;
    static mix_feed feeds[2];
    channel_reset(&mix.out);
    std::strcpy(mix.out.mountpoint, "both");
    std::strcpy(mix.out.hostname, "h");
    mix.out.port = 8000;
    mix.out.bytes_sent.store(1234);
    mix.member_count = 2;
    for (int m = 0; m < 2; m++) {
        feeds[m].channel = &device_table[0].channels[m];
        mix.feeds[m] = &feeds[m];
    }
    feeds[1].slipped.store(3);
    feeds[0].silent_blocks.store(2);
    mix_table = &mix;
    mix_count = 1;
    const documents mixed = documents_with(&mount_defaults);
    mix_table = nullptr;
    mix_count = 0;
    EXPECT_EQ(
        without(mixed.json,
                ",\"mixes\":[\n{\"mount\":\"both\",\"server\":\"h:8000\",\"channels\":["
                "\"a\",\"b\"],\"stream\":\"down\",\"reason\":\"not open yet\",\"bytes_sent\":1234,"
                "\"last_change\":null,\"limited_blocks\":0,\"dropped\":[0,0],\"slipped\":"
                "[0,3],\"silent\":[2,0]}\n]"),
        plain.json);
    EXPECT_EQ(without(mixed.prometheus,
                      "# HELP amcast_mix_stream_up 1 while the mix's stream is up; reason says "
                      "why not.\n# TYPE amcast_mix_stream_up gauge\namcast_mix_stream_up{mount="
                      "\"both\",server=\"h:8000\",reason=\"not open yet\"} 0\n# HELP "
                      "amcast_mix_sent_bytes_total MP3 bytes the mix's stream took, all opens.\n"
                      "# TYPE amcast_mix_sent_bytes_total counter\n"
                      "amcast_mix_sent_bytes_total{mount=\"both\",server=\"h:8000\"} 1234\n"),
              plain.prometheus);
}

} // namespace
