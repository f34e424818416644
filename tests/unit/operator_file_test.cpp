// operator's file: what amcast.ini sets, and the one line each error gives.
#include "app/operator_file.h"
#include "icecast.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Writes short amcast.ini texts to a temporary directory, runs operator_file_read on them and
// compares the filled settings, or the exact error text, with what is expected. Most tests go
// through read_text, which returns the result flag, the message and the settings together in a
// read_result. Errors are held in tables that pair a whole file with its whole message, while
// values, completed defaults and remembered line numbers are checked field by field. The last
// tests read the installed example and the README from the source tree, so that both stay in step
// with operator_keys, the reader's own table. Each test builds its own settings; they share only
// constant tables.
struct read_result {
    bool ok;
    std::string message;
    // Held on the heap so that moving a read_result leaves the settings where they are: references
    // and pointers into mounts or devices stay good for as long as the read_result lives.
    std::unique_ptr<operator_file> settings{new operator_file()};
};

// Reads text as amcast.ini of a config.txt with device_count devices.
read_result read_text(const std::string& text, int32_t device_count = 2)
{
    // The directory serves only to hold the file. The expected messages start with the bare name
    // amcast.ini, so they don't depend on where the directory is.
    std::string dir = make_temp_dir("amcast-ini");
    // The text goes over as a std::string with its length, which lets the tests further down put
    // NUL bytes into the file.
    write_file(dir + "/amcast.ini", text);
    read_result r;
    // Starts empty, so that a read that succeeds and writes no message compares equal to "" in the
    // tests that check the message of a good file.
    char message[operator_message_size] = "";
    // The result is only stored here, not asserted, because the same helper serves files that must
    // be read and files that must be refused.
    r.ok =
        operator_file_read((dir + "/amcast.ini").c_str(), device_count, r.settings.get(), message);
    r.message = message;
    return r;
}

// One file that touches several sections at once, followed by the lookup of mounts. The order of
// the lookups at the end matters, since operator_check_mounts answers differently before and after
// them.
TEST(operator_file, reads_every_key_with_comments_and_blank_lines_as_inih_reads_them)
{
    read_result r = read_text("; the operator's file\n"
                              "\n"
                              "[device 1]\n"
                              "serial = 00000777\n"
                              "# a comment of the other kind\n"
                              "[mount tower]\n"
                              "name = Tower 118.1\n"
                              "description = Tower and ground ; an inline comment\n"
                              "genre = ATC\n"
                              "url = http://example.org/tower\n"
                              "public = yes\n"
                              "samplerate = 22050\n"
                              "bitrate = 24\n"
                              "[ mount ground ]\n"
                              "public = 0\n"
                              "[status]\n"
                              "json = /run/amcast/status.json\n"
                              "prometheus = /var/lib/node/amcast.prom\n"
                              "[record]\n"
                              "dir = /srv/amcast\n"
                              "keep_days = 7\n"
                              "[fft]\n"
                              "wisdom = /var/lib/amcast/fftw.wisdom\n"
                              "[loop]\n"
                              "workers = 3\n");
    // Stops the test on a refused file and prints the reader's own message, which says more than
    // the field checks after it would.
    ASSERT_TRUE(r.ok) << r.message;
    const operator_file& s = *r.settings;
    EXPECT_TRUE(s.present);
    // The number in [device 1] is the index into devices, so the serial lands in the second entry
    // and the first one keeps its empty default.
    EXPECT_STREQ(s.devices[0].serial, "");
    EXPECT_STREQ(s.devices[1].serial, "00000777");
    ASSERT_EQ(s.mount_count, 2);
    const mount_options& t = s.mounts[0];
    EXPECT_STREQ(t.mount, "tower");
    EXPECT_STREQ(t.name, "Tower 118.1");
    // The inline comment is cut off together with the space before its semicolon.
    EXPECT_STREQ(t.description, "Tower and ground");
    EXPECT_STREQ(t.genre, "ATC");
    EXPECT_STREQ(t.url, "http://example.org/tower");
    EXPECT_EQ(t.is_public, 1);
    EXPECT_EQ(t.samplerate, 22050);
    EXPECT_EQ(t.bitrate_kbps, 24);
    const mount_options& g = s.mounts[1];
    EXPECT_STREQ(g.mount, "ground");
    EXPECT_STREQ(g.name, "");
    EXPECT_EQ(g.is_public, 0);
    // The ground section sets only public. Its rate and bit rate are filled in from the defaults,
    // 16000 Hz and 16 kbit/s, not carried over from the tower section before it.
    EXPECT_EQ(g.samplerate, 16000);
    EXPECT_EQ(g.bitrate_kbps, 16);
    EXPECT_STREQ(s.status_json, "/run/amcast/status.json");
    EXPECT_STREQ(s.status_prometheus, "/var/lib/node/amcast.prom");
    EXPECT_STREQ(s.record_dir, "/srv/amcast");
    EXPECT_EQ(s.record_keep_days, 7);
    EXPECT_STREQ(s.fft_wisdom, "/var/lib/amcast/fftw.wisdom");
    EXPECT_EQ(s.loop_workers, 3);

    // The lookup returns the entry itself, not a copy, and the shared mount_defaults for a mount
    // the file doesn't name. Comparing addresses proves which of the two came back.
    EXPECT_EQ(operator_mount_options(r.settings.get(), "tower"), &s.mounts[0]);
    EXPECT_EQ(operator_mount_options(r.settings.get(), "elsewhere"), &mount_defaults);
    char message[operator_message_size] = "";
    // operator_check_mounts refuses a mount section that nobody has looked up. At this point tower
    // has been asked for and ground has not, so the message names ground with the line of its
    // section. Asking for "elsewhere" leaves nothing to complain about, as that name has no
    // section.
    EXPECT_FALSE(operator_check_mounts(r.settings.get(), message));
    EXPECT_STREQ(message,
                 "amcast.ini:14: [mount ground]: config.txt has no channel on this mount\n");
    // Called for its effect alone: the lookup marks ground as used, and the same check then passes
    // on unchanged settings.
    operator_mount_options(r.settings.get(), "ground");
    EXPECT_TRUE(operator_check_mounts(r.settings.get(), message));
}

// No file at all is a good result, not an error. Only the present flag tells it apart from an
// empty file; the values checked are the same for both.
TEST(operator_file, a_missing_file_and_an_empty_one_leave_every_default)
{
    std::string dir = make_temp_dir("amcast-ini");
    std::unique_ptr<operator_file> s(new operator_file());
    char message[operator_message_size] = "";
    // Calls the reader directly, because read_text would create the file that must be missing
    // here.
    ASSERT_TRUE(operator_file_read((dir + "/amcast.ini").c_str(), 1, s.get(), message));
    EXPECT_FALSE(s->present);
    read_result empty = read_text("");
    ASSERT_TRUE(empty.ok);
    EXPECT_TRUE(empty.settings->present);
    // Runs the same checks on both results, so the two cases can't drift apart as defaults are
    // added.
    for (const operator_file* f : {s.get(), empty.settings.get()}) {
        EXPECT_EQ(f->mount_count, 0);
        EXPECT_STREQ(f->devices[0].serial, "");
        EXPECT_STREQ(f->status_json, "");
        EXPECT_STREQ(f->record_dir, "");
        EXPECT_STREQ(f->fft_wisdom, "");
        // Zero lies outside the 1 to 1024 that the workers key accepts, so it can only mean that
        // the key was not given.
        EXPECT_EQ(f->loop_workers, 0);
    }
    EXPECT_EQ(mount_defaults.samplerate, 16000);
    EXPECT_EQ(mount_defaults.bitrate_kbps, 16);
    // A third value beside the 1 and 0 that public gives, so a mount that says nothing about
    // public differs from one that says no.
    EXPECT_EQ(mount_defaults.is_public, -1);
}

// One refused file. Both members are plain C strings, so a row can't hold a NUL byte in its text;
// files with NUL bytes have a table of their own further down.
struct error_case {
    const char* text;
    // The complete message with its final line break, compared for equality. Any change of wording
    // in the reader, or of a list such as the known sections, has to be made here too.
    const char* message;
};
const error_case error_cases[] = {
    {"[devices 0]\n", "amcast.ini:1: [devices 0]: unknown section (device N, mount NAME, mix "
                      "NAME, status, record, fft, loop, web)\n"},
    {"; fine\n[status]\n[other]\n", "amcast.ini:3: [other]: unknown section (device N, mount "
                                    "NAME, mix NAME, status, record, fft, loop, web)\n"},
    {"serial = 1\n", "amcast.ini:1: serial: a key before the first [section]\n"},
    {"[device 2]\nserial = 1\n", "amcast.ini:1: [device 2]: config.txt has 2 device(s), numbered "
                                 "from 0\n"},
    {"[device one]\n", "amcast.ini:1: [device one]: N must be a device's place in config.txt, "
                       "from 0\n"},
    {"[device -1]\n", "amcast.ini:1: [device -1]: N must be a device's place in config.txt, "
                      "from 0\n"},
    {"[mount ]\n", "amcast.ini:1: [mount]: unknown section (device N, mount NAME, mix NAME, "
                   "status, record, fft, loop, web)\n"},
    // A mix takes a mount's stream keys, not a channel's; a channel takes no channels.
    {"[mix both]\nchannels = a, b\nsquelch = 3\n",
     "amcast.ini:3: [mix both] squelch: is a channel's key (a mix takes its channels as they "
     "are)\n"},
    {"[mix both]\nmodulation = nfm\n",
     "amcast.ini:2: [mix both] modulation: is a channel's key (a mix takes its channels as they "
     "are)\n"},
    {"[mix both]\nwidth = 5000\n", "amcast.ini:2: [mix both] width: is a channel's key (a mix "
                                   "takes its channels as they are)\n"},
    {"[mix both]\nstream = no\n", "amcast.ini:2: [mix both] stream: is a channel's key (a mix "
                                  "takes its channels as they are)\n"},
    {"[mix both]\nchannels = a\nchannels = b\n",
     "amcast.ini:3: [mix both] channels: given twice\n"},
    {"[mix both]\nchannels =\n", "amcast.ini:2: [mix both] channels: needs a value\n"},
    {"[mix ]\n", "amcast.ini:1: [mix]: unknown section (device N, mount NAME, mix NAME, status, "
                 "record, fft, loop, web)\n"},
    {"[mount tower]\nchannels = a, b\n", "amcast.ini:2: [mount tower] channels: unknown key\n"},
    {"[mount tower]\nstream = maybe\n",
     "amcast.ini:2: [mount tower] stream: \"maybe\" is not yes or no\n"},
    {"[mix both]\nchannels = a, b\nsamplerate = 8000\nbitrate = 96\n",
     "amcast.ini:4: [mix both] bitrate: 96 kbit/s at 8000 Hz is not an MP3 format (at 8000 Hz: "
     "8 16 24 32 40 48 56 64 kbit/s)\n"},
    {"[device 0]\nserial =\n", "amcast.ini:2: [device 0] serial: needs a value\n"},
    {"[device 0]\nserial = a\nserial = b\n", "amcast.ini:3: [device 0] serial: given twice\n"},
    {"[device 0]\ngain = 5\n", "amcast.ini:2: [device 0] gain: unknown key\n"},
    {"[mount a]\ncolour = red\n", "amcast.ini:2: [mount a] colour: unknown key\n"},
    {"[mount a]\nname = one\n  two\n", "amcast.ini:3: [mount a] name: given twice\n"},
    {"[mount a]\npublic = maybe\n", "amcast.ini:2: [mount a] public: \"maybe\" is not yes or "
                                    "no\n"},
    {"[mount a]\nsamplerate = 44000\n",
     "amcast.ini:2: [mount a] samplerate: \"44000\" is not an MP3 sample rate (8000 11025 12000 "
     "16000 22050 24000 32000 44100 48000)\n"},
    {"[mount a]\nsamplerate = 16k\n",
     "amcast.ini:2: [mount a] samplerate: \"16k\" is not an MP3 sample rate (8000 11025 12000 "
     "16000 22050 24000 32000 44100 48000)\n"},
    {"[mount a]\nbitrate = fast\n", "amcast.ini:2: [mount a] bitrate: \"fast\" is not a bit rate "
                                    "in kbit/s\n"},
    {"[mount a]\nbitrate = 128\nsamplerate = 8000\n",
     "amcast.ini:2: [mount a] bitrate: 128 kbit/s at 8000 Hz is not an MP3 format (at 8000 Hz: 8 "
     "16 24 32 40 48 56 64 kbit/s)\n"},
    {"[mount a]\nsamplerate = 44100\n",
     "amcast.ini:2: [mount a] samplerate: 16 kbit/s at 44100 Hz is not an MP3 format (at 44100 "
     "Hz: 32 40 48 56 64 80 96 112 128 160 192 224 256 320 kbit/s)\n"},
    {"[mount a]\nsamplerate = 22050\nbitrate = 192\n",
     "amcast.ini:3: [mount a] bitrate: 192 kbit/s at 22050 Hz is not an MP3 format (at 22050 Hz: "
     "8 16 24 32 40 48 56 64 80 96 112 128 144 160 kbit/s)\n"},
    {"[status]\njson =\n", "amcast.ini:2: [status] json: needs a value\n"},
    {"[status]\nxml = /tmp/x\n", "amcast.ini:2: [status] xml: unknown key\n"},
    {"[record]\nkeep_days = 0\n", "amcast.ini:2: [record] keep_days: \"0\" is not a number of "
                                  "days from 1\n"},
    {"[record]\nkeep_days = -3\n", "amcast.ini:2: [record] keep_days: \"-3\" is not a number of "
                                   "days from 1\n"},
    {"[record]\ndir = /a\ndir = /b\n", "amcast.ini:3: [record] dir: given twice\n"},
    {"[fft]\nwisdom =\n", "amcast.ini:2: [fft] wisdom: needs a value\n"},
    {"[fft]\nwisdom = /a\nwisdom = /b\n", "amcast.ini:3: [fft] wisdom: given twice\n"},
    {"[fft]\nplan = measure\n", "amcast.ini:2: [fft] plan: unknown key\n"},
    {"[loop]\nworkers = 0\n", "amcast.ini:2: [loop] workers: \"0\" is not a number of workers "
                              "from 1 to 1024\n"},
    {"[loop]\nworkers = all\n", "amcast.ini:2: [loop] workers: \"all\" is not a number of "
                                "workers from 1 to 1024\n"},
    {"[loop]\nworkers = 1025\n", "amcast.ini:2: [loop] workers: \"1025\" is not a number of "
                                 "workers from 1 to 1024\n"},
    {"[loop]\nworkers = 2\nworkers = 2\n", "amcast.ini:3: [loop] workers: given twice\n"},
    {"[loop]\nthreads = 2\n", "amcast.ini:2: [loop] threads: unknown key\n"},
    {"[status]\njust words\n", "amcast.ini:2: not a [section], a key = value, a comment or "
                               "blank\n"},
    {"[status\n", "amcast.ini:1: not a [section], a key = value, a comment or blank\n"},
    {"[mount a]\nname = x\n[mount a]\nname = y\n", "amcast.ini:4: [mount a] name: given twice\n"},
    {"[mount a]\ntls = on\n", "amcast.ini:2: [mount a] tls: \"on\" is not yes or no\n"},
    {"[mount a]\ntls =\n", "amcast.ini:2: [mount a] tls: \"\" is not yes or no\n"},
    {"[mount a]\ntls = yes\ntls = no\n", "amcast.ini:3: [mount a] tls: given twice\n"},
    {"[mount a]\ntls = yes\nca_file =\n", "amcast.ini:3: [mount a] ca_file: needs a value\n"},
    {"[mount a]\ntls = yes\nca_file = /nonexistent/ca.pem\n",
     "amcast.ini:3: [mount a] ca_file: /nonexistent/ca.pem cannot be read: No such file or "
     "directory\n"},
    {"[mount a]\ntls = yes\nca_file = /dev/null\n",
     "amcast.ini:3: [mount a] ca_file: /dev/null is a device, not a regular file\n"},
    {"[mount a]\nmodulation = fm\n", "amcast.ini:2: [mount a] modulation: \"fm\" is not am or "
                                     "nfm\n"},
    {"[mount a]\nmodulation = NFM\n", "amcast.ini:2: [mount a] modulation: \"NFM\" is not am or "
                                      "nfm\n"},
    {"[mount a]\nmodulation =\n", "amcast.ini:2: [mount a] modulation: \"\" is not am or nfm\n"},
    {"[mount a]\nmodulation = am\nmodulation = nfm\n",
     "amcast.ini:3: [mount a] modulation: given twice\n"},
    {"[mount a]\nwidth = 2999\n", "amcast.ini:2: [mount a] width: \"2999\" is not a width in Hz "
                                  "from 3000 to 10000\n"},
    {"[mount a]\nwidth = 10001\n", "amcast.ini:2: [mount a] width: \"10001\" is not a width in "
                                   "Hz from 3000 to 10000\n"},
    {"[mount a]\nwidth = 5k\n", "amcast.ini:2: [mount a] width: \"5k\" is not a width in Hz from "
                                "3000 to 10000\n"},
    {"[mount a]\nwidth = 5000.5\n", "amcast.ini:2: [mount a] width: \"5000.5\" is not a width in "
                                    "Hz from 3000 to 10000\n"},
    {"[mount a]\nwidth = -5000\n", "amcast.ini:2: [mount a] width: \"-5000\" is not a width in "
                                   "Hz from 3000 to 10000\n"},
    {"[mount a]\nsquelch = 31\n", "amcast.ini:2: [mount a] squelch: \"31\" is not a level in dB "
                                  "from -6 to +30\n"},
    {"[mount a]\nsquelch = 30.01\n", "amcast.ini:2: [mount a] squelch: \"30.01\" is not a level "
                                     "in dB from -6 to +30\n"},
    {"[mount a]\nsquelch = -6.5\n", "amcast.ini:2: [mount a] squelch: \"-6.5\" is not a level in "
                                    "dB from -6 to +30\n"},
    {"[mount a]\nsquelch = loud\n", "amcast.ini:2: [mount a] squelch: \"loud\" is not a level in "
                                    "dB from -6 to +30\n"},
    {"[mount a]\nsquelch = 1e1\n", "amcast.ini:2: [mount a] squelch: \"1e1\" is not a level in dB "
                                   "from -6 to +30\n"},
    {"[mount a]\nsquelch = 1.2.3\n", "amcast.ini:2: [mount a] squelch: \"1.2.3\" is not a level "
                                     "in dB from -6 to +30\n"},
    {"[mount a]\nsquelch = -\n", "amcast.ini:2: [mount a] squelch: \"-\" is not a level in dB "
                                 "from -6 to +30\n"},
    {"[mount a]\nsquelch =\n", "amcast.ini:2: [mount a] squelch: \"\" is not a level in dB from "
                               "-6 to +30\n"},
    {"[mount a]\nsquelch = 3\nsquelch = 3\n", "amcast.ini:3: [mount a] squelch: given twice\n"},
    {"[device 0]\nchannels = 8\n", "amcast.ini:2: [device 0] channels: \"8\" is not a channel "
                                   "count from 9 to 32\n"},
    {"[device 1]\nchannels = 33\n", "amcast.ini:2: [device 1] channels: \"33\" is not a channel "
                                    "count from 9 to 32\n"},
    {"[device 0]\nchannels = twelve\n", "amcast.ini:2: [device 0] channels: \"twelve\" is not a "
                                        "channel count from 9 to 32\n"},
    {"[mount a]\nchannels = 12\n", "amcast.ini:2: [mount a] channels: unknown key\n"},
    {"[device 0]\nsquelch = 3\n", "amcast.ini:2: [device 0] squelch: unknown key\n"},
    {"[device 0]\nsoapy = driver=airspy\n", "amcast.ini:2: [device 0] soapy: needs rate = HZ "
                                            "(the device's sample rate) in the same section\n"},
    {"[device 0]\nsoapy =\n", "amcast.ini:2: [device 0] soapy: needs a value\n"},
    {"[device 1]\nrate = 6000000\n", "amcast.ini:2: [device 1] rate: is for a SoapySDR device: "
                                     "needs soapy = ARGS in the same section\n"},
    {"[device 0]\ngain_elements = LNA=5\n", "amcast.ini:2: [device 0] gain_elements: is for a "
                                            "SoapySDR device: needs soapy = ARGS in the same "
                                            "section\n"},
    {"[device 0]\nsoapy = driver=airspy\nrate = 6000000\nserial = 1\n",
     "amcast.ini:4: [device 0] serial: is a dongle's; a SoapySDR device is chosen by its soapy "
     "arguments (serial=... among them)\n"},
    {"[device 0]\nrate = 999999\n", "amcast.ini:2: [device 0] rate: \"999999\" is not a sample "
                                    "rate in Hz from 1000000 to 20000000\n"},
    {"[device 0]\nrate = 6e6\n", "amcast.ini:2: [device 0] rate: \"6e6\" is not a sample rate "
                                 "in Hz from 1000000 to 20000000\n"},
    {"[device 0]\ngain_elements = LNA\n", "amcast.ini:2: [device 0] gain_elements: \"LNA\" is "
                                          "not NAME=DB, ... (a stage's name, its gain in dB)\n"},
    {"[device 0]\ngain_elements = LNA=loud\n", "amcast.ini:2: [device 0] gain_elements: "
                                               "\"LNA=loud\" the gain of LNA is not a number "
                                               "of dB from -50 to 150\n"},
    {"[device 0]\ngain_elements = LNA=5,LNA=6\n", "amcast.ini:2: [device 0] gain_elements: "
                                                  "\"LNA=5,LNA=6\" names LNA twice\n"},
    {"[device 0]\ngain_elements = A=1,B=1,C=1,D=1,E=1,F=1,G=1,H=1,I=1\n",
     "amcast.ini:2: [device 0] gain_elements: \"A=1,B=1,C=1,D=1,E=1,F=1,G=1,H=1,I=1\" names "
     "more than 8 stages\n"},
    {"[device 0]\ngain_elements = LNA=5,\n",
     "amcast.ini:2: [device 0] gain_elements: "
     "\"LNA=5,\" is not NAME=DB, ... (a stage's name, "
     "its gain in dB)\n"}, // udp: an address, never a name, and a port from 1 to 65535.
    {"[mount a]\nudp = localhost:7355\n",
     "amcast.ini:2: [mount a] udp: \"localhost\" is not an IPv4 address (names are not looked "
     "up: give an address, 127.0.0.1:7355 or [::1]:7355)\n"},
    {"[mount a]\nudp = 127.0.0.1\n",
     "amcast.ini:2: [mount a] udp: \"127.0.0.1\" is not HOST:PORT (an IPv4 address, or an IPv6 "
     "one in brackets, and a port from 1 to 65535)\n"},
    {"[mount a]\nudp = 127.0.0.1:0\n",
     "amcast.ini:2: [mount a] udp: \"127.0.0.1:0\" is not HOST:PORT (an IPv4 address, or an "
     "IPv6 one in brackets, and a port from 1 to 65535)\n"},
    {"[mount a]\nudp = 127.0.0.1:65536\n",
     "amcast.ini:2: [mount a] udp: \"127.0.0.1:65536\" is not HOST:PORT (an IPv4 address, or an "
     "IPv6 one in brackets, and a port from 1 to 65535)\n"},
    {"[mount a]\nudp = ::1:7355\n",
     "amcast.ini:2: [mount a] udp: \"::1:7355\" is not HOST:PORT (an IPv4 address, or an IPv6 "
     "one in brackets, and a port from 1 to 65535)\n"},
    {"[mount a]\nudp = [::g]:7355\n",
     "amcast.ini:2: [mount a] udp: \"::g\" is not an IPv6 address\n"},
    {"[mount a]\nudp = 127.1:7355\n",
     "amcast.ini:2: [mount a] udp: \"127.1\" is not an IPv4 address (names are not looked up: "
     "give an address, 127.0.0.1:7355 or [::1]:7355)\n"},
    {"[mount a]\nudp =\n", "amcast.ini:2: [mount a] udp: needs a value\n"},
    {"[udp]\n", "amcast.ini:1: [udp]: unknown section (device N, mount NAME, mix NAME, status, "
                "record, fft, loop, web)\n"},
    {"[record]\nsplit = day\n",
     "amcast.ini:2: [record] split: \"day\" is not hour, transmission or both\n"},
    {"[record]\nsplit = hour\nsplit = both\n", "amcast.ini:3: [record] split: given twice\n"},
};

// Besides the table, this covers a line that is too long, which is built in code because of its
// length.
TEST(operator_file, each_error_is_one_line_naming_file_line_and_key)
{
    // Many rows sit just outside a range, such as width 2999 and 10001 for 3000 to 10000, or
    // squelch 30.01 for a top of 30. Others hold numbers in a form that is refused whatever their
    // value: 1e1 would be 10 dB, well within range, but an exponent is not accepted.
    for (const auto& c : error_cases) {
        // Reads with the default of two devices, so [device 0] and [device 1] are valid in the
        // rows and [device 2] is the first number refused.
        read_result r = read_text(c.text);
        // EXPECT rather than ASSERT, so that one wrong row doesn't hide the rows after it. The
        // row's text is printed with the failure, since the loop alone would not say which row it
        // was.
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
    }
    // A line longer than inih's buffer would be cut and its rest read as a
    // line of its own: it is refused instead.
    read_result r = read_text("[mount a]\nname = " + std::string(250, 'x') + "\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "amcast.ini:2: longer than 197 characters\n");
}

// The forms of udp and split taken, as read.
TEST(operator_file, udp_addresses_and_splits_are_read_as_given)
{
    // The addresses take both ends of the port range, 1 and 65535. An IPv6 address needs its
    // brackets because its own colons would otherwise run into the one before the port: ::1:7355
    // is refused in the table above, [::1]:7355 is fine.
    for (const char* address : {"127.0.0.1:7355", "239.1.2.3:1", "[::1]:65535", "[fe80::1]:9"}) {
        read_result r = read_text(std::string("[mount a]\nudp = ") + address + "\n");
        ASSERT_TRUE(r.ok) << r.message;
        // The setting keeps the text exactly as written, brackets and port included, not a parsed
        // form of it.
        EXPECT_STREQ(r.settings->mounts[0].udp, address);
        EXPECT_EQ(r.settings->mounts[0].udp_line, 2);
    }
    // The first row adds no split line at all and must give the same result as split = hour, which
    // fixes the default.
    const struct {
        const char* text;
        int32_t split;
    } splits[] = {{"", split_hour},
                  {"split = hour\n", split_hour},
                  {"split = transmission\n", split_transmission},
                  {"split = both\n", split_both}};
    for (const auto& c : splits) {
        // The section and its dir come first in the file, so a row needs to hold nothing but its
        // split line, or nothing.
        read_result r = read_text(std::string("[record]\ndir = /srv\n") + c.text);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.settings->record_split, c.split) << c.text;
    }
}

// A SoapySDR device's keys, as read: its arguments whole (inih splits the
// line at its first '='), its rate, its stages' gains in order.
TEST(operator_file, a_soapy_device_section_is_read_whole)
{
    // The spaces around the comma and the equals sign of MIX are there on purpose: they must not
    // end up in the stage's name or upset its number. The gains cover a whole number, a fraction
    // and a negative value.
    read_result r = read_text("[device 1]\n"
                              "soapy = driver=airspy,serial=0x35ac63dc2d8c4e1f\n"
                              "rate = 6000000\n"
                              "gain_elements = LNA=10, MIX = 5.5,VGA=-2\n");
    ASSERT_TRUE(r.ok) << r.message;
    const device_options& d = r.settings->devices[1];
    // The serial inside the arguments is part of this one value. A serial key of its own beside
    // soapy is refused, as the error table shows.
    EXPECT_STREQ(d.soapy, "driver=airspy,serial=0x35ac63dc2d8c4e1f");
    EXPECT_EQ(d.rate_hz, 6000000);
    // An ASSERT, because the checks below index the first three entries and would mean nothing
    // with fewer.
    ASSERT_EQ(d.gain_element_count, 3);
    EXPECT_STREQ(d.gain_elements[0].name, "LNA");
    EXPECT_FLOAT_EQ(d.gain_elements[0].db, 10.0f);
    EXPECT_STREQ(d.gain_elements[1].name, "MIX");
    EXPECT_FLOAT_EQ(d.gain_elements[1].db, 5.5f);
    EXPECT_STREQ(d.gain_elements[2].name, "VGA");
    EXPECT_FLOAT_EQ(d.gain_elements[2].db, -2.0f);
    // The other device has no section and must not pick up the arguments of device 1.
    EXPECT_STREQ(r.settings->devices[0].soapy, "");
}

// The demodulation keys of a mount and a device's channel count, as read and
// as completed: an NFM mount is always on the channel bank, a squelch level
// is the factor 10^(dB / 20) of the squelch's thresholds.
TEST(operator_file, demodulation_keys_and_channel_counts_are_read_and_completed)
{
    // A row gives a whole file and the state expected after completion, when values that were not
    // given have been filled in. The modulation, width and squelch columns can therefore differ
    // from what the text says.
    const struct {
        const char* text;
        // Width 0 means that no width applies: an AM mount without the key keeps it. An NFM mount
        // without the key is completed to 10000, the widest value accepted.
        int32_t modulation, width_hz;
        double squelch_db; // 0 and squelch_line 0 when the text has no squelch
        // True in the rows with NFM or with a width. A squelch alone, or modulation = am alone,
        // leaves the mount off the bank.
        bool on_bank;
        // The line a key stood on, or 0 if it was not given. This tells a completed value from a
        // written one: modulation = nfm alone gives width 10000 with width_line 0, while width =
        // 10000 after a blank line gives the same width with width_line 3.
        int modulation_line, width_line, squelch_line;
    } cases[] = {
        {"[mount a]\nname = A\n", modulation_am, 0, 0, false, 0, 0, 0},
        {"[mount a]\nmodulation = am\n", modulation_am, 0, 0, false, 2, 0, 0},
        {"[mount a]\nmodulation = nfm\n", modulation_nfm, 10000, 0, true, 2, 0, 0},
        {"[mount a]\nwidth = 6000\nmodulation = nfm\n", modulation_nfm, 6000, 0, true, 3, 2, 0},
        {"[mount a]\nwidth = 3000\n", modulation_am, 3000, 0, true, 0, 2, 0},
        {"[mount a]\n\nwidth = 10000\n", modulation_am, 10000, 0, true, 0, 3, 0},
        {"[mount a]\nsquelch = 0\n", modulation_am, 0, 0, false, 0, 0, 2},
        {"[mount a]\nsquelch = +10\n", modulation_am, 0, 10, false, 0, 0, 2},
        {"[mount a]\nsquelch = -3\n", modulation_am, 0, -3, false, 0, 0, 2},
        {"[mount a]\nsquelch = 2.5\n", modulation_am, 0, 2.5, false, 0, 0, 2},
        {"[mount a]\nsquelch = .5\n", modulation_am, 0, 0.5, false, 0, 0, 2},
        {"[mount a]\nsquelch = -6\n", modulation_am, 0, -6, false, 0, 0, 2},
        {"[mount a]\nsquelch = 30.0\n", modulation_am, 0, 30, false, 0, 0, 2},
    };
    for (const auto& c : cases) {
        // Adds the row's text to each failure inside this pass of the loop, so the checks below
        // needn't repeat it.
        SCOPED_TRACE(c.text);
        read_result r = read_text(c.text);
        ASSERT_TRUE(r.ok) << r.message;
        ASSERT_EQ(r.settings->mount_count, 1);
        const mount_options& m = r.settings->mounts[0];
        EXPECT_EQ(m.modulation, c.modulation);
        EXPECT_EQ(m.width_hz, c.width_hz);
        EXPECT_EQ(mount_on_bank(&m), c.on_bank);
        EXPECT_EQ(m.squelch_db, static_cast<float>(c.squelch_db));
        // Computed in double and narrowed to float at the end, and compared exactly, so the reader
        // must round the same way. For example, +10 dB gives 10^0.5, about 3.162, -6 dB gives
        // 10^-0.3, about 0.501, and 30 dB gives 10^1.5, about 31.62.
        EXPECT_EQ(m.squelch_scale, static_cast<float>(std::pow(10.0, c.squelch_db / 20.0)));
        EXPECT_EQ(m.modulation_line, c.modulation_line);
        EXPECT_EQ(m.width_line, c.width_line);
        EXPECT_EQ(m.squelch_line, c.squelch_line);
    }
    // 0 dB, given or not, is a factor of exactly 1: the squelch's arithmetic
    // is unchanged. +10 dB is about 3.16 times the thresholds.
    EXPECT_EQ(read_text("[mount a]\nsquelch = 0\n").settings->mounts[0].squelch_scale, 1.0f);
    // The defaults carry the factor 1, not 0. A mount without a section gets mount_defaults from
    // the lookup, and a factor of 0 would wipe out its thresholds.
    EXPECT_EQ(mount_defaults.squelch_scale, 1.0f);
    EXPECT_NEAR(read_text("[mount a]\nsquelch = 10\n").settings->mounts[0].squelch_scale, 3.1623,
                0.0001);
    EXPECT_FALSE(mount_on_bank(&mount_defaults));
    // A null pointer is a valid argument and counts as a mount that is not on the bank.
    EXPECT_FALSE(mount_on_bank(nullptr));

    read_result devices = read_text("[device 0]\nchannels = 9\n[device 1]\n\nchannels = 32\n");
    ASSERT_TRUE(devices.ok) << devices.message;
    EXPECT_EQ(devices.settings->devices[0].channels, 9);
    EXPECT_EQ(devices.settings->devices[0].channels_line, 2);
    EXPECT_EQ(devices.settings->devices[1].channels, 32);
    EXPECT_EQ(devices.settings->devices[1].channels_line, 5);
    // Zero means that no count was given, as no accepted count can be 0.
    EXPECT_EQ(read_text("[device 0]\nserial = 1\n").settings->devices[0].channels, 0);
}

// Covers the good pairing first, then a ca_file without tls, then a file of the wrong kind. The
// reader looks into the named file while it reads the settings, so a real certificate is needed.
TEST(operator_file, tls_and_a_ca_file_that_holds_a_certificate_are_read_together_only)
{
    std::string dir = make_temp_dir("amcast-ini-tls");
    // Must succeed before anything else: the rest of the test relies on the ca.pem and ca-key.pem
    // it leaves in the directory.
    ASSERT_TRUE(tls_make_certificate(dir, "ca", "localhost", "DNS:localhost"));
    std::string ca = dir + "/ca.pem";
    // Here ca_file stands before tls = yes and is still accepted, so the two can only be judged
    // together, not at the moment ca_file is met. The path must stay short: with the 10 characters
    // of "ca_file = " in front, 187 are left before the line is refused for its length.
    read_result r = read_text("[mount a]\nca_file = " + ca +
                              "\ntls = yes\n[mount b]\ntls = no\n"
                              "[mount c]\nname = C\n");
    ASSERT_TRUE(r.ok) << r.message;
    const operator_file& s = *r.settings;
    ASSERT_EQ(s.mount_count, 3);
    EXPECT_TRUE(s.mounts[0].tls);
    EXPECT_EQ(s.mounts[0].ca_file, ca);
    // Saying no and saying nothing give the same result, in mounts b and c.
    EXPECT_FALSE(s.mounts[1].tls);
    EXPECT_STREQ(s.mounts[1].ca_file, "");
    EXPECT_FALSE(s.mounts[2].tls);
    EXPECT_FALSE(mount_defaults.tls);
    EXPECT_STREQ(mount_defaults.ca_file, "");

    // A ca_file without tls = yes would let the password go out in clear
    // while the file seems to say otherwise.
    for (const std::string& tls : {std::string(""), std::string("tls = no\n")}) {
        read_result lone = read_text("[mount a]\n" + tls + "ca_file = " + ca + "\n");
        EXPECT_FALSE(lone.ok);
        EXPECT_EQ(lone.message, "amcast.ini:" + std::to_string(tls.empty() ? 2 : 3) +
                                    ": [mount a] ca_file: needs tls = yes in the same section\n");
    }
    // A key file is no certificate.
    read_result key = read_text("[mount a]\ntls = yes\nca_file = " + dir + "/ca-key.pem\n");
    EXPECT_FALSE(key.ok);
    // The file exists and can be read, so this refusal comes from its content, unlike the missing
    // file and the device in the error table.
    EXPECT_EQ(key.message,
              "amcast.ini:3: [mount a] ca_file: " + dir + "/ca-key.pem holds no PEM certificate\n");
}

// The longest line is 197 characters, its line break not counted, with or
// without a last line break; a NUL byte anywhere is refused with its line,
// never read as the end of the line or of the value.
TEST(operator_file, lines_are_at_most_197_characters_and_hold_no_nul_byte)
{
    // The second line starts with the 7 characters of "name = ", so 190 more make exactly the 197
    // allowed and 191 make one too many.
    const std::string head = "[mount a]\nname = ";
    // Built by count, because a std::string made from a literal would end at the NUL and come out
    // empty.
    const std::string nul(1, '\0');
    // The rows pair each limit with and without a last line break, as the end of the file must not
    // change the count or the outcome. The long row with a NUL has 7 + 150 + 1 + 100 = 258
    // characters and breaks both rules; the NUL is the one reported.
    const struct {
        const char* what;
        // A std::string and not a C string, since the length must carry the text past its NUL
        // bytes.
        std::string text;
        const char* message; // "" when the file is read
    } cases[] = {
        {"197 characters", head + std::string(190, 'x') + "\n", ""},
        {"197 characters, no last line break", head + std::string(190, 'x'), ""},
        {"198 characters", head + std::string(191, 'x') + "\n",
         "amcast.ini:2: longer than 197 characters\n"},
        {"198 characters, no last line break", head + std::string(191, 'x'),
         "amcast.ini:2: longer than 197 characters\n"},
        {"NUL in a value", head + "ab" + nul + "cd\n",
         "amcast.ini:2: a control byte (NUL) in the line\n"},
        {"NUL in a value, no last line break", head + "ab" + nul + "cd",
         "amcast.ini:2: a control byte (NUL) in the line\n"},
        {"NUL in a long line", head + std::string(150, 'x') + nul + std::string(100, 'x') + "\n",
         "amcast.ini:2: a control byte (NUL) in the line\n"},
        {"NUL alone on a line", "[status]\n" + nul + "\njson = s.json\n",
         "amcast.ini:2: a control byte (NUL) in the line\n"},
        {"NUL in a comment", "; note" + nul + "\n[status]\njson = s.json\n",
         "amcast.ini:1: a control byte (NUL) in the line\n"},
    };
    for (const auto& c : cases) {
        read_result r = read_text(c.text);
        // The row has no flag of its own: an empty message stands for a file that must be read.
        EXPECT_EQ(r.ok, c.message[0] == '\0') << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        if (r.ok) {
            // Checks that the longest line arrives whole, with no character lost at the end. Only
            // the two rows of 197 characters get here, and both have the same name.
            EXPECT_EQ(std::string(r.settings->mounts[0].name), std::string(190, 'x')) << c.what;
        }
    }
}

} // namespace

namespace {

// Runs the reader on the example as it stands, so an edit that breaks its syntax or changes one of
// the checked settings fails here. It is read for a single device, so the example may only name
// device 0.
TEST(operator_file, the_installed_example_reads_without_an_error)
{
    std::unique_ptr<operator_file> s(new operator_file());
    char message[operator_message_size] = "";
    ASSERT_TRUE(
        operator_file_read(AMCAST_SOURCE_DIR "/contrib/amcast.ini.example", 1, s.get(), message))
        << message;
    // An ASSERT because the next checks read the first mount. It also fixes that just one mount
    // section is active in the example.
    ASSERT_EQ(s->mount_count, 1);
    EXPECT_STREQ(s->mounts[0].mount, "tower");
    EXPECT_EQ(s->mounts[0].samplerate, 22050);
    // Copied as it is to a box of factory-serial dongles and no node_exporter,
    // it names no serial and writes only in the folders the package makes.
    EXPECT_STREQ(s->devices[0].serial, "");
    EXPECT_STREQ(s->status_json, "/run/amcast/status.json");
    EXPECT_STREQ(s->status_prometheus, "");
    EXPECT_STREQ(s->record_dir, "/var/lib/amcast/recordings");
    EXPECT_EQ(s->record_keep_days, 3);
    EXPECT_STREQ(s->fft_wisdom, "/var/lib/amcast/fftw.wisdom");
}

// The keys as the README's table of amcast.ini lists them, "[section] key"
// each: every `key` of the Key column, under the section of its row or of the
// row above.
std::vector<std::string> readme_keys()
{
    // If the README can't be opened, the loop ends at once and the list stays empty, which then
    // fails the comparison with the reader's keys instead of passing unnoticed.
    std::ifstream readme(AMCAST_SOURCE_DIR "/README.md");
    std::vector<std::string> keys;
    std::string line, section;
    // True between the "## amcast.ini" heading and the next heading of that level, so tables
    // elsewhere in the README are left out. A "### " heading doesn't end the part, as its third
    // character is not a space.
    bool in_part = false;
    while (std::getline(readme, line)) {
        // rfind with position 0 can only match at the start of the line, which makes it a test for
        // a prefix.
        if (line.rfind("## ", 0) == 0)
            in_part = line == "## amcast.ini";
        // Rows of the table: "| section | keys | meaning |"; the header row
        // names the columns, the rule below it starts "|-".
        if (!in_part || line.rfind("| ", 0) != 0 || line.rfind("| Section |", 0) == 0)
            continue;
        // The search starts at 1 to step over the bar that opens the row. The first cell then lies
        // between that bar and first, the second between first and second.
        const size_t first = line.find('|', 1), second = line.find('|', first + 1);
        const std::string cell = line.substr(1, first - 1);
        const std::string names = line.substr(first + 1, second - first - 1);
        // Finds the name with its brackets but without the backticks. In a cell of " `[fft]` ",
        // open is 1 and close is 6, so the 5 characters from position 2 are taken: "[fft]". A cell
        // without such a name leaves section as the row above set it.
        const size_t open = cell.find("`["), close = cell.find("]`");
        if (open != std::string::npos && close != std::string::npos)
            section = cell.substr(open + 1, close - open);
        // Walks the cell from one opening backtick to the next and takes the text between each
        // pair, so one row can list several keys and any words between them are ignored.
        for (size_t a = names.find('`'); a != std::string::npos; a = names.find('`', a + 1)) {
            const size_t b = names.find('`', a + 1);
            keys.push_back(section + " " + names.substr(a + 1, b - a - 1));
            // Moves on to the closing backtick, so that the search from a + 1 finds the next
            // opening one. Without this the closing tick would be taken as the start of another
            // key.
            a = b;
        }
    }
    return keys;
}

// The README's table of amcast.ini and the installed example follow the
// reader's table of keys: the README lists exactly its keys, section by
// section in its order, and the example shows each (given or in a comment).
TEST(operator_file, the_readme_table_and_the_example_show_exactly_the_keys_read)
{
    // The expected list comes from operator_keys itself, written as readme_keys writes its
    // entries: the section's title in brackets, a space, the key. A key added to the reader fails
    // this test until the README and the example have it too.
    std::vector<std::string> read;
    for (int k = 0; k < operator_key_count; k++)
        read.push_back(std::string("[") + operator_section_title(operator_keys[k].section) + "] " +
                       operator_keys[k].name);
    // Comparing whole vectors catches a key that is absent, extra, repeated or out of order, not
    // just a different set.
    EXPECT_EQ(readme_keys(), read);

    const std::string example = read_file(AMCAST_SOURCE_DIR "/contrib/amcast.ini.example");
    for (int k = 0; k < operator_key_count; k++) {
        // Only the key's name is looked for, without its section, so a name used in two sections
        // is met by one appearance.
        const std::string key = operator_keys[k].name;
        // The line break or semicolon before the name keeps a key from matching the end of a
        // longer one: "rate =" alone would also be found inside "samplerate =". The example must
        // write one space before the equals sign, and at most one after the semicolon.
        EXPECT_TRUE(example.find("\n" + key + " =") != std::string::npos ||
                    example.find(";" + key + " =") != std::string::npos ||
                    example.find("; " + key + " =") != std::string::npos)
            << key;
    }
}

} // namespace
