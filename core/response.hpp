// A reply to one ZUL request, and the builder that every reply goes through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/protocol.hpp"
#include "core/request.hpp"

namespace zul {

// The fields are public and are set directly by reply or by callers; to_string reads request->seq,
// so request must hold a request before the response is written.
struct response {
    std::shared_ptr<zul::request> request;
    std::uint32_t code;
    std::string version;
    std::string reason;
    std::unordered_map<std::string, std::string> headers;
    std::string body;

    response(std::shared_ptr<zul::request> req, const std::string& version = protocol_version,
             std::uint32_t code = 200, const std::string& reason = "OK");

    std::string to_string() const;
};

std::shared_ptr<response> make_response(std::shared_ptr<request> req);

// Wraps one response created with the defaults (200 OK, protocol_version); set_status returns the
// builder so that calls can be chained, and get hands out that same shared response.
class reply {
public:
    explicit reply(std::shared_ptr<request> req);

    reply& set_status(std::uint16_t code, const std::string& reason);
    std::shared_ptr<response> get() const { return held; }

private:
    std::shared_ptr<response> held;
};

}  // namespace zul
