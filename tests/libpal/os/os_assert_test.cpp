// Soft and hard checks and the stack line.
#include "libpal/os/os_assert.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/log_capture.h"

namespace {

// A null ctx fails the check, which logs and makes checked itself return -1.
int checked(const void *ctx) {
    PL_CHK_ASSERT(ctx != NULL, -1);
    return 0;
}

TEST(SoftCheck, LogsTwoLinesAndReturnsTheErrorValue) {
    jt_test::LogCapture log;
    EXPECT_EQ(checked(nullptr), -1);
    // One line with the expression and the failing function's name, then the stack line.
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "expr[ctx != NULL]: chk_assert failed\n");
    EXPECT_EQ(log.lines()[0].func, "checked");
    EXPECT_EQ(log.lines()[1].text, "[release no stack info]\n");
    EXPECT_EQ(log.lines()[1].flags & 0xff, 3u);

    log.clear();
    int x = 0;
    EXPECT_EQ(checked(&x), 0);
    // A passing check logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST(DumpStack, WritesOnlyTheStackLine) {
    jt_test::LogCapture log;
    pl_dump_stack();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "[release no stack info]\n");
    EXPECT_EQ(log.lines()[0].tag, "pal");
}

void hard(const void *p) {
    // A failing hard check logs the expression and raises SIGABRT, as the death test expects.
    PL_ASSERT(p != nullptr);
}

TEST(HardCheckDeathTest, LogsTheExpressionAndAborts) {
    // gtest runs the call in a child process and matches its stderr; the brackets are escaped
    // because the pattern is a regular expression.
    EXPECT_EXIT(hard(nullptr), ::testing::KilledBySignal(SIGABRT),
                "expr\\[p != nullptr\\]: assert failed");
}

}  // namespace
