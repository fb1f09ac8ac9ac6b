// The proxy server: handshakes, listening, threads and their lines.
#include <gtest/gtest.h>

#include <thread>

#include "proxy_harness.hpp"
#include "ws_client.hpp"

using namespace test;

struct handshake_case {
    std::vector<std::string> requested;
    int status;
    std::string selected;
};

class subprotocols : public ::testing::TestWithParam<handshake_case> {};

TEST_P(subprotocols, only_the_first_requested_one_counts) {
    proxy_harness proxy;
    const auto& c = GetParam();
    ws_client client("127.0.0.1", proxy.port(), {c.requested, std::nullopt});
    EXPECT_EQ(client.http_status(), c.status);
    EXPECT_EQ(client.is_open(), c.status == 101);
    EXPECT_EQ(client.subprotocol(), c.selected);
}

INSTANTIATE_TEST_SUITE_P(
    handshakes, subprotocols,
    ::testing::Values(handshake_case{{"control"}, 101, "control"}, handshake_case{{"data"}, 101, "data"},
                      handshake_case{{"data", "control"}, 101, "data"}, handshake_case{{}, 400, ""},
                      handshake_case{{"Control"}, 400, ""}, handshake_case{{"chat", "control"}, 400, ""}));

TEST(server, accepts_ipv4_and_ipv6_clients_on_one_port) {
    proxy_harness proxy;
    ws_client v4("127.0.0.1", proxy.port(), {{"control"}, std::nullopt});
    ws_client v6("::1", proxy.port(), {{"data"}, std::nullopt});
    EXPECT_TRUE(v4.is_open());
    EXPECT_TRUE(v6.is_open());
    EXPECT_TRUE(proxy.log().wait_for("start server on " + std::to_string(proxy.port()) + "\n"));
}
