// Cuts the camera's byte stream into interleaved frames and RTSP responses.
// It owns the bytes read and not yet consumed, and knows nothing of sockets,
// so it can be fed any chunks at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zul::backends {

class rtsp_framing {
public:
    // A camera must not be able to exhaust the proxy's memory.
    static constexpr std::size_t max_header_block = 64 * 1024;
    static constexpr std::uint32_t max_content_length = 32000000;
    static constexpr std::size_t read_chunk = 64 * 1024;

    // What the stream is in the middle of.
    enum class step { message_start, frame, header_block, body };

    // Why deliver returned.
    enum class outcome {
        need_more,              // everything whole was delivered
        unknown_start,          // neither "$" nor "RTSP"; the bytes stay
        unsolicited_response,   // an "RTSP" start that no request awaits
        header_block_too_large, // a header block, its blank line included, beyond max_header_block
        bad_content_length,     // "content-length" is not a 32-bit count
        content_too_large,      // "content-length" beyond max_content_length
    };

    struct receiver {
        // A response starts: true when a request awaits it (and is now
        // the one answered).
        virtual bool response_starts() = 0;
        // One whole frame, "$" and its 4-byte header included; buffered is
        // how much the buffer holds from the frame on.
        virtual void frame(const char* data, std::size_t size, std::size_t buffered) = 0;
        // The header block and body of the response that started last.
        virtual void response(std::string message) = 0;

    protected:
        ~receiver() = default;
    };

    // The header lines after the status line, names and values trimmed and
    // in small letters; the first of a repeated name counts.
    static std::unordered_map<std::string, std::string> parse_headers(const std::string& text);

    struct room {
        char* data;
        std::size_t size;
    };

    // Space for the next read, at least read_chunk bytes.
    room prepare();
    // n bytes were read into the room.
    void commit(std::size_t n);
    // Delivers every message the buffer holds whole, in order. After any
    // outcome but need_more the stream cannot go on.
    outcome deliver(receiver& to);

    step waiting_for() const { return waiting; }
    std::size_t buffered() const { return tail - head; }
    // Of the body being read: its announced length, and the bytes taken from
    // the socket since its header block was found.
    std::uint32_t body_length() const { return length; }
    std::size_t body_read() const { return read_of_body; }

private:
    const char* data() const { return buffer.data() + head; }
    void consume(std::size_t n) { head += n; }

    // [head, tail) holds what was read and not consumed.
    std::vector<char> buffer;
    std::size_t head = 0;
    std::size_t tail = 0;

    step waiting = step::message_start;
    std::size_t frame_size = 0;
    // Of the header block: how much has been searched for its end.
    std::size_t scanned = 0;
    std::string message;
    std::uint32_t length = 0;
    std::size_t read_of_body = 0;
};

}  // namespace zul::backends
