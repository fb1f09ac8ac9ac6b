// One player stream: its control and data connections and its backend.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio.hpp>

#include "core/custom_config.hpp"
#include "core/request.hpp"
#include "core/response.hpp"

namespace zul {

class backend;
class ip_filter;

// Interleaved frames read from the camera at once, each framed as one binary
// WebSocket message, in one buffer: the data connection sends them as one
// write instead of one send (lock, allocation, copy and wakeup) per frame.
class data_batch {
public:
    // Room for `bytes` of payload in frames of about `typical_frame` bytes.
    void reserve(std::size_t bytes, std::size_t typical_frame);
    void add(const char* payload, std::size_t size);
    bool empty() const { return count == 0; }

private:
    friend class session;
    message_ptr message;
    std::size_t count = 0;
};

class session : public std::enable_shared_from_this<session> {
public:
    // Unsent bytes of the data connection above which frames are dropped
    // rather than queued: a slow player must not grow the proxy's memory.
    static constexpr std::size_t max_data_backlog = 8 * 1024 * 1024;

    session(const std::string& id, connection_ptr control, std::shared_ptr<asio::io_service> loop,
            std::shared_ptr<const ip_filter> acl = nullptr);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    std::string get_id() const { return id; }
    // Attaches connection as the data connection. The one it replaces is left
    // open: it may still carry another session's stream.
    void set_data_connection(connection_ptr connection);
    void reset_data_connection();
    // Whether the end of connection ends this session: it is still the data
    // connection, or the session has none. A replaced one ends nothing.
    bool ends_with_data_connection(const connection_ptr& connection);
    void close(std::uint16_t code, const std::string& reason);
    void release_backend();
    void init_backend(const std::string& protocol, std::shared_ptr<request> req);
    void send_response(std::shared_ptr<response> res);
    void forward_to_backend(std::shared_ptr<request> req);
    // One binary message on the data connection; dropped when there is none.
    void send_data(const std::string& payload);
    void send_data(const char* payload, std::size_t size);
    // The batch's messages, in order; the batch is left empty.
    void send_data(data_batch& batch);
    // The strand of the data connection; empty when there is none. A camera
    // read completed on it hands its frames over without waking a thread.
    std::shared_ptr<asio::io_service::strand> data_strand();

    // The access list that the remote address is checked against; empty: none.
    std::shared_ptr<const ip_filter> get_acl() const { return acl; }

private:
    const std::string id;
    const connection_ptr control;
    connection_ptr data;
    // The data connection frames its messages as data_batch does.
    bool data_takes_batches = false;
    std::mutex data_mutex;
    std::shared_ptr<zul::backend> backend;
    std::shared_ptr<asio::io_service> io_service;
    const std::shared_ptr<const ip_filter> acl;
    // Frames dropped since the data connection's backlog went over the bound.
    std::uint64_t dropped_frames = 0;
};

}  // namespace zul
