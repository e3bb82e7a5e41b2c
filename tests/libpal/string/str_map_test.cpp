// The string map (inline and pointer keys and values, sorted and unsorted) and the string list.
#include "libpal/string/str_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "support/log_capture.h"

namespace {

using MapPtr = c_ptr<str_map, str_map_free>;

using ListPtr = c_ptr<str_list, str_list_free>;

struct LayoutCase {
    const char *name;
    int32_t flags;
};

void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

class StrMapLayouts : public ::testing::TestWithParam<LayoutCase> {};

// The same operations give the same answers in every item layout, sorted or not.
TEST_P(StrMapLayouts, SetGetDelAgreeWithModel) {
    const int32_t flags = GetParam().flags;
    const bool inline_val = (flags & STR_MAP_VAL_INLINE) != 0;
    MapPtr m(str_map_create(flags));
    ASSERT_TRUE(m);
    // Keys and values must outlive a map that stores pointers.
    std::vector<std::string> keys, vals;
    for (int i = 0; i < 60; ++i) keys.push_back("k" + std::to_string((i * 37) % 60));
    for (int i = 0; i < 200; ++i) vals.push_back(std::string(i % 9, 'v') + std::to_string(i));
    std::vector<std::pair<std::string, std::string>> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 2000; ++step) {
        const std::string &k = keys[rng() % keys.size()];
        const std::string &v = vals[rng() % vals.size()];
        auto it = std::find_if(model.begin(), model.end(), [&](auto &p) { return p.first == k; });
        if (rng() % 3 != 0) {
            ASSERT_EQ(str_map_set(m.get(), k.c_str(), v.c_str()), 0);
            if (it == model.end()) {
                model.emplace_back(k, v);
            } else {
                it->second = v;
            }
        } else {
            ASSERT_EQ(str_map_del(m.get(), k.c_str()), it == model.end() ? -1 : 0);
            if (it != model.end()) model.erase(it);
        }
        ASSERT_EQ(m->count, model.size());
    }
    for (const auto &[k, v] : model) {
        const auto *got = static_cast<const char *>(str_map_get(m.get(), k.c_str()));
        ASSERT_NE(got, nullptr) << k;
        EXPECT_STREQ(got, v.c_str());
        // A pointer value is the caller's own pointer.
        if (!inline_val) {
            EXPECT_TRUE(
                std::any_of(vals.begin(), vals.end(), [&](auto &s) { return s.c_str() == got; }));
        }
    }
    EXPECT_EQ(str_map_get(m.get(), "absent"), nullptr);
    if ((flags & STR_MAP_SORTED) != 0) {
        for (uint64_t i = 1; i < m->count; ++i) {
            EXPECT_LT(strcmp(str_map_get_item(m.get(), i - 1), str_map_get_item(m.get(), i)), 0);
        }
    }
    EXPECT_EQ(str_map_get_item(m.get(), m->count), nullptr);
    EXPECT_EQ(str_map_get_val(m.get(), m->count), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StrMapLayouts,
    ::testing::Values(LayoutCase{"BothInline", STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE},
                      LayoutCase{"KeyInlineValPtr", STR_MAP_KEY_INLINE},
                      LayoutCase{"KeyPtrValInline", STR_MAP_VAL_INLINE}, LayoutCase{"BothPtr", 0},
                      LayoutCase{"BothInlineSorted",
                                 STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE | STR_MAP_SORTED},
                      LayoutCase{"KeyPtrSorted", STR_MAP_SORTED}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

TEST(StrMap, AddOnSortedMapBreaksLookupsUntilSort) {
    MapPtr m(str_map_create(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE));
    for (const char *k : {"d", "b", "f"}) ASSERT_EQ(str_map_set(m.get(), k, "x"), 0);
    str_map_sort(m.get());
    EXPECT_NE(m->flags & STR_MAP_SORTED, 0);
    EXPECT_STREQ(str_map_get_item(m.get(), 0), "b");
    ASSERT_EQ(str_map_set(m.get(), "a", "1"), 0);  // set keeps the order
    EXPECT_STREQ(str_map_get_item(m.get(), 0), "a");
    EXPECT_STREQ(static_cast<char *>(str_map_get(m.get(), "a")), "1");
    for (const char *k : {"0", "00", "000"}) ASSERT_EQ(str_map_add(m.get(), k, "2"), 0);
    // Appended behind "f", the small keys are invisible to the bisection.
    EXPECT_EQ(str_map_find(m.get(), "0"), -1);
    str_map_sort(m.get());
    EXPECT_EQ(str_map_find(m.get(), "0"), 0);
    EXPECT_STREQ(static_cast<char *>(str_map_get(m.get(), "00")), "2");
}

TEST(StrMap, InlineValueGrowsItemOnlyWhenLonger) {
    MapPtr m(str_map_create(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE));
    ASSERT_EQ(str_map_set(m.get(), "key", "medium"), 0);
    void *item = m->items[0];
    ASSERT_EQ(str_map_set(m.get(), "key", "short"), 0);
    EXPECT_EQ(m->items[0], item);
    EXPECT_STREQ(static_cast<char *>(str_map_get(m.get(), "key")), "short");
    ASSERT_EQ(str_map_set(m.get(), "key", "a much longer value"), 0);
    EXPECT_STREQ(static_cast<char *>(str_map_get(m.get(), "key")), "a much longer value");
    EXPECT_STREQ(str_map_get_item(m.get(), 0), "key");
    // Key-pointer items keep their key pointer through a rebuild.
    static const char k_key[] = "pk";
    MapPtr p(str_map_create(STR_MAP_VAL_INLINE));
    ASSERT_EQ(str_map_set(p.get(), k_key, "1"), 0);
    ASSERT_EQ(str_map_set(p.get(), "pk", "22222222"), 0);
    EXPECT_EQ(str_map_get_item(p.get(), 0), k_key);
}

TEST(StrMap, OwnedPointerValuesFreedOnce) {
    // ASan reports a leak or a double free here.
    MapPtr m(str_map_create(STR_MAP_KEY_INLINE | STR_MAP_VAL_OWNED));
    EXPECT_EQ(m->flags & 0xf, STR_MAP_KEY_INLINE);
    char *v1 = os_strdup("one");
    ASSERT_EQ(str_map_set(m.get(), "a", v1), 0);
    ASSERT_EQ(str_map_set(m.get(), "a", v1), 0);  // same pointer: kept
    ASSERT_EQ(str_map_set(m.get(), "a", os_strdup("two")), 0);
    ASSERT_EQ(str_map_set(m.get(), "b", os_strdup("three")), 0);
    ASSERT_EQ(str_map_del(m.get(), "b"), 0);
    ASSERT_EQ(str_map_set(m.get(), "c", os_strdup("four")), 0);
    str_map_clear(m.get());
    EXPECT_EQ(m->count, 0u);
    ASSERT_EQ(str_map_set(m.get(), "d", os_strdup("five")), 0);
    // Inline values are never freed as pointers, whatever the flags say.
    MapPtr i(str_map_create(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE | STR_MAP_VAL_OWNED));
    EXPECT_EQ(i->flags & STR_MAP_VAL_OWNED, 0);
    ASSERT_EQ(str_map_set(i.get(), "a", "inline"), 0);
}

TEST(StrMap, EmbeddedWithPresetCapacity) {
    str_map m{};
    m.capacity = 4;
    ASSERT_EQ(str_map_init(&m, 0), 0);
    EXPECT_EQ(m.flags, STR_MAP_KEY_PTR);
    ASSERT_NE(m.items, nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(str_map_add(&m, "k", nullptr), 0);
    EXPECT_EQ(m.capacity, 16u);
    EXPECT_EQ(m.count, 5u);
    str_map_exit(&m);
    EXPECT_EQ(m.items, nullptr);
}

TEST(StrList, PushCutUnique) {
    ListPtr l(str_list_new(2, STR_LIST_OWNED));
    ASSERT_TRUE(l);
    for (const char *t : {"b", "a", "c", "a", "b", "a"}) ASSERT_EQ(str_list_push(l.get(), t), 0);
    EXPECT_EQ(l->capacity, 8u);
    EXPECT_EQ(l->items[l->count], nullptr);
    str_list_unique(l.get());
    ASSERT_EQ(l->count, 3u);
    EXPECT_STREQ(l->items[0], "a");
    EXPECT_STREQ(l->items[1], "b");
    EXPECT_STREQ(l->items[2], "c");
    EXPECT_EQ(l->items[3], nullptr);
    str_list_cut(l.get(), 1);
    EXPECT_EQ(l->count, 1u);
    EXPECT_EQ(l->items[1], nullptr);

    ListPtr b(str_list_new(0, 0));
    EXPECT_EQ(b->flags, STR_LIST_BORROWED);
    const char *text = "mine";
    ASSERT_EQ(str_list_push(b.get(), text), 0);
    EXPECT_EQ(b->items[0], text);
}

TEST(StrList, SplitKeepsEmptyFields) {
    ListPtr l(str_list_split("a,,b;c", ",;"));
    ASSERT_TRUE(l);
    ASSERT_EQ(l->count, 4u);
    EXPECT_STREQ(l->items[0], "a");
    EXPECT_STREQ(l->items[1], "");
    EXPECT_STREQ(l->items[2], "b");
    EXPECT_STREQ(l->items[3], "c");
    ListPtr e(str_list_split("", ","));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->count, 1u);
}

}  // namespace
