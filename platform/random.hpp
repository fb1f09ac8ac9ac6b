// Numbers that a stranger must not guess (the random part of a session
// identifier) come from the operating system's cryptographic generator.
// There is no fallback: a generator that fails is an error, never a number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/api.hpp"

namespace zul::platform {

// Fills size bytes at buffer; throws std::runtime_error (a std::system_error
// where the platform gives an error code) when the generator fails.
ZUL_WIN_API void fill_random(void* buffer, std::size_t size);

inline std::uint64_t random_u64() {
    std::uint64_t value = 0;
    fill_random(&value, sizeof value);
    return value;
}

}  // namespace zul::platform
