/*
 * Reads the INI file once into a map from key to all its values and answers typed lookups, using
 * the caller's default for a missing key. init must run first: find throws while the map is empty,
 * as it stays after a failed read.
 */
#include "core/settings.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>

#include "core/log.hpp"
#include "platform/text.hpp"
#include "platform/utf.hpp"

namespace zul {

std::shared_ptr<settings> settings::instance() {
    static std::shared_ptr<settings> holder;
    if (!holder)
        holder = std::make_shared<settings>();
    return holder;
}

void settings::init(const std::wstring& file) {
    // A store already filled is kept; one left empty by a failed or empty read is read again on
    // the next call.
    if (!values.empty())
        return;
    try {
        // Opened by its wide name where the platform has wide paths.
        std::ifstream stream(platform::to_path(file).c_str());
        if (!stream)
            throw std::runtime_error("cannot open INI file " + platform::narrow(file));
        boost::program_options::options_description none;
        // No option is registered and unregistered ones are allowed, so every key in the file is
        // kept; Boost names a key inside a section "section.key".
        auto parsed = boost::program_options::parse_config_file(stream, none, true);
        std::map<std::string, std::vector<std::string>> read;
        // A key given several times collects its values in file order; get_string and get_int use
        // the first.
        for (const auto& option : parsed.options)
            for (const auto& value : option.value)
                read[option.string_key].push_back(value);
        // Swapped in only after the whole file has parsed, so a failure leaves the store as it
        // was.
        values.swap(read);
    } catch (const boost::program_options::invalid_config_file_syntax& e) {
        // Not e.what(): Boost's placeholder substitution never ends when the
        // line itself holds "%invalid_line%", and it rewrites other "%...%".
        log_line(std::cout, "settings::init, error: the options configuration file contains an invalid line '" +
                                e.tokens() + "'");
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
    // An empty value counts as missing; a value that is not valid UTF-8 throws instead of falling
    // back to the default.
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
    // Leading white space is skipped and reading stops at the first non-digit, so "42abc" gives 42
    // and "abc" gives the default.
    if (!(stream >> value))
        return default_value;
    return value;
}

std::wstring utf8_to_wide(const std::string& text) {
    // Invalid or truncated input, an encoded surrogate or a code point above
    // U+10FFFF is refused whole; nothing stands in for it.
    std::wstring wide;
    if (!platform::decode_utf8(text, wide))
        throw std::range_error("bad conversion");
    return wide;
}

}  // namespace zul
