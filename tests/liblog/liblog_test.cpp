// The logger: level texts, format words, lines, outputs, hooks, sinks, threads and the crit exit.
#include "liblog/liblog.h"

#include <gtest/gtest.h>

#include "support/clock_now.h"
#include "support/env_var.h"
#include "support/tty_capture.h"
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Packs an integer into the void* value argument that log2_ioctl takes for switches, levels and
// flags.
void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}
template <class Fn>
void *as_fn(Fn *fn) {
    // Passes a hook function through the same void* argument for the hook control codes.
    return reinterpret_cast<void *>(fn);
}

// Kernel thread id, compared with the bracketed number in lines.
uint32_t this_tid() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// ---- What the outputs and sinks received --------------------------------------------------

struct OutLine {
    uint32_t level;
    std::string tag;  // "<null>" for a null tag
    std::string text;
};
// Cleared in each SetUp. Hooks append here from whichever thread logged.
std::vector<OutLine> g_out;  // written under the logger's mutex

// Copies exactly len bytes of the line, and records a null tag as "<null>" so that case is
// visible.
void out_hook(uint32_t level, const char *tag, const char *line, int len) {
    g_out.push_back({level, tag != nullptr ? tag : "<null>", std::string(line, len)});
}

struct Record {
    uint32_t flags;
    std::string tag, file, func, msg;
    int line;
};
std::vector<Record> g_records;

// Keeps a null tag visible as "<null>" and stores other null pieces as empty strings, so tests
// compare plain strings.
void record_write(uint32_t flags, const char *tag, const char *file, int line, const char *func,
                  const char *msg) {
    g_records.push_back(
        {flags, tag ? tag : "<null>", file ? file : "", func ? func : "", msg ? msg : "", line});
}
int g_record_exits = 0;
// Counts the sink's exit calls, which the shutdown test uses to see that a second shutdown does
// nothing.
void record_exit() {
    ++g_record_exits;
}
constexpr log2_record_ops k_record_ops{record_write, record_exit};

// Installs the record sink for one test.
class RecordSink {
  public:
    // Clears earlier records before installing the sink. The destructor uninstalls it so later
    // tests stop feeding g_records.
    RecordSink() {
        g_records.clear();
        log2_set_record_sink(&k_record_ops);
    }
    ~RecordSink() { log2_set_record_sink(nullptr); }
};

// A private context whose lines go to the two output hooks; its console is off unless a test
// turns it on.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_out.clear();
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        // With the console off, stderr stays quiet. Both hooks point at out_hook, so every level
        // lands in g_out: crit, err and warn on the warn side, and noti, info and dbg on the info
        // side.
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(0), 0), 0);
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOC_HOOK_INFO, as_fn(out_hook), 0), 0);
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOC_HOOK_WARN, as_fn(out_hook), 0), 0);
    }
    void TearDown() override { log2_exit(ctx_); }

    void set_flags(uint32_t flags) {
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOC_FLAGS, as_value(flags), 0), 0);
    }
    // The one line the hooks received.
    std::string only_line() {
        // Checks that exactly one line arrived, and returns an empty string instead of touching an
        // empty vector.
        EXPECT_EQ(g_out.size(), 1u);
        return g_out.empty() ? std::string() : g_out.back().text;
    }

    log2_ctx *ctx_ = nullptr;
};

// ---- Level texts ----------------------------------------------------------------------------

TEST(LogLevelText, EveryLevelHasItsNamePrefixAndSyslogName) {
    struct Row {
        int level;
        const char *name, *prefix, *syslog;
    };
    // Levels 2 (crit) to 8 (verb). Each row is checked in both directions: number to text and text
    // back to number.
    constexpr Row rows[] = {
        {8, "verb", "VERB", "debug"},  {7, "dbg", "DEBUG", "debug"}, {6, "info", "INFO", "info"},
        {5, "noti", "NOTI", "notice"}, {4, "warn", "WARN", "warn"},  {3, "err", "ERROR", "error"},
        {2, "crit", "CRIT", "crit"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(log_level_2_str(r.level), r.name);
        EXPECT_STREQ(log_level_2_prefix(r.level), r.prefix);
        EXPECT_STREQ(log_level_2_syslog_str(r.level), r.syslog);
        EXPECT_EQ(log_level_str_2_int(r.name), r.level);
        EXPECT_EQ(log_prefix_2_int(r.prefix), r.level);
    }
    // Levels 0 and 1 have syslog names only. Any level without a text gets "unkown(N)" with its
    // number.
    EXPECT_STREQ(log_level_2_syslog_str(0), "panic");
    EXPECT_STREQ(log_level_2_syslog_str(1), "alert");
    EXPECT_STREQ(log_level_2_str(1), "unkown(1)");
    EXPECT_STREQ(log_level_2_prefix(9), "unkown(9)");
    EXPECT_STREQ(log_level_2_str(-1), "unkown(-1)");
    EXPECT_STREQ(log_level_2_syslog_str(9), "unkown(9)");
}

TEST(LogLevelText, UnknownNamesAreRefusedCaseSensitively) {
    // A null name fails silently. The other failures print a complaint on stderr. Names are
    // matched case-sensitively, and a syslog name is not accepted as a level name.
    EXPECT_EQ(log_level_str_2_int(nullptr), -1);
    CaptureStderr();
    EXPECT_EQ(log_level_str_2_int("DBG"), -1);
    EXPECT_EQ(log_level_str_2_int("debug"), -1);
    EXPECT_EQ(log_prefix_2_int("debug"), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "error: invalid level [DBG]\nerror: invalid level [debug]\n"
              "error: invalid prefix [debug]\n");
}

TEST(LogLevelText, NamesAndHelpTexts) {
    EXPECT_STREQ(log_level_names_str(), "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(log_level_help_str(),
                 "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\n"
                 "log.crit=2");
    // Equal pointers: the help text is built once and the same buffer is returned each time.
    EXPECT_EQ(log_level_help_str(), log_level_help_str());
}

// ---- Line-format words --------------------------------------------------------------------

TEST(LogFlagWords, WordsGiveTheirBits) {
    struct Case {
        const char *words;
        int flags;
        const char *complaint;
    };
    // Every result starts from 0x20, which only no_colour clears, so an empty or invalid list
    // still gives 0x20. Words are applied in order: "time|time_ms" (0x60) loses the time bit that
    // "time_ms|time" (0x62) keeps. An invalid word is listed in the complaint, and the others
    // still count: "tid|bogus|func" gives 0x25.
    constexpr Case cases[] = {
        {"time|tid|func", 0x27, ""},
        {"no_colour", 0x00, ""},
        {"no_colour|time|tid|func", 0x07, ""},
        {"time_ms", 0x60, ""},
        {"time|time_ms", 0x60, ""},
        {"time_ms|time", 0x62, ""},  // time tested first when building: seconds only
        {"file", 0x38, ""},
        {"tid_name", 0xa0, ""},
        {"tid|bogus|func", 0x25, "Invalid tags: [bogus]\n"},
        {"Time", 0x20, "Invalid tags: [Time]\n"},
        {"", 0x20, "Invalid tags: []\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        CaptureStderr();
        EXPECT_EQ(log_flags_2_int(c.words), c.flags);
        EXPECT_EQ(GetCapturedStderr(), c.complaint);
    }
    EXPECT_EQ(log_flags_2_int(nullptr), -1);
}

// ---- Line building ------------------------------------------------------------------------

TEST_F(LoggerTest, DefaultLineIsTimeTidFunctionAndMessage) {
    // The result is the formatted message's length ("hello 7" is 7), not the length of the built
    // line.
    EXPECT_EQ(log2_printf(ctx_, LOG2_DBG, "t", "src/x.cpp", 12, "run", "hello %d", 7), 7);
    const std::string line = only_line();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(line, m, std::regex(R"((\d\d:\d\d:\d\d) \[(\d+)\] run\(\): hello 7\n)")))
        << line;
    EXPECT_EQ(std::stoul(m[2]), this_tid());
    EXPECT_EQ(g_out.back().level, LOG2_DBG);
    EXPECT_EQ(g_out.back().tag, "t");
}

TEST_F(LoggerTest, TimePieceIsLocalTime) {
    char before[16], after[16];
    // Local time is taken before and after the call, so a second that ticks over during the call
    // still matches one of the two texts.
    time_t t0 = jt_test::now_sec();
    tm tm0{};
    strftime(before, sizeof(before), "%H:%M:%S ", localtime_r(&t0, &tm0));
    set_flags(LOG2_FMT_TIME);
    log2_printf(ctx_, LOG2_DBG, "t", nullptr, 0, nullptr, "x");
    time_t t1 = jt_test::now_sec();
    tm tm1{};
    strftime(after, sizeof(after), "%H:%M:%S ", localtime_r(&t1, &tm1));
    const std::string piece = only_line().substr(0, 9);
    EXPECT_TRUE(piece == before || piece == after) << piece;
}

TEST_F(LoggerTest, PiecesFollowTheFlagsInTheirOrder) {
    const std::string tid = std::to_string(this_tid());
    struct Case {
        uint32_t flags;
        const char *file;
        const char *func;
        std::string pattern;
    };
    // A null func drops the function piece. FILE_BASE cuts after the last '/' or '\\', so a
    // trailing separator leaves an empty name. TIME together with TIME_MS gives seconds only. With
    // 0xff both the tid and tid-name pieces appear, the second showing a bare tid because no name
    // is registered.
    const Case cases[] = {
        {0, "src/a/b.cpp", "fn", "msg\n"},
        {LOG2_FMT_TID, "src/a/b.cpp", "fn", "\\[" + tid + "\\] msg\n"},
        {LOG2_FMT_FUNC, "src/a/b.cpp", nullptr, "msg\n"},
        {LOG2_FMT_FUNC, "src/a/b.cpp", "fn", "fn\\(\\): msg\n"},
        {LOG2_FMT_FILE, "src/a/b.cpp", "fn", "\\[src/a/b.cpp:42\\] msg\n"},
        {LOG2_FMT_FILE | LOG2_FMT_FILE_BASE, "src/a/b.cpp", "fn", "\\[b.cpp:42\\] msg\n"},
        {LOG2_FMT_FILE | LOG2_FMT_FILE_BASE, "d:\\w\\c.cpp", "fn", "\\[c.cpp:42\\] msg\n"},
        {LOG2_FMT_FILE | LOG2_FMT_FILE_BASE, "a/b\\", "fn", "\\[:42\\] msg\n"},
        {LOG2_FMT_TIME_MS, "f", "fn", "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} msg\n"},
        {LOG2_FMT_TIME | LOG2_FMT_TIME_MS, "f", "fn", "\\d\\d:\\d\\d:\\d\\d msg\n"},
        {0xff, "src/a/b.cpp", "fn",
         "\\d\\d:\\d\\d:\\d\\d \\[" + tid + "\\] \\[" + tid + "\\] \\[b.cpp:42\\] fn\\(\\): msg\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        g_out.clear();
        set_flags(c.flags);
        log2_printf(ctx_, LOG2_INFO, "t", c.file, 42, c.func, "msg");
        const std::string line = only_line();
        EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
    }
}

TEST_F(LoggerTest, ThreadNamePieceShowsTheRegisteredName) {
    set_flags(LOG2_FMT_TID_NAME);
    const std::string tid = std::to_string(this_tid());
    // Names are per thread, so a worker registers one and the main thread's lines stay unnamed.
    std::thread([&] {
        ASSERT_EQ(log2_set_thread_name("worker"), 0);
        log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "named");
        log2_set_thread_name(nullptr);
        log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "bare");
    }).join();
    ASSERT_EQ(g_out.size(), 2u);
    // A registered name is shown as name_, four hex digits, _ and the tid. Clearing it with
    // nullptr goes back to the bare tid.
    EXPECT_TRUE(
        std::regex_match(g_out[0].text, std::regex(R"(\[worker_[0-9a-f]{4}_\d+\] named\n)")))
        << g_out[0].text;
    EXPECT_TRUE(std::regex_match(g_out[1].text, std::regex(R"(\[\d+\] bare\n)"))) << g_out[1].text;
}

TEST_F(LoggerTest, LineEndsWithExactlyOneNewline) {
    set_flags(0);
    // A newline is added only when the message lacks one. Extra newlines of the message are kept
    // as they are.
    const std::pair<const char *, const char *> cases[] = {
        {"abc", "abc\n"},
        {"abc\n", "abc\n"},
        {"", "\n"},
        {"a\n\n", "a\n\n"},
    };
    for (auto [msg, line] : cases) {
        g_out.clear();
        log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "%s", msg);
        EXPECT_EQ(only_line(), line);
    }
}

// A message carries names and server texts: its control bytes are shown escaped, whatever
// the line's prefix, so that no message drives the terminal or forges a line; the newlines
// that end it and the errno text are the logger's own. A line that fills the buffer keeps
// whole escapes and its newline.
TEST_F(LoggerTest, ControlBytesOfTheMessageAreEscaped) {
    set_flags(LOG2_FMT_FUNC);
    const struct {
        uint32_t flags;
        const char *msg;
        const char *line;
    } cases[] = {
        {0, "open [a\x1b]0;T\x07\r\nFAKE: ok] error\n", "fn(): open [a\\x1b]0;T\\x07\\r\\nFAKE: ok] error\n"},
        {0, "csi \x9b and \xc2\x9b, caf\xc3\xa9\n\n", "fn(): csi \\x9b and \\u009b, caf\xc3\xa9\n\n"},
        {LOG2_F_ERRNO, "x\ty: ", "fn(): x\\ty: ok\n"},
    };
    for (const auto &c : cases) {
        g_out.clear();
        errno = 0;
        log2_printf(ctx_, LOG2_INFO | c.flags, "t", "f", 1, "fn", "%s", c.msg);
        EXPECT_EQ(only_line(), c.line);
    }
    g_out.clear();
    // 5000 ESC bytes escape to 20000 characters, far beyond the buffer. The line is cut to at most
    // 8191 bytes at a whole escape, keeps its newline, and holds no raw ESC.
    const std::string escs(5000, '\x1b');
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "%s", escs.c_str());
    const std::string line = only_line();
    EXPECT_LE(line.size(), 8191u);
    EXPECT_EQ(line.substr(line.size() - 5), "\\x1b\n");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(LoggerTest, FullLineKeepsItsNewlineAndReportsTheWholeLength) {
    const std::string big(10000, 'a');
    // The result is the full message length (10000) even though the line is cut to 8191 bytes. In
    // the ERRNO run the byte before the newline is still 'a', so the errno text is lost from a
    // full line.
    for (uint32_t extra : {0u, LOG2_F_ERRNO}) {
        g_out.clear();
        EXPECT_EQ(log2_printf(ctx_, LOG2_INFO | extra, "t", "f", 1, "fn", "%s", big.c_str()),
                  10000);
        const std::string line = only_line();
        EXPECT_EQ(line.size(), 8191u);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line[line.size() - 2], 'a');
    }
}

TEST_F(LoggerTest, ErrnoFlagAppendsTheTextOfErrnoAtEntry) {
    set_flags(0);
    // errno 0 appends "ok". Other values append their strerror text, and errno is unchanged after
    // the call.
    const std::pair<int, const char *> cases[] = {{0, "open: ok\n"},
                                                  {ENOENT, "open: No such file or directory\n"}};
    for (auto [eno, line] : cases) {
        g_out.clear();
        errno = eno;
        log2_printf(ctx_, LOG2_ERR | LOG2_F_ERRNO, "t", "f", 1, "fn", "open: ");
        EXPECT_EQ(only_line(), line);
        EXPECT_EQ(errno, eno);
    }
    // The text comes from errno at entry, and errno is the caller's again afterwards.
    g_out.clear();
    errno = EACCES;
    log2_printf(ctx_, LOG2_ERR | LOG2_F_ERRNO, "t", "f", 1, "fn", "x ");
    EXPECT_EQ(only_line(), "x Permission denied\n");
    EXPECT_EQ(errno, EACCES);
}

TEST_F(LoggerTest, UnformattableMessageIsReplacedAndReportsFailure) {
    set_flags(0);
    // A wide character outside the C locale cannot be converted.
    EXPECT_EQ(log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "%ls", L"\x20ac"), -1);
    EXPECT_EQ(only_line(), "!!! vasprintf faild not msg !!!\n");
}

TEST_F(LoggerTest, EmptyTagIsReportedAsTagAndLongTagsAreCut) {
    // An empty tag is passed on as "tag", a null tag stays null, and tags longer than 255 bytes
    // are cut to 255.
    log2_printf(ctx_, LOG2_INFO, "", "f", 1, "fn", "a");
    log2_printf(ctx_, LOG2_INFO, nullptr, "f", 1, "fn", "b");
    const std::string long_tag(300, 'x');
    log2_printf(ctx_, LOG2_INFO, long_tag.c_str(), "f", 1, "fn", "c");
    ASSERT_EQ(g_out.size(), 3u);
    EXPECT_EQ(g_out[0].tag, "tag");
    EXPECT_EQ(g_out[1].tag, "<null>");
    EXPECT_EQ(g_out[2].tag, std::string(255, 'x'));
}

// ---- Levels and outputs --------------------------------------------------------------------

TEST_F(LoggerTest, LinesAboveTheLevelProduceNothing) {
    RecordSink records;
    log2_set_level(ctx_, LOG2_WARN);
    // Dropped calls return 0 and reach no hook, record sink or recent lines. The kept call returns
    // 4, the length of "kept".
    EXPECT_EQ(log2_printf(ctx_, LOG2_DBG, "t", "f", 1, "fn", "dropped"), 0);
    EXPECT_EQ(log2_printf(ctx_, LOG2_NOTI, "t", "f", 1, "fn", "dropped"), 0);
    EXPECT_EQ(log2_printf(ctx_, LOG2_WARN, "t", "f", 1, "fn", "kept"), 4);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_records.size(), 1u);
    EXPECT_EQ(std::string(log2_get_last_lines(ctx_)).find("dropped"), std::string::npos);
}

TEST_F(LoggerTest, LevelsCompareSigned) {
    RecordSink records;
    // Levels compare as signed ints, so -1 drops every line, even level 0 and a no-exit crit. With
    // level 0, level 0 passes (result 1) and level 1 is dropped.
    log2_set_level(ctx_, -1);
    EXPECT_EQ(log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "x"), 0);
    EXPECT_EQ(log2_printf(ctx_, LOG2_CRIT | LOG2_F_NO_EXIT, "t", "f", 1, "fn", "x"), 0);
    EXPECT_EQ(log2_printf(ctx_, 0, "t", "f", 1, "fn", "x"), 0);
    EXPECT_TRUE(g_out.empty());
    EXPECT_TRUE(g_records.empty());
    log2_set_level(ctx_, 0);
    EXPECT_EQ(log2_printf(ctx_, 0, "t", "f", 1, "fn", "x"), 1);
    EXPECT_EQ(log2_printf(ctx_, 1, "t", "f", 1, "fn", "x"), 0);
}

TEST_F(LoggerTest, OutputHooksSplitAtWarnAndNeedBoth) {
    static std::vector<uint32_t> warn_side, info_side;
    warn_side.clear();
    info_side.clear();
    log2_ioctl(
        ctx_, LOG2_IOC_HOOK_WARN,
        as_fn(+[](uint32_t level, const char *, const char *, int) { warn_side.push_back(level); }),
        0);
    log2_ioctl(
        ctx_, LOG2_IOC_HOOK_INFO,
        as_fn(+[](uint32_t level, const char *, const char *, int) { info_side.push_back(level); }),
        0);
    // The hooks get the level without the flag bits: the crit call shows up as 2 on the warn side.
    for (uint32_t level :
         {LOG2_CRIT | LOG2_F_NO_EXIT, LOG2_ERR, LOG2_WARN, LOG2_NOTI, LOG2_INFO, LOG2_DBG})
        log2_printf(ctx_, level, "t", "f", 1, "fn", "x");
    EXPECT_EQ(warn_side, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(info_side, (std::vector<uint32_t>{5, 6, 7}));
    // With the warn hook cleared, info lines stop reaching the info hook as well.
    log2_ioctl(ctx_, LOG2_IOC_HOOK_WARN, nullptr, 0);
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "x");
    EXPECT_EQ(info_side.size(), 3u);
}

TEST_F(LoggerTest, ConsoleLinesAreColouredPerLevelAtATerminal) {
    // NO_COLOR is unset for the test, so the environment cannot turn colour off.
    jt_test::EnvVar no_color("NO_COLOR", nullptr);
    log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(1), 0);
    log2_set_level(ctx_, LOG2_VERB);
    set_flags(LOG2_FMT_COLOUR);
    const std::pair<uint32_t, std::string> cases[] = {
        {LOG2_VERB, "\33[32m"},
        {LOG2_DBG, "\33[36m"},
        {LOG2_INFO, ""},
        {LOG2_NOTI, "\33[07;37m"},
        {LOG2_WARN, "\33[01;33m"},
        {LOG2_ERR, "\33[01;31m"},
        {LOG2_CRIT | LOG2_F_NO_EXIT, "\33[01;07;31m"},
    };
    for (const auto &[level, colour] : cases) {
        SCOPED_TRACE(level);
        jt_test::TtyCapture tty(2);
        log2_printf(ctx_, level, "t", "f", 1, "fn", "msg");
        // The reset comes before the newline: the next line starts uncoloured.
        const std::string want = colour.empty() ? "msg\n" : colour + "msg\33[0m\n";
        EXPECT_EQ(tty.finish(), want);
    }
    // The line format's word no_colour keeps a terminal's lines plain too.
    set_flags(0);
    {
        jt_test::TtyCapture tty(2);
        log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "plain");
        EXPECT_EQ(tty.finish(), "plain\n");
    }
    // A standard error that is not a terminal (a file here) gets plain lines whatever the flag.
    set_flags(LOG2_FMT_COLOUR);
    CaptureStderr();
    log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "to a file");
    EXPECT_EQ(GetCapturedStderr(), "to a file\n");
}

TEST_F(LoggerTest, ConsoleLevelFiltersOnlyTheConsole) {
    log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(1), 0);
    // The console level filters only the console. The hooks and the recent lines still get both
    // lines.
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOC_CONSOLE_LEVEL_STR, const_cast<char *>("err"), 0), 0);
    set_flags(0);
    CaptureStderr();
    log2_printf(ctx_, LOG2_DBG, "t", "f", 1, "fn", "quiet");
    log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "loud");
    EXPECT_EQ(GetCapturedStderr(), "loud\n");
    EXPECT_EQ(g_out.size(), 2u);
    EXPECT_STREQ(log2_get_last_lines(ctx_), "quiet\nloud\n");
    log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(0), 0);
    CaptureStderr();
    log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "off");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(LoggerTest, StructuredOnlyCallsReachOnlyTheRecordSink) {
    RecordSink records;
    log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(1), 0);
    CaptureStderr();
    // A structured-only call returns the message length but reaches neither console, hooks nor
    // recent lines, only the record sink.
    EXPECT_EQ(log2_printf(ctx_, LOG2_ERR | LOG2_F_BSV_ONLY, "t", "f", 1, "fn", "rec"), 3);
    // Not an exit either: structured-only crit lines let the process go on.
    EXPECT_EQ(log2_printf(ctx_, LOG2_CRIT | LOG2_F_BSV_ONLY, "t", "f", 1, "fn", "rec2"), 4);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(g_out.empty());
    EXPECT_STREQ(log2_get_last_lines(ctx_), "");
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].msg, "rec");
}

TEST_F(LoggerTest, CritWithNoExitWritesAndReturns) {
    EXPECT_EQ(log2_printf(ctx_, LOG2_CRIT | LOG2_F_NO_EXIT, "t", "f", 1, "fn", "still here"), 10);
    EXPECT_EQ(g_out.size(), 1u);
}

TEST_F(LoggerTest, RecordSinkGetsTheCallAndTheMessage) {
    RecordSink records;
    errno = ENOENT;
    // The record keeps the caller's flags unchanged, receives an empty tag as "tag", and gets a
    // message with the errno text and a newline appended.
    log2_printf(ctx_, LOG2_WARN | LOG2_F_ERRNO | LOG2_F_BSV_NET, "", "src/x.cpp", 9, "fn", "m%d",
                1);
    ASSERT_EQ(g_records.size(), 1u);
    const Record &r = g_records[0];
    EXPECT_EQ(r.flags, LOG2_WARN | LOG2_F_ERRNO | LOG2_F_BSV_NET);
    EXPECT_EQ(r.tag, "tag");
    EXPECT_EQ(r.file, "src/x.cpp");
    EXPECT_EQ(r.line, 9);
    EXPECT_EQ(r.func, "fn");
    EXPECT_EQ(r.msg, "m1No such file or directory\n");
    // The ready-text call leaves the errno text out of the record but not out of the line.
    g_out.clear();
    set_flags(0);
    errno = ENOENT;
    // log2_puts returns 0, records its text unchanged, and still appends the errno text to the
    // line.
    EXPECT_EQ(log2_puts(ctx_, LOG2_WARN | LOG2_F_ERRNO, "t", "f", 1, "fn", "ready "), 0);
    EXPECT_EQ(g_records.back().msg, "ready ");
    EXPECT_EQ(only_line(), "ready No such file or directory\n");
}

// Also a call into another context: an output of one context may hold locks (record readers,
// rule sets) that a line of the other context waits for while holding its own mutex.
TEST_F(LoggerTest, LogCallFromInsideAnOutputIsDropped) {
    // Statics, because a captureless lambda converted with + to a function pointer cannot capture.
    static log2_ctx *ctx, *other;
    static int inner_result, other_result, busy_inside;
    ctx = ctx_;
    other = log2_ctx_new();
    log2_ioctl(other, LOG2_IOC_CONSOLE, as_value(0), 0);
    inner_result = other_result = busy_inside = -5;
    log2_ioctl(ctx_, LOG2_IOC_HOOK_INFO,
               as_fn(+[](uint32_t, const char *, const char *line, int len) {
                   g_out.push_back({0, "", std::string(line, len)});
                   busy_inside = log2_get_busy(ctx);
                   inner_result = log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "inner");
                   other_result = log2_printf(other, LOG2_INFO, "t", "f", 1, "fn", "other");
               }),
               0);
    set_flags(0);
    // Inside an output the context is busy (1). The nested calls into this context and into the
    // other one both return 0 and write nothing, and busy is 0 again afterwards.
    EXPECT_EQ(log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "outer"), 5);
    EXPECT_EQ(inner_result, 0);
    EXPECT_EQ(other_result, 0);
    EXPECT_STREQ(log2_get_last_lines(other), "");
    EXPECT_EQ(busy_inside, 1);
    EXPECT_EQ(log2_get_busy(ctx_), 0);
    EXPECT_EQ(only_line(), "outer\n");
    // Both contexts are free again afterwards.
    EXPECT_EQ(log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "next"), 4);
    EXPECT_EQ(log2_printf(other, LOG2_INFO, "t", "f", 1, "fn", "other"), 5);
    log2_exit(other);
}

struct HookCall {
    uint32_t flags;
    std::string tag, text;
    int eno;
};
std::vector<HookCall> g_hook_calls;
// Formats into 256 bytes, so longer messages are cut in the record of the call.
void replacement_hook(uint32_t flags, const char *tag, const char *, int, const char *, int eno,
                      const char *fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    g_hook_calls.push_back({flags, tag ? tag : "<null>", buf, eno});
}

TEST_F(LoggerTest, ReplacementHookTakesEveryFormattedCall) {
    g_hook_calls.clear();
    log2_set_level(ctx_, LOG2_ERR);
    ASSERT_EQ(log2_set_printf_hook(ctx_, replacement_hook), 0);
    errno = EIO;
    // The replacement hook receives even a call below the level. The call returns 0, errno is
    // preserved, and an empty tag reaches the hook as "tag".
    EXPECT_EQ(log2_printf(ctx_, LOG2_VERB, "", "f", 1, "fn", "v%d", 8), 0);
    EXPECT_EQ(errno, EIO);
    // The ready-text and ready-line calls pass it by.
    EXPECT_EQ(log2_puts(ctx_, LOG2_ERR, "t", "f", 1, "fn", "ready"), 0);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].flags, LOG2_VERB);
    EXPECT_EQ(g_hook_calls[0].tag, "tag");
    EXPECT_EQ(g_hook_calls[0].text, "v8");
    EXPECT_EQ(g_hook_calls[0].eno, EIO);
    EXPECT_EQ(g_out.size(), 1u);
    log2_set_printf_hook(ctx_, nullptr);
    log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "back");
    EXPECT_EQ(g_out.size(), 2u);
}

TEST_F(LoggerTest, RecentLinesKeepTheNewestWholeLines) {
    set_flags(0);
    std::string expect;
    for (int i = 0; i < 40; ++i) {
        char msg[64];
        // Each line is "line NN " plus 40 dots and a newline, 49 bytes, so 40 lines (1960 bytes)
        // overflow the store. At most 1023 bytes is 20 whole lines, 980 bytes, which is more than
        // 973, and the text starts at a line start.
        snprintf(msg, sizeof(msg), "line %02d %s", i, std::string(40, '.').c_str());
        log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "%s", msg);
        expect += std::string(msg) + "\n";
    }
    const std::string kept = log2_get_last_lines(ctx_);
    EXPECT_LE(kept.size(), 1023u);
    EXPECT_GT(kept.size(), 1023u - 50);
    EXPECT_EQ(kept, expect.substr(expect.size() - kept.size()));
    EXPECT_EQ(kept.substr(0, 5), "line ");
    // A line that can never fit is not kept, and the old lines stay.
    log2_printf(ctx_, LOG2_INFO, "t", "f", 1, "fn", "%s", std::string(1100, 'x').c_str());
    EXPECT_EQ(std::string(log2_get_last_lines(ctx_)), kept);
}

TEST_F(LoggerTest, ReadyLineGoesStraightToTheOutputs) {
    // A length of -1 takes the whole string and 3 takes "abc". No newline is added, the level
    // filter still applies, and the call returns 0.
    EXPECT_EQ(log2_write_line(ctx_, LOG2_INFO, "t", "ready line", -1), 0);
    EXPECT_EQ(log2_write_line(ctx_, LOG2_INFO, "t", "abcdef", 3), 0);
    log2_set_level(ctx_, LOG2_WARN);
    EXPECT_EQ(log2_write_line(ctx_, LOG2_INFO, "t", "dropped", -1), 0);
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(g_out[0].text, "ready line");
    EXPECT_EQ(g_out[1].text, "abc");
}

TEST_F(LoggerTest, ControlCodes) {
    int32_t level = 0;
    // GET_LEVEL needs a size of at least 4. With 3 it returns -1 and leaves the value untouched.
    // The context's default level is 7 (dbg).
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_GET_LEVEL, &level, 4), 0);
    EXPECT_EQ(level, 7);
    level = 99;
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_GET_LEVEL, &level, 3), -1);
    EXPECT_EQ(level, 99);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_LEVEL, as_value(LOG2_ERR), 0), 0);
    EXPECT_EQ(log2_get_level(ctx_), 3);
    EXPECT_STREQ(log2_get_level_str(ctx_), "err");
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_FLAGS_STR, const_cast<char *>("tid"), 0), 0);
    log2_printf(ctx_, LOG2_ERR, "t", "f", 1, "fn", "x");
    EXPECT_EQ(only_line(), "[" + std::to_string(this_tid()) + "] x\n");

    CaptureStderr();
    // Unknown codes such as 9 and 41, and the sink code LOG2_SINK_IOC_FILE_MODE when sent to a
    // context, each fail with a complaint naming the code.
    EXPECT_EQ(log2_ioctl(ctx_, 9, nullptr, 0), -1);
    EXPECT_EQ(log2_ioctl(ctx_, 41, nullptr, 0), -1);
    // An unknown level name keeps the level: a typo must not silence the log.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_LEVEL_STR, const_cast<char *>("loud"), 0), -1);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_CONSOLE_LEVEL_STR, const_cast<char *>("Err"), 0), -1);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_SINK_IOC_FILE_MODE, nullptr, 0), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Invalid command code=9\nInvalid command code=41\nerror: invalid level [loud]\n"
              "error: invalid level [Err]\nInvalid command code=1020\n");
    EXPECT_EQ(log2_get_level(ctx_), 3);
    g_out.clear();
    // After the failed calls the context still writes, and a no-exit crit returns a positive
    // length.
    EXPECT_GT(log2_printf(ctx_, LOG2_CRIT | LOG2_F_NO_EXIT, "t", "f", 1, "fn", "x"), 0);
}

TEST_F(LoggerTest, LevelByNameKeepsLevelsOnUnknownNames) {
    EXPECT_EQ(log2_set_level_str(ctx_, "warn"), 0);
    EXPECT_EQ(log2_get_level(ctx_), 4);
    CaptureStderr();
    EXPECT_EQ(log2_set_level_str(ctx_, "WARN"), -1);
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [WARN]\n");
    EXPECT_EQ(log2_get_level(ctx_), 4);
    log2_info info;
    // console_on is 0 because SetUp turned the console off. The flags are still the defaults.
    ASSERT_EQ(log2_get_info(ctx_, &info), 0);
    EXPECT_EQ(info.level, 4);
    EXPECT_EQ(info.flags, LOG2_FMT_DEFAULT);
    EXPECT_EQ(info.console_on, 0);
}

TEST(LogLevelByElapsed, ChoosesByFailureAndDuration) {
    struct Case {
        int timed, failed;
        uint64_t ago_ms;
        int want;
    };
    // The last two arguments are the success levels: 8 for a timed call and 6 for an untimed one.
    // Any failure gives 3. A timed success 5 s old gives 4, while one 2.9 s old stays 8.
    constexpr Case cases[] = {
        {0, 0, 0, 6}, {0, 1, 0, 3}, {1, 1, 0, 3}, {1, 0, 0, 8}, {1, 0, 2900, 8}, {1, 0, 5000, 4},
    };
    for (const Case &c : cases) {
        uint64_t stamp = os_get_mono_ms() - c.ago_ms;
        const uint64_t before = stamp;
        EXPECT_EQ(log2_level_by_elapsed(c.timed, c.failed, &stamp, 8, 6), c.want);
        // A timed call replaces the stamp with the elapsed milliseconds. An untimed call leaves it
        // as it was.
        if (c.timed) {
            EXPECT_GE(stamp, c.ago_ms);
            EXPECT_LT(stamp, c.ago_ms + 60000);
        } else {
            EXPECT_EQ(stamp, before);
        }
    }
}

TEST(LogDbgPrint, SilentUntilSwitchedOn) {
    CaptureStderr();
    // Debug printing is a process-wide switch that starts off.
    log2_dbg_printf("hidden %d\n", 1);
    log2_set_dbg_print(1);
    log2_dbg_printf("shown %d\n", 2);
    log2_set_dbg_print(0);
    log2_dbg_printf("hidden %d\n", 3);
    EXPECT_EQ(GetCapturedStderr(), "shown 2\n");
}

// ---- Sinks ---------------------------------------------------------------------------------

// A stand-in sink: records its lines, answers its control codes, reports its info fields.
struct FakeSink {
    std::string path;
    std::vector<log2_line> meta;
    std::vector<std::string> texts;
    int open_result = 0;
};
std::vector<FakeSink *> g_sinks_made;
int g_sinks_destroyed = 0;

// create allocates a FakeSink and records it, and destroy deletes it and counts the call.
const log2_sink_ops k_fake_ops{
    .create = []() -> void * {
        g_sinks_made.push_back(new FakeSink);
        return g_sinks_made.back();
    },
    .destroy =
        [](void *s) {
            ++g_sinks_destroyed;
            delete static_cast<FakeSink *>(s);
        },
    .ioctl =
        [](void *s, int code, void *value, size_t) {
            auto *f = static_cast<FakeSink *>(s);
            // Accepts only the file-open and syslog-URL codes (others give -7), and fails any path
            // containing "bad".
            if (code != LOG2_IOC_FILE_OPEN && code != LOG2_IOC_SYSLOG_URL) return -7;
            f->path = static_cast<const char *>(value);
            return f->path.find("bad") != std::string::npos ? -1 : 0;
        },
    .write =
        [](void *s, const log2_line *line) {
            auto *f = static_cast<FakeSink *>(s);
            f->meta.push_back(*line);
            f->texts.emplace_back(line->text, line->len);
            return 0;
        },
    .info =
        [](const void *s, log2_info *out) {
            auto *f = static_cast<const FakeSink *>(s);
            out->file_path = f->path.c_str();
            // Reports a fixed maximum size of 4096, which shows up in the info text.
            out->file_max_size = 4096;
        },
    .fd = [](const void *) { return 42; },
};

class SinkTest : public LoggerTest {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        g_sinks_made.clear();
        g_sinks_destroyed = 0;
    }
    void TearDown() override {
        LoggerTest::TearDown();
        // Runs after the context is ended, so no context still uses the fake ops, and later tests
        // start with no sinks.
        log2_register_sink(LOG2_SINK_FILE, nullptr);
        log2_register_sink(LOG2_SINK_SYSLOG, nullptr);
    }
};

TEST_F(SinkTest, WithoutASinkTheFileCannotOpen) {
    // Without a registered sink the file cannot open, the name stays empty and the fd is -1.
    // LOG2_SINK_COUNT is out of range and refused.
    EXPECT_EQ(log2_set_file(ctx_, "x.log"), -1);
    EXPECT_STREQ(log2_get_file_name(ctx_), "");
    EXPECT_EQ(log2_get_file_fd(ctx_), -1);
    EXPECT_EQ(log2_register_sink(LOG2_SINK_COUNT, &k_fake_ops), -1);
}

TEST_F(SinkTest, FileSinkGetsTheTextFromTheFunctionPieceOn) {
    ASSERT_EQ(log2_register_sink(LOG2_SINK_FILE, &k_fake_ops), 0);
    EXPECT_EQ(log2_set_file(ctx_, "bad.log"), -1);  // the result of the open
    EXPECT_EQ(log2_set_file(ctx_, "my logs/a.log"), 0);
    // Only one sink instance exists after both opens.
    ASSERT_EQ(g_sinks_made.size(), 1u);
    FakeSink &sink = *g_sinks_made[0];
    set_flags(LOG2_FMT_DEFAULT | LOG2_FMT_FILE);
    log2_printf(ctx_, LOG2_WARN, "tg", "f.cpp", 3, "fn", "to file");
    log2_printf(ctx_, LOG2_VERB, "tg", "f.cpp", 3, "fn", "dropped");
    log2_write_line(ctx_, LOG2_ERR, "tg", "whole line\n", -1);
    ASSERT_EQ(sink.texts.size(), 2u);
    // The file text starts at the function piece, even though the file flag is set. The VERB line
    // is dropped at the default dbg level, and a ready line arrives as given.
    EXPECT_EQ(sink.texts[0], "fn(): to file\n");
    EXPECT_EQ(sink.meta[0].level, LOG2_WARN);
    EXPECT_STREQ(sink.meta[0].tag, "tg");
    EXPECT_EQ(sink.texts[1], "whole line\n");
    EXPECT_STREQ(log2_get_file_name(ctx_), "my logs/a.log");
    EXPECT_EQ(log2_get_file_fd(ctx_), 42);

    char *text = log2_info_text(ctx_);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "log_level=dbg\nlog_shell_enale_out=0\nlog_file_enale_out=1\n"
                 "log_file_name='my logs/a.log'\nlog_file_max_size=4096\n"
                 "log_syslog_enale_out=0\nlog_syslog_url=''\nlog_bsvlog_url=''\n");
    os_free(text);

    // Switching the file output off stops further writes to the sink.
    log2_ioctl(ctx_, LOG2_IOC_FILE, as_value(0), 0);
    log2_printf(ctx_, LOG2_WARN, "tg", "f.cpp", 3, "fn", "switched off");
    EXPECT_EQ(sink.texts.size(), 2u);
    // Ending the context destroys its sink once. A fresh context is made so TearDown has one to
    // end.
    log2_exit(ctx_);
    ctx_ = log2_ctx_new();
    EXPECT_EQ(g_sinks_destroyed, 1);
}

TEST_F(SinkTest, SyslogSinkGetsTheWholeLineAndTheFormatFlags) {
    ASSERT_EQ(log2_register_sink(LOG2_SINK_SYSLOG, &k_fake_ops), 0);
    // The URL control code reaches the syslog sink. FILE_OPEN fails because no file sink is
    // registered.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_SYSLOG_URL, const_cast<char *>("udp://h"), 0), 0);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOC_FILE_OPEN, const_cast<char *>("x"), 0), -1);
    log2_printf(ctx_, LOG2_INFO, "tg", "f.cpp", 3, "fn", "not yet");
    // The line above went out before syslog was switched on, so only the next one arrives.
    log2_ioctl(ctx_, LOG2_IOC_SYSLOG, as_value(1), 0);
    set_flags(LOG2_FMT_TID | LOG2_FMT_FUNC);
    log2_printf(ctx_, LOG2_INFO, "tg", "f.cpp", 3, "fn", "to syslog");
    FakeSink &sink = *g_sinks_made.at(0);
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0], "[" + std::to_string(this_tid()) + "] fn(): to syslog\n");
    // Syslog gets the whole line from the tid piece on, plus the format flags in its metadata.
    EXPECT_EQ(sink.meta[0].fmt_flags, LOG2_FMT_TID | LOG2_FMT_FUNC);
}

// ---- Threads -------------------------------------------------------------------------------

TEST_F(LoggerTest, LinesOfEightThreadsAreNeverTornOrInterleaved) {
    constexpr int k_threads = 8, k_lines = 300;
    log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(1), 0);
    set_flags(LOG2_FMT_TID | LOG2_FMT_COLOUR);
    const std::string pad(150, '-');
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            // Every other line is ERR, coloured when colour is on, so both colour paths run
            // concurrently.
            for (int i = 0; i < k_lines; ++i)
                log2_printf(ctx_, i % 2 ? LOG2_ERR : LOG2_INFO, "t", "f", 1, "fn",
                            "thread=%d line=%d %s end", t, i, pad.c_str());
        });
    }
    for (auto &th : threads) th.join();
    const std::string out = GetCapturedStderr();
    const std::regex line_re(
        "(?:\x1b\\[01;31m)?\\[\\d+\\] thread=(\\d) line=(\\d+) -{150} end"
        "(?:\x1b\\[0m)?\n");
    int next[k_threads] = {};
    size_t pos = 0, count = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string one = out.substr(pos, end + 1 - pos);
        std::smatch m;
        // Each line must match in full, and each thread's numbers must run on without a gap, so a
        // torn, merged or reordered line fails.
        ASSERT_TRUE(std::regex_match(one, m, line_re)) << one;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
        pos = end + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(k_threads * k_lines));
    EXPECT_EQ(g_out.size(), static_cast<size_t>(k_threads * k_lines));
    for (const OutLine &l : g_out) ASSERT_TRUE(l.text.back() == '\n' && l.text.size() > 150);
    EXPECT_EQ(log2_get_busy(ctx_), 0);
}

// ---- The crit exit and the end of the logger -----------------------------------------------

TEST(LogCritDeathTest, CritEndsTheProcessWhateverTheSettings) {
    // Each run makes a fresh context and applies one setting. A crit call must still exit with 1,
    // and the exit(7) after it marks a call that returned.
    auto crit_with = [](auto setup) {
        log2_ctx *c = log2_ctx_new();
        setup(c);
        log2_printf(c, LOG2_CRIT, "t", "f", 1, "fn", "fatal %d", 1);
        exit(7);  // not reached
    };
    EXPECT_EXIT(crit_with([](log2_ctx *) {}), ::testing::ExitedWithCode(1), "fatal 1");
    // Level -1, a replacement hook and console off each still lead to exit code 1. The empty
    // pattern accepts any stderr.
    EXPECT_EXIT(crit_with([](log2_ctx *c) { log2_set_level(c, -1); }), ::testing::ExitedWithCode(1),
                "");
    EXPECT_EXIT(crit_with([](log2_ctx *c) { log2_set_printf_hook(c, replacement_hook); }),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(crit_with([](log2_ctx *c) { log2_ioctl(c, LOG2_IOC_CONSOLE, as_value(0), 0); }),
                ::testing::ExitedWithCode(1), "");
}

TEST(LogCritDeathTest, CritFromAWorkerThreadEndsTheProcess) {
    // A crit on a worker thread ends the whole process before join returns.
    EXPECT_EXIT(
        {
            log2_ctx *c = log2_ctx_new();
            std::thread([c] {
                log2_printf(c, LOG2_CRIT, "t", "f", 1, "fn", "worker gives up");
            }).join();
            exit(7);
        },
        ::testing::ExitedWithCode(1), "worker gives up");
}

TEST(LogCritDeathTest, CritFromInsideAnOutputEndsTheProcess) {
    // Unlike an info call from inside an output, which is dropped, a crit from inside one ends the
    // process.
    EXPECT_EXIT(
        {
            static log2_ctx *c = log2_ctx_new();
            auto hook = +[](uint32_t, const char *, const char *, int) {
                log2_printf(c, LOG2_CRIT, "t", "f", 1, "fn", "inner crit");
            };
            log2_ioctl(c, LOG2_IOC_HOOK_INFO, as_fn(hook), 0);
            log2_ioctl(c, LOG2_IOC_HOOK_WARN, as_fn(hook), 0);
            log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "outer");
            exit(7);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(LogGlobalDeathTest, ShutdownMakesLogCallsFail) {
    // After the global context shuts down, every log call returns -1. The record sink's exit runs
    // once, a second shutdown returns 0 and does nothing, and log2_ctx_for_init gives null.
    EXPECT_EXIT(
        {
            RecordSink records;
            log2_set_level(nullptr, LOG2_DBG);
            int bad = 0;
            g_record_exits = 0;
            bad |= log2_exit(nullptr) != 0;
            bad |= g_record_exits != 1;
            bad |= PL_LOG(LOG2_ERR, "t", "after") != -1;
            bad |= log2_puts(nullptr, LOG2_ERR, "t", "f", 1, "fn", "after") != -1;
            bad |= log2_write_line(nullptr, LOG2_ERR, "t", "after", -1) != -1;
            bad |= log2_exit(nullptr) != 0;
            bad |= g_record_exits != 1;  // the second exit did nothing
            bad |= log2_ctx_for_init() != nullptr;
            exit(bad ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Even then a crit call ends the process, and says why.
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            PL_LOG(LOG2_CRIT, "t", "late crit");
            exit(7);
        },
        ::testing::ExitedWithCode(1), "late crit");
}

TEST(LogGlobalDeathTest, FirstConfigurationTakesTheGlobalContext) {
    // Other tests of this program take the global context for good, and a forked child would
    // inherit that: the first configuration of a process is checked in a freshly started one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first call returns the global context that already has level WARN. The second returns a
    // new private one with the default dbg level, which this child must end itself.
    EXPECT_EXIT(
        {
            log2_set_level(nullptr, LOG2_WARN);
            log2_ctx *first = log2_ctx_for_init();
            log2_ctx *second = log2_ctx_for_init();
            int bad = 0;
            bad |= first == nullptr || second == nullptr || first == second;
            bad |= log2_get_level(first) != LOG2_WARN;  // the global one
            bad |= log2_get_level(second) != LOG2_DBG;  // a new private one
            log2_exit(second);
            exit(bad ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogGlobal, EnoVariantSetsErrnoForTheErrnoText) {
    static std::string line;
    // A null context means the global one, shared with the other tests, so every setting is undone
    // at the end.
    log2_ctx *g = nullptr;
    log2_ioctl(g, LOG2_IOC_CONSOLE, as_value(0), 0);
    log2_ioctl(g, LOG2_IOC_HOOK_WARN,
               as_fn(+[](uint32_t, const char *, const char *l, int n) { line.assign(l, n); }), 0);
    log2_ioctl(g, LOG2_IOC_HOOK_INFO, as_fn(out_hook), 0);
    log2_ioctl(g, LOG2_IOC_FLAGS, as_value(0), 0);
    // The eno argument supplies the errno text, which is why errno is 0 before the call. The
    // result 6 is the length of "open: ".
    auto call = [](uint32_t flags, int eno, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int r = log2_vprintf_eno(flags, "t", "f", 1, "fn", eno, fmt, ap);
        va_end(ap);
        return r;
    };
    errno = 0;
    EXPECT_EQ(call(LOG2_ERR | LOG2_F_ERRNO, ENOENT, "%s: ", "open"), 6);
    EXPECT_EQ(line, "open: No such file or directory\n");
    // Plugin calls log through the global context. 11 is the length of "from plugin", the WARN
    // line that reaches the line-capturing hook.
    EXPECT_EQ(log2_plugin_printf(LOG2_WARN, "plug", "f", 1, "fn", "from %s", "plugin"), 11);
    EXPECT_EQ(line, "from plugin\n");
    log2_ioctl(g, LOG2_IOC_HOOK_WARN, nullptr, 0);
    log2_ioctl(g, LOG2_IOC_HOOK_INFO, nullptr, 0);
    log2_ioctl(g, LOG2_IOC_FLAGS, as_value(LOG2_FMT_DEFAULT), 0);
    log2_ioctl(g, LOG2_IOC_CONSOLE, as_value(1), 0);
}

}  // namespace
