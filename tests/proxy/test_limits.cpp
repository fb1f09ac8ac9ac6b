// Bounds on what one message may hold: its size on both kinds of connection
// and in every WebSocket version, and its number of header lines.
#include <gtest/gtest.h>

#include <string>

#include "core/morvel.hpp"
#include "core/request.hpp"
#include "proxy_harness.hpp"
#include "proxy_steps.hpp"
#include "raw_ws_client.hpp"
#include "tcp_peer.hpp"
#include "ws_client.hpp"

using namespace test;

namespace {

const std::size_t bound = zul::morvel::max_message_size;

// A request of exactly size bytes that the proxy answers without a session:
// WRAP on a control connection (404), JOIN of an unknown channel on a data
// connection (404).
std::string request_of_size(const std::string& subprotocol, std::size_t size) {
    std::string head = subprotocol == "control" ? zul_request("WRAP", 9, {}, "")
                                                : zul_request("JOIN", 9, {{"channel", "nobody"}}, "");
    return head + std::string(size - head.size(), 'b');
}

// A client of the draft-76 protocol, whose messages carry no length: a zero
// byte, the text, a 0xFF byte.
class draft76_client {
public:
    draft76_client(unsigned short port, const std::string& subprotocol) : peer(connect_to(port)) {
        peer->write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\nOrigin: http://127.0.0.1\r\n"
                    "Sec-WebSocket-Protocol: " + subprotocol +
                    "\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U");
        std::string head = peer->read_until("\r\n\r\n", 5s);
        opened = head.compare(0, 12, "HTTP/1.1 101") == 0 && peer->read_exactly(16, 5s).size() == 16;
    }
    bool is_open() const { return opened; }
    void send(const std::string& text) { peer->write(std::string(1, '\0') + text + "\xff"); }
    // The next message's text; "" after the timeout or at the end.
    std::string receive() {
        std::string frame = peer->read_until("\xff", 5s);
        return frame.size() < 2 ? "" : frame.substr(1, frame.size() - 2);
    }
    bool wait_closed() { return peer->wait_closed(10s); }

private:
    std::unique_ptr<tcp_peer> peer;
    bool opened = false;
};

}  // namespace

class message_size : public ::testing::TestWithParam<std::string> {};

// The oversized frame is refused on its header. Only the header is sent:
// payload bytes still unread when the proxy drops the connection would turn
// its end into a reset, which can reach the client before the close frame.
TEST_P(message_size, up_to_the_bound_is_handled_and_beyond_it_closes_with_1009) {
    proxy_harness proxy;
    const std::string& subprotocol = GetParam();
    raw_ws_client client(proxy.port(), subprotocol);
    ASSERT_TRUE(client.is_open());
    client.send_text(request_of_size(subprotocol, bound));
    auto answer = client.receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, zul_reply(404, "Control connection not found", 9));

    client.send_text_header(bound + 1);
    EXPECT_FALSE(client.receive(10s));
    EXPECT_EQ(client.close_code(), 1009);
    EXPECT_TRUE(client.wait_closed(10s));
}

// The draft-76 protocol has no close codes: the connection simply ends.
TEST_P(message_size, of_the_draft76_protocol_is_bounded_too) {
    proxy_harness proxy;
    const std::string& subprotocol = GetParam();
    draft76_client client(proxy.port(), subprotocol);
    ASSERT_TRUE(client.is_open());
    client.send(request_of_size(subprotocol, bound));
    EXPECT_EQ(client.receive(), zul_reply(404, "Control connection not found", 9));

    client.send(request_of_size(subprotocol, bound + 1));
    EXPECT_EQ(client.receive(), "");
    EXPECT_TRUE(client.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(connections, message_size, ::testing::Values("control", "data"));

class header_lines : public ::testing::TestWithParam<std::string> {};

TEST_P(header_lines, beyond_the_bound_close_with_1007) {
    proxy_harness proxy;
    const std::string& subprotocol = GetParam();
    std::vector<std::pair<std::string, std::string>> headers;
    // With the "seq" line, one more than the bound.
    for (std::size_t i = 0; i < zul::request::max_header_lines; ++i)
        headers.emplace_back("x-" + std::to_string(i), "v");
    ws_client client("127.0.0.1", proxy.port(), {{subprotocol}, std::nullopt});
    client.send_text(zul_request(subprotocol == "control" ? "INIT" : "JOIN", 1, headers));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_EQ(client.close_code(), 1007);
    EXPECT_EQ(client.close_reason(), "Bad handshake");
}

INSTANTIATE_TEST_SUITE_P(connections, header_lines, ::testing::Values("control", "data"));

TEST(header_line_bound, reached_by_an_init_still_opens_its_session) {
    proxy_harness proxy;
    tcp_listener host;
    // "seq", "proto", "host" and "port" and the rest up to the bound.
    std::vector<std::pair<std::string, std::string>> extra;
    for (std::size_t i = 4; i < zul::request::max_header_lines; ++i)
        extra.emplace_back("x-" + std::to_string(i), "v");
    ws_client control("127.0.0.1", proxy.port(), control_side());
    control.send_text(echo_init(2, "127.0.0.1", std::to_string(host.port()), extra));
    auto remote = host.accept(10s);
    ASSERT_TRUE(remote) << proxy.log().text();
    std::string answer = control.receive_text(10s);
    EXPECT_EQ(answer, zul_reply(200, "OK", 2, "channel: " + header_value(answer, "channel") + "\r\n"));
}
