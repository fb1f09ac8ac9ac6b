// A plug-in's asynchronous work runs on the program's event loop: its timer,
// started in the plug-in's code on the loop the program attached, completes
// on one of the threads that run that loop, and the plug-in's code knows it.
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "core/backend.hpp"
#include "core/registry.hpp"
#include "support.hpp"

namespace {

std::mutex seen_mutex;
std::condition_variable seen_changed;
std::shared_ptr<asio::io_service> observed_loop;
int fired_on_loop = 0;
int fired_elsewhere = 0;
int plugin_saw_loop = 0;
int destroyed = 0;

void observe(const std::string& event) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    if (event == "fired") {
        bool on_loop = observed_loop && observed_loop->get_executor().running_in_this_thread();
        ++(on_loop ? fired_on_loop : fired_elsewhere);
    } else if (event == "inside the loop") {
        ++plugin_saw_loop;
    } else if (event == "destroyed") {
        ++destroyed;
    }
    seen_changed.notify_all();
}

struct loop_counts {
    int fired_on_loop;
    int fired_elsewhere;
    int plugin_saw_loop;
};

// Backends of the given test plug-in answer requests from their timers while
// four threads run the program's loop.
constexpr int backend_count = 8;
constexpr int requests_each = 4;

loop_counts run_timers(const std::string& stem) {
    auto loop = std::make_shared<asio::io_service>();
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        observed_loop = loop;
        fired_on_loop = fired_elsewhere = destroyed = plugin_saw_loop = 0;
    }
    zul_test::plugin_events::connect(stem);
    zul_test::plugin_events::set_observer(&observe);

    auto work = asio::make_work_guard(*loop);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([loop] { loop->run(); });

    zul::plugin::registry::instance()->set_paths({boost::filesystem::path(zul_test::test_plugin_folder().native())});
    std::vector<std::shared_ptr<zul::backend>> backends;
    for (int b = 0; b < backend_count; ++b) {
        auto made = zul::create_backend(stem.substr(std::string("zul_").size()), nullptr, loop);
        EXPECT_NE(made, nullptr);
        if (made)
            backends.push_back(made);
    }
    for (auto& b : backends)
        for (int r = 0; r < requests_each; ++r)
            b->send_request(std::make_shared<zul::request>());
    const int expected = static_cast<int>(backends.size());
    // The completions hold their backends: released here, each goes with
    // its last completion at the latest.
    backends.clear();

    loop_counts counts{};
    {
        std::unique_lock<std::mutex> lock(seen_mutex);
        bool done = seen_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return fired_on_loop + fired_elsewhere == expected * requests_each && destroyed == expected;
        });
        EXPECT_TRUE(done) << "fired " << fired_on_loop + fired_elsewhere << ", destroyed " << destroyed;
        EXPECT_EQ(expected, backend_count);
        counts = {fired_on_loop, fired_elsewhere, plugin_saw_loop};
    }

    work.reset();
    for (auto& thread : threads)
        thread.join();
    zul_test::plugin_events::set_observer(nullptr);
    zul_test::plugin_events::take();
    std::lock_guard<std::mutex> lock(seen_mutex);
    observed_loop.reset();
    return counts;
}

TEST(plugin_event_loop, a_plugin_timer_completes_on_the_program_loop) {
    loop_counts counts = run_timers("zul_test_timer");
    EXPECT_EQ(counts.fired_on_loop, backend_count * requests_each);
    EXPECT_EQ(counts.fired_elsewhere, 0);
    // The plug-in's code shares the program's per-thread loop state.
    EXPECT_EQ(counts.plugin_saw_loop, backend_count * requests_each);
}

// The same plug-in with a copy of that state of its own: its handlers still
// run on the program's loop, but its code cannot see it, which is what the
// test above tells apart.
TEST(plugin_event_loop, a_plugin_with_its_own_loop_state_does_not_see_the_program_loop) {
    loop_counts counts = run_timers("zul_test_own_loop_state");
    EXPECT_EQ(counts.fired_on_loop, backend_count * requests_each);
    EXPECT_EQ(counts.fired_elsewhere, 0);
    EXPECT_EQ(counts.plugin_saw_loop, 0);
}

}  // namespace
