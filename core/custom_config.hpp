// The WebSocket library configuration of the program and every plug-in.
#pragma once

#include <string>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace zul {

struct custom_config : websocketpp::config::asio {
    typedef custom_config type;
    typedef websocketpp::config::asio core;

    typedef core::concurrency_type concurrency_type;
    typedef core::request_type request_type;
    typedef core::response_type response_type;
    typedef core::message_type message_type;
    typedef core::con_msg_manager_type con_msg_manager_type;
    typedef core::endpoint_msg_manager_type endpoint_msg_manager_type;
    typedef core::alog_type alog_type;
    typedef core::elog_type elog_type;
    typedef core::rng_type rng_type;
    typedef core::transport_type transport_type;
    typedef core::endpoint_base endpoint_base;

    // Per connection: the identifier of the session it belongs to.
    struct connection_base {
        std::string channel;
    };
};

typedef websocketpp::server<custom_config> server_type;
typedef websocketpp::connection<custom_config> connection_type;
typedef std::shared_ptr<connection_type> connection_ptr;
typedef server_type::message_ptr message_ptr;

}  // namespace zul
