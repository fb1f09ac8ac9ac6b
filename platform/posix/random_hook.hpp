// Lets a test make the cryptographic generator fail.
#pragma once

#include <cstddef>

#include "platform/api.hpp"

// While a hook is set, fill_random calls it instead of the kernel: zero means
// it filled the buffer, anything else is taken as the generator's errno.
// Null puts the kernel back.
using zul_random_hook = int (*)(void* buffer, std::size_t size);
ZUL_WIN_API void zul_set_random_hook(zul_random_hook hook);
