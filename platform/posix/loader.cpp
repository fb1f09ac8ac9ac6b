/*
 * Maps the module loader calls onto dlopen, dlsym and dlclose, with the opaque dl handle serving
 * directly as the module handle. Each failure sets the last error to a matching code and stores
 * the loader's own dlerror text through set_last_error_text, so FormatMessageA later gives that
 * text rather than a generic message.
 */
#include <dlfcn.h>

#include "platform/posix/error_state.hpp"
#include "platform/posix/win32.hpp"
#include "platform/text.hpp"

namespace {

// dlerror returns the text of the latest loader failure and clears it; the fallback is used when
// no failure is pending.
std::string loader_message(const char* fallback) {
    const char* text = dlerror();
    return text ? std::string(text) : std::string(fallback);
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR file) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A name without a folder goes through the system's own library search.
    void* handle = dlopen(zul::platform::narrow(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        zul::platform::set_last_error_text(ERROR_MOD_NOT_FOUND, loader_message("cannot load library"));
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Clears any earlier failure, so the text read after a failing dlsym belongs to this lookup.
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        zul::platform::set_last_error_text(ERROR_PROC_NOT_FOUND, loader_message("symbol not found"));
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    // Null is checked first so dlclose never sees it; a failing dlclose is reported as
    // ERROR_INVALID_HANDLE.
    if (module == nullptr || dlclose(module) != 0) {
        zul::platform::set_last_error_text(ERROR_INVALID_HANDLE, loader_message("cannot free library"));
        return FALSE;
    }
    return TRUE;
}
