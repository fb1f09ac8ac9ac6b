// A WebSocket client on a plain TCP socket that reads only when asked to and
// writes only what it is told: it stands for a player that has stopped
// reading its data connection, or one that has written only the start of a
// frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tcp_peer.hpp"
#include "ws_client.hpp"

namespace test {

class raw_ws_client {
public:
    // Connects to 127.0.0.1:port and completes the handshake for the
    // subprotocol; a receive_buffer above 0 shrinks the socket's buffer
    // before the connect, so that the proxy's writes stall sooner.
    raw_ws_client(unsigned short port, const std::string& subprotocol, int receive_buffer = 0);

    bool is_open() const { return opened; }
    void send_text(const std::string& text);
    // The header of a text frame announcing length bytes, without them.
    void send_text_header(std::uint64_t length);
    // The next whole data message; nullopt after the timeout, at the end or
    // at a close frame.
    std::optional<ws_message> receive(std::chrono::milliseconds timeout = 5s);
    // The code of the close frame that receive met; 0 before one.
    int close_code() const { return closed_with; }
    // True once the proxy has ended the TCP connection.
    bool wait_closed(std::chrono::milliseconds timeout = 5s) { return peer->wait_closed(timeout); }

private:
    std::unique_ptr<tcp_peer> peer;
    bool opened = false;
    int closed_with = 0;
};

}  // namespace test
