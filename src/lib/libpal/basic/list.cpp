// The circular doubly linked list of embedded nodes.
#include "libpal/basic/list.h"

#include "libpal/os/os_assert.h"

namespace {

// Links node between two neighbours that are linked to each other.
void link_between(list_node *prev, list_node *next, list_node *node) {
    node->prev = prev;
    node->next = next;
    prev->next = node;
    next->prev = node;
}

void unlink(list_node *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

}  // namespace

void list_head_init(list_node *head) {
    head->next = head;
    head->prev = head;
}

int list_empty(const list_node *head) {
    return head->next == head ? 1 : 0;
}

void list_add(list_node *head, list_node *node) {
    link_between(head, head->next, node);
}

void list_add_tail(list_node *head, list_node *node) {
    link_between(head->prev, head, node);
}

void list_add_after(list_node *, list_node *pos, list_node *node) {
    link_between(pos, pos->next, node);
}

void list_add_before(list_node *, list_node *pos, list_node *node) {
    link_between(pos->prev, pos, node);
}

void list_del(list_node *node, const char *) {
    unlink(node);
}

void list_del_init(list_node *node, const char *) {
    unlink(node);
    list_head_init(node);
}

void list_del_from(list_node *head, list_node *node) {
    PL_ASSERT_TXT(!list_empty(head), "!list_empty(h)");
    unlink(node);
}

void *list_pop(list_node *head, size_t offset) {
    if (list_empty(head)) return nullptr;
    list_node *first = head->next;
    unlink(first);
    return reinterpret_cast<char *>(first) - offset;
}

void list_append_list(list_node *to, list_node *from) {
    if (list_empty(from)) return;
    list_node *first = from->next;
    list_node *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    list_head_init(from);
}

void list_prepend_list(list_node *to, list_node *from) {
    if (list_empty(from)) return;
    list_node *first = from->next;
    list_node *last = from->prev;
    last->next = to->next;
    to->next->prev = last;
    first->prev = to;
    to->next = first;
    list_head_init(from);
}

list_node *list_check(list_node *head, const char *location) {
    // A node is entered from exactly one predecessor when its prev link matches, so a walk
    // that checks every step either returns to the head or stops at the first bad link: it
    // cannot circle for ever.
    list_node *n = head;
    unsigned position = 0;
    for (;;) {
        list_node *next = n->next;
        if (next == nullptr || next->prev != n) {
            if (location != nullptr) {
                PL_LOG(LOG2_ERR, "pal", "%s: prev corrupt in node %p (%u) of %p\n", location,
                       static_cast<void *>(next), position + 1, static_cast<void *>(head));
                pl_assert_abort();
            }
            return nullptr;
        }
        if (next == head) return head;
        n = next;
        ++position;
    }
}
