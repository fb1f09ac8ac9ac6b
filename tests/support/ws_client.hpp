// A blocking WebSocket client for tests, on WebSocket++'s client endpoint.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test {

using namespace std::chrono_literals;

struct ws_message {
    bool binary = false;
    std::string payload;
};

class ws_client {
public:
    struct options {
        std::vector<std::string> subprotocols;
        std::optional<std::string> origin;
    };

    // Connects to ws://host:port/ and waits for the handshake to end.
    ws_client(const std::string& host, unsigned short port, options opts);
    ~ws_client();
    ws_client(const ws_client&) = delete;
    ws_client& operator=(const ws_client&) = delete;

    bool is_open() const;
    // HTTP status of the handshake's response (101 when accepted).
    int http_status() const;
    std::string subprotocol() const;

    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    std::optional<ws_message> receive(std::chrono::milliseconds timeout = 5s);
    // The next text message, or "" after the timeout.
    std::string receive_text(std::chrono::milliseconds timeout = 5s);

    void close(int code = 1000, const std::string& reason = "");
    // Waits until the connection has ended; false after the timeout.
    bool wait_closed(std::chrono::milliseconds timeout = 5s);
    // The close code and reason that the server sent (0 when none).
    int close_code() const;
    std::string close_reason() const;

    struct state;

private:
    std::shared_ptr<state> shared;
};

// "ZUL/1.1 <command>\r\nseq: <seq>\r\n<headers>\r\n<body>"
std::string zul_request(const std::string& command, int seq,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

// The value of a header line of a ZUL or RTSP text; "" when absent.
std::string header_value(const std::string& message, const std::string& name);

}  // namespace test
