// jtdd among other local users: the modes of what it creates under the caller's umask, the
// file-size limit the caller set, and configuration files that another user put in a
// directory everyone can write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/net_peer.h"
#include "support/run_cmd.h"

namespace {

using jt_test::file_mode;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs program with args through the shell's set-up line (a umask, a cd) first.
jt_test::CmdResult run_after(const std::string &setup, const std::string &program,
                             const std::vector<std::string> &args,
                             const std::vector<std::string> &env = {}) {
    std::vector<std::string> sh = {"-c", setup + " && exec \"$@\"", "sh", program};
    sh.insert(sh.end(), args.begin(), args.end());
    return run_cmd("/bin/sh", sh, env);
}

// Every output kind, and a deciphered copy, is made with the mode the caller's umask gives
// (what touch makes): not readable by others under 077, nor by them under 027.
TEST(LocalUsers, OutputsKeepTheCallersUmask) {
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    for (const char *mask : {"077", "027"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        ScratchDir in_dir;
        const std::string in = in_dir / "in.bin";
        // Whole sectors: the sector cipher takes nothing else.
        const std::string data = jt_test::random_string(600 * 512, 61);
        write_file(in, data);
        ScratchDir d;
        const std::string umask = std::string("umask ") + mask;
        const std::vector<std::vector<std::string>> runs = {
            {"if=" + in, "of=" + d / "plain.bin"},
            {"if=" + in, "of=" + d / "x.jtz"},
            {"if=" + in, "of=" + d / "x.vmdk"},
            {"if=" + in, "of=" + d / "x.E01"},
            {"if=" + in, "of=" + d / "enc.bin?alg=aes&key=" + key},
            {"if=" + d / "enc.bin?alg=aes&key=" + key, "of=" + d / "clear.bin"},
        };
        for (const auto &args : runs) {
            const auto r = run_after(umask, JTDD_PATH, args);
            ASSERT_EQ(r.status, 0) << args.back() << ": " << r.err;
        }
        EXPECT_EQ(read_file(d / "clear.bin"), data);
        ScratchDir peer;
        ASSERT_EQ(run_after(umask, "touch", {peer / "touched"}).status, 0);
        const int want = file_mode(peer / "touched");
        EXPECT_EQ(want, std::string(mask) == "077" ? 0600 : 0640);
        int files = 0;
        for (const auto &e : fs::directory_iterator(d.path())) {
            if (!e.is_regular_file()) continue;
            ++files;
            EXPECT_EQ(file_mode(e.path()), want) << e.path();
        }
        EXPECT_GE(files, 6);
    }
}

// A file-size limit set for the run holds for jtdd as it does for GNU dd: the output stops
// at the limit and the run fails. The limit is the soft one, which any process may raise up
// to the hard one (unlimited here).
TEST(LocalUsers, FileSizeLimitIsKept) {
    ScratchDir d;
    write_file(d / "in.bin", jt_test::random_string(1 << 20, 62));
    const std::string limit = "--fsize=300000:unlimited";
    const auto dd = run_after(":", "prlimit",
                              {limit, "dd", "if=" + d / "in.bin", "of=" + d / "dd.bin", "bs=64k"});
    const auto jt = run_after(
        ":", "prlimit", {limit, JTDD_PATH, "if=" + d / "in.bin", "of=" + d / "jt.bin", "bs=64k"});
    EXPECT_NE(dd.status, 0) << dd.err;
    EXPECT_NE(jt.status, 0) << jt.err;
    EXPECT_EQ(fs::file_size(d / "dd.bin"), 300000u);
    EXPECT_EQ(fs::file_size(d / "jt.bin"), fs::file_size(d / "dd.bin"));
}

// Creates path as user nobody would: a file with the given bytes (mode 0644), or a symbolic
// link to target. Made by a child running as nobody where nobody can reach the directory,
// else made here and given to nobody.
void plant(const std::string &path, const std::string &bytes, const std::string &target = "") {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(2);
        if (!target.empty()) _exit(symlink(target.c_str(), path.c_str()) == 0 ? 0 : 3);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) _exit(4);
        const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        _exit(close(fd) == 0 && ok ? 0 : 5);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (target.empty()) {
            write_file(path, bytes);
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody) << path;
}

// Root runs jtdd with a directory everyone can write (mode 1777, as /tmp) where user nobody
// put configuration files: a proxy file beside root's own client file, a client file that is a
// link to a file of root's (as /etc/hostname), files beside a jtdd that runs from that
// directory, or that lies there and runs from elsewhere, a proxy file in the directory
// JT_ENV_CONF_DIR names. None of them is used, and the console says why; root's own proxy file
// in the same place is used. A log file that root's own jtdd.ini names there is not written
// through nobody's link in its place.
TEST(LocalUsers, ConfigurationFilesPlantedByOthersAreNotUsed) {
    if (geteuid() != 0) GTEST_FAIL() << "files of another user need root to be made";
    ScratchDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    // Every connection either peer receives is counted and dropped.
    jt_test::ScriptPeer proxy([](jt_test::ScriptPeer &, int) {});
    jt_test::ScriptPeer target([](jt_test::ScriptPeer &, int) {});
    const std::string proxy_ini =
        "[office]\nproto = http\nip = 127.0.0.1\nport = " + std::to_string(proxy.port()) +
        "\nuser = \npwd = \n";
    const std::string url =
        "if=http://127.0.0.1:" + std::to_string(target.port()) + "/x.img?proxy=office";
    const std::vector<std::string> env = {"JT_ENV_CONF_DIR=", "JT_PROXY_FILE=", "http_proxy="};
    const std::string client_ini = "[conf]\nconnect_timeout = 2\nread_timeout = 2\n";

    struct Case {
        const char *name;
        // Fills the shared directory; returns the jtdd to run.
        std::function<std::string(const std::string &dir)> make;
        std::vector<std::string> said;  // on the console, each on a line naming the directory
        bool proxied;
        bool from_elsewhere = false;  // run from another directory than the shared one
        bool conf_dir_env = false;    // JT_ENV_CONF_DIR names the shared directory
    };
    const std::string root_file = base / "root.ini";
    write_file(root_file, client_ini);
    chmod(root_file.c_str(), 0644);
    // nobody's configuration files beside a copy of jtdd in the shared directory
    const auto beside_a_copy = [&](const std::string &dir) {
        write_file(dir + "/jtdd", read_file(JTDD_PATH));
        chmod((dir + "/jtdd").c_str(), 0755);
        plant(dir + "/jt_client.ini", client_ini);
        plant(dir + "/jt_proxy.ini", proxy_ini);
        plant(dir + "/jtdd.ini", "[log]\nfile_dir = logs\nfile = planted.log\n");
        return dir + "/jtdd";
    };
    const Case cases[] = {
        {"nobody's proxy file beside root's client file",
         [&](const std::string &dir) {
             write_file(dir + "/jt_client.ini", client_ini);
             plant(dir + "/jt_proxy.ini", proxy_ini);
             return std::string(JTDD_PATH);
         },
         {"/jt_proxy.ini] passed over: it belongs to uid 65534, neither to you nor to root"},
         false},
        {"nobody's link to a file of root's as the client file",
         [&](const std::string &dir) {
             plant(dir + "/jt_client.ini", "", root_file);
             plant(dir + "/jt_proxy.ini", proxy_ini);
             return std::string(JTDD_PATH);
         },
         {"/jt_client.ini] passed over: it is a symbolic link"},
         false},
        {"nobody's files beside a jtdd run from where it lies",
         beside_a_copy,
         {"/jtdd.ini] passed over: it belongs to uid 65534",
          "/jt_client.ini] passed over: it belongs to uid 65534"},
         false},
        {"nobody's files beside a jtdd that lies there, run from elsewhere",
         beside_a_copy,
         {"/jtdd.ini] passed over: it belongs to uid 65534",
          "/jt_client.ini] passed over: it belongs to uid 65534"},
         false,
         true},
        {"nobody's proxy file in the directory JT_ENV_CONF_DIR names",
         [&](const std::string &dir) {
             write_file(dir + "/jt_client.ini", client_ini);
             plant(dir + "/jt_proxy.ini", proxy_ini);
             return std::string(JTDD_PATH);
         },
         {"/jt_proxy.ini] passed over: it belongs to uid 65534, neither to you nor to root"},
         false,
         true,
         true},
        {"nobody's link in place of the log file root's jtdd.ini names",
         [&](const std::string &dir) {
             write_file(dir + "/jtdd", read_file(JTDD_PATH));
             chmod((dir + "/jtdd").c_str(), 0755);
             write_file(dir + "/jtdd.ini", "[log]\nfile = " + dir + "/jtdd.log\n");
             chmod((dir + "/jtdd.ini").c_str(), 0644);
             plant(dir + "/jtdd.log", "", root_file);
             return dir + "/jtdd";
         },
         {"/jtdd.log: refused, it is a symbolic link; no log file is written"},
         false,
         true},
        // The same set-up with root's own proxy file: it is used.
        {"root's own proxy file",
         [&](const std::string &dir) {
             write_file(dir + "/jt_client.ini", client_ini);
             write_file(dir + "/jt_proxy.ini", proxy_ini);
             chmod((dir + "/jt_proxy.ini").c_str(), 0600);
             return std::string(JTDD_PATH);
         },
         {},
         true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = base / ("shared" + std::to_string(n++));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const std::string exe = c.make(dir);
        const int proxied = proxy.accepted();
        std::vector<std::string> run_env = env;
        if (c.conf_dir_env) run_env[0] = "JT_ENV_CONF_DIR=" + dir;
        const std::string cwd = c.from_elsewhere ? base.path() : dir;
        const auto r = run_after("cd '" + cwd + "'", exe, {url, "of=" + dir + "/out"}, run_env);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_EQ(proxy.accepted() > proxied, c.proxied) << r.err;
        EXPECT_EQ(target.accepted(), 0) << r.err;
        for (const std::string &what : c.said) {
            const size_t at = r.err.find(what);
            if (at == std::string::npos) {
                ADD_FAILURE() << what << " not in " << r.err;
                continue;
            }
            const size_t line = r.err.rfind('\n', at) + 1;
            EXPECT_NE(r.err.substr(line, at - line).find("[" + dir), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir + "/logs")) << "a log file where the planted ini put it";
        EXPECT_EQ(read_file(root_file), client_ini) << "root's file written through a link";
    }
}

}  // namespace
