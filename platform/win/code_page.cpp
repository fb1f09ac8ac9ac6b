// The process's ANSI code page, as the system converts it.
#include <climits>

#include "platform/text.hpp"
#include "platform/win32.hpp"

namespace zul::platform {

std::string narrow(const std::wstring& text) {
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
