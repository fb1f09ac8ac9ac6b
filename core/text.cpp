/*
 * Byte-level helpers for trimming ASCII white space and reading decimal numbers, with no locale
 * involved.
 */
#include "core/text.hpp"

namespace zul {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && is_space(text[first]))
        ++first;
    // Stops at first, so an all-blank text gives the empty string.
    while (last > first && is_space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

bool read_sign_and_digits(const std::string& text, std::size_t pos, std::uint64_t limit, bool& negative,
                          std::uint64_t& magnitude) {
    negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    magnitude = 0;
    std::size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        // With the limits used here (at most 2^32 - 1), magnitude is below 2^32 before each step,
        // so magnitude * 10 + 9 fits in 64 bits before this check runs.
        if (magnitude > limit)
            return false;
    }
    return digits != 0;
}

bool read_unsigned32(const std::string& text, std::uint32_t& out) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    std::uint64_t value = 0;
    if (!read_sign_and_digits(text, i, 0xFFFFFFFFull, negative, value))
        return false;
    // A minus wraps modulo 2^32: "-1" gives 4294967295, and "-0" gives 0 because the mask drops
    // the carry.
    out = static_cast<std::uint32_t>(negative ? (0x100000000ull - value) & 0xFFFFFFFFull : value);
    return true;
}

}  // namespace zul
