// The session's operations that the program and every plug-in carry.
#include <algorithm>
#include <iostream>

#include "core/log.hpp"
#include "core/session.hpp"

#if defined(__SANITIZE_THREAD__)
#define ZUL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUL_TSAN 1
#endif
#endif

#ifdef ZUL_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace zul {
namespace {

// WebSocket++ reads its count of queued bytes without the lock under which
// its writers change it, and offers no locked way to read it. A stale count
// only moves the frame at which dropping starts or ends, and an aligned
// size_t load is never torn, so the race is accepted here and kept out of
// the thread sanitizer's reports.
std::size_t unsent_bytes(const connection_ptr& connection) {
#ifdef ZUL_TSAN
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    std::size_t amount = connection->get_buffered_amount();
#ifdef ZUL_TSAN
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    return amount;
}

// Closes connection with code and reason if it is still open, on its own
// strand when called from elsewhere; safe from any thread.
void close_connection(const connection_ptr& connection, std::uint16_t code, const std::string& reason) {
    if (!connection || connection->get_state() != websocketpp::session::state::open)
        return;
    // From another thread the close goes to the connection's strand: begun
    // there while the player's own close frame is being read, the library
    // takes that frame for the answer to ours and drops the socket before
    // ours is written, and the player sees the connection cut (1006).
    auto strand = connection->get_strand();
    if (!strand || strand->running_in_this_thread()) {
        connection->close(code, reason);
        return;
    }
    strand->post([connection, code, reason] {
        std::error_code ignored;  // closed meanwhile: nothing left to do
        if (connection->get_state() == websocketpp::session::state::open)
            connection->close(code, reason, ignored);
    });
}

}  // namespace

void session::close(std::uint16_t code, const std::string& reason) {
    connection_ptr data_connection;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        data_connection = data;
    }
    for (const auto& connection : {control, data_connection})
        close_connection(connection, code, reason);
}

void session::send_response(std::shared_ptr<response> res) {
    // A text message must be UTF-8: a camera's answer that is not (a Latin-1
    // SDP, say) goes out whole as a binary message instead of being lost.
    // A refused send (the connection is closing) drops the response.
    std::string text = res->to_string();
    auto opcode = websocketpp::utf8_validator::validate(text) ? websocketpp::frame::opcode::text
                                                              : websocketpp::frame::opcode::binary;
    control->send(text, opcode);
}

void data_batch::reserve(std::size_t bytes, std::size_t typical_frame) {
    if (!message)
        message = std::make_shared<custom_config::message_type>(nullptr, websocketpp::frame::opcode::binary, 0);
    // A header of at most 10 bytes per frame.
    std::string& buffer = message->get_raw_payload();
    buffer.reserve(buffer.size() + bytes + (bytes / std::max<std::size_t>(typical_frame, 1) + 1) * 10);
}

void data_batch::add(const char* payload, std::size_t size) {
    if (!message)
        reserve(size, size);
    namespace frame = websocketpp::frame;
    // A server's frame: final, unmasked, no extension bits.
    std::string header = frame::prepare_header(frame::basic_header(frame::opcode::binary, size, true, false),
                                               frame::extended_header(size));
    std::string& buffer = message->get_raw_payload();
    buffer.append(header);
    buffer.append(payload, size);
    ++count;
}

void session::send_data(const std::string& payload) { send_data(payload.data(), payload.size()); }

void session::send_data(const char* payload, std::size_t size) {
    data_batch batch;
    batch.add(payload, size);
    send_data(batch);
}

std::shared_ptr<asio::io_service::strand> session::data_strand() {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (!data)
        return nullptr;
    return data->get_strand();
}

void session::send_data(data_batch& batch) {
    if (batch.empty())
        return;
    message_ptr message = std::move(batch.message);
    std::size_t frames = batch.count;
    batch.count = 0;
    std::lock_guard<std::mutex> lock(data_mutex);
    if (!data || !data_takes_batches)
        return;
    if (unsent_bytes(data) > max_data_backlog) {
        if (dropped_frames == 0)
            log_line(std::cout, id + ": data connection is behind, dropping frames");
        dropped_frames += frames;
        return;
    }
    if (dropped_frames != 0) {
        log_line(std::cout, id + ": data connection caught up, " + std::to_string(dropped_frames) +
                                " frames dropped");
        dropped_frames = 0;
    }
    // Already framed: the library writes the bytes as they are.
    message->set_prepared(true);
    data->send(message);
}

}  // namespace zul
