#include "core/ip_filter.hpp"

#include <algorithm>
#include <string>

#include "core/split.hpp"

namespace zul {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a number the way a 32-bit unsigned long conversion in base 10 does:
// leading white space, an optional sign (minus negates modulo 2^32), digits
// up to the first other character. Fails without digits or past 32 bits.
bool read_number(const std::string& text, std::uint32_t& out) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull)
            return false;
    }
    if (digits == 0)
        return false;
    out = static_cast<std::uint32_t>(negative ? (0x100000000ull - value) & 0xFFFFFFFFull : value);
    return true;
}

}  // namespace

ip_filter::ip_filter(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                     bool default_allow)
    : default_allow(default_allow) {
    add_entries(allow_networks, allow_names, allow);
    add_entries(deny_networks, deny_names, deny);
}

void ip_filter::add_entries(std::vector<network>& networks, std::vector<std::string>& names,
                            const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        network entry = parse_ip(text);
        if (entry.address != 0)
            networks.push_back(entry);
        else
            names.push_back(text);
    }
}

ip_filter::network ip_filter::parse_ip(const std::string& text) {
    try {
        auto fields = split(text, "/");
        if (fields.empty())
            return {};
        auto parts = split(fields[0], "\\.");
        if (parts.size() != 4)
            return {};
        std::uint32_t address = 0;
        for (const auto& part : parts) {
            std::uint32_t value = 0;
            if (!read_number(part, value))
                return {};
            address = (address << 8) | (value & 0xFF);
        }
        std::uint32_t mask = 0xFFFFFFFFu;
        if (fields.size() == 2) {
            std::uint32_t value = 0;
            if (!read_number(fields[1], value))
                return {};
            unsigned prefix = static_cast<unsigned>(value & 0xFF);
            if (prefix > 32)
                return {};
            mask = prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
        }
        return {address & mask, mask};
    } catch (...) {
        return {};
    }
}

bool ip_filter::is_address_allowed(std::uint32_t address) const {
    const auto& networks = default_allow ? deny_networks : allow_networks;
    for (const auto& entry : networks)
        if ((address & entry.mask) == entry.address)
            return !default_allow;
    return default_allow;
}

bool ip_filter::is_listed_name(const std::string& host) const {
    return !default_allow && std::find(allow_names.begin(), allow_names.end(), host) != allow_names.end();
}

bool ip_filter::is_allowed(std::string host) const {
    try {
        network parsed = parse_ip(host);
        if (parsed.address != 0)
            return is_address_allowed(parsed.address);
        const auto& names = default_allow ? deny_names : allow_names;
        if (std::find(names.begin(), names.end(), host) != names.end())
            return !default_allow;
        return default_allow;
    } catch (...) {
        return false;
    }
}

}  // namespace zul
