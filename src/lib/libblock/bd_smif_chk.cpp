// Checks of qcow, VHD and VHDX structures before the libyal libraries read them, and the
// recognition of a sparse VMDK extent that holds its own descriptor.
#include "libblock/bd_smif_chk.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "libblock/bd_smif_map.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_escape.h"
#include "libvmdk/libvmdk.h"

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

// Sets the image's error: code, and the kind of image before the text fmt makes of ap.
void refuse_as(const image &im, int32_t code, const char *kind, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
void refuse_as(const image &im, int32_t code, const char *kind, const char *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    ERRP_SET(im.err, code, "%s %s", kind, text);
}

bool has_magic(const uint8_t *p, const char *magic) {
    return std::memcmp(p, magic, std::strlen(magic)) == 0;
}

// ---- qcow -------------------------------------------------------------------------------------

// The largest L1 table, refcount table and snapshot count that qemu opens; beyond them an
// image is hostile.
constexpr uint64_t kQcowMaxL1Bytes = 32 << 20;
constexpr uint64_t kQcowMaxRefcountBytes = 8 << 20;
constexpr uint32_t kQcowMaxSnapshots = 65536;
constexpr size_t kQcowMaxBackingName = 1023;

// Incompatible feature bits of version 3 that the reader of the clusters does not read; the
// two below them (dirty, corrupt) only concern writers.
struct qcow_feature {
    uint64_t bit;
    const char *what;
};
constexpr uint64_t kQcowExternalData = uint64_t{1} << 2;
constexpr uint64_t kQcowCompression = uint64_t{1} << 3;
constexpr uint64_t kQcowExtendedL2 = uint64_t{1} << 4;
constexpr qcow_feature kQcowFeatures[] = {
    {kQcowExternalData, "an external data file"},
    {kQcowExtendedL2, "extended L2 entries"},
};
constexpr uint64_t kQcowWriterBits = 0x3;
constexpr uint32_t kQcowFeatureTable = 0x6803f857;  // header extension: names of feature bits
constexpr size_t kQcowFeatureEntry = 48;            // u8 type, u8 bit, 46 bytes of name
constexpr uint8_t kQcowIncompatibleType = 0;

int qcow_refuse(const image &im, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int qcow_refuse(const image &im, int32_t code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    refuse_as(im, code, "qcow image", fmt, ap);
    va_end(ap);
    return -1;
}

// What a backing file is called, for the refusal: at most its first 1023 bytes.
std::string qcow_backing_name(const image &im, uint64_t offset, uint32_t size) {
    std::string name(std::min<size_t>(size, kQcowMaxBackingName), '\0');
    if (offset > INT64_MAX ||
        read_at(im, name.data(), name.size(), static_cast<int64_t>(offset)) != 1)
        return "its name past the end of the file";
    return smif_printable_name(name);
}

// The names the header extensions give the incompatible feature bits (empty where none is
// given), read from the extensions of the image's first cluster.
void qcow_feature_names(const image &im, const smif_qcow_geometry &g, std::string names[64]) {
    const uint64_t end =
        std::min<uint64_t>(uint64_t{1} << g.cluster_bits, static_cast<uint64_t>(im.size));
    if (g.extensions >= end) return;
    std::vector<uint8_t> ext(static_cast<size_t>(end - g.extensions));
    if (read_at(im, ext.data(), ext.size(), g.extensions) != 1) return;
    // Each extension: big-endian type and length, its data padded to 8 bytes; type 0 ends.
    for (size_t at = 0; at + 8 <= ext.size();) {
        const uint32_t type = load_be<uint32_t>(ext.data() + at);
        const uint32_t len = load_be<uint32_t>(ext.data() + at + 4);
        if (type == 0 || len > ext.size() - at - 8) return;
        if (type == kQcowFeatureTable) {
            for (size_t e = at + 8; e + kQcowFeatureEntry <= at + 8 + len; e += kQcowFeatureEntry) {
                if (ext[e] != kQcowIncompatibleType || ext[e + 1] >= 64) continue;
                const char *name = reinterpret_cast<const char *>(ext.data() + e + 2);
                names[ext[e + 1]] = smif_printable_name(
                    std::string_view(name, strnlen(name, kQcowFeatureEntry - 2)));
            }
        }
        at += 8 + (uint64_t{len} + 7) / 8 * 8;
    }
}

// What the incompatible bits of g ask that is not read, as a list ("" when nothing is).
std::string qcow_incompatible_uses(const image &im, const smif_qcow_geometry &g) {
    std::string uses;
    const auto add = [&uses](const std::string &what) {
        uses += uses.empty() ? "" : ", ";
        uses += what;
    };
    uint64_t left = g.incompatible & ~kQcowWriterBits;
    // The bit and the type field say the same where the image is sound; either is enough.
    if ((left & kQcowCompression) != 0 || g.compression_type != 0) {
        // Type 1 is zstd, the only other type qemu writes.
        add(std::string("a compression type other than zlib") +
            (g.compression_type == 1 ? " (zstd)" : ""));
        left &= ~kQcowCompression;
    }
    for (const qcow_feature &f : kQcowFeatures) {
        if ((left & f.bit) == 0) continue;
        add(f.what);
        left &= ~f.bit;
    }
    if (left == 0) return uses;
    std::string names[64];
    qcow_feature_names(im, g, names);
    for (uint32_t bit = 0; bit < 64; ++bit) {
        if ((left & (uint64_t{1} << bit)) == 0) continue;
        add("unknown incompatible feature bit " + std::to_string(bit) +
            (names[bit].empty() ? "" : " (\"" + names[bit] + "\")"));
    }
    return uses;
}

// The L1 entries a medium of media bytes needs: one for each L2 table's reach.
uint64_t qcow_l1_need(uint64_t media, uint32_t cluster_bits, uint32_t l2_bits) {
    const uint32_t shift = cluster_bits + l2_bits;
    return (media >> shift) + ((media & ((uint64_t{1} << shift) - 1)) != 0);
}

// The part of the L1 table that the medium reaches must lie inside the file: the entries are
// read from there, not invented as zeros.
int check_qcow_l1_inside(const image &im, const smif_qcow_geometry &g) {
    const uint64_t l1_need = qcow_l1_need(g.media, g.cluster_bits, g.l2_bits);
    const auto size = static_cast<uint64_t>(im.size);
    if (g.l1_offset > size || l1_need * 8 > size - g.l1_offset)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD,
                           "L1 table at offset %llu (%llu bytes) past the end of the file "
                           "(%llu bytes)",
                           static_cast<ull>(g.l1_offset), static_cast<ull>(l1_need * 8),
                           static_cast<ull>(size));
    return 0;
}

// The tables a version 2 or 3 header places, where qemu opens them: both cluster-aligned, the
// refcount table no larger than qemu's bound; the L1 table inside the file.
int check_qcow2_tables(const image &im, const uint8_t *h, smif_qcow_geometry *g) {
    const uint64_t cluster = uint64_t{1} << g->cluster_bits;
    g->l1_size = load_be<uint32_t>(h + 36);
    g->l1_offset = load_be<uint64_t>(h + 40);
    g->refcount_offset = load_be<uint64_t>(h + 48);
    g->refcount_clusters = load_be<uint32_t>(h + 56);
    if (g->l1_offset % cluster != 0)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD,
                           "header: L1 table offset %llu not aligned to the %llu-byte clusters",
                           static_cast<ull>(g->l1_offset), static_cast<ull>(cluster));
    if (check_qcow_l1_inside(im, *g) != 0) return -1;
    if (g->refcount_offset % cluster != 0)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD,
                           "header: refcount table offset %llu not aligned to the %llu-byte "
                           "clusters",
                           static_cast<ull>(g->refcount_offset), static_cast<ull>(cluster));
    if (uint64_t{g->refcount_clusters} * cluster > kQcowMaxRefcountBytes)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: refcount table of %llu bytes",
                           static_cast<ull>(uint64_t{g->refcount_clusters} * cluster));
    return 0;
}

int check_qcow(const image &im, const uint8_t *h, size_t got, smif_qcow_geometry *geometry) {
    const uint32_t version = load_be<uint32_t>(h + 4);
    if (version < 1 || version > 3)
        return qcow_refuse(im, VERR_NOT_SUPPORTED, "version %u: not supported", version);
    const size_t need = version == 1 ? 48 : version == 2 ? 72 : 104;
    if (got < need)
        return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header cut short: %zu of %zu bytes", got,
                           need);
    const uint64_t backing = load_be<uint64_t>(h + 8);
    const uint32_t backing_size = load_be<uint32_t>(h + 16);
    uint64_t media = load_be<uint64_t>(h + 24);
    uint32_t cluster_bits = 0;
    uint32_t l2_bits = 0;
    uint32_t crypt = 0;
    uint64_t l1_bytes = 0;
    if (version == 1) {
        cluster_bits = h[32];
        l2_bits = h[33];
        crypt = load_be<uint32_t>(h + 36);
        // qemu's bounds: clusters and L2 tables of 512 bytes to 64 KiB.
        if (cluster_bits < 9 || cluster_bits > 16 || l2_bits < 6 || l2_bits > 13)
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD,
                               "header: cluster_bits=%u l2_bits=%u out of range", cluster_bits,
                               l2_bits);
        // qemu's floor; the medium is the whole sectors of the size, as qemu reads it.
        if (media < 2)
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: size %llu too small",
                               static_cast<ull>(media));
        media -= media % 512;
        // The L1 table has no size of its own: one entry per L2 table's reach of the medium.
        l1_bytes = qcow_l1_need(media, cluster_bits, l2_bits) * 8;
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
        l2_bits = cluster_bits - 3;
        const uint64_t l1_need = qcow_l1_need(media, cluster_bits, l2_bits);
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
    *geometry = smif_qcow_geometry{};
    geometry->version = version;
    geometry->cluster_bits = cluster_bits;
    geometry->l2_bits = l2_bits;
    geometry->media = media;
    geometry->crypt = crypt;
    geometry->backing_offset = backing;
    geometry->backing_size = backing_size;
    geometry->extensions = version == 2 ? 72 : 0;
    if (version >= 2 && check_qcow2_tables(im, h, geometry) != 0) return -1;
    if (version == 1) {
        geometry->l1_offset = load_be<uint64_t>(h + 40);
        geometry->l1_size = static_cast<uint32_t>(l1_bytes / 8);
        if (check_qcow_l1_inside(im, *geometry) != 0) return -1;
    }
    if (version == 3) {
        const uint32_t header_len = load_be<uint32_t>(h + 100);
        if (header_len < 104 || header_len > (uint32_t{1} << cluster_bits))
            return qcow_refuse(im, VERR_INVALID_FILE_HEAD, "header: length %u out of range",
                               header_len);
        geometry->incompatible = load_be<uint64_t>(h + 72);
        geometry->extensions = header_len;
        // The compression type is the one byte of the field that names one; a header too
        // short for it keeps zlib.
        if (header_len > 104 && got > 104) geometry->compression_type = h[104];
    }
    return smif_qcow_refuse_unread(*geometry, im.read, im.ctx, im.size, im.err);
}

// ---- Sparse VMDK -------------------------------------------------------------------------------

constexpr uint32_t kVmdkMaxVersion = 3;
// Flags of the high half change how grains lie (compressed, with markers); those of the low
// half are hints (the newline test, the redundant tables, zeroed grains) that a reader may pass.
constexpr uint32_t kVmdkIncompatibleFlags = 0xffff0000;
constexpr uint32_t kVmdkKnownFlags = 0x7 | VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS;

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
    g->current_size = load_be<uint64_t>(footer + 48);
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
    g->header_offset = dyn_at;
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

// The GUIDs of the regions and metadata items read here, as the file stores them.
constexpr uint8_t kVhdxBat[16] = {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42,
                                  0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08};
constexpr uint8_t kVhdxMetadata[16] = {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b,
                                       0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
constexpr uint8_t kVhdxFileParameters[16] = {0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d,
                                             0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b};
constexpr uint8_t kVhdxDiskSize[16] = {0x24, 0x42, 0xa5, 0x2f, 0x1b, 0xcd, 0x76, 0x48,
                                       0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8};
constexpr uint8_t kVhdxSectorSize[16] = {0x1d, 0xbf, 0x41, 0x81, 0x6f, 0xa9, 0x09, 0x47,
                                         0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab, 0x5f};
constexpr uint32_t kVhdxMaxMetadataItems = 2047;
constexpr uint64_t kVhdxHeaderSection = 1 << 20;  // the file identifier, headers, region tables
constexpr uint64_t kVhdxMaxDisk = uint64_t{64} << 40;
constexpr uint64_t kVhdxBlockPresent = 6;  // payload block states that place data in the file
constexpr uint64_t kVhdxBlockPartial = 7;

// Reads a metadata item of the table (its region at base) into out (n bytes): 1, 0 when it is
// not there, -1 when the read fails.
int vhdx_item(const image &im, const std::vector<uint8_t> &table, uint64_t base, const uint8_t *id,
              void *out, size_t n) {
    const uint32_t count =
        std::min<uint32_t>(load_le<uint16_t>(table.data() + 10), kVhdxMaxMetadataItems);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = table.data() + 32 + size_t{i} * 32;
        if (std::memcmp(e, id, 16) != 0 || load_le<uint32_t>(e + 20) < n) continue;
        const uint64_t at = base + load_le<uint32_t>(e + 16);
        return at > INT64_MAX ? 0 : read_at(im, out, n, static_cast<int64_t>(at));
    }
    return 0;
}

int vhdx_refuse(const image &im, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int vhdx_refuse(const image &im, int32_t code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    refuse_as(im, code, "VHDX", fmt, ap);
    va_end(ap);
    return -1;
}

// A part of the file that holds the image's own structures.
struct vhdx_span {
    uint64_t at;
    uint64_t len;
    std::string what;
};

constexpr uint64_t kVhdxAlign = 1 << 20;  // regions and the log lie on this grid
constexpr uint32_t kVhdxRegionRequired = 1;
constexpr size_t kVhdxLogSector = 4096;
constexpr size_t kVhdxLogHead = 64;  // an entry's head: "loge", checksum, length, ..., GUID
constexpr uint8_t kVhdxParentLocator[16] = {0x2d, 0x5f, 0xd3, 0xa8, 0x0b, 0xb3, 0x4d, 0x45,
                                            0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c};
constexpr uint32_t kVhdxHasParent = 2;  // file parameters' flags

// A span of the file that must be 1 MiB-aligned in place and length, lie inside the file, and
// stay clear of every span placed before it (the header section first). 0, or -1 refused as
// qemu refuses such an image, before any of it is read.
int vhdx_place(const image &im, std::vector<vhdx_span> *placed, vhdx_span s) {
    const auto size = static_cast<uint64_t>(im.size);
    if (s.at % kVhdxAlign != 0 || s.len % kVhdxAlign != 0)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "%s at offset %llu (%llu bytes) not aligned to 1 MiB", s.what.c_str(),
                           static_cast<ull>(s.at), static_cast<ull>(s.len));
    if (s.at > size || s.len > size - s.at)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "%s at offset %llu (%llu bytes) past the end of the file (%llu bytes)",
                           s.what.c_str(), static_cast<ull>(s.at), static_cast<ull>(s.len),
                           static_cast<ull>(size));
    for (const vhdx_span &o : *placed)
        if (s.at < o.at + o.len && o.at < s.at + s.len)
            return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                               "%s at offset %llu (%llu bytes) overlaps the %s", s.what.c_str(),
                               static_cast<ull>(s.at), static_cast<ull>(s.len), o.what.c_str());
    placed->push_back(std::move(s));
    return 0;
}

// The regions of a valid region table, each placed apart from the header section, the log and
// the regions before it; the block table's and the metadata's places in *bat and *meta. A
// region of a kind not known that the image requires cannot be left unread.
int check_vhdx_regions(const image &im, const std::vector<uint8_t> &table,
                       std::vector<vhdx_span> *placed, vhdx_span *bat, vhdx_span *meta) {
    const uint32_t n = load_le<uint32_t>(table.data() + 8);
    bool bat_found = false;
    bool meta_found = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *e = table.data() + 16 + size_t{i} * 32;
        const bool is_bat = std::memcmp(e, kVhdxBat, 16) == 0;
        const bool is_meta = std::memcmp(e, kVhdxMetadata, 16) == 0;
        if (!is_bat && !is_meta && (load_le<uint32_t>(e + 28) & kVhdxRegionRequired) != 0)
            return vhdx_refuse(im, VERR_NOT_SUPPORTED,
                               "region table entry %u: a region of a kind not known, required to "
                               "read the image: not supported",
                               i);
        if ((is_bat && bat_found) || (is_meta && meta_found))
            return vhdx_refuse(im, VERR_INVALID_FILE_HEAD, "region table entry %u: a second %s", i,
                               is_bat ? "block table" : "metadata region");
        vhdx_span s{load_le<uint64_t>(e + 16), load_le<uint32_t>(e + 24),
                    is_bat    ? "block table"
                    : is_meta ? "metadata region"
                              : "region of table entry " + std::to_string(i)};
        if (vhdx_place(im, placed, s) != 0) return -1;
        if (is_bat) *bat = s;
        if (is_meta) *meta = s;
        bat_found |= is_bat;
        meta_found |= is_meta;
    }
    if (!bat_found || !meta_found)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD, "region table without a %s",
                           bat_found ? "metadata region" : "block table");
    return 0;
}

// Whether the log holds an entry of the header's log GUID that is whole (its length on the
// log's sectors, inside the log, its checksum right): only such an entry waits to be
// replayed; a GUID that no entry carries leaves nothing to replay, as qemu reads it. 1, 0, or
// -1 when the file cannot be read.
int vhdx_log_pending(const image &im, const vhdx_span &log, const uint8_t *guid) {
    std::vector<uint8_t> entry;
    for (uint64_t s = 0; s + kVhdxLogSector <= log.len; s += kVhdxLogSector) {
        uint8_t h[kVhdxLogHead];
        int r = read_at(im, h, sizeof(h), static_cast<int64_t>(log.at + s));
        if (r <= 0) return r < 0 ? -1 : 0;
        const uint32_t len = load_le<uint32_t>(h + 8);
        if (!has_magic(h, "loge") || std::memcmp(h + 32, guid, 16) != 0 || len == 0 ||
            len % kVhdxLogSector != 0 || len > log.len)
            continue;
        // The log is circular: an entry may go on from its start.
        entry.resize(len);
        const uint64_t first = std::min<uint64_t>(len, log.len - s);
        r = read_at(im, entry.data(), first, static_cast<int64_t>(log.at + s));
        if (r > 0 && first < len)
            r = read_at(im, entry.data() + first, len - first, static_cast<int64_t>(log.at));
        if (r <= 0) return r < 0 ? -1 : 0;
        const uint32_t stored = load_le<uint32_t>(entry.data() + 4);
        store_le<uint32_t>(entry.data() + 4, 0);
        if (hash_crc32c(entry.data(), entry.size(), 0) == stored) return 1;
    }
    return 0;
}

// The parent's path as the parent locator names it: its relative path, else its absolute
// Windows path, else its volume path; "" when the image names none.
void vhdx_parent_name(const image &im, const std::vector<uint8_t> &meta, uint64_t meta_at,
                      char *out, size_t size) {
    out[0] = '\0';
    const uint32_t count =
        std::min<uint32_t>(load_le<uint16_t>(meta.data() + 10), kVhdxMaxMetadataItems);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = meta.data() + 32 + size_t{i} * 32;
        if (std::memcmp(e, kVhdxParentLocator, 16) != 0) continue;
        const uint32_t len = load_le<uint32_t>(e + 20);
        std::vector<uint8_t> loc(std::min<uint32_t>(len, kVhdxRegionSize));
        if (loc.size() < 20 ||
            read_at(im, loc.data(), loc.size(),
                    static_cast<int64_t>(meta_at + load_le<uint32_t>(e + 16))) != 1)
            return;
        // Entries of 12 bytes after a 20-byte head: key and value offsets (from the item's
        // start) and lengths, both UTF-16LE.
        const auto text = [&loc](uint32_t at, uint16_t bytes) {
            std::string t;
            if (at > loc.size() || bytes > loc.size() - at) return t;
            for (uint32_t k = 0; k + 1 < bytes; k += 2) {
                const uint16_t c = load_le<uint16_t>(loc.data() + at + k);
                t += c < 0x80 ? static_cast<char>(c) : '?';
            }
            return t;
        };
        const uint32_t pairs = load_le<uint16_t>(loc.data() + 18);
        for (const char *key : {"relative_path", "absolute_win32_path", "volume_path"}) {
            for (uint32_t p = 0; p < pairs && 20 + (p + 1) * 12 <= loc.size(); ++p) {
                const uint8_t *kv = loc.data() + 20 + p * 12;
                if (text(load_le<uint32_t>(kv), load_le<uint16_t>(kv + 8)) != key) continue;
                smif_printable_name(text(load_le<uint32_t>(kv + 4), load_le<uint16_t>(kv + 10)),
                                    out, size);
                return;
            }
        }
        return;
    }
}

// The metadata's items (each after the table's 64 KiB and inside the region), the disk the
// format can describe, a block table that holds it, and every payload block it places in the
// file there and clear of the image's own structures (placed: the header section, the log,
// the regions), as qemu opens a VHDX. Fills g.
int check_vhdx_blocks(const image &im, const std::vector<vhdx_span> &placed, const vhdx_span &bat,
                      const vhdx_span &meta_region, smif_vhdx_geometry *g) {
    const uint64_t meta_at = meta_region.at;
    std::vector<uint8_t> meta(kVhdxRegionSize);
    int r = read_at(im, meta.data(), meta.size(), static_cast<int64_t>(meta_at));
    if (r < 0) return -1;
    if (r == 0 || !has_magic(meta.data(), "metadata"))
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "metadata region at offset %llu: no "
                           "metadata table",
                           static_cast<ull>(meta_at));
    const uint64_t meta_len = meta_region.len;
    const uint32_t count =
        std::min<uint32_t>(load_le<uint16_t>(meta.data() + 10), kVhdxMaxMetadataItems);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = meta.data() + 32 + size_t{i} * 32;
        const uint32_t at = load_le<uint32_t>(e + 16);
        const uint32_t len = load_le<uint32_t>(e + 20);
        if (at < kVhdxRegionSize || at > meta_len || len > meta_len - at)
            return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                               "metadata table entry %u: item at offset %u (%u bytes) outside "
                               "the items of the %llu-byte region",
                               i, at, len, static_cast<ull>(meta_len));
    }
    uint8_t params[8];
    uint8_t disk[8];
    uint8_t sector[4];
    for (const auto &[id, out, n, what] :
         {std::tuple{kVhdxFileParameters, params, sizeof(params), "file parameters"},
          std::tuple{kVhdxDiskSize, disk, sizeof(disk), "virtual disk size"},
          std::tuple{kVhdxSectorSize, sector, sizeof(sector), "logical sector size"}}) {
        r = vhdx_item(im, meta, meta_at, id, out, n);
        if (r < 0) return -1;
        if (r == 0) return vhdx_refuse(im, VERR_INVALID_FILE_HEAD, "metadata: no %s item", what);
    }
    const uint64_t block = load_le<uint32_t>(params);
    const uint64_t media = load_le<uint64_t>(disk);
    const uint64_t lss = load_le<uint32_t>(sector);
    // The bounds of the format: blocks of 1 MiB to 256 MiB, sectors of 512 or 4096 bytes, a
    // disk of at most 64 TiB.
    if (block < (1 << 20) || block > (256 << 20) || (block & (block - 1)) != 0)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "block size %llu is no power of two from 1 MiB to 256 MiB",
                           static_cast<ull>(block));
    if (lss != 512 && lss != 4096)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "logical sector size %llu is not 512 or 4096", static_cast<ull>(lss));
    if (media > kVhdxMaxDisk)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "virtual disk size %llu above the format's limit of 64 TiB",
                           static_cast<ull>(media));
    // Each chunk of payload blocks is followed by the entry of its sector bitmap block.
    const uint64_t chunk = (uint64_t{1} << 23) * lss / block;
    const uint64_t blocks = media / block + (media % block != 0);
    const uint64_t entries = blocks + (blocks > 0 ? (blocks - 1) / chunk : 0);
    if (entries * 8 > bat.len)
        return vhdx_refuse(im, VERR_INVALID_FILE_HEAD,
                           "block table of %llu bytes short of the %llu entries of a disk of %llu "
                           "bytes",
                           static_cast<ull>(bat.len), static_cast<ull>(entries),
                           static_cast<ull>(media));
    *g = smif_vhdx_geometry{};
    g->media = media;
    g->block_size = block;
    g->sector_size = static_cast<uint32_t>(lss);
    g->bat_offset = bat.at;
    g->chunk = chunk;
    g->has_parent = (load_le<uint32_t>(params + 4) & kVhdxHasParent) != 0;
    if (g->has_parent) vhdx_parent_name(im, meta, meta_at, g->parent, sizeof(g->parent));
    const auto file_size = static_cast<uint64_t>(im.size);
    std::vector<uint8_t> &part = meta;  // the metadata's items are read: the buffer is free
    for (uint64_t b = 0; b < blocks;) {
        const uint64_t first = b + b / chunk;
        const uint64_t n = std::min<uint64_t>(entries - first, part.size() / 8);
        r = read_at(im, part.data(), n * 8, static_cast<int64_t>(bat.at + first * 8));
        if (r < 0) return -1;
        for (uint64_t i = 0; i < n && b < blocks; ++i) {
            const uint64_t index = first + i;
            if (index != b + b / chunk) continue;  // a sector bitmap block's entry
            const uint64_t e = load_le<uint64_t>(part.data() + i * 8);
            const uint64_t state = e & 7;
            const uint64_t at = e & ~uint64_t{0xfffff};
            const uint64_t len = std::min(block, media - b * block);
            ++b;
            if (state != kVhdxBlockPresent && state != kVhdxBlockPartial) continue;
            if (at > file_size || len > file_size - at)
                return vhdx_refuse(im, VERR_INVALID_FILE_BODY,
                                   "block table entry %llu (medium offset %llu): block at offset "
                                   "%llu past the end of the file (%llu bytes)",
                                   static_cast<ull>(index), static_cast<ull>((b - 1) * block),
                                   static_cast<ull>(at), static_cast<ull>(file_size));
            for (const vhdx_span &o : placed)
                if (at < o.at + o.len && o.at < at + len)
                    return vhdx_refuse(im, VERR_INVALID_FILE_BODY,
                                       "block table entry %llu (medium offset %llu): block at "
                                       "offset %llu inside the %s",
                                       static_cast<ull>(index), static_cast<ull>((b - 1) * block),
                                       static_cast<ull>(at), o.what.c_str());
        }
    }
    return 0;
}

// Of the two headers the valid one with the higher sequence number is taken, so one damaged
// copy costs nothing; one valid region table is enough. Every region and the log are placed
// before any is read, and a log is replayed by no reader here: an entry that waits for it
// refuses the image.
int check_vhdx(const image &im, smif_vhdx_geometry *g) {
    std::vector<uint8_t> buf(kVhdxRegionSize);
    bool header_found = false;
    uint64_t newest = 0;
    uint8_t log_guid[16] = {};
    vhdx_span log{0, 0, "log"};
    for (const int64_t at : kVhdxHeaders) {
        buf.resize(kVhdxHeaderSize);
        const int r = read_at(im, buf.data(), buf.size(), at);
        if (r < 0) return -1;
        if (r == 0 || !vhdx_valid(buf, "head")) continue;
        const uint64_t seq = load_le<uint64_t>(buf.data() + 8);
        if (header_found && seq <= newest) continue;
        header_found = true;
        newest = seq;
        std::memcpy(log_guid, buf.data() + 48, sizeof(log_guid));
        log.len = load_le<uint32_t>(buf.data() + 68);
        log.at = load_le<uint64_t>(buf.data() + 72);
    }
    if (!header_found) {
        ERRP_SET(im.err, VERR_INVALID_FILE_HEAD,
                 "no valid VHDX header: both copies (at 64 KiB and 128 KiB) fail their checksum");
        return -1;
    }
    bool region_found = false;
    for (const int64_t at : kVhdxRegions) {
        buf.resize(kVhdxRegionSize);
        const int r = read_at(im, buf.data(), buf.size(), at);
        if (r < 0) return -1;
        if (r == 1 && vhdx_valid(buf, "regi") &&
            load_le<uint32_t>(buf.data() + 8) <= kVhdxMaxRegions) {
            region_found = true;
            break;
        }
    }
    if (!region_found) {
        ERRP_SET(im.err, VERR_INVALID_FILE_HEAD,
                 "no valid VHDX region table: both copies (at 192 KiB and 256 KiB) fail their "
                 "checksum");
        return -1;
    }
    std::vector<vhdx_span> placed{{0, kVhdxHeaderSection, "header section"}};
    if (log.len != 0 && vhdx_place(im, &placed, log) != 0) return -1;
    vhdx_span bat{};
    vhdx_span meta{};
    if (check_vhdx_regions(im, buf, &placed, &bat, &meta) != 0) return -1;
    static constexpr uint8_t kNoLog[16] = {};
    if (std::memcmp(log_guid, kNoLog, sizeof(kNoLog)) != 0) {
        const int pending = vhdx_log_pending(im, log, log_guid);
        if (pending < 0) return -1;
        if (pending > 0)
            return vhdx_refuse(im, VERR_NOT_SUPPORTED,
                               "image with a log entry to replay (it was not closed cleanly): "
                               "not supported");
    }
    return check_vhdx_blocks(im, placed, bat, meta, g);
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
        return check_qcow(im, head, got, &info->qcow);
    }
    if (got >= 4 && has_magic(head, "KDMV")) {
        *layout = SMIF_LAYOUT_VMDK_SPARSE;
        return got == sizeof(head) ? smif_vmdk_check_header(head, "sparse extent header", err) : 0;
    }
    if (got >= 8 && has_magic(head, "vhdxfile")) {
        *layout = SMIF_LAYOUT_VHDX;
        return check_vhdx(im, &info->vhdx);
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

int smif_vmdk_check_header(const uint8_t *h, const char *what, pl_error *err) {
    const uint32_t version = load_le<uint32_t>(h + VMDK_OFF_VERSION);
    const uint32_t flags = load_le<uint32_t>(h + VMDK_OFF_FLAGS);
    const uint16_t method = load_le<uint16_t>(h + VMDK_OFF_COMPRESS);
    const uint32_t unknown = flags & kVmdkIncompatibleFlags & ~kVmdkKnownFlags;
    if (version > kVmdkMaxVersion)
        ERRP_SET(err, VERR_NOT_SUPPORTED, "VMDK %s: version %u: not supported", what, version);
    else if (unknown != 0)
        ERRP_SET(err, VERR_NOT_SUPPORTED,
                 "VMDK %s: unknown incompatible flags 0x%08x: not supported", what, unknown);
    // The method says how grains are stored; the compressed flag only repeats it, and one
    // without a method contradicts it.
    else if (method > VMDK_COMPRESS_DEFLATE || (method == 0 && (flags & VMDK_FLAG_COMPRESSED) != 0))
        ERRP_SET(err, VERR_NOT_SUPPORTED, "VMDK %s: compression method %u: not supported", what,
                 method);
    else
        return 0;
    return -1;
}

int smif_qcow_refuse_unread(const smif_qcow_geometry &g, smif_read_fn read, void *ctx, int64_t size,
                            pl_error *err) {
    const image im{read, ctx, size, err};
    const std::string uses = qcow_incompatible_uses(im, g);
    if (!uses.empty())
        return qcow_refuse(im, VERR_NOT_SUPPORTED, "uses %s: not supported", uses.c_str());
    if (g.crypt != 0)
        return qcow_refuse(im, VERR_NOT_SUPPORTED, "encrypted (method %u): not supported", g.crypt);
    // A name of no bytes names no file: qemu reads such an image on its own.
    if (g.backing_offset != 0 && g.backing_size != 0)
        return qcow_refuse(im, VERR_NOT_SUPPORTED,
                           "with a backing file (%s), which is not read: not supported",
                           qcow_backing_name(im, g.backing_offset, g.backing_size).c_str());
    return 0;
}

const char *smif_printable_name(std::string_view name, char *out, size_t size) {
    str_escape_ctrl(name.data(), name.size(), out, size);
    return out;
}

std::string smif_printable_name(std::string_view name) {
    std::string out(4 * name.size() + 1, '\0');
    out.resize(str_escape_ctrl(name.data(), name.size(), out.data(), out.size()));
    return out;
}

namespace {

// Each segment but the last as long as the first, the last no longer: the sizes a set split
// from one medium has. 0, or -1 with err set.
int check_split_sizes(const char *const *names, int count, pl_error *err) {
    int64_t first = 0;
    for (int i = 0; i < count; ++i) {
        struct os_stat st {};
        if (os_stat(names[i], &st) != 0) {
            const int eno = errno;
            ERRP_SET(err, VERR_READ_ERROR, "split raw segment %s: %s",
                     smif_printable_name(names[i]).c_str(), os_errno_str(eno));
            return -1;
        }
        const auto size = static_cast<int64_t>(st.size);
        if (i == 0) first = size;
        const bool last = i == count - 1;
        if (i == 0 || (last ? size <= first : size == first)) continue;
        ERRP_SET(err, VERR_INVALID_FILE_BODY,
                 "split raw segment %s holds %lld bytes, the first one (%s) %lld: a segment cut "
                 "short or grown, the set is not read",
                 smif_printable_name(names[i]).c_str(), static_cast<long long>(size),
                 smif_printable_name(names[0]).c_str(), static_cast<long long>(first));
        return -1;
    }
    return 0;
}

// The number a segment's name ends in (".001"): its digits after the last dot, in *digits,
// their value in *number. False for a name without one.
bool segment_number(const std::string &name, std::string *digits, unsigned long long *number) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    *digits = name.substr(dot + 1);
    if (digits->empty() || digits->size() > 18 ||
        !std::all_of(digits->begin(), digits->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::from_chars(digits->data(), digits->data() + digits->size(), *number);
    return true;
}

// A set named from its segment 1 while a segment 0 of the same name and width stands beside
// it: split numbers from 0 as readily as from 1, and the glob would start at the name given,
// leaving the set's first segment out. -1 with err set naming both.
int check_split_start(const std::string &first, pl_error *err) {
    std::string digits;
    unsigned long long number = 0;
    if (!segment_number(first, &digits, &number) || number != 1) return 0;
    const std::string zero =
        first.substr(0, first.size() - digits.size()) + std::string(digits.size(), '0');
    struct os_stat st {};
    if (os_stat(zero.c_str(), &st) != 0) return 0;
    ERRP_SET(err, VERR_INVALID_PARAMETER,
             "split raw segment %s stands before %s: the set begins there, name it to read the "
             "whole set",
             smif_printable_name(zero).c_str(), smif_printable_name(first).c_str());
    return -1;
}

}  // namespace

int smif_check_split_set(const char *const *names, int count, pl_error *err) {
    if (!names || count < 1) return 0;
    if (check_split_start(names[0], err) != 0 || check_split_sizes(names, count, err) != 0)
        return -1;
    const std::string last = names[count - 1];
    std::string digits;
    unsigned long long number = 0;
    if (!segment_number(last, &digits, &number)) return 0;
    const size_t dot = last.size() - digits.size() - 1;
    const size_t slash = last.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : last.substr(0, slash + 1);
    const std::string prefix = last.substr(slash == std::string::npos ? 0 : slash + 1,
                                           dot - (slash == std::string::npos ? 0 : slash + 1) + 1);
    // The first segment after the last one found, of the same name and width.
    unsigned long long next = 0;
    std::string next_name;
    c_ptr<os_dir, os_closedir> d(os_opendir(dir.c_str()));
    for (os_dirent *e = d ? os_readdir(d.get()) : nullptr; e; e = os_readdir(d.get())) {
        const std::string_view name(e->name);
        if (name.size() != prefix.size() + digits.size() || name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view tail = name.substr(prefix.size());
        unsigned long long k = 0;
        const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), k);
        if (ec != std::errc() || end != tail.data() + tail.size()) continue;
        if (k > number && (next_name.empty() || k < next)) {
            next = k;
            next_name = name;
        }
    }
    if (next_name.empty()) return 0;
    char missing[32];
    std::snprintf(missing, sizeof(missing), "%0*llu", static_cast<int>(digits.size()), number + 1);
    const std::string gone = last.substr(0, dot + 1) + missing;
    ERRP_SET(err, VERR_FILE_NOT_FOUND,
             "split raw segment %s missing: the set goes on with %s, which is not read",
             smif_printable_name(gone).c_str(), smif_printable_name(next_name).c_str());
    return -1;
}
