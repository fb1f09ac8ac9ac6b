/*
 * Builds responses and writes them out as ZUL text: the status line, a seq header copied from the
 * answered request, the other headers, a blank line and the body, each line ended by CR LF.
 */
#include "core/response.hpp"

namespace zul {

response::response(std::shared_ptr<zul::request> req, const std::string& version, std::uint32_t code,
                   const std::string& reason)
    : request(std::move(req)), code(code), version(version), reason(reason) {}

std::string response::to_string() const {
    std::string out;
    out.reserve(64 + body.size());
    out += "ZUL/";
    out += version;
    out += ' ';
    out += std::to_string(code);
    out += ' ';
    out += reason;
    // The seq always comes right after the status line, echoed from the request; the other headers
    // follow in the map's unspecified order.
    out += "\r\nseq: ";
    out += std::to_string(request->seq);
    out += "\r\n";
    for (const auto& header : headers) {
        out += header.first;
        out += ": ";
        out += header.second;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

std::shared_ptr<response> make_response(std::shared_ptr<request> req) {
    return std::make_shared<response>(std::move(req));
}

reply::reply(std::shared_ptr<request> req) : held(make_response(std::move(req))) {}

reply& reply::set_status(std::uint16_t code, const std::string& reason) {
    held->code = code;
    held->reason = reason;
    return *this;
}

}  // namespace zul
