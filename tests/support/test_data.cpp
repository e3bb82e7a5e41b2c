// Test data that compresses the way real disks do: some of it well, some not at all.
#include "support/test_data.h"

#include <random>

namespace jt_test {

std::string mixed_bytes(size_t n, uint32_t seed) {
    static constexpr char kText[] = "block by block, the image keeps what the disk held. ";
    std::mt19937 rng(seed);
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
