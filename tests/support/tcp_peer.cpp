/*
 * Blocking-style TCP helpers for tests, built on Asio with deadlines. Every socket owns an
 * io_context; each read or accept starts one asynchronous operation and drives the loop through
 * run_until until its handler has run or the deadline passes. tcp_peer keeps bytes already read in
 * pending, and read_until, read_exactly and peek take from there first, calling fill only for
 * more. tcp_listener binds loopback port 0 to be given a free port, connect_to makes client
 * connections, and refusing_port binds without listening.
 */
#include "tcp_peer.hpp"

#include <asio.hpp>

#include <stdexcept>

namespace test {

using clock_type = std::chrono::steady_clock;

namespace {

// Runs loop until done is set; at the deadline cancels the pending operation
// and still lets its handler run (with its result, if it completed meanwhile).
template <class Cancel>
void run_until(asio::io_context& loop, const bool& done, clock_type::time_point deadline, Cancel cancel) {
    // A loop that ran out of work stays stopped until restarted; without this, run_one_until would
    // return 0 at once on the second call.
    loop.restart();
    while (!done && loop.run_one_until(deadline) > 0) {
    }
    if (done)
        return;
    // The handlers capture the caller's locals by reference, so after the cancel the loop runs on
    // without a deadline until the handler has run, with operation_aborted or with its real
    // result.
    cancel();
    loop.restart();
    while (!done && loop.run_one() > 0) {
    }
}

}  // namespace

// Asio's sockets block without a time-out; each socket therefore runs its
// own event loop, which waits for one operation until a deadline.
struct tcp_socket {
    asio::io_context loop;
    asio::ip::tcp::socket socket{loop};

    // Each read takes at most 64 KiB.
    char buffer[65536];

    enum class outcome { data, timed_out, ended };

    // One read of what has arrived or arrives before the deadline, appended
    // to into; what is already there is taken even past the deadline.
    outcome read_some(std::string& into, clock_type::time_point deadline) {
        bool done = false;
        std::error_code result;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(buffer), [&](const std::error_code& ec, std::size_t n) {
            result = ec;
            got = n;
            done = true;
        });
        run_until(loop, done, deadline, [this] {
            std::error_code ignored;
            socket.cancel(ignored);
        });
        // Bytes that arrived are kept even when the deadline had already passed.
        into.append(buffer, got);
        if (got > 0)
            return outcome::data;
        // Any error other than a cancel, such as end of stream or a reset, counts as the
        // connection having ended.
        return result == asio::error::operation_aborted ? outcome::timed_out : outcome::ended;
    }
};

tcp_peer::tcp_peer(std::unique_ptr<tcp_socket> socket) : socket(std::move(socket)) {}

tcp_peer::~tcp_peer() { close(); }

void tcp_peer::close() {
    if (!socket)
        return;
    std::error_code ignored;
    socket->socket.close(ignored);
    // With the socket gone, fill returns false, write throws bad_descriptor and wait_closed
    // returns true.
    socket.reset();
}

void tcp_peer::reset() {
    if (!socket)
        return;
    std::error_code ignored;
    // Lingering with a zero time-out makes close send a reset instead of an orderly shutdown.
    socket->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
}

bool tcp_peer::fill(clock_type::time_point deadline) {
    if (!socket)
        return false;
    return socket->read_some(pending, deadline) == tcp_socket::outcome::data;
}

std::string tcp_peer::read_until(const std::string& marker, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        auto at = pending.find(marker);
        if (at != std::string::npos) {
            // The marker is included in the result and removed from pending. On timeout or end, ""
            // is returned and any partial data stays in pending.
            std::string out = pending.substr(0, at + marker.size());
            pending.erase(0, at + marker.size());
            return out;
        }
        if (!fill(deadline))
            return "";
    }
}

std::string tcp_peer::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    // This stops early at the deadline or at the end, so the result can be shorter than n.
    while (pending.size() < n && fill(deadline)) {
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, out.size());
    return out;
}

const std::string* tcp_peer::peek(std::size_t n, clock_type::time_point deadline) {
    while (pending.size() < n)
        if (!fill(deadline))
            return nullptr;
    // The pointer is to the whole of pending, read from index 0, and its contents change with the
    // next read.
    return &pending;
}

void tcp_peer::write(const std::string& bytes) {
    std::error_code ec;
    // asio::write blocks until all bytes are sent, with no deadline.
    if (socket)
        asio::write(socket->socket, asio::buffer(bytes), ec);
    else
        ec = asio::error::bad_descriptor;
    if (ec)
        throw std::runtime_error("send: " + ec.message());
}

bool tcp_peer::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (!socket)
            return true;
        if (clock_type::now() >= deadline)
            return false;
        // Data read while waiting is kept in pending for later reads, and the loop goes on until
        // the end or the deadline.
        switch (socket->read_some(pending, deadline)) {
        case tcp_socket::outcome::data:
            break;
        case tcp_socket::outcome::timed_out:
            return false;
        case tcp_socket::outcome::ended:
            return true;
        }
    }
}

struct tcp_listener::acceptor {
    asio::io_context loop;
    asio::ip::tcp::acceptor socket{loop};
};

tcp_listener::tcp_listener(bool ipv6) : listening(std::make_unique<acceptor>()) {
    asio::ip::tcp::endpoint loopback(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback()),
                                     0);
    std::error_code ec;
    listening->socket.open(loopback.protocol(), ec);
    if (!ec)
        listening->socket.bind(loopback, ec);
    if (!ec)
        listening->socket.listen(64, ec);
    if (ec)
        throw std::runtime_error("listen: " + ec.message());
    // Binding port 0 lets the system choose; the chosen port is read back here.
    bound_port = listening->socket.local_endpoint().port();
}

tcp_listener::~tcp_listener() = default;

std::unique_ptr<tcp_peer> tcp_listener::accept(std::chrono::milliseconds timeout) {
    auto accepted = std::make_unique<tcp_socket>();
    bool done = false;
    std::error_code result;
    listening->socket.async_accept(accepted->socket, [&](const std::error_code& ec) {
        result = ec;
        done = true;
    });
    run_until(listening->loop, done, clock_type::now() + timeout, [this] {
        std::error_code ignored;
        listening->socket.cancel(ignored);
    });
    // A cancelled or failed accept yields nullptr instead of a peer.
    if (result || !accepted->socket.is_open())
        return nullptr;
    std::error_code ignored;
    // Disabling Nagle sends small writes at once instead of holding them back.
    accepted->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    return std::make_unique<tcp_peer>(std::move(accepted));
}

// The socket is bound but never listens, so connections to its port are refused while the port
// stays held.
refusing_port::refusing_port() : socket(std::make_unique<tcp_socket>()) {
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    std::error_code ec;
    socket->socket.open(loopback.protocol(), ec);
    if (!ec)
        socket->socket.bind(loopback, ec);
    if (ec)
        throw std::runtime_error("bind: " + ec.message());
    bound = socket->socket.local_endpoint().port();
}

refusing_port::~refusing_port() = default;

std::unique_ptr<tcp_peer> connect_to(unsigned short port, int receive_buffer) {
    auto made = std::make_unique<tcp_socket>();
    asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    std::error_code ec;
    made->socket.open(target.protocol(), ec);
    if (ec)
        throw std::runtime_error("socket: " + ec.message());
    if (receive_buffer > 0)
        made->socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    made->socket.connect(target, ec);
    // A refused connection yields nullptr, while a failure to open the socket throws.
    if (ec)
        return nullptr;
    return std::make_unique<tcp_peer>(std::move(made));
}

// The temporary peer closes the connection again as soon as it is destroyed.
bool accepts_now(unsigned short port) { return connect_to(port) != nullptr; }

unsigned short free_port() {
    // The probe closes when this returns, so the port is free then, but another socket may take it
    // before the caller binds it.
    tcp_listener probe;
    return probe.port();
}

}  // namespace test
