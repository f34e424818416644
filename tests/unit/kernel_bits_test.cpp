// vector kernels across processors: every path this processor runs gives the
// output bits the x86 kernels gave, kept in fixtures/kernel_bits.txt.
//
// The inputs are made here from integer recipes, so that they are the same
// bits on every processor; each kernel's output over them is reduced to a
// 64-bit FNV-1a digest of its bytes. The fixture was written from the 4-wide
// and 8-wide x86 kernels; the same test holds the NEON and scalar kernels to
// it, on ARM under emulation and (the scalar ones) on x86 too. When a digest
// differs the message gives the line this processor computed.
#include <gtest/gtest.h>

#include "dsp/channelizer.h"
#include "dsp/vector_kernels.h"
#include "vector_paths.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct digest {
    uint64_t value = 14695981039346656037ull;
    void add(const void* data, size_t bytes)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; i++) {
            value ^= p[i];
            value *= 1099511628211ull;
        }
    }
    std::string hex() const
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
        return text;
    }
};

// Numerical Recipes' 32-bit generator: the same sequence everywhere.
struct recipe {
    uint32_t x;
    uint32_t next()
    {
        x = x * 1664525u + 1013904223u;
        return x;
    }
};

std::map<std::string, std::string> fixture()
{
    std::map<std::string, std::string> lines;
    std::ifstream file(std::string(AMCAST_SOURCE_DIR) + "/tests/fixtures/kernel_bits.txt");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        lines[name] = value;
    }
    return lines;
}

void expect_digest(const std::string& name, const digest& d)
{
    static const std::map<std::string, std::string> kept = fixture();
    auto found = kept.find(name);
    ASSERT_NE(found, kept.end()) << "no line for " << name << "; computed here: " << name << " "
                                 << d.hex();
    EXPECT_EQ(found->second, d.hex()) << "computed here: " << name << " " << d.hex();
}

const char* path_name(cpu_path path)
{
    switch (path) {
    case cpu_avx2:
        return "8-wide, AVX2 conversion";
    case cpu_avx:
        return "8-wide";
    case cpu_sse3:
        return "4-wide";
    case cpu_neon:
        return "NEON";
    default:
        return "scalar";
    }
}

// Frames: every byte value in a scrambled order, then three of generated noise.
std::vector<uint8_t> frames()
{
    std::vector<uint8_t> bytes(4 * 4096);
    recipe r{1};
    for (int i = 0; i < 4096; i++)
        bytes[i] = static_cast<uint8_t>(i * 37);
    for (int i = 4096; i < 4 * 4096; i++)
        bytes[i] = static_cast<uint8_t>(r.next() >> 24);
    return bytes;
}

// The receiver's window, as channelizer_init lays it out; one of weights
// across 20 binary orders of magnitude (each exact: 23 bits times a power of
// two); and the same spread with the I weight of each sample taken for its Q
// too, the shape of window that the paired conversion takes.
void windows(float* receiver, float* spread, float* spread_shared)
{
    recipe r{2};
    for (int i = 0; i < 2048; i++) {
        receiver[2 * i] = receiver[2 * i + 1] = window_weight(i);
        for (int k = 0; k < 2; k++)
            spread[2 * i + k] =
                std::ldexp(static_cast<float>(r.next() >> 9), -23 - (2 * i + k) % 20);
        spread_shared[2 * i] = spread_shared[2 * i + 1] = spread[2 * i];
    }
}

TEST(kernel_bits, the_window_weights_are_the_same_bits_on_every_processor)
{
    alignas(32) static float receiver[4096], spread[4096], spread_shared[4096];
    windows(receiver, spread, spread_shared);
    digest d;
    d.add(receiver, sizeof receiver);
    expect_digest("window", d);
}

TEST(kernel_bits, every_path_converts_frames_to_the_x86_bits)
{
    alignas(32) static float receiver[4096], spread[4096], spread_shared[4096], out[4096];
    alignas(32) static float paired[2048];
    windows(receiver, spread, spread_shared);
    float table[256];
    for (int v = 0; v < 256; v++)
        table[v] = static_cast<float>(v) - 127.5f;
    const std::vector<uint8_t> bytes = frames();
    const struct {
        const float* window;
        const char* line;
    } cases[] = {{receiver, "convert_receiver_window"},
                 {spread, "convert_spread_window"},
                 {spread_shared, "convert_shared_spread_window"}};
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        const bool pairs = kernels_of(path).paired_window;
        for (const auto& c : cases) {
            // A paired window has one weight per sample: no form for I apart from Q.
            if (pairs && c.window == spread)
                continue;
            if (pairs)
                pair_window(c.window, paired);
            digest d;
            for (int f = 0; f < 4; f++) {
                kernels_of(path).convert(bytes.data() + 4096 * f, table, pairs ? paired : c.window,
                                         out);
                d.add(out, sizeof out);
            }
            expect_digest(c.line, d);
        }
    }
}

TEST(kernel_bits, every_path_sums_envelopes_to_the_x86_bits)
{
    // Bins from 2^23 down to below 2^-75, whose squares run into the subnormal
    // range and underflow, with some zeros.
    std::vector<float> bins(8 * 3000);
    recipe r{3};
    for (float& v : bins) {
        const int32_t mantissa = static_cast<int32_t>(r.next()) >> 8;
        const int exponent = static_cast<int>(r.next() % 100);
        v = exponent >= 98 ? 0.0f : std::ldexp(static_cast<float>(mantissa), -exponent);
    }
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        digest d;
        for (int t = 0; t < 3000; t++) {
            float e = kernels_of(path).envelope(bins.data() + 8 * t);
            d.add(&e, sizeof e);
        }
        // The 8-wide path adds the four magnitudes in its own order.
        expect_digest(eight_wide(path) ? "envelope_pairwise" : "envelope_in_order", d);
    }
}

TEST(kernel_bits, every_path_clips_to_the_x86_bits)
{
    // Values above, below and at each limit, and both zeros.
    static float envelope[1048], clipped[1048];
    const float limits[] = {450.0f, 0.0f, 1.5e-3f, 3.0e38f};
    for (cpu_path path : runnable_paths()) {
        SCOPED_TRACE(path_name(path));
        recipe r{4};
        digest d;
        for (float limit : limits) {
            for (int n = 0; n < 1048; n++) {
                const uint32_t pick = r.next();
                envelope[n] = pick % 7 == 0   ? limit
                              : pick % 7 == 1 ? 0.0f
                              : pick % 7 == 2 ? -0.0f
                                              : std::ldexp(static_cast<float>(pick >> 9),
                                                           -23 + static_cast<int>(pick % 24));
            }
            kernels_of(path).clip(envelope, clipped, limit);
            d.add(clipped, sizeof clipped);
        }
        expect_digest("clip", d);
    }
}

} // namespace
