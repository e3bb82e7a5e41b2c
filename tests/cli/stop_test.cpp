// jtdd stopped by a signal while it waits for its input, in every mode: the run ends with 8 and
// says nothing of the read the stop cut off. Each stop lands at a known point: the input is a
// file whose read of a chosen byte waits (a FUSE file), a FIFO that sends nothing, or a slow
// server, and the signal goes once the run is seen waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/file_fixture.h"
#include "support/stall_disk.h"
#include "support/text_check.h"
#include "support/url_peers.h"

namespace {

using jt_test::BgRun;
using jt_test::contains;
using jt_test::plain;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::StallDisk;
using jt_test::write_file;

// What a stopped run must not print: a message of the read the stop cut off, a digest, a
// retry.
void expect_quiet_stop(BgRun &run, const std::string &out_file) {
    EXPECT_EQ(run.wait(), 8) << plain(run.err());
    const std::string err = plain(run.err());
    EXPECT_FALSE(contains(err, "error")) << err;
    EXPECT_FALSE(contains(err, "note:")) << err;
    EXPECT_FALSE(contains(err, "retry=")) << err;
    EXPECT_FALSE(contains(read_file(out_file), "MD5: "));
}

// The modes, each over an input whose read of a byte in its second MiB waits until the test lets
// it go: SIGTERM (or SIGINT) while it waits. A sync stopped there has not brought the output up
// to date.
TEST(Stops, WhileALocalInputWaits) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 61);
    write_file(d / "in", in);
    std::string old = in;
    old.back() ^= 1;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int signo;
    };
    const Case cases[] = {
        {"copy", {"of=" + d / "out"}, SIGTERM},
        {"hash", {"hash_mode=md5,sha1"}, SIGTERM},
        {"byte count", {"bcount_mode=u8"}, SIGINT},
        {"sync", {"of=" + d / "out", "sync_mode=auto"}, SIGTERM},
        {"diff", {"of=" + d / "out", "diff_mode=bin"}, SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "out", old);
        StallDisk disk(d, d / "in", d / "in", (1 << 20) + 5000);
        STALL_DISK_OR_SKIP(disk);
        std::vector<std::string> args = {"if=" + disk.disk(), "bs=64k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        BgRun run(JTDD_PATH, args, d / "stdout", d / "stderr");
        ASSERT_TRUE(disk.wait_stalled()) << plain(run.err());
        run.signal(c.signo);
        // The read goes on only once the run has its stop.
        ASSERT_TRUE(run.wait_signal_taken(c.signo));
        disk.release();
        expect_quiet_stop(run, d / "stdout");
        if (std::string(c.name) == "sync") {
            EXPECT_EQ(read_file(d / "out").back(), old.back()) << "synced after the stop";
        }
    }
}

// The same while a pipe sends nothing: standard input, or a FIFO named by if=; the other end
// stays open, so only the stop ends the wait.
TEST(Stops, WhileAPipeSendsNothing) {
    ScratchDir d;
    const std::string fifo = d / "fifo";
    write_file(d / "out", jt_test::random_string(100000, 62));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool from_stdin;
    };
    const Case cases[] = {
        {"copy from standard input", {"of=" + d / "copy"}, true},
        {"hash from standard input", {"hash_mode=md5"}, true},
        {"byte count of a FIFO", {"if=" + fifo, "bcount_mode=u8"}, false},
        {"hash of a FIFO", {"if=" + fifo, "hash_mode=sha256"}, false},
        {"sync from standard input", {"of=" + d / "out", "sync_mode=auto"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read and write: the FIFO has a writer that never writes, and this open does not wait.
        const int keep = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(keep, 0);
        std::vector<std::string> args = {"bs=64k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        BgRun run(JTDD_PATH, args, d / "stdout", d / "stderr", {},
                  c.from_stdin ? fifo : "/dev/null");
        ASSERT_TRUE(run.wait_err("in type=")) << plain(run.err());
        run.signal(SIGTERM);
        expect_quiet_stop(run, d / "stdout");
        close(keep);
    }
}

// The same while a server sends slowly (100,000 bytes a second): the stop aborts the transfer.
TEST(Stops, WhileAServerSendsSlowly) {
    ScratchDir d;
    std::filesystem::create_directories(d / "www");
    write_file(d / "www/data.bin", jt_test::random_string(3 << 20, 63));
    jt_test::PyHttpPeer py(d, "py_http", d / "www");
    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "");
    const std::string url = "if=http://127.0.0.1:" + std::to_string(py.port) + "/slow/data.bin";
    const std::vector<std::vector<std::string>> cases = {
        {"hash_mode=md5"},
        {"bcount_mode=u8"},
        {"of=" + d / "out"},
    };
    for (const auto &more : cases) {
        SCOPED_TRACE(more.front());
        std::vector<std::string> args = {url, "bs=64k"};
        args.insert(args.end(), more.begin(), more.end());
        BgRun run(JTDD_PATH, args, d / "stdout", d / "stderr", {"JT_ENV_CONF_DIR=" + d / "conf"});
        ASSERT_TRUE(run.wait_err("in type=")) << plain(run.err());
        run.signal(SIGTERM);
        expect_quiet_stop(run, d / "stdout");
    }
}

// A reader of the standard output that goes away (head) ends the run at once with status 1 and
// "Broken pipe", with the report of what went out; dd, whose SIGPIPE is not ignored, is killed by
// the signal instead (141 in the shell). jtdd keeps SIGPIPE ignored for its network
// connections, so it reports the closed pipe as a failed write: the README says so.
TEST(Stops, AReaderThatGoesAwayEndsTheRunWithOne) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(16 << 20, 64));
    // The children get the signal's default action, as from a shell that leaves it alone.
    const auto old_pipe = signal(SIGPIPE, SIG_DFL);
    std::string out;
    const int status = jt_test::run_cmd(
        "bash -c \"'" + std::string(JTDD_PATH) + "' if='" + d / "in" + "' bs=1M 2>'" + d / "err" +
            "' | head -c 1500000 >/dev/null; s1=\\${PIPESTATUS[0]}; dd if='" + d / "in" +
            "' bs=1M 2>/dev/null | head -c 1500000 >/dev/null; echo \\$s1 \\${PIPESTATUS[0]}\"",
        &out);
    signal(SIGPIPE, old_pipe);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, "1 141\n");
    const std::string err = plain(read_file(d / "err"));
    EXPECT_TRUE(contains(err, "' offset=")) << err;
    EXPECT_TRUE(contains(err, " error: Broken pipe\n")) << err;
    EXPECT_TRUE(contains(err, " copied, [")) << err;
}

}  // namespace
