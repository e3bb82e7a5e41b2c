// The difference recorder and the one-byte-value test.
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// After a record was added: the limit check. -4 when it stops the run, else 0.
int after_record(mem_diff *d) {
    if (d->count >= d->max_records) {
        d->limit_reached = 1;
        if (d->flags & MDIFF_STOP_AT_MAX) {
            d->ret = MDIFF_RET_STOP;
            return MDIFF_RET_STOP;
        }
    }
    d->ret = MDIFF_RET_DIFF;
    return 0;
}

// The first index from i on where a and b differ, or len. Whole runs of equal bytes are passed
// by memcmp a piece at a time, and only the piece that holds a difference is walked byte by
// byte: a few differences in a large unit cost a few pieces, not a walk of every byte.
size_t next_difference(const uint8_t *a, const uint8_t *b, size_t i, size_t len) {
    constexpr size_t k_piece = 256;
    while (i < len) {
        const size_t n = len - i < k_piece ? len - i : k_piece;
        if (std::memcmp(a + i, b + i, n) != 0) break;
        i += n;
    }
    while (i < len && a[i] == b[i]) ++i;
    return i;
}

int add_pair(mem_diff *d, uint64_t offset, const void *a, size_t a_length, const void *b,
             size_t b_length, bool compare_first) {
    if (a_length != b_length) {
        d->ret = MDIFF_RET_LENGTH;
        return MDIFF_RET_LENGTH;
    }
    if (d->flags & MDIFF_BS_MODE) {
        if (memcmp(a, b, a_length) != 0) return mem_diff_add_bs(d, offset, a_length);
        d->end_offset = static_cast<int64_t>(offset + a_length);
        return 0;
    }
    if (!compare_first || memcmp(a, b, a_length) != 0) {
        const auto *pa = static_cast<const uint8_t *>(a);
        const auto *pb = static_cast<const uint8_t *>(b);
        for (size_t i = next_difference(pa, pb, 0, a_length); i < a_length;
             i = next_difference(pa, pb, i + 1, a_length)) {
            ++d->count;
            if (d->limit_reached) continue;
            auto *rec = static_cast<mem_diff_byte *>(lbuf_slab_malloc(d->records));
            if (rec == nullptr) {
                --d->count;
                d->ret = MDIFF_RET_NO_MEMORY;
                return MDIFF_RET_NO_MEMORY;
            }
            *rec = {offset + i, pa[i], pb[i]};
            if (after_record(d) != 0) return MDIFF_RET_STOP;
        }
    }
    d->end_offset = static_cast<int64_t>(offset + a_length);
    return 0;
}

}  // namespace

mem_diff *mem_diff_init(uint32_t flags, int64_t max_records) {
    auto *d = static_cast<mem_diff *>(os_malloc0(sizeof(mem_diff)));
    if (d == nullptr) return nullptr;
    const uint64_t item = (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_block) : sizeof(mem_diff_byte);
    const lbuf_param param{"mem_diff", nullptr, nullptr, nullptr, item};
    d->records = lbuf_new(&param);
    if (d->records == nullptr) {
        os_free(d);
        return nullptr;
    }
    d->flags = flags;
    d->max_records = max_records;
    return d;
}

int mem_diff_exit(mem_diff *d) {
    if (d == nullptr) return 0;
    lbuf_exit(d->records);
    os_free(d);
    return 0;
}

int mem_diff_add(mem_diff *d, uint64_t offset, const void *a, size_t a_length, const void *b,
                 size_t b_length) {
    return add_pair(d, offset, a, a_length, b, b_length, true);
}

int mem_diff_add_scan(mem_diff *d, uint64_t offset, const void *a, size_t a_length, const void *b,
                      size_t b_length) {
    return add_pair(d, offset, a, a_length, b, b_length, false);
}

int mem_diff_add_bs(mem_diff *d, uint64_t offset, size_t length) {
    PL_ASSERT_TXT(d->flags & MDIFF_BS_MODE, "ctx->flag & MDIFF_BS_MODE");
    d->end_offset = static_cast<int64_t>(offset + length);
    ++d->count;
    if (d->limit_reached) return 0;
    auto *rec = static_cast<mem_diff_block *>(lbuf_slab_malloc(d->records));
    if (rec == nullptr) {
        --d->count;
        d->ret = MDIFF_RET_NO_MEMORY;
        return MDIFF_RET_NO_MEMORY;
    }
    rec->offset = offset;
    return after_record(d);
}

void mem_diff_set_ret(mem_diff *d, int32_t code) {
    d->ret = code;
}
int32_t mem_diff_get_ret(const mem_diff *d) {
    return d->ret;
}
lbuf *mem_diff_get_lbuf(const mem_diff *d) {
    return d->records;
}
int64_t mem_diff_get_record_count(const mem_diff *d) {
    return static_cast<int64_t>(lbuf_count(d->records));
}
int64_t mem_diff_get_count(const mem_diff *d) {
    return d->count;
}
int64_t mem_diff_get_offset(const mem_diff *d) {
    return d->end_offset;
}

int mem_is_all_chr(const void *buffer, uint8_t byte, size_t length) {
    if (length == 0) return 0;
    const auto *p = static_cast<const uint8_t *>(buffer);
    // Equal to itself shifted by one byte means every byte equals the first.
    return p[0] == byte && memcmp(p, p + 1, length - 1) == 0 ? 1 : 0;
}
