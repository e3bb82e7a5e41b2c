// Id and name tables: rows of {id, pointer} looked up by id, by name, or filled by id.
#include "libpal/utils/id_name.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "libpal/basic/sort.h"
#include "libpal/string/str_safe.h"

namespace {

std::span<const pl_id_name> rows(const pl_id_name *table, int count) {
    if (table == nullptr || count <= 0) return {};
    return {table, static_cast<size_t>(count)};
}

// Most tables are indexed by their ids, so row[id] is tried before any search.
int direct(int32_t id, std::span<const pl_id_name> t) {
    if (id >= 0 && static_cast<size_t>(id) < t.size() && t[static_cast<size_t>(id)].id == id) {
        return id;
    }
    return -1;
}

// Compares, not subtracts: ids span the whole signed 32-bit range.
int row_cmp(const void *a, const void *b) {
    const int32_t x = static_cast<const pl_id_name *>(a)->id;
    const int32_t y = static_cast<const pl_id_name *>(b)->id;
    return (x > y) - (x < y);
}

// Each thread has its own, so a miss never shows another thread's id.
const char *miss_text(int32_t id) {
    thread_local char buf[32];
    str_sprintf_s(buf, sizeof(buf), "unkown(%d)", id);
    return buf;
}

}  // namespace

int pl_id_find(int32_t id, const pl_id_name *table, int count) {
    const auto t = rows(table, count);
    if (int i = direct(id, t); i >= 0) return i;
    const auto it =
        std::find_if(t.begin(), t.end(), [id](const pl_id_name &r) { return r.id == id; });
    return it == t.end() ? -1 : static_cast<int>(it - t.begin());
}

int pl_id_find_bsearch(int32_t id, const pl_id_name *table, int count) {
    const auto t = rows(table, count);
    if (int i = direct(id, t); i >= 0) return i;
    const pl_id_name key{id, nullptr};
    return static_cast<int>(pl_bsearch(&key, t.data(), t.size(), sizeof(pl_id_name), row_cmp));
}

const void *pl_id_2_name(int32_t id, const pl_id_name *table, int count) {
    const int i = pl_id_find(id, table, count);
    return i >= 0 ? table[i].ptr : miss_text(id);
}

const void *pl_id_2_name_bsearch(int32_t id, const pl_id_name *table, int count) {
    const int i = pl_id_find_bsearch(id, table, count);
    return i >= 0 ? table[i].ptr : miss_text(id);
}

void pl_id_name_sort(pl_id_name *table, int count) {
    if (table == nullptr || count <= 1) return;
    pl_qsort(table, static_cast<size_t>(count), sizeof(pl_id_name), row_cmp);
}

int pl_id_set_ptr(int32_t id, pl_id_name *table, int count, const void *ptr) {
    const int i = pl_id_find(id, table, count);
    if (i < 0) return -1;
    table[i].ptr = ptr;
    return 0;
}

int32_t pl_name_2_id(const char *name, const pl_id_name *table, int count) {
    if (name == nullptr) return -1;
    for (const auto &r : rows(table, count)) {
        if (r.ptr != nullptr && strcmp(static_cast<const char *>(r.ptr), name) == 0) return r.id;
    }
    return -1;
}
