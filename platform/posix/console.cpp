// SIGINT and SIGTERM, blocked in every thread and taken by one thread of
// their own that hands them over.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/console.hpp"

namespace zul::platform {
namespace {

std::mutex request_mutex;
std::condition_variable request_arrived;
bool requested = false;
bool stopping = false;
int request_signal = 0;

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Ends the process as the signal's default action does, so that whoever
// sent it sees the process killed by it.
[[noreturn]] void end_by(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

void take_signals() {
    sigset_t signals = stop_signals();
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) == 0)
            take_stop_request(received, stop_finish_limit);
    }
}

}  // namespace

void hold_stop_requests() {
    // Threads started later inherit the mask, so only sigwait sees them.
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Kept apart from the program's threads, so that a second signal is
    // taken while the program is busy stopping.
    std::thread(take_signals).detach();
}

std::string wait_for_stop_request() {
    std::unique_lock<std::mutex> lock(request_mutex);
    request_arrived.wait(lock, [] { return requested; });
    requested = false;
    return "signal " + std::to_string(request_signal);
}

// Here the process does not end when a request has been taken.
void stop_finished() {}

void take_stop_request(int event, std::chrono::milliseconds) {
    std::unique_lock<std::mutex> lock(request_mutex);
    if (stopping) {
        // The user will not wait for this stop, or it hangs.
        lock.unlock();
        end_by(event);
    }
    stopping = true;
    requested = true;
    request_signal = event;
    request_arrived.notify_all();
}

}  // namespace zul::platform
