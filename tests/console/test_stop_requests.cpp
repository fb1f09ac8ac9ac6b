// The stop requests' handler, driven through the platform layer with the
// events each platform delivers. Each test runs in a process of its own: the
// first request begins the process's one stop.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

using namespace std::chrono_literals;

// Only a handler that never returns misses this.
constexpr std::chrono::seconds deadline{60};
// Longer than any test runs: a handler that returns did not wait this out.
constexpr std::chrono::milliseconds forever = std::chrono::hours(1);

struct request {
    int event;
    std::string name;  // as wait_for_stop_request gives it
    bool waits;        // the system ends the process once the handler returns
};

#if defined(_WIN32)
const std::vector<request> requests = {
    {CTRL_C_EVENT, "console event 0", false},
    {CTRL_BREAK_EVENT, "console event 1", false},
    {CTRL_CLOSE_EVENT, "console event 2", true},
    {CTRL_LOGOFF_EVENT, "console event 5", true},
    {CTRL_SHUTDOWN_EVENT, "console event 6", true},
};
#else
const std::vector<request> requests = {
    {SIGINT, "signal " + std::to_string(SIGINT), false},
    {SIGTERM, "signal " + std::to_string(SIGTERM), false},
};
#endif

void PrintTo(const request& r, std::ostream* out) { *out << r.name; }

std::string event_name(const testing::TestParamInfo<request>& info) {
    return "event_" + std::to_string(info.param.event);
}

// Runs the handler on a thread of its own, as the system does; the future
// holds what `before_return` gives once the handler has returned. The thread
// is left behind, so that a handler that never returns fails the test
// rather than hanging it.
std::future<bool> run_handler(int event, std::chrono::milliseconds limit, std::function<bool()> before_return) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    std::thread([=] {
        zul::platform::take_stop_request(event, limit);
        done->set_value(before_return());
    }).detach();
    return result;
}

class stop_request_test : public testing::TestWithParam<request> {};

TEST_P(stop_request_test, is_handed_over_and_answered_once_the_process_may_end) {
    const request& r = GetParam();
    zul::platform::hold_stop_requests();
    std::atomic<bool> finishing{false};
    std::future<bool> handler = run_handler(r.event, forever, [&] { return finishing.load(); });
    EXPECT_EQ(zul::platform::wait_for_stop_request(), r.name);
    if (!r.waits) {
        // An interrupt is answered at once: the program stops at its own pace.
        EXPECT_EQ(handler.wait_for(deadline), std::future_status::ready);
        return;
    }
    // Time for a handler that does not wait to return; one that waits
    // passes whatever the pause.
    std::this_thread::sleep_for(200ms);
    finishing = true;
    zul::platform::stop_finished();
    ASSERT_EQ(handler.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(handler.get()) << "the handler returned before the stop had finished";
}

INSTANTIATE_TEST_SUITE_P(platform, stop_request_test, testing::ValuesIn(requests), event_name);

#if defined(_WIN32)
// A stop that never finishes holds no handler past its limit; the events
// that arrive during a stop wait too, and the first request is the one the
// program sees.
TEST(stop_requests, a_waiting_handler_gives_up_after_its_limit) {
    zul::platform::hold_stop_requests();
    for (const request& r : requests) {
        if (!r.waits)
            continue;
        SCOPED_TRACE(r.name);
        std::future<bool> handler = run_handler(r.event, 50ms, [] { return true; });
        EXPECT_EQ(handler.wait_for(deadline), std::future_status::ready);
    }
    EXPECT_EQ(zul::platform::wait_for_stop_request(), "console event 2");
}
#endif

// An interrupt during a stop ends the process, whatever began the stop.
TEST(stop_requests, an_interrupt_during_a_stop_ends_the_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<int> interrupts;
    for (const request& r : requests)
        if (!r.waits)
            interrupts.push_back(r.event);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        int first = requests[i].event;
        int second = interrupts[i % interrupts.size()];
        SCOPED_TRACE(requests[i].name + " then " + std::to_string(second));
#if defined(_WIN32)
        auto ended = testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT));
#else
        auto ended = testing::KilledBySignal(second);
#endif
        EXPECT_EXIT(
            {
                zul::platform::hold_stop_requests();
                zul::platform::take_stop_request(first, 10ms);
                zul::platform::wait_for_stop_request();
                zul::platform::take_stop_request(second, forever);
                std::exit(0);
            },
            ended, "");
    }
}

}  // namespace
