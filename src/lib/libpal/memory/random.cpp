// Process-wide random generators, kernel randomness, GUIDs and fast non-cryptographic hashes.
#include "libpal/memory/random.h"

#include <sys/random.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libpal/basic/byte_order.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_retry.h"

namespace {

// ---- kernel randomness ----

int read_urandom(unsigned char *p, size_t len) {
    // Fallback for kernels without getrandom. Short reads loop until len bytes arrive, a read of 0
    // counts as failure, and the descriptor is closed on every path.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (len > 0) {
        const ssize_t n = os_retry_eintr([&] { return read(fd, p, len); });
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

// ---- xorshift64 ----

constexpr uint64_t xorshift_step(uint64_t x) {
    // A state of 0 maps to 0, and each shift-xor is invertible, so every non-zero state maps to a
    // non-zero one.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Any non-zero start keeps the generator useful if a draw comes before the start-up seed.
std::atomic<uint64_t> g_xorshift{0x2545F4914F6CDD1DULL};

// A run is claimed with one compare-exchange per slice, so a long fill never holds up other
// threads for long and a lost race only recomputes one slice.
constexpr size_t kRunSlice = 256;

// random_text gets each alphabet's length without the NUL: 62 and 16.
constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kHex[] = "0123456789abcdef";

// Writes len - 1 characters, each alphabet[pl_random_u32() % count], then the NUL at buf[len - 1];
// len 5 gives 4 characters.
void random_text(char *buf, size_t len, const char *alphabet, uint32_t count) {
    if (buf == nullptr || len < 2) return;
    for (size_t i = 0; i + 1 < len; ++i) buf[i] = alphabet[pl_random_u32() % count];
    buf[len - 1] = '\0';
}

// ---- MurmurHash3 helpers ----

inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

// ---- lagged Fibonacci ----

struct Lfib {
    // lock guards words, front and rear. front starts 3 ahead of rear, and both step by one modulo
    // 31, so the gap stays 3.
    std::mutex lock;
    uint32_t words[31] = {};
    int front = 3;
    int rear = 0;
};

Lfib &lfib() {
    static Lfib state;
    return state;
}

}  // namespace

int pl_random_secure(void *buf, size_t len) {
    if (len == 0) return 0;
    if (buf == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "random: null buffer for %zu bytes\n", len);
        return -1;
    }
    auto *p = static_cast<unsigned char *>(buf);
    size_t left = len;
    while (left > 0) {
        // getrandom may return fewer bytes than asked, and the loop advances by the number it got.
        const ssize_t n = os_retry_eintr([&] { return getrandom(p, left, 0); });
        if (n < 0) {
            // Only ENOSYS falls back to /dev/urandom, and only for the bytes still missing; any
            // other error, or a failed fallback, is logged with errno.
            if (errno == ENOSYS && read_urandom(p, left) == 0) return 0;
            PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal",
                   "random: kernel generator failed len=%zu\n", len);
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

void pl_random_seed(uint64_t value) {
    // Relaxed store: a draw that races with the seed may see either state.
    g_xorshift.store(value - 1, std::memory_order_relaxed);
}

uint64_t pl_random_u64() {
    uint64_t cur = g_xorshift.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // On a lost race compare_exchange_weak reloads cur with the winner's state and the step is
        // recomputed, so each returned value is its own state transition.
        next = xorshift_step(cur);
    } while (!g_xorshift.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

uint32_t pl_random_u32() {
    return static_cast<uint32_t>(pl_random_u64());
}

void pl_random_u64_run(uint64_t *out, size_t count) {
    if (out == nullptr) return;
    while (count > 0) {
        const size_t k = std::min(count, kRunSlice);
        uint64_t cur = g_xorshift.load(std::memory_order_relaxed);
        for (;;) {
            uint64_t x = cur;
            // The whole slice is generated locally from cur, and only its last value is published.
            // If the exchange fails, cur holds the newer state and the slice is regenerated over
            // out.
            for (size_t i = 0; i < k; ++i) out[i] = x = xorshift_step(x);
            if (g_xorshift.compare_exchange_weak(cur, x, std::memory_order_relaxed)) break;
        }
        // For example, count 600 is filled in slices of 256, 256 and 88.
        out += k;
        count -= k;
    }
}

void pl_random_str(char *buf, size_t len) {
    random_text(buf, len, kAlnum, 62);
}

void pl_random_hex_str(char *buf, size_t len) {
    random_text(buf, len, kHex, 16);
}

uint32_t pl_rand_u32() {
    // Only the low 16 bits of each rand() are kept, and hi is drawn first.
    const uint32_t hi = static_cast<uint32_t>(rand()) & 0xffffU;
    const uint32_t lo = static_cast<uint32_t>(rand()) & 0xffffU;
    return hi << 16 | lo;
}

uint64_t pl_rand_u64() {
    uint64_t v = 0;
    // Each pass shifts the earlier values up 16 bits, so the first rand() ends in bits 48-63.
    for (int i = 0; i < 4; ++i) v = v << 16 | (static_cast<uint64_t>(rand()) & 0xffffU);
    return v;
}

uint32_t pl_rand_range(uint32_t low, uint32_t high) {
    PL_CHK_ASSERT(low < high, low);
    // Rejecting the top partial block keeps every value of the span equally likely and
    // bounds the expected number of draws by two, however narrow or high the span is.
    const uint32_t span = high - low;
    // Example: span 10 gives UINT32_MAX % 10 = 5, so limit = UINT32_MAX - 6 and r covers
    // 4294967290 values, a multiple of 10. A power-of-two span such as 16 gives limit = UINT32_MAX
    // and never rejects.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % span + 1) % span;
    for (;;) {
        const uint32_t r = pl_rand_u32();
        if (r <= limit) return low + r % span;
    }
}

void guid_get_buf(void *buf, size_t len) {
    PL_ASSERT_TXT(len == 16, "len==16");
    // Images are tied to their side files by GUID, so a repeat is never acceptable; without
    // the kernel's generator there is no way to promise that.
    PL_ASSERT_TXT(pl_random_secure(buf, len) == 0, "pl_random_secure(guid)==0");
}

char *guid_fmt_str(const void *guid, char *out, size_t size) {
    PL_ASSERT_TXT(size >= PL_GUID_MAX_STR, "len>=PL_GUID_MAX_STR");
    PL_ASSERT_TXT(guid != nullptr && out != nullptr, "guid!=NULL && out!=NULL");
    const auto *g = static_cast<const unsigned char *>(guid);
    // Each field is a little-endian load, so the bytes 00 01 02 03 at the start print as 03020100.
    snprintf(out, size, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", load_le<uint32_t>(g),
             load_le<uint16_t>(g + 4), load_le<uint16_t>(g + 6), load_le<uint16_t>(g + 8),
             load_le<uint16_t>(g + 10), load_le<uint16_t>(g + 12), load_le<uint16_t>(g + 14));
    return out;
}

char *guid_new_str(char *out, size_t size) {
    PL_ASSERT_TXT(size >= PL_GUID_MAX_STR, "len>=PL_GUID_MAX_STR");
    unsigned char g[16];
    // guid_get_buf stops the process instead of returning on failure, so g is filled when
    // formatting starts.
    guid_get_buf(g, sizeof(g));
    return guid_fmt_str(g, out, size);
}

uint32_t hash_murmur2_seed(const void *data, size_t len, uint32_t seed) {
    constexpr uint32_t m = 0x5bd1e995U;
    constexpr int r = 24;
    const auto *p = static_cast<const unsigned char *>(data);
    // The length enters the hash as a 32-bit word, as in the published algorithm.
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    size_t n = len;
    // Each 4-byte block is read little-endian whatever the host order, so results agree across
    // machines.
    while (n >= 4) {
        uint32_t k = load_le<uint32_t>(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        n -= 4;
    }
    // The 1-3 leftover bytes fall through the cases; len 6 has one block and n 2, taking cases 2
    // and 1.
    switch (n) {
        case 3:
            h ^= static_cast<uint32_t>(p[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(p[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= p[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t hash_murmur2(const void *data, size_t len) {
    // The shortcut exists only here: hash_murmur2_seed still mixes the seed for length 0.
    if (data == nullptr || len == 0) return 0;
    return hash_murmur2_seed(data, len, 0x0badcafeU);
}

uint64_t hash_siphash_key(const void *data, size_t len, const uint8_t key[16]) {
    const uint64_t k0 = load_le<uint64_t>(key), k1 = load_le<uint64_t>(key + 8);
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    const auto *p = static_cast<const unsigned char *>(data);
    // Null data is hashed as empty input, and len 0 is what enters the final block.
    if (p == nullptr) len = 0;
    size_t n = len;
    for (; n >= 8; n -= 8, p += 8) {
        const uint64_t m = load_le<uint64_t>(p);
        v3 ^= m;
        // Two rounds per 8-byte word and four after the final block: the 2-4 of the name.
        round();
        round();
        v0 ^= m;
    }
    // The last block holds the low 8 bits of len in its top byte and the 0-7 leftover bytes below;
    // len 11 gives 11 << 56 | p[0] | p[1] << 8 | p[2] << 16.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < n; ++i) b |= static_cast<uint64_t>(p[i]) << (8 * i);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t hash_siphash(const void *data, size_t len) {
    static constexpr uint8_t kZeroKey[16] = {};
    return hash_siphash_key(data, len, kZeroKey);
}

void hash_murmur3_x86_128(const void *data, size_t len, uint32_t seed, uint8_t out[16]) {
    constexpr uint32_t c1 = 0x239b961bU, c2 = 0xab0e9789U, c3 = 0x38b34ae5U, c4 = 0xa1e38b93U;
    const auto *p = static_cast<const unsigned char *>(data);
    if (p == nullptr) len = 0;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    // Whole 16-byte blocks feed all four lanes, and each lane is chained to the next.
    const size_t nblocks = len / 16;
    for (size_t i = 0; i < nblocks; ++i, p += 16) {
        uint32_t k1 = load_le<uint32_t>(p), k2 = load_le<uint32_t>(p + 4),
                 k3 = load_le<uint32_t>(p + 8), k4 = load_le<uint32_t>(p + 12);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 19);
        h1 += h2;
        h1 = h1 * 5 + 0x561ccd1bU;
        k2 *= c2;
        k2 = std::rotl(k2, 16);
        k2 *= c3;
        h2 ^= k2;
        h2 = std::rotl(h2, 17);
        h2 += h3;
        h2 = h2 * 5 + 0x0bcaa747U;
        k3 *= c3;
        k3 = std::rotl(k3, 17);
        k3 *= c4;
        h3 ^= k3;
        h3 = std::rotl(h3, 15);
        h3 += h4;
        h3 = h3 * 5 + 0x96cd1c35U;
        k4 *= c4;
        k4 = std::rotl(k4, 18);
        k4 *= c1;
        h4 ^= k4;
        h4 = std::rotl(h4, 13);
        h4 += h1;
        h4 = h4 * 5 + 0x32ac3b17U;
    }
    // The tail: bytes 12-15 feed k4, 8-11 k3, 4-7 k2, 0-3 k1, each little-endian.
    const size_t tail = len & 15;
    uint32_t k[4] = {0, 0, 0, 0};
    // Byte i goes to word i / 4 at bit 8 * (i % 4); tail 5 fills all of k[0] and the low byte of
    // k[1].
    for (size_t i = 0; i < tail; ++i) k[i / 4] ^= static_cast<uint32_t>(p[i]) << (8 * (i % 4));
    // A lane is mixed only when the tail reaches into its word, so tail 5 mixes k[1] and k[0]
    // only.
    if (tail > 12) {
        k[3] *= c4;
        k[3] = std::rotl(k[3], 18);
        k[3] *= c1;
        h4 ^= k[3];
    }
    if (tail > 8) {
        k[2] *= c3;
        k[2] = std::rotl(k[2], 17);
        k[2] *= c4;
        h3 ^= k[2];
    }
    if (tail > 4) {
        k[1] *= c2;
        k[1] = std::rotl(k[1], 16);
        k[1] *= c3;
        h2 ^= k[1];
    }
    if (tail > 0) {
        k[0] *= c1;
        k[0] = std::rotl(k[0], 15);
        k[0] *= c2;
        h1 ^= k[0];
    }

    // Only the low 32 bits of len enter the finalization.
    const auto l = static_cast<uint32_t>(len);
    h1 ^= l;
    h2 ^= l;
    h3 ^= l;
    h4 ^= l;
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    h1 = fmix32(h1);
    h2 = fmix32(h2);
    h3 = fmix32(h3);
    h4 = fmix32(h4);
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    store_le<uint32_t>(out, h1);
    store_le<uint32_t>(out + 4, h2);
    store_le<uint32_t>(out + 8, h3);
    store_le<uint32_t>(out + 12, h4);
}

uint64_t hash_murmur3_128(const void *data, size_t len) {
    uint8_t out[16];
    hash_murmur3_x86_128(data, len, 0, out);
    return load_le<uint64_t>(out);
}

void pl_lfib_seed(uint64_t seed) {
    Lfib &s = lfib();
    std::lock_guard<std::mutex> lk(s.lock);
    uint64_t x = seed;
    for (uint32_t &w : s.words) {
        // Each word takes the high 32 bits of the next 64-bit linear congruential state.
        x = x * 0x5851f42d4c957f2dULL + 1;
        w = static_cast<uint32_t>(x >> 32);
    }
    // Setting bit 0 leaves at least one odd word, whatever the seed.
    s.words[0] |= 1;
    // Resetting front and rear restarts the sequence, so equal seeds give equal output.
    s.front = 3;
    s.rear = 0;
}

uint32_t pl_lfib_next() {
    Lfib &s = lfib();
    std::lock_guard<std::mutex> lk(s.lock);
    // Adds the word 3 places behind into the front word and returns its top 31 bits; the sum wraps
    // modulo 2^32.
    s.words[s.front] += s.words[s.rear];
    const uint32_t r = s.words[s.front] >> 1;
    s.front = (s.front + 1) % 31;
    s.rear = (s.rear + 1) % 31;
    return r;
}
