// The access list from any text. Lines starting with '+' are allow entries,
// with '-' deny entries, with '!' flip the default to allow; every other
// line is a host to judge. After the text, 16 bytes (when there are that
// many) go to ipv4_in_ipv6.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/ip_filter.hpp"
#include "fuzz/support.hpp"

namespace {

using fuzz::check;

// Each host is checked against every entry: bounded so that one input
// stays well inside the time-out.
constexpr std::size_t max_hosts = 64;

std::string dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// A network that parse_ip gives: no bit outside a prefix mask.
void check_network(const zul::ip_filter::network& n, const std::string& text) {
    if (n.address == 0)
        return;
    check((n.address & ~n.mask) == 0, "address bits outside the mask", text);
    check((~n.mask & (~n.mask + 1)) == 0, "a mask that is no prefix", text);
    check(zul::ip_filter::parse_ip(dotted(n.address)).address == n.address, "the dotted form reads differently",
          text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    std::array<unsigned char, 16> bytes{};
    if (size >= bytes.size()) {
        std::memcpy(bytes.data(), data + size - bytes.size(), bytes.size());
        std::uint32_t v4 = 0;
        if (zul::ip_filter::ipv4_in_ipv6(bytes, v4))
            check(v4 != 0 || (bytes[10] == 0xFF && bytes[11] == 0xFF), "a zero address outside the mapped form",
                  "");
    }

    std::vector<std::string> allow, deny, hosts;
    bool default_allow = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '+')
            allow.push_back(line.substr(1));
        else if (!line.empty() && line[0] == '-')
            deny.push_back(line.substr(1));
        else if (!line.empty() && line[0] == '!')
            default_allow = true;
        else if (hosts.size() < max_hosts)
            hosts.push_back(line);
    }

    for (const auto& entry : allow)
        check_network(zul::ip_filter::parse_ip(entry), entry);
    for (const auto& entry : deny)
        check_network(zul::ip_filter::parse_ip(entry), entry);

    const zul::ip_filter filter(allow, deny, default_allow);
    for (const auto& host : hosts) {
        const auto parsed = zul::ip_filter::parse_ip(host);
        check_network(parsed, host);
        const bool allowed = filter.is_allowed(host);
        if (parsed.address != 0) {
            check(allowed == filter.is_address_allowed(parsed.address), "a host text and its address disagree",
                  host);
            check(filter.is_allowed(dotted(parsed.address)) == allowed, "a host and its dotted form disagree", host);
        }
        if (filter.is_listed_name(host))
            check(!default_allow, "a listed name while the default is allow", host);
    }
    return 0;
}
