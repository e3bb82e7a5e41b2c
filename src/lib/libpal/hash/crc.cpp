// Table-driven CRCs; CRC-32 runs eight bytes per step through eight derived tables.
#include "libpal/hash/crc.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libpal/hash/hash_util.h"
#include "libpal/os/os_assert.h"

namespace {

// Builds the MSB-first CRC-8 table: each entry is its index pushed through eight shift steps with
// polynomial 0x07. The register is only one byte wide, so hash_crc8 indexes the table with crc ^
// byte and needs no shift.
constexpr std::array<uint8_t, 256> k_crc8 = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}();

// CRC-16/UMTS table entries with their two bytes exchanged.
constexpr std::array<uint16_t, 256> k_crc16 = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The index starts in the top byte of the 16-bit register, so the MSB-first loop handles
        // its highest bit first.
        unsigned c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        c &= 0xffff;
        // Exchanging the bytes lets hash_crc16 shift right and index with the low byte, as a
        // reflected CRC would. The true register's high byte then sits in the low byte. Example: a
        // computed 0x1234 is stored as 0x3412.
        t[i] = static_cast<uint16_t>(((c & 0xff) << 8) | (c >> 8));
    }
    return t;
}();

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> k_crc32 = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // The reflected polynomial is processed LSB-first, so the register shifts right.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? ((c >> 1) ^ 0xedb88320u) : (c >> 1);
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        // t[k][i] is t[k-1][i] followed by one more zero byte. The low byte is shifted out and
        // folded back in through t[0].
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
    return t;
}();

// CRC-32C (Castagnoli), byte by byte: it checks image headers of a few KiB, not data.
constexpr std::array<uint32_t, 256> k_crc32c = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? ((c >> 1) ^ 0x82f63b78u) : (c >> 1);
        t[i] = c;
    }
    return t;
}();

constexpr std::array<uint64_t, 256> k_crc64 = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? ((c >> 1) ^ 0x95ac9329ac4bc9b5ULL) : (c >> 1);
        t[i] = c;
    }
    return t;
}();

// The usable length: 0 when data + len would wrap around the address space.
size_t span_len(const void *data, size_t len) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(data);
    // Example: p = UINTPTR_MAX - 3 and len 10 gives 10 > 3, so the result is 0. No byte is read,
    // and the CRC is returned unchanged.
    return len > UINTPTR_MAX - p ? 0 : len;
}

}  // namespace

uint8_t hash_crc8(const void *data, size_t len, uint8_t start) {
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    uint8_t crc = start;
    for (size_t i = 0, n = span_len(data, len); i < n; ++i) crc = k_crc8[crc ^ p[i]];
    return crc;
}

uint16_t hash_crc16(const void *data, size_t len, uint16_t start) {
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    uint16_t crc = start;
    for (size_t i = 0, n = span_len(data, len); i < n; ++i) {
        crc = static_cast<uint16_t>(k_crc16[(p[i] ^ crc) & 0xff] ^ (crc >> 8));
    }
    return crc;
}

uint32_t hash_crc32(const void *data, size_t len, uint32_t previous) {
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    size_t n = span_len(data, len);
    // previous is a finished, inverted result, so ~previous recovers the raw register. A chain of
    // calls therefore equals one call over the joined data, and 0 starts from the all-ones
    // register.
    uint32_t crc = ~previous;
    const auto &t = k_crc32;
    for (; n >= 8; n -= 8, p += 8) {
        // The register is XORed into the first four bytes read little-endian, because a reflected
        // CRC consumes the lowest byte first. Byte p[0] still has seven bytes after it in this
        // step, so it goes through t[7]; p[7] goes through t[0].
        const uint32_t lo = load_le<uint32_t>(p) ^ crc;
        const uint32_t hi = load_le<uint32_t>(p + 4);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    // The last zero to seven bytes take the byte-at-a-time path with table 0.
    for (; n != 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xff];
    return ~crc;
}

uint32_t hash_crc32c(const void *data, size_t len, uint32_t previous) {
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t crc = ~previous;
    for (size_t i = 0, n = span_len(data, len); i < n; ++i)
        crc = (crc >> 8) ^ k_crc32c[(crc ^ p[i]) & 0xff];
    return ~crc;
}

uint64_t hash_crc64(const void *data, size_t len, uint64_t start) {
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t crc = start;
    for (size_t i = 0, n = span_len(data, len); i < n; ++i) {
        // Unlike the 32-bit CRCs, start is used as-is, with no inversion on entry or exit.
        crc = k_crc64[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    }
    return crc;
}

const char *hash_crc32_str(const void *data, size_t len) {
    static char buf[9];
    // Nine bytes hold eight hex digits plus the NUL. "%x" prints no leading zeros, so 0x0000abcd
    // gives "abcd".
    snprintf(buf, sizeof(buf), "%x", hash_crc32(data, len, 0));
    return buf;
}

int hash_crc32_file(const char *path, uint32_t *out) {
    uint32_t crc = 0;
    *out = 0;
    // The lambda captures nothing, so it converts to the plain function pointer feed_file takes.
    // The running CRC travels through arg, and each piece continues from the previous piece's
    // result.
    auto feed = [](void *arg, const uint8_t *piece, size_t len) {
        auto *c = static_cast<uint32_t *>(arg);
        *c = hash_crc32(piece, len, *c);
    };
    // On failure out stays 0, even when some pieces were already hashed into crc.
    if (pl_hash::feed_file(path, feed, &crc) != 0) return -1;
    *out = crc;
    return 0;
}
