// The proxy as a Windows service: a start reads the start-up options and
// starts the proxy server, a stop stops it, a shutdown releases it.
#pragma once

#include <memory>
#include <mutex>

#include "core/morvel.hpp"
#include "service/service_base.hpp"

namespace zul {

// The name the service is installed and runs under.
extern const wchar_t* const service_name;

class win_service : public CServiceBase {
public:
    win_service();
    ~win_service() override;

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override;
    void OnStop() override;
    void OnShutdown() override;

private:
    std::shared_ptr<morvel> proxy;
    // Starts run on the manager's thread, stops and shutdowns on the dispatcher's.
    std::mutex mutex;
};

}  // namespace zul
