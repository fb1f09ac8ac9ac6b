/*
 * Runs the RTSP backend's camera connection. Requests are queued and written one at a time. After
 * a write completes, a single read loop starts: it feeds the socket's bytes to rtsp_framing and
 * takes its callbacks. Interleaved frames are gathered into a batch that goes to the session after
 * each read. Each response goes to the oldest pending request. pending_mutex guards pending,
 * write_queue and writing, and socket_mutex is held around each call on the socket.
 */
#include "plugins/rtsp/rtsp.hpp"

#include <iostream>

#include "core/log.hpp"
#include "core/session.hpp"

namespace zul::backends {


// Exceptions are caught here because none may leave a destructor.
rtsp::~rtsp() {
    log_line(std::cout, "disconnecting rtsp remote");
    try {
        disconnect();
    } catch (const std::exception& e) {
        log_line(std::cout, e.what());
    }
}

std::shared_ptr<rtsp> rtsp::self() { return std::static_pointer_cast<rtsp>(shared_from_this()); }

// The request enters pending before its bytes are queued, so responses are matched to requests in
// send order. writing keeps one write in flight at most.
void rtsp::send_request(std::shared_ptr<request> req) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending.push_back(req);
    // The body is copied into a shared string, so the bytes outlive the request for as long as a
    // write needs them.
    auto payload = std::make_shared<const std::string>(req->body);
    log_line(std::cout, *payload);
    write_queue.push_back({payload, req, 0});
    if (!writing) {
        writing = true;
        start_write();
    }
}

// Expects a non-empty write_queue and pending_mutex held by the caller, as at each call site. The
// handler captures payload, so the string outlives a clear of the queue.
void rtsp::start_write() {
    outgoing& next = write_queue.front();
    auto keep = self();
    std::lock_guard<std::mutex> lock(socket_mutex);
    socket->async_write_some(
        asio::buffer(next.payload->data() + next.written, next.payload->size() - next.written),
        [keep, payload = next.payload](const std::error_code& ec, std::size_t n) { keep->handle_write(ec, n); });
}

// A write may take only part of the payload. For 100 bytes with 60 transferred, the next write
// starts at offset 60 for 40 bytes.
void rtsp::handle_write(const std::error_code& ec, std::size_t transferred) {
    if (ec) {
        log_line(std::cout, "rtsp send: " + ec.message());
        {
            // The requests stay in pending; their bytes will never go out.
            std::lock_guard<std::mutex> lock(pending_mutex);
            write_queue.clear();
            writing = false;
        }
        close_session_quietly(1011, "Remote write error");
        return;
    }
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        outgoing& current = write_queue.front();
        current.written += transferred;
        if (current.written < current.payload->size()) {
            start_write();
            return;
        }
        done = true;
        write_queue.pop_front();
        if (write_queue.empty())
            writing = false;
        else
            start_write();
    }
    // Only a finished write that finds both flags false starts the read loop, so no response is
    // read before a request went out. Later writes leave the running loop alone.
    if (done && !reading.exchange(true) && !loop_started.exchange(true))
        read_more();
}

void rtsp::read_more() {
    auto keep = self();
    auto done = [keep](const std::error_code& ec, std::size_t n) { keep->handle_read(ec, n); };
    auto s = session.lock();
    auto strand = s ? s->data_strand() : nullptr;
    // One read is in flight at a time, so the room stays valid until its handler commits it.
    auto room = stream.prepare();
    auto buffer = asio::buffer(room.data, room.size);
    std::lock_guard<std::mutex> lock(socket_mutex);
    // On the data connection's strand, the frames' send continues on this
    // thread instead of being handed to another one.
    if (strand)
        socket->async_read_some(buffer, strand->wrap(done));
    else
        socket->async_read_some(buffer, done);
}

void rtsp::handle_read(const std::error_code& ec, std::size_t transferred) {
    if (ec) {
        fail_read(ec);
        return;
    }
    // commit must come before process so that deliver sees the new bytes.
    stream.commit(transferred);
    process();
}

void rtsp::fail_read(const std::error_code& ec) {
    // The loop ends for good, most often because the camera hung up: the
    // socket is of no more use, and its descriptor goes now, not with the
    // session. A later WRAP then finds no open connection.
    try {
        close_socket();
    } catch (const std::exception& e) {
        log_line(std::cout, e.what());
    }
    // Between messages, no response will come, so pending is cleared. Within a frame, the loss is
    // logged and the session stays open. A cut-off response closes the session with 1011.
    switch (stream.waiting_for()) {
    case rtsp_framing::step::message_start: {
        log_line(std::cout, "read headers: " + ec.message());
        std::lock_guard<std::mutex> lock(pending_mutex);
        pending.clear();
        break;
    }
    case rtsp_framing::step::frame:
        log_line(std::cout, "read rtp: " + ec.message());
        break;
    case rtsp_framing::step::header_block:
        log_line(std::cout, "read rtsp: " + ec.message());
        close_session_quietly(1011, "Remote read error");
        break;
    case rtsp_framing::step::body:
        log_line(std::cout, "read rtsp data: " + ec.message() + " (" + std::to_string(stream.body_read()) +
                                " of " + std::to_string(stream.body_length()) + ")");
        close_session_quietly(1011, "Remote read error");
        break;
    }
    // The request being answered when the read failed is dropped.
    answering.reset();
}

void rtsp::process() {
    // deliver returns false when the loop must end, and no further read is started then.
    bool more = deliver();
    // Sent before the next read can complete on another thread.
    flush_frames();
    if (more)
        read_more();
}

void rtsp::flush_frames() {
    if (batch.empty())
        return;
    if (auto s = session.lock())
        s->send_data(batch);
    else
        batch = data_batch();
}

bool rtsp::deliver() {
    // An outcome other than need_more leaves the framing unable to go on, so none of those cases
    // reads again.
    switch (stream.deliver(*this)) {
    case rtsp_framing::outcome::need_more:
        return true;
    case rtsp_framing::outcome::unknown_start:
    case rtsp_framing::outcome::unsolicited_response:
        // The loop ends without a word; the bytes stay.
        return false;
    case rtsp_framing::outcome::header_block_too_large:
        log_line(std::cout, "read rtsp: header block larger than " + std::to_string(rtsp_framing::max_header_block) +
                                " bytes");
        return stop_reading();
    case rtsp_framing::outcome::bad_content_length:
        return stop_reading();
    case rtsp_framing::outcome::content_too_large:
        log_line(std::cout, "read rtsp: content-length " + std::to_string(stream.body_length()) + " larger than " +
                                std::to_string(rtsp_framing::max_content_length) + " bytes");
        return stop_reading();
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// rtsp_framing calls this at each "RTSP" start. Returning false makes it stop with
// unsolicited_response.
bool rtsp::response_starts() {
    std::lock_guard<std::mutex> lock(pending_mutex);
    if (pending.empty())
        return false;
    answering = pending.front();
    pending.pop_front();
    return true;
}

void rtsp::frame(const char* data, std::size_t size, std::size_t buffered) {
    if (batch.empty())
        batch.reserve(buffered, size);
    batch.add(data, size);
}

// answering is moved out, so it is empty after each response.
void rtsp::response(std::string message) { answer(std::move(answering), std::move(message)); }

// Frames read before the failure still reach the session. Returning false ends the read loop.
bool rtsp::stop_reading() {
    flush_frames();
    close_session_quietly(1011, "Remote read error");
    answering.reset();
    return false;
}

void rtsp::answer(std::shared_ptr<request> req, std::string body) {
    // The frames read before the answer go first.
    flush_frames();
    reply answer(std::move(req));
    answer.get()->body = std::move(body);
    send_response(answer.get());
}

// Does nothing once the session is gone, and logs a failed close instead of throwing.
void rtsp::close_session_quietly(std::uint16_t code, const std::string& reason) {
    auto s = session.lock();
    if (!s)
        return;
    try {
        s->close(code, reason);
    } catch (const std::exception& e) {
        // The connection left the open state on another thread meanwhile.
        log_line(std::cout, "> Error closing connection " + std::string(e.what()));
    }
}

void rtsp::disconnect() {
    log_line(std::cout, "disconnecting rtsp");
    // reading goes back to false, but loop_started does not.
    connected = false;
    close_socket();
    reading = false;
    log_line(std::cout, "disconnected rtsp");
}

}  // namespace zul::backends
