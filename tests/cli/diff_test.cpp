// jtdd comparing and synchronising as a user runs it: the byte list of a diff against
// `cmp -l`, outputs brought up to date and checked by `cmp`, and inputs read from a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libdd/dd_run.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"

namespace {

using jt_test::changed;
using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

// (offset from 0, input byte, output byte) of every differing byte.
using byte_diffs = std::set<std::tuple<uint64_t, unsigned, unsigned>>;

byte_diffs from_jtdd(const std::string &out) {
    byte_diffs d;
    const std::string text = plain(out);
    const std::regex line("0x([0-9a-f]+):\t ([0-9a-f]{2}) ([0-9a-f]{2})\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        d.emplace(std::stoull((*it)[1], nullptr, 16), std::stoul((*it)[2], nullptr, 16),
                  std::stoul((*it)[3], nullptr, 16));
    }
    return d;
}

// cmp -l: one line per differing byte, "offset-from-1 octal octal".
byte_diffs from_cmp(const std::string &out) {
    byte_diffs d;
    std::istringstream in(out);
    uint64_t at = 0;
    std::string a, b;
    while (in >> at >> a >> b)
        d.emplace(at - 1, std::stoul(a, nullptr, 8), std::stoul(b, nullptr, 8));
    return d;
}

// Differences in several steps and blocks, by byte and by bin, listed as cmp -l lists them.
TEST(CliDiff, ByteListMatchesCmp) {
    ScratchDir d;
    const std::string in = jt_test::random_string(700000, 3);
    std::vector<size_t> at;
    for (size_t i = 0; i < 60; ++i) at.push_back((i * 11939 + 7) % in.size());
    at.push_back(65535);
    at.push_back(65536);
    at.push_back(in.size() - 1);
    write_file(d / "in", in);
    write_file(d / "out", changed(in, at));
    std::string cmp_out;
    run_cmd("cmp -l '" + d / "in" + "' '" + d / "out" + "'", &cmp_out);
    const byte_diffs want = from_cmp(cmp_out);
    ASSERT_EQ(want.size(), at.size());
    for (const char *mode : {"diff_mode=byte", "diff_mode=bin"}) {
        SCOPED_TRACE(mode);
        // Small steps: the differences fall into many of them.
        auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out", mode, "bs=128k",
                                     "mbs=16k", "bs_count=8", "diff_max_count=8192"});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(from_jtdd(r.out), want);
        EXPECT_NE(plain(r.out).find("63 Show, 63 ("), std::string::npos) << r.out;
    }
}

// The default sizes of sync onto outputs longer, shorter and partly different; cmp then
// finds the two equal, and a second run finds nothing to write.
TEST(CliSync, OutputsEndEqualForCmp) {
    ScratchDir d;
    const std::string in = jt_test::random_string(300000, 5);
    const std::string outs[] = {
        in + jt_test::random_string(99999, 6),
        in.substr(0, 123457),
        changed(in, {0, 70000, 299999}),
        changed(in.substr(0, 200000), {131072, 199999}),
    };
    write_file(d / "in", in);
    for (const std::string &out : outs) {
        SCOPED_TRACE(out.size());
        write_file(d / "out", out);
        auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out", "sync_mode=auto"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run_cmd("cmp '" + d / "in" + "' '" + d / "out" + "'"), 0);
        r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out", "sync_mode=auto"});
        EXPECT_NE(r.err.find("Check 300000 ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(") Sync 0 ("), std::string::npos) << r.err;
    }
}

// A pipe has no known length: the run ends at the end of its data with the verdict of what it
// read, and sync cuts the output where the pipe ended.
TEST(CliDiff, PipedInputEndsAtItsData) {
    ScratchDir d;
    const std::string in = jt_test::random_string(200000, 8);
    write_file(d / "same", in);
    write_file(d / "other", changed(in, {150000}));
    write_file(d / "short", in.substr(0, 100000));
    struct Case {
        std::string out;
        std::string input;
        int status;
        const char *verdict;
    };
    const Case cases[] = {
        {d / "same", in, 0, "diff_same=[YES]"},
        {d / "other", in, 5, "diff_same=[NO not same!!!]"},
        {d / "short", in, 6, "diff_same=[Unequal length]"},
        {d / "same", in.substr(0, 5), 6, "diff_same=[Unequal length]"},
        {d / "same", "", 6, "diff_same=[Unequal length]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out + " " + std::to_string(c.input.size()));
        auto r = run_cmd(JTDD_PATH, {"of=" + c.out, "diff_mode=bs", "bs=64k", "bs_count=2"}, {},
                         c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(plain(r.out).find(c.verdict), std::string::npos) << r.out;
    }
    write_file(d / "out", changed(in, {7}) + "tail");
    auto r = run_cmd(JTDD_PATH, {"of=" + d / "out", "sync_mode=auto"}, {}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "out"), in);
}

// The two-sided modes where their operands meet the ends of the data, from a file, an empty
// file and a pipe: a skip at or past the input's end ends 7 with the output as it was (sync
// once emptied it, or grew it to its seek); sync cuts the output where the input ended, as
// rsync --inplace does, and keeps its tail only when count= ended the run first; a diff
// compares the ranges the operands name, as cmp -n does, with one verdict whatever kind of
// input it reads (a pipe once said 6 where the file said 5).
TEST(CliTwoSided, OperandsAtTheEndsOfTheData) {
    ScratchDir d;
    const std::string in = jt_test::random_string(70001, 21);
    const std::string old = jt_test::random_string(100000, 22);
    const std::string head = in.substr(0, 50000);
    const std::string changed_head = changed(head, {30000});
    write_file(d / "in", in);
    write_file(d / "empty", "");
    enum class From { file, empty, pipe };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        From from;
        std::string out;    // the output before the run
        int status;
        const char *said;   // on standard output ("" nothing)
        std::string after;  // the output after the run
    };
    const std::vector<std::string> sync = {"sync_mode=auto", "bs=4096", "mbs=4096"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const Case cases[] = {
        {"sync, pipe, skip past its end", with(sync, {"skip=100"}), From::pipe, old, 7, "", old},
        {"sync, file, skip past its end", with(sync, {"skip=100"}), From::file, old, 7, "", old},
        {"sync, empty file, skip=1", {"sync_mode=auto", "skip=1"}, From::empty, old, 7, "", old},
        {"sync, empty file, skip and seek",
         {"sync_mode=auto", "bs=1M", "mbs=512k", "skip=1", "seek=1"},
         From::empty,
         "",
         7,
         "",
         ""},
        {"diff, pipe, skip past its end",
         {"diff_mode=bin", "bs=4096", "skip=100"},
         From::pipe,
         in,
         7,
         "",
         in},
        {"diff by digests, pipe, skip past its end",
         {"diff_mode=byte", "bs=4096", "mbs=4096", "skip=100"},
         From::pipe,
         in,
         7,
         "",
         in},
        {"diff, empty file, skip=1", {"diff_mode=bin", "skip=1"}, From::empty, in, 7, "", in},
        {"sync, file ends inside count=", with(sync, {"count=100"}), From::file, old, 0, "", in},
        {"sync, pipe ends inside count=", with(sync, {"count=100"}), From::pipe, old, 0, "", in},
        {"sync, count= ends first", with(sync, {"count=5"}), From::file, old, 0, "",
         in.substr(0, 20480) + old.substr(20480)},
        {"diff, count= within both", {"diff_mode=bin", "bs=4096", "count=5"}, From::file, head, 0,
         "diff_same=[YES]", head},
        {"diff by digests, count= within both",
         {"diff_mode=bs", "bs=4096", "mbs=4096", "count=5"},
         From::file,
         head,
         0,
         "diff_same=[YES]",
         head},
        {"diff, count=0", {"diff_mode=bin", "bs=4096", "count=0"}, From::file, head, 0,
         "diff_same=[YES]", head},
        {"diff, count= past the shorter side", {"diff_mode=bin", "bs=4096", "count=20"},
         From::file, head, 6, "diff_same=[Unequal length]", head},
        {"diff, shorter and different, file", {"diff_mode=bin", "bs=4096"}, From::file,
         changed_head, 5, "0x7530:\t", changed_head},
        {"diff, shorter and different, pipe", {"diff_mode=bin", "bs=4096"}, From::pipe,
         changed_head, 5, "0x7530:\t", changed_head},
        {"diff by digests, shorter and different, pipe",
         {"diff_mode=byte", "bs=4096", "mbs=4096"},
         From::pipe,
         changed_head,
         5,
         "0x7530:\t",
         changed_head},
    };
    // Each case has an output of its own and runs in a shell of its own (a pipe from cat for
    // the piped input): side by side.
    auto quoted = [](const std::string &s) { return "'" + s + "'"; };
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::string out = d / ("out" + std::to_string(i));
        write_file(out, c.out);
        std::string cmd = quoted(JTDD_PATH) + " of=" + quoted(out);
        for (const std::string &a : c.args) cmd += " " + quoted(a);
        if (c.from == From::file) cmd += " if=" + quoted(d / "in");
        if (c.from == From::empty) cmd += " if=" + quoted(d / "empty");
        if (c.from == From::pipe) cmd = "cat " + quoted(d / "in") + " | " + cmd;
        runs.push_back({"-c", cmd});
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds("/bin/sh", runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const jt_test::CmdResult &r = results[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (*c.said == '\0') {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(plain(r.out).find(c.said), std::string::npos) << r.out;
        }
        if (c.status == 7) {
            EXPECT_NE(r.err.find("error: no data to copy"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(read_file(d / ("out" + std::to_string(i))) == c.after);
    }
    // The peers: rsync --inplace leaves the input's bytes and length; cmp -n compares the range
    // count= names and tells equal ranges (0) from differing or short ones (1).
    write_file(d / "rs", old);
    jt_test::peer_ok("rsync --inplace '" + d / "in" + "' '" + d / "rs" + "'");
    EXPECT_TRUE(read_file(d / "rs") == in);
    write_file(d / "head", head);
    EXPECT_EQ(run_cmd("cmp -n 20480 '" + d / "in" + "' '" + d / "head" + "'"), 0);
    EXPECT_EQ(run_cmd("cmp -n 0 '" + d / "in" + "' '" + d / "head" + "'"), 0);
    EXPECT_EQ(run_cmd("cmp -n 81920 '" + d / "in" + "' '" + d / "head" + "' 2>/dev/null"), 1);
}

// A comparison names the file to compare with: without of= its other side would be the
// standard output, which cannot be read back. The run is refused before anything opens,
// naming the missing operand, with status 1 and no verdict.
TEST(CliDiff, WithoutOfIsRefusedBeforeAnythingOpens) {
    ScratchDir d;
    write_file(d / "a", jt_test::random_string(70000, 9));
    for (const char *mode : {"diff_mode=byte", "diff_mode=bs", "diff_mode=bin", "sync_mode=auto"}) {
        SCOPED_TRACE(mode);
        auto r = run_cmd(JTDD_PATH, {"if=" + d / "a", mode});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string word = std::string(mode).substr(0, std::string(mode).find('='));
        EXPECT_NE(plain(r.err).find("error: " + word + " needs of="), std::string::npos) << r.err;
        for (const char *not_there : {"in_file=[", "chk_assert", "bd_hash_cal", "open ["})
            EXPECT_EQ(r.err.find(not_there), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // "of=" written empty names nothing either.
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "a", "of=", "diff_mode=byte"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(plain(r.err).find("error: diff_mode needs of="), std::string::npos) << r.err;
}

// Direct i/o moves whole sectors only, yet inputs whose end lies inside a sector compare and
// synchronise as they do without it: the same byte list as cmp -l and the run without, and
// outputs that cmp finds equal. The differing blocks are read in packed lists whose slots lie
// off the sector grid in memory.
TEST(CliDiff, DirectInputMatchesTheRunWithout) {
    const size_t sizes[] = {1, 511, 512, 513, 1000001, 3 * 65536 + 1};
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir d(JT_BINARY_DIR);
    for (const size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string in = jt_test::random_string(size, 11 + static_cast<uint32_t>(size));
        const std::string out = changed(in, {0, size / 2, size - 1});
        write_file(d / "in", in);
        write_file(d / "out", out);
        std::string cmp_out;
        run_cmd("cmp -l '" + d / "in" + "' '" + d / "out" + "'", &cmp_out);
        const std::vector<std::string> diff = {"if=" + d / "in", "of=" + d / "out",
                                               "diff_mode=byte", "bs=64k", "mbs=16k"};
        auto cached = run_cmd(JTDD_PATH, diff);
        std::vector<std::string> args = diff;
        args.push_back("iflag=direct");
        auto direct = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(direct.status, 5) << direct.err;
        EXPECT_EQ(from_jtdd(direct.out), from_cmp(cmp_out));
        EXPECT_EQ(from_jtdd(direct.out), from_jtdd(cached.out));
        args = {"if=" + d / "in", "of=" + d / "out", "sync_mode=auto", "iflag=direct"};
        direct = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(direct.status, 0) << direct.err;
        EXPECT_EQ(run_cmd("cmp '" + d / "in" + "' '" + d / "out" + "'"), 0);
    }
}

// Synchronising an output opened for direct i/o leaves what the run without it leaves: the
// differing blocks arrive in packed requests whose slots lie off the sector grid in memory,
// the output's end may lie inside a sector, a shorter output gets the rest copied and a
// longer one is cut back. A diff afterwards finds nothing.
TEST(CliDiff, DirectOutputSyncsAsTheRunWithout) {
    const size_t sizes[] = {1, 511, 512, 513, 1 << 20, 1000001};
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir d(JT_BINARY_DIR);
    struct Case {
        const char *name;
        std::string (*out)(const std::string &in);
    };
    const Case cases[] = {
        {"three bytes changed",
         [](const std::string &in) {
             return changed(in, {0, in.size() / 2, in.size() - 1});
         }},
        {"a shorter output",
         [](const std::string &in) { return changed(in.substr(0, in.size() / 2 + 1), {0}); }},
        {"a longer output",
         [](const std::string &in) {
             return changed(in, {in.size() - 1}) + std::string(1000, 'x');
         }},
    };
    const std::vector<std::vector<std::string>> blocks = {{}, {"bs=64k", "mbs=4k"}};
    for (const size_t size : sizes) {
        const std::string in = jt_test::random_string(size, 61 + static_cast<uint32_t>(size));
        write_file(d / "in", in);
        // Every case syncs an output of its own cached and another direct, side by side; then
        // each direct output is checked against the input, side by side again.
        std::vector<std::string> traces;
        std::vector<std::vector<std::string>> syncs, diffs;
        for (const Case &c : cases) {
            for (const auto &bs : blocks) {
                traces.push_back(std::to_string(size) + " bytes, " + c.name +
                                 (bs.empty() ? "" : ", " + bs[1]));
                const std::string out = d / ("out" + std::to_string(traces.size()));
                for (const char *flag : {"", "oflag=direct"}) {
                    const std::string name = out + (*flag != '\0' ? "d" : "");
                    write_file(name, c.out(in));
                    syncs.push_back({"if=" + d / "in", "of=" + name, "sync_mode=auto"});
                    syncs.back().insert(syncs.back().end(), bs.begin(), bs.end());
                    if (*flag != '\0') syncs.back().push_back(flag);
                }
                diffs.push_back({"if=" + d / "in", "of=" + out + "d", "diff_mode=byte"});
            }
        }
        const std::vector<jt_test::CmdResult> synced = jt_test::run_cmds(JTDD_PATH, syncs);
        const std::vector<jt_test::CmdResult> checked = jt_test::run_cmds(JTDD_PATH, diffs);
        for (size_t k = 0; k < traces.size(); ++k) {
            SCOPED_TRACE(traces[k]);
            const auto &cached = synced[2 * k];
            const auto &direct = synced[2 * k + 1];
            const std::string out = d / ("out" + std::to_string(k + 1));
            EXPECT_EQ(direct.status, 0) << direct.err;
            EXPECT_EQ(cached.status, 0) << cached.err;
            EXPECT_TRUE(read_file(out + "d") == read_file(out));
            EXPECT_EQ(run_cmd("cmp '" + d / "in" + "' '" + out + "d'"), 0);
            EXPECT_EQ(checked[k].status, 0) << checked[k].err;
        }
    }
}

}  // namespace
