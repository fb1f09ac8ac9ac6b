#include "plugins/rtsp/rtsp.hpp"

#include <cstring>
#include <iostream>

#include "core/log.hpp"
#include "core/session.hpp"
#include "core/text.hpp"

namespace zul::backends {


rtsp::~rtsp() {
    log_line(std::cout, "disconnecting rtsp remote");
    try {
        disconnect();
    } catch (const std::exception& e) {
        log_line(std::cout, e.what());
    }
}

std::shared_ptr<rtsp> rtsp::self() { return std::static_pointer_cast<rtsp>(shared_from_this()); }

void rtsp::send_request(std::shared_ptr<request> req) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending.push_back(req);
    auto payload = std::make_shared<const std::string>(req->body);
    log_line(std::cout, *payload);
    write_queue.push_back({payload, req, 0});
    if (!writing) {
        writing = true;
        start_write();
    }
}

void rtsp::start_write() {
    outgoing& next = write_queue.front();
    auto keep = self();
    std::lock_guard<std::mutex> lock(socket_mutex);
    socket->async_write_some(
        asio::buffer(next.payload->data() + next.written, next.payload->size() - next.written),
        [keep, payload = next.payload](const std::error_code& ec, std::size_t n) { keep->handle_write(ec, n); });
}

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
    if (done && !reading.exchange(true) && !loop_started.exchange(true))
        read_more();
}

void rtsp::read_more() {
    // Room for the next read: move what is left to the front first.
    if (head != 0 && (head == tail || receive_buffer.size() - tail < read_chunk)) {
        std::memmove(receive_buffer.data(), receive_buffer.data() + head, tail - head);
        tail -= head;
        head = 0;
    }
    if (receive_buffer.size() - tail < read_chunk)
        receive_buffer.resize(tail + read_chunk);
    auto keep = self();
    auto done = [keep](const std::error_code& ec, std::size_t n) { keep->handle_read(ec, n); };
    auto s = session.lock();
    auto strand = s ? s->data_strand() : nullptr;
    auto room = asio::buffer(receive_buffer.data() + tail, receive_buffer.size() - tail);
    std::lock_guard<std::mutex> lock(socket_mutex);
    // On the data connection's strand, the frames' send continues on this
    // thread instead of being handed to another one.
    if (strand)
        socket->async_read_some(room, strand->wrap(done));
    else
        socket->async_read_some(room, done);
}

void rtsp::handle_read(const std::error_code& ec, std::size_t transferred) {
    if (ec) {
        fail_read(ec);
        return;
    }
    tail += transferred;
    if (waiting_for == step::body)
        body_read += transferred;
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
    switch (waiting_for) {
    case step::message_start: {
        log_line(std::cout, "read headers: " + ec.message());
        std::lock_guard<std::mutex> lock(pending_mutex);
        pending.clear();
        break;
    }
    case step::frame:
        log_line(std::cout, "read rtp: " + ec.message());
        break;
    case step::header_block:
        log_line(std::cout, "read rtsp: " + ec.message());
        close_session_quietly(1011, "Remote read error");
        break;
    case step::body:
        log_line(std::cout, "read rtsp data: " + ec.message() + " (" + std::to_string(body_read) + " of " +
                                std::to_string(body_length) + ")");
        close_session_quietly(1011, "Remote read error");
        break;
    }
    answering.reset();
}

void rtsp::process() {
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
    for (;;) {
        switch (waiting_for) {
        case step::message_start: {
            if (buffered() < 4)
                return true;
            const auto* start = reinterpret_cast<const unsigned char*>(data());
            if (start[0] == '$') {
                frame_size = 4 + (static_cast<std::size_t>(start[2]) << 8 | start[3]);
                waiting_for = step::frame;
            } else if (std::memcmp(start, "RTSP", 4) == 0) {
                std::lock_guard<std::mutex> lock(pending_mutex);
                if (pending.empty())
                    return false;  // an answer nobody asked for: the loop ends
                answering = pending.front();
                pending.pop_front();
                waiting_for = step::header_block;
            } else {
                return false;  // not a message we know: the loop ends, the bytes stay
            }
            break;
        }
        case step::frame: {
            if (buffered() < frame_size)
                return true;
            if (batch.empty())
                batch.reserve(buffered(), frame_size);
            batch.add(data(), frame_size);
            consume(frame_size);
            waiting_for = step::message_start;
            break;
        }
        case step::header_block: {
            static const char end_of_headers[] = "\r\n\r\n";
            const char* begin = data();
            const char* found = std::search(begin, begin + buffered(), end_of_headers, end_of_headers + 4);
            if (found == begin + buffered()) {
                if (buffered() > max_header_block) {
                    log_line(std::cout, "read rtsp: header block larger than " + std::to_string(max_header_block) +
                                            " bytes");
                    return stop_reading();
                }
                return true;
            }
            std::size_t size = static_cast<std::size_t>(found - begin) + 4;
            header_block.assign(begin, size);
            auto headers = parse_headers(header_block);
            auto length = headers.find("content-length");
            if (length == headers.end()) {
                consume(size);
                waiting_for = step::message_start;
                answer(std::move(answering), std::move(header_block));
                break;
            }
            if (!read_unsigned32(length->second, body_length))
                return stop_reading();
            if (body_length > max_content_length) {
                log_line(std::cout, "read rtsp: content-length " + std::to_string(body_length) + " larger than " +
                                        std::to_string(max_content_length) + " bytes");
                return stop_reading();
            }
            consume(size);
            body_read = 0;
            waiting_for = step::body;
            break;
        }
        case step::body: {
            if (buffered() < body_length)
                return true;
            header_block.append(data(), body_length);
            consume(body_length);
            waiting_for = step::message_start;
            answer(std::move(answering), std::move(header_block));
            break;
        }
        }
    }
}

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
    connected = false;
    close_socket();
    reading = false;
    log_line(std::cout, "disconnected rtsp");
}

std::unordered_map<std::string, std::string> rtsp::parse_headers(const std::string& text) {
    std::unordered_map<std::string, std::string> headers;
    std::size_t start = text.find('\n');
    while (start != std::string::npos) {
        ++start;
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.empty() || line == "\r")
            break;
        std::size_t colon = line.find(':');
        std::string name = colon == std::string::npos ? line : line.substr(0, colon);
        std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
        headers.emplace(trim(to_lower(name)), trim(to_lower(value)));
        start = end;
    }
    return headers;
}

}  // namespace zul::backends
