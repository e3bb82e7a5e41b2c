// Named pipes: a server and a client meeting through their FIFO pair, FIFOs private to their
// user, refusal of anything planted at the pipe names, and freeing what was really opened.
#include "libpal/os/posix/os_name_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

// A pipe name of its own for each use, whose FIFOs (or whatever a test put there) are removed
// at the end.
class PipeName {
  public:
    PipeName() {
        static std::atomic<int> n{0};
        name_ = "jt_np_" + std::to_string(getpid()) + "_" + std::to_string(n++);
    }
    ~PipeName() {
        unlink(path(0).c_str());
        unlink(path(1).c_str());
    }
    const char *name() const { return name_.c_str(); }
    std::string path(int i) const {
        return std::string(os_name_pipe_dir) + "/" + name_ + "_" + std::to_string(i);
    }

  private:
    std::string name_;
};

struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
};

TEST(NamedPipe, ServerAndClientExchangeBothWays) {
    PipeName pn;
    Umask open_mask(0);  // a FIFO's mode must not depend on the caller's mask
    os_name_pipe_srv *srv = os_name_pipe_srv_new(pn.name());
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->path0, pn.path(0));
    EXPECT_EQ(srv->path1, pn.path(1));
    for (int i : {0, 1}) {
        struct stat st;
        ASSERT_EQ(lstat(pn.path(i).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << i;
    }
    // A second server on the same name uses the FIFOs as they are.
    os_name_pipe_srv *again = os_name_pipe_srv_new(pn.name());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(os_name_pipe_srv_free(again), 0);

    std::string srv_got;
    std::thread server([&] {
        EXPECT_EQ(os_name_pipe_srv_is_connected(srv, 0, 0), 1);
        EXPECT_EQ(os_name_pipe_srv_is_connected(srv, 0, 0), 1);  // connected: no second wait
        EXPECT_EQ(os_name_pipe_srv_check(srv), 0);
        char buf[16] = {};
        const int64_t n = os_name_pipe_srv_read(srv, buf, 5, 1000);
        if (n > 0) srv_got.assign(buf, static_cast<size_t>(n));
        EXPECT_EQ(os_name_pipe_srv_write(srv, "world!", 6), 6);
        EXPECT_EQ(os_name_pipe_srv_free(srv), 0);
    });
    os_name_pipe_cli *cli = os_name_pipe_cli_open(pn.name());
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(os_name_pipe_cli_write(cli, "hello", 5), 5);
    char buf[16] = {};
    EXPECT_EQ(os_name_pipe_cli_read(cli, buf, 6, 1000), 6);
    server.join();
    EXPECT_EQ(srv_got, "hello");
    EXPECT_EQ(std::string(buf, 6), "world!");
    // The freed server closed its end: the client reads the end of data.
    EXPECT_EQ(os_name_pipe_cli_read(cli, buf, 1, 1000), 0);
    EXPECT_EQ(os_name_pipe_cli_close(cli), 0);
}

TEST(NamedPipe, RefusedAtThePipeName) {
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(geteuid(), 0u) << "giving a FIFO to another user needs root";
    jt_test::ScratchDir dir;
    const std::string elsewhere = dir / "fifo";
    ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);

    struct Case {
        const char *what;
        int pipe;  // which of the pair is planted
        void (*plant)(const std::string &path, const std::string &elsewhere, uid_t other);
    };
    const Case cases[] = {
        {"FIFO open to the group", 0,
         [](const std::string &p, const std::string &, uid_t) {
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             EXPECT_EQ(chmod(p.c_str(), 0660), 0);
         }},
        {"FIFO open to others", 0,
         [](const std::string &p, const std::string &, uid_t) {
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             EXPECT_EQ(chmod(p.c_str(), 0602), 0);
         }},
        {"FIFO of another user", 0,
         [](const std::string &p, const std::string &, uid_t other) {
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             EXPECT_EQ(chown(p.c_str(), other, static_cast<gid_t>(-1)), 0);
         }},
        {"symbolic link to a private FIFO", 0,
         [](const std::string &p, const std::string &e, uid_t) {
             EXPECT_EQ(symlink(e.c_str(), p.c_str()), 0);
         }},
        {"regular file", 0,
         [](const std::string &p, const std::string &, uid_t) {
             jt_test::write_file(p, "keep");
             EXPECT_EQ(chmod(p.c_str(), 0600), 0);
         }},
        {"FIFO of another user as pipe 1", 1,
         [](const std::string &p, const std::string &, uid_t other) {
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             EXPECT_EQ(chown(p.c_str(), other, static_cast<gid_t>(-1)), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PipeName pn;
        c.plant(pn.path(c.pipe), elsewhere, nobody->pw_uid);
        struct stat before;
        ASSERT_EQ(lstat(pn.path(c.pipe).c_str(), &before), 0);
        {
            LogCapture log;
            errno = 0;
            EXPECT_EQ(os_name_pipe_srv_new(pn.name()), nullptr);
            EXPECT_EQ(errno, EPERM);
            EXPECT_TRUE(log.has(LOG2_ERR, "named pipe [" + pn.path(c.pipe) + "] refused"))
                << log.dump();
        }
        if (c.pipe == 0) {
            // Refused before any open, so the client does not wait for a server either.
            LogCapture log;
            EXPECT_EQ(os_name_pipe_cli_open(pn.name()), nullptr);
            EXPECT_TRUE(log.has(LOG2_ERR, "refused")) << log.dump();
        }
        // What was found is left as it was.
        struct stat after;
        ASSERT_EQ(lstat(pn.path(c.pipe).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
    EXPECT_EQ(jt_test::file_mode(elsewhere), 0600);
}

TEST(NamedPipe, ServerWaitFailsWhenTheFifoIsGone) {
    PipeName pn;
    os_name_pipe_srv *srv = os_name_pipe_srv_new(pn.name());
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(unlink(pn.path(0).c_str()), 0);
    LogCapture log;
    EXPECT_EQ(os_name_pipe_srv_wait_connect(srv, 0, 0), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "open [" + pn.path(0) + "] error: ")) << log.dump();
    EXPECT_EQ(os_name_pipe_srv_is_connected(srv, 0, 0), 0);
    EXPECT_EQ(srv->rfd, -1);
    EXPECT_EQ(srv->wfd, -1);
    EXPECT_EQ(os_name_pipe_srv_wait(srv, 100), -1);
    EXPECT_EQ(os_name_pipe_srv_free(srv), 0);
}

TEST(NamedPipe, FreeingAnUnconnectedServerLeavesStandardInputOpen) {
    // Descriptor 0 is a pipe of this test for the while, so that its survival can be told.
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    struct stat want;
    ASSERT_EQ(fstat(0, &want), 0);

    PipeName pn;
    os_name_pipe_srv *srv = os_name_pipe_srv_new(pn.name());
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(os_name_pipe_srv_free(srv), 0);
    EXPECT_EQ(os_name_pipe_srv_free(nullptr), 0);
    EXPECT_EQ(os_name_pipe_cli_close(nullptr), 0);

    struct stat now;
    EXPECT_EQ(fstat(0, &now), 0);
    EXPECT_EQ(now.st_ino, want.st_ino);

    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    } else {
        close(0);
    }
    close(p[0]);
    close(p[1]);
}

}  // namespace
