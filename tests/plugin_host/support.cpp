#include "support.hpp"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "platform/posix/debug_output_hook.hpp"

extern char** environ;

namespace zul_test {
namespace {

std::mutex capture_mutex;
std::vector<std::string>* captured = nullptr;

}  // namespace

debug_capture::debug_capture() {
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (captured != nullptr)
        throw std::logic_error("one debug_capture at a time");
    captured = new std::vector<std::string>();
    zul_set_debug_output_hook(&debug_capture::on_chunk);
}

debug_capture::~debug_capture() {
    zul_set_debug_output_hook(nullptr);
    std::lock_guard<std::mutex> lock(capture_mutex);
    delete captured;
    captured = nullptr;
}

void debug_capture::on_chunk(const char* chunk, std::size_t size) {
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (captured != nullptr)
        captured->emplace_back(chunk, size);
}

std::vector<std::string> debug_capture::chunks() const {
    std::lock_guard<std::mutex> lock(capture_mutex);
    return *captured;
}

std::vector<std::string> debug_capture::nonempty_chunks() const {
    std::vector<std::string> result;
    for (auto& chunk : chunks())
        if (!chunk.empty())
            result.push_back(chunk);
    return result;
}

std::string debug_capture::text() const {
    std::string result;
    for (auto& chunk : chunks())
        result += chunk;
    return result;
}

std::vector<std::string> debug_capture::lines() const {
    std::vector<std::string> result;
    std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(all.substr(start));
            break;
        }
        result.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

void debug_capture::clear() {
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured->clear();
}

temp_folder::temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zul-host-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    root = pattern;
}

temp_folder::~temp_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path test_plugin(const std::string& stem) {
    static std::mutex mutex;
    static std::map<std::string, void*> pinned;
    std::filesystem::path file = std::filesystem::path(ZUL_TEST_PLUGIN_DIR) / (stem + ".so");
    std::lock_guard<std::mutex> lock(mutex);
    if (pinned.count(stem) == 0) {
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr)
            throw std::runtime_error(std::string("cannot load test plug-in: ") + ::dlerror());
        pinned[stem] = handle;
    }
    return file;
}

std::string missing_library_text(const std::string& file) {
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
    void* found = ::dlsym(handle, symbol);
    const char* text = ::dlerror();
    std::string result = found == nullptr && text != nullptr ? text : std::string("(found: ") + symbol + ")";
    ::dlclose(handle);
    return result;
}

namespace {

std::mutex events_mutex;
std::vector<std::string> events;
std::atomic<void (*)(const std::string&)> events_observer{nullptr};

}  // namespace

void plugin_events::connect(const std::string& stem) {
    void* handle = ::dlopen(test_plugin(stem).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
        throw std::runtime_error("test plug-in not loaded");
    auto set_probe = reinterpret_cast<void (*)(void (*)(const char*))>(::dlsym(handle, "set_probe"));
    ::dlclose(handle);
    if (set_probe == nullptr)
        throw std::runtime_error("test plug-in without set_probe");
    set_probe(&plugin_events::record);
}

void plugin_events::record(const char* event) {
    {
        std::lock_guard<std::mutex> lock(events_mutex);
        events.emplace_back(event);
    }
    if (auto observer = events_observer.load())
        observer(event);
}

std::vector<std::string> plugin_events::take() {
    std::lock_guard<std::mutex> lock(events_mutex);
    std::vector<std::string> result;
    result.swap(events);
    return result;
}

void plugin_events::set_observer(void (*observer)(const std::string& event)) { events_observer.store(observer); }

child_result run_child(const std::string& test_name, const std::vector<std::string>& extra_environment) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(block, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

bool is_child() { return std::getenv("ZUL_TEST_CHILD") != nullptr; }

}  // namespace zul_test
