// Feeds a byte stream to the framing in given chunks and records what comes
// out, so that any two ways of cutting one stream can be compared.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/rtsp/framing.hpp"

namespace test {

struct framing_record : zul::backends::rtsp_framing::receiver {
    // Requests waiting for an answer; a response start takes one.
    std::size_t requests = 0;
    // "F:" + frame or "R:" + response, in order.
    std::vector<std::string> events;
    zul::backends::rtsp_framing::outcome end = zul::backends::rtsp_framing::outcome::need_more;

    bool response_starts() override {
        if (requests == 0)
            return false;
        --requests;
        return true;
    }
    void frame(const char* data, std::size_t size, std::size_t buffered) override {
        events.push_back("F:" + std::string(data, size));
    }
    void response(std::string message) override { events.push_back("R:" + message); }
};

// Feeds bytes in chunks of the sizes given, round and round (0 counts as 1),
// and stops at the first outcome that ends the stream.
inline framing_record feed(const std::string& bytes, std::size_t requests, const std::vector<std::size_t>& chunks) {
    using zul::backends::rtsp_framing;
    framing_record record;
    record.requests = requests;
    rtsp_framing framing;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        auto room = framing.prepare();
        std::size_t want = chunks.empty() ? bytes.size() : std::max<std::size_t>(1, chunks[i % chunks.size()]);
        std::size_t n = std::min({want, room.size, bytes.size() - at});
        std::memcpy(room.data, bytes.data() + at, n);
        framing.commit(n);
        at += n;
        record.end = framing.deliver(record);
        if (record.end != rtsp_framing::outcome::need_more)
            break;
    }
    return record;
}

}  // namespace test
