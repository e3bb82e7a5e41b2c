// VDI images: header checks at open, the lazily loaded block map, reads, block-allocating
// writes and the map write-back at close.
#include "libvdi/libvdi.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"

#define VDI_LOG(level, ...) PL_LOG((level), "vdi", __VA_ARGS__)

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr int64_t kPageBytes = 4096;
constexpr uint32_t kPageEntries = kPageBytes / 4;
constexpr uint32_t kMinBlockSize = 512;

}  // namespace

struct vdi_file {
    uint8_t head[VDI_HEAD_SIZE];  // kept whole and written back whole
    os_file *file;
    pl_error *errp;  // the caller's
    int64_t pos;     // position on the disk
    uint32_t *map;   // host order; valid where the page's loaded bit is set
    uint8_t *loaded;
    uint8_t *dirty;
    uint8_t writable;
    uint8_t head_dirty;
    uint32_t off_blocks;
    uint32_t off_data;
    uint32_t block_size;
    uint32_t block_shift;
    uint32_t blocks;
    uint32_t allocated;
    int64_t disk_size;
    int64_t file_end;  // where the next allocated block must not start below
};

namespace {

bool bit(const uint8_t *map, uint32_t i) {
    return (map[i >> 3] >> (i & 7)) & 1;
}
void set_bit(uint8_t *map, uint32_t i) {
    map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7)));
}

uint32_t page_count(const vdi_file *f) {
    return (f->blocks + kPageEntries - 1) / kPageEntries;
}

// Bytes of the map page (the last one may be short).
size_t page_len(const vdi_file *f, uint32_t page) {
    const uint64_t first = uint64_t{page} * kPageEntries;
    return static_cast<size_t>(std::min<uint64_t>(kPageEntries, f->blocks - first) * 4);
}

int64_t page_offset(const vdi_file *f, uint32_t page) {
    return int64_t{f->off_blocks} + int64_t{page} * kPageBytes;
}

// Loads the map page holding block's entry. 0, or -1 with the error set.
int load_page(vdi_file *f, uint32_t block) {
    const uint32_t page = block / kPageEntries;
    if (bit(f->loaded, page)) return 0;
    uint32_t *entries = f->map + uint64_t{page} * kPageEntries;
    const size_t len = page_len(f, page);
    errno = 0;
    const int64_t n = os_file_pread(f->file, entries, len, page_offset(f, page));
    if (n < 0) {
        ERRP_SET_ERRNO(f->errp, VERR_READ_ERROR, "read block map");
        return -1;
    }
    // The file lost the end of its map: the image is damaged, a read again finds the same.
    if (static_cast<size_t>(n) != len) {
        ERRP_SET(f->errp, VERR_INVALID_FILE_BODY,
                 "VDI block map page %u: %lld of %zu bytes, the file ends before it", page,
                 static_cast<ll>(n), len);
        return -1;
    }
    for (size_t i = 0; i < len / 4; i++) entries[i] = load_le<uint32_t>(&entries[i]);
    set_bit(f->loaded, page);
    return 0;
}

bool has_data(uint32_t entry) {
    return entry != VDI_BLOCK_FREE && entry != VDI_BLOCK_ZERO;
}

int64_t data_offset(const vdi_file *f, uint32_t entry) {
    return int64_t{f->off_data} + (int64_t{entry} << f->block_shift);
}

// The bytes of the piece at the position that stay inside one block and the disk.
size_t piece_len(const vdi_file *f, size_t left) {
    const int64_t in_block = f->pos & (int64_t{f->block_size} - 1);
    const int64_t room = std::min(int64_t{f->block_size} - in_block, f->disk_size - f->pos);
    return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(room), left));
}

// Refuses a header this reader would read wrong or out of bounds (-147), or one of an image
// that is not read: another version, a differencing image (-37). 0, or -1 with the error set.
int refuse_head(vdi_file *f, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int refuse_head(vdi_file *f, int32_t code, const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    VDI_LOG(LOG2_ERR, "%s\n", text);
    ERRP_SET(f->errp, code, "%s", text);
    return -1;
}

// A UUID of the header as text; false when it is all zeros (none).
bool uuid_text(const uint8_t *u, char (&out)[37]) {
    if (std::all_of(u, u + 16, [](uint8_t b) { return b == 0; })) return false;
    std::snprintf(out, sizeof(out),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[3],
                  u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return true;
}

int check_head(vdi_file *f, int64_t file_size) {
    const uint8_t *h = f->head;
    const uint32_t version = load_le<uint32_t>(h + VDI_OFF_VERSION);
    const uint32_t type = load_le<uint32_t>(h + VDI_OFF_TYPE);
    const uint32_t sector = load_le<uint32_t>(h + VDI_OFF_SECTOR_SIZE);
    const uint32_t extra = load_le<uint32_t>(h + VDI_OFF_BLOCK_EXTRA);
    const uint64_t disk = load_le<uint64_t>(h + VDI_OFF_DISK_SIZE);
    f->off_blocks = load_le<uint32_t>(h + VDI_OFF_BLOCKS);
    f->off_data = load_le<uint32_t>(h + VDI_OFF_DATA);
    f->block_size = load_le<uint32_t>(h + VDI_OFF_BLOCK_SIZE);
    f->blocks = load_le<uint32_t>(h + VDI_OFF_BLOCK_COUNT);
    f->allocated = load_le<uint32_t>(h + VDI_OFF_BLOCKS_ALLOCATED);
    // The fields read here are those of version 1.1; another version places them elsewhere.
    if (version != VDI_VERSION_1_1)
        return refuse_head(f, VERR_NOT_SUPPORTED, "VDI header version %u.%u: not supported",
                           version >> 16, version & 0xffff);
    // A differencing image shows zeros where its parent holds data: it names the parent it
    // links to, or has the differencing type.
    char parent[37] = "no UUID given";
    const bool linked =
        uuid_text(h + VDI_OFF_UUID_LINK, parent) || uuid_text(h + VDI_OFF_UUID_PARENT, parent);
    if (linked || type == VDI_TYPE_DIFF)
        return refuse_head(f, VERR_NOT_SUPPORTED,
                           "VDI image holding changes to a parent image (%s), which is not read: "
                           "not supported",
                           parent);
    if (type != VDI_TYPE_DYNAMIC && type != VDI_TYPE_FIXED)
        return refuse_head(f, VERR_INVALID_FILE_HEAD, "image type=%u is not supported", type);
    if (sector != VDI_SECTOR_SIZE)
        return refuse_head(f, VERR_INVALID_FILE_HEAD, "sector size %u is not 512", sector);
    // Extra bytes in front of each block would shift every byte read.
    if (extra != 0)
        return refuse_head(f, VERR_INVALID_FILE_HEAD, "cbBlockExtra=%u is not supported", extra);
    if (f->off_blocks % VDI_SECTOR_SIZE != 0 || f->off_data % VDI_SECTOR_SIZE != 0)
        return refuse_head(f, VERR_INVALID_FILE_HEAD,
                           "offBlocks=%u offData=%u not aligned to the 512-byte sectors",
                           f->off_blocks, f->off_data);
    if (f->block_size < kMinBlockSize || !std::has_single_bit(f->block_size))
        return refuse_head(f, VERR_INVALID_FILE_HEAD,
                           "cbBlock=%u is not a power of two of at least 512", f->block_size);
    f->block_shift = static_cast<uint32_t>(std::countr_zero(f->block_size));
    // Below 2^63 by the product of two 32-bit numbers.
    if ((uint64_t{f->blocks} << f->block_shift) < disk)
        return refuse_head(f, VERR_INVALID_FILE_HEAD, "cBlocks=%u x cbBlock=%u < cbDisk=%llu",
                           f->blocks, f->block_size, static_cast<ull>(disk));
    f->disk_size = static_cast<int64_t>(disk);
    const int64_t map_end = int64_t{f->off_blocks} + int64_t{f->blocks} * 4;
    if (map_end > file_size)
        return refuse_head(f, VERR_INVALID_FILE_HEAD,
                           "block map ends at %lld past the file's %lld bytes",
                           static_cast<ll>(map_end), static_cast<ll>(file_size));
    return 0;
}

void release(vdi_file *f) {
    if (f->file != nullptr) os_file_close(f->file);
    os_free(f->map);
    os_free(f->loaded);
    os_free(f->dirty);
    os_free(f);
}

// Appends a zero block to the file and maps block to it. 0, or -1 with the error set.
int allocate_block(vdi_file *f, uint32_t block) {
    // The next index must stay a data index, and the block goes where the index points; a
    // file that already holds bytes there would have them overwritten.
    const int64_t at = data_offset(f, f->allocated);
    if (f->allocated >= VDI_BLOCK_ZERO || at < f->file_end) {
        ERRP_SET(f->errp, VERR_INVALID_FILE_BODY,
                 "cannot append block %u: cBlocksAllocated=%u, file holds %lld bytes", block,
                 f->allocated, static_cast<ll>(f->file_end));
        return -1;
    }
    errno = 0;
    if (os_file_ftruncate(f->file, at + f->block_size) != 1) {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "append block");
        return -1;
    }
    f->file_end = at + f->block_size;
    f->map[block] = f->allocated++;
    store_le<uint32_t>(f->head + VDI_OFF_BLOCKS_ALLOCATED, f->allocated);
    set_bit(f->dirty, block / kPageEntries);
    f->head_dirty = 1;
    return 0;
}

// Writes the changed map pages and then the header. 0, or -1 with the error set.
int write_back(vdi_file *f) {
    if (!f->head_dirty) return 0;
    uint32_t page_buf[kPageEntries];
    for (uint32_t page = 0; page < page_count(f); page++) {
        if (!bit(f->dirty, page)) continue;
        const size_t len = page_len(f, page);
        const uint32_t *entries = f->map + uint64_t{page} * kPageEntries;
        for (size_t i = 0; i < len / 4; i++) store_le<uint32_t>(&page_buf[i], entries[i]);
        errno = 0;
        if (os_file_pwrit(f->file, page_buf, len, page_offset(f, page)) !=
            static_cast<int64_t>(len)) {
            ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "write block map");
            return -1;
        }
    }
    errno = 0;
    if (os_file_pwrit(f->file, f->head, VDI_HEAD_SIZE, 0) != VDI_HEAD_SIZE) {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "write header");
        return -1;
    }
    f->head_dirty = 0;
    return 0;
}

}  // namespace

vdi_file *vdi_open(const char *path, uint32_t flags, pl_error *errp) {
    auto *f = static_cast<vdi_file *>(os_malloc0(sizeof(vdi_file)));
    if (f == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    f->errp = errp;
    f->writable = (flags & (OS_FILE_O_WRONLY | OS_FILE_O_RDWR)) != 0;
    // Reads of the header and map need read access whatever the caller asked.
    const uint32_t oflags = (flags & ~(OS_FILE_O_ACCESS | OS_FILE_O_TRUNC | OS_FILE_O_APPEND |
                                       OS_FILE_O_CREAT | OS_FILE_O_SPARSE)) |
                            (f->writable ? OS_FILE_O_RDWR : OS_FILE_O_RDONLY);
    f->file = os_file_open(path, oflags);
    if (f->file == nullptr) {
        const int e = errno;
        VDI_LOG(LOG2_ERR | LOG2_F_ERRNO, "Error opening file.\n");
        errno = e;
        ERRP_SET_ERRNO(f->errp, VERR_OPEN_FAILED, "Error opening file.");
        release(f);
        return nullptr;
    }
    const int64_t file_size = os_file_size(f->file);
    errno = 0;
    const int64_t n = os_file_pread(f->file, f->head, VDI_HEAD_SIZE, 0);
    if (n < 0 || file_size < 0) {
        ERRP_SET_ERRNO(f->errp, VERR_READ_ERROR, "read header");
        release(f);
        return nullptr;
    }
    if (n != VDI_HEAD_SIZE || load_le<uint32_t>(f->head + VDI_OFF_SIGNATURE) != VDI_SIGNATURE) {
        VDI_LOG(LOG2_ERR, "Unexpected header size or the magic number has lost its magic.\n");
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD,
                 "Unexpected header size or the magic number has lost its magic.");
        release(f);
        return nullptr;
    }
    if (check_head(f, file_size) != 0) {
        release(f);
        return nullptr;
    }
    f->file_end = file_size;
    const size_t bitmap_bytes = (size_t{f->blocks} + 8191) / 8192;
    struct {
        void **where;
        size_t bytes;
        const char *what;
    } const allocs[] = {
        {reinterpret_cast<void **>(&f->map), size_t{f->blocks} * 4, "Error allocating pageMap."},
        {reinterpret_cast<void **>(&f->loaded), bitmap_bytes, "Error allocating pageBitmap."},
        {reinterpret_cast<void **>(&f->dirty), bitmap_bytes, "Error allocating dirtyBitmap."},
    };
    for (const auto &a : allocs) {
        *a.where = a.bytes == 0 ? nullptr : os_malloc0(a.bytes);
        if (a.bytes != 0 && *a.where == nullptr) {
            VDI_LOG(LOG2_ERR, "%s\n", a.what);
            ERRP_SET(errp, VERR_NO_MEMORY, "%s", a.what);
            release(f);
            return nullptr;
        }
    }
    return f;
}

int vdi_close(vdi_file *f) {
    if (f == nullptr) return 0;
    int rc = write_back(f);
    const int closed = os_file_close(f->file);
    f->file = nullptr;
    if (closed == 0 && f->writable && rc == 0) {
        ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "close");
        rc = -1;
    }
    release(f);
    return rc;
}

int64_t vdi_size(const vdi_file *f) {
    return f->disk_size;
}

int64_t vdi_seek(vdi_file *f, int64_t offset, int whence) {
    int64_t base;
    switch (whence) {
        case 0:
            base = 0;
            break;
        case 1:
            base = f->pos;
            break;
        case 2:
            base = f->disk_size;
            break;
        default:
            return -1;
    }
    int64_t to;
    if (__builtin_add_overflow(base, offset, &to) || to < 0 || to >= f->disk_size) return -1;
    f->pos = to;
    return to;
}

int64_t vdi_block_pos(vdi_file *f) {
    if (f->pos >= f->disk_size) return 0;
    const auto block = static_cast<uint32_t>(f->pos >> f->block_shift);
    if (load_page(f, block) != 0) return -1;
    const uint32_t entry = f->map[block];
    if (!has_data(entry)) return 0;
    return data_offset(f, entry) + (f->pos & (int64_t{f->block_size} - 1));
}

int64_t vdi_read(vdi_file *f, void *buf, size_t len) {
    auto *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len && f->pos < f->disk_size) {
        const size_t piece = piece_len(f, len - done);
        const auto block = static_cast<uint32_t>(f->pos >> f->block_shift);
        if (load_page(f, block) != 0) return -1;
        const uint32_t entry = f->map[block];
        if (!has_data(entry)) {
            memset(out + done, 0, piece);
        } else {
            const int64_t at = data_offset(f, entry) + (f->pos & (int64_t{f->block_size} - 1));
            errno = 0;
            const int64_t n = os_file_pread(f->file, out + done, piece, at);
            if (n < 0) {
                ERRP_SET_ERRNO(f->errp, VERR_READ_ERROR, "read block data");
                return -1;
            }
            // Data the map promises but the file lacks is a damaged image (cut short, or an
            // entry past its end), not zeros.
            if (static_cast<size_t>(n) != piece) {
                ERRP_SET(f->errp, VERR_INVALID_FILE_BODY,
                         "VDI block %u (map entry %u): %lld of %zu bytes at offset %lld, the file "
                         "ends before them",
                         block, entry, static_cast<ll>(n), piece, static_cast<ll>(at));
                return -1;
            }
        }
        done += piece;
        f->pos += static_cast<int64_t>(piece);
    }
    return static_cast<int64_t>(done);
}

int64_t vdi_write(vdi_file *f, const void *buf, size_t len) {
    if (!f->writable) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, nullptr);
        return -1;
    }
    if (len > static_cast<size_t>(f->disk_size - f->pos)) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER,
                 "write of %zu bytes at %lld passes the disk's end", len, static_cast<ll>(f->pos));
        return -1;
    }
    const auto *in = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        const size_t piece = piece_len(f, len - done);
        const auto block = static_cast<uint32_t>(f->pos >> f->block_shift);
        if (load_page(f, block) != 0) return -1;
        if (!has_data(f->map[block]) && allocate_block(f, block) != 0) return -1;
        const int64_t at = data_offset(f, f->map[block]) + (f->pos & (int64_t{f->block_size} - 1));
        errno = 0;
        if (os_file_pwrit(f->file, in + done, piece, at) != static_cast<int64_t>(piece)) {
            ERRP_SET_ERRNO(f->errp, VERR_WRITE_ERROR, "write block data");
            return -1;
        }
        done += piece;
        f->pos += static_cast<int64_t>(piece);
    }
    return static_cast<int64_t>(done);
}
