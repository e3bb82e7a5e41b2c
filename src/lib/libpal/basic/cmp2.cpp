// Find comparators of a key value against an element address, and their lookup by value type.
#include "libpal/basic/cmp2.h"

#include <cstring>
#include <iterator>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/cmp.h"
#include "libpal/os/os_assert.h"
#include "libpal/utils/id_name.h"

int cmp2_find_u8(const void *key, const void *elem) {
    return cmp2_find_num<uint8_t>(key, elem);
}
int cmp2_find_i32(const void *key, const void *elem) {
    return cmp2_find_num<int32_t>(key, elem);
}
int cmp2_find_u64(const void *key, const void *elem) {
    return cmp2_find_num<uint64_t>(key, elem);
}
int cmp2_find_i64(const void *key, const void *elem) {
    return cmp2_find_num<int64_t>(key, elem);
}
int cmp2_find_ptr(const void *key, const void *elem) {
    return cmp2_find_num<uintptr_t>(key, elem);
}

int cmp2_find_str(const void *key, const void *elem) {
    return strcmp(static_cast<const char *>(key), load_ne<const char *>(elem));
}

int cmp2_find_str2(const void *key, const void *elem) {
    return strcmp(static_cast<const char *>(key),
                  load_ne<const char *>(load_ne<const void *>(elem)));
}

pl_cmp_fn cmp2_val_get_find_proc(int val_type) {
    // Built on first use, so no other start-up code can see it unfilled.
    static const pl_id_name rows[] = {
        {PL_VAL_STR_PTR, reinterpret_cast<const void *>(cmp2_find_str)},
        {PL_VAL_U8_PTR, reinterpret_cast<const void *>(cmp2_find_u8)},
        {PL_VAL_I32_PTR, reinterpret_cast<const void *>(cmp2_find_i32)},
        {PL_VAL_U64_PTR, reinterpret_cast<const void *>(cmp2_find_u64)},
        {PL_VAL_PTR_PTR, reinterpret_cast<const void *>(cmp2_find_ptr)},
    };
    // A miss gives a text from pl_id_2_name, so the row index tells hit from miss.
    const int i = pl_id_find(val_type, rows, static_cast<int>(std::size(rows)));
    if (i < 0) {
        PL_LOG(LOG2_ERR, "pal", "val_type=%d not support\n", val_type);
        pl_dump_stack();
        return nullptr;
    }
    return reinterpret_cast<pl_cmp_fn>(const_cast<void *>(rows[i].ptr));
}
