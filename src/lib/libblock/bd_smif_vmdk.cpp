// A VMDK's extents as its descriptor lines give them (flat at offset x 512 of their file,
// zeros, sparse through grain directory and tables with zeroed and compressed grains), read
// through the shared reader of laid-out media.
#include "libblock/bd_smif_vmdk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/bd_smif_map.h"
#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_own.h"
#include "libpal/string/str_conv.h"
#include "libvmdk/libvmdk.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t kSector = 512;
// A descriptor file larger than this is no descriptor this reader takes.
constexpr int64_t kMaxDescriptor = 1 << 20;
// Sparse extent header fields (libvmdk.h holds the layout), little-endian.
constexpr uint32_t kFlagZeroedGrains = 0x4;
constexpr uint64_t kGdAtEnd = ~uint64_t{0};
constexpr uint32_t kZeroedGrain = 1;
constexpr size_t kMarkerSize = 12;  // u64 first sector, u32 bytes of compressed data
// qemu's bounds of a sparse extent.
constexpr uint64_t kMaxGrainSectors = 0x200000;
constexpr uint32_t kMaxGtes = 512;
// Extent files kept open at once: a disk split into 2 GiB extents has hundreds.
constexpr int kMaxOpen = 64;
constexpr int kGtSlots = 4;

enum extent_kind : int32_t { EXTENT_FLAT, EXTENT_ZERO, EXTENT_SPARSE };

struct extent_line {
    extent_kind kind;
    bool no_access;  // "NOACCESS": its data are not to be read
    uint64_t sectors;
    uint64_t offset;  // sectors, flat only
    std::string name;
};

}  // namespace

struct smif_vmdk_extent {
    extent_kind kind = EXTENT_ZERO;
    uint64_t start = 0;   // the medium's offset of its first byte
    uint64_t bytes = 0;   // bytes of the medium it holds
    uint64_t offset = 0;  // flat: bytes of its file before its data
    std::string name;     // as its descriptor line gives it, printable
    std::string path;
    struct os_stat judged {};  // what path must still be when it is opened
    smif_map_file file{};
    bool borrowed = false;  // file.ctx is the caller's open file: never closed here
    uint64_t used = 0;
    // Sparse.
    uint64_t grain = 0;     // bytes
    uint64_t gtes = 0;      // entries of a grain table
    uint64_t capacity = 0;  // bytes
    bool zeroed_grains = false;
    bool compressed = false;
    bool markers = false;
    std::vector<uint32_t> gd;
};

struct smif_vmdk {
    std::string descriptor;  // its path, printable
    std::vector<smif_vmdk_extent> extents;
    int open_files = 0;
    uint64_t tick = 0;
    struct slot {
        const smif_vmdk_extent *extent = nullptr;
        uint64_t index = 0;
        uint64_t used = 0;
        std::vector<uint8_t> raw;
    } slots[kGtSlots];
    smif_map *map = nullptr;

    ~smif_vmdk() {
        for (smif_vmdk_extent &e : extents)
            if (e.file.ctx && !e.borrowed) os_file_close(static_cast<os_file *>(e.file.ctx));
        smif_map_free(map);
    }
};

namespace {

// ---- The descriptor ---------------------------------------------------------------------------

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view next_word(std::string_view *rest) {
    size_t i = 0;
    while (i < rest->size() && is_blank((*rest)[i])) ++i;
    size_t j = i;
    while (j < rest->size() && !is_blank((*rest)[j])) ++j;
    const std::string_view w = rest->substr(i, j - i);
    rest->remove_prefix(j);
    return w;
}

bool number(std::string_view w, uint64_t *v) {
    if (w.empty()) return false;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), *v);
    return ec == std::errc() && end == w.data() + w.size();
}

// One extent line ("RW 2048 FLAT \"c.bin\" 2048"): 1 with *out set, 0 for a line of another
// kind, -1 for an extent line this reader does not take.
int parse_line(std::string_view line, extent_line *out) {
    std::string_view rest = line;
    const std::string_view access = next_word(&rest);
    if (access != "RW" && access != "RDONLY" && access != "NOACCESS") return 0;
    const std::string_view size = next_word(&rest);
    const std::string_view type = next_word(&rest);
    if (!number(size, &out->sectors)) return -1;
    out->no_access = access == "NOACCESS";
    if (type == "FLAT" || type == "VMFS")
        out->kind = EXTENT_FLAT;
    else if (type == "SPARSE")
        out->kind = EXTENT_SPARSE;
    else if (type == "ZERO")
        out->kind = EXTENT_ZERO;
    else
        return -1;
    out->offset = 0;
    out->name.clear();
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return out->kind == EXTENT_ZERO ? 1 : -1;
    if (rest.front() != '"') return -1;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return -1;
    out->name = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    const std::string_view offset = next_word(&rest);
    if (!offset.empty() && !number(offset, &out->offset)) return -1;
    return next_word(&rest).empty() ? 1 : -1;
}

// What a descriptor says besides its extent lines.
struct descriptor_keys {
    std::string encoding;     // "" when it names none
    std::string parent_cid;   // "" when it names none
    std::string parent_hint;  // the parent's file name, for the refusal
};

// The value of a "key = value" line whose key is key ("" in *value without quotes), or false
// for a line of another key.
bool key_value(std::string_view line, std::string_view key, std::string *value) {
    std::string_view rest = line;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.substr(0, key.size()) != key) return false;
    rest.remove_prefix(key.size());
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
        rest = rest.substr(1, rest.size() - 2);
    *value = std::string(rest);
    return true;
}

// The extent lines of a descriptor's text (up to its first NUL) and its keys: 0, or 1 when one
// of the lines is not taken here. Comments and blank lines are passed over.
int parse_descriptor(std::string_view text, std::vector<extent_line> *out, descriptor_keys *keys) {
    text = text.substr(0, text.find('\0'));
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (key_value(line, "encoding", &keys->encoding) ||
            key_value(line, "parentCID", &keys->parent_cid) ||
            key_value(line, "parentFileNameHint", &keys->parent_hint))
            continue;
        extent_line e{};
        const int r = parse_line(line, &e);
        if (r < 0) return 1;
        // An extent of no sectors holds no byte of the medium.
        if (r == 1 && e.sectors > 0) out->push_back(std::move(e));
    }
    return 0;
}

// Code points of windows-1252's bytes 0x80 to 0x9f; those it leaves undefined keep their own,
// as Windows decodes them. Bytes from 0xa0 are ISO-8859-1's, which are Unicode's.
constexpr uint16_t kCp1252High[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An extent name in UTF-8, decoded from the descriptor's encoding: false for a name of other
// than ASCII bytes in an encoding not decoded here.
bool decode_name(const std::string &encoding, const std::string &name, std::string *out) {
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || encoding.empty() || same_word(encoding, "UTF-8") || same_word(encoding, "UTF8")) {
        *out = name;
        return true;
    }
    const bool cp1252 = same_word(encoding, "windows-1252") || same_word(encoding, "cp1252");
    if (!cp1252 && !same_word(encoding, "ISO-8859-1") && !same_word(encoding, "latin1"))
        return false;
    out->clear();
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const uint32_t cp = cp1252 && byte >= 0x80 && byte < 0xa0 ? kCp1252High[byte - 0x80] : byte;
        char utf8[4];
        out->append(utf8, static_cast<size_t>(str_utf8_put(utf8, cp)));
    }
    return true;
}

// ---- Files ------------------------------------------------------------------------------------

int errno_fail(pl_error *err, const std::string &path) {
    const int eno = errno;
    ERRP_SET(err, os_verr_get(eno), "[%s]: %s", smif_printable_name(path).c_str(),
             os_errno_str(eno));
    return -1;
}

// Opens the extent's file when it is closed, closing the one used longest ago when too many
// are open. 0, or -1 with err set.
int ensure_open(smif_vmdk *v, smif_vmdk_extent *e, pl_error *err) {
    e->used = ++v->tick;
    if (e->file.ctx) return 0;
    if (v->open_files >= kMaxOpen) {
        smif_vmdk_extent *old = nullptr;
        for (smif_vmdk_extent &x : v->extents)
            if (x.file.ctx && !x.borrowed && &x != e && (!old || x.used < old->used)) old = &x;
        if (old) {
            os_file_close(static_cast<os_file *>(old->file.ctx));
            old->file.ctx = nullptr;
            --v->open_files;
        }
    }
    os_file *f = os_file_open_judged(e->path.c_str(), e->judged, false);
    if (!f) return errno_fail(err, e->path);
    e->file.ctx = f;
    ++v->open_files;
    return 0;
}

// The extent's file size, opened and closed again. -1 with err set.
int64_t file_size(const std::string &path, const struct os_stat &judged, pl_error *err) {
    os_file *f = os_file_open_judged(path.c_str(), judged, false);
    const int64_t size = f ? os_file_size(f) : -1;
    if (size < 0) errno_fail(err, path);
    if (f) os_file_close(f);
    return size;
}

int extent_fault(pl_error *err, const smif_vmdk_extent &e, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int extent_fault(pl_error *err, const smif_vmdk_extent &e, const char *fmt, ...) {
    char text[384];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    ERRP_SET(err, VERR_INVALID_FILE_BODY, "VMDK extent %s: %s", e.name.c_str(), text);
    return -1;
}

// ---- Sparse extents ---------------------------------------------------------------------------

// A sparse extent header (or footer) that its grains' reader must not guess at: -1 with err
// set naming the extent (VERR_NOT_SUPPORTED).
int refuse_header(const smif_vmdk_extent &e, const uint8_t *h, const char *what, pl_error *err) {
    const std::string where = "extent " + e.name + " " + what;
    return smif_vmdk_check_header(h, where.c_str(), err);
}

// The header of a sparse extent (or its footer, where a stream keeps the directory at its
// end) and its grain directory. 0, or -1 with err set.
int open_sparse(smif_vmdk *v, smif_vmdk_extent *e, pl_error *err) {
    if (ensure_open(v, e, err) != 0) return -1;
    uint8_t h[VMDK_HEAD_SIZE];
    if (smif_map_file_read(&e->file, h, sizeof(h), 0, err) != 0) return -1;
    if (std::memcmp(h, "KDMV", 4) != 0)
        return extent_fault(err, *e, "no sparse extent header at offset 0");
    if (refuse_header(*e, h, "header", err) != 0) return -1;
    if (load_le<uint64_t>(h + VMDK_OFF_GD_OFFSET) == kGdAtEnd) {
        if (e->file.size < 1024 ||
            smif_map_file_read(&e->file, h, sizeof(h), e->file.size - 1024, err) != 0 ||
            std::memcmp(h, "KDMV", 4) != 0)
            return extent_fault(err, *e, "no footer at offset %lld, where its header places it",
                                static_cast<long long>(e->file.size - 1024));
        if (refuse_header(*e, h, "footer", err) != 0) return -1;
    }
    const uint32_t flags = load_le<uint32_t>(h + VMDK_OFF_FLAGS);
    const uint64_t capacity = load_le<uint64_t>(h + VMDK_OFF_CAPACITY);
    const uint64_t grain = load_le<uint64_t>(h + VMDK_OFF_GRAIN_SIZE);
    const uint32_t gtes = load_le<uint32_t>(h + VMDK_OFF_GTES_PER_GT);
    const uint64_t gd = load_le<uint64_t>(h + VMDK_OFF_GD_OFFSET);
    if (grain < 1 || grain > kMaxGrainSectors || gtes < 1 || gtes > kMaxGtes)
        return extent_fault(err, *e, "grains of %llu sectors, %u entries a grain table",
                            static_cast<ull>(grain), gtes);
    e->grain = grain * kSector;
    e->gtes = gtes;
    e->capacity = capacity > UINT64_MAX / kSector ? UINT64_MAX : capacity * kSector;
    e->zeroed_grains = (flags & kFlagZeroedGrains) != 0;
    // The compression method says how grains are stored, as qemu reads them: a stream whose
    // flags lost the compressed bit still holds deflated grains (smif_vmdk_check_header
    // refused the flag without a method).
    e->compressed = load_le<uint16_t>(h + VMDK_OFF_COMPRESS) == VMDK_COMPRESS_DEFLATE;
    e->markers = (flags & VMDK_FLAG_MARKERS) != 0;
    // The directory's entries for the part of the capacity the descriptor uses; they must be
    // in the file, which bounds what a hostile capacity can ask for.
    const uint64_t used = std::min(capacity, e->bytes / kSector);
    const uint64_t reach = grain * gtes;
    const uint64_t entries = used / reach + (used % reach != 0);
    const auto size = static_cast<uint64_t>(e->file.size);
    if (gd > size / kSector || entries * 4 > size - gd * kSector)
        return extent_fault(err, *e,
                            "grain directory at offset %llu (%llu bytes) past the end of the "
                            "file (%llu bytes)",
                            static_cast<ull>(gd * kSector), static_cast<ull>(entries * 4),
                            static_cast<ull>(size));
    std::vector<uint8_t> raw(static_cast<size_t>(entries * 4));
    if (smif_map_file_read(&e->file, raw.data(), raw.size(), static_cast<int64_t>(gd * kSector),
                           err) != 0)
        return -1;
    e->gd.resize(static_cast<size_t>(entries));
    for (size_t i = 0; i < e->gd.size(); ++i) e->gd[i] = load_le<uint32_t>(raw.data() + 4 * i);
    return 0;
}

// Grain table gdi of a sparse extent, checked and read when it is not kept: its bytes, or
// null with err set.
const uint8_t *load_gt(smif_vmdk *v, smif_vmdk_extent *e, uint64_t gdi, pl_error *err) {
    for (smif_vmdk::slot &s : v->slots) {
        if (s.extent == e && s.index == gdi && !s.raw.empty()) {
            s.used = ++v->tick;
            return s.raw.data();
        }
    }
    const uint64_t at = uint64_t{e->gd[gdi]} * kSector;
    const uint64_t bytes = e->gtes * 4;
    const auto size = static_cast<uint64_t>(e->file.size);
    if (at > size || bytes > size - at) {
        extent_fault(err, *e,
                     "grain table %llu (medium offset %llu) at offset %llu past the end of the "
                     "file (%llu bytes)",
                     static_cast<ull>(gdi), static_cast<ull>(e->start + gdi * e->gtes * e->grain),
                     static_cast<ull>(at), static_cast<ull>(size));
        return nullptr;
    }
    smif_vmdk::slot *victim = &v->slots[0];
    for (smif_vmdk::slot &s : v->slots)
        if (s.used < victim->used) victim = &s;
    victim->extent = nullptr;
    victim->raw.resize(static_cast<size_t>(bytes));
    if (smif_map_file_read(&e->file, victim->raw.data(), victim->raw.size(),
                           static_cast<int64_t>(at), err) != 0)
        return nullptr;
    victim->extent = e;
    victim->index = gdi;
    victim->used = ++v->tick;
    return victim->raw.data();
}

int sparse_lookup(smif_vmdk *v, smif_vmdk_extent *e, uint64_t rel, uint64_t at, smif_piece *p,
                  pl_error *err) {
    const uint64_t g = rel / e->grain;
    const uint64_t within = rel % e->grain;
    const uint64_t gdi = g / e->gtes;
    const uint64_t gti = g % e->gtes;
    const uint64_t left = e->bytes - rel;
    if (gdi >= e->gd.size())
        return extent_fault(err, *e, "medium offset %llu lies past its capacity of %llu bytes",
                            static_cast<ull>(at), static_cast<ull>(e->capacity));
    if (e->gd[gdi] == 0) {
        // No grain table: its whole reach is unallocated.
        p->kind = SMIF_PIECE_ZEROS;
        p->length = std::min(left, (gdi + 1) * e->gtes * e->grain - rel);
        return 0;
    }
    // The extent may have been closed to keep the open files few: its table is read through it.
    if (ensure_open(v, e, err) != 0) return -1;
    const uint8_t *table = load_gt(v, e, gdi, err);
    if (!table) return -1;
    const uint32_t entry = load_le<uint32_t>(table + gti * 4);
    p->length = std::min(left, e->grain - within);
    if (entry == 0 || (entry == kZeroedGrain && e->zeroed_grains)) {
        p->kind = SMIF_PIECE_ZEROS;
        return 0;
    }
    const uint64_t host = uint64_t{entry} * kSector;
    if (host >= static_cast<uint64_t>(e->file.size))
        return extent_fault(err, *e,
                            "grain %llu (medium offset %llu) at offset %llu past the end of the "
                            "file (%lld bytes)",
                            static_cast<ull>(g), static_cast<ull>(at - within),
                            static_cast<ull>(host), static_cast<long long>(e->file.size));
    p->file = &e->file;
    if (e->compressed) {
        // Room for a grain that deflate made larger, as qemu reads it.
        p->kind = SMIF_PIECE_PACKED;
        p->host = static_cast<int64_t>(host);
        p->stored = static_cast<uint32_t>(2 * e->grain + (e->markers ? kMarkerSize : 0));
        p->unit = static_cast<uint32_t>(e->grain);
        p->unit_start = at - within;
        return 0;
    }
    p->kind = SMIF_PIECE_DATA;
    p->host = static_cast<int64_t>(host + within);
    return 0;
}

// ---- The reader ops ---------------------------------------------------------------------------

int vmdk_lookup(void *fmt, int64_t offset, smif_piece *p, pl_error *err) {
    auto *v = static_cast<smif_vmdk *>(fmt);
    const auto at = static_cast<uint64_t>(offset);
    auto it = std::upper_bound(v->extents.begin(), v->extents.end(), at,
                               [](uint64_t o, const smif_vmdk_extent &e) { return o < e.start; });
    smif_vmdk_extent &e = *(it - 1);
    const uint64_t rel = at - e.start;
    switch (e.kind) {
        case EXTENT_ZERO:
            p->kind = SMIF_PIECE_ZEROS;
            p->length = e.bytes - rel;
            return 0;
        case EXTENT_FLAT:
            if (ensure_open(v, &e, err) != 0) return -1;
            p->kind = SMIF_PIECE_DATA;
            p->length = e.bytes - rel;
            p->file = &e.file;
            p->host = static_cast<int64_t>(e.offset + rel);
            return 0;
        default:
            return sparse_lookup(v, &e, rel, at, p, err);
    }
}

int64_t vmdk_unpack(void *fmt, smif_inflater *z, const uint8_t *in, size_t n, uint8_t *out,
                    const smif_piece &p, pl_error *err) {
    auto *v = static_cast<smif_vmdk *>(fmt);
    const smif_vmdk_extent *e = nullptr;
    for (const smif_vmdk_extent &x : v->extents)
        if (&x.file == p.file) e = &x;
    size_t len = n;
    if (e->markers) {
        const uint32_t size = n >= kMarkerSize ? load_le<uint32_t>(in + 8) : 0;
        const uint64_t in_file = static_cast<uint64_t>(e->file.size - p.host);
        if (size > n - kMarkerSize && in_file >= kMarkerSize + uint64_t{size}) {
            // The file holds them, but no grain of the header's size deflates to so many.
            extent_fault(err, *e,
                         "compressed grain (medium offset %llu) at offset %lld: its marker "
                         "gives %u bytes, more than a grain of the header's grain size of %llu "
                         "bytes takes",
                         static_cast<ull>(p.unit_start), static_cast<long long>(p.host), size,
                         static_cast<ull>(e->grain));
            return -1;
        }
        if (size == 0 || size > n - kMarkerSize) {
            extent_fault(err, *e,
                         "compressed grain (medium offset %llu) at offset %lld: its marker "
                         "gives %u bytes, the file holds %zu",
                         static_cast<ull>(p.unit_start), static_cast<long long>(p.host), size,
                         n < kMarkerSize ? size_t{0} : n - kMarkerSize);
            return -1;
        }
        // A grain starts on the grain grid: a marker placed off it belongs to grains of
        // another size than the header's.
        const uint64_t lba = load_le<uint64_t>(in);
        const uint64_t grain_sectors = e->grain / kSector;
        if (lba % grain_sectors != 0) {
            extent_fault(err, *e,
                         "compressed grain (medium offset %llu) at offset %lld: its marker "
                         "places it at sector %llu, off the grid of the header's %llu-sector "
                         "grains",
                         static_cast<ull>(p.unit_start), static_cast<long long>(p.host),
                         static_cast<ull>(lba), static_cast<ull>(grain_sectors));
            return -1;
        }
        in += kMarkerSize;
        len = size;
    }
    // A grain holds grainSize sectors: one that inflates to more was written with other
    // grains than the header says, and its bytes would land in the wrong places.
    bool more = false;
    const int64_t got = smif_inflate(z, SMIF_INFLATE_ZLIB, in, len, out, p.unit, &more);
    if (got < 0)
        extent_fault(err, *e, "compressed grain (medium offset %llu) at offset %lld: damaged",
                     static_cast<ull>(p.unit_start), static_cast<long long>(p.host));
    else if (more)
        extent_fault(err, *e,
                     "compressed grain (medium offset %llu) at offset %lld inflates to more "
                     "than the header's grain size of %llu bytes",
                     static_cast<ull>(p.unit_start), static_cast<long long>(p.host),
                     static_cast<ull>(e->grain));
    return more ? -1 : got;
}

constexpr smif_map_ops kVmdkOps = {.lookup = vmdk_lookup, .unpack = vmdk_unpack};

// The descriptor's text: the file itself, or what a sparse extent holds of its own. 0; 1 when
// it is no descriptor this reader takes; -1 with err set (an image whose writer stopped before
// its end: VERR_NOT_SUPPORTED, saying how far it got).
int read_descriptor(os_file *f, const char *path, std::string *text, pl_error *err) {
    const int64_t size = os_file_size(f);
    if (size < 0) return errno_fail(err, path);
    const smif_map_file file{smif_os_file_read, f, size, path, false};
    uint8_t h[VMDK_HEAD_SIZE] = {};
    int64_t at = 0;
    int64_t len = size;
    if (size >= static_cast<int64_t>(VMDK_HEAD_SIZE)) {
        if (smif_map_file_read(&file, h, sizeof(h), 0, err) != 0) return -1;
        // The mark of an image that the stream writer left unfinished (a stop, a failed
        // write): its grains and tables hold only what came before that.
        if (std::memcmp(h, "kdmv", 4) == 0) {
            const uint64_t cap = load_le<uint64_t>(h + VMDK_OFF_CAPACITY);
            ERRP_SET(err, VERR_NOT_SUPPORTED,
                     "VMDK image %s is unfinished: the copy that wrote it stopped after %llu of "
                     "its %llu bytes; a copy into it with conv=resume completes it",
                     smif_printable_name(path).c_str(),
                     static_cast<ull>(load_le<uint64_t>(h + VMDK_OFF_WRITTEN)),
                     static_cast<ull>(cap > UINT64_MAX / kSector ? UINT64_MAX : cap * kSector));
            return -1;
        }
        if (std::memcmp(h, "KDMV", 4) == 0) {
            const uint64_t off = load_le<uint64_t>(h + VMDK_OFF_DESC_OFFSET);
            const uint64_t sectors = load_le<uint64_t>(h + VMDK_OFF_DESC_SIZE);
            if (off > static_cast<uint64_t>(size) / kSector ||
                sectors > static_cast<uint64_t>(kMaxDescriptor) / kSector)
                return 1;
            at = static_cast<int64_t>(off * kSector);
            len = std::min<int64_t>(static_cast<int64_t>(sectors * kSector), size - at);
        }
    }
    if (len > kMaxDescriptor) return 1;
    text->resize(static_cast<size_t>(len));
    return smif_map_file_read(&file, text->data(), text->size(), at, err) != 0 ? -1 : 0;
}

}  // namespace

int smif_vmdk_open(os_file *file, const char *path, bool embedded, smif_vmdk_resolve_fn resolve,
                   void *ctx, smif_vmdk **out, int64_t *media, pl_error *err) {
    *out = nullptr;
    const std::string shown = smif_printable_name(path);
    std::string text;
    const int got = read_descriptor(file, path, &text, err);
    if (got < 0) return -1;
    std::vector<extent_line> lines;
    descriptor_keys keys;
    if (got != 0 || parse_descriptor(text, &lines, &keys) != 0) {
        ERRP_SET(err, VERR_NOT_SUPPORTED,
                 "VMDK descriptor %s: a descriptor or extent kind that is not read: not supported",
                 shown.c_str());
        return -1;
    }
    // The parent's content identifier: none for a disk of its own.
    if (!keys.parent_cid.empty() && !same_word(keys.parent_cid, "ffffffff")) {
        ERRP_SET(err, VERR_NOT_SUPPORTED,
                 "VMDK image holding changes to a parent image (%s), which is not read: not "
                 "supported",
                 smif_printable_name(keys.parent_hint).c_str());
        return -1;
    }
    if (lines.empty()) {
        ERRP_SET(err, VERR_INVALID_FILE_BODY, "VMDK descriptor %s: no extent", shown.c_str());
        return -1;
    }
    std::unique_ptr<smif_vmdk> v(new (std::nothrow) smif_vmdk);
    if (!v) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    v->descriptor = shown;
    v->extents.resize(lines.size());
    uint64_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const extent_line &l = lines[i];
        if (l.sectors > UINT64_MAX / kSector / 2 || start > UINT64_MAX / 4) {
            ERRP_SET(err, VERR_INVALID_FILE_BODY, "VMDK descriptor %s: extents of %llu sectors",
                     shown.c_str(), static_cast<ull>(l.sectors));
            return -1;
        }
        smif_vmdk_extent &e = v->extents[i];
        e.kind = l.kind;
        e.start = start;
        e.bytes = l.sectors * kSector;
        start += e.bytes;
        std::string name;
        if (!decode_name(keys.encoding, l.name, &name)) {
            ERRP_SET(err, VERR_NOT_SUPPORTED,
                     "VMDK extent %s (named by %s) in the encoding %s, which is not decoded: not "
                     "supported",
                     smif_printable_name(l.name).c_str(), shown.c_str(),
                     smif_printable_name(keys.encoding).c_str());
            return -1;
        }
        e.name = smif_printable_name(name) + " (named by " + v->descriptor + ")";
        // Data the image says may not be read are not read: they are zeros here, and said
        // where a run shows it before the first byte (qemu leaves such an extent out, and
        // every byte after it moves).
        if (l.no_access) {
            PL_LOG(LOG2_ERR, "bd",
                   "VMDK extent %s is NOACCESS: its %llu bytes at medium offset %llu read as "
                   "zeros\n",
                   e.name.c_str(), static_cast<ull>(e.bytes), static_cast<ull>(e.start));
            e.kind = EXTENT_ZERO;
        }
        if (e.kind == EXTENT_ZERO) continue;
        // A sparse extent holding the descriptor of its one extent is that extent, whatever
        // name the line gives it: a copy renamed must not read the file it was copied from.
        os_file *open = nullptr;
        if (embedded && lines.size() == 1) {
            e.path = path;
            open = file;
        } else if (resolve(ctx, name, &e.path, &open, &e.judged, err) != 0) {
            return -1;
        }
        e.file.read = smif_os_file_read;
        e.file.name = e.name.c_str();
        if (open) {
            e.file.ctx = open;
            e.borrowed = true;
            e.file.size = os_file_size(open);
            if (e.file.size < 0) return errno_fail(err, e.path);
        } else {
            e.file.size = file_size(e.path, e.judged, err);
            if (e.file.size < 0) return -1;
        }
        // A grain that the end of the file cuts reads on in zeros, as qemu reads it; flat
        // data must all be there.
        e.file.zeros_past_end = e.kind == EXTENT_SPARSE;
        if (e.kind == EXTENT_FLAT) {
            if (l.offset > UINT64_MAX / kSector / 2)
                return extent_fault(err, e, "offset of %llu sectors", static_cast<ull>(l.offset));
            e.offset = l.offset * kSector;
            const uint64_t end = e.offset + e.bytes;
            if (static_cast<uint64_t>(e.file.size) < end)
                return extent_fault(err, e,
                                    "%lld bytes, short of the %llu bytes its line reads from "
                                    "offset %llu (to %llu)",
                                    static_cast<long long>(e.file.size), static_cast<ull>(e.bytes),
                                    static_cast<ull>(e.offset), static_cast<ull>(end));
        } else if (open_sparse(v.get(), &e, err) != 0) {
            return -1;
        }
    }
    if (start > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(err, VERR_INVALID_FILE_BODY, "VMDK descriptor %s: a medium of %llu bytes",
                 shown.c_str(), static_cast<ull>(start));
        return -1;
    }
    // The medium's pieces point into the extents: their places are fixed from here on.
    v->map = smif_map_new(&kVmdkOps, v.get(), static_cast<int64_t>(start));
    if (!v->map) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    *media = static_cast<int64_t>(start);
    *out = v.release();
    return 0;
}

int64_t smif_vmdk_read(smif_vmdk *v, void *buf, size_t len, int64_t offset, pl_error *err) {
    return smif_map_read(v->map, buf, len, offset, err);
}

void smif_vmdk_close(smif_vmdk *v) {
    delete v;
}
