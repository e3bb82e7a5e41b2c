// Helpers shared by the digest implementations: block feeding and state texts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "libpal/basic/byte_order.h"

namespace pl_hash {

// Feeds len bytes into a block buffer that already holds fill bytes: tops the buffer up and
// compresses it when full, compresses whole blocks straight from the data, keeps the rest.
// compress(p, n) compresses n consecutive blocks at p. Lengths are size_t throughout, so a
// single call may carry 4 GiB and more.
template <size_t B, typename F>
inline void feed_blocks(uint8_t *block, size_t fill, const uint8_t *p, size_t len, F &&compress) {
    if (fill != 0) {
        const size_t take = len < B - fill ? len : B - fill;
        memcpy(block + fill, p, take);
        p += take;
        len -= take;
        if (fill + take < B) return;
        compress(block, 1);
    }
    if (len >= B) {
        const size_t n = len / B;
        compress(p, n);
        p += n * B;
        len -= n * B;
    }
    if (len != 0) memcpy(block, p, len);
}

// Writes a state text: items in lower-case hexadecimal joined by ",", appended with the
// strict bounded append (a buffer too small for the text is a programming error).
class state_writer {
  public:
    state_writer(char *out, size_t size);
    void word32(uint32_t v);
    void word64(uint64_t v);
    void bytes(std::span<const uint8_t> b);

  private:
    char *out_;
    size_t size_;
    bool first_ = true;
};

// Reads a state text item by item. Every item must be a hexadecimal number that fits its
// width; anything else marks the whole text bad.
class state_reader {
  public:
    // Counts the items; false when text is null or the count differs from want.
    bool open(const char *text, size_t want);
    uint32_t word32();
    uint64_t word64();
    void bytes(std::span<uint8_t> b);
    bool ok() const { return ok_; }

  private:
    bool next_item(std::string_view &item);
    uint64_t item_value(unsigned bits);

    std::string_view rest_;
    bool ok_ = false;
};

// True when this processor has the SHA extensions (with SSSE3 and SSE4.1 beside them).
// Feeds a whole file to feed(arg, piece, length) in pieces of 2 MiB read through the platform
// file layer, stopping after the first short piece. 0, or -1 when the file does not open or a
// read fails (feed may then have seen some pieces).
int feed_file(const char *path, void (*feed)(void *arg, const uint8_t *piece, size_t len),
              void *arg);

bool cpu_has_sha_ext();
// True when SHA-1 and SHA-256 compress with the SHA extensions right now.
bool use_sha_ext();
// The instruction level the vectorised kernels (SHA-512, SM3) run at right now: 1 baseline,
// 3 x86-64-v3 (AVX2, BMI2), 4 x86-64-v4 (AVX-512); 1 while pl_hash_cpu_ext chose the
// portable code.
int cpu_level();
// The feature sets of those levels, spelled as feature lists so every compiler takes them.
#define PL_HASH_TARGET_V3 gnu::target("avx,avx2,bmi,bmi2,fma,popcnt,sse4.1,sse4.2,ssse3")
#define PL_HASH_TARGET_V4                                           \
    gnu::target(                                                    \
        "avx,avx2,bmi,bmi2,fma,popcnt,sse4.1,sse4.2,ssse3,avx512f," \
        "avx512bw,avx512cd,avx512dq,avx512vl")

}  // namespace pl_hash

// Chooses how SHA-1 and SHA-256 compress: mode 0 the portable code, 1 the SHA extensions when
// the processor has them (the default), -1 leaves the choice as it is. Mode 0 also runs
// SHA-512 and SM3 at the baseline instruction level. Returns 1 when the extensions are in use
// afterwards, else 0. For tests and benchmarks that compare both paths;
// not to be switched while another thread hashes.
int pl_hash_cpu_ext(int mode);
