// Text conversions, one table for every platform: the code page's narrow
// text (UTF-8 everywhere), paths, the layer's own UTF-8 code and the
// settings' strict reading. Wide text is UTF-16 where wchar_t has 16 bits and
// UTF-32 where it has 32; the tables give code points.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "platform/text.hpp"
#include "platform/utf.hpp"

namespace {

using namespace zul::platform;

// The platform's wide text for these code points.
std::wstring wide(const std::u32string& code_points) {
    std::wstring result;
    for (char32_t c : code_points) {
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            result += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            result += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            result += static_cast<wchar_t>(c);
        }
    }
    return result;
}

std::string units(const std::wstring& text) {
    std::string result;
    char unit[12];
    for (wchar_t c : text) {
        std::snprintf(unit, sizeof unit, " %04lX", static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(c)));
        result += unit;
    }
    return result;
}

// gtest shows wide text with code units it cannot print as escapes.
#define EXPECT_WIDE_EQ(actual, expected) EXPECT_EQ(units(actual), units(expected))

std::u32string replaced(std::size_t count) { return std::u32string(count, U'\uFFFD'); }

struct valid_case {
    const char* name;
    std::string utf8;
    std::u32string code_points;
};

const std::vector<valid_case> valid_cases = {
    {"empty", "", U""},
    {"ASCII", "C:\\plugins\\zul_rtsp.dll", U"C:\\plugins\\zul_rtsp.dll"},
    {"a zero inside", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    {"Latin", "S\xC3\xBC" "d \xC3\xA9t\xC3\xA9", U"S\u00FCd \u00E9t\u00E9"},
    {"the ends of the two-byte forms", "\xC2\x80\xDF\xBF", U"\u0080\u07FF"},
    {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", U"\u65E5\u672C\u8A9E"},
    {"just below and above the surrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
    {"the replacement character and the basic plane's last", "\xEF\xBF\xBD\xEF\xBF\xBF", U"\uFFFD\uFFFF"},
    {"a byte order mark", "\xEF\xBB\xBFx", U"\uFEFFx"},
    {"U+1F600", "\xF0\x9F\x98\x80", U"\U0001F600"},
    {"U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF"},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", U"a\u00E9\u20AC\U0001F600z"},
};

TEST(text_conversions, valid_text_round_trips_exactly) {
    for (const auto& c : valid_cases) {
        SCOPED_TRACE(c.name);
        const std::wstring w = wide(c.code_points);

        EXPECT_WIDE_EQ(widen(c.utf8), w);
        EXPECT_EQ(narrow(w), c.utf8);
        std::wstring decoded = L"unchanged";
        EXPECT_TRUE(decode_utf8(c.utf8, decoded));
        EXPECT_WIDE_EQ(decoded, w);
        EXPECT_WIDE_EQ(decode_utf8_lenient(c.utf8), w);
        EXPECT_EQ(encode_utf8(w), c.utf8);
        EXPECT_WIDE_EQ(zul::utf8_to_wide(c.utf8), w);

        // Paths: narrow paths are UTF-8 on every platform.
        EXPECT_WIDE_EQ(to_wide(to_path(w)), w);
        EXPECT_EQ(to_path(w).string(), c.utf8);
        EXPECT_WIDE_EQ(to_wide(boost::filesystem::path(c.utf8)), w);
    }
}

struct invalid_utf8_case {
    const char* name;
    std::string utf8;
    std::u32string lenient;  // each maximal invalid piece is one U+FFFD
};

const std::vector<invalid_utf8_case> invalid_utf8_cases = {
    {"0xFF", "\xFF", replaced(1)},
    {"0xFE after text", "abc\xFE", U"abc\uFFFD"},
    {"a stray continuation byte", "a\x80" "b", U"a\uFFFDb"},
    {"two stray continuation bytes", "\x80\xBF", replaced(2)},
    {"a two-byte form cut at the end", "\xC3", replaced(1)},
    {"a three-byte form cut at the end", "x\xE2\x82", U"x\uFFFD"},
    {"a four-byte form cut at the end", "\xF0\x9F\x98", replaced(1)},
    {"a four-byte form cut before a letter", "\xF0\x9F\x98z", U"\uFFFDz"},
    {"a bad second and a stray third byte", "\xE2(\xA1", U"\uFFFD(\uFFFD"},
    {"an over-long two-byte zero", "\xC0\x80", replaced(2)},
    {"an over-long two-byte slash", "\xC1\xAF", replaced(2)},
    {"an over-long three-byte form", "\xE0\x80\xAF", replaced(3)},
    {"an over-long four-byte form", "\xF0\x80\x80\x80", replaced(4)},
    {"an encoded high surrogate", "\xED\xA0\x80", replaced(3)},
    {"an encoded low surrogate", "\xED\xBF\xBF", replaced(3)},
    {"an encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", replaced(6)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
    {"a lead byte only above U+10FFFF", "\xF5\x80\x80\x80", replaced(4)},
    {"a five-byte form", "\xF8\x88\x80\x80\x80", replaced(5)},
};

TEST(text_conversions, invalid_utf8_is_replaced_or_refused) {
    // Once as it is and once behind text that puts it on the heap, where the
    // address sanitizer sees a read past its end.
    for (const std::string prefix : {"", "a heap-held prefix "}) {
        for (const auto& c : invalid_utf8_cases) {
            SCOPED_TRACE(std::string(c.name) + (prefix.empty() ? "" : ", after a prefix"));
            const std::string utf8 = prefix + c.utf8;
            const std::wstring expected = widen(prefix) + wide(c.lenient);

            EXPECT_WIDE_EQ(decode_utf8_lenient(utf8), expected);
            EXPECT_WIDE_EQ(widen(utf8), expected);
            std::wstring decoded = L"unchanged";
            EXPECT_FALSE(decode_utf8(utf8, decoded));
            EXPECT_WIDE_EQ(decoded, L"unchanged");
            try {
                zul::utf8_to_wide(utf8);
                ADD_FAILURE() << "no exception";
            } catch (const std::range_error& e) {
                EXPECT_STREQ(e.what(), "bad conversion");
            }
        }
    }
}

struct invalid_wide_case {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

TEST(text_conversions, lone_surrogates_in_wide_text_become_replacement_characters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Code units that are lone surrogates in UTF-16 and no code points in UTF-32.
    std::vector<invalid_wide_case> cases = {
        {"a high surrogate at the end", {L'a', wchar_t(0xD800)}, "a" + fffd},
        {"a high surrogate before a letter", {wchar_t(0xD83D), L'x'}, fffd + "x"},
        {"a low surrogate alone", {wchar_t(0xDC00)}, fffd},
        {"a low surrogate after a letter", {L'a', wchar_t(0xDFFF), L'b'}, "a" + fffd + "b"},
        {"low before high", {wchar_t(0xDE00), wchar_t(0xD83D)}, fffd + fffd},
        {"two high surrogates", {wchar_t(0xD83D), wchar_t(0xD83D)}, fffd + fffd},
    };
    if (sizeof(wchar_t) == 4) {
        // Only 32-bit wide text can hold values beyond the last code point.
        const auto beyond = [](std::uint32_t value) { return static_cast<wchar_t>(value); };
        cases.push_back({"above U+10FFFF", {beyond(0x110000)}, fffd});
        cases.push_back({"the largest value", {beyond(0xFFFFFFFF), L'z'}, fffd + "z"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(narrow(c.wide), c.utf8);
        EXPECT_EQ(encode_utf8(c.wide), c.utf8);
    }
}

}  // namespace
