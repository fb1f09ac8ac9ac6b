#include "service/win_service.hpp"

#include <string>

#include "service/startup_options.hpp"

namespace zul {

const wchar_t* const service_name = L"Quellix Proxy Service";

win_service::win_service() : CServiceBase(service_name, true, true, false) {}

win_service::~win_service() {
    // A server still held stops and joins its threads as it goes.
    proxy.reset();
}

void win_service::OnStart(DWORD argc, LPWSTR* argv) {
    for (DWORD i = 0; i < argc; ++i) {
        std::wstring line = L"SM::OnStart " + std::to_wstring(i + 1) + L". " +
                            (argv[i] != nullptr ? std::wstring(argv[i]) : std::wstring(L"NULL")) + L"\n";
        OutputDebugStringW(line.c_str());
    }
    std::lock_guard<std::mutex> lock(mutex);
    LogEvent(L"Quellix Proxy Service in OnStart", EVENTLOG_INFORMATION_TYPE);

    startup_options options = parse_options(static_cast<int>(argc), argv, make_default_options(), true);

    // A server starts only once: a later start in this process replaces the
    // one held, so the service that reports running is listening again.
    if (proxy) {
        if (!proxy->is_stopped()) {
            proxy->stop();
            proxy->wait();
        }
        proxy.reset();
    }
    proxy = std::make_shared<morvel>();
    proxy->start(options.port);
}

void win_service::OnStop() {
    std::lock_guard<std::mutex> lock(mutex);
    LogEvent(L"Quellix Proxy Service in OnStop", EVENTLOG_INFORMATION_TYPE);
    if (proxy)
        proxy->stop();
}

void win_service::OnShutdown() {
    std::lock_guard<std::mutex> lock(mutex);
    LogEvent(L"Quellix Proxy Service in OnShutdown", EVENTLOG_INFORMATION_TYPE);
    proxy.reset();
}

}  // namespace zul
