// Block digest sums: column sums of per-block digests and the digests of one batch.
#include "libpal/hash/mem_add.h"

#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/basic/byte_order.h"
#include "libpal/hash/hash_util.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_base64.h"

namespace {

// Appends one formatted item at *pos: false (nothing more written) when it does not fit.
bool append_item(char *out, size_t size, size_t *pos, const char *text, size_t len) {
    // The strict >= keeps one byte for the NUL. Example: with size 10 and pos 7, len 2 fits (the
    // NUL goes at 9), but len 3 does not.
    if (len >= size - *pos) return false;
    memcpy(out + *pos, text, len);
    *pos += len;
    out[*pos] = '\0';
    return true;
}

int overflow(char *out) {
    // Clearing from the start means a caller never sees a partial list after -1.
    out[0] = '\0';
    return -1;
}

}  // namespace

mem_add *mem_add_malloc(int32_t length, int32_t capacity, const char *state) {
    // length is the number of columns, one per record byte. capacity 0 keeps no records.
    PL_CHK_ASSERT(length > 0 && capacity >= 0, nullptr);
    auto *ma = static_cast<mem_add *>(os_malloc0(sizeof(mem_add)));
    if (ma == nullptr) return nullptr;
    ma->length = length;
    ma->capacity = capacity;
    // hex holds one record as two characters per byte plus the NUL.
    ma->hex_size = 2 * length + 1;
    // The byte count is computed in 64 bits so that 4 * length cannot overflow int32.
    ma->sums_bytes = 4 * static_cast<uint64_t>(length);
    ma->sums = static_cast<uint32_t *>(os_calloc(static_cast<size_t>(length), sizeof(uint32_t)));
    ma->lock = mutex_malloc();
    bool ok = ma->sums != nullptr && ma->lock != nullptr;
    // With capacity 0, records and hex stay null from the zero-filled allocation, and only the
    // sums are kept.
    if (ok && capacity > 0) {
        ma->records = static_cast<uint8_t *>(
            os_calloc(static_cast<size_t>(capacity), static_cast<size_t>(length)));
        ma->hex = static_cast<char *>(os_malloc0(static_cast<size_t>(ma->hex_size)));
        ok = ma->records != nullptr && ma->hex != nullptr;
    }
    if (!ok) {
        // Members that were never allocated are still zero from os_malloc0 when the partial object
        // is handed to mem_add_free.
        mem_add_free(ma);
        return nullptr;
    }
    // A bad initial state is only logged. The object is returned with its sums still zero from
    // os_calloc, because mem_add_set_sum does not change them on failure.
    if (state != nullptr && state[0] != '\0' && mem_add_set_sum(ma, state) != 0) {
        PL_LOG(LOG2_ERR, "pal", "set_sum [%s] failed\n", state);
    }
    return ma;
}

int mem_add_free(mem_add *ma) {
    if (ma == nullptr) return 0;
    mutex_free(ma->lock);
    os_free(ma->sums);
    os_free(ma->records);
    os_free(ma->hex);
    os_free(ma);
    return 0;
}

void mem_add_buf(mem_add *ma, const uint8_t *record, int32_t index) {
    PL_ASSERT_TXT(record != nullptr, "buf != NULL");
    PL_ASSERT_TXT(ma->capacity == 0 || (index >= 0 && index < ma->capacity),
                  "r_idx >= 0 && r_idx < ctx->r_count");
    const auto len = static_cast<size_t>(ma->length);
    pl_mutex_guard lock(ma->lock);
    // The record goes to the slot the caller names, which need not match now_count.
    if (ma->capacity > 0) memcpy(ma->records + static_cast<size_t>(index) * len, record, len);
    // Each byte is added to its column's 32-bit sum. Up to 16843009 records of 0xff fit before a
    // sum wraps modulo 2^32.
    for (size_t i = 0; i < len; i++) ma->sums[i] += record[i];
    // now_count counts records since the last reset, rewind or set_sum. total only grows.
    ma->now_count++;
    ma->total++;
}

void mem_add_reset(mem_add *ma) {
    // Reset clears both the sums and the batch count. Rewind, below, keeps the sums and only
    // restarts the batch count.
    memset(ma->sums, 0, ma->sums_bytes);
    ma->now_count = 0;
}

void mem_add_rewind(mem_add *ma) {
    ma->now_count = 0;
}

int mem_add_get_sum_crc8(const mem_add *ma, uint8_t *out, size_t size) {
    if (size < static_cast<size_t>(ma->length)) return -1;
    for (int32_t i = 0; i < ma->length; i++) {
        uint8_t le[4];
        // Each column sum's four little-endian bytes go through CRC-8, giving one byte per column.
        // out needs length bytes.
        store_le<uint32_t>(le, ma->sums[i]);
        out[i] = hash_crc8(le, sizeof(le), 0);
    }
    return 0;
}

int mem_add_get_sum(const mem_add *ma, char *out, size_t size) {
    PL_CHK_ASSERT(out != nullptr && size > 0, -1);
    out[0] = '\0';
    size_t pos = 0;
    for (int32_t i = 0; i < ma->length; i++) {
        char item[16];
        // Sixteen bytes hold a comma, up to eight hex digits and the NUL.
        const int n = snprintf(item, sizeof(item), i == 0 ? "%x" : ",%x", ma->sums[i]);
        if (!append_item(out, size, &pos, item, static_cast<size_t>(n))) return overflow(out);
    }
    return 0;
}

int mem_add_set_sum(mem_add *ma, const char *text) {
    // now_count is cleared even when the text is then rejected.
    ma->now_count = 0;
    pl_hash::state_reader reader;
    // The text must hold exactly length items, one per column.
    if (!reader.open(text, static_cast<size_t>(ma->length))) return -1;
    // Read into a copy first: a bad item anywhere leaves the sums as they were.
    auto *sums = static_cast<uint32_t *>(os_malloc(ma->sums_bytes));
    if (sums == nullptr) return -1;
    for (int32_t i = 0; i < ma->length; i++) sums[i] = reader.word32();
    const bool ok = reader.ok();
    // Sums are copied in only when every item parsed, so a rejected text leaves the old sums.
    if (ok) memcpy(ma->sums, sums, ma->sums_bytes);
    os_free(sums);
    return ok ? 0 : -1;
}

int mem_add_get_record(mem_add *ma, char *out, size_t size) {
    PL_CHK_ASSERT(out != nullptr && size > 0, -1);
    PL_ASSERT_TXT(ma->now_count <= ma->capacity, "ctx->now_r_count <= ctx->r_count");
    out[0] = '\0';
    size_t pos = 0;
    const auto len = static_cast<size_t>(ma->length);
    for (int32_t i = 0; i < ma->now_count; i++) {
        // Records of the current batch are joined by "|". Each is written as 2 * length hex
        // characters.
        if (i > 0 && !append_item(out, size, &pos, "|", 1)) return overflow(out);
        // Each record is encoded into the shared hex buffer and then appended. The buffer is
        // reused for the next record.
        const ssize_t n = str_bin_encode_hex(ma->records + static_cast<size_t>(i) * len,
                                             static_cast<ssize_t>(len), ma->hex,
                                             static_cast<size_t>(ma->hex_size));
        if (n < 0 || !append_item(out, size, &pos, ma->hex, static_cast<size_t>(n))) {
            return overflow(out);
        }
    }
    return 0;
}
