// A foreground program's stop request: Ctrl-C at the console (and, outside
// Windows, SIGINT or SIGTERM).
#pragma once

#include <string>

#include "platform/api.hpp"

namespace zul::platform {

// From now on stop requests wait for wait_for_stop_request instead of ending
// the process. Called before any thread starts.
ZUL_WIN_API void hold_stop_requests();
// Blocks until a stop request arrives; gives its name for the log.
ZUL_WIN_API std::string wait_for_stop_request();

}  // namespace zul::platform
