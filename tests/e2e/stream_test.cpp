// channel stream and reconnection thread against a real icecast2 on loopback.
//
// These tests run the stream code in this process: the test's own thread plays
// the main thread (it fills output as the block hand-off does and calls
// stream_send_block every 125 ms), and the supervisor tests start the real
// reconnect_thread on a device table set up by hand. reconnect_thread is
// detached and never stops, so each supervisor test needs a process of its
// own, as CTest gives every test.
#include "core/event_log.h"
#include "core/receiver.h"
#include "faults.h"
#include "icecast.h"
#include "mp3.h"
#include "process.h"
#include "stream/channel_stream.h"
#include "stream/reconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <lame/lame.h>
#include <memory>
#include <netinet/in.h>
#include <shout/shout.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

// LAME's constructor and configuration, with a switch to make them fail as
// they do when memory is short. Everything else goes to the real library.
namespace {
enum lame_fault_kind { lame_fault_none, lame_fault_init, lame_fault_params };
std::atomic<int> lame_fault{lame_fault_none};
} // namespace

extern "C" lame_global_flags* lame_init(void)
{
    using real_fn = lame_global_flags* (*)(void);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "lame_init"));
    if (lame_fault.load() == lame_fault_init)
        return nullptr;
    return real();
}

extern "C" int lame_init_params(lame_global_flags* flags)
{
    using real_fn = int (*)(lame_global_flags*);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "lame_init_params"));
    if (lame_fault.load() == lame_fault_params)
        return -1;
    return real(flags);
}

// socket(), with a switch for the calling thread that first puts a copy of
// a given socket on the lowest free descriptor number, as any other thread of
// the receiver may be given a number the moment it is freed. The copies stay
// open until the test closes them.
namespace {
thread_local int socket_copied = -1;
thread_local std::vector<int> socket_copies;
} // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    using real_fn = int (*)(int, int, int);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "socket"));
    if (socket_copied >= 0 && (domain == AF_INET || domain == AF_INET6)) {
        int copy = dup(socket_copied);
        if (copy >= 0)
            socket_copies.push_back(copy);
    }
    return real(domain, type, protocol);
}

// libshout 2.4.6 loses the buffer of data it queued for a send that failed
// (about 4 kB, once per teardown); nothing outside libshout can release it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:shout_queue_data\n";
}

namespace {

constexpr int block_ms = 125; // one block of 1000 samples at 8000 per second
// icecast hands a listener who joins a running mount its data in chunks of
// a few kB, which at 16 kbit/s take a couple of seconds to fill.
constexpr int listen_ms = 4000;

// The records of this process, allocated once (the supervisor reads them for
// ever). Room for three devices.
tuner_device* test_devices()
{
    static bool ready = [] {
        device_count = 0;
        return device_table_allocate(3);
    }();
    EXPECT_TRUE(ready);
    return device_table;
}

void library_init()
{
    static bool done = [] {
        stream_init();
        return true;
    }();
    (void)done;
}

// Fills a channel as start-up does before its stream_open.
void channel_setup(voice_channel* channel, int port, const std::string& mountpoint,
                   const std::string& password, const std::string& username = "source")
{
    for (int i = 0; i < carried_samples; i++)
        channel->output[i] = 0.5f;
    channel->stream.store(nullptr);
    channel->encoder = nullptr;
    std::snprintf(channel->hostname, sizeof channel->hostname, "%s", "127.0.0.1");
    channel->port = static_cast<uint16_t>(port);
    std::snprintf(channel->mountpoint, sizeof channel->mountpoint, "%s", mountpoint.c_str());
    std::snprintf(channel->username, sizeof channel->username, "%s", username.c_str());
    std::snprintf(channel->password, sizeof channel->password, "%s", password.c_str());
}

struct channel_settings {
    int port;
    std::string mountpoint, password;
};

// The supervisor's whole table: device 0 with these two channels, filled as
// start-up leaves them before their first open, and device_count 1.
std::pair<voice_channel*, voice_channel*> one_device_of_two(const channel_settings& first,
                                                            const channel_settings& second)
{
    tuner_device* device = &test_devices()[0];
    device->channel_count = 2;
    channel_setup(&device->channels[0], first.port, first.mountpoint, first.password);
    channel_setup(&device->channels[1], second.port, second.mountpoint, second.password);
    device_count = 1;
    return {&device->channels[0], &device->channels[1]};
}

bool has_stream(const voice_channel* channel)
{
    return channel->stream.load(std::memory_order_acquire) != nullptr;
}

// stream_open on a thread of its own, waited for at most timeout_ms. False
// when it did not return in time (the thread is then left to itself).
bool open_within(voice_channel* channel, int timeout_ms)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread opener([channel, done] {
        stream_open(channel);
        done->store(true);
    });
    if (!wait_until([&] { return done->load(); }, timeout_ms)) {
        opener.detach();
        return false;
    }
    opener.join();
    return true;
}

bool mount_appears(const icecast_server* server, const std::string& mount_path)
{
    return wait_until([&] { return icecast_mount_exists(server, mount_path); }, 5000);
}

// The block hand-off of the main loop for a set of channels: new samples into
// output[48..1047], the send, then the carry of 1000..1047 to 0..47. The new
// samples are silence unless a generator is given (sample index from the
// channel's first block, 8000 per second).
struct block_feeder {
    std::vector<voice_channel*> channels;
    std::function<float(long)> signal = [](long) { return 0.0f; };
    long sample = 0;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();

    void one_block()
    {
        for (voice_channel* channel : channels) {
            for (int i = 0; i < block_samples; i++)
                channel->output[carried_samples + i] = signal(sample + i);
            stream_send_block(channel);
            std::memmove(channel->output, channel->output + block_samples,
                         carried_samples * sizeof(float));
        }
        sample += block_samples;
        next += std::chrono::milliseconds(block_ms);
        std::this_thread::sleep_until(next);
    }
    // Feeds blocks at real-time pace until the condition holds (tested before
    // every block) or timeout_ms have passed. Returns the condition's result.
    bool until(const std::function<bool()>& condition, int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            one_block();
        }
        return true;
    }
    void for_ms(int ms)
    {
        until([] { return false; }, ms);
    }
};

// Everything this process writes on stdout and stderr while body runs.
std::string captured_output(const std::function<void()>& body)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    event_log_flush(2000);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

// Starts the supervisor once in this process. False when it is already
// running here (several tests in one process): the caller must skip.
bool start_supervisor_once()
{
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return false;
    std::thread(reconnect_thread, nullptr).detach();
    return true;
}

struct server_guard {
    icecast_server server;
    ~server_guard()
    {
        icecast_remove(&server);
    }
};

float peak(const std::vector<float>& samples, size_t from, size_t to)
{
    float p = 0.0f;
    for (size_t i = from; i < to && i < samples.size(); i++)
        p = std::max(p, std::fabs(samples[i]));
    return p;
}

} // namespace

// One channel to its mount; a listener that joins before the first block gets
// MPEG-2 Layer III, 16000 Hz, mono, 16 kbit/s constant, and the stream opens
// with the 48 samples of 0.5 that start-up leaves in output[0..47], followed by
// the silence this test feeds.
TEST(stream, carries_the_channel_as_16khz_mono_16kbps_mpeg2_layer3)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    voice_channel* channel = &test_devices()[0].channels[0];
    channel_setup(channel, guard.server.port, "air", guard.server.source_password);

    std::string printed = captured_output([&] { stream_open(channel); });
    ASSERT_TRUE(has_stream(channel));
    EXPECT_NE(channel->encoder, nullptr);
    EXPECT_TRUE(mount_appears(&guard.server, "/air"));

    std::string heard;
    std::thread listener([&] { heard = icecast_listen(guard.server.port, "/air", 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it join first
    block_feeder feeder{{channel}};
    printed += captured_output([&] { feeder.for_ms(4000); }); // 32 blocks, 4 s of audio
    listener.join();
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(has_stream(channel));

    mp3_decoded mp3 = mp3_decode(heard);
    ASSERT_GT(mp3.frames, 0) << heard.size() << " bytes heard";
    EXPECT_TRUE(mp3_has_stream_format(mp3));
    // 4 s at 16 kbit/s is 8000 bytes; the encoder holds back at most a few
    // 36 ms frames.
    EXPECT_GT(heard.size(), 6000u);
    EXPECT_LT(heard.size(), 10000u);
    // 48 input samples of 0.5 at 8000/s are 96 samples at 16000/s, behind the
    // encoder's delay of about 1100 samples; after them only silence was fed.
    EXPECT_GT(peak(mp3.samples, 0, 3000), 0.3f);
    EXPECT_LT(peak(mp3.samples, 6000, mp3.samples.size()), 0.02f);
}

// Sends never wait for the socket: a server that stops reading for 6 s of
// every 7 and then takes all it missed (small socket buffers, so that the
// connection's own queue holds the rest) loses nothing, and what reaches it
// after the login is byte for byte what the encoder made, in order.
TEST(stream, a_server_that_pauses_but_keeps_up_gets_every_byte_in_order)
{
    if (!namespaced_run(120000))
        return;
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    stall_proxy proxy(guard.server.port);
    voice_channel* channel = &test_devices()[0].channels[0];
    channel_setup(channel, proxy.port, "paced", guard.server.source_password);
    stream_open(channel);
    ASSERT_TRUE(has_stream(channel));

    std::string made; // what each block's encoder call made and the stream took
    ssize_t most_queued = 0;
    block_feeder feeder{{channel}};
    auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < 128 && has_stream(channel); b++) { // 16 s
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        proxy.stalled = ms < 14000 && ms % 7000 < 6000;
        uint64_t before = channel->bytes_sent.load();
        feeder.one_block();
        made.append(reinterpret_cast<const char*>(mp3_buffer),
                    static_cast<size_t>(channel->bytes_sent.load() - before));
        most_queued = std::max(most_queued, static_cast<ssize_t>(stream_unsent_bytes(channel)));
    }
    ASSERT_TRUE(has_stream(channel)) << "torn down by a server that keeps up";
    EXPECT_GT(most_queued, 0) << "the pauses never held anything back";
    EXPECT_EQ(channel->backlog_fill, 0);
    EXPECT_EQ(shout_queuelen(channel->stream.load()), 0);
    proxy.stop();
    ASSERT_FALSE(proxy.captures().empty());
    const std::string& sent = proxy.captures().back();
    size_t login = sent.rfind("SOURCE /paced HTTP/1.0\r\n");
    ASSERT_NE(login, std::string::npos);
    size_t body = sent.find("\r\n\r\n", login);
    ASSERT_NE(body, std::string::npos);
    EXPECT_GT(made.size(), 28000u);
    EXPECT_EQ(sent.size() - body - 4, made.size());
    EXPECT_TRUE(sent.compare(body + 4, std::string::npos, made) == 0)
        << "the bytes differ from what the encoder made";
    std::printf("most bytes queued %zd, %zu bytes sent in order\n", most_queued, made.size());
}

// libshout's HTTP login asks the server on a first connection, closes it and
// logs in on a second; a server slower than a millisecond to answer (here
// held by a proxy) leaves the first one's close and the second one's connect
// to the polls that follow shout_open. The stream is watched on the socket it
// sends on even when the first one's number has gone to another socket
// meanwhile: here a copy of a connection that the test then resets, which
// would otherwise end this stream as "send failed".
TEST(stream, a_stream_watches_the_socket_it_sends_on_whoever_took_its_first_number)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    stall_proxy slow(guard.server.port);
    voice_channel* channel = &test_devices()[0].channels[0];
    channel_setup(channel, slow.port, "own", guard.server.source_password);
    silent_server other;
    ASSERT_GE(other.listener, 0);
    int near_end = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(other.port));
    ASSERT_EQ(connect(near_end, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int far_end = accept4(other.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far_end, 0);

    slow.stalled = true;
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow.stalled = false;
    });
    socket_copied = near_end;
    stream_open(channel);
    socket_copied = -1;
    answer.join();
    ASSERT_TRUE(has_stream(channel));
    EXPECT_GE(socket_copies.size(), 2u) << "libshout logged in on one connection";
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(getpeername(channel->socket_fd, reinterpret_cast<sockaddr*>(&peer), &size), 0);
    EXPECT_EQ(ntohs(peer.sin_port), slow.port) << "the stream watches another socket";

    shout* connection = channel->stream.load();
    block_feeder feeder{{channel}};
    feeder.for_ms(500);
    // The other connection is reset: its copies read as failed.
    linger reset{1, 0};
    setsockopt(far_end, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(far_end);
    std::string out = captured_output([&] { feeder.for_ms(1500); });
    EXPECT_EQ(channel->stream.load(), connection) << out;
    EXPECT_TRUE(icecast_mount_exists(&guard.server, "/own"));
    stream_teardown(channel, down_send_failed);
    for (int copy : socket_copies)
        close(copy);
    close(near_end);
}

// A login the server refuses, and a port no connection can use, leave the
// channel without a stream or encoder and print nothing (least of all the
// password). The refused mount is one that another source already holds.
TEST(stream, refused_opens_leave_the_channel_without_a_stream_and_print_nothing)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    tuner_device* device = &test_devices()[0];
    voice_channel* holder = &device->channels[0];
    channel_setup(holder, guard.server.port, "busy", guard.server.source_password);
    stream_open(holder);
    ASSERT_TRUE(has_stream(holder));

    int closed_port = free_port();
    struct refused_case {
        const char* what;
        int port;
        const char* mountpoint;
        std::string password;
    } cases[] = {
        {"wrong password", guard.server.port, "wrong", "not-the-source-secret"},
        {"mount in use", guard.server.port, "busy", guard.server.source_password},
        {"port 0", 0, "zero", guard.server.source_password},
        {"nothing listens", closed_port, "closed", guard.server.source_password},
    };
    int c = 1;
    for (const auto& k : cases) {
        voice_channel* channel = &device->channels[c++];
        channel_setup(channel, k.port, k.mountpoint, k.password);
        std::string printed = captured_output([&] { EXPECT_TRUE(open_within(channel, 10000)); });
        EXPECT_FALSE(has_stream(channel)) << k.what;
        EXPECT_EQ(channel->encoder, nullptr) << k.what;
        EXPECT_EQ(printed, "") << k.what;
    }
    EXPECT_FALSE(icecast_mount_exists(&guard.server, "/wrong"));
    // The holder keeps its mount and goes on streaming.
    block_feeder feeder{{holder}};
    feeder.for_ms(500);
    EXPECT_TRUE(has_stream(holder));
    EXPECT_TRUE(mount_appears(&guard.server, "/busy"));
}

// A channel retried for ever keeps one connection object: libshout cannot
// release an object that is not connected, so a new one per attempt would be
// lost memory every scan. The object of the failed attempts is the one that
// finally streams, and after a teardown the same one is opened again, with
// the same encoder (a new one would take its 400 kB afresh at every fault).
TEST(stream, retries_and_teardowns_reuse_the_channel_s_connection_object_and_encoder)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    voice_channel* channel = &test_devices()[0].channels[0];
    channel_setup(channel, guard.server.port, "again", "wrong-password");
    stream_open(channel);
    shout* kept = channel->idle_connection;
    ASSERT_NE(kept, nullptr);
    for (int attempt = 0; attempt < 3; attempt++) {
        stream_open(channel);
        EXPECT_FALSE(has_stream(channel));
        EXPECT_EQ(channel->idle_connection, kept);
    }
    channel_setup(channel, guard.server.port, "again", guard.server.source_password);
    stream_open(channel);
    ASSERT_TRUE(has_stream(channel));
    EXPECT_EQ(channel->stream.load(), kept);
    EXPECT_EQ(channel->idle_connection, nullptr);
    lame_global_struct* encoder = channel->encoder;
    ASSERT_NE(encoder, nullptr);

    // The server drops the source: the next send tears the stream down and
    // keeps the object, which the next open logs in again.
    ASSERT_TRUE(mount_appears(&guard.server, "/again"));
    ASSERT_TRUE(icecast_kill_source(&guard.server, "/again"));
    block_feeder feeder{{channel}};
    EXPECT_TRUE(feeder.until([&] { return !has_stream(channel); }, 10000));
    EXPECT_EQ(channel->idle_connection, kept);
    EXPECT_EQ(channel->encoder, encoder);
    EXPECT_TRUE(open_within(channel, 10000));
    EXPECT_TRUE(has_stream(channel));
    EXPECT_EQ(channel->stream.load(), kept);
    EXPECT_EQ(channel->encoder, encoder);
    // The kept encoder starts the new stream as a new one would: the server
    // takes its bytes.
    ASSERT_TRUE(mount_appears(&guard.server, "/again"));
    long long before = icecast_source_bytes(&guard.server, "/again");
    feeder.for_ms(1000);
    EXPECT_GT(icecast_source_bytes(&guard.server, "/again"), before);
}

// The mount path is "/" followed by the mount name as written, and the longest
// name the config reader accepts (119 characters) streams whole. A name that
// already begins with a slash gets a second one; icecast refuses such a path
// by closing the connection, and the open must then fail rather than hang.
TEST(stream, mount_path_is_a_slash_and_the_whole_mount_name)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    const std::string longest(text_token_max, 'm');
    struct mount_case {
        std::string mountpoint, mount_path;
        bool served; // icecast 2.4 takes the path
    } cases[] = {
        {"a", "/a", true},
        {"/b", "//b", false},
        {longest, "/" + longest, true},
    };
    tuner_device* device = &test_devices()[0];
    block_feeder feeder;
    int c = 0;
    for (const auto& k : cases) {
        voice_channel* channel = &device->channels[c++];
        channel_setup(channel, guard.server.port, k.mountpoint, guard.server.source_password);
        ASSERT_TRUE(open_within(channel, 10000)) << k.mount_path;
        EXPECT_EQ(has_stream(channel), k.served) << k.mount_path;
        if (k.served)
            feeder.channels.push_back(channel);
    }
    feeder.for_ms(1000);
    for (const auto& k : cases) {
        if (!k.served) {
            std::string refused = "Rejecting invalid path \"" + k.mount_path + "\"";
            EXPECT_NE(read_file(guard.server.dir + "/log/error.log").find(refused),
                      std::string::npos)
                << k.mount_path;
            continue;
        }
        EXPECT_TRUE(mount_appears(&guard.server, k.mount_path)) << k.mount_path;
        std::string heard;
        std::thread listener(
            [&] { heard = icecast_listen(guard.server.port, k.mount_path, listen_ms); });
        feeder.for_ms(listen_ms);
        listener.join();
        EXPECT_GT(mp3_decode(heard).frames, 0) << k.mount_path;
    }
}

// An encoder that LAME cannot make, or cannot configure, fails the open: the
// server's login is given up, the channel keeps no stream and no encoder, and
// the next open with a working encoder succeeds.
TEST(stream, encoder_that_cannot_be_made_fails_the_open)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    struct fault_case {
        const char* what;
        lame_fault_kind fault;
        const char* mountpoint;
    } cases[] = {
        {"lame_init gives nothing", lame_fault_init, "noinit"},
        {"lame_init_params refuses", lame_fault_params, "noparams"},
    };
    tuner_device* device = &test_devices()[0];
    int c = 0;
    for (const auto& k : cases) {
        voice_channel* channel = &device->channels[c++];
        channel_setup(channel, guard.server.port, k.mountpoint, guard.server.source_password);
        lame_fault = k.fault;
        std::string printed = captured_output([&] { stream_open(channel); });
        lame_fault = lame_fault_none;
        EXPECT_FALSE(has_stream(channel)) << k.what;
        EXPECT_EQ(channel->encoder, nullptr) << k.what;
        EXPECT_EQ(printed, "") << k.what;
        std::string mount_path = std::string("/") + k.mountpoint;
        EXPECT_TRUE(
            wait_until([&] { return !icecast_mount_exists(&guard.server, mount_path); }, 5000))
            << k.what;

        stream_open(channel);
        EXPECT_TRUE(has_stream(channel)) << k.what;
        EXPECT_NE(channel->encoder, nullptr) << k.what;
    }
}

// A server that is down when the channels are first opened: the opens fail
// silently, and the supervisor's first scan after the server is back (10 s
// after the supervisor started) opens every channel, across devices, passing
// over a device without channels.
TEST(reconnect, server_down_at_start_up_is_picked_up_by_the_first_scan)
{
    server_guard guard;
    guard.server.port = free_port();
    library_init();
    tuner_device* devices = test_devices();
    devices[0].channel_count = 2;
    devices[1].channel_count = 0;
    devices[2].channel_count = 1;
    voice_channel* channels[] = {&devices[0].channels[0], &devices[0].channels[1],
                                 &devices[2].channels[0]};
    const char* mounts[] = {"d0c0", "d0c1", "d2c0"};
    std::string printed;
    for (int c = 0; c < 3; c++) {
        channel_setup(channels[c], guard.server.port, mounts[c], guard.server.source_password);
        printed += captured_output([&] { stream_open(channels[c]); });
        EXPECT_FALSE(has_stream(channels[c]));
    }
    device_count = 3;
    if (!start_supervisor_once())
        GTEST_SKIP() << "the supervisor already runs in this process";
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(icecast_start(&guard.server));

    block_feeder feeder{{channels[0], channels[1], channels[2]}};
    auto all_streaming = [&] {
        return has_stream(channels[0]) && has_stream(channels[1]) && has_stream(channels[2]);
    };
    // The first scan begins 10 s after the start; the second not before 20 s.
    int bound_ms = 18000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
    printed += captured_output([&] { EXPECT_TRUE(feeder.until(all_streaming, bound_ms)); });
    EXPECT_EQ(printed, "");
    for (const char* m : mounts)
        EXPECT_TRUE(mount_appears(&guard.server, std::string("/") + m)) << m;
}

// Stopping the server tears every channel down at its next send; after the
// server is back on the same port, every channel streams again.
TEST(reconnect, lost_server_tears_every_channel_down_and_all_come_back)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    tuner_device* devices = test_devices();
    devices[0].channel_count = 2;
    devices[1].channel_count = 1;
    voice_channel* channels[] = {&devices[0].channels[0], &devices[0].channels[1],
                                 &devices[1].channels[0]};
    const char* mounts[] = {"l0", "l1", "l2"};
    for (int c = 0; c < 3; c++) {
        channel_setup(channels[c], guard.server.port, mounts[c], guard.server.source_password);
        stream_open(channels[c]);
        ASSERT_TRUE(has_stream(channels[c])) << mounts[c] << '\n' << icecast_logs(&guard.server);
    }
    device_count = 2;
    if (!start_supervisor_once())
        GTEST_SKIP() << "the supervisor already runs in this process";

    block_feeder feeder{{channels[0], channels[1], channels[2]}};
    feeder.for_ms(500);
    icecast_stop(&guard.server);
    std::string printed = captured_output([&] {
        EXPECT_TRUE(feeder.until(
            [&] {
                return !has_stream(channels[0]) && !has_stream(channels[1]) &&
                       !has_stream(channels[2]);
            },
            8000));
    });
    for (voice_channel* channel : channels)
        EXPECT_NE(channel->encoder, nullptr) << "kept for the next open";
    ASSERT_TRUE(icecast_start(&guard.server));
    printed += captured_output([&] {
        EXPECT_TRUE(feeder.until(
            [&] {
                return has_stream(channels[0]) && has_stream(channels[1]) &&
                       has_stream(channels[2]);
            },
            25000));
    });
    EXPECT_EQ(printed, "");
    for (const char* m : mounts)
        EXPECT_TRUE(mount_appears(&guard.server, std::string("/") + m)) << m;
    std::string heard;
    std::thread listener([&] { heard = icecast_listen(guard.server.port, "/l2", listen_ms); });
    feeder.for_ms(listen_ms);
    listener.join();
    EXPECT_GT(mp3_decode(heard).frames, 0);
}

// The server dropping one source tears down only that channel; the other
// keeps its very connection, and the dropped one is back within one scan.
TEST(reconnect, dropped_source_tears_down_only_its_channel_and_returns_within_a_scan)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    voice_channel *dropped, *kept;
    std::tie(dropped, kept) =
        one_device_of_two({guard.server.port, "dropped", guard.server.source_password},
                          {guard.server.port, "kept", guard.server.source_password});
    stream_open(dropped);
    stream_open(kept);
    ASSERT_TRUE(has_stream(dropped));
    ASSERT_TRUE(has_stream(kept));
    if (!start_supervisor_once())
        GTEST_SKIP() << "the supervisor already runs in this process";

    shout* kept_connection = kept->stream.load();
    bool kept_steady = true;
    block_feeder feeder{{dropped, kept}};
    auto watch = [&](const std::function<bool()>& condition) {
        return [&, condition] {
            kept_steady = kept_steady && kept->stream.load() == kept_connection;
            return condition();
        };
    };
    feeder.for_ms(500);
    ASSERT_TRUE(icecast_kill_source(&guard.server, "/dropped"));
    EXPECT_TRUE(feeder.until(watch([&] { return !has_stream(dropped); }), 5000));
    // Back at the next scan: at most one 10 s sleep and the scan itself.
    EXPECT_TRUE(feeder.until(watch([&] { return has_stream(dropped); }), 13000));
    EXPECT_TRUE(kept_steady);
    EXPECT_TRUE(mount_appears(&guard.server, "/dropped"));
    EXPECT_TRUE(mount_appears(&guard.server, "/kept"));
}

// Channels that can never open (a wrong password, port 0) are retried by every
// scan and stay without a stream, without a word on the console.
TEST(reconnect, channels_that_cannot_open_are_retried_silently)
{
    server_guard guard;
    ASSERT_TRUE(icecast_start(&guard.server));
    library_init();
    voice_channel *wrong, *zero;
    std::tie(wrong, zero) = one_device_of_two({guard.server.port, "wrong", "not-the-source-secret"},
                                              {0, "zero", guard.server.source_password});
    // The server logs every refused login on /wrong in its access log.
    std::string log_path = guard.server.dir + "/log/access.log";
    auto refused_logins = [&] {
        std::string log = read_file(log_path);
        size_t count = 0;
        for (size_t at = log.find("SOURCE /wrong "); at != std::string::npos;
             at = log.find("SOURCE /wrong ", at + 1))
            count++;
        return count;
    };
    std::string printed = captured_output([&] {
        stream_open(wrong);
        stream_open(zero);
    });
    EXPECT_TRUE(wait_until([&] { return refused_logins() > 0; }, 3000));
    if (!start_supervisor_once())
        GTEST_SKIP() << "the supervisor already runs in this process";
    size_t before = refused_logins();
    printed += captured_output([&] {
        // The first scan, 10 s on, tries /wrong again.
        EXPECT_TRUE(wait_until([&] { return refused_logins() > before; }, 13000));
    });
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(has_stream(wrong));
    EXPECT_FALSE(has_stream(zero));
    EXPECT_FALSE(icecast_mount_exists(&guard.server, "/wrong"));
}
