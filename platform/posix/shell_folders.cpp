/*
 * Maps two shell special-folder IDs to POSIX directories and hands each back as an item ID list
 * holding the wide path. SHGetSpecialFolderLocation picks an environment override or a built-in
 * default, checks that it is an existing directory, and copies it into a block from the static
 * allocator. SHGetPathFromIDListW copies that path into a MAX_PATH buffer, and callers free the
 * list through the allocator SHGetMalloc returns.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>

#include "platform/posix/win32.hpp"
#include "platform/text.hpp"

#ifndef ZUL_PROGRAM_FILES_DIR
#define ZUL_PROGRAM_FILES_DIR "/usr/local/lib"
#endif
#ifndef ZUL_COMMON_DOCUMENTS_DIR
#define ZUL_COMMON_DOCUMENTS_DIR "/etc"
#endif

// An item ID list here is simply the folder's path, allocated by the shell
// allocator and freed through it.
struct ITEMIDLIST {
    // The array is sized by the allocation, not by its declared length of one.
    wchar_t path[1];
};

namespace {

struct shell_allocator final : IMalloc {
    void* Alloc(std::size_t size) override { return std::malloc(size); }
    void Free(void* memory) override { std::free(memory); }
    // The allocator is a static object, so Release frees nothing.
    unsigned long Release() override { return 1; }
};

shell_allocator the_allocator;

bool is_folder(const std::string& path) {
    struct stat info {};
    // An empty path fails before stat, so an unknown ID or an empty override gives E_FAIL.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string folder_setting(const char* variable, const char* built_in) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : built_in;
}

}  // namespace

HRESULT SHGetMalloc(IMalloc** allocator) {
    if (allocator == nullptr)
        return E_INVALIDARG;
    *allocator = &the_allocator;
    return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND, int csidl, PIDLIST_ABSOLUTE* list) {
    if (list == nullptr)
        return E_INVALIDARG;
    *list = nullptr;
    // The environment may move a folder (tests do); an empty value removes it.
    std::string folder;
    if (csidl == CSIDL_PROGRAM_FILES)
        folder = folder_setting("ZUL_PROGRAM_FILES_DIR", ZUL_PROGRAM_FILES_DIR);
    else if (csidl == CSIDL_COMMON_DOCUMENTS)
        folder = folder_setting("ZUL_COMMON_DOCUMENTS_DIR", ZUL_COMMON_DOCUMENTS_DIR);
    if (!is_folder(folder))
        return E_FAIL;
    std::wstring wide = zul::platform::widen(folder);
    // One extra slot for the terminator: "/etc" widens to 4 characters and needs 5 wchar_t.
    auto* item = static_cast<ITEMIDLIST*>(the_allocator.Alloc((wide.size() + 1) * sizeof(wchar_t)));
    if (item == nullptr)
        return E_FAIL;
    std::wmemcpy(item->path, wide.c_str(), wide.size() + 1);
    *list = item;
    return S_OK;
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path) {
    if (list == nullptr || path == nullptr)
        return FALSE;
    std::size_t length = std::wcslen(list->path);
    // MAX_PATH counts the terminator, so 259 characters fit and 260 fail with an empty result.
    if (length >= MAX_PATH) {
        path[0] = L'\0';
        return FALSE;
    }
    std::wmemcpy(path, list->path, length + 1);
    return TRUE;
}
