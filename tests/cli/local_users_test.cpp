// jtdd among other local users: the modes of what it creates under the caller's umask and the
// file-size limit the caller set.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/run_cmd.h"

namespace {

using jt_test::file_mode;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

namespace fs = std::filesystem;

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

}  // namespace
