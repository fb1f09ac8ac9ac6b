#include "core/request.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/protocol.hpp"
#include "core/text.hpp"

namespace zul {
namespace {

// Next whitespace-separated word of line from pos on; empty when none is left.
std::string next_word(const std::string& line, std::size_t& pos) {
    while (pos < line.size() && is_space(line[pos]))
        ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_space(line[pos]))
        ++pos;
    return line.substr(start, pos - start);
}

// A signed 32-bit decimal number at the start of the text: optional sign,
// at least one digit, the rest ignored.
bool read_seq(const std::string& text, std::int32_t& out) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_sign_and_digits(text, 0, 2147483648ull, negative, magnitude))
        return false;
    std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value > INT32_MAX)
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

std::shared_ptr<request> request::parse(const std::string& text) {
    auto result = std::make_shared<request>();

    std::size_t line_end = text.find('\n');
    std::string first_line = text.substr(0, line_end);
    std::size_t pos = 0;
    std::string first = next_word(first_line, pos);
    if (first.compare(0, 4, "ZUL/") != 0)
        return nullptr;
    result->version = first.substr(4);
    result->command = next_word(first_line, pos);

    // Header lines up to the blank line, which must end with a line feed.
    std::size_t start = line_end;
    for (std::size_t lines = 0;; ++lines) {
        if (start == std::string::npos)
            return nullptr;
        ++start;
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return nullptr;
        std::string line = text.substr(start, end - start);
        start = end;
        if (line.empty() || line == "\r")
            break;
        if (lines == max_header_lines)
            return nullptr;
        std::size_t colon = line.find(": ");
        // A line without ": " carries no header.
        if (colon == std::string::npos)
            continue;
        std::string name = trim(to_lower(line.substr(0, colon)));
        result->headers.emplace(std::move(name), trim(line.substr(colon + 2)));
    }
    result->body = text.substr(start + 1);

    auto seq = result->headers.find("seq");
    std::int32_t value = 0;
    if (seq == result->headers.end() || !read_seq(seq->second, value))
        return nullptr;
    result->seq = static_cast<std::uint32_t>(value);
    return result;
}

}  // namespace zul
