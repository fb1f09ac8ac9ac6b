#include "core/morvel.hpp"

#include <iostream>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "platform/random.hpp"
#include "platform/sockets.hpp"

namespace zul {

morvel::morvel() : control_protocol("control"), data_protocol("data") {
    server.set_max_message_size(max_message_size);
}

morvel::~morvel() {
    if (io_service)
        io_service->stop();
    stop();
    wait();
    // Sessions still in the table close their connections as they go.
    std::unordered_map<std::string, std::shared_ptr<session>> remaining;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        remaining.swap(sessions);
    }
}

void morvel::start(std::uint32_t port) {
    try {
        session_counter = 1;
        server.set_validate_handler([this](websocketpp::connection_hdl hdl) { return on_validate(hdl); });
        // Called once the TCP connection is accepted, before the handshake is
        // read: the library's own socket-init hook runs before the socket is open.
        server.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
            socket_init_handler(hdl, server.get_con_from_hdl(hdl)->get_socket());
        });
        server.clear_access_channels(websocketpp::log::alevel::frame_header | websocketpp::log::alevel::frame_payload);
        // The library writes a line in several pieces and flushes it at its
        // end; on the unit-buffered standard error every piece would leave
        // alone and lines of two threads could mix. The standard log stream
        // reaches the same place and leaves whole lines.
        server.get_elog().set_ostream(&std::clog);

        auto loop = std::make_shared<asio::io_service>();
        server.init_asio(loop.get());
        io_service = loop;
        server.set_reuse_addr(platform::reuse_listening_address);
        // One listener for IPv6 and, as mapped addresses, IPv4 clients.
        server.set_tcp_pre_bind_handler([](std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
            std::error_code ec;
            acceptor->set_option(asio::ip::v6_only(false), ec);
            return ec;
        });
        if (port < 1 || port > 65535) {
            // As a failure to listen: no listener, no thread, still stopped;
            // never the port that the number's low 16 bits happen to make.
            log_line(std::cout, "port " + std::to_string(port) + " is out of range");
            return;
        }
        server.listen(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port)));
        server.start_accept();
        stopped = false;

        {
            // Without any configuration the defaults hold: never a proxy
            // without an access check.
            auto store = settings::instance();
            std::vector<std::string> allow{"127.0.0.1"};
            std::vector<std::string> deny;
            std::string default_text = "deny";
            if (!store->is_empty()) {
                allow = store->get_list("ACL.allow", allow);
                deny = store->get_list("ACL.deny", deny);
                default_text = store->get_string("ACL.default", default_text);
            }
            acl = std::make_shared<ip_filter>(allow, deny, default_text == "allow");
        }
        try {
            cameras = settings::instance()->get_list("CAMERAS.url", {});
            for (const auto& camera : cameras)
                log_line(std::cout, "Camera: " + camera);
        } catch (const std::runtime_error&) {
        }

        log_line(std::cout, "start server on " + std::to_string(port));
        io_thread = std::make_shared<std::thread>([this] { run_io_service(); });
        unsigned hardware = std::thread::hardware_concurrency();
        for (unsigned i = 1; i < hardware; ++i)
            io_threads.push_back(std::make_shared<std::thread>([this] { run_io_service(); }));
    } catch (const websocketpp::exception& e) {
        log_line(std::cout, e.what());
    }
}

void morvel::stop() {
    stopped = true;
    if (io_service)
        server.stop();
}

void morvel::wait() {
    for (auto& thread : io_threads)
        if (thread->joinable())
            thread->join();
    if (io_thread && io_thread->joinable()) {
        io_thread->join();
        io_thread.reset();
    }
}

std::string morvel::make_session_id() {
    // The identifier is what lets a data connection take the stream: its
    // random part is 64 bits that nobody can predict. A generator that fails
    // throws; no identifier is ever made without it.
    std::uint64_t r = platform::random_u64();
    std::uint32_t n = session_counter.fetch_add(1);
    return std::to_string(n) + " " + std::to_string(r);
}

bool morvel::on_validate(websocketpp::connection_hdl hdl) {
    auto connection = server.get_con_from_hdl(hdl);
    const auto& requested = connection->get_requested_subprotocols();
    if (requested.empty())
        return false;
    const std::string& first = requested.front();
    connection->select_subprotocol(first);
    if (first == control_protocol) {
        setup_control_connection(hdl);
        return true;
    }
    if (first == data_protocol) {
        setup_data_connection(hdl);
        return true;
    }
    return false;
}

void morvel::socket_init_handler(websocketpp::connection_hdl, asio::ip::tcp::socket& socket) {
    socket.set_option(asio::socket_base::linger(false, 0));
    socket.set_option(asio::ip::tcp::no_delay(true));
}

void morvel::run_io_service() {
    // A failure that escapes a handler is logged, and the loop runs on: it
    // never ends an event-loop thread or the process.
    for (;;) {
        try {
            std::error_code ec;
            io_service->run(ec);
            if (ec)
                log_line(std::cerr, "event loop: " + ec.message());
            else
                break;
        } catch (const std::exception& e) {
            log_line(std::cerr, std::string("event loop: ") + e.what());
        } catch (...) {
            log_line(std::cerr, "event loop: unknown exception");
        }
        if (io_service->stopped())
            break;
    }
    log_line(std::cout, "stopped");
}

void send_reply(const connection_ptr& connection, std::shared_ptr<request> req, std::uint16_t code,
                const std::string& reason) {
    reply answer(std::move(req));
    answer.set_status(code, reason);
    connection->send(answer.get()->to_string(), websocketpp::frame::opcode::text);
}

std::string origin_host(const connection_ptr& connection) {
    try {
        // The host stands before the port is read: a port that does not
        // parse makes the URI invalid but leaves its host.
        websocketpp::uri origin(connection->get_origin());
        return origin.get_host();
    } catch (...) {
        return std::string();
    }
}

}  // namespace zul
