// Signal handling: crash reports, exit signals, the program's callback and core-dump set-up.
#include "libpal/os/posix/os_crash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/app.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Every death test runs in a child; a handler that hangs is ended by the alarm, which the
// test then sees as a wrong status instead of a stuck run.
void child_setup() {
    alarm(20);
    g_app.app_ver = "9.8.7.6";
    g_app.sig_proc.store(nullptr);
    g_app.sys.started.store(0);
    os_panic_set_app_reader(app_panic_view);
    os_panic_init();
}

// A store into a page without access rights: a real fault (a null store would be caught by
// the sanitizers before it reaches the processor).
[[gnu::noinline]] void fault() {
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
}

// Recurses until the stack runs out; the bound only keeps the compiler from proving that.
[[gnu::noinline]] int recurse(int depth) {
    volatile char pad[2048];
    pad[0] = static_cast<char>(depth);
    if (depth == INT32_MAX) return 0;
    return recurse(depth + 1) + pad[0];
}

struct CrashCase {
    const char *name;
    void (*fire)();
    const char *expect;
};

const CrashCase k_crashes[] = {
    {"NullWrite", [] { fault(); }, "signo=11 \\[Segmentation fault\\]"},
    {"RaisedBus", [] { raise(SIGBUS); }, "signo=7 \\[Bus error\\]"},
    {"RaisedIll", [] { raise(SIGILL); }, "signo=4 \\[Illegal instruction\\]"},
    {"RaisedFpe", [] { raise(SIGFPE); }, "signo=8 \\[Floating point exception\\]"},
    {"Abort", [] { abort(); }, "signo=6 \\[Aborted\\]"},
    {"HardAssertion", [] { PL_ASSERT(getpid() == 0); }, "assert failed.*signo=6 \\[Aborted\\]"},
    {"StackOverflow", [] { recurse(0); }, "signo=11 \\[Segmentation fault\\]"},
};

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReport, WritesTheReportAndEndsWith254) {
    const CrashCase &c = GetParam();
    const std::string info =
        std::string("Info: os=linux app_arch=") + PL_ARCH_NAME + " app_ver=9\\.8\\.7\\.6";
    EXPECT_EXIT(
        {
            child_setup();
            c.fire();
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), std::string(c.expect) + ".*\n.*" + info);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReport, ::testing::ValuesIn(k_crashes),
                         [](const auto &info) { return std::string(info.param.name); });

// The logger's output hooks run under its lock: this one keeps the lock until the process
// ends.
std::atomic<bool> g_hook_entered{false};
void blocking_hook(uint32_t, const char *, const char *, int) {
    g_hook_entered.store(true);
    for (;;) pause();
}

TEST(CrashReportDeathTest, WorkerCrashWhileAnotherThreadHoldsTheLoggerLock) {
    EXPECT_EXIT(
        {
            child_setup();
            log2_ioctl(nullptr, LOG2_IOC_HOOK_INFO, reinterpret_cast<void *>(blocking_hook), 0);
            log2_ioctl(nullptr, LOG2_IOC_HOOK_WARN, reinterpret_cast<void *>(blocking_hook), 0);
            std::thread holder([] { PL_LOG(LOG2_WARN, "test", "holding the lock\n"); });
            holder.detach();
            while (!g_hook_entered.load()) usleep(1000);
            std::thread worker([] { fault(); });
            worker.join();
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "sig_panic_handler\\(\\): signo=11 .*\n.*Info: os=");
}

TEST(CrashReportDeathTest, WorkerStackOverflow) {
    EXPECT_EXIT(
        {
            child_setup();
            std::thread worker([] {
                os_panic_thread_init();
                recurse(0);
            });
            worker.join();
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "signo=11 \\[Segmentation fault\\]");
}

void *overflow_thread(void *) {
    recurse(0);
    return nullptr;
}

TEST(CrashReportDeathTest, StackOverflowOnAPlatformThread) {
    EXPECT_EXIT(
        {
            child_setup();
            os_thread *t = os_thread_init("deep", overflow_thread, nullptr, 0);
            os_thread_wait(t, -1, nullptr);
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "signo=11 ");
}

// An allocator that crashes while holding its own lock: the report must not allocate.
std::mutex g_alloc_lock;
std::atomic<bool> g_alloc_crash{false};
void *locking_malloc(size_t n) {
    std::lock_guard lock(g_alloc_lock);
    if (g_alloc_crash.load()) fault();
    return malloc(n);
}
void *locking_realloc(void *p, size_t n) {
    std::lock_guard lock(g_alloc_lock);
    return realloc(p, n);
}
void locking_free(void *p) {
    std::lock_guard lock(g_alloc_lock);
    free(p);
}

TEST(CrashReportDeathTest, CrashInsideTheAllocator) {
    EXPECT_EXIT(
        {
            child_setup();
            pl_malloc_init(locking_malloc, locking_realloc, locking_free);
            PL_LOG(LOG2_INFO, "test", "before\n");
            g_alloc_crash.store(true);
            os_free(os_malloc(16));
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "before\n.*signo=11 .*\n.*Info: os=");
}

void crash_callback() {
    const char text[] = "crash callback ran\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
}

TEST(CrashReportDeathTest, CrashCallbackRunsAfterTheReportLines) {
    EXPECT_EXIT(
        {
            child_setup();
            os_panic_set_crash_callback(crash_callback);
            raise(SIGSEGV);
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "Info: os=.*\ncrash callback ran\n");
}

// ---- Exit signals and the program's callback ------------------------------------------------

int exit_9(int) {
    _exit(9);
}

TEST(ExitSignalDeathTest, IgnoredBeforeStartUpCompletes) {
    EXPECT_EXIT(
        {
            child_setup();
            for (int signo : {SIGTERM, SIGINT, SIGQUIT}) raise(signo);
            _exit(7);
        },
        ExitedWithCode(7), "");
}

// The handler knows the program only through the registered reader: without one, a program
// whose record says it has started and has a callback still looks unstarted and silent.
TEST(ExitSignalDeathTest, WithoutTheReaderTheProgramIsUnknown) {
    EXPECT_EXIT(
        {
            child_setup();
            g_app.sig_proc.store(exit_9);
            g_app.sys.started.store(1);
            os_panic_set_app_reader(nullptr);
            raise(SIGTERM);
            raise(SIGSEGV);
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "app_ver=\\(null\\)");
}

TEST(ExitSignalDeathTest, EndsWith253AfterStartUp) {
    EXPECT_EXIT(
        {
            child_setup();
            g_app.sys.started.store(1);
            raise(SIGTERM);
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_SIGNAL), "signo=15 \\[Terminated\\] now exit!!\n");
}

int take_usr1(int signo) {
    if (signo == SIGUSR1) return 0;
    const char text[] = "callback declined\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    return 1;
}

TEST(ExitSignalDeathTest, CallbackTakesWhatItHandles) {
    EXPECT_EXIT(
        {
            child_setup();
            g_app.sig_proc.store(take_usr1);
            g_app.sys.started.store(1);
            raise(SIGUSR1);  // taken: nothing logged
            raise(SIGTERM);  // declined: ends the process
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_SIGNAL), "^callback declined\n.*now exit!!");
}

TEST(ExitSignalDeathTest, UnhandledUsr1IsLoggedAsUnprocessed) {
    EXPECT_EXIT(
        {
            child_setup();
            raise(SIGUSR1);
            _exit(5);
        },
        ExitedWithCode(5), "signo=10 \\[User defined signal 1\\] unprocessed\n");
}

TEST(ExitSignalDeathTest, AfterShutdownTheCallbackIsNotCalled) {
    EXPECT_EXIT(
        {
            child_setup();
            g_app.sig_proc.store(exit_9);
            g_app.sys.started.store(1);
            os_panic_exit();
            log2_exit(nullptr);
            raise(SIGTERM);
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_SIGNAL), "now exit!!");
}

TEST(ExitSignalDeathTest, CrashAfterShutdownStillEndsWith254) {
    EXPECT_EXIT(
        {
            child_setup();
            PL_LOG(LOG2_INFO, "test", "logger made\n");
            os_panic_exit();
            log2_exit(nullptr);
            fault();
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_CRASH), "signo=11 ");
}

void reap_child() {
    child_setup();
    struct sigaction sa {};
    sa.sa_handler = app_sig_handler;
    sigaction(SIGCHLD, &sa, nullptr);
    // Nothing to collect: the handler says so.
    raise(SIGCHLD);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(3);
    // The child has ended once its status is ready to collect; then let the handler run.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    const bool reaped = waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    _exit(reaped ? 0 : 1);
}

TEST(ChildSignalDeathTest, CollectsFinishedChildren) {
    EXPECT_EXIT(reap_child(), ExitedWithCode(0),
                "sig_chid_handler\\(\\): signo=17 \\[Child exited\\]\n$");
}

TEST(SignoIsExit, OnlyTheThreeStopSignals) {
    for (int signo = 1; signo < 32; ++signo) {
        const bool stop = signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
        EXPECT_EQ(os_signo_is_exit(signo), stop ? 1 : 0) << signo;
    }
}

// ---- Core dumps -------------------------------------------------------------------------
// The set-up writes its pattern to a file of the test: the system's setting stays as it is
// even when the tests run as the super-user.

// The checks of a set-up run inside the death-test child, which works in the test process's
// directory also when it runs the test anew (the "threadsafe" style of death tests).
class CoreDump : public ::testing::Test {
  protected:
    static pid_t test_process() {
        return GTEST_FLAG_GET(internal_run_death_test).empty() ? getpid() : getppid();
    }
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("jt_core_" + std::to_string(test_process()));
        std::filesystem::create_directories(dir_);
        pattern_file_ = (dir_ / "core_pattern").string();
        write_file(pattern_file_, "core\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static void write_file(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string pattern() const {
        std::string out;
        FILE *f = fopen(pattern_file_.c_str(), "r");
        char buf[2048];
        if (f != nullptr && fgets(buf, sizeof(buf), f) != nullptr) out = buf;
        if (f != nullptr) fclose(f);
        return out;
    }
    std::filesystem::path dir_;
    std::string pattern_file_;
};

TEST_F(CoreDump, RefusesDirectoriesTheKernelWouldMisread) {
    const std::string file = (dir_ / "plain").string();
    write_file(file, "x");
    for (const char *sub : {"a|b", "%p", "with space"})
        std::filesystem::create_directories(dir_ / sub);
    const std::string odd[] = {
        "",
        "relative/dir",
        dir_.string() + "/missing",
        file,
        "|/usr/bin/evil",
        dir_.string() + "/a|b",
        dir_.string() + "/%p",
        dir_.string() + "/with space",
        dir_.string() + "/tab\there",
        dir_.string() + "/new\nline",
        "/" + std::string(1010, 'd'),
    };
    for (const std::string &d : odd)
        EXPECT_EQ(os_crash_detail::core_dump_setup(d.c_str(), pattern_file_.c_str()), -1) << d;
    EXPECT_EQ(os_crash_detail::core_dump_setup(nullptr, pattern_file_.c_str()), -1);
    EXPECT_EQ(pattern(), "core\n");
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    EXPECT_NE(core.rlim_cur, RLIM_INFINITY);
}

TEST_F(CoreDump, DumpDirOnlyForTheSuperUser) {
    const std::string dir = dir_.string();
    const std::string file = pattern_file_;
    EXPECT_EXIT(
        {
            child_setup();
            // The empty directory does nothing, even for the super-user.
            if (os_crash_detail::set_dump_dir("", "jtdd", file.c_str()) != 0) _exit(2);
            if (geteuid() == 0 && seteuid(65534) != 0) _exit(3);
            if (os_crash_detail::set_dump_dir(dir.c_str(), "jtdd", file.c_str()) != -1) _exit(4);
            _exit(pattern() == "core\n" ? 0 : 5);
        },
        ExitedWithCode(0), "");
    if (geteuid() != 0) GTEST_SKIP() << "the super-user path needs root";
    // Twelve old core files: the ten whose names sort last stay.
    for (int i = 10; i < 22; ++i)
        write_file((dir_ / ("a-" + std::to_string(i) + ".core")).string(), "");
    write_file((dir_ / "keep.txt").string(), "");
    EXPECT_EXIT(
        {
            child_setup();
            if (os_crash_detail::set_dump_dir(dir.c_str(), "jtdd", file.c_str()) != 0) _exit(2);
            if (pattern() != dir + "/%e-%p-%t-%c.core") _exit(3);
            namespace fs = std::filesystem;
            if (fs::exists(dir_ / "a-10.core") || fs::exists(dir_ / "a-11.core")) _exit(4);
            for (int i = 12; i < 22; ++i)
                if (!fs::exists(dir_ / ("a-" + std::to_string(i) + ".core"))) _exit(5);
            _exit(fs::exists(dir_ / "keep.txt") ? 0 : 6);
        },
        ExitedWithCode(0), "");
}

TEST_F(CoreDump, CoreModeLetsTheSystemEndTheProcess) {
    const std::string dir = dir_.string();
    const std::string file = pattern_file_;
    EXPECT_EXIT(
        {
            child_setup();
            if (os_crash_detail::core_dump_setup(dir.c_str(), file.c_str()) != 0) _exit(3);
            if (pattern() != dir + "/%e-%p-%t-%c.core") _exit(5);
            rlimit core{};
            getrlimit(RLIMIT_CORE, &core);
            if (core.rlim_cur != RLIM_INFINITY) _exit(4);
            // No core file for the test run itself.
            core.rlim_cur = 0;
            setrlimit(RLIMIT_CORE, &core);
            raise(SIGSEGV);
            _exit(0);
        },
        KilledBySignal(SIGSEGV), "signo=11 .*\n.*Info: os=");
}

}  // namespace
