// A fake remote host for tests: a TCP listener on loopback and blocking
// reads and writes with time-outs on what it accepts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace test {

using namespace std::chrono_literals;

// A socket with the event loop of its own that times its waits.
struct tcp_socket;

class tcp_peer {
public:
    explicit tcp_peer(std::unique_ptr<tcp_socket> socket);
    ~tcp_peer();
    tcp_peer(const tcp_peer&) = delete;
    tcp_peer& operator=(const tcp_peer&) = delete;

    // Everything up to and including the first occurrence of marker; "" after the timeout.
    std::string read_until(const std::string& marker, std::chrono::milliseconds timeout = 5s);
    // Exactly n bytes, or fewer after the timeout or the end of the stream.
    std::string read_exactly(std::size_t n, std::chrono::milliseconds timeout = 5s);
    // The bytes read and not yet taken, once there are at least n of them;
    // nullptr after the deadline or at the end of the stream.
    const std::string* peek(std::size_t n, std::chrono::steady_clock::time_point deadline);
    void write(const std::string& bytes);
    // True once the other side has closed or reset the connection.
    bool wait_closed(std::chrono::milliseconds timeout = 5s);
    void close();
    // Closes with a reset instead of an orderly end.
    void reset();

private:
    // Reads what arrives before the deadline; false at the deadline, the
    // end of the stream or an error.
    bool fill(std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<tcp_socket> socket;
    std::string pending;
};

class tcp_listener {
public:
    // Listens on 127.0.0.1 (or ::1 with ipv6) on a free port.
    explicit tcp_listener(bool ipv6 = false);
    ~tcp_listener();
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;

    unsigned short port() const { return bound_port; }
    std::unique_ptr<tcp_peer> accept(std::chrono::milliseconds timeout = 5s);

private:
    struct acceptor;
    std::unique_ptr<acceptor> listening;
    unsigned short bound_port = 0;
};

// A loopback port that refuses connections for as long as this lives: bound
// but not listening, so that no other test can take it meanwhile.
class refusing_port {
public:
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;
    unsigned short port() const { return bound; }

private:
    std::unique_ptr<tcp_socket> socket;
    unsigned short bound = 0;
};

// A connection to 127.0.0.1:port, or nullptr when refused; a receive_buffer
// above 0 sets the socket's receive buffer before the connect.
std::unique_ptr<tcp_peer> connect_to(unsigned short port, int receive_buffer = 0);

// One connect attempt, no retry: something listens on 127.0.0.1:port now.
bool accepts_now(unsigned short port);

// A port on which nothing listens right now.
unsigned short free_port();

// This machine's TCP sockets towards remote_port whose other side has closed
// while they stay open (CLOSE-WAIT), IPv4 and IPv6.
std::size_t close_wait_sockets(unsigned short remote_port);

}  // namespace test
