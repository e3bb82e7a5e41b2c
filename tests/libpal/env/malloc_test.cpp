// Allocation hooks and the allocator family.
#include "libpal/env/malloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace {

// Atomic so that the counts stay consistent if the hooks are called concurrently.
std::atomic<long> g_allocs{0}, g_frees{0};
// When set, every allocating hook returns null without counting, simulating exhaustion.
std::atomic<bool> g_fail{false};

void *count_malloc(size_t n) {
    if (g_fail) return nullptr;
    ++g_allocs;
    return malloc(n);
}
// Counts as a new allocation only when p is null; resizing an existing block leaves the count as
// it is.
void *count_realloc(void *p, size_t n) {
    if (g_fail) return nullptr;
    if (p == nullptr) ++g_allocs;
    return realloc(p, n);
}
// Frees of null are not counted, so g_frees matches g_allocs only when each counted block is freed
// once.
void count_free(void *p) {
    if (p != nullptr) ++g_frees;
    free(p);
}

// Installs counting hooks for one test and puts the previous ones back.
class CountingHooks : public ::testing::Test {
protected:
    // Saves the current global hooks so TearDown can put them back, and resets the counters and
    // g_fail so earlier tests do not leak into this one.
    void SetUp() override {
        saved_ = g_pl_malloc_hooks;
        g_allocs = g_frees = 0;
        g_fail = false;
        pl_malloc_init(count_malloc, count_realloc, count_free);
    }
    void TearDown() override { pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free); }
    pl_malloc_hooks saved_{};
};

// There are nine allocating calls. os_realloc_zero grows an existing block, which count_realloc
// does not count, so only its inner os_malloc(4) adds one.
TEST_F(CountingHooks, EveryFamilyBalances) {
    void *a = os_malloc(10);
    void *b = os_malloc0(10);
    void *c = os_calloc(3, 7);
    char *d = os_strdup("hello");
    char *e = os_strndup("abcdef", 3);
    char *f = nullptr;
    // 4 is the length of "42-x" without the terminator.
    ASSERT_EQ(os_asprintf(&f, "%d-%s", 42, "x"), 4);
    void *g = os_malloc_align(100, 64);
    void *h = os_memdup("abc", 3);
    void *i = os_realloc_zero(os_malloc(4), 4, 64);
    EXPECT_EQ(g_allocs.load(), 9);
    for (void *p : {a, b, c, static_cast<void *>(d), static_cast<void *>(e),
                    static_cast<void *>(f), h, i}) {
        os_free(p);
    }
    // The aligned block is released with os_free_align rather than os_free. The balanced count
    // shows it reaches the free hook once.
    os_free_align(g);
    EXPECT_EQ(g_frees.load(), g_allocs.load());
}

// Products that overflow size_t must give null before any hook runs. (SIZE_MAX/2+2)*2 wraps to 2,
// so an unchecked multiply would allocate 2 bytes.
TEST_F(CountingHooks, CallocOverflowAllocatesNothing) {
    EXPECT_EQ(os_calloc(SIZE_MAX / 2 + 2, 2), nullptr);
    EXPECT_EQ(os_calloc(SIZE_MAX, SIZE_MAX), nullptr);
    EXPECT_EQ(g_allocs.load(), 0);
    // A zero count is accepted; whatever comes back is passed to os_free.
    void *z = os_calloc(0, 5);
    os_free(z);
}

// Adding alignment padding to sizes this close to SIZE_MAX would wrap, so each call is refused
// without reaching the hook.
TEST_F(CountingHooks, AlignedPaddingOverflowIsRefused) {
    EXPECT_EQ(os_malloc_align(SIZE_MAX - 10, 64), nullptr);
    EXPECT_EQ(os_malloc_align(SIZE_MAX - 70, 64), nullptr);
    EXPECT_EQ(os_malloc0_align(SIZE_MAX, 8), nullptr);
    EXPECT_EQ(g_allocs.load(), 0);
}

// Under failing hooks each entry point gives null. os_asprintf also returns -1 and overwrites the
// non-null *out with null.
TEST_F(CountingHooks, FailingHookGivesNull) {
    g_fail = true;
    EXPECT_EQ(os_malloc(8), nullptr);
    EXPECT_EQ(os_strdup("x"), nullptr);
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(os_asprintf(&out, "%s", "abc"), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(os_malloc_align(8, 16), nullptr);
}

// For each power of two from 8 to 8192 and each listed size, including 0, the block must be
// aligned to align and zero-filled over size bytes.
TEST(MallocAlign, AlignmentsAndSizes) {
    for (size_t align = 8; align <= 8192; align *= 2) {
        for (size_t size : {0ul, 1ul, 7ul, 100ul, 4095ul, 65537ul}) {
            auto *p = static_cast<unsigned char *>(os_malloc0_align(size, align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            for (size_t k = 0; k < size; ++k) ASSERT_EQ(p[k], 0);
            memset(p, 0xab, size);  // ASan catches any write outside the block
            os_free_align(p);
        }
    }
    os_free_align(nullptr);
}

// 0, 1 and 4 are refused, and so are the non-powers of two 12, 24 and 100.
TEST(MallocAlign, BadAlignmentIsRefused) {
    for (size_t align : {0ul, 1ul, 4ul, 12ul, 24ul, 100ul}) {
        EXPECT_EQ(os_malloc_align(16, align), nullptr) << align;
    }
}

// os_strdup(nullptr) gives null. os_strndup copies at most the limit and terminates the copy even
// when the source has no terminator within it.
TEST(Strings, DupFamily) {
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char *e = os_strdup_empty();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    os_free(e);
    char *n = os_strndup("abcdef", 3);
    EXPECT_STREQ(n, "abc");
    os_free(n);
    const char raw[4] = {'w', 'x', 'y', 'z'};  // no terminator within the limit
    EXPECT_EQ(os_strnlen(raw, 4), 4u);
    EXPECT_EQ(os_strnlen("ab", 10), 2u);
    char *m = os_strndup(raw, 4);
    EXPECT_STREQ(m, "wxyz");
    os_free(m);
}

// A 40 MiB string (40u << 20 bytes) is still copied in full. It also logs two level-3 lines, whose
// texts are matched verbatim.
TEST(Strings, LongStrdupWarnsAndStillCopies) {
    jt_test::LogCapture log;
    std::string big(40u << 20, 'q');
    char *p = os_strdup(big.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(p), big.size());
    os_free(p);
    EXPECT_TRUE(log.has(3, "str is too long, may invalid")) << log.dump();
    EXPECT_TRUE(log.has(3, "[release no stack info]"));
}

// The return value equals strlen of the result; %05d pads 42 to 00042.
TEST(Asprintf, LengthAndFormatError) {
    char *out = nullptr;
    int n = os_asprintf(&out, "%s=%05d", "key", 42);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, static_cast<int>(strlen(out)));
    EXPECT_STREQ(out, "key=00042");
    os_free(out);

    // A wide character the C locale cannot convert makes vsnprintf fail.
    jt_test::LogCapture log;
    out = reinterpret_cast<char *>(1);
    // The failure returns -1, nulls *out and logs a level-3 line that quotes the format.
    EXPECT_EQ(os_asprintf(&out, "%ls", L"\u00e9"), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(log.has(3, "fmt=[%ls] vsnprintf failed\n"));
}

// Caller-supplied allocator: it bumps the int behind ctx so calls can be counted, then uses
// os_malloc so os_free can release the result.
void *pool_alloc(void *ctx, size_t n) {
    ++*static_cast<int *>(ctx);
    return os_malloc(n);
}

// os_vasprintf_imp takes a va_list, so this wrapper packs the variadic arguments for it.
int call_imp(char **out, int *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = os_vasprintf_imp(out, fmt, ap, pool_alloc, ctx);
    va_end(ap);
    return r;
}

// One formatted string costs exactly one call to the caller's allocator, and ctx reaches it as
// passed.
TEST(Asprintf, CallerAllocatorGetsItsContext) {
    int calls = 0;
    char *out = nullptr;
    EXPECT_EQ(call_imp(&out, &calls, "%s%s", "ab", "cd"), 4);
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(out, "abcd");
    os_free(out);
}

// Growing from 10 to 20 bytes keeps the first 10 and zeroes bytes 10..19; shrinking to 5 keeps the
// first 5.
TEST(Realloc, ZeroFillsOnlyTheGrownPart) {
    auto *p = static_cast<unsigned char *>(os_malloc(10));
    memset(p, 0x5a, 10);
    p = static_cast<unsigned char *>(os_realloc_zero(p, 10, 20));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0x5a);
    for (int i = 10; i < 20; ++i) EXPECT_EQ(p[i], 0);
    p = static_cast<unsigned char *>(os_realloc_zero(p, 20, 5));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], 0x5a);
    os_free(p);
}

// Even for a null pointer, os_realloc0 allocates and logs a level-3 line.
TEST(Realloc, Realloc0AlwaysLogs) {
    jt_test::LogCapture log;
    void *p = os_realloc0(nullptr, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(log.has(3, "_realloc not support extend mem clear 0"));
    os_free(p);
}

// pl_malloc_init stops the process when a hook is null, and the death message names the missing
// one.
TEST(MallocInitDeathTest, MissingHookIsAFatalStop) {
    EXPECT_DEATH(pl_malloc_init(malloc, realloc, nullptr), "f!=NULL");
    EXPECT_DEATH(pl_malloc_init(nullptr, realloc, free), "m!=NULL");
}

}  // namespace
