// The built jtdd as a user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct RunResult {
    int status;
    std::string out;
};

// Runs the built binary through the shell with its error output discarded and collects all
// standard output; the status is the exit code, or -1 when the child ended without a normal exit,
// such as by a signal.
RunResult run(const std::string &args) {
    std::string cmd = std::string(JTDD_PATH) + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Cli, VersionAlone) {
    RunResult r = run("-v");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.7.7.0\n");
}

TEST(Cli, NothingIsCopiedYet) {
    EXPECT_EQ(run("if=/dev/zero of=/dev/null count=1").status, 1);
}

}  // namespace
