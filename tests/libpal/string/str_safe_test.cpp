// Bounded copies, appends, formatting, and the allocators that cannot fail.
#include "libpal/string/str_safe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

struct CopyCase {
    const char *name;
    const char *dest_before;  // for appends
    const char *src;
    size_t size;
    int strict;
    bool append;
    int result;
    const char *dest_after;
    const char *log;  // fragment of the error line, or null when nothing is logged
};

const CopyCase k_copy_cases[] = {
    {"copy fits exactly", "", "1234567", 8, 1, false, 0, "1234567", nullptr},
    {"copy one too long", "", "12345678", 8, 1, false, 34, "", "buf_size=8 need_size=9 head=[12345678]"},
    {"copy trunc", "", "0123456789", 8, 0, false, 0, "0123456", nullptr},
    {"copy empty", "", "", 1, 1, false, 0, "", nullptr},
    {"copy into size 1", "", "a", 1, 1, false, 34, "", "buf_size=1 need_size=2"},
    {"cat fits", "ab", "cd", 5, 1, true, 0, "abcd", nullptr},
    {"cat overflow empties all", "ab", "cdef", 4, 1, true, 34, "", "buf_size=4 need_size=7 head=[cdef]"},
    {"cat trunc keeps what fits", "ab", "cdef", 4, 0, true, 0, "abc", nullptr},
    {"cat onto full", "abc", "", 4, 1, true, 0, "abc", nullptr},
    {"cat onto full overflow", "abc", "d", 4, 1, true, 34, "", "need_size=5"},
};

TEST(SafeCopy, Table) {
    for (const auto &c : k_copy_cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        char buf[64];
        memset(buf, 'Z', sizeof(buf));
        strcpy(buf, c.dest_before);
        errno = 0;
        int r = c.append ? str_safecat_imp(buf, c.size, c.src, STR_ALL, c.strict)
                         : str_safecopy_imp(buf, c.size, c.src, STR_ALL, c.strict);
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(buf, c.dest_after);
        EXPECT_EQ(buf[c.size], c.append ? buf[c.size] : 'Z') << "wrote past the buffer";
        if (c.log != nullptr) {
            EXPECT_EQ(errno, ERANGE);
            ASSERT_EQ(log.lines().size(), 2u) << log.dump();
            EXPECT_TRUE(log.has(3, c.log)) << log.dump();
            EXPECT_EQ(log.lines()[1].text, "[release no stack info]\n");
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

TEST(SafeCopy, CountTakesExactBytesIncludingNul) {
    char buf[8];
    const char src[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(str_safecopy_n(buf, sizeof(buf), src, 4), 0);
    EXPECT_EQ(memcmp(buf, "a\0bc\0", 5), 0);
    LogCapture log;
    EXPECT_EQ(str_safecopy_n(buf, 4, "abcd", 4), 34);
    EXPECT_TRUE(log.has(3, "buf_size=4 need_size=5"));
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(str_safecopy_imp(buf, 4, "abcd", 4, 0), 0);
    EXPECT_STREQ(buf, "abc");
    strcpy(buf, "xy");
    EXPECT_EQ(str_safecat_n(buf, sizeof(buf), "12345", 2), 0);
    EXPECT_STREQ(buf, "xy12");
}

TEST(SafeCopy, SamePointerIsUntouched) {
    char buf[4] = {'a', 'b', 'c', 'd'};  // no terminator: must not even be read
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), buf), 0);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
}

TEST(SafeCopy, LcpyAndChr) {
    char buf[5];
    EXPECT_EQ(str_lcpy(buf, "abcdefgh", sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "abcd");
    char c[4] = "ab";
    EXPECT_EQ(str_safecat_chr(c, sizeof(c), '/'), 0);
    EXPECT_STREQ(c, "ab/");
    LogCapture log;
    EXPECT_EQ(str_safecat_chr(c, sizeof(c), '/'), 34);
    EXPECT_STREQ(c, "");
}

TEST(SafeCopyDeathTest, ArgumentFaultsStop) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EXIT(str_safecat(buf, sizeof(buf), "x"), ::testing::KilledBySignal(SIGABRT),
                "String is not null terminated");
    EXPECT_EXIT(str_safecopy(nullptr, 4, "x"), ::testing::KilledBySignal(SIGABRT),
                "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_EXIT(str_safecopy(buf, 0, "x"), ::testing::KilledBySignal(SIGABRT), "_Expr_val");
    EXPECT_EXIT(str_safecopy(buf, 4, nullptr), ::testing::KilledBySignal(SIGABRT),
                "\\(src\\) != NULL");
}

TEST(Sprintf, StrictAndQuiet) {
    LogCapture log;
    char buf[8];
    EXPECT_EQ(str_sprintf_s(buf, 4, "%d", 12345), 5);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(log.has(3, "buf_size=4 need_size=6 fmt=[%d]")) << log.dump();
    log.clear();
    EXPECT_EQ(str_sprintf_s2(buf, 4, "%d", 12345), 3);
    EXPECT_STREQ(buf, "123");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "%s", "fits"), 4);
    EXPECT_STREQ(buf, "fits");
}

TEST(Sprintf, FormatErrorEmptiesInBothModes) {
    for (int strict : {0, 1}) {
        LogCapture log;
        char buf[16] = "old";
        int r = strict ? str_sprintf_s(buf, sizeof(buf), "%ls", L"\u00e9")
                       : str_sprintf_s2(buf, sizeof(buf), "%ls", L"\u00e9");
        EXPECT_LT(r, 0);
        EXPECT_STREQ(buf, "");
        EXPECT_TRUE(log.has(3, "buf_size=16 fmt=[%ls] eno=[")) << log.dump();
    }
}

TEST(StrcatPrintf, QuietAppendsWhatFits) {
    char buf[16] = "0123456789";
    EXPECT_EQ(strcat_printf2(buf, sizeof(buf), "%s", "abcdefghijklmnopqrst"), 15);
    EXPECT_STREQ(buf, "0123456789abcde");
    char full[4] = "abc";
    EXPECT_EQ(strcat_printf(full, sizeof(full), "%s", ""), 3);
    char ok[16] = "ab";
    EXPECT_EQ(strcat_printf(ok, sizeof(ok), "%d/%s", 7, "x"), 5);
    EXPECT_STREQ(ok, "ab7/x");
}

TEST(StrcatPrintf, NoTerminatorWithinSizeIsMinusOne) {
    char buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(strcat_printf(buf, 4, "%s", "x"), -1);
    EXPECT_EQ(memcmp(buf, "abcdefgh", 8), 0);
}

TEST(StrcatPrintfDeathTest, StrictOverflowStops) {
    char buf[16] = "0123456789";
    EXPECT_EXIT(strcat_printf(buf, sizeof(buf), "%s", "abcdefghijklmnopqrst"),
                ::testing::KilledBySignal(SIGABRT), "expr\\[ret<clen\\]: assert failed");
    char full[4] = "abc";
    EXPECT_EXIT(strcat_printf(full, sizeof(full), "%s", "d"), ::testing::KilledBySignal(SIGABRT),
                "ret<clen");
}

TEST(Helpers, GetHead) {
    char head[32];
    EXPECT_STREQ(str_get_head("ab\r\ncd", head, sizeof(head)), "abcd");
    EXPECT_STREQ(str_get_head("a\nb\nc", head, sizeof(head)), "abc");
    std::string big(100, 'x');
    EXPECT_EQ(strlen(str_get_head(big.c_str(), head, sizeof(head))), 31u);
}

// A name too long for its buffer is shown by its head: masked whole before it is cut, so that
// neither a key nor a login (whose '@' may lie past the cut) shows, in the overflow lines of
// copies, appends and tokens alike.
TEST(Helpers, HeadsOfLongNamesHideTheirSecrets) {
    const std::string tail(9000, 'a');
    struct Case {
        std::string text;
        const char *head;  // 31 bytes shown
        const char *secret;
    };
    const Case kCases[] = {
        {"x.bin?alg=aes&key=0123456789abcdef0123456789abcdef&p=" + tail,
         "x.bin?alg=aes&key=_&p=aaaaaaaaa", "0123456789"},
        {"http://alice:Secr3tPassw0rd@127.0.0.1:1/" + tail, "http://user:pwd@127.0.0.1:1/aaa",
         "Secr3t"},
        {"jtp://bob@[::1]:6686/d?pwd=hunter2&x=" + tail, "jtp://user@[::1]:6686/d?pwd=_&x", "hunter"},
    };
    for (const Case &c : kCases) {
        char head[32];
        EXPECT_STREQ(str_get_head(c.text.c_str(), head, sizeof(head)), c.head);
        char small[64] = "";
        for (int kind = 0; kind < 3; ++kind) {
            LogCapture log;
            const bool failed =
                kind == 0   ? str_safecopy(small, sizeof(small), c.text.c_str()) == 34
                : kind == 1 ? str_safecat(small, sizeof(small), c.text.c_str()) == 34
                            : str_ctok(c.text.c_str(), "#", small, sizeof(small)) == nullptr;
            EXPECT_TRUE(failed) << kind;
            EXPECT_TRUE(log.has(3, std::string("head=[") + c.head + "]")) << log.dump();
            EXPECT_EQ(log.dump().find(c.secret), std::string::npos) << log.dump();
        }
    }
}

TEST(Helpers, Ctok) {
    char out[8];
    const char *text = "key=value&x";
    const char *p = str_ctok(text, "=&", out, sizeof(out));
    EXPECT_STREQ(out, "key");
    ASSERT_EQ(p, text + 3);
    p = str_ctok(p + 1, "=&", out, sizeof(out));
    EXPECT_STREQ(out, "value");
    EXPECT_EQ(*p, '&');
    p = str_ctok("tail", "&", out, sizeof(out));
    EXPECT_EQ(*p, '\0');
    EXPECT_STREQ(out, "tail");
    LogCapture log;
    EXPECT_EQ(str_ctok("toolongtoken", "&", out, sizeof(out)), nullptr);
    EXPECT_TRUE(log.has(3, "need_len=13 req_len=8 head=[toolongtoken]")) << log.dump();
}

TEST(Helpers, CopyFromMem) {
    char buf[4];
    LogCapture log;
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "abcd", 4), "abc");
    EXPECT_TRUE(log.has(3, "len >= bsize len=4 bsize=4"));
    log.clear();
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "xyz", 2), "xy");
    EXPECT_TRUE(log.lines().empty());
}

TEST(SafeAlloc, SucceedsAndZeroes) {
    auto *p = static_cast<unsigned char *>(safe_malloc(64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    p = static_cast<unsigned char *>(safe_realloc(p, 128));
    os_free(p);
    char *s = safe_strdup("abc");
    EXPECT_STREQ(s, "abc");
    os_free(s);
    char *f = nullptr;
    EXPECT_EQ(safe_asprintf(&f, "%d", 7), 1);
    os_free(f);
    os_free(safe_calloc(4, 4));
}

void *null_malloc(size_t) { return nullptr; }
void *null_realloc(void *, size_t) { return nullptr; }

void exhaust_then(void (*fn)()) {
    pl_malloc_init(null_malloc, null_realloc, free);
    fn();
}

TEST(SafeAllocDeathTest, ExhaustedMemoryEndsWithStatusOne) {
    EXPECT_EXIT(exhaust_then([] { safe_malloc(10); }), ::testing::ExitedWithCode(1),
                "Failed to malloc 10 bytes of memory");
    EXPECT_EXIT(exhaust_then([] { safe_calloc(3, 4); }), ::testing::ExitedWithCode(1),
                "Failed to calloc 3-4 bytes");
    EXPECT_EXIT(exhaust_then([] { safe_realloc(nullptr, 9); }), ::testing::ExitedWithCode(1),
                "Failed to realloc buffer to 9 bytes");
    EXPECT_EXIT(exhaust_then([] { safe_strdup("x"); }), ::testing::ExitedWithCode(1),
                "Failed to duplicate a string");
    EXPECT_EXIT(safe_strdup(nullptr), ::testing::ExitedWithCode(1),
                "safe_strdup called with NULL");
    EXPECT_EXIT(exhaust_then([] {
                    char *o;
                    safe_asprintf(&o, "%s", "x");
                }),
                ::testing::ExitedWithCode(1), "Failed to vasprintf");
}

}  // namespace
