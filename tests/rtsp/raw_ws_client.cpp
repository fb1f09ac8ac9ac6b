/*
 * A minimal WebSocket client over a plain loopback TCP socket. The constructor connects, sends an
 * upgrade request naming the subprotocol, and reads until the response's header block ends,
 * judging the handshake by its status line. Received bytes collect in pending. fill appends what
 * one recv returns, and receive cuts whole frames off the front of pending, calling fill until a
 * frame is complete or the deadline passes. send_text builds one masked text frame and hands it to
 * write_all.
 */
#include "raw_ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test {

raw_ws_client::raw_ws_client(unsigned short port, const std::string& subprotocol, int receive_buffer) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // The buffer size is set before connect, so it applies from the handshake on; zero or a
    // negative value leaves the system default.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: " +
              subprotocol + "\r\n\r\n");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // If fill gives up (timeout or close), the constructor returns without setting opened.
    while (pending.find("\r\n\r\n") == std::string::npos)
        if (!fill(deadline))
            return;
    // Bytes after the blank line stay in pending: they are frames the server sent right after the
    // handshake.
    auto end = pending.find("\r\n\r\n") + 4;
    opened = pending.compare(0, 12, "HTTP/1.1 101") == 0;
    pending.erase(0, end);
}

raw_ws_client::~raw_ws_client() {
    if (fd >= 0)
        ::close(fd);
}

void raw_ws_client::write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE; EINTR is retried, and any other error throws.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("send: " + std::string(std::strerror(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
}

void raw_ws_client::send_text(const std::string& text) {
    // A client's frames are masked.
    std::string frame(1, static_cast<char>(0x81));
    // Under 126 bytes, the length sits in the second byte beside the mask bit. Longer texts use
    // marker 126 and a 16-bit big-endian length; 300 bytes gives 0xFE, 0x01, 0x2C.
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Payload byte i is XORed with mask byte i % 4.
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    write_all(frame);
}

bool raw_ws_client::fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past turns into a zero poll timeout, which only checks for bytes already
    // waiting.
    if (left.count() < 0)
        left = 0ms;
    pollfd p{fd, POLLIN, 0};
    // A timeout, a poll error, an orderly close (recv 0) and a recv error all return false, and
    // callers cannot tell them apart.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<ws_message> raw_ws_client::receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A server's frames are not masked; this one never fragments them.
        if (pending.size() >= 2) {
            auto byte = [this](std::size_t i) { return static_cast<unsigned char>(pending[i]); };
            std::size_t header = 2;
            std::uint64_t length = byte(1) & 0x7f;
            if (length == 126) {
                header = 4;
                // If the extended length bytes have not all arrived, length stays 0 and header
                // exceeds pending.size(), so the check below waits for more. For example, 0x7E
                // then 0x01 0x00 means a 256-byte payload after a 4-byte header.
                length = pending.size() >= 4 ? (std::uint64_t(byte(2)) << 8 | byte(3)) : 0;
            } else if (length == 127) {
                header = 10;
                length = 0;
                for (std::size_t i = 2; i < 10 && pending.size() >= 10; ++i)
                    length = length << 8 | byte(i);
            }
            if (pending.size() >= header && pending.size() - header >= length) {
                int opcode = byte(0) & 0x0f;
                std::string payload = pending.substr(header, length);
                pending.erase(0, header + length);
                // A close frame yields nullopt, just as a timeout does.
                if (opcode == 0x8)
                    return std::nullopt;
                if (opcode == 0x1 || opcode == 0x2)
                    return ws_message{opcode == 0x2, std::move(payload)};
                continue;  // ping or pong
            }
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

}  // namespace test
