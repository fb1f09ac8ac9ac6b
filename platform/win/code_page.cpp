// The process's ANSI code page, as the system converts it; UTF-8 (what the
// programs' manifest asks for) through the layer's own code.
#include <climits>

#include "platform/text.hpp"
#include "platform/utf.hpp"
#include "platform/win32.hpp"

namespace zul::platform {
namespace {

// The system replaces broken UTF-8 in pieces of its own (one U+FFFD for an
// encoded surrogate's first two bytes, say); the layer's decoder takes each
// maximal invalid piece, the same on every platform.
bool utf8_code_page() { return GetACP() == CP_UTF8; }

}  // namespace

std::string narrow(const std::wstring& text) {
    if (utf8_code_page())
        return encode_utf8(text);
    if (text.empty() || text.size() > INT_MAX)
        return std::string();
    int length = static_cast<int>(text.size());
    int size = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), length, &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    if (utf8_code_page())
        return decode_utf8_lenient(text);
    if (text.empty() || text.size() > INT_MAX)
        return std::wstring();
    int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), length, &out[0], size);
    return out;
}

boost::filesystem::path to_path(const std::wstring& text) { return boost::filesystem::path(text); }

std::wstring to_wide(const boost::filesystem::path& path) { return path.wstring(); }

}  // namespace zul::platform
