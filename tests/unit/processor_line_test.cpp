// the processor line: start-up's first message names the vector path it chose,
// from CPUID on x86 and from the kernel's hardware capabilities on ARM.
// Runs start-up in a child of the test process (no program of its own), so it
// runs under an emulator too.
#include "process.h"

#include "app/startup.h"
#include "dsp/vector_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Start-up in a child, in an empty directory: the processor line, then the
// missing config.txt ends it. Returns its standard output.
std::string start_up_output(int* status)
{
    const std::string dir = make_temp_dir("amcast-processor");
    const std::string out = dir + "/out.txt";
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int none = open("/dev/null", O_RDONLY);
        if (file < 0 || none < 0 || chdir(dir.c_str()) != 0)
            _exit(3);
        dup2(file, 1);
        dup2(none, 0);
        char name[] = "amcast";
        char* argv[] = {name, nullptr};
        startup_run(1, argv);
    }
    waitpid(child, status, 0);
    return read_file(out);
}

TEST(processor_line, names_the_chosen_path_first_and_start_up_goes_on)
{
    const cpu_path path = cpu_detect();
#if defined(__x86_64__) || defined(__i386__)
    // Both 8-wide paths tell AVX.
    const char* line = eight_wide(path) ? "AVX support detected.\n" : "SSE3 suport detected.\n";
    ASSERT_TRUE(eight_wide(path) || path == cpu_sse3) << path;
#elif defined(__aarch64__)
    // Every arm64 processor has Advanced SIMD.
    ASSERT_EQ(path, cpu_neon);
    const char* line = "NEON support detected.\n";
#else
    const char* line = path == cpu_neon ? "NEON support detected.\n"
                                        : "No vector support detected, scalar path.\n";
#endif
    int status = 0;
    const std::string out = start_up_output(&status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out.substr(0, out.find("Config")), std::string(line) + "Reading config.\n") << out;
}

TEST(processor_line, the_runnable_paths_start_at_the_chosen_one_and_end_scalar)
{
    cpu_path paths[4];
    const int count = cpu_paths(paths);
    ASSERT_GE(count, 1);
    EXPECT_EQ(paths[0], cpu_detect());
    EXPECT_EQ(paths[count - 1], cpu_scalar);
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(path_built(paths[i])) << paths[i];
}

} // namespace
