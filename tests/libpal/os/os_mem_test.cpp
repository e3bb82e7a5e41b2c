// Processor count and model, page size and memory figures, and the memory throttle.
#include "libpal/os/os_mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "support/log_capture.h"
#include "support/one_cpu.h"
#include "support/run_cmd.h"

namespace {

// A file with the given content that lives as long as the fixture object.
class TempFile {
  public:
    explicit TempFile(const std::string &content) {
        // mkstemp creates a uniquely named file; the descriptor is closed at once and the file is
        // rewritten by name.
        char tmpl[] = "/tmp/jt_os_mem_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        // The temporary stream flushes and closes at the end of this statement, so the content is
        // on disk before any reader opens it.
        std::ofstream(path_) << content;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// The command's output is returned with its trailing newline; atoi stops at that newline, and
// other callers must allow for it.
std::string run(const char *cmd) {
    std::string out;
    jt_test::run_cmd(cmd, &out);
    return out;
}

TEST(OsCpu, CountFallsBackToConfiguredThenOne) {
    struct Case {
        long online, configured;
        int want;
    };
    // The online count is used when positive, otherwise the configured count when positive,
    // otherwise 1. For example {0, 8} gives 8, {-1, -1} gives 1 and {1, 0} gives 1.
    const Case cases[] = {{4, 8, 4}, {0, 8, 8}, {0, 0, 1}, {-1, -1, 1}, {-1, 3, 3}, {1, 0, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(os_mem_detail::cpu_count_pick(c.online, c.configured), c.want)
            << c.online << "/" << c.configured;
    }
}

TEST(OsCpu, CountMatchesGetconf) {
    const int n = os_get_cpu_count();
    EXPECT_EQ(n, std::atoi(run("getconf _NPROCESSORS_ONLN").c_str()));
    EXPECT_EQ(os_get_cpu_count(), n);
}

// The processors a thread may use follow its affinity, as nproc counts them, also for the
// threads it starts; the processor count does not.
TEST(OsCpu, UsableProcessorsFollowTheAffinity) {
    EXPECT_EQ(os_get_cpu_usable(), std::atoi(run("nproc").c_str()));
    EXPECT_LE(os_get_cpu_usable(), os_get_cpu_count());
    const int all = os_get_cpu_usable();
    {
        // While `one` lives, the test expects one usable processor in this thread, in a child
        // process run through nproc, and in a thread started from here. The online count stays as
        // getconf reports it.
        jt_test::OneProcessor one;
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(os_get_cpu_usable(), 1);
        EXPECT_EQ(std::atoi(run("nproc").c_str()), 1);
        int seen = 0;
        std::thread([&seen] { seen = os_get_cpu_usable(); }).join();
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(os_get_cpu_count(), std::atoi(run("getconf _NPROCESSORS_ONLN").c_str()));
    }
    // Leaving the scope is expected to give back the earlier usable count.
    EXPECT_EQ(os_get_cpu_usable(), all);
}

TEST(OsCpu, ModelFromCpuinfo) {
    struct Case {
        const char *content;
        const char *want;
    };
    // The first "model name" value is taken with trailing spaces trimmed, and " [N Core]" is
    // appended from the count argument. A missing line or an unreadable file gives the fallback
    // text exactly as spelled here, and an empty value leaves only the suffix.
    const Case cases[] = {
        {"processor\t: 0\nvendor_id\t: X\nmodel name\t: Example CPU @ 2.00GHz  \nflags\t\t: a:b\n"
         "processor\t: 1\nmodel name\t: Second\n",
         "Example CPU @ 2.00GHz [4 Core]"},
        {"processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd0c\n", "unkown cpu [4 Core]"},
        {"model name:\n", " [4 Core]"},
        {"", "unkown cpu [4 Core]"},
    };
    for (const auto &c : cases) {
        TempFile f(c.content);
        char out[256];
        EXPECT_STREQ(os_mem_detail::cpu_model_from(f.path(), 4, out, sizeof(out)), c.want);
    }
    char out[256];
    EXPECT_STREQ(os_mem_detail::cpu_model_from("/nonexistent/cpuinfo", 2, out, sizeof(out)),
                 "unkown cpu [2 Core]");
}

TEST(OsCpu, LongModelIsCut) {
    TempFile f("model name\t: " + std::string(400, 'm') + "\n");
    char out[256];
    // A 400-character model in a 256-byte buffer comes back as 255 characters, and no core suffix
    // is left in it.
    EXPECT_EQ(std::string(os_mem_detail::cpu_model_from(f.path(), 1, out, sizeof(out))),
              std::string(255, 'm'));
}

TEST(OsCpu, LiveModelEndsWithTheCoreCount) {
    const std::string model = os_get_cpu_model();
    const std::string tail = " [" + std::to_string(os_get_cpu_count()) + " Core]";
    ASSERT_GE(model.size(), tail.size());
    EXPECT_EQ(model.substr(model.size() - tail.size()), tail);
    EXPECT_EQ(os_get_cpu_model(), os_get_cpu_model());  // computed once
}

TEST(OsMem, AvailableFromMeminfo) {
    struct Case {
        const char *content;
        uint64_t want;
    };
    const Case cases[] = {
        {"MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n",
         2048ull * 1024},
        {"MemTotal:       16384000 kB\nMemFree:          100 kB\n", 0},  // older kernels
        {"MemAvailable:\n", 0},
        {"MemAvailable: x kB\n", 0},
        {"MemAvailable: -5 kB\n", 0},
        {"MemAvailable: 99999999999999999999 kB\n", 0},
        {"MemAvailable: 18014398509481984 kB\n", UINT64_MAX},
        {"", 0},
    };
    for (const auto &c : cases) {
        TempFile f(c.content);
        EXPECT_EQ(os_mem_detail::mem_avail_from(f.path()), c.want) << c.content;
    }
    EXPECT_EQ(os_mem_detail::mem_avail_from("/nonexistent/meminfo"), 0u);
}

TEST(OsMem, LiveFigures) {
    const uint64_t total = os_mem_get_total();
    EXPECT_EQ(total, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                         static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    const uint64_t avail = os_mem_get_avail();
    EXPECT_GT(avail, 0u);
    EXPECT_LE(avail, total);
    // The available figure comes from a kB count, so it is always a whole multiple of 1024.
    EXPECT_EQ(avail % 1024, 0u);
}

TEST(OsMemInfo, TextFromFigures) {
    struct Case {
        uint64_t total;
        int32_t page;
        const char *want;
    };
    const Case cases[] = {
        {0, 4096, "0 PS=4096"},  // before the memory facts are known
        {16ull << 30, 4096, "16.0G PS=4096"},
        {(15ull << 30) + (512ull << 20), 65536, "15.5G PS=65536"},
        {UINT64_MAX, 2147483647, "16.0E PS=2147483647"},  // the widest text fits
    };
    for (const auto &c : cases) {
        char out[128];
        EXPECT_STREQ(os_mem_detail::mem_info_from(c.total, c.page, out, sizeof(out)), c.want)
            << c.total;
    }
}

// The live text speaks of this machine: the page size getconf reports and the MemTotal of
// /proc/meminfo (the same figure the kernel gives as physical pages).
TEST(OsMemInfo, LiveTextAfterStartup) {
    // mem_init comes first; before it the text would report a total of 0.
    mem_init();
    const std::string text = os_mem_info_str();
    const size_t ps = text.find(" PS=");
    ASSERT_NE(ps, std::string::npos) << text;
    // The run output ends with a newline, hence the "\n" added on this side.
    EXPECT_EQ(text.substr(ps + 4) + "\n", run("getconf PAGESIZE"));

    const uint64_t kb = std::stoull(run("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    ASSERT_GT(kb, 0u);
    const std::string size = text.substr(0, ps);
    const double shown = std::stod(size);
    const std::string units = "KMGTPE";
    // The letter's position sets how many times the byte count is divided by 1024. For a MemTotal
    // of 16384000 kB, 16777216000 bytes divided three times for G gives 15.625, which is shown as
    // 15.6G; the 0.051 tolerance covers that rounding.
    const size_t unit = units.find(size.back());
    ASSERT_NE(unit, std::string::npos) << text;
    double real = static_cast<double>(kb) * 1024;
    for (size_t i = 0; i <= unit; ++i) real /= 1024;
    EXPECT_NEAR(shown, real, 0.051) << text;

    // Repeated calls give the same buffer and text.
    const char *again = os_mem_info_str();
    EXPECT_EQ(again, os_mem_info_str());
    EXPECT_EQ(text, again);
}

TEST(OsMem, UsageAndSleepFormula) {
    // Usage is the share of the total that is not available, for example 1000 total with 200
    // available is 80. A zero total and more available than installed both give 0, and the
    // UINT64_MAX cases show the sum does not overflow.
    EXPECT_EQ(os_mem_detail::usage_pct(0, 0), 0);
    EXPECT_EQ(os_mem_detail::usage_pct(1000, 200), 80);
    EXPECT_EQ(os_mem_detail::usage_pct(1000, 5000), 0);  // more available than installed
    EXPECT_EQ(os_mem_detail::usage_pct(1000, 0), 100);
    EXPECT_EQ(os_mem_detail::usage_pct(UINT64_MAX, 0), 100);
    EXPECT_EQ(os_mem_detail::usage_pct(UINT64_MAX, UINT64_MAX / 2), 50);

    // The sleep is 200 ms at the threshold and grows with the distance above it; 2000 ms is the
    // largest value these cases produce.
    EXPECT_EQ(os_mem_detail::throttle_sleep_ms(80, 80), 200);
    EXPECT_EQ(os_mem_detail::throttle_sleep_ms(90, 80), 400);
    EXPECT_EQ(os_mem_detail::throttle_sleep_ms(110, 80), 2000);
    EXPECT_EQ(os_mem_detail::throttle_sleep_ms(100, 70), 2000);
    EXPECT_EQ(os_mem_detail::throttle_sleep_ms(100, 71), 1882);
}

int g_usage = 0;
int g_usage_reads = 0;
int fake_usage() {
    ++g_usage_reads;
    return g_usage;
}

TEST(OsMemThrottle, DefaultsAndOneCheckPerInterval) {
    const auto now = static_cast<int64_t>(os_get_mono_ms());
    // last check just now: nothing is read, but the defaults are filled in first
    os_mem_usage_conf conf{0, -1, 0, 0, now};
    g_usage_reads = 0;
    EXPECT_EQ(os_mem_detail::check_usage_sleep(&conf, fake_usage), 0);
    EXPECT_EQ(conf.usage_pct, 80);
    EXPECT_EQ(conf.check_ms, 500);
    EXPECT_EQ(conf.log_ms, 15000);
    EXPECT_EQ(conf.last_check_ms, now);
    EXPECT_EQ(g_usage_reads, 0);

    // an old check: memory is read once, a call right after reads nothing
    conf = {80, 60000, 0, 0, now - 60000};
    g_usage = 10;
    EXPECT_EQ(os_mem_detail::check_usage_sleep(&conf, fake_usage), 0);
    EXPECT_EQ(os_mem_detail::check_usage_sleep(&conf, fake_usage), 0);
    EXPECT_EQ(g_usage_reads, 1);
    EXPECT_GE(conf.last_check_ms, now);
}

TEST(OsMemThrottle, SleepsAtTheThresholdAndLogsOncePerInterval) {
    jt_test::LogCapture cap;
    // A 1 ms check interval and a last check at 0 force a read; usage equal to the threshold
    // already sleeps and logs.
    os_mem_usage_conf conf{75, 1, 60000, 0, 0};
    g_usage = 75;
    EXPECT_EQ(os_mem_detail::check_usage_sleep(&conf, fake_usage), 200);
    EXPECT_TRUE(cap.has(LOG2_DBG, "mem_usage=75% sleep 200 ms ...")) << cap.dump();
    EXPECT_GT(conf.last_log_ms, 0);

    // Clearing the last check time forces the next call to read again.
    conf.last_check_ms = 0;
    g_usage = 74;  // below the threshold: no sleep
    EXPECT_EQ(os_mem_detail::check_usage_sleep(&conf, fake_usage), 0);

    conf.last_check_ms = 0;
    g_usage = 76;
    // At 76 against 75 the sleep is 202 ms, but no second line is logged because 60 s have not
    // passed since the first.
    EXPECT_EQ(os_mem_detail::check_usage_sleep(&conf, fake_usage), 202);
    EXPECT_EQ(cap.lines().size(), 1u) << cap.dump();  // within the log interval
}

TEST(OsMemThrottle, LiveCallReturns) {
    // A threshold of 100 % is never passed while the machine has any memory available.
    os_mem_usage_conf conf{100, 0, 0, 0, 0};
    EXPECT_EQ(os_mem_check_usage_sleep(&conf), 0);
    EXPECT_GT(conf.last_check_ms, 0);
    // A null conf is accepted and returns 0.
    EXPECT_EQ(os_mem_check_usage_sleep(nullptr), 0);
}

// ---- memory facts ----

TEST(MemInit, KeepsPageSizeItsLogAndTotal) {
    jt_test::LogCapture cap;
    mem_init();
    EXPECT_EQ(mem_get_pagesize(), sysconf(_SC_PAGESIZE));
    // The stored page size is a power of two, so shifting 1 by its log gives it back.
    EXPECT_EQ(1 << mem_get_pagesize_log(), mem_get_pagesize());
    EXPECT_EQ(mem_get_total(), os_mem_get_total());
    EXPECT_GT(mem_get_total(), 0u);
    EXPECT_TRUE(cap.has(LOG2_VERB, "pagesize=")) << cap.dump();
}

TEST(MemInit, PageSizeRule) {
    struct Case {
        long system;
        int32_t page, log2;
        bool warned;
    };
    // A positive system value is kept with its log2, 1 giving log 0; zero or a negative value
    // falls back to 4096 and log 12, with a warning.
    const Case cases[] = {{4096, 4096, 12, false},
                          {65536, 65536, 16, false},
                          {0, 4096, 12, true},
                          {-1, 4096, 12, true},
                          {1, 1, 0, false}};
    for (const auto &c : cases) {
        jt_test::LogCapture cap;
        int32_t log2 = -1;
        EXPECT_EQ(mem_detail::page_size_from(c.system, &log2), c.page);
        EXPECT_EQ(log2, c.log2);
        EXPECT_EQ(cap.has(LOG2_WARN, "mem_pagesize get failed fix=4096"), c.warned);
    }
}

}  // namespace
