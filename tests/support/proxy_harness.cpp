#include "proxy_harness.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "child_process.hpp"
#include "core/registry.hpp"
#include "core/settings.hpp"
#include "platform/text.hpp"
#include "tcp_peer.hpp"

namespace test {

std::string write_temp_file(const std::string& name, const std::string& text) {
    auto folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zul-test-%%%%-%%%%");
    boost::filesystem::create_directories(folder);
    auto path = folder / name;
    std::ofstream(path.string()) << text;
    return path.string();
}

std::string default_config() {
    return "[General]\nplugin_path=" ZUL_TEST_PLUGIN_DIR "\n[ACL]\nallow=127.0.0.1\ndefault=deny\n";
}

bool wait_listening(unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts_now(port))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

namespace {

// A plug-in points the standard streams at a buffer of its own while it is
// loaded, and puts back what it found when it goes at process end. Loaded
// before the capture, the echo plug-in sits beneath it: the capture sees
// everything, and no stream is left pointing at a capture that has gone.
std::unique_ptr<log_capture> capture_after_echo_plugin() {
    zul::plugin::registry::instance()->set_paths({ZUL_TEST_PLUGIN_DIR, ZUL_BIN_DIR});
    zul::plugin::registry::instance()->get("zul_echo");
    return std::make_unique<log_capture>();
}

}  // namespace

proxy_harness::proxy_harness(const std::string& config) : capture(capture_after_echo_plugin()) {
    zul::settings::instance()->init(zul::platform::widen(write_temp_file("proxy.ini", config)));
    // A server starts once: when another test takes the probed port first,
    // a new server tries a new port.
    for (int attempt = 0; attempt < 5 && (!proxy || proxy->is_stopped()); ++attempt) {
        proxy = std::make_shared<zul::morvel>();
        listening_port = free_port();
        proxy->start(listening_port);
    }
    wait_listening(listening_port);
}

proxy_harness::~proxy_harness() { shut_down(); }

void proxy_harness::shut_down() {
    if (!proxy)
        return;
    proxy->stop();
    proxy->wait();
    proxy.reset();
}

proxy_process::proxy_process(const std::string& config_text, bool write_config) {
    std::string config = write_temp_file("proxy.ini", config_text);
    if (!write_config)
        boost::filesystem::remove(config);
    output_file = config + ".out";
    listening_port = free_port();
    child = std::make_unique<child_process>(ZUL_PROXY_CONSOLE,
                                            std::vector<std::string>{std::to_string(listening_port), config},
                                            output_file);
    if (child->running())
        wait_listening(listening_port);
}

proxy_process::~proxy_process() { stop(); }

std::string proxy_process::output() const {
    std::ifstream in(output_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str() + child->debug_output();
}

bool proxy_process::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int proxy_process::stop() { return child->stop(); }

}  // namespace test
