// Whole sessions through the echo backend and a fake remote host: their
// traffic, their end from either side, the check of the resolved address,
// and many of them at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy_harness.hpp"
#include "proxy_steps.hpp"
#include "tcp_peer.hpp"
#include "ws_client.hpp"

using namespace test;

namespace {

const std::string rtsp_request = "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const std::string rtsp_answer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";

}  // namespace

class session_end : public ::testing::TestWithParam<bool> {};

TEST_P(session_end, closing_one_connection_closes_the_other_and_the_remote_host) {
    const bool control_first = GetParam();
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s));
    ASSERT_TRUE(round_trip(s, 3, rtsp_request, rtsp_answer));
    ASSERT_TRUE(round_trip(s, 4, "second", "answer"));

    ws_client& closing = control_first ? *s.control : *s.data;
    ws_client& other = control_first ? *s.data : *s.control;
    closing.close();
    ASSERT_TRUE(closing.wait_closed());
    ASSERT_TRUE(other.wait_closed(10s));
    EXPECT_EQ(other.close_code(), 1000);
    EXPECT_EQ(other.close_reason(), "remote closed");
    EXPECT_TRUE(s.remote->wait_closed(10s));

    const std::string& id = s.channel;
    ASSERT_TRUE(proxy.log().wait_for(id + ": session destroyed\n")) << proxy.log().text();
    ASSERT_TRUE(proxy.log().wait_for(id + ": control diconnected\n")) << proxy.log().text();
    ASSERT_TRUE(proxy.log().wait_for(id + ": disconnected data socket\n")) << proxy.log().text();
    // The read still pending holds the backend past the session, whose
    // identifier may then be gone from the line.
    ASSERT_TRUE(proxy.log().wait_for("backend destroyed\n")) << proxy.log().text();
    std::string log = proxy.log().text();
    EXPECT_EQ(proxy.log().count("backend destroyed\n"), 1u) << log;
    EXPECT_EQ(count_lines(log, id + ": session destroyed"), 1u) << log;
    EXPECT_EQ(count_lines(log, id + ": connection closed"), 1u) << log;
    EXPECT_EQ(count_lines(log, id + ": disconnecting data socket"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(sides, session_end, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "control_closes" : "data_closes"; });

TEST(session, without_data_connection_ends_with_its_control_connection) {
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s, false));
    ASSERT_TRUE(round_trip(s, 3, rtsp_request, rtsp_answer));
    s.control->close();
    ASSERT_TRUE(s.control->wait_closed());
    EXPECT_TRUE(s.remote->wait_closed(10s));
    ASSERT_TRUE(proxy.log().wait_for(s.channel + ": control diconnected\n"));
    ASSERT_TRUE(proxy.log().wait_for(s.channel + ": session destroyed\n"));
    EXPECT_EQ(count_lines(proxy.log().text(), s.channel + ": session destroyed"), 1u);
}

// Each INIT on one control connection makes a session of its own; WRAP goes
// to the newest, and the connection's end ends every one of them.
class repeated_init : public ::testing::TestWithParam<int> {};

TEST_P(repeated_init, closing_the_control_connection_ends_every_session_it_opened) {
    const int count = GetParam();
    proxy_harness proxy;
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    ASSERT_TRUE(control.is_open());
    std::vector<std::unique_ptr<tcp_peer>> remotes;
    std::vector<std::string> channels;
    for (int i = 0; i < count; ++i) {
        control.send_text(echo_init(i + 1, "127.0.0.1", std::to_string(host.port())));
        remotes.push_back(host.accept(10s));
        ASSERT_TRUE(remotes.back()) << proxy.log().text();
        channels.push_back(header_value(control.receive_text(10s), "channel"));
        ASSERT_FALSE(channels.back().empty());
    }
    // An older session's data connection goes with it.
    ws_client data("127.0.0.1", proxy.port(), data_side());
    data.send_text(zul_request("JOIN", 50, {{"channel", channels.front()}}));
    ASSERT_EQ(data.receive_text(10s), zul_reply(200, "OK", 50));
    control.send_text(zul_request("WRAP", 51, {}, "to the newest"));
    EXPECT_EQ(remotes.back()->read_exactly(13, 10s), "to the newest");

    control.close();
    ASSERT_TRUE(control.wait_closed());
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(remotes[i]->wait_closed(10s)) << "camera connection " << i << " left open";
    ASSERT_TRUE(data.wait_closed(10s));
    EXPECT_EQ(data.close_code(), 1000);
    EXPECT_EQ(data.close_reason(), "remote closed");
    for (const auto& id : channels)
        EXPECT_TRUE(proxy.log().wait_for(id + ": session destroyed\n")) << id << "\n" << proxy.log().text();
    // Written once every session has ended, so it may come after their lines.
    ASSERT_TRUE(proxy.log().wait_for(channels.back() + ": control diconnected\n")) << proxy.log().text();
    std::string log = proxy.log().text();
    for (const auto& id : channels)
        EXPECT_EQ(count_lines(log, id + ": session destroyed"), 1u) << log;
    // The close's own lines name the newest session, once each.
    EXPECT_EQ(count_lines(log, channels.back() + ": connection closed"), 1u) << log;
    EXPECT_EQ(count_lines(log, channels.back() + ": control diconnected"), 1u) << log;
    EXPECT_EQ(proxy.log().count(": control diconnected\n"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(inits, repeated_init, ::testing::Values(2, 12),
                         [](const auto& info) { return std::to_string(info.param) + "_inits"; });

TEST(session, a_wrap_after_the_remote_host_left_is_still_handed_to_the_backend) {
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s));
    ASSERT_TRUE(round_trip(s, 3, rtsp_request, rtsp_answer));
    s.remote->close();
    ASSERT_TRUE(proxy.log().wait_for("echo read: "));
    // The backend still counts as connected: the write fails on the socket,
    // not with "Remote disconnected".
    for (int seq = 4; seq < 100 && !s.control->wait_closed(100ms); ++seq)
        s.control->send_text(zul_request("WRAP", seq, {}, rtsp_request));
    ASSERT_TRUE(s.control->wait_closed(0ms));
    EXPECT_EQ(s.control->close_code(), 1011);
    EXPECT_EQ(s.control->close_reason(), "Remote write error");
}

// ---- the resolved address passes the access list ---------------------------

struct address_case {
    const char* name;
    std::string acl;
    std::string host;
    bool allowed;
};

void PrintTo(const address_case& c, std::ostream* os) { *os << c.name; }

class resolved_address : public ::testing::TestWithParam<address_case> {};

TEST_P(resolved_address, is_checked_with_the_list_of_the_default_verdict) {
    const auto& c = GetParam();
    proxy_process proxy("[General]\nplugin_path=" ZUL_TEST_PLUGIN_DIR "\n[ACL]\n" + c.acl);
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    ASSERT_TRUE(control.is_open());
    control.send_text(echo_init(5, c.host, std::to_string(host.port())));
    if (c.allowed) {
        auto remote = host.accept(10s);
        ASSERT_TRUE(remote);
        std::string answer = control.receive_text(10s);
        EXPECT_EQ(answer, zul_reply(200, "OK", 5, "channel: " + header_value(answer, "channel") + "\r\n"));
        return;
    }
    std::string refusal = "host " + c.host + " is not allowed";
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), 1008);
    EXPECT_EQ(control.close_reason(), refusal);
    EXPECT_FALSE(control.receive(0ms));
    ASSERT_TRUE(proxy.wait_for(": control diconnected\n"));
    std::string out = proxy.output();
    // Refused after the name passed the list and was resolved.
    EXPECT_NE(out.find(": connecting to " + c.host + ":"), std::string::npos) << out;
    EXPECT_EQ(count_lines(out, refusal), 1u) << out;
    EXPECT_FALSE(host.accept(200ms));
}

INSTANTIATE_TEST_SUITE_P(
    lists, resolved_address,
    ::testing::Values(
        // The list reads "010" as 10; the resolver reads it as octal: 8.0.0.1.
        address_case{"octal_text", "allow=10.0.0.1\ndefault=deny\n", "010.0.0.1", false},
        address_case{"name_into_denied_network", "deny=127.0.0.0/8\ndefault=allow\n", "localhost", false},
        address_case{"name_allowed_by_name", "allow=localhost\ndefault=deny\n", "localhost", true},
        address_case{"address_not_denied", "deny=10.0.0.0/8\ndefault=allow\n", "localhost", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An IPv6 text that stands for a denied IPv4 address is refused as that
// address would be, before anything is resolved or connected.
TEST(ipv6_target, standing_for_a_denied_ipv4_address_is_refused) {
    proxy_process proxy("[General]\nplugin_path=" ZUL_TEST_PLUGIN_DIR "\n[ACL]\ndeny=127.0.0.0/8\ndefault=allow\n");
    tcp_listener host(true);
    for (const std::string target : {"::1", "::ffff:127.0.0.1", "::ffff:7f00:1"}) {
        SCOPED_TRACE(target);
        ws_client control("127.0.0.1", proxy.port(), control_side());
        ASSERT_TRUE(control.is_open());
        control.send_text(echo_init(5, target, std::to_string(host.port())));
        ASSERT_TRUE(control.wait_closed(10s));
        EXPECT_EQ(control.close_code(), 1008);
        EXPECT_EQ(control.close_reason(), "host " + target + " is not allowed");
        EXPECT_FALSE(control.receive(0ms));
    }
    EXPECT_FALSE(host.accept(200ms));
    EXPECT_EQ(proxy.output().find(": connecting to "), std::string::npos) << proxy.output();
}

// ---- many sessions at once ------------------------------------------------

TEST(sessions, many_open_wrap_and_close_at_once) {
    constexpr int threads = 10;
    constexpr int per_thread = 5;
    proxy_harness proxy;
    std::atomic<int> completed{0};
    std::vector<std::thread> players;
    for (int t = 0; t < threads; ++t) {
        players.emplace_back([&, t] {
            tcp_listener host;
            std::vector<stream> streams(per_thread);
            for (auto& s : streams)
                if (!open_stream(proxy.port(), host, s))
                    return;
            for (int i = 0; i < per_thread; ++i) {
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                if (!round_trip(streams[i], 3, "request " + tag, "answer " + tag))
                    return;
            }
            for (int i = 0; i < per_thread; ++i) {
                auto& s = streams[i];
                ws_client& closing = i % 2 ? *s.control : *s.data;
                ws_client& other = i % 2 ? *s.data : *s.control;
                closing.close();
                if (!other.wait_closed(20s) || other.close_code() != 1000 || !s.remote->wait_closed(20s))
                    return;
                ++completed;
            }
        });
    }
    for (auto& p : players)
        p.join();
    EXPECT_EQ(completed, threads * per_thread);
    EXPECT_TRUE(eventually(
        [&] { return proxy.log().count(": session destroyed\n") == static_cast<std::size_t>(threads * per_thread); },
        20s))
        << proxy.log().text();
    // Nothing escaped a handler, and the server still serves.
    EXPECT_EQ(proxy.log().text().find("event loop: "), std::string::npos);
    tcp_listener host;
    stream after;
    EXPECT_TRUE(open_stream(proxy.port(), host, after));
}

// A player that leaves closes both connections at the same moment: the
// session that the data connection's end tears down closes the control
// connection while the player's close frame for it is on its way. Each
// connection must still end with a close frame from the proxy, not be cut.
TEST(sessions, closed_on_both_connections_at_once_end_with_a_close_frame_on_each) {
    constexpr int rounds = 300;
    proxy_harness proxy;
    tcp_listener host;
    int cut = 0;
    std::string first_cut;
    for (int i = 0; i < rounds; ++i) {
        stream s;
        ASSERT_TRUE(open_stream(proxy.port(), host, s));
        s.data->close();
        s.control->close();
        ASSERT_TRUE(s.data->wait_closed(10s));
        ASSERT_TRUE(s.control->wait_closed(10s));
        for (auto* c : {s.data.get(), s.control.get()}) {
            if (c->close_code() == 1000)
                continue;
            if (cut++ == 0)
                first_cut = (c == s.data.get() ? "data: " : "control: ") + std::to_string(c->close_code());
        }
    }
    EXPECT_EQ(cut, 0) << "of " << rounds << " sessions; the first: " << first_cut;
}
