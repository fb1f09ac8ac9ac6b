// The session's operations that the program and every plug-in carry.
#include <iostream>

#include "core/log.hpp"
#include "core/session.hpp"

namespace zul {

void session::close(std::uint16_t code, const std::string& reason) {
    connection_ptr data_connection;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        data_connection = data;
    }
    for (const auto& connection : {control, data_connection}) {
        if (connection && connection->get_state() == websocketpp::session::state::open)
            connection->close(code, reason);
    }
}

void session::send_response(std::shared_ptr<response> res) {
    // A refused send (the connection is closing) drops the response.
    control->send(res->to_string(), websocketpp::frame::opcode::text);
}

void session::send_data(const std::string& payload) { send_data(payload.data(), payload.size()); }

void session::send_data(const char* payload, std::size_t size) {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (!data)
        return;
    if (data->get_buffered_amount() > max_data_backlog) {
        if (dropped_frames++ == 0)
            log_line(std::cout, id + ": data connection is behind, dropping frames");
        return;
    }
    if (dropped_frames != 0) {
        log_line(std::cout, id + ": data connection caught up, " + std::to_string(dropped_frames) +
                                " frames dropped");
        dropped_frames = 0;
    }
    data->send(payload, size, websocketpp::frame::opcode::binary);
}

}  // namespace zul
