// recorder benchmark: what keeping a channel's recordings costs, on the
// worker (the push) and on the writer (frames cut, files written, renamed
// and indexed), and what a block's UDP datagram costs the worker.
//
// Figures, CPU time per channel block (8 a second per channel):
//   bm_push          the worker's recorder_push of one block's MP3 bytes and
//                    squelch (the clock read, the producers' lock, the copy)
//   bm_writer        the push and its share of the writer's pass: 8 channels'
//                    blocks, then recorder_write_queued, as the writer takes
//                    about a block of each channel every 100 ms. The blocks
//                    are a keyed channel's (2.5 s open, 1.5 s closed, real
//                    MP3 bytes encoded once beforehand, their times 125 ms
//                    apart), so a transmission file is begun, written,
//                    renamed and indexed every 4 s of each channel's audio
//   bm_udp_block     the worker's udp_send_block: 1000 samples to 16-bit,
//                    one send to a loopback socket
// The split is the command line's --split=hour, transmission (the default)
// or both; the files go to a temporary folder, removed after the run.
// Run a Release build:
//   build/bench/recorder_bench --split=transmission --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/operator_settings.h"
#include "core/receiver.h"
#include "stream/channel_stream.h"
#include "stream/recorder.h"
#include "stream/udp_audio.h"

#include <lame/lame.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int bench_channels = 8;
constexpr int keyed_blocks = 32;  // a cycle: 20 open, 12 closed
constexpr int cycles_encoded = 4; // the bytes replayed, 16 s of each channel

struct encoded_block {
    std::vector<uint8_t> bytes;
    int32_t opened_at, closed_at, hold;
};

std::vector<encoded_block> blocks[bench_channels];
int64_t clock_ms = 0; // the blocks' time, 125 ms a block

// Encodes every channel's keyed cycles once: a tone while open, zeros while shut.
bool set_up()
{
    for (int c = 0; c < bench_channels; c++) {
        voice_channel* channel = &device_table[0].channels[c];
        if (!stream_make_encoder(channel))
            return false;
        static uint8_t mp3[mp3_buffer_size];
        for (int k = 0; k < keyed_blocks * cycles_encoded; k++) {
            const int in_cycle = k % keyed_blocks;
            const bool open = in_cycle >= 2 && in_cycle < 22;
            for (int i = 0; i < block_samples; i++)
                channel->output[i] =
                    open ? 0.4f * std::sin(static_cast<float>(i) * (0.3f + 0.05f * c)) : 0.0f;
            const int n = lame_encode_buffer_ieee_float(channel->encoder, channel->output, nullptr,
                                                        block_samples, mp3, sizeof mp3);
            encoded_block b;
            b.bytes.assign(mp3, mp3 + (n > 0 ? n : 0));
            b.opened_at = in_cycle == 2 ? 300 : -1;
            b.closed_at = in_cycle == 22 ? 700 : -1;
            b.hold = open ? -1 : 96;
            blocks[c].push_back(b);
        }
        lame_close(channel->encoder);
        channel->encoder = nullptr;
    }
    return true;
}

// Block k of channel c into the channel's record and the queue.
void push_block(int c, int k, int64_t utc_ms)
{
    voice_channel* channel = &device_table[0].channels[c];
    const encoded_block& b = blocks[c][static_cast<size_t>(k) % blocks[c].size()];
    channel->block_opened_at = b.opened_at;
    channel->block_closed_at = b.closed_at;
    channel->squelch_hold = b.hold;
    channel->signal_level = b.hold < 0 ? 40.0f : 1.0f;
    recorder_push_at(channel, b.bytes.data(), b.bytes.size(), utc_ms);
}

void bm_push(benchmark::State& state)
{
    int k = 0;
    voice_channel* channel = &device_table[0].channels[0];
    // A shut squelch: the writer, not timed here, keeps no transmission.
    channel->block_opened_at = -1;
    channel->block_closed_at = -1;
    channel->squelch_hold = 96;
    for (auto _ : state) {
        const encoded_block& b = blocks[0][static_cast<size_t>(k++) % blocks[0].size()];
        recorder_push(channel, b.bytes.data(), b.bytes.size());
        // The writer's part is left out, but the queue must not fill.
        if (k % 4096 == 0) {
            state.PauseTiming();
            recorder_write_queued();
            state.ResumeTiming();
        }
    }
    recorder_write_queued();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_push)->Iterations(1 << 20);

void bm_writer(benchmark::State& state)
{
    int k = 0;
    for (auto _ : state) {
        for (int c = 0; c < bench_channels; c++)
            push_block(c, k, clock_ms);
        recorder_write_queued();
        clock_ms += 125;
        k++;
    }
    state.SetItemsProcessed(state.iterations() * bench_channels);
}
BENCHMARK(bm_writer);

void bm_udp_block(benchmark::State& state)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    udp_target target;
    char why[200];
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (!udp_target_open(&target, address.c_str(), "/bench", why, sizeof why)) {
        state.SkipWithError(why);
        return;
    }
    std::vector<float> samples(block_samples);
    for (int i = 0; i < block_samples; i++)
        samples[static_cast<size_t>(i)] = 0.4f * std::sin(static_cast<float>(i) * 0.3f);
    static uint8_t drain[4096];
    int k = 0;
    for (auto _ : state) {
        udp_send_block(&target, samples.data());
        // The receiving side keeps up, as a listener does (not timed).
        if (++k % 64 == 0) {
            state.PauseTiming();
            while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = static_cast<double>(target.dropped.load());
    close(target.fd);
    close(fd);
}
BENCHMARK(bm_udp_block);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    int32_t split = split_transmission;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--split=hour") == 0)
            split = split_hour;
        else if (std::strcmp(argv[i], "--split=both") == 0)
            split = split_both;
        else if (std::strcmp(argv[i], "--split=transmission") != 0) {
            std::fprintf(stderr, "recorder_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    char folder[] = "/tmp/amcast-recorder-bench.XXXXXX";
    if (!mkdtemp(folder) || !device_table_allocate(1))
        return 1;
    device_count = 1;
    device_table[0].channel_count = bench_channels;
    for (int c = 0; c < bench_channels; c++) {
        voice_channel* channel = &device_table[0].channels[c];
        channel_reset(channel);
        std::snprintf(channel->mountpoint, sizeof channel->mountpoint, "m%d", c);
        channel->frequency = 120000000 + 25000 * c;
    }
    std::snprintf(operator_settings.record_dir, sizeof operator_settings.record_dir, "%s/rec",
                  folder);
    operator_settings.record_split = split;
    char message[512] = "";
    if (!recorder_init(message, sizeof message) || !set_up()) {
        std::fprintf(stderr, "recorder_bench: %s\n", message[0] ? message : "no encoder");
        return 1;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    clock_ms = static_cast<int64_t>(now.tv_sec) * 1000;
    benchmark::RunSpecifiedBenchmarks();
    const std::string remove = std::string("rm -rf ") + folder;
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
