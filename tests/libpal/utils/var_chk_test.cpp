// Range checks of integer settings.
#include "libpal/utils/var_chk.h"

#include <gtest/gtest.h>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

TEST(VarIntCheck, Cases) {
    struct Case {
        int32_t value;
        const char *name;
        // want is what the call must return: the value when it lies within min..max, otherwise
        // fallback.
        int32_t min, max, fallback, want;
        const char *line;  // expected warning, null for none
    };
    // Both bounds count as inside (10 and 100 stay); 500 over max 100 returns 60 with one warning,
    // and a null name checks without logging.
    const Case cases[] = {
        {5, "timeout", 10, 100, 10, 10, "[timeout]=5 < min=10 fix=10"},
        {500, "timeout", 10, 0, 10, 500, nullptr},  // max 0: no upper bound
        {500, nullptr, 10, 100, 60, 60, nullptr},   // no name: checked, not logged
        {500, "timeout", 10, 100, 60, 60, "[timeout]=500 > max=100 fix=60"},
        {-1, nullptr, 0, 0, 7, 7, nullptr},
        {10, "n", 10, 100, 1, 10, nullptr},
        {100, "n", 10, 100, 1, 100, nullptr},
        {-2147483647 - 1, "n", -2147483647 - 1, 0, 3, -2147483647 - 1, nullptr},
        {-5, "n", -10, -1, 0, -5, nullptr},
        {0, "n", -10, -1, -3, -3, "[n]=0 > max=-1 fix=-3"},
    };
    for (const auto &c : cases) {
        // A capture per case, so each case sees only its own warning lines.
        jt_test::LogCapture cap;
        EXPECT_EQ(var_int_check(c.value, c.name, c.min, c.max, c.fallback), c.want) << c.value;
        if (c.line == nullptr) {
            EXPECT_TRUE(cap.lines().empty()) << cap.dump();
        } else {
            EXPECT_EQ(cap.lines().size(), 1u) << cap.dump();
            EXPECT_TRUE(cap.has(LOG2_WARN, c.line)) << cap.dump();
        }
    }
}

}  // namespace
