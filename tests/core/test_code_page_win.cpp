// The programs' manifest makes UTF-8 their ANSI code page, so that the
// system's own conversions (Boost's paths, the debugger output of wide text)
// agree with the platform layer's.
#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "platform/win32.hpp"

namespace {

TEST(code_page, the_ansi_code_page_is_utf8) {
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));

    const std::string text = "S\xC3\xBC" "d \xE6\x97\xA5 \xF0\x9F\x98\x80";
    wchar_t converted[32] = {};
    int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                     converted, 32);
    EXPECT_EQ(std::wstring(converted, static_cast<std::size_t>(length > 0 ? length : 0)),
              zul::platform::widen(text));
}

}  // namespace
