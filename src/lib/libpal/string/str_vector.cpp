// The text vector, splitting texts into it, and double-NUL lists.
#include "libpal/string/str_vector.h"

#include <strings.h>

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "liblog/liblog.h"

namespace {

// First size of the item array; reserve doubles from here, so 17 entries need 32.
constexpr int64_t k_first_capacity = 16;

bool owned(const str_vector *v) {
    return (v->flags & STR_VEC_OWNED) != 0;
}

// Room for one more entry (items and a following null): 0 or -1.
int reserve(str_vector *v, int64_t need) {
    // need is an entry count; with capacity 0, need 1 gives 16, and with capacity 16, need 40
    // doubles to 32 and then to 64.
    if (need <= v->capacity) return 0;
    int64_t cap = v->capacity == 0 ? k_first_capacity : v->capacity;
    while (cap < need) cap *= 2;
    // The array is replaced only when realloc succeeds, so on failure the old items and capacity
    // remain valid.
    void *p = os_realloc(v->items, static_cast<size_t>(cap) * sizeof(char *));
    if (p == nullptr) return -1;
    v->items = static_cast<char **>(p);
    v->capacity = cap;
    return 0;
}

// Drops every item (freeing owned ones); the storage stays.
void drop_items(str_vector *v) {
    if (owned(v)) {
        for (int64_t i = 0; i < v->top; ++i) os_free(v->items[i]);
    }
    v->top = 0;
    // Keeps the array null-terminated when it is empty, so a caller that walks up to the null
    // stops at once.
    if (v->capacity > 0) v->items[0] = nullptr;
}

// strsep with a whole text as the delimiter.
char *str_sep_str(char **cursor, const char *delim) {
    char *s = *cursor;
    if (s == nullptr) return nullptr;
    // An empty delimiter never matches, so the whole rest becomes one field; "a::b" with "::"
    // gives "a" and then "b".
    char *hit = delim[0] != '\0' ? strstr(s, delim) : nullptr;
    // No match means s was the last field; a null cursor ends the caller's loop, just as strsep
    // does.
    if (hit == nullptr) {
        *cursor = nullptr;
    } else {
        *hit = '\0';
        *cursor = hit + strlen(delim);
    }
    return s;
}

int64_t find_with(const str_vector *v, const char *text, int (*cmp)(const char *, const char *)) {
    if (v == nullptr || text == nullptr) return -1;
    for (int64_t i = 0; i < v->top; ++i) {
        if (cmp(v->items[i], text) == 0) return i;
    }
    return -1;
}

// Makes the vector's private copy hold text: the copy, or null when out of memory. text may
// lie inside the old copy.
char *private_copy(str_vector *v, const char *text) {
    const size_t need = strlen(text) + 1;
    // A new buffer is filled before the old one is freed, so text that points into the old copy is
    // still readable during the memcpy.
    if (v->data == nullptr || static_cast<size_t>(v->data_size) < need) {
        char *p = static_cast<char *>(os_malloc(need));
        if (p == nullptr) return nullptr;
        memcpy(p, text, need);
        os_free(v->data);
        v->data = p;
        v->data_size = static_cast<int64_t>(need);
        return p;
    }
    // When the text fits, it is moved inside the existing buffer; memmove allows the overlap when
    // text lies within data.
    memmove(v->data, text, need);
    return v->data;
}

}  // namespace

void str_vector_init(str_vector *vec, int32_t flags) {
    if (vec == nullptr) return;
    memset(vec, 0, sizeof(*vec));
    // If none of the low four flag bits is set, STR_VEC_BORROWED is added: STR_VEC_ICASE (0x10)
    // becomes 0x14.
    vec->flags = (flags & 0xf) == 0 ? (flags | STR_VEC_BORROWED) : flags;
}

str_vector *str_vector_new(int32_t flags) {
    auto *v = static_cast<str_vector *>(os_malloc0(sizeof(str_vector)));
    if (v == nullptr) return nullptr;
    str_vector_init(v, flags);
    // Must be set after init, because init clears the whole record; str_vector_free relies on it
    // to release the record itself.
    v->allocated = 1;
    return v;
}

void str_vector_exit(str_vector *vec) {
    if (vec == nullptr) return;
    drop_items(vec);
    // drop_items first frees owned items while the array still exists; then the array and the
    // split copy are released and their fields reset, so a later exit does not free them again.
    os_free(vec->items);
    vec->items = nullptr;
    vec->capacity = 0;
    os_free(vec->data);
    vec->data = nullptr;
    vec->data_size = 0;
}

void str_vector_free(str_vector *vec) {
    if (vec == nullptr) return;
    str_vector_exit(vec);
    // An embedded record, started by str_vector_init, only has its contents freed.
    if (vec->allocated) os_free(vec);
}

int str_vector_push_back(str_vector *vec, const char *text) {
    PL_CHK_ASSERT_TXT(vec != nullptr, "vec!=NULL", -1);
    PL_CHK_ASSERT_TXT(text != nullptr, "str!=NULL", -1);
    // These filters run before any allocation, so a skipped text costs nothing; the uniqueness
    // test follows STR_VEC_ICASE through str_vector_find.
    if (text[0] == '\0' && (vec->flags & STR_VEC_NO_EMPTY) != 0) return 0;
    if ((vec->flags & STR_VEC_UNIQUE) != 0 && str_vector_find(vec, text) >= 0) return 0;
    if (reserve(vec, vec->top + 1) != 0) return -1;
    // A borrowed vector stores the caller's pointer itself, so that text must outlive the vector
    // and must not change while the vector compares it.
    char *t = const_cast<char *>(text);
    if (owned(vec)) {
        t = os_strdup(text);
        if (t == nullptr) return -1;
    }
    // No null entry is written here; the split functions add one through str_vector_terminate.
    vec->items[vec->top++] = t;
    return 0;
}

int64_t str_vector_find(const str_vector *vec, const char *text) {
    if (vec == nullptr) return -1;
    return (vec->flags & STR_VEC_ICASE) != 0 ? str_vector_ifind(vec, text)
                                             : str_vector_find_case(vec, text);
}

int64_t str_vector_find_case(const str_vector *vec, const char *text) {
    return find_with(vec, text, strcmp);
}

int64_t str_vector_ifind(const str_vector *vec, const char *text) {
    return find_with(vec, text, strcasecmp);
}

int str_vector_remove(str_vector *vec, const char *text) {
    if (vec == nullptr || text == nullptr) return -1;
    const bool icase = (vec->flags & STR_VEC_ICASE) != 0;
    // w is the write index: kept items slide down over removed ones, which keeps their order;
    // owned items that match are freed as they go.
    int64_t w = 0;
    for (int64_t i = 0; i < vec->top; ++i) {
        char *item = vec->items[i];
        const bool eq = (icase ? strcasecmp(item, text) : strcmp(item, text)) == 0;
        if (eq) {
            if (owned(vec)) os_free(item);
        } else {
            vec->items[w++] = item;
        }
    }
    const bool removed = w != vec->top;
    vec->top = w;
    // The null is written only when the array has a slot there; an empty, never-grown vector has
    // none.
    if (w < vec->capacity) vec->items[w] = nullptr;
    return removed ? 0 : -1;
}

void str_vector_sort(str_vector *vec) {
    if (vec == nullptr || vec->top < 2) return;
    // Items are texts whether owned or borrowed: sort them by their text.
    pl_qsort(vec->items, static_cast<size_t>(vec->top), sizeof(char *), cmp_str_ptr);
}

void str_vector_unique(str_vector *vec) {
    if (vec == nullptr || vec->top < 2) return;
    const size_t n =
        pl_unique(vec->items, static_cast<size_t>(vec->top), sizeof(char *), cmp_str_ptr);
    // pl_unique moves the dropped items behind the kept ones.
    if (owned(vec)) {
        // Only the entries from n up to the old top are freed; the kept ones stay in [0, n).
        for (int64_t i = static_cast<int64_t>(n); i < vec->top; ++i) os_free(vec->items[i]);
    }
    vec->top = static_cast<int64_t>(n);
    if (vec->top < vec->capacity) vec->items[vec->top] = nullptr;
}

int str_vector_terminate(str_vector *vec) {
    if (vec == nullptr) return -1;
    // Reserves one slot past the items, so the null fits even when the array is exactly full.
    if (reserve(vec, vec->top + 1) != 0) return -1;
    vec->items[vec->top] = nullptr;
    return 0;
}

int str_split_imp(char *text, const char *delim, int is_text, int count, str_vector *vec) {
    if (text == nullptr || delim == nullptr || vec == nullptr) return -1;
    // The vector is emptied before splitting, so the items come only from this text.
    drop_items(vec);
    char *cursor = text;
    int fields = 0;
    while (cursor != nullptr) {
        char *f;
        // With count 3, "a,b,c,d" gives "a", "b" and "c,d": the last field takes the rest without
        // being split.
        if (count > 0 && fields == count - 1) {
            f = cursor;
            cursor = nullptr;
        } else {
            // strsep returns the field and moves cursor past the separator, or sets it to null
            // after the last field; an empty text therefore still gives one empty field.
            f = is_text ? str_sep_str(&cursor, delim) : strsep(&cursor, delim);
        }
        ++fields;
        if (str_vector_push_back(vec, f) != 0) return -1;
    }
    return str_vector_terminate(vec);
}

int str_split_copy_imp(const char *text, const char *delim, int is_text, int count,
                       str_vector *vec) {
    if (text == nullptr || delim == nullptr || vec == nullptr) return -1;
    // Copy first: text may be one of the vector's own items.
    char *copy = private_copy(vec, text);
    if (copy == nullptr) return -1;
    return str_split_imp(copy, delim, is_text, count, vec);
}

int str_split(const char *text, const char *seps, str_vector *vec) {
    return str_split_copy_imp(text, seps, 0, 0, vec);
}

int str_split_n(const char *text, const char *seps, int count, str_vector *vec) {
    return str_split_copy_imp(text, seps, 0, count, vec);
}

int str_split_inplace(char *text, const char *seps, str_vector *vec) {
    return str_split_imp(text, seps, 0, 0, vec);
}

int str_split_inplace_n(char *text, const char *seps, int count, str_vector *vec) {
    return str_split_imp(text, seps, 0, count, vec);
}

int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *vec) {
    if (text == nullptr || seps == nullptr || vec == nullptr) return -1;
    char *copy = private_copy(vec, text);
    if (copy == nullptr) return -1;
    drop_items(vec);
    // Without quote characters in the text this is a plain split, which also keeps a final empty
    // field.
    if (quotes == nullptr || quotes[0] == '\0' || strpbrk(copy, quotes) == nullptr) {
        return str_split_imp(copy, seps, 0, 0, vec);
    }
    size_t nquotes = 0;
    for (const char *p = copy; *p != '\0'; ++p) {
        if (strchr(quotes, *p) != nullptr) ++nquotes;
    }
    // Every quote character counts, whatever its kind, so "a'b\"c" is odd and rejected; the vector
    // is left empty and terminated.
    if (nquotes % 2 != 0) {
        PL_LOG(LOG2_ERR, "pal", "syntax error\n");
        str_vector_terminate(vec);
        return -1;
    }
    bool inside = false;
    char *start = copy;
    for (char *p = copy; *p != '\0'; ++p) {
        if (strchr(quotes, *p) != nullptr) {
            // Any quote character toggles the state, and it stays in the item: with seps " " and
            // quotes "\"", the text a "b c" gives "a" and "\"b c\"".
            inside = !inside;
        } else if (!inside && strchr(seps, *p) != nullptr) {
            *p = '\0';
            // Adjacent separators outside quotes push empty items, unless STR_VEC_NO_EMPTY drops
            // them.
            if (str_vector_push_back(vec, start) != 0) return -1;
            start = p + 1;
        }
    }
    if (*start != '\0' && str_vector_push_back(vec, start) != 0) return -1;
    return str_vector_terminate(vec);
}

int str_split_zz(const char *list, const char **array, int max, size_t *total) {
    PL_ASSERT_TXT(list != nullptr, "str!=NULL");
    PL_ASSERT_TXT(array != nullptr, "array!=NULL");
    int n = 0;
    const char *p = list;
    while (*p != '\0') {
        // The check comes before each store, so exactly max items are accepted, and one more gives
        // -1.
        if (n >= max) {
            PL_LOG(LOG2_ERR, "pal", "[%s] error: more '0' sep, max_sep=%d\n", list, max);
            pl_dump_stack();
            return -1;
        }
        array[n++] = p;
        p += strlen(p) + 1;
    }
    // For "ab\0c\0\0", p stops at offset 5, so n is 2 and *total is 6.
    if (total != nullptr) *total = static_cast<size_t>(p - list) + 1;
    return n;
}

int str_split_zz_vec(const char *list, int64_t length, str_vector *vec) {
    if (list == nullptr || vec == nullptr) return -1;
    int64_t pos = 0;
    // Items are appended: the vector is not emptied first.
    while (length < 0 || pos < length) {
        const char *item = list + pos;
        // An item cut off by the length is no whole item.
        size_t n;
        if (length < 0) {
            n = strlen(item);
        } else {
            const size_t room = static_cast<size_t>(length - pos);
            n = strnlen(item, room);
            // If there is no NUL in the remaining bytes, the item is cut off: with length 5 and
            // "ab\0cd", "ab" is pushed and "cd" is left out.
            if (n == room) break;
        }
        if (n == 0) break;
        if (str_vector_push_back(vec, item) != 0) return -1;
        pos += static_cast<int64_t>(n) + 1;
    }
    return 0;
}

int64_t str_zz_len(const char *list, int64_t limit) {
    if (list == nullptr) return -1;
    // A limit of zero or less means a limit of 65536 bytes; only list[0] through list[limit-1] are
    // read.
    if (limit <= 0) limit = 65536;
    for (int64_t i = 0; i + 1 < limit; ++i) {
        // Returns the offset of the first NUL of the pair: "a\0b\0\0" gives 3, and "\0\0" gives 0.
        if (list[i] == '\0' && list[i + 1] == '\0') return i;
    }
    return -1;
}
