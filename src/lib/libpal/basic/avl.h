// The AVL tree behind pl_map: keys in order under a compare function, balance factors kept
// in -1..1 by rotations on insert and delete.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map.h"

struct mem_mgr;

struct avl_node {
    void *key;
    void *value;
    avl_node *left;
    avl_node *right;
    int32_t balance;  // height of the right subtree minus height of the left
};

struct avl_tree {
    uint32_t flags;
    pl_map_cmp_fn cmp_fn;
    pl_map_free_fn free_fn;
    void *user;
    mem_mgr *hslab;  // the nodes, one fixed-size item each
    mem_mgr *hpool;  // key copies (PL_MAP_KEY_COPY) and value copies (PL_MAP_VAL_COPY)
    avl_node *root;
    int64_t count;
};

// A new tree, or null (logged): out of memory, or a node or text source kind other than
// MEM_MGR_LBUF in the creation record.
avl_tree *avl_new(const pl_map_param *param);
// Frees every value by the flags (in ascending key order), then the node slab and the text
// pool with every node and copy in them, and the tree. Null accepted.
void avl_exit(avl_tree *tree);
// Inserts: 0 for a new key; -1 when the key existed (its value replaced) or on failure
// (nothing stored).
int avl_insert(avl_tree *tree, const void *key, void *value);
// Removes the key: 0, or -1 when absent.
int avl_delete(avl_tree *tree, const void *key);
// The node of key, or null.
avl_node *avl_find(const avl_tree *tree, const void *key);
// The value of key, or def when absent.
void *avl_get(const avl_tree *tree, const void *key, void *def);
int64_t avl_count(const avl_tree *tree);
// 1 when every balance equals the height difference of its subtrees and lies in -1..1, the
// keys rise strictly in order, and the node count matches; else 0.
int avl_check(const avl_tree *tree);

// In-order walk: begin positions on the first node (dir 0 ascending, 1 descending) and next
// moves on; both give the node, or null at the end. stack holds 100 entries, more than the
// height of any tree that fits in memory.
avl_node *avl_walk_begin(avl_tree *tree, avl_node **stack, int32_t *top, int32_t dir);
avl_node *avl_walk_next(avl_node **stack, int32_t *top, int32_t dir);
