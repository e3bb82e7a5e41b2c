// A qcow image's clusters found through its L1 and L2 tables: zeroed and unallocated clusters
// as zeros, compressed ones inflated, the others read in runs; every table and cluster an
// entry names checked against the file's end, the cluster grid, the header and the tables.
#include "libblock/bd_smif_qcow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t kTableOffset = 0x00fffffffffffe00;  // of an L1 or standard L2 entry
constexpr uint64_t kRefblockOffset = 0xfffffffffffffe00;
constexpr uint64_t kCompressed = uint64_t{1} << 62;
// Version 1: an entry is a byte offset but for its top bit, which marks a compressed cluster
// whose stored bytes' count sits above the offset.
constexpr uint64_t kCompressedV1 = uint64_t{1} << 63;
constexpr uint64_t kZeroed = 1;  // version 3; reserved before
constexpr uint64_t kSector = 512;
// L2 tables kept: a read crossing from one table's reach into the next needs both.
constexpr int kL2Slots = 2;

}  // namespace

struct smif_qcow {
    smif_map_file file{};
    std::string name;
    uint32_t version = 0;
    uint32_t cluster_bits = 0;
    uint64_t cluster = 0;
    uint64_t l2_entries = 0;     // entries of an L2 table
    uint64_t l2_bytes = 0;       // one cluster but in version 1
    uint64_t l2_reach_back = 0;  // bytes of a table past its first cluster
    uint64_t table_mask = 0;     // the offset bits of an L1 entry
    uint64_t data_mask = 0;      // the offset bits of a standard L2 entry
    uint64_t l1_offset = 0;
    uint64_t l1_bytes = 0;  // as the header declares it
    uint64_t refcount_offset = 0;
    uint64_t refcount_bytes = 0;
    std::vector<uint64_t> l1;         // the entries the medium reaches
    std::vector<uint64_t> refblocks;  // cluster offsets of the refcount blocks, sorted
    std::vector<uint64_t> l2s;        // cluster offsets of the active L2 tables, sorted
    struct slot {
        int64_t index = -1;  // the L1 entry whose table it holds
        uint64_t used = 0;
        std::vector<uint8_t> raw;
    } slots[kL2Slots];
    uint64_t tick = 0;
    smif_map *map = nullptr;

    ~smif_qcow() { smif_map_free(map); }
};

namespace {

smif_qcow *qcow_of(void *fmt) {
    return static_cast<smif_qcow *>(fmt);
}

bool overlaps(uint64_t a, uint64_t b, uint64_t start, uint64_t len) {
    return a < start + len && start < b;
}

bool holds_cluster(const std::vector<uint64_t> &sorted, uint64_t first, uint64_t last,
                   uint64_t cluster) {
    for (uint64_t c = first; c <= last; c += cluster)
        if (std::binary_search(sorted.begin(), sorted.end(), c)) return true;
    return false;
}

// Why the bytes [start, start + len) can hold neither a cluster nor a table: written into why
// (size bytes), or false when they can. An L2 table may not lie among the other L2 tables'
// clusters only when data is asked for (l2_too). A table longer than a cluster (version 1)
// that begins before first still covers it.
bool fault(const smif_qcow *q, uint64_t start, uint64_t len, bool l2_too, char *why, size_t size) {
    // qemu reads a cluster that the end of the file cuts, and its check passes it: the part
    // that is gone reads as zeros (told). One that begins at or past the end is gone.
    const auto file_size = static_cast<uint64_t>(q->file.size);
    if (start >= file_size) {
        std::snprintf(why, size, "past the end of the file (%llu bytes)",
                      static_cast<ull>(file_size));
        return true;
    }
    const char *what = nullptr;
    const uint64_t first = start & ~(q->cluster - 1);
    const uint64_t last = (start + len - 1) & ~(q->cluster - 1);
    if (start < q->cluster)
        what = "the header";
    else if (overlaps(start, start + len, q->l1_offset, q->l1_bytes))
        what = "the L1 table";
    else if (overlaps(start, start + len, q->refcount_offset, q->refcount_bytes))
        what = "the refcount table";
    else if (holds_cluster(q->refblocks, first, last, q->cluster))
        what = "a refcount block";
    else if (l2_too &&
             holds_cluster(q->l2s, first - std::min(first, q->l2_reach_back), last, q->cluster))
        what = "an L2 table";
    if (!what) return false;
    std::snprintf(why, size, "inside %s", what);
    return true;
}

// The L2 table of L1 entry l1i, checked and read when it is not kept: its bytes, or null
// with err set.
const uint8_t *load_l2(smif_qcow *q, uint64_t l1i, pl_error *err) {
    for (smif_qcow::slot &s : q->slots) {
        if (s.index == static_cast<int64_t>(l1i)) {
            s.used = ++q->tick;
            return s.raw.data();
        }
    }
    const uint64_t at = q->l1[l1i] & q->table_mask;
    char why[96];
    if (at % q->cluster != 0)
        std::snprintf(why, sizeof(why), "not aligned to the %llu-byte clusters",
                      static_cast<ull>(q->cluster));
    else if (!fault(q, at, q->l2_bytes, false, why, sizeof(why)))
        why[0] = '\0';
    if (why[0] != '\0') {
        ERRP_SET(err, VERR_INVALID_FILE_BODY,
                 "qcow image L1 entry %llu (medium offset %llu): L2 table at offset %llu %s",
                 static_cast<ull>(l1i), static_cast<ull>((l1i * q->l2_entries) << q->cluster_bits),
                 static_cast<ull>(at), why);
        return nullptr;
    }
    smif_qcow::slot *victim = &q->slots[0];
    for (smif_qcow::slot &s : q->slots)
        if (s.used < victim->used) victim = &s;
    victim->index = -1;
    if (smif_map_fill(q->map, &q->file, victim->raw.data(), q->l2_bytes, static_cast<int64_t>(at),
                      err) != 0)
        return nullptr;
    victim->index = static_cast<int64_t>(l1i);
    victim->used = ++q->tick;
    return victim->raw.data();
}

int entry_fault(const smif_qcow *q, pl_error *err, uint64_t table, uint64_t l2i, uint64_t at,
                const char *what) {
    ERRP_SET(err, VERR_INVALID_FILE_BODY,
             "qcow image L2 entry %llu of the table at offset %llu (medium offset %llu): %s",
             static_cast<ull>(l2i), static_cast<ull>(table),
             static_cast<ull>(at & ~(q->cluster - 1)), what);
    return -1;
}

int cluster_fault(const smif_qcow *q, pl_error *err, uint64_t table, uint64_t l2i, uint64_t at,
                  const char *what, uint64_t host, const char *why) {
    char text[192];
    std::snprintf(text, sizeof(text), "%s at offset %llu %s", what, static_cast<ull>(host), why);
    return entry_fault(q, err, table, l2i, at, text);
}

// What an L2 entry says of its cluster. Unallocated and zeroed clusters are told apart: an
// unallocated one is the backing file's, a zeroed one reads as zeros whatever lies beneath.
enum cluster_kind : int32_t {
    CLUSTER_UNALLOCATED,
    CLUSTER_ZEROED,       // zero flag, no cluster kept
    CLUSTER_ZEROED_KEPT,  // zero flag, its cluster kept for later writes
    CLUSTER_DATA,
    CLUSTER_COMPRESSED,
    CLUSTER_RESERVED,  // bit 0 set in a version 2 image, where it means nothing
};

cluster_kind kind_of(const smif_qcow *q, uint64_t e) {
    if (q->version == 1) {
        if (e & kCompressedV1) return CLUSTER_COMPRESSED;
        return e != 0 ? CLUSTER_DATA : CLUSTER_UNALLOCATED;
    }
    if (e & kCompressed) return CLUSTER_COMPRESSED;
    const bool host = (e & kTableOffset) != 0;
    if (e & kZeroed) {
        if (q->version < 3) return CLUSTER_RESERVED;
        return host ? CLUSTER_ZEROED_KEPT : CLUSTER_ZEROED;
    }
    return host ? CLUSTER_DATA : CLUSTER_UNALLOCATED;
}

// Where a standard cluster lies, checked: 0, or -1 with err set naming the entry.
int check_cluster(const smif_qcow *q, pl_error *err, uint64_t table, uint64_t l2i, uint64_t at,
                  const char *what, uint64_t host) {
    char why[96];
    if (host % q->cluster != 0) {
        std::snprintf(why, sizeof(why), "not aligned to the %llu-byte clusters",
                      static_cast<ull>(q->cluster));
        return cluster_fault(q, err, table, l2i, at, what, host, why);
    }
    if (fault(q, host, q->cluster, true, why, sizeof(why)))
        return cluster_fault(q, err, table, l2i, at, what, host, why);
    return 0;
}

int qcow_lookup(void *fmt, int64_t offset, smif_piece *p, pl_error *err) {
    smif_qcow *q = qcow_of(fmt);
    const auto at = static_cast<uint64_t>(offset);
    const uint64_t ci = at >> q->cluster_bits;
    const uint64_t l1i = ci / q->l2_entries;
    const uint64_t l2i = ci % q->l2_entries;
    const uint64_t within = at & (q->cluster - 1);
    if ((q->l1[l1i] & q->table_mask) == 0) {
        // No L2 table: the whole of its reach is unallocated, and the open refused a backing
        // file that would hold it: zeros.
        p->kind = SMIF_PIECE_ZEROS;
        p->length = (((l1i + 1) * q->l2_entries) << q->cluster_bits) - at;
        return 0;
    }
    const uint8_t *table = load_l2(q, l1i, err);
    if (!table) return -1;
    const uint64_t table_at = q->l1[l1i] & q->table_mask;
    const uint64_t e = load_be<uint64_t>(table + l2i * 8);
    p->length = q->cluster - within;
    const uint64_t host = e & q->data_mask;
    switch (kind_of(q, e)) {
        case CLUSTER_UNALLOCATED:  // no backing file (refused at the open): zeros
        case CLUSTER_ZEROED:
            p->kind = SMIF_PIECE_ZEROS;
            return 0;
        case CLUSTER_ZEROED_KEPT:
            // qemu calls a kept cluster that is off the grid or gone a corrupt image, though
            // it reads as zeros.
            if (check_cluster(q, err, table_at, l2i, at, "zeroed cluster", host) != 0) return -1;
            p->kind = SMIF_PIECE_ZEROS;
            return 0;
        case CLUSTER_RESERVED:
            return entry_fault(q, err, table_at, l2i, at,
                               "bit 0 set, which a version 2 image reserves (its zero flag "
                               "came with version 3)");
        case CLUSTER_DATA:
            if (check_cluster(q, err, table_at, l2i, at, "cluster", host) != 0) return -1;
            p->kind = SMIF_PIECE_DATA;
            p->file = &q->file;
            p->host = static_cast<int64_t>(host + within);
            return 0;
        case CLUSTER_COMPRESSED:
            break;
    }
    uint64_t packed = 0;
    uint64_t stored = 0;
    if (q->version == 1) {
        // The count of stored bytes takes the bits above the offset's.
        const uint32_t x = 63 - q->cluster_bits;
        packed = e & ((uint64_t{1} << x) - 1);
        stored = (e >> x) & (q->cluster - 1);
    } else {
        // The offset's width leaves room for the count of further 512-byte sectors.
        const uint32_t x = 62 - (q->cluster_bits - 8);
        packed = e & ((uint64_t{1} << x) - 1);
        const uint64_t sectors = ((e >> x) & ((uint64_t{1} << (q->cluster_bits - 8)) - 1)) + 1;
        stored = sectors * kSector - (packed & (kSector - 1));
    }
    // The last compressed cluster's sectors may reach past the end of the file, its bytes
    // may not. No stored bytes at all still place the cluster, checked as one byte.
    const auto file_size = static_cast<uint64_t>(q->file.size);
    const uint64_t there =
        packed < file_size ? std::clamp<uint64_t>(stored, 1, file_size - packed) : 1;
    char why[96];
    if (fault(q, packed, there, true, why, sizeof(why)))
        return cluster_fault(q, err, table_at, l2i, at, "compressed cluster", packed, why);
    p->kind = SMIF_PIECE_PACKED;
    p->file = &q->file;
    p->host = static_cast<int64_t>(packed);
    p->stored = static_cast<uint32_t>(stored);
    p->unit = static_cast<uint32_t>(q->cluster);
    p->unit_start = at - within;
    return 0;
}

int64_t qcow_unpack(void *fmt, smif_inflater *z, const uint8_t *in, size_t n, uint8_t *out,
                    const smif_piece &p, pl_error *err) {
    const smif_qcow *q = qcow_of(fmt);
    const int64_t got = smif_inflate(z, SMIF_INFLATE_RAW, in, n, out, p.unit);
    if (got < 0)
        ERRP_SET(err, VERR_INVALID_FILE_BODY,
                 "qcow image compressed cluster at offset %lld (medium offset %llu) of [%s]: "
                 "damaged deflate data",
                 static_cast<long long>(p.host), static_cast<ull>(p.unit_start), q->name.c_str());
    return got;
}

constexpr smif_map_ops kQcowOps = {.lookup = qcow_lookup, .unpack = qcow_unpack};

// Reads count big-endian entries of a table at offset into out: 0, or -1 with err set.
int read_entries(const smif_qcow *q, uint64_t offset, size_t count, std::vector<uint64_t> *out,
                 pl_error *err) {
    std::vector<uint8_t> raw(count * 8);
    if (smif_map_file_read(&q->file, raw.data(), raw.size(), static_cast<int64_t>(offset), err) !=
        0)
        return -1;
    out->resize(count);
    for (size_t i = 0; i < count; ++i) (*out)[i] = load_be<uint64_t>(raw.data() + 8 * i);
    return 0;
}

// The clusters of the refcount blocks and of the active L2 tables, sorted: data found there
// would be the image's own bookkeeping. The refcount table is read as far as the file holds it.
int gather_tables(smif_qcow *q, pl_error *err) {
    const auto file_size = static_cast<uint64_t>(q->file.size);
    if (q->refcount_offset < file_size) {
        const uint64_t n = std::min(q->refcount_bytes, file_size - q->refcount_offset) / 8;
        std::vector<uint64_t> table;
        if (read_entries(q, q->refcount_offset, static_cast<size_t>(n), &table, err) != 0)
            return -1;
        for (const uint64_t e : table)
            if ((e & kRefblockOffset) != 0)
                q->refblocks.push_back(e & kRefblockOffset & ~(q->cluster - 1));
    }
    for (const uint64_t e : q->l1)
        if ((e & q->table_mask) != 0) q->l2s.push_back(e & q->table_mask & ~(q->cluster - 1));
    for (std::vector<uint64_t> *v : {&q->refblocks, &q->l2s}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return 0;
}

}  // namespace

int smif_qcow_open(const smif_map_file &file, const smif_qcow_geometry &g, smif_qcow **out,
                   pl_error *err) {
    *out = nullptr;
    // What the clusters alone cannot give is refused here too: the walk reads an unallocated
    // cluster as zeros only because no backing file holds it.
    if (smif_qcow_refuse_unread(g, file.read, file.ctx, file.size, err) != 0) return -1;
    std::unique_ptr<smif_qcow> q(new (std::nothrow) smif_qcow);
    if (!q) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    q->name = file.name ? file.name : "";
    q->file = file;
    q->file.name = q->name.c_str();
    q->file.zeros_past_end = true;
    q->version = g.version;
    q->cluster_bits = g.cluster_bits;
    q->cluster = uint64_t{1} << g.cluster_bits;
    q->l2_entries = uint64_t{1} << g.l2_bits;
    q->l2_bytes = q->l2_entries * 8;
    q->l2_reach_back = q->l2_bytes > q->cluster ? q->l2_bytes - q->cluster : 0;
    q->table_mask = g.version == 1 ? ~uint64_t{0} : kTableOffset;
    q->data_mask = g.version == 1 ? ~kCompressedV1 : kTableOffset;
    q->l1_offset = g.l1_offset;
    q->l1_bytes = uint64_t{g.l1_size} * 8;
    q->refcount_offset = g.refcount_offset;
    q->refcount_bytes = uint64_t{g.refcount_clusters} * q->cluster;
    const uint64_t reach = q->l2_entries << g.cluster_bits;
    const uint64_t l1_need = g.media / reach + (g.media % reach != 0);
    if (read_entries(q.get(), g.l1_offset, static_cast<size_t>(l1_need), &q->l1, err) != 0 ||
        gather_tables(q.get(), err) != 0)
        return -1;
    for (smif_qcow::slot &s : q->slots) s.raw.resize(q->l2_bytes);
    q->map = smif_map_new(&kQcowOps, q.get(), static_cast<int64_t>(g.media));
    if (!q->map) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    *out = q.release();
    return 0;
}

int64_t smif_qcow_read(smif_qcow *q, void *buf, size_t len, int64_t offset, pl_error *err) {
    return smif_map_read(q->map, buf, len, offset, err);
}

void smif_qcow_close(smif_qcow *q) {
    delete q;
}
