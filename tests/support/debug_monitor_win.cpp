#include "debug_monitor_win.hpp"

#include <cstring>
#include <future>
#include <stdexcept>

namespace test {
namespace {

constexpr DWORD buffer_size = 4096;
// Test programs that run at the same time take turns as the monitor.
constexpr DWORD turn_timeout_ms = 60000;

}  // namespace

debug_monitor::debug_monitor() : stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (stop_event == nullptr)
        throw std::runtime_error("debug monitor: CreateEvent failed");
    std::promise<std::string> started;
    auto outcome = started.get_future();
    // The thread owns the turn: a mutex is released by the thread that took it.
    reader = std::thread([this, &started] {
        HANDLE turn = CreateMutexW(nullptr, FALSE, L"zul-test-debug-monitor");
        DWORD waited = turn ? WaitForSingleObject(turn, turn_timeout_ms) : WAIT_FAILED;
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            if (turn)
                CloseHandle(turn);
            started.set_value("no turn as the debug monitor within a minute");
            return;
        }
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, buffer_size,
                                            L"DBWIN_BUFFER");
        void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, buffer_size) : nullptr;
        HANDLE buffer_ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
        HANDLE data_ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
        if (view && buffer_ready && data_ready) {
            started.set_value("");
            // Data first: what was written before the stop is still taken.
            HANDLE waits[] = {data_ready, stop_event};
            for (;;) {
                SetEvent(buffer_ready);
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
                    break;
                DWORD process_id;
                std::memcpy(&process_id, view, sizeof process_id);
                const char* text = static_cast<const char*>(view) + sizeof process_id;
                std::string piece(text, strnlen(text, buffer_size - sizeof process_id));
                std::lock_guard<std::mutex> lock(texts_mutex);
                texts[process_id] += piece;
            }
        } else {
            started.set_value("debug monitor: the DBWIN objects could not be made");
        }
        if (view)
            UnmapViewOfFile(view);
        for (HANDLE h : {mapping, buffer_ready, data_ready})
            if (h)
                CloseHandle(h);
        ReleaseMutex(turn);
        CloseHandle(turn);
    });
    std::string error = outcome.get();
    if (!error.empty()) {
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

std::string debug_monitor::text_of(DWORD process_id) const {
    std::lock_guard<std::mutex> lock(texts_mutex);
    auto found = texts.find(process_id);
    return found == texts.end() ? std::string() : found->second;
}

}  // namespace test
