// A VHD's data: a fixed disk's straight from the bytes before its footer, a dynamic one's
// blocks through its allocation table, sectors whose bitmap bit is clear and blocks never
// allocated as zeros. A VHDX's data through its block table.
#include "libblock/bd_smif_vhd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <new>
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

// Every block the table places (its bitmap and data) inside the file and apart from the
// other blocks, the footer copy at 0, the dynamic header and the table, as qemu opens a VHD: a
// block size changed in the header makes the blocks overlap, and their bytes would be read as
// two blocks' data. 0, or -1 with err set naming the entry.
int check_blocks(const smif_vhd &v, const smif_vhd_geometry &g, pl_error *err) {
    const uint64_t span = uint64_t{v.bitmap_bytes} + v.block;
    const auto file_size = static_cast<uint64_t>(v.file_size);
    struct placed {
        uint64_t at;
        uint64_t len;
        int64_t entry;  // -1 for a structure
    };
    std::vector<placed> all = {
        {0, kSector, -1},
        {g.header_offset, 1024, -1},
        {g.table_offset, (uint64_t{g.max_entries} * 4 + kSector - 1) / kSector * kSector, -1}};
    for (size_t i = 0; i < v.table.size(); ++i) {
        if (v.table[i] == kUnallocated) continue;
        const uint64_t at = uint64_t{v.table[i]} * kSector;
        if (at > file_size || span > file_size - at) {
            ERRP_SET(err, VERR_INVALID_FILE_BODY,
                     "VHD block allocation table entry %zu (medium offset %llu): block at offset "
                     "%llu (%llu bytes with its bitmap) past the end of the file (%llu bytes)",
                     i, static_cast<unsigned long long>(i) * v.block,
                     static_cast<unsigned long long>(at), static_cast<unsigned long long>(span),
                     static_cast<unsigned long long>(file_size));
            return -1;
        }
        all.push_back({at, span, static_cast<int64_t>(i)});
    }
    std::sort(all.begin(), all.end(), [](const placed &a, const placed &b) { return a.at < b.at; });
    // Each against the one placed before it that reaches furthest.
    const placed *reach = &all[0];
    for (size_t k = 1; k < all.size(); ++k) {
        const placed &a = *reach;
        const placed &b = all[k];
        if (b.at + b.len > a.at + a.len) reach = &b;
        if (b.at >= a.at + a.len || (a.entry < 0 && b.entry < 0)) continue;
        const placed &blk = b.entry >= 0 ? b : a;
        const placed &other = b.entry >= 0 ? a : b;
        const std::string what =
            other.entry >= 0 ? "the block of entry " + std::to_string(other.entry) + " at offset " +
                                   std::to_string(other.at)
            : other.at == g.table_offset ? std::string("the block allocation table")
            : other.at == 0              ? std::string("the footer copy")
                                         : std::string("the dynamic header");
        ERRP_SET(err, VERR_INVALID_FILE_BODY,
                 "VHD block allocation table entry %lld (medium offset %llu): block at offset "
                 "%llu (%llu bytes with its bitmap) overlaps %s",
                 static_cast<long long>(blk.entry),
                 static_cast<unsigned long long>(blk.entry) * v.block,
                 static_cast<unsigned long long>(blk.at), static_cast<unsigned long long>(span),
                 what.c_str());
        return -1;
    }
    return 0;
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
    if (check_blocks(*v, g, err) != 0) return -1;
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

// ---- VHDX -------------------------------------------------------------------------------------

namespace {

// Block table entries read at once: the part of the table a read walks.
constexpr size_t kVhdxPage = 4096;
// Payload block states: never written, left undefined, zeroed, unmapped (and its number in
// an early draft of the format) read as zeros; a whole block lies in the file.
constexpr uint64_t kVhdxFull = 6;
constexpr bool vhdx_zeros(uint64_t state) {
    return state <= 3 || state == 5;
}

}  // namespace

struct smif_vhdx {
    smif_read_fn read = nullptr;
    void *ctx = nullptr;
    smif_vhdx_geometry g{};
    std::vector<uint8_t> page;  // entries from page_first on
    uint64_t page_first = 0;
    size_t page_entries = 0;
};

namespace {

// Reads exactly len bytes at offset of the file: 0, or -1 with err set.
int vhdx_read_exact(const smif_vhdx *v, void *buf, size_t len, uint64_t offset, pl_error *err) {
    auto *p = static_cast<uint8_t *>(buf);
    for (size_t got = 0; got < len;) {
        const int64_t at = static_cast<int64_t>(offset + got);
        const int64_t n = v->read(v->ctx, p + got, len - got, at);
        if (n <= 0) {
            const int eno = n < 0 ? errno : EIO;
            ERRP_SET(err, n < 0 ? VERR_READ_ERROR : VERR_INVALID_FILE_BODY,
                     "VHDX read of %zu bytes at offset %lld: %s", len - got,
                     static_cast<long long>(at),
                     n < 0 ? os_errno_str(eno) : "the file ends before them");
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

// The block table entry of payload block b. 0, or -1 with err set.
int vhdx_entry(smif_vhdx *v, uint64_t b, uint64_t *entry, pl_error *err) {
    const uint64_t index = b + b / v->g.chunk;
    if (index < v->page_first || index >= v->page_first + v->page_entries) {
        const uint64_t blocks = v->g.media / v->g.block_size + (v->g.media % v->g.block_size != 0);
        const uint64_t entries = blocks + (blocks > 0 ? (blocks - 1) / v->g.chunk : 0);
        v->page_entries = static_cast<size_t>(std::min<uint64_t>(kVhdxPage, entries - index));
        v->page_first = index;
        if (vhdx_read_exact(v, v->page.data(), v->page_entries * 8, v->g.bat_offset + index * 8,
                            err) != 0) {
            v->page_entries = 0;
            return -1;
        }
    }
    *entry = load_le<uint64_t>(v->page.data() + (index - v->page_first) * 8);
    return 0;
}

}  // namespace

int smif_vhdx_open(smif_read_fn read, void *ctx, const smif_vhdx_geometry &g, smif_vhdx **out,
                   pl_error *err) {
    *out = nullptr;
    std::unique_ptr<smif_vhdx> v(new (std::nothrow) smif_vhdx);
    if (!v) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    v->page.resize(kVhdxPage * 8);
    v->read = read;
    v->ctx = ctx;
    v->g = g;
    *out = v.release();
    return 0;
}

int64_t smif_vhdx_read(smif_vhdx *v, void *buf, size_t len, int64_t offset, pl_error *err) {
    const auto media = static_cast<int64_t>(v->g.media);
    if (offset < 0 || offset >= media) return 0;
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), media - offset));
    auto *p = static_cast<uint8_t *>(buf);
    const uint64_t block = v->g.block_size;
    for (size_t done = 0; done < len;) {
        const auto at = static_cast<uint64_t>(offset) + done;
        const uint64_t b = at / block;
        const uint64_t in = at % block;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, block - in));
        uint64_t e = 0;
        if (vhdx_entry(v, b, &e, err) != 0) return -1;
        const uint64_t state = e & 7;
        const uint64_t host = (e & ~uint64_t{0xfffff}) + in;
        if (vhdx_zeros(state)) {
            std::memset(p + done, 0, n);
        } else if (state != kVhdxFull) {
            ERRP_SET(err, VERR_INVALID_FILE_BODY,
                     "VHDX block table entry %llu (medium offset %llu): block state %llu, whose "
                     "data are not read",
                     static_cast<unsigned long long>(b + b / v->g.chunk),
                     static_cast<unsigned long long>(b * block),
                     static_cast<unsigned long long>(state));
            return -1;
        } else if (vhdx_read_exact(v, p + done, n, host, err) != 0) {
            return -1;
        }
        done += n;
    }
    return static_cast<int64_t>(len);
}

void smif_vhdx_close(smif_vhdx *v) {
    delete v;
}
