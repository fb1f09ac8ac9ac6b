// The backend of the protocol "rtsp": writes the player's RTSP requests to
// the camera and cuts the camera's byte stream into RTSP responses, answered
// on the control connection, and interleaved frames, sent on the data one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/backend.hpp"
#include "core/session.hpp"

namespace zul::backends {

class rtsp : public backend {
public:
    // A camera must not be able to exhaust the proxy's memory.
    static constexpr std::size_t max_header_block = 64 * 1024;
    static constexpr std::uint32_t max_content_length = 32000000;
    static constexpr std::size_t read_chunk = 64 * 1024;

    rtsp() = default;
    ~rtsp() override;

    void send_request(std::shared_ptr<request> req) override;
    std::string protocol_name() override { return "rtsp"; }
    void disconnect() override;

    static std::unordered_map<std::string, std::string> parse_headers(const std::string& text);

private:
    // What the read loop waits for.
    enum class step { message_start, frame, header_block, body };

    struct outgoing {
        std::shared_ptr<const std::string> payload;
        std::shared_ptr<request> req;
        std::size_t written = 0;
    };

    std::shared_ptr<rtsp> self();
    // Starts the write at the front of the queue; pending_mutex is held.
    void start_write();
    void handle_write(const std::error_code& ec, std::size_t transferred);
    void read_more();
    void handle_read(const std::error_code& ec, std::size_t transferred);
    // Delivers every message that the buffer holds whole, then reads on
    // unless the loop ends.
    void process();
    // Delivers what the buffer holds whole; true: read on.
    bool deliver();
    // Hands the frames gathered so far to the data connection.
    void flush_frames();
    // A camera stream that cannot be read on: what came before goes out,
    // the session closes, the loop ends (returns false).
    bool stop_reading();
    void fail_read(const std::error_code& ec);
    void answer(std::shared_ptr<request> req, std::string body);
    void close_session_quietly(std::uint16_t code, const std::string& reason);

    std::size_t buffered() const { return tail - head; }
    const char* data() const { return receive_buffer.data() + head; }
    void consume(std::size_t n) { head += n; }

    // Bytes read from the camera and not yet consumed: [head, tail).
    std::vector<char> receive_buffer;
    std::size_t head = 0;
    std::size_t tail = 0;
    std::deque<std::shared_ptr<request>> pending;
    std::mutex pending_mutex;
    std::atomic<bool> reading{false};
    // One read loop per backend, also when a write completes after disconnect.
    std::atomic<bool> loop_started{false};

    // Writes go out one at a time, in the order of pending.
    std::deque<outgoing> write_queue;
    bool writing = false;

    // The read loop's state; touched by the read loop alone.
    step waiting_for = step::message_start;
    std::size_t frame_size = 0;
    std::shared_ptr<request> answering;
    std::string header_block;
    std::uint32_t body_length = 0;
    std::size_t body_read = 0;
    // Frames delivered but not yet handed to the session.
    data_batch batch;
};

}  // namespace zul::backends
