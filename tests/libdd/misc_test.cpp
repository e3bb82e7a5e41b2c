// The progress line and the report: their forms, what status=none and status=noxfer keep,
// the running digests against md5sum and sha1sum, and when no report is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd_run.h"
#include "libdd/libdd_int.h"
#include "libpal/env/clock.h"
#include "support/fault_bd.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/std_capture.h"
#include "support/tty_capture.h"

namespace {

using jt_test::contains;
using jt_test::dd_run_args;
using jt_test::ScratchDir;
using jt_test::write_file;

// A context as the worker has it mid-run, for the progress line alone.
struct ProgressCtx {
    dd_ctx *ctx = dd_open();
    ProgressCtx() {
        ctx->ibs = 1 << 20;
        ctx->count = 100;
    }
    ~ProgressCtx() { dd_close(ctx); }
    // The line written when the last one is ms ago, to a terminal or else to a file; "" when
    // none is written.
    std::string line(int64_t ms_ago, int64_t total, int64_t bad, int32_t sleep, bool tty = true) {
        ctx->last_progress_ms = os_get_mono_ms() - static_cast<uint64_t>(ms_ago);
        if (tty) {
            jt_test::TtyCapture err(2);
            dd_print_progress(ctx, total, bad, sleep);
            return err.finish();
        }
        jt_test::StdCapture err(2);
        dd_print_progress(ctx, total, bad, sleep);
        return err.finish();
    }
};

TEST(Progress, FormsOfTheLine) {
    ProgressCtx p;
    p.ctx->bytes_done = 30 << 20;
    p.ctx->prev_bytes = 20 << 20;
    p.ctx->rin_whole = 30;
    const std::string full = p.line(2000, 100, -1, -1);
    // 70 blocks of 1 MiB left at 5 MiB/s, said to be the time left (not the time taken); the
    // clock runs on between setting the last line's time and printing, so a slow machine sees
    // a slightly lower rate and a later end.
    EXPECT_TRUE(std::regex_match(
        full, std::regex("\r31457280 bytes \\(30\\.0M\\), (5\\.00|4\\.9\\d)MB/S, 14\\.\\d{3} "
                         "seconds left, 30% *")))
        << full;
    EXPECT_EQ(p.ctx->progress_shown, 1);
    p.ctx->prev_bytes = p.ctx->bytes_done;
    // Each later line is padded with blanks to the length of the one before it.
    size_t prev = full.find_last_not_of(' ') + 1;
    const auto expect_line = [&](const std::string &got, const std::string &text) {
        EXPECT_EQ(got.substr(0, text.size()), text);
        EXPECT_EQ(got.find_first_not_of(' ', text.size()), std::string::npos) << got;
        EXPECT_EQ(got.size(), std::max(prev, text.size())) << got;
        prev = text.size();
    };
    expect_line(p.line(1000, -1, -1, -1), "\r31457280 bytes (30.0M), 0B/S");
    expect_line(p.line(1500, 100, 4096, -1), "\r31457280 bytes (30.0M), bad_sector_offset=4096");
    expect_line(p.line(1500, 100, -1, 42), "\r31457280 bytes (30.0M), SLEEP 42S");
}

// A file or a pipe gets plain text: each progress line whole with its newline, no carriage
// return and no padding; a message after it needs no line of its own, nor does the run's end.
TEST(Progress, PlainLinesOnAFileOrAPipe) {
    ProgressCtx p;
    p.ctx->bytes_done = 30 << 20;
    p.ctx->prev_bytes = 20 << 20;
    p.ctx->rin_whole = 30;
    const std::string full = p.line(2000, 100, -1, -1, false);
    EXPECT_TRUE(std::regex_match(
        full, std::regex("31457280 bytes \\(30\\.0M\\), (5\\.00|4\\.9\\d)MB/S, 14\\.\\d{3} "
                         "seconds left, 30%\n")))
        << full;
    p.ctx->prev_bytes = p.ctx->bytes_done;
    EXPECT_EQ(p.line(1000, -1, -1, -1, false), "31457280 bytes (30.0M), 0B/S\n");
    EXPECT_EQ(p.line(1500, 100, -1, 42, false), "31457280 bytes (30.0M), SLEEP 42S\n");
    jt_test::StdCapture err(2);
    dd_warn("read [in] error\n");
    dd_close(p.ctx);
    p.ctx = nullptr;
    EXPECT_EQ(err.finish(), "read [in] error\n");
}

TEST(Progress, AtMostOnceASecondAndNotUnderNoxfer) {
    ProgressCtx p;
    p.ctx->last_progress_ms = 0;
    {
        jt_test::StdCapture err(2);
        dd_print_progress(p.ctx, 100, -1, -1);
        EXPECT_EQ(err.finish(), "") << "the first call only starts the clock";
    }
    EXPECT_NE(p.ctx->last_progress_ms, 0u);
    EXPECT_EQ(p.line(500, 100, -1, -1, false), "");
    EXPECT_NE(p.line(1001, 100, -1, -1, false), "");
    p.ctx->flags |= DD_STATUS_NOXFER;
    EXPECT_EQ(p.line(5000, 100, -1, -1, false), "");
}

// A message after the progress line (a read error, a skip) begins on a line of its own, and the
// line after it is not padded to the one the message followed; the run's end closes a line left
// open, so what the command prints after the run does not land on it.
TEST(Progress, MessagesBeginOnALineOfTheirOwn) {
    {
        ProgressCtx p;
        p.ctx->bytes_done = 30 << 20;
        ASSERT_NE(p.line(2000, 100, -1, -1), "");
        {
            jt_test::TtyCapture err(2);
            dd_warn("read [in] error\n");
            dd_warn("second\n");
            EXPECT_EQ(jt_test::plain(err.finish()), "\nread [in] error\nsecond\n");
        }
        const std::string next = p.line(2000, -1, -1, -1);
        EXPECT_EQ(next, "\r31457280 bytes (30.0M), 0B/S");
        jt_test::TtyCapture err(2);
        dd_close(p.ctx);
        p.ctx = nullptr;
        EXPECT_EQ(err.finish(), "\n");
    }
    jt_test::TtyCapture err(2);
    dd_warn("after\n");
    EXPECT_EQ(jt_test::plain(err.finish()), "after\n");
}

// Pool threads write messages (a failed digest of a range) while the worker writes the
// progress line: each message still begins on a line of its own and stays whole, and no
// progress text lands inside one.
TEST(Progress, MessagesOfOtherThreadsKeepToTheirOwnLines) {
    ProgressCtx p;
    p.ctx->bytes_done = 30 << 20;
    constexpr int kThreads = 3, kMessages = 300, kLines = 300;
    std::string out;
    {
        jt_test::TtyCapture err(2);
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t)
            pool.emplace_back([t] {
                for (int i = 0; i < kMessages; ++i) dd_warn("message of thread %d\n", t);
            });
        for (int i = 0; i < kLines; ++i) {
            p.ctx->last_progress_ms = os_get_mono_ms() - 2000;
            dd_print_progress(p.ctx, -1, -1, -1);
        }
        for (std::thread &t : pool) t.join();
        dd_progress_close();
        out = jt_test::plain(err.finish());
    }
    int messages = 0, progress = 0;
    size_t pos = 0;
    for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = out.substr(pos, nl - pos);
        if (line.starts_with("message of thread ")) {
            EXPECT_TRUE(std::regex_match(line, std::regex("message of thread [0-2]"))) << line;
            ++messages;
        } else {
            // Progress lines only, each starting with its carriage return.
            EXPECT_TRUE(std::regex_match(line, std::regex("(\r31457280 bytes \\(30\\.0M\\), "
                                                          "[0-9.]+[KMG]?B/S *)+")))
                << line;
            progress += static_cast<int>(std::count(line.begin(), line.end(), '\r'));
        }
    }
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(messages, kThreads * kMessages);
    EXPECT_EQ(progress, kLines);
}

// The report of a copy: record lines and the closing line; the digests of status=md5 and
// status=sha1 are those md5sum and sha1sum give for the written output.
TEST(Report, LinesAndDigestsOfACopy) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(3 << 20, 31));
    auto r = dd_run_args({"if=" + d / "in", "of=" + d / "out", "bs=2M", "status=md5,sha1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("\n1\\+1 records in\n1\\+1 records out\n3145728 bytes \\(3\\.0M\\) "
                          "copied, \\[[0-9.]+ seconds?\\], [0-9.]+[KMG]?B/S\n$")))
        << r.err;
    const std::string out = d / "out";
    EXPECT_EQ(jt_test::plain(r.out),
              "MD5: " + jt_test::first_word(jt_test::peer_output("md5sum '" + out + "'")) +
                  "\nSHA1: " + jt_test::first_word(jt_test::peer_output("sha1sum '" + out + "'")) +
                  "\n");
}

// status=none prints neither report nor progress, only the result lines on standard output
// (the running digest); status=noxfer keeps the report; a run that failed before its first byte
// prints no report.
TEST(Report, WhatIsPrintedAndWhen) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(5000, 32));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool report;
    };
    const Case cases[] = {
        {"status=none", {"if=" + d / "in", "status=none,md5"}, false},
        {"status=noxfer", {"if=" + d / "in", "status=noxfer"}, true},
        {"nothing moved", {"if=" + d / "missing"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("of=" + d / "out");
        auto r = dd_run_args(args);
        EXPECT_EQ(contains(r.err, "records in"), c.report) << r.err;
        EXPECT_EQ(contains(r.err, " bytes ("), c.report) << r.err;
        const std::string md5 =
            std::string(c.name) == "status=none"
                ? "MD5: " + jt_test::first_word(jt_test::peer_output("md5sum '" + d / "in" + "'")) +
                      "\n"
                : "";
        EXPECT_EQ(jt_test::plain(r.out), md5);
    }
}

// status=noxfer leaves out the rate ("Suppress rate output"): the closing line ends after its
// counts and the bytes it could not read, in every mode; a mode's own closing line (a sync's)
// comes in the report asked for mid-run too, counting what it did, never the copy's line.
TEST(Report, NoxferLeavesOutTheRateAndEveryReportHasTheModesClosingLine) {
    ScratchDir d;
    const std::string data = jt_test::random_string(50000, 33);
    write_file(d / "in", data);
    write_file(d / "same", data);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *closing;  // the last line of standard error
    };
    const Case cases[] = {
        {"a copy", {"of=" + d / "out", "status=noxfer"}, "50000 bytes (48.8K) copied\n"},
        {"a copy that fills bad sectors",
         {"of=" + d / "out", "status=noxfer", "conv=bad_read", "bs=512"},
         "50000 bytes (48.8K) copied, bad_bytes: 0 (0)\n"},
        {"a hash", {"hash_mode=md5", "status=noxfer"}, "50000 bytes (48.8K) hash\n"},
        {"a sync",
         {"of=" + d / "same", "sync_mode=auto", "status=noxfer"},
         "Check 50000 (48.8K) Sync 0 (0) Bytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "if=" + d / "in");
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.ends_with(std::string("\n") + c.closing)) << r.err;
        EXPECT_FALSE(contains(r.err, "B/S")) << r.err;
    }
    // A sync asked for its report mid-run (asked at once, its input slowed down: the run is far
    // from its end) says what it checked and synchronised so far, not what a copy would have
    // copied.
    auto r = dd_run_args({"if=" + jt_test::fault(d / "in", "delay_ms=100"), "of=" + d / "same",
                          "sync_mode=auto", "bs=16k", "mbs=4096", "bs_count=1"},
                         nullptr, [](dd_ctx *ctx) { dd_request_report(ctx); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("\nCheck [0-9]+ \\([^)]*\\) Sync 0 \\(0\\) Bytes, \\[[^\n]*\n(.*\n)*"
                          "Check 50000 \\(48\\.8K\\) Sync 0 \\(0\\) Bytes, \\[")))
        << r.err;
    EXPECT_FALSE(contains(r.err, " copied")) << r.err;
}

}  // namespace
