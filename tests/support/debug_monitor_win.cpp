/*
 * Runs the Windows debugger-output monitor on a reader thread. The constructor starts serve and
 * blocks on a promise until serve has either taken the named mutex and made the DBWIN objects, or
 * failed; on failure it throws the error. serve hands each text to hand_on until the destructor
 * sets stop_event. settle writes a numbered marker through OutputDebugStringA and waits until
 * hand_on, seeing that marker come back from this process, records its number.
 */
#include "debug_monitor_win.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

namespace test {
namespace {

// The size of the shared mapping: the first sizeof(DWORD) bytes hold the writer's process id, and
// the rest holds its text.
constexpr DWORD buffer_size = 4096;
// Test programs that run at the same time take turns as the monitor.
constexpr DWORD turn_timeout_ms = 60000;
constexpr const char* marker_prefix = "\x01zul_test settle ";

}  // namespace

debug_monitor::debug_monitor(sink take) : take(std::move(take)), stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (stop_event == nullptr)
        throw std::runtime_error("debug monitor: CreateEvent failed");
    std::promise<std::string> started;
    auto outcome = started.get_future();
    // started is a local captured by reference. It stays valid because the constructor blocks on
    // outcome.get() until serve has called set_value, which each path through serve does exactly
    // once.
    reader = std::thread([this, &started] { serve([&started](const char* error) { started.set_value(error); }); });
    std::string error = outcome.get();
    if (!error.empty()) {
        // After reporting an error, serve only cleans up and returns, so this join ends promptly.
        reader.join();
        CloseHandle(stop_event);
        throw std::runtime_error(error);
    }
}

debug_monitor::~debug_monitor() {
    SetEvent(stop_event);
    reader.join();
    CloseHandle(stop_event);
}

void debug_monitor::serve(std::function<void(const char* error)> started) {
    // A mutex is released by the thread that took it: this one.
    HANDLE turn = CreateMutexW(nullptr, FALSE, L"zul-test-debug-monitor");
    // WAIT_ABANDONED still grants ownership: a previous monitor that ended without releasing the
    // mutex does not block this one.
    DWORD waited = turn ? WaitForSingleObject(turn, turn_timeout_ms) : WAIT_FAILED;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        if (turn)
            CloseHandle(turn);
        started("no turn as the debug monitor within a minute");
        return;
    }
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, buffer_size, L"DBWIN_BUFFER");
    const char* view =
        mapping ? static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, buffer_size)) : nullptr;
    HANDLE buffer_ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    HANDLE data_ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    if (view && buffer_ready && data_ready) {
        started("");
        HANDLE waits[] = {data_ready, stop_event};
        // Setting buffer_ready tells a waiting writer the buffer is free; it is set again after
        // each text so the next writer can go.
        SetEvent(buffer_ready);
        // Data first: what was written before the stop is still taken.
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            DWORD writer = 0;
            // strnlen bounds the text by the space after the id, in case a writer left no
            // terminator.
            std::memcpy(&writer, view, sizeof writer);
            const char* text = view + sizeof writer;
            hand_on(writer, text, strnlen(text, buffer_size - sizeof writer));
            SetEvent(buffer_ready);
        }
        // A writer that already found the buffer does not wait out its time-out.
        SetEvent(buffer_ready);
    } else {
        started("debug monitor: the DBWIN objects could not be made");
    }
    if (view)
        UnmapViewOfFile(view);
    for (HANDLE h : {mapping, buffer_ready, data_ready})
        if (h)
            CloseHandle(h);
    // ReleaseMutex only works on the thread that owns the mutex, which is why serve, not the
    // destructor, takes and releases it.
    ReleaseMutex(turn);
    CloseHandle(turn);
}

void debug_monitor::hand_on(DWORD process, const char* text, std::size_t size) {
    std::size_t prefix = std::strlen(marker_prefix);
    // Only markers from this process are swallowed; a text from any other process that merely
    // looks like one still goes to take.
    if (process == GetCurrentProcessId() && size > prefix && std::memcmp(text, marker_prefix, prefix) == 0) {
        std::lock_guard<std::mutex> lock(marker_mutex);
        // The number after the prefix is parsed, so a marker ending in " 3" sets markers_seen to
        // 3.
        markers_seen = std::stoul(std::string(text + prefix, size - prefix));
        marker_arrived.notify_all();
        return;
    }
    take(process, text, size);
}

void debug_monitor::settle() {
    // Numbers rise with every call, and the wait uses >=, so a waiter for 3 is also released if
    // marker 4 has already been seen.
    unsigned long number = ++markers_sent;
    std::string marker = marker_prefix + std::to_string(number);
    OutputDebugStringA(marker.c_str());
    std::unique_lock<std::mutex> lock(marker_mutex);
    // After 60 seconds without the marker, settle throws instead of waiting on.
    if (!marker_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return markers_seen >= number; }))
        throw std::runtime_error("the debugger output did not arrive");
}

}  // namespace test
