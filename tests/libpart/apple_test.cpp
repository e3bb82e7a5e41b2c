// Apple partition maps built in memory: the block size, the map count and the device's end
// bounding the walk, names, and units between map blocks and device sectors.
#include "libpart/apple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/part_fixture.h"

namespace {

using jt_test::PartEntry;
using jt_test::put_be;

struct MapEntry {
    uint32_t start;  // in map blocks
    uint32_t blocks;
    std::string name;
};

// A driver descriptor with the given block size and one "PM" block per entry, each claiming
// map_count entries.
std::string apple(uint16_t block, uint32_t map_count, const std::vector<MapEntry> &entries,
                  size_t size = 64 * 1024) {
    std::string img(size, '\0');
    jt_test::put(img, 0, "ER");
    put_be<uint16_t>(img, 2, block);
    // A block size of 0 still places the entries 512 bytes apart, so that case fails only on its
    // block size.
    const uint64_t step = block ? block : 512;
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t at = (i + 1) * step;
        // Entries that would run past the image are left out: a 16-sector image holds entries in
        // blocks 1..15 only.
        if (at + 512 > size) break;
        jt_test::put(img, at, "PM");
        put_be<uint32_t>(img, at + 4, map_count);
        put_be<uint32_t>(img, at + 8, entries[i].start);
        put_be<uint32_t>(img, at + 12, entries[i].blocks);
        jt_test::put(img, at + 16, entries[i].name);
    }
    return img;
}

const std::vector<MapEntry> kThree = {{1, 63, "Apple"}, {64, 100, "alpha"}, {200, 50, "beta"}};

// The last number counts reads: the descriptor plus each map block, e.g. 4 for a plain map of
// three.
const jt_test::TableCase kCases[] = {
    {"a plain map",
     512,
     [] { return apple(512, 3, kThree); },
     {{1, 63, "Apple"}, {64, 100, "alpha"}, {200, 50, "beta"}},
     4},
    {"block size 0", 512, [] { return apple(0, 3, kThree); }, {}, 1},
    {"block size below 512", 512, [] { return apple(256, 3, kThree); }, {}, 1},
    {"block size not a power of two", 512, [] { return apple(1000, 3, kThree); }, {}, 1},
    {"no driver descriptor",
     512,
     [] {
         std::string img = apple(512, 3, kThree);
         // Without "ER" at byte 0 nothing past the descriptor is read.
         img[0] = 'X';
         return img;
     },
     {},
     1},
    {"map count 0", 512, [] { return apple(512, 0, kThree); }, {}, 2},
    {"map count below the entries",
     512,
     [] { return apple(512, 2, kThree); },
     {{1, 63, "Apple"}, {64, 100, "alpha"}},
     3},
    {"an entry without its magic ends the map",
     512,
     [] {
         std::string img = apple(512, 3, kThree);
         // Breaks the "PM" of the second entry, block 2.
         img[2 * 512] = 'X';
         return img;
     },
     {{1, 63, "Apple"}},
     3},
    {"map count 2^32-1 over a device full of entries", 512,
     [] {
         // 15 entries fit the 16 sectors, so the device's end, not the claimed count, ends the
         // walk.
         return apple(512, 0xFFFFFFFF, std::vector<MapEntry>(200, {1, 1, "x"}), 16 * 512);
     },
     std::vector<PartEntry>(15, {1, 1, "x"}), 16},
    {"map blocks of 2048 bytes on 512-byte sectors",
     512,
     [] { return apple(2048, 2, kThree); },
     {{4, 252, "Apple"}, {256, 400, "alpha"}},
     3},
    {"map blocks of 512 bytes on 4096-byte sectors",
     4096,
     [] { return apple(512, 3, kThree); },
     {{0, 7, "Apple"}, {8, 12, "alpha"}, {25, 6, "beta"}},
     4},
    {"a name that fills its field",
     512,
     [] {
         // The 40-character name runs past its field; only the first 32 bytes come back.
         return apple(512, 1, {{5, 6, std::string(40, 'n')}});
     },
     {{5, 6, std::string(32, 'n')}},
     2},
};

TEST(Apple, MapsAreBoundedByTheirCountAndTheDevice) {
    for (const auto &c : kCases) jt_test::expect_table(apple_get_parts, LIBPART_APPLE, c);
}

}  // namespace
