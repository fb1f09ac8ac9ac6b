// The backend's host side, compiled into the program: resolving and
// connecting to the remote host and handing WRAP requests on.
#include "core/backend.hpp"

#include <iostream>

#include "core/ip_filter.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/text.hpp"

namespace zul {
namespace {

// A port written as a decimal number that does not fit in 16 bits. The
// system's resolver takes such a number modulo 65536 and would connect to a
// port the player never named. Any other text is the resolver's to judge.
bool port_out_of_range(const std::string& port) {
    std::size_t i = 0;
    while (i < port.size() && is_space(port[i]))
        ++i;
    std::size_t digits = i + (i < port.size() && (port[i] == '+' || port[i] == '-'));
    if (digits == port.size() || port.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    bool negative = false;
    std::uint64_t value = 0;
    return !read_sign_and_digits(port, i, 65535, negative, value) || (negative && value != 0);
}

// The IPv4 address of an endpoint, or that its IPv6 address stands for
// (loopback, IPv4-mapped, IPv4-compatible), in host order.
bool ipv4_of(const asio::ip::address& address, std::uint32_t& out) {
    if (address.is_v4()) {
        out = address.to_v4().to_uint();
        return true;
    }
    return address.is_v6() && ip_filter::ipv4_in_ipv6(address.to_v6().to_bytes(), out);
}

// A host written in brackets, as a URL writes an IPv6 address. It names no
// host: the Linux resolver fails it, while the Windows one (wine's at least)
// reads the address inside, so the same INIT would reach a camera on one
// platform only. It fails on both, as a name the resolver does not know.
bool bracketed(const std::string& host) {
    return host.find_first_of("[]") != std::string::npos;
}

}  // namespace

void backend::attach(std::shared_ptr<zul::session> s, std::shared_ptr<asio::io_service> loop) {
    session = s;
    io_service = std::move(loop);
}

void backend::connect(std::shared_ptr<request> req, const std::string& host, const std::string& port) {
    log_line(std::cout, get_session_id() + ": connecting to " + host + ":" + port);
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(*io_service);
    auto self = shared_from_this();
    // Taken now: the address is checked even if the session goes meanwhile.
    std::shared_ptr<const ip_filter> acl;
    if (auto s = session.lock())
        acl = s->get_acl();
    // Failed as the resolver fails a port or a host it does not know.
    std::error_code error;
    if (port_out_of_range(port))
        error = asio::error::make_error_code(asio::error::service_not_found);
    else if (bracketed(host))
        error = asio::error::make_error_code(asio::error::host_not_found);
    if (error) {
        asio::post(*io_service, [self, req, resolver, host, acl, error] {
            self->handle_resolve(req, resolver, host, acl, error, asio::ip::tcp::resolver::results_type());
        });
        return;
    }
    resolver->async_resolve(
        host, port, asio::ip::tcp::resolver::address_configured,
        [self, req, resolver, host, acl](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
            self->handle_resolve(req, resolver, host, acl, ec, results);
        });
}

void backend::handle_resolve(std::shared_ptr<request> req, std::shared_ptr<asio::ip::tcp::resolver>,
                             const std::string& host, std::shared_ptr<const ip_filter> acl, const std::error_code& ec,
                             const asio::ip::tcp::resolver::results_type& results) {
    if (ec || results.empty()) {
        log_line(std::cout, get_session_id() + ": resolver: " + (ec ? ec.message() : std::string("no address")));
        close_session(3000, "Failed to resolve remote");
        return;
    }
    asio::ip::tcp::endpoint first = results.begin()->endpoint();

    // The address actually connected to passes the access list too, unless
    // the operator allowed the host by its name.
    std::uint32_t v4 = 0;
    if (acl && !acl->is_listed_name(host) && ipv4_of(first.address(), v4) && !acl->is_address_allowed(v4)) {
        std::string text = "host " + host + " is not allowed";
        log_line(std::cerr, text);
        close_session(1008, text);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(socket_mutex);
        socket = std::make_shared<socket_type>(*io_service);
    }
    start_connect(req, endpoint_type(first.data(), first.size(), IPPROTO_TCP));
}

void backend::start_connect(std::shared_ptr<request> req, const endpoint_type& endpoint) {
    remote_endpoint = std::make_shared<endpoint_type>(endpoint);
    auto self = shared_from_this();
    std::lock_guard<std::mutex> lock(socket_mutex);
    socket->async_connect(endpoint, [self, req](const std::error_code& ec) { self->handle_connect(req, ec); });
}

void backend::handle_connect(std::shared_ptr<request> req, const std::error_code& ec) {
    if (ec) {
        log_line(std::cout, ec.message());
        connected = false;
        close_session(3000, "Failed to connect to remote");
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(socket_mutex);
        // Closing later resets the connection at once.
        socket->set_option(asio::socket_base::linger(true, 0));
    } catch (const std::exception& e) {
        // The session released the backend just as the connect completed.
        log_line(std::cout, e.what());
        connected = false;
        close_session(3000, "Failed to connect to remote");
        return;
    }
    connected = true;
    auto s = session.lock();
    if (!s)
        return;
    reply answer(req);
    answer.set_status(200, "OK");
    auto res = answer.get();
    res->headers["channel"] = s->get_id();
    send_response(res);
}

void backend::forward(std::shared_ptr<request> req) {
    bool open = false;
    if (connected) {
        std::lock_guard<std::mutex> lock(socket_mutex);
        open = socket && socket->is_open();
    }
    if (open)
        send_request(req);
    else
        close_session(3000, "Remote disconnected");
}

void backend::close_session(std::uint16_t code, const std::string& reason) {
    if (auto s = session.lock()) {
        try {
            s->close(code, reason);
        } catch (const std::exception& e) {
            // The connection left the open state on another thread meanwhile.
            log_line(std::cout, "> Error closing connection " + std::string(e.what()));
        }
    }
}

}  // namespace zul
