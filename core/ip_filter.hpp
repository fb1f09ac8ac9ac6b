// The access list: which remote hosts an INIT may name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zul {

class ip_filter {
public:
    struct network {
        std::uint32_t address = 0;  // 0: the text is not an address
        std::uint32_t mask = 0;
    };

    ip_filter(const std::vector<std::string>& allow, const std::vector<std::string>& deny, bool default_allow);

    bool is_allowed(std::string host) const;

    // The verdict for an address actually connected to (host byte order),
    // judged like a host text that reads as that address.
    bool is_address_allowed(std::uint32_t address) const;

    // True when the list that the default verdict consults names host as a
    // name; such a host is the operator's own choice.
    bool is_listed_name(const std::string& host) const;

    static network parse_ip(const std::string& text);

    // The IPv4 address (host byte order) that an IPv6 address stands for:
    // 127.0.0.1 for the loopback ::1, a.b.c.d for the IPv4-mapped
    // ::ffff:a.b.c.d and the IPv4-compatible ::a.b.c.d. False for any other
    // address, the unspecified :: included.
    static bool ipv4_in_ipv6(const std::array<unsigned char, 16>& bytes, std::uint32_t& out);

private:
    static void add_entries(std::vector<network>& networks, std::vector<std::string>& names,
                            const std::vector<std::string>& texts);

    std::vector<network> allow_networks;
    std::vector<network> deny_networks;
    std::vector<std::string> allow_names;
    std::vector<std::string> deny_names;
    bool default_allow;
};

}  // namespace zul
