// JTI overlays as a user meets them: a cache written over one base and then named with
// another, and writes that do not fall on the sector grid, checked against GNU dd writing the
// same bytes into a copy of the base.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/report_text.h"
#include "support/run_cmd.h"

namespace {

using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

namespace fs = std::filesystem;

// GNU dd's writing of dd-in with the same operands into a copy of base: the bytes the overlay
// must show.
std::string dd_into_copy(const ScratchDir &d, const std::string &base,
                         const std::string &operands) {
    const std::string copy = d / "dd-copy";
    write_file(copy, read_file(base));
    jt_test::peer_ok("dd if='" + d / "dd-in" + "' of='" + copy + "' " + operands + " 2>/dev/null");
    return read_file(copy);
}

// The item's case: a cache holding a block written over a.img, then named with b.img (as
// large as a.img) is refused for b.img, and one of another size too, without a change to
// the cache or its project; the project still opens the overlay of a.img, which holds the
// bytes GNU dd writes into a copy of a.img.
TEST(Overlays, ACacheServesOnlyItsOwnBase) {
    ScratchDir d;
    const std::string a = d / "a.img", b = d / "b.img", s = d / "s.img";
    write_file(a, jt_test::random_string(2 << 20, 81));
    write_file(b, jt_test::random_string(2 << 20, 82));
    write_file(s, jt_test::random_string(3 << 20, 83));
    const std::string cache = d / "c.cache", proj = d / "c.jti";
    auto r = run_cmd(JTDD_PATH, {"of=" + a + "?wcache=" + cache, "conv=notrunc,sync", "bs=512"},
                     {}, "HELLO");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cache_bytes = read_file(cache), proj_text = read_file(proj);
    struct Case {
        const char *name;
        std::string base;
        std::string said;
    };
    const Case kCases[] = {
        {"another base of the same size", b, "[" + cache + "] belongs to the base [" + a},
        {"a base of another size", s, "[" + cache + "] mismatch file_size"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        r = run_cmd(JTDD_PATH, {"if=" + c.base + "?wcache=" + cache, "of=" + d / "out"});
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(plain(r.err).find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(d / "out") && read_file(d / "out").find("HELLO") == 0);
        EXPECT_TRUE(read_file(cache) == cache_bytes);
        EXPECT_EQ(read_file(proj), proj_text);
    }
    write_file(d / "dd-in", "HELLO");
    const std::string want = dd_into_copy(d, a, "conv=notrunc,sync bs=512");
    r = run_cmd(JTDD_PATH, {"if=" + proj, "of=" + d / "back"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(d / "back") == want);
}

// Blocks of 1000 bytes, and a pipe's pieces of any length, land off the sector grid: the
// overlay takes them as a plain file does, each merged with the base's bytes around it.
TEST(Overlays, WritesOffTheSectorGridAreMergedWithTheBase) {
    ScratchDir d;
    const std::string base = d / "base.img";
    write_file(base, jt_test::random_string(1 << 20, 84));
    const std::string input = jt_test::random_string(300000, 85);
    write_file(d / "dd-in", input);
    struct Case {
        const char *name;
        std::vector<std::string> operands;
        bool piped;
    };
    const Case kCases[] = {
        {"bs=1000 from a file", {"bs=1000", "seek=3", "count=250"}, false},
        {"bs=992 at 311296 bytes", {"bs=992", "seek=313", "count=40"}, false},
        {"a pipe into obs=4096", {"obs=4096", "seek=7"}, true},
    };
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string cache = d / ("c" + std::to_string(n++) + ".cache");
        std::vector<std::string> args = {"of=" + base + "?wcache=" + cache, "conv=notrunc"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        if (!c.piped) args.push_back("if=" + d / "dd-in");
        const auto r = run_cmd(JTDD_PATH, args, {}, c.piped ? input : "");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string operands = "conv=notrunc";
        for (const std::string &o : c.operands) operands += " " + o;
        const std::string want = dd_into_copy(d, base, operands);
        const auto back = run_cmd(JTDD_PATH, {"if=" + base + "?wcache=" + cache,
                                              "of=" + d / "back"});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(read_file(d / "back") == want);
    }
}

}  // namespace
