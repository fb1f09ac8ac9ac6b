// Collects what processes write to the debugger output, through Windows'
// monitor protocol: the monitor owns the "DBWIN_BUFFER" shared memory; a
// writer waits for "DBWIN_BUFFER_READY", puts its process id and text there
// and sets "DBWIN_DATA_READY".
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace test {

class debug_monitor {
public:
    // Waits until no other test's monitor runs (there can be one per
    // session); throws std::runtime_error when it cannot start.
    debug_monitor();
    ~debug_monitor();
    debug_monitor(const debug_monitor&) = delete;
    debug_monitor& operator=(const debug_monitor&) = delete;

    // Everything the process wrote so far, in order.
    std::string text_of(DWORD process_id) const;

private:
    void run();

    HANDLE stop_event;
    std::thread reader;
    mutable std::mutex texts_mutex;
    std::map<DWORD, std::string> texts;
};

}  // namespace test
