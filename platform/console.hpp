// A foreground program's stop request: Ctrl-C, Ctrl-Break or the console
// closing on Windows; SIGINT or SIGTERM elsewhere.
#pragma once

#include <chrono>
#include <string>

#include "platform/api.hpp"

namespace zul::platform {

// From now on stop requests wait for wait_for_stop_request instead of ending
// the process. Called before any thread starts.
ZUL_WIN_API void hold_stop_requests();
// Blocks until a stop request arrives; gives its name for the log.
ZUL_WIN_API std::string wait_for_stop_request();
// The stop is complete. Windows ends the process as soon as the handler of
// a console close, a logoff or a shutdown returns, so that handler waits for
// this, at most stop_finish_limit.
ZUL_WIN_API void stop_finished();

// The system ends a process about 5 s after its console is closed, whatever
// the handler does; the second left over lets the process end on its own.
constexpr std::chrono::milliseconds stop_finish_limit{4000};

// The handler's own logic, reachable by tests: takes a request as the
// platform delivers it (CTRL_*_EVENT on Windows, a signal number elsewhere)
// and returns when the handler would return, waiting at most `limit` where
// it waits. An interrupt while a stop is under way ends the process at once.
ZUL_WIN_API void take_stop_request(int event, std::chrono::milliseconds limit);

}  // namespace zul::platform
