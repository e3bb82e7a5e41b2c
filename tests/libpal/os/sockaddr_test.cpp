// Address records: IPv4/IPv6 literal grammar (checked against inet_pton), text forms,
// family conversions, equality and the tagged record's set flag.
#include "libpal/os/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// Prints the full text form into a buffer of the largest size. The result must be non-null, or
// building the std::string would fail.
std::string v6_text(const os_ipv6 &a) {
    char buf[OS_IPV6_CSTR_MAXN];
    return os_ipv6_cstr(&a, buf, sizeof(buf));
}

// A null result becomes "(null)", so a failed print shows up in the comparison instead of
// crashing.
std::string addr_text(const os_ipaddr &a) {
    char buf[OS_IPADDR_CSTR_MAXN];
    const char *r = os_ipaddr_cstr(&a, buf, sizeof(buf));
    return r ? r : "(null)";
}

// Family 0 lets the text choose the family. On a failed parse the test is marked failed, but the
// zeroed record is still returned.
os_ipaddr make(const char *text, uint16_t port, int family = 0) {
    os_ipaddr a{};
    EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
    return a;
}

// IPv4 ----------------------------------------------------------------------------------

struct V4Case {
    const char *text;
    int ok;
    uint8_t bytes[4];  // what lands in the record, also for failures (the partial value)
};

constexpr V4Case kV4Cases[] = {
    {"10.0.0.1", 1, {10, 0, 0, 1}},
    {"255.255.255.255", 1, {255, 255, 255, 255}},
    {"010.001.1.1", 1, {10, 1, 1, 1}},
    {"10..0.1", 1, {10, 0, 0, 1}},  // an empty number counts as 0
    {"...", 1, {0, 0, 0, 0}},
    {"10.0.0.256", 0, {10, 0, 0, 0}},
    {"10.20.300.1", 0, {10, 20, 0, 0}},
    {"4294967306.1.1.1", 0, {0, 0, 0, 0}},
    {"10.0.0", 0, {10, 0, 0, 0}},
    {"10.0.0.1.", 0, {10, 0, 0, 1}},
    {"1.2.3.4.5", 0, {1, 2, 3, 4}},
    {"", 0, {0, 0, 0, 0}},
    {" 1.2.3.4", 0, {0, 0, 0, 0}},
    {"1.2.3.4 ", 0, {1, 2, 3, 0}},
    {"1.2.3.-4", 0, {1, 2, 3, 0}},
    {"0x1.2.3.4", 0, {0, 0, 0, 0}},
    {"::1", 0, {0, 0, 0, 0}},
};

TEST(Ipv4Text, ParsesDottedDecimalAndStoresThePartialValue) {
    for (const V4Case &c : kV4Cases) {
        os_ipv4 a;
        a.addr = 0xdeadbeef;
        EXPECT_EQ(os_ipv4_cstr_set(&a, c.text), c.ok) << c.text;
        EXPECT_EQ(memcmp(&a.addr, c.bytes, 4), 0) << c.text;
        // The check-only function must give the same verdict as the parser.
        EXPECT_EQ(os_ipaddr_is_ipv4_cstr(c.text), c.ok) << c.text;
        // The C library rejects every text we reject, and reads the plain forms alike; it
        // is stricter about empty numbers and leading zeros.
        in_addr peer{};
        const int theirs = inet_pton(AF_INET, c.text, &peer);
        if (!c.ok) {
            EXPECT_EQ(theirs, 0) << c.text;
        }
        // Where the C library accepts a text, its bytes must equal ours, partial values included.
        if (theirs) {
            EXPECT_EQ(memcmp(&peer, c.bytes, 4), 0) << c.text;
        }
    }
}

TEST(Ipv4Text, PrintsAndComparesByBytes) {
    os_ipv4 a, b;
    ASSERT_TRUE(os_ipv4_cstr_set(&a, "192.168.1.20"));
    char buf[OS_IPV4_CSTR_MAXN];
    EXPECT_STREQ(os_ipv4_cstr(&a, buf, sizeof(buf)), "192.168.1.20");
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&a.addr)[0], 192);  // network order in memory

    ASSERT_TRUE(os_ipv4_cstr_set(&b, "127.0.0.1"));
    EXPECT_TRUE(os_ipv4_is_loopback(&b));
    ASSERT_TRUE(os_ipv4_cstr_set(&b, "127.0.0.2"));
    EXPECT_FALSE(os_ipv4_is_loopback(&b));
    EXPECT_FALSE(os_ipv4_is_equal(&a, &b));
    os_ipv4_clear(&b);
    EXPECT_TRUE(os_ipv4_is_any(&b));

    jt_test::LogCapture log;
    char small[15];
    EXPECT_EQ(os_ipv4_cstr(&a, small, sizeof(small)), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "chk_assert failed")) << log.dump();
}

// 1 means both addresses agree under the mask, 0 means they differ, and -1 means one of the three
// texts does not parse. An all-zero mask puts every address in one network.
TEST(Ipv4Text, SameNetworkUnderAMask) {
    struct {
        const char *a, *mask, *b;
        int want;
    } cases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.200", 1},
        {"192.168.1.20", "255.255.255.0", "192.168.2.20", 0},
        {"10.1.2.3", "255.0.0.0", "10.200.0.1", 1},
        {"10.1.2.3", "0.0.0.0", "172.16.0.1", 1},
        {"10.1.2.3", "255.255.255.0", "10.1.2", -1},
        {"10.1.2.3", "255.255.255.256", "10.1.2.3", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_ipv4_same_net(c.a, c.mask, c.b), c.want) << c.a << " " << c.mask << " " << c.b;
}

// IPv6 ----------------------------------------------------------------------------------

struct V6Case {
    const char *text;
    const char *printed;  // null: the text must fail
    uint32_t scope;
};

// The printed form is always eight lowercase four-digit groups, never compressed. A scope shows as
// %N in the link-local and multicast cases here. 2001:db8::1%5 keeps scope 5 but prints none. A
// zone is a decimal number up to 4294967295 or an interface name. A zone after embedded IPv4, an
// empty zone, a second zone or one inside the address fails, as does 4294967296.
constexpr V6Case kV6Cases[] = {
    {"::", "0000:0000:0000:0000:0000:0000:0000:0000", 0},
    {"::1", "0000:0000:0000:0000:0000:0000:0000:0001", 0},
    {"1::", "0001:0000:0000:0000:0000:0000:0000:0000", 0},
    {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", 0},
    {"2001:DB8:0:0:0:0:0:1", "2001:0db8:0000:0000:0000:0000:0000:0001", 0},
    {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008", 0},
    {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000", 0},
    {"::2:3:4:5:6:7:8", "0000:0002:0003:0004:0005:0006:0007:0008", 0},
    {"1:2::7:8", "0001:0002:0000:0000:0000:0000:0007:0008", 0},
    {"abcd:EF01::ffff", "abcd:ef01:0000:0000:0000:0000:0000:ffff", 0},
    {"fe80::1%3", "fe80:0000:0000:0000:0000:0000:0000:0001%3", 3},
    {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:0001%0", 0},
    {"fe80::%4294967295", "fe80:0000:0000:0000:0000:0000:0000:0000%4294967295", 4294967295u},
    {"ff02::1%7", "ff02:0000:0000:0000:0000:0000:0000:0001%7", 7},
    {"2001:db8::1%5", "2001:0db8:0000:0000:0000:0000:0000:0001", 5},
    {"::ffff:10.0.0.1", "0000:0000:0000:0000:0000:ffff:0a00:0001", 0},
    {"::FFFF:10.0.0.1", "0000:0000:0000:0000:0000:ffff:0a00:0001", 0},
    {"::10.0.0.1", "0000:0000:0000:0000:0000:0000:0a00:0001", 0},
    {"", nullptr, 0},
    {":", nullptr, 0},
    {":::", nullptr, 0},
    {":1", nullptr, 0},
    {"1:", nullptr, 0},
    {"1:::2", nullptr, 0},
    {"1::2::3", nullptr, 0},
    {"::1::", nullptr, 0},
    {"1:2:3:4:5:6:7", nullptr, 0},
    {"1:2:3:4:5:6:7:8:9", nullptr, 0},
    {"::1:2:3:4:5:6:7:8", nullptr, 0},
    {"1:2:3:4:5:6:7:8::", nullptr, 0},
    {"12345::1", nullptr, 0},
    {"1:12345::", nullptr, 0},
    {"g::1", nullptr, 0},
    {" ::1", nullptr, 0},
    {"::1 ", nullptr, 0},
    {"1.2.3.4", nullptr, 0},
    {"::ffff:10.0.0.256", nullptr, 0},
    {"::ffff:10.0.0.1%3", nullptr, 0},
    {"fe80::1%", nullptr, 0},
    {"fe80::1%4294967296", nullptr, 0},
    {"fe80::1%nosuchif0", nullptr, 0},
    {"fe80::1%averyveryverylongname", nullptr, 0},
    {"fe80::1%3%3", nullptr, 0},
    {"fe80%3::1", nullptr, 0},
};

TEST(Ipv6Text, GrammarAndFullTextForm) {
    for (const V6Case &c : kV6Cases) {
        os_ipv6 a{};
        const int ok = os_ipv6_cstr_set(&a, c.text);
        EXPECT_EQ(os_ipaddr_is_ipv6_cstr(c.text), ok) << c.text;
        if (!c.printed) {
            EXPECT_EQ(ok, 0) << c.text;
            continue;
        }
        ASSERT_EQ(ok, 1) << c.text;
        EXPECT_EQ(v6_text(a), c.printed) << c.text;
        EXPECT_EQ(a.scope_id, c.scope) << c.text;
        // inet_pton takes no zone, so only texts without '%' are compared with it.
        if (!strchr(c.text, '%')) {
            in6_addr peer{};
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &peer), 1) << c.text;
            EXPECT_EQ(memcmp(&peer, a.addr, 16), 0) << c.text;
        }
    }
}

// The loopback interface must exist on the machine for this test to run.
TEST(Ipv6Text, InterfaceNameZoneBecomesItsIndex) {
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    os_ipv6 a{};
    ASSERT_EQ(os_ipv6_cstr_set(&a, "fe80::1%lo"), 1);
    EXPECT_EQ(a.scope_id, lo);
    EXPECT_EQ(v6_text(a), "fe80:0000:0000:0000:0000:0000:0000:0001%" + std::to_string(lo));

    os_ipaddr rec{};
    // An unknown interface name makes the whole set fail and leaves the record empty.
    EXPECT_EQ(os_ipaddr_set(&rec, "fe80::1%nosuchif0", 80, 2), 0);
    EXPECT_TRUE(os_ipaddr_is_empty(&rec));
}

// Random texts of hex digits and colons: accepted exactly when the C library accepts them,
// with the same bytes.
TEST(Ipv6Text, AgreesWithInetPtonOnRandomTexts) {
    // A fixed seed makes every run try the same 20000 texts. Four of the eight characters are
    // colons, so "::" and ":::" appear often, and lengths run from 0 to 23.
    std::mt19937 rng(12345);
    const char alphabet[] = "0f1A::::";
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const int len = static_cast<int>(rng() % 24);
        for (int k = 0; k < len; ++k) s += alphabet[rng() % (sizeof(alphabet) - 1)];
        os_ipv6 a{};
        in6_addr peer{};
        const int ours = os_ipv6_cstr_set(&a, s.c_str());
        const int theirs = inet_pton(AF_INET6, s.c_str(), &peer);
        // The brackets make an empty text visible in the failure message.
        ASSERT_EQ(ours, theirs) << "[" << s << "]";
        if (ours) {
            ASSERT_EQ(memcmp(&peer, a.addr, 16), 0) << s;
        }
    }
}

// Link-local covers fe80 to febf and site-local fec0 to feff; fe7f is neither. Multicast is any ff
// prefix. Link-local multicast is ff02 and ff12, but not ff05.
TEST(Ipv6Address, ClassesAndEquality) {
    struct {
        const char *text;
        int linklocal, sitelocal, multicast, mc_linklocal, loopback, any;
    } cases[] = {
        {"fe80::1", 1, 0, 0, 0, 0, 0},     {"febf::1", 1, 0, 0, 0, 0, 0},
        {"fec0::1", 0, 1, 0, 0, 0, 0},     {"feff::1", 0, 1, 0, 0, 0, 0},
        {"fe7f::1", 0, 0, 0, 0, 0, 0},     {"ff02::1", 0, 0, 1, 1, 0, 0},
        {"ff12::1", 0, 0, 1, 1, 0, 0},     {"ff05::1", 0, 0, 1, 0, 0, 0},
        {"::1", 0, 0, 0, 0, 1, 0},         {"::", 0, 0, 0, 0, 0, 1},
        {"2001:db8::1", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        os_ipv6 a{};
        ASSERT_TRUE(os_ipv6_cstr_set(&a, c.text)) << c.text;
        EXPECT_EQ(os_ipv6_is_linklocal(&a), c.linklocal) << c.text;
        EXPECT_EQ(os_ipv6_is_sitelocal(&a), c.sitelocal) << c.text;
        EXPECT_EQ(os_ipv6_is_multicast(&a), c.multicast) << c.text;
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&a), c.mc_linklocal) << c.text;
        EXPECT_EQ(os_ipv6_is_loopback(&a), c.loopback) << c.text;
        EXPECT_EQ(os_ipv6_is_any(&a), c.any) << c.text;
    }

    os_ipv6 a{}, b{};
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "fe80::1%3"));
    ASSERT_TRUE(os_ipv6_cstr_set(&b, "fe80::1%4"));
    EXPECT_FALSE(os_ipv6_is_equal(&a, &b));  // the same bytes on another link
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "2001:db8::1%3"));
    ASSERT_TRUE(os_ipv6_cstr_set(&b, "2001:db8::1%4"));
    EXPECT_TRUE(os_ipv6_is_equal(&a, &b));  // a global address has no link
}

// Unix addresses -------------------------------------------------------------------------

TEST(UnixAddress, PathFitsUpTo107Characters) {
    // 107 characters plus the terminator fit, and 108 fail. The last argument sets the abstract
    // flag.
    const std::string fits(107, 'p');
    const std::string too_long(108, 'q');
    os_unixaddr u{};
    EXPECT_EQ(os_unixaddr_cstr_set(&u, fits.c_str(), 1), 1);
    EXPECT_TRUE(os_unixaddr_is_abstract(&u));
    char buf[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_EQ(os_unixaddr_cstr(&u, buf, sizeof(buf)), fits);

    EXPECT_EQ(os_unixaddr_cstr_set(&u, too_long.c_str(), 0), 0);
    EXPECT_EQ(std::string(u.path), too_long.substr(0, 107));  // cut, still terminated
    EXPECT_FALSE(os_unixaddr_is_abstract(&u));

    os_unixaddr_clear(&u);
    EXPECT_EQ(u.path[0], '\0');

    os_ipaddr rec{};
    // A failed unix set leaves the record empty, and os_ipaddr_unix gives nullptr for it.
    EXPECT_EQ(os_ipaddr_unix_set_cstr(&rec, too_long.c_str(), 0), 0);
    EXPECT_TRUE(os_ipaddr_is_empty(&rec));
    EXPECT_EQ(os_ipaddr_unix(&rec), nullptr);
    EXPECT_EQ(os_ipaddr_unix_set_cstr(&rec, "/run/x.sock", 0), 1);
    ASSERT_NE(os_ipaddr_unix(&rec), nullptr);
    EXPECT_STREQ(os_ipaddr_unix(&rec)->path, "/run/x.sock");
    EXPECT_EQ(os_ipaddr_family(&rec), OS_IPADDR_UNIX);
}

// Tagged records -------------------------------------------------------------------------

TEST(IpaddrText, PrintFormsByFamily) {
    os_ipaddr empty{};
    os_ipaddr un{};
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&un, "/tmp/a:b.sock", 0));
    struct {
        os_ipaddr rec;
        const char *full, *host;
    } cases[] = {
        {make("10.0.0.1", 80), "10.0.0.1:80", "10.0.0.1"},
        {make("2001:db8::1", 80), "[2001:0db8:0000:0000:0000:0000:0000:0001]:80",
         "[2001:0db8:0000:0000:0000:0000:0000:0001]"},
        {make("fe80::1%3", 443, 2), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:443",
         "[fe80:0000:0000:0000:0000:0000:0000:0001%3]"},
        {empty, "0.0.0.0:0", "0.0.0.0"},
        {un, "/tmp/a:b.sock", "/tmp/a:b.sock"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(addr_text(c.rec), c.full);
        char buf[OS_IPADDR_CSTR_MAXN];
        EXPECT_STREQ(os_ipaddr_host_cstr(&c.rec, buf, sizeof(buf)), c.host);
    }

    // A unix path longer than the text buffer is cut, never written past it.
    os_ipaddr long_path{};
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&long_path, std::string(100, 'x').c_str(), 0));
    // The 79 characters kept are what fits in addr_text's buffer with its terminator.
    EXPECT_EQ(addr_text(long_path), std::string(79, 'x'));
}

// With a null text only the family is set. The address-only text here is the short "::", unlike
// the full form. Each buffer of exactly its family's minimum size is accepted.
TEST(IpaddrText, AddressAloneAndItsMinimumSizes) {
    char buf[OS_UNIXADDR_CSTR_MAXN];
    os_ipaddr a{};
    os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_IPV4);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, OS_IPV4_CSTR_MAXN), "0.0.0.0");
    os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_IPV6);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, OS_IPV6_CSTR_MAXN), "::");
    os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_UNIX);
    memset(buf, 'x', sizeof(buf));
    os_ipaddr_ip_cstr(&a, buf, sizeof(buf));
    // For a unix record the whole buffer is zeroed rather than left untouched.
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '\0'));

    a = make("10.1.2.3", 9);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, OS_IPV4_CSTR_MAXN), "10.1.2.3");
}

// One byte short of the IPv6 minimum, or a record with no family, aborts the process instead of
// returning nullptr.
TEST(IpaddrTextDeathTest, TooSmallBufferOrNoFamilyIsFatal) {
    os_ipaddr a = make("2001:db8::1", 1);
    char buf[OS_IPV6_CSTR_MAXN];
    EXPECT_EXIT(os_ipaddr_ip_cstr(&a, buf, OS_IPV6_CSTR_MAXN - 1),
                ::testing::KilledBySignal(SIGABRT), "size >= OS_IPV6_CSTR_MAXN");
    os_ipaddr none{};
    EXPECT_EXIT(os_ipaddr_ip_cstr(&none, buf, sizeof(buf)), ::testing::KilledBySignal(SIGABRT),
                "expr\\[0\\]: assert failed");
}

// Family 0 picks the grammar from the text, and the port is never touched. Passing nullptr as the
// record only checks the text, zone included.
TEST(IpaddrParse, FamilyChoosesTheGrammarAndThePortStays) {
    os_ipaddr a{};
    a.port = 8080;
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "10.0.0.1", 0), 1);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_IPV4);
    EXPECT_EQ(a.port, 8080);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::1", 0), 1);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&a));
    EXPECT_EQ(a.port, 8080);

    // A failed parse leaves the record as it was.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "10.0.0.1", OS_IPADDR_IPV6), 0);
    // A text that does not match the forced family, or nonsense, fails and changes nothing.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::1", OS_IPADDR_IPV4), 0);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "nonsense", 0), 0);
    EXPECT_EQ(addr_text(a), "[0000:0000:0000:0000:0000:0000:0000:0001]:8080");

    // No text: the family alone, without address.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_IPV4), 1);
    // After a null text the record has a family but no address, and it counts as the any address.
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_IPV4);
    EXPECT_TRUE(os_ipaddr_ip_is_any(&a));

    // A unix path drops the port.
    EXPECT_EQ(os_ipaddr_set(&a, "/tmp/s", 99, OS_IPADDR_UNIX), 1);
    // Setting a unix path zeroes the port. The IP class checks are false for it, and os_ipaddr_set
    // leaves the abstract flag off.
    EXPECT_EQ(a.port, 0);
    EXPECT_FALSE(os_ipaddr_ip_is_any(&a));
    EXPECT_FALSE(os_ipaddr_ip_is_loopback(&a));
    EXPECT_FALSE(os_ipaddr_unix(&a)->abstract);

    // Parse test without a record.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, "fe80::1%2", 0), 1);
}

// The length must be 4 for IPv4 and 16 for IPv6, and the unix family takes no raw bytes. A null
// pointer with length 0 sets only the family.
TEST(IpaddrParse, RawBytesNeedTheFamilysLength) {
    const uint8_t v4[4] = {192, 0, 2, 7};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 9;
    os_ipaddr a{};
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 4, OS_IPADDR_IPV4), 1);
    EXPECT_EQ(addr_text(a), "192.0.2.7:0");
    EXPECT_EQ(os_ipaddr_bin_set(&a, v6, 16, OS_IPADDR_IPV6), 1);
    // Raw IPv6 bytes carry no zone, so the scope is 0.
    EXPECT_EQ(a.u.ipv6.scope_id, 0u);
    EXPECT_EQ(addr_text(a), "[2001:0db8:0000:0000:0000:0000:0000:0009]:0");
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v6, 16, OS_IPADDR_IPV4), 0);
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 4, OS_IPADDR_IPV6), 0);
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 4, OS_IPADDR_UNIX), 0);
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, nullptr, 0, OS_IPADDR_IPV4), 1);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_IPV4);
}

TEST(IpaddrFamily, IPv4ToIPv6IsTheMappedAddressAndBack) {
    os_ipaddr a = make("10.0.0.1", 80);
    os_ipaddr_family_set(&a, OS_IPADDR_IPV6);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_IPV6);
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(addr_text(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:80");
    EXPECT_FALSE(os_ipaddr_is_empty(&a));

    os_ipaddr_family_set(&a, OS_IPADDR_IPV4);
    EXPECT_EQ(addr_text(a), "10.0.0.1:80");

    // An IPv6 address with no IPv4 form does not survive as garbage IPv4 bytes.
    os_ipaddr b = make("2001:db8::1", 80);
    os_ipaddr_family_set(&b, OS_IPADDR_IPV4);
    EXPECT_EQ(os_ipaddr_family(&b), OS_IPADDR_IPV4);
    EXPECT_TRUE(os_ipaddr_is_empty(&b));
    EXPECT_EQ(b.port, 80);

    // Family 0 clears the whole tag, including the set flag.
    os_ipaddr_family_set(&b, 0);
    EXPECT_EQ(b.tag, 0);
    os_ipaddr_family_set(&b, OS_IPADDR_UNIX);  // a record without family takes any
    EXPECT_EQ(os_ipaddr_family(&b), OS_IPADDR_UNIX);
}

// Converting between unix and IP aborts, and so does a null argument to the converter.
TEST(IpaddrFamilyDeathTest, UnixAndIpDoNotConvert) {
    os_ipaddr a = make("10.0.0.1", 80);
    EXPECT_EXIT(os_ipaddr_family_set(&a, OS_IPADDR_UNIX), ::testing::KilledBySignal(SIGABRT),
                "expr\\[0\\]: assert failed");
    EXPECT_EXIT(os_ipaddr_ipv6_to_ipv4(nullptr, nullptr), ::testing::KilledBySignal(SIGABRT),
                "expr\\[ipv6 && ipv4\\]: assert failed");
}

TEST(IpaddrFamily, InPlaceViewsConvertMappedAddresses) {
    os_ipaddr a = make("::ffff:192.0.2.1", 5);
    ASSERT_NE(os_ipaddr_ipv4(&a), nullptr);
    const os_ipv4 v4 = *os_ipaddr_ipv4(&a);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_IPV4);
    EXPECT_EQ(addr_text(a), "192.0.2.1:5");

    ASSERT_NE(os_ipaddr_ipv6(&a), nullptr);
    const os_ipv6 v6 = *os_ipaddr_ipv6(&a);
    EXPECT_EQ(v6_text(v6), "0000:0000:0000:0000:0000:ffff:c000:0201");

    os_ipaddr g = make("2001:db8::1", 5);
    EXPECT_EQ(os_ipaddr_ipv4(&g), nullptr);
    EXPECT_EQ(os_ipaddr_family(&g), OS_IPADDR_IPV6);

    os_ipaddr none{};
    EXPECT_EQ(os_ipaddr_ipv4(&none), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&none), nullptr);

    // The set functions replace the address and keep port 5. nullptr empties the record.
    os_ipaddr_ipv4_set(&g, &v4);
    EXPECT_EQ(addr_text(g), "192.0.2.1:5");
    os_ipaddr_ipv4_set(&g, nullptr);
    EXPECT_TRUE(os_ipaddr_is_empty(&g));
    os_ipaddr_ipv6_set(&g, &v6);
    EXPECT_EQ(addr_text(g), "[0000:0000:0000:0000:0000:ffff:c000:0201]:5");
}

TEST(IpaddrEquality, AcrossFamilies) {
    os_ipaddr empty{};
    os_ipaddr un1{}, un2{};
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&un1, "/a", 0));
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&un2, "/a", 1));  // the flag is not compared
    struct {
        os_ipaddr a, b;
        int ip_equal;
    } cases[] = {
        {make("10.0.0.1", 1), make("::ffff:10.0.0.1", 2), 1},
        {make("::ffff:10.0.0.1", 1), make("10.0.0.1", 2), 1},
        {make("10.0.0.1", 1), make("::10.0.0.1", 1), 0},  // compatible is not mapped
        {make("10.0.0.1", 1), make("10.0.0.2", 1), 0},
        {empty, empty, 1},
        {empty, make("0.0.0.0", 0), 0},
        {un1, un2, 1},
        {un1, make("10.0.0.1", 0), 0},
        {make("fe80::1%3", 1, 2), make("fe80::1%4", 1, 2), 0},
        {make("::1", 1), make("::1", 1), 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(os_ipaddr_ip_is_equal(&c.a, &c.b), c.ip_equal)
            << addr_text(c.a) << " vs " << addr_text(c.b);
        EXPECT_EQ(os_ipaddr_is_equal(&c.a, &c.b), c.ip_equal && c.a.port == c.b.port)
            << addr_text(c.a) << " vs " << addr_text(c.b);
    }
}

// A source with an address is copied whole, scope included. A source without one copies only port
// and family, and the destination's address is converted to the new family.
TEST(IpaddrCopy, AddressOrPortAndFamily) {
    os_ipaddr dst{};
    const os_ipaddr src4 = make("10.0.0.1", 80);
    os_ipaddr_copy(&dst, &src4);
    EXPECT_TRUE(os_ipaddr_is_equal(&dst, &src4));
    EXPECT_EQ(dst.tag, OS_IPADDR_SET | OS_IPADDR_IPV4);

    const os_ipaddr src6 = make("fe80::1%3", 443, 2);
    os_ipaddr_copy(&dst, &src6);
    EXPECT_EQ(memcmp(&dst, &src6, sizeof(dst)), 0);

    // Without address: port and family only, the destination keeps its address.
    os_ipaddr tmpl{};
    os_ipaddr_ip_cstr_set(&tmpl, nullptr, OS_IPADDR_IPV6);
    tmpl.port = 8443;
    os_ipaddr_copy(&dst, &tmpl);
    EXPECT_EQ(addr_text(dst), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:8443");

    // A family change converts the kept address rather than reinterpreting its bytes.
    os_ipaddr d4 = make("10.0.0.1", 80);
    os_ipaddr_copy(&d4, &tmpl);
    EXPECT_EQ(addr_text(d4), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:8443");
    os_ipaddr d6 = make("2001:db8::1", 80);
    os_ipaddr t4{};
    os_ipaddr_ip_cstr_set(&t4, nullptr, OS_IPADDR_IPV4);
    os_ipaddr_copy(&d6, &t4);
    // 2001:db8::1 has no IPv4 form, so it empties instead of being converted.
    EXPECT_TRUE(os_ipaddr_is_empty(&d6));
    EXPECT_EQ(os_ipaddr_family(&d6), OS_IPADDR_IPV4);

    // ip_set takes the address and keeps the port.
    os_ipaddr p = make("10.9.9.9", 7);
    // ip_set takes the address and zone but keeps port 7. A source without an address, or nullptr,
    // empties the record.
    os_ipaddr_ip_set(&p, &src6);
    EXPECT_EQ(addr_text(p), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:7");
    os_ipaddr_ip_set(&p, &tmpl);
    EXPECT_TRUE(os_ipaddr_is_empty(&p));
    os_ipaddr_ip_set(&p, nullptr);
    EXPECT_TRUE(os_ipaddr_is_empty(&p));
}

// Null arguments to these calls log an error and return 0 or nullptr instead of aborting. The
// message names the checked argument, as in expr[text].
TEST(IpaddrChecks, NullArgumentsLogAndFail) {
    jt_test::LogCapture log;
    EXPECT_EQ(os_ipv4_cstr_set(nullptr, nullptr), 0);
    EXPECT_EQ(os_ipaddr_ip_is_equal(nullptr, nullptr), 0);
    EXPECT_EQ(os_ipaddr_cstr(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(log.count(LOG2_ERR, "chk_assert failed"), 3) << log.dump();
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[text]: chk_assert failed")) << log.dump();
}

}  // namespace
