// Error codes, their texts and the error record.
#include "libpal/comm/verrmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace {

struct CodeText {
    int32_t code;
    const char *text;
};

// The first and last code of every area, the shared texts, and the odd spellings.
constexpr CodeText k_codes[] = {
    {0, "Success."},
    {-1, "General failure - DON'T USE THIS!!!."},
    {-2, "Invalid parameter."},
    {-8, "Memory allocation failed."},
    {-37, "Not supported."},
    {-56, "The number begin converted (string) contained no digits."},
    {-66, "Get an out of memory condition trying to allocate a code point array."},
    {-99, "Something is missing."},
    {-100, "Unresolved (unknown) file i/o error."},
    {-148, "Invalid file baby data."},
    {-149, "The specified file is read only."},
    {-150, "Unresolved (unknown) disk i/o error."},
    {-159, "Symbolic link not allowed."},
    {-200, "Unresolved (unknown) search error."},
    {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
    {-225, "Internal error - this should never happen."},
    {-230, "Internal error: Unexpected status code."},
    {-231, "Internal error: Unexpected status code."},
    {-232, "Internal error: Unexpected status code."},
    {-234, "Internal error: Supposedly unreachable default case in a switch."},
    {-250, "Device i/o error."},
    {-258, "Device i/o: No such device or address."},
    {-300, "Unresolved (unknown) pipe i/o error."},
    {-308, "Expected write pipe, got a read pipe instead."},
    {-350, "Unresolved (unknown) semaphore error."},
    {-377, "Internal error in the lock validator or related components."},
    {-400, "Unresolved (unknown) network error."},
    {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
    {-459, "Too many references: can't splice."},
    {-460, "Too many references: can't splice."},
    {-461, "Connection refused."},
    {-467, "Incomplete packet was submitted by guest."},
    {-600, "Invalid executable signature."},
    {-619, "Code signing error."},
    {-901, "This indicates that the process does not have sufficient privileges to perform the operation."},
    {-902, "An account is restricted in a certain way."},
};

// Walks every k_codes entry; the streamed code names the failing entry, since EXPECT_STREQ alone
// would print only the two texts.
TEST(Verr2Str, KnownCodesKeepTheirTexts) {
    for (const auto &c : k_codes) {
        EXPECT_STREQ(verr2str(c.code), c.text) << "code " << c.code;
    }
}

// A code with no text yields the fixed string "Invalid error code" plus exactly one level-7 log
// line that shows the code in decimal and as unsigned hex. For -15 the expected line is built by
// the same snprintf, giving "Invalid errno=-15 (0xfffffff1)".
TEST(Verr2Str, CodesOutsideTheTableAreInvalidAndLogged) {
    // Gaps inside areas, the positive mirror of a code, and values far outside.
    for (int32_t code : {-15, -16, -94, -160, -203, 1, -407, -462, -1000, INT32_MIN}) {
        // A fresh capture for each code, so count(7, expect) == 1 shows that each lookup logs
        // once, with no lines carried over between iterations.
        jt_test::LogCapture log;
        EXPECT_STREQ(verr2str(code), "Invalid error code") << code;
        char expect[64];
        // The cast keeps %x paired with an unsigned argument; INT32_MIN prints as 0x80000000.
        snprintf(expect, sizeof(expect), "Invalid errno=%d (0x%x)\n", code,
                 static_cast<uint32_t>(code));
        EXPECT_EQ(log.count(7, expect), 1) << log.dump();
    }
}

// Counts how many codes in each inclusive range lo..hi have a text. A code added to or dropped
// from a range changes the count even when k_codes still passes.
TEST(Verr2Str, EveryAreaHasItsNumberOfCodes) {
    struct Area {
        int32_t lo, hi;
        int expected;
    };
    // {-99, -1, 94} means 94 of the 99 codes from -99 to -1 have a text, so that range has five
    // gaps; -15, -16 and -94 are among them. {-202, -200, 3} has no gap, while -203 just past it
    // has no text.
    const Area areas[] = {{-99, -1, 94}, {-149, -100, 50}, {-159, -150, 10}, {-202, -200, 3},
                          {-234, -225, 10}, {-258, -250, 9}, {-308, -300, 9}, {-377, -350, 28},
                          {-467, -400, 37}, {-619, -600, 5}, {-902, -901, 2}};
    // Only absorbs the invalid-code lines logged for the gaps; nothing is checked on it.
    jt_test::LogCapture quiet;
    for (const auto &a : areas) {
        int n = 0;
        for (int32_t c = a.lo; c <= a.hi; ++c) {
            if (strcmp(verr2str(c), "Invalid error code") != 0) ++n;
        }
        EXPECT_EQ(n, a.expected) << a.lo << ".." << a.hi;
    }
}

// Filling the record with 'x' first shows that ERRP_SET writes the terminator and each checked
// field itself, rather than relying on zeroed memory.
TEST(ErrpSet, NullFormatFallsBackToTheCodeText) {
    pl_error e;
    memset(&e, 'x', sizeof(e));
    ERRP_SET(&e, -37, nullptr);
    EXPECT_EQ(e.code, -37);
    EXPECT_EQ(e.message[0], '\0');
    // With an empty message, errp_get_str returns the table text for the record's code.
    EXPECT_STREQ(errp_get_str(&e), "Not supported.");
    // func and file come from the macro's call site. Inside a gtest TEST that function is
    // TestBody, and the file path contains this source's name.
    EXPECT_STREQ(e.func, "TestBody");
    EXPECT_NE(strstr(e.file, "verrmsg_test"), nullptr);
    EXPECT_GT(e.line, 0);
}

// A non-empty formatted message is what errp_get_str returns, even though -102 has a text of its
// own.
TEST(ErrpSet, MessageWinsOverTheCodeText) {
    pl_error e{};
    ERRP_SET(&e, -102, "open [%s] failed", "/tmp/x");
    EXPECT_STREQ(errp_get_str(&e), "open [/tmp/x] failed");
}

// Passes only if neither macro dereferences a null record; there is nothing to assert beyond
// returning.
TEST(ErrpSet, NullRecordIsIgnored) {
    ERRP_SET(nullptr, -2, "x");
    ERRP_SET_APPEND(nullptr, -2, "y", "x");
}

// A 10000-character message is cut to 4095 characters plus the terminator.
TEST(ErrpSet, LongMessageIsCutAt4095) {
    pl_error e{};
    std::string big(10000, 'a');
    ERRP_SET(&e, -2, "%s", big.c_str());
    EXPECT_EQ(strlen(e.message), 4095u);
}

// The suffix is joined with exactly one blank. A blank is added when the message does not end in
// one and none when it does, so an empty message gives " EIO".
TEST(ErrpSetAppend, PutsExactlyOneBlankBeforeTheSuffix) {
    struct Case {
        const char *msg, *suffix, *expect;
    };
    const Case cases[] = {
        {"read failed", "EIO", "read failed EIO"},
        {"read failed ", "EIO", "read failed EIO"},
        {"", "EIO", " EIO"},
    };
    for (const auto &c : cases) {
        pl_error e{};
        ERRP_SET_APPEND(&e, -111, c.suffix, "%s", c.msg);
        EXPECT_STREQ(e.message, c.expect);
        EXPECT_EQ(e.code, -111);
    }
}

// 4090 characters, a blank and the 10-character suffix would need 4101 characters, past the 4095
// limit. Instead of a cut suffix, the message is emptied and errp_get_str falls back to the text
// of -111.
TEST(ErrpSetAppend, SuffixThatDoesNotFitEmptiesTheMessage) {
    jt_test::LogCapture log;
    pl_error e{};
    std::string big(4090, 'a');
    ERRP_SET_APPEND(&e, -111, "0123456789", "%s", big.c_str());
    EXPECT_EQ(e.message[0], '\0');
    EXPECT_STREQ(errp_get_str(&e), "Generic file read error.");
}

// file and func are compared as pointers, so the copy must carry the same addresses; message is
// compared as text.
TEST(ErrpCopyFrom, CopiesEveryFieldAndNothingOnItself) {
    pl_error a{}, b{};
    ERRP_SET(&a, -40, "timed out after %d ms", 300);
    errp_copy_from(&b, &a);
    EXPECT_EQ(b.code, -40);
    EXPECT_EQ(b.line, a.line);
    EXPECT_EQ(b.file, a.file);
    EXPECT_EQ(b.func, a.func);
    EXPECT_STREQ(b.message, "timed out after 300 ms");

    // Source and destination are the same record here; its message and code must come through
    // unchanged.
    errp_copy_from(&a, &a);
    EXPECT_STREQ(a.message, "timed out after 300 ms");
    EXPECT_EQ(a.code, -40);
}

}  // namespace
