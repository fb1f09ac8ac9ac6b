#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/posix/random_hook.hpp"
#include "platform/random.hpp"

namespace {

std::atomic<zul_random_hook> random_hook{nullptr};

}  // namespace

void zul_set_random_hook(zul_random_hook hook) { random_hook.store(hook); }

namespace zul::platform {

void fill_random(void* buffer, std::size_t size) {
    if (zul_random_hook hook = random_hook.load()) {
        if (int error = hook(buffer, size))
            throw std::system_error(error, std::system_category(), "getrandom");
        return;
    }
    // The kernel's generator, blocking only until it has been seeded once
    // after boot; a signal may cut a read short.
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t got = ::getrandom(at, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace zul::platform
