// The Amiga rigid disk block reader.
#include "libpart/amiga.h"

#include <algorithm>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"

namespace {

// Each RDSK or PART block is read as its first 512 bytes at the start of its sector, whatever the
// sector size.
constexpr size_t kBlockRead = 512;
// The RDSK block may lie in any of the first 15 sectors.
constexpr int kRdskScan = 15;
// This end mark terminates the PART chain.
constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr size_t kPartListAt = 28;  // in the RDSK block
constexpr size_t kNextAt = 16;      // in a PART block
// The DOS environment of a PART block.
constexpr size_t kSurfacesAt = 140;
constexpr size_t kBlocksPerTrackAt = 148;
constexpr size_t kLowCylAt = 164;
constexpr size_t kHighCylAt = 168;

// The first N big-endian words add up to 0, N being the block's own count (at most 128).
bool checksum_ok(const uint8_t *blk) {
    // The block's own word count, at word 1, is capped at 128 so that a bad count cannot sum past
    // the buffer. For example, a count of 64 sums the first 256 bytes.
    const uint32_t n = std::min<uint32_t>(load_be<uint32_t>(blk + 4), kBlockRead / 4);
    uint32_t sum = 0;
    // The unsigned sum wraps modulo 2^32, as the check requires.
    for (uint32_t i = 0; i < n; ++i) sum += load_be<uint32_t>(blk + 4 * i);
    return sum == 0;
}

bool is_block(const uint8_t *blk, const char *magic) {
    return std::memcmp(blk, magic, 4) == 0 && checksum_ok(blk);
}

}  // namespace

int amiga_get_parts(const libpart_src *src, libpart_list *list) {
    PL_LOG(LOG2_DBG, "part", "sizeof(rdsk)=%d, sizeof(apart)=%d", static_cast<int>(kBlockRead),
           static_cast<int>(kBlockRead));
    uint8_t blk[kBlockRead];
    bool found = false;
    for (int i = 0; i < kRdskScan && !found; ++i) {
        const int r = libpart_read(src, list, blk, sizeof(blk), uint64_t{list->sector_bytes} * i);
        if (r < 0) return r;
        // A read of 0 means the device ends before sector i, so the scan stops there.
        if (r == 0) break;
        found = is_block(blk, "RDSK");
    }
    // A disk without an RDSK block is not an error; it simply has no Amiga partitions.
    if (!found) return 0;
    uint32_t seen[AMIGA_MAX_PART_BLOCKS];
    int seen_count = 0;
    int32_t number = 0;  // the partitions in chain order, as the kernel numbers them
    for (uint32_t next = load_be<uint32_t>(blk + kPartListAt); next != kEnd;
         next = load_be<uint32_t>(blk + kNextAt)) {
        if (std::find(seen, seen + seen_count, next) != seen + seen_count) {
            PL_LOG(LOG2_WARN, "part", "PART block %u visited again", next);
            break;
        }
        if (seen_count == AMIGA_MAX_PART_BLOCKS) {
            PL_LOG(LOG2_WARN, "part", "more than %d PART blocks", AMIGA_MAX_PART_BLOCKS);
            break;
        }
        seen[seen_count++] = next;
        const int r =
            libpart_read(src, list, blk, sizeof(blk), uint64_t{list->sector_bytes} * next);
        // A link that lies outside the device, giving 0, ends the walk, and so does a failing
        // read, giving a negative result.
        if (r <= 0) return r;
        // A bad magic or checksum ends the chain; the partitions added so far are kept.
        if (!is_block(blk, "PART")) break;
        const uint64_t surfaces = load_be<uint32_t>(blk + kSurfacesAt);
        const uint64_t per_track = load_be<uint32_t>(blk + kBlocksPerTrackAt);
        const uint32_t low = load_be<uint32_t>(blk + kLowCylAt);
        const uint32_t high = load_be<uint32_t>(blk + kHighCylAt);
        // Start and count are in blocks. For example, 16 surfaces, 63 blocks per track and
        // cylinders 2 to 101 give a start of 2016 and a count of 100800.
        uint64_t start = 0;
        uint64_t count = 0;
        // Three 32-bit factors can exceed 64 bits.
        if (high < low || __builtin_mul_overflow(surfaces * low, per_track, &start) ||
            __builtin_mul_overflow(surfaces * per_track, uint64_t{high} - low + 1, &count)) {
            PL_LOG(LOG2_WARN, "part", "PART block %u geometry invalid", next);
            // Since blk still holds the invalid block, the loop skips only that partition and
            // follows its next link.
            continue;
        }
        const int a = libpart_add(src, list, LIBPART_AMIGA, ++number, start, count, "");
        // A negative result is an error and is returned; a positive one stops the walk with 0.
        if (a != 0) return a < 0 ? a : 0;
    }
    return 0;
}
