// The Apple partition map reader.
#include "libpart/apple.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint16_t kDriverMagic = 0x4552;  // "ER"
constexpr uint16_t kEntryMagic = 0x504D;   // "PM"
constexpr size_t kBlockRead = 512;         // the part of a block that the records occupy
constexpr size_t kNameAt = 16;
constexpr size_t kNameSize = 32;

}  // namespace

int apple_get_parts(const libpart_src *src, libpart_list *list) {
    uint8_t blk[kBlockRead];
    int r = libpart_read(src, list, blk, sizeof(blk), 0);
    if (r <= 0) return r;
    const uint16_t magic = load_be<uint16_t>(blk);
    if (magic != kDriverMagic) {
        PL_LOG(LOG2_DBG, "part", "bad magic (found 0x%x; wanted 0x%x)", magic, kDriverMagic);
        return 0;
    }
    PL_LOG(LOG2_DBG, "part", "size(grub_apple_part)=%d", static_cast<int>(kBlockRead));
    // Entries sit one block apart: a block size of 0 would read the same block for ever.
    const uint32_t block = load_be<uint16_t>(blk + 2);
    if (block < 512 || (block & (block - 1)) != 0) {
        PL_LOG(LOG2_WARN, "part", "block size=%u invalid", block);
        return 0;
    }
    // The device's end bounds the walk as well as the map count.
    uint32_t map_count = 1;
    for (uint32_t i = 0; i < map_count; ++i) {
        r = libpart_read(src, list, blk, sizeof(blk), (uint64_t{i} + 1) * block);
        if (r <= 0) return r;
        const uint16_t pm = load_be<uint16_t>(blk);
        if (pm != kEntryMagic) {
            PL_LOG(LOG2_DBG, "part", "partition %u: bad magic (found 0x%x; wanted 0x%x)", i, pm,
                   kEntryMagic);
            break;
        }
        if (i == 0) {
            map_count = load_be<uint32_t>(blk + 4);
            if (map_count == 0) break;
        }
        char name[kNameSize + 1];
        const auto *text = reinterpret_cast<const char *>(blk + kNameAt);
        str_safecopy_n(name, sizeof(name), text, os_strnlen(text, kNameSize));
        const uint64_t start = uint64_t{load_be<uint32_t>(blk + 8)} * block / list->sector_bytes;
        const uint64_t count = uint64_t{load_be<uint32_t>(blk + 12)} * block / list->sector_bytes;
        // The map's own entry (the map itself) is number 1, as the kernel numbers them.
        const int a =
            libpart_add(src, list, LIBPART_APPLE, static_cast<int32_t>(i) + 1, start, count, name);
        if (a != 0) return a < 0 ? a : 0;
    }
    return 0;
}
