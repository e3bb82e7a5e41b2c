// The blocking queue: producer list under a mutex, consumer list without one.
#include "libpal/basic/queue.h"

#include <new>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_thread.h"

namespace {

// Waits on ev until ready() holds or the time runs out. An auto-reset event keeps at most
// one pending signal and may have been set for a state that has passed, so every wake-up
// re-checks and waits again for what is left of ms. 0 when ready, -2 on time-out, -1 when
// the wait failed.
template <typename Ready>
int wait_until(pcond *ev, int64_t ms, Ready ready) {
    if (ready()) return 0;
    if (ms == 0) return -2;
    const uint64_t start = os_get_mono_ms();
    os_thread_cancel_point cancel;
    for (;;) {
        int64_t left = -1;
        if (ms != -1) {
            const auto spent = static_cast<int64_t>(os_get_mono_ms() - start);
            if (spent >= ms) return ready() ? 0 : -2;
            left = ms - spent;
        }
        const int r = pcond_wait(ev, left);
        if (ready()) return 0;
        if (r == -1) return -1;
    }
}

void *item_of(const queue_ctx *q, queue_node *n) {
    return q->not_alloc_node ? n : n->item;
}

// Drops a node taken out of the queue: an allocated node hands its item to the callback.
void drop_node(queue_ctx *q, queue_node *n) {
    if (q->not_alloc_node) return;
    if (q->free_cb != nullptr) q->free_cb(q->user, n->item);
    os_free(n);
}

}  // namespace

queue_ctx *queue_init(const queue_param *param) {
    PL_CHK_ASSERT(param != nullptr, nullptr);
    void *mem = os_malloc0(sizeof(queue_ctx));
    if (mem == nullptr) return nullptr;
    auto *q = new (mem) queue_ctx{};
    q->free_cb = param->free_cb;
    q->max_size = param->max_size;
    q->not_alloc_node = param->not_alloc_node ? 1 : 0;
    q->user = param->user;
    q->mutex = mutex_malloc();
    q->not_empty = pcond_init();
    q->not_full = pcond_init();
    if (q->mutex == nullptr || q->not_empty == nullptr || q->not_full == nullptr) {
        queue_free(q);
        return nullptr;
    }
    return q;
}

int queue_push_wait(queue_ctx *q, void *item, int64_t ms) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    PL_ASSERT_TXT(item != nullptr, "node!=NULL");
    queue_node *n;
    if (q->not_alloc_node) {
        n = static_cast<queue_node *>(item);
    } else {
        n = static_cast<queue_node *>(os_malloc(sizeof(queue_node)));
        if (n == nullptr) return -1;
        n->item = item;
    }
    n->next = nullptr;
    // Producers check for room and link under the mutex while the consumer only ever lowers
    // the count, so concurrent producers cannot overfill the queue.
    const auto has_room = [q] { return q->max_size == 0 || q->count.load() < q->max_size; };
    bool waited = false;
    for (;;) {
        {
            pl_mutex_guard lock(q->mutex);
            if (has_room()) {
                if (q->prod_tail == nullptr) {
                    q->prod_head = n;
                } else {
                    q->prod_tail->next = n;
                }
                q->prod_tail = n;
                q->count.fetch_add(1);
                break;
            }
        }
        const int r = wait_until(q->not_full, ms, has_room);
        waited = true;
        if (r != 0) {
            if (!q->not_alloc_node) os_free(n);
            return r;
        }
    }
    pcond_signal(q->not_empty);
    // One pop signals once, but several pops before any producer wakes count as one signal:
    // a producer that waited passes the wake-up on while room is left.
    if (waited && has_room()) pcond_signal(q->not_full);
    return 0;
}

int queue_push(queue_ctx *q, void *item) {
    return queue_push_wait(q, item, 0);
}

void *queue_pop_wait(queue_ctx *q, int64_t ms) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    if (wait_until(q->not_empty, ms, [q] { return q->count.load() != 0; }) != 0) return nullptr;
    if (q->cons_head == nullptr) {
        pl_mutex_guard lock(q->mutex);
        q->cons_head = q->prod_head;
        q->prod_head = nullptr;
        q->prod_tail = nullptr;
    }
    queue_node *n = q->cons_head;
    if (n == nullptr) return nullptr;
    q->cons_head = n->next;
    void *item = item_of(q, n);
    if (!q->not_alloc_node) os_free(n);
    q->count.fetch_sub(1);
    pcond_signal(q->not_full);
    return item;
}

void *queue_pop(queue_ctx *q) {
    return queue_pop_wait(q, 0);
}

uint32_t queue_size(const queue_ctx *q) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    return q->count.load();
}

int queue_isfull(const queue_ctx *q) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    return q->max_size != 0 && q->count.load() >= q->max_size ? 1 : 0;
}

int queue_empty(const queue_ctx *q) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    return q->count.load() == 0 ? 1 : 0;
}

int queue_del(queue_ctx *q, void *item) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    PL_ASSERT_TXT(!q->not_alloc_node, "ctx->not_alloc_node == FALSE");
    queue_node *found = nullptr;
    {
        pl_mutex_guard lock(q->mutex);
        // The consumer's list first: it holds the older items.
        for (queue_node **link = &q->cons_head; *link != nullptr; link = &(*link)->next) {
            if ((*link)->item == item) {
                found = *link;
                *link = found->next;
                break;
            }
        }
        if (found == nullptr) {
            queue_node *prev = nullptr;
            for (queue_node *n = q->prod_head; n != nullptr; prev = n, n = n->next) {
                if (n->item != item) continue;
                found = n;
                if (prev == nullptr) {
                    q->prod_head = n->next;
                } else {
                    prev->next = n->next;
                }
                if (q->prod_tail == n) q->prod_tail = prev;
                break;
            }
        }
        if (found == nullptr) return -1;
        q->count.fetch_sub(1);
    }
    drop_node(q, found);
    pcond_signal(q->not_full);
    return 0;
}

void queue_clear(queue_ctx *q) {
    PL_ASSERT_TXT(q != nullptr, "hq!=NULL");
    pl_mutex_guard lock(q->mutex);
    for (queue_node *list : {q->cons_head, q->prod_head}) {
        while (list != nullptr) {
            queue_node *next = list->next;
            drop_node(q, list);
            list = next;
        }
    }
    q->cons_head = nullptr;
    q->prod_head = nullptr;
    q->prod_tail = nullptr;
    q->count.store(0);
    pcond_reset(q->not_empty);
    // The queue has room now: producers waiting for it must not sleep on until their time
    // runs out (or for ever).
    pcond_reset(q->not_full);
    pcond_signal(q->not_full);
}

void queue_close(queue_ctx *q) {
    if (q == nullptr) return;
    queue_clear(q);
    queue_free(q);
}

void queue_free(queue_ctx *q) {
    if (q == nullptr) return;
    mutex_free(q->mutex);
    pcond_exit(q->not_empty);
    pcond_exit(q->not_full);
    q->~queue_ctx();
    os_free(q);
}
