// The frame of a run in the process: which failed attempts are tried again.
#include <gtest/gtest.h>

#include <string>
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
         "offset=8192 bs=4096 errno=-38 error: "},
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
         "offset=8192 bs=4096 errno=-258 error: ",
         1},
        {"a device that is gone, retry=2",
         VERR_DEV_NO_SUCH_DEVICE,
         {"retry=2"},
         1,
         "offset=8192 bs=4096 errno=-258 error: ",
         1},
        {"no retry by time",
         VERR_ACCESS_DENIED,
         {"retry_timeout_minutes=0"},
         1,
         "offset=8192 bs=4096 errno=-38 error: "},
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
        {"another failure", VERR_ACCESS_DENIED, {"retry=1"}, 2},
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
