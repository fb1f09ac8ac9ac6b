// One parsed ZUL request; never changed once parse has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace zul {

struct request {
    // More header lines than this make a text no request: a message must
    // not cost the proxy far more memory than its own size.
    static constexpr std::size_t max_header_lines = 1000;

    std::string version;
    std::string command;
    std::uint32_t seq = 0;
    std::unordered_map<std::string, std::string> headers;
    std::string body;

    // Empty when the text is not a valid request.
    static std::shared_ptr<request> parse(const std::string& text);

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

}  // namespace zul
