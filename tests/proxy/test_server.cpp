// The proxy server: handshakes, listening, threads and their lines.
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "proxy_harness.hpp"
#include "tcp_peer.hpp"
#include "proxy_steps.hpp"
#include "ws_client.hpp"

using namespace test;

namespace {

// The count of "stopped" lines the tests expect once a server has stopped: one per hardware
// thread, or 1 when the runtime reports 0 because it cannot tell.
std::size_t event_loop_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// One handshake: the subprotocols the client offers, in order, the HTTP status it must get, and
// the subprotocol it ends up with ("" when refused); name labels the generated test.
struct handshake_case {
    const char* name;
    std::vector<std::string> requested;
    int status;
    std::string selected;
};

// Lets googletest show a case by its name instead of dumping its bytes.
void PrintTo(const handshake_case& c, std::ostream* os) { *os << c.name; }

}  // namespace

class subprotocols : public ::testing::TestWithParam<handshake_case> {};

TEST_P(subprotocols, only_the_first_requested_one_counts) {
    proxy_harness proxy;
    const auto& c = GetParam();
    ws_client client("127.0.0.1", proxy.port(), {c.requested, std::nullopt});
    EXPECT_EQ(client.http_status(), c.status);
    EXPECT_EQ(client.is_open(), c.status == 101);
    EXPECT_EQ(client.subprotocol(), c.selected);
}

// Only the first offered subprotocol decides, and it must match exactly. {"data", "control"} opens
// as data, while {"chat", "control"} and {"Control"} are refused with 400 even though "control" is
// valid elsewhere.
INSTANTIATE_TEST_SUITE_P(handshakes, subprotocols,
                         ::testing::Values(handshake_case{"control", {"control"}, 101, "control"},
                                           handshake_case{"data", {"data"}, 101, "data"},
                                           handshake_case{"data_then_control", {"data", "control"}, 101, "data"},
                                           handshake_case{"none", {}, 400, ""},
                                           handshake_case{"other_case", {"Control"}, 400, ""},
                                           handshake_case{"other_then_control", {"chat", "control"}, 400, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(server, accepts_ipv4_and_ipv6_clients_on_one_port) {
    proxy_harness proxy;
    ws_client v4("127.0.0.1", proxy.port(), {{"control"}, std::nullopt});
    ws_client v6("::1", proxy.port(), {{"data"}, std::nullopt});
    EXPECT_TRUE(v4.is_open());
    EXPECT_TRUE(v6.is_open());
    EXPECT_TRUE(proxy.log().wait_for("start server on " + std::to_string(proxy.port()) + "\n"));
    // Both kinds of client speak to the same server.
    v4.send_text(zul_request("WRAP", 1));
    // The requests carry seq 1 and 2, and each 400 reply must echo the seq of its own request.
    v6.send_text(zul_request("INIT", 2));
    EXPECT_EQ(v4.receive_text(), zul_reply(400, "Bad request", 1));
    EXPECT_EQ(v6.receive_text(), zul_reply(400, "Bad request", 2));
}

TEST(server, lists_the_cameras_in_file_order_before_it_starts) {
    // The cameras are listed with "second" before "first", so passing requires file order and
    // rules out sorted order.
    proxy_process proxy("[General]\nplugin_path=" ZUL_TEST_PLUGIN_DIR
                        "\n[CAMERAS]\nurl=rtsp://second.example/b\nurl=rtsp://first.example/a\n");
    std::string start_line = "start server on " + std::to_string(proxy.port());
    ASSERT_TRUE(proxy.wait_for(start_line + "\n"));
    std::string out = proxy.output();
    std::size_t b = line_index(out, "Camera: rtsp://second.example/b");
    std::size_t a = line_index(out, "Camera: rtsp://first.example/a");
    std::size_t start = line_index(out, start_line);
    // line_index gives npos for a missing line; these checks come first so the ordering checks
    // never compare against npos.
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(a, std::string::npos) << out;
    EXPECT_LT(b, a);
    EXPECT_LT(a, start);
    // The start line appears once, after every camera line.
    EXPECT_EQ(count_lines(out, start_line), 1u);
}

TEST(server, a_port_in_use_leaves_the_server_stopped_without_threads) {
    proxy_harness proxy;
    // The first server's threads may be amid a line of their own: mark the
    // place after whole lines only.
    std::size_t before = proxy.log().lines().size();
    {
        zul::morvel second;
        second.start(proxy.port());
        EXPECT_TRUE(second.is_stopped());
        second.wait();
        // Only whole lines written since the mark count as the second server's output.
        std::string added = proxy.log().lines().substr(before);
        // Besides the library's own bracketed log line, one line: its message.
        std::vector<std::string> plain;
        for (const auto& line : lines_of(added))
            if (line.empty() || line[0] != '[')
                plain.push_back(line);
        // The message is taken from the library's own error code, so the expected text follows the
        // platform's wording.
        std::string in_use = std::error_code(asio::error::address_in_use).message();
        EXPECT_EQ(plain, std::vector<std::string>{in_use}) << added;
        EXPECT_EQ(added.find("start server on"), std::string::npos) << added;
        EXPECT_EQ(added.find("Camera: "), std::string::npos) << added;
        second.stop();
        second.wait();
        // The count covers the whole log, so 0 also shows the first server is still running: its
        // threads have not written "stopped" either.
        EXPECT_EQ(count_lines(proxy.log().text(), "stopped"), 0u);
    }
    // The first server still serves.
    ws_client client("127.0.0.1", proxy.port(), control_side());
    EXPECT_TRUE(client.is_open());
}

TEST(server, stop_ends_every_event_loop_thread) {
    proxy_harness proxy;
    auto& server = proxy.server();
    EXPECT_FALSE(server.is_stopped());
    server.stop();
    EXPECT_TRUE(server.is_stopped());
    server.wait();
    EXPECT_EQ(count_lines(proxy.log().text(), "stopped"), event_loop_threads());
    // A second wait must return without writing more lines.
    server.wait();
    EXPECT_EQ(count_lines(proxy.log().text(), "stopped"), event_loop_threads());
}

TEST(server, a_second_start_writes_invalid_state_and_starts_nothing) {
    proxy_harness proxy;
    auto& server = proxy.server();
    // Two identifiers move the counter to 2 before the stop, so the "1 " checked at the end can
    // only come from a reset.
    server.make_session_id();
    server.make_session_id();
    server.stop();
    server.wait();
    std::size_t before = proxy.log().lines().size();

    // Nothing listens on this port, so accepts_now below can only succeed if the refused start
    // opened a listener after all.
    refusing_port nobody;
    unsigned short port = nobody.port();
    server.start(port);
    std::string added = proxy.log().text().substr(before);
    // The endpoint's own message for its state error ("Invalid state" in
    // some library versions, "invalid state" in others).
    std::string invalid_state = websocketpp::error::make_error_code(websocketpp::error::invalid_state).message();
    EXPECT_EQ(count_lines(added, invalid_state), 1u) << added;
    EXPECT_EQ(added.find("start server on"), std::string::npos) << added;
    EXPECT_TRUE(server.is_stopped());
    EXPECT_FALSE(accepts_now(port));
    server.wait();
    EXPECT_EQ(count_lines(proxy.log().text(), "stopped"), event_loop_threads());
    // The counter is set back before the endpoint refuses.
    EXPECT_EQ(server.make_session_id().substr(0, 2), "1 ");
}

TEST(server, session_ids_count_up_from_one_after_start) {
    proxy_harness proxy;
    std::string first = proxy.server().make_session_id();
    std::string second = proxy.server().make_session_id();
    // Each identifier is the counter, a blank, then a number.
    EXPECT_TRUE(is_prefix_and_number(first, "1 ")) << first;
    EXPECT_TRUE(is_prefix_and_number(second, "2 ")) << second;
}

TEST(server, a_port_outside_1_to_65535_is_refused_like_a_failure_to_listen) {
    proxy_harness proxy;
    const unsigned short low = free_port();
    // Each value is out of range as an unsigned 32-bit port. 65536 + low keeps low in its low 16
    // bits; for example, low = 40000 gives 105536, which must not be taken as port 40000.
    const std::uint32_t ports[] = {0u, 65536u + low, 70000u, 107411u, 4294967295u};
    for (std::uint32_t port : ports) {
        SCOPED_TRACE(port);
        const std::string refused = "port " + std::to_string(port) + " is out of range";
        zul::morvel out_of_range;
        out_of_range.start(port);
        EXPECT_TRUE(out_of_range.is_stopped());
        std::string log = proxy.log().text();
        EXPECT_EQ(count_lines(log, refused), 1u) << log;
        EXPECT_EQ(count_lines(log, "start server on " + std::to_string(port)), 0u) << log;
        out_of_range.stop();
        out_of_range.wait();
        // The harness's own server is still running, so a zero count over the whole log means no
        // thread of any server has stopped yet.
        EXPECT_EQ(count_lines(proxy.log().text(), "stopped"), 0u) << "no thread ran";
    }
    // Not the port that the low 16 bits of 65536 + low make.
    EXPECT_FALSE(accepts_now(low));
}

// ---- no configuration: the access list of the defaults ---------------------

struct unconfigured_case {
    // name labels the test; text is what the configuration file holds, and file_there says whether
    // it exists at all.
    const char* name;
    std::string text;
    bool file_there;
};

void PrintTo(const unconfigured_case& c, std::ostream* os) { *os << c.name; }

class without_configuration : public ::testing::TestWithParam<unconfigured_case> {};

TEST_P(without_configuration, only_127_0_0_1_is_allowed) {
    const auto& c = GetParam();
    // Every case has no [ACL] section, so the defaults decide who may be reached.
    proxy_process proxy(c.text, c.file_there);
    ASSERT_TRUE(proxy.wait_for("start server on " + std::to_string(proxy.port()) + "\n")) << proxy.output();
    tcp_listener host;
    // No plug-in for the protocol: a host that passes the access list gets
    // as far as the search for it.
    const std::pair<std::string, std::string> targets[] = {
        {"127.0.0.2", "host 127.0.0.2 is not allowed"},
        {"localhost", "host localhost is not allowed"},
        {"10.0.0.1", "host 10.0.0.1 is not allowed"},
        {"127.0.0.1", "No backend found"},
    };
    // Each target gets a fresh control connection, because a refusal closes the connection it
    // arrived on.
    for (const auto& [target, reason] : targets) {
        SCOPED_TRACE(target);
        ws_client control("127.0.0.1", proxy.port(), control_side());
        ASSERT_TRUE(control.is_open());
        control.send_text(zul_request(
            "INIT", 1, {{"proto", "nosuch"}, {"host", target}, {"port", std::to_string(host.port())}}));
        ASSERT_TRUE(control.wait_closed(10s));
        // Both a denied host and a missing backend end with close code 1008; only the reason tells
        // them apart.
        EXPECT_EQ(control.close_code(), 1008);
        EXPECT_EQ(control.close_reason(), reason);
    }
    EXPECT_FALSE(host.accept(0ms));
}

// Missing, empty and comment-only files must behave the same.
INSTANTIATE_TEST_SUITE_P(stores, without_configuration,
                         ::testing::Values(unconfigured_case{"missing_file", "", false},
                                           unconfigured_case{"empty_file", "", true},
                                           unconfigured_case{"comments_only", "# nothing here\n\n", true}),
                         [](const auto& info) { return std::string(info.param.name); });
