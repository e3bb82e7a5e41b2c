// The growing text str_builder and the recent-lines buffer str_tail.
#include "libpal/string/str_builder.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr size_t k_initial_capacity = 4096;
constexpr size_t k_quadruple_below = 65536;

void wipe_free(void *block, size_t n) {
    if (block == nullptr) return;
    explicit_bzero(block, n);
    os_free(block);
}

// Makes room for need bytes (terminator included). -1 with the builder unchanged when the
// new size overflows or memory runs out.
int reserve(str_builder *b, size_t need) {
    auto cap = static_cast<size_t>(b->capacity);
    if (cap >= need) return 0;
    if (cap == 0) cap = k_initial_capacity;
    while (cap <= need) {
        const size_t factor = cap < k_quadruple_below ? 4 : 2;
        if (__builtin_mul_overflow(cap, factor, &cap)) return -1;
    }
    auto *grown = static_cast<char *>(os_malloc0(cap));
    if (grown == nullptr) return -1;
    memcpy(grown, b->text, static_cast<size_t>(b->length) + 1);
    // No realloc: the builder may hold a secret, and the old block must not reach the
    // allocator with it still inside.
    wipe_free(b->text, static_cast<size_t>(b->capacity));
    b->text = grown;
    b->capacity = static_cast<int64_t>(cap);
    return 0;
}

}  // namespace

str_builder *str_builder_new() {
    auto *b = static_cast<str_builder *>(os_malloc(sizeof(str_builder)));
    if (b == nullptr) return nullptr;
    b->text = static_cast<char *>(os_malloc0(k_initial_capacity));
    if (b->text == nullptr) {
        os_free(b);
        return nullptr;
    }
    b->length = 0;
    b->capacity = static_cast<int64_t>(k_initial_capacity);
    return b;
}

void str_builder_free(str_builder *b) {
    if (b == nullptr) return;
    os_free(b->text);
    os_free(b);
}

void str_builder_wipe_free(str_builder *b) {
    if (b == nullptr) return;
    // The whole block: a reset or a shortened text leaves old characters past length.
    if (b->text != nullptr) explicit_bzero(b->text, static_cast<size_t>(b->capacity));
    str_builder_free(b);
}

char *str_builder_detach(str_builder *b) {
    if (b == nullptr) return nullptr;
    char *text = b->text;
    if (b->length == 0) {
        os_free(text);
        text = nullptr;
    }
    os_free(b);
    return text;
}

char *str_builder_detach_str(str_builder *b) {
    if (b == nullptr) return nullptr;
    char *text = str_builder_detach(b);
    return text != nullptr ? text : os_strdup_empty();
}

void str_builder_reset(str_builder *b) {
    if (b == nullptr || b->text == nullptr) return;
    b->length = 0;
    b->text[0] = '\0';
    if (b->capacity > 1) b->text[1] = '\0';
}

char *str_builder_get(const str_builder *b) {
    if (b == nullptr || b->length == 0) return nullptr;
    return b->text;
}

int str_builder_add(str_builder *b, const void *bytes, size_t n) {
    if (b == nullptr) return -1;
    if (n == 0) return 0;
    if (bytes == nullptr) return -1;
    const auto len = static_cast<size_t>(b->length);
    size_t need;
    if (__builtin_add_overflow(len, n + 1, &need) || n + 1 == 0) return -1;
    // Bytes taken from the builder's own text must be read from the new block after growth,
    // since the old one is wiped and freed.
    const auto src = reinterpret_cast<uintptr_t>(bytes);
    const auto old = reinterpret_cast<uintptr_t>(b->text);
    const bool inside = src >= old && src < old + static_cast<size_t>(b->capacity);
    if (reserve(b, need) != 0) return -1;
    const void *from = inside ? b->text + (src - old) : bytes;
    memmove(b->text + len, from, n);
    b->text[len + n] = '\0';
    b->length = static_cast<int64_t>(len + n);
    return 0;
}

int str_builder_add_str(str_builder *b, const char *text) {
    if (text == nullptr) return b != nullptr ? 0 : -1;
    return str_builder_add(b, text, strlen(text));
}

int str_builder_add_chr(str_builder *b, char ch) {
    return str_builder_add(b, &ch, 1);
}

int str_builder_add_chr_not_exist_tail(str_builder *b, char ch) {
    if (b == nullptr) return -1;
    if (b->length > 0 && b->text[b->length - 1] == ch) return 0;
    return str_builder_add_chr(b, ch);
}

int str_builder_vprintf(str_builder *b, const char *fmt, va_list ap) {
    if (b == nullptr || fmt == nullptr) return -1;
    char *text = nullptr;
    const int len = os_vasprintf(&text, fmt, ap);
    // A failed append must not be reported as the formatted length.
    int rc = len;
    if (len > 0 && str_builder_add(b, text, static_cast<size_t>(len)) != 0) rc = -1;
    if (text != nullptr) wipe_free(text, len > 0 ? static_cast<size_t>(len) : 0);
    return rc;
}

int str_builder_printf(str_builder *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int len = str_builder_vprintf(b, fmt, ap);
    va_end(ap);
    return len;
}

void str_builder_del_last(str_builder *b) {
    if (b == nullptr || b->length == 0) return;
    b->text[--b->length] = '\0';
}

void str_builder_del_tail(str_builder *b, size_t n) {
    if (b == nullptr) return;
    n = std::min(n, static_cast<size_t>(b->length));
    b->length -= static_cast<int64_t>(n);
    memset(b->text + b->length, 0, n);
}

int str_builder_replace(str_builder *b, const char *from, const char *to) {
    if (b == nullptr || from == nullptr || to == nullptr) return -1;
    char *res = str_replace_all(b->text, from, to);
    if (res == nullptr) return -1;
    const size_t rl = strlen(res);
    if (reserve(b, rl + 1) != 0) {
        wipe_free(res, rl);
        return -1;
    }
    // Keep the zero tail: clear what the old text held beyond the new one.
    const auto old_len = static_cast<size_t>(b->length);
    memcpy(b->text, res, rl + 1);
    if (old_len > rl) memset(b->text + rl, 0, old_len - rl);
    b->length = static_cast<int64_t>(rl);
    wipe_free(res, rl);
    return 0;
}

void str_tail_init(str_tail *tail, char *buffer, size_t size) {
    if (tail == nullptr) return;
    tail->text = buffer;
    tail->size = size;
    tail->used = 0;
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

char *str_tail_add(str_tail *tail, const char *text) {
    if (tail == nullptr || tail->text == nullptr || tail->size == 0 || text == nullptr)
        return nullptr;
    const size_t len = strlen(text);
    if (tail->used + len + 1 > tail->size) {
        // Drop whole leading lines until at least len bytes are freed.
        size_t drop = 0;
        while (drop < len) {
            const void *nl = memchr(tail->text + drop, '\n', tail->used - drop);
            if (nl == nullptr) return nullptr;
            drop = static_cast<size_t>(static_cast<const char *>(nl) - tail->text) + 1;
        }
        // Only reachable when used was already inconsistent; checked before anything moves.
        if (tail->used - drop + len + 1 > tail->size) return nullptr;
        memmove(tail->text, tail->text + drop, tail->used - drop + 1);
        tail->used -= drop;
    }
    char *copy = tail->text + tail->used;
    memcpy(copy, text, len + 1);
    tail->used += len;
    return copy;
}
