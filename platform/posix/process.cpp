/*
 * Provides three process helpers: the executable's path read from /proc/self/exe, a millisecond
 * sleep that resumes after signals, and a case-insensitive compare of wide strings.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cwctype>
#include <ctime>
#include <string>

#include "platform/posix/win32.hpp"
#include "platform/text.hpp"

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file, DWORD size) {
    // Only a null module, meaning the running executable, is supported.
    if (module != nullptr || file == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::wstring wide = zul::platform::widen(std::string(buffer, static_cast<std::size_t>(length)));
    // For example, size 5 and a 10-character path: 4 characters are copied, the terminator goes at
    // index 4, and 5 is returned with ERROR_INSUFFICIENT_BUFFER.
    if (wide.size() >= size) {
        // Cut and terminated, as the platform does.
        wide.resize(size - 1);
        wide.copy(file, wide.size());
        file[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    wide.copy(file, wide.size());
    file[wide.size()] = L'\0';
    return static_cast<DWORD>(wide.size());
}

void Sleep(DWORD milliseconds) {
    // For example, 1500 ms becomes 1 second and 500000000 nanoseconds.
    timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left into wait, so each retry sleeps only the remainder.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

int _wcsicmp(LPCWSTR a, LPCWSTR b) {
    for (;; ++a, ++b) {
        std::wint_t x = std::towlower(static_cast<std::wint_t>(*a));
        std::wint_t y = std::towlower(static_cast<std::wint_t>(*b));
        if (x != y)
            return x < y ? -1 : 1;
        // x equals y here, so both strings ended together.
        if (x == 0)
            return 0;
    }
}
