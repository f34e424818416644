// config reader: start bins, token rules and the refusal of bad input.
#include "config_text.h"
#include "core/config_reader.h"
#include "core/receiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace std::string_literals; // "..."s keeps a NUL inside

// One worked case: the tuned centre, the correction and the channel frequency, all in Hz, with the
// first of the four neighbouring bins the channel is read from.
struct bin_case {
    int32_t center_hz, correction_hz, channel_hz, first_bin;
};
// The rows agree with one rule: channel plus correction minus centre, divided by 1250 Hz a bin,
// rounded up, less 2, modulo 2048. 100 kHz above is 80 bins and gives 78; 100 kHz below gives -82,
// which wraps to 1966. 1250 Hz gives -1, so 2047, but 1251 Hz rounds up to 2 and gives 0. A
// correction of -500 leaves 624500 Hz, or 499.6 bins, so 500 - 2 = 498. Both band edges land on
// 1022, since +1024 and -1024 bins are the same modulo 2048.
const bin_case bin_cases[] = {
    {120000000, 0, 120000000, 2046},   // on the centre: its bins wrap past 2047
    {120000000, 0, 120100000, 78},     // 100 kHz above
    {120000000, 0, 119900000, 1966},   // 100 kHz below
    {120000000, 0, 120001250, 2047},   // 1250 Hz above
    {120000000, 0, 120001251, 0},      // 1251 Hz above
    {120000000, -500, 120625000, 498}, // correction moves the channel down
    {120000000, 0, 121280000, 1022},   // upper edge of the band
    {120000000, 0, 118720000, 1022},   // lower edge of the band
    {120000000, 0, 119997500, 2044},   // the last bin whose four bins all exist
    {120000000, 0, 119997501, 2045},
    {2147000000, 1000000, 2147000000, 798}, // correction + frequency beyond 32 bits
};

// The last row needs 64-bit arithmetic: 2147000000 + 1000000 is past the largest 32-bit value,
// 2147483647, before the centre is taken off again. The true offset is 1000000 Hz, 800 bins, hence
// 798.
TEST(start_bin, follows_the_bin_formula)
{
    for (const auto& c : bin_cases)
        EXPECT_EQ(start_bin(c.center_hz, c.correction_hz, c.channel_hz), c.first_bin)
            << c.channel_hz << " correction " << c.correction_hz;
}

// The band reaches 1280000 Hz to either side of the centre, which is 1024 bins of 1250 Hz. A
// channel exactly on an edge is accepted and one 1 Hz further out is refused.
TEST(start_bin, band_edges_are_inclusive)
{
    EXPECT_TRUE(channel_in_band(120000000, 0, 121280000));
    EXPECT_TRUE(channel_in_band(120000000, 0, 118720000));
    EXPECT_FALSE(channel_in_band(120000000, 0, 121280001));
    EXPECT_FALSE(channel_in_band(120000000, 0, 118719999));
    // The correction counts towards the offset: 121279000 Hz alone is 1279000 Hz above the centre
    // and would fit, but 2000 Hz more makes 1281000 Hz and puts it outside.
    EXPECT_FALSE(channel_in_band(120000000, 2000, 121279000));
    // The offset is three times 2147483647, or 6442450941 Hz. It fits no 32-bit type, and a signed
    // 32-bit sum would overflow, which C++ leaves undefined, so the refusal depends on wider
    // arithmetic.
    EXPECT_FALSE(channel_in_band(-2147483647, 2147483647, 2147483647));
}

// A whole configuration read from text the way start-up reads it, into a
// scratch table with room for four devices; message is empty when all was read.
struct parsed {
    // Besides a full refusal text, this can hold the bare word "count", which stands for a device
    // count that could not be used.
    std::string message;
    std::string hint;
    int32_t count = 0;
    // The records belong to this object, so references into them, such as d0 in the field test,
    // hold only as long as the parsed value they came from.
    std::unique_ptr<tuner_device[]> devices;
};

parsed parse(const std::string& text)
{
    parsed p;
    // Room for four records, the same 4 that is handed to the reader as its limit on the next
    // line; change both together.
    p.devices.reset(new tuner_device[4]());
    config_text read = config_from_text(text, p.devices.get(), 4);
    p.message = read.message;
    p.hint = read.hint;
    p.count = read.count;
    return p;
}

// The sample most tests start from. After the count comes a device line of five numbers (index,
// channel count, gain, centre, correction), then one line of six tokens for each of its channels.
// It includes the highest port, 65535, mounts with and without a leading slash, and a second
// device with no channels, whose line must be found straight after the first device's last
// channel.
const char* two_devices = "2\n"
                          "0 2 496 120000000 -500\n"
                          "icecast.example.org 8000 tower 120625000 source hackme\n"
                          "127.0.0.1 65535 /ground 119100000 source2 pw2\n"
                          "1 0 0 130000000 0\n";

// Each field is compared on its own, so two fields read in swapped order show up. The mounts must
// come back as written, with no slash added or removed.
TEST(config_reader, reads_every_field_of_every_line)
{
    parsed p = parse(two_devices);
    // The message is asserted before the fields: after a refusal the records could be partly
    // filled, and the comparisons below would say nothing useful.
    ASSERT_EQ(p.message, "");
    ASSERT_EQ(p.count, 2);
    const tuner_device& d0 = p.devices[0];
    EXPECT_EQ(d0.device_index, 0);
    EXPECT_EQ(d0.channel_count, 2);
    EXPECT_EQ(d0.gain, 496);
    EXPECT_EQ(d0.center_freq, 120000000);
    EXPECT_EQ(d0.correction, -500);
    EXPECT_STREQ(d0.channels[0].hostname, "icecast.example.org");
    EXPECT_EQ(d0.channels[0].port, 8000);
    EXPECT_STREQ(d0.channels[0].mountpoint, "tower");
    EXPECT_EQ(d0.channels[0].frequency, 120625000);
    EXPECT_STREQ(d0.channels[0].username, "source");
    EXPECT_STREQ(d0.channels[0].password, "hackme");
    // Channel 0 lies 625000 Hz up, less the correction of 500 Hz: 624500 / 1250 is 499.6, rounded
    // up to 500, less 2. The bin is worked out while reading, so it is already in the record when
    // the reader returns.
    EXPECT_EQ(d0.bins[0], 498);
    EXPECT_EQ(d0.channels[1].port, 65535);
    EXPECT_STREQ(d0.channels[1].mountpoint, "/ground");
    // Here the offset is -900500 Hz, or -720.4 bins. Rounding up gives -720, less 2 is -722, which
    // wraps to 1326.
    EXPECT_EQ(d0.bins[1], start_bin(120000000, -500, 119100000));
    EXPECT_EQ(p.devices[1].device_index, 1);
    EXPECT_EQ(p.devices[1].channel_count, 0);
}

// The same tokens are laid out in three other ways and must give the same records, so tokens may
// be parted by any run of blanks, tabs, carriage returns and line feeds. Line numbers serve the
// messages and hints and must not decide where a field belongs.
TEST(config_reader, line_breaks_are_only_a_convention)
{
    std::string one_line = two_devices;
    for (char& ch : one_line)
        if (ch == '\n')
            ch = ' ';
    std::string crlf_blank;
    // Each line end becomes two CRLF pairs and a tab, which gives blank lines, indented lines and
    // carriage returns at once. A carriage return kept in a token would spoil the last field of
    // each line, the password included.
    for (char ch : std::string(two_devices))
        crlf_blank += ch == '\n' ? std::string("\r\n\r\n\t") : std::string(1, ch);
    std::string split_everywhere;
    for (char ch : std::string(two_devices))
        split_everywhere += ch == ' ' ? '\n' : ch;
    for (const std::string& text : {one_line, crlf_blank, split_everywhere}) {
        parsed a = parse(two_devices), b = parse(text);
        ASSERT_EQ(b.message, "") << text;
        ASSERT_EQ(b.count, 2);
        for (int d = 0; d < 2; d++) {
            EXPECT_EQ(b.devices[d].center_freq, a.devices[d].center_freq);
            EXPECT_EQ(b.devices[d].channel_count, a.devices[d].channel_count);
            // The password and the bin are compared because they come at the end of a channel's
            // reading: a token lost or split earlier in the line would shift or refuse them.
            for (int c = 0; c < a.devices[d].channel_count; c++) {
                EXPECT_STREQ(b.devices[d].channels[c].password, a.devices[d].channels[c].password);
                EXPECT_EQ(b.devices[d].bins[c], a.devices[d].bins[c]);
            }
        }
    }
}

// The longest text allowed; the bad cases below refuse 120 characters, so the two together pin the
// limit from both sides. Each field has its own letter, so text spilling into a neighbouring field
// would be noticed.
TEST(config_reader, text_token_of_119_characters_is_read_whole)
{
    std::string host(119, 'h'), mount(119, 'm'), user(119, 'u'), pass(119, 'p');
    parsed p = parse("1\n0 1 0 120000000 0\n" + host + " 8000 " + mount + " 120100000 " + user +
                     " " + pass + "\n");
    ASSERT_EQ(p.message, "");
    // Building a string from the field reads up to its NUL, so an exact match also shows that the
    // terminator is there after 119 characters.
    EXPECT_EQ(std::string(p.devices[0].channels[0].hostname), host);
    EXPECT_EQ(std::string(p.devices[0].channels[0].mountpoint), mount);
    EXPECT_EQ(std::string(p.devices[0].channels[0].username), user);
    EXPECT_EQ(std::string(p.devices[0].channels[0].password), pass);
}

// The text is a std::string, not a C string, because some cases hold a NUL that would otherwise
// cut them short.
struct bad_case {
    const char* what;
    std::string text;
    const char* message; // the whole message start-up prints
};

// One character over the limit. This and dev must stay above the tables that use them: objects
// with dynamic initialisation in one source file are built in the order of their definitions.
const std::string long_token(120, 'x');
const std::string dev = "1\n0 1 0 120000000 0\n";

// A file that ends early is reported on the line of its last token, not the empty line after it.
// Ports are judged as full numbers before any narrowing: in 16 bits 70000 would become 4464 and
// -8000 would become 57536, both plausible ports. Characters are counted from 1, so a NUL after
// "18" is character 3. Two literals are split because an escape would swallow the digits after it:
// "\0100" would mean byte 8 and a "0". An overlong password is refused without being quoted,
// unlike a host or mount.
const bad_case bad_cases[] = {
    {"ends in the device line", "1\n0 1 0\n",
     "config.txt line 2, device 1 of 1, centre frequency: the file ends before this field\n"},
    {"ends before the channels", "2\n0 1 0 120000000 0\n",
     "config.txt line 2, device 1 of 2, channel 1 of 1, hostname: the file ends before this "
     "field\n"},
    {"ends in a channel line", dev + "127.0.0.1 8000 a 120100000 source",
     "config.txt line 3, device 1 of 1, channel 1 of 1, password: the file ends before this "
     "field\n"},
    {"ends before the second device", "2\n0 0 0 120000000 0\n",
     "config.txt line 2, device 2 of 2, device index: the file ends before this field\n"},
    {"number with a tail", "1\n0 1 3x0 120000000 0\n",
     "config.txt line 2, device 1 of 1, gain: \"3x0\" is not a whole number of at most 32 bits\n"},
    {"number beyond 32 bits", "1\n0 1 0 9999999999 0\n",
     "config.txt line 2, device 1 of 1, centre frequency: \"9999999999\" is not a whole number of "
     "at most 32 bits\n"},
    {"text where a port goes", dev + "127.0.0.1 http a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: \"http\" is not a whole number of "
     "at most 32 bits\n"},
    {"sign alone", dev + "127.0.0.1 - a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: \"-\" is not a whole number of at "
     "most 32 bits\n"},
    {"120-character host", dev + long_token + " 8000 a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, hostname: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxx...\" is longer than 119 characters\n"},
    {"120-character mount", dev + "h 8000 " + long_token + " 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, mountpoint: \"xxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxx...\" is longer than 119 characters\n"},
    {"120-character password", dev + "h 8000 a 120100000 source " + long_token + "\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, password: it is longer than 119 "
     "characters\n"},
    {"port above 65535", dev + "127.0.0.1 70000 a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: 70000 is outside 1 to 65535\n"},
    {"port 65536, 0 modulo 65536", dev + "127.0.0.1 65536 a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: 65536 is outside 1 to 65535\n"},
    {"port 0", dev + "127.0.0.1 0 a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: 0 is outside 1 to 65535\n"},
    {"negative port", dev + "127.0.0.1 -8000 a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: -8000 is outside 1 to 65535\n"},
    {"NUL inside a port",
     dev + "127.0.0.1 18\0"
           "100 a 120100000 source pw\n"s,
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: character 3 is the control byte "
     "0x00\n"},
    {"NUL inside a mount name", dev + "h 8000 ab\0cd 120100000 source pw\n"s,
     "config.txt line 3, device 1 of 1, channel 1 of 1, mountpoint: character 3 is the control "
     "byte 0x00\n"},
    {"escape inside a host name", dev + "ho\x1bst 8000 a 120100000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, hostname: character 3 is the control byte "
     "0x1b\n"},
    {"DEL inside a user name", dev + "h 8000 a 120100000 so\x7furce pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, username: character 3 is the control byte "
     "0x7f\n"},
    {"control byte in a device line",
     "1\n0 1 0 1200\x01"
     "00000 0\n",
     "config.txt line 2, device 1 of 1, centre frequency: character 5 is the control byte 0x01\n"},
    {"nine channels", "1\n0 9 0 120000000 0\n",
     "config.txt line 2, device 1 of 1, channel count: 9 is more than 8; amcast.ini's [device 0] "
     "channels = 9 allows up to 32\n"},
    {"negative channel count", "1\n0 -1 0 120000000 0\n",
     "config.txt line 2, device 1 of 1, channel count: -1 is outside 0 to 8\n"},
    {"negative device index", "1\n-1 1 0 120000000 0\n",
     "config.txt line 2, device 1 of 1, device index: -1 is negative; dongles are counted from "
     "0\n"},
    {"channel above the band", dev + "h 8000 a 121280001 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, frequency: 121280001 Hz lies outside the "
     "band this dongle samples, 120000000 Hz +- 1280000 Hz (with a correction of 0 Hz)\n"},
    {"channel below the band",
     "1\n0 1 0 120000000 -1000\n"
     "h 8000 a 118720500 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, frequency: 118720500 Hz lies outside the "
     "band this dongle samples, 120000000 Hz +- 1280000 Hz (with a correction of -1000 Hz)\n"},
    {"far below, where the bin would be negative", dev + "h 8000 a 117000000 source pw\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, frequency: 117000000 Hz lies outside the "
     "band this dongle samples, 120000000 Hz +- 1280000 Hz (with a correction of 0 Hz)\n"},
};

// The whole text is compared, so rewording a message in the reader means changing the table too. A
// wrong case does not stop the loop; the name in what tells which one failed.
TEST(config_reader, refuses_bad_input_naming_line_device_channel_and_field)
{
    for (const auto& c : bad_cases) {
        parsed p = parse(c.text);
        EXPECT_EQ(p.message, c.message) << c.what;
    }
}

// A device line's channel count against amcast.ini's [device N] channels
// (the count and its line, 0 when the key is absent), for the last device
// line of text; the devices before it have no channels and no key.
TEST(config_reader, channel_count_follows_the_device_key_of_amcast_ini)
{
    const struct {
        const char* text;
        int32_t given;
        int given_line;
        const char* message; // "" when the count is taken
    } cases[] = {
        {"1\n0 8 0 120000000 0\n", 0, 0, ""},
        {"1\n0 0 0 120000000 0\n", 0, 0, ""},
        {"1\n0 12 0 120000000 0\n", 12, 3, ""},
        {"1\n0 32 0 120000000 0\n", 32, 3, ""},
        {"1\n0 12 0 120000000 0\n", 0, 0,
         "config.txt line 2, device 1 of 1, channel count: 12 is more than 8; amcast.ini's "
         "[device 0] channels = 12 allows up to 32\n"},
        {"2\n0 0 0 120000000 0\n\n1 32 0 130000000 0\n", 0, 0,
         "config.txt line 4, device 2 of 2, channel count: 32 is more than 8; amcast.ini's "
         "[device 1] channels = 32 allows up to 32\n"},
        {"1\n0 33 0 120000000 0\n", 0, 0,
         "config.txt line 2, device 1 of 1, channel count: 33 is outside 0 to 32 (more than 8 "
         "with amcast.ini's [device 0] channels)\n"},
        {"1\n0 -1 0 120000000 0\n", 0, 0,
         "config.txt line 2, device 1 of 1, channel count: -1 is outside 0 to 8\n"},
        {"2\n0 0 0 120000000 0\n1 12 0 130000000 0\n", 16, 7,
         "config.txt line 3, device 2 of 2, channel count: 12, but amcast.ini:7: [device 1] "
         "channels is 16\n"},
        {"1\n0 3 0 120000000 0\n", 9, 2,
         "config.txt line 2, device 1 of 1, channel count: 3, but amcast.ini:2: [device 0] "
         "channels is 9\n"},
        {"1\n0 -1 0 120000000 0\n", 9, 2,
         "config.txt line 2, device 1 of 1, channel count: -1, but amcast.ini:2: [device 0] "
         "channels is 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The stream is opened for reading only, so the constant text behind the cast is not
        // written to.
        FILE* file = fmemopen(const_cast<char*>(c.text), std::strlen(c.text), "r");
        ASSERT_NE(file, nullptr);
        config_reader reader;
        config_reader_init(&reader, file);
        int32_t count = 0;
        ASSERT_TRUE(config_read_device_count(&reader, &count));
        // One record takes each device line in turn. Only the last one matters here, so
        // overwriting the earlier ones does no harm.
        std::unique_ptr<tuner_device> device(new tuner_device());
        bool taken = false;
        // The check follows its own device line directly and no channel lines are read. This works
        // because the devices before the last have no channels, so the next token is already the
        // next device line.
        for (int32_t d = 0; d < count; d++) {
            ASSERT_TRUE(config_read_device(&reader, device.get()));
            const bool last = d == count - 1;
            // The result is overwritten each round, so only the last device's verdict counts. A
            // given count of 0 stands for no key, which is what the earlier devices get.
            taken = config_check_device(&reader, device.get(), last ? c.given : 0,
                                        last ? c.given_line : 0);
        }
        std::fclose(file);
        // The reader's message is looked at only after a refusal; an accepted count is compared as
        // an empty string.
        EXPECT_EQ(taken ? std::string() : std::string(reader.message), c.message);
        if (taken) {
            // The reader's running total equals the last device's count because the devices before
            // it add 0.
            EXPECT_EQ(reader.channel_total, device->channel_count);
        }
    }
}

// The long password begins with the readable part, so quoting even a shortened piece of it, as is
// done for hosts and mounts, would give it away. The second line is refused for its frequency, 5
// MHz above the centre, and its message must not quote the rest of the line.
TEST(config_reader, never_shows_the_password)
{
    // A password that is too long, and one on a line refused for another reason.
    std::string secret = "S3cret" + std::string(120, 'z');
    for (const std::string& text : {dev + "h 8000 a 120100000 source " + secret + "\n",
                                    dev + "h 8000 a 125000000 source S3cret\n",
                                    dev + "h 8000 a 120100000 source S3\0cret\n"s}) {
        parsed p = parse(text);
        // Without a refusal there would be no text to search and the check below would pass
        // without testing anything.
        ASSERT_NE(p.message, "");
        EXPECT_EQ(p.message.find("S3cret"), std::string::npos) << p.message;
    }
}

// An empty file, blank space, a word and a fraction all end in the same short mark. "1.5" is
// refused as one token; it is not read as 1 with the rest left for the next field.
TEST(config_reader, device_count_must_be_a_number)
{
    for (const char* text : {"", "  \n", "abc\n", "1.5\n"}) {
        parsed p = parse(text);
        EXPECT_EQ(p.message, "count") << '"' << text << '"';
    }
}

// What a newcomer is told after the designed message: the line that was read
// and what it should hold. Each case's designed message (or "count", start-up's
// own "Device count is less than 1?") stays as it is; the hint is the one line
// that follows it.
struct hint_case {
    // Message and hint are kept apart so that a change to a hint cannot alter the refusal itself.
    const char* what;
    std::string text;
    std::string message; // the designed message, as before
    std::string hint;
};
const std::string dev1 = "1\n0 1 496 120000000 0\n";
// Decimal figures are converted in the hint: 118.1 MHz becomes 118100000 and 49.6 dB becomes 496.
// A plain 120 parses as a number and fails only at the band check, yet gets the MHz hint too.
// "40dB" is not converted, so a fixed example is shown. A wrong channel count surfaces later as an
// odd field: the device line "1 0 0 130000000 0" read as a channel gives host "1" and port 0. The
// hint then counts lines by their tokens, 5 for a device and 6 for a channel, and names the count
// instead of the port.
const hint_case hint_cases[] = {
    {"empty file", "", "count",
     "config.txt: the file is empty; it begins with the number of device lines that follow, 1 "
     "for one dongle (README.md's section \"config.txt\" has an example)\n"},
    {"only blank lines", "\n  \n", "count",
     "config.txt: the file is empty; it begins with the number of device lines that follow, 1 "
     "for one dongle (README.md's section \"config.txt\" has an example)\n"},
    {"a comment line", "# my receiver\n1\n", "count",
     "config.txt: line 1 begins with \"#\": config.txt has no comments; see amcast.ini for "
     "settings with comments\n"},
    {"a comment after a blank line", "\n;note\n1\n", "count",
     "config.txt: line 2 begins with \";\": config.txt has no comments; see amcast.ini for "
     "settings with comments\n"},
    {"a byte-order mark",
     "\xef\xbb\xbf"
     "1\n0 0 0 120000000 0\n",
     "count",
     "config.txt: line 1 begins with a UTF-8 byte-order mark (bytes EF BB BF); save config.txt "
     "as plain text without one\n"},
    {"a stray word", "devices\n1\n", "count",
     "config.txt: line 1: \"devices\" is not a number; config.txt begins with the number of "
     "device lines that follow, such as 1\n"},
    {"a control byte first",
     "\x01"
     "1\n",
     "count",
     "config.txt: line 1: the first token holds the control byte 0x01; config.txt begins with "
     "the number of device lines that follow, such as 1\n"},
    {"a count of 0", "0\n", "count",
     "config.txt: line 1: the device count is 0; it is the number of device lines that follow, "
     "1 or more\n"},
    {"a comment among the channel lines", dev1 + "# tower\n127.0.0.1 8000 a 120100000 s p\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: \"tower\" is not a whole number of "
     "at most 32 bits\n",
     "config.txt: line 3 begins with \"#\": config.txt has no comments; see amcast.ini for "
     "settings with comments\n"},
    {"a frequency in MHz", dev1 + "127.0.0.1 8000 a 118.1 s p\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, frequency: \"118.1\" is not a whole "
     "number of at most 32 bits\n",
     "config.txt: the frequency is in Hz, a whole number: 118100000 for 118.1 MHz\n"},
    {"a centre frequency in MHz", "1\n0 1 496 120.5 0\n",
     "config.txt line 2, device 1 of 1, centre frequency: \"120.5\" is not a whole number of at "
     "most 32 bits\n",
     "config.txt: the centre frequency is in Hz, a whole number: 120500000 for 120.5 MHz\n"},
    {"a frequency in whole MHz", dev1 + "127.0.0.1 8000 a 120 s p\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, frequency: 120 Hz lies outside the band "
     "this dongle samples, 120000000 Hz +- 1280000 Hz (with a correction of 0 Hz)\n",
     "config.txt: the frequency is in Hz, a whole number: 120000000 for 120 MHz\n"},
    {"a gain in dB", "1\n0 1 49.6 120000000 0\n",
     "config.txt line 2, device 1 of 1, gain: \"49.6\" is not a whole number of at most 32 "
     "bits\n",
     "config.txt: the gain is in tenths of a dB, a whole number: 496 for 49.6 dB\n"},
    {"a gain with a unit", "1\n0 1 40dB 120000000 0\n127.0.0.1 8000 a 120100000 s p\n",
     "config.txt line 2, device 1 of 1, gain: \"40dB\" is not a whole number of at most 32 "
     "bits\n",
     "config.txt: line 2: \"40dB\": the gain is in tenths of a dB, a whole number: 496 for 49.6 "
     "dB\n"},
    {"a port with a word", dev1 + "127.0.0.1 http a 120100000 s p\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, port: \"http\" is not a whole number of "
     "at most 32 bits\n",
     "config.txt: line 3: \"http\": the port is the server's TCP port, a whole number 1 to 65535 "
     "such as 8000\n"},
    {"one channel line short: the next device line read as a channel",
     "2\n0 2 0 120000000 0\n127.0.0.1 8000 a 120100000 s p\n1 0 0 130000000 0\n",
     "config.txt line 4, device 1 of 2, channel 2 of 2, port: 0 is outside 1 to 65535\n",
     "config.txt: line 2, device line 1, gives 2 as its channel count, but 1 channel line follows "
     "it (line 3); make the count match its channel lines\n"},
    {"one channel line short, the last device",
     "1\n0 3 0 120000000 0\n127.0.0.1 8000 a 120100000 s p\n127.0.0.1 8000 b 120200000 s p\n",
     "config.txt line 4, device 1 of 1, channel 3 of 3, hostname: the file ends before this "
     "field\n",
     "config.txt: line 2, device line 1, gives 3 as its channel count, but 2 channel lines follow "
     "it (lines 3 to 4); make the count match its channel lines\n"},
    {"one channel line too many",
     "2\n0 1 0 120000000 0\n127.0.0.1 8000 a 120100000 s p\n127.0.0.1 8000 b 120200000 s p\n"
     "1 0 0 130000000 0\n",
     "config.txt line 4, device 2 of 2, device index: \"127.0.0.1\" is not a whole number of at "
     "most 32 bits\n",
     "config.txt: line 2, device line 1, gives 1 as its channel count, but 2 channel lines follow "
     "it (lines 3 to 4); make the count match its channel lines\n"},
    {"a device count above the device lines", "2\n0 0 0 120000000 0\n",
     "config.txt line 2, device 2 of 2, device index: the file ends before this field\n",
     "config.txt: line 1 gives 2 as the device count, but 1 device line follows; make the count "
     "match the device lines\n"},
    {"a channel line without its password", dev1 + "127.0.0.1 8000 a 120100000 s\n",
     "config.txt line 3, device 1 of 1, channel 1 of 1, password: the file ends before this "
     "field\n",
     "config.txt: line 3 has 5 tokens; a device line has 5 numbers (index, channel count, gain, "
     "centre frequency, correction) and a channel line 6 (host, port, mount, frequency, user, "
     "password)\n"},
};

// Both texts are checked for each case, since a hint that is right beside a changed message would
// still mislead the user.
TEST(config_reader, a_refusal_is_followed_by_a_hint_naming_what_was_read)
{
    for (const auto& c : hint_cases) {
        parsed p = parse(c.text);
        EXPECT_EQ(p.message, c.message) << c.what;
        EXPECT_EQ(p.hint, c.hint) << c.what;
    }
}

// Line ends of a Windows editor read as any whitespace: nothing to hint.
TEST(config_reader, crlf_line_ends_read_as_line_ends)
{
    // The carriage return must end a token as a space does. Taken into the token it would be
    // refused as a control byte, or end up at the tail of the password.
    parsed p = parse("1\r\n0 1 496 120000000 0\r\n127.0.0.1 8000 a 120100000 s p\r\n");
    EXPECT_EQ(p.message, "");
    EXPECT_EQ(p.hint, "");
    EXPECT_EQ(p.devices[0].gain, 496);
    EXPECT_STREQ(p.devices[0].channels[0].password, "p");
}

// A file that keeps its counts, or does not follow the line convention at
// all, gets no layout hint.
TEST(config_reader, the_layout_hint_is_silent_for_files_it_cannot_judge)
{
    // In the first text the counts match the 5-token and 6-token lines. In the second everything
    // stands on one line, so lines cannot be told apart by their tokens and no count may be called
    // wrong.
    for (const char* text : {"1\n0 1 0 120000000 0\n127.0.0.1 8000 a 120100000 s p\n",
                             "1 0 1 0 120000000 0 127.0.0.1 8000 a 120100000 s p\n"}) {
        FILE* file = fmemopen(const_cast<char*>(text), std::strlen(text), "r");
        ASSERT_NE(file, nullptr);
        // One byte is read first so that the position to restore is 1. At 0, a plain rewind would
        // look the same as a proper restore.
        std::fgetc(file);
        // A marker text: when the function returns false it must leave the caller's buffer as it
        // was, not empty it.
        char out[256] = "unchanged";
        EXPECT_FALSE(config_layout_hint(file, out, sizeof out)) << text;
        EXPECT_STREQ(out, "unchanged");
        EXPECT_EQ(std::ftell(file), 1); // put back where it was
        std::fclose(file);
    }
}

} // namespace
