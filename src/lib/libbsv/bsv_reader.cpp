// Record channels, their readers and the write path, and the log channel's reader as text.
#include "libbsv/bsv_reader.h"

#include <pthread.h>

#include <cstring>
#include <ctime>
#include <new>

#include "libbsv/bsv_log.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_time_f.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

// A reader owns its ring and its filter, and bsv_reader_close frees both. chan and slot are
// cleared by detach or by bsv_readers_exit, so a reader can outlive its channel's registration and
// still be closed afterwards.
struct bsv_reader {
    rbuf *ring = nullptr;
    // bsv_reader_set_filter installs it once by compare-exchange, and the write path reads it with
    // acquire, so a writer sees a fully made object. It is freed only in bsv_reader_close.
    std::atomic<qexpr *> filter{nullptr};
    // The write path reads this with relaxed loads. Stopping does not detach the reader, so a
    // stopped reader keeps its slot.
    std::atomic<int> state{0};  // 1 receiving, 0 stopped
    // The channel it was opened on and its slot there (-1 unattached); under g_reg_mutex.
    bsv_channel *chan = nullptr;
    int slot = -1;
};

namespace {

// Guards g_channels, each channel's slots, value and readers count, and each reader's chan and
// slot. Static initialization means no init call is needed before the first registration.
constinit pl_mutex g_reg_mutex{PTHREAD_MUTEX_INITIALIZER};
bsv_channel *g_channels[BSV_MAX_CHANNELS] = {};  // under g_reg_mutex

// 1 MiB, used when the size text gives 0.
constexpr uint64_t k_default_ring = 0x100000;

// Under g_reg_mutex.
bsv_channel *find_channel(const char *name, size_t len) {
    for (bsv_channel *ch : g_channels) {
        // The match needs the exact length, so with "log?bsv_rbuf_size=2m" (len 3) the name "log"
        // matches but "logx" does not.
        if (ch != nullptr && strlen(ch->name) == len && strncmp(ch->name, name, len) == 0) {
            return ch;
        }
    }
    return nullptr;
}

// Compares pointers, not names, so a channel struct counts as registered only while its own
// address is in the table. Every caller holds g_reg_mutex.
bool is_registered(const bsv_channel *ch) {
    for (const bsv_channel *c : g_channels) {
        if (c != nullptr && c == ch) return true;
    }
    return false;
}

// Removes the reader from its channel's slots; under g_reg_mutex.
void detach(bsv_reader *r) {
    // A reader that never got a slot, or that bsv_readers_exit already unhooked, has slot -1 and
    // is left alone.
    if (r->slot < 0) return;
    // Clearing the slot and decrementing the count happen under the mutex the write loop also
    // holds, so the loop never sees the two disagree.
    r->chan->slots[r->slot] = nullptr;
    r->chan->readers.fetch_sub(1, std::memory_order_relaxed);
    r->slot = -1;
}

// Pairs a record with its schema so that qexpr's variable callback can look fields up by name.
struct record_vars {
    const bsv_value *schema;
    const void *record;
    size_t len;
};

// A name missing from the schema, or a field not lying inside the record, gives -1 to qexpr.
int record_var(const char *name, qexpr_var *out, void *user) {
    const auto *rv = static_cast<const record_vars *>(user);
    bsv_typed t{};
    if (bsv_value_get_typed(rv->schema, rv->record, rv->len, name, &t) != 0) return -1;
    *out = {t.type, t.u64, t.str};
    return 0;
}

void set_err(char *err, const char *text) {
    // A null err skips the message; a longer text is cut to BSV_ERR_SIZE.
    if (err != nullptr) str_safecopy_trunc(err, BSV_ERR_SIZE, text);
}

}  // namespace

int bsv_reg_channel(bsv_channel *ch) {
    PL_CHK_ASSERT_TAG(
        ch != nullptr && ch->name != nullptr && ch->schema != nullptr && ch->max_readers > 0,
        "ch != NULL", "bsv", -1);
    {
        pl_mutex_guard lock(&g_reg_mutex);
        // A second registration returns before anything is allocated.
        if (is_registered(ch)) return 0;
    }
    // Made outside the mutex: a bad schema is logged.
    bsv_value *value = bsv_value_init(ch->schema, ch->endian);
    auto **slots = static_cast<bsv_reader **>(
        os_calloc(static_cast<size_t>(ch->max_readers), sizeof(bsv_reader *)));
    int rc = -1;
    // Allocation happens outside the lock. The commit happens in a second locked section that
    // checks registration again, because another thread may have registered ch in between.
    if (value != nullptr && slots != nullptr) {
        pl_mutex_guard lock(&g_reg_mutex);
        if (is_registered(ch)) {
            rc = 0;
        } else {
            // Takes the first empty entry. When all BSV_MAX_CHANNELS entries are used, the loop
            // ends with rc still -1.
            for (bsv_channel *&entry : g_channels) {
                if (entry != nullptr) continue;
                ch->slots = slots;
                ch->value = value;
                // The count starts at 0, so bsv_channel_has_readers keeps the write path lock-free
                // until a reader attaches.
                ch->readers.store(0, std::memory_order_relaxed);
                entry = ch;
                // Nulling the locals hands ownership to the channel, so the frees below skip them.
                slots = nullptr;
                value = nullptr;
                rc = 0;
                break;
            }
        }
    }
    // Frees whatever was not handed over, both on failure and when ch turned out to be registered
    // already.
    os_free(slots);
    if (value != nullptr) bsv_value_exit(value);
    return rc;
}

void bsv_channel_write(bsv_channel *ch, const void *record, int len) {
    // This check is a relaxed load without the lock, so with no readers the logging thread pays
    // only one atomic load.
    if (!bsv_channel_has_readers(ch) || len <= 0) return;
    pl_mutex_guard lock(&g_reg_mutex);
    const int n = ch->readers.load(std::memory_order_relaxed);
    // slots is null once bsv_readers_exit has cleared the channel.
    if (ch->slots == nullptr) return;
    // seen ends the scan once all n attached readers are visited. For example, with max_readers 8
    // and readers in slots 0 and 2, only slots 0 to 2 are scanned.
    for (int i = 0, seen = 0; i < ch->max_readers && seen < n; ++i) {
        bsv_reader *r = ch->slots[i];
        if (r == nullptr) continue;
        ++seen;
        if (r->state.load(std::memory_order_relaxed) != 1) continue;
        const qexpr *f = r->filter.load(std::memory_order_acquire);
        // Only a result of 1 drops the record; any other result keeps it.
        if (f != nullptr && bsv_reader_filter_test(record, len, ch->value, f) == 1) continue;
        // len > 0 was checked above, so the cast keeps its value.
        rbuf_write(r->ring, record, static_cast<uint32_t>(len));
    }
}

bsv_reader *bsv_reader_open(const char *name, char *err) {
    PL_CHK_ASSERT_TAG(name != nullptr, "name != NULL", "bsv", nullptr);
    // Everything after '?' is the query. For example, "log?bsv_rbuf_size=64k" gives name_len 3 and
    // the size text "64k".
    const char *query = strchr(name, '?');
    const size_t name_len = query != nullptr ? static_cast<size_t>(query - name) : strlen(name);
    char size_text[64];
    url_get_query_val(query != nullptr ? query + 1 : "", "bsv_rbuf_size", "1m", size_text,
                      sizeof(size_text));
    uint64_t size = str_parse_size(size_text);
    if (size == 0) size = k_default_ring;

    uint32_t block_size;
    bsv_channel *ch;
    {
        pl_mutex_guard lock(&g_reg_mutex);
        ch = find_channel(name, name_len);
        // block_size is copied while the lock is held; the registration is checked again before
        // the reader attaches.
        block_size = ch != nullptr ? ch->block_size : 0;
    }
    if (ch == nullptr) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    void *mem = os_malloc(sizeof(bsv_reader));
    if (mem == nullptr) {
        set_err(err, "memory allocation failed");
        return nullptr;
    }
    // Placement new runs the member initializers (slot -1, chan null, state 0, filter null), so
    // bsv_reader_close can take the reader on the failure path below.
    auto *r = new (mem) bsv_reader();
    r->ring = rbuf_init(size, block_size);
    if (r->ring == nullptr) {
        bsv_reader_close(r);
        // Tells a ring that is too small from a failed allocation. A record costs block_size plus
        // a 2-byte prefix, or 4 bytes when block_size exceeds 0xffff. For example, block_size 1024
        // and size 2000 give 2000 / 1026 = 1 record, fewer than two.
        const uint64_t slot = block_size + (block_size > 0xffff ? 4u : 2u);
        if (size / slot < 2) {
            if (err != nullptr) {
                str_sprintf_s2(err, BSV_ERR_SIZE,
                               "bsv_rbuf_size=%s error: too small for two records of %u bytes",
                               size_text, block_size);
            }
        } else {
            set_err(err, "memory allocation failed");
        }
        return nullptr;
    }
    {
        pl_mutex_guard lock(&g_reg_mutex);
        // The registry may have been cleared since the channel was found.
        if (is_registered(ch)) {
            r->chan = ch;
            // When no slot is free, chan is still set but slot stays -1. detach then skips the
            // reader, while bsv_channel_info still answers for it.
            for (int i = 0; i < ch->max_readers; ++i) {
                if (ch->slots[i] != nullptr) continue;
                ch->slots[i] = r;
                r->slot = i;
                ch->readers.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
        // Set even for an unattached reader; the write path never reaches it because it sits in no
        // slot.
        r->state.store(1, std::memory_order_relaxed);
    }
    return r;
}

void bsv_reader_close(bsv_reader *r) {
    if (r == nullptr) return;
    {
        // Detaching comes before freeing the ring. The write path writes while holding this mutex,
        // so once detach returns, no writer still uses r->ring.
        pl_mutex_guard lock(&g_reg_mutex);
        detach(r);
    }
    if (r->ring != nullptr) rbuf_exit(r->ring);
    qexpr_free(r->filter.load(std::memory_order_acquire));
    // Pairs with the placement new in bsv_reader_open before the raw memory is freed.
    r->~bsv_reader();
    os_free(r);
}

int bsv_reader_start(bsv_reader *r) {
    if (r == nullptr) return -1;
    r->state.store(1, std::memory_order_relaxed);
    return 0;
}

// Only the flag changes, so stopping frees no slot for other readers.
int bsv_reader_stop(bsv_reader *r) {
    if (r == nullptr) return -1;
    r->state.store(0, std::memory_order_relaxed);
    return 0;
}

int bsv_reader_is_open(bsv_reader *r) {
    if (r == nullptr) return -1;
    pl_mutex_guard lock(&g_reg_mutex);
    // Checks slot rather than chan, so a reader that found no free slot answers -1 here while
    // bsv_channel_info still succeeds for it.
    return r->slot >= 0 ? 0 : -1;
}

int bsv_reader_set_filter(bsv_reader *r, const char *text, char *err) {
    PL_CHK_ASSERT_TAG(r != nullptr && text != nullptr, "r != NULL && text != NULL", "bsv", -1);
    qexpr *f = r->filter.load(std::memory_order_acquire);
    if (f == nullptr) {
        qexpr *made = qexpr_new(nullptr);
        if (made == nullptr) {
            set_err(err, "memory allocation failed");
            return -1;
        }
        // Two callers may race to install the first filter. The loser frees its object, and both
        // then set rules on the winner's.
        if (r->filter.compare_exchange_strong(f, made, std::memory_order_acq_rel)) {
            f = made;
        } else {
            qexpr_free(made);
        }
    }
    // The installed object is never replaced, only its rules, so a pointer the write path loaded
    // stays valid until bsv_reader_close.
    return qexpr_set_rules(f, text, err);
}

int bsv_reader_filter_test(const void *record, int len, const bsv_value *schema,
                           const qexpr *filter) {
    // Any missing input counts as keep, and len is known positive before the cast to size_t.
    if (filter == nullptr || schema == nullptr || record == nullptr || len <= 0) return 0;
    record_vars vars{schema, record, static_cast<size_t>(len)};
    return qexpr_filter_drop(filter, record_var, &vars);
}

int64_t bsv_reader_read_all(bsv_reader *r, void *buf, size_t len) {
    PL_CHK_ASSERT_TAG(r != nullptr, "r != NULL", "bsv", -1);
    // Reads the ring without the registry mutex.
    return rbuf_read_all(r->ring, buf, len);
}

int bsv_reader_stat(bsv_reader *r, rbuf_stat *out) {
    if (r == nullptr) return -1;
    return rbuf_get_stat(r->ring, out);
}

int bsv_channel_info(bsv_reader *r, bsv_chan_info *out) {
    if (r == nullptr || out == nullptr) return -1;
    pl_mutex_guard lock(&g_reg_mutex);
    // A reader that got no slot keeps chan after bsv_readers_exit empties the table, so the
    // registry check is what turns its answer into -1.
    if (r->chan == nullptr || !is_registered(r->chan)) return -1;
    out->type = r->chan->type;
    out->endian = r->chan->endian;
    out->block_size = r->chan->block_size;
    // Cut to BSV_SCHEMA_SIZE bytes, NUL included.
    str_safecopy_trunc(out->schema, sizeof(out->schema), r->chan->schema);
    return 0;
}

void bsv_readers_exit() {
    // Slot arrays and parsed schemas are collected under the lock and freed after it is released.
    bsv_value *values[BSV_MAX_CHANNELS] = {};
    bsv_reader **slots[BSV_MAX_CHANNELS] = {};
    {
        pl_mutex_guard lock(&g_reg_mutex);
        for (int c = 0; c < BSV_MAX_CHANNELS; ++c) {
            bsv_channel *ch = g_channels[c];
            if (ch == nullptr) continue;
            // The owners free their readers later with bsv_reader_close.
            for (int i = 0; i < ch->max_readers; ++i) {
                if (bsv_reader *r = ch->slots[i]) {
                    // Marking the reader unattached makes its later bsv_reader_close skip detach
                    // rather than touch the freed slot array.
                    r->slot = -1;
                    r->chan = nullptr;
                }
            }
            // A count of 0 makes bsv_channel_has_readers false, so writers stop taking the lock.
            ch->readers.store(0, std::memory_order_relaxed);
            slots[c] = ch->slots;
            values[c] = ch->value;
            ch->slots = nullptr;
            ch->value = nullptr;
            g_channels[c] = nullptr;
        }
    }
    for (int c = 0; c < BSV_MAX_CHANNELS; ++c) {
        os_free(slots[c]);
        if (values[c] != nullptr) bsv_value_exit(values[c]);
    }
}

// ---- The log channel's reader as text ----------------------------------------------------

struct bsv_log_handle {
    bsv_reader *reader;
    bsv_value *value;
    // Holds one batch from bsv_reader_read_all, handed out one record at a time.
    uint8_t buf[4096];
    int64_t len;  // bytes in buf
    // pos >= len means the batch is used up and the next read refills it.
    int64_t pos;  // the next record's prefix
};

bsv_log_handle *bsv_open_log() {
    bsv_reg_log();
    char err[BSV_ERR_SIZE] = "";
    bsv_reader *r = bsv_reader_open(BSV_LOG_CHANNEL, err);
    if (r == nullptr) {
        PL_LOG(LOG2_ERR, "bsv", "bsv_open(log), error: %s\n", err);
        return nullptr;
    }
    bsv_chan_info info{};
    bsv_value *value = nullptr;
    // The handle parses its own copy of the schema, so its decoder stays valid after
    // bsv_readers_exit frees the channel's copy.
    if (bsv_channel_info(r, &info) == 0) value = bsv_value_init(info.schema, info.endian);
    if (value == nullptr) {
        PL_LOG(LOG2_ERR, "bsv", "bsv_value_init(log) [%s], failed\n", info.schema);
        bsv_reader_close(r);
        return nullptr;
    }
    // Zeroed memory sets len and pos to 0, so the first read refills the buffer.
    auto *h = static_cast<bsv_log_handle *>(os_malloc0(sizeof(bsv_log_handle)));
    if (h == nullptr) {
        bsv_value_exit(value);
        bsv_reader_close(r);
        return nullptr;
    }
    h->reader = r;
    h->value = value;
    bsv_reader_start(r);
    return h;
}

void bsv_close_log(bsv_log_handle *h) {
    if (h == nullptr) return;
    bsv_reader_close(h->reader);
    bsv_value_exit(h->value);
    os_free(h);
}

int bsv_read_raw_log(bsv_log_handle *h, const void **out) {
    PL_CHK_ASSERT_TAG(h != nullptr, "h != NULL", "bsv", -1);
    if (h->pos >= h->len) {
        const int64_t n = bsv_reader_read_all(h->reader, h->buf, sizeof(h->buf));
        // 0 (nothing ready) and negative errors pass up unchanged.
        if (n <= 0) return static_cast<int>(n);
        h->len = n;
        h->pos = 0;
    }
    uint16_t vlen;
    // memcpy because the prefix may sit unaligned in buf.
    memcpy(&vlen, h->buf + h->pos, sizeof(vlen));
    // Refuses a zero length or a record that runs past the batch. For example, with len 100 and
    // pos 90, vlen 9 needs 90 + 2 + 9 = 101 > 100.
    PL_CHK_ASSERT_TAG(vlen != 0 && h->pos + 2 + vlen <= h->len, "vlen != 0", "bsv", -1);
    *out = h->buf + h->pos + 2;
    // Steps over the prefix and the record: pos 0 with vlen 40 puts the next prefix at 42.
    h->pos += 2 + vlen;
    return vlen;
}

int bsv_read_log(bsv_log_handle *h, int *level, char *text, size_t size) {
    PL_CHK_ASSERT_TAG(h != nullptr, "h != NULL", "bsv", -1);
    PL_CHK_ASSERT_TAG(level != nullptr, "log_level != NULL", "bsv", -1);
    PL_CHK_ASSERT_TAG(text != nullptr && size > 0, "text != NULL", "bsv", -1);
    const void *rec = nullptr;
    const int n = bsv_read_raw_log(h, &rec);
    if (n <= 0) return n;
    const auto len = static_cast<size_t>(n);
    bsv_typed f[8]{};
    static constexpr const char *k_fields[8] = {"sec", "usec",     "pid",  "level",
                                                "tag", "tid_name", "func", "msg"};
    for (size_t i = 0; i < 8; ++i) {
        // All eight fields must be found; a single missing or out-of-record field fails the whole
        // line.
        if (bsv_value_get_typed(h->value, rec, len, k_fields[i], &f[i]) != 0) {
            PL_LOG(LOG2_ERR, "bsv", "record field [%s] missing\n", k_fields[i]);
            return -1;
        }
    }
    *level = static_cast<int>(f[3].u64);
    // usec is reduced mod 1000000 before scaling, so tv_nsec stays under one second. For example,
    // 1234567 usec gives 234567000 ns.
    const timespec ts{static_cast<time_t>(f[0].u64), static_cast<long>(f[1].u64 % 1000000) * 1000};
    char when[64];
    os_time_2_str(&ts, 1, when, sizeof(when));
    str_sprintf_s2(text, size, "%s %-5s %d --- [%s] %s %s(): %s", when, log_level_2_prefix(*level),
                   static_cast<int>(f[2].u64), f[5].str, f[4].str, f[6].str, f[7].str);
    // The result is the length of the line as it fit in size.
    return static_cast<int>(strlen(text));
}

char *bsv_log_stat_text(bsv_log_handle *h) {
    rbuf_stat st{};
    if (h == nullptr || bsv_reader_stat(h->reader, &st) != 0) return nullptr;
    str_builder *b = str_builder_new();
    if (b == nullptr) return nullptr;
    // Each counter is cast to long to match %li.
    str_builder_printf(b,
                       "write_byte=%li\nread_byte=%li\ndrop_byte=%li\nwrite_count=%li\n"
                       "read_count=%li\ndrop_count=%li\n",
                       static_cast<long>(st.write_byte), static_cast<long>(st.read_byte),
                       static_cast<long>(st.drop_byte), static_cast<long>(st.write_count),
                       static_cast<long>(st.read_count), static_cast<long>(st.drop_count));
    return str_builder_detach_str(b);
}
