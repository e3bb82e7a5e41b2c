// The stream-optimised VMDK writer: open (new or resumed), the grain buffer and its zlib
// compression, and the finish that writes tables, descriptor and header.
#include "libvmdk/libvmdk.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

#define VMDK_LOG(level, ...) PL_LOG((level), "vmdk", __VA_ARGS__)

namespace {

using ll = long long;
using ull = unsigned long long;

constexpr int64_t kSector = 512;
constexpr uint64_t kGrainSectors = 128;  // of a new image; resumed ones keep theirs
constexpr uint32_t kGtesPerGt = 512;
constexpr uint64_t kDescOffset = 1;
constexpr uint64_t kDescSectors = 20;
constexpr uint64_t kGdOffset = kDescOffset + kDescSectors;
constexpr uint32_t kVersion = 3;
constexpr uint32_t kFlags = VMDK_FLAG_NEWLINE_TEST | VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS;
constexpr size_t kMarkerSize = 12;  // u64 first sector, u32 compressed length
constexpr size_t kMaxGrainBytes = 128 * kSector;
constexpr size_t kBufAlign = 4096;  // buffers may be written to a file opened for direct I/O
constexpr char kNewline[4] = {'\n', ' ', '\r', '\n'};
// Open bits the writer passes to the platform; the block layer's own bits stay behind.
constexpr uint32_t kOpenBits =
    OS_FILE_O_ACCESS | OS_FILE_O_CREAT | OS_FILE_O_TRUNC | OS_FILE_O_DIRECT | OS_FILE_O_SYNC;

constexpr const char *kDescriptor =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "encoding=\"UTF-8\"\n"
    "CID=%08x\n"
    "parentCID=ffffffff\n"
    "createType=\"streamOptimized\"\n"
    "\n"
    "# Extent description\n"
    "RW %llu SPARSE \"%s\"\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.longContentID = \"%08x%08x%08x%08x\"\n"
    "ddb.virtualHWVersion = \"4\"\n"
    "ddb.geometry.cylinders = \"%u\"\n"
    "ddb.geometry.heads = \"255\"\n"
    "ddb.geometry.sectors = \"63\"\n"
    "ddb.adapterType = \"lsilogic\"\n"
    "ddb.toolsInstallType = \"4\"\n"
    "ddb.toolsVersion = \"%s\"";

uint64_t div_up(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

}  // namespace

struct vmdk_file {
    os_file *file;
    pl_error *errp;  // the caller's
    char *path;      // normalised; its last component names the extent
    uint8_t head[VMDK_HEAD_SIZE];
    uint8_t is_new;
    uint8_t complete;
    uint8_t zs_inited;
    uint8_t sync;     // vmdk_sync was asked: the close goes to the disk too
    uint8_t told;     // the run was told the image is left unfinished (vmdk_check_complete)
    uint8_t head_ok;  // the finish wrote the header: the image is what it says
    int level;
    int64_t fsize;  // the bytes the image will hold
    int64_t wlen;   // bytes taken so far
    // Geometry.
    uint64_t capacity;  // sectors
    uint64_t grain_sectors;
    int64_t grain_bytes;
    uint64_t grains;
    uint32_t gtes;        // entries per grain table
    uint64_t gt_sectors;  // sectors of one table
    uint64_t tables;      // grain tables
    uint64_t gd_sectors;  // sectors of the directory
    uint64_t gd_offset;   // sector of the directory; the tables follow it
    uint64_t over_head;   // first grain sector
    uint64_t next_free;   // sector of the next grain
    uint8_t *tab;         // directory then tables, as on disk
    size_t tab_bytes;
    // A byte per table: 1 once the buffer holds it (zeroed at its first use, or read back). A
    // table never used is all zeros, which the file's hole at its place reads as: a disk of
    // terabytes with little data costs no memory and no write for its empty tables.
    uint8_t *ready;
    // The grain being filled: its index (-1 none) and the written range inside it.
    uint8_t *grain;
    int64_t cur;
    int64_t g_start;
    int64_t g_end;
    z_stream zs;
    uint8_t *out;  // marker and compressed grain; scratch for the finish's sectors
    size_t out_cap;
};

namespace {

void release(vmdk_file *f) {
    if (f->file != nullptr) os_file_close(f->file);
    if (f->zs_inited) deflateEnd(&f->zs);
    os_free(f->path);
    os_free_align(f->tab);
    os_free(f->ready);
    os_free_align(f->grain);
    os_free_align(f->out);
    os_free(f);
}

// Logical bytes of grain g: a whole grain, or what the disk's sectors leave for the last one.
int64_t grain_len(const vmdk_file *f, int64_t g) {
    const int64_t start = g * f->grain_bytes;
    return std::min(f->grain_bytes, static_cast<int64_t>(f->capacity) * kSector - start);
}

uint8_t *gt_entry(vmdk_file *f, uint64_t g) {
    const uint64_t t = g / f->gtes;
    uint8_t *table = f->tab + (f->gd_sectors + t * f->gt_sectors) * kSector;
    if (!f->ready[t]) {
        memset(table, 0, f->gt_sectors * kSector);
        f->ready[t] = 1;
    }
    return table + (g % f->gtes) * 4;
}

// Grain counts and table sizes from capacity, grain size and entries per table; the directory
// zeroed, no table ready. 0, or -1 with -8 set.
int build_geometry(vmdk_file *f) {
    f->grain_bytes = static_cast<int64_t>(f->grain_sectors) * kSector;
    f->grains = div_up(f->capacity, f->grain_sectors);
    f->gt_sectors = uint64_t{f->gtes} * 4 / kSector;
    f->tables = div_up(f->grains, f->gtes);
    f->gd_sectors = div_up(f->tables * 4, kSector);
    const uint64_t sectors = f->gd_sectors + f->tables * f->gt_sectors;
    f->tab_bytes = static_cast<size_t>(sectors * kSector);
    f->tab = static_cast<uint8_t *>(os_malloc_align(f->tab_bytes, kBufAlign));
    f->ready = static_cast<uint8_t *>(os_malloc0(f->tables));
    if (f->tab == nullptr || f->ready == nullptr) {
        ERRP_SET(f->errp, VERR_NO_MEMORY, "grain tables of %zu bytes", f->tab_bytes);
        return -1;
    }
    memset(f->tab, 0, f->gd_sectors * kSector);
    return 0;
}

// The directory entry of each table: the table's sector.
void fill_directory(vmdk_file *f) {
    for (uint64_t t = 0; t < f->tables; t++)
        store_le<uint32_t>(f->tab + t * 4,
                           static_cast<uint32_t>(f->gd_offset + f->gd_sectors + t * f->gt_sectors));
}

// The grain buffer, the deflate stream and the output buffer. 0, or -1 with -8 set.
int vmdk_init_zlib(vmdk_file *f) {
    f->grain = static_cast<uint8_t *>(os_malloc_align(kMaxGrainBytes, kBufAlign));
    if (f->grain != nullptr && deflateInit(&f->zs, f->level) == Z_OK) f->zs_inited = 1;
    if (f->zs_inited) {
        const size_t need = deflateBound(&f->zs, kMaxGrainBytes) + kMarkerSize;
        f->out_cap = (need + kSector - 1) & ~size_t{kSector - 1};
        f->out = static_cast<uint8_t *>(os_malloc_align(f->out_cap, kBufAlign));
    }
    if (f->out == nullptr) {
        ERRP_SET(f->errp, VERR_NO_MEMORY, "deflate set-up");
        return -1;
    }
    f->cur = -1;
    return 0;
}

void new_head(vmdk_file *f) {
    uint8_t *h = f->head;
    memset(h, 0, VMDK_HEAD_SIZE);
    memcpy(h + VMDK_OFF_MAGIC, "kdmv", 4);
    store_le<uint32_t>(h + VMDK_OFF_VERSION, kVersion);
    store_le<uint32_t>(h + VMDK_OFF_FLAGS, kFlags);
    store_le<uint64_t>(h + VMDK_OFF_CAPACITY, f->capacity);
    store_le<uint64_t>(h + VMDK_OFF_GRAIN_SIZE, f->grain_sectors);
    store_le<uint64_t>(h + VMDK_OFF_DESC_OFFSET, kDescOffset);
    store_le<uint64_t>(h + VMDK_OFF_DESC_SIZE, kDescSectors);
    store_le<uint32_t>(h + VMDK_OFF_GTES_PER_GT, f->gtes);
    store_le<uint64_t>(h + VMDK_OFF_RGD_OFFSET, 0);
    store_le<uint64_t>(h + VMDK_OFF_GD_OFFSET, f->gd_offset);
    store_le<uint64_t>(h + VMDK_OFF_OVERHEAD, f->over_head);
    memcpy(h + VMDK_OFF_NEWLINE, kNewline, 4);
    store_le<uint16_t>(h + VMDK_OFF_COMPRESS, VMDK_COMPRESS_DEFLATE);
}

int init_new(vmdk_file *f) {
    f->is_new = 1;
    f->grain_sectors = kGrainSectors;
    f->gtes = kGtesPerGt;
    f->gd_offset = kGdOffset;
    if (build_geometry(f) != 0) return -1;
    f->over_head = f->gd_offset + f->gd_sectors + f->tables * f->gt_sectors;
    // Table entries and the header's next free sector are 32-bit sectors.
    if (f->over_head > UINT32_MAX) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "fsize=%lld needs more grain tables than fit",
                 static_cast<ll>(f->fsize));
        return -1;
    }
    f->next_free = f->over_head;
    fill_directory(f);
    new_head(f);
    return vmdk_init_zlib(f);
}

// A header check of a resumed image that failed.
int bad_head(vmdk_file *f, const char *what) {
    ERRP_SET(f->errp, VERR_INVALID_FILE_HEAD, "%s", what);
    return -1;
}

// Reads back the header of an image this writer left, complete or not, and checks it as the
// outside input it is. 0, or -1 with the error set (-147 for a header that does not fit).
int vmdk_init_old_head(vmdk_file *f, int64_t file_size, int level) {
    uint8_t *h = f->head;
    errno = 0;
    const int64_t n = os_file_pread(f->file, h, VMDK_HEAD_SIZE, 0);
    if (n != static_cast<int64_t>(VMDK_HEAD_SIZE)) {
        ERRP_SET_ERRNO(f->errp, VERR_READ_ERROR, "read header");
        return -1;
    }
    if (memcmp(h, "KDMV", 4) == 0)
        f->complete = 1;
    else if (memcmp(h, "kdmv", 4) != 0)
        return bad_head(f, "magic is not KDMV");
    const uint32_t version = load_le<uint32_t>(h + VMDK_OFF_VERSION);
    const uint32_t flags = load_le<uint32_t>(h + VMDK_OFF_FLAGS);
    if (version > 3) return bad_head(f, "version above 3");
    if (flags > 0x3FFFF) return bad_head(f, "unknown flags");
    if ((flags & VMDK_FLAG_NEWLINE_TEST) && memcmp(h + VMDK_OFF_NEWLINE, kNewline, 4) != 0)
        return bad_head(f, "newline test failed");
    if ((flags & VMDK_FLAG_MARKERS) && !(flags & VMDK_FLAG_COMPRESSED))
        return bad_head(f, "markers without compression");
    f->capacity = load_le<uint64_t>(h + VMDK_OFF_CAPACITY);
    if (f->capacity != div_up(static_cast<uint64_t>(f->fsize), kSector)) {
        VMDK_LOG(LOG2_ERR, "n_fize=%ld != o_fize=%ld\n", static_cast<long>(f->fsize),
                 static_cast<long>(f->capacity * kSector));
        return bad_head(f, "capacity differs from fsize");
    }
    if (f->complete) {
        f->wlen = f->fsize;
        return 0;
    }
    // Only this writer leaves incomplete images: compressed grains with markers.
    if ((flags & (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS)) !=
        (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS))
        return bad_head(f, "grains are not compressed with markers");
    f->grain_sectors = load_le<uint64_t>(h + VMDK_OFF_GRAIN_SIZE);
    f->gtes = load_le<uint32_t>(h + VMDK_OFF_GTES_PER_GT);
    if (f->grain_sectors < 1 || f->grain_sectors > kGrainSectors ||
        !std::has_single_bit(f->grain_sectors))
        return bad_head(f, "grain size");
    if (f->gtes < 128 || !std::has_single_bit(f->gtes)) return bad_head(f, "grain table size");
    f->wlen = load_le<int64_t>(h + VMDK_OFF_WRITTEN);
    if (f->wlen < 0 || f->wlen >= f->fsize) {
        VMDK_LOG(LOG2_ERR, "w_offset=%ld > o_fize=%ld\n", static_cast<long>(f->wlen),
                 static_cast<long>(f->fsize));
        return bad_head(f, "written length not below fsize");
    }
    if (f->wlen % static_cast<int64_t>(f->grain_sectors * kSector) != 0)
        return bad_head(f, "written length is not a whole number of grains");
    const int stored = static_cast<int8_t>(h[VMDK_OFF_LEVEL]);
    if (stored < Z_DEFAULT_COMPRESSION || stored > Z_BEST_COMPRESSION)
        return bad_head(f, "deflate level");
    if (level != stored) VMDK_LOG(LOG2_WARN, "zflag=%d !=old_zflag=%d\n", level, stored);
    f->level = stored;
    f->gd_offset = load_le<uint64_t>(h + VMDK_OFF_GD_OFFSET);
    f->over_head = load_le<uint64_t>(h + VMDK_OFF_OVERHEAD);
    f->next_free = load_le<uint32_t>(h + VMDK_OFF_NEXT_FREE);
    const uint64_t file_sectors = static_cast<uint64_t>(file_size) / kSector;
    // The tables must lie between the header and the first grain; grains between the first
    // grain sector and the end of the file.
    const uint64_t grains = div_up(f->capacity, f->grain_sectors);
    const uint64_t tables = div_up(grains, f->gtes);
    const uint64_t tab_sectors = div_up(tables * 4, kSector) + tables * (uint64_t{f->gtes} / 128);
    if (f->gd_offset < 1 || f->over_head > UINT32_MAX || f->gd_offset > f->over_head ||
        tab_sectors > f->over_head - f->gd_offset)
        return bad_head(f, "grain tables outside the image's head");
    if (f->next_free < f->over_head || f->next_free > file_sectors)
        return bad_head(f, "next free sector outside the grains");
    if (build_geometry(f) != 0) return -1;
    errno = 0;
    const int64_t got =
        os_file_pread(f->file, f->tab, f->tab_bytes, static_cast<int64_t>(f->gd_offset) * kSector);
    if (got != static_cast<int64_t>(f->tab_bytes)) {
        if (got >= 0)
            VMDK_LOG(LOG2_ERR, "Short read, %zu instead of %zu\n", static_cast<size_t>(got),
                     f->tab_bytes);
        ERRP_SET_ERRNO(f->errp, VERR_READ_ERROR, "read grain tables");
        return -1;
    }
    memset(f->ready, 1, f->tables);
    // The directory must name the tables where they are, and every grain lie among the
    // grains written: a later grain would overwrite what an entry points at.
    for (uint64_t t = 0; t < f->tables; t++)
        if (load_le<uint32_t>(f->tab + t * 4) != f->gd_offset + f->gd_sectors + t * f->gt_sectors)
            return bad_head(f, "grain directory");
    // Grains from the written length on are written again; tables of a finish whose header
    // write failed may still name them.
    const auto written = static_cast<uint64_t>(f->wlen / f->grain_bytes);
    for (uint64_t g = 0; g < f->grains; g++) {
        uint8_t *entry = gt_entry(f, g);
        const uint32_t e = load_le<uint32_t>(entry);
        if (g >= written)
            store_le<uint32_t>(entry, 0);
        else if (e != 0 && (e < f->over_head || e >= f->next_free))
            return bad_head(f, "grain table entry outside the grains");
    }
    return vmdk_init_zlib(f);
}

// Writes len bytes of buf at sector. 0, or -1 with the error set.
int safe_write(vmdk_file *f, const void *buf, size_t len, uint64_t sector) {
    errno = 0;
    const int64_t n = os_file_pwrit(f->file, buf, len, static_cast<int64_t>(sector) * kSector);
    if (n == static_cast<int64_t>(len)) return 0;
    if (n >= 0) {
        // The file layer stops short where a write failed after some bytes, and errno says
        // why (the file size limit, a full disk); only a short count without one is guessed.
        if (errno == 0) VMDK_LOG(LOG2_ERR, "Short write. Disk full?\n");
        ERRP_SET_ERRNO(f->errp, VERR_DISK_FULL, "short write");
    } else {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "write");
    }
    return -1;
}

// The directory, and every table in use, where they lie (a new image's unused tables are the
// file's holes, which read as empty tables); the last one always, so that the file reaches the
// first grain's place however few grains it holds. 0, or -1 with the error set.
int write_tables(vmdk_file *f) {
    gt_entry(f, f->grains - 1);
    const uint64_t dir = f->gd_sectors * kSector;
    if (safe_write(f, f->tab, dir, f->gd_offset) != 0) return -1;
    for (uint64_t t = 0; t < f->tables;) {
        if (!f->ready[t]) {
            ++t;
            continue;
        }
        uint64_t end = t;
        while (end < f->tables && f->ready[end]) ++end;
        const uint64_t first = f->gd_sectors + t * f->gt_sectors;
        if (safe_write(f, f->tab + first * kSector, (end - t) * f->gt_sectors * kSector,
                       f->gd_offset + first) != 0)
            return -1;
        t = end;
    }
    return 0;
}

// Zeros the current grain around its written range, which then covers the grain.
int fill_grain(vmdk_file *f) {
    const int64_t len = grain_len(f, f->cur);
    if (load_le<uint32_t>(gt_entry(f, static_cast<uint64_t>(f->cur))) != 0) {
        VMDK_LOG(LOG2_ERR, "Unimplemented read-modify-write.\n");
        ERRP_SET(f->errp, VERR_NOT_SUPPORTED, "grain %lld is already written",
                 static_cast<ll>(f->cur));
        return -1;
    }
    memset(f->grain, 0, static_cast<size_t>(f->g_start));
    memset(f->grain + f->g_end, 0, static_cast<size_t>(len - f->g_end));
    f->g_start = 0;
    f->g_end = len;
    return 0;
}

bool all_zero(const uint8_t *p, size_t len) {
    uint64_t acc = 0;
    for (size_t i = 0; i < len; i += 8) acc |= load_ne<uint64_t>(p + i);
    return acc == 0;
}

// Compresses the current grain and appends it with its marker; an all-zero grain takes no
// space. The table entry is set once the grain is on disk, so a failed write can be repeated.
int flush_grain(vmdk_file *f) {
    if (f->cur < 0 || f->g_end == f->g_start) return 0;
    if (fill_grain(f) != 0) return -1;
    const auto len = static_cast<size_t>(f->g_end);  // whole sectors
    if (all_zero(f->grain, len)) {
        f->cur = -1;
        return 0;
    }
    if (deflateReset(&f->zs) != Z_OK) {
        VMDK_LOG(LOG2_ERR, "DeflateReset failed\n");
        ERRP_SET(f->errp, VERR_INTERNAL_ERROR, "deflateReset");
        return -1;
    }
    f->zs.next_in = f->grain;
    f->zs.avail_in = static_cast<uInt>(len);
    f->zs.next_out = f->out + kMarkerSize;
    f->zs.avail_out = static_cast<uInt>(f->out_cap - kMarkerSize);
    if (deflate(&f->zs, Z_FINISH) != Z_STREAM_END) {
        VMDK_LOG(LOG2_ERR, "Deflate failed\n");
        ERRP_SET(f->errp, VERR_INTERNAL_ERROR, "deflate");
        return -1;
    }
    const size_t zlen = f->zs.total_out;
    store_le<uint64_t>(f->out, static_cast<uint64_t>(f->cur) * f->grain_sectors);
    store_le<uint32_t>(f->out + 8, static_cast<uint32_t>(zlen));
    const size_t used = kMarkerSize + zlen;
    const size_t padded = (used + kSector - 1) & ~size_t{kSector - 1};
    memset(f->out + used, 0, padded - used);
    const uint64_t sectors = padded / kSector;
    if (f->next_free + sectors > UINT32_MAX) {
        ERRP_SET(f->errp, VERR_FILE_TOO_BIG, "grain sectors pass what a table entry holds");
        return -1;
    }
    if (safe_write(f, f->out, padded, f->next_free) != 0) return -1;
    store_le<uint32_t>(gt_entry(f, static_cast<uint64_t>(f->cur)),
                       static_cast<uint32_t>(f->next_free));
    f->next_free += sectors;
    f->cur = -1;
    return 0;
}

int write_descriptor(vmdk_file *f) {
    uint32_t cid;
    do {
        cid = pl_random_u32();
    } while (cid >= 0xFFFFFFFE);
    const uint64_t cap = f->capacity;
    const unsigned cylinders =
        cap > 1052819775 ? 65535u
                         : static_cast<unsigned>(std::min<uint64_t>(65535, div_up(cap, 16065)));
    const size_t bytes = kDescSectors * kSector;
    auto *text = reinterpret_cast<char *>(f->out);
    memset(text, 0, bytes);
    const int n = str_sprintf_s(text, bytes, kDescriptor, cid, static_cast<ull>(cap),
                                path_get_name(f->path), pl_random_u32(), pl_random_u32(),
                                pl_random_u32(), cid, cylinders, "2147483647");
    if (n < 0 || static_cast<size_t>(n) >= bytes) {
        ERRP_SET(f->errp, VERR_BUFFER_OVERFLOW, "descriptor");
        return -1;
    }
    // Written without its terminating NUL; the rest of its sectors stays zero.
    return safe_write(f, text, bytes, kDescOffset);
}

int write_head(vmdk_file *f) {
    uint8_t *h = f->head;
    const bool done = f->wlen == f->fsize;
    memcpy(h + VMDK_OFF_MAGIC, done ? "KDMV" : "kdmv", 4);
    const int64_t whole = done ? 0 : f->wlen - f->wlen % f->grain_bytes;
    store_le<int64_t>(h + VMDK_OFF_WRITTEN, whole);
    store_le<uint32_t>(h + VMDK_OFF_NEXT_FREE, done ? 0 : static_cast<uint32_t>(f->next_free));
    h[VMDK_OFF_LEVEL] = done ? 0 : static_cast<uint8_t>(static_cast<int8_t>(f->level));
    memcpy(f->out, h, VMDK_HEAD_SIZE);
    if (safe_write(f, f->out, VMDK_HEAD_SIZE, 0) != 0) return -1;
    f->complete = done;
    f->head_ok = 1;
    return 0;
}

}  // namespace

vmdk_file *vmdk_open(const char *name, uint32_t flags, pl_error *errp) {
    char path[8192];
    if (name == nullptr || url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no path");
        return nullptr;
    }
    // The image's size is fixed before its first byte.
    char given[64];
    url_get_query_str(name, "fsize", "", given, sizeof(given));
    const uint64_t fsize = url_get_query_size(name, "fsize", 0);
    if (given[0] == '\0' || (fsize == 0 && std::strcmp(given, "0") != 0) || fsize > INT64_MAX) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER,
                 "fsize=%s: a VMDK image is written towards a size known before its first byte",
                 given);
        return nullptr;
    }
    const int32_t sector_size = url_get_query_int(name, "sector_size", 512);
    if (sector_size != 512)
        VMDK_LOG(LOG2_WARN, "sector_size=%d vmdk Only supports 512\n", sector_size);
    // "abc" read as 0 would store the grains uncompressed where a level was asked for.
    int64_t level = 0;
    if (url_get_query_ll_exact(name, "pack_level", 0, &level) != 0 ||
        level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
        char value[64];
        url_get_query_str(name, "pack_level", "", value, sizeof(value));
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "pack_level=%s is not a deflate level", value);
        return nullptr;
    }
    auto *f = static_cast<vmdk_file *>(os_malloc0(sizeof(vmdk_file)));
    if (f == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    f->errp = errp;
    f->fsize = static_cast<int64_t>(fsize);
    f->capacity = div_up(fsize, kSector);
    f->level = static_cast<int>(level);
    f->cur = -1;
    // A size of 0 (the copy names 0 for a stream, or for an empty input) makes no file:
    // the first byte, or the end of the copy, says why (vmdk_pwrite, vmdk_check_complete).
    // Nothing is left behind, and an image of that name stays as it is.
    if (fsize == 0) return f;
    uint32_t oflags = flags & kOpenBits;
    if (oflags & (OS_FILE_O_WRONLY | OS_FILE_O_RDWR))
        oflags = (oflags & ~uint32_t{OS_FILE_O_WRONLY}) | OS_FILE_O_RDWR;
    // Emptied only once this writer holds the image: another writer's image stays whole.
    const bool trunc = (oflags & OS_FILE_O_TRUNC) != 0;
    errno = 0;
    f->file = os_file_open(path, oflags & ~uint32_t{OS_FILE_O_TRUNC});
    if (f->file == nullptr) {
        ERRP_SET_ERRNO(f->errp, VERR_OPEN_FAILED, "open");
        release(f);
        return nullptr;
    }
    if (os_file_lock_writer(f->file, path, errp) != 0) {
        release(f);
        return nullptr;
    }
    errno = 0;
    if (trunc && os_file_ftruncate(f->file, 0) == 0) {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "truncate");
        release(f);
        return nullptr;
    }
    const int64_t size = os_file_size(f->file);
    f->path = os_strdup(os_file_get_path(f->file));
    int rc;
    if (f->path == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        rc = -1;
    } else if (size < 0) {
        ERRP_SET_ERRNO(f->errp, VERR_READ_ERROR, "file size");
        rc = -1;
    } else if (size == 0) {
        rc = init_new(f);
    } else if (size < static_cast<int64_t>(VMDK_HEAD_SIZE)) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data.");
        rc = -1;
    } else {
        rc = vmdk_init_old_head(f, size, f->level);
    }
    if (rc != 0) {
        release(f);
        return nullptr;
    }
    return f;
}

int vmdk_finish(vmdk_file *f) {
    if (f->complete || f->file == nullptr) return 0;
    int rc = 0;
    // A grain cut short by the stop is dropped: a resumed writer writes it again.
    if ((f->wlen == f->fsize || f->wlen % f->grain_bytes == 0) && flush_grain(f) != 0) {
        // So is a grain that cannot be written now; the image stays resumable before it.
        rc = -1;
        f->wlen = f->cur * f->grain_bytes;
        f->cur = -1;
    }
    if (f->wlen == f->fsize) {
        memset(f->out, 0, kSector);
        if (safe_write(f, f->out, kSector, f->next_free) != 0) return -1;
        f->next_free++;
    }
    if (write_tables(f) != 0) return -1;
    if (f->is_new && write_descriptor(f) != 0) return -1;
    if (write_head(f) != 0) return -1;
    // A disk is whole sectors: the bytes past the input's end are zeros. Said where a run shows
    // it, as the image reads back longer than the input.
    const int64_t pad = static_cast<int64_t>(f->capacity) * kSector - f->fsize;
    if (f->complete && pad != 0)
        VMDK_LOG(LOG2_ERR,
                 "input=%lld bytes, image=%lld bytes: the last sector is padded with %lld zero "
                 "bytes\n",
                 static_cast<ll>(f->fsize), static_cast<ll>(f->fsize + pad), static_cast<ll>(pad));
    return rc;
}

int vmdk_check_complete(vmdk_file *f) {
    if (f->file == nullptr) {
        ERRP_SET(
            f->errp, VERR_INVALID_PARAMETER,
            "a copy of no bytes (an empty input, count=0) makes no VMDK image, which no reader "
            "would take: "
            "nothing is written");
        return -1;
    }
    if (f->complete || f->wlen == f->fsize) return 0;
    const int64_t kept = f->wlen - f->wlen % f->grain_bytes;
    ERRP_SET(f->errp, VERR_GENERAL_FAILURE,
             "fsize=%lld written=%lld: the image lacks %lld bytes; it is left incomplete, "
             "resumable (conv=resume) from %lld",
             static_cast<ll>(f->fsize), static_cast<ll>(f->wlen),
             static_cast<ll>(f->fsize - f->wlen), static_cast<ll>(kept));
    f->told = 1;
    return -1;
}

int vmdk_sync(vmdk_file *f) {
    if (f->file == nullptr) return 0;
    f->sync = 1;
    errno = 0;
    if (os_file_fsync(f->file) == 1) return 0;
    ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "sync");
    return -1;
}

int vmdk_close(vmdk_file *f) {
    if (f == nullptr) return 0;
    const bool writing = !f->complete && f->file != nullptr;
    int rc = vmdk_finish(f);
    errno = 0;
    if (rc == 0 && writing && f->sync && os_file_fsync(f->file) != 1) {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "sync");
        rc = -1;
    }
    const int closed = f->file != nullptr ? os_file_close(f->file) : 1;
    f->file = nullptr;
    if (closed == 0 && rc == 0 && writing) {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "close");
        rc = -1;
    }
    // A copy that did not finish (a stop, a failed write, the file size limit) leaves an
    // image that no reader takes until it is completed: said at the level a run shows, as
    // nothing else in the run says what became of it.
    if (writing && !f->complete && !f->told) {
        if (f->head_ok)
            VMDK_LOG(LOG2_ERR,
                     "[%s] fsize=%lld: the copy did not finish; the image is left unfinished, "
                     "holding the first %lld bytes, and no reader takes it until a copy with "
                     "conv=resume completes it\n",
                     f->path, static_cast<ll>(f->fsize),
                     static_cast<ll>(f->wlen - f->wlen % f->grain_bytes));
        else
            VMDK_LOG(LOG2_ERR,
                     "[%s] written=%lld of fsize=%lld: the copy did not finish, and the image "
                     "could not be closed: no reader takes it, and conv=resume may not complete "
                     "it\n",
                     f->path, static_cast<ll>(f->wlen), static_cast<ll>(f->fsize));
    }
    release(f);
    return rc;
}

namespace {

// vmdk_pwrite, of in's bytes or, with in null, of zeros.
int64_t put(vmdk_file *f, const uint8_t *in, size_t len, int64_t offset) {
    if (f->complete) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, nullptr);
        return -1;
    }
    if (offset < f->wlen) {
        VMDK_LOG(LOG2_ERR, "pos=%ld < w_offset=%ld\n", static_cast<long>(offset),
                 static_cast<long>(f->wlen));
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (f->file == nullptr && len > 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER,
                 "a VMDK image is written towards a size known before its first byte: give "
                 "fsize= for an input of unknown size");
        return -1;
    }
    if (offset > f->fsize) {
        VMDK_LOG(LOG2_ERR, "pos=%ld > fsize=%ld\n", static_cast<long>(offset),
                 static_cast<long>(f->fsize));
        ERRP_SET(f->errp, VERR_DISK_FULL,
                 "offset %lld lies past the image's declared size (fsize=%lld)",
                 static_cast<ll>(offset), static_cast<ll>(f->fsize));
        return 0;
    }
    const size_t asked = len;
    len = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(f->fsize - offset)));
    // Full at its declared size: the write says so as one that found the disk full, which ends
    // the copy; the image keeps what it took and closes complete.
    if (len < asked)
        ERRP_SET(f->errp, VERR_DISK_FULL,
                 "the image is full at its declared size (fsize=%lld): %zu bytes past it are not "
                 "taken",
                 static_cast<ll>(f->fsize), asked - len);
    if (len == 0) return 0;
    size_t done = 0;
    while (done < len) {
        const int64_t pos = offset + static_cast<int64_t>(done);
        const int64_t g = pos / f->grain_bytes;
        const int64_t in_grain = pos - g * f->grain_bytes;
        // Whole grains of zeros stay absent: a run of them (a hole of a sparse input) costs no
        // more than one.
        const auto whole =
            static_cast<int64_t>((len - done) / static_cast<uint64_t>(f->grain_bytes));
        if (in == nullptr && in_grain == 0 && g != f->cur && whole > 0) {
            if (flush_grain(f) != 0) return -1;
            f->cur = -1;
            done += static_cast<size_t>(whole * f->grain_bytes);
            continue;
        }
        if (g != f->cur) {
            if (flush_grain(f) != 0) return -1;
            f->cur = g;
            f->g_start = f->g_end = in_grain;
        } else if (in_grain != f->g_end && fill_grain(f) != 0) {
            return -1;
        }
        const size_t piece = static_cast<size_t>(
            std::min<uint64_t>(len - done, static_cast<uint64_t>(f->grain_bytes - in_grain)));
        // A whole grain of zeros (a hole of a sparse input) is left absent without a copy.
        if (in_grain == 0 && f->g_end == 0 && piece == static_cast<size_t>(grain_len(f, g)) &&
            (in == nullptr || all_zero(in + done, piece))) {
            f->cur = -1;
            done += piece;
            continue;
        }
        if (in != nullptr)
            memcpy(f->grain + in_grain, in + done, piece);
        else
            memset(f->grain + in_grain, 0, piece);
        f->g_end = std::max(f->g_end, in_grain + static_cast<int64_t>(piece));
        done += piece;
    }
    f->wlen = offset + static_cast<int64_t>(len);
    return static_cast<int64_t>(len);
}

}  // namespace

int64_t vmdk_pwrite(vmdk_file *f, const void *buf, size_t len, int64_t offset) {
    return put(f, static_cast<const uint8_t *>(buf), len, offset);
}

int64_t vmdk_pwrite_zeros(vmdk_file *f, int64_t len, int64_t offset) {
    if (len < 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "len=%lld", static_cast<ll>(len));
        return -1;
    }
    return put(f, nullptr, static_cast<size_t>(len), offset);
}

int vmdk_is_complete(const vmdk_file *f) {
    return f->complete;
}

int64_t vmdk_size(const vmdk_file *f) {
    return f->complete ? f->fsize : f->wlen;
}

int32_t vmdk_dev_type(const vmdk_file *f) {
    return f->complete ? 5 : 2;
}
