// tmux terminal: a real terminal for screen tests, one private tmux server per
// session, driven through the tmux client.
//
// tmux_start starts a server on its own socket (tmux -L socket_name, no
// configuration file, no status line, panes kept after their program ends)
// with one detached session of the given size running argv in cwd, with the
// extra KEY=VALUE entries added to the program's environment. The program is
// executed directly, not through a shell. Every tmux client call is bounded
// (a few seconds) and never waits for the program itself.
//
// tmux_stop stops the program by its PID, then the server with kill-server on
// the same socket, then, should it still be there, by the server's PID.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct tmux_session {
    std::string socket_name; // tmux -L name; also the session's name
    pid_t server_pid = -1;
    pid_t pane_pid = -1; // the program running in the session's one pane
    int columns = 0;
    int rows = 0;
};

// Returns false (with the session stopped again) when the server or the
// session could not be started.
bool tmux_start(tmux_session* session, const std::string& socket_name, int columns, int rows,
                const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::string>& extra_env = {});

// The visible screen, one string per row (exactly session.rows of them when the
// capture works, none otherwise). Characters the program wrote are kept,
// spaces included; cells it never wrote or that were cleared are not, so an
// untouched row is "".
std::vector<std::string> tmux_capture(const tmux_session& session);

// The cursor's 0-based column and row. Returns false when tmux cannot tell.
bool tmux_cursor(const tmux_session& session, int* column, int* row);

// Whether the program in the pane has ended.
bool tmux_pane_dead(const tmux_session& session);

// Captures the screen every 20 ms until the condition holds of it, for at most
// timeout_ms. The last capture is left in *screen when screen is not null.
bool tmux_wait_screen(const tmux_session& session,
                      const std::function<bool(const std::vector<std::string>&)>& condition,
                      int timeout_ms, std::vector<std::string>* screen = nullptr);

// The screen as text for a failure message: each row numbered and quoted.
std::string tmux_screen_text(const std::vector<std::string>& screen);

void tmux_stop(tmux_session* session);

// A socket name no other running test uses: the prefix, this process's PID
// and a counter.
std::string tmux_socket_name(const std::string& prefix);
