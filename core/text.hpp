// Small text helpers shared by the program and the plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zul {

// Blank, tab, carriage return, line feed, vertical tab, form feed.
bool is_space(char c);
std::string trim(const std::string& text);

// An optional sign, then decimal digits up to the first other character,
// from text[pos] on. False without digits or once the magnitude passes limit.
bool read_sign_and_digits(const std::string& text, std::size_t pos, std::uint64_t limit, bool& negative,
                          std::uint64_t& magnitude);

// Reads a number the way a 32-bit unsigned long conversion in base 10 does:
// leading white space, an optional sign (minus negates modulo 2^32), digits
// up to the first other character. False without digits or past 32 bits.
bool read_unsigned32(const std::string& text, std::uint32_t& out);

}  // namespace zul
