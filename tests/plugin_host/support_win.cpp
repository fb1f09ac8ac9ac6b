// The test support's Windows half: the debugger output read back as a
// debug-output monitor reads it, the loader, hard links and CreateProcessW.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <stdexcept>

#include "debug_monitor_win.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "support.hpp"
#include "support_platform.hpp"

namespace zul_test {
namespace {

std::string system_text(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                                  reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = length != 0 && text != nullptr ? std::string(text, length) : std::string();
    if (text != nullptr)
        LocalFree(text);
    return result;
}

// Owns one kernel handle and closes it when destroyed. Both null and INVALID_HANDLE_VALUE count as
// no handle, because CreateFileW reports failure with the latter and most other calls with null.
// Copying is deleted so that each handle is closed once.
class handle {
public:
    explicit handle(HANDLE h = nullptr) : h(h) {}
    ~handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    HANDLE get() const { return h; }

private:
    HANDLE h;
};

// The capture made by start_capture. settle_capture dereferences it, so start_capture must come
// first; stop_capture destroys the monitor.
std::unique_ptr<test::debug_monitor> own_monitor;

// A process this one may not open counts as running, so its folders are kept. Any other failure to
// open, as for an id no longer in use, counts as ended. A zero-timeout wait returns WAIT_TIMEOUT
// only while the process has not exited.
bool running(DWORD process) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, process);
    if (h == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

// A loaded library's file cannot be removed while the process lives, and
// test plug-ins stay loaded: what earlier test processes left goes now.
void remove_leftover_folders(const std::filesystem::path& temp, const std::string& prefix) {
    // Errors are dropped: a missing temp folder, or an entry still in use, just stays as it is.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ignored)) {
        std::string name = entry.path().filename().u8string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The digits after the prefix are the creating process's id. For "zul-host-test-1234-0",
        // strtoul stops at the dash and gives 1234.
        DWORD owner = std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
        // A folder whose removal fails, because a library in it is still loaded, stays until a
        // later process's sweep finds its owner gone.
        if (owner != GetCurrentProcessId() && !running(owner))
            std::filesystem::remove_all(entry.path(), ignored);
    }
}

}  // namespace

namespace platform_half {

// The monitor passes a writer id with each piece. Pieces from other processes are dropped, so the
// handler only sees this process's text. Any earlier monitor is replaced.
void start_capture(chunk_handler handler) {
    own_monitor = std::make_unique<test::debug_monitor>(
        [handler, self = GetCurrentProcessId()](DWORD writer, const char* text, std::size_t size) {
            if (writer == self)
                handler(text, size);
        });
}

void settle_capture() { own_monitor->settle(); }

void stop_capture() { own_monitor.reset(); }

// The first call in a process sweeps folders that ended test processes left. Each call then tries
// names made of this process's id and a counter until create_directory makes a new folder, since
// it returns false for one that already exists. The atomic counter keeps concurrent callers on
// different names.
std::filesystem::path make_temp_folder() {
    static std::once_flag swept;
    static std::atomic<unsigned> counter{0};
    const std::string prefix = "zul-host-test-";
    std::filesystem::path temp = std::filesystem::temp_directory_path();
    std::call_once(swept, [&] { remove_leftover_folders(temp, prefix); });
    for (;;) {
        std::filesystem::path folder =
            temp / (prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(folder))
            return folder;
    }
}

// The library is loaded and never freed, so it stays in the process and loaded_export can find it
// by file name.
void pin_library(const std::filesystem::path& file) {
    if (LoadLibraryW(file.wstring().c_str()) == nullptr)
        throw std::runtime_error("cannot load test plug-in " + file.u8string() + ": " + system_text(GetLastError()));
}

// Looks among already loaded modules without adding a reference. A library that is not loaded, or
// a missing export, gives null.
void* loaded_export(const std::filesystem::path& file, const char* name) {
    HMODULE module = GetModuleHandleW(file.wstring().c_str());
    return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace platform_half

// Symbolic links need a privilege here; a hard link is the same file to the
// loader too.
void another_name(const std::filesystem::path& file, const std::filesystem::path& name) {
    // Both names are one file, so they must be on the same volume. create_hard_link throws on
    // failure.
    std::filesystem::create_hard_link(file, name);
}

// The buffer is sized for the longest environment value, then cut to the length the call returns;
// an unset PATH gives 0. Example: folder C:\t and PATH C:\w give "PATH=C:\t;C:\w", which puts the
// folder first in the search.
std::string library_search_entry(const std::filesystem::path& folder) {
    std::wstring path(32767, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", &path[0], static_cast<DWORD>(path.size())));
    return "PATH=" + folder.u8string() + ";" + zul::platform::narrow(path);
}

// Any result other than S_OK, including for an unknown id, gives an empty string.
std::wstring special_folder_elsewhere(int csidl) {
    wchar_t path[MAX_PATH + 1] = {};
    return SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK ? std::wstring(path)
                                                                                       : std::wstring();
}

// Gives the system's text for a failed load, to compare with the library's own message. If the
// file does load, it is freed at once and a text naming it comes back instead.
std::string missing_library_text(const std::string& file) {
    HMODULE module = LoadLibraryW(zul::platform::widen(file).c_str());
    if (module != nullptr) {
        FreeLibrary(module);
        return "(loaded: " + file + ")";
    }
    return system_text(GetLastError());
}

// The module must already be loaded, since GetModuleHandleW loads nothing. The text comes from the
// error that the failed GetProcAddress leaves.
std::string missing_symbol_text(const std::string& file, const char* symbol) {
    HMODULE module = GetModuleHandleW(zul::platform::widen(file).c_str());
    if (module == nullptr)
        return "(not loaded: " + file + ")";
    if (GetProcAddress(module, symbol) != nullptr)
        return std::string("(found: ") + symbol + ")";
    return system_text(GetLastError());
}

namespace {

// The search starts at position 1, which keeps a leading "=" inside the name: "=C:=C:\x" gives
// "=C:". An entry with no later "=" is all name.
std::wstring variable_name(const std::wstring& entry) {
    // Names of the current folders of drives ("=C:=C:\...") begin with "=".
    return entry.substr(0, entry.find(L'=', 1));
}

// Ordinal and case-insensitive, because environment names here ignore case.
bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The inherited environment with the given entries put in, sorted by name
// as the system expects, as one block of terminated strings.
std::wstring environment_block(const std::vector<std::string>& extra) {
    // The given entries come first, and none_of below checks only that leading range. Inherited
    // entries are therefore matched against the given ones only.
    std::vector<std::wstring> entries;
    for (auto& entry : extra)
        entries.push_back(zul::platform::widen(entry));
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        std::wstring name = variable_name(entry);
        // An inherited variable that the caller set is left out, so the given value wins. Example:
        // a given "PATH=x" hides an inherited "Path=y".
        if (std::none_of(entries.begin(), entries.begin() + extra.size(),
                         [&](const std::wstring& given) { return same_name(variable_name(given), name); }))
            entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(inherited);
    // Only names are compared. stable_sort keeps entries with the same name in the order they were
    // added.
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        std::wstring x = variable_name(a), y = variable_name(b);
        return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // The extra terminator ends the block with an empty string after the last entry.
    block += L'\0';
    return block;
}

}  // namespace

// Starts this program again, running only the named test with ZUL_TEST_CHILD=1 added. Returns the
// child's exit status and its standard output and error; when debug_output is set, its debugger
// output is appended.
child_result run_child(const std::string& test_name, const std::vector<std::string>& extra_environment,
                       bool debug_output) {
    std::wstring self(32767, L'\0');
    // The buffer is sized for the longest path, and resize cuts it to the length returned.
    self.resize(GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size())));
    std::wstring command = L"\"" + self + L"\" --gtest_filter=" + zul::platform::widen(test_name);
    std::vector<std::string> environment = extra_environment;
    // Added after the caller's entries, so it overrides any inherited value of that name.
    environment.emplace_back("ZUL_TEST_CHILD=1");
    std::wstring block = environment_block(environment);

    // Standard output and error go to one file, which the child inherits.
    temp_folder folder;
    // bInheritHandle TRUE makes the file handle inheritable. CreateProcessW's inherit flag then
    // passes it to the child as both standard handles.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Opened for reading as well, so the parent can read back through the same handle. The share
    // flags let both processes use the file at once.
    handle output(CreateFileW((folder.path() / "output").wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (output.get() == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot make the child's output file");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    PROCESS_INFORMATION started{};
    // Suspended until a monitor for its process id is in place.
    if (!CreateProcessW(self.c_str(), &command[0], nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, &block[0], nullptr, &startup, &started))
        throw std::runtime_error("cannot start the test program again: " + system_text(GetLastError()));
    // Wrapped right away, so both handles are closed on every later path, including a throw.
    handle process(started.hProcess);
    handle thread(started.hThread);

    std::string debugger_text;
    std::unique_ptr<test::debug_monitor> monitor;
    // If building the monitor throws, the suspended child would never run, so it is ended before
    // the exception goes on.
    try {
        if (debug_output)
            monitor = std::make_unique<test::debug_monitor>(
                [&, child = started.dwProcessId](DWORD writer, const char* text, std::size_t size) {
                    if (writer == child)
                        debugger_text.append(text, size);
                });
    } catch (...) {
        TerminateProcess(process.get(), 1);
        throw;
    }
    // The monitor exists before the child runs, so none of the child's debugger output is missed.
    ResumeThread(thread.get());
    WaitForSingleObject(process.get(), INFINITE);
    // Must go before debugger_text is read, since its callback appends to that string.
    monitor.reset();

    // Status stays -1 when the exit code cannot be read or lies at 0xC0000000 or above. Exit code
    // 3, for example, gives status 3.
    child_result result{-1, std::string()};
    DWORD code = 0;
    // An exception that ended the process shows as its NTSTATUS code.
    if (GetExitCodeProcess(process.get(), &code) && code < 0xC0000000)
        result.status = static_cast<int>(code);
    // The child's inherited handle shares this handle's file position, which its writes left at
    // the end. Without the rewind, ReadFile would find nothing.
    SetFilePointer(output.get(), 0, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD got = 0;
    // ReadFile reports end of file as success with zero bytes, which ends the loop.
    while (ReadFile(output.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
        result.output.append(chunk, got);
    // Debugger text goes after all console text; the two are not interleaved by time.
    result.output += debugger_text;
    return result;
}

}  // namespace zul_test
