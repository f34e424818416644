// tmux terminal.
#include "tmux.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int client_timeout_ms = 5000; // any one tmux client call
constexpr int stop_timeout_ms = 3000;   // each step of tmux_stop

using steady = std::chrono::steady_clock;

int ms_left(steady::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Runs the tmux client on the session's socket with args; its standard output
// goes to *out. True when it ran within the bound and exited with status 0.
bool tmux_command(const std::string& socket_name, const std::vector<std::string>& args,
                  std::string* out = nullptr)
{
    std::vector<std::string> argv = {"tmux", "-L", socket_name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> arg_ptrs;
    for (auto& a : argv)
        arg_ptrs.push_back(&a[0]);
    arg_ptrs.push_back(nullptr);
    // The client must not think it runs inside another tmux.
    std::vector<char*> env_ptrs;
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "TMUX=", 5) != 0 && std::strncmp(*e, "TMUX_PANE=", 10) != 0)
            env_ptrs.push_back(*e);
    env_ptrs.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(fds[1], 1);
        dup2(null_fd, 2);
        execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    close(fds[1]);

    auto end = steady::now() + std::chrono::milliseconds(client_timeout_ms);
    std::string text;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int left = ms_left(end);
        if (left == 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);

    int status = 0;
    bool reaped = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        if (r < 0 || ms_left(end) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    if (out)
        *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool wait_gone(pid_t pid, int timeout_ms)
{
    auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (process_gone(pid))
            return true;
        if (ms_left(end) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string query(const tmux_session& session, const std::string& format)
{
    std::string out;
    if (!tmux_command(session.socket_name,
                      {"display-message", "-p", "-t", session.socket_name, format}, &out))
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

bool tmux_start(tmux_session* session, const std::string& socket_name, int columns, int rows,
                const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::string>& extra_env)
{
    *session = tmux_session{};
    session->socket_name = socket_name;
    session->columns = columns;
    session->rows = rows;

    // No configuration file and no status line: the session's rows are all
    // the program's.
    std::vector<std::string> args = {"-f", "/dev/null", "start-server"};
    const char* const settings[][2] = {
        {"exit-empty", "off"}, {"status", "off"}, {"remain-on-exit", "on"}};
    for (const auto& setting : settings)
        args.insert(args.end(), {";", "set-option", "-g", setting[0], setting[1]});
    // env runs the program in the pane's own process and keeps tmux from
    // handing a single argument to a shell.
    args.insert(args.end(),
                {";", "new-session", "-d", "-s", socket_name, "-x", std::to_string(columns), "-y",
                 std::to_string(rows), "-c", cwd, "--", "/usr/bin/env"});
    args.insert(args.end(), extra_env.begin(), extra_env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    bool started = tmux_command(socket_name, args);

    std::string pids = query(*session, "#{pid} #{pane_pid}");
    int server_pid = -1, pane_pid = -1;
    if (std::sscanf(pids.c_str(), "%d %d", &server_pid, &pane_pid) == 2) {
        session->server_pid = server_pid;
        session->pane_pid = pane_pid;
    }
    if (!started || session->server_pid <= 0 || session->pane_pid <= 0) {
        tmux_stop(session);
        return false;
    }
    return true;
}

std::vector<std::string> tmux_capture(const tmux_session& session)
{
    // -J keeps each line's cells up to the last one written, trailing spaces
    // included, on tmux 3.3 and 3.5 alike. (-N alone does that on 3.3, but
    // on 3.5 pads every line with spaces to the size tmux made room for.) -J
    // also joins a line the terminal wrapped with the next one: such a line
    // is cut back into rows of the session's width.
    std::string out;
    if (!tmux_command(session.socket_name, {"capture-pane", "-p", "-J", "-t", session.socket_name},
                      &out))
        return {};
    std::vector<std::string> screen;
    std::istringstream lines(out);
    std::string line;
    const size_t width = session.columns > 0 ? static_cast<size_t>(session.columns) : 0;
    while (std::getline(lines, line)) {
        while (width > 0 && line.size() > width) {
            screen.push_back(line.substr(0, width));
            line.erase(0, width);
        }
        screen.push_back(line);
    }
    return screen;
}

bool tmux_cursor(const tmux_session& session, int* column, int* row)
{
    std::string text = query(session, "#{cursor_x} #{cursor_y}");
    return std::sscanf(text.c_str(), "%d %d", column, row) == 2;
}

bool tmux_pane_dead(const tmux_session& session)
{
    return query(session, "#{pane_dead}") == "1";
}

bool tmux_wait_screen(const tmux_session& session,
                      const std::function<bool(const std::vector<std::string>&)>& condition,
                      int timeout_ms, std::vector<std::string>* screen)
{
    auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::vector<std::string> now = tmux_capture(session);
        bool holds = condition(now);
        if (screen)
            *screen = now;
        if (holds)
            return true;
        if (ms_left(end) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string tmux_screen_text(const std::vector<std::string>& screen)
{
    std::string text;
    for (size_t r = 0; r < screen.size(); r++)
        text += std::to_string(r) + ": \"" + screen[r] + "\"\n";
    return text;
}

void tmux_stop(tmux_session* session)
{
    std::string socket_path = query(*session, "#{socket_path}");
    if (session->pane_pid > 0) {
        if (!tmux_pane_dead(*session) && !process_gone(session->pane_pid)) {
            kill(session->pane_pid, SIGTERM);
            if (!wait_gone(session->pane_pid, stop_timeout_ms)) {
                kill(session->pane_pid, SIGKILL);
                wait_gone(session->pane_pid, stop_timeout_ms);
            }
        }
        session->pane_pid = -1;
    }
    tmux_command(session->socket_name, {"kill-server"});
    if (session->server_pid > 0) {
        if (!wait_gone(session->server_pid, stop_timeout_ms)) {
            kill(session->server_pid, SIGKILL);
            wait_gone(session->server_pid, stop_timeout_ms);
        }
        session->server_pid = -1;
    }
    // A server killed by its PID leaves its socket behind.
    if (!socket_path.empty())
        unlink(socket_path.c_str());
}

std::string tmux_socket_name(const std::string& prefix)
{
    // The PID alone is not enough: a test process that died without stopping
    // its server leaves it behind, and a later process with the same PID would
    // find that server, with the old program still running in it.
    static int counter = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}
