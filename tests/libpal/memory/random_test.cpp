// Generators, kernel randomness, GUIDs and fast hashes.
#include "libpal/memory/random.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// A reference xorshift64 step with shifts 13, 7 and 17, to compare the library's generator
// against.
uint64_t xorshift_ref(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// ---- xorshift ----

TEST(PlRandom, SeedOneSticksAtZero) {
    // Seed 1 starts the state at 0, the seed minus one, as the next test shows, and a xorshift of
    // 0 stays 0.
    pl_random_seed(1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pl_random_u64(), 0u);
    // The generator is process-wide: later tests in any order expect it to draw again.
    pl_random_seed(0x9e3779b97f4a7c15u);
}

// Draws alternate u32 and u64. Each consumes one step, and u32 returns the low 32 bits of that
// step.
TEST(PlRandom, FollowsXorshiftFromSeedMinusOne) {
    pl_random_seed(12345);
    uint64_t x = 12344;
    for (int i = 0; i < 100; ++i) {
        x = xorshift_ref(x);
        if (i % 2) {
            EXPECT_EQ(pl_random_u64(), x);
        } else {
            EXPECT_EQ(pl_random_u32(), static_cast<uint32_t>(x));
        }
    }
}

// A run of 1000 equals 1000 single draws, and the draw after the run equals the 1001st single
// draw.
TEST(PlRandom, RunMatchesSingleDrawsAcrossSlices) {
    std::vector<uint64_t> run(1000), single(1001);
    pl_random_seed(777);
    pl_random_u64_run(run.data(), run.size());
    const uint64_t after_run = pl_random_u64();
    pl_random_seed(777);
    for (auto &v : single) v = pl_random_u64();
    EXPECT_TRUE(std::equal(run.begin(), run.end(), single.begin()));
    EXPECT_EQ(after_run, single.back());  // the run consumed exactly its count
}

// Concurrent draws must neither repeat nor skip a step: together the threads receive
// exactly the first N values of the sequence.
TEST(PlRandom, ConcurrentDrawsPartitionTheSequence) {
    // Each thread draws 2000 singles and, at every hundredth one, a run of 300. That is 20 runs,
    // so 2000 + 6000 = 8000 values per thread and 32000 in all.
    constexpr int kThreads = 4, kSingles = 2000, kRuns = 20, kRunLen = 300;
    constexpr size_t kPerThread = kSingles + kRuns * kRunLen;
    pl_random_seed(99);
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            auto &mine = got[t];
            mine.reserve(kPerThread);
            std::vector<uint64_t> run(kRunLen);
            for (int i = 0; i < kSingles; ++i) {
                mine.push_back(pl_random_u64());
                if (i % 100 == 0) {
                    pl_random_u64_run(run.data(), run.size());
                    mine.insert(mine.end(), run.begin(), run.end());
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto &g : got) all.insert(all.end(), g.begin(), g.end());
    ASSERT_EQ(all.size(), kThreads * kPerThread);
    std::vector<uint64_t> expect(all.size());
    // Seed 99 starts the state at 98, so expect is the first 32000 steps. Sorting both sides
    // compares them as multisets, whichever thread got which value.
    uint64_t x = 98;
    for (auto &v : expect) v = x = xorshift_ref(x);
    std::sort(all.begin(), all.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(all, expect);
}

// Both functions write len - 1 characters and a NUL. Each character comes from the low 32 bits of
// one xorshift step, taken modulo the alphabet size. A len of 0 or 1 leaves the buffer untouched.
TEST(PlRandom, RandomTexts) {
    struct Case {
        void (*fn)(char *, size_t);
        const char *alphabet;
        uint32_t mod;
    };
    const Case cases[] = {
        {pl_random_str, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 62},
        {pl_random_hex_str, "0123456789abcdef", 16},
    };
    for (const auto &c : cases) {
        char buf[16];
        memset(buf, '#', sizeof(buf));
        c.fn(buf, 1);  // too short: untouched
        c.fn(buf, 0);
        EXPECT_EQ(buf[0], '#');

        pl_random_seed(4242);
        c.fn(buf, 9);
        EXPECT_EQ(buf[8], '\0');
        EXPECT_EQ(buf[9], '#');
        // Seed 4242 starts the state at 4241.
        uint64_t x = 4241;
        for (int i = 0; i < 8; ++i) {
            x = xorshift_ref(x);
            EXPECT_EQ(buf[i], c.alphabet[static_cast<uint32_t>(x) % c.mod]) << i;
        }
    }
}

// ---- rand() based ----

TEST(PlRand, ComposesLow16BitsOfRand) {
    // pl_rand_u32 joins the low 16 bits of two rand() calls, the first one highest. pl_rand_u64
    // joins four in the same way.
    srand(2024);
    uint32_t r[6];
    for (auto &v : r) v = static_cast<uint32_t>(rand()) & 0xffff;
    srand(2024);
    EXPECT_EQ(pl_rand_u32(), r[0] << 16 | r[1]);
    srand(2024);
    const uint64_t expect = static_cast<uint64_t>(r[0]) << 48 | static_cast<uint64_t>(r[1]) << 32 |
                            static_cast<uint64_t>(r[2]) << 16 | r[3];
    EXPECT_EQ(pl_rand_u64(), expect);
}

TEST(PlRand, RangeStaysInsideAndCoversSpan) {
    struct Case {
        uint32_t low, high;
    };
    // Narrow spans far above 65535 must finish quickly too.
    const Case cases[] = {{0, 1},          {10, 17},
                          {0, 70000},      {4000000000u, 4000000003u},
                          {0, UINT32_MAX}, {123456789u, 123456790u}};
    for (const auto &c : cases) {
        std::set<uint32_t> seen;
        for (int i = 0; i < 2000; ++i) {
            // Every value must lie in [low, high). For spans of 8 or less, 2000 draws must hit
            // each value.
            const uint32_t v = pl_rand_range(c.low, c.high);
            ASSERT_GE(v, c.low);
            ASSERT_LT(v, c.high);
            seen.insert(v);
        }
        if (c.high - c.low <= 8) {
            EXPECT_EQ(seen.size(), c.high - c.low);
        }
    }
}

// An empty or reversed range fails a check, logs an error and returns low.
TEST(PlRand, EmptyRangeIsRefused) {
    jt_test::LogCapture cap;
    EXPECT_EQ(pl_rand_range(5, 5), 5u);
    EXPECT_EQ(pl_rand_range(9, 3), 9u);
    EXPECT_EQ(cap.count(LOG2_ERR, "chk_assert failed"), 2);
}

// ---- kernel randomness and GUIDs ----

TEST(PlRandomSecure, FillsAndRefusesNull) {
    // Null with length 0 returns 0. Null with a non-zero length returns -1 and logs.
    EXPECT_EQ(pl_random_secure(nullptr, 0), 0);
    {
        jt_test::LogCapture cap;
        EXPECT_EQ(pl_random_secure(nullptr, 8), -1);
        EXPECT_TRUE(cap.has(LOG2_ERR, "null buffer"));
    }
    // Larger than one getrandom slice of the kernel's fast path.
    std::vector<unsigned char> a(70000, 0), b(70000, 0);
    ASSERT_EQ(pl_random_secure(a.data(), a.size()), 0);
    ASSERT_EQ(pl_random_secure(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    // Every byte value shows up in 70000 random bytes; a zero tail would mean a short fill.
    std::set<unsigned char> values(a.begin(), a.end());
    EXPECT_EQ(values.size(), 256u);
    EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](unsigned char c) { return c == 0; }));
}

// The output is braced upper-case hex. The first group reads bytes 0 to 3 little-endian, and each
// later group is made of 16-bit values read little-endian. So bytes 00..0f give
// 03020100-0504-0706-0908-0B0A0D0C0F0E.
TEST(Guid, FormatReadsLittleEndianGroups) {
    unsigned char g[16];
    for (int i = 0; i < 16; ++i) g[i] = static_cast<unsigned char>(i);
    char out[PL_GUID_MAX_STR];
    EXPECT_STREQ(guid_fmt_str(g, out, sizeof(out)), "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
    memset(g, 0xab, sizeof(g));
    // Only byte 0 changed, and it shows as the last two digits of the first group.
    g[0] = 0xef;
    EXPECT_STREQ(guid_fmt_str(g, out, sizeof(out)), "{ABABABEF-ABAB-ABAB-ABAB-ABABABABABAB}");
}

// Checks the form of 1000 fresh GUIDs and that they all differ. The rand() value after them is
// unchanged, so making GUIDs does not draw from rand().
TEST(Guid, FreshGuidsDifferAndLeaveRandAlone) {
    srand(31337);
    const int expect_next = rand();
    srand(31337);
    std::set<std::string> texts;
    const std::regex form("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}");
    for (int i = 0; i < 1000; ++i) {
        char out[PL_GUID_MAX_STR];
        guid_new_str(out, sizeof(out));
        ASSERT_TRUE(std::regex_match(out, form)) << out;
        texts.insert(out);
    }
    EXPECT_EQ(texts.size(), 1000u);  // all made within the same second
    EXPECT_EQ(rand(), expect_next);
}

// Wrong sizes abort. guid_get_buf needs exactly 16 bytes, and formatting or making a string needs
// at least PL_GUID_MAX_STR.
TEST(GuidDeathTest, SizeFaultsStop) {
    unsigned char g[17] = {};
    char out[PL_GUID_MAX_STR];
    EXPECT_DEATH(guid_get_buf(g, 17), "len==16");
    EXPECT_DEATH(guid_fmt_str(g, out, PL_GUID_MAX_STR - 1), "len>=PL_GUID_MAX_STR");
    EXPECT_DEATH(guid_new_str(out, 38), "len>=PL_GUID_MAX_STR");
}

// ---- hashes ----

// The published verification of the hash test suite that introduced these hashes: hash
// {}, {0}, {0,1}, ... {0..254} with seed 256 - length, hash the concatenated results with
// seed 0, and read the first four bytes little-endian.
template <typename Fn>
uint32_t smhasher_verification(Fn hash, size_t hash_bytes) {
    uint8_t key[256];
    std::vector<uint8_t> hashes(hash_bytes * 256);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        hash(key, i, 256 - i, &hashes[i * hash_bytes]);
    }
    uint8_t final[16] = {};
    hash(hashes.data(), hashes.size(), 0, final);
    // final[3] is widened before the shift by 24, so a set top bit does not overflow int.
    return final[0] | final[1] << 8 | final[2] << 16 | static_cast<uint32_t>(final[3]) << 24;
}

TEST(FastHash, MurmurHash2PublishedVerification) {
    // Adapts the 32-bit hash to the byte-output form the verification takes.
    auto h = [](const void *d, size_t n, uint32_t seed, uint8_t *out) {
        const uint32_t v = hash_murmur2_seed(d, n, seed);
        memcpy(out, &v, 4);
    };
    EXPECT_EQ(smhasher_verification(h, 4), 0x27864C1Eu);
}

TEST(FastHash, MurmurHash2UsesSeedBadcafeAndZeroForEmpty) {
    EXPECT_EQ(hash_murmur2(nullptr, 4), 0u);
    EXPECT_EQ(hash_murmur2("abcd", 0), 0u);
    EXPECT_EQ(hash_murmur2("abcd", 4), hash_murmur2_seed("abcd", 4, 0x0badcafe));
    EXPECT_NE(hash_murmur2("abcd", 4), hash_murmur2_seed("abcd", 4, 0));
    // Tails of 1 to 3 bytes each change the result.
    EXPECT_NE(hash_murmur2("abcde", 5), hash_murmur2("abcdf", 5));
    EXPECT_NE(hash_murmur2("abcdef", 6), hash_murmur2("abcdeg", 6));
    EXPECT_NE(hash_murmur2("abcdefg", 7), hash_murmur2("abcdefh", 7));
}

TEST(FastHash, MurmurHash3X86_128PublishedVerification) {
    auto h = [](const void *d, size_t n, uint32_t seed, uint8_t *out) {
        hash_murmur3_x86_128(d, n, seed, out);
    };
    EXPECT_EQ(smhasher_verification(h, 16), 0xB3ECE62Au);
}

// hash_murmur3_128 returns the first eight bytes of the x86 128-bit result, read little-endian. It
// is checked at lengths on either side of the 16-byte block.
TEST(FastHash, MurmurHash3128ReturnsH1LowH2High) {
    for (size_t n : {0, 1, 15, 16, 17, 33}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        uint8_t full[16];
        hash_murmur3_x86_128(data.data(), n, 0, full);
        uint64_t expect = 0;
        for (int i = 7; i >= 0; --i) expect = expect << 8 | full[i];
        EXPECT_EQ(hash_murmur3_128(data.data(), n), expect) << n;
    }
    uint8_t out[16];
    hash_murmur3_x86_128(nullptr, 0, 0, out);
    for (uint8_t b : out) EXPECT_EQ(b, 0);  // the empty input with seed 0 hashes to zero
}

TEST(FastHash, SipHashPublishedVectors) {
    uint8_t key[16], msg[16];
    for (int i = 0; i < 16; ++i) key[i] = msg[i] = static_cast<uint8_t>(i);
    struct Case {
        size_t len;
        uint64_t expect;
    };
    // Key 00..0f, message 00..(len-1).
    const Case cases[] = {{0, 0x726fdb47dd0e0e31ULL},
                          {1, 0x74f839c593dc67fdULL},
                          {2, 0x0d6c8009d9a94f5aULL},
                          {3, 0x85676696d7fb7e2dULL},
                          {15, 0xa129ca6149be45e5ULL}};
    for (const auto &c : cases) EXPECT_EQ(hash_siphash_key(msg, c.len, key), c.expect) << c.len;
}

// The zero-key form against the SipHash MAC of openssl, for lengths around the word size.
TEST(FastHash, SipHashZeroKeyMatchesOpenssl) {
    // A name of its own: other test processes may run beside this one.
    std::string path = ::testing::TempDir() + "/siphash_in_XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file, so the name is held before fopen reopens
    // it by path.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 64, 100}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 5);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (n) {
            ASSERT_EQ(fwrite(data.data(), 1, n, f), n);
        }
        fclose(f);
        const std::string cmd =
            "openssl mac -macopt hexkey:00000000000000000000000000000000 "
            "-macopt size:8 -in '" +
            path + "' SIPHASH";
        // openssl's output line starts with the MAC in hex, and only its first 16 characters are
        // compared.
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
        // A non-zero exit status from openssl fails the test instead of comparing a partial line.
        ASSERT_EQ(pclose(p), 0);
        // openssl prints the eight result bytes, least significant first.
        uint64_t v = hash_siphash(data.data(), n);
        char expect[17];
        // Formats the hash low byte first, in upper-case hex, to match openssl's order.
        for (int i = 0; i < 8; ++i)
            snprintf(expect + 2 * i, 3, "%02X", static_cast<unsigned>(v >> (8 * i)) & 0xff);
        EXPECT_EQ(std::string(line, 16), std::string(expect)) << n;
    }
    remove(path.c_str());
}

// ---- lagged Fibonacci ----

TEST(PlLfib, SeedAndDrawFollowTheRecurrence) {
    // Rebuilds the lagged Fibonacci table. Each of its 31 words is the high 32 bits of one 64-bit
    // step of a multiply-and-add recurrence from the seed, and the first word is forced odd.
    uint32_t w[31];
    uint64_t x = 5;
    for (auto &v : w) {
        x = x * 0x5851f42d4c957f2dULL + 1;
        v = static_cast<uint32_t>(x >> 32);
    }
    w[0] |= 1;
    pl_lfib_seed(5);
    // f starts 3 ahead of r. Each draw adds w[r] into w[f] and returns that sum shifted right by
    // one. Both indexes then move on round the 31-word table.
    int f = 3, r = 0;
    for (int i = 0; i < 100; ++i) {
        w[f] += w[r];
        EXPECT_EQ(pl_lfib_next(), w[f] >> 1) << i;
        f = (f + 1) % 31;
        r = (r + 1) % 31;
    }
}

}  // namespace
