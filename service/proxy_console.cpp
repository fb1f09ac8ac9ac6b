// The proxy in the foreground: proxy_console PORT CONFIG_FILE.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "core/log.hpp"
#include "core/morvel.hpp"
#include "core/registry.hpp"
#include "core/settings.hpp"
#include "platform/text.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: proxy_console PORT CONFIG_FILE\n");
        return 2;
    }
    // Blocked before any thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto store = zul::settings::instance();
    store->init(zul::platform::widen(argv[2]));

    std::vector<boost::filesystem::path> folders;
    try {
        std::string plugin_path = store->get_string("General.plugin_path", "");
        if (!plugin_path.empty())
            folders.emplace_back(plugin_path);
    } catch (const std::runtime_error&) {
        // An empty store: only the current directory and the system search.
    }
    folders.push_back(boost::filesystem::current_path());
    zul::plugin::registry::instance()->set_paths(folders);

    auto proxy = std::make_shared<zul::morvel>();
    proxy->start(zul::to_int(argv[1], 8080));

    int received = 0;
    sigwait(&signals, &received);
    zul::log_line(std::cout, "signal " + std::to_string(received) + ", stopping");
    proxy->stop();
    proxy->wait();
    proxy.reset();
    return 0;
}
