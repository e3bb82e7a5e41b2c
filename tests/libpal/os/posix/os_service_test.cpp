// Byte-range locks, links, program lookup, user and group ids, and local time.
#include "libpal/os/posix/os_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "support/clock_now.h"
#include "support/env_var.h"
#include "support/file_fixture.h"

namespace {

using jt_test::EnvVar;

// Changes the working directory for the life of the object.
class Cwd {
  public:
    explicit Cwd(const std::string &dir) {
        EXPECT_NE(getcwd(old_, sizeof old_), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~Cwd() { EXPECT_EQ(chdir(old_), 0); }

  private:
    char old_[PATH_MAX];
};

void make_exec(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

char wait_byte(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

// The parent holds an exclusive lock on bytes 0..99 while a forked child, with its own descriptor
// and process, probes it; each failing child step exits with its own code, so the parent's
// exit-status check tells which step went wrong.
TEST(FdLock, ExclusiveRangeBetweenTwoProcesses) {
    jt_test::ScratchDir dir;
    const std::string file = dir.file("lock");
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Kind 2 at offset 0 with length 100 is the exclusive range the child has to contend with.
    ASSERT_EQ(os_fd_lock(fd, 2, 0, 100), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int cfd = open(file.c_str(), O_RDWR);
        errno = 0;
        // With 0x10 added, the call returns -1 at once instead of waiting; either EAGAIN or EACCES
        // is accepted as the conflict error.
        if (os_fd_lock(cfd, 0x10 | 2, 0, 100) != -1 || (errno != EAGAIN && errno != EACCES))
            _exit(10);
        // A shared request on bytes 50..59 lies inside the held range, so it is refused as well.
        if (os_fd_lock(cfd, 0x10 | 1, 50, 10) != -1) _exit(11);
        // Bytes 100..149 begin just past the parent's range, so this non-waiting exclusive lock
        // succeeds.
        if (os_fd_lock(cfd, 0x10 | 2, 100, 50) != 0) _exit(12);
        // The parent is told the probes are done before the child blocks in the waiting lock
        // below.
        if (write(ready[1], "w", 1) != 1) _exit(13);
        // Without 0x10 this call waits until the parent releases the range.
        if (os_fd_lock(cfd, 2, 0, 100) != 0) _exit(14);
        if (write(done[1], "g", 1) != 1) _exit(15);
        _exit(0);
    }
    ASSERT_EQ(wait_byte(ready[0]), 'w');
    // The child cannot get the range while we hold it.
    EXPECT_FALSE(readable(done[0]));
    // Releasing bytes 0..99 lets the child's waiting lock succeed, after which it writes 'g' to
    // the done pipe.
    ASSERT_EQ(os_fd_unlock(fd, 0, 0, 100), 0);
    EXPECT_EQ(wait_byte(done[0]), 'g');
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int f : {ready[0], ready[1], done[0], done[1], fd}) close(f);
}

// The parent takes a shared lock on bytes 0..9, and the child checks that shared requests may
// overlap it while exclusive ones fail without waiting.
TEST(FdLock, SharedRangesAdmitReadersOnly) {
    jt_test::ScratchDir dir;
    const std::string file = dir.file("lock");
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os_fd_lock(fd, 1, 0, 10), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int cfd = open(file.c_str(), O_RDWR);
        // 0x11 is the non-waiting shared kind, and it coexists with the parent's shared lock.
        if (os_fd_lock(cfd, 0x11, 0, 10) != 0) _exit(10);
        // An exclusive request on byte 5, inside the shared range, fails at once.
        if (os_fd_lock(cfd, 0x12, 5, 1) != -1) _exit(11);
        // Only the low four bits choose the kind: 0x21 is shared too.
        if (os_fd_lock(cfd, 0x31, 2, 3) != 0) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(fd);
}

// os_readlink stores at most size-1 characters plus a terminator: a 16-character target in an
// 8-byte buffer gives "0123456" and a return of 7.
TEST(Readlink, CutToBuffer) {
    jt_test::ScratchDir dir;
    const std::string link = dir.file("l");
    ASSERT_EQ(symlink("0123456789abcdef", link.c_str()), 0);
    char buf[8];
    EXPECT_EQ(os_readlink(link.c_str(), buf, sizeof buf, 0), 7);
    EXPECT_STREQ(buf, "0123456");
    char big[64];
    // With enough room the whole 16-character target comes back, and the return is its length.
    EXPECT_EQ(os_readlink_path(link.c_str(), big, sizeof big), 16);
    EXPECT_STREQ(big, "0123456789abcdef");
    // A directory is not a link, so the call returns -1 and leaves an empty string.
    EXPECT_EQ(os_readlink(dir.path().c_str(), big, sizeof big, 0), -1);
    EXPECT_STREQ(big, "");
}

// os_readlink_full joins a relative target onto the directory part of the link's own path and
// keeps ".." as written, while an absolute target comes back unchanged.
TEST(Readlink, FullTargetFromCurrentDirectory) {
    jt_test::ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("t.img", dir.file("d/rel").c_str()), 0);
    ASSERT_EQ(symlink("../up/t.img", dir.file("d/relup").c_str()), 0);
    ASSERT_EQ(symlink("/abs/t.img", dir.file("d/abs").c_str()), 0);
    ASSERT_EQ(symlink("t.img", dir.file("here").c_str()), 0);
    char out[PATH_MAX];
    ASSERT_EQ(os_readlink_full(dir.file("d/rel").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.file("d/t.img"));
    ASSERT_EQ(os_readlink_full(dir.file("d/relup").c_str(), out, sizeof out), 0);
    // Link d/relup with target ../up/t.img gives d/../up/t.img, with no normalising.
    EXPECT_EQ(std::string(out), dir.file("d/../up/t.img"));
    ASSERT_EQ(os_readlink_full2(dir.file("d/abs").c_str(), out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "/abs/t.img");
    {
        // A link named without a directory lies in the current directory; so does its
        // relative target.
        Cwd cwd(dir.path());
        ASSERT_EQ(os_readlink_full("here", out, sizeof out), 0);
        EXPECT_STREQ(out, "t.img");
        ASSERT_EQ(os_readlink_full("d/rel", out, sizeof out), 0);
        EXPECT_STREQ(out, "d/t.img");
    }
    char small[8];
    // "/abs/t.img" needs 11 bytes with its terminator, more than the 8 given, so the call fails
    // rather than cutting the path.
    EXPECT_EQ(os_readlink_full(dir.file("d/abs").c_str(), small, sizeof small), -1);
    EXPECT_EQ(os_readlink_full(dir.file("d").c_str(), out, sizeof out), -1);
}

// The shell's own lookup is the peer for finding a program on PATH.
std::string shell_which(const char *program) {
    char *out = nullptr;
    const std::string cmd = std::string("command -v ") + program;
    os_popen_sh(cmd.c_str(), 0, &out, nullptr);
    // out stays null when the command finds nothing; the empty string then makes realpath fail,
    // and the helper returns "" for a missing program.
    std::string s = out ? out : "";
    os_free(out);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    char real[PATH_MAX];
    // The shell's answer is resolved through realpath so it compares equal to os_which, whose
    // result the test expects to be resolved as well.
    return realpath(s.c_str(), real) ? real : "";
}

// os_which returns 0 with the resolved path of the first match; on failure it returns -1 and
// leaves the given name in the buffer.
TEST(Which, FindsProgramsLikeTheShell) {
    char out[PATH_MAX];
    for (const char *prog : {"ls", "sh", "env"}) {
        ASSERT_EQ(os_which(prog, out, sizeof out), 0) << prog;
        EXPECT_EQ(std::string(out), shell_which(prog)) << prog;
    }
    EXPECT_EQ(os_which("no-such-program-jt", out, sizeof out), -1);
    EXPECT_STREQ(out, "no-such-program-jt");
    char real[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", real), nullptr);
    // A name containing a slash skips the PATH search and is only resolved, so /bin/sh yields
    // realpath's answer.
    EXPECT_EQ(os_which("/bin/sh", out, sizeof out), 0);
    EXPECT_STREQ(out, real);
    EXPECT_EQ(os_which("/no/such/file", out, sizeof out), -1);
    char tiny[4];
    // A 4-byte buffer cannot hold any full path to ls, so the lookup fails.
    EXPECT_EQ(os_which("ls", tiny, sizeof tiny), -1);
}

// a/prog is a directory and a/plain has no execute bits, so with PATH "a:b" both names fall
// through to b; a match must be an executable regular file.
TEST(Which, PathOrderDirectoriesAndEmptyEntries) {
    jt_test::ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("a/prog").c_str(), 0755), 0);  // a directory is no program
    make_exec(dir.file("b/prog"));
    make_exec(dir.file("here"));
    const int fd = open(dir.file("a/plain").c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
    make_exec(dir.file("b/plain"));
    char out[PATH_MAX];
    {
        EnvVar path("PATH", dir.file("a") + ":" + dir.file("b"));
        ASSERT_EQ(os_which("prog", out, sizeof out), 0);
        EXPECT_EQ(std::string(out), dir.file("b/prog"));
        ASSERT_EQ(os_which("plain", out, sizeof out), 0);
        EXPECT_EQ(std::string(out), dir.file("b/plain"));
    }
    {
        // An empty entry does not mean the current directory.
        Cwd cwd(dir.path());
        // PATH begins and ends with empty entries, and "here" exists only in the current
        // directory, so a hit would mean an empty entry was read as ".".
        EnvVar path("PATH", ":" + dir.file("a") + "::");
        EXPECT_EQ(os_which("here", out, sizeof out), -1);
        // A name with a directory part is taken as it stands.
        ASSERT_EQ(os_which("./here", out, sizeof out), 0);
        // The result is absolute: ./here is resolved against the current directory.
        EXPECT_EQ(std::string(out), dir.file("here"));
    }
}

// os_cmdline_abs replaces the command's first word with the quoted absolute path of the program
// and keeps the rest as written; "my dir" contains a space, so the quotes are needed.
TEST(CmdlineAbs, ProgramMadeAbsolute) {
    jt_test::ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("my dir").c_str(), 0755), 0);
    make_exec(dir.file("my dir/prog"));
    EnvVar path("PATH", dir.file("my dir") + ":/usr/bin:/bin");
    char out[PATH_MAX];
    ASSERT_EQ(os_cmdline_abs("prog -x \"y z\"", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "\"" + dir.file("my dir/prog") + "\" -x \"y z\"");
    ASSERT_EQ(os_cmdline_abs("prog", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "\"" + dir.file("my dir/prog") + "\"");
    // A program name already in quotes is looked up without them and then quoted again.
    ASSERT_EQ(os_cmdline_abs("\"prog\" a", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "\"" + dir.file("my dir/prog") + "\" a");
    // An absolute program is left as written and unquoted, even though /opt/x/tool need not exist.
    ASSERT_EQ(os_cmdline_abs("/opt/x/tool --flag", out, sizeof out), 0);
    EXPECT_STREQ(out, "/opt/x/tool --flag");
    EXPECT_EQ(os_cmdline_abs("no-such-program-jt a", out, sizeof out), -1);
    char small[12];
    // The quoted absolute path is far longer than 12 bytes, so the call fails and leaves an empty
    // string.
    EXPECT_EQ(os_cmdline_abs("prog a", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

// These checks depend on the host's user and group databases listing root as 0 and nobody as
// 65534; unknown names and a null name give -1.
TEST(UserGroup, DatabaseLookups) {
    EXPECT_EQ(os_user_uid("root"), 0);
    EXPECT_EQ(os_group_gid("root"), 0);
    EXPECT_EQ(os_user_uid("nobody"), 65534);
    EXPECT_EQ(os_user_uid("no-such-user-jt"), -1);
    EXPECT_EQ(os_group_gid("no-such-group-jt"), -1);
    EXPECT_EQ(os_user_uid(nullptr), -1);
}

// The expected result is (total - free) / total as a percentage, so 200 total and 50 free give
// 150/200 = 75; a zero total, or free at or above total, gives 0 rather than dividing by zero or
// going negative.
TEST(PercentUsed, Cases) {
    struct Case {
        uint64_t total, free;
        double pct;
    };
    const Case cases[] = {{0, 0, 0},     {0, 10, 0},    {200, 50, 75},
                          {200, 200, 0}, {200, 500, 0}, {400, 0, 100}};
    for (const Case &c : cases) {
        os_vol_info v{};
        v.total = c.total;
        v.free = c.free;
        EXPECT_DOUBLE_EQ(os_percent_used(&v), c.pct) << c.total << " " << c.free;
    }
}

// Each wrapper is checked only for the success or failure of the call it forwards; the working
// directory is restored at the end so later tests start where they expect.
TEST(Files, ThinWrappers) {
    jt_test::ScratchDir dir;
    const std::string f = dir.file("x");
    FILE *fp = os_fopen(f.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    fp = os_fsopen(f.c_str(), "r", 1);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(os_access(f.c_str(), R_OK), 0);
    EXPECT_EQ(os_access(dir.file("none").c_str(), F_OK), -1);
    char old[PATH_MAX];
    ASSERT_NE(os_getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(os_chdir(dir.path().c_str()), 0);
    char now[PATH_MAX];
    ASSERT_NE(os_getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), dir.path());
    ASSERT_EQ(os_chdir(old), 0);
}

// TZ plus tzset makes local time follow Berlin rules, one hour ahead of UTC at both instants used
// here, so epoch 0 is hour 1 of year 70 counted from 1900.
TEST(LocalTime, ReentrantAndConsistent) {
    EnvVar tz("TZ", "Europe/Berlin");
    tzset();
    tm a{};
    tm b{};
    ASSERT_EQ(os_localtime(0, &a), &a);
    ASSERT_EQ(os_localtime(1700000000, &b), &b);
    // Each result has its own storage.
    EXPECT_EQ(a.tm_year, 70);
    EXPECT_EQ(a.tm_hour, 1);
    // 1700000000 is 22:13:20 UTC on day 14 of month index 10 in year 123 after 1900; the local
    // hour is one later, 23.
    EXPECT_EQ(b.tm_year, 123);
    EXPECT_EQ(b.tm_mon, 10);
    EXPECT_EQ(b.tm_mday, 14);
    EXPECT_EQ(b.tm_hour, 23);
    // os_mktime inverts the local conversion, so the fields just produced map back to the same
    // second.
    EXPECT_EQ(os_mktime(&b), 1700000000);
    tm u{};
    u.tm_year = 123;
    u.tm_mon = 10;
    u.tm_mday = 14;
    u.tm_hour = 22;
    u.tm_min = 13;
    u.tm_sec = 20;
    // os_timegm reads the fields as UTC, so the same instant needs hour 22, one less than the
    // local hour.
    EXPECT_EQ(os_timegm(&u), 1700000000);
}

// The clock, the packed date and the local-time record must all be read within the same second; if
// the second changes, the fields could rightly differ, so the test tries up to five times.
TEST(LocalTime, DateAndRecordFromClock) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t before = jt_test::now_sec();
        const uint32_t date = os_local_date();
        os_local_time lt{};
        os_local_time_get(&lt);
        if (jt_test::now_sec() != before) continue;  // a second boundary passed: take again
        tm t{};
        localtime_r(&before, &t);
        // os_local_date packs years since 1900 from bit 16, the zero-based month in bits 8..15 and
        // the day in bits 0..7, so year 123, month 10, day 14 gives 0x7B0A0E.
        EXPECT_EQ(date, (static_cast<uint32_t>(t.tm_year) << 16) |
                            (static_cast<uint32_t>(t.tm_mon) << 8) |
                            static_cast<uint32_t>(t.tm_mday));
        // Unlike struct tm, the record holds the full year and a one-based month.
        EXPECT_EQ(lt.year, t.tm_year + 1900);
        EXPECT_EQ(lt.month, t.tm_mon + 1);
        EXPECT_EQ(lt.wday, t.tm_wday);
        EXPECT_EQ(lt.mday, t.tm_mday);
        EXPECT_EQ(lt.hour, t.tm_hour);
        EXPECT_EQ(lt.minute, t.tm_min);
        EXPECT_EQ(lt.second, t.tm_sec);
        // msec is checked only for its range, since its value depends on when within the second
        // the call ran.
        EXPECT_LT(lt.msec, 1000);
        return;
    }
    FAIL() << "the clock kept crossing seconds";
}

}  // namespace
