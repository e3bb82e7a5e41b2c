// Runs a program with arguments and returns its exit status and both output streams.
#include "support/run_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "support/peer_run.h"
#include "support/tty_capture.h"

namespace jt_test {

namespace {

// in_fd: the standard input, or -1 for a pipe that gets input.
CmdResult run(const std::string &program, const std::vector<std::string> &args,
              const std::vector<std::string> &env, const std::string &input, const bool tty[2],
              int in_fd = -1) {
    // argv points into the strings of argv_s, so argv_s must outlive execve; program goes to
    // execve as a path, with no search of PATH.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    // An inherited entry is dropped when its name, '=' included, matches the start of an entry of
    // env: "LANG=C" drops "LANG=en_US.UTF-8" but keeps "LANGUAGE=de", because the '=' is compared
    // too.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string cur = *e;
        bool replaced = false;
        for (const auto &n : env) {
            if (cur.compare(0, n.find('=') + 1, n, 0, n.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) env_s.push_back(cur);
    }
    // The given entries follow the inherited ones that were kept.
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // O_CLOEXEC matters because run_cmds forks from several threads: without it a child started by
    // another thread would keep this pipe's write end and the read loop below would wait for that
    // child too.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {-1, "", "pipe failed"};
    }
    // A terminal side reads from the master of its own pseudo-terminal instead of a pipe.
    std::unique_ptr<Pty> ptys[2];
    // For a terminal side, the read end becomes a copy of the master and the write end a copy of
    // the slave; dup drops close-on-exec, so it is set again.
    int *ends[2] = {out, err};
    for (int i = 0; i < 2; ++i) {
        if (!tty[i]) continue;
        ptys[i] = std::make_unique<Pty>();
        close(ends[i][0]);
        close(ends[i][1]);
        ends[i][0] = dup(ptys[i]->master());
        ends[i][1] = dup(ptys[i]->slave());
        fcntl(ends[i][0], F_SETFD, FD_CLOEXEC);
        fcntl(ends[i][1], F_SETFD, FD_CLOEXEC);
        // The Pty's own slave is closed, so once the parent closes ends[i][1] after fork, only the
        // child holds the slave, and reading the master fails when the child is done, ending that
        // stream.
        ptys[i]->close_slave();
    }
    pid_t pid = fork();
    if (pid == 0) {
        // With in_fd given, the input pipe is still made but only its read end goes unused.
        dup2(in_fd >= 0 ? in_fd : in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; 127 is the shell's status for a program that cannot run.
        _exit(127);
    }
    // The parent drops the child's ends so that end of file arrives when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Ignoring SIGPIPE for the whole process turns a write to a child that has already exited into
    // a failed write instead of the test's death.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // Closing the write end gives the child end of file on its standard input.
    close(in[1]);
    CmdResult r{-1, "", ""};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // A failed poll, an interrupted one included, ends the collection with what has been read.
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            // End of file or a read error, such as the failing read of a terminal master, closes
            // that stream; poll skips descriptors set to -1.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace

CmdResult run_cmd(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, const std::string &input) {
    const bool tty[2] = {false, false};
    return run(program, args, env, input, tty);
}

CmdResult run_cmd_from(int in_fd, const std::string &program,
                       const std::vector<std::string> &args) {
    const bool tty[2] = {false, false};
    return run(program, args, {}, "", tty, in_fd);
}

CmdResult run_cmd_tty(const std::string &program, const std::vector<std::string> &args,
                      bool out_tty, bool err_tty, const std::vector<std::string> &env) {
    const bool tty[2] = {out_tty, err_tty};
    return run(program, args, env, "", tty);
}

std::vector<CmdResult> run_cmds(const std::string &program,
                                const std::vector<std::vector<std::string>> &args, size_t at_once) {
    std::vector<CmdResult> out(args.size());
    // An at_once of 0 is taken as 1; each batch is waited for in full before the next starts, so
    // one slow run holds back the following batch.
    const size_t step = std::max<size_t>(at_once, 1);
    for (size_t first = 0; first < args.size(); first += step) {
        const size_t end = std::min(args.size(), first + step);
        std::vector<std::future<CmdResult>> runs;
        for (size_t i = first; i < end; ++i) {
            runs.push_back(std::async(std::launch::async,
                                      [&program, &a = args[i]] { return run_cmd(program, a); }));
        }
        // Every future of the batch is collected here, while the references held by the lambdas
        // are still valid.
        for (size_t i = first; i < end; ++i) out[i] = runs[i - first].get();
    }
    return out;
}

int run_cmd(const std::string &cmd, std::string *out) {
    // Stays -1 unless peer_output stores a status.
    int status = -1;
    std::string text = peer_output(cmd, &status);
    if (out != nullptr) *out = std::move(text);
    return status;
}

}  // namespace jt_test
