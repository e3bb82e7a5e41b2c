// RC4: published vectors, round trip, keystream restarting per call.
#include "libpal/hash/rc4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/peer_run.h"

namespace {

std::string rc4_hex(const std::string &key, const std::string &text) {
    pl_rc4_ctx ctx;
    pl_rc4_init(&ctx, key.data(), key.size());
    std::vector<uint8_t> out(text.size());
    pl_rc4_crypt(&ctx, text.data(), out.data(), text.size());
    return jt_test::to_hex(out.data(), out.size());
}

TEST(Rc4, PublishedVectors) {
    EXPECT_EQ(rc4_hex("Key", "Plaintext"), "bbf316e8d940af0ad3");
    EXPECT_EQ(rc4_hex("Wiki", "pedia"), "1021bf0420");
    EXPECT_EQ(rc4_hex("Secret", "Attack at dawn"), "45a01f645fc35b383552544b9bf5");
    // RFC 6229, 40-bit key 0102030405: the first 16 keystream bytes.
    EXPECT_EQ(rc4_hex("\x01\x02\x03\x04\x05", std::string(16, '\0')),
              "b2396305f03dc027ccc3524a0a1118a8");
}

TEST(Rc4, FreshlyKeyedStateDeciphersInPlace) {
    const auto msg = jt_test::random_bytes(1000, 4);
    std::vector<uint8_t> buf = msg;
    pl_rc4_ctx ctx;
    pl_rc4_init(&ctx, "k3y", 3);
    EXPECT_EQ(ctx.x, 0u);
    EXPECT_EQ(ctx.y, 0u);
    pl_rc4_crypt(&ctx, buf.data(), buf.data(), buf.size());
    EXPECT_NE(buf, msg);
    pl_rc4_init(&ctx, "k3y", 3);
    pl_rc4_crypt(&ctx, buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, msg);
}

// Each call starts its indices at 0 over the permutation the last call left: two calls on
// one state are not one continuous stream.
TEST(Rc4, EachCallRestartsTheIndices) {
    pl_rc4_ctx a;
    pl_rc4_init(&a, "Key", 3);
    uint8_t first[4], second[4];
    const uint8_t zero[4] = {};
    pl_rc4_crypt(&a, zero, first, 4);
    pl_rc4_crypt(&a, zero, second, 4);
    pl_rc4_ctx b;
    pl_rc4_init(&b, "Key", 3);
    uint8_t both[8];
    const uint8_t zero8[8] = {};
    pl_rc4_crypt(&b, zero8, both, 8);
    EXPECT_EQ(memcmp(first, both, 4), 0);
    EXPECT_NE(memcmp(second, both + 4, 4), 0);
}

}  // namespace
