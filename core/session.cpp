// The session's operations that only the program carries.
#include "core/session.hpp"

#include <iostream>
#include <stdexcept>

#include "core/backend.hpp"
#include "core/log.hpp"
#include "core/registry.hpp"

namespace zul {
namespace {

// Versions 7, 8 and 13 frame messages alike; the draft-76 protocol (no
// version header) has no binary messages at all.
bool takes_batches(const connection_ptr& connection) {
    const std::string& version = connection->get_request_header("Sec-WebSocket-Version");
    return version == "13" || version == "8" || version == "7";
}

}  // namespace

session::session(const std::string& id, connection_ptr control, std::shared_ptr<asio::io_service> loop,
                 std::shared_ptr<const ip_filter> acl)
    : id(id), control(std::move(control)), io_service(std::move(loop)), acl(std::move(acl)) {}

session::~session() {
    // Nothing may escape: a connection can leave the open state, or the
    // socket be closed, on another thread at this very moment.
    try {
        close(1000, "remote closed");
    } catch (const std::exception& e) {
        log_line(std::cout, id + ": " + e.what());
    }
    try {
        release_backend();
    } catch (const std::exception& e) {
        log_line(std::cout, id + ": " + e.what());
        backend.reset();
    }
    log_line(std::cout, id + ": session destroyed");
}

void session::set_data_connection(connection_ptr connection) {
    std::lock_guard<std::mutex> lock(data_mutex);
    data = std::move(connection);
    data_takes_batches = data && takes_batches(data);
    dropped_frames = 0;
}

bool session::ends_with_data_connection(const connection_ptr& connection) {
    std::lock_guard<std::mutex> lock(data_mutex);
    return !data || data == connection;
}

void session::reset_data_connection() {
    std::lock_guard<std::mutex> lock(data_mutex);
    data.reset();
    dropped_frames = 0;
}

void session::release_backend() {
    // An owner without an object (a plug-in whose create gave none) is
    // released too: its deleter hands the nothing to the plug-in's destroy.
    if (backend.use_count() == 0)
        return;
    if (backend.get() != nullptr)
        backend->disconnect();
    // Cleared first, released after: the deleter may run right here.
    std::shared_ptr<zul::backend> released;
    released.swap(backend);
}

void session::init_backend(const std::string& protocol, std::shared_ptr<request> req) {
    backend = create_backend(protocol, shared_from_this(), io_service);
    if (!backend.get())
        throw std::runtime_error("No backend found");
    backend->attach(shared_from_this(), io_service);
    if (req->has_header("host") && req->has_header("port"))
        backend->connect(req, req->headers.at("host"), req->headers.at("port"));
}

void session::forward_to_backend(std::shared_ptr<request> req) { backend->forward(std::move(req)); }

}  // namespace zul
