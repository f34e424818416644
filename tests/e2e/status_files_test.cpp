// status files end to end: the real binary on two simulated dongles (one of
// which is unplugged), a real icecast2, and the JSON and Prometheus files read
// while it runs.
#include "icecast.h"
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// The object of the JSON document that begins at the first `"mount":"NAME"`
// (or another key) given, up to its closing brace (the objects of a channel
// hold no nested object).
std::string object_with(const std::string& json, const std::string& member)
{
    size_t at = json.find(member);
    if (at == std::string::npos)
        return "";
    size_t begin = json.rfind('{', at);
    size_t end = json.find('}', at);
    return json.substr(begin, end - begin + 1);
}

bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(status_files, report_devices_and_channels_as_the_scenario_has_them)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-status");
    auto line = [&](const char* mount, int frequency, bool reachable) {
        return std::string("127.0.0.1 ") + (reachable ? std::to_string(server.port) : "1") + " " +
               mount + " " + std::to_string(frequency) + " source " + server.source_password + "\n";
    };
    write_file(dir + "/config.txt", "2\n0 3 300 120000000 0\n" + line("loud", 120100000, true) +
                                        line("hush", 120300000, true) +
                                        line("odd\"na\\me", 120500000, false) +
                                        "1 1 300 130000000 0\n" + line("gone", 130100000, true));
    // loud sets a squelch level (2.5 dB, far below its carrier's 30); hush does not.
    write_file(dir + "/amcast.ini", "[device 0]\nserial = ALPHA\n"
                                    "[mount loud]\nsquelch = 2.5\n"
                                    "[status]\njson = " +
                                        dir + "/status.json\nprometheus = " + dir +
                                        "/amcast.prom\n");
    // Dongle 1 is unplugged after 2 s of samples.
    child_process amcast = amcast_start(dir,
                                        "dongles 2\ndongle 0\nserial ALPHA\nnoise 0.5\n"
                                        "signal 120100000 30 tone 500 0.5\n"
                                        "dongle 1\nserial BRAVO\nnoise 0.5\nend_after 32\n",
                                        {"--quiet"});
    std::string json, prom;
    bool settled = wait_until(
        [&] {
            json = read_file(dir + "/status.json");
            prom = read_file(dir + "/amcast.prom");
            std::string loud = object_with(json, "\"mount\":\"loud\"");
            return json.find("\"state\":\"lost\"") != std::string::npos &&
                   loud.find("\"squelch\":\"open\"") != std::string::npos &&
                   loud.find("\"stream\":\"up\"") != std::string::npos &&
                   prom.find("amcast_device_streaming{device=\"1\"") != std::string::npos &&
                   has_line(prom, "amcast_device_streaming{device=\"1\",index=\"1\",serial="
                                  "\"BRAVO\"} 0");
        },
        25000);
    std::string err = read_file(amcast.err_path);
    process_stop(&amcast);
    icecast_stop(&server);
    ASSERT_TRUE(settled) << json << prom << err;

    // JSON: the devices in config.txt's order, with their serials (the one of
    // device 1 read from its dongle) and states.
    std::string d0 = object_with(json, "\"place\":0");
    EXPECT_NE(d0.find("\"place\":0,\"index\":0,\"serial\":\"ALPHA\",\"center_freq\":120000000,"
                      "\"state\":\"streaming\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"place\":1,\"index\":1,\"serial\":\"BRAVO\",\"center_freq\":130000000,"
                        "\"state\":\"lost\""),
              std::string::npos)
        << json;

    std::string loud = object_with(json, "\"mount\":\"loud\"");
    EXPECT_NE(loud.find("\"frequency\":120100000"), std::string::npos) << loud;
    EXPECT_NE(loud.find("\"reason\":\"up\""), std::string::npos) << loud;
    EXPECT_EQ(loud.find("\"bytes_sent\":0,"), std::string::npos) << loud;
    EXPECT_NE(loud.find("\"last_change\":\"20"), std::string::npos) << loud;

    std::string hush = object_with(json, "\"mount\":\"hush\"");
    EXPECT_NE(hush.find("\"squelch\":\"closed\",\"stream\":\"up\""), std::string::npos) << hush;
    // The squelch level of the mount that sets one, and of no other.
    EXPECT_NE(loud.find("\"squelch\":\"open\",\"squelch_db\":2.5,\"stream\":\"up\""),
              std::string::npos)
        << loud;
    EXPECT_EQ(json.find("squelch_db"), json.rfind("squelch_db")) << json;

    // The name is escaped; nothing listens on port 1.
    std::string odd = object_with(json, "\"mount\":\"odd\\\"na\\\\me\"");
    EXPECT_NE(odd.find("\"stream\":\"down\",\"reason\":\"connection refused\""), std::string::npos)
        << json;
    EXPECT_NE(odd.find("\"bytes_sent\":0,\"last_change\""), std::string::npos) << json;
    EXPECT_EQ(odd.find("\"reason\":\"up\""), std::string::npos) << json;

    // Prometheus: the same figures, one family after the other.
    EXPECT_TRUE(has_line(prom, "amcast_device_streaming{device=\"0\",index=\"0\",serial="
                               "\"ALPHA\"} 1"))
        << prom;
    EXPECT_TRUE(has_line(prom, "amcast_device_center_frequency_hz{device=\"1\",index=\"1\","
                               "serial=\"BRAVO\"} 130000000"));
    const std::string at_server = "server=\"127.0.0.1:" + std::to_string(server.port) + "\"";
    EXPECT_TRUE(has_line(prom, "amcast_channel_frequency_hz{mount=\"hush\"," + at_server +
                                   ",device=\"0\",channel=\"1\"} 120300000"))
        << prom;
    EXPECT_TRUE(has_line(prom, "amcast_channel_squelch_open{mount=\"hush\"," + at_server +
                                   ",device=\"0\",channel=\"1\"} 0"));
    EXPECT_TRUE(has_line(prom, "amcast_channel_stream_up{mount=\"loud\"," + at_server +
                                   ",device=\"0\",channel=\"0\",reason=\"up\"} 1"));
    EXPECT_NE(prom.find("amcast_channel_stream_up{mount=\"odd\\\"na\\\\me\",server=\"127.0.0.1:1\","
                        "device=\"0\",channel=\"2\",reason=\""),
              std::string::npos)
        << prom;
    EXPECT_TRUE(has_line(prom, "amcast_channel_sent_bytes_total{mount=\"odd\\\"na\\\\me\",server="
                               "\"127.0.0.1:1\",device=\"0\",channel=\"2\"} 0"));
    EXPECT_TRUE(has_line(prom, "# TYPE amcast_channel_sent_bytes_total counter"));
    EXPECT_TRUE(has_line(prom, "# TYPE amcast_channel_squelch_db gauge")) << prom;
    EXPECT_TRUE(has_line(prom, "amcast_channel_squelch_db{mount=\"loud\"," + at_server +
                                   ",device=\"0\",channel=\"0\"} 2.5"))
        << prom;
    EXPECT_EQ(prom.find("amcast_channel_squelch_db{mount=\"hush\""), std::string::npos) << prom;
    EXPECT_EQ(prom.find("amcast_channel_squelch_db{", prom.find("amcast_channel_squelch_db{") + 1),
              std::string::npos)
        << prom;
    EXPECT_EQ(prom.find("amcast_channel_sent_bytes_total{mount=\"loud\"," + at_server +
                        ",device=\"0\",channel=\"0\"} 0\n"),
              std::string::npos);
    // No two series of a family carry the same labels.
    std::istringstream series(prom);
    std::set<std::string> seen;
    for (std::string l; std::getline(series, l);) {
        if (!l.empty() && l[0] != '#') {
            EXPECT_TRUE(seen.insert(l.substr(0, l.rfind(' '))).second) << l;
        }
    }

    // The level and floor of the carrier and of the empty channel: the
    // carrier well above its floor, the empty channel near its own.
    auto number_after = [](const std::string& text, const std::string& key) {
        size_t at = text.find(key);
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
    };
    double loud_level = number_after(loud, "\"level\":");
    double loud_floor = number_after(loud, "\"noise_floor\":");
    EXPECT_GT(loud_level, 3 * loud_floor) << loud;
    double hush_level = number_after(hush, "\"level\":");
    double hush_floor = number_after(hush, "\"noise_floor\":");
    EXPECT_GT(hush_level, 0) << hush;
    EXPECT_LT(hush_level, 3 * hush_floor) << hush;

    // Written through a temporary file beside it (status.json.XXXXXX) and a
    // rename: none is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind("status.json.", 0), 0u) << entry.path();
}

// A reader of the status files (node_exporter, a monitoring script) finds a
// whole file at every moment of a restart: the last run's until the first
// figures of the new one replace it, never an empty or partial one.
TEST(status_files, a_restart_never_leaves_an_empty_or_partial_file)
{
    std::string dir = make_temp_dir("amcast-status");
    write_file(dir + "/config.txt", "1\n0 1 300 120000000 0\n127.0.0.1 1 a 120100000 s p\n");
    write_file(dir + "/amcast.ini",
               "[status]\njson = " + dir + "/status.json\nprometheus = " + dir + "/amcast.prom\n");
    const std::string last_json = "{\"time\":\"2026-12-21T10:00:00Z\",\"devices\":[\n]}\n";
    const std::string last_prom = "amcast_status_time_seconds 1798106400\n";
    write_file(dir + "/status.json", last_json);
    write_file(dir + "/amcast.prom", last_prom);
    child_process amcast = amcast_start(dir, "dongles 1\ndongle 0\nnoise 0.5\n", {"--quiet"});
    int reads = 0, bad = 0;
    std::string json, prom, first_bad;
    bool replaced = wait_until(
        [&] {
            json = read_file(dir + "/status.json");
            prom = read_file(dir + "/amcast.prom");
            reads++;
            bool json_whole = json == last_json || (json.size() > 40 && json.back() == '\n' &&
                                                    json.find("\"mount\":\"a\"") != json.npos);
            bool prom_whole =
                prom == last_prom || prom.find("\namcast_status_time_seconds ") != prom.npos;
            if (!json_whole || !prom_whole) {
                if (bad++ == 0)
                    first_bad = json + "|" + prom;
            }
            return json != last_json && prom != last_prom;
        },
        15000);
    process_stop(&amcast);
    std::printf("%d reads during the restart\n", reads);
    EXPECT_TRUE(replaced) << json << prom;
    EXPECT_EQ(bad, 0) << "first bad read: " << first_bad;
}

TEST(status_files, a_status_file_that_cannot_be_written_ends_start_up_naming_it)
{
    std::string dir = make_temp_dir("amcast-status");
    write_file(dir + "/config.txt", "1\n0 0 0 120000000 0\n");
    write_file(dir + "/amcast.ini", "; status\n[status]\njson = " + dir + "/no/such/dir/s.json\n");
    child_process amcast = amcast_start(dir, "dongles 1\n", {"--quiet"});
    bool ended = process_wait(&amcast, 15000);
    if (!ended)
        process_stop(&amcast);
    EXPECT_TRUE(ended);
    EXPECT_EQ(amcast.status, 1);
    EXPECT_EQ(without_event_lines(read_file(amcast.err_path)),
              "1 device(s) found.\namcast.ini:3: [status] json: " + dir +
                  "/no/such/dir/s.json cannot be written: No such "
                  "file or directory\n");
}

} // namespace
