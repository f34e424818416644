// test processes.
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

child_process process_start(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::vector<std::string>& extra_env)
{
    child_process child;
    std::string name = argv[0].substr(argv[0].find_last_of('/') + 1);
    child.out_path = cwd + "/" + name + ".out";
    child.err_path = cwd + "/" + name + ".err";

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++)
        env_strings.push_back(*e);
    for (const auto& e : extra_env)
        env_strings.push_back(e);
    std::vector<char*> env_ptrs, arg_ptrs;
    for (auto& e : env_strings)
        env_ptrs.push_back(&e[0]);
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args)
        arg_ptrs.push_back(&a[0]);
    arg_ptrs.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that nothing it starts outlives a stop.
        setpgid(0, 0);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    child.pid = pid;
    return child;
}

static bool reap(child_process* child, int options)
{
    int status = 0;
    pid_t r = waitpid(child->pid, &status, options);
    if (r != child->pid)
        return false;
    child->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child->pid = -1;
    return true;
}

bool process_wait(child_process* child, int timeout_ms)
{
    if (child->pid <= 0)
        return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (reap(child, WNOHANG))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void process_stop(child_process* child)
{
    if (child->pid <= 0)
        return;
    kill(child->pid, SIGTERM);
    if (process_wait(child, 3000))
        return;
    kill(child->pid, SIGKILL);
    reap(child, 0);
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string make_temp_dir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return "";
    return buf.data();
}

int free_port()
{
    // A random port below the kernel's range for ephemeral ports, rather than
    // the kernel's own choice for port 0: that one readily hands a port that
    // a test has just freed (to restart its server on it) to another test.
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(20000, 29999);
    for (int attempt = 0; attempt < 100; attempt++) {
        int port = pick(random);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

child_process amcast_start(const std::string& dir, const std::string& scenario,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env)
{
    return amcast_start_under({}, dir, scenario, args, extra_env);
}

child_process amcast_start_under(const std::vector<std::string>& wrapper, const std::string& dir,
                                 const std::string& scenario, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env)
{
    write_file(dir + "/scenario.txt", scenario);
    std::vector<std::string> argv = wrapper;
    argv.push_back(AMCAST_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"LD_PRELOAD=" AMCAST_SIM_LIBRARY,
                                    "AMCAST_SIM_SCENARIO=" + dir + "/scenario.txt",
                                    "AMCAST_SIM_CALLS=" + dir + "/calls.txt",
                                    // A sanitized build's runtime would insist on coming
                                    // before the preloaded library.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    // A library the caller preloads as well comes after the simulated dongle.
    for (const auto& e : extra_env) {
        if (e.compare(0, 11, "LD_PRELOAD=") == 0)
            env[0] += ":" + e.substr(11);
        else
            env.push_back(e);
    }
    return process_start(argv, dir, env);
}

namespace {
bool is_event_line(const std::string& line)
{
    // 2026-12-21T13:05:07Z and a space
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < sizeof pattern - 1)
        return false;
    for (size_t i = 0; i < sizeof pattern - 1; i++) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i])
            return false;
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size() - 1;
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}
} // namespace

std::string without_event_lines(const std::string& err)
{
    std::string rest;
    for (const std::string& line : lines_of(err))
        if (!is_event_line(line))
            rest += line;
    return rest;
}

std::vector<std::string> event_texts(const std::string& err)
{
    std::vector<std::string> texts;
    for (const std::string& line : lines_of(err))
        if (is_event_line(line))
            texts.push_back(line.substr(21, line.size() - 21 - (line.back() == '\n' ? 1 : 0)));
    return texts;
}

bool has_event(const std::string& err, const std::string& part)
{
    for (const std::string& text : event_texts(err))
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}
