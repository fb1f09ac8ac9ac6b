// The code page here is UTF-8, and wide text is UTF-32.
#include "platform/text.hpp"
#include "platform/utf.hpp"

namespace zul::platform {

std::string narrow(const std::wstring& text) { return encode_utf8(text); }

std::wstring widen(const std::string& text) { return decode_utf8_lenient(text); }

boost::filesystem::path to_path(const std::wstring& text) { return boost::filesystem::path(narrow(text)); }

std::wstring to_wide(const boost::filesystem::path& path) { return widen(path.string()); }

}  // namespace zul::platform
