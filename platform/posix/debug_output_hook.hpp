// Lets a test see each debugger-output call as one chunk.
#pragma once

#include <cstddef>

#include "platform/posix/win32.hpp"

using zul_debug_output_hook = void (*)(const char* chunk, std::size_t size);

// While a hook is set, every OutputDebugStringA/W call hands its bytes (wide
// text as UTF-8) to the hook, once per call and empty chunks included,
// instead of writing them to standard error. Null puts standard error back.
ZUL_WIN_API void zul_set_debug_output_hook(zul_debug_output_hook hook);
