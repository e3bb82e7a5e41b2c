// The text vector, splitting, quoted splitting and double-NUL lists.
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

std::vector<std::string> items(const str_vector &v) {
    std::vector<std::string> out;
    for (int64_t i = 0; i < v.top; ++i) out.emplace_back(v.items[i]);
    return out;
}

// A vector that cleans up after itself.
struct Vec {
    str_vector v;
    explicit Vec(int32_t flags) { str_vector_init(&v, flags); }
    ~Vec() { str_vector_exit(&v); }
};

using Strs = std::vector<std::string>;

struct SplitCase {
    const char *text;
    const char *seps;
    int count;
    int32_t flags;
    Strs want;
};

TEST(StrSplit, Table) {
    const SplitCase cases[] = {
        {"a,,b", ",", 0, 0, {"a", "", "b"}},
        {"a,,b", ",", 0, STR_VEC_NO_EMPTY, {"a", "b"}},
        {"a,b,c,d", ",", 3, 0, {"a", "b", "c,d"}},
        {"a,b", ",", 3, 0, {"a", "b"}},
        {"a,b,c", ",", 1, 0, {"a,b,c"}},
        {",a;b,", ",;", 0, 0, {"", "a", "b", ""}},
        {"", ",", 0, 0, {""}},
        {"", ",", 0, STR_VEC_NO_EMPTY, {}},
        {"x,y,x", ",", 0, STR_VEC_UNIQUE, {"x", "y"}},
        {"x,y,x", ",", 0, STR_VEC_OWNED | STR_VEC_UNIQUE, {"x", "y"}},
    };
    for (const SplitCase &c : cases) {
        Vec v(c.flags);
        ASSERT_EQ(str_split_n(c.text, c.seps, c.count, &v.v), 0) << c.text;
        EXPECT_EQ(items(v.v), c.want) << c.text << " count " << c.count;
        EXPECT_EQ(v.v.items[v.v.top], nullptr);
    }
}

TEST(StrSplit, PrivateCopyAndReuse) {
    Vec v(0);
    const char *text = "one two";
    ASSERT_EQ(str_split(text, " ", &v.v), 0);
    EXPECT_STREQ(text, "one two");  // the caller's text is untouched
    EXPECT_EQ(v.v.items[0], v.v.data);
    char *first = v.v.data;
    ASSERT_EQ(str_split("a b", " ", &v.v), 0);
    EXPECT_EQ(v.v.data, first);  // large enough: reused
    EXPECT_EQ(items(v.v), (Strs{"a", "b"}));
    ASSERT_EQ(str_split("a much longer text than before", " ", &v.v), 0);
    EXPECT_EQ(v.v.top, 6);
    // Splitting one of the vector's own items again is safe.
    ASSERT_EQ(str_split(v.v.items[1], "c", &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"mu", "h"}));
}

TEST(StrSplit, OwnedSplitCopiesItems) {
    Vec v(STR_VEC_OWNED);
    ASSERT_EQ(str_split("p,q", ",", &v.v), 0);
    ASSERT_EQ(str_split(v.v.items[1], ",", &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"q"}));
}

TEST(StrSplit, InPlaceChangesCallerText) {
    Vec v(0);
    char text[] = "k=v=w";
    ASSERT_EQ(str_split_inplace_n(text, "=", 2, &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"k", "v=w"}));
    EXPECT_EQ(v.v.items[0], text);
    char text2[] = "1 2";
    ASSERT_EQ(str_split_inplace(text2, " ", &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"1", "2"}));
}

TEST(StrSplit, WholeTextDelimiter) {
    Vec v(0);
    char text[] = "a::b:c::";
    ASSERT_EQ(str_split_imp(text, "::", 1, 0, &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"a", "b:c", ""}));
    ASSERT_EQ(str_split_copy_imp("x--y--z", "--", 1, 2, &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"x", "y--z"}));
}

TEST(StrSplit, Quoted) {
    Vec v(0);
    ASSERT_EQ(str_split_escape("a \"b c\" d", " ", "\"", &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"a", "\"b c\"", "d"}));
    // Every quote character of the set switches the one state; a final empty item is
    // not added.
    ASSERT_EQ(str_split_escape("x 'y \"z\" w' v ", " ", "'\"", &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"x", "'y \"z\" w'", "v"}));
    ASSERT_EQ(str_split_escape("p q", " ", "\"", &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"p", "q"}));
    LogCapture logs;
    EXPECT_EQ(str_split_escape("a \"b c d", " ", "\"", &v.v), -1);
    EXPECT_TRUE(logs.has(LOG2_ERR, "syntax error"));
}

TEST(StrVector, PushFindRemove) {
    Vec v(STR_VEC_OWNED | STR_VEC_UNIQUE | STR_VEC_ICASE);
    for (const char *t : {"Alpha", "beta", "ALPHA", "gamma", "beta"}) {
        ASSERT_EQ(str_vector_push_back(&v.v, t), 0);
    }
    // Unique uses find, which ignores case here.
    EXPECT_EQ(v.v.top, 3);
    EXPECT_EQ(str_vector_find(&v.v, "GAMMA"), 2);
    EXPECT_EQ(str_vector_find_case(&v.v, "GAMMA"), -1);
    EXPECT_EQ(str_vector_ifind(&v.v, "BETA"), 1);
    EXPECT_EQ(str_vector_remove(&v.v, "alpha"), 0);
    EXPECT_EQ(items(v.v), (Strs{"beta", "gamma"}));
    EXPECT_EQ(str_vector_remove(&v.v, "delta"), -1);
    LogCapture logs;
    EXPECT_EQ(str_vector_push_back(&v.v, nullptr), -1);
    EXPECT_TRUE(logs.has(LOG2_ERR, "str!=NULL"));

    Vec b(0);
    EXPECT_EQ(b.v.flags, STR_VEC_BORROWED);
    for (const char *t : {"x", "y", "x", "x"}) ASSERT_EQ(str_vector_push_back(&b.v, t), 0);
    EXPECT_EQ(str_vector_remove(&b.v, "x"), 0);
    EXPECT_EQ(items(b.v), (Strs{"y"}));
}

TEST(StrVector, GrowsFromSixteenByDoubling) {
    Vec v(STR_VEC_OWNED);
    EXPECT_EQ(v.v.capacity, 0);
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(str_vector_push_back(&v.v, std::to_string(i).c_str()), 0);
    EXPECT_EQ(v.v.capacity, 32);
    for (int i = 17; i < 32; ++i) ASSERT_EQ(str_vector_push_back(&v.v, "z"), 0);
    EXPECT_EQ(v.v.capacity, 32);
    ASSERT_EQ(str_vector_terminate(&v.v), 0);
    EXPECT_EQ(v.v.capacity, 64);
    EXPECT_EQ(v.v.items[32], nullptr);
}

// Borrowed and owned vectors both sort by text, not by where the texts live.
TEST(StrVector, SortAndUnique) {
    for (int32_t flags : {int32_t{0}, int32_t{STR_VEC_OWNED}}) {
        Vec v(flags);
        ASSERT_EQ(str_split("pear,apple,fig,apple,pear,pear", ",", &v.v), 0);
        str_vector_sort(&v.v);
        EXPECT_EQ(items(v.v), (Strs{"apple", "apple", "fig", "pear", "pear", "pear"}));
        str_vector_unique(&v.v);
        EXPECT_EQ(items(v.v), (Strs{"apple", "fig", "pear"}));
        EXPECT_EQ(v.v.items[3], nullptr);
    }
}

TEST(StrVector, NewAndFree) {
    str_vector *v = str_vector_new(STR_VEC_OWNED);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->allocated, 1);
    ASSERT_EQ(str_split("a b", " ", v), 0);
    str_vector_free(v);
    str_vector_free(nullptr);
    str_vector e;
    str_vector_init(&e, 0);
    ASSERT_EQ(str_vector_push_back(&e, "q"), 0);
    str_vector_exit(&e);
    EXPECT_EQ(e.top, 0);
    EXPECT_EQ(e.capacity, 0);
    ASSERT_EQ(str_vector_push_back(&e, "again"), 0);  // still usable
    str_vector_exit(&e);
}

TEST(StrZz, SplitAndLength) {
    const char list[] = "ab\0c\0def\0\0tail";
    const char *arr[4];
    size_t total = 0;
    ASSERT_EQ(str_split_zz(list, arr, 4, &total), 3);
    EXPECT_STREQ(arr[0], "ab");
    EXPECT_STREQ(arr[2], "def");
    EXPECT_EQ(total, 10u);
    LogCapture logs;
    EXPECT_EQ(str_split_zz(list, arr, 2, &total), -1);
    EXPECT_TRUE(logs.has(LOG2_ERR, "more '0' sep, max_sep=2"));
    EXPECT_EQ(str_split_zz("\0", arr, 4, &total), 0);
    EXPECT_EQ(total, 1u);

    EXPECT_EQ(str_zz_len(list, 0), 8);
    EXPECT_EQ(str_zz_len(list, 9), -1);
    EXPECT_EQ(str_zz_len(list, 10), 8);
    EXPECT_EQ(str_zz_len("\0\0", 2), 0);

    Vec v(0);
    ASSERT_EQ(str_split_zz_vec(list, -1, &v.v), 0);
    EXPECT_EQ(items(v.v), (Strs{"ab", "c", "def"}));
    // An item that the length cuts off is left out.
    Vec w(0);
    ASSERT_EQ(str_split_zz_vec(list, 7, &w.v), 0);
    EXPECT_EQ(items(w.v), (Strs{"ab", "c"}));
}

TEST(StrZzDeath, NullArgumentsAreFatal) {
    const char *arr[2];
    EXPECT_DEATH(str_split_zz(nullptr, arr, 2, nullptr), "str!=NULL");
    EXPECT_DEATH(str_split_zz("a\0", nullptr, 2, nullptr), "array!=NULL");
}

}  // namespace
