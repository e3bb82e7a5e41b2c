// Chained block I/O: collecting ranges, packing them into request lists, unpacking replies,
// and the executors that perform lists against a target.
#include "libpal/tframe/file_chain.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_assert.h"

namespace {

// Each list opens with this base as a little-endian 64-bit value; every entry's offset is relative
// to it.
constexpr int64_t kHead = 8;   // the base that opens a request list
// Two little-endian int32 values; in a write list the entry's data follows right after them.
constexpr int64_t kEntry = 8;  // {offset, length}
// In a reply a read entry carries its data after this count, while a write entry has the count
// alone.
constexpr int64_t kSlot = 4;   // the count in front of each reply entry

// Every failure in this file is logged at error level under "pal".
#define CHAIN_LOG(...) PL_LOG(LOG2_ERR, "pal", __VA_ARGS__)

// The absolute offset of an entry, or -1 when the entry or its end leaves 0..2^63 - 1.
int64_t entry_abs(uint64_t base, int32_t offset, int32_t length) {
    int64_t abs;
    int64_t end;
    // The base must fit int64 before the signed addition below. A negative offset passes as long
    // as base + offset stays at 0 or above: base 100 with offset -50 gives 50, but base 10 with
    // offset -50 gives -40 and so -1.
    if (length < 0 || base > static_cast<uint64_t>(INT64_MAX)) return -1;
    if (__builtin_add_overflow(static_cast<int64_t>(base), int64_t{offset}, &abs) || abs < 0)
        return -1;
    // Only the end's overflow is checked; the end itself is not returned.
    if (__builtin_add_overflow(abs, int64_t{length}, &end)) return -1;
    return abs;
}

// A null side, or one without an item array, counts as empty.
int64_t item_count(const file_chain_buf *s) {
    return s && s->items ? static_cast<int64_t>(s->items->count) : 0;
}
// There is no bounds check, so callers keep i below item_count.
file_chain_item *item_at(const file_chain_buf *s, int64_t i) {
    return static_cast<file_chain_item *>(s->items->items[i]);
}

file_chain_item *new_item(int32_t offset, int32_t length) {
    auto *it = static_cast<file_chain_item *>(os_malloc0(sizeof(file_chain_item)));
    if (!it) return nullptr;
    if (!(it->data = static_cast<uint8_t *>(os_malloc0(static_cast<size_t>(length))))) {
        os_free(it);
        return nullptr;
    }
    it->offset = offset;
    it->length = length;
    return it;
}

void free_item(file_chain_item *it) {
    if (!it) return;
    os_free(it->data);
    os_free(it);
}

// The array pointer is cleared so that a second call, or item_count, sees no items.
void free_items(file_chain_buf *s) {
    if (!s || !s->items) return;
    for (int64_t i = 0; i < item_count(s); i++) free_item(item_at(s, i));
    array_ptr_free(s->items);
    s->items = nullptr;
}

// Only the request being packed is forgotten; the items and the contents of req and rep stay.
void clear_request(file_chain_buf *s) {
    s->rep_need = 0;
    s->req_len = 0;
    s->first_idx = 0;
    s->entries = 0;
}

file_chain_buf *new_side(uint64_t size) {
    auto *s = static_cast<file_chain_buf *>(os_malloc0(sizeof(file_chain_buf)));
    if (!s) return nullptr;
    s->req = static_cast<uint8_t *>(os_malloc0(size));
    s->rep = static_cast<uint8_t *>(os_malloc0(size));
    // If either buffer is missing, both buffers and the side are freed, so a side either has both
    // buffers or does not exist.
    if (!s->req || !s->rep) {
        os_free(s->req);
        os_free(s->rep);
        os_free(s);
        return nullptr;
    }
    return s;
}

void free_side(file_chain_buf *s) {
    if (!s) return;
    free_items(s);
    os_free(s->req);
    os_free(s->rep);
    os_free(s);
}

int cmp_by_offset(const void *a, const void *b) {
    // The array holds pointers to items, so each element is a pointer to a pointer.
    const auto *x = *static_cast<file_chain_item *const *>(a);
    const auto *y = *static_cast<file_chain_item *const *>(b);
    return x->offset < y->offset ? -1 : x->offset > y->offset ? 1 : 0;
}

// Shortest first; equal lengths by offset, so both sides of a diff pack alike.
int cmp_by_length(const void *a, const void *b) {
    const auto *x = *static_cast<file_chain_item *const *>(a);
    const auto *y = *static_cast<file_chain_item *const *>(b);
    if (x->length != y->length) return x->length < y->length ? -1 : 1;
    return cmp_by_offset(a, b);
}

int side_count(const file_chain_ctx *ctx) {
    // The second side counts only when it was asked for and was allocated.
    return ctx->two_sides && ctx->sides[1] ? 2 : 1;
}

// Appends the pending range as one item to every side; all sides or none get it.
int add_item(file_chain_ctx *ctx) {
    const int n = side_count(ctx);
    for (int i = 0; i < n; i++) {
        file_chain_buf *s = ctx->sides[i];
        // The array is made on first use when file_chain_reset has not run.
        if (!s->items) s->items = array_ptr_new(8);
        file_chain_item *it =
            s->items ? new_item(ctx->pending_offset, ctx->pending_length) : nullptr;
        if (it && array_ptr_push(s->items, it) == 0) continue;
        free_item(it);
        // Rollback: each earlier side already got the item, so its last entry is freed and
        // removed. This keeps the item counts of the sides equal, and the pending range stays in
        // ctx.
        for (int j = 0; j < i; j++) {
            file_chain_buf *d = ctx->sides[j];
            free_item(item_at(d, item_count(d) - 1));
            array_ptr_remove_at(d->items, -1);
        }
        CHAIN_LOG("off=%d len=%d error: out of memory", ctx->pending_offset, ctx->pending_length);
        return -1;
    }
    return 0;
}

// ---- Passes ----------------------------------------------------------------------------------

enum class step { go, stop, fail };

void start_pass(file_chain_buf *s, void *dev, uint64_t base) {
    // The stat_* totals are not touched here, so they keep adding up over passes; only the
    // per-pass byte counts, result and error fields restart.
    clear_request(s);
    s->base = base;
    s->dev = dev;
    s->result = 0;
    s->error_code = 0;
    s->err_op = nullptr;
    s->err_is_read = 0;
    s->err_offset = 0;
    s->rbytes = 0;
    s->wbytes = 0;
}

int pass_result(const file_chain_buf *s, step st) {
    // A stop asked by the progress callback is not an error, since go and stop both give 0.
    if (st != step::fail) return 0;
    return s->error_code ? s->error_code : -1;
}

// Records a failed operation and lets the caller's error callback see it.
step failed(file_chain_ctx *ctx, int side, const char *op, int is_read, int64_t offset) {
    file_chain_buf *s = ctx->sides[side];
    s->err_op = op;
    s->err_is_read = is_read;
    s->err_offset = offset;
    // The error callback runs after the fields above are set, so it can read them.
    if (ctx->error) ctx->error(ctx, side);
    return step::fail;
}

bool stop_asked(file_chain_ctx *ctx, int side) {
    if (!ctx->progress) return false;
    file_chain_buf *s = ctx->sides[side];
    // The callback's value is kept in result, and any nonzero value stops the pass.
    s->result = ctx->progress(ctx, side);
    return s->result != 0;
}

// Checks what every pass needs; base + any item offset and length stays below 2^63.
bool pass_ready(const file_chain_ctx *ctx, uint64_t base, bool read) {
    PL_CHK_ASSERT(ctx->sides[0], false);
    // With no_io no callback is called, so none is required.
    if (!ctx->no_io) {
        const bool chained = read ? ctx->chained_read : ctx->chained_write;
        PL_CHK_ASSERT_TXT(read ? ctx->pread != nullptr : ctx->pwrite != nullptr,
                          "ctx->pread/pwrite", false);
        PL_CHK_ASSERT_TXT(!chained || (read ? ctx->cpread : ctx->cpwrite) != nullptr,
                          "ctx->cpread/cpwrite", false);
    }
    // add_range keeps offset + length within INT32_MAX, so this bound keeps base + offset + length
    // below 2^63.
    if (base > static_cast<uint64_t>(INT64_MAX - INT32_MAX)) {
        CHAIN_LOG("base=%llu error: out of range", static_cast<unsigned long long>(base));
        return false;
    }
    return true;
}

// A read fits an empty request and its reply.
bool read_packable(const file_chain_ctx *ctx, const file_chain_item *it) {
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    // The reply must hold the count and the data. With a buffer of 4096, an item of 4091 bytes
    // packs, while one of 4092 is read directly.
    return bs >= kHead + kEntry && it->length + kSlot < bs;
}

// A write fits an empty request with the base.
bool write_packable(const file_chain_ctx *ctx, const file_chain_item *it) {
    // The request must hold the base, the entry and the data, so with a buffer of 4096 an item of
    // up to 4080 bytes packs.
    return it->length + kHead + kEntry <= static_cast<int64_t>(ctx->buffer_size);
}

step read_direct(file_chain_ctx *ctx, int side, file_chain_item *it) {
    file_chain_buf *s = ctx->sides[side];
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    const int64_t at = static_cast<int64_t>(s->base) + it->offset;
    it->rlen = 0;
    // Reads in pieces of at most one buffer. stat_rcap adds the whole buffer for each piece, and
    // stat_rbytes adds what was asked.
    while (it->rlen < it->length) {
        const int64_t piece = std::min<int64_t>(bs, it->length - it->rlen);
        s->stat_rcap += bs;
        s->stat_rbytes += piece;
        int64_t n = piece;
        if (!ctx->no_io) {
            n = ctx->pread(s->dev, it->data + it->rlen, static_cast<size_t>(piece), at + it->rlen);
            if (n < 0) return failed(ctx, side, "pread", 1, static_cast<int64_t>(s->base));
            if (n > piece) {
                CHAIN_LOG("len=%lld error: Data may be incorrect or incomplete",
                          static_cast<long long>(n));
                return step::fail;
            }
        }
        it->rlen += static_cast<int32_t>(n);
        s->rbytes += n;
        // A short piece ends the item without failing. rlen then stays below length, and
        // file_chain_pwrite later refuses such an item.
        if (n < piece) break;
        // Progress is asked only between pieces of the same item; after the last piece, read_items
        // asks.
        if (it->rlen < it->length && stop_asked(ctx, side)) return step::stop;
    }
    return step::go;
}

// Walks a reply into the items of the request that starts at item first and holds entries:
// a read reply carries each entry's data after its count, a write reply the count alone.
// Every count within its item and the reply, nothing after a short entry, no entry missing
// unless a short one ended the reply; short_item, if given, gets the short entry or null.
step walk_reply(file_chain_ctx *ctx, file_chain_buf *s, bool read, int64_t first, int32_t entries,
                int64_t len, const file_chain_item **short_item) {
    if (len > static_cast<int64_t>(ctx->buffer_size)) {
        CHAIN_LOG("len=%lld error: Data may be incorrect or incomplete",
                  static_cast<long long>(len));
        return step::fail;
    }
    int64_t pos = 0;
    int32_t idx = 0;
    const file_chain_item *short_seen = nullptr;
    // Example: entries of 10, 20 and 30 bytes and a read reply of 4+10 then 4+5. The second count
    // is short, so the walk ends at 23 bytes with idx 2, and the missing third entry is accepted
    // because a short one came first.
    while (pos < len) {
        if (len - pos < kSlot) {
            CHAIN_LOG("blen=%d error: Not Enough Data", static_cast<int>(len - pos));
            return step::fail;
        }
        if (idx >= entries || short_seen) {
            CHAIN_LOG("idx=%d error: Too much Data", idx);
            return step::fail;
        }
        file_chain_item *it = item_at(s, first + idx);
        const int32_t n = load_le<int32_t>(s->rep + pos);
        pos += kSlot;
        // For reads, this check also keeps the memcpy below within the reply.
        if (n < 0 || n > it->length || (read && n > len - pos)) {
            CHAIN_LOG("len=%d error: Data may be incorrect or incomplete", n);
            return step::fail;
        }
        if (read) {
            std::memcpy(it->data, s->rep + pos, static_cast<size_t>(n));
            it->rlen = n;
            s->rbytes += n;
            pos += n;
        } else {
            it->wlen = n;
            s->wbytes += n;
        }
        idx++;
        if (n < it->length) short_seen = it;
    }
    if (idx < entries && !short_seen) {
        CHAIN_LOG("blen=%d error: Not Enough Data", static_cast<int>(len));
        return step::fail;
    }
    if (short_item) *short_item = short_seen;
    return step::go;
}

step read_flush(file_chain_ctx *ctx, int side) {
    file_chain_buf *s = ctx->sides[side];
    if (s->entries == 0) return step::go;
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    s->stat_rcap += bs;
    // stat_rbytes adds the reply size the request needs, not what arrives.
    s->stat_rbytes += s->rep_need;
    // With no_io the executor runs without ops and writes only the counts, as if every entry were
    // read in full. walk_reply then copies whatever the reply buffer holds at those places into
    // the items.
    const int64_t r = ctx->no_io ? file_chain_cpread_buf(nullptr, nullptr, s->req, s->req_len,
                                                         s->rep, bs, nullptr)
                                 : ctx->cpread(s->dev, s->req, s->req_len, s->rep, bs);
    if (r < 0) return failed(ctx, side, "cpread", 1, static_cast<int64_t>(s->base));
    // r is the reply length, which walk_reply checks against the buffer size.
    const step st = walk_reply(ctx, s, true, s->first_idx, s->entries, r, nullptr);
    // The request is dropped even after a failed walk, so it is never sent twice.
    clear_request(s);
    return st;
}

// Adds the entry of item idx to the request, opening the request with the base first.
void append_entry(file_chain_buf *s, int64_t idx, const file_chain_item *it) {
    // A request's entries are consecutive items starting at first_idx, and walk_reply maps reply
    // entry k back to item first_idx + k.
    if (s->entries == 0) {
        store_le<uint64_t>(s->req, s->base);
        s->req_len = kHead;
        s->first_idx = idx;
    }
    store_le<int32_t>(s->req + s->req_len, it->offset);
    store_le<int32_t>(s->req + s->req_len + 4, it->length);
    s->req_len += kEntry;
    s->entries++;
}

void read_append(file_chain_buf *s, int64_t idx, file_chain_item *it) {
    append_entry(s, idx, it);
    // rep_need tracks the reply this request will need: 4 + length per entry.
    s->rep_need += it->length + kSlot;
    it->rlen = 0;
}

int read_items(void *dev, file_chain_ctx *ctx, int side, uint64_t base, int64_t *total) {
    if (total) *total = 0;
    if (!pass_ready(ctx, base, true)) return -1;
    file_chain_buf *s = ctx->sides[side];
    start_pass(s, dev, base);
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    step st = step::go;
    for (int64_t i = 0; i < item_count(s) && st == step::go; i++) {
        file_chain_item *it = item_at(s, i);
        // Packing follows item order, which add_range left shortest first, so short items share
        // requests.
        if (ctx->chained_read && read_packable(ctx, it)) {
            // The request is flushed before the entry if either the request or its reply would
            // overflow. With a buffer of 64 and items of 20, two items fit (request 24, reply 48);
            // the third would need a reply of 72, so the first two are sent first.
            if (s->entries && (s->req_len + kEntry > bs || s->rep_need + it->length + kSlot > bs))
                st = read_flush(ctx, side);
            if (st == step::go) read_append(s, i, it);
        } else {
            // Packed entries go out before a direct read, so items are done in order and a failure
            // stops at the right item.
            if (ctx->chained_read) st = read_flush(ctx, side);
            if (st == step::go) st = read_direct(ctx, side, it);
        }
        if (st == step::go && stop_asked(ctx, side)) st = step::stop;
    }
    // The last partial request is sent only when nothing stopped the pass.
    if (ctx->chained_read && st == step::go) {
        st = read_flush(ctx, side);
        if (st == step::go && stop_asked(ctx, side)) st = step::stop;
    }
    // total is set even after a stop or failure, giving the bytes that arrived up to that point.
    if (total) *total = s->rbytes;
    return pass_result(s, st);
}

step write_direct(file_chain_ctx *ctx, file_chain_item *it) {
    // Writes use only the first side.
    file_chain_buf *s = ctx->sides[0];
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    const int64_t at = static_cast<int64_t>(s->base) + it->offset;
    it->wlen = 0;
    while (it->wlen < it->length) {
        const int64_t piece = std::min<int64_t>(bs, it->length - it->wlen);
        s->stat_wcap += bs;
        s->stat_wbytes += piece;
        int64_t n = piece;
        if (!ctx->no_io) {
            n = ctx->pwrite(s->dev, it->data + it->wlen, static_cast<size_t>(piece), at + it->wlen);
            if (n < 0) return failed(ctx, 0, "pwrite", 0, at + it->wlen + piece);
            if (n > piece) {
                CHAIN_LOG("len=%lld error: Data may be incorrect or incomplete",
                          static_cast<long long>(n));
                return step::fail;
            }
        }
        it->wlen += static_cast<int32_t>(n);
        s->wbytes += n;
        // A device that takes less than it was given has not been brought up to date.
        if (n < piece) return failed(ctx, 0, "pwrite", 0, at + it->wlen);
        if (it->wlen < it->length && stop_asked(ctx, 0)) return step::stop;
    }
    return step::go;
}

step write_flush(file_chain_ctx *ctx) {
    file_chain_buf *s = ctx->sides[0];
    if (s->entries == 0) return step::go;
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    s->stat_wcap += bs;
    s->stat_wbytes += s->req_len;
    const int64_t r = ctx->no_io ? file_chain_cpwrite_buf(nullptr, nullptr, s->req, s->req_len,
                                                          s->rep, bs, nullptr)
                                 : ctx->cpwrite(s->dev, s->req, s->req_len, s->rep, bs);
    // first and entries are saved here because clear_request wipes them before the reply is
    // walked.
    const int64_t first = s->first_idx;
    const int32_t entries = s->entries;
    // The request is cleared before r is checked, so a failed request is not sent again.
    clear_request(s);
    if (r < 0) return failed(ctx, 0, "cpwrite", 0, static_cast<int64_t>(s->base));
    const file_chain_item *short_item = nullptr;
    const step st = walk_reply(ctx, s, false, first, entries, r, &short_item);
    if (st != step::go) return st;
    // A short entry means the device stopped taking data, so the pass fails with the offset where
    // writing stopped.
    if (short_item)
        return failed(ctx, 0, "cpwrite", 0,
                      static_cast<int64_t>(s->base) + short_item->offset + short_item->wlen);
    return step::go;
}

void write_append(file_chain_buf *s, int64_t idx, file_chain_item *it) {
    append_entry(s, idx, it);
    // The entry's data follows it in the request, and the executor takes the data from the list.
    std::memcpy(s->req + s->req_len, it->data, static_cast<size_t>(it->length));
    s->req_len += it->length;
    it->wlen = 0;
}

// ---- Executors ---------------------------------------------------------------------------------

// A list or reply that cannot be right: what names the value that gave it away.
void list_error(pl_error *errp, const char *what, long long value) {
    // When errp is given it gets -1 with the same text.
    CHAIN_LOG("%s=%lld error: Data may be incorrect", what, value);
    if (errp) ERRP_SET(errp, -1, "Data may be incorrect");
}

// Checks the whole list before anything is done, so a malformed list changes nothing.
bool list_valid(const uint8_t *p, int64_t list_len, bool write, int64_t reply_cap, pl_error *errp) {
    if (!p || list_len < kHead) {
        CHAIN_LOG("lbs=%lld <8", static_cast<long long>(list_len));
        if (errp) ERRP_SET(errp, -1, "invalid param lbs=%lld <8", static_cast<long long>(list_len));
        return false;
    }
    // Walks the entries as the executors will, adding up the reply they would write, and fails at
    // the first entry that cannot be done.
    const uint64_t base = load_le<uint64_t>(p);
    int64_t pos = kHead;
    int64_t out = 0;
    while (pos < list_len) {
        if (list_len - pos < kEntry) {
            CHAIN_LOG("lbs=%lld <8", static_cast<long long>(list_len - pos));
            if (errp)
                ERRP_SET(errp, -1, "invalid param lbs=%lld <8",
                         static_cast<long long>(list_len - pos));
            return false;
        }
        const int32_t off = load_le<int32_t>(p + pos);
        const int32_t len = load_le<int32_t>(p + pos + 4);
        pos += kEntry;
        // The failure is reported as len when the length is negative, and as off otherwise.
        if (entry_abs(base, off, len) < 0) {
            if (len < 0)
                list_error(errp, "len", len);
            else
                list_error(errp, "off", off);
            return false;
        }
        if (write) {
            // A write entry's data must lie within the list itself.
            if (len > list_len - pos) {
                list_error(errp, "len", len);
                return false;
            }
            pos += len;
            // A write reply needs 4 bytes per entry.
            if (out + kSlot > reply_cap) {
                list_error(errp, "olen", reply_cap);
                return false;
            }
            out += kSlot;
        } else {
            // A read reply needs 4 plus the length per entry. With a cap of 300 and entries of 100
            // and 200, the first takes 104, the second would reach 308, and the list is refused.
            if (out + kSlot + len > reply_cap) {
                list_error(errp, "len", len);
                return false;
            }
            out += kSlot + len;
        }
    }
    return true;
}

// A target that claims more bytes than it was asked for.
int64_t overlong(pl_error *errp, int64_t n) {
    list_error(errp, "len", n);
    return -1;
}

}  // namespace

// ---- Context life ----------------------------------------------------------------------------

int file_chain_init(file_chain_ctx *ctx) {
    PL_CHK_ASSERT(ctx, -1);
    // Both sides must be null, so an already set-up context cannot be initialised over.
    PL_CHK_ASSERT(!ctx->sides[0] && !ctx->sides[1], -1);
    // Buffer sizes stay within int32 range, the range of entry lengths and counts.
    if (ctx->buffer_size == 0 || ctx->buffer_size > static_cast<uint64_t>(INT32_MAX)) {
        CHAIN_LOG("buffer_size=%llu error: out of range",
                  static_cast<unsigned long long>(ctx->buffer_size));
        return -1;
    }
    for (int i = 0; i < (ctx->two_sides ? 2 : 1); i++) {
        if (!(ctx->sides[i] = new_side(ctx->buffer_size))) {
            // Frees any side already made before returning.
            file_chain_exit(ctx);
            CHAIN_LOG("buffer_size=%llu error: out of memory",
                      static_cast<unsigned long long>(ctx->buffer_size));
            return -1;
        }
    }
    return 0;
}

void file_chain_exit(file_chain_ctx *ctx) {
    if (!ctx) return;
    // Both sides are freed and nulled, so init can run again afterwards.
    for (auto &s : ctx->sides) {
        free_side(s);
        s = nullptr;
    }
}

void file_chain_clear_items(file_chain_ctx *ctx) {
    if (!ctx) return;
    // The buffers stay; only the items go.
    for (auto *s : ctx->sides) free_items(s);
}

int file_chain_reset(file_chain_ctx *ctx) {
    PL_CHK_ASSERT(ctx && ctx->sides[0], -1);
    file_chain_clear_items(ctx);
    ctx->pending_offset = 0;
    ctx->pending_length = 0;
    // After clearing, each side gets an empty array and a pass state with no device and a base of
    // 0. If an array cannot be made, that side is left without items.
    for (int i = 0; i < side_count(ctx); i++) {
        file_chain_buf *s = ctx->sides[i];
        start_pass(s, nullptr, 0);
        if (!(s->items = array_ptr_new(8))) return -1;
    }
    return 0;
}

int file_chain_add_range(file_chain_ctx *ctx, int64_t offset, int64_t length) {
    PL_CHK_ASSERT(ctx && ctx->sides[0], -1);
    // offset + length must fit int32 because entries store them as int32. For example, offset
    // INT32_MAX - 10 with length 11 is refused.
    if (offset < 0 || length < 0 || offset > INT32_MAX - length) {
        CHAIN_LOG("off=%lld len=%lld error: out of range", static_cast<long long>(offset),
                  static_cast<long long>(length));
        return -1;
    }
    if (length > 0) {
        // A range that starts where the pending one ends extends it: pending 0/4096 and a new
        // 4096/100 become 0/4196.
        if (ctx->pending_length > 0 && ctx->pending_offset + ctx->pending_length == offset) {
            // offset + length fits, so the merged range does too.
            ctx->pending_length += static_cast<int32_t>(length);
            return 0;
        }
        // A range that is not adjacent first turns the pending range into an item on every side.
        if (ctx->pending_length > 0 && add_item(ctx) != 0) return -1;
        ctx->pending_offset = static_cast<int32_t>(offset);
        ctx->pending_length = static_cast<int32_t>(length);
        return 0;
    }
    // A length of 0 ends collection. The pending range becomes an item, and each side is sorted
    // shortest first for packing.
    if (ctx->pending_length > 0 && add_item(ctx) != 0) return -1;
    ctx->pending_length = 0;
    for (int i = 0; i < side_count(ctx); i++)
        if (ctx->sides[i]->items) array_ptr_sort_cmp(ctx->sides[i]->items, cmp_by_length);
    return 0;
}

// ---- Passes ----------------------------------------------------------------------------------

int file_chain_pread(void *dev, file_chain_ctx *ctx, uint64_t base, int64_t *total) {
    PL_CHK_ASSERT(ctx, -1);
    return read_items(dev, ctx, 0, base, total);
}

int file_chain_pread2(void *dev, file_chain_ctx *ctx, uint64_t base, int64_t *total) {
    PL_CHK_ASSERT(ctx, -1);
    PL_ASSERT_TXT(ctx->sides[1] != nullptr, "fctx!=NULL");
    // Side 1 is read so it can be compared with side 0 in file_chain_diff.
    return read_items(dev, ctx, 1, base, total);
}

int file_chain_pwrite(void *dev, file_chain_ctx *ctx, uint64_t base, int64_t *total) {
    PL_CHK_ASSERT(ctx, -1);
    if (total) *total = 0;
    if (!pass_ready(ctx, base, false)) return -1;
    file_chain_buf *s = ctx->sides[0];
    start_pass(s, dev, base);
    const int64_t count = item_count(s);
    // Only what the read pass brought in may go out: an item read short would otherwise
    // write stale or zero bytes over the output.
    for (int64_t i = 0; i < count; i++) {
        const file_chain_item *it = item_at(s, i);
        if (it->rlen != it->length) {
            CHAIN_LOG("off=%d len=%d rlen=%d error: not read in full", it->offset, it->length,
                      it->rlen);
            return pass_result(
                s, failed(ctx, 0, "pwrite", 0, static_cast<int64_t>(base) + it->offset + it->rlen));
        }
    }
    const auto bs = static_cast<int64_t>(ctx->buffer_size);
    step st = step::go;
    for (int64_t i = 0; i < count && st == step::go; i++) {
        file_chain_item *it = item_at(s, i);
        if (ctx->chained_write && write_packable(ctx, it)) {
            // Once packing starts, an empty request still has to hold the base.
            const int64_t held = s->entries ? s->req_len : kHead;
            // Example with a buffer of 4096: an item of 4000 goes into an empty request (8 + 8 +
            // 4000 = 4016). A next item of 100 would need 4124, so the request is sent first.
            if (held + kEntry + it->length > bs) st = write_flush(ctx);
            if (st == step::go) write_append(s, i, it);
        } else {
            if (ctx->chained_write) st = write_flush(ctx);
            if (st == step::go) st = write_direct(ctx, it);
        }
        if (st == step::go && stop_asked(ctx, 0)) st = step::stop;
    }
    if (ctx->chained_write && st == step::go) {
        st = write_flush(ctx);
        if (st == step::go && stop_asked(ctx, 0)) st = step::stop;
    }
    // total is what was written up to a stop or failure.
    if (total) *total = s->wbytes;
    return pass_result(s, st);
}

int file_chain_diff(file_chain_ctx *ctx, mem_diff *recorder) {
    // Needs both sides filled, for example by file_chain_pread and file_chain_pread2.
    PL_CHK_ASSERT(ctx && recorder && ctx->sides[0] && ctx->sides[1], -1);
    file_chain_buf *a = ctx->sides[0];
    file_chain_buf *b = ctx->sides[1];
    const int64_t count = item_count(a);
    if (count != item_count(b)) {
        CHAIN_LOG("cnt=%lld cnt2=%lld error: sides differ", static_cast<long long>(count),
                  static_cast<long long>(item_count(b)));
        return -1;
    }
    if (count == 0) return 0;
    // Both sides are sorted by offset so their items pair up by position. They stay in this order,
    // so a later pass packs them by offset.
    array_ptr_sort_cmp(a->items, cmp_by_offset);
    array_ptr_sort_cmp(b->items, cmp_by_offset);
    // Each pair is scanned at side 0's base plus the item's offset; side 1's base is not used.
    for (int64_t i = 0; i < count; i++) {
        const file_chain_item *x = item_at(a, i);
        const file_chain_item *y = item_at(b, i);
        if (x->offset != y->offset) {
            CHAIN_LOG("off=%d off2=%d error: sides differ", x->offset, y->offset);
            return -1;
        }
        // Only the bytes that arrived are compared; stale buffer bytes never count.
        const int r =
            mem_diff_add_scan(recorder, a->base + static_cast<uint64_t>(x->offset), x->data,
                              static_cast<size_t>(x->rlen), y->data, static_cast<size_t>(y->rlen));
        // The recorder's error is returned as it is.
        if (r < 0) return r;
    }
    return 0;
}

void file_chain_buf_dump(file_chain_ctx *ctx, int side) {
    PL_CHK_ASSERT_VOID(ctx);
    // Any side other than 1 dumps side 0.
    const int i = side == 1 ? 1 : 0;
    const file_chain_buf *s = ctx->sides[i];
    PL_LOG(LOG2_DBG, "pal", "[%d]===========================", i);
    for (int64_t k = 0; k < item_count(s); k++) {
        const file_chain_item *it = item_at(s, k);
        PL_LOG(LOG2_DBG, "pal", "off=%d len=%d rlen=%d wlen=%d", it->offset, it->length, it->rlen,
               it->wlen);
    }
    PL_LOG(LOG2_DBG, "pal", "===========================");
}

// ---- Executors ---------------------------------------------------------------------------------

int64_t file_chain_cpread_buf(void *target, const file_chain_ops *ops, const void *list,
                              int64_t list_len, void *reply, int64_t reply_cap, pl_error *errp) {
    // ops may be null, in which case the list is only simulated.
    PL_CHK_ASSERT(!ops || ops->pread, -1);
    // A null reply has no room, so only a list without entries passes the check.
    if (!reply) reply_cap = 0;
    const auto *p = static_cast<const uint8_t *>(list);
    // The whole list is checked first, so the reply writes below stay within reply_cap.
    if (!list_valid(p, list_len, false, reply_cap, errp)) return -1;
    auto *rep = static_cast<uint8_t *>(reply);
    const uint64_t base = load_le<uint64_t>(p);
    int64_t out = 0;
    for (int64_t pos = kHead; pos < list_len; pos += kEntry) {
        const int32_t off = load_le<int32_t>(p + pos);
        const int32_t len = load_le<int32_t>(p + pos + 4);
        // Without ops each entry is answered as read in full, and its data bytes in the reply are
        // left as they were.
        if (!ops) {
            store_le<int32_t>(rep + out, len);
            out += kSlot + len;
            continue;
        }
        const int64_t n = ops->pread(target, rep + out + kSlot, static_cast<size_t>(len),
                                     entry_abs(base, off, len));
        if (n < 0) {
            // The target's error fills errp only when both vperror and errp are present.
            if (ops->vperror && errp) ops->vperror(target, errp);
            return -1;
        }
        if (n > len) return overlong(errp, n);
        store_le<int32_t>(rep + out, static_cast<int32_t>(n));
        out += kSlot + n;
        // A short read ends the reply, as walk_reply expects: no entry may follow it.
        if (n < len) break;
    }
    return out;
}

int64_t file_chain_cpwrite_buf(void *target, const file_chain_ops *ops, const void *list,
                               int64_t list_len, void *reply, int64_t reply_cap, pl_error *errp) {
    // ops may be null, in which case each entry is answered as written in full.
    PL_CHK_ASSERT(!ops || ops->pwrite, -1);
    if (!reply) reply_cap = 0;
    const auto *p = static_cast<const uint8_t *>(list);
    if (!list_valid(p, list_len, true, reply_cap, errp)) return -1;
    auto *rep = static_cast<uint8_t *>(reply);
    const uint64_t base = load_le<uint64_t>(p);
    int64_t out = 0;
    for (int64_t pos = kHead; pos < list_len;) {
        const int32_t off = load_le<int32_t>(p + pos);
        const int32_t len = load_le<int32_t>(p + pos + 4);
        pos += kEntry;
        int64_t n = len;
        if (ops) {
            // The entry's data sits right after it in the list.
            n = ops->pwrite(target, p + pos, static_cast<size_t>(len), entry_abs(base, off, len));
            if (n < 0) {
                if (ops->vperror && errp) ops->vperror(target, errp);
                return -1;
            }
            if (n > len) return overlong(errp, n);
        }
        store_le<int32_t>(rep + out, static_cast<int32_t>(n));
        out += kSlot;
        // A short write ends the reply, and later entries are not written.
        if (n < len) break;
        pos += len;
    }
    return out;
}
