#include "core/settings.hpp"

#include <codecvt>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "platform/text.hpp"
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>

#include "core/log.hpp"

namespace zul {

std::shared_ptr<settings> settings::instance() {
    static std::shared_ptr<settings> holder;
    if (!holder)
        holder = std::make_shared<settings>();
    return holder;
}

void settings::init(const std::wstring& file) {
    if (!values.empty())
        return;
    try {
        // Opened by its wide name where the platform has wide paths.
        std::ifstream stream(platform::to_path(file).c_str());
        if (!stream)
            throw std::runtime_error("cannot open INI file " + platform::narrow(file));
        boost::program_options::options_description none;
        auto parsed = boost::program_options::parse_config_file(stream, none, true);
        std::map<std::string, std::vector<std::string>> read;
        for (const auto& option : parsed.options)
            for (const auto& value : option.value)
                read[option.string_key].push_back(value);
        values.swap(read);
    } catch (const std::exception& e) {
        log_line(std::cout, std::string("settings::init, error: ") + e.what());
    } catch (...) {
        log_line(std::cout, "settings::init, unknown exception");
    }
}

const std::vector<std::string>* settings::find(const std::string& key) const {
    if (values.empty())
        throw std::runtime_error("settings is not initialized");
    auto found = values.find(key);
    if (found == values.end() || found->second.empty())
        return nullptr;
    return &found->second;
}

std::string settings::get_string(const std::string& key, const std::string& default_value) const {
    const auto* list = find(key);
    return list ? list->front() : default_value;
}

std::wstring settings::get_wstring(const std::string& key, const std::wstring& default_value) const {
    std::string value = get_string(key, std::string());
    return value.empty() ? default_value : utf8_to_wide(value);
}

std::vector<std::string> settings::get_list(const std::string& key,
                                            const std::vector<std::string>& default_value) const {
    const auto* list = find(key);
    return list ? *list : default_value;
}

std::uint32_t settings::get_int(const std::string& key, std::uint32_t default_value) const {
    const auto* list = find(key);
    return list ? to_int(list->front(), default_value) : default_value;
}

std::uint32_t to_int(const std::string& text, std::uint32_t default_value) {
    std::istringstream stream(text);
    unsigned int value = 0;
    if (!(stream >> value))
        return default_value;
    return value;
}

std::wstring utf8_to_wide(const std::string& text) {
    // UTF-8 to the platform's wide text: UTF-16 where wchar_t has 16 bits
    // (std::codecvt_utf8_utf16), UTF-32 where it has 32.
    // Invalid or truncated input throws std::range_error "bad conversion".
    // The standard library's own messages differ ("wstring_convert::from_bytes"
    // in libstdc++), and libstdc++ returns a truncated last sequence as a
    // shorter result instead of throwing, and lets UTF-8-encoded surrogates
    // through; all of these are reported here with the one message.
    using facet = std::conditional_t<sizeof(wchar_t) == 2, std::codecvt_utf8_utf16<wchar_t>,
                                     std::codecvt_utf8<wchar_t>>;
    std::wstring_convert<facet> convert;
    std::wstring wide;
    try {
        wide = convert.from_bytes(text);
    } catch (const std::range_error&) {
        throw std::range_error("bad conversion");
    }
    if (convert.converted() != text.size())
        throw std::range_error("bad conversion");
    if (sizeof(wchar_t) > 2)
        for (wchar_t c : wide)
            if (c >= 0xD800 && c <= 0xDFFF)
                throw std::range_error("bad conversion");
    return wide;
}

}  // namespace zul
