// The contract between the proxy core and a backend plug-in. The program
// and every plug-in compile this one definition.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio.hpp>

#include "core/request.hpp"
#include "core/response.hpp"

namespace zul {

class session;
class ip_filter;

class backend : public std::enable_shared_from_this<backend> {
public:
    typedef asio::generic::stream_protocol::socket socket_type;
    typedef asio::generic::stream_protocol::endpoint endpoint_type;

    // Writes the protocol text of a WRAP request to the remote host.
    virtual void send_request(std::shared_ptr<request> req) = 0;
    virtual ~backend();
    virtual std::string protocol_name() = 0;
    // Clears connected and closes the socket; may throw std::system_error.
    virtual void disconnect();

    void attach(std::shared_ptr<zul::session> s, std::shared_ptr<asio::io_service> loop);

    // Host side: resolve, connect to the first address, answer with "channel".
    void connect(std::shared_ptr<request> req, const std::string& host, const std::string& port);
    void forward(std::shared_ptr<request> req);
    void close_session(std::uint16_t code, const std::string& reason);
    void send_response(std::shared_ptr<response> res);
    std::string get_session_id();

protected:
    backend() = default;

    void handle_resolve(std::shared_ptr<request> req, std::shared_ptr<asio::ip::tcp::resolver> resolver,
                        const std::string& host, std::shared_ptr<const ip_filter> acl, const std::error_code& ec,
                        const asio::ip::tcp::resolver::results_type& results);
    void start_connect(std::shared_ptr<request> req, const endpoint_type& endpoint);
    void handle_connect(std::shared_ptr<request> req, const std::error_code& ec);
    // Closes the socket if there is one, under socket_mutex.
    void close_socket();

    std::shared_ptr<asio::io_service> io_service;
    std::shared_ptr<endpoint_type> remote_endpoint;
    std::atomic<bool> connected{false};
    std::weak_ptr<zul::session> session;
    std::shared_ptr<socket_type> socket;
    // Keeps the making of the socket, its closing and the starting of
    // operations on it apart: they come from different threads.
    std::mutex socket_mutex;
};

}  // namespace zul
