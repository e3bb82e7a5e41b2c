// Readers of the log channel fed by real log calls: filters, stop and start, the slot limit,
// ring sizes and drops, the text form of records, shutdown of the registry before the owners
// close, and logging threads with a reader and with a filter that logs.
#include "libbsv/bsv_reader.h"

#include <gtest/gtest.h>

#include "support/clock_now.h"
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_value.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"

namespace {

void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

struct Rec {
    int level;
    std::string msg;
    size_t len;
};

// The records a reader holds now, oldest first.
std::vector<Rec> drain(bsv_reader *r) {
    std::vector<Rec> out;
    bsv_value *v = bsv_type_open_value(BSV_LOG_TYPE);
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const int64_t n = bsv_reader_read_all(r, buf.data(), buf.size());
        if (n <= 0) break;
        for (int64_t pos = 0; pos < n;) {
            uint16_t len;
            memcpy(&len, buf.data() + pos, 2);
            const uint8_t *rec = buf.data() + pos + 2;
            bsv_typed level{}, msg{};
            EXPECT_EQ(bsv_value_get_typed(v, rec, len, "level", &level), 0);
            EXPECT_EQ(bsv_value_get_typed(v, rec, len, "msg", &msg), 0);
            out.push_back({static_cast<int>(level.u64), msg.str != nullptr ? msg.str : "", len});
            pos += 2 + len;
        }
    }
    bsv_value_exit(v);
    return out;
}

std::vector<std::string> messages(const std::vector<Rec> &recs) {
    std::vector<std::string> out;
    for (const auto &r : recs) out.push_back(r.msg);
    return out;
}

rbuf_stat stat_of(bsv_reader *r) {
    rbuf_stat st{};
    EXPECT_EQ(bsv_reader_stat(r, &st), 0);
    return st;
}

struct ReaderClose {
    void operator()(bsv_reader *r) const { bsv_reader_close(r); }
};
using Reader = std::unique_ptr<bsv_reader, ReaderClose>;

Reader open_reader(const char *name) {
    char err[BSV_ERR_SIZE] = "";
    Reader r(bsv_reader_open(name, err));
    EXPECT_NE(r, nullptr) << name << ": " << err;
    return r;
}

// A private logging context with its console off, the record layer behind the logger and the
// log channel registered.
class BsvReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bsv_record_sink_init();
        bsv_reg_log();
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(0), 0);
        log2_set_level(ctx_, LOG2_VERB);
    }
    void TearDown() override {
        log2_exit(ctx_);
        log2_set_record_sink(nullptr);
    }
    void log(uint32_t flags, const std::string &msg, const char *tag = "pal") {
        log2_printf(ctx_, flags, tag, "src/lib/x.cpp", 42, "do_it", "%s", msg.c_str());
    }
    log2_ctx *ctx_ = nullptr;
};

TEST_F(BsvReaderTest, FilterLevelAtMostErrReceivesOnlyErrAndCrit) {
    Reader filtered = open_reader("log");
    Reader all = open_reader("log");
    char err[BSV_ERR_SIZE] = "";
    ASSERT_EQ(bsv_reader_set_filter(filtered.get(), "level <= 3", err), 0) << err;
    log(LOG2_CRIT | LOG2_F_NO_EXIT, "c");
    log(LOG2_ERR, "e");
    log(LOG2_WARN, "w");
    log(LOG2_NOTI, "n");
    log(LOG2_INFO, "i");
    log(LOG2_DBG, "d");
    log(LOG2_VERB, "v");
    log(LOG2_ERR, "own tag", "bsv");  // this layer's own lines make no record
    const auto got = drain(filtered.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, 2);
    EXPECT_EQ(got[0].msg, "c");
    EXPECT_EQ(got[1].level, 3);
    EXPECT_EQ(got[1].msg, "e");
    EXPECT_EQ(messages(drain(all.get())),
              (std::vector<std::string>{"c", "e", "w", "n", "i", "d", "v"}));

    // a bad rule text keeps the filter in force
    EXPECT_EQ(bsv_reader_set_filter(filtered.get(), "level <=", err), -1);
    EXPECT_STREQ(err, "1:0 mode=5 Incomplete expression error");
    log(LOG2_WARN, "w2");
    log(LOG2_ERR, "e2");
    EXPECT_EQ(messages(drain(filtered.get())), std::vector<std::string>{"e2"});
    // and a new text replaces it
    ASSERT_EQ(bsv_reader_set_filter(filtered.get(), "!msg startswith w; @ rule_mode and", err), 0);
    log(LOG2_WARN, "w3");
    log(LOG2_INFO, "i3");
    EXPECT_EQ(messages(drain(filtered.get())), std::vector<std::string>{"i3"});
}

TEST_F(BsvReaderTest, FilterTestOnAGivenRecord) {
    Reader r = open_reader("log");
    log(LOG2_WARN, "disk slow", "net2");
    std::vector<uint8_t> buf(4096);
    const int64_t n = bsv_reader_read_all(r.get(), buf.data(), buf.size());
    ASSERT_GT(n, 2);
    uint16_t len;
    memcpy(&len, buf.data(), 2);
    bsv_value *schema = bsv_type_open_value(BSV_LOG_TYPE);
    qexpr *f = qexpr_new(nullptr);
    char err[QEXPR_ERR_SIZE];
    struct Case {
        const char *rules;
        int drop;
    };
    const Case cases[] = {
        {"tag == NET2", 0}, {"msg gfind slow", 0}, {"level > 4", 1},
        {"line == 42", 0},  {"func != do_it", 1},  {"file endswith x.cpp", 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(qexpr_set_rules(f, c.rules, err), 0) << err;
        EXPECT_EQ(bsv_reader_filter_test(buf.data() + 2, len, schema, f), c.drop) << c.rules;
    }
    EXPECT_EQ(bsv_reader_filter_test(buf.data() + 2, len, schema, nullptr), 0);
    qexpr_free(f);
    bsv_value_exit(schema);
}

TEST_F(BsvReaderTest, StoppedReaderReceivesNothingUntilStarted) {
    Reader r = open_reader("log");
    log(LOG2_INFO, "a");
    EXPECT_EQ(bsv_reader_stop(r.get()), 0);
    log(LOG2_INFO, "b");
    EXPECT_EQ(bsv_reader_start(r.get()), 0);
    log(LOG2_INFO, "c");
    EXPECT_EQ(messages(drain(r.get())), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(stat_of(r.get()).write_count, 2);
}

TEST_F(BsvReaderTest, NinthReaderIsReturnedUnattached) {
    std::vector<Reader> readers;
    for (int i = 0; i < BSV_LOG_MAX_READERS; ++i) {
        readers.push_back(open_reader("log"));
        EXPECT_EQ(bsv_reader_is_open(readers.back().get()), 0) << i;
    }
    Reader ninth = open_reader("log");
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(bsv_reader_is_open(ninth.get()), -1);
    log(LOG2_INFO, "x");
    for (auto &r : readers) EXPECT_EQ(messages(drain(r.get())), std::vector<std::string>{"x"});
    EXPECT_TRUE(drain(ninth.get()).empty());
    EXPECT_EQ(stat_of(ninth.get()).write_count, 0);

    // a closed reader frees its slot for the next one
    readers[3].reset();
    Reader tenth = open_reader("log");
    EXPECT_EQ(bsv_reader_is_open(tenth.get()), 0);
    log(LOG2_INFO, "y");
    EXPECT_EQ(messages(drain(tenth.get())), std::vector<std::string>{"y"});
    EXPECT_TRUE(drain(ninth.get()).empty());
}

// The ring of 64k holds 44 slots of 1472 + 2 bytes; a reader that does not read keeps the
// newest 44 records and counts the others as dropped.
TEST_F(BsvReaderTest, RingSizeAndDropCount) {
    Reader small = open_reader("log?bsv_rbuf_size=64k");
    Reader other_items = open_reader("log?x=1&bsv_rbuf_size=64k&y=2");
    Reader dflt = open_reader("log");
    Reader zero = open_reader("log?bsv_rbuf_size=0");
    for (int i = 0; i < 720; ++i) log(LOG2_INFO, std::to_string(i));

    for (bsv_reader *r : {small.get(), other_items.get()}) {
        const rbuf_stat st = stat_of(r);
        EXPECT_EQ(st.write_count, 720);
        EXPECT_EQ(st.drop_count, 720 - 44);
        const auto got = drain(r);
        ASSERT_EQ(got.size(), 44u);
        EXPECT_EQ(got.front().msg, "676");
        EXPECT_EQ(got.back().msg, "719");
    }
    // 1 MiB, also for 0: 711 slots
    for (bsv_reader *r : {dflt.get(), zero.get()}) {
        EXPECT_EQ(stat_of(r).drop_count, 720 - 711);
        EXPECT_EQ(drain(r).front().msg, "9");
    }

    struct Bad {
        const char *name;
        const char *err;
    };
    const Bad bad[] = {
        {"nosuch", "name does not exist"},
        {"nosuch?bsv_rbuf_size=64k", "name does not exist"},
        {"lo", "name does not exist"},
        {"log?bsv_rbuf_size=2k", "bsv_rbuf_size=2k error: too small for two records of 1472 bytes"},
    };
    for (const auto &b : bad) {
        char err[BSV_ERR_SIZE] = "";
        EXPECT_EQ(bsv_reader_open(b.name, err), nullptr) << b.name;
        EXPECT_STREQ(err, b.err);
    }
}

TEST_F(BsvReaderTest, ChannelInfo) {
    Reader r = open_reader("log");
    bsv_chan_info info{};
    ASSERT_EQ(bsv_channel_info(r.get(), &info), 0);
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.endian, BSV_LITTLE_ENDIAN);
    EXPECT_EQ(info.block_size, 1472u);
    EXPECT_STREQ(info.schema, BSV_LOG_SCHEMA);
}

int64_t epoch_of(const std::string &local) {
    tm parts{};
    EXPECT_NE(strptime(local.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr) << local;
    parts.tm_isdst = -1;
    return mktime(&parts);
}

TEST_F(BsvReaderTest, ReadLogLines) {
    bsv_log_handle *h = bsv_open_log();
    ASSERT_NE(h, nullptr);
    const int64_t before = jt_test::now_sec();
    std::thread([this] {
        log2_set_thread_name("rdr");
        log(LOG2_ERR, "hello 42\n");
        log(LOG2_WARN, "second");
        log2_set_thread_name(nullptr);
    }).join();
    const int64_t after = jt_test::now_sec();

    char text[4096];
    int level = -1;
    const int n = bsv_read_log(h, &level, text, sizeof(text));
    EXPECT_EQ(n, static_cast<int>(strlen(text)));
    EXPECT_EQ(level, 3);
    const std::regex line(
        "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\.\\d{3} ERROR (\\d+) --- "
        "\\[rdr_[0-9a-f]{4}_\\d+\\] pal do_it\\(\\): hello 42\n");
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(std::stol(m[2].str()), static_cast<long>(getpid()));
    const int64_t when = epoch_of(m[1].str());
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);

    ASSERT_GT(bsv_read_log(h, &level, text, sizeof(text)), 0);
    EXPECT_EQ(level, 4);
    EXPECT_NE(strstr(text, " WARN  "), nullptr) << text;  // the prefix padded to five
    EXPECT_EQ(bsv_read_log(h, &level, text, sizeof(text)), 0);

    // raw records and the statistics text
    log(LOG2_INFO, "raw");
    const void *rec = nullptr;
    const int len = bsv_read_raw_log(h, &rec);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<const uint8_t *>(rec)[offsetof(bsv_log_head, level)], LOG2_INFO);
    EXPECT_EQ(bsv_read_raw_log(h, &rec), 0);
    char *st = bsv_log_stat_text(h);
    ASSERT_NE(st, nullptr);
    const std::regex stat_lines(
        "write_byte=(\\d+)\nread_byte=(\\d+)\ndrop_byte=0\nwrite_count=3\n"
        "read_count=2\ndrop_count=0\n");
    std::cmatch sm;
    EXPECT_TRUE(std::regex_match(st, sm, stat_lines)) << st;
    EXPECT_EQ(sm[1].str(), sm[2].str());
    os_free(st);

    // a short text buffer cuts the line
    log(LOG2_INFO, "cut me");
    char small[12];
    EXPECT_EQ(bsv_read_log(h, &level, small, sizeof(small)), 11);
    bsv_close_log(h);
}

TEST_F(BsvReaderTest, ReadLogChecksItsArguments) {
    int level;
    char text[16];
    const void *rec;
    EXPECT_EQ(bsv_read_log(nullptr, &level, text, sizeof(text)), -1);
    EXPECT_EQ(bsv_read_raw_log(nullptr, &rec), -1);
    bsv_log_handle *h = bsv_open_log();
    EXPECT_EQ(bsv_read_log(h, nullptr, text, sizeof(text)), -1);
    bsv_close_log(h);
    EXPECT_EQ(bsv_log_stat_text(nullptr), nullptr);
}

// bsv_exit detaches the readers; their owners free them afterwards, once (AddressSanitizer
// would see a second free or a use after free).
TEST_F(BsvReaderTest, ExitThenOwnersClose) {
    bsv_reader *r = bsv_reader_open("log", nullptr);
    // the others fill the slots; the last of them and the log handle stay unattached
    bsv_reader *others[BSV_LOG_MAX_READERS];
    for (auto &o : others) o = bsv_reader_open("log", nullptr);
    bsv_log_handle *h = bsv_open_log();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(h, nullptr);
    log(LOG2_INFO, "before");
    bsv_exit();
    EXPECT_EQ(bsv_reader_is_open(r), -1);
    bsv_chan_info info;
    EXPECT_EQ(bsv_channel_info(r, &info), -1);
    log(LOG2_INFO, "after");
    EXPECT_EQ(messages(drain(r)), std::vector<std::string>{"before"});
    char err[BSV_ERR_SIZE] = "";
    EXPECT_EQ(bsv_reader_open("log", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    bsv_reader_close(r);
    bsv_close_log(h);
    for (auto *o : others) bsv_reader_close(o);

    // registering again brings readers back
    bsv_reg_log();
    Reader again = open_reader("log");
    EXPECT_EQ(bsv_reader_is_open(again.get()), 0);
    log(LOG2_INFO, "again");
    EXPECT_EQ(messages(drain(again.get())), std::vector<std::string>{"again"});
}

// The tests with threads, run under ThreadSanitizer too (scripts/tsan.sh).
class BsvReaderThreads : public BsvReaderTest {};

// Runs fn on a thread; a fn that does not finish within the limit ends the test program, as a
// deadlock would otherwise hang it.
template <class Fn>
void within_a_minute(Fn fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        fprintf(stderr, "deadlock: the logging threads did not finish\n");
        std::_Exit(3);
    }
    done.get();
}

// The filter's own log line about the missing variable re-enters the logger from inside a
// line, on the global context and on a private one at the same time: it is dropped, and no
// thread waits for another.
TEST_F(BsvReaderThreads, FilterWithAMissingVariableLogsWithoutDeadlock) {
    log2_info global{};
    log2_get_info(nullptr, &global);
    log2_ioctl(nullptr, LOG2_IOC_CONSOLE, as_value(0), 0);
    Reader r = open_reader("log?bsv_rbuf_size=4M");
    char err[BSV_ERR_SIZE] = "";
    ASSERT_EQ(bsv_reader_set_filter(r.get(), "nosuch == 1", err), 0) << err;
    constexpr int k_lines = 400;
    within_a_minute([this] {
        std::thread on_global([] {
            for (int i = 0; i < k_lines; ++i) {
                log2_printf(nullptr, LOG2_INFO, "pal", __FILE__, __LINE__, "g", "g");
            }
        });
        std::thread on_private([this] {
            for (int i = 0; i < k_lines; ++i) log(LOG2_INFO, "p");
        });
        on_global.join();
        on_private.join();
    });
    log2_ioctl(nullptr, LOG2_IOC_CONSOLE, as_value(global.console_on), 0);
    std::map<std::string, int> count;
    for (const auto &rec : drain(r.get())) ++count[rec.msg];
    EXPECT_EQ(count, (std::map<std::string, int>{{"g", k_lines}, {"p", k_lines}}));
}

// Four threads log on contexts of their own while a reader drains its ring: every record is
// read or counted as dropped, and each thread's records arrive in the order they were logged.
TEST_F(BsvReaderThreads, FourLoggersAndOneReader) {
    Reader r = open_reader("log?bsv_rbuf_size=64k");
    char err[BSV_ERR_SIZE] = "";
    ASSERT_EQ(bsv_reader_set_filter(r.get(), "level <= 6", err), 0) << err;
    constexpr int k_threads = 4;
    constexpr int k_lines = 3000;
    std::atomic<int> running{k_threads};
    std::vector<std::thread> loggers;
    for (int t = 0; t < k_threads; ++t) {
        loggers.emplace_back([t, &running] {
            log2_ctx *c = log2_ctx_new();
            log2_ioctl(c, LOG2_IOC_CONSOLE, as_value(0), 0);
            for (int i = 0; i < k_lines; ++i) {
                const std::string msg = std::to_string(t) + " " + std::to_string(i);
                log2_printf(c, LOG2_INFO, "pal", __FILE__, __LINE__, "f", "%s", msg.c_str());
                log2_printf(c, LOG2_DBG, "pal", __FILE__, __LINE__, "f", "filtered");
            }
            log2_exit(c);
            running.fetch_sub(1);
        });
    }
    int64_t bytes = 0;
    int64_t records = 0;
    int last[k_threads] = {-1, -1, -1, -1};
    bool in_order = true;
    bool stop = false;
    while (!stop) {
        stop = running.load() == 0;  // one more drain after the last logger ended
        for (const auto &rec : drain(r.get())) {
            bytes += static_cast<int64_t>(rec.len);
            ++records;
            const int t = rec.msg[0] - '0';
            const int i = std::stoi(rec.msg.substr(2));
            if (t < 0 || t >= k_threads || i <= last[t]) in_order = false;
            last[t] = i;
        }
    }
    for (auto &t : loggers) t.join();
    const rbuf_stat st = stat_of(r.get());
    EXPECT_TRUE(in_order);
    EXPECT_EQ(st.write_count, k_threads * k_lines);
    EXPECT_EQ(st.read_byte, bytes);
    EXPECT_EQ(st.write_byte, st.read_byte + st.drop_byte);
    EXPECT_EQ(st.write_count, records + st.drop_count);
    EXPECT_GT(records, 0);
}

}  // namespace
