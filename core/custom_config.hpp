// The WebSocket library configuration of the program and every plug-in.
#pragma once

#include <string>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace zul {

// The transport of the program's connections; its own type so that the
// change to dispatch below applies to them alone.
struct transport_config : websocketpp::config::asio::transport_config {};

}  // namespace zul

namespace websocketpp::transport::asio {

// The library posts every write it starts, so a frame handed over on the
// connection's own strand (a camera read completes there) would wait in the
// event loop's queue, behind other connections' work, for a write it could
// start at once. On the strand it now runs at once; elsewhere it is posted
// to the strand as before. What dispatch runs (write_frame and the like)
// takes only the write lock, which no caller of dispatch holds.
template <>
inline lib::error_code connection<zul::transport_config>::dispatch(dispatch_handler handler) {
    if (m_strand->running_in_this_thread()) {
        handler();
        return lib::error_code();
    }
    m_io_service->post(m_strand->wrap(handler));
    return lib::error_code();
}

}  // namespace websocketpp::transport::asio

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
    typedef websocketpp::transport::asio::endpoint<zul::transport_config> transport_type;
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
