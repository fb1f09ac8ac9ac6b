// The runtime's pseudo-random generator (rand) is one per process on POSIX
// and one per thread on Windows, where a thread that never seeds its own
// repeats the same numbers as every other.
#pragma once

#include "platform/api.hpp"

namespace zul::platform {

// Seeds the calling thread's generator where threads have their own.
ZUL_WIN_API void seed_thread_random(unsigned seed);

}  // namespace zul::platform
