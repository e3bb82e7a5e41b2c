// Key-value lookups and rewrites, query values, fields, substrings and typed fields.
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

using Owned = c_ptr<char, os_free>;

// ---- Lookups ------------------------------------------------------------------------------

struct KvCase {
    const char *text;
    const char *seps;
    const char *key;
    const char *want;  // null: not found
};

constexpr KvCase k_kv_cases[] = {
    {"a=1&flag&b=2", "&", "a", "1"},
    {"a=1&flag&b=2", "&", "b", "2"},  // a bare flag does not hide later items
    {"a=1&flag&b=2", "&", "flag", nullptr},
    {"ro&alg=aes&key=00ff", "&", "key", "00ff"},
    {" a = 1 ", "&", "a", "1"},
    {"a=1;;b=2;", ";", "b", "2"},
    {"a==b", "&", "a", "=b"},
    {"a=", "&", "a", ""},
    {"a=1", "&", "A", nullptr},
    {"ab=1&a=2", "&", "a", "2"},
    {"a=1&a=2", "&", "a", "1"},  // the first item wins
    {"x=1,y=2 z=3", ", ", "z", "3"},
    {"", "&", "a", nullptr},
};

TEST(StrKv, GetValTable) {
    for (const KvCase &c : k_kv_cases) {
        char out[64] = "junk";
        const int rc = str_get_kv_val(c.text, c.seps, c.key, out, sizeof(out));
        if (c.want == nullptr) {
            EXPECT_EQ(rc, -1) << c.text << " / " << c.key;
        } else {
            EXPECT_EQ(rc, 0) << c.text << " / " << c.key;
            EXPECT_STREQ(out, c.want) << c.text << " / " << c.key;
        }
    }
}

TEST(StrKv, GetValTooSmallFailsAndEmpties) {
    char out[4] = "xyz";
    EXPECT_EQ(str_get_kv_val("a=12345", "&", "a", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_get_kv_val("a=123", "&", "a", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "123");
}

TEST(StrKv, LongItemsAreRead) {
    const std::string big(20000, 'v');
    const std::string text = "pre=" + big + "&k=" + big + "x";
    std::string out(big.size() + 8, '\0');
    ASSERT_EQ(str_get_kv_val(text.c_str(), "&", "k", out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.c_str()), big + "x");
}

TEST(StrKv, KeyOfValueAndOtherKvChar) {
    char out[32];
    ASSERT_EQ(str_get_kv_key_imp("a=1&flag&b=2", "&", '=', "2", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_get_kv_key_imp("a=1&b=2", "&", '=', "3", out, sizeof(out)), -1);
    ASSERT_EQ(str_get_kv_val_imp("size: 10\nname: sda\n", "\n", ':', "name", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "sda");
}

TEST(StrKv, LineFormsUnquoteAndBrackets) {
    char out[32];
    ASSERT_EQ(str_get_line_kv_val("x=1\r\ny=2\r\n", "y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2");
    const struct {
        const char *text;
        const char *want;
    } unq[] = {{"a=\"hello\"", "hello"}, {"a='hi'", "hi"},     {"a=[v]", "v"},
               {"a='x", "'x"},           {"a=\"'x'\"", "'x'"}, {"a=\"", "\""}};
    for (const auto &c : unq) {
        ASSERT_EQ(str_get_line_kv_val_unquote(c.text, "a", out, sizeof(out)), 0) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
    }
    ASSERT_EQ(str_get_kv_val_unquote("k = 'v' ; j=2", ";", '=', "k", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "v");
    ASSERT_EQ(str_get_line_kv_bracket_val("name=x\nver=[1.8.5]\n", "ver", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1.8.5");
    ASSERT_EQ(str_get_line_kv_bracket_val("v=a[b]c]d", "v", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b]c");
    EXPECT_EQ(str_get_line_kv_bracket_val("ver=1.8.5", "ver", out, sizeof(out)), -1);
    EXPECT_EQ(str_get_line_kv_bracket_val("ver=]x[", "ver", out, sizeof(out)), -1);
    EXPECT_EQ(str_get_line_kv_bracket_val("ver=[123456]", "ver", out, 4), -1);
}

// ---- Queries ------------------------------------------------------------------------------

TEST(StrKv, QueryValuesAreDecoded) {
    char out[32];
    ASSERT_EQ(str_get_query_val("x=1&y=a%20b", "y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a b");
    ASSERT_EQ(str_get_query_val("ro&key=%41%42", "key", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(str_get_query_val("x=1", "y", out, sizeof(out)), -1);
}

TEST(StrKv, UrlQueryValue) {
    char out[32];
    EXPECT_EQ(url_get_query_val("a?x=1&y=a%20b", "y", "def", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a b");
    EXPECT_EQ(url_get_query_val("a?x=1", "y", "def", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "def");
    EXPECT_EQ(url_get_query_val(nullptr, "y", "def", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "def");
    EXPECT_EQ(url_get_query_val("a?y=&z=1", "y", "def", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(url_get_query_val("x=5&y=6", "y", nullptr, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "6");
    // A device query with a bare flag in front keeps its cipher settings.
    EXPECT_EQ(url_get_query_val("/dev/sdb?ro&alg=aes&key=0011", "alg", "", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "aes");
    EXPECT_EQ(url_get_query_val("/dev/sdb?ro&alg=aes&key=0011", "key", "", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "0011");
    LogCapture logs;
    char small[4];
    EXPECT_EQ(url_get_query_val("a?y=123456", "y", "", small, sizeof(small)), ERANGE);
    EXPECT_STREQ(small, "");
}

TEST(StrKv, UrlQueryValueEndsAtTheHashOfANetworkUrl) {
    struct Case {
        const char *url, *key, *want;
    };
    const Case cases[] = {
        {"http://h/p?a=1#x", "a", "1"},
        {"ssh://u@h:22/p?a=1&b=2#frag&c=3", "b", "2"},
        {"ssh://u@h:22/p?a=1&b=2#frag&c=3", "c", "def"},
        {"///name?a=1#x", "a", "1"},
        {"HTTP://h?a=%23#x", "a", "#"},
        // A '?' inside the hash starts no query.
        {"http://h/p#frag?a=1", "a", "def"},
        // Plain paths and file URLs have no hash: '#' is part of the value.
        {"/dev/sdb?a=1#x", "a", "1#x"},
        {"file:///img?a=1#x", "a", "1#x"},
        {"FILE:///img?a=1#x", "a", "1#x"},
        {"a=1#x", "a", "1#x"},
    };
    for (const Case &c : cases) {
        char out[32] = "stale";
        EXPECT_EQ(url_get_query_val(c.url, c.key, "def", out, sizeof(out)), 0) << c.url;
        EXPECT_STREQ(out, c.want) << c.url << " " << c.key;
    }
}

TEST(StrKv, UrlQueryValueTooLongIsNotLogged) {
    // A secret that does not fit fails with the lengths in the log, never its text.
    LogCapture logs;
    char small[8] = "stale";
    EXPECT_EQ(url_get_query_val("ssh://h/p?key=S3cr3tPassw0rd", "key", "", small, sizeof(small)),
              ERANGE);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(logs.has(LOG2_ERR, "buf_size=8 need_size=15")) << logs.dump();
    EXPECT_EQ(logs.dump().find("S3cr"), std::string::npos) << logs.dump();
    // A default that does not fit is refused the same way.
    EXPECT_EQ(url_get_query_val("a?x=1", "key", "0123456789", small, sizeof(small)), ERANGE);
    EXPECT_STREQ(small, "");
}

TEST(StrKv, AddQueryValue) {
    char q[32] = "";
    ASSERT_EQ(str_add_query_val(q, sizeof(q), "a", "b c"), 0);
    EXPECT_STREQ(q, "a=b%20c");
    ASSERT_EQ(str_add_query_val(q, sizeof(q), "k", "v&w=1"), 0);
    EXPECT_STREQ(q, "a=b%20c&k=v%26w%3D1");
    char val[32];
    ASSERT_EQ(str_get_query_val(q, "k", val, sizeof(val)), 0);
    EXPECT_STREQ(val, "v&w=1");
    // No room: the query stays as it was.
    EXPECT_EQ(str_add_query_val(q, sizeof(q), "long", "0123456789"), -1);
    EXPECT_STREQ(q, "a=b%20c&k=v%26w%3D1");
}

struct SetCase {
    const char *list;
    int mode;
    const char *key;
    const char *value;
    int rc;
    const char *want;
};

constexpr SetCase k_set_cases[] = {
    {"a=1;b=2", URL_QUERY_SET_ALWAYS, "b", "3", 0, "a=1;b=3"},
    {"a=1;b=2", URL_QUERY_DEL_EXIST, "b", "", 0, "a=1"},
    {"a=1;b=2", URL_QUERY_SET_NOT_EXIST, "c", "4", 0, "a=1;b=2;c=4"},
    {"a=1;b=2", URL_QUERY_SET_NOT_EXIST, "a", "9", 0, "a=1;b=2"},
    {"a=1;b=2", URL_QUERY_SET_EXIST, "c", "4", 0, "a=1;b=2"},
    {"a=1;b=2", URL_QUERY_SET_EXIST, "a", "4", 0, "a=4;b=2"},
    {"a=1;b=2;a=3;", URL_QUERY_DEL_EXIST, "a", nullptr, 0, "b=2"},
    {"ab=1", URL_QUERY_SET_ALWAYS, "a", "2", 0, "ab=1;a=2"},
    {"", URL_QUERY_SET_ALWAYS, "a", "2", 0, "a=2"},
    {"a=1;;b=2;", URL_QUERY_SET_EXIST, "b", "5", 0, "a=1;b=5"},
    // Keys compare trimmed, as the getters read them.
    {"a =1;b=2", URL_QUERY_SET_ALWAYS, "a", "3", 0, "a=3;b=2"},
    {" a = 1;b=2", URL_QUERY_DEL_EXIST, "a", nullptr, 0, "b=2"},
    {"\ta\t=1", URL_QUERY_SET_NOT_EXIST, "a", "2", 0, "\ta\t=1"},
    {"a;a b=1", URL_QUERY_SET_EXIST, "a", "2", 0, "a;a b=1"},
    {"a=1", 5, "a", "2", -1, "a=1"},
    {"a=1", URL_QUERY_SET_ALWAYS, "a", "0123456789012345678901234567890", -1, "a=1"},
};

TEST(StrKv, SetKvValTable) {
    for (const SetCase &c : k_set_cases) {
        char list[32];
        strcpy(list, c.list);
        EXPECT_EQ(str_set_kv_val(list, sizeof(list), ';', c.mode, c.key, c.value), c.rc)
            << c.list << " mode " << c.mode << " " << c.key;
        EXPECT_STREQ(list, c.want) << c.list << " mode " << c.mode << " " << c.key;
    }
}

TEST(StrKv, ModeNamesAndTokens) {
    EXPECT_STREQ(url_query_mode_str(1), "set_always");
    EXPECT_STREQ(url_query_mode_str(2), "set_not_exist");
    EXPECT_STREQ(url_query_mode_str(3), "set_exist");
    EXPECT_STREQ(url_query_mode_str(4), "del_exist");
    EXPECT_STREQ(url_query_mode_str(9), "unkown(9)");
    EXPECT_EQ(str_has_token("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_has_token("a, b ,c", ",", "d"), -1);
    EXPECT_EQ(str_has_token("a, bb ,c", ",", "b"), -1);
}

// ---- Fields and columns -------------------------------------------------------------------

TEST(StrKv, FieldsCountEmptyOnes) {
    char out[8];
    EXPECT_STREQ(str_get_field_buf("a,,c", ",", 0, out, sizeof(out)), "a");
    EXPECT_STREQ(str_get_field_buf("a,,c", ",", 1, out, sizeof(out)), "");
    EXPECT_STREQ(str_get_field_buf("a,,c", ",", 2, out, sizeof(out)), "c");
    EXPECT_EQ(str_get_field_buf("a,,c", ",", 3, out, sizeof(out)), nullptr);
    EXPECT_EQ(str_get_field_buf("a,123456789", ",", 1, out, sizeof(out)), nullptr);
    char k[8], v[8];
    ASSERT_EQ(str_get_key_and_val("name:sda", ":", k, sizeof(k), v, sizeof(v)), 0);
    EXPECT_STREQ(k, "name");
    EXPECT_STREQ(v, "sda");
    EXPECT_EQ(str_get_key_and_val("name", ":", k, sizeof(k), v, sizeof(v)), -1);
}

TEST(StrKv, TokensSkipEmpty) {
    char text[] = "  a  b c";
    EXPECT_STREQ(str_tok_n(text, " ", 1), "b");
    char text2[] = "  a  b c";
    EXPECT_EQ(str_tok_n(text2, " ", 5), nullptr);
    Owned t(str_tok_n_dup(",x,,y", ",", 1));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t.get(), "y");
    EXPECT_EQ(str_tok_n_dup(",x,,y", ",", 2), nullptr);
}

TEST(StrKv, LineColumns) {
    const char *table = "NAME   SIZE  TYPE\nsda    100G  disk\nsdb1   20G   part \n";
    Owned v(str_get_line_col_by_key(table, " ", "sdb1", 0, 1));
    ASSERT_TRUE(v);
    EXPECT_STREQ(v.get(), "20G");
    Owned t(str_get_line_col_by_key(table, " ", "sdb1", 0, 2));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t.get(), "part");
    EXPECT_EQ(str_get_line_col_by_key(table, " ", "sdc", 0, 1), nullptr);
    EXPECT_EQ(str_get_line_col_by_key(table, " ", "sda", 0, 7), nullptr);
    Owned s(str_get_line_col_by_substr(table, "100G", " ", 2));
    ASSERT_TRUE(s);
    EXPECT_STREQ(s.get(), "disk");
    EXPECT_EQ(str_get_line_col_by_substr(table, "nvme", " ", 0), nullptr);
}

TEST(StrKv, BoolWords) {
    const struct {
        const char *text;
        int want;
    } cases[] = {{"Yes", 1},
                 {"OFF", 0},
                 {"maybe", -1},
                 {"true", 1},
                 {"T", 1},
                 {"running", 1},
                 {"Available", 1},
                 {"unavailable", 0},
                 {"down", 0},
                 {"", -1},
                 {"n", 0},
                 {"yesyesyesyesyesyes", -1},
                 {"unavailableXXXXX", -1}};
    for (const auto &c : cases) EXPECT_EQ(str_to_bool(c.text), c.want) << c.text;
    EXPECT_EQ(str_to_bool(nullptr), -1);
}

// ---- Substrings ---------------------------------------------------------------------------

TEST(StrKv, Substrings) {
    char out[8];
    EXPECT_STREQ(str_substr_buf("hello", 1, 3, out, sizeof(out)), "ell");
    EXPECT_STREQ(str_substr_buf("hello", 3, 10, out, sizeof(out)), "lo");
    EXPECT_STREQ(str_substr_buf("hello", 5, 1, out, sizeof(out)), "");
    EXPECT_STREQ(str_substr_buf("hello world", 0, 100, out, 4), "hel");
    Owned s(str_substr("hello", 2, 2));
    ASSERT_TRUE(s);
    EXPECT_STREQ(s.get(), "ll");
    EXPECT_EQ(str_substr("hello", 5, 1), nullptr);
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,b,c", ',', out, sizeof(out)), "a,b,c");
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,b,c", ',', out, 4), "a");
    EXPECT_STREQ(str_get_sep_max_substr_buf("abcdef", ',', out, 4), "abc");
    EXPECT_STREQ(str_get_sep_max_substr_buf("ab,cd,ef", ',', out, 7), "ab,cd");
    EXPECT_STREQ(str_get_sep_max_substr_buf("ab,cd,ef", ',', out, 6), "ab");
}

TEST(StrKvDeath, SubstringArgumentFaults) {
    char out[8];
    EXPECT_DEATH(str_substr_buf("abc", 0, 0, out, sizeof(out)), "length > 0");
    EXPECT_DEATH(str_substr_buf(nullptr, 0, 1, out, sizeof(out)), "srcstr != NULL");
    EXPECT_DEATH(str_substr(nullptr, 0, 1), "srcstr != NULL");
    EXPECT_DEATH(str_get_sep_max_substr_buf("abc", ',', out, 1), "blen>=2");
}

// ---- Typed fields -------------------------------------------------------------------------

int scan_with_len(char *text, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    const int rc = str_scanf_sep_val_imp(text, 1, ",", 1, types, ap);
    va_end(ap);
    return rc;
}

TEST(StrKv, ScanTypedFields) {
    uint32_t a = 0, b = 0;
    char *s = nullptr;
    ASSERT_EQ(str_scanf_sep_val("5,ff,x", ",", "u32|x32|str", &a, &b, &s), 3);
    Owned own(s);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 255u);
    EXPECT_STREQ(s, "x");
    EXPECT_EQ(str_scanf_sep_val("5,ff,x", ",", "u32|x32", &a, &b), 2);
    // Fewer fields than types: only the fields are stored.
    a = 0;
    EXPECT_EQ(str_scanf_sep_val("7", ",", "u32|x32", &a, &b), 1);
    EXPECT_EQ(a, 7u);

    uint64_t big = 0, hex = 0;
    int neg = 0;
    char *e = nullptr;
    ASSERT_EQ(str_scanf_sep_val("18446744073709551615;DEADbeef00;-12;a\\tb", ";",
                                "u64|x64|int|estr", &big, &hex, &neg, &e),
              4);
    Owned own_e(e);
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_EQ(hex, 0xdeadbeef00u);
    EXPECT_EQ(neg, -12);
    EXPECT_STREQ(e, "a\tb");
}

TEST(StrKv, ScanInPlacePointsIntoText) {
    char text[] = "one|two\\n";
    char *a = nullptr, *b = nullptr;
    ASSERT_EQ(str_scanf_sep_val_inplace(text, "|", "str|estr", &a, &b), 2);
    EXPECT_EQ(a, text);
    EXPECT_STREQ(a, "one");
    EXPECT_STREQ(b, "two\n");
    EXPECT_GT(b, text);
    EXPECT_LT(b, text + sizeof(text));
}

TEST(StrKv, ScanFaults) {
    LogCapture logs;
    char *s = nullptr;
    uint32_t u = 0;
    errno = 0;
    // The copy made for the first field is released with the failure (ASan checks).
    EXPECT_EQ(str_scanf_sep_val("x,1", ",", "str|bad", &s, &u), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(logs.has(LOG2_ERR, "invalid param [bad]"));
    errno = 0;
    EXPECT_EQ(str_scanf_sep_val("1,2", ",", "u32|u32", &u, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    char text[] = "1,2";
    uint64_t w = 0;
    EXPECT_EQ(scan_with_len(text, "u32|u64", &u, sizeof(u), &w, sizeof(uint32_t)), -1);
    EXPECT_TRUE(logs.has(LOG2_ERR, "vlen==sizeof(uint64_t)"));
    char text2[] = "1,2";
    EXPECT_EQ(scan_with_len(text2, "u32|u64", &u, sizeof(u), &w, sizeof(w)), 2);
    EXPECT_EQ(w, 2u);
}

TEST(StrKv, PrintTypedFields) {
    char out[64];
    ASSERT_EQ(str_sprintf_sep_val(out, sizeof(out), ",", "u64|x64|u32|x32|int|str", UINT64_MAX,
                                  0xabcULL, 7u, 0xffu, -3, "hi"),
              6);
    EXPECT_STREQ(out, "18446744073709551615,abc,7,ff,-3,hi");
    ASSERT_EQ(str_sprintf_sep_val(out, sizeof(out), " | ", "int|int", 1, 2), 2);
    EXPECT_STREQ(out, "1 | 2");
    LogCapture logs;
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ",", "int|dbl|int", 1, 2, 3), -1);
    EXPECT_STREQ(out, "1");
    EXPECT_TRUE(logs.has(LOG2_ERR, "invalid param [dbl]"));
    char small[4];
    EXPECT_EQ(str_sprintf_sep_val(small, sizeof(small), ",", "str", "toolong"), -1);
    EXPECT_STREQ(small, "");
}

}  // namespace
