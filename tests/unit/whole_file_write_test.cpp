// whole-file writes from two processes at once: two receivers that share a
// wisdom or status path each write it through write_atomically. Every write
// succeeds, a reader only ever finds one of the two whole versions, and no
// temporary file is left behind.
#include "core/os_calls.h"

#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int rounds = 1000;

// A version of the file: 40,000 bytes of one letter between two lines that
// name it, so that a mix of two shows.
std::string version(char letter)
{
    return std::string("begin ") + letter + "\n" + std::string(40000, letter) + "\nend " + letter +
           "\n";
}

// A child that writes its version rounds times; its exit status is the
// number of writes that failed (at most 100), each named on standard error.
pid_t start_writer(const std::string& path, const std::string& text)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int failed = 0;
    for (int i = 0; i < rounds; i++)
        if (int error = write_atomically(path.c_str(), text.data(), text.size())) {
            std::fprintf(stderr, "round %d: %s\n", i, std::strerror(error));
            failed++;
        }
    _exit(failed < 100 ? failed : 100);
}

TEST(whole_file_write, two_processes_sharing_a_path_each_write_whole_and_never_fail)
{
    const std::string dir = make_temp_dir("amcast-whole");
    const std::string path = dir + "/shared";
    const std::string a = version('a'), b = version('b');
    pid_t writers[2] = {start_writer(path, a), start_writer(path, b)};
    ASSERT_GT(writers[0], 0);
    ASSERT_GT(writers[1], 0);

    // Read while they write, until both have ended (at most two minutes).
    int reads = 0, mixed = 0, ended = 0, statuses[2] = {-1, -1};
    const int64_t bound_ms = monotonic_ms() + 120000;
    while (ended < 2 && monotonic_ms() < bound_ms) {
        std::string text = read_file(path);
        if (!text.empty()) {
            reads++;
            mixed += (text == a || text == b) ? 0 : 1;
        }
        for (int w = 0; w < 2; w++) {
            int status = 0;
            if (statuses[w] == -1 && waitpid(writers[w], &status, WNOHANG) == writers[w]) {
                statuses[w] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                ended++;
            }
        }
    }
    for (int w = 0; w < 2; w++)
        if (statuses[w] == -1) {
            kill(writers[w], SIGKILL);
            waitpid(writers[w], nullptr, 0);
        }
    ASSERT_EQ(ended, 2) << "the writers did not end";
    EXPECT_EQ(statuses[0], 0) << "writes of the first that failed";
    EXPECT_EQ(statuses[1], 0) << "writes of the second that failed";
    EXPECT_GT(reads, 0);
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    const std::string last = read_file(path);
    EXPECT_TRUE(last == a || last == b);
    // Nothing but the file itself: no temporary file of either writer stays.
    int entries = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') {
                entries++;
                EXPECT_STREQ(e->d_name, "shared");
            }
        closedir(d);
    }
    EXPECT_EQ(entries, 1);
    if (!testing::Test::HasFailure()) {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
}

} // namespace
