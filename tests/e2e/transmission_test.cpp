// transmissions and raw audio end to end: the real binary on the simulated
// dongle keeps a file per squelch opening with its index line, timed by the
// keying; sends every block as a datagram that is the channel's audio; and
// neither an unreachable UDP port nor a full disk holds the stream.
#include "icecast.h"
#include "json_line.h"
#include "mp3.h"
#include "process.h"
#include "source_sink.h"
#include "udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int64_t wall_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The wall time at which the simulated dongle's read began (its samples are
// paced from there), found by looking at its call record every few
// milliseconds: -1 when it did not begin within 20 s.
int64_t read_began_ms(const std::string& dir)
{
    const int64_t give_up = wall_ms() + 20000;
    while (wall_ms() < give_up) {
        if (read_file(dir + "/calls.txt").find("rtlsdr_read_async dongle=0") != std::string::npos)
            return wall_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return -1;
}

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2)
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string today_folder(const std::string& rec, const std::string& mount)
{
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    return rec + "/" + mount + "/" + day;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    return lines;
}

// Where decoded 16 kHz audio is louder than 5 % of full scale, first to
// last, in 10 ms pieces (seconds from its start); 0 to 0 when nowhere.
struct tone_span {
    double from_s = 0, to_s = 0;
};
tone_span tone_span_of(const std::vector<float>& pcm)
{
    tone_span span;
    bool found = false;
    for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
        float most = 0;
        for (size_t i = at; i < at + 160; i++)
            most = std::fabs(pcm[i]) > most ? std::fabs(pcm[i]) : most;
        if (most < 0.05f)
            continue;
        if (!found)
            span.from_s = static_cast<double>(at) / 16000.0;
        found = true;
        span.to_s = static_cast<double>(at + 160) / 16000.0;
    }
    return span;
}

// The keying of the scenario's channels: on for on_s, off for off_s, first on
// at delay_s of the dongle's samples.
struct keying {
    const char* mount;
    int frequency;
    double on_s, off_s, delay_s;
};
const keying alpha_keys = {"alpha", 120100000, 1.5, 1.0, 1.0};
const keying bravo_keys = {"bravo", 120300000, 0.3, 1.2, 1.0};     // each too short to keep
const keying charlie_keys = {"charlie", 120500000, 0.9, 0.1, 1.0}; // gaps of 100 ms: one

std::string signal_line(const keying& k)
{
    char line[160];
    std::snprintf(line, sizeof line, "signal %d 20 tone 600 0.6 key %g %g %g\n", k.frequency,
                  k.on_s, k.off_s, k.delay_s);
    return line;
}

TEST(transmissions, each_keying_is_a_file_of_whole_frames_indexed_within_a_fifth_of_a_second)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    std::string dir = make_temp_dir("amcast-transmission");
    std::string rec = dir + "/rec";
    std::string config = "1\n0 3 300 120000000 0\n";
    for (const keying* k : {&alpha_keys, &bravo_keys, &charlie_keys})
        config += "127.0.0.1 " + std::to_string(server.port) + " " + k->mount + " " +
                  std::to_string(k->frequency) + " source " + server.source_password + "\n";
    write_file(dir + "/config.txt", config);
    write_file(dir + "/amcast.ini", "[record]\ndir = " + rec + "\nsplit = transmission\n");
    child_process amcast =
        amcast_start(dir,
                     "dongles 1\ndongle 0\nnoise 0.5\n" + signal_line(alpha_keys) +
                         signal_line(bravo_keys) + signal_line(charlie_keys),
                     {"--quiet"});
    const int64_t began_ms = read_began_ms(dir);
    ASSERT_GE(began_ms, 0) << read_file(amcast.err_path);
    // Four of alpha's transmissions end by 11 s; the writer takes them within 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(began_ms + 11500 - wall_ms()));
    std::string err = read_file(amcast.err_path);
    process_stop(&amcast);
    icecast_stop(&server);
    EXPECT_EQ(without_event_lines(err), "1 device(s) found.\n");

    std::string alpha = today_folder(rec, "alpha");
    std::vector<std::string> index = lines_of(read_file(alpha + "/index.jsonl"));
    ASSERT_GE(index.size(), 4u) << read_file(alpha + "/index.jsonl") << err;
    const double period_s = alpha_keys.on_s + alpha_keys.off_s;
    for (size_t n = 0; n < index.size(); n++) {
        const std::string& line = index[n];
        SCOPED_TRACE(line);
        const int64_t start = utc_ms(json_field(line, "start"));
        const int64_t end = utc_ms(json_field(line, "end"));
        const int64_t keyed_ms =
            began_ms + static_cast<int64_t>((alpha_keys.delay_s + period_s * n) * 1000);
        EXPECT_NEAR(static_cast<double>(start - keyed_ms), 0.0, 200.0);
        EXPECT_NEAR(static_cast<double>(end - keyed_ms - alpha_keys.on_s * 1000), 0.0, 200.0);
        EXPECT_NEAR(std::stod(json_field(line, "seconds")) * 1000, static_cast<double>(end - start),
                    1.0);
        EXPECT_EQ(json_field(line, "mount"), "alpha");
        EXPECT_EQ(json_field(line, "frequency"), "120100000");
        EXPECT_GT(std::stod(json_field(line, "peak_level")), 10.0);
        // The file named by the start's second holds whole frames of the
        // stream's format, the transmission's tone from (about) its opening
        // to its close.
        std::time_t start_s = static_cast<std::time_t>(start / 1000);
        std::tm utc;
        gmtime_r(&start_s, &utc);
        char name[64];
        std::snprintf(name, sizeof name, "%02d%02d%02d-120100000.mp3", utc.tm_hour, utc.tm_min,
                      utc.tm_sec);
        EXPECT_EQ(json_field(line, "file"), name);
        std::string bytes = read_file(alpha + "/" + name);
        mp3_decoded d = mp3_decode(bytes);
        EXPECT_TRUE(mp3_has_stream_format(d));
        EXPECT_EQ(bytes.size() % 72, 0u) << "72-byte frames";
        EXPECT_EQ(static_cast<size_t>(d.frames), bytes.size() / 72);
        // The whole keying is in it, silence either side: LAME's delay is
        // not let cut either end.
        const tone_span tone = tone_span_of(d.samples);
        EXPECT_GT(tone.from_s, 0.1) << "silence before the opening";
        EXPECT_GT(static_cast<double>(d.samples.size()) / 16000.0 - tone.to_s, 0.15)
            << "silence after the close";
        EXPECT_NEAR(tone.to_s - tone.from_s, alpha_keys.on_s, 0.1);
        EXPECT_GT(tone_amplitude(d.samples, d.samples.size() / 4, d.samples.size() / 2, 600.0),
                  0.05);
    }
    // Nothing else: no hourly file, no partial file left of a finished one.
    for (const std::string& file : names_in(alpha))
        EXPECT_TRUE(file == "index.jsonl" ||
                    (file.size() == 20 && file.substr(6) == "-120100000.mp3") ||
                    file.find(".part") != std::string::npos)
            << file;
    // bravo's are all shorter than half a second: none kept.
    for (const std::string& file : names_in(today_folder(rec, "bravo")))
        EXPECT_NE(file.substr(file.size() - 4), ".mp3") << file;
    EXPECT_EQ(read_file(today_folder(rec, "bravo") + "/index.jsonl"), "");
    // charlie's gaps of 100 ms never split it: one transmission, still under
    // way when the receiver stopped, so its partial file alone.
    std::vector<std::string> charlie = names_in(today_folder(rec, "charlie"));
    ASSERT_EQ(charlie.size(), 1u);
    EXPECT_EQ(charlie[0].substr(charlie[0].size() - 5), ".part");
    EXPECT_GT(read_file(today_folder(rec, "charlie") + "/" + charlie[0]).size(), 72u * 250);

    // The next run keeps the partial file under its name, without an index line.
    child_process again = amcast_start(dir, "dongles 1\ndongle 0\nnoise 0.5\n", {"--quiet"});
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<std::string> now = names_in(today_folder(rec, "charlie"));
            return now.size() == 1 && now[0] == charlie[0].substr(1, charlie[0].size() - 6);
        },
        10000));
    err = read_file(again.err_path);
    process_stop(&again);
    EXPECT_TRUE(has_event(err, "transmission file(s) an earlier run left unfinished")) << err;
}

// The normalised correlation of a and b[lag ..], over a's length.
double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t lag)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i + lag < b.size(); i++) {
        ab += static_cast<double>(a[i]) * b[i + lag];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i + lag]) * b[i + lag];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

TEST(udp_audio, every_block_is_a_datagram_of_the_channels_audio_as_the_mp3_carries_it)
{
    icecast_server server;
    ASSERT_TRUE(icecast_start(&server));
    udp_listener listener;
    ASSERT_TRUE(udp_listen(&listener));
    std::string dir = make_temp_dir("amcast-udp");
    std::string rec = dir + "/rec";
    write_file(dir + "/config.txt", "1\n0 1 300 120000000 0\n127.0.0.1 " +
                                        std::to_string(server.port) + " alpha 120100000 source " +
                                        server.source_password + "\n");
    write_file(dir + "/amcast.ini",
               "[mount alpha]\nudp = 127.0.0.1:" + std::to_string(listener.port) +
                   "\n[record]\ndir = " + rec + "\n[status]\njson = " + dir + "/status.json\n");
    // A keyed tone: the keying makes the one lag at which the two agree.
    child_process amcast = amcast_start(
        dir, "dongles 1\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6 key 0.7 0.4 0.5\n",
        {"--quiet"});
    std::vector<std::string> datagrams = udp_receive(&listener, 6000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string status = read_file(dir + "/status.json");
    std::string err = read_file(amcast.err_path);
    process_stop(&amcast);
    icecast_stop(&server);
    EXPECT_EQ(without_event_lines(err), "1 device(s) found.\n");

    // Eight a second of 1000 samples, nothing else in them.
    ASSERT_GT(datagrams.size(), 30u) << err;
    std::vector<float> sent;
    for (const std::string& d : datagrams) {
        ASSERT_EQ(d.size(), 2000u);
        for (size_t i = 0; i < d.size(); i += 2) {
            const auto lo = static_cast<uint8_t>(d[i]), hi = static_cast<uint8_t>(d[i + 1]);
            sent.push_back(static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32767.0f);
        }
    }
    // The recording (what the stream sent) decoded, every other sample: 8 kHz
    // as the datagrams. The datagrams began with the first block, the
    // recording with the stream's: the datagrams' last 4 s lie in it, a few
    // hundred samples later (the encoder's delay).
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char hour[32];
    std::strftime(hour, sizeof hour, "/%Y-%m-%d/%H.mp3", &utc);
    mp3_decoded d = mp3_decode(read_file(rec + "/alpha" + hour));
    ASSERT_GT(d.samples.size(), 16000u * 4);
    std::vector<float> heard;
    for (size_t i = 0; i < d.samples.size(); i += 2)
        heard.push_back(d.samples[i]);
    const std::vector<float> last(sent.end() - 8000 * 4, sent.end());
    double best = 0;
    size_t best_lag = 0;
    for (size_t lag = 0; lag + last.size() <= heard.size(); lag++) {
        double c = correlation(last, heard, lag);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    EXPECT_GT(best, 0.9) << "at " << best_lag << " of " << heard.size();
    // The status file counts what went out, nothing dropped.
    EXPECT_NE(status.find("\"udp\":\"127.0.0.1:" + std::to_string(listener.port) + "\""),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\"udp_dropped\":0}"), std::string::npos) << status;
}

TEST(udp_audio, an_unreachable_port_and_a_full_disk_hold_no_byte_of_the_stream)
{
    std::string dir = make_temp_dir("amcast-udp-full");
    std::string rec = dir + "/rec";
    mkdir(rec.c_str(), 0755);
    // Three pages: a few transmissions of one 16 kbit/s mount.
    if (mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=12k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    // A port nothing listens on: every datagram comes back as an ICMP error.
    udp_listener closed;
    ASSERT_TRUE(udp_listen(&closed));
    const int port = closed.port;
    close(closed.fd);
    closed.fd = -1;
    source_sink sink;
    ASSERT_TRUE(sink_start(&sink));
    write_file(dir + "/config.txt", "1\n0 1 300 120000000 0\n127.0.0.1 " +
                                        std::to_string(sink.port) + " alpha 120100000 source pw\n");
    write_file(dir + "/amcast.ini",
               "[mount alpha]\nudp = 127.0.0.1:" + std::to_string(port) + "\n[record]\ndir = " +
                   rec + "\nsplit = transmission\n[status]\njson = " + dir + "/status.json\n");
    child_process amcast = amcast_start(
        dir, "dongles 1\ndongle 0\nnoise 0.5\nsignal 120100000 20 tone 600 0.6 key 1 0.5 0.5\n",
        {"--quiet"});
    // 24 kB at 2 kB/s: twice what the disk holds.
    bool sent = wait_until([&] { return sink_body_size(&sink) >= 24000; }, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string err = read_file(amcast.err_path);
    std::string status = read_file(dir + "/status.json");
    process_stop(&amcast);
    sink_stop(&sink);
    umount(rec.c_str());
    ASSERT_TRUE(sent) << err;

    // One login, every byte a whole frame of the one stream.
    EXPECT_EQ(sink.logins, 2) << "an empty probe, then the stream";
    mp3_decoded d = mp3_decode(sink.body);
    EXPECT_EQ(static_cast<size_t>(d.frames), sink.body.size() / 72) << "72-byte frames";
    // Each told once.
    for (const std::string& told :
         {"Recording to " + rec + " stopped: No space left on device",
          "UDP audio of /alpha to 127.0.0.1:" + std::to_string(port) + ": Connection refused"}) {
        size_t at = err.find(told);
        EXPECT_NE(at, std::string::npos) << told << "\n" << err;
        EXPECT_EQ(err.find(told, at + 1), std::string::npos) << err;
    }
    // The datagrams refused are counted.
    const std::string dropped = json_field(status, "udp_dropped");
    ASSERT_NE(dropped, "") << status;
    EXPECT_GT(std::stoll(dropped), 10) << status;
}

} // namespace
