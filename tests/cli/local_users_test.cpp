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
#include "support/peer_run.h"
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

// The directories where anyone may create files: sticky as /tmp, and one without the sticky
// bit (where another user may also remove and rename what others made).
struct SharedDir {
    const char *name;
    mode_t mode;
};
constexpr SharedDir kSharedDirs[] = {{"sticky", 01777}, {"open", 0777}};

// What another user planted at a derived name: an empty file of theirs (an empty file would
// pass for a new cache), or a link of theirs to a file of root's.
enum class Planted { file, link };

// What stands at path now, as a text to compare before and after a run: owner, kind and
// contents or link target.
std::string standing(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "nothing";
    std::string what = "uid " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        if (readlink(path.c_str(), target, sizeof(target) - 1) < 0) return what + "link?";
        return what + "link to " + target;
    }
    return what + "file [" + read_file(path) + "]";
}

// Names jtdd derives from the output it is given (a cache and the project beside it, an image's
// segments, an image's side file) are made where others may create files too. A file or a
// link that another user (nobody) put at such a name beforehand is neither written through,
// nor used, nor removed: the run ends with an error that names it, and root's file the link
// leads to is untouched. Without anything planted each run succeeds (and a cache it makes is
// its owner's alone).
TEST(LocalUsers, NamesDerivedFromAnOutputThatOthersPlantedAreNotUsed) {
    if (geteuid() != 0) GTEST_FAIL() << "files of another user need root to be made";
    ScratchDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    const std::string secret = base / "secret.bin";
    write_file(secret, jt_test::random_string(64 << 10, 71));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string victim = base / "victim";
    // The default cache name, as a run without JT_CACHE makes it in its working directory.
    const std::vector<std::string> default_cache = {"if=" + secret, "of=base.img?wcache=",
                                                    "conv=notrunc", "bs=64k", "count=1"};
    std::string def;
    {
        ScratchDir probe;
        write_file(probe / "base.img", std::string(1 << 20, '\0'));
        ASSERT_EQ(run_after("cd '" + probe.path() + "'", JTDD_PATH, default_cache, {"JT_CACHE="})
                      .status,
                  0);
        for (const auto &e : fs::directory_iterator(probe.path()))
            if (e.path().extension() == ".cache") def = e.path().filename();
        ASSERT_FALSE(def.empty());
    }
    struct Case {
        const char *name;
        std::string planted;  // in the shared directory
        std::vector<std::string> args;  // "@" stands for the shared directory
        bool old_image;  // root's own E01 image is there before (img.E01)
    };
    const std::vector<Case> cases = {
        {"the default cache name (JT_CACHE unset)", def, default_cache, false},
        {"a cache named by the user", "c2.cache",
         {"if=" + secret, "of=@/base.img?wcache=@/c2.cache", "conv=notrunc", "bs=64k"}, false},
        {"the project beside a named cache", "c2.jti",
         {"if=" + secret, "of=@/base.img?wcache=@/c2.cache", "conv=notrunc", "bs=64k"}, false},
        {"the first segment of an E01 named in small letters", "img.E01",
         {"if=" + secret, "of=@/img.e01"}, false},
        {"the E01 name typed", "img.e01", {"if=" + secret, "of=@/img.e01"}, false},
        {"a stale segment beside root's old E01", "img.E02", {"if=" + secret, "of=@/img.E01"},
         true},
        {"a SMART image", "img.s01", {"if=" + secret, "of=@/img.s01?fsize=65536"}, false},
        {"a JTZ image's side file", "x.jtz_off", {"if=" + secret, "of=@/x.jtz"}, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        for (const SharedDir &shared : kSharedDirs) {
            for (const int plant_kind : {-1, 0, 1}) {
                const char *kind = plant_kind < 0 ? "nothing" : plant_kind == 0 ? "file" : "link";
                SCOPED_TRACE(std::string(c.name) + ", " + shared.name + " directory, " + kind +
                             " planted");
                const std::string dir = base / ("shared" + std::to_string(n++));
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                ASSERT_EQ(chmod(dir.c_str(), shared.mode), 0);
                write_file(victim, "root's own");
                write_file(dir + "/base.img", std::string(1 << 20, '\0'));
                std::vector<std::string> args;
                for (std::string a : c.args) {
                    for (size_t at = a.find('@'); at != std::string::npos; at = a.find('@'))
                        a.replace(at, 1, dir);
                    args.push_back(a);
                }
                std::string old;
                if (c.old_image) {
                    ASSERT_EQ(
                        run_cmd(JTDD_PATH, {"if=" + secret, "of=" + dir + "/img.E01"}).status, 0);
                    old = read_file(dir + "/img.E01");
                }
                const std::string planted = dir + "/" + c.planted;
                if (plant_kind == 0) plant(planted, "");
                if (plant_kind == 1) plant(planted, "", victim);
                const std::string before = standing(planted);
                const auto r = run_after("cd '" + dir + "'", JTDD_PATH, args, {"JT_CACHE="});
                if (plant_kind < 0) {
                    EXPECT_EQ(r.status, 0) << r.err;
                    if (c.planted.find(".cache") != std::string::npos ||
                        c.planted.find(".jti") != std::string::npos) {
                        EXPECT_EQ(file_mode(planted), 0600);
                    }
                    continue;
                }
                EXPECT_NE(r.status, 0) << r.err;
                // Named as the run names it (the default cache name relative to the working
                // directory).
                EXPECT_NE(r.err.find(c.planted + "] refused: "), std::string::npos) << r.err;
                EXPECT_EQ(standing(planted), before);
                EXPECT_EQ(read_file(victim), "root's own");
                if (c.old_image) {
                    EXPECT_TRUE(read_file(dir + "/img.E01") == old);
                }
                // A cache made for a project that could not be written goes with it.
                if (c.planted == "c2.jti") {
                    EXPECT_EQ(standing(dir + "/c2.cache"), "nothing");
                }
            }
        }
    }
}

// Creates a FIFO at path as user nobody would (see plant).
void plant_fifo(const std::string &path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
}

// The other files of an image that is more than one file (a split raw set's segments, an EWF
// image's segments, a VMDK's extent) are read as what the image's first file makes: one that
// another user (nobody) put in place of one of them (a link of theirs to a file of root's,
// their own file with the right bytes, their FIFO) does not join, for a copy and a hash alike:
// the run names it and ends with an error, writes nothing and prints no digest, and it ends at
// once on a FIFO instead of waiting for a writer.
TEST(LocalUsers, PiecesOfAnImageThatOthersPlantedAreNotRead) {
    if (geteuid() != 0) GTEST_FAIL() << "files of another user need root to be made";
    ScratchDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    const std::string victim = base / "victim";
    write_file(victim, "root's own secret");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    // An EWF image in segments of 1 MiB, by the EWF tools.
    write_file(base / "disk.raw", jt_test::random_string(3 << 20, 72));
    jt_test::peer_ok("ewfacquire -u -q -c none -S 1MiB -t '" + base / "ev" + "' '" +
                     base / "disk.raw" + "'");
    ASSERT_TRUE(fs::exists(base / "ev.E02"));
    struct Image {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;  // name, bytes
        std::string first;    // the name given
        std::string planted;  // the piece another user replaces
    };
    const std::string seg = jt_test::random_string(1 << 20, 73);
    const std::vector<Image> images = {
        {"split raw", {{"v.001", seg}, {"v.002", seg.substr(0, 1000)}}, "v.001", "v.002"},
        {"EWF",
         {{"ev.E01", read_file(base / "ev.E01")},
          {"ev.E02", read_file(base / "ev.E02")},
          {"ev.E03", read_file(base / "ev.E03")},
          {"ev.E04", read_file(base / "ev.E04")}},
         "ev.E01",
         "ev.E02"},
        {"VMDK",
         {{"d.vmdk",
           "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\n\nRW 2048 FLAT \"data-flat.vmdk\" 0\n"},
          {"data-flat.vmdk", seg}},
         "d.vmdk",
         "data-flat.vmdk"},
    };
    int n = 0;
    for (const Image &img : images) {
        for (const SharedDir &shared : kSharedDirs) {
            for (const char *kind : {"nothing", "link", "file", "fifo"}) {
                SCOPED_TRACE(std::string(img.name) + ", " + shared.name + " directory, " + kind +
                             " planted");
                const std::string dir = base / ("shared" + std::to_string(n++));
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                ASSERT_EQ(chmod(dir.c_str(), shared.mode), 0);
                std::string planted_bytes;
                for (const auto &[name, bytes] : img.files) {
                    write_file(dir + "/" + name, bytes);
                    if (name == img.planted) planted_bytes = bytes;
                }
                const std::string planted = dir + "/" + img.planted;
                const std::string what = kind;
                if (what != "nothing") {
                    ASSERT_EQ(::unlink(planted.c_str()), 0);
                }
                if (what == "link") plant(planted, "", victim);
                if (what == "file") plant(planted, planted_bytes);
                if (what == "fifo") plant_fifo(planted);
                const std::string in = "if=" + dir + "/" + img.first;
                for (const auto &mode : std::vector<std::vector<std::string>>{
                         {in, "of=" + dir + "/out"}, {in, "hash_mode=md5"}}) {
                    // A wait on the FIFO would end only by the time-out (124), or by its kill
                    // (137) when the stop it sends first is not heeded.
                    std::vector<std::string> args = {"-k", "10", "120", JTDD_PATH};
                    args.insert(args.end(), mode.begin(), mode.end());
                    const auto r = run_after(":", "timeout", args);
                    if (what == "nothing") {
                        EXPECT_EQ(r.status, 0) << r.err;
                        continue;
                    }
                    EXPECT_NE(r.status, 0) << r.err;
                    EXPECT_TRUE(r.status != 124 && r.status != 137) << "the run waited on the FIFO";
                    const bool named =
                        r.err.find(img.planted + " does not join the set: ") !=
                            std::string::npos ||
                        r.err.find(img.planted + " (named by " + dir + "/" + img.first +
                                   ") is not read: ") != std::string::npos;
                    EXPECT_TRUE(named) << r.err;
                    EXPECT_EQ(r.out.find("MD5"), std::string::npos) << r.out;
                    EXPECT_EQ(read_file(victim), "root's own secret");
                    if (fs::exists(dir + "/out")) {
                        EXPECT_EQ(fs::file_size(dir + "/out"), 0u);
                    }
                }
                ::unlink((dir + "/out").c_str());
            }
        }
    }
}

// An extent is judged by where its name leads, not by its text: a name inside the
// descriptor's folder that goes through a link to another folder is said to lie outside it,
// as a name written outside it is, before its bytes are read.
TEST(LocalUsers, AnExtentReachedThroughALinkIsSaidToLieOutside) {
    ScratchDir d;
    ASSERT_EQ(mkdir((d / "img").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d / "elsewhere").c_str(), 0755), 0);
    const std::string data = jt_test::random_string(1 << 20, 74);
    write_file(d / "elsewhere/data.bin", data);
    ASSERT_EQ(symlink("../elsewhere", (d / "img/sub").c_str()), 0);
    write_file(d / "img/d.vmdk",
               "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
               "createType=\"monolithicFlat\"\n\nRW 2048 FLAT \"sub/data.bin\" 0\n");
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "img/d.vmdk", "of=" + d / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("VMDK extent sub/data.bin (named by " + d / "img/d.vmdk" +
                         ") lies outside the descriptor's folder: that file is read as part of "
                         "the image ([" +
                         d / "elsewhere/data.bin]"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file(d / "out") == data);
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
