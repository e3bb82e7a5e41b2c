// The circular doubly linked list.
#include "libpal/basic/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"

namespace {

// The node is not the first member, so LIST_ENTRY must subtract its offset to get from a node back
// to its Item.
struct Item {
    int value;
    list_node node;
};

// Walks forward from head->next until it is back at the head, then backward through prev. Matching
// results catch prev links out of step with next, and list_check with no location must return the
// head.
std::vector<int> values(list_node *head) {
    std::vector<int> out;
    for (list_node *n = head->next; n != head; n = n->next)
        out.push_back(LIST_ENTRY(n, Item, node)->value);
    // The reverse walk must see the same nodes backwards.
    std::vector<int> back;
    for (list_node *n = head->prev; n != head; n = n->prev)
        back.insert(back.begin(), LIST_ENTRY(n, Item, node)->value);
    EXPECT_EQ(out, back);
    EXPECT_EQ(list_check(head, nullptr), head);
    return out;
}

// Each test starts with an empty head and five unlinked items valued 0 to 4.
class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        list_head_init(&head);
        for (int i = 0; i < 5; ++i) items[i].value = i;
    }
    list_node head;
    Item items[5];
};

// An empty list is a head linked to itself; popping it gives null, and list_check accepts it even
// with a location given.
TEST_F(ListTest, EmptyHeadPointsToItself) {
    EXPECT_EQ(list_empty(&head), 1);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(list_pop(&head, offsetof(Item, node)), nullptr);
    EXPECT_EQ(list_check(&head, LIST_LOC), &head);
}

// Traced: tail 1 gives [1], front 0 gives [0,1], tail 3 gives [0,1,3], 2 after 1 gives [0,1,2,3],
// and 4 before the head gives [0,1,2,3,4].
TEST_F(ListTest, AddFrontTailAfterBefore) {
    list_add_tail(&head, &items[1].node);
    list_add(&head, &items[0].node);
    list_add_tail(&head, &items[3].node);
    list_add_after(&head, &items[1].node, &items[2].node);
    list_add_before(&head, &head, &items[4].node);  // before the head is the tail
    EXPECT_EQ(values(&head), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list_empty(&head), 0);
}

// list_del leaves the removed node's links stale, while list_del_init links the node to itself
// like an empty head. list_del_from also takes the head. Removing 1, 3 and 0 leaves [2,4].
TEST_F(ListTest, DeleteVariants) {
    for (auto &it : items) list_add_tail(&head, &it.node);
    list_del(&items[1].node, LIST_LOC);
    // The unlinked node keeps its old links.
    EXPECT_EQ(items[1].node.next, &items[2].node);
    EXPECT_EQ(items[1].node.prev, &items[0].node);
    list_del_init(&items[3].node, nullptr);
    EXPECT_EQ(items[3].node.next, &items[3].node);
    EXPECT_EQ(items[3].node.prev, &items[3].node);
    list_del_from(&head, &items[0].node);
    EXPECT_EQ(values(&head), (std::vector<int>{2, 4}));
}

// list_pop removes the first node and returns its container, found from the offset; nodes added at
// the tail come back in insertion order.
TEST_F(ListTest, PopReturnsContainersInOrder) {
    for (auto &it : items) list_add_tail(&head, &it.node);
    for (int i = 0; i < 5; ++i) {
        auto *it = static_cast<Item *>(list_pop(&head, offsetof(Item, node)));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->value, i);
    }
    EXPECT_EQ(list_pop(&head, offsetof(Item, node)), nullptr);
    EXPECT_EQ(list_empty(&head), 1);
}

// Appending moves all of other's nodes to the end of head and leaves other empty; prepending moves
// them to the front in their own order. So [0,1,2] with 3 and 4 prepended becomes [3,4,0,1,2].
TEST_F(ListTest, AppendAndPrependLists) {
    list_node other;
    list_head_init(&other);
    list_add_tail(&head, &items[0].node);
    list_add_tail(&head, &items[1].node);
    list_add_tail(&other, &items[2].node);
    list_append_list(&head, &other);
    EXPECT_EQ(values(&head), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(list_empty(&other), 1);

    list_add_tail(&other, &items[3].node);
    list_add_tail(&other, &items[4].node);
    list_prepend_list(&head, &other);
    EXPECT_EQ(values(&head), (std::vector<int>{3, 4, 0, 1, 2}));
    EXPECT_EQ(list_empty(&other), 1);

    // Moving an empty list changes nothing.
    list_append_list(&head, &other);
    list_prepend_list(&head, &other);
    EXPECT_EQ(values(&head), (std::vector<int>{3, 4, 0, 1, 2}));
    // Into an empty list.
    list_append_list(&other, &head);
    EXPECT_EQ(values(&other), (std::vector<int>{3, 4, 0, 1, 2}));
    EXPECT_EQ(list_empty(&head), 1);
}

// Without a location, list_check reports a broken link by returning null, and writes no log line.
TEST_F(ListTest, CheckFindsBrokenPrevLink) {
    for (auto &it : items) list_add_tail(&head, &it.node);
    items[3].node.prev = &items[0].node;  // corrupt: 3's predecessor is 2
    {
        jt_test::LogCapture cap;
        EXPECT_EQ(list_check(&head, nullptr), nullptr);
        EXPECT_TRUE(cap.lines().empty());
    }
    // A cycle that skips the head is found too, without walking for ever.
    items[3].node.prev = &items[2].node;
    // With 4's next pointing back at 1, a forward walk cycles through 1 to 4 and never reaches the
    // head; list_check must still stop and give null.
    items[4].node.next = &items[1].node;
    EXPECT_EQ(list_check(&head, nullptr), nullptr);
    items[4].node.next = &head;
    EXPECT_EQ(list_check(&head, nullptr), &head);
}

// With a location, a broken link is fatal. The message names the location, then a node address, a
// number in parentheses and the list.
TEST_F(ListTest, CheckWithLocationIsFatal) {
    for (auto &it : items) list_add_tail(&head, &it.node);
    items[2].node.prev = &head;
    EXPECT_DEATH(list_check(&head, "src/lib/libpal/basic/list:83"),
                 "src/lib/libpal/basic/list:83: prev corrupt in node 0x[0-9a-f]+ \\(3\\) of 0x");
}

// Deleting from an empty list is fatal, with a message naming list_empty.
TEST_F(ListTest, DeleteFromEmptyListIsFatal) {
    EXPECT_DEATH(list_del_from(&head, &items[0].node), "list_empty");
}

}  // namespace
