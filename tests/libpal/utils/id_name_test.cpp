// Id and name tables.
#include "libpal/utils/id_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

// Casts a returned value to text so EXPECT_STREQ compares contents, not addresses.
const char *as_text(const void *p) {
    return static_cast<const char *>(p);
}

TEST(PlIdName, IndexedTableAndMisses) {
    const pl_id_name t[] = {{0, "zero"}, {1, "one"}, {2, "two"}};
    // A hit returns the row's own pointer, compared by address.
    EXPECT_EQ(pl_id_2_name(1, t, 3), t[1].ptr);
    EXPECT_EQ(pl_id_2_name_bsearch(2, t, 3), t[2].ptr);
    // A miss returns text naming the id in decimal, signs included.
    EXPECT_STREQ(as_text(pl_id_2_name(5, t, 3)), "unkown(5)");
    EXPECT_STREQ(as_text(pl_id_2_name(-1, t, 3)), "unkown(-1)");
    EXPECT_STREQ(as_text(pl_id_2_name_bsearch(-1, t, 3)), "unkown(-1)");
    EXPECT_STREQ(as_text(pl_id_2_name(INT32_MIN, t, 3)), "unkown(-2147483648)");
    // the count bounds the table: row 2 is outside a count of 2
    EXPECT_STREQ(as_text(pl_id_2_name(2, t, 2)), "unkown(2)");
    // A count of 0 and a null table both miss; with the null table no row is read.
    EXPECT_STREQ(as_text(pl_id_2_name(0, t, 0)), "unkown(0)");
    EXPECT_STREQ(as_text(pl_id_2_name(0, nullptr, 3)), "unkown(0)");
    // pl_id_find gives -1 on a miss where pl_id_2_name gives the text.
    EXPECT_EQ(pl_id_find(5, t, 3), -1);
    EXPECT_EQ(pl_id_find_bsearch(5, t, 3), -1);
}

TEST(PlIdName, DirectTryChecksTheRowsId) {
    // row[1] carries id 0: the lookup must not take it for id 1
    const pl_id_name t[] = {{2, "two"}, {0, "zero"}, {1, "one"}};
    // Id 1 sits at row 2, found although the row at index 1 holds id 0.
    EXPECT_STREQ(as_text(pl_id_2_name(1, t, 3)), "one");
    EXPECT_STREQ(as_text(pl_id_2_name(0, t, 3)), "zero");
    EXPECT_EQ(pl_id_find(2, t, 3), 0);
}

TEST(PlIdName, LinearThenSortedBinarySearch) {
    pl_id_name t[] = {{3, "three"}, {1, "one"}, {2, "two"}};
    EXPECT_EQ(pl_id_find(2, t, 3), 2);
    EXPECT_STREQ(as_text(pl_id_2_name(2, t, 3)), "two");
    // Sorts in place by ascending id, each value moving with its row.
    pl_id_name_sort(t, 3);
    EXPECT_EQ(t[0].id, 1);
    EXPECT_EQ(t[1].id, 2);
    EXPECT_EQ(t[2].id, 3);
    EXPECT_STREQ(as_text(t[2].ptr), "three");  // values move with their ids
    for (int32_t id : {1, 2, 3}) {
        const int i = pl_id_find_bsearch(id, t, 3);
        ASSERT_GE(i, 0) << id;
        EXPECT_EQ(t[i].id, id);
    }
    EXPECT_STREQ(as_text(pl_id_2_name_bsearch(2, t, 3)), "two");
    EXPECT_STREQ(as_text(pl_id_2_name_bsearch(4, t, 3)), "unkown(4)");
}

TEST(PlIdName, BinarySearchOverASparseTable) {
    std::vector<pl_id_name> t;
    // Ids run down from 997 by 7 to -998, 286 rows, so the sort has to reverse the table.
    for (int32_t id = 997; id >= -1000; id -= 7) t.push_back({id, nullptr});
    const int n = static_cast<int>(t.size());
    pl_id_name_sort(t.data(), n);
    // Probes every present id, the six missing ids between neighbours and ids beyond both ends;
    // ids are unique, so both searches must give the same index or -1.
    for (int32_t id = -1010; id <= 1010; ++id) {
        EXPECT_EQ(pl_id_find_bsearch(id, t.data(), n), pl_id_find(id, t.data(), n)) << id;
    }
}

// Extreme ids (a subtracting comparator would overflow) and repeated ids: the sorted table
// rises, keeps every row with its value, and the binary search finds a row of each id.
TEST(PlIdName, SortAndSearchExtremeAndRepeatedIds) {
    std::vector<pl_id_name> t;
    std::vector<int32_t> ids;
    static const char *const names[] = {"a", "b", "c", "d", "e", "f", "g"};
    // INT32_MIN and 7 appear twice per round, 280 rows over 40 rounds.
    const int32_t base[] = {INT32_MAX, INT32_MIN, 0, -1, 7, 7, INT32_MIN};
    for (int rep = 0; rep < 40; ++rep) {
        for (size_t i = 0; i < std::size(base); ++i) {
            // Spreads 7 into 7, 8 and 9 by rep % 3; round 5 gives 9.
            const int32_t id = base[i] == 7 ? base[i] + rep % 3 : base[i];
            t.push_back({id, names[i]});
            ids.push_back(id);
        }
    }
    const std::vector<pl_id_name> before = t;
    const int n = static_cast<int>(t.size());
    pl_id_name_sort(t.data(), n);
    std::sort(ids.begin(), ids.end());
    // Equal ids may come out in any order, so rows are compared as multisets of (id, value): none
    // lost, none doubled, each value still with its id.
    std::multiset<std::pair<int32_t, const void *>> rows_before, rows_after;
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].id, ids[i]) << i;
        rows_before.insert({before[i].id, before[i].ptr});
        rows_after.insert({t[i].id, t[i].ptr});
    }
    EXPECT_EQ(rows_before, rows_after);
    // With repeated ids any matching row will do, so the found row's id is checked, not its index.
    for (int32_t id : {INT32_MIN, -1, 0, 7, 8, 9, INT32_MAX}) {
        const int i = pl_id_find_bsearch(id, t.data(), n);
        ASSERT_GE(i, 0) << id;
        EXPECT_EQ(t[static_cast<size_t>(i)].id, id);
    }
    // Neighbours of present ids, including INT32_MIN + 1 and INT32_MAX - 1, must miss.
    for (int32_t id : {INT32_MIN + 1, -2, 1, 6, 10, INT32_MAX - 1}) {
        EXPECT_EQ(pl_id_find_bsearch(id, t.data(), n), -1) << id;
    }
}

void fn_a() {}
void fn_b() {}

TEST(PlIdName, FunctionTableTellsMissFromHit) {
    pl_id_name t[] = {{0, nullptr}, {1, nullptr}, {7, nullptr}};
    EXPECT_EQ(pl_id_set_ptr(1, t, 3, reinterpret_cast<const void *>(&fn_a)), 0);
    EXPECT_EQ(pl_id_set_ptr(7, t, 3, reinterpret_cast<const void *>(&fn_b)), 0);
    EXPECT_EQ(pl_id_2_name(1, t, 3), reinterpret_cast<const void *>(&fn_a));
    EXPECT_EQ(pl_id_2_name(7, t, 3), reinterpret_cast<const void *>(&fn_b));
    // an empty slot is a hit with a null value, not the miss text
    EXPECT_EQ(pl_id_find(0, t, 3), 0);
    EXPECT_EQ(pl_id_2_name(0, t, 3), nullptr);
    // pl_id_find separates the two: 0 for the null-valued id 0, -1 for the absent id 3.
    EXPECT_EQ(pl_id_find(3, t, 3), -1);
}

TEST(PlIdName, SetPtrOfAnUnknownIdChangesNothing) {
    const char *before = "x";
    pl_id_name t[] = {{0, before}, {4, before}};
    // Absent ids return -1 and leave both rows as they were.
    EXPECT_EQ(pl_id_set_ptr(2, t, 2, "y"), -1);
    EXPECT_EQ(pl_id_set_ptr(-1, t, 2, "y"), -1);
    EXPECT_EQ(t[0].ptr, before);
    EXPECT_EQ(t[1].ptr, before);
    EXPECT_EQ(pl_id_set_ptr(4, t, 2, "y"), 0);
    EXPECT_STREQ(as_text(t[1].ptr), "y");
    EXPECT_EQ(t[0].ptr, before);
}

TEST(PlIdName, NameToId) {
    // Row 0 has a null name and is passed over by every lookup below.
    const pl_id_name t[] = {{5, nullptr}, {9, "dbg"}, {3, "err"}, {4, "dbg"}, {8, "Err"}};
    EXPECT_EQ(pl_name_2_id("dbg", t, 5), 9);  // the first of two rows
    EXPECT_EQ(pl_name_2_id("err", t, 5), 3);
    EXPECT_EQ(pl_name_2_id("Err", t, 5), 8);  // byte-exact
    // Names compare whole: a prefix or a longer text misses.
    EXPECT_EQ(pl_name_2_id("er", t, 5), -1);
    EXPECT_EQ(pl_name_2_id("errx", t, 5), -1);
    EXPECT_EQ(pl_name_2_id("", t, 5), -1);
    // A null name misses with -1, as the empty name does.
    EXPECT_EQ(pl_name_2_id(nullptr, t, 5), -1);
    EXPECT_EQ(pl_name_2_id("Err", t, 4), -1);  // beyond the count
}

TEST(PlIdName, MissTextBelongsToTheThread) {
    const pl_id_name t[] = {{0, "zero"}};
    // Points into this thread's miss buffer.
    const char *mine = as_text(pl_id_2_name(5, t, 1));
    std::string theirs;
    const void *their_ptr = nullptr;
    std::thread th([&] {
        their_ptr = pl_id_2_name(7, t, 1);
        theirs = as_text(their_ptr);
    });
    th.join();
    EXPECT_STREQ(mine, "unkown(5)");
    EXPECT_EQ(theirs, "unkown(7)");
    // The other thread's text sits at a different address.
    EXPECT_NE(their_ptr, static_cast<const void *>(mine));
    // a later miss on the same thread reuses the buffer
    EXPECT_EQ(pl_id_2_name(6, t, 1), static_cast<const void *>(mine));
    EXPECT_STREQ(mine, "unkown(6)");
}

}  // namespace
