// The frame of a run in the process: which failed attempts are tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd_run.h"
#include "support/file_fixture.h"

namespace {

using jt_test::contains;
using jt_test::count_of;
using jt_test::dd_run_args;
using jt_test::fault;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

// A failure after the first blocks reopens both devices and tries again as the operands allow
// (retry=NUM is retry_open=NUM: NUM attempts after the one that failed, none for 0), saying so
// each time; a failure that a reopen cannot mend is not tried again: a damaged image (its header
// or its body), a device that is gone (it ends as the usage says, status 1), or any failure once
// retry_timeout_minutes=0 has turned the retries by time off. (The pauses are 10 ms a second
// in this program.)
TEST(RunRetries, OnlyWhatAReopenMayMendIsTriedAgain) {
    ScratchDir d;
    const std::string in = jt_test::random_string(5 * 4096, 6);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        int32_t code;
        std::vector<std::string> more;
        int64_t attempts;
        const char *says;
        int status = 3;
    };
    const Case cases[] = {
        {"a failure that stays, retry=1",
         VERR_ACCESS_DENIED,
         {"retry=1"},
         2,
         "retry=1: reading [fault://"},
        {"a failure that stays, retry=3",
         VERR_ACCESS_DENIED,
         {"retry_open=3"},
         4,
         "retry=3: reading [fault://"},
        {"a failure that stays, retry=0",
         VERR_ACCESS_DENIED,
         {"retry=0"},
         1,
         "offset=8192 bs=4096 error: "},
        {"a damaged image's body",
         VERR_INVALID_FILE_BODY,
         {"retry=1"},
         1,
         "] is a damaged image: no retry\n"},
        {"a damaged image's header",
         VERR_INVALID_FILE_HEAD,
         {"retry_open=3"},
         1,
         "] is a damaged image: no retry\n"},
        {"a damaged image, by time",
         VERR_INVALID_FILE_BODY,
         {},
         1,
         "] is a damaged image: no retry\n"},
        {"a device that is gone, by time",
         VERR_DEV_NO_SUCH_DEVICE,
         {},
         1,
         "offset=8192 bs=4096 error: ",
         1},
        {"a device that is gone, retry=2",
         VERR_DEV_NO_SUCH_DEVICE,
         {"retry=2"},
         1,
         "offset=8192 bs=4096 error: ",
         1},
        {"no retry by time",
         VERR_ACCESS_DENIED,
         {"retry_timeout_minutes=0"},
         1,
         "offset=8192 bs=4096 error: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {
            "if=" + fault(d / "in", "fail_read=9000:" + std::to_string(c.code)), "of=" + d / "out",
            "bs=4096", "retry_delay_seconds=1"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(jt_test::fault_bd_hits(), c.attempts);
        EXPECT_EQ(count_of(r.err, "next attempt in 1s\n"), c.attempts - 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), in.substr(0, 8192)));
    }
}

// A stop that comes before the run begins (a signal right after the start, before the worker
// runs) is not lost: the run ends 8 at once, having opened nothing, so an output stays as it
// was and a new one is not made; nothing is printed but the run's first lines.
TEST(RunStops, AStopBeforeTheRunOpensNothing) {
    ScratchDir d;
    const std::string in = jt_test::random_string(256 * 1024, 7);
    const std::string old = jt_test::random_string(64 * 1024, 8);
    write_file(d / "in", in);
    const std::vector<std::vector<std::string>> cases = {
        {"of=" + d / "new"},
        {"of=" + d / "old", "sync_mode=auto"},
        {"of=" + d / "old"},
        {"hash_mode=md5"},
        {"bcount_mode=u8"},
    };
    for (const auto &more : cases) {
        SCOPED_TRACE(more.back());
        write_file(d / "old", old);
        std::filesystem::remove(d / "new");
        std::vector<std::string> words = {"if=" + d / "in", "bs=64k"};
        words.insert(words.end(), more.begin(), more.end());
        std::vector<char *> argv{const_cast<char *>("jtdd")};
        for (auto &w : words) argv.push_back(w.data());
        dd_global_init();
        dd_options opt;
        dd_options_init(&opt);
        ASSERT_EQ(dd_parse_operands(static_cast<int>(argv.size()), argv.data(), &opt), 0);
        int status = -1;
        std::string out, err;
        {
            jt_test::StdCapture o(1);
            jt_test::StdCapture e(2);
            dd_ctx *ctx = dd_open();
            dd_stop(ctx);
            ASSERT_EQ(dd_work(ctx, &opt), 0);
            status = dd_wait_stop(ctx);
            dd_close(ctx);
            out = o.finish();
            err = jt_test::plain(e.finish());
        }
        dd_options_free(&opt);
        EXPECT_EQ(status, 8) << err;
        EXPECT_FALSE(contains(err, "error")) << err;
        EXPECT_FALSE(contains(err, " type=[")) << "a side was opened: " << err;
        EXPECT_EQ(out, "");
        EXPECT_FALSE(std::filesystem::exists(d / "new"));
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "old"), old));
    }
}

// A stop that aborts a read in progress (a transfer a stop cuts off, as the URL driver's is)
// ends the run with 8 in every mode, with no message for the aborted read: the input stalls at a
// known byte until the stop comes, on either side of a two-sided mode. No digest is printed.
TEST(RunStops, AStopThatAbortsAReadEndsEightWithoutAnError) {
    ScratchDir d;
    const std::string in = jt_test::random_string(1 << 20, 9);
    write_file(d / "in", in);
    const std::string at = std::to_string((1 << 19) + 4096);
    const std::string stall_in = "if=" + fault(d / "in", "stall_read=" + at);
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"copy", {stall_in, "of=" + d / "out"}},
        {"hash", {stall_in, "hash_mode=md5,sha256"}},
        {"byte count", {stall_in, "bcount_mode=u8"}},
        {"sync", {stall_in, "of=" + d / "out", "sync_mode=auto"}},
        {"sync, the output stalls",
         {"if=" + d / "in", "of=" + fault(d / "out", "stall_read=" + at), "sync_mode=auto"}},
        {"diff by digests", {stall_in, "of=" + d / "out", "diff_mode=bs"}},
        {"diff by bytes", {stall_in, "of=" + d / "out", "diff_mode=bin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An output that differs from the input after the stall: a sync would rewrite it.
        std::string out = in;
        out[out.size() - 1] ^= 1;
        write_file(d / "out", out);
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = c.args;
        args.push_back("bs=64k");
        const auto r = dd_run_args(args, nullptr, [](dd_ctx *ctx) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (jt_test::fault_bd_stalls() == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            dd_stop(ctx);
        });
        EXPECT_GT(jt_test::fault_bd_stalls(), 0);
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_FALSE(contains(r.err, "error")) << r.err;
        EXPECT_FALSE(contains(r.err, "note:")) << r.err;
        EXPECT_FALSE(contains(r.err, "retry=")) << r.err;
        EXPECT_FALSE(contains(r.out, "MD5: ")) << r.out;
        if (std::string(c.name).starts_with("sync")) {
            EXPECT_EQ(read_file(d / "out").back(), out.back()) << "the sync went on after the stop";
        }
    }
}

// A write that fails because the output is full (no space left, the file size limit) ends the
// run at once with status 4, whatever the retry operands: a reopen finds the output as full.
// Another write failure is tried again.
TEST(RunRetries, AFullOutputEndsTheRunAtOnce) {
    ScratchDir d;
    const std::string in = jt_test::random_string(5 * 4096, 7);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        int32_t code;
        std::vector<std::string> more;
        int64_t attempts;
    };
    const Case cases[] = {
        {"no space left, by count", VERR_DISK_FULL, {"retry=2"}, 1},
        {"no space left, by time", VERR_DISK_FULL, {}, 1},
        {"the file size limit", VERR_FILE_TOO_BIG, {"retry_open=3"}, 1},
        {"another failure", VERR_ACCESS_DENIED, {"retry=2"}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {
            "if=" + d / "in", "of=" + fault(d / "out", "fail_write=9000:" + std::to_string(c.code)),
            "bs=4096", "retry_delay_seconds=1"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(jt_test::fault_bd_hits(), c.attempts);
        EXPECT_EQ(count_of(r.err, "next attempt in 1s\n"), c.attempts - 1) << r.err;
        EXPECT_TRUE(contains(r.err, "3+0 records in\n2+0 records out\n")) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), in.substr(0, 8192)));
    }
}

}  // namespace
