// The proxy server: the WebSocket endpoint, the event loop and its threads,
// the live sessions and the access list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "core/custom_config.hpp"
#include "core/hook_list.hpp"
#include "core/ip_filter.hpp"
#include "core/session.hpp"

namespace zul {

class morvel {
public:
    // The largest ZUL message on either kind of connection; the library
    // closes a connection whose message is larger with 1009.
    static constexpr std::size_t max_message_size = 1024 * 1024;

    morvel();
    ~morvel();
    morvel(const morvel&) = delete;
    morvel& operator=(const morvel&) = delete;

    void start(std::uint32_t port);
    void stop();
    void wait();
    bool is_stopped() const { return stopped; }

    std::string make_session_id();
    hook_list& get_hooks() { return hooks; }

private:
    bool on_validate(websocketpp::connection_hdl hdl);
    void socket_init_handler(websocketpp::connection_hdl hdl, asio::ip::tcp::socket& socket);
    void run_io_service();

    void setup_control_connection(websocketpp::connection_hdl hdl);
    void control_message_handler(websocketpp::connection_hdl hdl, message_ptr message);
    void control_termination_handler(websocketpp::connection_hdl hdl);
    void on_control_close(websocketpp::connection_hdl hdl);
    void handle_init(const connection_ptr& connection, std::shared_ptr<request> req);
    void handle_wrap(const connection_ptr& connection, std::shared_ptr<request> req);

    void setup_data_connection(websocketpp::connection_hdl hdl);
    void data_message_handler(websocketpp::connection_hdl hdl, message_ptr message);
    void data_termination_handler(websocketpp::connection_hdl hdl);
    void on_data_close(websocketpp::connection_hdl hdl);
    // Releases the backend of the session named channel and erases it from
    // the table; sessions_mutex is held. Given the data connection whose end
    // ends it, only while that is still the session's (it is dropped first).
    // False when no session ended.
    bool end_session(const std::string& channel, const connection_ptr& closed_data_connection = nullptr);

    hook_list hooks;
    const char* const control_protocol;
    const char* const data_protocol;
    // Declared before the endpoint so that it outlives it: the endpoint's
    // listening socket lives on this event loop.
    std::shared_ptr<asio::io_service> io_service;
    server_type server;
    std::atomic<std::uint32_t> session_counter{1};
    std::unordered_map<std::string, std::shared_ptr<session>> sessions;
    std::mutex sessions_mutex;
    std::vector<std::shared_ptr<std::thread>> io_threads;
    std::atomic<bool> stopped{true};
    std::shared_ptr<std::thread> io_thread;
    std::shared_ptr<const ip_filter> acl;
    std::vector<std::string> cameras;
};

// Sends the reply with code and reason to req as one text message.
void send_reply(const connection_ptr& connection, std::shared_ptr<request> req, std::uint16_t code,
                const std::string& reason);

// The host part of the handshake's origin, empty when there is none.
std::string origin_host(const connection_ptr& connection);

}  // namespace zul
