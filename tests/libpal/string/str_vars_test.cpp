// Variable expansion: $NAME, ${NAME} and %NAME% forms through the environment and custom
// lookups.
#include "libpal/string/str_vars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_builder.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

using Owned = c_ptr<char, os_free>;

std::string take(char *p) {
    Owned o(p);
    EXPECT_NE(p, nullptr);
    return p != nullptr ? std::string(p) : std::string("<null>");
}

// A lookup over a fixed table, so the cases do not depend on the environment.
char *table_lookup(const char *name, void *user) {
    const auto *t = static_cast<const std::map<std::string, std::string> *>(user);
    auto it = t->find(name);
    return it == t->end() ? nullptr : os_strdup(it->second.c_str());
}

class StrVars : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("JT_VT_HOME", "/h", 1);
        unsetenv("JT_VT_UNSET");
    }
    void TearDown() override { unsetenv("JT_VT_HOME"); }
};

struct ExpandCase {
    const char *in;
    const char *want;
    const char *log;  // a fragment of an expected error line, or null
};

constexpr ExpandCase k_dollar_cases[] = {
    {"$JT_VT_HOME/x", "/h/x", nullptr},
    {"${JT_VT_HOME}x", "/hx", nullptr},
    {"a$JT_VT_HOME", "a/h", nullptr},
    {"$JT_VT_HOME:$JT_VT_HOME", "/h:/h", nullptr},
    {"$JT_VT_HOME$JT_VT_HOME", "/h/h", nullptr},
    // A name ends where a character no shell name holds begins.
    {"$JT_VT_HOME.x", "/h.x", nullptr},
    {"$JT_VT_HOME x", "/h x", nullptr},
    {"$JT_VT_HOME%x", "/h%x", nullptr},
    {"$JT_VT_HOME_x", "${JT_VT_HOME_x}", "var=[JT_VT_HOME_x] get_failed"},
    {"$", "", nullptr},
    {"a$", "a", nullptr},
    {"$/x", "/x", nullptr},
    {"${}", "", nullptr},
    {"${JT_VT_HOME", "${JT_VT_HOME", "[${JT_VT_HOME] syntax error"},
    {"$JT_VT_UNSET", "${JT_VT_UNSET}", "var=[JT_VT_UNSET] get_failed"},
    {"plain text", "plain text", nullptr},
    {"", "", nullptr},
    {"$JT_V{T_HOME}", "/h", nullptr},  // name bytes before '{' stay part of the name
};

TEST_F(StrVars, DollarForms) {
    for (const ExpandCase &c : k_dollar_cases) {
        LogCapture logs;
        EXPECT_EQ(take(str_expand_env_vars(c.in)), c.want) << c.in;
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.has(LOG2_ERR, c.log)) << c.in << "\n" << logs.dump();
        } else {
            EXPECT_TRUE(logs.lines().empty()) << c.in << "\n" << logs.dump();
        }
    }
}

constexpr ExpandCase k_pct_cases[] = {
    {"%JT_VT_HOME%\\x", "/h\\x", nullptr},
    {"%%", "", nullptr},
    {"a%%b", "ab", nullptr},
    {"%JT_VT_UNSET%", "%JT_VT_UNSET%", nullptr},
    {"x%JT_VT_HOME", "x%JT_VT_HOME", nullptr},
    {"50% off", "50% off", nullptr},
};

TEST_F(StrVars, PercentForms) {
    for (const ExpandCase &c : k_pct_cases) {
        EXPECT_EQ(take(str_expand_env_pct(c.in)), c.want) << c.in;
    }
    char out[16];
    EXPECT_STREQ(str_expand_env_pct_buf("%JT_VT_HOME%/y", out, sizeof(out)), "/h/y");
}

// Names, values and literal runs far beyond any fixed buffer pass whole.
TEST_F(StrVars, AnyLength) {
    const std::string name(10000, 'N');
    const std::string value(50000, 'v');
    const std::string literal(9000, 'l');
    std::map<std::string, std::string> vars = {{name, value}};
    const std::string in = literal + "${" + name + "}" + literal + "$" + name + "/" + literal;
    const std::string want = literal + value + literal + value + "/" + literal;
    EXPECT_EQ(take(str_expand_vars_imp(in.c_str(), table_lookup, &vars)), want);
    const std::string pin = literal + "%" + name + "%" + literal;
    EXPECT_EQ(take(str_expand_pct_vars_imp(pin.c_str(), table_lookup, &vars)),
              literal + value + literal);
    // An unknown long name comes back whole.
    LogCapture logs;
    const std::string unknown = "$" + std::string(6000, 'U');
    EXPECT_EQ(take(str_expand_vars_imp(unknown.c_str(), table_lookup, &vars)),
              "${" + std::string(6000, 'U') + "}");
}

TEST_F(StrVars, BufferFormsAndGlob) {
    char out[8];
    EXPECT_STREQ(str_expand_env_vars_buf("$JT_VT_HOME/x", out, sizeof(out)), "/h/x");
    LogCapture logs;
    EXPECT_STREQ(str_expand_env_vars_buf("$JT_VT_HOME/xxxxxxxx", out, sizeof(out)), "");
    EXPECT_EQ(take(str_vars_to_glob("/log/${app}_$PID.log")), "/log/?*_?*.log");
    EXPECT_STREQ(str_vars_to_glob_buf("a-$X", out, sizeof(out)), "a-?*");
}

TEST_F(StrVars, VarGetAppendsOrKeepsReference) {
    std::map<std::string, std::string> vars = {{"a", "1"}};
    str_builder *b = str_builder_new();
    ASSERT_NE(b, nullptr);
    LogCapture logs;
    EXPECT_EQ(str_var_get("in", b, table_lookup, "a", &vars), 0);
    EXPECT_EQ(str_var_get("in", b, table_lookup, "zz", &vars), 0);
    EXPECT_STREQ(str_builder_get(b), "1${zz}");
    EXPECT_TRUE(logs.has(LOG2_ERR, "[in] var=[zz] get_failed"));
    str_builder_free(b);
}

}  // namespace
