// What the players say and read: the proxy's address as a URI, the RTSP
// request for the fake camera, and ZUL replies taken apart.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "players.hpp"

namespace bench {

inline std::string uri_of(const player_options& o) {
    std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    return "ws://" + host + ":" + std::to_string(o.port) + "/";
}

inline std::string rtsp_request(const player_options& o, std::uint32_t index) {
    std::string host = o.camera_host.find(':') != std::string::npos ? "[" + o.camera_host + "]" : o.camera_host;
    return "PLAY rtsp://" + host + ":" + std::to_string(o.camera_port) + "/s" + std::to_string(index) +
           " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
}

// A session's three requests: INIT (seq 1) on "control", JOIN (seq 2) on
// "data", and WRAP (seq 3) with the RTSP PLAY of stream index.
inline std::string init_request(const player_options& o) {
    // The host header carries camera_host without brackets, even for IPv6, since the backend fails
    // a bracketed host as one it does not know.
    return "ZUL/1.1 INIT\r\nseq: 1\r\nproto: rtsp\r\nhost: " + o.camera_host +
           "\r\nport: " + std::to_string(o.camera_port) + "\r\n\r\n";
}

inline std::string join_request(const std::string& channel) {
    return "ZUL/1.1 JOIN\r\nseq: 2\r\nchannel: " + channel + "\r\n\r\n";
}

inline std::string wrap_request(const player_options& o, std::uint32_t index) {
    return "ZUL/1.1 WRAP\r\nseq: 3\r\n\r\n" + rtsp_request(o, index);
}

// A shorter answer, the empty one included, compares unequal and counts as not OK.
inline bool is_rtsp_ok(const std::string& answer) { return answer.compare(0, 12, "RTSP/1.0 200") == 0; }

inline std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

struct zul_reply {
    int code = 0;
    long seq = -1;
    std::string status;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Splits at the first empty line; with none, the whole text is the head and body is empty. code is
// the number after the status line's first space ("ZUL/1.1 200 OK" gives 200), or 0 when there is
// no space or no number.
inline zul_reply parse_reply(const std::string& text) {
    zul_reply r;
    std::size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    r.body = end == std::string::npos ? "" : text.substr(end + 4);
    r.status = first_line(head);
    std::size_t space = r.status.find(' ');
    if (space != std::string::npos)
        r.code = std::atoi(r.status.c_str() + space + 1);
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        at += 2;
        std::size_t next = head.find("\r\n", at);
        std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            // Only leading blanks are trimmed; trailing ones stay in the value, and a value of
            // blanks alone becomes empty.
            value.erase(0, value.find_first_not_of(" \t"));
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Names are lowercased, lines without a colon are skipped, and emplace keeps the first
            // of duplicate headers.
            r.headers.emplace(name, value);
        }
        at = next;
    }
    auto seq = r.headers.find("seq");
    if (seq != r.headers.end())
        r.seq = std::atol(seq->second.c_str());
    return r;
}

}  // namespace bench
