// The digest-mode names, parser and text form.
#include "libpal/tframe/file_hash.h"

#include <gtest/gtest.h>

namespace {

TEST(HashMode, Parse) {
    struct Case {
        const char *text;
        int32_t mode;
    };
    // Commas separate names; unknown names and empty items are skipped, duplicates count once,
    // case matters, and a text with no known name gives -1.
    const Case cases[] = {
        {"md5,psha1", 0x9}, {"md5|sha1", -1},  {"", -1},           {"sha1,other", 0x2},
        {"MD5", -1},        {"xxh3,pxxh3", 0xc00}, {",sm3,", 0x100}, {"sha256,sha256", 0x10},
    };
    for (const auto &c : cases) EXPECT_EQ(file_hash_mode_parse(c.text), c.mode) << c.text;
    EXPECT_EQ(file_hash_mode_parse(nullptr), -1);
}

TEST(HashMode, TextInTheFixedOrder) {
    // 0x403 sets the md5, sha1 and xxh3 bits (0x1, 0x2, 0x400); names print in the fixed name
    // order, not in bit order.
    EXPECT_STREQ(file_hash_mode_str(0x403), "md5|sha1|xxh3");
    EXPECT_STREQ(file_hash_mode_str(0xfff),
                 "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");
    // No bits gives an empty text, not an error.
    EXPECT_STREQ(file_hash_mode_str(0), "");
}

}  // namespace
