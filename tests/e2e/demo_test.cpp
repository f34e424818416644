// the demo script: it comes up with its six mounts, and Ctrl-C or SIGTERM
// stops the receiver and Icecast, then prints the URLs again.
#include "icecast.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace {

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
    std::string id = std::to_string(parent);
    std::string text = read_file("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> pids;
    int pid = 0, used = 0;
    for (const char* at = text.c_str(); std::sscanf(at, "%d%n", &pid, &used) == 1; at += used)
        pids.push_back(pid);
    return pids;
}

bool process_gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

const char* const demo_mounts[] = {"tower", "approach", "atis", "quiet", "company", "test-tone"};
// With AMCAST_DEMO_SOAPY=1, the simulated SoapySDR device's too.
const char* const soapy_mounts[] = {"centre", "ground"};

TEST(demo, ctrl_c_or_sigterm_stops_the_receiver_and_icecast_and_keeps_the_urls)
{
    struct stop_case {
        const char* what;
        bool whole_group; // Ctrl-C: the terminal signals the demo's whole process group
        int signal_number;
        int status;
        bool soapy; // AMCAST_DEMO_SOAPY=1
    };
    const stop_case cases[] = {
        {"Ctrl-C", true, SIGINT, 130, false},
        {"SIGTERM of the demo's PID, with a SoapySDR device", false, SIGTERM, 143, true},
    };
    std::string build = std::filesystem::path(AMCAST_BINARY).parent_path().string();
    for (const auto& c : cases) {
        // The port is free when asked for, but another test (another suite on
        // the same loopback) may take it before the demo's Icecast binds it: the
        // demo then says so and ends, and is started again on another port.
        std::string dir, status;
        int port = 0;
        child_process demo;
        bool streaming = false;
        for (int attempt = 0; attempt < 3; attempt++) {
            if (attempt > 0) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
            dir = make_temp_dir("amcast-demo");
            port = free_port();
            ASSERT_GT(port, 0);
            demo = process_start({"/bin/bash", AMCAST_SOURCE_DIR "/scripts/demo.sh"}, dir,
                                 {"AMCAST_DEMO_BUILD=" + build, "AMCAST_DEMO_DIR=" + dir + "/demo",
                                  "AMCAST_DEMO_PORT=" + std::to_string(port),
                                  std::string("AMCAST_DEMO_SOAPY=") + (c.soapy ? "1" : "0"),
                                  "ASAN_OPTIONS=verify_asan_link_order=0"});
            // Every mount listed by Icecast: the receiver streams.
            bool ended = false;
            bool listed = wait_until(
                [&] {
                    if (process_wait(&demo, 0)) {
                        ended = true;
                        return true;
                    }
                    if (icecast_http_get(port, "/status-json.xsl", "", 2000, &status) != 200)
                        return false;
                    for (const char* mount : demo_mounts)
                        if (status.find("/" + std::string(mount) + "\"") == std::string::npos)
                            return false;
                    for (const char* mount : soapy_mounts)
                        if (c.soapy &&
                            status.find("/" + std::string(mount) + "\"") == std::string::npos)
                            return false;
                    return true;
                },
                60000);
            streaming = listed && !ended;
            if (!ended ||
                read_file(demo.err_path).find("did not start on port") == std::string::npos)
                break;
        }
        std::vector<pid_t> children = children_of(demo.pid);
        if (!streaming) {
            process_stop(&demo);
            for (pid_t pid : children)
                kill(pid, SIGKILL);
        }
        // Icecast's own account, should it not have come up.
        const std::string logs = dir + "/demo/log/";
        ASSERT_TRUE(streaming) << c.what << "\n"
                               << read_file(demo.out_path) << read_file(demo.err_path) << status
                               << "\nicecast.out:\n"
                               << read_file(logs + "icecast.out") << "error.log:\n"
                               << read_file(logs + "error.log");
        EXPECT_GE(children.size(), 2u) << c.what; // icecast2 and amcast

        kill(c.whole_group ? -demo.pid : demo.pid, c.signal_number);
        bool ended = process_wait(&demo, 20000);
        if (!ended)
            process_stop(&demo);
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(demo.status, c.status) << c.what;
        for (pid_t pid : children) {
            EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5000))
                << c.what << ": process " << pid << " of the demo is still there";
            kill(pid, SIGKILL);
        }
        EXPECT_EQ(icecast_http_get(port, "/status-json.xsl", "", 1000, &status), 0) << c.what;

        // The last lines: the URLs again, then the closing line.
        std::string out = read_file(demo.out_path);
        std::string tail = out.substr(out.rfind("Icecast listens on") == std::string::npos
                                          ? 0
                                          : out.rfind("Icecast listens on"));
        EXPECT_NE(tail.find("mpg123 http://127.0.0.1:" + std::to_string(port) + "/tower\n"),
                  std::string::npos)
            << c.what << "\n"
            << tail;
        EXPECT_NE(tail.find("Demo stopped; the receiver and Icecast have ended.\n"),
                  std::string::npos)
            << c.what << "\n"
            << tail;
        EXPECT_EQ(read_file(dir + "/demo/urls.txt").rfind("Icecast listens on", 0), 0u);
        if (!::testing::Test::HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
}

} // namespace
