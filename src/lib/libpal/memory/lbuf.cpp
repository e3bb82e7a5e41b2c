// The linked buffer: blocks linked into one list for walking and freeing at once.
#include "libpal/memory/lbuf.h"

#include <cstring>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// 32 reserved bytes in front of the data keep it 16-byte aligned.
struct blk_hdr {
    // node links the block into b->head. size is the requested data size, which lbuf_realloc
    // compares against. reserved pads the header to 32 bytes.
    list_node node;
    uint64_t size;
    uint64_t reserved;
};
static_assert(sizeof(blk_hdr) == 32);

// Valid only for pointers returned by this file's allocators.
blk_hdr *hdr_of(const void *data) {
    return reinterpret_cast<blk_hdr *>(const_cast<char *>(static_cast<const char *>(data)) -
                                       sizeof(blk_hdr));
}

void *data_of(blk_hdr *h) {
    return reinterpret_cast<char *>(h) + sizeof(blk_hdr);
}

blk_hdr *hdr_of_node(list_node *n) {
    return LIST_ENTRY(n, blk_hdr, node);
}

// held is cleared to pthread_t{} on unlock, so this is true only between this thread's lbuf_lock
// and lbuf_unlock.
bool held_by_me(const lbuf *b) {
    return pthread_equal(b->held.load(), pthread_self()) != 0;
}

// Takes the lbuf's mutex unless the calling thread already holds it through lbuf_lock.
// Another thread's hold makes this one wait, so two threads never change the list at once.
class list_guard {
  public:
    // For the thread holding the lbuf through lbuf_lock, m_ is null, so the non-recursive mutex is
    // not taken twice.
    explicit list_guard(lbuf *b) : m_(held_by_me(b) ? nullptr : b->mutex) { mutex_lock(m_); }
    ~list_guard() { mutex_unlock(m_); }
    list_guard(const list_guard &) = delete;
    list_guard &operator=(const list_guard &) = delete;

  private:
    pl_mutex *m_;
};

void *block_new(lbuf *b, size_t size, bool zero) {
    // Rejects sizes whose total would wrap: size = SIZE_MAX - 10 plus 32 would overflow.
    if (size > SIZE_MAX - sizeof(blk_hdr)) return nullptr;
    const size_t total = size + sizeof(blk_hdr);
    auto *h = static_cast<blk_hdr *>(zero ? os_malloc0(total) : os_malloc(total));
    if (h == nullptr) return nullptr;
    h->size = size;
    void *data = data_of(h);
    // init_cb runs before linking and outside the lock, so lbuf_has and iteration cannot see the
    // block yet.
    if (b->init_cb != nullptr) b->init_cb(data, b->user);
    {
        list_guard lock(b);
        list_add_tail(&b->head, &h->node);
        b->count.fetch_add(1);
    }
    return data;
}

// Adapts lbuf_malloc to os_vasprintf_imp's allocator callback, so the formatted text lands in a
// block of this lbuf.
void *alloc_ctx(void *ctx, size_t size) {
    return lbuf_malloc(static_cast<lbuf *>(ctx), size);
}

}  // namespace

lbuf *lbuf_new(const lbuf_param *param) {
    void *mem = os_malloc0(sizeof(lbuf));
    if (mem == nullptr) return nullptr;
    // Memory is zeroed and then constructed, so a null param leaves item_size 0 and all callbacks
    // null. Each failure path undoes only what was built.
    auto *b = new (mem) lbuf{};
    list_head_init(&b->head);
    if (param != nullptr) {
        b->user = param->user;
        b->item_size = param->item_size;
        b->init_cb = param->init_cb;
        b->free_cb = param->free_cb;
    }
    b->mutex = mutex_malloc();
    if (b->mutex == nullptr) {
        b->~lbuf();
        os_free(mem);
        return nullptr;
    }
    if (param != nullptr && param->name != nullptr) {
        b->name = os_strdup(param->name);
        if (b->name == nullptr) {
            mutex_free(b->mutex);
            b->~lbuf();
            os_free(mem);
            return nullptr;
        }
    }
    return b;
}

void lbuf_exit(lbuf *b) {
    if (b == nullptr) return;
    // Blocks are freed first, while user, free_cb and the mutex are still valid.
    lbuf_free_all(b);
    mutex_free(b->mutex);
    os_free(b->name);
    b->~lbuf();
    os_free(b);
}

void *lbuf_malloc(lbuf *b, size_t size) {
    return block_new(b, size, false);
}

void *lbuf_malloc0(lbuf *b, size_t size) {
    return block_new(b, size, true);
}

void *lbuf_slab_malloc(lbuf *b) {
    // With item_size 0 the check returns null.
    PL_CHK_ASSERT_TXT(b->item_size != 0, "B->item_size != 0", nullptr);
    return block_new(b, b->item_size, false);
}

void *lbuf_slab_malloc0(lbuf *b) {
    PL_CHK_ASSERT_TXT(b->item_size != 0, "B->item_size != 0", nullptr);
    return block_new(b, b->item_size, true);
}

void lbuf_free(lbuf *b, void *data) {
    if (data == nullptr) return;
    // free_cb runs before unlinking and outside the lock.
    if (b->free_cb != nullptr) b->free_cb(data, b->user);
    blk_hdr *h = hdr_of(data);
    {
        list_guard lock(b);
        list_del(&h->node, LIST_LOC);
        b->count.fetch_sub(1);
    }
    os_free(h);
}

void lbuf_free_all(lbuf *b) {
    list_node *n = b->head.next;
    while (n != &b->head) {
        // next is saved before the node's memory is freed. The head is reset afterwards because
        // nodes are never unlinked one by one.
        list_node *next = n->next;
        blk_hdr *h = hdr_of_node(n);
        if (b->free_cb != nullptr) b->free_cb(data_of(h), b->user);
        os_free(h);
        n = next;
    }
    list_head_init(&b->head);
    b->count.store(0);
}

void *lbuf_realloc(lbuf *b, void *data, size_t size) {
    if (data == nullptr) return lbuf_malloc(b, size);
    if (size == 0) {
        lbuf_free(b, data);
        return nullptr;
    }
    const uint64_t old = hdr_of(data)->size;
    // A shrink keeps the header size unchanged: a 32-byte block asked for 16 stays as it is, and
    // growing it to 40 copies all 32 old bytes.
    if (size <= old) return data;
    void *fresh = lbuf_malloc(b, size);
    // On failure the old block is kept.
    if (fresh == nullptr) return nullptr;
    memcpy(fresh, data, old);
    lbuf_free(b, data);
    return fresh;
}

char *lbuf_strdup(lbuf *b, const char *text) {
    return lbuf_strndup(b, text, strlen(text));
}

char *lbuf_strndup(lbuf *b, const char *text, size_t n) {
    // Copies up to the terminator or n characters, whichever comes first, plus one byte for the
    // terminator.
    const size_t len = os_strnlen(text, n);
    auto *out = static_cast<char *>(lbuf_malloc(b, len + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

int lbuf_vasprintf(lbuf *b, char **out, const char *fmt, va_list ap) {
    return os_vasprintf_imp(out, fmt, ap, alloc_ctx, b);
}

char *lbuf_asprintf(lbuf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // out starts null, so a failed format returns null.
    char *out = nullptr;
    lbuf_vasprintf(b, &out, fmt, ap);
    va_end(ap);
    return out;
}

uint64_t lbuf_count(const lbuf *b) {
    return b->count.load();
}

int lbuf_has(lbuf *b, const void *data) {
    if (data == nullptr) return 0;
    list_guard lock(b);
    // The search is linear in the number of blocks.
    for (list_node *n = b->head.next; n != &b->head; n = n->next) {
        if (data_of(hdr_of_node(n)) == data) return 1;
    }
    return 0;
}

void lbuf_lock(lbuf *b) {
    // The mutex is not recursive: a second hold by the same thread would never return.
    PL_CHK_ASSERT_VOID(!held_by_me(b));
    mutex_lock(b->mutex);
    // held is set only after the mutex is owned. Other threads' guards see a different thread and
    // wait on the mutex.
    b->held.store(pthread_self());
}

void lbuf_unlock(lbuf *b) {
    PL_CHK_ASSERT_VOID(held_by_me(b));
    // held is cleared before unlocking, so it never names this thread while another thread owns
    // the mutex.
    b->held.store(pthread_t{});
    mutex_unlock(b->mutex);
}

void lbuf_iter_init(lbuf *b, lbuf_iter *it) {
    PL_ASSERT_TXT(it != nullptr, "iter != NULL");
    it->b = b;
    it->cur = b->head.next;
}

void *lbuf_iter_next(lbuf_iter *it) {
    PL_ASSERT_TXT(it != nullptr, "iter != NULL");
    list_node *n = it->cur;
    // The walk ends when the cursor returns to the head sentinel; an empty lbuf ends at once.
    if (n == &it->b->head) return nullptr;
    // Stepping on before handing the block out lets the caller free it.
    it->cur = n->next;
    return data_of(hdr_of_node(n));
}
