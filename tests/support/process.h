// test processes: start a program with its own working directory, environment
// and output files, wait for it within a bound, stop it by its PID.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_process {
    pid_t pid = -1;
    std::string out_path; // standard output, captured to a file
    std::string err_path; // standard error
    int status = -1;      // exit status once reaped, 128 + signal when killed
};

// Starts argv[0] (a path) with argv, in cwd, with the extra KEY=VALUE entries
// added to this process's environment. Standard input is /dev/null; standard
// output and error go to files in cwd named after the program.
child_process process_start(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::vector<std::string>& extra_env = {});

// Waits at most timeout_ms for the process to end, looking at least once (0
// asks whether it has ended). Returns true when it ended (its status is then
// in child.status).
bool process_wait(child_process* child, int timeout_ms);

// Stops the process by its PID: SIGTERM, then SIGKILL after a bounded wait.
void process_stop(child_process* child);

// Polls the condition every 20 ms for at most timeout_ms.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A new empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& prefix);

// A TCP port on 127.0.0.1, from 20000 to 29999, that nothing is bound to at
// the moment of asking (0 when none was found).
int free_port();

// Standard error of amcast holds the start-up messages and the operator's event
// lines, "YYYY-MM-DDTHH:MM:SSZ text". The first gives the text without the
// event lines; the second the texts of the event lines, without their stamps.
std::string without_event_lines(const std::string& err);
std::vector<std::string> event_texts(const std::string& err);

// Whether one of the event lines' texts contains part.
bool has_event(const std::string& err, const std::string& part);

// Runs the real amcast in dir (which holds config.txt) on the simulated dongle:
// the scenario text is written to dir/scenario.txt, the dongle's calls are
// recorded in dir/calls.txt. An LD_PRELOAD=LIBRARY among extra_env is
// preloaded after the simulated dongle.
child_process amcast_start(const std::string& dir, const std::string& scenario,
                           const std::vector<std::string>& args = {},
                           const std::vector<std::string>& extra_env = {});

// The same, started by a wrapper that ends by executing its arguments, the
// receiver's command line (wrapper[0] a path; "prlimit --nofile=40:40", or a
// shell that opens descriptors first). The wrapper's PID becomes amcast's.
child_process amcast_start_under(const std::vector<std::string>& wrapper, const std::string& dir,
                                 const std::string& scenario,
                                 const std::vector<std::string>& args = {},
                                 const std::vector<std::string>& extra_env = {});
