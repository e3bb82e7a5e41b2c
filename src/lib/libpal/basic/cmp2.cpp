// Find comparators of a key value against an element address, and their lookup by value type.
#include "libpal/basic/cmp2.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/os/os_assert.h"

namespace {

template <class T>
T load(const void *p) {
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace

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
    return strcmp(static_cast<const char *>(key), load<const char *>(elem));
}

int cmp2_find_str2(const void *key, const void *elem) {
    return strcmp(static_cast<const char *>(key), load<const char *>(load<const void *>(elem)));
}
