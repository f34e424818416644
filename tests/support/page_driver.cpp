// browser for the web page's tests.
#include "page_driver.h"

#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Drives a browser through a Python child process: a command goes out as one JSON line on the
// child's stdin, and its answer comes back as one line on the child's stdout. The pid, both pipe
// ends and the bytes not yet consumed live in the page_driver record that the calls share.
// page_driver_start has to succeed before a command is sent, and page_driver_stop ends the child's
// whole group. Answers carry no id, so they are matched to commands by order alone.
const char* const python = "/usr/bin/python3";
const char* const script = AMCAST_SOURCE_DIR "/tests/support/page_driver.py";

// Taken from the steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One line from the driver within timeout_ms, "" when none came.
std::string read_line(page_driver* driver, int timeout_ms)
{
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        // Looked for before polling, since one read may have brought more than one line, or only
        // part of one.
        size_t at = driver->pending.find('\n');
        if (at != std::string::npos) {
            std::string line = driver->pending.substr(0, at);
            driver->pending.erase(0, at + 1);
            return line;
        }
        const int64_t left = end - now_ms();
        if (left <= 0)
            return "";
        pollfd p = {driver->from_driver, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // afresh and ends the loop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[65536];
        ssize_t n = read(driver->from_driver, buffer, sizeof buffer);
        if (n <= 0)
            return "";
        driver->pending.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

std::string json_quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

bool page_driver_available(std::string* why)
{
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromedriver", python}) {
        if (access(path, X_OK) != 0) {
            *why = std::string(path) + " is not installed (scripts/install-deps.sh)";
            return false;
        }
    }
    if (std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
        *why = "python3-selenium is not installed (scripts/install-deps.sh)";
        return false;
    }
    return true;
}

bool page_driver_start(page_driver* driver)
{
    // A driver that has died fails the next command instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    driver->profile = make_temp_dir("amcast-chromium");
    // Close-on-exec matters here: a child that kept the write end of its own stdin would never see
    // the end of input. The dup2 copies on 0 and 1 do not inherit the flag.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        int err =
            open((driver->profile + "/driver.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, 2);
        execl(python, python, script, driver->profile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Set in parent and child alike, so the group exists whichever of them runs first.
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    driver->pid = pid;
    driver->to_driver = in[1];
    driver->from_driver = out[0];
    if (read_line(driver, 60000).find("\"ready\"") == std::string::npos) {
        page_driver_stop(driver);
        return false;
    }
    return true;
}

void page_driver_stop(page_driver* driver)
{
    if (driver->pid <= 0)
        return;
    // End of input: the script quits the browser; then the group is ended.
    close(driver->to_driver);
    driver->to_driver = -1;
    const int64_t end = now_ms() + 10000;
    int status = 0;
    while (now_ms() < end && waitpid(driver->pid, &status, WNOHANG) == 0)
        usleep(50000);
    // The negative pid addresses the group, which reaches browser processes that outlived the
    // script.
    kill(-driver->pid, SIGKILL);
    waitpid(driver->pid, &status, WNOHANG);
    close(driver->from_driver);
    driver->from_driver = -1;
    driver->pid = -1;
}

std::string page_command(page_driver* driver, const std::string& json, int timeout_ms)
{
    const std::string line = json + "\n";
    if (write(driver->to_driver, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "";
    return read_line(driver, timeout_ms);
}

bool page_open(page_driver* driver, const std::string& url)
{
    return page_command(driver, "{\"open\":" + json_quote(url) + "}", 30000) == "{\"ok\": true}";
}

std::string page_eval(page_driver* driver, const std::string& expression)
{
    std::string answer = page_command(driver, "{\"eval\":" + json_quote(expression) + "}", 15000);
    const std::string head = "{\"value\": ";
    // An empty answer fails the comparison first, so back() is not called on it. {"value": 42} has
    // 13 characters, 10 of them head, which leaves 2 for "42".
    if (answer.compare(0, head.size(), head) != 0 || answer.back() != '}')
        return "";
    return answer.substr(head.size(), answer.size() - head.size() - 1);
}

bool page_screenshot(page_driver* driver, const std::string& path)
{
    return page_command(driver, "{\"screenshot\":" + json_quote(path) + "}", 30000) ==
           "{\"ok\": true}";
}
