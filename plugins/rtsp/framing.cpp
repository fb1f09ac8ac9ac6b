#include "plugins/rtsp/framing.hpp"

#include <algorithm>
#include <cstring>

#include "core/protocol.hpp"
#include "core/text.hpp"

namespace zul::backends {

rtsp_framing::room rtsp_framing::prepare() {
    // Move what is left to the front first, so the buffer does not creep.
    if (head != 0 && (head == tail || buffer.size() - tail < read_chunk)) {
        std::memmove(buffer.data(), buffer.data() + head, tail - head);
        tail -= head;
        head = 0;
    }
    if (buffer.size() - tail < read_chunk)
        buffer.resize(tail + read_chunk);
    return {buffer.data() + tail, buffer.size() - tail};
}

void rtsp_framing::commit(std::size_t n) {
    tail += n;
    if (waiting == step::body)
        read_of_body += n;
}

rtsp_framing::outcome rtsp_framing::deliver(receiver& to) {
    for (;;) {
        switch (waiting) {
        case step::message_start: {
            if (buffered() < 4)
                return outcome::need_more;
            const auto* start = reinterpret_cast<const unsigned char*>(data());
            if (start[0] == '$') {
                frame_size = 4 + (static_cast<std::size_t>(start[2]) << 8 | start[3]);
                waiting = step::frame;
            } else if (std::memcmp(start, "RTSP", 4) == 0) {
                if (!to.response_starts())
                    return outcome::unsolicited_response;
                scanned = 0;
                waiting = step::header_block;
            } else {
                return outcome::unknown_start;
            }
            break;
        }
        case step::frame: {
            if (buffered() < frame_size)
                return outcome::need_more;
            to.frame(data(), frame_size, buffered());
            consume(frame_size);
            waiting = step::message_start;
            break;
        }
        case step::header_block: {
            static const char end_of_headers[] = "\r\n\r\n";
            // Bytes already searched are not searched again: a camera that
            // sends its header block a byte at a time costs no more than one
            // that sends it whole.
            const char* begin = data();
            const char* from = begin + (scanned > 3 ? scanned - 3 : 0);
            const char* found = std::search(from, begin + buffered(), end_of_headers, end_of_headers + 4);
            scanned = buffered();
            // The bound holds however the stream was cut: a block found
            // whole in one read is measured as one found piece by piece.
            if (found == begin + buffered())
                return buffered() > max_header_block ? outcome::header_block_too_large : outcome::need_more;
            std::size_t size = static_cast<std::size_t>(found - begin) + 4;
            if (size > max_header_block)
                return outcome::header_block_too_large;
            message.assign(begin, size);
            auto headers = parse_headers(message);
            auto announced = headers.find("content-length");
            if (announced == headers.end()) {
                consume(size);
                waiting = step::message_start;
                to.response(std::move(message));
                break;
            }
            if (!read_unsigned32(announced->second, length))
                return outcome::bad_content_length;
            if (length > max_content_length)
                return outcome::content_too_large;
            consume(size);
            // Counts what the body's read takes from the socket from here
            // on, not what the buffer already holds (the log reports it).
            read_of_body = 0;
            waiting = step::body;
            break;
        }
        case step::body: {
            if (buffered() < length)
                return outcome::need_more;
            message.append(data(), length);
            consume(length);
            waiting = step::message_start;
            to.response(std::move(message));
            break;
        }
        }
    }
}

std::unordered_map<std::string, std::string> rtsp_framing::parse_headers(const std::string& text) {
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
