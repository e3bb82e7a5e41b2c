// The allocation hooks and the allocator family on top of them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using pl_malloc_fn = void *(*)(size_t size);
using pl_realloc_fn = void *(*)(void *block, size_t size);
using pl_free_fn = void (*)(void *block);

// Every allocation of the system's own code passes through these three slots.
struct pl_malloc_hooks {
    pl_malloc_fn malloc;
    pl_realloc_fn realloc;
    pl_free_fn free;
};

// The hooks in force; read without a lock, replaced (through pl_malloc_init, never by
// assignment) only before other threads exist.
extern pl_malloc_hooks g_pl_malloc_hooks;

// Installs the three hooks; each must be given (a missing one is a fatal stop).
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

// All allocators return null on failure (already logged by the hook) and never end the process.
void *os_malloc(size_t size);
void *os_malloc0(size_t size);
void *os_calloc(size_t count, size_t size);  // null when count * size overflows
void *os_realloc(void *block, size_t size);
void *os_realloc0(void *block, size_t size);  // logs that it does not clear the grown part
void *os_realloc_zero(void *block, size_t old_size, size_t new_size);
void os_free(void *block);

// Aligned blocks (alignment a power of two, at least 8); released only by os_free_align.
void *os_malloc_align(size_t size, size_t align);
void *os_malloc0_align(size_t size, size_t align);
void os_free_align(void *block);

void *os_memdup(const void *src, size_t len);
char *os_strdup(const char *text);
char *os_strdup_empty();
size_t os_strnlen(const char *text, size_t limit);
char *os_strndup(const char *text, size_t limit);

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Formats into a new block of len + 1 bytes from alloc(ctx, len + 1); stores it in *out and
// returns the length, or -1 with *out null. Pools pass their own allocator and context.
using pl_alloc_ctx_fn = void *(*)(void *ctx, size_t size);
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, pl_alloc_ctx_fn alloc, void *ctx)
    __attribute__((format(printf, 2, 0)));
int os_vasprintf(char **out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
