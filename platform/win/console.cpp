// The console's control events, taken by a handler that hands them over.
#include <condition_variable>
#include <mutex>

#include "platform/console.hpp"
#include "platform/win32.hpp"

namespace zul::platform {
namespace {

std::mutex request_mutex;
std::condition_variable request_arrived;
bool requested = false;
DWORD request_type = 0;

BOOL WINAPI on_console_event(DWORD type) {
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        requested = true;
        request_type = type;
    }
    request_arrived.notify_all();
    return TRUE;
}

}  // namespace

void hold_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

std::string wait_for_stop_request() {
    std::unique_lock<std::mutex> lock(request_mutex);
    request_arrived.wait(lock, [] { return requested; });
    requested = false;
    return "console event " + std::to_string(request_type);
}

}  // namespace zul::platform
