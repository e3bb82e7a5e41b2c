// MAC addresses, the machine id and the host's IPv4 address.
#include "libpal/os/os_mac.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_run.h"

namespace {

namespace fs = std::filesystem;

// Copies an array's items into a vector without freeing the array, so the caller still owns it; a
// null array gives an empty vector, so a failed call can still be compared.
std::vector<uint64_t> values(const array_u64 *a) {
    return a == nullptr ? std::vector<uint64_t>{}
                        : std::vector<uint64_t>(a->items, a->items + a->count);
}

// Accepted input is exactly six colon-separated two-digit hex pairs, in either case, with an
// optional trailing newline. Too few or too many pairs, a single digit, dashes, a non-hex digit,
// trailing text, a twenty-byte hardware address and the empty string each give -1.
TEST(MacParse, SixHexPairsOnly) {
    struct Case {
        const char *text;
        int result;
        uint64_t value;
    };
    const Case cases[] = {
        {"aa:bb:cc:00:00:01", 0, 0xaabbcc000001},
        {"AA:bB:Cc:dd:EE:ff\n", 0, 0xaabbccddeeff},
        {"02:fc:00:00:00:01\n", 0, 0x02fc00000001},
        {"aa:bb:cc:00:00", -1, 0},
        {"aa:bb:cc:00:00:0", -1, 0},
        {"aa-bb-cc-00-00-01", -1, 0},
        {"aa:bb:cc:00:00:0g", -1, 0},
        {"aa:bb:cc:00:00:01x", -1, 0},
        {"aa:bb:cc:00:00:01:02", -1, 0},
        {"80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c", -1, 0},
        {"", -1, 0},
    };
    for (const Case &c : cases) {
        // Prefilled with 9s so that a failed parse that wrote into the buffer shows up in the
        // first byte.
        uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(os_mac_parse(c.text, out), c.result) << c.text;
        if (c.result == 0)
            EXPECT_EQ(os_mac_to_u64(out, 6), c.value) << c.text;
        else
            EXPECT_EQ(out[0], 9) << "out changed for " << c.text;
    }
    uint8_t out[6];
    // A null text is refused with -1 rather than read.
    EXPECT_EQ(os_mac_parse(nullptr, out), -1);
}

// Lengths 6 to 8 are packed most significant byte first, and any other length or a null pointer
// gives 0. With 7 bytes, 0xaabbcc000001 is shifted left by 8 and 0x02 is added, giving
// 0xaabbcc00000102.
TEST(MacToU64, SixToEightBytesBigEndian) {
    const uint8_t b[] = {0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(os_mac_to_u64(b, 6), 0xaabbcc000001u);
    EXPECT_EQ(os_mac_to_u64(b, 7), 0xaabbcc00000102u);
    EXPECT_EQ(os_mac_to_u64(b, 8), 0xaabbcc0000010203u);
    EXPECT_EQ(os_mac_to_u64(b, 5), 0u);
    EXPECT_EQ(os_mac_to_u64(b, 9), 0u);
    EXPECT_EQ(os_mac_to_u64(nullptr, 6), 0u);
}

// A directory laid out as /sys/class/net.
class NetDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart, and remove_all clears
        // whatever an earlier run left behind.
        dir_ = fs::temp_directory_path() / ("jt_net_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void add(const std::string &name, const char *address, bool physical) {
        fs::create_directories(dir_ / name);
        // A null address leaves the interface without an address file, which the listing must
        // tolerate.
        if (address != nullptr) {
            FILE *f = fopen((dir_ / name / "address").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(address, f);
            fclose(f);
        }
        // The test marks a physical interface only by this link; its target is never created.
        if (physical) fs::create_directory_symlink("../../devices/pci0", dir_ / name / "device");
    }
    std::vector<uint64_t> list() {
        // Non-null is expected even when nothing qualifies; the array is freed here after its
        // values are copied.
        array_u64 *a = os_mac_detail::mac_get_all_from(dir_.c_str());
        EXPECT_NE(a, nullptr);
        std::vector<uint64_t> v = values(a);
        array_u64_free(a);
        return v;
    }
    fs::path dir_;
};

// Expected: eth0 then eth1, the physical interfaces sorted by name, then br0 and docker0, the
// others sorted by name. The all-zero loopback, veth9 with value 5, the unparsable address and the
// interface without an address file are all absent.
TEST_F(NetDir, PhysicalInterfacesFirstThenByName) {
    // Made in an order unlike the expected one.
    add("veth9", "00:00:00:00:00:05\n", false);
    add("docker0", "02:42:ac:11:00:01\n", false);
    add("lo", "00:00:00:00:00:00\n", false);
    add("eth1", "aa:bb:cc:00:00:02\n", true);
    add("bad", "not a mac\n", true);
    add("noaddr", nullptr, true);
    add("eth0", "aa:bb:cc:00:00:03\n", true);
    add("br0", "02:42:ac:11:00:09\n", false);
    EXPECT_EQ(list(), (std::vector<uint64_t>{0xaabbcc000003, 0xaabbcc000002, 0x0242ac110009,
                                             0x0242ac110001}));
}

// Nothing left to list still gives a non-null empty array, while a directory that does not exist
// gives null, so the two cases can be told apart.
TEST_F(NetDir, LoopbackOnlyGivesAnEmptyList) {
    add("lo", "00:00:00:00:00:00\n", false);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(os_mac_detail::mac_get_all_from((dir_ / "missing").c_str()), nullptr);
}

TEST(MacLive, OrdersAgreeWithTheList) {
    array_u64 *a = os_mac_get_all();
    ASSERT_NE(a, nullptr);
    const std::vector<uint64_t> v = values(a);
    array_u64_free(a);
    // Every listed address is checked to exceed 0xffffff.
    for (uint64_t m : v) EXPECT_GT(m, 0xffffffu);
    // With no addresses, first, min and max each report 0.
    if (v.empty()) {
        EXPECT_EQ(os_mac_get_first(), 0u);
        EXPECT_EQ(os_mac_get_min(), 0u);
        EXPECT_EQ(os_mac_get_max(), 0u);
    } else {
        EXPECT_EQ(os_mac_get_first(), v.front());
        EXPECT_EQ(os_mac_get_min(), *std::min_element(v.begin(), v.end()));
        EXPECT_EQ(os_mac_get_max(), *std::max_element(v.begin(), v.end()));
    }
    char hex[32];
    // The string form is expected as lowercase hex with no prefix or leading zeros; 32 bytes is
    // room enough for the at most 16 digits of a 64-bit value.
    snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(os_mac_get_first()));
    EXPECT_STREQ(os_mac_get_first_str(), hex);

    // The socket requests see the interfaces that are up with an IPv4 address: a subset.
    array_u64 *b = os_mac_get_all2();
    ASSERT_NE(b, nullptr);
    // Each address seen through the socket requests must also be in the directory-based list.
    for (uint64_t m : values(b)) EXPECT_NE(std::find(v.begin(), v.end(), m), v.end()) << m;
    array_u64_free(b);
}

TEST(MachineFingerprint, AgreesWithMd5sum) {
    // first_word keeps only the digest from md5sum's output, dropping the file marker after it.
    const std::string mac_md5 = jt_test::first_word(
        jt_test::peer_output(std::string("printf %s '") + os_mac_get_first_str() + "' | md5sum"));
    for (const char *text : {"", "jtdd", "two words"}) {
        const std::string expect = jt_test::first_word(jt_test::peer_output(
            std::string("printf '%s\\t%s' '") + text + "' " + mac_md5 + " | md5sum"));
        // A 32-character digest shows that the shell command ran, so an empty output cannot match
        // by accident.
        ASSERT_EQ(expect.size(), 32u);
        EXPECT_EQ(os_machine_fingerprint(text), expect) << text;
    }
    // A null text is expected to give the same fingerprint as the empty text.
    EXPECT_STREQ(os_machine_fingerprint(nullptr), os_machine_fingerprint(""));
}

// An interface address list built by hand.
class IfList {
  public:
    // Reserved so that the addresses stay where the nodes point.
    IfList() {
        // Up to 16 entries of each family fit without reallocating; that bound is what keeps the
        // pointers held by earlier nodes valid.
        v4_.reserve(16);
        v6_.reserve(16);
    }
    IfList &v4(const char *name, const char *ip) {
        auto &s = v4_.emplace_back();
        s.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s.sin_addr);
        return push(name, reinterpret_cast<sockaddr *>(&s));
    }
    IfList &v6(const char *name, const char *ip) {
        auto &s = v6_.emplace_back();
        s.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &s.sin6_addr);
        return push(name, reinterpret_cast<sockaddr *>(&s));
    }
    // A node with a null address, as interfaces without one appear in a real list; readers must
    // skip it.
    IfList &none(const char *name) { return push(name, nullptr); }
    const ifaddrs *head() {
        // Links are set only here because push_back may move the nodes, so head must be called
        // after the last add. The last node's link stays null from its value-initialisation.
        for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
        return nodes_.empty() ? nullptr : &nodes_[0];
    }

  private:
    IfList &push(const char *name, sockaddr *sa) {
        ifaddrs n{};
        // Only the pointer is stored, so the name must outlive the list; string literals do here.
        n.ifa_name = const_cast<char *>(name);
        n.ifa_addr = sa;
        nodes_.push_back(n);
        return *this;
    }
    std::vector<ifaddrs> nodes_;
    std::vector<sockaddr_in> v4_;
    std::vector<sockaddr_in6> v6_;
};

TEST(ActiveIp, FirstIpv4ThatIsNotLoopback) {
    IfList l;
    l.none("eth9")
        .v4("lo", "127.0.0.1")
        .v6("eth0", "fe80::1")
        .v4("eth0", "10.1.2.3")
        .v4("eth1", "192.168.0.7");
    char out[64] = "junk";
    EXPECT_EQ(os_mac_detail::active_ip_from(l.head(), out, sizeof(out)), 0);
    EXPECT_STREQ(out, "10.1.2.3");
    char small[5];
    // A 5-byte buffer keeps "10.1" plus the terminator; the cut text still returns 0.
    EXPECT_EQ(os_mac_detail::active_ip_from(l.head(), small, sizeof(small)), 0);
    EXPECT_STREQ(small, "10.1");
}

TEST(ActiveIp, OnlyLoopbackOrIpv6GivesMinusOne) {
    IfList l;
    l.v4("lo", "127.0.0.1").v6("lo", "::1").v6("eth0", "2001:db8::5");
    char out[64] = "junk";
    EXPECT_EQ(os_mac_detail::active_ip_from(l.head(), out, sizeof(out)), -1);
    // On failure the buffer is left as an empty string rather than keeping "junk".
    EXPECT_STREQ(out, "");
    EXPECT_EQ(os_mac_detail::active_ip_from(nullptr, out, sizeof(out)), -1);
}

TEST(AdapterShow, ListsTheLoopback) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(os_adapter_show(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected text fixes the exact layout of the loopback's entry, spacing and tab included.
    EXPECT_NE(out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n"), std::string::npos)
        << out;
    char ip[64];
    // Only when an active address is found must it also appear in the printed list.
    if (os_adapter_get_ip(ip, sizeof(ip)) == 0) {
        EXPECT_NE(out.find(std::string("address: <") + ip + ">"), std::string::npos) << out;
    }
}

}  // namespace
