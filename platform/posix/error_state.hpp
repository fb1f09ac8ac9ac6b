// The calling thread's last error, with the text a call left for it.
#pragma once

#include <string>

#include "platform/posix/win32.hpp"

namespace zul::platform {

// Sets the last error and remembers the text that explains it (the loader's
// own message, say); FormatMessageA then gives that text for the code.
void set_last_error_text(DWORD code, std::string text);

}  // namespace zul::platform
