// A program whose stop never ends: it takes a stop request and hangs.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/console.hpp"

int main() {
    zul::platform::hold_stop_requests();
    std::printf("waiting\n");
    std::fflush(stdout);
    std::string request = zul::platform::wait_for_stop_request();
    std::printf("%s, stopping\n", request.c_str());
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
