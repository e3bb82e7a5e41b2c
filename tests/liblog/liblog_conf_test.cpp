// The logger's configuration from an ini "log" section: key order, values, refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/vfile/jtile.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A stand-in for the sinks that arrive later: records every code handed to it.
struct SinkCall {
    int kind;
    int code;
    std::string text;
    intptr_t number;
};
std::vector<SinkCall> g_calls;

template <int Kind>
struct FakeSink {
    static void *create() { return &g_calls; }
    static void destroy(void *) {}
    static int ioctl(void *, int code, void *value, size_t) {
        const bool text = code != LOG2_IOC_FILE_SIZE && code != LOG2_IOC_FILE_NUM;
        g_calls.push_back({Kind, code, text ? static_cast<const char *>(value) : "",
                           text ? 0 : reinterpret_cast<intptr_t>(value)});
        return 0;
    }
    static constexpr log2_sink_ops ops{create, destroy, ioctl, nullptr, nullptr, nullptr};
};

class LogConfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jtile_init();
        unsetenv("JT_LOG_DBG");
        log2_set_dbg_print(0);
        // The first configuration takes the global context; the tests work on private ones.
        static const bool global_taken = log2_ctx_for_init() != nullptr;
        ASSERT_TRUE(global_taken);
        g_calls.clear();
        log2_register_sink(LOG2_SINK_FILE, &FakeSink<LOG2_SINK_FILE>::ops);
        log2_register_sink(LOG2_SINK_SYSLOG, &FakeSink<LOG2_SINK_SYSLOG>::ops);
        log2_register_sink(LOG2_SINK_BSV_UDP, &FakeSink<LOG2_SINK_BSV_UDP>::ops);
    }
    void TearDown() override {
        for (log2_ctx *c : made_) log2_exit(c);
        for (int k = 0; k < LOG2_SINK_COUNT; ++k) log2_register_sink(k, nullptr);
        log2_set_dbg_print(0);
        unsetenv("JT_LOG_DBG");
    }
    log2_ctx *from(const char *text, const char *name = nullptr) {
        log2_ctx *c = log2_init_ini_str(text, name);
        EXPECT_NE(c, nullptr);
        made_.push_back(c);
        return c;
    }
    log2_info info(log2_ctx *c) {
        log2_info i{};
        EXPECT_EQ(log2_get_info(c, &i), 0);
        return i;
    }
    std::vector<log2_ctx *> made_;
};

TEST_F(LogConfTest, SectionWithoutKeysKeepsTheDefaults) {
    log2_ctx *c = from("[log]\nother = 1\n[elsewhere]\nlevel = err\n");
    const log2_info i = info(c);
    EXPECT_EQ(i.level, 7);
    EXPECT_EQ(i.flags, 0x27u);
    EXPECT_EQ(i.console_on, 1);
    EXPECT_EQ(i.file_on, 0);
    EXPECT_EQ(i.syslog_on, 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(LogConfTest, EveryKeyReachesTheLoggerInItsOrder) {
    log2_ctx *c = from(
        "[log]\n"
        "file_size = 4k\n"
        "key = s3cret\n"
        "max_num_file = 3\n"
        "file = run.log\n"
        "file_mode = a\n"
        "file_dir = logs\n"
        "bsvlog = udp://127.0.0.1:5140\n"
        "syslog = udp://127.0.0.1:514\n"
        "flags = tid|no_colour\n"
        "level = err\n"
        "debug = 0\n");
    const log2_info i = info(c);
    EXPECT_EQ(i.level, 3);
    EXPECT_EQ(i.flags, static_cast<uint32_t>(LOG2_FMT_TID));
    EXPECT_EQ(i.file_on, 1);
    EXPECT_EQ(i.syslog_on, 1);
    ASSERT_EQ(g_calls.size(), 8u);
    const std::vector<std::pair<int, std::string>> expect = {
        {LOG2_IOC_SYSLOG_URL, "udp://127.0.0.1:514"},
        {LOG2_IOC_BSV_URL, "udp://127.0.0.1:5140"},
        {LOG2_IOC_FILE_DIR, "logs"},
        {LOG2_SINK_IOC_FILE_MODE, "a"},
        {LOG2_IOC_FILE_OPEN, "run.log"},
        {LOG2_IOC_FILE_NUM, ""},
        {LOG2_IOC_FILE_KEY, "s3cret"},
        {LOG2_IOC_FILE_SIZE, ""},
    };
    for (size_t n = 0; n < expect.size(); ++n) {
        EXPECT_EQ(g_calls[n].code, expect[n].first) << n;
        EXPECT_EQ(g_calls[n].text, expect[n].second) << n;
    }
    EXPECT_EQ(g_calls[0].kind, LOG2_SINK_SYSLOG);
    EXPECT_EQ(g_calls[1].kind, LOG2_SINK_BSV_UDP);
    EXPECT_EQ(g_calls[2].kind, LOG2_SINK_FILE);
    EXPECT_EQ(g_calls[5].number, 3);
    EXPECT_EQ(g_calls[7].number, 4096);
}

TEST_F(LogConfTest, FileSwitchIsOnEvenWithoutAFileSink) {
    log2_register_sink(LOG2_SINK_FILE, nullptr);
    log2_ctx *c = from("[log]\nfile = x.log\n");
    EXPECT_EQ(info(c).file_on, 1);
}

TEST_F(LogConfTest, UnknownLevelKeepsTheLevelsAndSaysSo) {
    CaptureStderr();
    log2_ctx *c = from("[log]\nlevel = loud\n");
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [loud]\n");
    EXPECT_EQ(info(c).level, 7);
    // A crit line still comes through.
    std::vector<std::string> seen;
    static std::vector<std::string> *sink;
    sink = &seen;
    auto hook = [](uint32_t, const char *, const char *line, int len) {
        sink->emplace_back(line, static_cast<size_t>(len));
    };
    log2_ioctl(c, LOG2_IOC_CONSOLE, reinterpret_cast<void *>(intptr_t{0}), 0);
    log2_ioctl(c, LOG2_IOC_HOOK_INFO, reinterpret_cast<void *>(+hook), 0);
    log2_ioctl(c, LOG2_IOC_HOOK_WARN, reinterpret_cast<void *>(+hook), 0);
    log2_printf(c, LOG2_CRIT | LOG2_F_NO_EXIT, "t", nullptr, 0, nullptr, "still here");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("still here"), std::string::npos);
}

TEST_F(LogConfTest, FileSizeBelowTheMinimumOrBeyond32BitsIsRefused) {
    struct Case {
        const char *value;
        const char *warning;  // empty: applied
        intptr_t applied;
    };
    const Case cases[] = {
        {"1k", "log2_ioctl log.file_size=1024 (must>=2048 error)", 0},
        {"2047", "log2_ioctl log.file_size=2047 (must>=2048 error)", 0},
        {"4G", "log2_ioctl log.file_size=4294967296 (must<=2147483647 error)", 0},
        {"2048", "", 2048},
        {"1M", "", 1048576},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        g_calls.clear();
        CaptureStderr();
        from(("[log]\nfile_size = " + std::string(k.value) + "\n").c_str());
        const std::string err = GetCapturedStderr();
        if (*k.warning != '\0') {
            EXPECT_NE(err.find(k.warning), std::string::npos) << err;
            EXPECT_TRUE(g_calls.empty());
        } else {
            EXPECT_EQ(err, "");
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].number, k.applied);
        }
    }
}

TEST_F(LogConfTest, DebugPrintingOnlyForOneOrANonZeroEnvironmentInteger) {
    auto dbg_on = [] {
        CaptureStderr();
        log2_dbg_printf("probe\n");
        return GetCapturedStderr() == "probe\n";
    };
    from("[log]\ndebug = yes\n");
    EXPECT_FALSE(dbg_on());
    for (const char *env : {"0", "abc", "", "1x"}) {
        setenv("JT_LOG_DBG", env, 1);
        from("[log]\n");
        EXPECT_FALSE(dbg_on()) << env;
    }
    setenv("JT_LOG_DBG", "2", 1);
    CaptureStderr();
    from("[log]\nlevel = warn\nkey = hidden\n");
    const std::string out = GetCapturedStderr();
    EXPECT_NE(out.find("conf=[ini text of 32 bytes]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log.level=warn\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log.key=***\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    unsetenv("JT_LOG_DBG");
    log2_set_dbg_print(0);
    from("[log]\ndebug = 1\n");
    EXPECT_TRUE(dbg_on());
}

// Log targets and file names may be URLs with logins: the set-up's own lines show them masked.
TEST_F(LogConfTest, SetUpLinesShowUrlsMasked) {
    setenv("JT_LOG_DBG", "1", 1);
    CaptureStderr();
    from(
        "[log]\n"
        "syslog = udp://alice:Pw1@host:514\n"
        "bsvlog = udp://bob:Pw2@host:5140\n"
        "file_dir = ///carol:Pw3@srv/logs\n"
        "file = jtp://dave:Pw4@srv/run.log\n");
    const std::string out = GetCapturedStderr();
    unsetenv("JT_LOG_DBG");
    log2_set_dbg_print(0);
    for (const char *secret : {"alice", "Pw1", "bob", "Pw2", "carol", "Pw3", "dave", "Pw4"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    EXPECT_NE(out.find("log.syslog=udp://user:pwd@host:port/\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log.file=jtp://user:pwd@host/run.log\n"), std::string::npos) << out;
    // The logger itself still gets the whole targets.
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].text, "udp://alice:Pw1@host:514");
}

TEST_F(LogConfTest, NamedSectionReplacesLog) {
    log2_ctx *c = from("[log]\nlevel = err\n[log_x]\nlevel = warn\n", "x");
    EXPECT_EQ(info(c).level, 4);
    c = from("[log]\nlevel = err\n", "y");  // log_y is missing: nothing changes
    EXPECT_EQ(info(c).level, 7);
    const std::string longname(300, 'n');
    c = from("[log]\nlevel = err\n", longname.c_str());
    EXPECT_EQ(info(c).level, 7);
}

TEST_F(LogConfTest, UnreadableConfigurationsLeaveTheContextAlone) {
    log2_set_dbg_print(1);
    CaptureStderr();
    log2_ctx *a = log2_init_imp("ini_str", nullptr, nullptr);
    log2_ctx *b = log2_init_imp("xml", "[log]\nlevel = err\n", nullptr);
    log2_ctx *c = log2_init_ini_file("/nonexistent/dir/jtdd.ini", nullptr);
    const std::string out = GetCapturedStderr();
    for (log2_ctx *x : {a, b, c}) {
        ASSERT_NE(x, nullptr);
        made_.push_back(x);
        EXPECT_EQ(info(x).level, 7);
    }
    EXPECT_NE(out.find("type [xml] error\n"), std::string::npos) << out;
    EXPECT_NE(out.find("conf_load [/nonexistent/dir/jtdd.ini] failed\n"), std::string::npos);
}

TEST_F(LogConfTest, ReadsAnIniFile) {
    char tmpl[] = "/tmp/log_conf_XXXXXX.ini";
    const int fd = mkstemps(tmpl, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << "\xEF\xBB\xBF[log]\nlevel = noti\n";
    log2_ctx *c = log2_init_ini_file(tmpl, nullptr);
    made_.push_back(c);
    EXPECT_EQ(info(c).level, 5);
    unlink(tmpl);
}

}  // namespace
