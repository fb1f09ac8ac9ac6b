// request::parse on any bytes. A request it accepts must read back the same
// once written out again, and its reply must be writable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/request.hpp"
#include "core/response.hpp"
#include "core/text.hpp"
#include "fuzz/support.hpp"

namespace {

using fuzz::check;

// True as soon as one character passes zul::is_space; an empty string gives false, so an empty
// version or command passes the check below.
bool has_space(const std::string& text) {
    for (char c : text)
        if (zul::is_space(c))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto req = zul::request::parse(text);
    // A null result is a valid answer to arbitrary bytes; only requests that parse accepts are
    // checked further.
    if (!req)
        return 0;

    check(!has_space(req->version) && !has_space(req->command), "a word of the first line holds white space");
    check(req->headers.size() <= zul::request::max_header_lines, "more headers than lines allowed");
    check(req->has_header("seq"), "accepted without seq");
    // The size test comes first so that compare never gets a start past the end of the text; an
    // empty body matches at text.size() and passes.
    check(text.size() >= req->body.size() && text.compare(text.size() - req->body.size(), std::string::npos,
                                                          req->body) == 0,
          "the body is not the end of the text");
    for (const auto& header : req->headers) {
        check(zul::trim(header.first) == header.first && zul::trim(header.second) == header.second,
              "an untrimmed header");
        // A name holding ": " would be split at another place when written out again below, so the
        // round trip would give other headers.
        check(header.first.find(": ") == std::string::npos, "a header name holds \": \"");
        check(header.first.find('\n') == std::string::npos && header.second.find('\n') == std::string::npos,
              "a header holds a line feed");
    }

    // Written out again: one line per header, each of which is kept.
    std::string again = "ZUL/" + req->version + " " + req->command + "\r\n";
    for (const auto& header : req->headers)
        again += header.first + ": " + header.second + "\r\n";
    // The blank line ends the headers and the body follows as raw bytes, so a body holding line
    // breaks must still come back whole.
    again += "\r\n" + req->body;
    auto reread = zul::request::parse(again);
    check(reread != nullptr, "a request written out again is refused");
    // Reached only when the previous check passed, since check aborts; seq is compared too, so the
    // seq header must read back to the same number.
    check(reread->version == req->version && reread->command == req->command && reread->seq == req->seq &&
              reread->headers == req->headers && reread->body == req->body,
          "a request written out again reads differently");

    std::string reply = zul::reply(req).get()->to_string();
    // Compares the first 15 bytes, the status line up to its carriage return; a reply shorter than
    // that compares unequal and fails.
    check(reply.compare(0, 15, "ZUL/1.1 200 OK\r") == 0, "a reply that does not start with its status line");
    return 0;
}
