// The AVL tree: recursive insert and delete with balance factors, in-order walks and a
// self-check.
#include "libpal/basic/avl.h"

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_mgr.h"
#include "libpal/os/os_assert.h"

namespace {

// Depth limit of a walk stack: push_spine checks it before each push, and avl_check declares a
// stack of this size.
constexpr int32_t k_stack_max = 100;

// The default order for text keys when no comparator is given; other keys fall back to cmp_ptr.
int text_cmp(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The default free_fn; the user argument is ignored.
void default_free(void * /*user*/, void *value) {
    os_free(value);
}

// Copied keys count as text keys, because they are copied as strings.
bool text_keys(const avl_tree *t) {
    return (t->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)) != 0;
}
bool copy_keys(const avl_tree *t) {
    return (t->flags & PL_MAP_KEY_COPY) != 0;
}
bool copy_vals(const avl_tree *t) {
    return (t->flags & PL_MAP_VAL_COPY) != 0;
}

// Releases a value the tree owns, by exactly one rule.
void release_value(avl_tree *t, void *value) {
    // The first matching rule wins: pool copies go back to the pool, then the caller's free_fn,
    // then os_free; with none of these flags the value stays alive.
    if (value == nullptr) return;
    if (copy_vals(t)) {
        mem_pool_mgr_free(t->hpool, value);
    } else if ((t->flags & PL_MAP_VAL_FREE_FN) != 0) {
        t->free_fn(t->user, value);
    } else if ((t->flags & PL_MAP_VAL_FREE) != 0) {
        os_free(value);
    }
}

void release_key(avl_tree *t, void *key) {
    // Keys the caller passed in are never freed; only pool copies are.
    if (copy_keys(t)) mem_pool_mgr_free(t->hpool, key);
}

// Keys and values alike are copied as NUL-terminated strings from the tree's pool.
char *pool_copy(avl_tree *t, const void *text) {
    return mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(text));
}

// Maps any comparator result to -1, 0 or +1, so it can pick a side and be compared with balances.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// The child link on side d (+1 right, -1 left).
avl_node *&side(avl_node *n, int d) {
    // Returns a reference, so callers can relink the child in place.
    return d > 0 ? n->right : n->left;
}

// The subtree at link got heavier on side d (d grew, or -d shrank). Restores the balance
// and returns the new balance of the subtree's root.
int rebalance(avl_node **link, int d) {
    // balance is the right height minus the left. Unless the node already leans to d, adding d is
    // enough: 0 becomes d and -d becomes 0. Inserts read a non-zero result as grew, deletes read a
    // zero result as shrank.
    avl_node *n = *link;
    if (n->balance != d) {
        n->balance += d;
        return n->balance;
    }
    avl_node *c = side(n, d);
    // A single rotation when the child leans to d or is level. Example: d = +1 with the child at
    // +1 leaves both at 0 and the subtree loses the extra height; a level child, possible after a
    // delete, leaves c at -1 and n at +1.
    if (c->balance != -d) {
        const int cb = c->balance;
        side(n, d) = side(c, -d);
        side(c, -d) = n;
        c->balance = cb - d;
        n->balance = d - cb;
        *link = c;
        return c->balance;
    }
    // A double rotation through the child's inner grandchild g, which becomes the root. With d =
    // +1, g at +1 gives n -1 and c 0, g at -1 gives n 0 and c +1, and a level g gives both 0.
    avl_node *g = side(c, -d);
    side(n, d) = side(g, -d);
    side(c, -d) = side(g, d);
    side(g, -d) = n;
    side(g, d) = c;
    n->balance = g->balance == d ? -d : 0;
    c->balance = g->balance == -d ? d : 0;
    g->balance = 0;
    *link = g;
    return 0;
}

// Copies of key and value as the flags want them; false when out of memory (nothing kept).
bool make_copies(avl_tree *t, const void *key, void *value, void **k, void **v, bool need_key) {
    *k = const_cast<void *>(key);
    *v = value;
    // Without the copy flags the caller's pointers are used as they are; if the value copy fails,
    // the key copy made just before goes back to the pool.
    if (need_key && copy_keys(t)) {
        *k = pool_copy(t, key);
        if (*k == nullptr) return false;
    }
    if (copy_vals(t) && value != nullptr) {
        *v = pool_copy(t, value);
        if (*v == nullptr) {
            if (need_key) release_key(t, *k);
            return false;
        }
    }
    return true;
}

// Result of an insert step.
enum class ins_res { added, replaced, failed };

ins_res insert_at(avl_tree *t, avl_node **link, const void *key, void *value, bool *grew) {
    avl_node *n = *link;
    if (n == nullptr) {
        void *k;
        void *v;
        if (!make_copies(t, key, value, &k, &v, true)) return ins_res::failed;
        // Slab memory comes zeroed, so the new leaf starts with null links and balance 0. If the
        // node cannot be had, the copies are returned before the failure is reported.
        n = static_cast<avl_node *>(mem_slab_mgr_malloc0(t->hslab));
        if (n == nullptr) {
            release_key(t, k);
            if (copy_vals(t)) mem_pool_mgr_free(t->hpool, v);
        }
        PL_CHK_ASSERT_TXT(n != nullptr, "node != NULL", ins_res::failed);
        n->key = k;
        n->value = v;
        *link = n;
        ++t->count;
        *grew = true;
        return ins_res::added;
    }
    const int c = sign(t->cmp_fn(key, n->key));
    // Equal key: the stored key is swapped only when keys are copied; otherwise the node keeps its
    // first key pointer.
    if (c == 0) {
        void *k;
        void *v;
        if (!make_copies(t, key, value, &k, &v, true)) return ins_res::failed;
        if (copy_keys(t)) {
            release_key(t, n->key);
            n->key = k;
        }
        // The old value is released unless the caller passed the same pointer back, which would
        // free the new value.
        if (n->value != v) release_value(t, n->value);
        n->value = v;
        *grew = false;
        return ins_res::replaced;
    }
    const ins_res r = insert_at(t, &side(n, c), key, value, grew);
    // The subtree grew only if its root ended unbalanced; a balance of 0 means the insert filled
    // the short side or a rotation absorbed it.
    if (*grew) *grew = rebalance(link, c) != 0;
    return r;
}

// Detaches the extreme node on side d (-1 smallest, +1 largest) of the subtree at link.
avl_node *detach_extreme(avl_node **link, int d, bool *shrank) {
    avl_node *n = *link;
    // The extreme node has no child on side d, so its other child takes its place and the subtree
    // gets one shorter.
    if (side(n, d) == nullptr) {
        *link = side(n, -d);
        *shrank = true;
        return n;
    }
    avl_node *x = detach_extreme(&side(n, d), d, shrank);
    // Removing on side d leaves the subtree heavier on -d; its height has dropped only when the
    // new balance is 0.
    if (*shrank) *shrank = rebalance(link, -d) == 0;
    return x;
}

bool delete_at(avl_tree *t, avl_node **link, const void *key, bool *shrank) {
    avl_node *n = *link;
    if (n == nullptr) return false;
    const int c = sign(t->cmp_fn(key, n->key));
    if (c != 0) {
        if (!delete_at(t, &side(n, c), key, shrank)) return false;
        if (*shrank) *shrank = rebalance(link, -c) == 0;
        return true;
    }
    // Key and value are released before the node is unlinked; the node itself goes back to the
    // slab at the end.
    release_key(t, n->key);
    release_value(t, n->value);
    --t->count;
    if (n->left == nullptr || n->right == nullptr) {
        *link = n->left != nullptr ? n->left : n->right;
        *shrank = true;
    } else {
        // The neighbour in key order from the heavier side takes the node's place.
        const int d = n->balance > 0 ? 1 : -1;
        // The detach may relink side(n, d), so the node's children are copied to x only after it.
        avl_node *x = detach_extreme(&side(n, d), -d, shrank);
        x->left = n->left;
        x->right = n->right;
        // x takes over the removed node's balance, and then the height lost on side d is
        // rebalanced.
        x->balance = n->balance;
        *link = x;
        if (*shrank) *shrank = rebalance(link, -d) == 0;
    }
    mem_slab_mgr_free(t->hslab, n);
    return true;
}

// Values owned by the tree in ascending key order. Copies need no walk: they go with the
// pool, and the nodes with the slab.
void free_values(avl_tree *t, avl_node *n) {
    // Walks down the right links in a loop and recurses only into left subtrees.
    for (; n != nullptr; n = n->right) {
        free_values(t, n->left);
        // Pool-copied values are skipped, because the pool's exit frees them.
        if (!copy_vals(t)) release_value(t, n->value);
    }
}

// Height of the subtree, or -1 when a balance is wrong.
int64_t check_subtree(const avl_node *n, int64_t *nodes) {
    if (n == nullptr) return 0;
    ++*nodes;
    const int64_t l = check_subtree(n->left, nodes);
    const int64_t r = check_subtree(n->right, nodes);
    if (l < 0 || r < 0) return -1;
    // The stored balance must equal the height difference and lie between -1 and 1.
    if (n->balance != r - l || n->balance < -1 || n->balance > 1) return -1;
    return 1 + (l > r ? l : r);
}

void push_spine(avl_node *n, avl_node **stack, int32_t *top, int32_t dir) {
    // dir 0 walks ascending by pushing left links; any other dir walks descending.
    const int d = dir == 0 ? -1 : 1;
    for (; n != nullptr; n = side(n, d)) {
        PL_ASSERT_TXT(*top < k_stack_max, "top < 100");
        stack[(*top)++] = n;
    }
}

}  // namespace

avl_tree *avl_new(const pl_map_param *param) {
    // The zeroed record leaves hslab and hpool null unless their kind is accepted below.
    auto *t = static_cast<avl_tree *>(os_malloc0(sizeof(avl_tree)));
    PL_CHK_ASSERT_TXT(t != nullptr, "avl != NULL", nullptr);
    t->flags = param->flags;
    // With no comparator, text keys use strcmp and other keys cmp_ptr; with no free_fn, values go
    // to os_free.
    t->cmp_fn = param->cmp_fn != nullptr ? param->cmp_fn : (text_keys(t) ? text_cmp : cmp_ptr);
    t->free_fn = param->free_fn != nullptr ? param->free_fn : default_free;
    t->user = param->user;
    // The managers stop the process on a kind they do not know; a map with such a kind is
    // refused here instead, as pl_map_new refuses an unknown map kind.
    if (param->slab_kind == MEM_MGR_LBUF) {
        t->hslab = mem_slab_mgr_init(param->slab_kind, param->mem_ctx, sizeof(avl_node));
    }
    if (param->pool_kind == MEM_MGR_LBUF) {
        t->hpool = mem_pool_mgr_init(param->pool_kind, param->mem_ctx);
    }
    if (t->hslab == nullptr || t->hpool == nullptr) {
        // Read before avl_exit frees the record, so the assertions can tell which manager is
        // missing.
        const bool slab_ok = t->hslab != nullptr;
        avl_exit(t);
        PL_CHK_ASSERT_TXT(slab_ok, "avl->hslab != NULL", nullptr);
        PL_CHK_ASSERT_TXT(false, "avl->hpool != NULL", nullptr);
    }
    return t;
}

void avl_exit(avl_tree *tree) {
    if (tree == nullptr) return;
    // Values are released while the slab still holds the nodes; the manager exits then free the
    // nodes and copies in bulk.
    free_values(tree, tree->root);
    tree->root = nullptr;
    mem_slab_mgr_exit(tree->hslab);
    mem_pool_mgr_exit(tree->hpool);
    os_free(tree);
}

int avl_insert(avl_tree *tree, const void *key, void *value) {
    // A null text key is refused because the comparator and the copier would read it.
    if (tree == nullptr || (key == nullptr && text_keys(tree))) return -1;
    bool grew = false;
    // Only a new key gives 0; a replaced value and a failure both give -1.
    return insert_at(tree, &tree->root, key, value, &grew) == ins_res::added ? 0 : -1;
}

int avl_delete(avl_tree *tree, const void *key) {
    if (tree == nullptr || (key == nullptr && text_keys(tree))) return -1;
    bool shrank = false;
    return delete_at(tree, &tree->root, key, &shrank) ? 0 : -1;
}

avl_node *avl_find(const avl_tree *tree, const void *key) {
    if (tree == nullptr || (key == nullptr && text_keys(tree))) return nullptr;
    avl_node *n = tree->root;
    while (n != nullptr) {
        const int c = sign(tree->cmp_fn(key, n->key));
        if (c == 0) return n;
        n = side(n, c);
    }
    return nullptr;
}

void *avl_get(const avl_tree *tree, const void *key, void *def) {
    const avl_node *n = avl_find(tree, key);
    return n != nullptr ? n->value : def;
}

int64_t avl_count(const avl_tree *tree) {
    return tree != nullptr ? tree->count : 0;
}

int avl_check(const avl_tree *tree) {
    if (tree == nullptr) return 0;
    int64_t nodes = 0;
    // The tree is valid only if every balance holds, the node count matches, and the in-order walk
    // is strictly ascending, so equal keys fail as well.
    if (check_subtree(tree->root, &nodes) < 0 || nodes != tree->count) return 0;
    avl_node *stack[k_stack_max];
    int32_t top = 0;
    const avl_node *prev = nullptr;
    for (avl_node *n = avl_walk_begin(const_cast<avl_tree *>(tree), stack, &top, 0); n != nullptr;
         n = avl_walk_next(stack, &top, 0)) {
        if (prev != nullptr && tree->cmp_fn(prev->key, n->key) >= 0) return 0;
        prev = n;
    }
    return 1;
}

// top is reset first, so a stack can be reused for a fresh walk.
avl_node *avl_walk_begin(avl_tree *tree, avl_node **stack, int32_t *top, int32_t dir) {
    *top = 0;
    if (tree == nullptr) return nullptr;
    push_spine(tree->root, stack, top, dir);
    return avl_walk_next(stack, top, dir);
}

avl_node *avl_walk_next(avl_node **stack, int32_t *top, int32_t dir) {
    if (*top <= 0) return nullptr;
    avl_node *n = stack[--*top];
    // The nodes after n come from the spine of its other subtree. Example: a root 2 with children
    // 1 and 3, walked ascending, pushes 2 and 1, pops 1, then pops 2 and pushes 3.
    push_spine(side(n, dir == 0 ? 1 : -1), stack, top, dir);
    return n;
}
