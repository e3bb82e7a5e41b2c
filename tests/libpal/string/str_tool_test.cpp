// In-place text operations.
#include "libpal/string/str_tool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StrTrim, Table) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"  abc \t\r\n", "abc"}, {"\v\fa b\f", "a b"}, {"", ""}, {" \t ", ""},
        {"\xa0 x \xa0", "\xa0 x \xa0"},  // high bytes are never white space and stop the trim
        {" \xa0x", "\xa0x"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(str_trim(s.data()), c.out) << '"' << c.in << '"';
    }
}

}  // namespace
