// Fuzz harness of the partition-table readers: the input's first byte picks the sector size
// (512 << (byte & 3)), the rest becomes the contents of a disk in memory (zero-filled up to
// whole sectors), and every reader runs over that disk through its reader callback. The disk
// never fails a read, so every reader must end with 0 (or -3 for a GPT that cannot be trusted),
// and each entry must be one the list promises: in bounds, with a terminated name, numbered
// above the one before.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpart/amiga.h"
#include "libpart/apple.h"
#include "libpart/dos.h"
#include "libpart/libpart.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct reader {
    int (*get)(const libpart_src *, libpart_list *);
    uint8_t kind;
    uint8_t other_kind;  // the MBR reader also finds GPTs
};

constexpr reader kReaders[] = {
    {dvh_get_parts, LIBPART_DVH, LIBPART_DVH},
    {amiga_get_parts, LIBPART_AMIGA, LIBPART_AMIGA},
    {apple_get_parts, LIBPART_APPLE, LIBPART_APPLE},
    {dos_get_parts, LIBPART_MBR, LIBPART_GPT},
};

// The readers ask only inside the list's size, which is the disk's.
int64_t disk_pread(void *dev, void *buf, size_t len, uint64_t offset) {
    const auto *disk = static_cast<const std::vector<uint8_t> *>(dev);
    check(offset <= disk->size() && len <= disk->size() - offset);
    std::memcpy(buf, disk->data() + offset, len);
    return static_cast<int64_t>(len);
}

void check_list(const libpart_list &list, const reader &r) {
    check(list.count >= 0 && list.count <= LIBPART_MAX_ENTRIES);
    check(list.count == 0 || list.kind == r.kind || list.kind == r.other_kind);
    for (int32_t i = 0; i < list.count; ++i) {
        const libpart_entry &e = list.entries[i];
        check(e.start <= INT64_MAX / list.sector_bytes);
        check(e.count <= INT64_MAX / list.sector_bytes - e.start);
        check(std::memchr(e.desc, '\0', sizeof(e.desc)) != nullptr);
        check(e.number >= 1 && (i == 0 || e.number > list.entries[i - 1].number));
        check(!(e.flags & LIBPART_F_REFUSED) || (e.start == 0 && e.count == 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        // Hostile tables log on every other call; the output only slows the run down.
        log2_set_level(nullptr, -1);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const uint32_t sector = 512u << (data[0] & 3);
    const size_t bytes = size - 1;
    const uint64_t disk = bytes == 0 ? sector : (bytes + sector - 1) / sector * sector;

    std::vector<uint8_t> contents(disk, 0);
    if (bytes > 0) std::memcpy(contents.data(), data + 1, bytes);
    pl_error err{};
    const libpart_src src{disk_pread, &contents, &err};

    for (const reader &r : kReaders) {
        libpart_list list{};
        list.size = disk;
        list.sector_bytes = sector;
        const int got = r.get(&src, &list);
        check(got == 0 || (got == -3 && r.kind == LIBPART_MBR && list.count == 0));
        check_list(list, r);
        libpart_free(&list);
    }
    return 0;
}
