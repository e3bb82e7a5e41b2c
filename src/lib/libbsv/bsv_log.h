// The structured log record and its consumers: every log call that passes a context's level
// can become a packed record of the log channel (record type 1), handed to the network sender
// as a "bsv" datagram, to the raw-record sink and to the log channel's readers as it is.
//
// The record is built only when something takes it: the network sender for calls with
// LOG2_F_BSV_NET or LOG2_F_BSV_ONLY, the raw-record sink, or a reader of the log channel.
// Without a consumer a log call costs three atomic loads here.
#pragma once

#include <cstddef>
#include <cstdint>

// The fixed part of a log record, little-endian on every host; the texts tag, thread name,
// source file, line (decimal), function and message follow, each ended by a NUL.
struct __attribute__((packed)) bsv_log_head {
    uint64_t sec;  // realtime clock, seconds
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;  // kernel thread id
    uint8_t level;
};
static_assert(sizeof(bsv_log_head) == 21);

inline constexpr int BSV_LOG_TYPE = 1;
// The texts of a record are cut to this many bytes, the last one a NUL.
inline constexpr size_t BSV_LOG_STR_MAX = 1449;
inline constexpr size_t BSV_LOG_RECORD_MAX = sizeof(bsv_log_head) + BSV_LOG_STR_MAX;
static_assert(BSV_LOG_RECORD_MAX == 1470);
// The log channel: its name, the largest block it carries and its number of readers.
inline constexpr const char *BSV_LOG_CHANNEL = "log";
inline constexpr size_t BSV_LOG_BLOCK_SIZE = 1472;
inline constexpr int BSV_LOG_MAX_READERS = 8;

// The network sender receives each datagram built for a call with LOG2_F_BSV_NET or
// LOG2_F_BSV_ONLY; the raw-record sink receives every record. Both run on the logging thread
// under the logging context's mutex, possibly for several contexts at once; the calls they
// make to the logger from there make no records. ctx is the pointer given at installation.
using bsv_net_proc = void (*)(uint32_t flags, const void *datagram, int len, void *ctx);
using bsv_raw_proc = void (*)(uint32_t flags, const void *record, int len, void *ctx);

// Install (null removes) the process-wide consumer. When the call returns, no call of the
// consumer it replaced is running any more, so its state may be freed. Never call from inside
// a consumer.
void bsv_set_net_proc(bsv_net_proc fn, void *ctx);
void bsv_set_raw_proc(bsv_raw_proc fn, void *ctx);
// Removes the consumer only when fn and ctx are the ones installed: 1 removed, 0 not.
int bsv_unset_net_proc(bsv_net_proc fn, void *ctx);
int bsv_unset_raw_proc(bsv_raw_proc fn, void *ctx);

// The logger's record sink: tags "bsv" and "net" make no record (this layer's own messages
// and those of the network code would loop); otherwise the record goes to the consumers and
// then to the log channel's readers (bsv_reader.h). Records that do not fit are cut
// (BSV_LOG_STR_MAX).
void bsv_write_log(uint32_t flags, const char *tag, const char *file, int line, const char *func,
                   const char *msg);
// Registers the log channel once (logged at verb); 0.
int bsv_reg_log();
// Registers the log channel and returns its record type (1).
int bsv_get_log_type();
// Detaches every reader of every channel (their owners still close them) and clears the
// channel registry (the logger calls it when the global context closes).
void bsv_exit();
// Installs bsv_write_log and bsv_exit as the logger's record sink; called by platform
// start-up.
void bsv_record_sink_init();
