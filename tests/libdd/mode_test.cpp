// The one-sided modes in the process: how a failing hash or count step ends a run, a retry
// that resumes the digests and counters from the last good step, a digest that cannot be
// had, fills that the output takes only in part, and an SCP source cut short while it is sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd_run.h"
#include "libdd/mode.h"
#include "libpal/tframe/file_hash.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/url_peers.h"

namespace {

using jt_test::contains;
using jt_test::count_of;
using jt_test::dd_run_args;
using jt_test::fault;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

// A step whose read fails with a media error (a device i/o or CRC error) is read again as a copy
// reads it: the sector that fails by itself is filled, named and counted, and the digest or
// the count is that of the filled data (status 0), as dc3dd gives it. Under conv=noerror the
// first error ends the run with 1, and any other failure with 3, at once (no retry, no report,
// no digest).
TEST(OneSidedModes, StepFailuresEndWithTheStatusOfTheirKind) {
    ScratchDir d;
    const std::string in = jt_test::random_string(20000, 61);
    write_file(d / "in", in);
    write_file(d / "filled", std::string(512, '\0') + in.substr(512));
    struct Case {
        const char *mode;
        int32_t code;
        int status;
        const char *message;
        std::vector<std::string> more;
    };
    const Case cases[] = {
        {"hash_mode=md5,psha1", VERR_DEV_IO_ERROR, 0, "read [", {}},
        {"hash_mode=md5,psha1", VERR_IO_CRC, 0, "read [", {}},
        {"hash_mode=md5,psha1", VERR_DEV_IO_ERROR, 1, "bd_hash_cal [", {"conv=noerror"}},
        {"hash_mode=sha256", VERR_ACCESS_DENIED, 3, "bd_hash_cal [", {}},
        {"bcount_mode=1", VERR_DEV_IO_ERROR, 0, "read [", {}},
        {"bcount_mode=1", VERR_DEV_IO_ERROR, 1, "bd_count_cal [", {"conv=noerror"}},
        {"bcount_mode=1", VERR_ACCESS_DENIED, 3, "bd_count_cal [", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.code) +
                     (c.more.empty() ? "" : " " + c.more[0]));
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {
            "if=" + fault(d / "in", "fail_read=100:" + std::to_string(c.code)), c.mode, "bs=4096",
            "bs_count=2"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, std::string(c.message) + "fault://" + d / "in")) << r.err;
        EXPECT_TRUE(contains(r.err, "] offset=0 ")) << r.err;
        EXPECT_TRUE(contains(r.err, "injected fault")) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << "no digest of a failed run";
            EXPECT_FALSE(contains(r.err, " bytes (")) << "no report before the first byte";
            continue;
        }
        EXPECT_TRUE(contains(r.err, "filled 1 range at output offset+length: 0+512\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "20000 bytes (19.5K) ")) << r.err;
        EXPECT_TRUE(contains(r.err, ", bad_bytes: 512 (512), ")) << r.err;
        // The same mode over the filled bytes gives the same result lines.
        args[0] = "if=" + d / "filled";
        args.resize(4);
        const auto want = dd_run_args(args);
        ASSERT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(r.out, want.out);
        const size_t table = want.err.find("Hex\tDec");
        if (table != std::string::npos) {
            EXPECT_TRUE(
                contains(r.err, want.err.substr(table, want.err.find("\n\n", table) - table)))
                << r.err;
        }
    }
}

// A step covers many reads: its failure names the read that failed, here one that starts at a
// spot where the read before it stopped short, in the middle of the step; a failure that is no
// media error ends the run there.
TEST(OneSidedModes, AFailedStepNamesTheReadThatFailed) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(100000, 62));
    const std::string in = fault(d / "in", "short_read=50000&fail_read=50000:-38");
    for (const char *mode : {"hash_mode=md5", "hash_mode=pmd5,sha1", "hash_mode=psha256"}) {
        SCOPED_TRACE(mode);
        auto r = dd_run_args({"if=" + in, mode, "bs=4096", "bs_count=32"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, "bd_hash_cal [" + in + "] offset=50000 error: injected fault"))
            << r.err;
    }
}

// A step that fails after earlier steps succeeded is retried: the new job starts from the
// state of the last good step, so the digests and counters are those of a run without the
// fault, and the bytes are counted once.
TEST(OneSidedModes, ARetryResumesFromTheLastGoodStep) {
    ScratchDir d;
    // Steps of 2 MiB: the jobs read them straight from the device, one read per step.
    const size_t size = (3 << 20) * 2 + 123;
    write_file(d / "in", jt_test::random_string(size, 62));
    for (const char *mode : {"hash_mode=md5,sha256,pmd5,pxxh3", "bcount_mode=1"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> ops = {mode, "bs=1M", "bs_count=2", "retry_open=1",
                                              "retry_delay_seconds=1"};
        std::vector<std::string> clean = ops;
        clean.push_back("if=" + d / "in");
        auto want = dd_run_args(clean);
        ASSERT_EQ(want.status, 0) << want.err;
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> faulty = ops;
        // The third step fails once.
        faulty.push_back("if=" + fault(d / "in", "fail_read=5000000:-38&max_hits=1"));
        auto r = dd_run_args(faulty);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "offset=4194304 error: injected fault"), 1) << r.err;
        EXPECT_EQ(jt_test::fault_bd_opens(), 2);
        // The digests, or the byte-value table.
        EXPECT_EQ(r.out, want.out);
        EXPECT_TRUE(contains(r.err, std::to_string(size) + " bytes (")) << r.err;
    }
    // The digests of the clean run are the peer's.
    auto r = dd_run_args({"if=" + d / "in", "hash_mode=md5", "bs=1M", "bs_count=2"});
    EXPECT_EQ(
        jt_test::plain(r.out),
        "MD5: " + jt_test::first_word(jt_test::peer_output("md5sum '" + d / "in" + "'")) + "\n");
}

// Over a link that drops every answer after 20 MB (the suite's HTTP peer), a hash goes on
// from where each attempt got to, as a copy does, and ends with the exact digest: the URL
// driver asks again from the first byte it has not received, and a failure that still reaches
// the engine is retried with single blocks, so a batch larger than what one answer carries is
// never read again and again from its start.
TEST(OneSidedModes, AFlakyLinkIsHashedAsFarAsEachAttemptGot) {
    ScratchDir d;
    std::filesystem::create_directories(d / "www");
    write_file(d / "www/data.bin", jt_test::random_string(30000000, 67));
    jt_test::PyHttpPeer peer(d, "py_http", d / "www");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(peer.port) + "/drops/20000000/data.bin";
    auto r = dd_run_args(
        {"if=" + url, "hash_mode=md5", "bs=1M", "retry_open=6", "retry_delay_seconds=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        jt_test::plain(r.out),
        "MD5: " + jt_test::first_word(jt_test::peer_output("md5sum '" + d / "www/data.bin" + "'")) +
            "\n");
    // Only a first attempt's batch may fail from its start; no later one goes back there.
    const std::regex failed("failed at offset=([0-9]+)");
    std::vector<long long> at;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), failed), end; it != end; ++it)
        at.push_back(std::stoll((*it)[1].str()));
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GT(at[i], 0) << r.err;
    }
}

// An SCP server (sshd) whose file is cut short while it sends it sends zeros in place of the
// missing bytes, up to the size it announced, and says so only after them. The run ends 3 and
// counts, in its closing line and records, only the bytes the file has now: a hash prints no
// digest, a byte count no table that holds the zeros, and a copy's output is cut back to the
// file as it is now, also where count= ends the copy among the zeros. The server's first session
// holds its output after 1 MiB (a command that the login key runs on the server; dd passes on each
// piece as it comes, where a buffered writer would hold back the protocol's short lines) until the
// test has cut the file to 3 MiB: the server has read no further than its pipe and buffers then, so
// the zeros start at 3 MiB.
TEST(ScpSourceCutShort, EachModeCountsOnlyTheBytesTheFileHasNow) {
    ScratchDir d;
    jt_test::SshdPeer sshd(d);
    jt_test::EnvVar home("HOME", sshd.home.c_str());
    d.put("hold.sh",
          "cd '" + d.path() +
              "' || exit 1\n"
              "if mv armed taken 2>/dev/null; then\n"
              "  sh -c \"$SSH_ORIGINAL_COMMAND\" | {\n"
              "    dd bs=64k count=1048576 iflag=count_bytes status=none; : > held; i=0\n"
              "    while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
              "    exec cat\n"
              "  }\n"
              "else\n"
              "  exec sh -c \"$SSH_ORIGINAL_COMMAND\"\n"
              "fi\n");
    write_file(d / "authorized_keys",
               "command=\"sh " + d / "hold.sh" + "\" " + read_file(sshd.home + "/.ssh/id_rsa.pub"));
    constexpr size_t kSize = 8u << 20;
    constexpr off_t kNow = 3 << 20;
    const std::string src = d / "src.bin";
    const std::string name = "scp://" + sshd.user + "@127.0.0.1:" + std::to_string(sshd.port) + src;
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string closing;
    };
    const Case cases[] = {
        {"hash", {"hash_mode=md5,sha256"}, "\n3145728 bytes (3.0M) hash, "},
        {"byte count", {"bcount_mode=1"}, "\n3145728 bytes (3.0M) bcount, "},
        {"copy",
         {"of=" + d / "out.bin"},
         "48+0 records in\n48+0 records out\n3145728 bytes (3.0M) copied, "},
        // The reads end before the server's zeros do: the last one the copy takes is checked.
        {"copy with count=",
         {"of=" + d / "out.bin", "count=100"},
         "48+0 records in\n48+0 records out\n3145728 bytes (3.0M) copied, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(src, jt_test::random_string(kSize, 73));
        for (const char *f : {"taken", "held", "go", "out.bin"}) unlink((d / f).c_str());
        write_file(d / "armed", "");
        std::vector<std::string> args = {"if=" + name, "bs=64k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        bool cut = false;
        const auto r = dd_run_args(args, nullptr, [&](dd_ctx *) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::filesystem::exists(d / "held") &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cut = std::filesystem::exists(d / "held") && truncate(src.c_str(), kNow) == 0;
            write_file(d / "go", "");
        });
        ASSERT_TRUE(cut) << r.err;
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, "remote file changed: size 3145728, was 8388608 at open"))
            << r.err;
        EXPECT_TRUE(contains(r.err, c.closing)) << r.err;
        EXPECT_EQ(r.out, "") << "no digest";
        EXPECT_FALSE(contains(r.out + r.err, "Hex\t")) << "no byte-value table";
        if (c.args[0].starts_with("of=")) {
            // The copy's output is the file as it is now.
            EXPECT_EQ(jt_test::first_word(jt_test::peer_output("md5sum < '" + d / "out.bin" + "'")),
                      jt_test::first_word(jt_test::peer_output("md5sum < '" + src + "'")));
            EXPECT_EQ(std::filesystem::file_size(d / "out.bin"), static_cast<uintmax_t>(kNow));
        }
    }
}

// A digest the job cannot give fails the run with 3 and leaves its slot zero: a row of zeros
// would pass for a real digest.
TEST(OneSidedModes, ADigestThatCannotBeHadFailsTheRun) {
    ScratchDir d;
    write_file(d / "in", "data");
    dd_global_init();
    jt_test::ScopedLogLevel level(LOG2_WARN);
    dd_options opt;
    dd_options_init(&opt);
    opt.mode = DD_MODE_HASH;
    opt.hash_mode = HASH_MODE_MD5 | HASH_MODE_SHA1;
    opt.bs_count = 1;
    dd_ctx *ctx = dd_open();
    ASSERT_NE(ctx, nullptr);
    ctx->ops = dd_mode_find(DD_MODE_HASH);
    ctx->ibs = ctx->ibs_opt = 4096;
    ASSERT_EQ(dd_mode_setup(ctx, &opt), 0);
    pl_error err{};
    // Opened without its hashing job: the device has no digest to give.
    ctx->in = bd_open2s((d / "in").c_str(), OS_FILE_O_RDONLY, nullptr, &err);
    ASSERT_NE(ctx->in, nullptr) << errp_get_str(&err);
    snprintf(ctx->in_show, sizeof(ctx->in_show), "%s", (d / "in").c_str());
    uint8_t *md5 = dd_mode_state<dd_hash_ctx>(ctx)->digest[dd_digest_row(HASH_MODE_MD5)];
    memset(md5, 0xaa, 16);
    int ret = 0;
    std::string text;
    {
        jt_test::StdCapture cap(2);
        ret = dd_mode_after_loop(ctx, DD_RES_OK);
        text = jt_test::plain(cap.finish());
    }
    EXPECT_EQ(ret, -3);
    EXPECT_TRUE(contains(text, "bd_hash_get [" + d / "in" + "] md5 error: ")) << text;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(md5), 16), std::string(16, '\0'));
    // A failed step before it keeps its own result: nothing is fetched.
    EXPECT_EQ(dd_mode_after_loop(ctx, DD_RES_UNREADABLE), DD_RES_UNREADABLE);
    dd_close(ctx);
    dd_options_free(&opt);
}

// status=md5 and status=sha1 digest the data a copy writes, conv=swab and conv=sync swap and pad
// them: the other modes do none of it and say so for each (a digest of nothing, or of the
// differing blocks alone, would pass for one of the input), and a hash mode's own digests stay
// those of the input's bytes as they are.
TEST(OneSidedModes, CopyOnlyOperandsAreDroppedAndSaid) {
    ScratchDir d;
    const std::string data = jt_test::random_string(10000, 64);
    write_file(d / "f", data);
    std::string other = data;
    other[5000] ^= 1;
    write_file(d / "g", other);
    const std::string sha1 = jt_test::first_word(jt_test::peer_output("sha1sum '" + d / "f" + "'"));
    struct Case {
        std::vector<std::string> args;
        const char *operand;
        int status;
        const char *status_words;  // the status= operand: the line for them is due
        bool swab, sync;           // the lines for conv=swab and conv=sync are due
    };
    const Case cases[] = {
        {{"if=" + d / "f", "hash_mode=sha1", "status=md5", "conv=swab,sync", "bs=4k"},
         "hash_mode",
         0,
         "md5",
         true,
         true},
        {{"if=" + d / "f", "bcount_mode=1", "status=sha1"}, "bcount_mode", 0, "sha1", false, false},
        {{"if=" + d / "f", "hash_mode=sha1", "conv=sync"}, "hash_mode", 0, nullptr, false, true},
        {{"of=" + d / "f", "clear_mode=0", "status=md5", "status=sha1"},
         "clear_mode",
         0,
         "md5",
         false,
         false},
        {{"if=" + d / "f", "of=" + d / "g", "diff_mode=bin", "status=md5", "bs=4k", "conv=swab"},
         "diff_mode",
         5,
         "md5",
         true,
         false},
        {{"if=" + d / "f", "of=" + d / "g", "diff_mode=bs", "status=md5", "bs=4k", "mbs=1k"},
         "diff_mode",
         5,
         "md5",
         false,
         false},
        {{"if=" + d / "f", "of=" + d / "g", "sync_mode=auto", "status=md5,sha1", "bs=4k", "mbs=1k",
          "conv=sync,swab"},
         "sync_mode",
         0,
         "md5,sha1",
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operand);
        auto r = dd_run_args(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string out = jt_test::plain(r.out);
        EXPECT_FALSE(contains(out + r.err, "MD5: ")) << out << r.err;
        EXPECT_EQ(count_of(out + r.err, "SHA1: "), c.args[1] == "hash_mode=sha1" ? 1 : 0)
            << out << r.err;
        const std::string op = c.operand;
        const std::pair<bool, std::string> lines[] = {
            {c.status_words != nullptr, "digest the data a copy writes: " + op + " prints none\n"},
            {c.swab, "conv=swab swaps the bytes a copy writes: " + op + " takes them as they are\n"},
            {c.sync, "conv=sync pads the blocks a copy writes: " + op + " pads none\n"},
        };
        for (const auto &[due, line] : lines) EXPECT_EQ(count_of(r.err, line), due ? 1 : 0) << line;
        if (c.args[1] == "hash_mode=sha1") {
            EXPECT_TRUE(contains(out, "SHA1: " + sha1 + "\n")) << out;
        }
    }
    EXPECT_TRUE(jt_test::same_bytes(read_file(d / "g"), std::string(10000, '\0')))
        << "synchronised with the cleared input";
}

// The words of an operand list.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// skip=, seek= and count= are in the user's blocks (ibs, obs) whatever batch a mode's job
// takes at once (bs x bs_count), and a count that ends inside a batch cuts it there: the
// digests are those of GNU dd's bytes, a count counts as many bytes as dd copies, and a clear
// fills what dd writes from /dev/zero (one table, one input, several operand shapes).
TEST(OneSidedModes, SkipSeekAndCountKeepTheUsersBlocks) {
    ScratchDir d;
    const size_t size = (3 << 20) + 1234;
    write_file(d / "in", jt_test::random_string(size, 65));
    struct Case {
        const char *ops;    // the same for jtdd and dd
        const char *extra;  // jtdd's alone
        const char *peer;   // dd's alone
    };
    const Case hashes[] = {
        {"bs=1M count=1", "", ""},                      // one block of a 32-block batch
        {"bs=512 skip=3", "", ""},                      // skips 1536 bytes, not 3 batches
        {"bs=1M skip=1 count=2", "", ""},               // inside a file shorter than a batch
        {"bs=1000 skip=3 count=20", "bs_count=7", ""},  // the count ends inside a batch
        {"bs=64k skip=1000 count=9 iflag=skip_bytes", "bs_count=4", ""},
        {"bs=1M skip=3", "", ""},  // the short last block alone
    };
    for (const Case &c : hashes) {
        SCOPED_TRACE(c.ops);
        const std::string dd = "dd if='" + d / "in" + "' " + c.ops + " status=none";
        std::vector<std::string> args = {"if=" + d / "in", "hash_mode=md5,sha256"};
        for (const std::string &w : words(std::string(c.ops) + " " + c.extra)) args.push_back(w);
        auto r = dd_run_args(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = jt_test::peer_output(dd + " | wc -c");
        EXPECT_TRUE(contains(
            jt_test::plain(r.out),
            "MD5: " + jt_test::first_word(jt_test::peer_output(dd + " | md5sum")) +
                "\nSHA256: " + jt_test::first_word(jt_test::peer_output(dd + " | sha256sum"))))
            << r.out;
        EXPECT_TRUE(contains(r.err, "\n" + jt_test::first_word(bytes) + " bytes (")) << r.err;
        args[1] = "bcount_mode=u8";
        auto b = dd_run_args(args);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_TRUE(contains(b.err, "\n" + jt_test::first_word(bytes) + " bytes (")) << b.err;
    }

    const Case clears[] = {
        {"bs=512 count=1", "bs_count=4", ""},
        {"bs=512 seek=3 count=5", "bs_count=4", ""},
        {"ibs=1000 obs=700 seek=2 count=3", "bs_count=3", ""},
        {"bs=64k seek=40", "bs_count=8", "count=9"},  // from the seek to the output's end
    };
    const std::string old = jt_test::random_string(size, 66);
    for (const Case &c : clears) {
        SCOPED_TRACE(c.ops);
        write_file(d / "out", old);
        write_file(d / "want", old);
        jt_test::peer_output("dd if=/dev/zero of='" + d / "want" + "' " + c.ops + " " + c.peer +
                             " conv=notrunc status=none; truncate -s " + std::to_string(size) +
                             " '" + d / "want" + "'");
        std::vector<std::string> args = {"of=" + d / "out", "clear_mode=00"};
        for (const std::string &w : words(std::string(c.ops) + " " + c.extra)) args.push_back(w);
        auto r = dd_run_args(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), read_file(d / "want")));
    }
}

// Clear mode writes every byte of its range: the output opens without sparse mode (a hole
// would let the old bytes stay on the medium), a fill the output takes only in part is a
// write error, and a failed fill ends the run.
TEST(OneSidedModes, ClearWritesEveryByteOrFails) {
    const std::string no_sparse = std::to_string(BD_OPEN_NO_SPARSE);
    struct Case {
        const char *name;
        std::string query;
        int status;
        const char *message;
        size_t filled;  // bytes of 0xee from the start
    };
    const Case cases[] = {
        {"opened without sparse mode", "open_needs=" + no_sparse, 0, "20000 bytes (19.5K) clear",
         20000},
        {"a short fill", "short_write=9000", 4, "len=8192 rlen=808 len!=rlen error", 9000},
        {"a failed fill", "fail_write=9000:-38", 4, "pwritex [", 8192},
        {"a disk", "dev_type=5", 0, "20000 bytes (19.5K) clear", 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        const std::string old = jt_test::random_string(20000, 63);
        write_file(d / "out", old);
        // One attempt: a retry would meet the same fault again.
        auto r = dd_run_args({"of=" + fault(d / "out", c.query), "clear_mode=ee", "bs=4096",
                              "bs_count=2", "conv=noerror"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        std::string want = old;
        want.replace(0, c.filled, std::string(c.filled, '\xee'));
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), want));
    }
}

}  // namespace

// Every mode the options can name has a record the shared frame can run: the loop calls either
// the mode's own step or the one-sided step over its read and write (never neither, which would
// call nothing, nor both), an entry that works on a side belongs to a mode that opens it, and a
// mode the options cannot name is refused by dd_work before anything opens.
TEST(ModeRecords, EachModeCanRunTheSharedFrame) {
    struct Case {
        int32_t asked;
        const char *word;
        bool way_auto;  // the command chose how to compare
    };
    const Case cases[] = {
        {DD_MODE_COPY, "copied", false},         {DD_MODE_CLEAR, "clear", false},
        {DD_MODE_HASH, "hash", false},           {DD_MODE_DIFF, "diff_hash", true},
        {DD_MODE_DIFF_HASH, "diff_hash", false}, {DD_MODE_DIFF_BIN, "diff_bin", false},
        {DD_MODE_SYNC, "copied", false},         {DD_MODE_BCOUNT, "bcount", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        const dd_mode_ops *m = dd_mode_find(c.asked);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->word, c.word);
        EXPECT_EQ(m->way_auto != 0, c.way_auto);
        EXPECT_NE(m->read == nullptr, m->step == nullptr) << "read and write, or one step";
        EXPECT_EQ(m->step == nullptr, m->loop_end == nullptr);
        if (m->step != nullptr) {
            // The copy and the two-sided modes: both sides, the output written or compared.
            EXPECT_TRUE(m->reads_in && m->out != DD_OUT_NONE && m->out != DD_OUT_FILL);
        }
        if (m->write != nullptr) {
            EXPECT_TRUE(m->out == DD_OUT_MAKE || m->out == DD_OUT_FILL || m->out == DD_OUT_UPDATE);
        }
        if (m->open_in != nullptr) {
            EXPECT_TRUE(m->reads_in);
        }
        if (m->open_out != nullptr) {
            EXPECT_NE(m->out, DD_OUT_NONE);
        }
        EXPECT_TRUE(m->reads_in || m->out != DD_OUT_NONE) << "a mode opens a side";
        // Messages name the operand of every mode but the copy, which has none.
        EXPECT_EQ(m->operand == nullptr, c.asked == DD_MODE_COPY);
    }

    for (const int32_t bad : {-1, 8, 99}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dd_mode_find(bad), nullptr);
        dd_options opt;
        dd_options_init(&opt);
        opt.mode = bad;
        dd_ctx *ctx = dd_open();
        ASSERT_NE(ctx, nullptr);
        int ret = 0;
        std::string text;
        {
            jt_test::StdCapture cap(2);
            ret = dd_work(ctx, &opt);
            text = jt_test::plain(cap.finish());
        }
        EXPECT_EQ(ret, 1);
        EXPECT_TRUE(contains(text, "mode=" + std::to_string(bad) + " error: unknown mode")) << text;
        EXPECT_EQ(ctx->ops, dd_mode_find(DD_MODE_COPY)) << "the context keeps the copy's record";
        dd_close(ctx);
        dd_options_free(&opt);
    }
}
