// Fuzz harness of the partition-table readers: the input's first byte picks the sector size
// (512 << (byte & 3)), the rest becomes the contents of a memory disk, and every reader runs
// over that disk. A memory disk never fails a read, so every reader must end with 0, and
// each entry must be one the list promises: in bounds, with a terminated name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libblock/bd_mem.h"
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
    int (*get)(bd_dev *, libpart_list *);
    uint8_t kind;
    uint8_t other_kind;  // the MBR reader also finds GPTs
};

constexpr reader kReaders[] = {
    {dvh_get_parts, LIBPART_DVH, LIBPART_DVH},
    {amiga_get_parts, LIBPART_AMIGA, LIBPART_AMIGA},
    {apple_get_parts, LIBPART_APPLE, LIBPART_APPLE},
    {dos_get_parts, LIBPART_MBR, LIBPART_GPT},
};

void check_list(const libpart_list &list, const reader &r) {
    check(list.count >= 0 && list.count <= LIBPART_MAX_ENTRIES);
    check(list.count == 0 || list.kind == r.kind || list.kind == r.other_kind);
    for (int32_t i = 0; i < list.count; ++i) {
        const libpart_entry &e = list.entries[i];
        check(e.start <= INT64_MAX / list.sector_bytes);
        check(e.count <= INT64_MAX / list.sector_bytes - e.start);
        check(std::memchr(e.desc, '\0', sizeof(e.desc)) != nullptr);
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

    const bd_drv *drv = bdrv_mem_init();
    bd_dev dev{};
    dev.drv = drv;
    dev.sector_size = static_cast<int32_t>(sector);
    const std::string name = "dev://umem_disk?size=" + std::to_string(disk);
    bd_open_args args{};
    args.flags = 1;
    args.dev = &dev;
    args.path = name.c_str();
    dev.handle = drv->bdrv_open(name.c_str(), &args);
    check(dev.handle != nullptr);
    check(drv->bdrv_pwrite(&dev, dev.handle, 0, data + 1, bytes) == static_cast<int64_t>(bytes));

    for (const reader &r : kReaders) {
        libpart_list list{};
        list.size = disk;
        list.sector_bytes = sector;
        check(r.get(&dev, &list) == 0);
        check_list(list, r);
        libpart_free(&list);
    }
    drv->bdrv_close(dev.handle);
    return 0;
}
