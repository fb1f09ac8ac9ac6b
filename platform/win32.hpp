// The Windows calls the system makes: the real ones on Windows, the
// platform layer's stand-ins, with the same names and contracts, elsewhere.
#pragma once

#if defined(_WIN32)
#include "platform/win/win32.hpp"
#else
#include "platform/posix/win32.hpp"
#endif
