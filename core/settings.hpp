// The process-wide store of the INI configuration file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zul {

class settings {
public:
    static std::shared_ptr<settings> instance();

    // Fills an empty store from the file; never throws.
    void init(const std::wstring& file);

    std::string get_string(const std::string& key, const std::string& default_value) const;
    std::wstring get_wstring(const std::string& key, const std::wstring& default_value) const;
    std::vector<std::string> get_list(const std::string& key, const std::vector<std::string>& default_value) const;
    std::uint32_t get_int(const std::string& key, std::uint32_t default_value) const;

    // No option read (file missing, unreadable, rejected or empty): every
    // getter throws.
    bool is_empty() const { return values.empty(); }

private:
    // The values of key, or null when it has none; throws while the store is empty.
    const std::vector<std::string>* find(const std::string& key) const;

    std::map<std::string, std::vector<std::string>> values;
};

std::uint32_t to_int(const std::string& text, std::uint32_t default_value);
std::wstring utf8_to_wide(const std::string& text);

}  // namespace zul
