// The file system of stall_disk.py (a file whose read of a chosen byte waits), mounted while
// the object lives, and a program run in the background beside it: for tests that act on a run
// at a known point (a stop, a file renamed over its input) instead of after a guessed time.
// Header only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file_fixture.h"
#include "support/net_peer.h"
#include "support/run_cmd.h"

extern char **environ;

namespace jt_test {

// Waits up to a minute for done(): its last answer.
inline bool wait_until(const std::function<bool()> &done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class StallDisk {
  public:
    // "disk" holds the bytes of the file first, "other" those of second; the first read of
    // "disk" that holds byte at waits until "disk" is renamed over or release() is called, and
    // then fails with eno ("ESTALE", as do the replaced file's later reads) or, with eno "",
    // gives its bytes.
    StallDisk(const ScratchDir &d, const std::string &first, const std::string &second, int64_t at,
              const std::string &eno = "")
        : mnt_(d / "stall_mnt"), log_(d / "stall_fuse.log"), release_(d / "stall_release") {
        if (!std::filesystem::exists("/dev/fuse")) return;
        std::filesystem::create_directory(mnt_);
        std::vector<std::string> args = {JT_SOURCE_DIR "/tests/support/stall_disk.py",
                                         mnt_,
                                         first,
                                         second,
                                         std::to_string(at),
                                         release_};
        if (!eno.empty()) args.push_back("--errno=" + eno);
        proc_ = std::make_unique<PeerProcess>("/usr/bin/python3", args, log_);
        for (int i = 0; i < 500 && !mounted() && proc_->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~StallDisk() {
        release();
        if (proc_) run_cmd("/usr/bin/fusermount3", {"-u", "-z", mnt_});
        proc_.reset();
    }
    StallDisk(const StallDisk &) = delete;
    StallDisk &operator=(const StallDisk &) = delete;
    std::string disk() const { return mnt_ + "/disk"; }
    std::string other() const { return mnt_ + "/other"; }
    bool mounted() const { return std::filesystem::exists(mnt_ + "/disk"); }
    std::string log() const { return std::filesystem::exists(log_) ? read_file(log_) : ""; }
    // Why a test cannot have the file system on this machine, "" when it can. A missing
    // package (fuse3, python3-fusepy) is no reason: the test fails.
    std::string unusable() const {
        if (!proc_) return "the kernel offers no FUSE device here (/dev/fuse)";
        if (!mounted() && log().find("Operation not permitted") != std::string::npos)
            return "the kernel refused the FUSE mount here: " + log();
        return "";
    }
    // Whether the read that stalls has come (waiting for it up to a minute).
    bool wait_stalled() const {
        return wait_until([this] { return log().find("stall ") != std::string::npos; });
    }
    void release() const {
        if (!std::filesystem::exists(release_)) write_file(release_, "");
    }

  private:
    std::string mnt_, log_, release_;
    std::unique_ptr<PeerProcess> proc_;
};

// Skips the test where the machine cannot have the file system, and fails it where it did not
// come up for another reason.
#define STALL_DISK_OR_SKIP(disk)                                                             \
    do {                                                                                     \
        if (const std::string why_ = (disk).unusable(); !why_.empty()) GTEST_SKIP() << why_; \
        ASSERT_TRUE((disk).mounted()) << (disk).log();                                       \
    } while (0)

// A program run in the background with its standard input from in_path and its standard
// output and error in files; killed and reaped when destroyed if it still runs.
class BgRun {
  public:
    BgRun(const std::string &program, const std::vector<std::string> &args,
          const std::string &out_path, const std::string &err_path,
          const std::vector<std::string> &env = {}, const std::string &in_path = "/dev/null")
        : err_(err_path) {
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> vars;
        for (char **e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
        for (const std::string &add : env) {
            const std::string name = add.substr(0, add.find('=') + 1);
            std::erase_if(vars, [&](const std::string &v) { return v.starts_with(name); });
            vars.push_back(add);
        }
        std::vector<char *> envp;
        for (auto &v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_GT(pid_, 0) << program;
    }
    ~BgRun() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    BgRun(const BgRun &) = delete;
    BgRun &operator=(const BgRun &) = delete;
    void signal(int signo) const {
        if (pid_ > 0) kill(pid_, signo);
    }
    // Waits (up to a minute) until the program has taken signo from its pending signals: its
    // handler runs then, before the program goes on with anything else on that thread.
    bool wait_signal_taken(int signo) const {
        const uint64_t bit = uint64_t{1} << (signo - 1);
        const std::string proc = "/proc/" + std::to_string(pid_);
        return wait_until([&] {
            std::error_code ec;
            for (const auto &t : std::filesystem::directory_iterator(proc + "/task", ec)) {
                std::string status;
                try {
                    status = read_file(t.path().string() + "/status");
                } catch (const std::exception &) {
                    continue;  // a thread that has ended
                }
                for (const char *key : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
                    const size_t at = status.find(key);
                    if (at != std::string::npos &&
                        (std::stoull(status.substr(at + 9, 16), nullptr, 16) & bit) != 0)
                        return false;
                }
            }
            return true;
        });
    }
    // What the program wrote to its standard error so far.
    std::string err() const { return std::filesystem::exists(err_) ? read_file(err_) : ""; }
    // Waits until the standard error holds text (up to a minute).
    bool wait_err(const std::string &text) const {
        return wait_until([&] { return err().find(text) != std::string::npos; });
    }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        if (status_ >= 0 || pid_ <= 0) return status_;
        int st = 0;
        if (waitpid(pid_, &st, 0) != pid_) return -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

  private:
    std::string err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace jt_test
