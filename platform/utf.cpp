/*
 * Converts between UTF-8 and the platform's wide text. The decoder reads one code point at a time
 * and checks each continuation byte against the range its lead byte allows; append writes the code
 * point as one wchar_t or, where wchar_t has 16 bits, as a surrogate pair. decode_utf8 stops at
 * the first sequence the decoder rejects, and decode_utf8_lenient writes U+FFFD for it and goes
 * on. encode_utf8 goes the other way: it joins surrogate pairs and replaces what is no code point.
 */
#include "platform/utf.hpp"

#include <type_traits>

namespace zul::platform {
namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr bool utf16 = sizeof(wchar_t) == 2;

void append(std::wstring& out, char32_t c) {
    // For U+1F600, c becomes 0xF600, which gives 0xD800 + 0x3D = 0xD83D and then 0xDC00 + 0x200 =
    // 0xDE00.
    if (utf16 && c > 0xFFFF) {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<wchar_t>(c);
    }
}

// One code point from text[i]; advances i past it. On invalid input gives
// false and advances i past the maximal piece that could have begun a
// sequence (at least one byte), as Unicode recommends for replacement.
bool next_code_point(const std::string& text, std::size_t& i, char32_t& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    }
    std::size_t length;
    char32_t c;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // Leads 0xC0 and 0xC1 could only begin over-long two-byte forms. They, stray continuation
    // bytes (0x80 to 0xBF) and 0xF5 to 0xFF all fall to the final else.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // over-long
        else if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // over-long
        else if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        ++i;
        return false;
    }
    // The loop stops at the end of text or at the first byte outside its range, and i moves only
    // past the lead and the accepted bytes. For E2 82 41, k stops at 2, so the call returns false
    // and the next call reads 0x41 as 'A'.
    std::size_t k = 1;
    for (; k < length; ++k) {
        if (i + k >= text.size())
            break;
        unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            break;
        // For E2 82 AC: c = 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
        c = (c << 6) | (next & 0x3F);
    }
    i += k;
    if (k < length)
        return false;
    out = c;
    return true;
}

}  // namespace

bool decode_utf8(const std::string& text, std::wstring& out) {
    std::wstring result;
    // Each code point takes at least one byte and gives at most two wide units only when it took
    // four bytes, so the byte count bounds the result.
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        if (!next_code_point(text, i, c))
            return false;
        append(result, c);
    }
    // The swap happens only after the whole input decoded, which leaves out untouched on failure.
    out.swap(result);
    return true;
}

std::wstring decode_utf8_lenient(const std::string& text) {
    std::wstring result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        // Each rejected piece moves i by at least one byte, so the loop always ends.
        append(result, next_code_point(text, i, c) ? c : replacement);
    }
    return result;
}

std::string encode_utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // wchar_t may be signed. Casting through its unsigned type keeps a negative value from
        // sign-extending, and the large value that results is replaced at the check below.
        auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate with no low
        // one after it stays as it is and is replaced below.
        if (utf16 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = replacement;
        // U+20AC takes the three-byte branch: E2 82 AC.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace zul::platform
