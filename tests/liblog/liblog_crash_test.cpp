// The logger's crash path: lines written from signal handlers with a bounded lock wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "liblog/liblog.h"

namespace {

// Reads the kernel thread id, the same number the logger prints in brackets, so a captured line
// can be checked against the calling thread.
std::string tid_text() {
    return std::to_string(syscall(SYS_gettid));
}

// Collects what is written to the standard error descriptor (the crash path bypasses stdio).
class StderrFd {
  public:
    // Flushes stdio's buffered stderr first so those bytes go to the real stream, then points
    // descriptor 2 at an anonymous temporary file and keeps a duplicate of the old descriptor to
    // put back later.
    StderrFd() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrFd() {
        restore();
        fclose(file_);
    }
    // Restores descriptor 2 before reading, so anything printed afterwards goes to the real stream
    // again. It then rewinds the temporary file and reads all of it, so a second call returns the
    // same text.
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        lseek(fileno(file_), 0, SEEK_SET);
        for (ssize_t n; (n = read(fileno(file_), buf, sizeof(buf))) > 0;) out.append(buf, n);
        return out;
    }

  private:
    void restore() {
        // A saved_ of -1 means the descriptor is already back, so the destructor's restore after
        // text() does nothing a second time.
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_;
    int saved_ = -1;
};

// A file sink whose descriptor is a pipe, so the test sees the bytes written to it.
int g_file_fd = -1;
// A file sink whose state is the address of g_file_fd. Its write does nothing and returns 0, so
// any bytes that reach the pipe were written straight to the descriptor that fd hands out, not
// through write.
const log2_sink_ops k_pipe_sink{
    .create = []() -> void * { return &g_file_fd; },
    .destroy = [](void *) {},
    .ioctl = [](void *, int, void *, size_t) { return 0; },
    .write = [](void *, const log2_line *) { return 0; },
    .info = nullptr,
    .fd = [](const void *) { return g_file_fd; },
};

class CrashLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        // Sets the default line format, which the regex in the first test depends on: time, thread
        // id and function piece, with colour allowed.
        log2_ioctl(ctx_, LOG2_IOC_FLAGS, reinterpret_cast<void *>(intptr_t{LOG2_FMT_DEFAULT}), 0);
    }
    void TearDown() override {
        // Ends the context before unregistering the file sink, so the context can still reach the
        // sink's ops while it shuts down. Unregistering keeps later tests from inheriting the pipe
        // sink.
        log2_exit(ctx_);
        log2_register_sink(LOG2_SINK_FILE, nullptr);
    }
    log2_ctx *ctx_ = nullptr;
};

TEST_F(CrashLine, UnderTheLockGoesToConsoleFileAndRecentLines) {
    int fds[2];
    // The pipe is non-blocking, so a write to a full pipe fails instead of hanging the crash path.
    // The single read further down also returns at once if nothing came.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    g_file_fd = fds[1];
    ASSERT_EQ(log2_register_sink(LOG2_SINK_FILE, &k_pipe_sink), 0);
    // Opening a file creates the sink instance, whose fd callback hands the crash path the pipe's
    // write end.
    ASSERT_EQ(log2_set_file(ctx_, "crash.log"), 0);

    std::string err;
    {
        StderrFd cap;
        // A normal line first: the crash path's clock piece is derived from its cached time.
        log2_printf(ctx_, LOG2_INFO, "t", "f.cpp", 1, "run", "normal\n");
        // The last argument is the lock wait in milliseconds. A result of 1 means the lock was
        // taken and the full line went to every output. The other tests show 0 for a bare line and
        // -1 for a level drop.
        EXPECT_EQ(log2_crash_line(ctx_, LOG2_CRIT, "pal", "f.cpp", 2, "sig_panic_handler",
                                  "signo=11 [Segmentation fault]\n", 100),
                  1);
        err = cap.text();
    }
    // Groups 1-3 are the normal line's hh:mm:ss and group 4 its tid. Groups 5-7 and 8 are the same
    // for the crash line. Only the normal line may carry colour escapes.
    const std::regex two_lines(
        R"((?:\x1b\[[0-9;]*m)?(\d\d):(\d\d):(\d\d) \[(\d+)\] run\(\): normal(?:\x1b\[0m)?\n)"
        R"((\d\d):(\d\d):(\d\d) \[(\d+)\] sig_panic_handler\(\): signo=11 \[Segmentation fault\]\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, two_lines)) << err;
    EXPECT_EQ(m[4].str(), tid_text());
    EXPECT_EQ(m[8].str(), tid_text());
    auto secs = [&](int at) {
        // Turns the three groups starting at `at` into seconds of the day. For example, 23:59:59
        // gives 86399.
        return std::stoi(m[at]) * 3600 + std::stoi(m[at + 1]) * 60 + std::stoi(m[at + 2]);
    };
    // Same clock, a moment apart (a day's wrap counts as near too).
    const int apart = (secs(5) - secs(1) + 86400) % 86400;
    // A normal line at 23:59:59 (86399) and a crash line at 00:00:01 (1) give (1 - 86399 + 86400)
    // % 86400 = 2, which passes.
    EXPECT_LE(apart, 5) << err;

    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    ASSERT_GT(n, 0);
    // The file sink received only the crash line, starting at its function piece, with no time or
    // tid piece. The normal line never reached the pipe because the sink's write is a no-op.
    EXPECT_EQ(std::string(buf, n), "sig_panic_handler(): signo=11 [Segmentation fault]\n");
    // The crash line is also kept among the context's recent lines.
    EXPECT_NE(std::string(log2_get_last_lines(ctx_)).find("sig_panic_handler(): signo=11"),
              std::string::npos);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(CrashLine, LevelAndConsoleSwitchesStillApply) {
    StderrFd cap;
    log2_set_level(ctx_, LOG2_ERR);
    // A crash line above the context's level is dropped with -1. With the console off it still
    // counts as written (1) and reaches the recent lines, but nothing appears on descriptor 2.
    EXPECT_EQ(log2_crash_line(ctx_, LOG2_DBG, "pal", nullptr, 0, "f", "dropped\n", 0), -1);
    log2_ioctl(ctx_, LOG2_IOC_CONSOLE, reinterpret_cast<void *>(intptr_t{0}), 0);
    EXPECT_EQ(log2_crash_line(ctx_, LOG2_CRIT, "pal", nullptr, 0, "f", "console off\n", 0), 1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_NE(std::string(log2_get_last_lines(ctx_)).find("console off"), std::string::npos);
}

// The output hooks run under the context's lock.
std::atomic<int> g_hook_state{0};  // 1 inside, 2 released
log2_ctx *g_hook_ctx = nullptr;
std::atomic<int> g_inner_result{99};
// Stores 1 once the hook runs, then spins until the test stores 2, so the context's lock stays
// held by the other thread the whole time.
void holding_hook(uint32_t, const char *, const char *, int) {
    g_hook_state.store(1);
    while (g_hook_state.load() != 2) usleep(1000);
}
void reentering_hook(uint32_t, const char *, const char *line, int) {
    // Acts only on the outer line, so only that line triggers the nested crash call.
    if (std::string(line).find("outer") == std::string::npos) return;
    // An hour's wait would hit the test time-out: the thread's own lock is never waited for.
    g_inner_result.store(
        log2_crash_line(g_hook_ctx, LOG2_CRIT, "pal", nullptr, 0, "inner", "inner\n", 3600000));
}

TEST_F(CrashLine, BusyLockGivesABareLineOnStandardErrorOnly) {
    // Both hooks hold, so the WARN line of the holder thread parks inside holding_hook with the
    // lock held. The main thread waits for state 1 before it tries the crash path.
    log2_ioctl(ctx_, LOG2_IOC_HOOK_INFO, reinterpret_cast<void *>(holding_hook), 0);
    log2_ioctl(ctx_, LOG2_IOC_HOOK_WARN, reinterpret_cast<void *>(holding_hook), 0);
    g_hook_state.store(0);
    std::thread holder([&] { log2_printf(ctx_, LOG2_WARN, "t", nullptr, 0, "h", "held\n"); });
    while (g_hook_state.load() != 1) usleep(1000);
    std::string err;
    {
        StderrFd cap;
        // With the lock busy, a 20 ms wait runs out and the call returns 0. It writes only a bare
        // "[tid] func(): msg" line to descriptor 2, with no time piece, and leaves the recent
        // lines unchanged.
        EXPECT_EQ(log2_crash_line(ctx_, LOG2_CRIT, "pal", "f.cpp", 3, "sig_panic_handler",
                                  "signo=6 [Aborted]\n", 20),
                  0);
        err = cap.text();
    }
    // The lock is released only after the capture is read, so the bare line was produced while the
    // lock was still held.
    g_hook_state.store(2);
    holder.join();
    EXPECT_EQ(err, "[" + tid_text() + "] sig_panic_handler(): signo=6 [Aborted]\n");
    EXPECT_EQ(std::string(log2_get_last_lines(ctx_)).find("Aborted"), std::string::npos);
}

TEST_F(CrashLine, TheThreadsOwnLockIsNotWaitedFor) {
    // The hook reads the context from a global because a plain function pointer cannot capture it.
    g_hook_ctx = ctx_;
    log2_ioctl(ctx_, LOG2_IOC_HOOK_INFO, reinterpret_cast<void *>(reentering_hook), 0);
    log2_ioctl(ctx_, LOG2_IOC_HOOK_WARN, reinterpret_cast<void *>(reentering_hook), 0);
    StderrFd cap;
    log2_printf(ctx_, LOG2_WARN, "t", nullptr, 0, "o", "outer\n");
    // The nested crash call on the thread that already holds the lock returns 0 at once, despite
    // the hour's bound, and its bare line still reaches descriptor 2.
    EXPECT_EQ(g_inner_result.load(), 0);
    EXPECT_NE(cap.text().find("inner(): inner\n"), std::string::npos);
}

TEST(CrashLineDeathTest, AfterShutdownOnlyTheStandardErrorDescriptor) {
    // After the global context is shut down, a crash line returns 0 and writes its line straight
    // to descriptor 2. Exit code 3 encodes that result and 4 any other.
    EXPECT_EXIT(
        {
            log2_printf(nullptr, LOG2_INFO, "t", nullptr, 0, nullptr, "made\n");
            log2_exit(nullptr);
            _exit(log2_crash_line(nullptr, LOG2_CRIT, "pal", nullptr, 0, "f", "late\n", 100) == 0
                      ? 3
                      : 4);
        },
        ::testing::ExitedWithCode(3), "\\] f\\(\\): late\n");
}

}  // namespace
