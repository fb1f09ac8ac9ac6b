/*
 * Shared test helpers. A debug_capture collects debugger output into one process-wide vector under
 * a mutex, fed by the platform half's handler. temp_folder and test_plugin wrap the platform
 * half's folder and loader calls, and plugin_events gathers the events that plug-ins report. The
 * vector exists only while a debug_capture lives, so chunks, text, lines and clear need a live
 * capture. test_plugin pins a library before plugin_events::connect looks up its set_probe export.
 */
#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "platform/api.hpp"
#include "support_platform.hpp"

namespace zul_test {
namespace {

std::mutex capture_mutex;
// Null while no capture lives; non-null marks the one allowed debug_capture, so a second
// constructor throws.
std::vector<std::string>* captured = nullptr;

}  // namespace

debug_capture::debug_capture() {
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (captured != nullptr)
            throw std::logic_error("one debug_capture at a time");
        captured = new std::vector<std::string>();
    }
    // The vector exists before the handler starts, so no early chunk is lost; if starting throws,
    // the vector is removed so a later capture can start.
    try {
        platform_half::start_capture(&debug_capture::on_chunk);
    } catch (...) {
        std::lock_guard<std::mutex> lock(capture_mutex);
        delete captured;
        captured = nullptr;
        throw;
    }
}

debug_capture::~debug_capture() {
    // The hook stops before the vector is deleted; on_chunk also checks for null under the lock.
    platform_half::stop_capture();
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
    // Waits until earlier output calls have reached on_chunk, so text written just before is
    // included in the copy.
    platform_half::settle_capture();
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

// For "a\nb" this gives a and b; for "a\n" only a, since the loop ends at the text's end; "a\n\nb"
// gives a, an empty line and b; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& all) {
    std::vector<std::string> result;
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

std::vector<std::string> debug_capture::lines() const { return lines_of(text()); }

void debug_capture::clear() {
    platform_half::settle_capture();
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured->clear();
}

temp_folder::temp_folder() : root(platform_half::make_temp_folder()) {}

temp_folder::~temp_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path test_plugin_folder() {
    static const std::filesystem::path folder =
        std::filesystem::absolute(std::filesystem::u8path(ZUL_TEST_PLUGIN_DIR)).make_preferred();
    return folder;
}

std::filesystem::path test_plugin(const std::string& stem) {
    static std::mutex mutex;
    static std::map<std::string, bool> pinned;
    std::filesystem::path file = test_plugin_folder() / (stem + ZUL_LIBRARY_SUFFIX);
    std::lock_guard<std::mutex> lock(mutex);
    // The map remembers which stems were pinned, so each library is loaded once per process and
    // later calls only build the path.
    if (!pinned[stem]) {
        platform_half::pin_library(file);
        pinned[stem] = true;
    }
    return file;
}

namespace {

std::mutex events_mutex;
std::vector<std::string> events;
std::atomic<void (*)(const std::string&)> events_observer{nullptr};

}  // namespace

void plugin_events::connect(const std::string& stem) {
    auto set_probe =
        reinterpret_cast<void (*)(void (*)(const char*))>(platform_half::loaded_export(test_plugin(stem), "set_probe"));
    if (set_probe == nullptr)
        throw std::runtime_error("test plug-in without set_probe");
    set_probe(&plugin_events::record);
}

// Runs on the plug-in's thread; the observer is called after the lock is released, so it may call
// take without blocking on events_mutex.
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
    // Swapping leaves the list empty, so each event is returned by one take only.
    result.swap(events);
    return result;
}

void plugin_events::set_observer(void (*observer)(const std::string& event)) { events_observer.store(observer); }

bool is_child() { return std::getenv("ZUL_TEST_CHILD") != nullptr; }

}  // namespace zul_test
