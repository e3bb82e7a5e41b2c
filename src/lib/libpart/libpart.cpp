// The partition list of a device: reading the tables in order through the device's reader,
// the list's entries, the byte range of one partition, and the SGI volume header reader.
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
#include "libpart/amiga.h"
#include "libpart/apple.h"
#include "libpart/dos.h"

namespace {

constexpr uint32_t kDvhMagic = 0x0BE5A941;
// Sector 0 must start with this big-endian word, or dvh_get_parts adds nothing and the next reader
// is tried.
constexpr size_t kDvhPartsAt = 312;  // 16 entries {blocks, first block, type}
// Slot 10 (entry number 11) is skipped even when it has blocks, so the whole volume is never
// listed as one of its own partitions.
constexpr int kDvhWholeVolume = 10;

}  // namespace

const char *libpart_type_name(int kind) {
    static constexpr const char *kNames[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    // The kinds 0 to 5 index this table in the order of the LIBPART_* values, so the two must be
    // kept in step.
    if (kind < 0 || kind >= static_cast<int>(std::size(kNames))) return "UNKOWN";
    return kNames[kind];
}

void libpart_free(libpart_list *list) {
    if (!list) return;
    os_free(list->entries);
    // Resetting count to 0 lets append start a fresh 8-slot array when the list is filled again.
    list->entries = nullptr;
    list->count = 0;
}

int libpart_read(const libpart_src *src, const libpart_list *list, void *buf, size_t len,
                 uint64_t offset) {
    // The test is written as len > size - offset so it cannot overflow, and offset is checked
    // first so the subtraction cannot wrap. For example, size 1000, offset 900 and len 200 gives
    // 200 > 100, and the call returns 0 without reading.
    if (offset > list->size || len > list->size - offset) {
        PL_LOG(LOG2_VERB, "part", "offset=%" PRIu64 " len=%zu outside size=%" PRIu64, offset, len,
               list->size);
        return 0;
    }
    const int64_t n = src->pread(src->dev, buf, len, offset);
    if (n == static_cast<int64_t>(len)) return 1;
    // A short read counts as a failure too. A negative count whose device already recorded an
    // error keeps that reason. Otherwise a read error is recorded here, so *src->err holds a
    // reason whenever -2 comes back.
    PL_LOG(LOG2_ERR, "part", "read len %lld!=%zu error", static_cast<long long>(n), len);
    // A driver may refuse a read without saying why.
    if (n >= 0 || src->err->code == 0)
        ERRP_SET(src->err, VERR_READ_ERROR, "read len %lld!=%zu error", static_cast<long long>(n),
                 len);
    return -2;
}

namespace {

// Appends one entry as it is given. 0, 1 when the list is full, -2 without memory.
int append(const libpart_src *src, libpart_list *list, uint8_t kind, const libpart_entry &entry) {
    if (list->count >= LIBPART_MAX_ENTRIES) {
        PL_LOG(LOG2_WARN, "part", "more than %d partitions", LIBPART_MAX_ENTRIES);
        // Returning 1 rather than failing lets a reader stop and keep what it has.
        return 1;
    }
    // The array doubles each time its count reaches a power of two from 8 on.
    const int32_t n = list->count;
    // The capacity is not stored; it is derived from count, so count must change only through
    // append and libpart_free. Count 0 allocates 8 slots, n=8 grows to 16 and n=16 grows to 32.
    // Counts 9 to 15 already fit in 16.
    if (n == 0 || (n >= 8 && (n & (n - 1)) == 0)) {
        const size_t cap = n == 0 ? 8 : static_cast<size_t>(n) * 2;
        void *grown = os_realloc(list->entries, cap * sizeof(libpart_entry));
        // On failure, entries and count are left as they were, so libpart_free still releases the
        // old array.
        if (!grown) {
            ERRP_SET(src->err, VERR_NO_MEMORY, nullptr);
            return -2;
        }
        list->entries = static_cast<libpart_entry *>(grown);
    }
    list->entries[n] = entry;
    list->count = n + 1;
    // Each append sets the list's kind, so after one entry fill_list sees a kind other than
    // LIBPART_VOLUME and tries no further reader.
    list->kind = kind;
    return 0;
}

}  // namespace

int libpart_refuse(const libpart_src *src, libpart_list *list, uint8_t kind, int32_t number,
                   const char *why) {
    PL_LOG(LOG2_WARN, "part", "%s entry %d: %s", libpart_type_name(kind), number, why);
    // A refused entry keeps start and count at 0. Its desc is the reason, cut to 256 bytes.
    libpart_entry e{};
    str_safecopy_trunc(e.desc, sizeof(e.desc), why);
    e.number = number;
    e.flags = LIBPART_F_REFUSED;
    return append(src, list, kind, e);
}

int libpart_add(const libpart_src *src, libpart_list *list, uint8_t kind, int32_t number,
                uint64_t start, uint64_t count, const char *desc) {
    // Callers turn entries into byte ranges: one that would not fit is no partition.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / list->sector_bytes;
    // With 512-byte sectors, limit is INT64_MAX/512. Keeping start+count at or below it keeps
    // (start+count)*sector_bytes within an int64_t, which libpart_vol_range relies on. The sum is
    // never computed, so it cannot wrap. fill_list has already rejected a zero sector_bytes.
    if (start > limit || count > limit - start) {
        char why[128];
        str_sprintf_s(why, sizeof(why), "start=%" PRIu64 " count=%" PRIu64 " out of range", start,
                      count);
        // The entry is kept as refused so that its number still exists, and libpart_vol_range can
        // say why it cannot be opened.
        return libpart_refuse(src, list, kind, number, why);
    }
    libpart_entry e{};
    e.start = start;
    e.count = count;
    str_safecopy_trunc(e.desc, sizeof(e.desc), desc ? desc : "");
    e.number = number;
    return append(src, list, kind, e);
}

int dvh_get_parts(const libpart_src *src, libpart_list *list) {
    uint8_t vh[512];
    const int r = libpart_read(src, list, vh, sizeof(vh), 0);
    // A device under 512 bytes gives 0 here: no header and no failure.
    if (r <= 0) return r;
    if (load_be<uint32_t>(vh) != kDvhMagic) return 0;
    uint32_t sum = 0;
    // Every big-endian word of the 512 bytes is summed with uint32_t wraparound, and a valid
    // header sums to 0.
    for (size_t i = 0; i < sizeof(vh); i += 4) sum += load_be<uint32_t>(vh + i);
    if (sum != 0) {
        PL_LOG(LOG2_DBG, "part", "dvh checksum=0x%x error", sum);
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        // Each entry is 12 bytes, so the 16 entries end at 312+192 = 504, inside the buffer.
        const uint8_t *p = vh + kDvhPartsAt + 12 * i;
        const uint32_t blocks = load_be<uint32_t>(p);
        if (blocks == 0 || i == kDvhWholeVolume) continue;
        // The number is the slot index plus 1 even when earlier slots were skipped, so numbers
        // name table slots. The start and block count are passed on unscaled, as device sectors.
        const int a =
            libpart_add(src, list, LIBPART_DVH, i + 1, load_be<uint32_t>(p + 4), blocks, "");
        // A full list (1) is not a failure; only negative results stop the loop.
        if (a < 0) return a;
    }
    return 0;
}

namespace {

// The readers in the order they are tried; the first that finds a table decides the kind.
struct table_reader {
    int (*get)(const libpart_src *, libpart_list *);
    const char *failed;
};
// The DOS reader, which also finds a GPT, is tried last.
constexpr table_reader kReaders[] = {
    {dvh_get_parts, "dvh_get_parts failed"},
    {amiga_get_parts, "amiga_get_parts failed"},
    {apple_get_parts, "apple_get_parts failed"},
    {dos_get_parts, "dos_get_parts failed"},
};

void set_err(char *err, const char *text) {
    // err may be null; the text is cut to LIBPART_ERR_SIZE bytes.
    if (err) str_safecopy_trunc(err, LIBPART_ERR_SIZE, text);
}

// Fills list from the device; -1 or -2 with err set.
int fill_list(const libpart_src *src, libpart_list *list, bool read_tables, char *err) {
    // This guard keeps the divisions in libpart_add and below from dividing by zero. For example,
    // a 100-byte device with 512-byte sectors gives -1.
    if (list->sector_bytes == 0 || list->size < list->sector_bytes) {
        PL_LOG(LOG2_ERR, "part", "size=%llu sector_bytes=%u",
               static_cast<unsigned long long>(list->size), list->sector_bytes);
        set_err(err, "invalid image file size");
        return -1;
    }
    if (read_tables) {
        for (const table_reader &r : kReaders) {
            const int got = r.get(src, list);
            if (got < 0) {
                PL_LOG(LOG2_ERR, "part", "%s", r.failed);
                set_err(err, errp_get_str(src->err));
                // -3 (a table that cannot be trusted) is passed through; any other negative result
                // becomes -2.
                return got == -3 ? -3 : -2;
            }
            // This also stops when a reader set a kind without adding entries. An empty table
            // therefore leaves the list empty instead of falling through to the whole-volume
            // entry.
            if (list->count > 0 || list->kind != LIBPART_VOLUME) break;
        }
    }
    // Trailing bytes short of a sector are left out. For example, 1,000,000 bytes with 512-byte
    // sectors gives 1953 sectors.
    if (list->kind == LIBPART_VOLUME &&
        libpart_add(src, list, LIBPART_VOLUME, 1, 0, list->size / list->sector_bytes,
                    "disk or volume") < 0) {
        set_err(err, errp_get_str(src->err));
        return -2;
    }
    list->kind_name = libpart_type_name(list->kind);
    return 0;
}

}  // namespace

int libpart_read_list(const libpart_src *src, libpart_list *list, bool read_tables, char *err) {
    // err is cleared first, so a success leaves it empty.
    set_err(err, "");
    const int r = fill_list(src, list, read_tables, err);
    // Only a failure frees the list here; after success the caller must call libpart_free.
    if (r != 0) libpart_free(list);
    return r;
}

const libpart_entry *libpart_find(const libpart_list *list, int vol_idx) {
    for (int32_t i = 0; i < list->count; ++i)
        if (list->entries[i].number == vol_idx) return &list->entries[i];
    return nullptr;
}

namespace {

// The numbers of the partitions that can be opened, runs of them joined: "1-4", "1-2,5-7"
// (cut where the text is full).
void valid_numbers(const libpart_list *list, char *out, size_t size) {
    out[0] = '\0';
    for (int32_t i = 0; i < list->count;) {
        if (list->entries[i].flags & LIBPART_F_REFUSED) {
            ++i;
            continue;
        }
        int32_t j = i;
        // A refused entry or a gap in the numbers ends a run. For example, 1, 2, 3 (refused), 5,
        // 6, 7 gives "1-2,5-7".
        while (j + 1 < list->count && !(list->entries[j + 1].flags & LIBPART_F_REFUSED) &&
               list->entries[j + 1].number == list->entries[j].number + 1)
            ++j;
        char run[32];
        const char *sep = out[0] != '\0' ? "," : "";
        if (i == j)
            str_sprintf_s(run, sizeof(run), "%s%d", sep, list->entries[i].number);
        else
            str_sprintf_s(run, sizeof(run), "%s%d-%d", sep, list->entries[i].number,
                          list->entries[j].number);
        // Once out is full, later runs are cut off.
        str_safecat_trunc(out, size, run);
        i = j + 1;
    }
    if (out[0] == '\0') str_safecopy_trunc(out, size, "none");
}

}  // namespace

int libpart_vol_range(const libpart_list *list, int vol_idx, int64_t *start, int64_t *size,
                      char *err) {
    const libpart_entry *e = libpart_find(list, vol_idx);
    if (e == nullptr) {
        if (err) {
            char valid[256];
            valid_numbers(list, valid, sizeof(valid));
            str_sprintf_s(err, LIBPART_ERR_SIZE, "vol_idx=%d valid values: %s", vol_idx, valid);
        }
        return -1;
    }
    // Found but refused gives -1 with the entry's reason, rather than the list of valid numbers.
    if (e->flags & LIBPART_F_REFUSED) {
        if (err)
            str_sprintf_s(err, LIBPART_ERR_SIZE,
                          "vol_idx=%d: entry %d of the %s is no partition: %s", vol_idx, e->number,
                          libpart_type_name(list->kind), e->desc);
        return -1;
    }
    // The list keeps every entry's byte range within an int64_t.
    *start = static_cast<int64_t>(e->start * list->sector_bytes);
    *size = static_cast<int64_t>(e->count * list->sector_bytes);
    return 0;
}
