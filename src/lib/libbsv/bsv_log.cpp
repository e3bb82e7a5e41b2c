// The structured log record: building it and handing it to the network sender and the
// raw-record sink.
#include "libbsv/bsv_log.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_reader.h"
#include "libbsv/bsv_value.h"
#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/env/clock.h"
#include "libpal/env/mutex.h"
#include "libpal/env/tid_name.h"

namespace {

// A process-wide consumer. Calls run without a lock: a call counts itself in flight, and a
// replacement clears the function, waits until no call is in flight, then publishes the new
// pair, so a call never sees a function with another consumer's context.
template <class Fn>
class consumer_slot {
  public:
    bool installed() const { return fn_.load(std::memory_order_relaxed) != nullptr; }

    template <class... Args>
    void call(Args... args) {
        inflight_.fetch_add(1, std::memory_order_seq_cst);
        if (const Fn fn = fn_.load(std::memory_order_seq_cst)) {
            fn(args..., ctx_.load(std::memory_order_relaxed));
        }
        inflight_.fetch_sub(1, std::memory_order_release);
    }

    // Callers hold g_set_lock, so replacements do not interleave.
    void set(Fn fn, void *ctx) {
        fn_.store(nullptr, std::memory_order_seq_cst);
        while (inflight_.load(std::memory_order_seq_cst) != 0) sched_yield();
        ctx_.store(ctx, std::memory_order_relaxed);
        fn_.store(fn, std::memory_order_seq_cst);
    }

    bool is(Fn fn, void *ctx) const {
        return fn_.load(std::memory_order_relaxed) == fn &&
               ctx_.load(std::memory_order_relaxed) == ctx;
    }

  private:
    std::atomic<Fn> fn_{nullptr};
    std::atomic<void *> ctx_{nullptr};
    std::atomic<int> inflight_{0};
};

constinit consumer_slot<bsv_net_proc> g_net;
constinit consumer_slot<bsv_raw_proc> g_raw;
constinit pl_mutex g_set_lock{PTHREAD_MUTEX_INITIALIZER};
// The log channel is registered once its announcement is out; both reset by bsv_exit.
constinit std::atomic<bool> g_log_registered{false};
constinit std::atomic<bool> g_log_announced{false};
constinit bsv_channel g_log_channel{BSV_LOG_CHANNEL,
                                    BSV_LOG_TYPE,
                                    BSV_LITTLE_ENDIAN,
                                    BSV_LOG_BLOCK_SIZE,
                                    BSV_LOG_SCHEMA,
                                    BSV_LOG_MAX_READERS,
                                    0,
                                    nullptr,
                                    nullptr};
// Set while this thread runs a consumer: what the consumer logs makes no record, so a
// consumer neither loops nor waits for itself.
thread_local bool t_in_consumer = false;

constexpr std::string_view k_build_prefix = "d:\\work\\jts\\";

template <class Fn>
int unset_if(consumer_slot<Fn> &slot, Fn fn, void *ctx) {
    pl_mutex_guard lock(&g_set_lock);
    if (fn == nullptr || !slot.is(fn, ctx)) return 0;
    slot.set(nullptr, nullptr);
    return 1;
}

// Appends texts with their NULs up to the record's end; a text that does not fit is cut and
// the last byte of the record becomes its NUL.
class text_part {
  public:
    text_part(uint8_t *at, size_t room) : at_(at), room_(room) {}
    void put(std::string_view s) {
        if (pos_ >= room_) return;
        const size_t n = std::min(s.size(), room_ - pos_ - 1);
        memcpy(at_ + pos_, s.data(), n);
        pos_ += n;
        at_[pos_++] = '\0';
    }
    size_t size() const { return pos_; }

  private:
    uint8_t *at_;
    size_t room_;
    size_t pos_ = 0;
};

std::string_view text_of(const char *s) {
    return s != nullptr ? std::string_view(s) : std::string_view();
}

int build_record(uint8_t *rec, uint32_t level, const char *tag, const char *file, int line,
                 const char *func, const char *msg) {
    timespec ts{};
    os_clock_realtime(&ts);
    store_le<uint64_t>(rec + offsetof(bsv_log_head, sec), static_cast<uint64_t>(ts.tv_sec));
    store_le<uint32_t>(rec + offsetof(bsv_log_head, usec),
                       static_cast<uint32_t>(ts.tv_nsec / 1000));
    store_le<uint32_t>(rec + offsetof(bsv_log_head, pid), os_getpid());
    store_le<uint32_t>(rec + offsetof(bsv_log_head, tid), os_gettid());
    rec[offsetof(bsv_log_head, level)] = static_cast<uint8_t>(level);

    char tid_name[64];
    os_thread_name_get(tid_name, sizeof(tid_name));
    std::string_view src = text_of(file);
    if (src.starts_with(k_build_prefix)) src.remove_prefix(k_build_prefix.size());
    char line_text[16];
    const auto [end, ec] = std::to_chars(line_text, line_text + sizeof(line_text), line);

    text_part texts(rec + sizeof(bsv_log_head), BSV_LOG_STR_MAX);
    texts.put(text_of(tag));
    texts.put(tid_name);
    texts.put(src);
    texts.put(std::string_view(line_text, static_cast<size_t>(end - line_text)));
    texts.put(text_of(func));
    texts.put(text_of(msg));
    return static_cast<int>(sizeof(bsv_log_head) + texts.size());
}

constexpr log2_record_ops k_record_ops{bsv_write_log, bsv_exit};

}  // namespace

void bsv_set_net_proc(bsv_net_proc fn, void *ctx) {
    pl_mutex_guard lock(&g_set_lock);
    g_net.set(fn, ctx);
}

void bsv_set_raw_proc(bsv_raw_proc fn, void *ctx) {
    pl_mutex_guard lock(&g_set_lock);
    g_raw.set(fn, ctx);
}

int bsv_unset_net_proc(bsv_net_proc fn, void *ctx) {
    return unset_if(g_net, fn, ctx);
}

int bsv_unset_raw_proc(bsv_raw_proc fn, void *ctx) {
    return unset_if(g_raw, fn, ctx);
}

void bsv_write_log(uint32_t flags, const char *tag, const char *file, int line, const char *func,
                   const char *msg) {
    const bool net = (flags & (LOG2_F_BSV_NET | LOG2_F_BSV_ONLY)) != 0 && g_net.installed();
    const bool raw = g_raw.installed();
    const bool readers = bsv_channel_has_readers(&g_log_channel);
    if ((!net && !raw && !readers) || t_in_consumer) return;
    if (tag != nullptr && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
    bsv_reg_log();

    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int len = build_record(rec, flags & 0xff, tag, file, line, func, msg);
    t_in_consumer = true;
    if (net) {
        uint8_t datagram[BSV_NET_MAX];
        const int n = bsv_net_build(datagram, 0, rec, len);
        if (n > 0) g_net.call(flags, static_cast<const void *>(datagram), n);
    }
    if (raw) g_raw.call(flags, static_cast<const void *>(rec), len);
    if (readers) bsv_channel_write(&g_log_channel, rec, len);
    t_in_consumer = false;
}

int bsv_reg_log() {
    if (g_log_registered.load(std::memory_order_acquire)) return 0;
    if (!g_log_announced.exchange(true)) {
        log2_printf(nullptr, LOG2_VERB, "bsv", __FILE__, __LINE__, __func__, "==>\n");
    }
    if (bsv_reg_channel(&g_log_channel) == 0)
        g_log_registered.store(true, std::memory_order_release);
    return 0;
}

int bsv_get_log_type() {
    bsv_reg_log();
    return BSV_LOG_TYPE;
}

void bsv_exit() {
    bsv_readers_exit();
    g_log_registered.store(false);
    g_log_announced.store(false);
}

void bsv_record_sink_init() {
    log2_set_record_sink(&k_record_ops);
}
