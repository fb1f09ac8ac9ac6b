// Unit tests of the access list and split: zul::ip_filter,
// zul::split.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v6.hpp>

#include "core/ip_filter.hpp"
#include "core/split.hpp"

namespace {

using strings = std::vector<std::string>;

// Packs four octets with the first one highest, e.g. ip(192, 168, 1, 77) = 0xC0A8014D.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A mask of p leading one bits, e.g. prefix(24) = 0xFFFFFF00; p == 0 is handled on its own because
// shifting a 32-bit value by 32 is undefined.
constexpr std::uint32_t prefix(unsigned p) { return p == 0 ? 0 : 0xFFFFFFFFu << (32 - p); }

// The inverse of ip(), used only to make failure messages readable.
std::string dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// ---------------------------------------------------------------------------
// How texts read (parse_ip)

struct read_case {
    std::string text;
    std::uint32_t address;  // 0: a name
    std::uint32_t mask;     // not checked for names
};

// Lets gtest name each parameter by its text in failure output instead of dumping its bytes.
void PrintTo(const read_case& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class ParseIpTable : public ::testing::TestWithParam<read_case> {};

TEST_P(ParseIpTable, Reads) {
    const auto& c = GetParam();
    auto entry = zul::ip_filter::parse_ip(c.text);
    EXPECT_EQ(entry.address, c.address) << dotted(entry.address) << " instead of " << dotted(c.address);
    // Only entries that read as an address carry a mask worth checking.
    if (c.address != 0) {
        EXPECT_EQ(entry.mask, c.mask);
    }
}

// The /32 mask that a plain address without a prefix gets.
const std::uint32_t full = 0xFFFFFFFFu;

// Each octet and the prefix keep only their low 8 bits: 300 gives 300 - 256 = 44, /288 gives 32
// and /256 gives 0, so that case falls with /0. A prefix still above 32, like 33, fails; fewer or
// more than four dotted fields fail; trailing non-digits after a field are ignored. A result whose
// masked address is 0 is stored as a name, like any failed reading.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseIpTable,
    ::testing::Values(
        read_case{"192.168.1.77", ip(192, 168, 1, 77), full},
        read_case{"192.168.1.77/24", ip(192, 168, 1, 0), prefix(24)},
        read_case{"127.000.000.001", ip(127, 0, 0, 1), full},
        read_case{"256.1.2.3", ip(0, 1, 2, 3), full},
        read_case{"300.0.0.1", ip(44, 0, 0, 1), full},
        read_case{"1.2.3.4/288", ip(1, 2, 3, 4), full},      // 288 counts as 32
        read_case{"1.2.3.4.", ip(1, 2, 3, 4), full},         // no fifth field
        read_case{"1.2.3.4/", ip(1, 2, 3, 4), full},         // no second field
        read_case{"1.2.3.4/24/8", ip(1, 2, 3, 4), full},     // three fields
        read_case{"10.1x.2y.3z", ip(10, 1, 2, 3), full},
        // the reading fails: a name
        read_case{"1.2.3.4/33", 0, 0},
        read_case{"1.2.3.4/x", 0, 0},
        read_case{"1.2.3", 0, 0},
        read_case{"1.2.3.4.5", 0, 0},
        read_case{"camera.local", 0, 0},
        read_case{"", 0, 0},
        // the value comes out as 0: a name
        read_case{"0.0.0.0", 0, 0},
        read_case{"0.0.0.0/0", 0, 0},
        read_case{"1.2.3.4/0", 0, 0},
        read_case{"1.2.3.4/256", 0, 0}));

INSTANTIATE_TEST_SUITE_P(
    MoreReadings, ParseIpTable,
    ::testing::Values(
        read_case{"1.2.3.4/32", ip(1, 2, 3, 4), full},
        read_case{"1.2.3.4/8", ip(1, 0, 0, 0), prefix(8)},
        read_case{"128.0.0.0/1", ip(128, 0, 0, 0), prefix(1)},
        read_case{"10.20.30.40/31", ip(10, 20, 30, 40), prefix(31)},
        read_case{"10.0.0.0/8", ip(10, 0, 0, 0), prefix(8)},
        read_case{"255.255.255.255", full, full},
        read_case{"0.0.0.1", ip(0, 0, 0, 1), full},
        read_case{" 1.\t2.\n3. 4", ip(1, 2, 3, 4), full},    // leading white space skipped
        read_case{"+1.+2.+3.+4", ip(1, 2, 3, 4), full},      // a plus sign is accepted
        read_case{"-1.0.0.1", ip(255, 0, 0, 1), full},       // minus: 2^32-1, low 8 bits 255
        read_case{"-256.0.0.1", ip(0, 0, 0, 1), full},           // -256 mod 2^32 has low byte 0
        read_case{"4294967295.0.0.1", ip(255, 0, 0, 1), full},
        read_case{"1.2.3.4/ 24", ip(1, 2, 3, 0), prefix(24)},
        read_case{"1.2.3.4/24x", ip(1, 2, 3, 0), prefix(24)},
        read_case{"1.2.3.4/-224", ip(1, 2, 3, 4), full},     // -224 mod 2^32 has low byte 32
        read_case{"1.2.3.4 /8", ip(1, 0, 0, 0), prefix(8)},  // "4 " reads as 4
        // names
        read_case{"4294967296.0.0.1", 0, 0},                 // does not fit in 32 bits
        read_case{"1..2.3", 0, 0},                           // an empty field
        read_case{".1.2.3", 0, 0},
        read_case{"a.b.c.d", 0, 0},
        read_case{"1.2.3.x", 0, 0},
        read_case{"1.2.3. ", 0, 0},                          // white space but no digit
        read_case{"1.2.3.-", 0, 0},
        read_case{"0.1.2.3/7", 0, 0},                        // every bit outside the mask
        read_case{"1.2.3.4/1", 0, 0},
        read_case{"1.2.3.4/-0", 0, 0},
        read_case{"/24", 0, 0},
        read_case{"localhost", 0, 0},
        read_case{"::1", 0, 0},
        read_case{"1.2.3.4/33/8", ip(1, 2, 3, 4), full}));   // three fields: the rest is ignored

// ---------------------------------------------------------------------------
// Checking hosts (is_allowed): the worked examples

struct verdict_case {
    std::string host;
    bool allowed;
};

// Shows the expected verdict beside the host in failure output.
void PrintTo(const verdict_case& c, std::ostream* os) {
    *os << "'" << c.host << "' -> " << (c.allowed ? "allowed" : "refused");
}

zul::ip_filter default_deny_example() {
    // Third argument false means default deny: only the allow list is consulted, here one address,
    // one /24 network and one name.
    return zul::ip_filter({"127.0.0.1", "192.168.1.0/24", "camera.local"}, {}, false);
}

zul::ip_filter default_allow_example() { return zul::ip_filter({}, {"10.0.0.0/8"}, true); }

class DefaultDenyExample : public ::testing::TestWithParam<verdict_case> {};

TEST_P(DefaultDenyExample, Verdict) {
    const auto filter = default_deny_example();
    EXPECT_EQ(filter.is_allowed(GetParam().host), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultDenyExample,
    ::testing::Values(verdict_case{"127.0.0.1", true},
                      verdict_case{"127.0.0.3", false},
                      verdict_case{"192.168.1.77", true},
                      verdict_case{"192.168.1.77/24", true},
                      verdict_case{"192.168.3.1", false},
                      verdict_case{"camera.local", true},
                      verdict_case{"Camera.local", false},
                      verdict_case{"localhost", false},
                      verdict_case{"10.0.0.1", false},
                      // more of the same list
                      verdict_case{"192.168.1.0", true},
                      verdict_case{"192.168.1.255", true},
                      verdict_case{"192.168.3.1/16", false},   // 192.168.0.0 is outside 192.168.1.0/24
                      verdict_case{"127.000.000.001", true},
                      verdict_case{"127.0.0.1/32", true},
                      verdict_case{"camera.local ", false},    // white space counts
                      verdict_case{"camera.local.", false},
                      verdict_case{"", false},
                      verdict_case{"0.0.0.0", false}));

class DefaultAllowExample : public ::testing::TestWithParam<verdict_case> {};

TEST_P(DefaultAllowExample, Verdict) {
    const auto filter = default_allow_example();
    EXPECT_EQ(filter.is_allowed(GetParam().host), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultAllowExample,
                         ::testing::Values(verdict_case{"10.20.30.40", false},
                                           verdict_case{"11.0.0.1", true},
                                           verdict_case{"camera.local", true},
                                           // more of the same list
                                           verdict_case{"10.0.0.0", false},
                                           verdict_case{"10.255.255.255", false},
                                           verdict_case{"9.255.255.255", true},
                                           verdict_case{"127.0.0.1", true},
                                           verdict_case{"localhost", true},
                                           verdict_case{"", true}));

// ---------------------------------------------------------------------------
// Edge cases

TEST(IpFilter, DefaultSettingsLetThroughOnlyTextsReadingAs127001) {
    zul::ip_filter filter({"127.0.0.1"}, {}, false);
    EXPECT_TRUE(filter.is_allowed("127.0.0.1"));
    EXPECT_TRUE(filter.is_allowed("127.000.000.001"));
    EXPECT_TRUE(filter.is_allowed("127.0.0.1/32"));
    EXPECT_TRUE(filter.is_allowed("127.0.0.1x"));
    // The first octet keeps its low byte: 383 - 256 = 127.
    EXPECT_TRUE(filter.is_allowed("383.0.0.1"));  // 383 mod 256 = 127
    EXPECT_FALSE(filter.is_allowed("127.0.0.2"));
    EXPECT_FALSE(filter.is_allowed("127.0.0.1/8"));  // reads as 127.0.0.0
    EXPECT_FALSE(filter.is_allowed("localhost"));
    EXPECT_FALSE(filter.is_allowed("LOCALHOST"));
    EXPECT_TRUE(filter.is_allowed("::1"));  // the IPv6 loopback stands for 127.0.0.1
    EXPECT_FALSE(filter.is_allowed("::ffff:127.0.0.2"));
    EXPECT_FALSE(filter.is_allowed(""));
    EXPECT_FALSE(filter.is_allowed("0.0.0.0"));
}

TEST(IpFilter, ZeroSlashZeroEntryIsAName) {
    zul::ip_filter filter({"0.0.0.0/0"}, {}, false);
    EXPECT_FALSE(filter.is_allowed("1.2.3.4"));
    EXPECT_FALSE(filter.is_allowed("255.255.255.255"));
    EXPECT_FALSE(filter.is_allowed("0.0.0.0"));
    EXPECT_FALSE(filter.is_allowed("camera.local"));
    EXPECT_TRUE(filter.is_allowed("0.0.0.0/0"));
    EXPECT_TRUE(filter.is_listed_name("0.0.0.0/0"));

    zul::ip_filter deny({}, {"0.0.0.0/0"}, true);
    EXPECT_TRUE(deny.is_allowed("1.2.3.4"));
    EXPECT_TRUE(deny.is_allowed("camera.local"));
    EXPECT_FALSE(deny.is_allowed("0.0.0.0/0"));
}

TEST(IpFilter, PrefixZeroAndMaskedOutEntriesAreNames) {
    // Both entries mask down to 0, so they match only their own exact text, never the addresses
    // they seem to cover.
    zul::ip_filter filter({"1.2.3.4/0", "0.1.2.3/7"}, {}, false);
    EXPECT_FALSE(filter.is_allowed("1.2.3.4"));
    EXPECT_FALSE(filter.is_allowed("0.1.2.3"));
    EXPECT_TRUE(filter.is_allowed("1.2.3.4/0"));
    EXPECT_TRUE(filter.is_allowed("0.1.2.3/7"));
}

TEST(IpFilter, HostZeroAddressIsLookedUpAmongNames) {
    zul::ip_filter by_name({"0.0.0.0"}, {}, false);
    EXPECT_TRUE(by_name.is_allowed("0.0.0.0"));
    EXPECT_FALSE(by_name.is_allowed("0.0.0.00"));  // reads as 0 too, but a different name
    EXPECT_FALSE(by_name.is_allowed("0.0.0.1"));

    // A network entry never matches a host whose text reads as 0, because such a host is looked up
    // only among names.
    zul::ip_filter by_network({"0.0.0.1/32"}, {}, false);
    EXPECT_FALSE(by_network.is_allowed("0.0.0.0"));
    EXPECT_TRUE(by_network.is_allowed("0.0.0.1"));

    zul::ip_filter deny({}, {"0.0.0.0"}, true);
    EXPECT_FALSE(deny.is_allowed("0.0.0.0"));
    EXPECT_TRUE(deny.is_allowed("0.0.0.1"));
}

TEST(IpFilter, EmptyHostMatchesOnlyAnEmptyEntry) {
    // The empty string is a valid name entry, matched only by an empty host; with default allow an
    // unrelated deny entry leaves it allowed.
    EXPECT_TRUE(zul::ip_filter({""}, {}, false).is_allowed(""));
    EXPECT_FALSE(zul::ip_filter({" "}, {}, false).is_allowed(""));
    EXPECT_FALSE(zul::ip_filter({"127.0.0.1", "x"}, {}, false).is_allowed(""));
    EXPECT_FALSE(zul::ip_filter({}, {""}, true).is_allowed(""));
    EXPECT_TRUE(zul::ip_filter({}, {"x"}, true).is_allowed(""));
    // An empty entry matches nothing else.
    EXPECT_FALSE(zul::ip_filter({""}, {}, false).is_allowed(" "));
    EXPECT_FALSE(zul::ip_filter({""}, {}, false).is_allowed("1.2.3.4"));
}

TEST(IpFilter, NamesAndNetworksDoNotCoverEachOther) {
    // An address never matches a listed name, and a name never falls inside a listed network, in
    // either list.
    zul::ip_filter names({"camera.local"}, {}, false);
    EXPECT_FALSE(names.is_allowed("192.168.1.5"));
    zul::ip_filter networks({"192.168.1.0/24"}, {}, false);
    EXPECT_FALSE(networks.is_allowed("camera.local"));
    zul::ip_filter deny_names({}, {"camera.local"}, true);
    EXPECT_TRUE(deny_names.is_allowed("192.168.1.5"));
    zul::ip_filter deny_networks({}, {"192.168.1.0/24"}, true);
    EXPECT_TRUE(deny_networks.is_allowed("camera.local"));
}

TEST(IpFilter, NamesAreStoredAsWritten) {
    // Names are kept without trimming or case folding, so lookups must match byte for byte.
    zul::ip_filter filter({" camera.local", "CAM"}, {}, false);
    EXPECT_FALSE(filter.is_allowed("camera.local"));
    EXPECT_TRUE(filter.is_allowed(" camera.local"));
    EXPECT_TRUE(filter.is_allowed("CAM"));
    EXPECT_FALSE(filter.is_allowed("cam"));
}

TEST(IpFilter, DefaultAllowConsultsOnlyTheDenyList) {
    // Allow-list entries are ignored while the default is allow, even those overlapping the deny
    // list.
    zul::ip_filter filter({"10.0.0.1", "camera.local", "11.0.0.0/8"}, {"10.0.0.1", "camera.local"}, true);
    EXPECT_FALSE(filter.is_allowed("10.0.0.1"));
    EXPECT_FALSE(filter.is_allowed("camera.local"));
    EXPECT_TRUE(filter.is_allowed("10.0.0.2"));
    EXPECT_TRUE(filter.is_allowed("11.1.1.1"));
    EXPECT_TRUE(filter.is_allowed("other"));
}

TEST(IpFilter, DefaultDenyConsultsOnlyTheAllowList) {
    // Deny-list entries are ignored while the default is deny, even names and networks not in the
    // allow list.
    zul::ip_filter filter({"10.0.0.1", "camera.local"}, {"10.0.0.1", "camera.local", "12.0.0.0/8", "x"}, false);
    EXPECT_TRUE(filter.is_allowed("10.0.0.1"));
    EXPECT_TRUE(filter.is_allowed("camera.local"));
    EXPECT_FALSE(filter.is_allowed("12.0.0.1"));
    EXPECT_FALSE(filter.is_allowed("x"));
}

TEST(IpFilter, EmptyListsGiveTheDefault) {
    zul::ip_filter deny({}, {}, false);
    EXPECT_FALSE(deny.is_allowed("127.0.0.1"));
    EXPECT_FALSE(deny.is_allowed("camera.local"));
    zul::ip_filter allow({}, {}, true);
    EXPECT_TRUE(allow.is_allowed("127.0.0.1"));
    EXPECT_TRUE(allow.is_allowed("camera.local"));
}

TEST(IpFilter, DuplicateAndOverlappingEntries) {
    // Repeated and nested entries are accepted, and any one of them covering the host is enough.
    zul::ip_filter filter({"10.0.0.0/8", "10.0.0.0/8", "10.1.0.0/16", "a", "a"}, {}, false);
    EXPECT_TRUE(filter.is_allowed("10.1.2.3"));
    EXPECT_TRUE(filter.is_allowed("10.200.2.3"));
    EXPECT_TRUE(filter.is_allowed("a"));
    EXPECT_FALSE(filter.is_allowed("11.1.2.3"));
}

TEST(IpFilter, HostTextsThatAreNotAddressesNeverFail) {
    zul::ip_filter filter({"127.0.0.1"}, {}, false);
    // Inputs for the splitting and number reading: only separators, 10000 dots, embedded NUL
    // bytes, bytes above 127, and a prefix too large for 32 bits. Each must be refused; an
    // exception would fail the test too.
    const std::string odd[] = {"/", "//", ".", "....", "1.2.3.4////", std::string(10000, '.'),
                               std::string("\0\0", 2), "\xFF\xFE", "[", "(", "*", "1.2.3.4/99999999999"};
    for (const auto& host : odd)
        EXPECT_FALSE(filter.is_allowed(host)) << "'" << host << "'";
}

// ---------------------------------------------------------------------------
// The members for a resolved address

TEST(IpFilter, IsAddressAllowedAgreesWithHostTexts) {
    // Filters of both defaults, some using both lists, so that the two ways of checking are
    // compared in every mode.
    const zul::ip_filter filters[] = {
        default_deny_example(),
        default_allow_example(),
        zul::ip_filter({"127.0.0.1"}, {}, false),
        zul::ip_filter({"10.0.0.1", "11.0.0.0/8"}, {"10.0.0.1", "12.0.0.0/8"}, true),
        zul::ip_filter({"10.0.0.1", "11.0.0.0/8"}, {"10.0.0.1", "12.0.0.0/8"}, false),
    };
    // 0 is left out: its dotted text reads as a name, and the two ways of checking differ there,
    // as IsAddressAllowedIgnoresNames shows.
    const std::uint32_t addresses[] = {
        ip(127, 0, 0, 1),   ip(127, 0, 0, 3),  ip(192, 168, 1, 77),  ip(192, 168, 1, 0),
        ip(192, 168, 3, 1), ip(10, 0, 0, 1),   ip(10, 20, 30, 40),   ip(11, 0, 0, 1),
        ip(12, 1, 1, 1),    ip(9, 255, 255, 255), ip(255, 255, 255, 255), ip(0, 0, 0, 1)};
    // The array size divided by the size of one element gives the count of filters.
    for (std::size_t f = 0; f < sizeof filters / sizeof filters[0]; ++f)
        for (auto address : addresses)
            EXPECT_EQ(filters[f].is_address_allowed(address), filters[f].is_allowed(dotted(address)))
                << "filter " << f << ", address " << dotted(address);
}

TEST(IpFilter, IsAddressAllowedVerdicts) {
    const auto deny = default_deny_example();
    EXPECT_TRUE(deny.is_address_allowed(ip(127, 0, 0, 1)));
    EXPECT_TRUE(deny.is_address_allowed(ip(192, 168, 1, 200)));
    EXPECT_FALSE(deny.is_address_allowed(ip(192, 168, 2, 1)));
    EXPECT_FALSE(deny.is_address_allowed(ip(10, 0, 0, 1)));

    const auto allow = default_allow_example();
    EXPECT_FALSE(allow.is_address_allowed(ip(10, 20, 30, 40)));
    EXPECT_TRUE(allow.is_address_allowed(ip(11, 0, 0, 1)));
}

TEST(IpFilter, IsAddressAllowedIgnoresNames) {
    // A listed name never covers an address, even one whose text it equals.
    zul::ip_filter filter({"0.0.0.0", "camera.local"}, {}, false);
    EXPECT_FALSE(filter.is_address_allowed(0));
    EXPECT_FALSE(filter.is_address_allowed(ip(1, 2, 3, 4)));
    zul::ip_filter deny({}, {"0.0.0.0", "camera.local"}, true);
    // Likewise a listed deny name does not refuse the numeric 0 under default allow.
    EXPECT_TRUE(deny.is_address_allowed(0));
    EXPECT_TRUE(deny.is_address_allowed(ip(1, 2, 3, 4)));
}

TEST(IpFilter, IsListedName) {
    const auto deny = default_deny_example();
    // True only for a name in the allow list while the default is deny, compared byte for byte.
    EXPECT_TRUE(deny.is_listed_name("camera.local"));
    EXPECT_FALSE(deny.is_listed_name("Camera.local"));
    EXPECT_FALSE(deny.is_listed_name("camera.local "));
    EXPECT_FALSE(deny.is_listed_name("localhost"));
    // Entries that read as an address are networks and never count as listed names.
    EXPECT_FALSE(deny.is_listed_name("127.0.0.1"));       // a network, not a name
    EXPECT_FALSE(deny.is_listed_name("192.168.1.0/24"));
    EXPECT_FALSE(deny.is_listed_name(""));

    // Names in the allow list only count while the default is deny.
    zul::ip_filter allow({"camera.local"}, {"camera.local", "other"}, true);
    EXPECT_FALSE(allow.is_listed_name("camera.local"));
    EXPECT_FALSE(allow.is_listed_name("other"));

    // The deny list never lists a name in this sense.
    zul::ip_filter deny_only({}, {"camera.local"}, false);
    EXPECT_FALSE(deny_only.is_listed_name("camera.local"));

    zul::ip_filter odd({"", "0.0.0.0", "1.2.3.4/0"}, {}, false);
    // Entries that are stored as names because they fail or read as 0 count here by their exact
    // text.
    EXPECT_TRUE(odd.is_listed_name(""));
    EXPECT_TRUE(odd.is_listed_name("0.0.0.0"));
    EXPECT_TRUE(odd.is_listed_name("1.2.3.4/0"));
    EXPECT_FALSE(odd.is_listed_name("1.2.3.4"));
}

// ---------------------------------------------------------------------------
// IPv6 host texts: those that stand for an IPv4 address are judged as it

struct ipv6_case {
    std::string host;
    bool by_deny_list;   // deny 127.0.0.0/8, 10.0.0.0/8 and the name ::ffff:11.0.0.9, default allow
    bool by_allow_list;  // allow 127.0.0.1, 10.0.0.0/8 and the names 2001:db8::1 and ::ffff:11.0.0.9, default deny
};

void PrintTo(const ipv6_case& c, std::ostream* os) { *os << "'" << c.host << "'"; }

class Ipv6Hosts : public ::testing::TestWithParam<ipv6_case> {};

// Each host is judged by two fixed filters, one per default, against the two expected columns.
TEST_P(Ipv6Hosts, Verdict) {
    const auto& c = GetParam();
    const zul::ip_filter deny({}, {"127.0.0.0/8", "10.0.0.0/8", "::ffff:11.0.0.9"}, true);
    const zul::ip_filter allow({"127.0.0.1", "10.0.0.0/8", "2001:db8::1", "::ffff:11.0.0.9"}, {}, false);
    EXPECT_EQ(deny.is_allowed(c.host), c.by_deny_list) << "deny list";
    EXPECT_EQ(allow.is_allowed(c.host), c.by_allow_list) << "allow list";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ipv6Hosts,
    ::testing::Values(
        // loopback
        ipv6_case{"::1", false, true},
        ipv6_case{"0:0:0:0:0:0:0:1", false, true},
        ipv6_case{"::0.0.0.1", false, true},
        // IPv4-mapped, dotted or in hex groups
        ipv6_case{"::ffff:127.0.0.1", false, true},
        ipv6_case{"::FFFF:7F00:1", false, true},
        ipv6_case{"0:0:0:0:0:ffff:7f00:0001", false, true},
        ipv6_case{"::ffff:127.9.9.9", false, false},
        ipv6_case{"::ffff:10.1.2.3", false, true},
        ipv6_case{"::ffff:a01:203", false, true},
        ipv6_case{"::ffff:11.0.0.1", true, false},
        // an IPv6 entry is a name, and the very text it names is judged by it
        ipv6_case{"::ffff:11.0.0.9", false, true},
        ipv6_case{"::ffff:b00:9", true, false},
        // IPv4-compatible
        ipv6_case{"::127.0.0.1", false, true},
        ipv6_case{"::7f00:1", false, true},
        ipv6_case{"::10.20.30.40", false, true},
        ipv6_case{"::11.0.0.1", true, false},
        // every other IPv6 address: names and the default verdict only
        ipv6_case{"::", true, false},
        ipv6_case{"2001:db8::1", true, true},
        ipv6_case{"2001:DB8::1", true, false},
        ipv6_case{"fe80::1", true, false},
        ipv6_case{"::ffff:0:7f00:1", true, false},
        ipv6_case{"1::ffff:127.0.0.1", true, false},
        // not plain IPv6 addresses: names (what they resolve to is checked
        // when the backend connects)
        ipv6_case{"[::1]", true, false},
        ipv6_case{"[::1]:554", true, false},
        ipv6_case{"::1%1", true, false},
        ipv6_case{"::1/128", true, false},
        ipv6_case{"::ffff:127.1", true, false}));

// The mapping that the backend applies to the address it resolved.
TEST(IpFilter, Ipv4InIpv6) {
    struct mapping {
        const char* text;
        bool maps;
        std::uint32_t address;
    };
    const mapping table[] = {
        {"::1", true, ip(127, 0, 0, 1)},
        {"::ffff:192.168.1.77", true, ip(192, 168, 1, 77)},
        {"::ffff:0.0.0.0", true, 0},
        {"::192.168.1.77", true, ip(192, 168, 1, 77)},
        {"::0.0.0.2", true, ip(0, 0, 0, 2)},
        {"::", false, 0},
        {"::ffff:0:192.168.1.77", false, 0},
        {"64:ff9b::192.168.1.77", false, 0},
        {"2001:db8::1", false, 0},
    };
    for (const auto& m : table) {
        std::uint32_t out = 0;
        // make_address_v6 throws on bad text, so every text in the table must be a valid IPv6
        // address; to_bytes gives its 16 bytes in network order.
        auto bytes = asio::ip::make_address_v6(m.text).to_bytes();
        EXPECT_EQ(zul::ip_filter::ipv4_in_ipv6(bytes, out), m.maps) << m.text;
        // out is only compared when a mapping is reported.
        if (m.maps) {
            EXPECT_EQ(out, m.address) << m.text << ": " << dotted(out);
        }
    }
}

// The filter is read by several event-loop threads at once without a lock.
TEST(IpFilter, ConcurrentReaders) {
    const auto filter = default_deny_example();
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    // Each thread writes only its own slot in failures, so the counters need no lock; they are
    // read only after all joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&filter, &failures, t] {
            for (int i = 0; i < 200; ++i) {
                failures[t] += !filter.is_allowed("192.168.1." + std::to_string(i % 256));
                failures[t] += filter.is_allowed("10.0.0." + std::to_string(i % 256));
                failures[t] += !filter.is_allowed("camera.local");
                failures[t] += !filter.is_address_allowed(ip(127, 0, 0, 1));
                failures[t] += !filter.is_listed_name("camera.local");
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// split

struct split_case {
    std::string text;
    std::string pattern;
    strings fields;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << "'" << c.text << "' at '" << c.pattern << "'"; }

class SplitTable : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitTable, Fields) {
    const auto& c = GetParam();
    // The pattern is a regular expression, not a literal separator.
    EXPECT_EQ(zul::split(c.text, c.pattern), c.fields);
}

// Leading and inner empty fields are kept, and only the final field is dropped when it is empty:
// "1.2." gives 1, 2 and an empty last field that is dropped. The empty text has one empty field,
// so it gives none.
INSTANTIATE_TEST_SUITE_P(Table, SplitTable,
                         ::testing::Values(split_case{"1.2.3.4", "\\.", {"1", "2", "3", "4"}},
                                           split_case{"1..2", "\\.", {"1", "", "2"}},
                                           split_case{".1", "\\.", {"", "1"}},
                                           split_case{"1.2.", "\\.", {"1", "2"}},
                                           split_case{"abc", "\\.", {"abc"}},
                                           split_case{"", "\\.", {}}));

// "a.b" at "." matches all three bytes, giving four empty fields, of which the last is dropped,
// leaving three; "..." at "\." gives the same three.
INSTANTIATE_TEST_SUITE_P(MoreSplits, SplitTable,
                         ::testing::Values(split_case{"", "/", {}},
                                           split_case{"1.2.3.4/24", "/", {"1.2.3.4", "24"}},
                                           split_case{"1.2.3.4/", "/", {"1.2.3.4"}},
                                           split_case{"1.2.3.4/24/8", "/", {"1.2.3.4", "24", "8"}},
                                           split_case{"/", "/", {""}},
                                           split_case{"//", "/", {"", ""}},
                                           split_case{"a//b", "/", {"a", "", "b"}},
                                           split_case{"/a", "/", {"", "a"}},
                                           split_case{"a..", "\\.", {"a", ""}},
                                           split_case{"...", "\\.", {"", "", ""}},
                                           split_case{"a.b", ".", {"", "", ""}},  // "." matches any byte
                                           split_case{"a, b,c", ",\\s*", {"a", "b", "c"}},
                                           split_case{"a1b22c", "[0-9]+", {"a", "b", "c"}}));

TEST(Split, BadPatternThrowsToTheCaller) {
    // An invalid pattern is expected to reach the caller as a std::runtime_error rather than give
    // fields.
    EXPECT_THROW(zul::split("a(b", "("), std::runtime_error);
    EXPECT_THROW(zul::split("", "[a"), std::runtime_error);
}

TEST(Split, ConcurrentCalls) {
    // Each thread compares its own results and counts mismatches in its own slot.
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 200; ++i)
                failures[t] += zul::split("1.2.3.4", "\\.") != strings{"1", "2", "3", "4"};
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0);
}

}  // namespace
