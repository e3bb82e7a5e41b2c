// The allocation hooks and the allocator family on top of them.
#include "libpal/env/malloc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/os/os_assert.h"

namespace {

// On failure it logs and dumps the stack but still returns null, leaving the caller to handle it.
void *default_malloc(size_t size) {
    void *p = malloc(size);
    if (p == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "size=%lu malloc failed\n", static_cast<unsigned long>(size));
        pl_dump_stack();
    }
    return p;
}

void *default_realloc(void *block, size_t size) {
    void *p = realloc(block, size);
    // realloc may return null for size 0 without failing, so only a null result for a non-zero
    // size is reported.
    if (p == nullptr && size != 0) {
        PL_LOG(LOG2_ERR, "pal", "ptr=%p size=%lu realloc failed\n", block,
               static_cast<unsigned long>(size));
        pl_dump_stack();
    }
    return p;
}

void default_free(void *block) { free(block); }

// Adapts os_malloc to the context-taking allocator signature. Its address also marks the plain
// path in os_vasprintf_imp.
void *plain_alloc(void *, size_t size) { return os_malloc(size); }

// 2^25 - 1 = 33,554,431 bytes, a threshold that only triggers a warning; longer strings are still
// copied.
constexpr size_t k_strdup_warn_len = (size_t{1} << 25) - 1;

}  // namespace

pl_malloc_hooks g_pl_malloc_hooks = {default_malloc, default_realloc, default_free};

namespace {

// Every thread reads the hooks on every allocation; a late replacement must not be a data
// race, even though it is meant to happen before other threads exist.
template <typename Fn>
Fn hook(Fn &slot) {
    // Relaxed order is enough here because only the pointer itself has to be read whole; no other
    // data is published through it.
    return std::atomic_ref<Fn>(slot).load(std::memory_order_relaxed);
}

template <typename Fn>
void set_hook(Fn &slot, Fn fn) {
    std::atomic_ref<Fn>(slot).store(fn, std::memory_order_relaxed);
}

}  // namespace

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) {
    // All three hooks are checked before any of them is stored.
    PL_ASSERT_TXT(m != nullptr, "m!=NULL");
    PL_ASSERT_TXT(r != nullptr, "r!=NULL");
    PL_ASSERT_TXT(f != nullptr, "f!=NULL");
    set_hook(g_pl_malloc_hooks.malloc, m);
    set_hook(g_pl_malloc_hooks.realloc, r);
    set_hook(g_pl_malloc_hooks.free, f);
}

void *os_malloc(size_t size) { return hook(g_pl_malloc_hooks.malloc)(size); }

void *os_malloc0(size_t size) {
    void *p = os_malloc(size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void *os_calloc(size_t count, size_t size) {
    size_t total;
    // Without this check, a wrapped product would allocate a small block that the caller treats as
    // large.
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    return os_malloc0(total);
}

void *os_realloc(void *block, size_t size) {
    return hook(g_pl_malloc_hooks.realloc)(block, size);
}

void *os_realloc0(void *block, size_t size) {
    // It logs on every call and grows the block without clearing the new bytes; os_realloc_zero
    // clears them when given the old size.
    PL_LOG(LOG2_ERR, "pal", "_realloc not support extend mem clear 0");
    return os_realloc(block, size);
}

void *os_realloc_zero(void *block, size_t old_size, size_t new_size) {
    auto *p = static_cast<unsigned char *>(os_realloc(block, new_size));
    // For example, growing from 16 to 64 bytes clears bytes 16 to 63, while shrinking clears
    // nothing.
    if (p != nullptr && new_size > old_size) memset(p + old_size, 0, new_size - old_size);
    return p;
}

void os_free(void *block) { hook(g_pl_malloc_hooks.free)(block); }

void *os_malloc_align(size_t size, size_t align) {
    // An alignment of 24 is rejected because 24 & 23 = 16, which is not zero.
    if (align < 8 || (align & (align - 1)) != 0) return nullptr;
    // The padding must not wrap: size + align + 7 has to fit in 64 bits.
    size_t total;
    if (__builtin_add_overflow(size, align + 7, &total)) return nullptr;
    auto *raw = static_cast<unsigned char *>(os_malloc(total));
    if (raw == nullptr) return nullptr;
    // Example: raw 0x1008 with align 16 gives (0x1008 + 23) & ~0xF = 0x1010. Rounding down loses
    // at most align - 1 bytes, so the block starts at least 8 bytes after raw, and it still ends
    // within the total that was allocated.
    uintptr_t addr = (reinterpret_cast<uintptr_t>(raw) + align + 7) & ~(uintptr_t{align} - 1);
    auto *block = reinterpret_cast<unsigned char *>(addr);
    // The raw pointer is stored in the 8 bytes just before the block; os_free_align reads it from
    // there.
    memcpy(block - sizeof(void *), &raw, sizeof(void *));
    return block;
}

void *os_malloc0_align(size_t size, size_t align) {
    void *p = os_malloc_align(size, align);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

void os_free_align(void *block) {
    if (block == nullptr) return;
    void *raw;
    // Only blocks from os_malloc_align have this hidden pointer; passing any other block here
    // reads unrelated bytes.
    memcpy(&raw, static_cast<unsigned char *>(block) - sizeof(void *), sizeof(void *));
    os_free(raw);
}

void *os_memdup(const void *src, size_t len) {
    void *p = os_malloc(len);
    // With a length of 0 the copy is skipped, so src is never read.
    if (p != nullptr && len > 0) memcpy(p, src, len);
    return p;
}

char *os_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    size_t len = strlen(text) + 1;
    // This only warns; the string is copied whatever its length.
    if (len > k_strdup_warn_len) {
        PL_LOG(LOG2_ERR, "pal", "len=%d, str is too long, may invalid", static_cast<int>(len));
        pl_dump_stack();
    }
    return static_cast<char *>(os_memdup(text, len));
}

char *os_strdup_empty() { return os_strdup(""); }

size_t os_strnlen(const char *text, size_t limit) {
    return strnlen(text, limit);
}

char *os_strndup(const char *text, size_t limit) {
    // The copy stops at limit or at the terminator, whichever comes first: "hello" with limit 3
    // gives "hel".
    size_t n = os_strnlen(text, limit);
    auto *p = static_cast<char *>(os_malloc(n + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    return vsnprintf(buf, size, fmt, ap);
}

int os_vasprintf_imp(char **out, const char *fmt, va_list ap, pl_alloc_ctx_fn alloc, void *ctx) {
    *out = nullptr;
    // The arguments are walked twice, once to measure and once to format.
    va_list measure;
    // A va_list consumed by vsnprintf cannot be reused, so each pass gets its own copy and the
    // caller's ap stays untouched.
    va_copy(measure, ap);
    // With a null buffer and size 0, vsnprintf only returns the length the text would need,
    // without the terminator.
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        PL_LOG(LOG2_ERR, "pal", "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    const size_t need = static_cast<size_t>(len) + 1;
    auto *block = static_cast<char *>(alloc(ctx, need));
    // An allocator failure returns -1 without a log line here, and *out stays null.
    if (block == nullptr) return -1;
    va_list again;
    va_copy(again, ap);
    int r = vsnprintf(block, need, fmt, again);
    va_end(again);
    if (r < 0) {
        PL_LOG(LOG2_ERR, "pal", "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        // The block came from the caller's allocator; only the plain one is known to free.
        if (alloc == plain_alloc) os_free(block);
        return -1;
    }
    *out = block;
    // On success r equals the measured length, which excludes the terminator.
    return r;
}

int os_vasprintf(char **out, const char *fmt, va_list ap) {
    return os_vasprintf_imp(out, fmt, ap, plain_alloc, nullptr);
}

int os_asprintf(char **out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}
