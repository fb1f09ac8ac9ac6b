// The parts of the backend that every plug-in carries.
#include "core/backend.hpp"

#include <iostream>

#include "core/log.hpp"
#include "core/session.hpp"

namespace zul {

backend::~backend() {
    connected = false;
    try {
        close_socket();
    } catch (...) {
        // A destructor reports nothing: the socket goes with the object.
    }
    log_line(std::cout, get_session_id() + ": backend destroyed");
}

void backend::disconnect() {
    connected = false;
    close_socket();
}

void backend::close_socket() {
    std::lock_guard<std::mutex> lock(socket_mutex);
    if (!socket)
        return;
    std::error_code ec;
    socket->close(ec);
    if (ec)
        throw std::system_error(ec, "close");
}

void backend::send_response(std::shared_ptr<response> res) {
    if (auto s = session.lock())
        s->send_response(std::move(res));
}

std::string backend::get_session_id() {
    auto s = session.lock();
    return s ? s->get_id() : std::string();
}

}  // namespace zul
