// CRCs: catalogue check values, chaining, a peer for CRC-32, argument checks.
#include "libpal/hash/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/peer_run.h"

namespace {

// The nine-byte check input of the CRC catalogues; each check value is the CRC started from 0.
constexpr char k_check[] = "123456789";

TEST(Crc, CatalogueCheckValues) {
    // A last argument of 0 starts a fresh CRC; the same argument takes an earlier result to
    // continue, as the next tests show.
    EXPECT_EQ(hash_crc8(k_check, 9, 0), 0xf4);
    EXPECT_EQ(hash_crc16(k_check, 9, 0), 0xe8fe);  // CRC-16/UMTS 0xfee8, bytes exchanged
    EXPECT_EQ(hash_crc32(k_check, 9, 0), 0xcbf43926u);
    EXPECT_EQ(hash_crc32c(k_check, 9, 0), 0xe3069283u);
    EXPECT_EQ(hash_crc64(k_check, 9, 0), 0xe9c6d914c4b8d9caULL);
}

TEST(Crc, Crc32ChainsAcrossCalls) {
    // The CRC of 1234, passed as the start value for 56789, gives the one-pass value of all nine
    // bytes.
    EXPECT_EQ(hash_crc32("56789", 5, hash_crc32("1234", 4, 0)), 0xcbf43926u);
}

// Every split of a random buffer continues to the one-pass value; the lengths cover the
// eight-byte steps of CRC-32 and its byte-wise tail.
TEST(Crc, EverySplitContinuesOneCrc) {
    const auto data = jt_test::random_bytes(77, 3);
    const uint8_t *p = data.data();
    const size_t n = data.size();
    const uint8_t c8 = hash_crc8(p, n, 0);
    const uint16_t c16 = hash_crc16(p, n, 0);
    const uint32_t c32 = hash_crc32(p, n, 0);
    const uint32_t c32c = hash_crc32c(p, n, 0);
    const uint64_t c64 = hash_crc64(p, n, 0);
    // cut runs from 0 to n inclusive, so both the empty prefix and the empty suffix are checked.
    for (size_t cut = 0; cut <= n; ++cut) {
        // The prefix CRC is passed as the start value for the suffix, and the result must equal
        // the one-pass value.
        EXPECT_EQ(hash_crc8(p + cut, n - cut, hash_crc8(p, cut, 0)), c8) << cut;
        EXPECT_EQ(hash_crc16(p + cut, n - cut, hash_crc16(p, cut, 0)), c16) << cut;
        EXPECT_EQ(hash_crc32(p + cut, n - cut, hash_crc32(p, cut, 0)), c32) << cut;
        EXPECT_EQ(hash_crc32c(p + cut, n - cut, hash_crc32c(p, cut, 0)), c32c) << cut;
        EXPECT_EQ(hash_crc64(p + cut, n - cut, hash_crc64(p, cut, 0)), c64) << cut;
    }
}

TEST(Crc, Crc32MatchesPythonZlib) {
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<std::unique_ptr<jt_test::TempFile>> files;
    std::string paths;
    // 0 and 1 are the edge cases, 7, 8 and 9 sit around one eight-byte step, and 4101 covers many
    // steps plus a tail.
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4096 + 5}}) {
        inputs.push_back(jt_test::random_bytes(n, static_cast<uint32_t>(n) + 1));
        files.push_back(std::make_unique<jt_test::TempFile>(inputs.back().data(), n));
        paths += " " + files.back()->path();
    }
    int status = -1;
    // Python prints one lower-case hex line per file, in argument order and without leading zeros,
    // the same form hash_crc32_str gives.
    const std::string out = jt_test::peer_output(
        "/usr/bin/python3 -c 'import sys,zlib\nfor p in sys.argv[1:]: "
        "print(\"%x\" % zlib.crc32(open(p,\"rb\").read()))'" +
            paths,
        &status);
    ASSERT_EQ(status, 0);
    std::string want;
    for (const auto &data : inputs) {
        // Built in the same order as the paths, so line k of want pairs with line k of Python's
        // output.
        want += std::string(hash_crc32_str(data.data(), data.size())) + "\n";
    }
    EXPECT_EQ(out, want);
}

TEST(Crc, Crc32FileMatchesPythonZlib) {
    // Sizes around the 2 MiB read piece, exactly one piece included.
    std::vector<std::unique_ptr<jt_test::TempFile>> files;
    std::string paths;
    for (size_t n : {size_t{0}, size_t{9}, size_t{0x200000 - 1}, size_t{0x200000},
                     size_t{0x200000 + 1}, size_t{5 * 0x100000 + 3}}) {
        const auto data = jt_test::random_bytes(n, static_cast<uint32_t>(n) + 5);
        files.push_back(std::make_unique<jt_test::TempFile>(data.data(), n));
        paths += " " + files.back()->path();
    }
    int status = -1;
    const std::string out = jt_test::peer_output(
        "/usr/bin/python3 -c 'import sys,zlib\nfor p in sys.argv[1:]: "
        "print(\"%x\" % zlib.crc32(open(p,\"rb\").read()))'" +
            paths,
        &status);
    ASSERT_EQ(status, 0);
    std::string got;
    for (const auto &f : files) {
        // The sentinel shows that a successful call writes crc.
        uint32_t crc = 0xdeadbeef;
        ASSERT_EQ(hash_crc32_file(f->path().c_str(), &crc), 0) << f->path();
        char hex[9];
        // Formatted with %x, as Python does, so no leading zeros.
        snprintf(hex, sizeof(hex), "%x", crc);
        got += std::string(hex) + "\n";
    }
    EXPECT_EQ(got, out);
}

TEST(Crc, Crc32FileFailures) {
    // One path lies in a missing directory, and / is a directory, which cannot be read as a file.
    for (const char *path : {"/nonexistent-dir/none", "/"}) {
        uint32_t crc = 0xdeadbeef;
        EXPECT_EQ(hash_crc32_file(path, &crc), -1) << path;
        // On failure the output is reset to 0, not left at the sentinel.
        EXPECT_EQ(crc, 0u) << path;
    }
}

TEST(Crc, NullDataIsRefusedWithALogLine) {
    jt_test::LogCapture log;
    // A null pointer yields 0, not the start value 0x12, and a chk_assert error line is logged.
    EXPECT_EQ(hash_crc8(nullptr, 4, 0x12), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[data]: chk_assert failed"));
}

TEST(Crc, LengthPastTheAddressSpaceCountsAsZero) {
    // Never read: the length would wrap around the end of the address space.
    const auto *end = reinterpret_cast<const void *>(UINTPTR_MAX - 15);
    // Each call hands back its start value unchanged, as it would for an empty buffer.
    EXPECT_EQ(hash_crc8(end, 100, 0x5a), 0x5a);
    EXPECT_EQ(hash_crc16(end, 100, 0x1234), 0x1234);
    EXPECT_EQ(hash_crc32(end, 100, 0xdeadbeef), 0xdeadbeefu);
    EXPECT_EQ(hash_crc64(end, 100, 77), 77u);
}

TEST(Crc, Crc32StrFormatsWithoutLeadingZeros) {
    EXPECT_STREQ(hash_crc32_str(k_check, 9), "cbf43926");
    // An empty input has CRC 0, printed as a single 0.
    EXPECT_STREQ(hash_crc32_str("", 0), "0");
}

}  // namespace
