// The data connection: JOIN, its errors, and its own end.
#include <gtest/gtest.h>

#include "proxy_harness.hpp"
#include "proxy_steps.hpp"
#include "tcp_peer.hpp"
#include "ws_client.hpp"

using namespace test;

class join_found : public ::testing::TestWithParam<bool> {};

// A JOIN naming an existing channel, sent as text or as binary, is answered 200 and makes that
// connection receive the session's frames.
TEST_P(join_found, is_answered_200_and_attaches_the_connection) {
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    // No data connection is opened here, so this test's own connection is the first to join.
    ASSERT_TRUE(open_stream(proxy.port(), host, s, false));
    ws_client data("127.0.0.1", proxy.port(), data_side());
    std::string join = zul_request("JOIN", 9, {{"channel", s.channel}});
    if (GetParam())
        data.send_binary(join);
    else
        data.send_text(join);
    EXPECT_EQ(data.receive_text(), zul_reply(200, "OK", 9));
    // The data connected line is logged under the channel the JOIN named.
    EXPECT_EQ(count_lines(proxy.log().text(), s.channel + ": data connected"), 1u);
    // Attached: the remote host's bytes reach it.
    s.control->send_text(zul_request("WRAP", 10, {}, "ping"));
    // The remote host must read the WRAP body exactly, four bytes.
    ASSERT_EQ(s.remote->read_exactly(4), "ping");
    s.remote->write("pong");
    // The host's answer arrives as a binary frame holding the bytes unchanged.
    auto frame = data.receive(10s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->binary);
    EXPECT_EQ(frame->payload, "pong");
}

INSTANTIATE_TEST_SUITE_P(messages, join_found, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

class join_unknown : public ::testing::TestWithParam<std::string> {};

// A JOIN naming no existing session is answered 404 and leaves the connection open; its end logs
// the disconnect lines under the named channel and destroys no session.
TEST_P(join_unknown, is_answered_404_and_its_end_touches_no_session) {
    proxy_harness proxy;
    const std::string& channel = GetParam();
    {
        ws_client data("127.0.0.1", proxy.port(), data_side());
        data.send_text(zul_request("JOIN", 4, {{"channel", channel}}));
        EXPECT_EQ(data.receive_text(), zul_reply(404, "Control connection not found", 4));
        EXPECT_TRUE(data.is_open());
        // The data connected line uses the name from the JOIN even though no session has that
        // name.
        EXPECT_EQ(count_lines(proxy.log().text(), channel + ": data connected"), 1u) << proxy.log().text();
        data.close();
        ASSERT_TRUE(data.wait_closed());
    }
    ASSERT_TRUE(proxy.log().wait_for(channel + ": disconnected data socket\n"));
    std::string log = proxy.log().text();
    // The disconnecting line must come before the disconnected line.
    std::size_t disconnecting = line_index(log, channel + ": disconnecting data socket");
    ASSERT_NE(disconnecting, std::string::npos) << log;
    EXPECT_LT(disconnecting, line_index(log, channel + ": disconnected data socket"));
    EXPECT_EQ(log.find("session destroyed"), std::string::npos) << log;
}

// "-1 12345" has the shape of an identifier, but no INIT was sent, so no session has it; an empty
// name gives lines that start with ": ".
INSTANTIATE_TEST_SUITE_P(channels, join_unknown, ::testing::Values("-1 12345", ""),
                         [](const auto& info) { return info.param.empty() ? "empty" : "unknown"; });

struct bad_request_case {
    const char* name;
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;
};

void PrintTo(const bad_request_case& c, std::ostream* os) { *os << c.name; }

class data_bad_request : public ::testing::TestWithParam<bad_request_case> {};

// A data connection answers a bad request with 400, attaches nothing, and then accepts a proper
// JOIN on the same connection.
TEST_P(data_bad_request, is_answered_400_and_the_connection_stays_usable) {
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s, false));
    const auto& c = GetParam();
    // "CHANNEL" is a placeholder that is replaced by the live session's identifier, so only the
    // command or the missing channel makes the request bad.
    auto headers = c.headers;
    for (auto& h : headers)
        if (h.second == "CHANNEL")
            h.second = s.channel;
    ws_client data("127.0.0.1", proxy.port(), data_side());
    data.send_text(zul_request(c.command, 21, headers, "body"));
    EXPECT_EQ(data.receive_text(), zul_reply(400, "Bad request", 21));
    // No data connected line shows that the refused request attached nothing.
    EXPECT_EQ(proxy.log().text().find(": data connected"), std::string::npos);
    data.send_text(zul_request("JOIN", 22, {{"channel", s.channel}}));
    // The same connection joins with seq 22, so the 400 left it usable.
    EXPECT_EQ(data.receive_text(), zul_reply(200, "OK", 22));
}

// A JOIN without a channel, INIT and WRAP on the data side, and a lower-case join are each refused
// with 400.
INSTANTIATE_TEST_SUITE_P(
    requests, data_bad_request,
    ::testing::Values(bad_request_case{"join_without_channel", "JOIN", {{"proto", "echo"}}},
                      bad_request_case{"init", "INIT", {{"proto", "echo"}, {"channel", "CHANNEL"}}},
                      bad_request_case{"wrap", "WRAP", {{"channel", "CHANNEL"}}},
                      bad_request_case{"join_in_lower_case", "join", {{"channel", "CHANNEL"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A data connection closed without JOIN logs both end lines with an empty identifier.
TEST(data_end, without_join_logs_both_lines_with_nothing_in_front) {
    proxy_harness proxy;
    {
        ws_client data("127.0.0.1", proxy.port(), data_side());
        ASSERT_TRUE(data.is_open());
        data.close();
        ASSERT_TRUE(data.wait_closed());
    }
    ASSERT_TRUE(proxy.log().wait_for("\n: disconnected data socket\n")) << proxy.log().text();
    std::string log = proxy.log().text();
    std::size_t disconnecting = line_index(log, ": disconnecting data socket");
    ASSERT_NE(disconnecting, std::string::npos) << log;
    EXPECT_LT(disconnecting, line_index(log, ": disconnected data socket"));
}

// One data connection joins two sessions, and its end ends only the session it joined last.
TEST(data_end, after_two_joins_ends_only_the_session_named_last) {
    proxy_harness proxy;
    tcp_listener host;
    stream first, second;
    ASSERT_TRUE(open_stream(proxy.port(), host, first, false));
    ASSERT_TRUE(open_stream(proxy.port(), host, second, false));
    {
        ws_client data("127.0.0.1", proxy.port(), data_side());
        EXPECT_TRUE(join_channel(data, 3, first.channel));
        EXPECT_TRUE(join_channel(data, 4, second.channel));
        data.close();
        ASSERT_TRUE(data.wait_closed());
    }
    // The second session's control connection and its remote host's connection are both closed by
    // the proxy.
    ASSERT_TRUE(ended_by_proxy(second));
    // The first session lives on and still reaches its remote host.
    EXPECT_TRUE(first.control->is_open());
    // round_trip on first uses no data connection, since first.data was never set.
    EXPECT_TRUE(round_trip(first, 5, "still", "here"));
}

// A player that joins again on a new data connection keeps its stream there.
// The replaced connection stays open without the session's frames, and its
// end ends nothing.
TEST(data_end, a_rejoined_stream_survives_the_replaced_connection) {
    // open_stream joins here, so s.data is the first data connection.
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s));
    std::unique_ptr<ws_client> first;
    // The first connection is moved out of s, so round_trip expects frames only on the
    // replacement.
    first.swap(s.data);
    s.data = std::make_unique<ws_client>("127.0.0.1", proxy.port(), data_side());
    EXPECT_TRUE(join_channel(*s.data, 3, s.channel));

    // The frames go to the replacement only.
    EXPECT_TRUE(round_trip(s, 4, "ping", "pong"));
    // The player closes it: the proxy only answers that close.
    EXPECT_TRUE(first->is_open());
    // The player's own code and reason must come back unchanged, showing the proxy only answered
    // the close.
    first->close(1000, "left behind");
    ASSERT_TRUE(first->wait_closed(10s));
    EXPECT_EQ(first->close_code(), 1000);
    EXPECT_EQ(first->close_reason(), "left behind");
    EXPECT_FALSE(first->receive(0ms)) << "a frame reached the replaced connection";
    // The replaced connection's end is still logged under the session's identifier.
    ASSERT_TRUE(proxy.log().wait_for(s.channel + ": disconnected data socket\n", 10s)) << proxy.log().text();

    // Its end ended nothing.
    EXPECT_TRUE(s.control->is_open());
    EXPECT_TRUE(round_trip(s, 5, "still", "here"));
    EXPECT_EQ(proxy.log().text().find("session destroyed"), std::string::npos) << proxy.log().text();

    // The replacement's end is the session's end.
    s.data->close();
    ASSERT_TRUE(s.data->wait_closed(10s));
    // Closing the replacement ends the session: its control and remote connections are closed by
    // the proxy.
    ASSERT_TRUE(ended_by_proxy(s));
}

// One data connection carries two sessions, A and then B. Another connection
// that takes one of them over leaves the first carrying the other.
struct shared_data_case {
    // name labels the case for PrintTo and the test name.
    const char* name;
    bool take_over_last;  // the new connection joins B, the one joined last
};

void PrintTo(const shared_data_case& c, std::ostream* os) { *os << c.name; }

class data_shared : public ::testing::TestWithParam<shared_data_case> {};

// The first connection joins A and then B; a new connection then takes over A or B, and each
// stream's frames must arrive on its own connection only.
TEST_P(data_shared, a_takeover_leaves_the_other_stream_on_the_first_connection) {
    proxy_harness proxy;
    tcp_listener host;
    stream a, b;
    ASSERT_TRUE(open_stream(proxy.port(), host, a, false));
    ASSERT_TRUE(open_stream(proxy.port(), host, b, false));
    auto first = std::make_unique<ws_client>("127.0.0.1", proxy.port(), data_side());
    EXPECT_TRUE(join_channel(*first, 3, a.channel));
    EXPECT_TRUE(join_channel(*first, 4, b.channel));

    // taken is the session joined on the new connection, kept the one left on the first
    // connection.
    stream& taken = GetParam().take_over_last ? b : a;
    stream& kept = GetParam().take_over_last ? a : b;
    taken.data = std::make_unique<ws_client>("127.0.0.1", proxy.port(), data_side());
    EXPECT_TRUE(join_channel(*taken.data, 5, taken.channel));
    // The first connection now belongs to kept, so round_trip on kept expects its frame there.
    kept.data = std::move(first);

    // The taken stream's frame goes out first: had it gone to the first
    // connection too, that one's next message would not be the kept frame.
    EXPECT_TRUE(round_trip(taken, 6, "taken?", "taken!"));
    EXPECT_TRUE(round_trip(kept, 7, "kept?", "kept!"));
    EXPECT_TRUE(a.control->is_open());
    EXPECT_TRUE(b.control->is_open());
    EXPECT_TRUE(kept.data->is_open());

    // Only the case where A was taken goes on to close the first connection.
    if (GetParam().take_over_last)
        return;
    // The first connection names B: its end ends B alone, and A goes on.
    kept.data->close();
    ASSERT_TRUE(kept.data->wait_closed(10s));
    ASSERT_TRUE(ended_by_proxy(b));
    // The destroyed line is awaited so that the count below sees the whole end of B.
    ASSERT_TRUE(proxy.log().wait_for(b.channel + ": session destroyed\n", 10s)) << proxy.log().text();
    EXPECT_TRUE(a.control->is_open());
    EXPECT_TRUE(round_trip(a, 8, "still", "here"));
    // A has no destroyed line: the end of the first connection did not touch it.
    EXPECT_EQ(count_lines(proxy.log().text(), a.channel + ": session destroyed"), 0u) << proxy.log().text();
}

INSTANTIATE_TEST_SUITE_P(joins, data_shared,
                         ::testing::Values(shared_data_case{"first_session_taken", false},
                                           shared_data_case{"last_session_taken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Joining the same session twice on one connection replaces nothing.
TEST(data_end, a_second_join_on_the_same_connection_keeps_it_open) {
    // open_stream joins the session on s.data, and that same connection then joins it again.
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s));
    EXPECT_TRUE(join_channel(*s.data, 3, s.channel));
    // Frames still arrive on the connection after the second JOIN, and both connections stay open.
    EXPECT_TRUE(round_trip(s, 4, "ping", "pong"));
    EXPECT_TRUE(s.data->is_open());
    EXPECT_TRUE(s.control->is_open());
}
