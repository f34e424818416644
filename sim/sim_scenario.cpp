// simulated device scenario: the file reader and the WAV reader.
#include "sim_scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Turns a text scenario into a sim_scenario and answers a few lookups on the result. scenario_load
// reads the text and hands it, with the directory it came from, to scenario_parse, which works
// line by line; a signal line goes on to parse_signal, which may load samples through wav_load.
// Failures travel back as false plus an error string, and the callers put the line number and the
// scenario's path in front of it. Lines describing a device apply to the one last selected, so
// their order matters, while the device counts are compared only after the last line.
static bool read_whole_file(const std::string& path, std::string* text)
{
    // Binary mode keeps the bytes as stored, which the WAV offsets depend on; text mode may
    // translate line ends on some platforms.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    // An empty file sets the stream's fail bit here but still yields an empty string, so it counts
    // as read.
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// A finite decimal number, the whole token.
static bool parse_number(const std::string& token, double* value)
{
    // strtod consumes nothing from an empty string and leaves end on the terminator, so without
    // this test an empty token would pass as 0.
    if (token.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    double v = std::strtod(token.c_str(), &end);
    // The end test refuses trailing text such as "12x"; isfinite refuses "inf" and "nan", which
    // strtod accepts. The output is written only on success, so a caller's preset default survives
    // a failure.
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// A non-negative integer, the whole token.
static bool parse_count(const std::string& token, uint64_t* value)
{
    // strtoull accepts a sign and wraps "-1" to the largest value, so the first character has to
    // be a digit.
    if (token.empty() || token[0] < '0' || token[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(token.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

static uint32_t le32(const unsigned char* p)
{
    // The top byte is widened to unsigned before the shift: as an int, a byte of 128 or more
    // shifted by 24 would not fit. Bytes 0x10 0x27 0 0 give 0x2710, or 10000.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Walks the RIFF chunks, keeps the format from "fmt " and returns at the first "data" chunk, so
// later chunks are not read. Samples and rate are written only on success; error only on failure.
bool wav_load(const std::string& path, std::vector<float>* samples, int* rate, std::string* error)
{
    std::string bytes;
    if (!read_whole_file(path, &bytes)) {
        *error = "cannot read " + path;
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    // The size test comes first because the two compares read up to byte 12. Bytes 4 to 7, the
    // RIFF size, are ignored; the real file size bounds the walk.
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
        *error = path + " is not a WAV file";
        return false;
    }
    bool have_format = false;
    uint16_t channels = 0, bits = 0;
    uint32_t sample_rate = 0;
    size_t pos = 12;
    // A chunk header takes 8 bytes, so this bound keeps the tag and size reads inside the file and
    // the subtraction for available from going below zero.
    while (pos + 8 <= size) {
        uint32_t chunk_size = le32(p + pos + 4);
        const unsigned char* body = p + pos + 8;
        size_t available = size - pos - 8;
        // Both the declared size and the bytes present must cover the 16 read below. A shorter
        // "fmt " chunk is skipped like an unknown one, and the data chunk then fails for lack of a
        // format.
        if (std::memcmp(p + pos, "fmt ", 4) == 0 && chunk_size >= 16 && available >= 16) {
            uint16_t format = le16(body);
            channels = le16(body + 2);
            sample_rate = le32(body + 4);
            bits = le16(body + 14);
            // 1 = PCM; 0xFFFE = extensible, whose sub-format is PCM for 16 bits here.
            if ((format != 1 && format != 0xFFFE) || bits != 16 || channels != 1 ||
                sample_rate == 0 || sample_rate > 10000000) {
                *error = path + " is not 16-bit PCM mono";
                return false;
            }
            have_format = true;
        } else if (std::memcmp(p + pos, "data", 4) == 0) {
            if (!have_format) {
                *error = path + " has no format before its data";
                return false;
            }
            // The smaller size wins, so a truncated file, or a header claiming more than is there,
            // gives the samples present. Halving turns bytes into 16-bit samples and drops an odd
            // last byte: 1001 bytes give 500 samples.
            size_t n = (chunk_size < available ? chunk_size : available) / 2;
            if (n == 0) {
                *error = path + " holds no samples";
                return false;
            }
            samples->resize(n);
            // The cast to int16_t restores the sign, and the division maps the range to -1 up to
            // just below 1: 0x8000 becomes -1.0 and 0x4000 becomes 0.5.
            for (size_t i = 0; i < n; i++)
                (*samples)[i] = static_cast<int16_t>(le16(body + 2 * i)) / 32768.0f;
            *rate = static_cast<int>(sample_rate);
            return true;
        }
        // Chunks are padded to an even length and the pad byte is not in the declared size: a size
        // of 5 advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + static_cast<size_t>(chunk_size) + (chunk_size & 1);
    }
    *error = path + " has no data";
    return false;
}

// One "signal" line's words after the keyword.
static bool parse_signal(const std::vector<std::string>& w, const std::string& base_dir,
                         sim_signal* s, std::string* error)
{
    // w[0] is the keyword itself, so the frequency and level are words 1 and 2 and the options
    // start at 3.
    if (w.size() < 3 || !parse_number(w[1], &s->freq_hz) || !parse_number(w[2], &s->level)) {
        *error = "signal needs FREQ_HZ LEVEL";
        return false;
    }
    if (s->freq_hz < 0 || s->freq_hz > 1e10 || s->level < 0) {
        *error = "signal FREQ_HZ must be 0..1e10 and LEVEL not negative";
        return false;
    }
    // Options may come in any order. Each branch checks that its arguments exist, then moves i
    // past them; a repeated option overwrites the values of the earlier one.
    size_t i = 3;
    while (i < w.size()) {
        if (w[i] == "tone") {
            // For "signal 100e6 0.5 tone 1000 0.3" there are 6 words and i is 3, so i + 2 = 5 is
            // still in range.
            if (i + 2 >= w.size() || !parse_number(w[i + 1], &s->tone_hz) ||
                !parse_number(w[i + 2], &s->tone_depth) || s->tone_hz < 0 || s->tone_hz > 1e7 ||
                s->tone_depth < 0 || s->tone_depth > 1) {
                *error = "tone needs HZ (0..1e7) DEPTH (0..1)";
                return false;
            }
            i += 3;
        } else if (w[i] == "wav") {
            if (i + 2 >= w.size() || !parse_number(w[i + 2], &s->wav_depth) || s->wav_depth < 0 ||
                s->wav_depth > 1) {
                *error = "wav needs PATH DEPTH (0..1)";
                return false;
            }
            // A relative path is taken from the scenario's directory, not the working directory.
            // Words are split at white space and cut at '#', so a path can contain neither.
            std::string path = w[i + 1];
            if (path[0] != '/' && !base_dir.empty())
                path = base_dir + "/" + path;
            if (!wav_load(path, &s->wav, &s->wav_rate, error))
                return false;
            i += 3;
        } else if (w[i] == "fm") {
            if (i + 1 >= w.size() || !parse_number(w[i + 1], &s->fm_deviation_hz) ||
                s->fm_deviation_hz <= 0 || s->fm_deviation_hz > 1e6) {
                *error = "fm needs DEVIATION_HZ above 0, at most 1e6";
                return false;
            }
            i += 2;
        } else if (w[i] == "key") {
            if (i + 2 >= w.size() || !parse_number(w[i + 1], &s->key_on_s) ||
                !parse_number(w[i + 2], &s->key_off_s)) {
                *error = "key needs ON_S OFF_S [DELAY_S]";
                return false;
            }
            i += 3;
            // The delay is optional: the next word is consumed only if it is a number. In "key 1 2
            // tone 1000 0.3" the word "tone" fails to parse, the delay stays 0 and the loop takes
            // "tone" as the next option.
            s->key_delay_s = 0;
            if (i < w.size() && parse_number(w[i], &s->key_delay_s))
                i++;
            if (s->key_on_s <= 0 || s->key_off_s < 0 || s->key_delay_s < 0 ||
                s->key_on_s + s->key_off_s + s->key_delay_s > 1e7) {
                *error = "key needs ON_S > 0, OFF_S >= 0, DELAY_S >= 0";
                return false;
            }
            s->keyed = true;
        } else {
            *error = "unknown signal option '" + w[i] + "'";
            return false;
        }
    }
    // The tone's modulation index, in radians; a larger one leaves no
    // precision in the phase.
    if (s->fm_deviation_hz > 0 && s->tone_hz > 0 &&
        s->fm_deviation_hz * s->tone_depth / s->tone_hz > 1e9) {
        *error = "fm of a tone needs DEVIATION_HZ * DEPTH / HZ at most 1e9";
        // Tested after the loop because fm and tone may come in either order. A deviation of 1e6
        // with a depth of 1 and a tone of 0.0001 Hz gives 1e10 and is refused; a tone of 0 Hz
        // skips the test and so the division.
        return false;
    }
    return true;
}

// Replaces whatever out held. scenario_parse does not build on this: it starts from a plain
// sim_scenario, so the noise set here does not carry over to parsed text.
void scenario_default(sim_scenario* out)
{
    *out = sim_scenario();
    // Nothing on the air: the noise of a dongle at a moderate gain.
    out->dongles[0].noise_sigma = 4;
}

// Resets out, then applies the lines in order and stops at the first bad one. On failure out keeps
// what earlier lines set, so its contents count only when this returns true.
bool scenario_parse(const std::string& text, const std::string& base_dir, sim_scenario* out,
                    std::string* error)
{
    *out = sim_scenario();
    // At most one of current and current_soapy is 0 or more: selecting one kind of device sets the
    // other to -1. Both start at -1, so a per-device line before any selection is an error.
    int current = -1;       // dongle that per-dongle lines describe
    int current_soapy = -1; // or the SoapySDR device they describe
    int highest = -1;       // highest dongle index named
    int highest_soapy = -1; // highest SoapySDR device index named
    const std::string rate_limits =
        std::to_string(sim_min_rate_hz) + ".." + std::to_string(sim_max_rate_hz);
    int line_number = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in an editor.
        line_number++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        // Splitting on white space also drops the carriage return of a CRLF line end.
        std::istringstream words_in(line);
        std::vector<std::string> w;
        std::string word;
        while (words_in >> word)
            w.push_back(word);
        if (w.empty())
            continue;

        // Stays empty while the line is good; any text in it ends the parse after the branch
        // chain, with the line number in front.
        std::string why;
        const std::string& key = w[0];
        uint64_t count = 0;
        double number = 0;
        // A directive that uses device must be listed here, and one that uses soapy in the list
        // below. The guards at the head of the chain test these flags, and they are what keeps the
        // later branches from following a null pointer.
        bool per_device = key == "noise" || key == "fail_open" || key == "end_after" ||
                          key == "replay" || key == "signal" || key == "unplug" ||
                          key == "serial" || key == "wedge" || key == "hang_tuning" || key == "ppm";
        bool per_soapy = key == "native" || key == "rates" || key == "rate_range" || key == "gains";
        // The lines the per-device lines go to.
        sim_dongle_setup* device = current >= 0         ? &out->dongles[current]
                                   : current_soapy >= 0 ? &out->soapy[current_soapy].lines
                                                        : nullptr;
        // Also null while a dongle is selected, so the branches below use it to tell the two kinds
        // of device apart.
        sim_soapy_setup* soapy = current_soapy >= 0 ? &out->soapy[current_soapy] : nullptr;
        if (per_device && !device) {
            why = key + " before any dongle line";
        } else if (per_soapy && !soapy) {
            why = key + " before any soapy_device line";
        } else if (soapy && key == "end_after") {
            // These refusals must precede the branches that handle the same keys, as only the
            // first match in the chain runs.
            why = "end_after is for dongles only";
        } else if (soapy && key == "ppm") {
            why = "ppm is for dongles only";
        } else if (key == "ppm") {
            if (w.size() != 2 || !parse_number(w[1], &number) || number < -10000 || number > 10000)
                why = "ppm needs PPM -10000..10000";
            else
                device->ppm = number;
        } else if (key == "dongles") {
            if (w.size() != 2 || !parse_count(w[1], &count) || count > sim_max_dongles)
                why = "dongles needs a count 0.." + std::to_string(sim_max_dongles);
            else
                out->dongle_count = static_cast<int>(count);
        } else if (key == "seed") {
            if (w.size() != 2 || !parse_count(w[1], &count))
                why = "seed needs a non-negative integer";
            else
                out->seed = count;
        } else if (key == "speed") {
            if (w.size() != 2 || !parse_number(w[1], &number) || number < 0 || number > 1e6)
                why = "speed needs a number 0..1e6";
            else
                out->speed = number;
        } else if (key == "dongle") {
            // An index has to be below the maximum, whereas the count above may equal it. The
            // range is tested on the 64-bit value, before the cast to int could cut it.
            if (w.size() != 2 || !parse_count(w[1], &count) || count >= sim_max_dongles) {
                why = "dongle needs an index 0.." + std::to_string(sim_max_dongles - 1);
            } else {
                current = static_cast<int>(count);
                current_soapy = -1;
                // Only the highest index is kept: the dongles line may come later, so the
                // comparison with the count waits until the end.
                highest = current > highest ? current : highest;
            }
        } else if (key == "soapy_devices") {
            if (w.size() != 2 || !parse_count(w[1], &count) || count > sim_max_soapy)
                why = "soapy_devices needs a count 0.." + std::to_string(sim_max_soapy);
            else
                out->soapy_count = static_cast<int>(count);
        } else if (key == "soapy_device") {
            if (w.size() != 2 || !parse_count(w[1], &count) || count >= sim_max_soapy) {
                why = "soapy_device needs an index 0.." + std::to_string(sim_max_soapy - 1);
            } else {
                current_soapy = static_cast<int>(count);
                current = -1;
                highest_soapy = current_soapy > highest_soapy ? current_soapy : highest_soapy;
            }
        } else if (key == "native") {
            if (w.size() == 2 && w[1] == "CS16")
                soapy->native = sim_cs16;
            else if (w.size() == 2 && w[1] == "CF32")
                soapy->native = sim_cf32;
            else if (w.size() == 2 && w[1] == "CU8")
                soapy->native = sim_cu8;
            else
                why = "native needs CS16, CF32 or CU8";
        } else if (key == "rates") {
            // Rates add to those of earlier rates lines for the same device. The loop ends at the
            // first bad word, and a line without any rate is caught after it.
            for (size_t i = 1; i < w.size() && why.empty(); i++)
                if (!parse_count(w[i], &count) || count < static_cast<uint64_t>(sim_min_rate_hz) ||
                    count > static_cast<uint64_t>(sim_max_rate_hz))
                    why = "rates needs whole rates " + rate_limits;
                else
                    soapy->rates.push_back(static_cast<int64_t>(count));
            if (w.size() < 2)
                why = "rates needs whole rates " + rate_limits;
        } else if (key == "rate_range") {
            uint64_t high = 0;
            // The lower limit on MIN together with MIN <= MAX <= the upper limit bounds both ends.
            // Equal ends are allowed and describe a single rate.
            if (w.size() != 3 || !parse_count(w[1], &count) || !parse_count(w[2], &high) ||
                count < static_cast<uint64_t>(sim_min_rate_hz) || high < count ||
                high > static_cast<uint64_t>(sim_max_rate_hz))
                why = "rate_range needs whole MIN <= MAX, both " + rate_limits;
            else
                soapy->ranges.push_back({static_cast<int64_t>(count), static_cast<int64_t>(high)});
        } else if (key == "gains") {
            // Unlike rates, a later gains line replaces the earlier one.
            soapy->gains.clear();
            if (w.size() < 2 || w.size() > 1 + sim_max_gains)
                why = "gains needs 1.." + std::to_string(sim_max_gains) + " names";
            for (size_t i = 1; i < w.size() && why.empty(); i++) {
                if (w[i].size() > 31)
                    why = "gain name '" + w[i] + "' longer than 31 characters";
                // Compares the name with each one before it on the line, so the second of a pair
                // is reported.
                for (size_t j = 1; j < i && why.empty(); j++)
                    if (w[j] == w[i])
                        why = "gain name '" + w[i] + "' given twice";
                soapy->gains.push_back(w[i]);
            }
        } else if (key == "noise") {
            if (w.size() != 2 || !parse_number(w[1], &number) || number < 0 || number > 1000)
                why = "noise needs SIGMA 0..1000";
            else
                device->noise_sigma = number;
        } else if (key == "serial") {
            if (w.size() != 2 || w[1].size() > 255)
                why = "serial needs one word of at most 255 characters";
            else
                device->serial = w[1];
        } else if (key == "fail_open") {
            if (w.size() != 1)
                why = "fail_open takes nothing";
            else
                device->fail_open = true;
        } else if (key == "end_after") {
            if (w.size() != 2 || !parse_count(w[1], &count) || count > (1ull << 40))
                why = "end_after needs a count of buffers";
            else
                device->end_after = static_cast<int64_t>(count);
        } else if (key == "unplug") {
            // -1 stands for no return time. It cannot clash with a given one, which must be later
            // than AT_S and so above 0. "unplug 5" stores 5, -1, -1 and "unplug 5 8 2" stores 5,
            // 8, 2.
            double back = -1;
            uint64_t index = 0;
            if (w.size() < 2 || w.size() > 4 || !parse_number(w[1], &number) || number < 0 ||
                number > 1e6 || (w.size() >= 3 && (!parse_number(w[2], &back) || back <= number)) ||
                (w.size() == 4 && (!parse_count(w[3], &index) || index >= sim_max_dongles)))
                why = "unplug needs AT_S >= 0, optionally a later BACK_S and then an INDEX";
            else if (soapy && w.size() == 4)
                why = "unplug of a soapy_device takes no INDEX";
            else
                device->unplugs.push_back(
                    {number, back, w.size() == 4 ? static_cast<int>(index) : -1});
        } else if (key == "wedge") {
            // As with unplug, -1 means no end was given: "wedge 3" stores 3 and -1.
            double until = -1;
            if (w.size() < 2 || w.size() > 3 || !parse_number(w[1], &number) || number < 0 ||
                number > 1e6 || (w.size() == 3 && (!parse_number(w[2], &until) || until <= number)))
                why = "wedge needs AT_S >= 0, optionally a later UNTIL_S";
            else
                device->wedges.push_back({number, until});
        } else if (key == "hang_tuning") {
            double until = -1;
            if (soapy)
                why = "hang_tuning is a dongle's, not a soapy_device's";
            else if (w.size() < 2 || w.size() > 3 || !parse_number(w[1], &number) || number < 0 ||
                     number > 1e6 ||
                     (w.size() == 3 && (!parse_number(w[2], &until) || until <= number)))
                why = "hang_tuning needs AT_S >= 0, optionally a later UNTIL_S";
            else
                device->tuning_hangs.push_back({number, until});
        } else if (key == "compact_indexes") {
            if (w.size() != 1)
                why = "compact_indexes takes nothing";
            else
                out->compact_indexes = true;
        } else if (key == "usbfs_memory_mb") {
            if (w.size() != 2 || !parse_count(w[1], &count) || count > (1ull << 20))
                why = "usbfs_memory_mb needs a count of megabytes (0: no limit)";
            else
                out->usbfs_memory_mb = static_cast<int64_t>(count);
        } else if (key == "replay") {
            if (w.size() != 2 || !parse_number(w[1], &number) || number <= 0 || number > 60)
                why = "replay needs SECONDS above 0, at most 60";
            else
                device->replay_s = number;
        } else if (key == "signal") {
            // Parsed into a local first, so a bad line adds no half-filled signal to the device.
            // The move spares copying the WAV samples.
            sim_signal s;
            if (parse_signal(w, base_dir, &s, &why))
                device->signals.push_back(std::move(s));
        } else {
            why = "unknown directive '" + key + "'";
        }
        if (!why.empty()) {
            *error = "line " + std::to_string(line_number) + ": " + why;
            return false;
        }
    }
    // Waits until all lines are read, since compact_indexes may come before or after the unplug
    // lines. Only dongles within the count are looked at; one described beyond it fails the next
    // check.
    for (int d = 0; d < out->dongle_count && out->compact_indexes; d++)
        for (const sim_unplug& u : out->dongles[d].unplugs)
            if (u.back_index >= 0) {
                *error = "compact_indexes with an unplug that gives an INDEX";
                return false;
            }
    // With "dongles 2" the valid indexes are 0 and 1, so a "dongle 2" line is refused. If no
    // dongle was described, highest is -1 and passes even with a count of 0.
    if (highest >= out->dongle_count) {
        *error = "dongle " + std::to_string(highest) + " described but only " +
                 std::to_string(out->dongle_count) + " attached";
        return false;
    }
    if (highest_soapy >= out->soapy_count) {
        *error = "soapy_device " + std::to_string(highest_soapy) + " described but only " +
                 std::to_string(out->soapy_count) + " attached";
        return false;
    }
    // Defaults go in last, once it is known what each device was given. A device with only a
    // rate_range gets no extra single rate, and a device without a gains line gets three names.
    for (sim_soapy_setup& soapy : out->soapy) {
        if (soapy.rates.empty() && soapy.ranges.empty())
            soapy.rates.push_back(static_cast<int64_t>(sim_sample_rate));
        if (soapy.gains.empty())
            soapy.gains = {"LNA", "MIX", "VGA"};
    }
    return true;
}

// Maps one device number onto two arrays: numbers below sim_max_dongles are dongles, and
// sim_max_dongles + n is SoapySDR device n. The split is at the maximum, not at the number
// attached. The index is not checked, and the reference lives only as long as the scenario.
const sim_dongle_setup& scenario_device(const sim_scenario& scenario, int device)
{
    return device < sim_max_dongles ? scenario.dongles[device]
                                    : scenario.soapy[device - sim_max_dongles].lines;
}

// The scenario's own serial wins; otherwise one is made from the index, so that index 3 gives
// SIMSOAPY03.
std::string scenario_soapy_serial(const sim_scenario& scenario, int index)
{
    const std::string& own = scenario.soapy[index].lines.serial;
    if (!own.empty())
        return own;
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIMSOAPY%02d", index);
    return serial;
}

// A rate is offered if it equals a listed rate or lies within a range, both ends included.
bool scenario_soapy_offers(const sim_scenario& scenario, int index, int64_t rate_hz)
{
    const sim_soapy_setup& soapy = scenario.soapy[index];
    for (int64_t r : soapy.rates)
        if (r == rate_hz)
            return true;
    for (const sim_rate_range& r : soapy.ranges)
        if (rate_hz >= r.min_hz && rate_hz <= r.max_hz)
            return true;
    return false;
}

const char* scenario_format_name(sim_format format)
{
    return format == sim_cf32 ? "CF32" : format == sim_cu8 ? "CU8" : "CS16";
}

bool scenario_load(const std::string& path, sim_scenario* out, std::string* error)
{
    std::string text;
    if (!read_whole_file(path, &text)) {
        *error = "cannot read " + path;
        return false;
    }
    // "sets/a.txt" gives "sets" and "a.txt" gives ".". For "/a.txt" the part before the slash is
    // empty, which parse_signal would treat as no base directory, so it is replaced by "/".
    size_t slash = path.find_last_of('/');
    std::string base_dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash == 0)
        base_dir = "/";
    if (!scenario_parse(text, base_dir, out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
