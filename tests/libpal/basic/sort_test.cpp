// The three sorts against the standard library's, and the checks, de-duplication and searches.
#include "libpal/basic/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/alloc_scan.h"

namespace {

// ---- differential runs against std::sort and std::stable_sort ------------------------------

// Elements of width bytes: a big-endian key in the first key_len bytes, then the element's
// input position, so that equal keys stay distinguishable and stability is visible.
struct Layout {
    // Bytes per element, including the key.
    size_t width;
    // Bytes compared by key_cmp, from the start of the element.
    size_t key_len;
};

// Compares only the key bytes, so elements differing just in their position bytes compare equal;
// the big-endian encoding makes memcmp order match numeric key order.
int key_cmp(const void *a, const void *b, void *ctx) {
    const auto *l = static_cast<const Layout *>(ctx);
    return memcmp(a, b, l->key_len);
}

enum class Pattern { sorted, reversed, equal, few_keys, random, organ_pipe, sawtooth, runs };

constexpr Pattern kPatterns[] = {Pattern::sorted,   Pattern::reversed, Pattern::equal,
                                 Pattern::few_keys, Pattern::random,   Pattern::organ_pipe,
                                 Pattern::sawtooth, Pattern::runs};

// Indexed by the enumerator's value, so the name list must follow the enumeration's order.
const char *pattern_name(Pattern p) {
    static const char *const names[] = {"sorted", "reversed",   "equal",    "few_keys",
                                        "random", "organ_pipe", "sawtooth", "runs"};
    return names[static_cast<int>(p)];
}

// Keys wider than the layout's key keep only their low bytes in make_elements: with a one-byte
// key, the sorted pattern wraps to 0 at i = 256.
uint32_t key_of(Pattern p, size_t i, size_t n, std::mt19937 &rng) {
    switch (p) {
        case Pattern::sorted:
            return static_cast<uint32_t>(i);
        case Pattern::reversed:
            // Gives n down to 1, all distinct, so no equal keys occur before truncation.
            return static_cast<uint32_t>(n - i);
        case Pattern::equal:
            return 7;
        case Pattern::few_keys:
            return rng() % 4;
        case Pattern::random:
            return rng();
        case Pattern::organ_pipe:
            // Rises then falls: for n = 10 the keys are 0 1 2 3 4 5 4 3 2 1.
            return static_cast<uint32_t>(i < n / 2 ? i : n - i);
        case Pattern::sawtooth:
            return static_cast<uint32_t>(i % 17);
        // Ascending runs of uneven lengths whose values interleave: long merges that gallop.
        case Pattern::runs:
            // For example i = 0, 1 and 300 give 0, 5 and 1500, and i = 301 starts the next run at
            // 1.
            return static_cast<uint32_t>((i % 301) * 5 + (i / 301) % 5);
    }
    // Reached only for a value outside the enumeration.
    return 0;
}

// n elements of the layout, one after another.
std::string make_elements(const Layout &l, Pattern p, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    // Zero-filled, so any bytes not written below stay zero.
    std::string v(n * l.width, '\0');
    for (size_t i = 0; i < n; ++i) {
        char *e = v.data() + i * l.width;
        const uint32_t k = key_of(p, i, n, rng);
        // Writes the key's low key_len bytes, most significant first.
        for (size_t j = 0; j < l.key_len; ++j)
            e[j] = static_cast<char>(k >> (8 * (l.key_len - 1 - j)));
        // Fills the remaining bytes with the input position, little-endian, repeating every 8
        // bytes; with one position byte, positions 0 and 256 look alike, but such elements with
        // equal keys are byte-identical, so their order cannot show.
        for (size_t j = l.key_len; j < l.width; ++j) {
            e[j] = static_cast<char>(i >> (8 * ((j - l.key_len) % 8)));
        }
    }
    return v;
}

// The positions of data's n elements in the order cmp(a, b) < 0 gives, stable.
template <typename Cmp>
std::vector<uint32_t> order_of(const std::string &data, size_t n, size_t width, Cmp cmp) {
    std::vector<uint32_t> at(n);
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint32_t>(i);
    // Sorting indices lets std::stable_sort order elements whose width is known only at run time.
    std::stable_sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
        return cmp(data.data() + a * width, data.data() + b * width) < 0;
    });
    return at;
}

// The elements of data in the given order, one after another.
std::string gather(const std::string &data, const std::vector<uint32_t> &at, size_t width) {
    std::string out;
    out.reserve(data.size());
    // Copies width bytes starting at element i's offset.
    for (uint32_t i : at) out.append(data, i * width, width);
    return out;
}

// Widths with their own element movers (1, 2, 4, 8, 16) and odd ones that take the generic
// path; the key is at most 4 bytes, the rest carries the input position.
constexpr Layout kLayouts[] = {{1, 1},  {2, 1},  {3, 2},  {4, 2},  {8, 4},
                               {12, 4}, {16, 4}, {24, 4}, {100, 3}};
// Covers empty and one-element inputs, 9 and 10 around the insertion-sort cutoff the Qsort3 tests
// show, and sizes just around powers of two.
constexpr size_t kSizes[] = {0,  1,  2,   3,   5,   9,   10,  16,  31,  32,   33,  63,
                             64, 65, 100, 255, 256, 257, 511, 512, 513, 1000, 4099};

using SortCase = std::tuple<int, Layout>;

// Each parameter pairs a PL_SORT_ algorithm with an element layout.
class SortAgainstStd : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortAgainstStd, MatchesOverSizesAndPatterns) {
    const auto [algo, layout] = GetParam();
    Layout l = layout;
    const auto by_key = [&](const char *a, const char *b) { return memcmp(a, b, l.key_len); };
    const auto whole = [&](const char *a, const char *b) { return memcmp(a, b, l.width); };
    // Increments per pattern and size, so each random input differs but every run is reproducible.
    unsigned seed = 1;
    for (Pattern p : kPatterns) {
        for (size_t n : kSizes) {
            SCOPED_TRACE(::testing::Message() << pattern_name(p) << " n=" << n);
            const std::string input = make_elements(l, p, n, seed++);
            std::string got = input;
            // The comparator's context is the layout, from which key_cmp reads key_len.
            ASSERT_EQ(pl_qsort_r(algo, got.data(), n, l.width, key_cmp, &l), 0);
            // The standard library's stable order of the input.
            const std::string stable = gather(input, order_of(input, n, l.width, by_key), l.width);
            if (algo == PL_SORT_TIMSORT) {
                // Stable: equal keys keep their input order, so the bytes match exactly.
                ASSERT_TRUE(got == stable);
                continue;
            }
            // Unstable sorts may order equal keys differently, so only the key sequence must match
            // the stable order.
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(by_key(got.data() + i * l.width, stable.data() + i * l.width), 0)
                    << "at " << i;
            }
            // No element lost or doubled.
            ASSERT_TRUE(gather(got, order_of(got, n, l.width, whole), l.width) ==
                        gather(input, order_of(input, n, l.width, whole), l.width));
        }
    }
}

// The name array is indexed by the algorithm constant itself.
std::string sort_case_name(const ::testing::TestParamInfo<SortCase> &info) {
    static const char *const algos[] = {"none", "qsort3", "stack", "timsort"};
    return std::string(algos[std::get<0>(info.param)]) + "_w" +
           std::to_string(std::get<1>(info.param).width);
}

// Three algorithms times nine layouts give 27 cases, each sorting 8 patterns at 23 sizes.
INSTANTIATE_TEST_SUITE_P(Algorithms, SortAgainstStd,
                         ::testing::Combine(::testing::Values(PL_SORT_QSORT3, PL_SORT_STACK,
                                                              PL_SORT_TIMSORT),
                                            ::testing::ValuesIn(kLayouts)),
                         sort_case_name);

// ---- comparator counting ---------------------------------------------------------------------

struct Counted {
    long calls = 0;
};

// Counts every call in the context, then compares as unsigned 32-bit values, returning -1, 0 or 1.
int counted_u32(const void *a, const void *b, void *ctx) {
    ++static_cast<Counted *>(ctx)->calls;
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y;
}

// Takes the vector by value, sorting a copy, and returns the comparator calls used.
long qsort3_calls(std::vector<uint32_t> v) {
    Counted c;
    pl_qsort3_r(v.data(), v.size(), sizeof(uint32_t), counted_u32, &c);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    return c.calls;
}

TEST(Qsort3, NineElementsTakeOnlyTheInsertionSort) {
    // Insertion sort over equal elements compares each neighbour pair once.
    EXPECT_EQ(qsort3_calls(std::vector<uint32_t>(9, 5)), 8);
}

TEST(Qsort3, EqualElementsNeedOnePartition) {
    // Two comparisons pick the pivot, one per other element partitions, and everything lands
    // in the equal block: no second round, whatever the count.
    for (size_t n : {10u, 11u, 1000u, 100000u}) {
        // For n = 10 that is 2 pivot comparisons plus 9 for the other elements, 11 in all.
        EXPECT_EQ(qsort3_calls(std::vector<uint32_t>(n, 5)), static_cast<long>(n) + 1) << n;
    }
}

TEST(Timsort, SortedInputIsOneRunWithNoMerge) {
    std::vector<uint32_t> v(1000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(i / 3);
    Counted c;
    ASSERT_EQ(pl_timsort_r(v.data(), v.size(), 4, counted_u32, &c), 0);
    // One comparison per neighbour pair, 999 for 1000 elements: the non-decreasing keys form a
    // single run.
    EXPECT_EQ(c.calls, 999);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(Timsort, StrictlyDescendingInputIsReversedInPlace) {
    std::vector<uint32_t> v(1000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(5000 - i);
    Counted c;
    ASSERT_EQ(pl_timsort_r(v.data(), v.size(), 4, counted_u32, &c), 0);
    EXPECT_EQ(c.calls, 999);
    // Reversing is stable only because no two keys are equal; the smallest key is 5000 − 999 =
    // 4001.
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], 4001 + i);
}

TEST(QuickSorts, AreNotStableButTimsortIs) {
    // Pairs {key, position}: only the key is compared.
    struct Pair {
        uint32_t key, pos;
    };
    auto by_key = [](const void *a, const void *b, void *) {
        const uint32_t x = static_cast<const Pair *>(a)->key, y = static_cast<const Pair *>(b)->key;
        return x < y ? -1 : x > y;
    };
    std::vector<Pair> input(2000);
    std::mt19937 rng(3);
    // Only three keys over 2000 elements give long groups of equal keys, in which an unstable sort
    // with this seed does reorder some pair.
    for (uint32_t i = 0; i < input.size(); ++i) input[i] = {static_cast<uint32_t>(rng() % 3), i};
    // True when every neighbouring pair with equal keys still has its positions ascending.
    auto order_kept = [](const std::vector<Pair> &v) {
        for (size_t i = 1; i < v.size(); ++i) {
            if (v[i - 1].key == v[i].key && v[i - 1].pos > v[i].pos) return false;
        }
        return true;
    };
    for (int algo : {PL_SORT_QSORT3, PL_SORT_STACK, PL_SORT_TIMSORT}) {
        auto v = input;
        ASSERT_EQ(pl_qsort_r(algo, v.data(), v.size(), sizeof(Pair), by_key, nullptr), 0);
        EXPECT_EQ(order_kept(v), algo == PL_SORT_TIMSORT) << algo;
    }
}

// ---- comparators that contradict themselves ------------------------------------------------

int random_sign(const void *, const void *, void *ctx) {
    // Draws -1, 0 or 1 from the generator in the context, independently of the elements.
    return static_cast<int>((*static_cast<std::mt19937 *>(ctx))() % 3) - 1;
}
int always_less(const void *, const void *, void *) {
    return -1;
}
int always_greater(const void *, const void *, void *) {
    return 1;
}

TEST(Sorts, ContradictoryComparatorsStayInsideAndLoseNothing) {
    // Under the address sanitizer any step outside the array fails the test.
    int timsort_refusals = 0;
    for (size_t width : {4u, 24u}) {
        for (size_t n : {10u, 40u, 300u, 2000u}) {
            // Constant answers make quicksort quadratic: one seed is enough for the large run.
            const unsigned seeds = n >= 2000 ? 1 : 4;
            for (unsigned seed = 0; seed < seeds; ++seed) {
                // Each element holds its index's first four bytes and zeros after, giving a known
                // set of elements to compare against.
                std::string data(n * width, '\0');
                for (size_t i = 0; i < n; ++i) memcpy(&data[i * width], &i, sizeof(uint32_t));
                const auto whole = [width](const char *a, const char *b) {
                    return memcmp(a, b, width);
                };
                // The reference arrangement: the input sorted by whole bytes, used only to check
                // that the same elements remain.
                const std::string expect = gather(data, order_of(data, n, width, whole), width);
                for (int algo : {PL_SORT_QSORT3, PL_SORT_STACK, PL_SORT_TIMSORT}) {
                    for (pl_cmp_r_fn cmp : {random_sign, always_less, always_greater}) {
                        std::string work = data;
                        // Reseeded before each sort, so every algorithm sees the same answer
                        // sequence; the constant comparators ignore it.
                        std::mt19937 rng(seed);
                        errno = 0;
                        const int r = pl_qsort_r(algo, work.data(), n, width, cmp, &rng);
                        // Only Timsort may refuse, and only with -1 and EINVAL; the quicksorts
                        // must always finish.
                        if (r != 0) {
                            ASSERT_EQ(algo, PL_SORT_TIMSORT);
                            ASSERT_EQ(r, -1);
                            ASSERT_EQ(errno, EINVAL);
                            ++timsort_refusals;
                        }
                        // No element lost or doubled.
                        ASSERT_TRUE(gather(work, order_of(work, n, width, whole), width) == expect)
                            << "algo " << algo << " n " << n;
                    }
                }
            }
        }
    }
    // Random answers do trip the merge's own consistency check.
    EXPECT_GT(timsort_refusals, 0);
}

// ---- Timsort without memory ----------------------------------------------------------------

class TimsortMemory : public jt_test::AllocLimit {};

TEST_F(TimsortMemory, FailedAllocationReturnsMinusOneAndKeepsTheElements) {
    std::vector<uint32_t> input(3000);
    std::mt19937 rng(5);
    for (auto &x : input) x = rng();
    // 0: the merge memory at the start fails; 1: the start succeeds, a later growth fails.
    for (int allowed : {0, 1}) {
        // A fresh copy each round, so the second run starts from the same random input.
        auto v = input;
        allow(allowed);
        errno = 0;
        Counted c;
        EXPECT_EQ(pl_timsort_r(v.data(), v.size(), 4, counted_u32, &c), -1) << allowed;
        EXPECT_EQ(errno, ENOMEM);
        restore();
        // Sorting the result again and comparing with the sorted input shows that the failed call
        // left a permutation of the elements.
        std::sort(v.begin(), v.end());
        auto expect = input;
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(v, expect);
    }
    // Small counts are binary-insertion sorted and need no memory at all.
    allow(0);
    // Five elements, sorted without any allocation being allowed.
    std::vector<uint32_t> small = {5, 3, 9, 1, 3};
    Counted c;
    EXPECT_EQ(pl_timsort_r(small.data(), small.size(), 4, counted_u32, &c), 0);
    restore();
    EXPECT_EQ(small, (std::vector<uint32_t>{1, 3, 3, 5, 9}));
}

// ---- the selector and the plain forms ------------------------------------------------------

int cmp_u32_plain(const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y;
}

TEST(Selector, NoSortLeavesTheArrayAndQsortSortsWithAPlainComparator) {
    std::vector<uint32_t> v = {3, 1, 2};
    // With a null context any call to counted_u32 would dereference null, so this also shows no
    // comparison is made.
    EXPECT_EQ(pl_qsort_r(PL_SORT_NONE, v.data(), v.size(), 4, counted_u32, nullptr), 0);
    EXPECT_EQ(v, (std::vector<uint32_t>{3, 1, 2}));
    // The no-op sort returns the array's base pointer.
    EXPECT_EQ(pl_nosort_r(v.data(), v.size(), 4, counted_u32, nullptr), v.data());

    std::vector<uint32_t> big(5000);
    std::mt19937 rng(9);
    for (auto &x : big) x = rng() % 100;
    auto expect = big;
    std::sort(expect.begin(), expect.end());
    // The plain form takes a two-argument comparator with no context.
    pl_qsort(big.data(), big.size(), 4, cmp_u32_plain);
    EXPECT_EQ(big, expect);
}

TEST(SelectorDeathTest, UnknownAlgorithmEndsTheProcess) {
    uint32_t v[2] = {2, 1};
    // An unknown type ends the process with exit code 1 and names the value, before any
    // comparison.
    EXPECT_EXIT(pl_qsort_r(9, v, 2, 4, counted_u32, nullptr), ::testing::ExitedWithCode(1),
                "type=9 invalid type");
    EXPECT_EXIT(pl_qsort_r(-1, v, 2, 4, counted_u32, nullptr), ::testing::ExitedWithCode(1),
                "type=-1 invalid type");
}

TEST(CmpCtxCall, PassesTheBoundContext) {
    Counted c;
    // Binds the context and the comparator into one record that pl_cmp_ctx_call forwards to.
    pl_cmp_ctx rec{&c, counted_u32};
    uint32_t a = 1, b = 2;
    EXPECT_EQ(pl_cmp_ctx_call(&rec, &a, &b), -1);
    EXPECT_EQ(pl_cmp_ctx_call(&rec, &b, &a), 1);
    EXPECT_EQ(c.calls, 2);
}

// ---- check, unique, search -----------------------------------------------------------------

TEST(SortCheck, ClassifiesNeighbourPairs) {
    struct Case {
        std::vector<uint32_t> v;
        int want;
    };
    // Fewer than two elements, or only equal ones, count as all equal; a fall and a rise in one
    // array, as in {2, 1, 3}, mean unsorted.
    const Case cases[] = {
        {{1, 1, 2}, PL_SORT_ASCENDING}, {{3, 2, 2}, PL_SORT_DESCENDING},
        {{1, 3, 2}, PL_SORT_UNSORTED},  {{2, 1, 3}, PL_SORT_UNSORTED},
        {{5}, PL_SORT_ALL_EQUAL},       {{}, PL_SORT_ALL_EQUAL},
        {{4, 4, 4}, PL_SORT_ALL_EQUAL}, {{1, 2, 3, 4, 4, 9}, PL_SORT_ASCENDING},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pl_sort_check(c.v.data(), c.v.size(), 4, cmp_u32_plain), c.want)
            << ::testing::PrintToString(c.v);
    }
}

TEST(Unique, KeepsTheFirstOfEachAdjacentGroupAndLosesNothing) {
    struct Case {
        std::vector<uint32_t> in;
        std::vector<uint32_t> kept;
    };
    const Case cases[] = {
        {{1, 1, 2, 2, 2, 3}, {1, 2, 3}},
        {{7}, {7}},
        {{}, {}},
        {{1, 2, 1}, {1, 2, 1}},  // only neighbours count
        {{4, 4, 4, 4}, {4}},
        {{1, 2, 3}, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        auto v = c.in;
        // Returns the kept count; the kept elements are compacted to the front in their original
        // order.
        const size_t n = pl_unique(v.data(), v.size(), 4, cmp_u32_plain);
        ASSERT_EQ(n, c.kept.size()) << ::testing::PrintToString(c.in);
        EXPECT_TRUE(std::equal(c.kept.begin(), c.kept.end(), v.begin()));
        // The elements past the kept ones are the removed duplicates, so the whole array is still
        // a permutation of the input.
        auto all = v, orig = c.in;
        std::sort(all.begin(), all.end());
        std::sort(orig.begin(), orig.end());
        EXPECT_EQ(all, orig);
    }
}

struct Rec3 {
    char b[3];
};
int cmp_rec3(const void *a, const void *b) {
    return memcmp(a, b, 3);
}

TEST(Unique, WorksOnOddSizedElements) {
    std::vector<Rec3> v = {{{'a', 'b', 'c'}}, {{'a', 'b', 'c'}}, {{'x', 'y', 'z'}}};
    // Width 3 elements: the second duplicate is removed and "xyz" moves forward into slot 1.
    EXPECT_EQ(pl_unique(v.data(), v.size(), 3, cmp_rec3), 2u);
    EXPECT_EQ(memcmp(v[1].b, "xyz", 3), 0);
}

TEST(IsUnique, ComparesEveryPairWithoutReorderingTheInput) {
    std::vector<uint32_t> v = {3, 1, 2, 9};
    // Equal elements need not be neighbours, and the input must come back unchanged.
    EXPECT_EQ(pl_is_unique(v.data(), v.size(), 4, cmp_u32_plain), 1);
    std::vector<uint32_t> w = {3, 1, 2, 3};  // equal elements far apart
    EXPECT_EQ(pl_is_unique(w.data(), w.size(), 4, cmp_u32_plain), 0);
    EXPECT_EQ(w, (std::vector<uint32_t>{3, 1, 2, 3}));
    // One or zero elements are unique.
    EXPECT_EQ(pl_is_unique(w.data(), 1, 4, cmp_u32_plain), 1);
    EXPECT_EQ(pl_is_unique(w.data(), 0, 4, cmp_u32_plain), 1);
}

TEST_F(TimsortMemory, IsUniqueWithoutMemoryReportsMinusOne) {
    std::vector<uint32_t> v = {3, 1, 2};
    allow(0);
    // With no allocation allowed it reports -1 instead of an answer, so it needs memory even for
    // three elements.
    const int r = pl_is_unique(v.data(), v.size(), 4, cmp_u32_plain);
    restore();
    EXPECT_EQ(r, -1);
}

TEST(Search, BinarySearchFindsEveryElementAndMissesEveryGap) {
    std::vector<uint32_t> v;
    // v[k] = 2k + 1, so the prefix of n elements holds the odd numbers below 2n + 1.
    for (uint32_t i = 0; i < 200; ++i) v.push_back(i * 2 + 1);  // odd numbers
    for (size_t n = 0; n <= v.size(); ++n) {
        for (uint32_t key = 0; key <= 2 * n + 1; ++key) {
            const int64_t got = pl_bsearch(&key, v.data(), n, 4, cmp_u32_plain);
            // An odd key below 2n + 1 sits at index key/2, e.g. key 7 in v[3]; even keys, and 2n +
            // 1 itself, must miss. With n = 0 every key misses.
            if (key % 2 == 1 && key < 2 * n + 1) {
                ASSERT_EQ(got, key / 2) << "n=" << n << " key=" << key;
            } else {
                ASSERT_EQ(got, -1) << "n=" << n << " key=" << key;
            }
        }
    }
}

TEST(Search, RepeatedKeysGiveOneOfThemOrTheFirstOrTheirCount) {
    const std::vector<uint32_t> v = {1, 4, 4, 4, 4, 7, 9};
    const uint32_t four = 4, eight = 8;
    // With repeated keys the binary search may land on any of indices 1 to 4.
    const int64_t i = pl_bsearch(&four, v.data(), v.size(), 4, cmp_u32_plain);
    ASSERT_GE(i, 1);
    ASSERT_LE(i, 4);
    // The linear search returns the first match and the count gives all matches; a missing key
    // gives -1 and 0.
    EXPECT_EQ(pl_lsearch(&four, v.data(), v.size(), 4, cmp_u32_plain), 1);
    EXPECT_EQ(pl_count(&four, v.data(), v.size(), 4, cmp_u32_plain), 4u);
    EXPECT_EQ(pl_lsearch(&eight, v.data(), v.size(), 4, cmp_u32_plain), -1);
    EXPECT_EQ(pl_count(&eight, v.data(), v.size(), 4, cmp_u32_plain), 0u);

    Counted c;
    // The _r forms pass the context through to the comparator, as the counted calls show.
    EXPECT_EQ(pl_bsearch_r(&eight, v.data(), v.size(), 4, counted_u32, &c), -1);
    EXPECT_GT(c.calls, 0);
    EXPECT_EQ(pl_lsearch_r(&four, v.data(), v.size(), 4, counted_u32, &c), 1);
    EXPECT_EQ(pl_count_r(&four, v.data(), v.size(), 4, counted_u32, &c), 4u);
}

TEST(Search, LinearSearchNeedsNoOrder) {
    // Unsorted input: the linear search still finds the first 3 at index 1, and the count finds
    // both.
    const std::vector<uint32_t> v = {9, 3, 7, 3};
    const uint32_t three = 3;
    EXPECT_EQ(pl_lsearch(&three, v.data(), v.size(), 4, cmp_u32_plain), 1);
    EXPECT_EQ(pl_count(&three, v.data(), v.size(), 4, cmp_u32_plain), 2u);
}

}  // namespace
