// Conversions between the platform's wide text (UTF-16 on Windows, UTF-32
// elsewhere) and its narrow text in the ANSI code page (UTF-8 outside
// Windows), and between wide text and file-system paths.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/api.hpp"

namespace zul::platform {

// What the code page cannot hold, and invalid input (a lone surrogate, a
// broken or truncated sequence), becomes a replacement character; these
// never throw for bad text and never read past the end of their input.
ZUL_WIN_API std::string narrow(const std::wstring& text);
ZUL_WIN_API std::wstring widen(const std::string& text);

// A path for wide text and back; where the platform's paths are wide,
// nothing is converted.
ZUL_WIN_API boost::filesystem::path to_path(const std::wstring& text);
ZUL_WIN_API std::wstring to_wide(const boost::filesystem::path& path);

}  // namespace zul::platform
