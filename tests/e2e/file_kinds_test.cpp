// files that are not regular ones, end to end: the real binary on the
// simulated dongle, with each file it reads or writes made a named pipe, a
// directory, a device, a socket or a symbolic link to one. Start-up refuses
// each with its one line, without waiting on a pipe, before any stream logs
// in, and leaves the thing as it was; a status file that turns into one
// while the receiver runs is left alone and told once.
#include "process.h"
#include "source_sink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the path is made: the thing itself, or a symbolic link to one.
enum thing { pipe_thing, directory_thing, device_thing, socket_thing };

struct kind_case {
    const char* what;
    thing made;
    bool linked;      // the path is a symbolic link to the thing
    const char* told; // file_kind's words
};

const kind_case kind_cases[] = {
    {"a named pipe", pipe_thing, false, "a named pipe"},
    {"a directory", directory_thing, false, "a directory"},
    {"a device", device_thing, false, "a device"},
    {"a socket", socket_thing, false, "a socket"},
    {"a link to a named pipe", pipe_thing, true, "a named pipe"},
    {"a link to a directory", directory_thing, true, "a directory"},
    {"a link to a device", device_thing, true, "a device"},
    {"a link to a socket", socket_thing, true, "a socket"},
};

// The null device's node, made where asked (as root); where the system does
// not allow that, a link to /dev/null, which is the same device to a stat.
void make_device(const std::string& path)
{
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        ASSERT_EQ(symlink("/dev/null", path.c_str()), 0) << std::strerror(errno);
    }
}

void make_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    close(fd); // the socket's name stays, with nobody listening
}

void make_thing(thing made, const std::string& path)
{
    switch (made) {
    case pipe_thing:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
        break;
    case directory_thing:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
        break;
    case device_thing:
        make_device(path);
        break;
    case socket_thing:
        make_socket(path);
        break;
    }
}

// Makes path what the case asks, its folders first.
void make_kind(const kind_case& k, const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    if (!k.linked) {
        make_thing(k.made, path);
        return;
    }
    const std::string target = path + "-target";
    make_thing(k.made, target);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << std::strerror(errno);
}

// What a path is, to compare before and after a run: the link or the thing,
// and what a link leads to.
struct identity {
    bool present;
    struct stat own, followed;
};

identity identity_of(const std::string& path)
{
    identity id{};
    id.present = lstat(path.c_str(), &id.own) == 0 && stat(path.c_str(), &id.followed) == 0;
    return id;
}

void expect_unchanged(const identity& before, const std::string& path)
{
    identity after = identity_of(path);
    ASSERT_TRUE(after.present) << path << " is gone";
    EXPECT_EQ(after.own.st_mode, before.own.st_mode) << path;
    EXPECT_EQ(after.own.st_ino, before.own.st_ino) << path << " was replaced";
    EXPECT_EQ(after.followed.st_mode, before.followed.st_mode) << path;
    EXPECT_EQ(after.followed.st_ino, before.followed.st_ino) << path;
    EXPECT_EQ(after.followed.st_rdev, before.followed.st_rdev) << path;
    if (S_ISDIR(after.followed.st_mode))
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                EXPECT_TRUE(e->d_name[0] == '.') << path << " was written in: " << e->d_name;
            closedir(d);
        }
    // No temporary file beside it (PATH.XXXXXX), left by a write.
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1) + ".";
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            EXPECT_NE(std::string(e->d_name).rfind(name, 0), 0u) << folder << "/" << e->d_name;
        closedir(d);
    }
}

// The path of this hour's recording of mount below folder, as the recorder
// names it (UTC).
std::string hour_file(const std::string& folder, const std::string& mount, std::time_t t)
{
    std::tm utc;
    gmtime_r(&t, &utc);
    char name[32];
    std::strftime(name, sizeof name, "/%Y-%m-%d/%H.mp3", &utc);
    return folder + "/" + mount + name;
}

// Each file the receiver reads or writes: where it lies in the run's folder,
// the amcast.ini that names it, and the line that refuses it.
struct file_case {
    const char* what;
    std::string (*path)(const std::string& dir);
    std::string (*ini)(const std::string& dir, const std::string& path);
    std::string (*told)(const std::string& path, const char* kind, thing made);
    bool takes_a_directory; // a directory is no refusal at start-up (fft_plan tests it)
};

const std::string one_device = "1 device(s) found.\n";

const file_case file_cases[] = {
    {"amcast.ini", [](const std::string& dir) { return dir + "/amcast.ini"; },
     [](const std::string&, const std::string&) { return std::string(); },
     [](const std::string&, const char* kind, thing) {
         return one_device + "amcast.ini is " + kind + ", not a regular file.\n";
     },
     false},
    {"config.txt", [](const std::string& dir) { return dir + "/config.txt"; },
     [](const std::string&, const std::string&) { return std::string(); },
     [](const std::string&, const char* kind, thing) {
         return "config.txt is " + std::string(kind) + ", not a regular file.\n";
     },
     false},
    {"ca_file", [](const std::string& dir) { return dir + "/files/ca.pem"; },
     [](const std::string&, const std::string& path) {
         return "[mount a]\ntls = yes\nca_file = " + path + "\n";
     },
     [](const std::string& path, const char* kind, thing) {
         return one_device + "amcast.ini:3: [mount a] ca_file: " + path + " is " + kind +
                ", not a regular file\n";
     },
     false},
    {"[fft] wisdom", [](const std::string& dir) { return dir + "/files/wisdom"; },
     [](const std::string&, const std::string& path) { return "[fft]\nwisdom = " + path + "\n"; },
     [](const std::string& path, const char* kind, thing) {
         return one_device + "amcast.ini:2: [fft] wisdom: " + path + " is " + kind +
                ", not a regular file\n";
     },
     true},
    {"[status] json", [](const std::string& dir) { return dir + "/files/s.json"; },
     [](const std::string&, const std::string& path) { return "[status]\njson = " + path + "\n"; },
     [](const std::string& path, const char* kind, thing made) {
         // A directory keeps the line it always had.
         return one_device + "amcast.ini:2: [status] json: " + path +
                (made == directory_thing ? " cannot be written: Is a directory\n"
                                         : " is " + std::string(kind) + ", not a regular file\n");
     },
     false},
    {"[status] prometheus", [](const std::string& dir) { return dir + "/files/s.prom"; },
     [](const std::string&, const std::string& path) {
         return "[status]\n; the textfile collector's\nprometheus = " + path + "\n";
     },
     [](const std::string& path, const char* kind, thing made) {
         return one_device + "amcast.ini:3: [status] prometheus: " + path +
                (made == directory_thing ? " cannot be written: Is a directory\n"
                                         : " is " + std::string(kind) + ", not a regular file\n");
     },
     false},
    {"[record] dir's file of this hour",
     [](const std::string& dir) { return hour_file(dir + "/rec", "a", std::time(nullptr)); },
     [](const std::string& dir, const std::string&) { return "[record]\ndir = " + dir + "/rec\n"; },
     [](const std::string& path, const char* kind, thing) {
         return one_device + "amcast.ini:2: [record] dir: " + path + " is " + kind +
                ", not a regular file\n";
     },
     false},
};

TEST(file_kinds, every_file_that_is_not_regular_is_refused_at_start_up_and_left_as_it_was)
{
    source_sink sink;
    ASSERT_TRUE(sink_start(&sink));
    const std::string config =
        "1\n0 1 0 120000000 0\n127.0.0.1 " + std::to_string(sink.port) + " a 120100000 source pw\n";
    for (const auto& f : file_cases)
        for (const auto& k : kind_cases) {
            if (k.made == directory_thing && f.takes_a_directory)
                continue;
            SCOPED_TRACE(std::string(f.what) + " as " + k.what);
            // A run that crosses an hour looks for the next hour's recording:
            // it is run again.
            for (int attempt = 0; attempt < 2; attempt++) {
                const std::time_t hour = std::time(nullptr) / 3600;
                std::string dir = make_temp_dir("amcast-kinds");
                std::string path = f.path(dir);
                if (path != dir + "/config.txt")
                    write_file(dir + "/config.txt", config);
                std::string ini = f.ini(dir, path);
                if (!ini.empty())
                    write_file(dir + "/amcast.ini", ini);
                make_kind(k, path);
                const identity before = identity_of(path);
                ASSERT_TRUE(before.present);

                child_process child = amcast_start(dir, "dongles 1\ndongle 0\nnoise 1\n");
                bool ended = process_wait(&child, 10000);
                if (!ended)
                    process_stop(&child);
                if (std::time(nullptr) / 3600 != hour && attempt == 0)
                    continue;
                EXPECT_TRUE(ended) << "start-up waits";
                EXPECT_EQ(child.status, 1);
                EXPECT_EQ(read_file(child.err_path), f.told(path, k.told, k.made));
                EXPECT_EQ(read_file(dir + "/calls.txt").find("rtlsdr_open"), std::string::npos);
                expect_unchanged(before, path);
                if (!testing::Test::HasFailure())
                    std::filesystem::remove_all(dir);
                break;
            }
        }
    sink_stop(&sink);
    EXPECT_EQ(sink.logins, 0);
}

// A status file's path taken over by a named pipe, and another's by a link to
// a device, while the receiver runs: neither is replaced or written into, each
// is told once, and a pipe taken away again lets the file be written again.
TEST(file_kinds, a_status_path_that_turns_into_something_else_is_left_alone_and_told_once)
{
    std::string dir = make_temp_dir("amcast-kinds");
    const std::string json = dir + "/files/s.json", prom = dir + "/files/s.prom";
    mkdir((dir + "/files").c_str(), 0755);
    // Port 1 on loopback has no server: no stream opens.
    write_file(dir + "/config.txt", "1\n0 1 0 120000000 0\n127.0.0.1 1 a 120100000 source pw\n");
    write_file(dir + "/amcast.ini", "[status]\njson = " + json + "\nprometheus = " + prom + "\n");
    child_process child = amcast_start(dir, "dongles 1\ndongle 0\nnoise 1\n", {"--quiet"});
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(json).rfind("{\"time\":", 0) == 0 &&
                   read_file(prom).find("amcast_status_time_seconds") != std::string::npos;
        },
        15000))
        << read_file(child.err_path);

    ASSERT_EQ(unlink(json.c_str()), 0);
    ASSERT_EQ(mkfifo(json.c_str(), 0644), 0);
    ASSERT_EQ(unlink(prom.c_str()), 0);
    make_device(prom);
    const identity pipe_before = identity_of(json), device_before = identity_of(prom);
    const std::string pipe_told = "Status file " + json +
                                  " is a named pipe, not a regular file: not written (tried "
                                  "again every second).";
    const std::string device_told = "Status file " + prom +
                                    " is a device, not a regular file: not written (tried "
                                    "again every second).";
    auto count = [&](const std::string& text) {
        int n = 0;
        for (const auto& e : event_texts(read_file(child.err_path)))
            n += e == text ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return count(pipe_told) == 1 && count(device_told) == 1; }, 5000))
        << read_file(child.err_path);
    // Three more seconds of writes find them still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(count(pipe_told), 1);
    EXPECT_EQ(count(device_told), 1);
    expect_unchanged(pipe_before, json);
    expect_unchanged(device_before, prom);

    ASSERT_EQ(unlink(json.c_str()), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return has_event(read_file(child.err_path),
                             "Status file " + json + " is written again.") &&
                   read_file(json).rfind("{\"time\":", 0) == 0;
        },
        5000))
        << read_file(child.err_path);
    EXPECT_FALSE(process_wait(&child, 0)) << read_file(child.err_path);
    process_stop(&child);
    expect_unchanged(device_before, prom);
    if (!testing::Test::HasFailure())
        std::filesystem::remove_all(dir);
}

} // namespace
