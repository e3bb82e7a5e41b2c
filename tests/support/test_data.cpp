// Test data: pseudo-random bytes, and bytes that compress the way real disks do.
//
// The fixtures of the suite are megabytes made byte by byte: this file is compiled optimised
// also in the debug build (see tests/CMakeLists.txt), and its generator has internal linkage
// so that no unoptimised copy of a library template is picked up instead.
#include "support/test_data.h"

#include <algorithm>
#include <vector>

#include "support/file_fixture.h"
#include "support/peer_run.h"

namespace jt_test {

namespace {

// The 32-bit Mersenne Twister: the same numbers as std::mt19937 with the same seed.
class Mt19937 {
public:
    explicit Mt19937(uint32_t seed) {
        s_[0] = seed;
        for (uint32_t i = 1; i < kN; ++i)
            s_[i] = 1812433253u * (s_[i - 1] ^ (s_[i - 1] >> 30)) + i;
    }
    uint32_t operator()() {
        if (i_ == kN) twist();
        uint32_t y = s_[i_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

private:
    static constexpr uint32_t kN = 624;
    static constexpr uint32_t kM = 397;
    void twist() {
        for (uint32_t k = 0; k < kN; ++k) {
            const uint32_t y = (s_[k] & 0x80000000u) | (s_[(k + 1) % kN] & 0x7fffffffu);
            s_[k] = s_[(k + kM) % kN] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
        }
        i_ = 0;
    }
    uint32_t s_[kN];
    uint32_t i_ = kN;
};

// The low byte of each number.
void fill_random(uint8_t *p, size_t n, uint32_t seed) {
    Mt19937 gen(seed);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(gen());
}

}  // namespace

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    fill_random(v.data(), n, seed);
    return v;
}

std::string random_string(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    fill_random(reinterpret_cast<uint8_t *>(s.data()), n, seed);
    return s;
}

std::string mixed_bytes(size_t n, uint32_t seed) {
    static constexpr char kText[] = "block by block, the image keeps what the disk held. ";
    Mt19937 rng(seed);
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const size_t run = std::min<size_t>(n - out.size(), 1 + rng() % 16384);
        switch (rng() % 4) {
            case 0:
                out.append(run, '\0');
                break;
            case 1:
                for (size_t i = 0; i < run; i++) out += kText[i % (sizeof(kText) - 1)];
                break;
            case 2:
                for (size_t i = 0; i < run; i++) out += static_cast<char>(i);
                break;
            default:
                for (size_t i = 0; i < run; i++) out += static_cast<char>(rng());
        }
    }
    return out;
}

}  // namespace jt_test
