// The control connection: INIT, WRAP, their errors, and its own end.
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <stdexcept>

#include "core/hook_list.hpp"
#include "proxy_harness.hpp"
#include "proxy_steps.hpp"
#include "tcp_peer.hpp"
#include "ws_client.hpp"

using namespace test;

// ---- messages that do not parse, on either kind of connection -------------

struct unparsable_case {
    // name is the label used in the test name and by PrintTo; text is sent exactly as written as
    // one text message, and each case breaks a different part of the request layout: the version
    // prefix, its slash, the seq header, a numeric seq, the blank line that ends the headers, or
    // the whole message.
    const char* name;
    std::string text;
};

// gtest finds this overload for the parameter, so a failure prints only the case name instead of
// the raw request bytes with their CR LF pairs.
void PrintTo(const unparsable_case& c, std::ostream* os) { *os << c.name; }

// The parameter pairs a subprotocol with a malformed message, so every malformed text is tried on
// the control connection and on the data connection alike.
class unparsable : public ::testing::TestWithParam<std::tuple<std::string, unparsable_case>> {};

// The proxy must close with 1007 and the reason "Bad handshake" without sending any reply first;
// receive(0ms) returning nothing shows that no frame arrived ahead of the close.
TEST_P(unparsable, closes_with_1007_and_answers_nothing) {
    proxy_harness proxy;
    const auto& [subprotocol, c] = GetParam();
    // The options name the subprotocol taken from the parameter and send no Origin header, the
    // same shape control_side() and data_side() build.
    ws_client client("127.0.0.1", proxy.port(), {{subprotocol}, std::nullopt});
    ASSERT_TRUE(client.is_open());
    client.send_text(c.text);
    ASSERT_TRUE(client.wait_closed());
    EXPECT_EQ(client.close_code(), 1007);
    EXPECT_EQ(client.close_reason(), "Bad handshake");
    EXPECT_FALSE(client.receive(0ms));
}

// Combine makes 2 x 6 = 12 tests, one for each subprotocol and case.
INSTANTIATE_TEST_SUITE_P(
    messages, unparsable,
    ::testing::Combine(
        ::testing::Values("control", "data"),
        ::testing::Values(
            unparsable_case{"no_version_prefix", "INIT\r\nseq: 1\r\nproto: echo\r\n\r\n"},
            unparsable_case{"version_without_slash", "ZUL1.1 JOIN\r\nseq: 1\r\nchannel: x\r\n\r\n"},
            unparsable_case{"no_seq", "ZUL/1.1 INIT\r\nproto: echo\r\nchannel: x\r\n\r\n"},
            unparsable_case{"seq_not_a_number", "ZUL/1.1 JOIN\r\nseq: x\r\nchannel: x\r\n\r\n"},
            unparsable_case{"headers_not_ended", "ZUL/1.1 INIT\r\nseq: 1\r\nproto: echo\r\nchannel: x\r\n"},
            unparsable_case{"empty", ""})),
    [](const auto& info) {
        // Joins the subprotocol and the case name, giving names such as control_no_seq or
        // data_empty.
        return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
    });

// ---- INIT -------------------------------------------------------------------

class init_answer : public ::testing::TestWithParam<bool> {};

// The parameter chooses whether the INIT goes out as a text or a binary message; both must give
// the same answer.
TEST_P(init_answer, carries_seq_and_the_channel_once_the_remote_connection_stands) {
    proxy_harness proxy;
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    std::string init = echo_init(7, "127.0.0.1", std::to_string(host.port()));
    if (GetParam())
        control.send_binary(init);
    else
        control.send_text(init);
    // Accepting comes before reading the answer, because the answer is only sent once the remote
    // TCP connection stands.
    auto remote = host.accept(10s);
    ASSERT_TRUE(remote) << proxy.log().text();
    std::string answer = control.receive_text(10s);
    std::string channel = header_value(answer, "channel");
    // With no Origin header the identifier is "-" and the session number 1, then a space and
    // digits, e.g. "-1 4711"; is_prefix_and_number rejects an empty tail or any non-digit after
    // "-1 ".
    EXPECT_TRUE(is_prefix_and_number(channel, "-1 ")) << answer;
    EXPECT_EQ(answer, zul_reply(200, "OK", 7, "channel: " + channel + "\r\n"));
    std::string log = proxy.log().text();
    // Each line must appear exactly once, so a session logged twice or a repeated connect attempt
    // fails the count.
    EXPECT_EQ(count_lines(log, channel + ": control connected"), 1u) << log;
    EXPECT_EQ(count_lines(log, channel + ": connecting to 127.0.0.1:" + std::to_string(host.port())), 1u) << log;
}

// The generator names the two cases text and binary after the parameter.
INSTANTIATE_TEST_SUITE_P(messages, init_answer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

// An INIT without proto is refused with a reply rather than a close, and the same control
// connection then takes a correct INIT.
TEST(init, without_proto_is_answered_400_and_the_next_init_proceeds) {
    proxy_harness proxy;
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("INIT", 5, {{"host", "127.0.0.1"}, {"port", std::to_string(host.port())}}));
    // The 400 carries the refused request's seq, 5.
    EXPECT_EQ(control.receive_text(), zul_reply(400, "Bad request", 5));
    EXPECT_TRUE(logged_sessions(proxy.log().text()).empty());

    control.send_text(echo_init(6, "127.0.0.1", std::to_string(host.port())));
    auto remote = host.accept(10s);
    ASSERT_TRUE(remote) << proxy.log().text();
    std::string answer = control.receive_text(10s);
    // Only the part before the channel header is compared, since the identifier's digits are not
    // known in advance.
    EXPECT_EQ(answer.substr(0, answer.find("channel")), "ZUL/1.1 200 OK\r\nseq: 6\r\n");
    // The refused INIT made no session: the first one is number 1.
    EXPECT_EQ(header_value(answer, "channel").substr(0, 3), "-1 ");
    EXPECT_EQ(logged_sessions(proxy.log().text()).size(), 1u);
}

// One INIT that must end the session: proto, host, port and extra go into the request, and code
// and reason are the close the client must see.
struct failure_case {
    const char* name;
    std::string proto;
    std::string host;
    std::string port;  // "listener": the fake remote host's port; "refusing": nobody listens there
    std::vector<std::pair<std::string, std::string>> extra;
    int code;
    std::string reason;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class init_failure : public ::testing::TestWithParam<failure_case> {};

// Every target here is refused by closing the control connection, never by a reply, yet the
// session was created first and logs its whole end under its identifier.
TEST_P(init_failure, closes_the_control_connection_and_ends_the_session) {
    proxy_harness proxy;
    tcp_listener host;
    refusing_port nobody;
    const auto& c = GetParam();
    // The placeholders are resolved here: "listener" becomes the tcp_listener's port and
    // "refusing" the refusing_port's port; any other text, e.g. "554", is sent as it stands.
    std::string port = c.port == "listener"  ? std::to_string(host.port())
                       : c.port == "refusing" ? std::to_string(nobody.port())
                                              : c.port;
    // The headers go in the order echo_init uses, proto, host and port, with the case's extra
    // headers appended.
    std::vector<std::pair<std::string, std::string>> headers{{"proto", c.proto}, {"host", c.host}, {"port", port}};
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());

    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("INIT", 3, headers));
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), c.code);
    EXPECT_EQ(control.close_reason(), c.reason);
    // No reply frame may come before the close.
    EXPECT_FALSE(control.receive(0ms));

    // The connection keeps the identifier, so its end is logged under it.
    auto ids = logged_sessions(proxy.log().text());
    // Exactly one session line shows that the refused INIT still made a session.
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids[0];
    // The end is logged after the client has seen the close, so the test waits for that line
    // instead of reading the log once.
    ASSERT_TRUE(proxy.log().wait_for(id + ": control diconnected\n")) << proxy.log().text();
    // A backend completion that closed the connections may hold the session
    // a moment longer; it goes at the end of that call.
    ASSERT_TRUE(proxy.log().wait_for(id + ": session destroyed\n")) << proxy.log().text();
    std::string log = proxy.log().text();
    // Each end line must appear exactly once, so a session that is closed or destroyed twice
    // fails.
    EXPECT_EQ(count_lines(log, id + ": connection closed"), 1u) << log;
    EXPECT_EQ(count_lines(log, id + ": session destroyed"), 1u) << log;
    // No case, not even one aimed at the listener, may have reached the fake remote host.
    EXPECT_FALSE(host.accept(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    targets, init_failure,
    ::testing::Values(
        failure_case{"host_not_allowed", "echo", "10.0.0.1", "554", {}, 1008, "host 10.0.0.1 is not allowed"},
        failure_case{"name_not_allowed", "echo", "localhost", "listener", {}, 1008, "host localhost is not allowed"},
        // A client's "socket" header does not switch the access list off.
        failure_case{"socket_header_is_checked_too",
                     "echo",
                     "10.0.0.1",
                     "554",
                     {{"socket", "1"}},
                     1008,
                     "host 10.0.0.1 is not allowed"},
        failure_case{"unknown_protocol", "nosuch", "127.0.0.1", "listener", {}, 1008, "No backend found"},
        failure_case{"connection_refused", "echo", "127.0.0.1", "refusing", {}, 3000, "Failed to connect to remote"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal is logged after the session's connected line and also appears once on standard
// error, and no backend has started a connection by then.
TEST(init, refused_host_is_reported_on_standard_error_after_the_connected_line) {
    proxy_harness proxy;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    // A socket header holding a path leaves the access list in force too.
    control.send_text(echo_init(3, "10.0.0.1", "554", {{"socket", "/tmp/x"}}));
    ASSERT_TRUE(control.wait_closed(10s));
    std::string log = proxy.log().text();
    auto ids = logged_sessions(log);
    ASSERT_EQ(ids.size(), 1u);
    // Both indexes come from the same list of lines, so EXPECT_LT compares their positions; a
    // missing connected line would be npos and fail the comparison.
    std::size_t connected = line_index(log, ids[0] + ": control connected");
    std::size_t refused = line_index(log, "host 10.0.0.1 is not allowed");
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_LT(connected, refused);
    EXPECT_EQ(count_lines(proxy.log().error_text(), "host 10.0.0.1 is not allowed"), 1u);
    // Refused before any backend could start a connection.
    EXPECT_EQ(log.find(": connecting to "), std::string::npos) << log;
}

TEST(init, unknown_protocol_is_reported_on_standard_error) {
    proxy_harness proxy;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    // The INIT carries only proto, and that is enough to be refused for the protocol.
    control.send_text(zul_request("INIT", 3, {{"proto", "nosuch"}}));
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), 1008);
    // error_text is the standard error output, so this checks where the message goes and that it
    // is written once.
    EXPECT_EQ(count_lines(proxy.log().error_text(), "No backend found"), 1u) << proxy.log().text();
}

class not_a_protocol_name : public ::testing::TestWithParam<std::string> {};

// Names that climb out of the plugin directory, carry a file suffix, end with a slash or run to 65
// characters must not load anything: a load failure for the name is reported ahead of "No backend
// found", and no "loading " line appears in the ordinary log.
TEST_P(not_a_protocol_name, is_refused_as_an_unknown_protocol_without_loading_anything) {
    proxy_harness proxy;
    const std::string& proto = GetParam();
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("INIT", 3, {{"proto", proto}, {"host", "127.0.0.1"}, {"port", "554"}}));
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), 1008);
    EXPECT_EQ(control.close_reason(), "No backend found");
    std::string errors = proxy.log().error_text();
    // The load failure is looked up under the plugin file name made of "zul_" and the proto
    // exactly as sent.
    std::size_t failed = line_index(errors, "failed to load plugin zul_" + proto);
    ASSERT_NE(failed, std::string::npos) << errors;
    EXPECT_LT(failed, line_index(errors, "No backend found")) << errors;
    EXPECT_EQ(proxy.log().text().find("loading "), std::string::npos) << proxy.log().text();
}

// The names are numbered case_0 to case_4 because the raw values hold characters gtest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(protocols, not_a_protocol_name,
                         ::testing::Values("/../../somewhere/x", "../test-plugins/libzul_echo", "echo.so",
                                           "echo/", std::string(65, 'e')),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

// The "null" protocol loads a plugin that makes no backend, so the INIT is refused with "No
// backend found", yet the plugin still gets its destroy call.
TEST(init, a_plugin_that_makes_no_backend_gets_its_destroy_before_the_session_ends) {
    proxy_harness proxy;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("INIT", 3, {{"proto", "null"}, {"host", "127.0.0.1"}, {"port", "554"}}));
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), 1008);
    EXPECT_EQ(control.close_reason(), "No backend found");
    auto ids = logged_sessions(proxy.log().text());
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(proxy.log().wait_for(ids[0] + ": session destroyed\n")) << proxy.log().text();
    std::string log = proxy.log().text();
    // The owner without an object is released with the backend, not after
    // the session's last line.
    std::size_t destroyed = line_index(log, "null plugin: destroy of nothing");
    ASSERT_NE(destroyed, std::string::npos) << log;
    // The destroy line must come before the session's destroyed line, and it must come exactly
    // once.
    EXPECT_LT(destroyed, line_index(log, ids[0] + ": session destroyed")) << log;
    EXPECT_EQ(count_lines(log, "null plugin: destroy of nothing"), 1u) << log;
}

// The connect error is logged as a line of its own: count_lines compares whole lines, so the
// message with any text in front, such as the identifier, would not be counted.
TEST(init, refused_connect_logs_the_error_message_alone) {
    proxy_harness proxy;
    refusing_port nobody;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(echo_init(3, "127.0.0.1", std::to_string(nobody.port())));
    ASSERT_TRUE(control.wait_closed(10s));
    // 3000 is the close code this proxy uses for a failed connect, as the connection_refused case
    // above also expects.
    EXPECT_EQ(control.close_code(), 3000);
    // The system's own text for the error ("Connection refused" on Linux).
    std::string refused = std::error_code(asio::error::connection_refused).message();
    EXPECT_EQ(count_lines(proxy.log().text(), refused), 1u) << proxy.log().text();
}

struct resolve_case {
    const char* name;
    std::string host;
    std::string port;
};

void PrintTo(const resolve_case& c, std::ostream* os) { *os << c.name; }

class unresolvable : public ::testing::TestWithParam<resolve_case> {};

// This test runs a proxy_process, whose access list allows by default, and reads its combined
// output instead of the harness log.
TEST_P(unresolvable, closes_with_3000_after_the_resolver_line) {
    // Default allow, so that names pass the access list.
    proxy_process proxy("[General]\nplugin_path=" ZUL_TEST_PLUGIN_DIR "\n[ACL]\ndefault=allow\n");
    const auto& c = GetParam();
    ws_client control("127.0.0.1", proxy.port(), control_side());
    ASSERT_TRUE(control.is_open());
    control.send_text(echo_init(3, c.host, c.port));
    // The longer wait leaves time for the resolver to give up on the name.
    ASSERT_TRUE(control.wait_closed(30s));
    EXPECT_EQ(control.close_code(), 3000);
    EXPECT_EQ(control.close_reason(), "Failed to resolve remote");
    EXPECT_FALSE(control.receive(0ms));
    // The control connection's end line is the last step awaited, so everything before it is
    // already in the output.
    ASSERT_TRUE(proxy.wait_for(": control diconnected\n"));
    std::string out = proxy.output();
    auto ids = logged_sessions(out);
    ASSERT_EQ(ids.size(), 1u) << out;
    // The leading newline makes the resolver line start a line, with the session identifier in
    // front.
    EXPECT_NE(out.find("\n" + ids[0] + ": resolver: "), std::string::npos) << out;
}

// An empty host and port pass through the same resolver failure as an unknown name.
INSTANTIATE_TEST_SUITE_P(hosts, unresolvable,
                         ::testing::Values(resolve_case{"unknown_name", "no-such-host.invalid", "554"},
                                           resolve_case{"empty_host_and_port", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a port header the INIT gets no answer; the following WRAP then ends the session with
// 3000 "Remote disconnected".
TEST(init, without_port_never_answers_and_a_wrap_ends_the_session_with_3000) {
    proxy_harness proxy;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("INIT", 1, {{"proto", "echo"}, {"host", "127.0.0.1"}}));
    // The WRAP goes out without waiting for an answer to the INIT, so the close is the first and
    // only thing the client receives.
    control.send_text(zul_request("WRAP", 2, {}, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), 3000);
    EXPECT_EQ(control.close_reason(), "Remote disconnected");
    EXPECT_FALSE(control.receive(0ms));
}

// ---- WRAP and other commands ---------------------------------------------

struct wrap_case {
    // name labels the case, body is the WRAP body, and code and reason are the expected reply.
    const char* name;
    std::string body;
    int code;
    std::string reason;
};

void PrintTo(const wrap_case& c, std::ostream* os) { *os << c.name; }

class wrap_without_session : public ::testing::TestWithParam<wrap_case> {};

// Without an INIT there is no session, and a WRAP is answered by a reply while the connection
// stays open.
TEST_P(wrap_without_session, is_answered_with_an_error_and_leaves_the_connection_open) {
    proxy_harness proxy;
    const auto& c = GetParam();
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("WRAP", 11, {}, c.body));
    EXPECT_EQ(control.receive_text(), zul_reply(c.code, c.reason, 11));
    EXPECT_TRUE(control.is_open());
}

// An empty body gets 400 and a non-empty one gets 404, so the body is checked before the session
// is looked up.
INSTANTIATE_TEST_SUITE_P(bodies, wrap_without_session,
                         ::testing::Values(wrap_case{"empty_body", "", 400, "Bad request"},
                                           wrap_case{"with_body", "DESCRIBE rtsp://x RTSP/1.0\r\n\r\n", 404,
                                                     "Control connection not found"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty WRAP body is refused with 400 whether or not a session exists, and the connection stays
// open.
TEST(wrap, with_an_empty_body_is_400_even_with_a_session) {
    proxy_harness proxy;
    tcp_listener host;
    stream s;
    ASSERT_TRUE(open_stream(proxy.port(), host, s, false));
    s.control->send_text(zul_request("WRAP", 8));
    EXPECT_EQ(s.control->receive_text(), zul_reply(400, "Bad request", 8));
    EXPECT_TRUE(s.control->is_open());
}

class ignored_command : public ::testing::TestWithParam<std::string> {};

// Command names are matched case-sensitively and JOIN is not a control command, so none of these
// gets an answer, makes a session, or connects to the host, even with every INIT header present.
TEST_P(ignored_command, gets_no_answer) {
    proxy_harness proxy;
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    std::string port = std::to_string(host.port());
    control.send_text(zul_request(GetParam(), 1,
                                  {{"proto", "echo"}, {"host", "127.0.0.1"}, {"port", port}, {"channel", "x"}},
                                  "body"));
    // Messages are handled in order: the first answer is to the next one.
    control.send_text(zul_request("WRAP", 2));
    // The reply to the following WRAP carries seq 2, which proves that nothing was answered for
    // seq 1.
    EXPECT_EQ(control.receive_text(), zul_reply(400, "Bad request", 2));
    EXPECT_TRUE(logged_sessions(proxy.log().text()).empty());
    EXPECT_FALSE(host.accept(0ms));
}

INSTANTIATE_TEST_SUITE_P(commands, ignored_command, ::testing::Values("JOIN", "init", "Wrap", "PLAY"));

// ---- request hooks ----------------------------------------------------------

namespace {

// What a scripted_hook does on each call: pass on, answer, or throw.
enum class hook_act { pass, answer, fail };

// A hook that passes, answers with 299 "Hooked", or throws, and counts its calls.
class scripted_hook : public zul::hook {
public:
    explicit scripted_hook(hook_act act) : act(act) {}
    // on_init and on_wrap both go through run, so one object counts calls for both commands.
    std::shared_ptr<zul::response> on_init(std::shared_ptr<zul::request> req) override { return run(req); }
    std::shared_ptr<zul::response> on_wrap(std::shared_ptr<zul::request> req) override { return run(req); }
    // The count is atomic so that the test can read it while the proxy may call the hook on its
    // own thread.
    std::atomic<int> calls{0};

private:
    // Returning nullptr passes the request on to the next hook, returning a response answers it,
    // and throwing makes the proxy reply with 500.
    std::shared_ptr<zul::response> run(std::shared_ptr<zul::request> req) {
        // The call is counted before acting, so a throwing hook is counted too.
        ++calls;
        if (act == hook_act::fail)
            throw std::runtime_error("hook failed");
        if (act == hook_act::pass)
            return nullptr;
        // The reply is built from req, so it carries the request's seq, as the expected 299
        // replies show.
        zul::reply answer(req);
        answer.set_status(299, "Hooked");
        return answer.get();
    }

    // act is fixed when the hook is made and never changes afterwards.
    const hook_act act;
};

}  // namespace

// Hooks run in the order they were added: passing is called, answering sends 299 and stops the
// chain so the throwing hook is never reached, and INIT then goes on to its 200 with the channel.
TEST(hooks, an_init_hook_that_answers_stops_later_hooks_and_init_goes_on) {
    proxy_harness proxy;
    auto passing = std::make_shared<scripted_hook>(hook_act::pass);
    auto answering = std::make_shared<scripted_hook>(hook_act::answer);
    auto later = std::make_shared<scripted_hook>(hook_act::fail);
    proxy.server().get_hooks().add("passing", passing);
    proxy.server().get_hooks().add("answering", answering);
    proxy.server().get_hooks().add("later", later);
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(echo_init(4, "127.0.0.1", std::to_string(host.port())));
    EXPECT_EQ(control.receive_text(), zul_reply(299, "Hooked", 4));
    auto remote = host.accept(10s);
    ASSERT_TRUE(remote) << proxy.log().text();
    std::string answer = control.receive_text(10s);
    EXPECT_EQ(answer, zul_reply(200, "OK", 4, "channel: " + header_value(answer, "channel") + "\r\n"));
    EXPECT_EQ(passing->calls, 1);
    EXPECT_EQ(answering->calls, 1);
    EXPECT_EQ(later->calls, 0);
}

// A throwing INIT hook gets a 500 reply, then the control connection closes with 1000 "remote
// closed" before any connect is made.
TEST(hooks, an_init_hook_that_fails_gets_500_and_the_session_closes_the_connection) {
    proxy_harness proxy;
    proxy.server().get_hooks().add("failing", std::make_shared<scripted_hook>(hook_act::fail));
    tcp_listener host;
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(echo_init(4, "127.0.0.1", std::to_string(host.port())));
    EXPECT_EQ(control.receive_text(), zul_reply(500, "Init hook error", 4));
    ASSERT_TRUE(control.wait_closed(10s));
    EXPECT_EQ(control.close_code(), 1000);
    EXPECT_EQ(control.close_reason(), "remote closed");
    EXPECT_FALSE(host.accept(0ms));
    EXPECT_EQ(proxy.log().text().find(": connecting to "), std::string::npos);
}

class wrap_hook : public ::testing::TestWithParam<hook_act> {};

// For WRAP a hook that answers sends its 299 and is still followed by a 500, just as a throwing
// hook is; the WRAP is then handled as usual.
TEST_P(wrap_hook, that_answers_or_fails_gets_500_and_wrap_goes_on) {
    proxy_harness proxy;
    proxy.server().get_hooks().add("hook", std::make_shared<scripted_hook>(GetParam()));
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(zul_request("WRAP", 6, {}, "DESCRIBE rtsp://x RTSP/1.0\r\n\r\n"));
    if (GetParam() == hook_act::answer) {
        EXPECT_EQ(control.receive_text(), zul_reply(299, "Hooked", 6));
    }
    EXPECT_EQ(control.receive_text(), zul_reply(500, "Wrap hook error", 6));
    // With no session the WRAP itself ends in 404 after the hook replies.
    EXPECT_EQ(control.receive_text(), zul_reply(404, "Control connection not found", 6));
}

INSTANTIATE_TEST_SUITE_P(acts, wrap_hook, ::testing::Values(hook_act::answer, hook_act::fail),
                         [](const auto& info) { return info.param == hook_act::answer ? "answer" : "fail"; });

// ---- the session identifier ---------------------------------------------

struct origin_case {
    // origin is the Origin header to send, or none; prefix is what the identifier must begin with
    // before the session number.
    const char* name;
    std::optional<std::string> origin;
    std::string prefix;
};

void PrintTo(const origin_case& c, std::ostream* os) { *os << c.name; }

class origin : public ::testing::TestWithParam<origin_case> {};

TEST_P(origin, its_host_begins_the_session_identifier) {
    proxy_harness proxy;
    tcp_listener host;
    const auto& c = GetParam();
    ws_client control("127.0.0.1", proxy.port(), control_side(c.origin));
    ASSERT_TRUE(control.is_open());
    control.send_text(echo_init(1, "127.0.0.1", std::to_string(host.port())));
    auto remote = host.accept(10s);
    std::string channel = header_value(control.receive_text(10s), "channel");
    EXPECT_TRUE(is_prefix_and_number(channel, c.prefix + "1 ")) << channel;
    // Exactly one session is logged, and it is logged under the identifier the INIT reply carried.
    EXPECT_EQ(logged_sessions(proxy.log().text()), std::vector<std::string>{channel});
}

// An unknown scheme and the opaque origin "null" give an empty host, so their identifiers start
// with "-" alone.
INSTANTIATE_TEST_SUITE_P(
    headers, origin,
    ::testing::Values(origin_case{"none", std::nullopt, "-"},
                      origin_case{"ipv4_with_port", "http://1.2.3.4:8080", "1.2.3.4-"},
                      // The library's parser gives a bracketed literal without its brackets.
                      origin_case{"bracketed_ipv6", "http://[::1]:80", "::1-"},
                      origin_case{"websocket_scheme_with_path", "ws://camera.example/page", "camera.example-"},
                      origin_case{"secure_scheme", "https://viewer.example", "viewer.example-"},
                      // The host part stands before the port is read.
                      origin_case{"port_not_a_number", "http://1.2.3.4:web", "1.2.3.4-"},
                      origin_case{"unknown_scheme", "file://1.2.3.4", "-"},
                      origin_case{"opaque", "null", "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the end of a control connection -------------------------------------

TEST(control_end, without_init_logs_both_lines_with_nothing_in_front) {
    // A control connection closed without INIT has no identifier, so its end lines start with ": "
    // and no session is destroyed.
    proxy_harness proxy;
    {
        ws_client control("127.0.0.1", proxy.port(), control_side());
        ASSERT_TRUE(control.is_open());
        control.close();
        // The client is closed and destroyed inside the block before the log is read.
        ASSERT_TRUE(control.wait_closed());
    }
    // The leading newline makes sure the line starts with ": " and not with an identifier.
    ASSERT_TRUE(proxy.log().wait_for("\n: control diconnected\n")) << proxy.log().text();
    std::string log = proxy.log().text();
    std::size_t closed = line_index(log, ": connection closed");
    ASSERT_NE(closed, std::string::npos) << log;
    // The connection-closed line must come before the end line.
    EXPECT_LT(closed, line_index(log, ": control diconnected"));
    EXPECT_EQ(log.find("session destroyed"), std::string::npos) << log;
}
