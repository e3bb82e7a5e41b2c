// The log file sink behind a logger context: line heads, open modes, the size cap, lost
// files, the directory of relative names, pruning, the key, and capture files of records.
#include "liblog/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"
#include "liblog/liblog.h"
#include "libpal/os/os_exe.h"
#include "libpal/vfile/jtile.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/run_cmd.h"
#include "support/str_peer.h"

namespace {

using jt_test::read_file;
using jt_test::write_file;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}
void *as_text(const std::string &s) {
    return const_cast<char *>(s.c_str());
}

// One text line's head: date and time with microseconds, level prefix, pid, thread, tag.
const std::string k_head =
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [A-Z ]{5} \d+ --- \[[^\]]*\] \S+ )";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// A private context whose log file is the real sink; the console stays quiet.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_file_sink_init();
        bsv_record_sink_init();
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        log2_ioctl(ctx_, LOG2_IOC_CONSOLE, as_value(0), 0);
        log2_ioctl(ctx_, LOG2_IOC_FILE, as_value(1), 0);
    }
    void TearDown() override {
        log2_exit(ctx_);
        log2_register_sink(LOG2_SINK_FILE, nullptr);
        log2_set_record_sink(nullptr);
    }
    int code(int c, const std::string &text) { return log2_ioctl(ctx_, c, as_text(text), 0); }
    int code(int c, intptr_t v) { return log2_ioctl(ctx_, c, as_value(v), 0); }
    int open(const std::string &name) { return code(LOG2_IOC_FILE_OPEN, name); }
    int mode(const char *m) {
        return log2_sink_ioctl(ctx_, LOG2_SINK_FILE, LOG2_SINK_IOC_FILE_MODE, const_cast<char *>(m),
                               0);
    }
    void line(const std::string &msg, uint32_t level = LOG2_INFO) {
        log2_printf(ctx_, level, "tg", "f.cpp", 1, "fn", "%s", msg.c_str());
    }
    std::string path() const { return log2_get_file_name(ctx_); }

    log2_ctx *ctx_ = nullptr;
    jt_test::ScratchDir dir_;
};

TEST_F(LogFileTest, LineCarriesItsHead) {
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    EXPECT_EQ(path(), dir_ / "a.log");
    log2_set_thread_name("worker");
    line("hello");
    line("bad", LOG2_ERR);
    line("dbg", LOG2_DBG);
    log2_set_thread_name(nullptr);
    const std::string tid = "[0-9a-f]{4}_" + std::to_string(syscall(SYS_gettid));
    const std::string pid = std::to_string(getpid());
    const std::string text = read_file(dir_ / "a.log");
    const std::string when = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(when + "INFO  " + pid + " --- \\[worker_" + tid + "\\] tg fn\\(\\): hello\n" +
                   when + "ERROR " + pid + " --- \\[worker_" + tid + "\\] tg fn\\(\\): bad\n" +
                   when + "DEBUG " + pid + " --- \\[worker_" + tid + "\\] tg fn\\(\\): dbg\n")))
        << text;
    // The descriptor is the open file's.
    struct stat a {
    }, b{};
    const int fd = log2_get_file_fd(ctx_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat((dir_ / "a.log").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

// The lines of an earlier run are kept unless mode "w" asks to start afresh.
TEST_F(LogFileTest, ModeAAppendsByDefaultModeWStartsAfresh) {
    write_file(dir_ / "a.log", "old line\n");
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("first");
    auto lines = lines_of(read_file(dir_ / "a.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_NE(lines[1].find("fn(): first"), std::string::npos);
    ASSERT_EQ(mode("w"), 0);
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("second");
    ASSERT_EQ(mode("a"), 0);
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("third");
    lines = lines_of(read_file(dir_ / "a.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fn(): second"), std::string::npos);
    EXPECT_NE(lines[1].find("fn(): third"), std::string::npos);
    EXPECT_EQ(mode("x"), -1);
    EXPECT_EQ(mode("a+"), -1);
}

// Whoever can write a directory on the log's way can put something there. For a text log and
// a capture alike, in either mode: a symbolic link in the file's place is never followed (not
// even to make its target), a FIFO never written, and in a directory others can write (sticky
// as /tmp, or open to all without the sticky bit, or another user's) neither another user's
// file nor one with other names (a hard link to a file of the user's). A link among the
// parents is followed only where no one but the user and root can have put it or can replace
// it. The sink stays closed and says why; the file a link or hard link names is left as it was.
// The user's own file is written, and a new one is made readable by the user alone.
TEST_F(LogFileTest, PlantedFilesAndLinksAreNeverWritten) {
    if (geteuid() != 0) GTEST_FAIL() << "files of another user need root to be made";
    constexpr uid_t kNobody = 65534;
    const std::string victim_dir = dir_ / "private";
    ASSERT_EQ(mkdir(victim_dir.c_str(), 0755), 0);
    const std::string victim = victim_dir + "/victim";
    struct Dir {
        const char *name;
        mode_t mode;
        uid_t owner;
    };
    const Dir dirs[] = {
        {"sticky", 01777, 0}, {"open", 0777, 0}, {"nobodys", 0755, kNobody}, {"roots", 0755, 0}};
    for (const Dir &d : dirs) {
        const std::string at = dir_ / d.name;
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(chown(at.c_str(), d.owner, d.owner), 0);
        ASSERT_EQ(chmod(at.c_str(), d.mode), 0);
    }
    auto nobodys = [&](const std::string &p) { ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0); };
    struct Case {
        const char *name;
        const char *dir;  // where the log is named
        std::function<void(const std::string &at, const std::string &dir)> plant;
        const char *says;  // "" for a log that is written
    };
    const std::string others = "in a directory others can write";
    const Case cases[] = {
        {"nobody's link to a file", "sticky",
         [&](const std::string &at, const std::string &) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
             nobodys(at);
         },
         "refused, it is a symbolic link"},
        {"root's own link to a file", "roots",
         [&](const std::string &at, const std::string &) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         },
         "refused, it is a symbolic link"},
        {"a link to nothing yet", "open",
         [&](const std::string &at, const std::string &) {
             ASSERT_EQ(symlink((dir_ / "made").c_str(), at.c_str()), 0);
         },
         "refused, it is a symbolic link"},
        {"a FIFO", "sticky",
         [&](const std::string &at, const std::string &) {
             ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
         },
         "refused, it is not a regular file"},
        {"nobody's file in a sticky directory", "sticky",
         [&](const std::string &at, const std::string &) {
             write_file(at, "nobody's\n");
             nobodys(at);
             ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         },
         "refused, it belongs to uid 65534, in a directory others can write"},
        {"nobody's file in a directory open to all", "open",
         [&](const std::string &at, const std::string &) {
             write_file(at, "nobody's\n");
             nobodys(at);
             ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         },
         "refused, it belongs to uid 65534, in a directory others can write"},
        {"nobody's file in nobody's directory", "nobodys",
         [&](const std::string &at, const std::string &) {
             write_file(at, "nobody's\n");
             nobodys(at);
         },
         "refused, it belongs to uid 65534, in a directory others can write"},
        {"a hard link to the user's file", "open",
         [&](const std::string &at, const std::string &) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         },
         "refused, it has 2 names (hard links), in a directory others can write"},
        {"nobody's link among the parents", "sticky",
         [&](const std::string &, const std::string &dir) {
             ASSERT_EQ(symlink(victim_dir.c_str(), (dir + "/logs").c_str()), 0);
             nobodys(dir + "/logs");
         },
         "refused, its path goes through the symbolic link [logs], which others could have put "
         "there"},
        {"root's link among the parents, in a directory open to all", "open",
         [&](const std::string &, const std::string &dir) {
             ASSERT_EQ(symlink(victim_dir.c_str(), (dir + "/logs").c_str()), 0);
         },
         "refused, its path goes through the symbolic link [logs], which others could have put "
         "there"},
        {"root's link among the parents, in a sticky directory", "sticky",
         [&](const std::string &, const std::string &dir) {
             ASSERT_EQ(symlink(victim_dir.c_str(), (dir + "/logs").c_str()), 0);
         },
         ""},
        {"root's link among the parents, in root's directory", "roots",
         [&](const std::string &, const std::string &dir) {
             ASSERT_EQ(symlink(victim_dir.c_str(), (dir + "/logs").c_str()), 0);
         },
         ""},
        {"the user's own file in a sticky directory", "sticky",
         [&](const std::string &at, const std::string &) { write_file(at, "mine\n"); }, ""},
        {"nobody's file in root's directory", "roots",
         [&](const std::string &at, const std::string &) {
             write_file(at, "nobody's\n");
             nobodys(at);
         },
         ""},
        {"no file yet, in a directory open to all", "open",
         [&](const std::string &, const std::string &) {}, ""},
    };
    int n = 0;
    for (const char *ext : {".log", ".pcap"}) {
        for (const char *m : {"a", "w"}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + ext + ", mode " + m);
                write_file(victim, "victim\n");
                const std::string dir = dir_ / c.dir;
                const bool via_parent = std::string(c.name).find("parents") != std::string::npos;
                const std::string leaf = std::to_string(n++) + ext;
                const std::string at = via_parent ? dir + "/logs/" + leaf : dir + "/" + leaf;
                c.plant(at, dir);
                struct stat before {};
                const bool existed = lstat(at.c_str(), &before) == 0;
                ASSERT_EQ(mode(m), 0);
                const int r = open(at);
                line("root's line");
                log2_info info{};
                log2_get_info(ctx_, &info);
                // A capture is continued only when the file is one.
                const bool other_content = existed && S_ISREG(before.st_mode) &&
                                           std::string(ext) == ".pcap" && m[0] == 'a';
                if (c.says[0] == '\0' && other_content) {
                    EXPECT_STREQ(info.file_error, "refused, it is no capture of log records");
                } else if (c.says[0] == '\0') {
                    EXPECT_EQ(r, 0) << info.file_error;
                    EXPECT_STREQ(info.file_error, "");
                    const std::string text = read_file(at);
                    EXPECT_NE(text.find("root's line"), std::string::npos);
                    if (!existed) {
                        EXPECT_EQ(jt_test::file_mode(at), 0600);
                    }
                } else {
                    EXPECT_EQ(r, -1);
                    EXPECT_EQ(path(), "");
                    EXPECT_STREQ(info.file_error, c.says);
                    if (existed && S_ISREG(before.st_mode)) {
                        EXPECT_EQ(read_file(at).find("root's line"), std::string::npos);
                    }
                }
                EXPECT_EQ(read_file(victim), "victim\n");
                EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));
                open(dir_ / "elsewhere.log");
                unlink(at.c_str());
                if (via_parent) {
                    unlink((dir + "/logs").c_str());
                    unlink((victim_dir + "/" + leaf).c_str());
                }
            }
        }
    }
    ASSERT_EQ(mode("a"), 0);
}

// A run that ends in the middle of a line (a full disk, a crash) leaves a torn line: the next
// run's first line starts on a line of its own. A capture's torn last packet is dropped, so that
// the records after it are read as records.
TEST_F(LogFileTest, EachRunStartsAfterWhatTheLastOneTore) {
    write_file(dir_ / "a.log", "2025-01-01 00:00:00.000000 INFO  1 --- [x] tg cut short");
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("next run");
    auto lines = lines_of(read_file(dir_ / "a.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2025-01-01 00:00:00.000000 INFO  1 --- [x] tg cut short");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(k_head + "fn\\(\\): next run"))) << lines[1];
    // A file that ends whole gets nothing added.
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("third run");
    EXPECT_EQ(lines_of(read_file(dir_ / "a.log")).size(), 3u);

    ASSERT_EQ(open(dir_ / "r.pcap"), 0);
    line("first record");
    ASSERT_EQ(open(dir_ / "elsewhere.log"), 0);
    const std::string whole = read_file(dir_ / "r.pcap");
    write_file(dir_ / "r.pcap", whole + whole.substr(24, 20));  // a packet cut short
    ASSERT_EQ(open(dir_ / "r.pcap"), 0);
    line("second record");
    ASSERT_EQ(open(dir_ / "elsewhere.log"), 0);
    std::string out;
    // Both read every packet and end without an error (a torn packet is "truncated").
    ASSERT_EQ(jt_test::run_cmd("tcpdump -n -r '" + dir_ / "r.pcap" + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(std::regex_search(out, std::regex("truncated")), false) << out;
    size_t packets = 0;
    for (size_t at = out.find("UNSUPPORTED"); at != std::string::npos;
         at = out.find("UNSUPPORTED", at + 1))
        ++packets;
    EXPECT_EQ(packets, 2u) << out;
    ASSERT_EQ(
        jt_test::run_cmd("tshark -r '" + dir_ / "r.pcap" + "' -T fields -e frame.len 2>&1", &out),
        0)
        << out;
    EXPECT_EQ(lines_of(out).size(), 3u) << out;  // two packets and the final newline
}

// 100-byte lines under a cap of 4096: the line that brings the file to the cap cuts it to
// about 2048 bytes that start at a line start, and the newest line is always the last.
TEST_F(LogFileTest, CapKeepsTheNewerHalfFromALineStart) {
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    ASSERT_EQ(code(LOG2_IOC_FILE_SIZE, 4096), 0);
    line("probe");
    const size_t head_len = read_file(dir_ / "a.log").size() - std::string("probe\n").size();
    ASSERT_EQ(mode("w"), 0);
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    size_t largest = 0;
    bool cut_seen = false;
    for (int i = 0; i < 120; ++i) {
        char msg[16];
        snprintf(msg, sizeof(msg), "n%04d ", i);
        line(msg + std::string(100 - head_len - 1 - strlen(msg), 'x'));
        const std::string text = read_file(dir_ / "a.log");
        largest = std::max(largest, text.size());
        if (text.size() < static_cast<size_t>(100 * (i + 1))) {
            if (!cut_seen) {
                EXPECT_GE(text.size(), 1900u);
                EXPECT_LE(text.size(), 2048u);
            }
            cut_seen = true;
        }
        ASSERT_TRUE(std::regex_search(text, std::regex("^" + k_head))) << i;
        ASSERT_EQ(text.back(), '\n');
        const auto lines = lines_of(text);
        ASSERT_NE(lines.back().find(msg), std::string::npos) << i;
    }
    EXPECT_TRUE(cut_seen);
    EXPECT_LT(largest, 4096u);
    for (const std::string &l : lines_of(read_file(dir_ / "a.log")))
        EXPECT_TRUE(std::regex_search(l, std::regex("^" + k_head + "fn\\(\\): n\\d{4} x+$"))) << l;
}

// A line longer than half the cap: its tail stays, rather than nothing.
TEST_F(LogFileTest, CapKeepsTheTailOfALongLine) {
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    ASSERT_EQ(code(LOG2_IOC_FILE_SIZE, 1024), 0);
    line(std::string(1500, 'y') + "END");
    const std::string text = read_file(dir_ / "a.log");
    EXPECT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(text.size() - 5), "yEND\n");
    line("short");
    EXPECT_NE(lines_of(read_file(dir_ / "a.log")).back().find("fn(): short"), std::string::npos);
}

TEST_F(LogFileTest, DeletedFileIsMadeAgainAtTheNextLine) {
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("one");
    ASSERT_EQ(unlink((dir_ / "a.log").c_str()), 0);
    line("two");
    const auto lines = lines_of(read_file(dir_ / "a.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fn(): two"), std::string::npos);
    // Replaced by a directory: nothing can be written, and nothing breaks.
    ASSERT_EQ(unlink((dir_ / "a.log").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ / "a.log").c_str(), 0755), 0);
    line("three");
    ASSERT_EQ(rmdir((dir_ / "a.log").c_str()), 0);
    line("four");
    EXPECT_NE(read_file(dir_ / "a.log").find("fn(): four"), std::string::npos);
}

TEST_F(LogFileTest, UnopenablePathLeavesTheSinkClosed) {
    write_file(dir_ / "plain", "a file, not a directory\n");
    EXPECT_EQ(open(dir_ / "plain/a.log"), -1);
    EXPECT_EQ(path(), "");
    EXPECT_EQ(log2_get_file_fd(ctx_), -1);
    line("nowhere");
    EXPECT_EQ(code(LOG2_IOC_FILE_SIZE, 10), 0);
    log2_info info{};
    log2_get_info(ctx_, &info);
    EXPECT_EQ(info.file_max_size, 1024);
}

TEST_F(LogFileTest, RelativeDirLiesBesideTheExecutable) {
    char exe_dir[4096];
    ASSERT_EQ(os_exe_get_dir(exe_dir, sizeof(exe_dir)), 0);
    const std::string rel = "logfile_test_" + std::to_string(getpid());
    const std::string abs = (std::filesystem::path(exe_dir) / rel).lexically_normal().string();
    ASSERT_EQ(code(LOG2_IOC_FILE_DIR, rel + "/sub"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(abs + "/sub"));
    ASSERT_EQ(open("a.log"), 0);
    EXPECT_EQ(path(), abs + "/sub/a.log");
    line("beside");
    EXPECT_NE(read_file(abs + "/sub/a.log").find("beside"), std::string::npos);
    // An absolute name ignores the directory.
    ASSERT_EQ(open(dir_ / "b.log"), 0);
    EXPECT_EQ(path(), dir_ / "b.log");
    std::filesystem::remove_all(abs);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that holds what the sink writes: a line with its head.
void sink_file(const std::string &p) {
    write_file(p, "2025-01-01 00:00:00.000000 INFO  1 --- [x] tg fn(): old run\n");
}

// Pruning deletes only files this sink made: a name its configured name can give (each variable
// any text, the fixed text only itself, wildcard characters too), a regular file of the user
// with no other name, that holds what the sink writes. A user's file that merely matches the
// name (HOSTNAME=... with ${HOSTNAME}.log matches every .log), a link, another user's file and
// a directory stay; the open file stays and counts among those kept.
TEST_F(LogFileTest, PruningDeletesOnlyTheSinksOwnOldFiles) {
    if (geteuid() != 0) GTEST_FAIL() << "a file of another user needs root to be made";
    struct Case {
        const char *name;
        const char *n;                     // the variable's value
        std::vector<std::string> own;      // old files the sink made
        std::vector<std::string> foreign;  // user files with other content
        int keep;
        std::vector<std::string> left;  // the open file included
        bool warned;
    };
    const std::vector<Case> cases = {
        {"${N}.log",
         "myhost",
         {"a1.log", "a2.log", "a3.log"},
         {"aaa.log", "bbb.log", "important.log"},
         2,
         {"a3.log", "aaa.log", "bbb.log", "important.log", "myhost.log"},
         false},
        {"jtdd-$N.log",
         "5",
         {"jtdd-old1.log", "jtdd-old2.log"},
         {"jtdd-keep-me.log", "other.log"},
         2,
         {"jtdd-5.log", "jtdd-keep-me.log", "jtdd-old2.log", "other.log"},
         false},
        {"a${N}.log",
         "5",
         {"a1.log", "a2.log", "a3.log", "a4.log", "a1.txt", "b.log"},
         {},
         3,
         {"a1.txt", "a3.log", "a4.log", "a5.log", "b.log"},
         false},
        // The open file sorts first: it stays and counts among those kept.
        {"a${N}.log",
         "0",
         {"a1.log", "a2.log", "a3.log", "a4.log", "a5.log"},
         {},
         3,
         {"a0.log", "a4.log", "a5.log"},
         false},
        // Wildcard characters of the name match only themselves.
        {"x[1]${N}.log",
         "7",
         {"x[1]1.log", "x[1]2.log", "x11.log", "x12.log"},
         {},
         2,
         {"x11.log", "x12.log", "x[1]2.log", "x[1]7.log"},
         false},
        // A name made of a variable only names any file: nothing is pruned.
        {"${N}", "5", {"1", "2", "3"}, {"a.log"}, 2, {"1", "2", "3", "5", "a.log"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " N=" + c.n + " keep " + std::to_string(c.keep));
        jt_test::ScratchDir d;
        for (const std::string &f : c.own) sink_file(d / f);
        for (const std::string &f : c.foreign) write_file(d / f, "the user's own words\n");
        // Never the sink's, however they look: a link, another user's file, a file with a
        // second name, a directory.
        sink_file(d / "outside");
        ASSERT_EQ(symlink((d / "outside").c_str(), (d / "a0link.log").c_str()), 0);
        sink_file(d / "a0nobody.log");
        ASSERT_EQ(chown((d / "a0nobody.log").c_str(), 65534, 65534), 0);
        ASSERT_EQ(link((d / "outside").c_str(), (d / "a0hard.log").c_str()), 0);
        ASSERT_EQ(mkdir((d / "a0dir.log").c_str(), 0755), 0);
        jt_test::EnvVar n("N", c.n);
        ASSERT_EQ(code(LOG2_IOC_FILE_DIR, d.path()), 0);
        ASSERT_EQ(open(c.name), 0);
        line("open");
        CaptureStderr();
        EXPECT_EQ(code(LOG2_IOC_FILE_NUM, c.keep), 0);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err.find("no file pruned") != std::string::npos, c.warned) << err;
        std::vector<std::string> left = c.left;
        for (const char *f : {"outside", "a0link.log", "a0nobody.log", "a0hard.log", "a0dir.log"})
            left.push_back(f);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(names_in(d.path()), left);
        for (const std::string &f : c.foreign)
            EXPECT_EQ(read_file(d / f), "the user's own words\n");
        log2_ioctl(ctx_, LOG2_IOC_FILE_OPEN, as_text(dir_ / "other.log"), 0);
        code(LOG2_IOC_FILE_DIR, "");
    }
}

// A fake encryption provider for the virtual files: XOR with 0x5a, enabled on request so
// that tests without it see the open fail as with no provider at all.
bool g_provider_on = false;
int g_provider_ctx = 0;
void *fake_open(const char *, const char *key) {
    return g_provider_on && std::string(key) == "k3y" ? &g_provider_ctx : nullptr;
}
void fake_close(void *) {}
void fake_data(void *, int, void *data, size_t len, int64_t) {
    auto *p = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < len; ++i) p[i] ^= 0x5a;
}

TEST_F(LogFileTest, KeyWithoutEncryptionStopsTheFile) {
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("before");
    CaptureStderr();
    EXPECT_EQ(code(LOG2_IOC_FILE_KEY, "k3y"), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("log file key refused"), std::string::npos) << err;
    EXPECT_EQ(err.find("k3y"), std::string::npos) << err;
    EXPECT_EQ(log2_get_file_fd(ctx_), -1);
    line("while the key is set");
    ASSERT_EQ(unlink((dir_ / "a.log").c_str()), 0);
    line("still not");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.log"));
    EXPECT_EQ(open(dir_ / "b.log"), -1);
    EXPECT_EQ(open(dir_ / "b.pcap"), -1);
    // Cleared, the next line opens the file again.
    EXPECT_EQ(code(LOG2_IOC_FILE_KEY, ""), 0);
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    line("after");
    const std::string text = read_file(dir_ / "a.log");
    EXPECT_NE(text.find("after"), std::string::npos);
    EXPECT_EQ(text.find("while"), std::string::npos);
}

TEST_F(LogFileTest, KeyGoesToTheEncryptionProviderWhenThereIsOne) {
    jtile_set_crypt_func(fake_open, fake_close, fake_data);
    g_provider_on = true;
    ASSERT_EQ(open(dir_ / "a.log"), 0);
    EXPECT_EQ(code(LOG2_IOC_FILE_KEY, "k3y"), 0);
    line("hidden words");
    g_provider_on = false;
    std::string text = read_file(dir_ / "a.log");
    EXPECT_EQ(text.find("hidden words"), std::string::npos);
    for (char &ch : text) ch ^= 0x5a;
    EXPECT_NE(text.find("fn(): hidden words\n"), std::string::npos);
}

TEST_F(LogFileTest, PcapNameKeepsRecordsAndNoText) {
    ASSERT_EQ(code(LOG2_IOC_FILE_SIZE, 4096), 0);
    ASSERT_EQ(open(dir_ / "r.pcap"), 0);
    for (int i = 0; i < 100; ++i) line("record " + std::to_string(i) + std::string(60, '.'));
    const std::string cap = read_file(dir_ / "r.pcap");
    EXPECT_EQ(jt_test::to_hex(cap.substr(0, 4)), "d4c3b2a1");
    EXPECT_LT(cap.size(), 4096u);
    EXPECT_EQ(cap.find("fn(): record"), std::string::npos);  // no text line
    EXPECT_NE(cap.find("record 99"), std::string::npos);
    EXPECT_EQ(cap.find("record 0."), std::string::npos);

    std::string out;
    ASSERT_EQ(
        jt_test::run_cmd(
            "tshark -r '" + dir_ / "r.pcap" + "' -T fields -e frame.len 2>/dev/null | wc -l", &out),
        0);
    EXPECT_GT(std::stoi(out), 10);

    // Another file: the capture gets no more records.
    ASSERT_EQ(open(dir_ / "t.log"), 0);
    line("text again");
    EXPECT_EQ(read_file(dir_ / "r.pcap"), cap);
    EXPECT_NE(read_file(dir_ / "t.log").find("text again"), std::string::npos);

    // Appending to it continues the capture; a file of another kind is refused.
    ASSERT_EQ(mode("a"), 0);
    ASSERT_EQ(open(dir_ / "r.pcap"), 0);
    line("appended");
    EXPECT_NE(read_file(dir_ / "r.pcap").find("appended"), std::string::npos);
    write_file(dir_ / "other.pcap", "not a capture at all, just text\n");
    EXPECT_EQ(open(dir_ / "other.pcap"), -1);
    EXPECT_EQ(path(), "");
}

// Records of other contexts' threads reach the capture too, one whole packet each.
TEST_F(LogFileTest, PcapTakesRecordsOfEveryContextWhole) {
    ASSERT_EQ(open(dir_ / "r.pcap"), 0);
    constexpr int k_threads = 4;
    constexpr int k_lines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            log2_ctx *c = log2_ctx_new();
            log2_ioctl(c, LOG2_IOC_CONSOLE, as_value(0), 0);
            for (int i = 0; i < k_lines; ++i)
                log2_printf(c, LOG2_INFO, "tg", "f.cpp", 1, "fn", "thread %d line %d", t, i);
            log2_exit(c);
        });
    }
    for (auto &th : threads) th.join();
    const std::string cap = read_file(dir_ / "r.pcap");
    size_t off = 24;
    int packets = 0;
    while (off + 16 <= cap.size()) {
        uint32_t caplen;
        memcpy(&caplen, cap.data() + off + 8, 4);
        off += 16 + caplen;
        ++packets;
    }
    EXPECT_EQ(off, cap.size());
    EXPECT_EQ(packets, k_threads * k_lines);
}

}  // namespace
