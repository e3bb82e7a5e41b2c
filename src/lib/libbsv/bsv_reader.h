// Record channels and their in-process readers: a channel is a named stream of structured
// records of one type (the logger's records go to the channel "log"); each reader attached to
// it has its own ring of records, so a slow reader loses its oldest records instead of holding
// up the writer, and an optional filter that decides which records reach it.
//
// Locks: the registry mutex (made statically) guards the channels' reader slots; the write path
// takes it after the logger's context mutex, then a filter's rule set, then a reader's ring.
// Nothing here logs while it holds the registry mutex, except a filter on the logging path,
// whose lines the logger drops. Without readers the write path takes no lock.
//
// Ownership: the opener owns a reader and frees it with bsv_reader_close, also after bsv_exit,
// which only detaches readers from their channels.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libbsv/bsv_value.h"
#include "libpal/memory/rbuf.h"

struct bsv_reader;
struct qexpr;

// A channel; the caller keeps it alive while it is registered.
struct bsv_channel {
    const char *name;
    uint32_t type;        // record type
    int endian;           // BSV_LITTLE_ENDIAN or BSV_BIG_ENDIAN
    uint32_t block_size;  // the largest record
    const char *schema;
    int max_readers;
    std::atomic<int> readers;  // attached readers; changed under the registry mutex
    bsv_reader **slots;        // max_readers slots, made at registration
    bsv_value *value;          // the parsed schema, for filters
};

inline constexpr int BSV_MAX_CHANNELS = 8;
inline constexpr size_t BSV_ERR_SIZE = 4096;
inline constexpr size_t BSV_SCHEMA_SIZE = 512;

// Registers a channel once (a second call for it gives 0). -1 when all BSV_MAX_CHANNELS
// entries are used, the schema does not parse (logged) or memory runs out.
int bsv_reg_channel(bsv_channel *ch);
// The write path: the record goes to every receiving reader whose filter keeps it (a full ring
// drops its oldest record). Runs on the logging thread.
void bsv_channel_write(bsv_channel *ch, const void *record, int len);
inline bool bsv_channel_has_readers(const bsv_channel *ch) {
    return ch->readers.load(std::memory_order_relaxed) > 0;
}

// Opens a reader on a channel: name is the channel's name, optionally followed by "?" and a
// query whose item "bsv_rbuf_size" is the ring's size (a size text, default "1m"; 0 means 1 MiB).
// The reader takes the first free slot; when every slot is taken it is still returned, receives
// nothing, and bsv_reader_is_open answers -1 for it. It starts receiving. Null with the message
// in err (BSV_ERR_SIZE bytes, may be null): "name does not exist", "memory allocation failed",
// or a ring size too small for two records.
bsv_reader *bsv_reader_open(const char *name, char *err);
// Detaches and frees the reader (null is accepted).
void bsv_reader_close(bsv_reader *r);
// Receiving (start) or not (stop); 0, -1 for null.
int bsv_reader_start(bsv_reader *r);
int bsv_reader_stop(bsv_reader *r);
// 0 when the reader is attached to a registered channel, else -1.
int bsv_reader_is_open(bsv_reader *r);
// Gives the reader a filter when it has none and sets its rules from text (qexpr_set_rules):
// 0, or -1 with the message in err (BSV_ERR_SIZE bytes) and the old rules kept.
int bsv_reader_set_filter(bsv_reader *r, const char *text, char *err);
// 1 when filter (may be null: keep) drops the record, whose fields named in schema are the
// filter's variables.
int bsv_reader_filter_test(const void *record, int len, const bsv_value *schema,
                           const qexpr *filter);
// Records with their 2-byte host-order length prefixes, as many as fit in len (at least the
// channel's block size + 2); 0 when none is there. Never waits.
int64_t bsv_reader_read_all(bsv_reader *r, void *buf, size_t len);
// The ring's statistics: 0, -1 for null.
int bsv_reader_stat(bsv_reader *r, rbuf_stat *out);

struct bsv_chan_info {
    uint32_t type;
    int32_t endian;
    uint32_t block_size;
    char schema[BSV_SCHEMA_SIZE];
};
// The reader's channel: 0, or -1 when it is not attached to a registered channel.
int bsv_channel_info(bsv_reader *r, bsv_chan_info *out);

// ---- The log channel's reader as text --------------------------------------------------

struct bsv_log_handle;
// A started reader on the log channel (registered first when needed), or null (logged).
bsv_log_handle *bsv_open_log();
void bsv_close_log(bsv_log_handle *h);
// The next record: its length with *out pointing at it (valid until the next read), 0 when
// none is ready, negative on error.
int bsv_read_raw_log(bsv_log_handle *h, const void **out);
// The next record as a line "YYYY-MM-DD hh:mm:ss.mmm LEVEL pid --- [thread] tag func(): msg"
// in local time: its length, with the level in *level; 0 when none is ready, -1 on error.
int bsv_read_log(bsv_log_handle *h, int *level, char *text, size_t size);
// A new text (os_free) of the ring's statistics, six "name=value" lines; null for null.
char *bsv_log_stat_text(bsv_log_handle *h);

// Detaches every reader of every channel and clears the registry (bsv_exit calls it).
void bsv_readers_exit();
