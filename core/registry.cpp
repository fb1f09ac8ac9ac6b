/*
 * Loads backend plug-ins as shared libraries and makes backends from them. create_backend checks
 * the protocol name, asks the single registry for the library zul_<protocol>, creates a backend
 * through that library's exported create function, then attaches the session and event loop. The
 * registry searches its folders in order, trying the lib-prefixed file name before the plain one.
 * It keeps each loaded library by name so later requests reuse it. A backend's deleter calls the
 * library's destroy function, and the library is freed when its instance is destroyed.
 */
#include "core/registry.hpp"

#include <iostream>
#include <sstream>

#include <boost/filesystem/path.hpp>

#include "core/backend.hpp"
#include "core/log.hpp"
#include "platform/text.hpp"

namespace zul {
namespace plugin {
namespace {

typedef backend* (*create_function)();
typedef void (*destroy_function)(backend*);

std::string error_text() {
    std::string text = last_error_message();
    return text.empty() ? std::string("Unknown error") : text;
}

// A path in the quoted form a narrow stream shows it: in double quotes, with
// "&" before every double quote or "&" inside.
std::string quoted(const boost::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

}  // namespace

const char* const registry::library_suffix = ZUL_LIBRARY_SUFFIX;

instance::~instance() {
    if (module != nullptr)
        FreeLibrary(module);
    module = nullptr;
}

std::shared_ptr<backend> instance::create() {
    // The symbol is looked up on every call; without it no backend is made and null is returned.
    auto make = reinterpret_cast<create_function>(GetProcAddress(module, "create"));
    if (make == nullptr) {
        log_line(std::cerr, "Cannot load symbol create: " + error_text());
        return nullptr;
    }
    backend* object = make();
    // The deleter hands the object back to the library's own destroy function, so the module that
    // made it also releases it.
    return std::shared_ptr<backend>(object, [this](backend* b) { destroy(b); });
}

void instance::destroy(backend* object) {
    // Once the destructor has freed and cleared the module, nothing is released.
    if (module == nullptr)
        return;
    auto release = reinterpret_cast<destroy_function>(GetProcAddress(module, "destroy"));
    if (release == nullptr) {
        log_line(std::cerr, "Cannot load symbol destroy: " + error_text());
        return;
    }
    release(object);
}

registry::registry() : registry(std::vector<boost::filesystem::path>()) {}

registry::registry(const std::vector<boost::filesystem::path>& paths) : search_paths(paths) {
    // An empty folder is appended last. After the given folders it leaves the bare file name,
    // which LoadLibraryW then looks for in its own search order.
    search_paths.emplace_back();
}

std::shared_ptr<registry> registry::instance() {
    static std::shared_ptr<registry> holder;
    if (!holder)
        holder = std::make_shared<registry>();
    return holder;
}

void registry::set_paths(const std::vector<boost::filesystem::path>& paths) {
    std::lock_guard<std::mutex> lock(mutex);
    search_paths = paths;
    // As in the constructor, the empty folder stays last after the new folders.
    search_paths.emplace_back();
}

std::shared_ptr<plugin::instance> registry::get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = modules.find(name);
    // A name loaded once is returned again without touching the files. A name never found is not
    // remembered, so it is searched for again on every request.
    if (found != modules.end())
        return found->second;
    for (const auto& folder : search_paths) {
        // With a suffix of .dll, say, name zul_x tries libzul_x.dll and then zul_x.dll in each
        // folder before moving to the next.
        HMODULE module = load_library(make_library_path(folder, name, "lib"));
        if (module == nullptr)
            module = load_library(make_library_path(folder, name, ""));
        if (module != nullptr) {
            auto loaded = std::make_shared<plugin::instance>(module);
            modules.emplace(name, loaded);
            return loaded;
        }
    }
    return nullptr;
}

boost::filesystem::path registry::make_library_path(const boost::filesystem::path& folder,
                                                    const std::string& name, const std::string& prefix) {
    return folder / boost::filesystem::path(prefix + name + library_suffix);
}

HMODULE registry::load_library(const boost::filesystem::path& file) {
    log_line(std::cout, "loading " + quoted(file));
    return LoadLibraryW(platform::to_wide(file).c_str());
}

}  // namespace plugin

std::string last_error_message() {
    char* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which LocalFree releases
    // below. A zero length means no message, which gives the empty text.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                  GetLastError(), 0, reinterpret_cast<LPSTR>(&text), 260, nullptr);
    std::string result;
    if (length != 0 && text != nullptr)
        result.assign(text, length);
    if (text != nullptr)
        LocalFree(text);
    return result;
}

bool is_protocol_name(const std::string& protocol) {
    // Only names of 1 to max_protocol_name letters, digits, underscores and hyphens pass, so no
    // dot or path separator reaches the library file name.
    if (protocol.empty() || protocol.size() > max_protocol_name)
        return false;
    for (char c : protocol) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-')
            return false;
    }
    return true;
}

std::shared_ptr<backend> create_backend(const std::string& protocol, std::shared_ptr<session> s,
                                        std::shared_ptr<asio::io_service> loop) {
    log_line(std::cout, "initializing " + protocol + " connection");
    // Any other name is refused as a protocol without a plug-in is, before
    // a single file is tried.
    auto found = is_protocol_name(protocol) ? plugin::registry::instance()->get("zul_" + protocol) : nullptr;
    if (!found) {
        log_line(std::cerr, "failed to load plugin zul_" + protocol);
        return nullptr;
    }
    auto made = found->create();
    // A backend is attached only when one was made; a null from create is passed back as it is.
    if (made)
        made->attach(s, loop);
    return made;
}

}  // namespace zul
