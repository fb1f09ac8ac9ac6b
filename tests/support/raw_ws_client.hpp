// A WebSocket client on a plain TCP socket that reads only when asked to:
// it stands for a player that has stopped reading its data connection.
#pragma once

#include <chrono>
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
    // The next whole data message; nullopt after the timeout or at the end.
    std::optional<ws_message> receive(std::chrono::milliseconds timeout = 5s);

private:
    std::unique_ptr<tcp_peer> peer;
    bool opened = false;
};

}  // namespace test
