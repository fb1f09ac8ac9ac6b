/*
 * Speaks WebSocket directly over a tcp_peer. The constructor connects, writes a fixed upgrade
 * request for the subprotocol and checks the status line. send_text builds a masked text frame,
 * and send_text_header writes only its header. receive peeks at buffered bytes until a whole
 * server frame is there, then takes it: it returns a data frame, records a close frame's code, and
 * skips anything else.
 */
#include "raw_ws_client.hpp"

#include <cstdint>
#include <stdexcept>

namespace test {

namespace {

// A client's frames are masked, all with this key.
const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};

// The first byte is FIN plus the text opcode. The second sets the mask bit with the length, or
// with 126 or 127 followed by 2 or 8 big-endian length bytes: 300 gives 126 then 0x01 0x2c. The
// four mask bytes come last.
std::string text_header(std::uint64_t length) {
    std::string header(1, static_cast<char>(0x81));
    if (length < 126) {
        header += static_cast<char>(0x80 | length);
    } else {
        int bytes = length <= 0xffff ? 2 : 8;
        header += static_cast<char>(0x80 | (bytes == 2 ? 126 : 127));
        for (int i = bytes - 1; i >= 0; --i)
            header += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    header.append(reinterpret_cast<const char*>(mask), 4);
    return header;
}

}  // namespace

raw_ws_client::raw_ws_client(unsigned short port, const std::string& subprotocol, int receive_buffer)
    : peer(connect_to(port, receive_buffer)) {
    if (!peer)
        throw std::runtime_error("connect: refused on port " + std::to_string(port));
    peer->write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Protocol: " +
                subprotocol + "\r\n\r\n");
    // read_until returns "" on timeout, so a missing or non-101 response leaves opened false.
    opened = peer->read_until("\r\n\r\n", 5s).compare(0, 12, "HTTP/1.1 101") == 0;
}

void raw_ws_client::send_text(const std::string& text) {
    std::string frame = text_header(text.size());
    // Each payload byte is XORed with the mask byte at its index modulo 4.
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    peer->write(frame);
}

void raw_ws_client::send_text_header(std::uint64_t length) { peer->write(text_header(length)); }

std::optional<ws_message> raw_ws_client::receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A server's frames are not masked; this one never fragments them.
        // Nothing is taken before the whole frame is there.
        const std::string* bytes = peer->peek(2, deadline);
        if (!bytes)
            return std::nullopt;
        // Only the low seven bits are the length; the mask bit is dropped.
        std::uint64_t length = static_cast<unsigned char>((*bytes)[1]) & 0x7f;
        // 126 announces a 2-byte extended length and 127 an 8-byte one, after the two fixed bytes.
        std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
        if (header > 2) {
            if (!(bytes = peer->peek(header, deadline)))
                return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < header; ++i)
                length = length << 8 | static_cast<unsigned char>((*bytes)[i]);
        }
        // peek returns a pointer to the whole buffer; here only its success matters, as the frame
        // is taken by read_exactly next.
        if (!peer->peek(header + length, deadline))
            return std::nullopt;
        // The bytes are already buffered, so no waiting time is needed.
        std::string frame = peer->read_exactly(header + length, 0ms);
        int opcode = static_cast<unsigned char>(frame[0]) & 0x0f;
        if (opcode == 0x8) {
            // The code is the first two payload bytes, big-endian; a close frame without a body
            // counts as 1005.
            closed_with = length >= 2 ? static_cast<unsigned char>(frame[header]) << 8 |
                                            static_cast<unsigned char>(frame[header + 1])
                                      : 1005;
            return std::nullopt;
        }
        if (opcode == 0x1 || opcode == 0x2)
            return ws_message{opcode == 0x2, frame.substr(header)};
        // a ping or a pong: the next frame
    }
}

}  // namespace test
