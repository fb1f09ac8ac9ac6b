// The proxy in the foreground: proxy_console PORT CONFIG_FILE.
#include <cstdio>
#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "core/log.hpp"
#include "core/morvel.hpp"
#include "core/registry.hpp"
#include "core/settings.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: proxy_console PORT CONFIG_FILE\n");
        return 2;
    }
    // Before any thread starts, so that no thread ends the process on them.
    zul::platform::hold_stop_requests();

    auto store = zul::settings::instance();
    store->init(argv[2]);

    std::vector<boost::filesystem::path> folders;
    try {
        std::wstring plugin_path = store->get_wstring("General.plugin_path", L"");
        if (!plugin_path.empty())
            folders.push_back(zul::platform::to_path(plugin_path));
    } catch (const std::range_error& e) {
        zul::log_line(std::cerr, std::string("General.plugin_path: ") + e.what());
    } catch (const std::runtime_error&) {
        // An empty store: only the current directory and the system search.
    }
    folders.push_back(boost::filesystem::current_path());
    zul::plugin::registry::instance()->set_paths(folders);

    auto proxy = std::make_shared<zul::morvel>();
    proxy->start(zul::to_int(zul::platform::narrow(argv[1]), 8080));

    std::string request = zul::platform::wait_for_stop_request();
    zul::log_line(std::cout, request + ", stopping");
    proxy->stop();
    proxy->wait();
    proxy.reset();
    // A console that is being closed holds the process until here.
    zul::platform::stop_finished();
    return 0;
}
