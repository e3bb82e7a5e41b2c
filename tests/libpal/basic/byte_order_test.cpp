// Byte-order loads and stores at any alignment.
#include "libpal/basic/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Eight known bytes one past an aligned address, so every access is misaligned.
struct Bytes {
    alignas(8) unsigned char raw[17] = {};
    unsigned char *at = raw + 1;
    Bytes() {
        for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(0x01 + i * 0x11);
    }
};

TEST(ByteOrder, LoadsReadTheBytesInTheirOrder) {
    const Bytes b;  // 01 12 23 34 45 56 67 78
    EXPECT_EQ(load_le<uint16_t>(b.at), 0x1201u);
    EXPECT_EQ(load_be<uint16_t>(b.at), 0x0112u);
    EXPECT_EQ(load_le<uint32_t>(b.at), 0x34231201u);
    EXPECT_EQ(load_be<uint32_t>(b.at), 0x01122334u);
    EXPECT_EQ(load_le<uint64_t>(b.at), 0x7867564534231201u);
    EXPECT_EQ(load_be<uint64_t>(b.at), 0x0112233445566778u);
    EXPECT_EQ(load_le<uint8_t>(b.at + 7), 0x78u);
    // Signed types keep the sign of the top byte.
    const unsigned char neg[4] = {0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(load_le<int32_t>(neg), -2);
    EXPECT_EQ(load_be<int16_t>(neg), -0x101);  // 0xfeff
}

TEST(ByteOrder, StoresWriteOnlyTheirBytesAndRoundTrip) {
    Bytes b;
    store_be<uint32_t>(b.at + 2, 0xa1b2c3d4u);
    const unsigned char be[8] = {0x01, 0x12, 0xa1, 0xb2, 0xc3, 0xd4, 0x67, 0x78};
    EXPECT_EQ(memcmp(b.at, be, 8), 0);
    store_le<uint16_t>(b.at + 6, 0x9f8eu);
    EXPECT_EQ(b.at[6], 0x8e);
    EXPECT_EQ(b.at[7], 0x9f);
    EXPECT_EQ(b.at[8], 0x00);  // nothing past the value
    store_le<int64_t>(b.at, -3);
    EXPECT_EQ(load_le<int64_t>(b.at), -3);
    EXPECT_EQ(b.at[0], 0xfd);
    store_be<uint64_t>(b.at, 0x0102030405060708u);
    EXPECT_EQ(b.at[0], 0x01);
    EXPECT_EQ(load_be<uint64_t>(b.at), 0x0102030405060708u);
    EXPECT_EQ(load_le<uint64_t>(b.at), 0x0807060504030201u);
}

TEST(ByteOrder, SwapAndNativeAccess) {
    static_assert(byte_swap<uint16_t>(0x1234) == 0x3412);
    static_assert(byte_swap<uint32_t>(0x12345678) == 0x78563412);
    static_assert(byte_swap<uint64_t>(0x0102030405060708) == 0x0807060504030201);
    static_assert(byte_swap<int8_t>(-5) == -5);
    Bytes b;
    const char *text = "text";
    store_ne(b.at, text);  // a pointer at an odd address, as comparators read them
    EXPECT_EQ(load_ne<const char *>(b.at), text);
    uint32_t native = 0;
    memcpy(&native, "\x01\x02\x03\x04", 4);
    store_ne<uint32_t>(b.at, native);
    EXPECT_EQ(memcmp(b.at, "\x01\x02\x03\x04", 4), 0);
}

}  // namespace
