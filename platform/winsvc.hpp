// The Service Control Manager and the event log: the real ones on Windows,
// the platform layer's stand-ins elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/win/win32.hpp"
#else
#include "platform/posix/winsvc.hpp"
#endif
