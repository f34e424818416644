// transmission files in process: blocks of a channel's squelch and its MP3
// bytes, pushed with their times and written by the writer's own pass, make
// the files and index lines the recorder's rules give.
#include "core/operator_settings.h"
#include "core/receiver.h"
#include "device_table.h"
#include "json_line.h"
#include "mp3.h"
#include "process.h"
#include "stream/channel_stream.h"
#include "stream/recorder.h"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// One character a block: '.' closed throughout, 'O' open throughout, '/'
// opens at step 500, '\' closes at step 500, '|' (no block) the clock jumps
// 2 s: the blocks between went missing.
struct split_case {
    const char* what;
    // Played left to right on the case's own channel, one push per character except '|'. The
    // trailing run of closed blocks lasts 750 ms, longer than the gap that ends a transmission, so
    // a case's last one is finished before the writer runs.
    const char* blocks;
    // Each kept transmission: start and end, ms after the time of block 0's
    // last sample (a step j of block k is at k x 125 - (1000 - j) / 8).
    std::vector<std::pair<int64_t, int64_t>> kept;
};

// Worked for the first row: '/' is block 2, so the start is 2 x 125 - 62.5 = 187.5, kept as 188;
// '\' is block 10, so the end is 1250 - 62.5 = 1187.5, kept as 1188. In the last row block 8 ends
// at 1000, and the block after the jump ends at 1000 + 125 + 2000 = 3125, so it begins at 3000.
const split_case split_cases[] = {
    {"one opening, one file", "../OOOOOOO\\......", {{188, 1188}}},
    {"closed 250 ms, one block wholly: one transmission", "../OOO\\./OOO\\......", {{188, 1438}}},
    {"closed 375 ms, two blocks wholly: one", "../OOO\\../OOO\\......", {{188, 1563}}},
    {"closed 500 ms, three blocks wholly: two",
     "../OOOO\\.../OOOO\\......",
     {{188, 813}, {1313, 1938}}},
    {"shorter than half a second: not kept", "../O\\.......", {}},
    {"open throughout a block, a block missing: ended there, begun again at the next",
     "../OOOOOO|OOOOOO\\......",
     {{188, 1000}, {3000, 3813}}},
};

std::vector<std::string> mp3_files(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that does not exist gives an empty list, which is what a case with no kept
    // transmission expects.
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length test comes first because size() - 4 would wrap round on a shorter name
            // and make substr throw.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Every case is pushed and written on its own channel first; a second pass then reads the folders
// back and compares index lines, file count and MP3 frames with the row's kept list.
TEST(transmission_split, squelch_blocks_become_files_of_whole_frames_and_index_lines)
{
    ASSERT_TRUE(test_device_table(1));
    tuner_device* device = &device_table[0];
    device->channel_count = static_cast<int32_t>(sizeof split_cases / sizeof split_cases[0]);
    // A channel per case, each a mount of its own.
    std::string rec = make_temp_dir("amcast-split") + "/rec";
    std::snprintf(operator_settings.record_dir, sizeof operator_settings.record_dir, "%s",
                  rec.c_str());
    operator_settings.record_split = split_transmission;
    for (int c = 0; c < device->channel_count; c++) {
        voice_channel* channel = &device->channels[c];
        channel_reset(channel);
        // The mountpoint names the folder under rec that the checks below open, so the two must
        // stay alike.
        std::snprintf(channel->mountpoint, sizeof channel->mountpoint, "case%d", c);
        channel->frequency = 120000000 + c * 25000;
        ASSERT_TRUE(stream_make_encoder(channel));
    }
    char message[512] = "";
    ASSERT_TRUE(recorder_init(message, sizeof message)) << message;

    // 2026-05-01T10:00:00Z, block 0's last sample.
    const int64_t t0 = 1777629600000;
    for (int c = 0; c < device->channel_count; c++) {
        voice_channel* channel = &device->channels[c];
        int64_t now = t0;
        for (const char* b = split_cases[c].blocks; *b; b++) {
            // Only the clock moves: nothing is encoded or pushed, so the recorder can learn of the
            // gap from the next block's time alone.
            if (*b == '|') {
                now += 2000;
                continue;
            }
            // The squelch state at the block's end: '/' counts as open and '\' as closed, though
            // each is open for half the block.
            const bool open_after = *b == 'O' || *b == '/';
            // -1 means no such edge in this block.
            channel->block_opened_at = *b == '/' ? 500 : -1;
            channel->block_closed_at = *b == '\\' ? 500 : -1;
            channel->squelch_hold = open_after ? -1 : 96;
            // The closing block already carries the low level, so the index's peak of 40.000 has
            // to come from the earlier blocks.
            channel->signal_level = open_after ? 40.0f : 1.0f;
            for (int i = 0; i < block_samples; i++)
                channel->output[i] =
                    *b == '.' ? 0.0f : 0.5f * std::sin(static_cast<float>(i) * 0.47f);
            static uint8_t mp3[mp3_buffer_size];
            // LAME holds samples back until it has a whole frame, so the bytes returned need not
            // be this block's own and may be none.
            int bytes = lame_encode_buffer_ieee_float(channel->encoder, channel->output, nullptr,
                                                      block_samples, mp3, sizeof mp3);
            recorder_push_at(channel, mp3, static_cast<size_t>(bytes), now);
            now += 125;
        }
        recorder_write_queued();
    }

    for (int c = 0; c < device->channel_count; c++) {
        const split_case& k = split_cases[c];
        SCOPED_TRACE(k.what);
        const std::string folder = rec + "/case" + std::to_string(c) + "/2026-05-01";
        const std::string index = read_file(folder + "/index.jsonl");
        std::vector<std::string> lines;
        // Only lines ended by a newline are counted; an unfinished tail would be left out.
        for (size_t from = 0, end; (end = index.find('\n', from)) != std::string::npos;
             from = end + 1)
            lines.push_back(index.substr(from, end - from));
        // Must stop the test on a mismatch, since the loop below indexes kept by line number.
        ASSERT_EQ(lines.size(), k.kept.size()) << index;
        EXPECT_EQ(mp3_files(folder).size(), k.kept.size());
        for (size_t n = 0; n < lines.size(); n++) {
            EXPECT_EQ(utc_ms(json_field(lines[n], "start")) - t0, k.kept[n].first) << lines[n];
            EXPECT_EQ(utc_ms(json_field(lines[n], "end")) - t0, k.kept[n].second) << lines[n];
            EXPECT_EQ(json_field(lines[n], "peak_level"), "40.000");
            const std::string bytes = read_file(folder + "/" + json_field(lines[n], "file"));
            // The frames are a constant 72 bytes here, so a remainder would mean a file cut inside
            // a frame.
            EXPECT_EQ(bytes.size() % 72, 0u);
            mp3_decoded d = mp3_decode(bytes);
            EXPECT_EQ(static_cast<size_t>(d.frames), bytes.size() / 72);
            // An empty file would pass both checks above with 0 equal to 0.
            EXPECT_GT(d.frames, 0);
        }
    }
}

// keep_days: an old day loses what the writer makes (transmission files,
// partial ones, the index, hourly files), the operator's files stay, and a
// folder left empty goes.
TEST(transmission_split, old_days_lose_the_files_the_writer_made_and_keep_the_others)
{
    ASSERT_TRUE(test_device_table(1));
    tuner_device* device = &device_table[0];
    device->channel_count = 1;
    channel_reset(&device->channels[0]);
    std::strcpy(device->channels[0].mountpoint, "alpha");
    device->channels[0].frequency = 120100000;
    std::string rec = make_temp_dir("amcast-split-days") + "/rec";
    std::snprintf(operator_settings.record_dir, sizeof operator_settings.record_dir, "%s",
                  rec.c_str());
    operator_settings.record_split = split_both;
    operator_settings.record_keep_days = 1;
    // Days in 2000 are past a one-day limit whatever the clock says. Both get the same writer's
    // files; only the first also gets the operator's.
    const std::string kept_day = rec + "/alpha/2000-01-01", gone_day = rec + "/alpha/2000-01-02";
    // Parents come before children, as mkdir makes one level at a time.
    for (const std::string& folder : {rec, rec + "/alpha", kept_day, gone_day})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    const char* made[] = {"010203-120100000.mp3", "010203-120100000-2.mp3",
                          ".010205-120100000.mp3.part", "index.jsonl", "12.mp3"};
    for (const char* name : made) {
        write_file(kept_day + "/" + name, "old");
        write_file(gone_day + "/" + name, "old");
    }
    write_file(kept_day + "/notes.txt", "the operator's");
    // Four digits before the dash where the writer's names have six: the .mp3 ending and the
    // frequency are not enough for a file to be removed.
    write_file(kept_day + "/0102-120100000.mp3", "not a name the writer gives");
    char message[512] = "";
    ASSERT_TRUE(recorder_init(message, sizeof message)) << message;
    // No block was pushed, so the changes checked below come from the start and this one pass
    // alone.
    recorder_write_queued();

    struct stat st;
    EXPECT_NE(stat(gone_day.c_str(), &st), 0) << "an emptied day goes";
    std::vector<std::string> left;
    // Hidden names are listed too, so a leftover .part file would show.
    if (DIR* d = opendir(kept_day.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                left.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no set order, so they are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0102-120100000.mp3", "notes.txt"}));
}

} // namespace
