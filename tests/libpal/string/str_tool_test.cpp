// In-place text operations, searches, quoting, versions and path-shaped operations.
#include "libpal/string/str_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "support/log_capture.h"
#include "support/peer_run.h"

namespace {

using jt_test::LogCapture;

using Owned = c_ptr<char, os_free>;

// Runs an in-place operation on a private copy and returns the result.
template <typename Fn>
std::string apply(const char *in, Fn fn) {
    // The copy includes the terminator so fn can edit it in place. The returned std::string stops
    // at the first NUL that fn leaves in the buffer.
    std::vector<char> buf(in, in + strlen(in) + 1);
    fn(buf.data());
    return buf.data();
}

// Leading and trailing ASCII white space, including \v and \f, is removed. The returned pointer
// may lie past the start of the buffer.
TEST(StrTrim, Table) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"  abc \t\r\n", "abc"},
        {"\v\fa b\f", "a b"},
        {"", ""},
        {" \t ", ""},
        {"\xa0 x \xa0", "\xa0 x \xa0"},  // high bytes are never white space and stop the trim
        {" \xa0x", "\xa0x"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(str_trim(s.data()), c.out) << '"' << c.in << '"';
    }
}

// Each operation runs on a fresh copy through apply. rtrim removes only space, tab, \v and \f from
// the right, so it stops at a line end. strip_quotes peels spaces and matched quote pairs
// repeatedly and leaves unmatched text alone. strip_ends drops the first and last character
// regardless of what they are. del_range takes a start and a count: (1, 3) removes "bcd", a count
// past the end cuts the text there, and a start at the end changes nothing. The case conversions
// touch ASCII letters only.
TEST(StrTrim, OtherTrimsAndDeletes) {
    struct Case {
        const char *name, *in, *out;
        char *(*fn)(char *);
    };
    const Case cases[] = {
        {"trim_quotes", "'\"a'b\"'", "a'b", str_trim_quotes},
        {"trim_chr", "xxaxbxx", "axb", [](char *t) { return str_trim_chr(t, 'x'); }},
        {"rtrim keeps CR LF", " a \t\r\n \v\f", " a \t\r\n", str_rtrim},
        {"rtrim_set", "a.b,.,", "a.b", [](char *t) { return str_rtrim_set(t, ".,"); }},
        {"rtrim_chr", "//a//", "//a", [](char *t) { return str_rtrim_chr(t, '/'); }},
        {"strip_quotes nested", " \" 'a b' \" ", "a b", str_strip_quotes},
        {"strip_quotes unmatched", "\"a'", "\"a'", str_strip_quotes},
        {"strip_quotes lone quote", "\"", "\"", str_strip_quotes},
        {"del_chr", "a-b--c-", "abc", [](char *t) { return str_del_chr(t, '-'); }},
        {"del_chrs", "a-b_c.d", "abcd", [](char *t) { return str_del_chrs(t, "-_."); }},
        {"del_each_chr", "a b\tc", "abc", [](char *t) { return str_del_each_chr(t, " \t"); }},
        {"rdelchar last", "a.b.c", "a.bc", [](char *t) { return str_rdelchar(t, '.'); }},
        {"rdelchar none", "abc", "abc", [](char *t) { return str_rdelchar(t, '.'); }},
        {"squeeze_chr", "//a///b/", "/a/b/", [](char *t) { return str_squeeze_chr(t, '/'); }},
        {"strip_ends", "[ab]", "ab", str_strip_ends},
        {"strip_ends short", "ab", "", str_strip_ends},
        {"unwrap", "(x)", "x", [](char *t) { return str_unwrap(t, '(', ')'); }},
        {"unwrap one char", "\"", "\"", [](char *t) { return str_unwrap(t, '"', '"'); }},
        {"unwrap mismatch", "(x]", "(x]", [](char *t) { return str_unwrap(t, '(', ')'); }},
        {"del_suffix", "file.txt", "file", [](char *t) { return str_del_suffix(t, ".txt"); }},
        {"del_suffix absent", "file.txt", "file.txt",
         [](char *t) { return str_del_suffix(t, ".tx"); }},
        {"del_suffix longer", "t", "t", [](char *t) { return str_del_suffix(t, "tt"); }},
        {"del_range", "abcdef", "aef", [](char *t) { return str_del_range(t, 1, 3); }},
        {"del_range past n", "abcdef", "ab", [](char *t) { return str_del_range(t, 2, 99); }},
        {"del_range past end", "abc", "abc", [](char *t) { return str_del_range(t, 3, 1); }},
        {"replace_chr", "a\\b\\c", "a/b/c", [](char *t) { return str_replace_chr(t, '\\', '/'); }},
        {"set_last_chr", "abc", "abX", [](char *t) { return str_set_last_chr(t, 'X'); }},
        {"set_last_chr cut", "abc", "ab", [](char *t) { return str_set_last_chr(t, '\0'); }},
        {"set_last_chr empty", "", "", [](char *t) { return str_set_last_chr(t, 'X'); }},
        {"tolower", "AbC\xc4", "abc\xc4", str_tolower},
        {"toupper", "aBc1\xe4", "ABC1\xe4", str_toupper},
        {"reverse odd", "abcde", "edcba", str_reverse},
        {"reverse even", "ab", "ba", str_reverse},
    };
    for (const auto &c : cases) EXPECT_EQ(apply(c.in, c.fn), c.out) << c.name;
}

// These calls hand a null text straight back, and str_wipe returns without touching anything.
TEST(StrTrim, NullTextsAreAccepted) {
    EXPECT_EQ(str_trim(nullptr), nullptr);
    EXPECT_EQ(str_del_chr(nullptr, 'a'), nullptr);
    EXPECT_EQ(str_strip_quotes(nullptr), nullptr);
    str_wipe(nullptr);
}

// Unlike the functions above, str_rdelchar aborts on a null text with its assertion message.
TEST(StrTrim, RdelcharNullIsFatal) {
    EXPECT_DEATH(str_rdelchar(nullptr, 'a'), "str!=NULL");
}

// str_copy_without_range(dst, src, start, count) copies src whole when start is past its end, and
// dst may be src itself. str_del_str removes only the first occurrence and returns 1, or 0 when
// the pattern is absent. An empty pattern returns 1 and leaves the text unchanged.
TEST(StrDel, CopyWithoutRangeAndDelStr) {
    char out[16];
    EXPECT_STREQ(str_copy_without_range(out, "abcdef", 2, 2), "abef");
    EXPECT_STREQ(str_copy_without_range(out, "abc", 5, 2), "abc");
    char same[] = "abcdef";
    EXPECT_STREQ(str_copy_without_range(same, same, 0, 2), "cdef");

    char t[] = "one two one";
    EXPECT_EQ(str_del_str(t, "one"), 1);
    EXPECT_STREQ(t, " two one");
    EXPECT_EQ(str_del_str(t, "three"), 0);
    EXPECT_EQ(str_del_str(t, ""), 1);
    EXPECT_STREQ(t, " two one");
}

// The loop walks all seven bytes of the array, terminator included.
TEST(StrDel, WipeZeroesEveryCharacter) {
    char t[] = "secret";
    str_wipe(t);
    for (char c : t) EXPECT_EQ(c, '\0');
}

// The character is appended only when it is not already last, and only when the text plus the
// character plus the terminator fit in size bytes. Otherwise the call returns -1, keeps the text
// and logs a chk_assert failure. For example, "abc" with size 4 would need 5.
TEST(StrAdd, ChrNotExistTail) {
    struct Case {
        const char *name, *in;
        size_t size;
        int rc;
        const char *out;
    };
    const Case cases[] = {
        {"empty", "", 4, 0, "/"},
        {"append", "/a", 4, 0, "/a/"},
        {"already there", "/a/", 4, 0, "/a/"},
        // The last character must not be overwritten: "/a/bc" would become "/a/b/".
        {"full buffer fails", "abc", 4, -1, "abc"},
        {"empty in 1 byte fails", "", 1, -1, ""},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // buf really has 8 bytes, but the function is told c.size, so only that many count.
        char buf[8] = {};
        strcpy(buf, c.in);
        EXPECT_EQ(str_add_chr_not_exist_tail(buf, c.size, '/'), c.rc) << c.name;
        EXPECT_STREQ(buf, c.out) << c.name;
        // A log line is expected for exactly the failing cases.
        EXPECT_EQ(log.has(LOG2_ERR, "chk_assert failed"), c.rc != 0) << c.name << log.dump();
    }
    LogCapture log;
    char one[1] = {};
    EXPECT_EQ(str_add_chr_not_exist_tail(one, 0, '/'), -1);
    // With a size of 0 the log line names the failed check's expression.
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[len+1 <= slen || slen >= 2]: chk_assert failed\n"))
        << log.dump();
}

// "abc" + "def" is 6 characters plus the terminator, which fits 8 bytes. Prepending "xy" would
// need 9 bytes, so the call fails and the buffer is emptied.
TEST(StrAdd, PrependFitsOrEmpties) {
    char buf[8] = "def";
    EXPECT_EQ(str_prepend(buf, sizeof(buf), "abc"), 0);
    EXPECT_STREQ(buf, "abcdef");
    LogCapture log;  // the strict overflow is logged
    EXPECT_NE(str_prepend(buf, sizeof(buf), "xy"), 0);
    EXPECT_STREQ(buf, "");
}

// The wide replacement accepts a character outside the single-byte range. The backslash squeeze
// then turns '/' into '\' and collapses runs of either.
TEST(StrAdd, WideReplaceAndSqueeze) {
    wchar_t t[] = L"a/b//c\\\\d";
    EXPECT_STREQ(wstr_replace_chr(t, L'a', L'\x10000'), L"\x10000/b//c\\\\d");
    EXPECT_STREQ(wpath_squeeze_bslash(t), L"\x10000\\b\\c\\d");
}

// A max of 0 replaces all occurrences, otherwise at most max of them. A null buffer makes the
// function allocate a result that the caller frees with os_free. The scan goes left to right
// without overlap and does not rescan replaced text, so "aaa" becomes "ba" and "ab" with a→aa
// becomes "aab".
TEST(StrReplace, NTable) {
    struct Case {
        const char *name, *text, *from, *to;
        size_t max;
        const char *out;
    };
    const Case cases[] = {
        {"all", "a.b.c", ".", "::", 0, "a::b::c"},
        {"first only", "a.b.c", ".", "::", 1, "a::b.c"},
        {"shrink", "aaXaaXaa", "aa", "", 0, "XX"},
        {"no overlap", "aaa", "aa", "b", 0, "ba"},
        {"replacement holds from", "ab", "a", "aa", 0, "aab"},
        {"absent", "abc", "x", "y", 0, "abc"},
        {"empty text", "", "x", "y", 0, ""},
    };
    for (const auto &c : cases) {
        Owned res(str_replace_n(c.text, c.from, c.to, c.max, nullptr, 0));
        ASSERT_NE(res, nullptr) << c.name;
        EXPECT_STREQ(res.get(), c.out) << c.name;

        // Into a buffer: the exact size works, one byte less gives null.
        const size_t need = strlen(c.out) + 1;
        std::vector<char> buf(need, 'x');
        EXPECT_EQ(str_replace_n(c.text, c.from, c.to, c.max, buf.data(), need), buf.data())
            << c.name;
        EXPECT_STREQ(buf.data(), c.out) << c.name;
        // One byte short of the exact size yields null.
        EXPECT_EQ(str_replace_n(c.text, c.from, c.to, c.max, buf.data(), need - 1), nullptr)
            << c.name;
    }
    // str_replace_all returns an allocated result, while str_replace_buf writes into the caller's
    // buffer.
    Owned all(str_replace_all("x-y-z", "-", "+"));
    EXPECT_STREQ(all.get(), "x+y+z");
    char buf[8];
    EXPECT_STREQ(str_replace_buf("x-y", "-", "--", buf, sizeof(buf)), "x--y");
}

// The source may be the destination buffer even when the text grows, here from 5 to 7 characters.
TEST(StrReplace, InPlaceIntoTheSameBuffer) {
    char buf[16] = "a-b-c";
    EXPECT_STREQ(str_replace_buf(buf, "-", "==", buf, sizeof(buf)), "a==b==c");
}

// An empty search text is refused with null from both forms and a chk_assert log line.
TEST(StrReplace, EmptySearchTextIsRefused) {
    LogCapture log;
    char buf[16];
    EXPECT_EQ(str_replace_n("abc", "", "x", 0, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(str_replace_all("abc", "", "x"), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "chk_assert failed")) << log.dump();
}

// str_concat_new gives null for a null first text and treats a null second text as empty.
// str_dup_add_chr rejects a null text and a NUL character. str_lf_to_crlf turns each "\r\n", lone
// '\r' and lone '\n' into one "\r\n": "\r\r\n\n" splits as \r, \r\n, \n into three pairs.
TEST(StrNew, ConcatDupLfToCrlf) {
    EXPECT_EQ(str_concat_new(nullptr, "b"), nullptr);
    Owned ab(str_concat_new("a", "b")), a(str_concat_new("a", nullptr));
    EXPECT_STREQ(ab.get(), "ab");
    EXPECT_STREQ(a.get(), "a");

    EXPECT_EQ(str_dup_add_chr(nullptr, 'x'), nullptr);
    EXPECT_EQ(str_dup_add_chr("a", '\0'), nullptr);
    Owned ax(str_dup_add_chr("a", 'x'));
    EXPECT_STREQ(ax.get(), "ax");

    const char *in[] = {"a\nb", "a\rb", "a\r\nb", "\n\n", "\r\r\n\n", "", "\n\r"};
    const char *out[] = {"a\r\nb", "a\r\nb", "a\r\nb", "\r\n\r\n", "\r\n\r\n\r\n", "", "\r\n\r\n"};
    for (size_t i = 0; i < std::size(in); ++i) {
        Owned r(str_lf_to_crlf(in[i]));
        EXPECT_STREQ(r.get(), out[i]) << i;
    }
}

// With two separator characters the call fails, returns -1 and empties the text. With a single
// separator character these inputs come back unchanged with 0.
TEST(StrNew, Resep) {
    {
        LogCapture log;  // joining with two characters grows the text: strict overflow
        char grows[] = "a;b,,c";
        EXPECT_EQ(str_resep(grows, ",;"), -1);
        EXPECT_STREQ(grows, "");
    }
    char one[] = "a;b,,c";
    EXPECT_EQ(str_resep(one, ","), 0);
    EXPECT_STREQ(one, "a;b,,c");
    char tabs[] = "a\tb\tc";
    EXPECT_EQ(str_resep(tabs, "\t"), 0);
    EXPECT_STREQ(tabs, "a\tb\tc");
}

// Case folding covers letters only. An empty pattern matches at the start, and a null argument
// aborts.
TEST(StrSearch, Istr) {
    const char *t = "xabcx";
    EXPECT_EQ(str_istr(t, "ABC"), t + 1);
    EXPECT_EQ(str_istr("x@x", "`"), nullptr);  // 0x40 and 0x60 differ by the case bit only
    EXPECT_EQ(str_istr("`", "@"), nullptr);
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    EXPECT_EQ(str_istr(t, ""), t);
    EXPECT_DEATH(str_istr(nullptr, "a"), "pstr!=NULL");
    EXPECT_DEATH(str_istr("a", nullptr), "psubstr!=NULL");
}

// The last occurrence is returned: "bc" in "abcabc" is at offset 4, not 1.
TEST(StrSearch, Rstr) {
    const char *t = "abcabc";
    EXPECT_EQ(str_rstr(t, "bc"), t + 4);
    EXPECT_EQ(str_rstr(t, "x"), nullptr);
    EXPECT_EQ(str_rstr("ab", "abc"), nullptr);
    EXPECT_DEATH(str_rstr(nullptr, "a"), "dst");
    EXPECT_DEATH(str_rstr("a", nullptr), "src");
}

// A match counts only when neither neighbour is a letter, digit or underscore, so "xab", "ab_",
// "x1ab" and "abc" are skipped while parentheses are boundaries. An empty word never matches. The
// case-insensitive form skips "XAB" for its leading X and finds "Ab" at 5.
TEST(StrSearch, FindWord) {
    const char *t = "xab ab";
    EXPECT_EQ(str_find_word(t, "ab"), t + 4);
    EXPECT_EQ(str_find_word("ab_ x1ab abc", "ab"), nullptr);
    const char *u = "(ab)";
    EXPECT_EQ(str_find_word(u, "ab"), u + 1);
    EXPECT_EQ(str_find_word("ab", ""), nullptr);
    const char *v = "XAB, Ab";
    EXPECT_EQ(str_ifind_word(v, "ab"), v + 5);
    EXPECT_EQ(str_find_word(v, "ab"), nullptr);
}

TEST(StrSearch, CharacterSets) {
    const char *t = "a/b\\c/d";
    // The first set character is searched first, so the '\' at 3 wins over the earlier '/' at 1.
    EXPECT_EQ(str_has_any_chr(t, "\\/"), t + 3);  // set order, not text order
    EXPECT_EQ(str_has_any_chr(t, "xyz"), nullptr);
    EXPECT_EQ(str_find_last_any_chr(t, "\\/"), t + 5);
    EXPECT_EQ(str_find_last_any_chr("", "/"), nullptr);
    EXPECT_EQ(str_count_chr(t, '/'), 2u);
    EXPECT_EQ(str_count_any_chr(t, "/\\"), 3u);
}

// An item must equal a whole list entry: an empty entry matches an empty needle, and a needle
// holding the separator never matches. The zz list is a run of NUL-terminated texts ended by an
// empty one, and the result is the entry index, or -1 when absent.
TEST(StrSearch, Lists) {
    EXPECT_EQ(str_in_sep_list("b", "a,b,c", ','), 0);
    EXPECT_EQ(str_in_sep_list("c", "a,b,c", ','), 0);
    EXPECT_EQ(str_in_sep_list("", "a,,c", ','), 0);
    EXPECT_EQ(str_in_sep_list("a,b", "a,b,c", ','), -1);
    EXPECT_EQ(str_in_sep_list("ab", "a,b", ','), -1);

    const char zz[] = "one\0two\0three\0";
    EXPECT_EQ(str_zz_find(zz, "one"), 0);
    EXPECT_EQ(str_zz_find(zz, "three"), 2);
    EXPECT_EQ(str_zz_find(zz, "four"), -1);
    EXPECT_EQ(str_zz_find("\0", "x"), -1);
}

// The result is 1 when every character belongs to at least one of the OR'd classes, so an empty
// text passes. Bytes above 0x7f are not letters, and '-' is not a digit.
TEST(StrSearch, CharacterClasses) {
    struct Case {
        const char *text;
        int classes, ok;
    };
    const Case cases[] = {
        {"", STR_CLASS_DIGIT, 1},     {"0129", STR_CLASS_DIGIT, 1},
        {"12a", STR_CLASS_DIGIT, 0},  {"12aF", STR_CLASS_XDIGIT, 1},
        {"12g", STR_CLASS_XDIGIT, 0}, {"abZ", STR_CLASS_ALPHA, 1},
        {"ab1", STR_CLASS_ALPHA, 0},  {"ab1", STR_CLASS_ALPHA | STR_CLASS_DIGIT, 1},
        {"\xe4", STR_CLASS_ALPHA, 0}, {"-1", STR_CLASS_DIGIT, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(str_check_chr_class(c.text, c.classes), c.ok) << c.text;
    EXPECT_EQ(str_is_space_chr('\v'), 1);
    EXPECT_EQ(str_is_space_chr(0xa0), 0);
    EXPECT_EQ(str_is_quote_chr('\''), 1);
    EXPECT_EQ(str_is_quote_chr('`'), 0);
}

// One log line reports the offset of the first differing character, and the call returns 0 in both
// cases.
TEST(StrSearch, CmpShowDbgStaysInsideTheShorterText) {
    LogCapture log;
    EXPECT_EQ(str_cmp_show_dbg("abcd", "abXd"), 0);
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "off=2 c=X\n");

    // b is shorter than a; under ASan a read past its heap block would stop the test.
    log.clear();
    auto *b = static_cast<char *>(os_malloc(3));
    memcpy(b, "aX", 3);
    EXPECT_EQ(str_cmp_show_dbg("abcdef", b), 0);
    os_free(b);
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "off=1 b=X\n");
}

// The BOM is skipped only when all three bytes are present. A cut-off prefix and an empty text
// return the input pointer.
TEST(StrSearch, SkipBom) {
    const char *t = "\xEF\xBB\xBFx";
    EXPECT_EQ(str_skip_utf8_bom(t), t + 3);
    const char *u = "\xEF\xBB";
    EXPECT_EQ(str_skip_utf8_bom(u), u);
    const char *e = "";
    EXPECT_EQ(str_skip_utf8_bom(e), e);
}

// Each function writes to out and returns it, adding quotes only when the text holds a character
// of its family's set. Tab is blank but not a comment character, and '#' is a comment character
// but not special. Text already starting with a double quote is left as is. Empty and null text
// both become a bare pair of quotes.
TEST(StrQuote, QuoteIf) {
    struct Case {
        const char *name;
        char *(*fn)(const char *, char *, size_t);
        const char *in, *out;
    };
    const Case cases[] = {
        {"dblank space", str_dquote_if_blank, "a b", "\"a b\""},
        {"dblank tab", str_dquote_if_blank, "a\tb", "\"a\tb\""},
        {"dblank plain", str_dquote_if_blank, "a$b", "a$b"},
        {"dblank already quoted", str_dquote_if_blank, "\"a b", "\"a b"},
        {"dblank empty", str_dquote_if_blank, "", "\"\""},
        {"dblank null", str_dquote_if_blank, nullptr, "\"\""},
        {"sblank semicolon", str_squote_if_blank, "a;b", "'a;b'"},
        {"sspecial dollar", str_squote_if_special, "a$b", "'a$b'"},
        {"dspecial percent", str_dquote_if_special, "5%", "\"5%\""},
        {"dspecial plain", str_dquote_if_special, "a#b", "a#b"},
        {"dcomment hash", str_dquote_if_comment, "a#b", "\"a#b\""},
        {"dcomment tab", str_dquote_if_comment, "a\tb", "a\tb"},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(c.fn(c.in, out, sizeof(out)), out) << c.name;
        EXPECT_STREQ(out, c.out) << c.name;
    }
    LogCapture log;  // strict: a result that does not fit leaves out empty
    char small[4];
    // The quoted "a b" needs 6 bytes, but small has 4.
    EXPECT_STREQ(str_dquote_if_blank("a b", small, sizeof(small)), "");
}

// On success the return points at the input's terminator. The text is wrapped in single quotes, a
// lone single quote is written as \' and a run of two or more goes inside double quotes. "abc"
// needs 6 bytes, so 5 fails with null.
TEST(StrQuote, ShellQuoteForms) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"abc", "'abc'"}, {"a'b", "'a'\\''b'"},       {"''", "\"''\""},
        {"'", "\\'"},     {"a'''b", "'a'\"'''\"'b'"}, {"", "''"},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(str_shell_quote(c.in, out, sizeof(out)), c.in + strlen(c.in)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char out[6];
    EXPECT_EQ(str_shell_quote("abc", out, 5), nullptr);
    EXPECT_NE(str_shell_quote("abc", out, 6), nullptr);
}

// The quoted words go through /bin/sh, which must give back the very bytes.
TEST(StrQuote, ShellQuoteRoundTripsRandomBytes) {
    // A fixed seed keeps the generated words the same on every run.
    std::mt19937 rng(20261214);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        // Words are 0 to 23 bytes long and never contain NUL, which a shell argument cannot hold.
        std::string w(rng() % 24, '\0');
        for (char &c : w) {
            // Weight the characters the shell treats specially.
            const char special[] = "'\"\\$`!*?[]{}()<>|&;#~ \t\n%=";
            c = rng() % 3 == 0 ? special[rng() % (sizeof(special) - 1)]
                               : static_cast<char>(1 + rng() % 255);
        }
        words.push_back(w);
    }
    char path[] = "/tmp/str_shell_quote_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // printf ends each argument with a NUL so the words can be split back even when they contain
    // newlines.
    std::string script = "printf '%s\\000'";
    for (const auto &w : words) {
        // Six output bytes are reserved per input byte, plus eight, and a null return fails the
        // test.
        std::vector<char> out(w.size() * 6 + 8);
        ASSERT_NE(str_shell_quote(w.c_str(), out.data(), out.size()), nullptr);
        script += ' ';
        script += out.data();
    }
    script += '\n';
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);

    FILE *sh = popen((std::string("/bin/sh ") + path).c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string got;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), sh)) > 0;) got.append(buf, n);
    EXPECT_EQ(pclose(sh), 0);
    unlink(path);

    std::vector<std::string> back;
    // Every word, empty ones included, ends with exactly one NUL, so a missing NUL means broken
    // output.
    for (size_t start = 0; start < got.size();) {
        const size_t end = got.find('\0', start);
        ASSERT_NE(end, std::string::npos);
        back.push_back(got.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(back.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(back[i], words[i]) << i;
}

TEST(StrVersion, ToNumAndCompare) {
    EXPECT_EQ(str_ver_to_num("1.2.3.4"), 0x0001000200030004u);
    EXPECT_EQ(str_ver_to_num("1.2"), 0x0001000200000000u);
    EXPECT_EQ(str_ver_to_num("1.2.3.4.5"), 0u);
    EXPECT_EQ(str_ver_to_num("0.9"), 0u);
    EXPECT_EQ(str_ver_to_num(""), 0u);
    EXPECT_EQ(str_ver_to_num("1.x"), 0x0001000000000000u);
    // A part too large for its 16 bits may not spill into the part above it.
    EXPECT_EQ(str_ver_to_num("1.65536"), 0x0001FFFF00000000u);
    EXPECT_EQ(str_ver_cmp("1.7.7.0", "1.7.10"), -1);
    EXPECT_EQ(str_ver_cmp("1.7.10", "1.7.7.0"), 1);
    EXPECT_EQ(str_ver_cmp("2.0", "2"), 0);
    EXPECT_EQ(str_ver_cmp("1.2.3.4.5", "0.1"), 0);
}

// Versions with the same number of parts order the same way as Debian's. One shell asks dpkg
// about every pair, so the test starts one child process instead of one per comparison.
TEST(StrVersion, AgreesWithDpkg) {
    std::mt19937 rng(7);
    // 65535 is the largest value a part can hold.
    const unsigned values[] = {0, 1, 2, 7, 9, 10, 11, 99, 100, 65535};
    auto gen = [&](int parts) {
        std::string v = std::to_string(1 + rng() % 12);
        for (int i = 1; i < parts; ++i)
            v += "." + std::to_string(values[rng() % std::size(values)]);
        return v;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string script;
    for (int i = 0; i < 60; ++i) {
        const int parts = 1 + static_cast<int>(rng() % 4);
        // One pair in four compares a version with itself, so the equal answer is exercised.
        const std::string a = gen(parts), b = rng() % 4 == 0 ? a : gen(parts);
        pairs.emplace_back(a, b);
        const std::string cmp = "dpkg --compare-versions " + a;
        script +=
            cmp + " lt " + b + " && echo -1 || { " + cmp + " eq " + b + " && echo 0 || echo 1; }\n";
    }
    jt_test::TempFile file(script.data(), script.size());
    int status = -1;
    std::istringstream answers(
        jt_test::peer_output("command -v dpkg >/dev/null && sh " + file.path(), &status));
    ASSERT_EQ(status, 0) << "dpkg missing?";
    for (const auto &[a, b] : pairs) {
        int want = 2;
        ASSERT_TRUE(answers >> want) << "no answer for " << a << " vs " << b;
        EXPECT_EQ(str_ver_cmp(a.c_str(), b.c_str()), want) << a << " vs " << b;
    }
}

// path_squeeze_slash turns backslashes into '/' and collapses runs, while path_squeeze_sep does
// the same with the given separator. path_count_sep counts both kinds, and a run of 5000
// separators reports 4095.
TEST(StrPath, SqueezeAndCount) {
    EXPECT_EQ(apply("a\\\\b//c/", path_squeeze_slash), "a/b/c/");
    EXPECT_EQ(apply("//a/b\\", [](char *p) { return path_squeeze_sep(p, '\\'); }), "\\a\\b\\");
    EXPECT_EQ(path_count_sep("/a\\b/"), 3);
    std::string long_path(5000, '/');
    EXPECT_EQ(path_count_sep(long_path.c_str()), 4095);
}

// A drive prefix "X:" becomes "/X_" and the new length is returned. A path without a drive keeps
// its length. "d:xy" would need 6 bytes in a 5-byte buffer, so the call gives -1 and leaves the
// text as it was.
TEST(StrPath, DriveToPosix) {
    char p[16] = "C:/dir";
    EXPECT_EQ(path_drive_to_posix(p, sizeof(p)), 7);
    EXPECT_STREQ(p, "/C_/dir");
    char q[16] = "/dir";
    EXPECT_EQ(path_drive_to_posix(q, sizeof(q)), 4);
    EXPECT_STREQ(q, "/dir");
    char r[5] = "d:xy";
    EXPECT_EQ(path_drive_to_posix(r, sizeof(r)), -1);
    EXPECT_STREQ(r, "d:xy");
}

// The accepted forms are bare single or double separators and the three-character device prefixes
// followed by a separator. Empty text, a named entry, a drive root and four slashes are rejected.
TEST(StrPath, RootOnly) {
    for (const char *p : {"\\\\.\\", "//./", "\\\\?\\", "\\\\\\", "\\\\", "/", "\\"})
        EXPECT_EQ(path_is_root_only(p), 1) << p;
    for (const char *p : {"", "\\a", "\\\\.", "C:\\", "////"})
        EXPECT_EQ(path_is_root_only(p), 0) << p;
}

// "." and ".." are resolved, separators collapsed and a trailing slash dropped. ".." above the
// root vanishes for absolute paths but is kept for relative ones, and an empty result becomes
// "./". "abcd" needs 5 bytes, so the call gives null and empties small, while "a/b/../c"
// simplifies to "a/c", which fits.
TEST(StrPath, Simplify) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"a/./b/../c", "a/c"},
        {"/../x", "/x"},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"//a///b", "/a/b"},
        {"a/..", "./"},
        {"", "./"},
        {"/", "/"},
        {"./.", "./"},
        {"../../a", "../../a"},
        {"/a/b/../../..", "/"},
        {"a/b/", "a/b"},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(path_simplify(out, sizeof(out), c.in), out) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[4] = "zzz";
    EXPECT_EQ(path_simplify(small, sizeof(small), "abcd"), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_NE(path_simplify(small, sizeof(small), "a/b/../c"), nullptr);
}

}  // namespace
