/*
 * OutputDebugStringA and OutputDebugStringW each pass their text as one chunk to write_chunk, wide
 * text first narrowed to UTF-8; write_chunk hands it to the hook set through
 * zul_set_debug_output_hook, or writes it to standard error when none is set.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/debug_output_hook.hpp"
#include "platform/posix/win32.hpp"
#include "platform/text.hpp"

namespace {

// Atomic, so a hook can be set or cleared while other threads write.
std::atomic<zul_debug_output_hook> output_hook{nullptr};

// One chunk, one write: chunks of different threads never mix.
void write_chunk(const char* data, std::size_t size) {
    // The hook is loaded once per call, so one chunk goes wholly to the hook or wholly to standard
    // error.
    if (zul_debug_output_hook hook = output_hook.load()) {
        hook(data, size);
        return;
    }
    while (size > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void zul_set_debug_output_hook(zul_debug_output_hook hook) { output_hook.store(hook); }

void OutputDebugStringA(LPCSTR text) {
    if (text != nullptr)
        write_chunk(text, std::strlen(text));
}

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr)
        return;
    std::string utf8 = zul::platform::narrow(text);
    write_chunk(utf8.data(), utf8.size());
}
