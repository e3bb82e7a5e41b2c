// errno texts and the errno <-> verrno conversions.
#include "libpal/comm/posix/verror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "support/log_capture.h"

namespace {

// errno 0 renders as "ok" in all three entry points. os_last_errno_str reads the current errno, so
// errno is zeroed first.
TEST(ErrnoStr, ZeroIsOk) {
    char buf[64];
    EXPECT_STREQ(os_errno_str_buf(0, buf, sizeof(buf)), "ok");
    EXPECT_STREQ(os_errno_str(0), "ok");
    errno = 0;
    EXPECT_STREQ(os_last_errno_str(), "ok");
}

// Non-zero values give strerror's text, and os_last_errno_str must leave errno as it found it.
TEST(ErrnoStr, SystemTextCutAndTrimmed) {
    char buf[64];
    EXPECT_STREQ(os_errno_str_buf(ENOENT, buf, sizeof(buf)), strerror(ENOENT));
    errno = EACCES;
    EXPECT_STREQ(os_last_errno_str(), strerror(EACCES));
    EXPECT_EQ(errno, EACCES);
    // Cut to fit: "No such file or directory" in 8 bytes.
    char small[8];
    os_errno_str_buf(ENOENT, small, sizeof(small));
    // An 8-byte buffer holds 7 characters and the terminator, so the result is the first 7
    // characters of the full text.
    EXPECT_EQ(std::string(small), std::string(strerror(ENOENT)).substr(0, 7));
}

// Each row checks os_verr_get(eno) == code, then verr_2_posix(code) == back. Several errno values
// share one code, so the way back can reach another errno: ENODEV goes to -102 and back to ENOENT,
// and EDQUOT goes to -152 and back to ENOSPC.
TEST(ErrnoMap, Table) {
    struct Case {
        int eno;
        int32_t code;
        int back;  // verr_2_posix(code)
    };
    const Case cases[] = {
        {0, 0, 0},
        {ECONNREFUSED, -461, ECONNREFUSED},
        {EACCES, -38, EPERM},  // not an inverse: -38 goes back to EPERM
        {EPERM, -38, EPERM},
        {EOPNOTSUPP, -37, EOPNOTSUPP},
        {ENOTSOCK, -438, ENOTSOCK},
        {ETOOMANYREFS, -459, ETOOMANYREFS},
        {ECONNRESET, -454, ECONNRESET},
        {ENODEV, -102, ENOENT},
        {ENOENT, -102, ENOENT},
        {EDQUOT, -152, ENOSPC},
        {ERANGE, -2, EINVAL},
        {ECANCELED, -14, ECANCELED},
        {ETIMEDOUT, -40, ETIMEDOUT},
        {EIO, -250, EIO},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(os_verr_get(c.eno), c.code) << "eno " << c.eno;
        EXPECT_EQ(verr_2_posix(c.code), c.back) << "code " << c.code;
    }
    // Codes that no errno in the table produces still convert back to an errno.
    EXPECT_EQ(verr_2_posix(-445), EOPNOTSUPP);
    EXPECT_EQ(verr_2_posix(-70), ECANCELED);
    EXPECT_EQ(verr_2_posix(-252), ENXIO);
}

// Unmapped errno values give -1 and unmapped codes give EPERM, each logged at level 4 with the
// value and matched verbatim. verr_2_posix(-1) also gives EPERM but logs nothing.
TEST(ErrnoMap, UnmappedValuesAreLogged) {
    {
        jt_test::LogCapture log;
        for (int eno : {15, 31, 41, 60, 62, 63, 70, 72, 74, 78, 83, 86, 87, 116, 121, 126, 200, -1}) {
            EXPECT_EQ(os_verr_get(eno), -1) << eno;
        }
        EXPECT_TRUE(log.has(4, "unkown eno=200\n"));
    }
    {
        jt_test::LogCapture log;
        for (int32_t code : {-3, -100, -460, -467, 203}) {
            EXPECT_EQ(verr_2_posix(code), EPERM) << code;
        }
        EXPECT_TRUE(log.has(4, "unkown verrno = -460\n"));
    }
    jt_test::LogCapture log;
    EXPECT_EQ(verr_2_posix(-1), EPERM);
    EXPECT_TRUE(log.lines().empty());
}

// verr_set_errno both returns the mapped errno and stores it in errno.
TEST(ErrnoMap, SetErrnoLeavesTheMatchingValue) {
    errno = 0;
    EXPECT_EQ(verr_set_errno(-102), ENOENT);
    EXPECT_EQ(errno, ENOENT);
}

// The record after a failed call: the errno's code and text, or the fallback when errno says
// nothing that maps.
TEST(ErrnoRecord, FromErrnoOrTheFallback) {
    const struct {
        int eno;
        int32_t code;
        std::string message;
    } cases[] = {
        {ENOENT, -102, std::string("open: ") + strerror(ENOENT)},
        {ENOSPC, -152, std::string("open: ") + strerror(ENOSPC)},
        {0, -111, std::string("open: ") + verr2str(-111)},
        {123456, -111, std::string("open: ") + verr2str(-111)},
    };
    for (const auto &c : cases) {
        pl_error err{};
        errno = c.eno;
        // When errno maps, the record takes the mapped code and strerror text after "open: ".
        // Otherwise it takes -111 and verr2str(-111); errno 0 takes this fallback even though
        // os_verr_get(0) is 0. errno is unchanged afterwards.
        ERRP_SET_ERRNO(&err, -111, "open");
        EXPECT_EQ(errno, c.eno);
        EXPECT_EQ(err.code, c.code) << c.eno;
        EXPECT_EQ(std::string(err.message), c.message);
        EXPECT_STREQ(err.func, "TestBody");
    }
}

}  // namespace
