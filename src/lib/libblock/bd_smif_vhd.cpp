// A VHD's data: a fixed disk's straight from the bytes before its footer, a dynamic one's
// blocks through its allocation table, sectors whose bitmap bit is clear and blocks never
// allocated as zeros.
#include "libblock/bd_smif_vhd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kUnallocated = 0xffffffff;
constexpr uint32_t kMinBlock = 512;
constexpr uint32_t kMaxBlock = 256u << 20;
constexpr uint32_t kFixed = 2;
constexpr int64_t kFooter = 512;

}  // namespace

struct smif_vhd {
    os_file *file = nullptr;  // the caller's
    int64_t media = 0;
    int64_t file_size = 0;  // a fixed disk's: the bytes before its footer
    bool fixed = false;     // the medium is the file's first bytes
    uint32_t block = 0;
    uint32_t bitmap_bytes = 0;  // the sector bitmap before each block's data, whole sectors
    std::vector<uint32_t> table;
    // The bitmap of the block read last, and whether every bit of it is set.
    int64_t bitmap_of = -1;
    bool all_set = false;
    std::vector<uint8_t> bitmap;
};

namespace {

// Reads exactly len bytes at offset: 0, or -1 with err set.
int read_exact(smif_vhd *v, void *buf, size_t len, int64_t offset, pl_error *err) {
    if (offset < 0 || offset > v->file_size || static_cast<uint64_t>(v->file_size - offset) < len) {
        ERRP_SET(err, VERR_INVALID_FILE_BODY, "VHD data at offset %lld past the end of the file",
                 static_cast<long long>(offset));
        return -1;
    }
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        const int64_t n =
            os_file_pread(v->file, p + got, len - got, offset + static_cast<int64_t>(got));
        if (n <= 0) {
            const int eno = n < 0 ? errno : EIO;
            ERRP_SET(err, VERR_READ_ERROR, "VHD read at offset %lld: %s",
                     static_cast<long long>(offset), os_errno_str(eno));
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

// Loads the bitmap of block b (allocated at sector first): 0, or -1 with err set.
int load_bitmap(smif_vhd *v, int64_t b, uint32_t first, pl_error *err) {
    if (v->bitmap_of == b) return 0;
    v->bitmap_of = -1;
    if (read_exact(v, v->bitmap.data(), v->bitmap.size(), int64_t{first} * kSector, err) != 0)
        return -1;
    // One bit a sector, from bit 7 of byte 0; a block of fewer than 8 sectors uses the high
    // bits of byte 0 only.
    const uint32_t sectors = v->block / kSector;
    const auto whole = static_cast<long>(sectors / 8);
    const auto rest = static_cast<uint8_t>(0xff00u >> (sectors % 8));
    v->all_set = std::all_of(v->bitmap.begin(), v->bitmap.begin() + whole,
                             [](uint8_t c) { return c == 0xff; }) &&
                 (rest == 0 || (v->bitmap[static_cast<size_t>(whole)] & rest) == rest);
    v->bitmap_of = b;
    return 0;
}

// Zeros the sectors of buf (at byte in of its block) whose bitmap bit is clear: the first
// sector is bit 7 of byte 0.
void clear_unused(const smif_vhd *v, uint8_t *buf, uint32_t in, size_t len) {
    for (size_t done = 0; done < len;) {
        const uint32_t at = in + static_cast<uint32_t>(done);
        const uint32_t sector = at / kSector;
        const size_t n = std::min<size_t>(len - done, kSector - at % kSector);
        if ((v->bitmap[sector / 8] & (0x80u >> (sector % 8))) == 0) std::memset(buf + done, 0, n);
        done += n;
    }
}

}  // namespace

int smif_vhd_open(os_file *file, const smif_vhd_geometry &g, smif_vhd **out, pl_error *err) {
    *out = nullptr;
    auto v = std::make_unique<smif_vhd>();
    v->file = file;
    v->file_size = os_file_size(file);
    if (v->file_size < 0) {
        const int eno = errno;
        ERRP_SET(err, os_verr_get(eno), "%s", os_errno_str(eno));
        return -1;
    }
    // The disk is as large as the footer's current size says: a disk grown by a resize keeps
    // its original size beside it.
    if (g.current_size > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(err, VERR_INVALID_FILE_HEAD, "VHD footer: current size %llu out of range",
                 static_cast<unsigned long long>(g.current_size));
        return -1;
    }
    v->media = static_cast<int64_t>(g.current_size);
    // A fixed disk's bytes are those before its footer; reads past them fail, not the open:
    // the bytes the file holds still read.
    if (g.disk_type == kFixed) {
        v->fixed = true;
        v->file_size = std::max<int64_t>(v->file_size - kFooter, 0);
        *out = v.release();
        return 0;
    }
    const uint32_t bs = g.block_size;
    if (bs < kMinBlock || bs > kMaxBlock || (bs & (bs - 1)) != 0) {
        ERRP_SET(err, VERR_INVALID_FILE_HEAD,
                 "VHD dynamic header: block size %u is no power of two from 512 bytes to 256 MiB",
                 bs);
        return -1;
    }
    if (static_cast<uint64_t>(g.max_entries) * bs < g.current_size) {
        ERRP_SET(err, VERR_INVALID_FILE_HEAD,
                 "VHD dynamic header: %u blocks of %u bytes do not hold the disk's %llu bytes",
                 g.max_entries, bs, static_cast<unsigned long long>(g.current_size));
        return -1;
    }
    // Only the entries the medium reaches are read; the table must lie inside the file.
    const auto entries = static_cast<size_t>((g.current_size + bs - 1) / bs);
    const uint64_t table_bytes = uint64_t{entries} * 4;
    if (g.table_offset > static_cast<uint64_t>(v->file_size) ||
        table_bytes > static_cast<uint64_t>(v->file_size) - g.table_offset) {
        ERRP_SET(err, VERR_INVALID_FILE_HEAD,
                 "VHD block allocation table at offset %llu (%llu bytes) past the end of the "
                 "file (%lld bytes)",
                 static_cast<unsigned long long>(g.table_offset),
                 static_cast<unsigned long long>(table_bytes),
                 static_cast<long long>(v->file_size));
        return -1;
    }
    v->block = bs;
    // A bit a sector, in whole sectors: at least one, also for blocks of fewer than 4096 bytes.
    const uint32_t bits_bytes = (bs / kSector + 7) / 8;
    v->bitmap_bytes = (bits_bytes + kSector - 1) / kSector * kSector;
    std::vector<uint8_t> raw(static_cast<size_t>(table_bytes));
    if (read_exact(v.get(), raw.data(), raw.size(), static_cast<int64_t>(g.table_offset), err) != 0)
        return -1;
    v->table.resize(entries);
    for (size_t i = 0; i < entries; ++i) v->table[i] = load_be<uint32_t>(raw.data() + 4 * i);
    v->bitmap.resize(v->bitmap_bytes);
    *out = v.release();
    return 0;
}

int64_t smif_vhd_read(smif_vhd *v, void *buf, size_t len, int64_t offset, pl_error *err) {
    if (offset < 0 || offset >= v->media) return 0;
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), v->media - offset));
    auto *p = static_cast<uint8_t *>(buf);
    if (v->fixed) {
        if (static_cast<uint64_t>(v->file_size - std::min(offset, v->file_size)) < len) {
            ERRP_SET(err, VERR_INVALID_FILE_BODY,
                     "VHD fixed disk of %lld bytes (the footer's current size) runs past its "
                     "data: %lld bytes before the footer, read at offset %lld",
                     static_cast<long long>(v->media), static_cast<long long>(v->file_size),
                     static_cast<long long>(offset));
            return -1;
        }
        return read_exact(v, p, len, offset, err) != 0 ? -1 : static_cast<int64_t>(len);
    }
    for (size_t done = 0; done < len;) {
        const int64_t at = offset + static_cast<int64_t>(done);
        const int64_t b = at / v->block;
        const auto in = static_cast<uint32_t>(at % v->block);
        const size_t n = std::min<size_t>(len - done, v->block - in);
        const uint32_t first = v->table[static_cast<size_t>(b)];
        if (first == kUnallocated) {
            std::memset(p + done, 0, n);
        } else {
            const int64_t data = int64_t{first} * kSector + v->bitmap_bytes + in;
            if (load_bitmap(v, b, first, err) != 0 || read_exact(v, p + done, n, data, err) != 0)
                return -1;
            if (!v->all_set) clear_unused(v, p + done, in, n);
        }
        done += n;
    }
    return static_cast<int64_t>(len);
}

void smif_vhd_close(smif_vhd *v) {
    delete v;
}
