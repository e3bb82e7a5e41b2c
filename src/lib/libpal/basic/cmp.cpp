// Comparators by value kind, their lookup by value type and array mode, and integer logarithms.
#include "libpal/basic/cmp.h"

#include <bit>
#include <cstring>
#include <iterator>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/os/os_assert.h"
#include "libpal/utils/id_name.h"

namespace {

// The sign of x minus y as -1, 0 or 1, found by two comparisons rather than a subtraction, so no
// value pair can overflow: sign(INT32_MIN, 1) is -1, where the subtraction would wrap.
template <class T>
int sign(T x, T y) {
    return (x > y) - (x < y);
}

// Brings a strcmp result down to -1, 0 or 1, so the descending string comparators only ever negate
// one of those three and never an arbitrary int.
int sign(int r) {
    return (r > 0) - (r < 0);
}

// Values carried in the pointer arguments themselves.
template <class T>
int by_value(const void *a, const void *b) {
    // The argument's bits are cut to T before comparing. For cmp_i32 the address 0xFFFFFFFF
    // becomes -1 and sorts below 0. For cmp_u32 it stays 4294967295.
    return sign(static_cast<T>(reinterpret_cast<uintptr_t>(a)),
                static_cast<T>(reinterpret_cast<uintptr_t>(b)));
}

// The argument is the address of a text pointer. It is read with memcpy, so the element may sit at
// any alignment.
const char *text_at(const void *p) {
    return load_ne<const char *>(p);
}
// Two loads: the element holds a record pointer, and the first member of that record is the text
// pointer.
const char *first_text_of_record_at(const void *p) {
    return load_ne<const char *>(load_ne<const void *>(p));
}

}  // namespace

// The plain forms compare the argument values themselves, while the _ptr forms read a T through
// each argument. Each _desc form negates a -1, 0 or 1 result, which is always exact.
int cmp_u64(const void *a, const void *b) {
    return by_value<uint64_t>(a, b);
}
int cmp_u64_desc(const void *a, const void *b) {
    return -by_value<uint64_t>(a, b);
}
int cmp_u64_ptr(const void *a, const void *b) {
    return cmp_num_ptr<uint64_t>(a, b);
}
int cmp_u64_ptr_desc(const void *a, const void *b) {
    return cmp_num_ptr<uint64_t, true>(a, b);
}
int cmp_u32(const void *a, const void *b) {
    return by_value<uint32_t>(a, b);
}
int cmp_u32_desc(const void *a, const void *b) {
    return -by_value<uint32_t>(a, b);
}
int cmp_u8_ptr(const void *a, const void *b) {
    return cmp_num_ptr<uint8_t>(a, b);
}
int cmp_u8_ptr_desc(const void *a, const void *b) {
    return cmp_num_ptr<uint8_t, true>(a, b);
}
int cmp_i32(const void *a, const void *b) {
    return by_value<int32_t>(a, b);
}
int cmp_i32_desc(const void *a, const void *b) {
    return -by_value<int32_t>(a, b);
}
int cmp_i32_ptr(const void *a, const void *b) {
    return cmp_num_ptr<int32_t>(a, b);
}
int cmp_i32_ptr_desc(const void *a, const void *b) {
    return cmp_num_ptr<int32_t, true>(a, b);
}
int cmp_i64(const void *a, const void *b) {
    return by_value<int64_t>(a, b);
}
int cmp_i64_desc(const void *a, const void *b) {
    return -by_value<int64_t>(a, b);
}
int cmp_i64_ptr(const void *a, const void *b) {
    return cmp_num_ptr<int64_t>(a, b);
}
int cmp_i64_ptr_desc(const void *a, const void *b) {
    return cmp_num_ptr<int64_t, true>(a, b);
}
// Addresses compare as unsigned uintptr_t, so an address with the top bit set sorts after the low
// ones.
int cmp_ptr(const void *a, const void *b) {
    return by_value<uintptr_t>(a, b);
}
int cmp_ptr_desc(const void *a, const void *b) {
    return -by_value<uintptr_t>(a, b);
}
int cmp_ptr_ptr(const void *a, const void *b) {
    return cmp_num_ptr<uintptr_t>(a, b);
}
int cmp_ptr_ptr_desc(const void *a, const void *b) {
    return cmp_num_ptr<uintptr_t, true>(a, b);
}

int cmp_str(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int cmp_str_desc(const void *a, const void *b) {
    return -sign(cmp_str(a, b));
}
int cmp_str_ptr(const void *a, const void *b) {
    return strcmp(text_at(a), text_at(b));
}
int cmp_str_ptr_desc(const void *a, const void *b) {
    return -sign(cmp_str_ptr(a, b));
}
int cmp_str_ptr2(const void *a, const void *b) {
    return strcmp(first_text_of_record_at(a), first_text_of_record_at(b));
}
int cmp_str_ptr2_desc(const void *a, const void *b) {
    return -sign(cmp_str_ptr2(a, b));
}

namespace {

// A pl_id_name row holds a data pointer, so each comparator goes into the table through this cast
// and comes back out through the reverse cast in cmp_val_get_proc.
const void *row_fn(pl_cmp_fn f) {
    return reinterpret_cast<const void *>(f);
}

// Rows {value type, comparator}; built on first use, so no other start-up code can see them
// unfilled.
const pl_id_name *cmp_table(int desc, int *count) {
    // Both tables list the same value types in the same order and differ only in direction. The
    // one count covers both, and the static_assert below checks only that their lengths match.
    static const pl_id_name asc_rows[] = {
        {PL_VAL_STR, row_fn(cmp_str)}, {PL_VAL_STR_PTR, row_fn(cmp_str_ptr)},
        {PL_VAL_U32, row_fn(cmp_u32)}, {PL_VAL_U8_PTR, row_fn(cmp_u8_ptr)},
        {PL_VAL_I32, row_fn(cmp_i32)}, {PL_VAL_I32_PTR, row_fn(cmp_i32_ptr)},
        {PL_VAL_U64, row_fn(cmp_u64)}, {PL_VAL_U64_PTR, row_fn(cmp_u64_ptr)},
        {PL_VAL_PTR, row_fn(cmp_ptr)}, {PL_VAL_PTR_PTR, row_fn(cmp_ptr_ptr)},
    };
    static const pl_id_name desc_rows[] = {
        {PL_VAL_STR, row_fn(cmp_str_desc)}, {PL_VAL_STR_PTR, row_fn(cmp_str_ptr_desc)},
        {PL_VAL_U32, row_fn(cmp_u32_desc)}, {PL_VAL_U8_PTR, row_fn(cmp_u8_ptr_desc)},
        {PL_VAL_I32, row_fn(cmp_i32_desc)}, {PL_VAL_I32_PTR, row_fn(cmp_i32_ptr_desc)},
        {PL_VAL_U64, row_fn(cmp_u64_desc)}, {PL_VAL_U64_PTR, row_fn(cmp_u64_ptr_desc)},
        {PL_VAL_PTR, row_fn(cmp_ptr_desc)}, {PL_VAL_PTR_PTR, row_fn(cmp_ptr_ptr_desc)},
    };
    static_assert(std::size(asc_rows) == std::size(desc_rows));
    *count = static_cast<int>(std::size(asc_rows));
    return desc ? desc_rows : asc_rows;
}

}  // namespace

pl_cmp_fn cmp_val_get_proc(int val_type, int desc) {
    int count = 0;
    const pl_id_name *table = cmp_table(desc, &count);
    // A miss gives a text from pl_id_2_name, so the row index tells hit from miss.
    const int i = pl_id_find(val_type, table, count);
    // pl_id_find gives a negative index when no row has val_type.
    if (i < 0) {
        PL_LOG(LOG2_ERR, "pal", "val_type=%d not support\n", val_type);
        pl_dump_stack();
        return nullptr;
    }
    return reinterpret_cast<pl_cmp_fn>(const_cast<void *>(table[i].ptr));
}

pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn cmp, int desc) {
    // A caller's comparator takes precedence over the mode. The mode bits are then tested in a
    // fixed order, so a mode with several bits set gets the first match: 0x5 gives the text
    // comparator, not the pointer one.
    if (cmp != nullptr) return cmp;
    if (mode & (PL_ARRAY_MODE_STR | PL_ARRAY_MODE_STR2))
        return desc ? cmp_str_ptr_desc : cmp_str_ptr;
    if (mode & PL_ARRAY_MODE_PTR) return desc ? cmp_ptr_ptr_desc : cmp_ptr_ptr;
    if (mode & PL_ARRAY_MODE_STR_REC) return desc ? cmp_str_ptr2_desc : cmp_str_ptr2;
    // Reached for mode 0 or for a mode with only bits outside the four known ones.
    PL_LOG(LOG2_ERR, "pal", "mode=0x%x not support\n", mode);
    pl_dump_stack();
    return nullptr;
}

uint32_t pl_ilog2_u32(uint32_t x) {
    // bit_width counts the bits x needs, and one less is floor(log2 x): 40 needs 6 bits, giving 5.
    // Zero is handled apart because 0 minus 1 would wrap to UINT32_MAX.
    return x == 0 ? 0 : static_cast<uint32_t>(std::bit_width(x)) - 1;
}
uint32_t pl_ilog2_u64(uint64_t x) {
    return x == 0 ? 0 : static_cast<uint32_t>(std::bit_width(x)) - 1;
}
