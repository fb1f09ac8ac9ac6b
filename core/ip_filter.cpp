/*
 * Decides which hosts may be reached, using an allow list, a deny list and a default verdict. Each
 * list text that parses as dotted IPv4, with an optional prefix, becomes a network; any other text
 * is kept as a name. Only the list opposite the default is consulted: the deny list when the
 * default is allow, otherwise the allow list. A match there reverses the default. A host text is
 * judged first as an IPv4 address, then as a listed name, then as an IPv6 text standing for an
 * IPv4 address.
 */
#include "core/ip_filter.hpp"

#include <algorithm>
#include <string>

#include <asio/ip/address_v6.hpp>

#include "core/split.hpp"
#include "core/text.hpp"

namespace zul {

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
            if (!read_unsigned32(part, value))
                return {};
            address = (address << 8) | (value & 0xFF);
        }
        std::uint32_t mask = 0xFFFFFFFFu;
        if (fields.size() == 2) {
            std::uint32_t value = 0;
            if (!read_unsigned32(fields[1], value))
                return {};
            unsigned prefix = static_cast<unsigned>(value & 0xFF);
            if (prefix > 32)
                return {};
            // A zero prefix is handled apart because shifting a 32-bit value by 32 is undefined;
            // /0 gives mask 0, which matches every address.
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

bool ip_filter::ipv4_in_ipv6(const std::array<unsigned char, 16>& bytes, std::uint32_t& out) {
    for (std::size_t i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return false;
    std::uint32_t low = std::uint32_t(bytes[12]) << 24 | std::uint32_t(bytes[13]) << 16 |
                        std::uint32_t(bytes[14]) << 8 | bytes[15];
    if (bytes[10] == 0xFF && bytes[11] == 0xFF) {
        out = low;
        return true;
    }
    // With bytes 10 and 11 both zero, only the IPv4-compatible form is left; a zero low word is
    // the unspecified address ::.
    if (bytes[10] != 0 || bytes[11] != 0 || low == 0)
        return false;
    out = low == 1 ? 0x7F000001u : low;
    return true;
}

bool ip_filter::is_allowed(std::string host) const {
    try {
        network parsed = parse_ip(host);
        if (parsed.address != 0)
            return is_address_allowed(parsed.address);
        // An IPv6 entry of the list is a name: the text it names is judged
        // by it first.
        const auto& names = default_allow ? deny_names : allow_names;
        if (std::find(names.begin(), names.end(), host) != names.end())
            return !default_allow;
        // An IPv6 text that stands for an IPv4 address reaches that address:
        // it is judged as its IPv4 text would be. Only the plain form is
        // read (Windows' reader also takes brackets, a port or a scope).
        bool plain = !host.empty() && host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
        if (plain) {
            std::error_code ec;
            auto v6 = asio::ip::make_address_v6(host, ec);
            std::uint32_t v4 = 0;
            if (!ec && ipv4_in_ipv6(v6.to_bytes(), v4))
                return is_address_allowed(v4);
        }
        return default_allow;
    } catch (...) {
        // Any exception while judging denies the host, whatever the default verdict is.
        return false;
    }
}

}  // namespace zul
