// The test support's POSIX half: the platform layer's debug-output hook, the
// dynamic loader, symbolic links and posix_spawn.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/posix/debug_output_hook.hpp"
#include "platform/text.hpp"
#include "support.hpp"
#include "support_platform.hpp"

// The process's own environment, copied after the extra entries into each child's environment.
extern char** environ;

namespace zul_test {

namespace platform_half {

// The hook is called on the writing thread, within the call: nothing to wait for.
void start_capture(chunk_handler handler) { zul_set_debug_output_hook(handler); }
void settle_capture() {}
void stop_capture() { zul_set_debug_output_hook(nullptr); }

std::filesystem::path make_temp_folder() {
    // mkdtemp replaces the six X's in place with a unique name and makes the folder, so the buffer
    // itself then holds the folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zul-host-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

void pin_library(const std::filesystem::path& file) {
    // RTLD_NODELETE keeps the library mapped even when a later dlclose drops its count to zero,
    // which keeps it loaded for the rest of the process.
    if (::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr)
        throw std::runtime_error(std::string("cannot load test plug-in: ") + ::dlerror());
}

void* loaded_export(const std::filesystem::path& file, const char* name) {
    // RTLD_NOLOAD only finds a library that is already loaded and loads nothing; the dlclose below
    // drops just the reference this call added.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    void* found = ::dlsym(handle, name);
    ::dlclose(handle);
    return found;
}

}  // namespace platform_half

void another_name(const std::filesystem::path& file, const std::filesystem::path& name) {
    std::filesystem::create_symlink(file, name);
}

std::string library_search_entry(const std::filesystem::path& folder) { return "LD_LIBRARY_PATH=" + folder.string(); }

std::wstring special_folder_elsewhere(int csidl) {
    // The folders the platform layer was built to report, when they are there.
    const char* folder = csidl == 38 ? ZUL_TEST_PROGRAM_FILES_DIR : csidl == 46 ? ZUL_TEST_COMMON_DOCUMENTS_DIR : "";
    std::error_code ignored;
    // Values other than 38 and 46 give an empty name and so an empty result, as does a folder that
    // is not there.
    return *folder != '\0' && std::filesystem::is_directory(folder, ignored) ? zul::platform::widen(folder)
                                                                            : std::wstring();
}

std::string missing_library_text(const std::string& file) {
    // A load that succeeds has no error text to report, so the library is closed again and the
    // result names the file instead.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        ::dlclose(handle);
        return "(loaded: " + file + ")";
    }
    return ::dlerror();
}

std::string missing_symbol_text(const std::string& file, const char* symbol) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
        return "(not loaded: " + file + ")";
    ::dlerror();
    // The dlerror call just before clears any earlier error, so the next one reports only this
    // lookup; a null address with no error text is reported as found.
    void* found = ::dlsym(handle, symbol);
    const char* text = ::dlerror();
    std::string result = found == nullptr && text != nullptr ? text : std::string("(found: ") + symbol + ")";
    ::dlclose(handle);
    return result;
}

// The child's debugger output is its standard error here.
child_result run_child(const std::string& test_name, const std::vector<std::string>& extra_environment, bool) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's write end becomes both the child's stdout and stderr, so both arrive in one
    // stream in the order written; both pipe ends are then closed in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test_name;
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    // The extra variables come first, so they win over inherited ones.
    std::vector<std::string> environment = extra_environment;
    environment.emplace_back("ZUL_TEST_CHILD=1");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    for (char** entry = environ; *entry != nullptr; ++entry)
        envp.push_back(*entry);
    envp.push_back(nullptr);

    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    // After the spawn the parent closes its own write end; without that the read loop would never
    // see end of file once the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child_result result{-1, std::string()};
    if (failed != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start the test program again");
    }
    char block[4096];
    for (;;) {
        ssize_t got = ::read(fds[0], block, sizeof block);
        // A read interrupted by a signal is retried; 0 means every write end is closed, and any
        // other negative result also ends the loop.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(block, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    // Waits for this child, retrying when interrupted; a child that did not exit normally leaves
    // the status at -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace zul_test
