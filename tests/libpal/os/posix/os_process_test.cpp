// Child processes with captured output, exit statuses, daemons, limits, /proc and privileges.
#include "libpal/os/posix/os_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

// Copies a text handed over by the library into a std::string, with null becoming empty, and frees
// it with os_free. Each returned buffer is then released exactly once, even when a later
// expectation fails.
std::string take(char *text) {
    std::string s = text ? text : "";
    os_free(text);
    return s;
}

// Runs a command through the shell and returns its exit code, with both streams.
struct run_result {
    int code;
    std::string out;
    std::string err;
};

// how is passed straight to os_popen_run. The tests use 1 for shell command lines and 2 where the
// command must be split into words without a shell.
run_result run(const char *cmd, int how = 1) {
    char *out = nullptr;
    char *err = nullptr;
    const int code = os_popen_run(cmd, how, &out, &err);
    // Both streams go through take, so a stream that stayed null comes back as an empty string.
    return {code, take(out), take(err)};
}

// Waiting with WNOHANG returns 0 or the pid while the child is running or is an unreaped zombie.
// It fails with ECHILD only once the pid is no longer a child of this process, which is what true
// means here.
bool reaped(pid_t pid) {
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Popen, ExitCodeCollectedAfterReading) {
    struct os_popen *p = os_popen("echo hi; exit 3", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_read_all(p)), "hi\n");
    // The output has already been read to its end, so the wait collects the "exit 3" as code 3 and
    // marks the child finished.
    EXPECT_EQ(os_perrno_wait(p, 10000), 3);
    EXPECT_EQ(p->finished, 1);
    const pid_t pid = p->pid;
    // The child was already collected by the wait, so closing returns 0. reaped then confirms that
    // no zombie was left behind.
    EXPECT_EQ(os_pclose(p), 0);
    EXPECT_TRUE(reaped(pid));
}

TEST(Popen, ModeMustBeExactlyROrW) {
    // Each of these is rejected with EINVAL by both the shell and the argv constructor; the tests
    // here succeed only with "r" and "w".
    for (const char *mode : {"rw", "", "R", "r+", "wr"}) {
        errno = 0;
        EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
        errno = 0;
        EXPECT_EQ(os_popen_argv("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    errno = 0;
    EXPECT_EQ(os_popen("true", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Popen, WriteModeFeedsStdin) {
    jt_test::ScratchDir dir;
    const std::string file = dir.file("in.txt");
    const std::string cmd = "cat > '" + file + "'";
    struct os_popen *p = os_popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    // In "w" mode p->fd is the write end feeding the child's stdin; 17 is the length of the text.
    ASSERT_EQ(write(p->fd, "fed through stdin", 17), 17);
    // Closing gives cat the end of its input, and os_pclose reaps the child, so the file is
    // complete when it is read below.
    os_pclose(p);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "fed through stdin");
}

TEST(Popen, RunReturnsBothStreamsAndCode) {
    const run_result r = run("printf out; printf err >&2; exit 4");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    // Streams that stay empty come back as null.
    char *out = reinterpret_cast<char *>(1);
    char *err = reinterpret_cast<char *>(1);
    EXPECT_EQ(os_popen_sh("exit 0", 0, &out, &err), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err, nullptr);
    // Null out pointers drop the texts.
    EXPECT_EQ(os_popen_sh("echo x; echo y >&2; exit 1", 0, nullptr, nullptr), 1);
}

// A child that writes a lot to one stream while the caller waits on the other must not
// stall: both pipes are drained together.
TEST(Popen, FullPipesDoNotDeadlock) {
    // Each command writes 1,000,000 bytes to one stream before 300,000 to the other, far more than
    // a Linux pipe buffer of 64 KiB. A reader draining only the stream the child writes second
    // would block while the child blocks on the first.
    const char *err_first =
        "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o";
    const char *out_first =
        "head -c 1000000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2";
    const run_result r = run(err_first);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(300000, 'o'));
    EXPECT_EQ(r.err, std::string(1000000, 'e'));

    struct os_popen *p = os_popen(err_first, "r");
    ASSERT_NE(p, nullptr);
    // read_all on stdout must keep draining stderr meanwhile, since the child fills stderr first;
    // the stderr text then comes back from the buffer.
    EXPECT_EQ(take(os_popen_read_all(p)), std::string(300000, 'o'));
    EXPECT_EQ(take(os_popen_read_err_all(p)), std::string(1000000, 'e'));
    os_pclose(p);

    p = os_popen(out_first, "r");
    ASSERT_NE(p, nullptr);
    // The same in reverse order: reading stderr first while the child writes its 1,000,000 bytes
    // of stdout first.
    EXPECT_EQ(take(os_popen_read_err_all(p)), std::string(300000, 'e'));
    EXPECT_EQ(take(os_popen_read_all(p)), std::string(1000000, 'o'));
    os_pclose(p);
}

// Closing both streams early and finishing later is still a success.
TEST(Popen, SlowChildAfterClosingStreamsStillSucceeds) {
    // Both streams reach end of data at once, yet the child runs another 1.2 s. The code 5 shows
    // the wait continues past the end of the streams.
    EXPECT_EQ(run("exec >&- 2>&-; sleep 1.2; exit 5").code, 5);
}

TEST(Popen, PcloseReapsChildThatStillWrites) {
    // An ignored SIGPIPE in the caller must not leave the child writing for ever.
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    // The previous action is saved so that it can be put back once the test finishes, keeping
    // later tests unaffected.
    sigaction(SIGPIPE, &ign, &old);
    struct os_popen *p = os_popen("yes", "r");
    ASSERT_NE(p, nullptr);
    char buf[16];
    // One read shows yes has started writing before the reading end is closed under it.
    ASSERT_GT(read(p->fd, buf, sizeof buf), 0);
    const pid_t pid = p->pid;
    os_pclose(p);
    EXPECT_TRUE(reaped(pid));
    sigaction(SIGPIPE, &old, nullptr);
}

// The signals the caller ignores for itself (SIGPIPE, SIGXFSZ) are back at their defaults in
// the child: its ignored-signal mask shows neither of them.
TEST(Popen, ChildGetsDefaultPipeAndFileSizeSignals) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    struct sigaction old_xfsz {};
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigaction(SIGXFSZ, &ign, &old_xfsz);
    // The child prints its own SigIgn line, so the mask seen is the child's after the exec.
    struct os_popen *p = os_popen("grep SigIgn /proc/self/status", "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(p->fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    os_pclose(p);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGXFSZ, &old_xfsz, nullptr);
    ASSERT_EQ(text.rfind("SigIgn:", 0), 0u) << text;
    // After "SigIgn:" comes a hexadecimal mask, with leading blanks skipped by stoull. Bit n-1
    // stands for signal n, so SIGPIPE, number 13 on Linux, is bit 12, 0x1000.
    const unsigned long long mask = std::stoull(text.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << text;
    EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u) << text;
}

TEST(Popen, RunningChildAndTimeout) {
    struct os_popen *p = os_popen("exec sleep 30", "r");
    ASSERT_NE(p, nullptr);
    // While the child still runs, os_perrno_get reports 0 without waiting and finished stays 0.
    EXPECT_EQ(os_perrno_get(p), 0);
    EXPECT_EQ(p->finished, 0);
    {
        jt_test::LogCapture log;
        // A 2 ms wait on a 30 s sleep times out, returns -1 and logs the pid with the time-out.
        EXPECT_EQ(os_perrno_wait(p, 2), -1);
        EXPECT_TRUE(log.has(LOG2_ERR, "waitpid pid=" + std::to_string(p->pid) + " timeout_ms=2..."))
            << log.dump();
    }
    jt_test::LogCapture log;
    ASSERT_EQ(kill(p->pid, SIGKILL), 0);
    // After SIGKILL the wait gives the signal number 9 in place of an exit code and logs the kill
    // with the command text.
    EXPECT_EQ(os_perrno_wait(p, 10000), 9);
    EXPECT_TRUE(log.has(
        LOG2_ERR, "[exec sleep 30] pid=" + std::to_string(p->pid) + " killed by the 9 signal"))
        << log.dump();
    os_pclose(p);
}

TEST(Popen, KilledChildGivesSignalNumber) {
    jt_test::LogCapture log;
    // The shell kills itself with signal 9. The result equals what an exit code 9 would give, and
    // only the log line tells the two apart.
    EXPECT_EQ(run("kill -9 $$").code, 9);
    EXPECT_TRUE(log.has(LOG2_ERR, "killed by the 9 signal")) << log.dump();
}

// Descriptors above 2 stay ours, however high: the limits are raised at start-up.
TEST(Popen, ChildInheritsOnlyStandardDescriptors) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The soft limit must exceed 1001 so that descriptor 1000 below can exist.
    ASSERT_GT(rl.rlim_cur, 1001u);
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 gives the copies no close-on-exec flag, so 300 and 1000 would reach the child unless
    // os_popen closes them.
    ASSERT_EQ(dup2(fd, 300), 300);
    ASSERT_EQ(dup2(fd, 1000), 1000);
    for (int how : {1, 2}) {
        // ls opens the directory it lists, which takes the lowest free number, 3.
        const run_result r = run(how == 1 ? "exec ls /proc/self/fd" : "ls /proc/self/fd", how);
        ASSERT_EQ(r.code, 0) << r.err;
        std::set<int> fds;
        std::istringstream in(r.out);
        for (int n; in >> n;) fds.insert(n);
        // Only the three standard streams and the directory descriptor ls opens are expected.
        EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3})) << r.out;
    }
    close(300);
    close(1000);
    close(fd);
}

// A caller without standard descriptors gets pipes numbered 0 to 2; the child must still
// see its output and error pipes in the right places.
TEST(Popen, CallerWithoutStandardDescriptors) {
    // The block runs in a separate process, so closing descriptors 0 to 2 there leaves the test
    // runner's own streams intact. The exit code is 0 only when the code is 6 and both texts match
    // exactly.
    EXPECT_EXIT(
        {
            close(0);
            close(1);
            close(2);
            char *out = nullptr;
            char *err = nullptr;
            const int r = os_popen_sh("echo out; echo err >&2; exit 6", 0, &out, &err);
            const bool ok =
                r == 6 && out && strcmp(out, "out\n") == 0 && err && strcmp(err, "err\n") == 0;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Popen, ArgvSplitsWithoutShell) {
    // Without a shell, "a b" stays one word, '$HOME' keeps its dollar sign unexpanded, and ">" is
    // a plain argument. printf prints each word followed by '|'.
    run_result r = run("printf '%s|' \"a b\" c '$HOME' >", 2);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "a b|c|$HOME|>|");
    // A program that cannot be run ends its child with the errno of the exec.
    r = run("/no/such/program-jt", 2);
    // The ENOENT of the failed exec becomes the child's exit code, so run returns 2.
    EXPECT_EQ(r.code, ENOENT);
    errno = 0;
    EXPECT_EQ(os_popen_argv("", "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A command of blanks only has no program and gives -1.
    EXPECT_EQ(os_popen_exec("   ", 0, nullptr, nullptr), -1);
}

TEST(Popen, ExactProgramAndEnvironment) {
    // env prints its environment, which must be exactly the one given entry.
    const char *argv[] = {"/usr/bin/env", nullptr};
    const char *envp[] = {"ONLY=this", nullptr};
    struct os_popen *p = os_popen_argv_env(argv, envp, "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_read_all(p)), "ONLY=this\n");
    EXPECT_EQ(os_perrno_wait(p, 10000), 0);
    os_pclose(p);
    // A program name without a leading slash is refused with EINVAL.
    const char *relative[] = {"env", nullptr};
    errno = 0;
    EXPECT_EQ(os_popen_argv_env(relative, envp, "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FdReadAll, WholeContentOrNull) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string big(10000, 'z');
    // The NUL in the middle checks that the length comes from len and not from strlen. The buffer
    // also ends with a NUL at text[len].
    big[5000] = '\0';  // binary content keeps its length
    ASSERT_EQ(write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    close(fds[1]);
    size_t len = 0;
    char *text = os_fd_read_all(fds[0], &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(std::string(text, len), big);
    EXPECT_EQ(text[len], '\0');
    os_free(text);
    // The pipe is now at end of data; an empty read gives null and sets len to 0.
    EXPECT_EQ(os_fd_read_all(fds[0], &len), nullptr);
    EXPECT_EQ(len, 0u);
    close(fds[0]);
}

TEST(WaitStatus, ToExitCode) {
    struct Case {
        int status;
        int code;
        const char *log;
    };
    // Exit bytes 128 to 255 come back negative, as a signed 8-bit value: 255 gives -1 and 128
    // gives -128. Killed or stopped children give the signal number with a log line, and the core
    // flag 0x80 does not change the result. A status matching none of these gives -1 and logs it
    // in hexadecimal.
    const Case cases[] = {
        {W_EXITCODE(0, 0), 0, nullptr},
        {W_EXITCODE(3, 0), 3, nullptr},
        {W_EXITCODE(255, 0), -1, nullptr},
        {W_EXITCODE(128, 0), -128, nullptr},
        {W_EXITCODE(0, SIGKILL), 9, "[cmd] pid=42 killed by the 9 signal"},
        {W_EXITCODE(0, SIGSEGV) | 0x80, 11, "[cmd] pid=42 killed by the 11 signal"},
        {W_STOPCODE(SIGSTOP), SIGSTOP, "[cmd] pid=42 stop by the 19 signal"},
        {0xffff, -1, "[cmd] pid=42 wait_ret status=0xffff"},
    };
    for (const Case &c : cases) {
        jt_test::LogCapture log;
        EXPECT_EQ(os_waitpid_status_2_eno(42, c.status, "cmd"), c.code) << c.status;
        // Cases without a log text expect no log line at all.
        if (c.log)
            EXPECT_TRUE(log.has(LOG2_ERR, c.log)) << log.dump();
        else
            EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    jt_test::LogCapture log;
    // A null command name is logged as empty brackets.
    EXPECT_EQ(os_waitpid_status_2_eno(7, W_EXITCODE(0, SIGTERM), nullptr), 15);
    EXPECT_TRUE(log.has(LOG2_ERR, "[] pid=7 killed by the 15 signal")) << log.dump();
}

TEST(System, StatusAndExitCode) {
    // os_system turns the status into an exit code, or into the signal number, 15, when the shell
    // is killed by SIGTERM.
    EXPECT_EQ(os_system("exit 7"), 7);
    EXPECT_EQ(os_system("kill -TERM $$"), 15);
    // os_system1 returns the raw wait status, and 1 for a null command.
    EXPECT_EQ(os_system1("exit 2"), W_EXITCODE(2, 0));
    EXPECT_EQ(os_system1(nullptr), 1);
    // A command that looks like an option is still a command.
    EXPECT_EQ(os_system("-x 2>/dev/null"), 127);
}

TEST(System, ShellInheritsOnlyStandardDescriptors) {
    // mkstemp replaces the XXXXXX in place, so path then names the created file.
    char path[] = "/tmp/jt_sys_fd_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Neither the mkstemp descriptor nor its copy at 700 has close-on-exec, so both would reach
    // the shell unless os_system closes them.
    ASSERT_EQ(dup2(fd, 700), 700);
    const std::string cmd = std::string("ls /proc/self/fd > ") + path;
    ASSERT_EQ(os_system(cmd.c_str()), 0);
    std::ifstream in(path);
    std::set<int> fds;
    for (int n; in >> n;) fds.insert(n);
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3})) << path;
    close(700);
    close(fd);
    unlink(path);
}

TEST(Ulimit, SoftLimitRaisedToHard) {
    // Running in a separate process keeps the lowered limits out of the test runner.
    EXPECT_EXIT(
        {
            rlimit rl{};
            rl.rlim_cur = 64;
            rl.rlim_max = 128;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
            // Unlimited open files is refused even to root, so the hard limit is taken.
            if (os_ulimit(RLIMIT_NOFILE) != 0) _exit(11);
            if (getrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(12);
            _exit(rl.rlim_cur == 128 && rl.rlim_max == 128 ? 0 : 13);
        },
        testing::ExitedWithCode(0), "");
}

// Start-up raises the open-file limit but keeps the caller's file-creation mask and file-size
// limit: a user's umask 077 keeps the images a copy makes from other users, and the size
// limit an administrator set stays in force (for root too, who could lift it).
TEST(Ulimit, InitKeepsMaskAndFileSizeLimit) {
    // The exit code names the check that failed.
    const auto start_up = [](mode_t mask) {
        umask(mask);
        rlimit fsize{};
        // A 1 MiB soft and a 2 MiB hard file-size limit, which must both come back unchanged.
        fsize.rlim_cur = 1 << 20;
        fsize.rlim_max = 2 << 20;
        rlimit nofile{};
        nofile.rlim_cur = 64;
        nofile.rlim_max = 128;
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_NOFILE, &nofile) != 0)
            return 10;
        os_ulimit_init();
        // umask returns the mask in force, which must still be the one set before os_ulimit_init.
        if (umask(0) != mask) return 11;
        rlimit rl{};
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur != fsize.rlim_cur ||
            rl.rlim_max != fsize.rlim_max)
            return 12;
        // The soft open-file limit is expected raised from 64 to the hard 128.
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur != 128) return 13;
        return 0;
    };
    for (const mode_t mask : {mode_t{077}, mode_t{027}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        // Each mask is tried in a fresh process, since the mask and the limits are process-wide.
        EXPECT_EXIT(_exit(start_up(mask)), testing::ExitedWithCode(0), "");
    }
}

TEST(ProcFs, OwnProcess) {
    EXPECT_EQ(os_getpid2(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(os_pid_exists(os_getpid2()), 1);
    // The test expects no process at this pid, so existence is 0 and the lookups below give -1.
    EXPECT_EQ(os_pid_exists(0x7ffffff0u), 0);
    char exe[4096];
    // The expected path is /proc/self/exe with every link resolved.
    ASSERT_EQ(os_pid_exe(os_getpid2(), exe), 0);
    char want[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", want), nullptr);
    EXPECT_STREQ(exe, want);
    EXPECT_EQ(os_pid_exe(0x7ffffff0u, exe), -1);
    char cmd[16];
    EXPECT_EQ(os_pid_cmdline(0x7ffffff0u, cmd, sizeof cmd), -1);
}

// A child running "yes" with chosen arguments: its command line, the search by program and
// the kill.
TEST(ProcFs, OtherProcessCmdlineSearchAndKill) {
    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    // argv[0] is "a", and the other arguments contain spaces, double and single quotes,
    // backslashes and a tab to exercise the quoting of the command line.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(devnull, 1);
        execl("/usr/bin/yes", "a", "b c", "d", "e\"f\\g", "h'i", "x\\y", "t\tu", nullptr);
        // Reached only if execl fails.
        _exit(127);
    }
    close(devnull);
    // Wait until the child has become "yes": the exe link changes during the exec, the
    // arguments show a little later.
    char exe[4096] = "";
    char cmd[256] = "";
    char want[PATH_MAX];
    ASSERT_NE(realpath("/usr/bin/yes", want), nullptr);
    // Polls up to 100,000 times with 100 µs pauses, about 10 s plus the time of the calls.
    for (int i = 0; i < 100000; ++i) {
        os_pid_exe(static_cast<uint32_t>(pid), exe);
        if (strcmp(exe, want) == 0 &&
            os_pid_cmdline(static_cast<uint32_t>(pid), cmd, sizeof cmd) == 0 && cmd[0] == 'a')
            break;
        usleep(100);
    }
    ASSERT_STREQ(exe, want);
    EXPECT_STREQ(cmd, "a \"b c\" d \"e\\\"f\\\\g\" \"h'i\" x\\y \"t\tu\"");
    char small[10];
    // The command line does not fit in 10 bytes, so the call fails and leaves an empty string.
    EXPECT_EQ(os_pid_cmdline(static_cast<uint32_t>(pid), small, sizeof small), -1);
    EXPECT_STREQ(small, "");

    // The list of pids running yes must include the child; a program with no process gives null.
    array_u32 *pids = os_pids_of_exe("yes");
    ASSERT_NE(pids, nullptr);
    bool found = false;
    for (uint64_t i = 0; i < pids->count; ++i)
        found |= pids->items[i] == static_cast<uint32_t>(pid);
    EXPECT_TRUE(found);
    array_u32_free(pids);
    EXPECT_EQ(os_pids_of_exe("no-such-program-jt"), nullptr);

    // 1 means the signal was sent; the child then dies of SIGKILL.
    EXPECT_EQ(os_process_kill(static_cast<uint32_t>(pid)), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Once reaped, the pid has no process and nothing is killed.
    EXPECT_EQ(os_process_kill(static_cast<uint32_t>(pid)), 0);
    // 0 and numbers that turn negative would reach whole process groups.
    EXPECT_EQ(os_process_kill(0), 0);
    EXPECT_EQ(os_process_kill(0xffffffffu), 0);
}

TEST(Daemon, DetachesIntoNewSession) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The test's own session, for comparison in the child.
    const pid_t our_sid = getsid(0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (os_daemonize() != 0) _exit(20);
        char target[64] = "";
        const ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        const mode_t m = umask(0);
        char msg[128];
        // The child reports three things: 1 if its session differs, the target of its stdin and
        // its umask in octal. "1 /dev/null 0" means a new session, stdin on /dev/null and mask 0.
        const int len = snprintf(msg, sizeof msg, "%d %s %o", getsid(0) != our_sid, target, m);
        const ssize_t w = write(fds[1], msg, static_cast<size_t>(len));
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Reading ends only when every copy of the write end is closed, so the message is complete.
    char *msg = os_fd_read_all(fds[0], nullptr);
    close(fds[0]);
    EXPECT_EQ(take(msg), "1 /dev/null 0");
}

TEST(Privilege, DropAndRestoreAsRoot) {
    // setresuid and setresgid to another identity need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
    EXPECT_EXIT(
        {
            // The real ids are an unprivileged user's, the effective ones root's.
            if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) _exit(10);
            os_privilege_drop(0);
            if (geteuid() != 65534 || getegid() != 65534) _exit(11);
            gid_t groups[8];
            if (getgroups(8, groups) != 1 || groups[0] != 65534) _exit(12);
            os_privilege_restore();
            if (geteuid() != 0 || getegid() != 0) _exit(13);
            os_privilege_drop(1);
            if (getuid() != 65534 || geteuid() != 65534 || getegid() != 65534) _exit(14);
            if (seteuid(0) != -1 || setegid(0) != -1) _exit(15);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Privilege, FailedRestoreAborts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
    // os_privilege_restore is expected to abort when it cannot regain root.
    EXPECT_EXIT(
        {
            if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) _exit(10);
            os_privilege_drop(0);
            // Throwing the saved root id away makes the way back impossible.
            if (setresuid(65534, 65534, 65534) != 0) _exit(11);
            os_privilege_restore();
            _exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST(ForkChild, ChildOnlyReportsAndParentReaps) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // stderr goes into the pipe for the call, so the child's message can be read from fds[0].
    const int saved = dup(2);
    dup2(fds[1], 2);
    errno = ENOENT;
    // With null arguments the child reports "execl failed: " on stderr while the parent gets 0.
    const int r = os_fork_child(nullptr, nullptr);
    dup2(saved, 2);
    close(saved);
    // With the parent's write end closed, the read below ends once the child's copy is gone.
    close(fds[1]);
    EXPECT_EQ(r, 0);
    // 14 is the length of "execl failed: ".
    EXPECT_EQ(take(os_fd_read_all(fds[0], nullptr)).substr(0, 14), "execl failed: ");
    close(fds[0]);
    // -1 here means no child remains, so os_fork_child has reaped its own child.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
