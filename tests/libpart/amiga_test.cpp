// Amiga rigid disk blocks built in memory: where the RDSK block may sit, the checksum rule,
// the geometry of PART blocks, and chains that loop, run long or leave the device.
#include "libpart/amiga.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/part_fixture.h"

namespace {

using jt_test::MemImage;
using jt_test::PartEntry;
using jt_test::put_be;

// Every table case reads 512-byte sectors, so a block number N in RDSK or PART fields is the byte
// offset N * 512 in these images.
constexpr uint32_t kSec = 512;

// Sets the checksum word so that the first `longs` words of the block add up to 0; the block
// itself claims `claimed` words.
void seal(std::string &img, uint32_t sector, uint32_t claimed = 64, uint32_t longs = 64) {
    const uint64_t at = uint64_t{sector} * kSec;
    put_be<uint32_t>(img, at + 4, claimed);
    // The checksum word is zeroed before summing so that a value left from an earlier seal does
    // not enter the sum; writing 0 - sum then makes the summed words add to 0 modulo 2^32.
    put_be<uint32_t>(img, at + 8, 0);
    uint32_t sum = 0;
    // The sum covers `longs` big-endian words from the block's first byte, so the tag and the
    // claimed count written at offset 4 are part of it.
    for (uint32_t i = 0; i < longs; ++i) sum += load_be<uint32_t>(img.data() + at + 4 * i);
    put_be<uint32_t>(img, at + 8, 0 - sum);
}

// The default 64 KiB image is 128 sectors; the partition list pointer sits at byte 28 of the RDSK
// block.
std::string rdsk(uint32_t sector, uint32_t part_list, size_t size = 64 * 1024) {
    std::string img(size, '\0');
    jt_test::put(img, uint64_t{sector} * kSec, "RDSK");
    put_be<uint32_t>(img, uint64_t{sector} * kSec + 28, part_list);
    seal(img, sector);
    return img;
}

struct Geometry {
    uint32_t surfaces;
    uint32_t per_track;
    uint32_t low;
    uint32_t high;
};

// PART fields: next block at 16, surfaces at 140, sectors per track at 148, low and high cylinder
// at 164 and 168.
void part(std::string &img, uint32_t sector, uint32_t next, Geometry g = {2, 32, 3, 10}) {
    const uint64_t at = uint64_t{sector} * kSec;
    jt_test::put(img, at, "PART");
    put_be<uint32_t>(img, at + 16, next);
    put_be<uint32_t>(img, at + 140, g.surfaces);
    put_be<uint32_t>(img, at + 148, g.per_track);
    put_be<uint32_t>(img, at + 164, g.low);
    put_be<uint32_t>(img, at + 168, g.high);
    seal(img, sector);
}

// Used both as a PART block's next pointer and as the RDSK partition list to end the chain.
constexpr uint32_t kEnd = 0xFFFFFFFF;
const PartEntry kDefault = {2 * 32 * 3, 2 * 32 * 8, ""};  // the geometry part() writes

// The last number in each case counts the blocks the walk reaches; here that is the sectors
// scanned for RDSK plus each PART block read, e.g. 16 = sectors 0..14 plus block 20.
const jt_test::TableCase kCases[] = {
    {"RDSK in the last sector scanned",
     kSec,
     [] {
         std::string img = rdsk(14, 20);
         part(img, 20, kEnd);
         return img;
     },
     {kDefault},
     16},
    {"RDSK past the sectors scanned", kSec, [] { return rdsk(15, 20); }, {}, 15},
    {"RDSK with a checksum that fails",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         part(img, 3, kEnd);
         // Byte 100 lies within the 64 summed words, so the RDSK sum no longer comes to 0 and all
         // 15 scanned sectors are rejected.
         img[100] = 1;
         return img;
     },
     {},
     15},
    {"RDSK claiming more words than a block sums 128",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         // The block claims 1000 words but sums to 0 only over 128, the words of one 512-byte
         // block; the expected entry shows the reader sums no more than 128.
         seal(img, 0, 1000, 128);
         part(img, 3, kEnd);
         return img;
     },
     {kDefault},
     2},
    {"end mark as the partition list", kSec, [] { return rdsk(0, kEnd); }, {}, 1},
    {"PART block that links to itself",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         // The next pointer names the block itself: one entry and two reads show the walk stops
         // instead of repeating it.
         part(img, 3, 3);
         return img;
     },
     {kDefault},
     2},
    {"two PART blocks that link to each other",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         part(img, 3, 4);
         // Start 1 * 10 * 20 = 200, count 1 * 10 * (29 - 20 + 1) = 100; its link back to block 3
         // then ends the walk.
         part(img, 4, 3, {1, 10, 20, 29});
         return img;
     },
     {kDefault, {200, 100, ""}},
     3},
    {"a high cylinder below the low one gives no entry; the chain goes on",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         part(img, 3, 4, {2, 32, 10, 9});
         part(img, 4, kEnd);
         return img;
     },
     {kDefault},
     3},
    {"geometry products beyond 64 bits",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         // All three blocks give no entry: the first overflows the start, the second the count,
         // and the third's count fits in 64 bits but not once turned into bytes.
         part(img, 3, 4, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
         part(img, 4, 5, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF});
         part(img, 5, kEnd, {0xFFFFFFFF, 0xFFFFFFFF, 1, 1});  // 64 bits, bytes too far
         return img;
     },
     {},
     4},
    {"a PART block whose checksum fails ends the chain",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         part(img, 3, 4);
         part(img, 4, 5);
         part(img, 5, kEnd);
         // Byte 200 of block 4 is within its summed words, so block 5 is never read.
         img[4 * kSec + 200] = 1;
         return img;
     },
     {kDefault},
     3},
    {"a PART block outside the device",
     kSec,
     [] {
         std::string img = rdsk(0, 3);
         // Block 1000000 lies far past the 128-sector image and is not read.
         part(img, 3, 1000000);
         return img;
     },
     {kDefault},
     2},
    {"a chain longer than the bound", kSec,
     [] {
         // The chain of 1189 blocks outruns the bound: exactly AMIGA_MAX_PART_BLOCKS entries are
         // expected.
         std::string img = rdsk(0, 1, 1200 * kSec);
         for (uint32_t b = 1; b < 1190; ++b) part(img, b, b + 1);
         return img;
     },
     std::vector<PartEntry>(AMIGA_MAX_PART_BLOCKS, kDefault), 1 + AMIGA_MAX_PART_BLOCKS},
    {"a device smaller than the sectors scanned",
     kSec,
     [] { return std::string(2 * kSec, 'x'); },
     {},
     2},
};

TEST(Amiga, HostileAndOddTablesEndAtOnce) {
    for (const auto &c : kCases) jt_test::expect_table(amiga_get_parts, LIBPART_AMIGA, c);
}

TEST(Amiga, BlocksAreDeviceSectors) {
    // With 4096-byte sectors the RDSK scan and the PART pointers step 4096 bytes.
    std::string img(64 * 1024, '\0');
    jt_test::put(img, 2 * 4096, "RDSK");
    put_be<uint32_t>(img, 2 * 4096 + 28, 5);
    // seal counts 512-byte sectors, so block 2 of 4096 bytes is sector 2 * 8.
    seal(img, 2 * 8);
    jt_test::put(img, 5 * 4096, "PART");
    put_be<uint32_t>(img, 5 * 4096 + 16, kEnd);
    put_be<uint32_t>(img, 5 * 4096 + 140, 1);
    put_be<uint32_t>(img, 5 * 4096 + 148, 4);
    put_be<uint32_t>(img, 5 * 4096 + 164, 1);
    put_be<uint32_t>(img, 5 * 4096 + 168, 2);
    seal(img, 5 * 8);
    MemImage m(img, 4096);
    const auto r = m.read(amiga_get_parts);
    EXPECT_EQ(r.ret, 0);
    // Start 1 * 4 * 1 = 4, count 1 * 4 * (2 - 1 + 1) = 8, both in 4096-byte blocks.
    EXPECT_EQ(r.entries, (std::vector<PartEntry>{{4, 8, ""}}));
}

}  // namespace
