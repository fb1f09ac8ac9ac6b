// Session identifiers: what grants a data connection the stream must not be
// guessed or predicted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "proxy_harness.hpp"
#include "proxy_steps.hpp"
#include "ws_client.hpp"

#if !defined(_WIN32)
#include "platform/posix/random_hook.hpp"
#endif

using namespace test;

namespace {

// The random part of "<n> <r>": decimal, no sign, no leading zeros, and
// within 64 bits.
std::uint64_t random_part(const std::string& id) {
    std::size_t blank = id.find(' ');
    EXPECT_NE(blank, std::string::npos) << id;
    std::string digits = id.substr(blank + 1);
    EXPECT_TRUE(!digits.empty() && digits.size() <= 20 &&
                digits.find_first_not_of("0123456789") == std::string::npos &&
                (digits == "0" || digits[0] != '0'))
        << id;
    errno = 0;
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    EXPECT_EQ(errno, 0) << id;
    EXPECT_EQ(std::to_string(value), digits) << id;
    return value;
}

// The identifiers that a proxy process logs for count INITs of its own.
std::vector<std::string> session_ids_of(proxy_process& proxy, int count) {
    ws_client control("127.0.0.1", proxy.port(), control_side());
    EXPECT_TRUE(control.is_open());
    // Without host and port the session is made but nothing is connected.
    for (int seq = 1; seq <= count; ++seq)
        control.send_text(zul_request("INIT", seq, {{"proto", "echo"}}));
    std::vector<std::string> ids;
    EXPECT_TRUE(eventually(
        [&] { return (ids = logged_sessions(proxy.output())).size() >= static_cast<std::size_t>(count); }, 30s))
        << proxy.output();
    return ids;
}

}  // namespace

TEST(session_ids, are_distinct_span_all_64_bits_and_are_not_the_seeded_runtime_generator) {
    proxy_harness proxy;
    const int count = 2000;
    std::set<std::uint64_t> seen;
    std::uint64_t any_bit = 0, every_bit = ~std::uint64_t{0};
    for (int i = 1; i <= count; ++i) {
        std::string id = proxy.server().make_session_id();
        ASSERT_EQ(id.substr(0, id.find(' ')), std::to_string(i)) << id;
        std::uint64_t r = random_part(id);
        seen.insert(r);
        any_bit |= r;
        every_bit &= r;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
    // Every one of the 64 bits is set in some identifier and clear in another
    // (a 15- or 31-bit generator leaves the high bits clear).
    EXPECT_EQ(any_bit, ~std::uint64_t{0});
    EXPECT_EQ(every_bit, std::uint64_t{0});

    // Nothing that the runtime's generator, seeded with a time of the last
    // hour, gives among its first values.
    const std::time_t now = std::time(nullptr);
    for (std::time_t seed = now - 3600; seed <= now + 60; ++seed) {
        std::srand(static_cast<unsigned>(seed));
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(seen.count(static_cast<std::uint64_t>(std::rand())), 0u) << "seed " << seed;
    }
}

TEST(session_ids, of_two_proxies_started_together_have_nothing_in_common) {
    const std::string config = "[General]\nplugin_path=" ZUL_TEST_PLUGIN_DIR "\n";
    const int count = 50;
    std::vector<std::string> ids_first, ids_second;
#if defined(_WIN32)
    // Here one child at a time owns the debugger output: the second starts
    // as soon as the first has gone.
    {
        proxy_process first(config);
        ids_first = session_ids_of(first, count);
    }
    {
        proxy_process second(config);
        ids_second = session_ids_of(second, count);
    }
#else
    proxy_process first(config);
    proxy_process second(config);
    ids_first = session_ids_of(first, count);
    ids_second = session_ids_of(second, count);
#endif
    ASSERT_EQ(ids_first.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(ids_second.size(), static_cast<std::size_t>(count));

    std::set<std::uint64_t> drawn;
    for (const auto* ids : {&ids_first, &ids_second})
        for (int i = 0; i < count; ++i) {
            const std::string& id = (*ids)[i];
            // "<origin host>-<n> <r>", here without an origin.
            ASSERT_EQ(id.substr(0, id.find(' ')), "-" + std::to_string(i + 1)) << id;
            drawn.insert(random_part(id));
        }
    // Both count 1, 2, ... alike; their random parts share nothing.
    EXPECT_EQ(drawn.size(), static_cast<std::size_t>(2 * count));
}

#if !defined(_WIN32)
namespace {

int failing_generator(void*, std::size_t) { return EIO; }

struct random_hook_guard {
    explicit random_hook_guard(zul_random_hook hook) { zul_set_random_hook(hook); }
    ~random_hook_guard() { zul_set_random_hook(nullptr); }
};

}  // namespace

TEST(session_ids, a_failing_generator_refuses_the_init_with_its_error_and_never_makes_a_session) {
    proxy_harness proxy;
    tcp_listener host;
    {
        random_hook_guard failing(failing_generator);
        ws_client control("127.0.0.1", proxy.port(), control_side());
        control.send_text(echo_init(1, "127.0.0.1", std::to_string(host.port())));
        ASSERT_TRUE(control.wait_closed(10s));
        EXPECT_EQ(control.close_code(), 1008);
        std::string reason = std::system_error(EIO, std::system_category(), "getrandom").what();
        EXPECT_EQ(control.close_reason(), reason);
        EXPECT_FALSE(control.receive(0ms));
        ASSERT_TRUE(proxy.log().wait_for(reason + "\n")) << proxy.log().text();
        EXPECT_TRUE(logged_sessions(proxy.log().text()).empty()) << proxy.log().text();
    }
    // With the generator back, INIT works as before.
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s));
    EXPECT_TRUE(round_trip(s, 2, "ping", "pong"));
}
#endif
