// Process-wide key settings from "key=value" texts.
#include "libpal/os/os_opt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

struct Settings {
    int32_t level = 3;
    char *name = nullptr;
    os_opt_kv table[3];

    Settings() {
        table[0] = {"level", &level, OS_OPT_KV_INT, nullptr};
        table[1] = {"Name", &name, 1, nullptr};
        table[2] = {nullptr, nullptr, 0, nullptr};
    }
    ~Settings() {
        os_opt_kv_free(table);
        os_free(name);
    }
};

TEST(OptKv, GetKeepsValueUntilApply) {
    Settings s;
    EXPECT_EQ(os_opt_kv_get(s.table, "Level=7"), 0);
    EXPECT_STREQ(s.table[0].value, "7");
    EXPECT_EQ(s.level, 3);
    EXPECT_EQ(os_opt_kv_get(s.table, "NAME=first"), 0);
    // A second value replaces the first copy (the leak checker sees the old one freed).
    EXPECT_EQ(os_opt_kv_get(s.table, "name=a=b c"), 0);
    EXPECT_STREQ(s.table[1].value, "a=b c");
    EXPECT_EQ(os_opt_kv_apply(s.table), 0);
    EXPECT_EQ(s.level, 7);
    ASSERT_NE(s.name, nullptr);
    EXPECT_STREQ(s.name, "a=b c");
    EXPECT_NE(s.name, s.table[1].value);
    EXPECT_EQ(os_opt_kv_free(s.table), 0);
    EXPECT_EQ(s.table[0].value, nullptr);
    EXPECT_EQ(s.table[1].value, nullptr);
}

TEST(OptKv, MalformedAndUnknown) {
    Settings s;
    const std::string long_key(256, 'k');
    const std::string long_val(256, 'v');
    struct Case {
        std::string text;
        const char *log;
    };
    const Case cases[] = {
        {"level", "level syntax error Example: k=v\n"},
        {"=5", "=5 syntax error Example: k=v\n"},
        {long_key + "=1", " syntax error Example: k=v\n"},
        {"level=" + long_val, " syntax error Example: k=v\n"},
        {"nokey=1", "unsupported key [nokey]\n"},
        {"leve=1", "unsupported key [leve]\n"},
    };
    for (const Case &c : cases) {
        jt_test::LogCapture log;
        EXPECT_EQ(os_opt_kv_get(s.table, c.text.c_str()), -1) << c.text;
        EXPECT_TRUE(log.has(LOG2_ERR, c.log)) << c.text << log.dump();
    }
    EXPECT_EQ(s.table[0].value, nullptr);
    // The longest accepted parts.
    EXPECT_EQ(os_opt_kv_get(s.table, ("level=" + std::string(255, '1')).c_str()), 0);
    // An empty value is a value.
    EXPECT_EQ(os_opt_kv_get(s.table, "name="), 0);
    EXPECT_STREQ(s.table[1].value, "");
}

TEST(OptKv, SetDirectly) {
    Settings s;
    EXPECT_EQ(os_opt_kv_set2(s.table, "LEVEL", "12"), 0);
    EXPECT_EQ(s.level, 12);
    EXPECT_EQ(os_opt_kv_set2(s.table, "name", "direct"), 0);
    EXPECT_STREQ(s.name, "direct");
    jt_test::LogCapture log;
    EXPECT_EQ(os_opt_kv_set2(s.table, "other", "1"), -1);
    EXPECT_TRUE(log.has(LOG2_DBG, "unsupported key=[other] val=[1]\n")) << log.dump();
}

TEST(OptKv, ListPrintsKeysAndEnds) {
    // The list goes to the standard output, sent on to the error stream that the death test
    // reads: nothing the child writes has to reach the parent through a file.
    EXPECT_EXIT(
        {
            Settings s;
            dup2(2, 1);
            os_opt_kv_get(s.table, "list");
            _exit(9);
        },
        testing::ExitedWithCode(0), "support the following key settings\nlevel\nName\n");
}

}  // namespace
