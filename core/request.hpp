// One parsed ZUL request; never changed once parse has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace zul {

struct request {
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
