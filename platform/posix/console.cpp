// SIGINT and SIGTERM, blocked in every thread and taken by sigwait.
#include <pthread.h>
#include <signal.h>

#include "platform/console.hpp"

namespace zul::platform {
namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void hold_stop_requests() {
    // Threads started later inherit the mask, so only sigwait sees them.
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::string wait_for_stop_request() {
    sigset_t signals = stop_signals();
    int received = 0;
    sigwait(&signals, &received);
    return "signal " + std::to_string(received);
}

}  // namespace zul::platform
