// Conversions between wide text (UTF-32 here) and narrow text (UTF-8 here).
#pragma once

#include <string>

#include "win32.hpp"

namespace zul::platform {

ZUL_WIN_API std::string narrow(const std::wstring& text);
ZUL_WIN_API std::wstring widen(const std::string& text);

}  // namespace zul::platform
