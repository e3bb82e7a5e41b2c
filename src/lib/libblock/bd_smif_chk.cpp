// Checks of qcow, VHD and VHDX structures before the libyal libraries read them, and the
// recognition of a sparse VMDK extent that holds its own descriptor.
#include "libblock/bd_smif_chk.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_escape.h"

namespace {

using ull = unsigned long long;

// ---- Reading ----------------------------------------------------------------------------------

struct image {
    smif_read_fn read;
    void *ctx;
    int64_t size;
    pl_error *err;
};

// Reads exactly len bytes at offset: 1; 0 when the file ends before them; -1 with the error
// set when the read fails.
int read_at(const image &im, void *buf, size_t len, int64_t offset) {
    if (offset < 0 || offset > im.size || static_cast<uint64_t>(im.size - offset) < len) return 0;
    const int64_t n = im.read(im.ctx, buf, len, offset);
    if (n < 0) {
        ERRP_SET(im.err, VERR_READ_ERROR, "reading %zu bytes at offset %lld failed", len,
                 static_cast<long long>(offset));
        return -1;
    }
    return n == static_cast<int64_t>(len) ? 1 : 0;
}

bool has_magic(const uint8_t *p, const char *magic) {
    return std::memcmp(p, magic, std::strlen(magic)) == 0;
}

// ---- qcow -------------------------------------------------------------------------------------

// The largest L1 table and snapshot count that qemu opens; beyond them an image is hostile.
constexpr uint64_t kQcowMaxL1Bytes = 32 << 20;
constexpr uint32_t kQcowMaxSnapshots = 65536;
constexpr size_t kQcowMaxBackingName = 1023;

// Incompatible feature bits of version 3 that change how data is found; the two below them
// (dirty, corrupt) only concern writers.
struct qcow_feature {
    uint64_t bit;
    const char *what;
};
constexpr qcow_feature kQcowFeatures[] = {
    {uint64_t{1} << 2, "an external data file"},
    {uint64_t{1} << 3, "a compression type other than zlib"},
    {uint64_t{1} << 4, "extended L2 entries"},
};
constexpr uint64_t kQcowWriterBits = 0x3;

int qcow_refuse(const image &im, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int qcow_refuse(const image &im, int32_t code, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    ERRP_SET(im.err, code, "qcow image %s", text);
    return -1;
}

// What a backing file is called, for the refusal: at most its first 1023 bytes.
std::string qcow_backing_name(const image &im, uint64_t offset, uint32_t size) {
    std::string name(std::min<size_t>(size, kQcowMaxBackingName), '\0');
    if (offset > INT64_MAX ||
        read_at(im, name.data(), name.size(), static_cast<int64_t>(offset)) != 1)
        return "its name past the end of the file";
    std::string shown(4 * name.size() + 1, '\0');
    return smif_printable_name(name, shown.data(), shown.size());
}

int check_qcow(const image &im, const uint8_t *h, size_t got) {
    const uint32_t version = load_be<uint32_t>(h + 4);
    if (version < 1 || version > 3)
        return qcow_refuse(im, VERR_NOT_SUPPORTED, "version %u: not supported", version);
    const size_t need = version == 1 ? 48 : version == 2 ? 72 : 104;
    if (got < need)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header cut short: %zu of %zu bytes", got,
                           need);
    const uint64_t backing = load_be<uint64_t>(h + 8);
    const uint32_t backing_size = load_be<uint32_t>(h + 16);
    const uint64_t media = load_be<uint64_t>(h + 24);
    uint32_t cluster_bits = 0;
    uint32_t crypt = 0;
    uint64_t l1_bytes = 0;
    if (version == 1) {
        cluster_bits = h[32];
        const uint32_t l2_bits = h[33];
        crypt = load_be<uint32_t>(h + 36);
        if (cluster_bits < 9 || cluster_bits > 16 || l2_bits < 6 || l2_bits > 16)
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD,
                               "header: cluster_bits=%u l2_bits=%u out of range", cluster_bits,
                               l2_bits);
        // The library sizes its L1 table from the medium: one entry per L2 table's reach.
        const uint32_t shift = cluster_bits + l2_bits;
        l1_bytes = ((media >> shift) + ((media & ((uint64_t{1} << shift) - 1)) != 0)) * 8;
    } else {
        cluster_bits = load_be<uint32_t>(h + 20);
        crypt = load_be<uint32_t>(h + 32);
        const uint32_t l1_size = load_be<uint32_t>(h + 36);
        const uint32_t snapshots = load_be<uint32_t>(h + 60);
        if (cluster_bits < 9 || cluster_bits > 21)
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: cluster_bits=%u out of range",
                               cluster_bits);
        l1_bytes = uint64_t{l1_size} * 8;
        // One L1 entry reaches an L2 table of cluster/8 entries, each one cluster.
        const uint32_t shift = 2 * cluster_bits - 3;
        const uint64_t l1_need = (media >> shift) + ((media & ((uint64_t{1} << shift) - 1)) != 0);
        if (l1_size < l1_need)
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD,
                               "header: L1 table of %u entries for %llu bytes, %llu needed",
                               l1_size, static_cast<ull>(media), static_cast<ull>(l1_need));
        if (snapshots > kQcowMaxSnapshots)
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: %u snapshots", snapshots);
    }
    if (l1_bytes > kQcowMaxL1Bytes)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: L1 table of %llu bytes",
                           static_cast<ull>(l1_bytes));
    if (version == 3) {
        const uint64_t incompatible = load_be<uint64_t>(h + 72);
        const uint32_t header_len = load_be<uint32_t>(h + 100);
        if (header_len < 104 || header_len > (uint32_t{1} << cluster_bits))
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: length %u out of range",
                               header_len);
        uint64_t left = incompatible & ~kQcowWriterBits;
        if (left != 0) {
            std::string uses;
            for (const qcow_feature &f : kQcowFeatures) {
                if ((left & f.bit) == 0) continue;
                uses += uses.empty() ? "" : ", ";
                uses += f.what;
                // Compression type 1 is zstd, the only other type qemu writes.
                if (f.bit == (uint64_t{1} << 3) && header_len > 104 && got > 104 && h[104] == 1)
                    uses += " (zstd)";
                left &= ~f.bit;
            }
            if (left != 0) {
                char bits[64];
                std::snprintf(bits, sizeof(bits), "%sunknown incompatible features 0x%llx",
                              uses.empty() ? "" : ", ", static_cast<ull>(left));
                uses += bits;
            }
            return qcow_refuse(im, VERR_NOT_SUPPORTED, "uses %s: not supported", uses.c_str());
        }
    }
    if (crypt != 0)
        return qcow_refuse(im, VERR_NOT_SUPPORTED, "encrypted (method %u): not supported", crypt);
    if (backing != 0)
        return qcow_refuse(im, VERR_NOT_SUPPORTED,
                           "with a backing file (%s), which is not read: not supported",
                           qcow_backing_name(im, backing, backing_size).c_str());
    return 0;
}

// ---- VHD --------------------------------------------------------------------------------------

constexpr size_t kVhdFooter = 512;
constexpr size_t kVhdDynHeader = 1024;
constexpr uint32_t kVhdFixed = 2;

// The one's complement of the byte sum, the checksum field (4 bytes at at) counted as zero.
uint32_t vhd_checksum(const uint8_t *p, size_t len, size_t at) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        if (i < at || i >= at + 4) sum += p[i];
    return ~sum;
}

int vhd_refuse(const image &im, const char *what, int64_t offset, uint32_t stored,
               uint32_t computed) {
    ERRP_SET(im.err, VERR_INVALID_FILE_HEAD,
             "VHD %s at offset %lld: checksum mismatch (stored 0x%08x, computed 0x%08x)", what,
             static_cast<long long>(offset), stored, computed);
    return -1;
}

// Both copies of the footer where they are present (qemu-img reads the one at 0, libvhdi
// takes fields from the one at the end), then the dynamic header the footer points at.
int check_vhd(const image &im, const uint8_t *head, bool head_copy, const uint8_t *tail,
              smif_vhd_geometry *g) {
    const int64_t tail_at = im.size - static_cast<int64_t>(kVhdFooter);
    const uint8_t *footer = head_copy ? head : tail;
    if (head_copy) {
        const uint32_t stored = load_be<uint32_t>(head + 64);
        const uint32_t sum = vhd_checksum(head, kVhdFooter, 64);
        if (stored != sum) return vhd_refuse(im, "footer copy", 0, stored, sum);
    }
    if (tail && has_magic(tail, "conectix")) {
        const uint32_t stored = load_be<uint32_t>(tail + 64);
        const uint32_t sum = vhd_checksum(tail, kVhdFooter, 64);
        if (stored != sum) return vhd_refuse(im, "footer", tail_at, stored, sum);
    }
    g->disk_type = load_be<uint32_t>(footer + 60);
    if (g->disk_type == kVhdFixed) return 0;
    const uint64_t dyn_at = load_be<uint64_t>(footer + 16);
    uint8_t dyn[kVhdDynHeader];
    const int r =
        dyn_at > INT64_MAX ? 0 : read_at(im, dyn, sizeof(dyn), static_cast<int64_t>(dyn_at));
    if (r < 0) return -1;
    if (r == 0 || !has_magic(dyn, "cxsparse")) {
        ERRP_SET(im.err, VERR_INVALID_FILE_HEAD, "VHD dynamic header at offset %llu: not found",
                 static_cast<ull>(dyn_at));
        return -1;
    }
    const uint32_t stored = load_be<uint32_t>(dyn + 36);
    const uint32_t sum = vhd_checksum(dyn, sizeof(dyn), 36);
    if (stored != sum)
        return vhd_refuse(im, "dynamic header", static_cast<int64_t>(dyn_at), stored, sum);
    g->table_offset = load_be<uint64_t>(dyn + 16);
    g->max_entries = load_be<uint32_t>(dyn + 28);
    g->block_size = load_be<uint32_t>(dyn + 32);
    return 0;
}

// ---- VHDX -------------------------------------------------------------------------------------

constexpr int64_t kVhdxHeaders[] = {64 << 10, 128 << 10};
constexpr size_t kVhdxHeaderSize = 4 << 10;
constexpr int64_t kVhdxRegions[] = {192 << 10, 256 << 10};
constexpr size_t kVhdxRegionSize = 64 << 10;
constexpr uint32_t kVhdxMaxRegions = 2047;

// A structure whose CRC-32C (at offset 4, counted as zero) matches and whose signature is sig.
bool vhdx_valid(std::vector<uint8_t> &buf, const char *sig) {
    if (!has_magic(buf.data(), sig)) return false;
    const uint32_t stored = load_le<uint32_t>(buf.data() + 4);
    store_le<uint32_t>(buf.data() + 4, 0);
    const bool ok = hash_crc32c(buf.data(), buf.size(), 0) == stored;
    store_le<uint32_t>(buf.data() + 4, stored);
    return ok;
}

// qemu-img reads a VHDX as long as one copy of each of its headers and region tables is valid;
// the newest valid header says whether a log waits to be replayed, which no reader here does.
int check_vhdx(const image &im) {
    std::vector<uint8_t> buf(kVhdxRegionSize);
    bool log_pending = false;
    bool header_found = false;
    uint64_t newest = 0;
    for (const int64_t at : kVhdxHeaders) {
        buf.resize(kVhdxHeaderSize);
        const int r = read_at(im, buf.data(), buf.size(), at);
        if (r < 0) return -1;
        if (r == 0 || !vhdx_valid(buf, "head")) continue;
        const uint64_t seq = load_le<uint64_t>(buf.data() + 8);
        if (header_found && seq <= newest) continue;
        header_found = true;
        newest = seq;
        static constexpr uint8_t kNoLog[16] = {};
        log_pending = std::memcmp(buf.data() + 48, kNoLog, sizeof(kNoLog)) != 0;
    }
    if (!header_found) {
        ERRP_SET(im.err, VERR_INVALID_FILE_HEAD,
                 "no valid VHDX header: both copies (at 64 KiB and 128 KiB) fail their checksum");
        return -1;
    }
    if (log_pending) {
        ERRP_SET(im.err, VERR_NOT_SUPPORTED,
                 "VHDX image with a log to replay (it was not closed cleanly): not supported");
        return -1;
    }
    bool region_found = false;
    for (const int64_t at : kVhdxRegions) {
        buf.resize(kVhdxRegionSize);
        const int r = read_at(im, buf.data(), buf.size(), at);
        if (r < 0) return -1;
        if (r == 1 && vhdx_valid(buf, "regi") &&
            load_le<uint32_t>(buf.data() + 8) <= kVhdxMaxRegions)
            region_found = true;
    }
    if (!region_found) {
        ERRP_SET(im.err, VERR_INVALID_FILE_HEAD,
                 "no valid VHDX region table: both copies (at 192 KiB and 256 KiB) fail their "
                 "checksum");
        return -1;
    }
    return 0;
}

int64_t file_read(void *ctx, void *buf, size_t len, int64_t offset) {
    return os_file_pread(static_cast<os_file *>(ctx), buf, len, offset);
}

}  // namespace

int smif_check_image(smif_read_fn read, void *ctx, int64_t size, smif_image_info *info,
                     pl_error *err) {
    const image im{read, ctx, size, err};
    *info = smif_image_info{};
    smif_layout *layout = &info->layout;
    uint8_t head[kVhdFooter] = {};
    const size_t got = static_cast<size_t>(std::min<int64_t>(size, sizeof(head)));
    if (got > 0 && read_at(im, head, got, 0) != 1) {
        if (err->code == 0)
            ERRP_SET(err, VERR_READ_ERROR, "reading the image's first bytes failed");
        return -1;
    }
    if (got >= 4 && has_magic(head, "QFI\xfb")) {
        *layout = SMIF_LAYOUT_QCOW;
        return check_qcow(im, head, got);
    }
    if (got >= 4 && has_magic(head, "KDMV")) {
        *layout = SMIF_LAYOUT_VMDK_SPARSE;
        return 0;
    }
    if (got >= 8 && has_magic(head, "vhdxfile")) {
        *layout = SMIF_LAYOUT_VHDX;
        return check_vhdx(im);
    }
    if (size < static_cast<int64_t>(kVhdFooter)) return 0;
    uint8_t tail[kVhdFooter];
    const int r = read_at(im, tail, sizeof(tail), size - static_cast<int64_t>(kVhdFooter));
    if (r < 0) return -1;
    const bool head_copy = got == kVhdFooter && has_magic(head, "conectix");
    const bool tail_footer = r == 1 && has_magic(tail, "conectix");
    if (!head_copy && !tail_footer) return 0;
    *layout = SMIF_LAYOUT_VHD;
    return check_vhd(im, head, head_copy, r == 1 ? tail : nullptr, &info->vhd);
}

const char *smif_printable_name(std::string_view name, char *out, size_t size) {
    str_escape_ctrl(name.data(), name.size(), out, size);
    return out;
}

int smif_check_file(const char *path, smif_image_info *info, pl_error *err) {
    *info = smif_image_info{};
    c_ptr<os_file, os_file_close> f(os_file_open(path, OS_FILE_O_RDONLY));
    const int64_t size = f ? os_file_size(f.get()) : -1;
    if (size < 0) {
        const int eno = errno;
        ERRP_SET(err, os_verr_get(eno), "%s", os_errno_str(eno));
        return -1;
    }
    return smif_check_image(file_read, f.get(), size, info, err);
}
