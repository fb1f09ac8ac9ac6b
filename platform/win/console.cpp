// The console's control events, taken by a handler that hands them over.
#include <condition_variable>
#include <mutex>

#include "platform/console.hpp"
#include "platform/win32.hpp"

namespace zul::platform {
namespace {

std::mutex request_mutex;
std::condition_variable request_changed;
bool requested = false;
bool stopping = false;
bool finished = false;
DWORD request_type = 0;

// Events after which the system ends the process once the handler returns.
bool ends_process(int event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_console_event(DWORD type) {
    take_stop_request(static_cast<int>(type), stop_finish_limit);
    return TRUE;
}

}  // namespace

void hold_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

std::string wait_for_stop_request() {
    std::unique_lock<std::mutex> lock(request_mutex);
    request_changed.wait(lock, [] { return requested; });
    requested = false;
    return "console event " + std::to_string(request_type);
}

void stop_finished() {
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        finished = true;
    }
    request_changed.notify_all();
}

void take_stop_request(int event, std::chrono::milliseconds limit) {
    bool ending = ends_process(event);
    std::unique_lock<std::mutex> lock(request_mutex);
    if (stopping && !ending) {
        // The user will not wait for this stop, or it hangs. Nothing of the
        // process runs on: its threads may hold any lock.
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    if (!stopping) {
        stopping = true;
        requested = true;
        request_type = static_cast<DWORD>(event);
        request_changed.notify_all();
    }
    if (ending)
        request_changed.wait_for(lock, limit, [] { return finished; });
}

}  // namespace zul::platform
