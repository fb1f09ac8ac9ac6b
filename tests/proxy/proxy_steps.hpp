// Steps the proxy tests share: opening a whole stream through the echo
// backend, the exact reply texts, and looking at log lines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tcp_peer.hpp"
#include "ws_client.hpp"

namespace test {

inline ws_client::options control_side(std::optional<std::string> origin = std::nullopt) {
    return {{"control"}, std::move(origin)};
}

inline ws_client::options data_side() { return {{"data"}, std::nullopt}; }

// The proxy's reply as it must appear on the wire.
inline std::string zul_reply(int code, const std::string& reason, int seq, const std::string& header_lines = "",
                             const std::string& body = "") {
    return "ZUL/1.1 " + std::to_string(code) + " " + reason + "\r\nseq: " + std::to_string(seq) + "\r\n" +
           header_lines + "\r\n" + body;
}

// INIT for the echo backend towards host:port.
inline std::string echo_init(int seq, const std::string& host, const std::string& port,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"proto", "echo"}, {"host", host}, {"port", port}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return zul_request("INIT", seq, headers);
}

// text is prefix followed by one or more decimal digits.
inline bool is_prefix_and_number(const std::string& text, const std::string& prefix) {
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return false;
    return text.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The whole lines of text.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

inline std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines_of(text))
        n += l == line;
    return n;
}

// Index of the first whole line equal to line; npos when none.
inline std::size_t line_index(const std::string& text, const std::string& line) {
    auto all = lines_of(text);
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == line)
            return i;
    return std::string::npos;
}

// The session identifiers in the order their control connection was logged.
inline std::vector<std::string> logged_sessions(const std::string& text) {
    const std::string marker = ": control connected";
    std::vector<std::string> out;
    for (const auto& l : lines_of(text))
        if (l.size() >= marker.size() && l.compare(l.size() - marker.size(), marker.size(), marker) == 0)
            out.push_back(l.substr(0, l.size() - marker.size()));
    return out;
}

// Polls condition until it holds; false after the timeout.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One player stream through the proxy and the echo backend: the control
// connection with its answered INIT, the remote host's end of the TCP
// connection, and (when joined) the data connection.
struct stream {
    std::unique_ptr<ws_client> control;
    std::unique_ptr<tcp_peer> remote;
    std::unique_ptr<ws_client> data;
    std::string channel;
};

// One JOIN of data to channel, answered 200 "OK".
inline ::testing::AssertionResult join_channel(ws_client& data, int seq, const std::string& channel) {
    data.send_text(zul_request("JOIN", seq, {{"channel", channel}}));
    std::string answer = data.receive_text(10s);
    if (answer != zul_reply(200, "OK", seq))
        return ::testing::AssertionFailure() << "JOIN answered with \"" << answer << "\"";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult open_stream(unsigned short proxy_port, tcp_listener& host, stream& s,
                                              bool join = true) {
    s.control = std::make_unique<ws_client>("127.0.0.1", proxy_port, control_side());
    if (!s.control->is_open())
        return ::testing::AssertionFailure() << "control connection refused";
    s.control->send_text(echo_init(1, "127.0.0.1", std::to_string(host.port())));
    s.remote = host.accept(10s);
    if (!s.remote)
        return ::testing::AssertionFailure() << "the remote host saw no connection";
    std::string answer = s.control->receive_text(10s);
    s.channel = header_value(answer, "channel");
    if (s.channel.empty() || answer != zul_reply(200, "OK", 1, "channel: " + s.channel + "\r\n"))
        return ::testing::AssertionFailure() << "INIT answered with \"" << answer << "\"";
    if (!join)
        return ::testing::AssertionSuccess();
    s.data = std::make_unique<ws_client>("127.0.0.1", proxy_port, data_side());
    return join_channel(*s.data, 2, s.channel);
}

// The proxy has ended s: its control connection is closed with 1000
// "remote closed", and so is its remote host's connection.
inline ::testing::AssertionResult ended_by_proxy(stream& s) {
    if (!s.control->wait_closed(10s))
        return ::testing::AssertionFailure() << "the control connection is still open";
    if (s.control->close_code() != 1000 || s.control->close_reason() != "remote closed")
        return ::testing::AssertionFailure() << "the control connection closed with " << s.control->close_code()
                                             << " \"" << s.control->close_reason() << "\"";
    if (!s.remote->wait_closed(10s))
        return ::testing::AssertionFailure() << "the remote host's connection is still open";
    return ::testing::AssertionSuccess();
}

// One WRAP answered by the remote host: the body reaches the host, the host's
// answer comes back on the control connection and, when joined, as a binary
// message on the data connection.
inline ::testing::AssertionResult round_trip(stream& s, int seq, const std::string& request_text,
                                             const std::string& answer_text) {
    s.control->send_text(zul_request("WRAP", seq, {}, request_text));
    std::string received = s.remote->read_exactly(request_text.size(), 10s);
    if (received != request_text)
        return ::testing::AssertionFailure() << "the remote host read \"" << received << "\"";
    s.remote->write(answer_text);
    std::string answer = s.control->receive_text(10s);
    if (answer != zul_reply(200, "OK", seq, "", answer_text))
        return ::testing::AssertionFailure() << "WRAP answered with \"" << answer << "\"";
    if (s.data) {
        auto frame = s.data->receive(10s);
        if (!frame || !frame->binary || frame->payload != answer_text)
            return ::testing::AssertionFailure() << "no binary copy on the data connection";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace test
