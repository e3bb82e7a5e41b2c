// Maps: the hash dict and the AVL tree through pl_map, against the standard containers.
#include "libpal/basic/pl_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/avl.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/basic/dict.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_mgr.h"
#include "support/alloc_scan.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

using MapPtr = c_ptr<pl_map, pl_map_exit>;

MapPtr make_map(int kind, uint32_t flags, pl_map_free_fn free_fn = nullptr, void *user = nullptr,
                int locked = 0) {
    pl_map_param p{};
    p.kind = kind;
    p.flags = flags;
    p.free_fn = free_fn;
    p.user = user;
    p.locked = locked;
    return MapPtr(pl_map_new(&p));
}

void *iv(uint64_t v) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}
uint64_t vi(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

dict *dict_of(pl_map *m) {
    return static_cast<dict *>(m->impl);
}
avl_tree *avl_of(pl_map *m) {
    return static_cast<avl_tree *>(m->impl);
}

// The dict's own invariants: counters match the slots, the load stays below two thirds, and
// every live entry is found from its key.
::testing::AssertionResult dict_ok(pl_map *m) {
    dict *d = dict_of(m);
    if ((d->size & (d->size - 1)) != 0) return ::testing::AssertionFailure() << "size " << d->size;
    uint64_t live = 0, used_slots = 0;
    for (uint64_t i = 0; i < d->size; ++i) {
        if (d->slots[i].state == DICT_SLOT_LIVE) ++live;
        if (d->slots[i].state != DICT_SLOT_EMPTY) ++used_slots;
    }
    if (live != d->used)
        return ::testing::AssertionFailure() << "used " << d->used << " live " << live;
    if (used_slots != d->fill) return ::testing::AssertionFailure() << "fill " << d->fill;
    if (d->fill * 3 >= d->size * 2) return ::testing::AssertionFailure() << "overfull";
    for (uint64_t i = 0; i < d->size; ++i) {
        if (d->slots[i].state != DICT_SLOT_LIVE) continue;
        void *v = nullptr;
        if (!dict_find(d, d->slots[i].key, &v) || v != d->slots[i].value) {
            return ::testing::AssertionFailure() << "slot " << i << " not found from its key";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- Differential runs against the standard containers ------------------------------------

enum class KeyMode { integer, text_copy, text_borrowed };

struct DiffCase {
    const char *name;
    int kind;
    KeyMode mode;
    int steps;
    int check_every;  // self-check interval
};

// Stable test names in ctest: print the case by its name.
void PrintTo(const DiffCase &c, std::ostream *os) {
    *os << c.name;
}

class MapDiff : public ::testing::TestWithParam<DiffCase> {};

// Random sets, deletes and gets over a small key space (with the integer extremes 0 and all
// ones), compared step by step with std::unordered_map (dict) or std::map (tree).
TEST_P(MapDiff, MatchesStandardContainer) {
    const DiffCase &c = GetParam();
    uint32_t flags = PL_MAP_KEY_STR;
    if (c.mode == KeyMode::integer) flags = 0;
    if (c.mode == KeyMode::text_copy) flags = PL_MAP_KEY_COPY;
    MapPtr m = make_map(c.kind, flags);
    ASSERT_TRUE(m);
    std::mt19937_64 rng(12345);
    constexpr int k_keys = 300;
    std::vector<uint64_t> ints;
    for (int i = 0; i < k_keys - 2; ++i) ints.push_back(rng());
    ints.push_back(0);
    ints.push_back(~uint64_t{0});
    // Two equal texts per key: the map must compare contents, not pointers.
    std::vector<std::string> texts, probes;
    for (int i = 0; i < k_keys; ++i) texts.push_back("key-" + std::to_string(rng() % 100000));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    probes = texts;
    const int nkeys =
        c.mode == KeyMode::integer ? static_cast<int>(ints.size()) : static_cast<int>(texts.size());
    auto key_of = [&](int i, bool probe) -> const void * {
        if (c.mode == KeyMode::integer) return iv(ints[i]);
        return probe ? probes[i].c_str() : texts[i].c_str();
    };
    std::unordered_map<int, uint64_t> hashed;
    std::map<std::string, uint64_t> ordered_text;
    std::map<uint64_t, uint64_t> ordered_int;
    auto model_set = [&](int i, uint64_t v) -> bool {
        const bool existed = hashed.count(i) != 0;
        hashed[i] = v;
        if (c.mode == KeyMode::integer) {
            ordered_int[ints[i]] = v;
        } else {
            ordered_text[texts[i]] = v;
        }
        return existed;
    };
    for (int step = 0; step < c.steps; ++step) {
        const int i = static_cast<int>(rng() % nkeys);
        const int op = static_cast<int>(rng() % 10);
        const bool probe = (rng() & 1) != 0;
        if (op < 5) {
            const uint64_t v = rng() | 1;  // never null, so get tells presence
            const bool existed = model_set(i, v);
            const int rc = pl_map_set(m.get(), key_of(i, probe), iv(v));
            // The tree reports a replaced value with -1.
            ASSERT_EQ(rc, c.kind == PL_MAP_AVL && existed ? -1 : 0) << "step " << step;
        } else if (op < 8) {
            const bool existed = hashed.erase(i) != 0;
            if (c.mode == KeyMode::integer) {
                ordered_int.erase(ints[i]);
            } else {
                ordered_text.erase(texts[i]);
            }
            ASSERT_EQ(pl_map_del(m.get(), key_of(i, probe)), existed ? 0 : -1) << "step " << step;
        } else {
            auto it = hashed.find(i);
            ASSERT_EQ(vi(pl_map_get(m.get(), key_of(i, probe))),
                      it == hashed.end() ? 0 : it->second)
                << "step " << step;
        }
        ASSERT_EQ(pl_map_count(m.get()), static_cast<int64_t>(hashed.size()));
        if ((step + 1) % c.check_every == 0) {
            if (c.kind == PL_MAP_AVL) {
                ASSERT_EQ(avl_check(avl_of(m.get())), 1) << "step " << step;
            } else {
                ASSERT_TRUE(dict_ok(m.get())) << "step " << step;
            }
        }
    }
    // Final contents and, for the tree, the key order of the walk.
    pl_map_iter it;
    size_t n = 0;
    if (c.kind == PL_MAP_AVL && c.mode == KeyMode::integer) {
        auto mi = ordered_int.begin();
        for (int rc = pl_map_iter_begin(m.get(), &it, 0); rc == 0;
             rc = pl_map_iter_next(m.get(), &it)) {
            ASSERT_NE(mi, ordered_int.end());
            EXPECT_EQ(vi(it.key), mi->first);
            EXPECT_EQ(vi(it.value), mi->second);
            ++mi;
            ++n;
        }
    } else if (c.kind == PL_MAP_AVL) {
        auto mi = ordered_text.begin();
        for (int rc = pl_map_iter_begin(m.get(), &it, 0); rc == 0;
             rc = pl_map_iter_next(m.get(), &it)) {
            ASSERT_NE(mi, ordered_text.end());
            EXPECT_STREQ(static_cast<const char *>(it.key), mi->first.c_str());
            EXPECT_EQ(vi(it.value), mi->second);
            ++mi;
            ++n;
        }
    } else {
        for (int rc = pl_map_iter_begin(m.get(), &it, 0); rc == 0;
             rc = pl_map_iter_next(m.get(), &it)) {
            ++n;
        }
    }
    EXPECT_EQ(n, hashed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MapDiff,
    ::testing::Values(
        DiffCase{"DictIntLarge", PL_MAP_DICT, KeyMode::integer, 100000, 5000},
        DiffCase{"DictIntEveryStep", PL_MAP_DICT, KeyMode::integer, 3000, 1},
        DiffCase{"DictTextCopy", PL_MAP_DICT, KeyMode::text_copy, 100000, 5000},
        DiffCase{"DictTextBorrowed", PL_MAP_DICT, KeyMode::text_borrowed, 100000, 5000},
        DiffCase{"AvlIntEveryStep", PL_MAP_AVL, KeyMode::integer, 5000, 1},
        DiffCase{"AvlIntLarge", PL_MAP_AVL, KeyMode::integer, 100000, 2000},
        DiffCase{"AvlTextEveryStep", PL_MAP_AVL, KeyMode::text_copy, 3000, 1},
        DiffCase{"AvlTextLarge", PL_MAP_AVL, KeyMode::text_copy, 100000, 2000},
        DiffCase{"AvlTextBorrowed", PL_MAP_AVL, KeyMode::text_borrowed, 100000, 2000}),
    [](const ::testing::TestParamInfo<DiffCase> &i) { return std::string(i.param.name); });

// ---- Dict specifics -----------------------------------------------------------------------

// Insert and delete with at most a few live keys: deleted slots must be recycled by rebuilds
// at the same size, never exhaust the table, and never grow it.
TEST(Dict, ChurnKeepsTableSmall) {
    MapPtr m = make_map(PL_MAP_DICT, 0);
    for (uint64_t k = 1; k <= 200000; ++k) {
        ASSERT_EQ(pl_map_set(m.get(), iv(k), iv(k)), 0) << k;
        if (k > 3) {
            ASSERT_EQ(pl_map_del(m.get(), iv(k - 3)), 0) << k;
        }
    }
    EXPECT_EQ(pl_map_count(m.get()), 3);
    // Four live keys at a rebuild need more than 16 slots: 32 is the most it may take.
    EXPECT_LE(dict_of(m.get())->size, 32u);
    EXPECT_TRUE(dict_ok(m.get()));
    for (uint64_t k = 199998; k <= 200000; ++k) EXPECT_EQ(vi(pl_map_get(m.get(), iv(k))), k);
}

// The integer keys 0 and all ones are ordinary keys: set, found, walked, replaced, deleted.
TEST(Dict, ExtremeIntegerKeysAreOrdinary) {
    MapPtr m = make_map(PL_MAP_DICT, 0);
    const uint64_t zero = 0, ones = ~uint64_t{0};
    ASSERT_EQ(pl_map_set(m.get(), iv(zero), iv(10)), 0);
    ASSERT_EQ(pl_map_set(m.get(), iv(ones), iv(20)), 0);
    EXPECT_EQ(pl_map_count(m.get()), 2);
    EXPECT_EQ(vi(pl_map_get(m.get(), iv(zero))), 10u);
    EXPECT_EQ(vi(pl_map_get(m.get(), iv(ones))), 20u);
    // Grow through several rebuilds; both stay.
    for (uint64_t k = 1; k < 500; ++k) ASSERT_EQ(pl_map_set(m.get(), iv(k), iv(k)), 0);
    EXPECT_EQ(vi(pl_map_get(m.get(), iv(zero))), 10u);
    EXPECT_EQ(vi(pl_map_get(m.get(), iv(ones))), 20u);
    std::set<uint64_t> walked;
    pl_map_iter it;
    for (int rc = pl_map_iter_begin(m.get(), &it, 0); rc == 0;
         rc = pl_map_iter_next(m.get(), &it)) {
        walked.insert(vi(it.key));
    }
    EXPECT_EQ(walked.size(), 501u);
    EXPECT_TRUE(walked.count(zero) && walked.count(ones));
    ASSERT_EQ(pl_map_del(m.get(), iv(ones)), 0);
    EXPECT_EQ(pl_map_get(m.get(), iv(ones)), nullptr);
    EXPECT_EQ(pl_map_del(m.get(), iv(ones)), -1);
    ASSERT_EQ(pl_map_del(m.get(), iv(zero)), 0);
    EXPECT_EQ(pl_map_count(m.get()), 499);
    EXPECT_TRUE(dict_ok(m.get()));
}

TEST(Dict, EveryOtherKeyDeletedAndGrowthSize) {
    MapPtr m = make_map(PL_MAP_DICT, 0);
    uint64_t last_size = 0, used_then = 0;
    for (uint64_t k = 1; k <= 1000; ++k) {
        const uint64_t before = dict_of(m.get())->size;
        ASSERT_EQ(pl_map_set(m.get(), iv(k), iv(k)), 0);
        if (dict_of(m.get())->size != before) {
            last_size = dict_of(m.get())->size;
            used_then = dict_of(m.get())->used;
        }
    }
    // Growth comes at two thirds full and sizes the table above four times the live
    // entries: 512 slots fill at 342 entries and become 2048, which holds 1000.
    EXPECT_EQ(used_then, 342u);
    EXPECT_EQ(last_size, 2048u);
    for (uint64_t k = 2; k <= 1000; k += 2) ASSERT_EQ(pl_map_del(m.get(), iv(k)), 0);
    for (uint64_t k = 1; k <= 1000; ++k) {
        EXPECT_EQ(vi(pl_map_get(m.get(), iv(k))), k % 2 ? k : 0) << k;
    }
    EXPECT_EQ(pl_map_count(m.get()), 500);
}

TEST(Dict, DeletedSlotIsReused) {
    MapPtr m = make_map(PL_MAP_DICT, 0);
    ASSERT_EQ(pl_map_set(m.get(), iv(7), iv(1)), 0);
    dict *d = dict_of(m.get());
    const uint64_t fill = d->fill;
    ASSERT_EQ(pl_map_del(m.get(), iv(7)), 0);
    ASSERT_EQ(pl_map_set(m.get(), iv(7), iv(2)), 0);
    EXPECT_EQ(d->fill, fill);
    EXPECT_EQ(d->used, 1u);
    EXPECT_EQ(vi(pl_map_get(m.get(), iv(7))), 2u);
}

TEST(Dict, KeyListInSlotOrder) {
    MapPtr m = make_map(PL_MAP_DICT, PL_MAP_KEY_COPY);
    for (const char *k : {"a", "bb", "ccc"}) ASSERT_EQ(pl_map_set(m.get(), k, nullptr), 0);
    dict_key_node *list = nullptr;
    ASSERT_EQ(dict_get_key_list(dict_of(m.get()), &list), 3);
    std::vector<std::string> got, walked;
    for (dict_key_node *n = list; n != nullptr; n = n->next)
        got.push_back(static_cast<char *>(n->key));
    pl_map_iter it;
    for (int rc = pl_map_iter_begin(m.get(), &it, 0); rc == 0;
         rc = pl_map_iter_next(m.get(), &it)) {
        walked.push_back(static_cast<char *>(it.key));
    }
    EXPECT_EQ(got, walked);
    dict_key_list_free(dict_of(m.get()), list);
    EXPECT_EQ(dict_walk(dict_of(m.get())), 3);
}

TEST(DictDeath, NullDictIsFatal) {
    EXPECT_DEATH(dict_exit(nullptr), "d!=NULL");
}

// A custom key function hashes through it even for plain keys: here keys are records whose
// name decides identity.
TEST(Dict, CustomKeyFunction) {
    struct rec {
        char name[8];
    };
    pl_map_param p{};
    p.kind = PL_MAP_DICT;
    p.key_fn = [](const void *key, size_t *len) -> const void * {
        const auto *r = static_cast<const rec *>(key);
        *len = strlen(r->name);
        return r->name;
    };
    p.cmp_fn = [](const void *a, const void *b) {
        return strcmp(static_cast<const rec *>(a)->name, static_cast<const rec *>(b)->name);
    };
    MapPtr m(pl_map_new(&p));
    rec a{"alpha"}, a2{"alpha"}, b{"beta"};
    ASSERT_EQ(pl_map_set(m.get(), &a, iv(1)), 0);
    ASSERT_EQ(pl_map_set(m.get(), &b, iv(2)), 0);
    EXPECT_EQ(vi(pl_map_get(m.get(), &a2)), 1u);
    ASSERT_EQ(pl_map_set(m.get(), &a2, iv(3)), 0);
    EXPECT_EQ(pl_map_count(m.get()), 2);
    EXPECT_EQ(vi(pl_map_get(m.get(), &a)), 3u);
}

// ---- Value ownership ----------------------------------------------------------------------

// Counts every value the map hands back; each must come back exactly once. Values are told
// apart by their texts: the address of a freed value may be handed out again at once.
struct FreeCounter {
    std::map<std::string, int> freed;
    static void fn(void *user, void *value) {
        auto *self = static_cast<FreeCounter *>(user);
        ++self->freed[static_cast<const char *>(value)];
        os_free(value);
    }
};

struct OwnCase {
    const char *name;
    int kind;
    uint32_t flags;
    bool expect_fn_frees;  // the counting free function sees the values
    bool map_frees;        // the map frees values at all
};

void PrintTo(const OwnCase &c, std::ostream *os) {
    *os << c.name;
}

class MapOwnership : public ::testing::TestWithParam<OwnCase> {};

// Replace, replace with the same pointer, delete and destroy, for every flag combination:
// under ASan a double free or a leak fails the run; the counter shows who freed what.
TEST_P(MapOwnership, EachValueFreedOnce) {
    const OwnCase &c = GetParam();
    FreeCounter counter;
    std::vector<char *> values;
    std::vector<std::string> texts;
    auto value = [&](const char *text) {
        char *v = os_strdup(text);
        values.push_back(v);
        texts.emplace_back(text);
        return v;
    };
    {
        MapPtr m = make_map(c.kind, PL_MAP_KEY_COPY | c.flags, FreeCounter::fn, &counter);
        ASSERT_TRUE(m);
        pl_map_set(m.get(), "a", value("a1"));
        pl_map_set(m.get(), "a", value("a2"));  // replace
        char *same = value("b1");
        pl_map_set(m.get(), "b", same);
        pl_map_set(m.get(), "b", same);  // the same pointer again
        pl_map_set(m.get(), "c", value("c1"));
        pl_map_set(m.get(), "d", nullptr);
        pl_map_set(m.get(), "d", value("d1"));
        EXPECT_EQ(pl_map_del(m.get(), "c"), 0);
        if ((c.flags & PL_MAP_VAL_COPY) != 0) {
            EXPECT_STREQ(static_cast<char *>(pl_map_get(m.get(), "a")), "a2");
            EXPECT_NE(pl_map_get(m.get(), "a"), values[1]);
        }
    }  // destroy: a, b, d remain
    if (c.expect_fn_frees) {
        EXPECT_EQ(counter.freed.size(), texts.size());
        for (const std::string &t : texts) EXPECT_EQ(counter.freed[t], 1) << t;
    } else {
        EXPECT_TRUE(counter.freed.empty());
    }
    // Values the map did not take are the caller's.
    if (!c.map_frees) {
        for (char *v : values) os_free(v);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MapOwnership,
    ::testing::Values(
        OwnCase{"DictBorrowed", PL_MAP_DICT, 0, false, false},
        OwnCase{"DictCopies", PL_MAP_DICT, PL_MAP_VAL_COPY, false, false},
        OwnCase{"DictFreeFn", PL_MAP_DICT, PL_MAP_VAL_FREE, true, true},
        OwnCase{"DictCopiesAndFree", PL_MAP_DICT, PL_MAP_VAL_COPY | PL_MAP_VAL_FREE, false, false},
        OwnCase{"DictFree400NoEffect", PL_MAP_DICT, PL_MAP_VAL_FREE_FN, false, false},
        OwnCase{"AvlBorrowed", PL_MAP_AVL, 0, false, false},
        OwnCase{"AvlCopies", PL_MAP_AVL, PL_MAP_VAL_COPY, false, false},
        OwnCase{"AvlOsFree", PL_MAP_AVL, PL_MAP_VAL_FREE, false, true},
        OwnCase{"AvlFreeFn", PL_MAP_AVL, PL_MAP_VAL_FREE_FN, true, true},
        OwnCase{"AvlOsFreeAndFreeFn", PL_MAP_AVL, PL_MAP_VAL_FREE | PL_MAP_VAL_FREE_FN, true, true},
        OwnCase{"AvlCopiesAndFreeFn", PL_MAP_AVL,
                PL_MAP_VAL_COPY | PL_MAP_VAL_FREE | PL_MAP_VAL_FREE_FN, false, false}),
    [](const ::testing::TestParamInfo<OwnCase> &i) { return std::string(i.param.name); });

// ---- pl_map surface -----------------------------------------------------------------------

TEST(PlMap, KindsAndDefaults) {
    pl_map_param p{};
    p.kind = 3;
    EXPECT_EQ(pl_map_new(&p), nullptr);
    p.kind = -1;
    EXPECT_EQ(pl_map_new(&p), nullptr);
    p.kind = 0;
    MapPtr d0(pl_map_new(&p));
    ASSERT_TRUE(d0);
    EXPECT_EQ(d0->kind, PL_MAP_DICT);
    EXPECT_EQ(pl_map_count(d0.get()), 0);
    EXPECT_EQ(pl_map_get_default(d0.get(), iv(5), iv(99)), iv(99));
    ASSERT_EQ(pl_map_set(d0.get(), iv(5), nullptr), 0);
    // A stored null also gives the default.
    EXPECT_EQ(pl_map_get_default(d0.get(), iv(5), iv(99)), iv(99));
    pl_map unknown{7, nullptr, nullptr};
    EXPECT_EQ(pl_map_count(&unknown), -1);
}

TEST(PlMap, DictWithCopiedTextValuesReplacesCopy) {
    MapPtr m(pl_map_new_dict(0x104));
    ASSERT_TRUE(m);
    char text[] = "first";
    ASSERT_EQ(pl_map_set(m.get(), iv(42), text), 0);
    text[0] = 'F';  // the map holds its own copy
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m.get(), iv(42))), "first");
    ASSERT_EQ(pl_map_set(m.get(), iv(42), const_cast<char *>("second")), 0);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m.get(), iv(42))), "second");
    EXPECT_EQ(pl_map_count(m.get()), 1);
}

TEST(PlMap, AvlOrderBothDirectionsAndReplaceResult) {
    MapPtr m = make_map(PL_MAP_AVL, PL_MAP_KEY_COPY | PL_MAP_VAL_COPY);
    const std::vector<std::string> keys = {"pear", "apple", "Zed", "fig", "banana", "apple2", ""};
    for (const auto &k : keys)
        ASSERT_EQ(pl_map_set(m.get(), k.c_str(), const_cast<char *>("v")), 0);
    EXPECT_EQ(pl_map_set(m.get(), "fig", const_cast<char *>("w")), -1);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m.get(), "fig")), "w");
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    for (int dir = 0; dir < 2; ++dir) {
        std::vector<std::string> got;
        pl_map_iter it;
        for (int rc = pl_map_iter_begin(m.get(), &it, dir); rc == 0;
             rc = pl_map_iter_next(m.get(), &it)) {
            got.push_back(static_cast<char *>(it.key));
        }
        EXPECT_EQ(it.key, nullptr);
        std::vector<std::string> want = sorted;
        if (dir == 1) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want) << "dir " << dir;
    }
    void *k = nullptr, *v = nullptr;
    ASSERT_EQ(pl_map_get_at(m.get(), 2, &k, &v), 0);
    EXPECT_STREQ(static_cast<char *>(k), sorted[2].c_str());
    EXPECT_EQ(pl_map_get_at(m.get(), 7, &k, &v), -1);
}

TEST(PlMap, ForeachVisitsEveryEntryUnderLock) {
    MapPtr m = make_map(PL_MAP_AVL, 0, nullptr, nullptr, 1);
    ASSERT_TRUE(m);
    ASSERT_NE(m->mutex, nullptr);
    for (uint64_t k : {5, 1, 9, 3}) ASSERT_EQ(pl_map_set(m.get(), iv(k), iv(k * 10)), 0);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    pl_map_foreach(
        m.get(),
        [](void *arg, void *key, void *value) {
            static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(arg)->emplace_back(vi(key),
                                                                                         vi(value));
        },
        &seen);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 10}, {3, 30}, {5, 50}, {9, 90}};
    EXPECT_EQ(seen, want);
}

TEST(Avl, CheckCatchesBrokenTree) {
    MapPtr m = make_map(PL_MAP_AVL, 0);
    for (uint64_t k = 1; k <= 7; ++k) ASSERT_EQ(pl_map_set(m.get(), iv(k), nullptr), 0);
    avl_tree *t = avl_of(m.get());
    ASSERT_EQ(avl_check(t), 1);
    t->root->balance += 1;
    EXPECT_EQ(avl_check(t), 0);
    t->root->balance -= 1;
    std::swap(t->root->left->key, t->root->right->key);
    EXPECT_EQ(avl_check(t), 0);
    std::swap(t->root->left->key, t->root->right->key);
    ++t->count;
    EXPECT_EQ(avl_check(t), 0);
    --t->count;
    EXPECT_EQ(avl_check(t), 1);
}

// Ascending and descending inserts and deletes from both ends drive every rotation kind.
TEST(Avl, SequentialPatternsStayBalanced) {
    MapPtr m = make_map(PL_MAP_AVL, 0);
    avl_tree *t = avl_of(m.get());
    for (uint64_t k = 1; k <= 2000; ++k) ASSERT_EQ(pl_map_set(m.get(), iv(k), nullptr), 0);
    for (uint64_t k = 4000; k > 2000; --k) ASSERT_EQ(pl_map_set(m.get(), iv(k), nullptr), 0);
    ASSERT_EQ(avl_check(t), 1);
    for (uint64_t k = 1; k <= 1000; ++k) {
        ASSERT_EQ(pl_map_del(m.get(), iv(k)), 0);
        ASSERT_EQ(pl_map_del(m.get(), iv(4001 - k)), 0);
        if (k % 50 == 0) {
            ASSERT_EQ(avl_check(t), 1) << k;
        }
    }
    EXPECT_EQ(pl_map_count(m.get()), 2000);
    EXPECT_EQ(avl_check(t), 1);
    EXPECT_EQ(pl_map_del(m.get(), iv(1)), -1);
}

// ---- The tree's node slab and text pool ---------------------------------------------------

uint64_t slab_blocks(pl_map *m) {
    return lbuf_count(avl_of(m)->hslab->b);
}
uint64_t pool_blocks(pl_map *m) {
    return lbuf_count(avl_of(m)->hpool->b);
}

// Every node lives in the slab and every key or value copy in the pool; a replaced or deleted
// copy goes back at once, so a long-lived map does not pile up dead copies.
TEST(AvlMemory, NodesInSlabCopiesInPool) {
    struct Case {
        uint32_t flags;
        bool keys_copied;
        bool values_copied;
    };
    const Case cases[] = {
        {PL_MAP_KEY_COPY | PL_MAP_VAL_COPY, true, true},
        {PL_MAP_KEY_COPY, true, false},
        {PL_MAP_KEY_STR | PL_MAP_VAL_COPY, false, true},
        {PL_MAP_KEY_STR, false, false},
    };
    static const char *const keys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        MapPtr m = make_map(PL_MAP_AVL, c.flags);
        ASSERT_TRUE(m);
        auto want_pool = [&](uint64_t entries, uint64_t non_null_values) {
            return (c.keys_copied ? entries : 0) + (c.values_copied ? non_null_values : 0);
        };
        for (const char *k : keys) ASSERT_EQ(pl_map_set(m.get(), k, const_cast<char *>("v")), 0);
        EXPECT_EQ(slab_blocks(m.get()), 8u);
        EXPECT_EQ(pool_blocks(m.get()), want_pool(8, 8));
        // Replace: the old copies go back, the new ones come in.
        for (const char *k : keys) pl_map_set(m.get(), k, const_cast<char *>("w"));
        EXPECT_EQ(slab_blocks(m.get()), 8u);
        EXPECT_EQ(pool_blocks(m.get()), want_pool(8, 8));
        pl_map_set(m.get(), "k0", nullptr);  // a null value is stored as null, no copy
        EXPECT_EQ(pl_map_get(m.get(), "k0"), nullptr);
        EXPECT_EQ(pool_blocks(m.get()), want_pool(8, 7));
        for (int i = 0; i < 5; ++i) ASSERT_EQ(pl_map_del(m.get(), keys[i]), 0);
        EXPECT_EQ(slab_blocks(m.get()), 3u);
        EXPECT_EQ(pool_blocks(m.get()), want_pool(3, 3));
        EXPECT_STREQ(static_cast<char *>(pl_map_get(m.get(), "k7")), "w");
        EXPECT_EQ(avl_check(avl_of(m.get())), 1);
    }
}

TEST(AvlMemory, UnknownSourceKindIsRefused) {
    for (auto kinds : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, -1}}) {
        LogCapture log;
        pl_map_param p{};
        p.kind = PL_MAP_AVL;
        p.slab_kind = kinds.first;
        p.pool_kind = kinds.second;
        EXPECT_EQ(pl_map_new(&p), nullptr);
        EXPECT_TRUE(
            log.has(LOG2_ERR, kinds.first != 0 ? "avl->hslab != NULL" : "avl->hpool != NULL"))
            << log.dump();
    }
}

class AvlOutOfMemory : public jt_test::AllocLimit {};

// Creation failing at each of its allocations gives null and leaks nothing (ASan); the
// first to succeed gives a working tree.
TEST_F(AvlOutOfMemory, CreationFailsCleanly) {
    pl_map_param p{};
    p.kind = PL_MAP_AVL;
    p.flags = PL_MAP_KEY_COPY;
    pl_map *m = nullptr;
    int budget = 0;
    for (; budget < 100 && m == nullptr; ++budget) {
        LogCapture log;
        allow(budget);
        m = pl_map_new(&p);
        restore();
    }
    ASSERT_NE(m, nullptr);
    EXPECT_GT(budget, 3);  // the map, the tree, and at least one allocation per source
    EXPECT_EQ(pl_map_set(m, "a", nullptr), 0);
    EXPECT_EQ(pl_map_count(m), 1);
    pl_map_exit(m);
}

// An insert that runs out of memory for the key copy, the value copy or the node stores
// nothing and keeps no copy in the pool; the tree stays whole.
TEST_F(AvlOutOfMemory, InsertFailureStoresNothing) {
    MapPtr m = make_map(PL_MAP_AVL, PL_MAP_KEY_COPY | PL_MAP_VAL_COPY);
    ASSERT_TRUE(m);
    ASSERT_EQ(pl_map_set(m.get(), "a", const_cast<char *>("1")), 0);
    ASSERT_EQ(pl_map_set(m.get(), "c", const_cast<char *>("3")), 0);
    for (int budget = 0; budget < 3; ++budget) {
        LogCapture log;
        allow(budget);
        const int r = pl_map_set(m.get(), "b", const_cast<char *>("2"));
        restore();
        EXPECT_EQ(r, -1) << budget;
        EXPECT_EQ(pl_map_count(m.get()), 2);
        EXPECT_EQ(pl_map_get(m.get(), "b"), nullptr);
        EXPECT_EQ(slab_blocks(m.get()), 2u);
        EXPECT_EQ(pool_blocks(m.get()), 4u);
        if (budget == 2) {
            EXPECT_TRUE(log.has(LOG2_ERR, "node != NULL")) << log.dump();
        }
    }
    // A failed replace keeps the old value.
    allow(1);
    EXPECT_EQ(pl_map_set(m.get(), "a", const_cast<char *>("9")), -1);
    restore();
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m.get(), "a")), "1");
    EXPECT_EQ(pool_blocks(m.get()), 4u);
    EXPECT_EQ(avl_check(avl_of(m.get())), 1);
    ASSERT_EQ(pl_map_set(m.get(), "b", const_cast<char *>("2")), 0);
    EXPECT_EQ(slab_blocks(m.get()), 3u);
}

}  // namespace
