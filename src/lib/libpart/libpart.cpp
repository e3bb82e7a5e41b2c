// The partition list of a device: reading the tables in order, the list's entries, the byte
// range of one partition, and the SGI volume header reader.
#include "libpart/libpart.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint32_t kDvhMagic = 0x0BE5A941;
constexpr size_t kDvhPartsAt = 312;  // 16 entries {blocks, first block, type}
constexpr int kDvhWholeVolume = 10;

// Reads whole sectors through the driver, copying the wanted bytes. The bytes read, or -1.
int64_t dev_pread_buf(bd_dev *dev, void *buf, size_t len, uint64_t offset) {
    const uint64_t sec = static_cast<uint64_t>(dev->sector_size);
    const c_ptr<uint8_t, os_free> sector(static_cast<uint8_t *>(os_malloc(sec)));
    if (!sector) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        const uint64_t pos = offset + done;
        const uint64_t base = pos - pos % sec;
        const int64_t n =
            dev->drv->bdrv_pread(dev, dev->handle, dev->vol_start + base, sector.get(), sec);
        if (n != static_cast<int64_t>(sec)) {
            if (n >= 0)
                ERRP_SET(&dev->err, VERR_EOF, "sector at offset=%lld read %lld of %lld bytes",
                         static_cast<long long>(base), static_cast<long long>(n),
                         static_cast<long long>(sec));
            break;
        }
        const size_t take = std::min<uint64_t>(sec - (pos - base), len - done);
        std::memcpy(out + done, sector.get() + (pos - base), take);
        done += take;
    }
    return done == len ? static_cast<int64_t>(len) : -1;
}

}  // namespace

const char *libpart_type_name(int kind) {
    static constexpr const char *kNames[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    if (kind < 0 || kind >= static_cast<int>(std::size(kNames))) return "UNKOWN";
    return kNames[kind];
}

void libpart_free(libpart_list *list) {
    if (!list) return;
    os_free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

int libpart_read(bd_dev *dev, const libpart_list *list, void *buf, size_t len, uint64_t offset) {
    if (offset > list->size || len > list->size - offset) {
        PL_LOG(LOG2_VERB, "part", "offset=%" PRIu64 " len=%zu outside size=%" PRIu64, offset, len,
               list->size);
        return 0;
    }
    const int64_t n = dev_pread_buf(dev, buf, len, offset);
    if (n == static_cast<int64_t>(len)) return 1;
    PL_LOG(LOG2_ERR, "part", "read len %lld!=%zu error", static_cast<long long>(n), len);
    // A driver may refuse a read without saying why.
    if (n >= 0 || dev->err.code == 0)
        ERRP_SET(&dev->err, VERR_READ_ERROR, "read len %lld!=%zu error", static_cast<long long>(n),
                 len);
    return -2;
}

int libpart_add(bd_dev *dev, libpart_list *list, uint8_t kind, uint64_t start, uint64_t count,
                const char *desc) {
    // Callers turn entries into byte ranges: refuse what would not fit.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / list->sector_bytes;
    if (start > limit || count > limit - start) {
        PL_LOG(LOG2_WARN, "part", "start=%" PRIu64 " count=%" PRIu64 " out of range", start, count);
        return 0;
    }
    if (list->count >= LIBPART_MAX_ENTRIES) {
        PL_LOG(LOG2_WARN, "part", "more than %d partitions", LIBPART_MAX_ENTRIES);
        return 1;
    }
    // The array doubles each time its count reaches a power of two from 8 on.
    const int32_t n = list->count;
    if (n == 0 || (n >= 8 && (n & (n - 1)) == 0)) {
        const size_t cap = n == 0 ? 8 : static_cast<size_t>(n) * 2;
        void *grown = os_realloc(list->entries, cap * sizeof(libpart_entry));
        if (!grown) {
            ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
            return -2;
        }
        list->entries = static_cast<libpart_entry *>(grown);
    }
    libpart_entry *e = &list->entries[n];
    e->start = start;
    e->count = count;
    str_safecopy_trunc(e->desc, sizeof(e->desc), desc ? desc : "");
    list->count = n + 1;
    list->kind = kind;
    return 0;
}

int dvh_get_parts(bd_dev *dev, libpart_list *list) {
    uint8_t vh[512];
    const int r = libpart_read(dev, list, vh, sizeof(vh), 0);
    if (r <= 0) return r;
    if (load_be<uint32_t>(vh) != kDvhMagic) return 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(vh); i += 4) sum += load_be<uint32_t>(vh + i);
    if (sum != 0) {
        PL_LOG(LOG2_DBG, "part", "dvh checksum=0x%x error", sum);
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        const uint8_t *p = vh + kDvhPartsAt + 12 * i;
        const uint32_t blocks = load_be<uint32_t>(p);
        if (blocks == 0 || i == kDvhWholeVolume) continue;
        const int a = libpart_add(dev, list, LIBPART_DVH, load_be<uint32_t>(p + 4), blocks, "");
        if (a < 0) return a;
    }
    return 0;
}
