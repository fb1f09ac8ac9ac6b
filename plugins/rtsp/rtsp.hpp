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

#include "core/backend.hpp"
#include "core/session.hpp"
#include "plugins/rtsp/framing.hpp"

namespace zul::backends {

class rtsp : public backend, private rtsp_framing::receiver {
public:
    rtsp() = default;
    ~rtsp() override;

    void send_request(std::shared_ptr<request> req) override;
    std::string protocol_name() override { return "rtsp"; }
    void disconnect() override;

private:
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

    // What the framing finds.
    bool response_starts() override;
    void frame(const char* data, std::size_t size, std::size_t buffered) override;
    void response(std::string message) override;

    std::deque<std::shared_ptr<request>> pending;
    std::mutex pending_mutex;
    std::atomic<bool> reading{false};
    // One read loop per backend, also when a write completes after disconnect.
    std::atomic<bool> loop_started{false};

    // Writes go out one at a time, in the order of pending.
    std::deque<outgoing> write_queue;
    bool writing = false;

    // The read loop's state; touched by the read loop alone.
    rtsp_framing stream;
    std::shared_ptr<request> answering;
    // Frames delivered but not yet handed to the session.
    data_batch batch;
};

}  // namespace zul::backends
