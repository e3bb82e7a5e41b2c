// The circular doubly linked list of embedded nodes, with a consistency check.
//
// A list head is a node of its own; an empty list's head points to itself both ways. Nodes
// live inside their containers, which are found again by subtracting the node's offset
// (LIST_ENTRY). Lists do not lock: their owners do.
#pragma once

#include <cstddef>

struct list_node {
    list_node *next;
    list_node *prev;
};

// The container of type T whose member `member` is the node n.
#define LIST_ENTRY(n, T, member) \
    reinterpret_cast<T *>(reinterpret_cast<char *>(n) - offsetof(T, member))

// The calling place as "file:line", for the location argument of the unlinking calls.
#define LIST_STR2(x) #x
#define LIST_STR(x) LIST_STR2(x)
#define LIST_LOC __FILE__ ":" LIST_STR(__LINE__)

// next = prev = head.
void list_head_init(list_node *head);
// 1 when the list holds no node.
int list_empty(const list_node *head);
// Links node right after the head (front) / right before it (tail).
void list_add(list_node *head, list_node *node);
void list_add_tail(list_node *head, list_node *node);
// Links node after / before pos, a node of the list (or its head).
void list_add_after(list_node *head, list_node *pos, list_node *node);
void list_add_before(list_node *head, list_node *pos, list_node *node);
// Unlinks node; its own links are left as they were. location: the caller's "file:line"
// (LIST_LOC) or null; it names the caller in checking builds and is otherwise unused.
void list_del(list_node *node, const char *location);
// Unlinks node and makes it point to itself.
void list_del_init(list_node *node, const char *location);
// Unlinks node from the list of head; an empty list is a fatal stop ("!list_empty(h)").
void list_del_from(list_node *head, list_node *node);
// Unlinks the first node and returns its container (offset: the node's offset inside it),
// or null for an empty list.
void *list_pop(list_node *head, size_t offset);
// Moves every node of from to the tail / front of to, keeping their order; from is left empty.
void list_append_list(list_node *to, list_node *from);
void list_prepend_list(list_node *to, list_node *from);
// Walks the whole list checking that every node's prev link names its predecessor. Returns
// head when the list is sound. On a fault: null without a location; with a location, the
// error line "<location>: prev corrupt in node <node> (<position>) of <head>" and the fatal
// stop.
list_node *list_check(list_node *head, const char *location);
