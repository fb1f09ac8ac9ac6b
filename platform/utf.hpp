// UTF-8 to and from the platform's wide text: UTF-16 where wchar_t has 16
// bits (surrogate pairs for what lies beyond the basic plane), UTF-32 where
// it has 32. The same on every platform.
#pragma once

#include <string>

#include "platform/api.hpp"

namespace zul::platform {

// False, with out unchanged, for input that is not UTF-8: a byte that never
// occurs, a stray or missing continuation byte, a truncated sequence, an
// over-long form, an encoded surrogate or a code point above U+10FFFF.
ZUL_WIN_API bool decode_utf8(const std::string& text, std::wstring& out);
// Never fails: each maximal invalid piece becomes U+FFFD.
ZUL_WIN_API std::wstring decode_utf8_lenient(const std::string& text);
// Never fails: a lone surrogate (or, in UTF-32, a value that is no code
// point) becomes U+FFFD.
ZUL_WIN_API std::string encode_utf8(const std::wstring& text);

}  // namespace zul::platform
