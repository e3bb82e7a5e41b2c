// The structured log record behind the logger: when it is made, what it holds, the datagrams of
// the network sender, and the replacement of consumers while other threads log.
#include "libbsv/bsv_log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_value.h"
#include "liblog/liblog.h"
#include "support/bsv_record.h"

namespace {

// Passes an integer through the `void *` argument that `log2_ioctl` takes; every use here passes 0
// with `LOG2_IOC_CONSOLE` to switch the console off.
void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

// One consumer call, copied into owned bytes so the checks can read it after the logging call has
// returned.
struct Got {
    uint32_t flags;
    std::string bytes;
};
std::vector<Got> g_raw;  // written under the logging context's mutex
// The datagrams the network sender hands to `net_sink`, in call order.
std::vector<Got> g_net;

// Checks that the context pointer is the one given when the sink was installed, so a consumer
// called with another consumer's context fails the test.
void raw_sink(uint32_t flags, const void *record, int len, void *ctx) {
    EXPECT_EQ(ctx, &g_raw);
    g_raw.push_back({flags, std::string(static_cast<const char *>(record), len)});
}
void net_sink(uint32_t flags, const void *datagram, int len, void *ctx) {
    EXPECT_EQ(ctx, &g_net);
    g_net.push_back({flags, std::string(static_cast<const char *>(datagram), len)});
}

// A private context with its console off, the record layer as the logger's record sink, and
// the consumers the test installs removed at the end.
class BsvLogTest : public ::testing::Test {
  protected:
    // Both vectors are cleared first because they are globals shared by every test.
    // `bsv_record_sink_init` runs before the context is made, so the first log call already
    // reaches the record layer.
    void SetUp() override {
        g_raw.clear();
        g_net.clear();
        bsv_record_sink_init();
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(0), 0);
    }
    // Consumers are removed before the context and record sink go away, so no later test's logging
    // reaches these sinks or their globals.
    void TearDown() override {
        bsv_set_raw_proc(nullptr, nullptr);
        bsv_set_net_proc(nullptr, nullptr);
        log2_exit(ctx_);
        log2_set_record_sink(nullptr);
    }
    void log(uint32_t flags, const char *tag, const char *msg) {
        log2_printf(ctx_, flags, tag, "src/lib/x.cpp", 42, "do_it", "%s", msg);
    }
    log2_ctx *ctx_ = nullptr;
};

// The wall clock is read before logging so the record's seconds must fall in [before, before + 5].
// Fields 0 to 4 are read as seconds, a sub-second part below 1000000, pid, kernel thread id and
// level.
TEST_F(BsvLogTest, RecordHoldsTheCallAndItsPlace) {
    bsv_set_raw_proc(raw_sink, &g_raw);
    log2_set_thread_name("worker");
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    log(LOG2_WARN, "pal", "disk is slow");
    // The thread name is reset right after the call so later tests on this thread log under the
    // default name.
    log2_set_thread_name(nullptr);
    ASSERT_EQ(g_raw.size(), 1u);
    EXPECT_EQ(g_raw[0].flags, LOG2_WARN);
    const std::string &r = g_raw[0].bytes;
    bsv_value *v = bsv_type_open_value(BSV_LOG_TYPE);
    ASSERT_NE(v, nullptr);
    const uint64_t sec = bsv_value_get_u64(v, r.data(), r.size(), 0);
    EXPECT_GE(sec, static_cast<uint64_t>(before.tv_sec));
    EXPECT_LE(sec, static_cast<uint64_t>(before.tv_sec) + 5);
    EXPECT_LT(bsv_value_get_u32(v, r.data(), r.size(), 1), 1000000u);
    EXPECT_EQ(bsv_value_get_u32(v, r.data(), r.size(), 2), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(bsv_value_get_u32(v, r.data(), r.size(), 3),
              static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(bsv_value_get_u8(v, r.data(), r.size(), 4), LOG2_WARN);
    // Texts 5 to 10 in record order; index 1 (field 6, the thread name) is left null here and
    // matched by a pattern below.
    const char *expected[] = {"pal", nullptr, "src/lib/x.cpp", "42", "do_it", "disk is slow"};
    // Each text's length plus its NUL. For example "pal" adds 4, "42" adds 3 and "disk is slow"
    // adds 13.
    size_t texts = 0;
    for (int k = 0; k < 6; ++k) {
        const char *text = bsv_value_get_str(v, r.data(), r.size(), 5 + k);
        ASSERT_NE(text, nullptr);
        if (expected[k] != nullptr) {
            EXPECT_STREQ(text, expected[k]) << k;
        }
        texts += strlen(text) + 1;
    }
    // Expected as the set name, four hex digits and the kernel thread id, e.g. worker_1a2b_12345.
    const std::string tid_name = bsv_value_get_str(v, r.data(), r.size(), 6);
    EXPECT_TRUE(std::regex_match(
        tid_name, std::regex("worker_[0-9a-f]{4}_" + std::to_string(syscall(SYS_gettid)))))
        << tid_name;
    // The message's NUL ends the record.
    EXPECT_EQ(r.size(), sizeof(bsv_log_head) + texts);
    bsv_value_exit(v);
}

// A file path starting with the `d:` drive and the `\work\jts\` prefix loses everything before
// `src\`. The same path on `e:` is kept whole, so only that one prefix is dropped.
TEST_F(BsvLogTest, BuildPrefixOfSourceFilesIsDropped) {
    bsv_set_raw_proc(raw_sink, &g_raw);
    log2_printf(ctx_, LOG2_INFO, "pal", "d:\\work\\jts\\src\\a.c", 1, "f", "m");
    log2_printf(ctx_, LOG2_INFO, "pal", "e:\\work\\jts\\src\\a.c", 1, "f", "m");
    ASSERT_EQ(g_raw.size(), 2u);
    bsv_value *v = bsv_type_open_value(BSV_LOG_TYPE);
    EXPECT_STREQ(bsv_value_get_str(v, g_raw[0].bytes.data(), g_raw[0].bytes.size(), 7), "src\\a.c");
    EXPECT_STREQ(bsv_value_get_str(v, g_raw[1].bytes.data(), g_raw[1].bytes.size(), 7),
                 "e:\\work\\jts\\src\\a.c");
    bsv_value_exit(v);
}

// `HostFacts` supplies the host fields the datagram head needs. Tags "net" and "bsv" make neither
// a record nor a datagram, and the verbose call is filtered by the context's level before any
// record exists.
TEST_F(BsvLogTest, OnlyFlaggedCallsBecomeDatagramsAndOwnTagsNone) {
    jt_test::HostFacts host;
    bsv_set_raw_proc(raw_sink, &g_raw);
    bsv_set_net_proc(net_sink, &g_net);
    struct Case {
        uint32_t flags;
        const char *tag;
        size_t raw, net;
    };
    const Case cases[] = {
        {LOG2_INFO, "pal", 1, 0},
        {LOG2_INFO | LOG2_F_BSV_NET, "pal", 1, 1},
        {LOG2_INFO | LOG2_F_BSV_ONLY, "pal", 1, 1},
        {LOG2_CRIT | LOG2_F_BSV_ONLY, "pal", 1, 1},  // structured only: the process goes on
        {LOG2_INFO | LOG2_F_BSV_NET, "net", 0, 0},
        {LOG2_INFO | LOG2_F_BSV_NET, "bsv", 0, 0},
        {LOG2_VERB | LOG2_F_BSV_NET, "pal", 0, 0},  // above the context's level
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.tag);
        // Cleared per case so index 0 is always this case's record.
        g_raw.clear();
        g_net.clear();
        log(c.flags, c.tag, "m");
        EXPECT_EQ(g_raw.size(), c.raw);
        ASSERT_EQ(g_net.size(), c.net);
        if (c.net == 1) {
            EXPECT_EQ(g_net[0].flags, c.flags);
            std::string d = g_net[0].bytes;
            EXPECT_EQ(bsv_parse_net_type(d.data(), static_cast<int>(d.size())), BSV_HOST_TYPE);
            // The datagram wraps the very record the raw sink got.
            EXPECT_EQ(d.substr(8 + 34 + 6, g_raw[0].bytes.size()), g_raw[0].bytes);
        }
    }
}

// With only a network consumer, an unflagged call gives nothing. Once that consumer is removed,
// even a flagged call gives nothing, and no raw consumer was ever installed.
TEST_F(BsvLogTest, NoRecordWithoutAConsumer) {
    bsv_set_net_proc(net_sink, &g_net);
    log(LOG2_INFO, "pal", "m");  // the sender takes only flagged calls
    EXPECT_TRUE(g_net.empty());
    bsv_set_net_proc(nullptr, nullptr);
    log(LOG2_INFO | LOG2_F_BSV_NET, "pal", "m");
    EXPECT_TRUE(g_net.empty());
    EXPECT_TRUE(g_raw.empty());
}

// A 2000-byte message is longer than a record may be. The record is cut to exactly
// `BSV_LOG_RECORD_MAX` bytes, keeps its closing NUL and ends in message bytes. The datagram built
// from it then reaches `BSV_NET_MAX`.
TEST_F(BsvLogTest, LongMessagesAreCutAndStillSent) {
    jt_test::HostFacts host;
    bsv_set_raw_proc(raw_sink, &g_raw);
    bsv_set_net_proc(net_sink, &g_net);
    log(LOG2_INFO | LOG2_F_BSV_NET, "pal", std::string(2000, 'x').c_str());
    ASSERT_EQ(g_raw.size(), 1u);
    const std::string &r = g_raw[0].bytes;
    EXPECT_EQ(r.size(), BSV_LOG_RECORD_MAX);
    EXPECT_EQ(r.back(), '\0');
    EXPECT_EQ(r[r.size() - 2], 'x');
    ASSERT_EQ(g_net.size(), 1u);
    EXPECT_EQ(g_net[0].bytes.size(), BSV_NET_MAX);
}

// Removal matches both the function and its context. A wrong context returns 0 and leaves the
// consumer in place, the right one returns 1, and a second removal returns 0.
TEST_F(BsvLogTest, UnsetRemovesOnlyTheGivenConsumer) {
    int other = 0;
    bsv_set_raw_proc(raw_sink, &g_raw);
    EXPECT_EQ(bsv_unset_raw_proc(raw_sink, &other), 0);
    log(LOG2_INFO, "pal", "m");
    EXPECT_EQ(g_raw.size(), 1u);
    EXPECT_EQ(bsv_unset_raw_proc(raw_sink, &g_raw), 1);
    log(LOG2_INFO, "pal", "m");
    EXPECT_EQ(g_raw.size(), 1u);
    bsv_set_net_proc(net_sink, &g_net);
    EXPECT_EQ(bsv_unset_net_proc(net_sink, &other), 0);
    EXPECT_EQ(bsv_unset_net_proc(net_sink, &g_net), 1);
    EXPECT_EQ(bsv_unset_net_proc(net_sink, &g_net), 0);
}

// A consumer that logs makes no record of its own line, even on another context.
log2_ctx *g_second = nullptr;
int g_nested_calls = 0;
// Counts its calls and logs on a second context. A count of 1 shows the inner line reached no
// consumer; otherwise the sink would call itself again.
void logging_sink(uint32_t, const void *, int, void *) {
    ++g_nested_calls;
    log2_printf(g_second, LOG2_INFO, "pal", __FILE__, __LINE__, __func__, "inside");
}

TEST_F(BsvLogTest, ConsumerThatLogsMakesNoFurtherRecord) {
    g_second = log2_ctx_new();
    log2_ioctl(g_second, LOG2_IOC_CONSOLE, as_value(0), 0);
    g_nested_calls = 0;
    // A null context is fine here because `logging_sink` ignores its context.
    bsv_set_raw_proc(logging_sink, nullptr);
    log(LOG2_INFO, "pal", "m");
    EXPECT_EQ(g_nested_calls, 1);
    bsv_set_raw_proc(nullptr, nullptr);
    log2_exit(g_second);
}

// Once a replacement returns, the consumer it replaced is never called again, although other
// threads log on contexts of their own all along.
std::atomic<int> g_calls_a{0};
std::atomic<int> g_calls_b{0};
void counting_a(uint32_t, const void *, int, void *ctx) {
    EXPECT_EQ(ctx, &g_calls_a);
    g_calls_a.fetch_add(1);
}
void counting_b(uint32_t, const void *, int, void *ctx) {
    EXPECT_EQ(ctx, &g_calls_b);
    g_calls_b.fetch_add(1);
}

// Three threads keep logging on their own contexts while the consumer is replaced twice. Each
// count is read right after its consumer's replacement returns, and must not grow afterwards.
TEST_F(BsvLogTest, ReplacedConsumerIsNeverCalledAfterwards) {
    g_calls_a = 0;
    g_calls_b = 0;
    bsv_set_raw_proc(counting_a, &g_calls_a);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        // Each thread makes its own context with the console off and logs until `stop` is set.
        loggers.emplace_back([&stop] {
            log2_ctx *c = log2_ctx_new();
            log2_ioctl(c, LOG2_IOC_CONSOLE, as_value(0), 0);
            while (!stop.load()) log2_printf(c, LOG2_INFO, "pal", __FILE__, __LINE__, "f", "m");
            log2_exit(c);
        });
    }
    while (g_calls_a.load() < 100) std::this_thread::yield();
    bsv_set_raw_proc(counting_b, &g_calls_b);
    const int a_after = g_calls_a.load();
    while (g_calls_b.load() < 100) std::this_thread::yield();
    bsv_set_raw_proc(nullptr, nullptr);
    const int b_after = g_calls_b.load();
    // The pause gives the threads time to reach a removed consumer, if it could still be called,
    // before they stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (auto &t : loggers) t.join();
    EXPECT_EQ(g_calls_a.load(), a_after);
    EXPECT_EQ(g_calls_b.load(), b_after);
}

}  // namespace
