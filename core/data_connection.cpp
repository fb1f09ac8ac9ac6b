// The "data" connection: JOIN and the end of the session.
#include <iostream>

#include "core/log.hpp"
#include "core/morvel.hpp"

namespace zul {

void morvel::setup_data_connection(websocketpp::connection_hdl hdl) {
    auto connection = server.get_con_from_hdl(hdl);
    connection->set_message_handler(
        [this](websocketpp::connection_hdl h, message_ptr message) { data_message_handler(h, message); });
    connection->set_termination_handler([this](websocketpp::connection_hdl h) { data_termination_handler(h); });
}

// A JOIN attaches this connection to the session its channel header names. Any other command, or a
// JOIN without channel, gets 400; a payload that does not parse closes with 1007.
void morvel::data_message_handler(websocketpp::connection_hdl hdl, message_ptr message) {
    try {
        auto connection = server.get_con_from_hdl(hdl);
        auto req = request::parse(message->get_payload());
        if (!req) {
            connection->close(1007, "Bad handshake");
            return;
        }
        if (req->command != command_join || !req->has_header("channel")) {
            send_reply(connection, req, 400, "Bad request");
            return;
        }
        const std::string& channel = req->headers.at("channel");
        // Stored even when no session matches, so this connection's close then ends nothing.
        connection->channel = channel;
        log_line(std::cout, channel + ": data connected");
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(sessions_mutex);
            auto entry = sessions.find(channel);
            if (entry != sessions.end()) {
                found = true;
                // Replaces any earlier data connection, whose later close then leaves the session
                // alone.
                entry->second->set_data_connection(connection);
            }
        }
        // The reply goes out after sessions_mutex is released.
        if (found)
            send_reply(connection, req, 200, "OK");
        else
            send_reply(connection, req, 404, "Control connection not found");
    } catch (const std::exception& e) {
        log_line(std::cout, "> Error handling data message " + std::string(e.what()));
    }
}

void morvel::data_termination_handler(websocketpp::connection_hdl hdl) { on_data_close(hdl); }

// Passes the connection itself, so only the session's current data connection ends it: the backend
// is released and the session removed, and the control connection's later close finds nothing left
// to end.
void morvel::on_data_close(websocketpp::connection_hdl hdl) {
    auto connection = server.get_con_from_hdl(hdl);
    log_line(std::cout, connection->channel + ": disconnecting data socket");
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        end_session(connection->channel, connection);
    }
    log_line(std::cout, connection->channel + ": disconnected data socket");
}

}  // namespace zul
