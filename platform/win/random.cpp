/*
 * Fills a buffer from the system-preferred generator through BCryptGenRandom, in pieces that a
 * ULONG can count. A failing status becomes a std::runtime_error that carries the status in hex.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/random.hpp"
#include "platform/win/win32.hpp"

#include <bcrypt.h>

namespace zul::platform {

void fill_random(void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // size_t can exceed what a ULONG holds, so a larger request takes several calls.
        ULONG part = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        NTSTATUS status = BCryptGenRandom(nullptr, at, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is an error; zero and positive values are success.
        if (status < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "BCryptGenRandom failed w/err 0x%08lx",
                          static_cast<unsigned long>(status));
            throw std::runtime_error(text);
        }
        at += part;
        size -= part;
    }
}

}  // namespace zul::platform
