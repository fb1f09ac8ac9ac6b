// A session through the real RTSP plug-in against a fake camera: INIT on a
// control connection, the camera's side accepted, JOIN on a data connection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win32.hpp"
#include "proxy_harness.hpp"
#include "tcp_peer.hpp"
#include "ws_client.hpp"

namespace test {

// The plug-in, loaded once per process before any log capture starts: it
// points the standard streams at its own buffers when it is loaded, and a
// capture made afterwards stays in front of them.
HMODULE rtsp_plugin();

// An interleaved frame: "$", the channel, the length (big-endian), the payload.
std::string interleaved(unsigned char channel, const std::string& payload);
// A payload of n bytes that differs from position to position.
std::string pattern(std::size_t n, unsigned seed = 0);
// Printable text of n bytes: answers travel as text messages, which must
// be valid UTF-8.
std::string text_pattern(std::size_t n, unsigned seed = 0);
// The ZUL answer that carries a camera's response to the WRAP with seq.
std::string answer_to(int seq, const std::string& body);
// A plain RTSP request as a player composes it.
std::string rtsp_request(const std::string& method, int cseq);
// Equality of two byte strings, reported briefly when they are long.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
// The text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

class rtsp_session : public ::testing::Test {
protected:
    rtsp_session();
    // On failure, shows the end of the proxy's log.
    void TearDown() override;

    // INIT with proto rtsp at the fake camera; accepts the camera's side;
    // with join, also attaches a data connection.
    void open_session(bool join = true);
    void join();
    // Sends a WRAP; returns its seq.
    int wrap(const std::string& body);
    // Sends a WRAP and waits until the camera has read its body.
    int wrap_delivered(const std::string& body);
    // The next message on the data connection, which must be binary.
    std::string next_frame();
    // True when neither connection receives anything for a while.
    bool stays_quiet(std::chrono::milliseconds how_long = 300ms);
    // Both connections closed by the proxy with this code and reason.
    void expect_both_closed(int code, const std::string& reason);

    HMODULE plugin = rtsp_plugin();
    proxy_harness proxy;
    tcp_listener camera_listener;
    std::unique_ptr<ws_client> control;
    std::unique_ptr<ws_client> data;
    std::unique_ptr<tcp_peer> camera;
    std::string channel;
    int next_seq = 10;
};

}  // namespace test
