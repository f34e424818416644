// ring writer: chunks stored circularly, the mirror, write_pos, and nothing beyond the mirror.
#include <gtest/gtest.h>

#include "core/receiver.h"
#include "tuner/device_thread.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Byte number t of the simulated stream; not periodic in the ring length.
uint8_t stream_byte(int64_t t)
{
    return static_cast<uint8_t>((t * 7 + t / 251 + t / 65521) & 255);
}

std::unique_ptr<tuner_device> new_device()
{
    auto device = std::make_unique<tuner_device>();
    device->read_pos = 123456; // sentinels right behind the mirror
    device->device_index = 7;
    device->center_freq = 120000000;
    return device;
}

void write_chunk(tuner_device* device, int64_t first, uint32_t len)
{
    std::vector<uint8_t> chunk(len);
    for (uint32_t i = 0; i < len; i++)
        chunk[i] = stream_byte(first + i);
    sample_callback(chunk.data(), len, device);
}

// Every ring byte holds the latest stream byte written at its offset, the
// mirror equals ring bytes 0..4095 wherever they were written, and the fields
// behind the mirror are untouched.
void expect_ring_matches(const tuner_device* device, int64_t total)
{
    int64_t bad = 0;
    for (int64_t o = 0; o < ring_size && o < total; o++) {
        int64_t t = o + ((total - 1 - o) / ring_size) * ring_size;
        if (device->ring[o] != stream_byte(t) && bad++ < 3)
            ADD_FAILURE() << "ring offset " << o << " after " << total << " bytes";
    }
    for (int64_t o = 0; o < mirror_size && o < total; o++) {
        if (device->ring[ring_size + o] != device->ring[o] && bad++ < 6)
            ADD_FAILURE() << "mirror offset " << o << " after " << total << " bytes";
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(device->write_pos.load(), static_cast<int32_t>(total % ring_size));
    EXPECT_EQ(device->read_pos, 123456);
    EXPECT_EQ(device->device_index, 7);
    EXPECT_EQ(device->center_freq, 120000000);
}

} // namespace

TEST(ring_writer, whole_chunks_make_laps_and_only_the_chunk_at_zero_refreshes_the_mirror)
{
    auto device = new_device();
    for (int k = 0; k < 9; k++) {
        SCOPED_TRACE(k);
        write_chunk(device.get(), int64_t{k} * chunk_size, chunk_size);
        // 8 chunks fill the ring; the ninth opens the second lap at offset 0.
        EXPECT_EQ(device->write_pos.load(), ((k + 1) % 8) * chunk_size);
        // The mirror holds the first 4096 bytes of the lap's opening chunk:
        // chunk 0 for chunks 0..7, chunk 8 after that.
        int64_t lap_start = k < 8 ? 0 : int64_t{8} * chunk_size;
        for (int o = 0; o < mirror_size; o++) {
            if (device->ring[ring_size + o] != stream_byte(lap_start + o)) {
                ADD_FAILURE() << "mirror offset " << o;
                break;
            }
        }
        EXPECT_EQ(std::memcmp(device->ring + ring_size, device->ring, mirror_size), 0);
    }
    expect_ring_matches(device.get(), int64_t{9} * chunk_size);
}

TEST(ring_writer, chunks_of_other_lengths_are_stored_circularly_within_the_mirror)
{
    struct length_case {
        const char* what;
        std::vector<uint32_t> lengths;
    };
    const length_case cases[] = {
        {"small pieces around the mirror's end", {4095, 1, 1, 4097, 3, 317}},
        {"one short of a chunk, across two laps", std::vector<uint32_t>(9, 319999)},
        {"one past a chunk, across two laps", std::vector<uint32_t>(9, 320001)},
        {"straddling the ring's end into the mirror's range", {2559000, 2000, 5000}},
        {"ending exactly at the ring's end", {2559999, 1, 4096}},
        {"longer than the whole ring", {ring_size + 5000, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = new_device();
        int64_t total = 0;
        for (uint32_t len : c.lengths) {
            write_chunk(device.get(), total, len);
            total += len;
            EXPECT_EQ(device->write_pos.load(), static_cast<int32_t>(total % ring_size));
        }
        expect_ring_matches(device.get(), total);
    }
}
