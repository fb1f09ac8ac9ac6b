// The few Windows calls the system makes, with their Windows names and
// contracts, built on the POSIX facilities of this platform.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/api.hpp"

// One calling convention here.
#define WINAPI

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BOOL = int;
using UINT = unsigned int;
using HRESULT = std::int32_t;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using LPVOID = void*;
using HLOCAL = void*;
using HANDLE = void*;
using HWND = void*;
using HMODULE = struct module_handle*;
using FARPROC = void (*)();

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

// Error codes of the calling thread.
ZUL_WIN_API DWORD GetLastError();
ZUL_WIN_API void SetLastError(DWORD code);

// Dynamic loader.
ZUL_WIN_API HMODULE LoadLibraryW(LPCWSTR file);
ZUL_WIN_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
ZUL_WIN_API BOOL FreeLibrary(HMODULE module);

// Message texts.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really an LPSTR* that
// receives a LocalAlloc'd text; returns the text's length, 0 when there is none.
ZUL_WIN_API DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                                 LPSTR buffer, DWORD size, va_list* arguments);
ZUL_WIN_API HLOCAL LocalFree(HLOCAL memory);

// Debugger output: each call reaches the process's standard error in one write.
ZUL_WIN_API void OutputDebugStringA(LPCSTR text);
ZUL_WIN_API void OutputDebugStringW(LPCWSTR text);

// Shell special folders.
constexpr int CSIDL_PROGRAM_FILES = 38;
constexpr int CSIDL_COMMON_DOCUMENTS = 46;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr DWORD MAX_PATH = 260;

struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

// The shell's allocator.
struct IMalloc {
    virtual void* Alloc(std::size_t size) = 0;
    virtual void Free(void* memory) = 0;
    virtual unsigned long Release() = 0;
protected:
    ~IMalloc() = default;
};

ZUL_WIN_API HRESULT SHGetMalloc(IMalloc** allocator);
ZUL_WIN_API HRESULT SHGetSpecialFolderLocation(HWND owner, int csidl, PIDLIST_ABSOLUTE* list);
ZUL_WIN_API BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path);

// Process and time.
ZUL_WIN_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR file, DWORD size);
ZUL_WIN_API void Sleep(DWORD milliseconds);
ZUL_WIN_API int _wcsicmp(LPCWSTR a, LPCWSTR b);
