/*
 * Gives the Windows last-error calls on POSIX, one state per thread: GetLastError and SetLastError
 * share a code, and set_last_error_text also stores a text for one code. FormatMessageA returns
 * that stored text when asked for the same code, otherwise a fixed system text ending in "\r\n",
 * otherwise fails with error 317. With FORMAT_MESSAGE_ALLOCATE_BUFFER it returns calloc memory,
 * which LocalFree releases with free.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/error_state.hpp"

namespace {

thread_local DWORD last_error = 0;
// text_code and text_for_code keep the last stored text even after SetLastError changes
// last_error; FormatMessageA matches on text_code alone.
thread_local DWORD text_code = 0;
thread_local std::string text_for_code;

// Texts of the codes that the system reports, as the platform words them.
const char* system_text(DWORD code) {
    switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 13: return "The data is invalid.";
    case 87: return "The parameter is incorrect.";
    case 122: return "The data area passed to a system call is too small.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 126: return "The specified module could not be found.";
    case 127: return "The specified procedure could not be found.";
    case 1052: return "The requested control is not valid for this service.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1056: return "An instance of the service is already running.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1062: return "The service has not been started.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1064: return "An exception occurred in the service when handling the control request.";
    case 1065: return "The database specified does not exist.";
    case 1067: return "The process terminated unexpectedly.";
    case 1072: return "The specified service has been marked for deletion.";
    case 1073: return "The specified service already exists.";
    case 1083: return "The executable program that this service is configured to run in does not implement the service.";
    default: return nullptr;
    }
}

}  // namespace

namespace zul::platform {

// Sets the current error as well, so GetLastError returns code right after.
void set_last_error_text(DWORD code, std::string text) {
    last_error = code;
    text_code = code;
    text_for_code = std::move(text);
}

}  // namespace zul::platform

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

DWORD FormatMessageA(DWORD flags, const void*, DWORD message_id, DWORD, LPSTR buffer, DWORD size, va_list*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    // The stored text wins over the table for the same code, but an empty stored text falls back
    // to the table.
    if (message_id == text_code && !text_for_code.empty())
        text = text_for_code;
    else if (const char* known = system_text(message_id))
        text = std::string(known) + "\r\n";
    if (text.empty()) {
        SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // room is at least text.size() + 1, and calloc zeroes it, so the copied text is always
        // NUL-terminated; in this mode buffer receives the pointer rather than the text.
        std::size_t room = std::max<std::size_t>(size, text.size() + 1);
        char* memory = static_cast<char*>(std::calloc(room, 1));
        if (memory == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(memory, text.data(), text.size());
        *reinterpret_cast<LPSTR*>(buffer) = memory;
        // The count excludes the terminating NUL, in both modes.
        return static_cast<DWORD>(text.size());
    }
    // Without allocation, size must count the NUL: "Access is denied.\r\n" is 19 bytes and needs a
    // size of at least 20, else nothing is copied.
    if (size <= text.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

HLOCAL LocalFree(HLOCAL memory) {
    // Returns null, the success value; the memory comes from the calloc in FormatMessageA.
    std::free(memory);
    return nullptr;
}
