/*
 * OutputDebugStringA and OutputDebugStringW write their text to standard error, wide text first
 * narrowed to UTF-8; null text is ignored.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "text.hpp"

namespace {

// One chunk, one write: chunks of different threads never mix.
void write_chunk(const char* data, std::size_t size) {
    while (size > 0) {
        // A short write moves on past the bytes written; EINTR retries, and any other error drops
        // the rest.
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
