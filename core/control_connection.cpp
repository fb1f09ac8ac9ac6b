// The "control" connection: INIT, WRAP and the end of the session.
#include <iostream>

#include "core/log.hpp"
#include "core/morvel.hpp"

namespace zul {

// The handlers capture this, so the morvel has to outlive every control connection it sets up.
void morvel::setup_control_connection(websocketpp::connection_hdl hdl) {
    auto connection = server.get_con_from_hdl(hdl);
    connection->set_termination_handler([this](websocketpp::connection_hdl h) { control_termination_handler(h); });
    connection->set_message_handler(
        [this](websocketpp::connection_hdl h, message_ptr message) { control_message_handler(h, message); });
}

// A payload that does not parse closes the connection with 1007; commands other than INIT and WRAP
// get no reply at all.
void morvel::control_message_handler(websocketpp::connection_hdl hdl, message_ptr message) {
    try {
        auto connection = server.get_con_from_hdl(hdl);
        auto req = request::parse(message->get_payload());
        if (!req) {
            connection->close(1007, "Bad handshake");
            return;
        }
        if (req->command == command_init)
            handle_init(connection, req);
        else if (req->command == command_wrap)
            handle_wrap(connection, req);
    } catch (const std::exception& e) {
        // Nothing that fails here may end an event-loop thread.
        log_line(std::cout, "> Error handling control message " + std::string(e.what()));
    }
}

namespace {

// A refused or failed INIT: the error's text goes to standard error and is
// the reason of the 1008 close.
void refuse_init(const connection_ptr& connection, const std::exception& error) {
    log_line(std::cerr, error.what());
    try {
        connection->close(1008, error.what());
    } catch (const std::exception& failed) {
        log_line(std::cout, "> Error closing connection " + std::string(failed.what()));
    }
}

}  // namespace

// Without proto nothing is made and the reply is 400. The session is built first but stored only
// once the access check and init_backend succeed; until then nothing else can find it, and a
// refusal drops it.
void morvel::handle_init(const connection_ptr& connection, std::shared_ptr<request> req) {
    if (!req->has_header("proto")) {
        send_reply(connection, req, 400, "Bad request");
        return;
    }
    std::string id;
    try {
        id = origin_host(connection) + "-" + make_session_id();
    } catch (const std::exception& e) {
        refuse_init(connection, e);
        return;
    }
    auto created = std::make_shared<session>(id, connection, io_service, acl);
    // Set before the session is stored: if this INIT is refused, a later WRAP on this connection
    // looks up this id and gets 404.
    connection->channel = id;
    log_line(std::cout, id + ": control connected");

    try {
        // A hook_error lets INIT go on; any other exception answers 500 and the session is never
        // stored.
        hooks.run_init(connection, req);
    } catch (const hook_error&) {
    } catch (...) {
        send_reply(connection, req, 500, "Init hook error");
        return;
    }

    try {
        // A "socket" header does not switch the access check off.
        if (req->has_header("host") && req->has_header("port") && acl) {
            const std::string& host = req->headers.at("host");
            if (!acl->is_allowed(host))
                throw std::runtime_error("host " + host + " is not allowed");
        }
        created->init_backend(req->headers.at("proto"), req);
        // The mutex is taken only after init_backend, so backend setup never runs under it; opened
        // records the id so that the control connection's close ends this session too.
        std::lock_guard<std::mutex> lock(sessions_mutex);
        sessions.emplace(id, created);
        connection->opened.push_back(id);
    } catch (const std::exception& e) {
        refuse_init(connection, e);
    }
}

void morvel::handle_wrap(const connection_ptr& connection, std::shared_ptr<request> req) {
    try {
        hooks.run_wrap(connection, req);
    } catch (...) {
        send_reply(connection, req, 500, "Wrap hook error");
    }
    if (req->body.empty()) {
        send_reply(connection, req, 400, "Bad request");
        return;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        auto entry = sessions.find(connection->channel);
        if (entry != sessions.end()) {
            found = true;
            // Forwarded while sessions_mutex is held, so end_session cannot remove the session
            // during the call.
            entry->second->forward_to_backend(req);
        }
    }
    // No session under this connection's channel: no INIT yet, or the last one was refused.
    if (!found)
        send_reply(connection, req, 404, "Control connection not found");
}

void morvel::control_termination_handler(websocketpp::connection_hdl hdl) {
    auto connection = server.get_con_from_hdl(hdl);
    log_line(std::cout, connection->channel + ": connection closed");
    on_control_close(hdl);
}

// Ends the sessions of every INIT on this connection, holding sessions_mutex as end_session needs;
// ids already ended are simply not found.
void morvel::on_control_close(websocketpp::connection_hdl hdl) {
    auto connection = server.get_con_from_hdl(hdl);
    std::lock_guard<std::mutex> lock(sessions_mutex);
    // Not only the newest session, which channel names: every INIT's.
    for (const auto& id : connection->opened)
        end_session(id);
    log_line(std::cout, connection->channel + ": control diconnected");
}

// Callers hold sessions_mutex. Given the data connection that closed, it ends the session only if
// that is still the session's current one, and detaches it first; with an empty pointer it ends
// the session unconditionally. Returns whether a session was ended.
bool morvel::end_session(const std::string& channel, const connection_ptr& closed_data_connection) {
    auto entry = sessions.find(channel);
    if (entry == sessions.end())
        return false;
    if (closed_data_connection) {
        // A data connection that another JOIN replaced ends nothing.
        if (!entry->second->ends_with_data_connection(closed_data_connection))
            return false;
        entry->second->reset_data_connection();
    }
    try {
        entry->second->release_backend();
    } catch (const std::exception& e) {
        // The session leaves the table all the same.
        log_line(std::cout, channel + ": " + e.what());
    }
    // Usually the last reference: the session ends here, under the mutex.
    sessions.erase(entry);
    return true;
}

}  // namespace zul
