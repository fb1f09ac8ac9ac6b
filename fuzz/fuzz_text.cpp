// The narrow and wide text conversions and the small text helpers on any
// bytes. Valid UTF-8 must come back unchanged through wide text; anything
// else must be replaced or refused as documented, without reading past the
// input. The same bytes, taken as wide code units, go the other way.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/text.hpp"
#include "fuzz/support.hpp"
#include "platform/text.hpp"
#include "platform/utf.hpp"

namespace {

using fuzz::check;

using namespace zul::platform;

constexpr wchar_t replacement = 0xFFFD;

bool is_code_point(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// What encode_utf8 stands for: each unit that is no code point (UTF-32) or
// no part of a surrogate pair (UTF-16) replaced.
std::wstring cleaned(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            auto low = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out += text[i];
                out += text[++i];
                continue;
            }
        }
        out += is_code_point(c) ? text[i] : replacement;
    }
    return out;
}

void narrow_to_wide(const std::string& text) {
    std::wstring strict = L"unchanged";
    const bool valid = decode_utf8(text, strict);
    const std::wstring lenient = decode_utf8_lenient(text);
    check(widen(text) == lenient, "widen is not the lenient decoding");
    check(lenient.size() <= text.size(), "more wide units than bytes");
    if (valid) {
        check(lenient == strict, "the strict and the lenient decoding differ on valid text");
        check(encode_utf8(strict) == text && narrow(strict) == text, "valid UTF-8 does not round-trip");
        check(to_path(strict).string() == text && to_wide(to_path(strict)) == strict, "a path does not round-trip");
    } else {
        check(strict == L"unchanged", "a refused decoding changed its output");
        check(lenient.find(replacement) != std::wstring::npos, "invalid text decoded without a replacement");
    }
    // Whatever came in, what goes out again is valid and reads back the same.
    const std::string again = encode_utf8(lenient);
    std::wstring reread;
    check(decode_utf8(again, reread) && reread == lenient, "the lenient decoding does not round-trip");
}

void wide_to_narrow(const std::uint8_t* data, std::size_t size) {
    std::wstring wide(size / sizeof(wchar_t), L'\0');
    if (!wide.empty())
        std::memcpy(&wide[0], data, wide.size() * sizeof(wchar_t));
    const std::string utf8 = encode_utf8(wide);
    check(narrow(wide) == utf8, "narrow is not encode_utf8");
    std::wstring reread;
    check(decode_utf8(utf8, reread), "encode_utf8 wrote invalid UTF-8");
    check(reread == cleaned(wide), "encode_utf8 changed more than what is no code point");
}

void helpers(const std::string& text) {
    const std::string trimmed = zul::trim(text);
    check(text.find(trimmed) != std::string::npos, "trim made up text");
    check(trimmed.empty() || (!zul::is_space(trimmed.front()) && !zul::is_space(trimmed.back())),
          "trim left white space");

    // read_unsigned32 against the C library's reading in base 10, cut to 32 bits.
    std::uint32_t value = 12345;
    const bool read = zul::read_unsigned32(text, value);
    const std::string c_text = text.substr(0, text.find('\0'));
    const char* begin = c_text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long wide_value = std::strtoull(begin, &end, 10);
    const bool digits = end != begin;
    const bool negative = digits && c_text.find('-') < static_cast<std::size_t>(end - begin);
    const unsigned long long magnitude = negative ? 0 - wide_value : wide_value;
    const bool fits = digits && errno != ERANGE && magnitude <= 0xFFFFFFFFull;
    check(read == fits, "read_unsigned32 and strtoull disagree on the reading");
    if (read)
        check(value == static_cast<std::uint32_t>(wide_value), "read_unsigned32 and strtoull read different numbers");
    else
        check(value == 12345, "a refused reading changed its output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly size bytes: the sanitizer sees any read past it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    narrow_to_wide(text);
    wide_to_narrow(data, size);
    helpers(text);
    return 0;
}
