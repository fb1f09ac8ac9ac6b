// The plug-in host: backend libraries found by protocol name, loaded once
// per process and kept until it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>
#include <boost/filesystem/path.hpp>

#include "platform/win32.hpp"

namespace zul {

class backend;
class session;

namespace plugin {

class instance {
public:
    explicit instance(HMODULE module) : module(module) {}
    ~instance();
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    // Calls the library's create; empty when it has none.
    std::shared_ptr<backend> create();
    // Calls the library's destroy; the body of every backend's deleter.
    void destroy(backend* object);

private:
    HMODULE module;
};

class registry {
public:
    registry();
    explicit registry(const std::vector<boost::filesystem::path>& paths);

    static std::shared_ptr<registry> instance();

    void set_paths(const std::vector<boost::filesystem::path>& paths);
    // The cached instance, or a search and load; empty when nothing loaded.
    std::shared_ptr<plugin::instance> get(const std::string& name);

    static boost::filesystem::path make_library_path(const boost::filesystem::path& folder,
                                                     const std::string& name, const std::string& prefix);
    static HMODULE load_library(const boost::filesystem::path& file);

    // File suffix of a shared library on this platform.
    static const char* const library_suffix;

private:
    std::unordered_map<std::string, std::shared_ptr<plugin::instance>> modules;
    std::vector<boost::filesystem::path> search_paths;
    // INITs on several event-loop threads look libraries up at once.
    std::mutex mutex;
};

}  // namespace plugin

// The system's text for the calling thread's last error.
std::string last_error_message();

// Protocol names become part of a library's file name: only ASCII letters,
// digits, "_" and "-", at most max_protocol_name long, so that a player can
// never name a file of its choice.
constexpr std::size_t max_protocol_name = 64;
bool is_protocol_name(const std::string& protocol);

std::shared_ptr<backend> create_backend(const std::string& protocol, std::shared_ptr<session> s,
                                        std::shared_ptr<asio::io_service> loop);

}  // namespace zul
