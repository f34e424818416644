// simulated SoapySDR devices: their scenario lines, and the devices through
// SoapySDR's own C API in the test's process, the amcastsim module alone on
// SoapySDR's module path playing the suite's scenario. Finding and making, rates, each format's
// values against the generator, a carrier's frequency at 6 Msps, unplugging, wedging and the call
// record. Unplug and wedge times count from the module's first call: each test runs in a process of
// its own.
#include <gtest/gtest.h>

#include "process.h"
#include "sim_scenario.h"
#include "sim_signal.h"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The centre that stream_start and generator_of both tune to, so device samples and reference
// values line up. A signal at 100050000 in the scenario is then a carrier 50 kHz above the centre.
const double fc = 100000000;

// Unpaced, so that reads return at once. Device 2 (BYTES8) has dongle 0's
// lines and no noise: its bytes are the dongle's.
const char* const scenario_text = R"(speed 0
dongle 0
signal 100020000 30 tone 1000 0.5
signal 99950000 150 tone 700 0.9
soapy_devices 7
soapy_device 0
serial FORMATS16
rates 2560000 6000000
noise 6
signal 100050000 20 tone 1000 0.5
signal 99990000 150 tone 400 0.9 # past full scale at its peaks: clamped
signal 100100000 20 tone 1000 0.5 fm 2500
soapy_device 1
serial RANGE32
native CF32
rate_range 1000000 20000000
signal 101234567.5 50
soapy_device 2
serial BYTES8
native CU8
signal 100020000 30 tone 1000 0.5
signal 99950000 150 tone 700 0.9
soapy_device 3
serial UNPLUGGED
unplug 0.5 1.5
signal 100050000 20
soapy_device 4
serial WEDGED
wedge 0.3 0.9
noise 3
signal 100050000 20
soapy_device 5
serial BROKEN
fail_open
soapy_device 6
serial REPLAY
rates 2560000 3000000
replay 0.01
noise 4
signal 100050000 20 tone 1000 0.5
signal 100100000 20 tone 1000 0.5 fm 2500
)";

// Paths of one process's run: dir holds the other two. The test writes scenario for the module to
// read; the module writes calls, which the call record test reads back.
struct soapy_files {
    std::string dir, scenario, calls;
};

// Points SoapySDR at the module alone (an empty root, so that no system module
// loads) and the module at the suite's scenario and call record, once, before
// the first SoapySDR call of the process.
const soapy_files& soapy_setup()
{
    // A function-local static runs the lambda on the first call and hands out the same paths
    // afterwards, so a second caller can't move the module to another directory halfway through.
    static const soapy_files files = [] {
        soapy_files f;
        f.dir = make_temp_dir("soapy-sim");
        f.scenario = f.dir + "/scenario.txt";
        f.calls = f.dir + "/calls.txt";
        std::string root = f.dir + "/root";
        mkdir(root.c_str(), 0755);
        // The scenario has to be on disk, and the variables below set, before the first SoapySDR
        // call: unplug and wedge times start to count there.
        write_file(f.scenario, scenario_text);
        setenv("SOAPY_SDR_PLUGIN_PATH", AMCAST_SOAPY_MODULE_DIR, 1);
        setenv("SOAPY_SDR_ROOT", root.c_str(), 1);
        setenv("AMCAST_SIM_SCENARIO", f.scenario.c_str(), 1);
        setenv("AMCAST_SOAPY_CALLS", f.calls.c_str(), 1);
        return f;
    }();
    return files;
}

class soapy_sim : public testing::Test {
protected:
    // Runs before each test body, so the environment is in place before a test can reach SoapySDR.
    // After the first test it just fetches the stored paths.
    void SetUp() override
    {
        files = &soapy_setup();
    }
    // Runs once after the suite's last test and deletes the scenario and the call record with the
    // directory, so a test that needs the record has to read it in its own body.
    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(soapy_setup().dir);
    }
    const soapy_files* files = nullptr;
};

// Returns null when the device can't be made, with the reason in SoapySDRDevice_lastError. A
// handle that is returned belongs to the caller, who has to unmake it.
SoapySDRDevice* make_device(const std::string& serial)
{
    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() stays valid for the whole call.
    return SoapySDRDevice_makeStrArgs(("driver=amcastsim,serial=" + serial).c_str());
}

// The serials SoapySDR finds for args, in order, with their labels.
std::vector<std::string> found(const std::string& args)
{
    size_t length = 0;
    SoapySDRKwargs* results = SoapySDRDevice_enumerateStrArgs(args.c_str(), &length);
    std::vector<std::string> seen;
    for (size_t i = 0; i < length; i++) {
        // SoapySDRKwargs_get gives null for a key that is absent; the "?" below stands in for it,
        // as a std::string can't be built from null. The pointers belong to results, so the text
        // is copied before the list is cleared.
        const char* serial = SoapySDRKwargs_get(&results[i], "serial");
        const char* label = SoapySDRKwargs_get(&results[i], "label");
        seen.push_back(std::string(serial ? serial : "?") + " / " + (label ? label : "?"));
    }
    SoapySDRKwargsList_clear(results, length);
    return seen;
}

// The scenario as the module reads it, and a generator of one of its devices.
std::unique_ptr<sim_scenario> suite_scenario(const soapy_files& files)
{
    auto scenario = std::make_unique<sim_scenario>();
    std::string error;
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
    // failed load the test is marked failed but still gets a scenario object.
    EXPECT_TRUE(scenario_load(files.scenario, scenario.get(), &error)) << error;
    return scenario;
}

// The device number is the generator's own: dongles go by their plain index, while the tests pass
// a SoapySDR device's index through sim_soapy_device first. The scenario is handed over as a raw
// pointer, and the callers keep it alive for longer than the generator.
std::unique_ptr<sim_generator> generator_of(const sim_scenario* scenario, int device,
                                            int64_t rate_hz)
{
    auto g = std::make_unique<sim_generator>();
    generator_init(g.get(), scenario, device, rate_hz);
    generator_tune(g.get(), fc);
    return g;
}

// The scenario's SoapySDR lines: a device's defaults, the union of its rates,
// and the parser's refusals with their line numbers.
TEST(soapy_scenario, defaults_and_the_union_of_rates)
{
    auto scenario = std::make_unique<sim_scenario>();
    std::string error;
    // Device 0 has no lines of its own and so shows the defaults. For device 1 the two rates lines
    // and the rate_range add up, whereas the second gains line replaces the first: IF is gone, RF
    // and BB remain.
    ASSERT_TRUE(scenario_parse("soapy_devices 2\nsoapy_device 1\nserial AIR\nnative CU8\n"
                               "rates 3000000 6000000\nrate_range 10000000 12000000\n"
                               "rates 2500000\ngains IF\ngains RF BB\n",
                               "", scenario.get(), &error))
        << error;
    EXPECT_EQ(scenario->soapy_count, 2);
    EXPECT_EQ(scenario_soapy_serial(*scenario, 0), "SIMSOAPY00");
    EXPECT_EQ(scenario_soapy_serial(*scenario, 1), "AIR");
    EXPECT_EQ(scenario->soapy[0].native, sim_cs16);
    EXPECT_EQ(scenario->soapy[1].native, sim_cu8);
    EXPECT_EQ(scenario->soapy[0].gains, (std::vector<std::string>{"LNA", "MIX", "VGA"}));
    EXPECT_EQ(scenario->soapy[1].gains, (std::vector<std::string>{"RF", "BB"}));
    // Device 1 stops offering 2560000, device 0's default, once it lists rates of its own. Its
    // range counts its lower end: 10000000 is offered and 9999999 is not, and 12000001 lies just
    // past the upper end.
    const struct {
        int device;
        int64_t rate_hz;
        bool offered;
    } rates[] = {
        {0, 2560000, true},  {0, 2500000, false}, {1, 2560000, false},
        {1, 2500000, true},  {1, 6000000, true},  {1, 9999999, false},
        {1, 10000000, true}, {1, 11111111, true}, {1, 12000001, false},
    };
    for (const auto& r : rates)
        EXPECT_EQ(scenario_soapy_offers(*scenario, r.device, r.rate_hz), r.offered)
            << r.device << " " << r.rate_hz;
}

TEST(soapy_scenario, bad_lines_are_named)
{
    // The error is only the beginning of the message expected, so the rest of its wording may
    // change. The count mismatch has no line number in front, unlike the other refusals here.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"soapy_devices 17\n", "line 1: soapy_devices needs a count 0..16"},
        {"soapy_devices 1\nsoapy_device 1\n", "soapy_device 1 described but only 1 attached"},
        {"soapy_devices 1\nnative CS16\n", "line 2: native before any soapy_device line"},
        {"dongle 0\nrates 2560000\n", "line 2: rates before any soapy_device line"},
        {"soapy_devices 1\nsoapy_device 0\nnative CS8\n", "line 3: native needs CS16"},
        {"soapy_devices 1\nsoapy_device 0\nrates 0\n", "line 3: rates needs whole rates"},
        {"soapy_devices 1\nsoapy_device 0\nrates 2.5e6\n", "line 3: rates needs whole"},
        {"soapy_devices 1\nsoapy_device 0\nrates 20000001\n", "line 3: rates needs whole"},
        {"soapy_devices 1\nsoapy_device 0\nrate_range 6000000 2000000\n",
         "line 3: rate_range needs"},
        {"soapy_devices 1\nsoapy_device 0\ngains LNA LNA\n", "line 3: gain name 'LNA' given twice"},
        {"soapy_devices 1\nsoapy_device 0\ngains\n", "line 3: gains needs 1..8 names"},
        {"soapy_devices 1\nsoapy_device 0\nend_after 3\n", "line 3: end_after is for dongles only"},
        {"soapy_devices 1\nsoapy_device 0\nunplug 1 2 3\n",
         "line 3: unplug of a soapy_device takes no INDEX"},
        {"soapy_devices 1\nsoapy_device 0\nnoise x\n", "line 3: noise needs SIGMA"},
        {"soapy_devices 1\nsoapy_device 0\nantenna RX\n", "line 3: unknown directive 'antenna'"},
    };
    for (const auto& c : cases) {
        // A fresh scenario for each case, so that nothing a refused text left behind can affect
        // the next parse.
        auto scenario = std::make_unique<sim_scenario>();
        std::string error;
        EXPECT_FALSE(scenario_parse(c.text, "", scenario.get(), &error)) << c.text;
        // rfind from position 0 can match only at the very start, so it gives 0 when the message
        // begins with the expected text and npos otherwise, without searching further along.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
}

// UNPLUGGED is expected in the list because the first find here is also the module's first call,
// and the device is pulled only 0.5 s later. BROKEN is listed too: fail_open affects opening a
// device, not finding it.
TEST_F(soapy_sim, find_lists_the_devices_plugged_in_and_filters_by_serial)
{
    EXPECT_EQ(found("driver=amcastsim"),
              (std::vector<std::string>{
                  "FORMATS16 / amcast simulated device 0", "RANGE32 / amcast simulated device 1",
                  "BYTES8 / amcast simulated device 2", "UNPLUGGED / amcast simulated device 3",
                  "WEDGED / amcast simulated device 4", "BROKEN / amcast simulated device 5",
                  "REPLAY / amcast simulated device 6"}));
    EXPECT_EQ(found("driver=amcastsim,serial=BYTES8"),
              std::vector<std::string>{"BYTES8 / amcast simulated device 2"});
    // A serial that no device has gives an empty list.
    EXPECT_TRUE(found("driver=amcastsim,serial=NOPE").empty());
}

struct make_case {
    const char* serial;
    const char* error; // SoapySDRDevice_lastError's, empty when made
};
// Two different failures: NOPE matches no device at all, while BROKEN is attached but has
// fail_open in the scenario, and the messages tell them apart.
const make_case make_cases[] = {
    {"RANGE32", ""},
    {"NOPE", "amcastsim: no device with serial NOPE"},
    {"BROKEN", "amcastsim: device BROKEN cannot be opened"},
};

TEST_F(soapy_sim, make_opens_a_device_or_says_why_not)
{
    for (const auto& c : make_cases) {
        SCOPED_TRACE(c.serial);
        SoapySDRDevice* device = make_device(c.serial);
        // An empty error string marks a device that has to open. Otherwise the message is read
        // straight after the failed make, before another device call can replace it.
        if (*c.error) {
            EXPECT_EQ(device, nullptr);
            EXPECT_STREQ(SoapySDRDevice_lastError(), c.error);
        } else {
            ASSERT_NE(device, nullptr) << SoapySDRDevice_lastError();
            SoapySDRDevice_unmake(device);
        }
    }
}

struct rate_case {
    const char* serial;
    double rate_hz;
    bool offered;
};
// FORMATS16 offers just the two rates on its rates line. RANGE32 takes both ends of its range, and
// whole rates between them such as 1234567; 6000000.5 lies inside the range but is refused for not
// being whole.
const rate_case rate_cases[] = {
    {"FORMATS16", 6000000, true}, {"FORMATS16", 3000000, false}, {"FORMATS16", 2560000, true},
    {"RANGE32", 999999, false},   {"RANGE32", 1000000, true},    {"RANGE32", 20000000, true},
    {"RANGE32", 20000001, false}, {"RANGE32", 6000000.5, false}, {"RANGE32", 1234567, true},
};

TEST_F(soapy_sim, a_rate_not_offered_is_refused)
{
    for (const auto& c : rate_cases) {
        SCOPED_TRACE(std::string(c.serial) + " " + std::to_string(c.rate_hz));
        SoapySDRDevice* device = make_device(c.serial);
        ASSERT_NE(device, nullptr) << SoapySDRDevice_lastError();
        // Kept so that a refused rate can be shown to leave the device's setting as it was.
        double before = SoapySDRDevice_getSampleRate(device, SOAPY_SDR_RX, 0);
        int r = SoapySDRDevice_setSampleRate(device, SOAPY_SDR_RX, 0, c.rate_hz);
        if (c.offered) {
            EXPECT_EQ(r, 0) << SoapySDRDevice_lastError();
            // Exact comparison of doubles is fine here, since whole rates of this size are
            // represented without rounding.
            EXPECT_EQ(SoapySDRDevice_getSampleRate(device, SOAPY_SDR_RX, 0), c.rate_hz);
        } else {
            EXPECT_NE(r, 0);
            EXPECT_NE(std::string(SoapySDRDevice_lastError()).find("not offered"),
                      std::string::npos)
                << SoapySDRDevice_lastError();
            EXPECT_EQ(SoapySDRDevice_getSampleRate(device, SOAPY_SDR_RX, 0), before);
        }
        SoapySDRDevice_unmake(device);
    }
}

// One stream of a device at a rate, tuned to fc, activated.
struct open_stream {
    // Both null means that nothing is open. A stream is never set without its device, which the
    // stream calls need as well.
    SoapySDRDevice* device = nullptr;
    SoapySDRStream* stream = nullptr;
};

// Failures are recorded with EXPECT because a value is returned, so the caller has to assert that
// stream is not null before reading. Rate and frequency are set before activation, so the very
// first sample already has them. The caller ends the stream with stream_end.
open_stream stream_start(const std::string& serial, const char* format, double rate_hz)
{
    open_stream s;
    s.device = make_device(serial);
    EXPECT_NE(s.device, nullptr) << SoapySDRDevice_lastError();
    if (!s.device)
        return s;
    EXPECT_EQ(SoapySDRDevice_setSampleRate(s.device, SOAPY_SDR_RX, 0, rate_hz), 0);
    EXPECT_EQ(SoapySDRDevice_setFrequency(s.device, SOAPY_SDR_RX, 0, fc, nullptr), 0);
    size_t channel = 0;
    // One channel, number 0, and no stream arguments. The format is the one the caller wants to
    // read, which may differ from the device's native one.
    s.stream = SoapySDRDevice_setupStream(s.device, SOAPY_SDR_RX, format, &channel, 1, nullptr);
    EXPECT_NE(s.stream, nullptr) << SoapySDRDevice_lastError();
    if (s.stream) {
        // No flags, start time or burst length: the stream starts at once and runs until it is
        // deactivated.
        EXPECT_EQ(SoapySDRDevice_activateStream(s.device, s.stream, 0, 0, 0), 0);
    }
    return s;
}

// Undoes stream_start in reverse order: deactivate, close, unmake. It copes with a half-opened
// result, and clearing the handles at the end makes a second call do nothing.
void stream_end(open_stream* s)
{
    if (s->stream) {
        SoapySDRDevice_deactivateStream(s->device, s->stream, 0, 0);
        SoapySDRDevice_closeStream(s->device, s->stream);
    }
    if (s->device)
        SoapySDRDevice_unmake(s->device);
    *s = open_stream();
}

// One read of up to want samples into out (bytes of element_size per
// sample); its result.
int read_some(const open_stream& s, void* out, size_t want, long timeout_us = 100000,
              long long* time_ns = nullptr, int* flags = nullptr)
{
    void* buffs[] = {out};
    int f = 0;
    long long t = 0;
    // The result is the number of samples read, not bytes or values, or a negative SoapySDR error
    // code. It may be less than want, so callers that need a full buffer have to loop.
    int r = SoapySDRDevice_readStream(s.device, s.stream, buffs, want, &f, &t, timeout_us);
    if (time_ns)
        *time_ns = t;
    if (flags)
        *flags = f;
    return r;
}

struct format_case {
    const char* serial;
    int device; // its index among the scenario's SoapySDR devices
    const char* format;
    double rate_hz;
    double full_scale; // of the device's native format
};
// Each native format is read as itself and converted to another. full_scale follows the native
// format and not the one asked for: RANGE32 read as CS16 still reports 1.
const format_case format_cases[] = {
    {"FORMATS16", 0, SOAPY_SDR_CS16, 6000000, 32768},
    {"FORMATS16", 0, SOAPY_SDR_CF32, 2560000, 32768},
    {"RANGE32", 1, SOAPY_SDR_CS16, 1234567, 1},
    {"RANGE32", 1, SOAPY_SDR_CF32, 20000000, 1},
    {"BYTES8", 2, SOAPY_SDR_CU8, 2560000, 128},
    {"BYTES8", 2, SOAPY_SDR_CS16, 2560000, 128},
};

// Each format's values are the generator's x scaled as the module's header
// says, the samples a function of the index since activation (read in uneven
// pieces, some over the MTU), each read stamped with its first sample's time.
TEST_F(soapy_sim, each_format_carries_the_generator_values)
{
    auto scenario = suite_scenario(*files);
    // Enough for several reads over the MTU. If each read returns all it can, one round of pieces
    // brings 1 + 1000 + 65536 + 4097 + 65536 + 333 = 136,503 samples, so the third round finishes
    // the job with its 70000 piece cut to 25,993.
    const int64_t samples = 300000;
    const size_t pieces[] = {1, 1000, 70000, 4097, 65536, 333};
    for (const auto& c : format_cases) {
        SCOPED_TRACE(std::string(c.serial) + " " + c.format + " at " + std::to_string(c.rate_hz));
        open_stream s = stream_start(c.serial, c.format, c.rate_hz);
        ASSERT_NE(s.stream, nullptr);
        double full_scale = 0;
        // The returned string is allocated by the library and freed with SoapySDR_free, after the
        // message below has had its last use of it.
        char* native = SoapySDRDevice_getNativeStreamFormat(s.device, SOAPY_SDR_RX, 0, &full_scale);
        EXPECT_EQ(full_scale, c.full_scale) << native;
        SoapySDR_free(native);
        ASSERT_EQ(SoapySDRDevice_getStreamMTU(s.device, s.stream), 65536u);

        std::string format = c.format;
        size_t element = format == SOAPY_SDR_CU8 ? 2 : format == SOAPY_SDR_CS16 ? 4 : 8;
        std::vector<uint8_t> got(static_cast<size_t>(samples) * element);
        int64_t done = 0;
        // The loop ends on the samples received, not on the number of reads, because a read may be
        // short. The piece size moves on with each read all the same, so the boundaries keep
        // shifting.
        for (int i = 0; done < samples; i++) {
            size_t want = std::min<size_t>(pieces[i % 6], static_cast<size_t>(samples - done));
            long long time_ns = -1;
            int flags = 0;
            int r = read_some(s, got.data() + done * element, want, 100000, &time_ns, &flags);
            ASSERT_GT(r, 0) << "read " << i;
            ASSERT_LE(r, static_cast<int>(std::min<size_t>(want, 65536)));
            EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
            // The time of sample done, cut to whole nanoseconds by the cast. At 6 Msps the second
            // read starts at sample 1: 1e9 / 6000000 = 166.67, so 166 is expected.
            EXPECT_EQ(time_ns, static_cast<long long>(static_cast<double>(done) * 1e9 / c.rate_hz));
            done += r;
        }
        stream_end(&s);

        auto g = generator_of(scenario.get(), sim_soapy_device(c.device),
                              static_cast<int64_t>(c.rate_hz));
        std::vector<float> x(2 * samples);
        // The reference is produced in one go from index 0, while the device was read in pieces.
        // Equality therefore also shows that no piece boundary lost or repeated a sample.
        generator_read_values(g.get(), 0, x.data(), samples);
        // Mismatches are counted and checked once at the end, so that a broken format gives one
        // failure instead of up to 600,000.
        int64_t wrong = 0, clamped = 0;
        if (format == SOAPY_SDR_CS16) {
            const int16_t* v = reinterpret_cast<const int16_t*>(got.data());
            for (int64_t k = 0; k < 2 * samples; k++) {
                // 127.5 in the generator's units is full scale. For x = 63.75 the result is 16384;
                // for x = 127.5 it is 32768, one more than an int16_t holds, so the next line
                // brings it down to 32767.
                long want = std::lround(static_cast<double>(x[k]) * 32768 / 127.5);
                want = std::min(32767L, std::max(-32768L, want));
                wrong += v[k] != want;
                clamped += want == 32767 || want == -32768;
            }
        } else if (format == SOAPY_SDR_CF32) {
            const float* v = reinterpret_cast<const float*>(got.data());
            // Compared bit for bit: the division has to be done in float, as written here, since
            // dividing in double could round differently. Nothing is clamped in this format.
            for (int64_t k = 0; k < 2 * samples; k++)
                wrong += v[k] != x[k] / 127.5f;
        } else {
            // The dongle's bytes: dongle 0 has the same lines; and 127.5 + x
            // rounded half up and clamped.
            auto dongle = generator_of(scenario.get(), 0, static_cast<int64_t>(sim_sample_rate));
            std::vector<uint8_t> bytes(2 * samples);
            // The last argument counts bytes here, two per sample, whereas generator_read_values
            // above counts samples.
            generator_read(dongle.get(), 0, bytes.data(), 2 * samples);
            for (int64_t k = 0; k < 2 * samples; k++) {
                // x = 0 gives floor(128.0) = 128, x = -0.5 gives floor(127.5) = 127, and x = 130
                // gives 258, which is clamped to 255.
                double sum = std::floor(127.5 + x[k] + 0.5);
                wrong += got[k] != bytes[k] || got[k] != std::min(255.0, std::max(0.0, sum));
                clamped += got[k] == 0 || got[k] == 255;
            }
        }
        EXPECT_EQ(wrong, 0);
        // Where a strong signal reaches full scale, the integer formats clamp.
        if (format != SOAPY_SDR_CF32 && c.device != 1) {
            // Makes sure the clamping was really exercised: devices 0 and 2 have a signal of 150,
            // above the 127.5 of full scale. Device 1 is left out because its lone carrier of 50
            // never gets there.
            EXPECT_GT(clamped, 0);
        }
    }
}

// RANGE32's one carrier at fc + 1,234,567.5 Hz (then fc moved by 1 MHz): the
// phase it turns over a second at 6 Msps.
TEST_F(soapy_sim, a_carrier_turns_its_frequency_at_6_msps)
{
    const double rate_hz = 6000000;
    const struct {
        // The carrier is at 101234567.5 Hz, so moving the centre from 100 to 101 MHz takes the
        // offset from 1234567.5 down to 234567.5 Hz.
        double center_hz, offset_hz;
    } tunings[] = {{fc, 1234567.5}, {fc + 1000000, 234567.5}};
    open_stream s = stream_start("RANGE32", SOAPY_SDR_CF32, rate_hz);
    ASSERT_NE(s.stream, nullptr);
    // One second at 6 Msps: 6,000,000 samples, or 12,000,000 floats. It is filled again for the
    // second tuning.
    std::vector<float> iq(2 * static_cast<size_t>(rate_hz));
    for (const auto& t : tunings) {
        SCOPED_TRACE(t.center_hz);
        // The stream stays active during the retune, so the second pass checks that a new centre
        // takes effect without a new activation.
        ASSERT_EQ(SoapySDRDevice_setFrequency(s.device, SOAPY_SDR_RX, 0, t.center_hz, nullptr), 0);
        EXPECT_EQ(SoapySDRDevice_getFrequency(s.device, SOAPY_SDR_RX, 0), t.center_hz);
        for (size_t done = 0; done < iq.size() / 2;) {
            int r = read_some(s, iq.data() + 2 * done, iq.size() / 2 - done);
            ASSERT_GT(r, 0);
            done += static_cast<size_t>(r);
        }
        double cycles = 0;
        for (size_t k = 1; k < iq.size() / 2; k++) {
            std::complex<double> a(iq[2 * k - 2], iq[2 * k - 1]), b(iq[2 * k], iq[2 * k + 1]);
            // The angle of b times the conjugate of a is the phase step between neighbours, within
            // half a turn either way. The steps here are at most 1234567.5 / 6000000 = 0.206 of a
            // turn, so none is ambiguous and their sum counts whole turns with no unwrapping.
            cycles += std::arg(b * std::conj(a)) / (2 * M_PI);
        }
        // N samples have N - 1 steps between them, hence the factor: 1234567.5 turns less 0.206 is
        // about 1234567.294. The tolerance is tight enough to catch a carrier rounded to whole
        // hertz, which would be off by half a turn.
        EXPECT_NEAR(cycles, t.offset_hz * (rate_hz - 1) / rate_hz, 0.01);
    }
    stream_end(&s);
}

// REPLAY plays its first 0.01 s over and over: sample n is the generator's
// sample n mod the loop, across the loop's ends and in uneven reads, and after
// a retune while streaming the samples are those of the new centre.
TEST_F(soapy_sim, a_replayed_device_loops_its_first_samples)
{
    auto scenario = suite_scenario(*files);
    const struct {
        const char* format;
        double rate_hz;
    } cases[] = {{SOAPY_SDR_CS16, 3000000}, {SOAPY_SDR_CF32, 2560000}};
    // 65536 covers more than two loops at either rate, and 30001 is one sample longer than the
    // loop at 3 Msps, so reads cross the loop's end at varying places.
    const size_t pieces[] = {7, 65536, 4097, 30001, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(c.rate_hz));
        // The loop length in samples, rounded to the nearest: 30000 at 3 Msps and 25600 at 2.56
        // Msps.
        const int64_t loop = static_cast<int64_t>(c.rate_hz * 0.01 + 0.5);
        const bool cs16 = std::string(c.format) == SOAPY_SDR_CS16;
        const size_t element = cs16 ? 4 : 8;
        open_stream s = stream_start("REPLAY", c.format, c.rate_hz);
        ASSERT_NE(s.stream, nullptr);
        // Samples read since activation, carried over the retune: changing the centre changes the
        // values but does not send the loop back to its start.
        int64_t position = 0;
        for (double center_hz : {fc, fc + 50000}) {
            SCOPED_TRACE(center_hz);
            ASSERT_EQ(SoapySDRDevice_setFrequency(s.device, SOAPY_SDR_RX, 0, center_hz, nullptr),
                      0);
            // The extra 123 samples stop the first pass in the middle of a loop. At 3 Msps it
            // reads 120,123, so the second centre has to begin at loop index 123; a loop restarted
            // by the retune would show up as mismatches.
            const int64_t samples = 4 * loop + 123;
            std::vector<uint8_t> got(static_cast<size_t>(samples) * element);
            for (int64_t done = 0, i = 0; done < samples; i++) {
                size_t want = std::min<size_t>(pieces[i % 5], static_cast<size_t>(samples - done));
                int r = read_some(s, got.data() + done * element, want);
                ASSERT_GT(r, 0) << "read " << i;
                done += r;
            }
            auto g =
                generator_of(scenario.get(), sim_soapy_device(6), static_cast<int64_t>(c.rate_hz));
            // generator_of has already tuned to fc, so this is what moves the reference to the
            // second centre.
            generator_tune(g.get(), center_hz);
            std::vector<float> x(2 * static_cast<size_t>(loop));
            generator_read_values(g.get(), 0, x.data(), loop);
            int64_t wrong = 0;
            for (int64_t n = 0; n < samples; n++) {
                // The place in the loop of the n-th sample of this pass, counted from activation
                // and not from the retune.
                const int64_t at = (position + n) % loop;
                for (int k = 0; k < 2; k++) {
                    const float v = x[static_cast<size_t>(2 * at + k)];
                    if (cs16) {
                        long want = std::lround(static_cast<double>(v) * 32768 / 127.5);
                        want = std::min(32767L, std::max(-32768L, want));
                        wrong += reinterpret_cast<const int16_t*>(got.data())[2 * n + k] != want;
                    } else {
                        wrong +=
                            reinterpret_cast<const float*>(got.data())[2 * n + k] != v / 127.5f;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
            // Moved on only after the comparison, which needs the position where this pass began.
            position += samples;
        }
        stream_end(&s);
    }
}

// UNPLUGGED is pulled out 0.5 s after the module's first call and back at 1.5 s.
TEST_F(soapy_sim, an_unplugged_device_fails_its_reads_until_made_again)
{
    open_stream s = stream_start("UNPLUGGED", SOAPY_SDR_CS16, 2560000);
    ASSERT_NE(s.stream, nullptr);
    std::vector<int16_t> iq(2 * 1000);
    int last = 0;
    // Reads until the first negative result and keeps it in last. A timeout would end the wait
    // too, so the next line checks that the code is the stream error.
    ASSERT_TRUE(wait_until([&] { return (last = read_some(s, iq.data(), 1000)) < 0; }, 5000));
    EXPECT_EQ(last, SOAPY_SDR_STREAM_ERROR);
    // A second read shows that the error lasts and isn't reported just once.
    EXPECT_EQ(read_some(s, iq.data(), 1000), SOAPY_SDR_STREAM_ERROR);
    // These checks have to come before the device returns at 1.5 s. The failed read came soon
    // after 0.5 s, which leaves them about a second.
    EXPECT_TRUE(found("driver=amcastsim,serial=UNPLUGGED").empty());
    EXPECT_EQ(make_device("UNPLUGGED"), nullptr);
    EXPECT_STREQ(SoapySDRDevice_lastError(), "amcastsim: no device with serial UNPLUGGED");

    // Plugged in again: found, but the old handle stays gone.
    ASSERT_TRUE(
        wait_until([] { return !found("driver=amcastsim,serial=UNPLUGGED").empty(); }, 5000));
    EXPECT_EQ(read_some(s, iq.data(), 1000), SOAPY_SDR_STREAM_ERROR);
    // The old handle is still closed and unmade by its owner, although the device behind it was
    // pulled.
    stream_end(&s);
    s = stream_start("UNPLUGGED", SOAPY_SDR_CS16, 2560000);
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(read_some(s, iq.data(), 1000), 1000);
    stream_end(&s);
}

// WEDGED delivers nothing from 0.3 s to 0.9 s: reads time out, then the
// samples go on where they stopped.
TEST_F(soapy_sim, a_wedged_device_times_out_then_goes_on)
{
    auto scenario = suite_scenario(*files);
    open_stream s = stream_start("WEDGED", SOAPY_SDR_CF32, 2560000);
    ASSERT_NE(s.stream, nullptr);
    const size_t piece = 1000;
    std::vector<float> got;
    std::vector<float> iq(2 * piece);
    int last = 0;
    // Keeps only the samples delivered, two floats each, so got holds what came before and after
    // the gap with nothing in between. The 50 ms timeout is far shorter than the 0.6 s wedge, so a
    // read can time out inside it.
    auto read_piece = [&] {
        last = read_some(s, iq.data(), piece, 50000);
        if (last > 0)
            got.insert(got.end(), iq.begin(), iq.begin() + 2 * last);
        return last;
    };
    // Stops at zero as well as at errors; the check below then insists on a timeout, not an end of
    // data or a stream error.
    ASSERT_TRUE(wait_until([&] { return read_piece() <= 0; }, 5000));
    EXPECT_EQ(last, SOAPY_SDR_TIMEOUT);
    size_t before = got.size();
    // Without samples from before the wedge, the comparison at the end couldn't show that the
    // stream resumed where it stopped.
    ASSERT_GT(before, 0u);
    // Timeouts are passed over until a read delivers again, which read_piece has by then added to
    // got.
    ASSERT_TRUE(wait_until([&] { return read_piece() > 0; }, 5000));
    EXPECT_GT(got.size(), before);
    stream_end(&s);

    auto g = generator_of(scenario.get(), sim_soapy_device(4), 2560000);
    std::vector<float> x(got.size());
    // One unbroken run from index 0 is compared with both parts of got, so a sample skipped or
    // repeated during the wedge would put everything after it out of step.
    generator_read_values(g.get(), 0, x.data(), static_cast<int64_t>(got.size() / 2));
    int64_t wrong = 0;
    for (size_t k = 0; k < got.size(); k++)
        wrong += got[k] != x[k] / 127.5f;
    EXPECT_EQ(wrong, 0);
}

// The calls of a session on FORMATS16, each a line of the record.
TEST_F(soapy_sim, the_call_record_has_a_line_per_call)
{
    // Has to be the first SoapySDR call of the process, since the whole record is compared at the
    // end. Making the device leaves two lines, the find that locates it and then the make.
    SoapySDRDevice* device = make_device("FORMATS16");
    ASSERT_NE(device, nullptr) << SoapySDRDevice_lastError();
    EXPECT_EQ(SoapySDRDevice_setSampleRate(device, SOAPY_SDR_RX, 0, 6000000), 0);
    // The refused rate is part of the session on purpose: it gets its own line, ending in "not
    // offered".
    EXPECT_NE(SoapySDRDevice_setSampleRate(device, SOAPY_SDR_RX, 0, 3000000), 0);
    EXPECT_EQ(SoapySDRDevice_setFrequency(device, SOAPY_SDR_RX, 0, 124000000, nullptr), 0);
    EXPECT_EQ(SoapySDRDevice_setGainMode(device, SOAPY_SDR_RX, 0, false), 0);
    // 100 dB overall: the elements in order take what they can.
    EXPECT_EQ(SoapySDRDevice_setGain(device, SOAPY_SDR_RX, 0, 100), 0);
    // The default elements LNA, MIX and VGA take up to 45 dB each, so 100 splits into 45 + 45 +
    // 10, and the largest overall gain is 3 * 45 = 135.
    EXPECT_EQ(SoapySDRDevice_getGainElement(device, SOAPY_SDR_RX, 0, "LNA"), 45);
    EXPECT_EQ(SoapySDRDevice_getGainElement(device, SOAPY_SDR_RX, 0, "MIX"), 45);
    EXPECT_EQ(SoapySDRDevice_getGainElement(device, SOAPY_SDR_RX, 0, "VGA"), 10);
    EXPECT_EQ(SoapySDRDevice_setGainElement(device, SOAPY_SDR_RX, 0, "MIX", 12.5), 0);
    // Setting MIX alone leaves the others as they were, so the sum is 102.5.
    EXPECT_EQ(SoapySDRDevice_getGain(device, SOAPY_SDR_RX, 0), 45 + 12.5 + 10);
    SoapySDRRange range = SoapySDRDevice_getGainRange(device, SOAPY_SDR_RX, 0);
    EXPECT_EQ(range.maximum, 135);
    size_t channel = 0;
    SoapySDRStream* stream =
        SoapySDRDevice_setupStream(device, SOAPY_SDR_RX, SOAPY_SDR_CF32, &channel, 1, nullptr);
    ASSERT_NE(stream, nullptr) << SoapySDRDevice_lastError();
    EXPECT_EQ(SoapySDRDevice_activateStream(device, stream, 0, 0, 0), 0);
    std::vector<float> iq(2 * 100);
    // Wraps the handles only so that read_some can be used. The stream is taken down by hand
    // below, because stream_end doesn't check the results.
    open_stream s{device, stream};
    EXPECT_EQ(read_some(s, iq.data(), 100), 100);
    EXPECT_EQ(SoapySDRDevice_deactivateStream(device, stream, 0, 0), 0);
    EXPECT_EQ(SoapySDRDevice_closeStream(device, stream), 0);
    EXPECT_EQ(SoapySDRDevice_unmake(device), 0);

    // The whole file has to match, so an extra line fails as surely as a missing one. The get
    // calls and the read above leave no line, and gains are written with one decimal while rates
    // and frequencies are whole.
    EXPECT_EQ(read_file(files->calls), "find serial=FORMATS16 -> 1\n"
                                       "make serial=FORMATS16 -> opened\n"
                                       "setSampleRate 6000000 serial=FORMATS16\n"
                                       "setSampleRate 3000000 serial=FORMATS16 -> not offered\n"
                                       "setFrequency 124000000 serial=FORMATS16\n"
                                       "setGainMode 0 serial=FORMATS16\n"
                                       "setGain 100.0 serial=FORMATS16\n"
                                       "setGain MIX 12.5 serial=FORMATS16\n"
                                       "setupStream CF32 serial=FORMATS16\n"
                                       "activateStream serial=FORMATS16\n"
                                       "deactivateStream serial=FORMATS16\n"
                                       "closeStream serial=FORMATS16\n"
                                       "unmake serial=FORMATS16\n");
}

} // namespace
