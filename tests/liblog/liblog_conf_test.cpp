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
#include "support/log_capture.h"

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
        // As the file sink: an open mode is "a" or "w".
        if (code == LOG2_SINK_IOC_FILE_MODE && strcmp(static_cast<const char *>(value), "a") != 0 &&
            strcmp(static_cast<const char *>(value), "w") != 0)
            return -1;
        g_calls.push_back({Kind, code, text ? static_cast<const char *>(value) : "",
                           text ? 0 : reinterpret_cast<intptr_t>(value)});
        return 0;
    }
    static void info(const void *, log2_info *out) {
        if (Kind == LOG2_SINK_FILE) out->file_max_size = 0x200000;
    }
    static constexpr log2_sink_ops ops{create, destroy, ioctl, nullptr, info, nullptr};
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

// Every value that cannot be used as written gets one line (at err, so that a run shows it)
// naming the text, the section and the key, and saying what is used instead; nothing else is
// said, and the value used is that one.
TEST_F(LogConfTest, WrongValuesAreNamedWithWhatIsUsedInstead) {
    struct Case {
        const char *key;
        const char *value;
        const char *says;  // after "[ini text] [log] key = value: "; "" when the value is taken
        int code;          // the sink code the value reaches, 0 for none
        intptr_t number;
    };
    const std::string sizes = "not a size from 2048 bytes to 2G-1; 2097152 is used";
    const std::string nums =
        "not a whole number of files to keep (2 or more, or 0 for all); no file is pruned";
    const Case cases[] = {
        {"debug", "yes", "neither 0 nor 1; debug printing stays off", 0, 0},
        {"debug", "0", "", 0, 0},
        {"level", "loud", "not a level (verb|dbg|info|noti|warn|err|crit); the level stays dbg", 0,
         0},
        {"level", "err", "", 0, 0},
        {"flags", "tid|zzz",
         "zzz is no word of the line format (no_colour, time, time_ms, func, tid, tid_name, "
         "file); the other words apply",
         0, 0},
        {"flags", "zzz",
         "zzz is no word of the line format (no_colour, time, time_ms, func, tid, tid_name, "
         "file); the format stays as it was",
         0, 0},
        {"file_mode", "x", "neither a (append) nor w (start afresh); a is used", 0, 0},
        {"file_mode", "w", "", LOG2_SINK_IOC_FILE_MODE, 0},
        {"max_num_file", "abc", nums.c_str(), 0, 0},
        {"max_num_file", "-1", nums.c_str(), 0, 0},
        {"max_num_file", "1", nums.c_str(), 0, 0},
        {"max_num_file", "3x", nums.c_str(), 0, 0},
        {"max_num_file", "99999999999", nums.c_str(), 0, 0},
        {"max_num_file", "3", "", LOG2_IOC_FILE_NUM, 3},
        {"max_num_file", "0", "", LOG2_IOC_FILE_NUM, 0},
        {"file_size", "0", sizes.c_str(), 0, 0},
        {"file_size", "1k", sizes.c_str(), 0, 0},
        {"file_size", "2047", sizes.c_str(), 0, 0},
        {"file_size", "4G", sizes.c_str(), 0, 0},
        {"file_size", "abc", sizes.c_str(), 0, 0},
        {"file_size", "2k2", sizes.c_str(), 0, 0},
        {"file_size", "2048", "", LOG2_IOC_FILE_SIZE, 2048},
        {"file_size", "1M", "", LOG2_IOC_FILE_SIZE, 1048576},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.key) + " = " + k.value);
        g_calls.clear();
        jt_test::LogCapture log;
        CaptureStderr();
        log2_ctx *c =
            from(("[log]\nfile = x.log\n" + std::string(k.key) + " = " + k.value + "\n").c_str());
        EXPECT_EQ(GetCapturedStderr(), "");
        const std::string line = "[ini text] [log] " + std::string(k.key) + " = " + k.value + ": ";
        if (*k.says != '\0') {
            EXPECT_EQ(log.count(LOG2_ERR, line + k.says + "\n"), 1) << log.dump();
        }
        EXPECT_EQ(log.count(LOG2_ERR, ""), *k.says != '\0' ? 1 : 0) << log.dump();
        const log2_info i = info(c);
        if (std::string(k.key) == "level") {
            EXPECT_EQ(i.level, *k.says != '\0' ? 7 : 3);
        }
        if (std::string(k.key) == "flags") {
            EXPECT_EQ(i.flags,
                      std::string(k.value) == "zzz" ? 0x27u : LOG2_FMT_COLOUR | LOG2_FMT_TID);
        }
        // The file is opened first (x.log); what the value reached comes after.
        std::vector<SinkCall> after;
        for (const SinkCall &call : g_calls)
            if (call.code != LOG2_IOC_FILE_OPEN) after.push_back(call);
        if (k.code == 0) {
            EXPECT_TRUE(after.empty()) << after.size();
        } else {
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].code, k.code);
            if (k.code != LOG2_SINK_IOC_FILE_MODE) {
                EXPECT_EQ(after[0].number, k.number);
            }
        }
    }
    // A wrong level leaves a crit line coming through.
    log2_ctx *c = from("[log]\nlevel = loud\n");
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
