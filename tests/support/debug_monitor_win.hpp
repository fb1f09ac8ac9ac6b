// Reads what processes write to the debugger output, through Windows'
// monitor protocol: the monitor owns the "DBWIN_BUFFER" shared memory; a
// writer waits for "DBWIN_BUFFER_READY", puts its process id and text there
// and sets "DBWIN_DATA_READY". There is one monitor in the system at a time:
// test programs that run at the same time take turns through a named mutex,
// held by the reader thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace test {

class debug_monitor {
public:
    // Each text, with the id of the process that wrote it, in the order of
    // the calls; on the monitor's own thread.
    using sink = std::function<void(DWORD process, const char* text, std::size_t size)>;

    // Waits for its turn; throws std::runtime_error when it cannot start.
    explicit debug_monitor(sink take);
    ~debug_monitor();
    debug_monitor(const debug_monitor&) = delete;
    debug_monitor& operator=(const debug_monitor&) = delete;

    // Returns once every text this process wrote before has been handed on:
    // the protocol serves the writers one at a time, in order, so a marker
    // arriving means everything before it did.
    void settle();

private:
    void serve(std::function<void(const char* error)> started);
    void hand_on(DWORD process, const char* text, std::size_t size);

    sink take;
    HANDLE stop_event;
    std::thread reader;

    std::atomic<unsigned long> markers_sent{0};
    std::mutex marker_mutex;
    std::condition_variable marker_arrived;
    unsigned long markers_seen = 0;
};

}  // namespace test
