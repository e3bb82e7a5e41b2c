// Masking of credentials and keys in texts bound for logs.
#include "libpal/string/str_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string mask(const char *text) {
    char out[512];
    EXPECT_GE(str_mask_secrets(text, out, sizeof(out)), 0) << text;
    return out;
}

struct Case {
    const char *in;
    const char *out;
};

TEST(StrMask, Table) {
    const Case cases[] = {
        // Nothing secret.
        {"", ""},
        {"-v", "-v"},
        {"bs=1M", "bs=1M"},
        {"if=/dev/sda", "if=/dev/sda"},
        {"of=jtp://host:6686/img.jtz?pack=lz4", "of=jtp://host:6686/img.jtz?pack=lz4"},
        // URL credentials.
        {"if=jtp://alice:s3cret@host/f", "if=jtp://user:pwd@host/f"},
        {"jtps://alice@host:6688/f", "jtps://user@host:6688/f"},
        {"http://a:b@c@host/x", "http://user:pwd@c@host/x"},  // first '@', as a parser ends them
        {"ftp://u:p/w@host/", "ftp://user:pwd@host/"},        // a '/' inside the password
        {"http://host/path?x=a@b", "http://user@b"},          // looks like credentials: hidden
        // Secret items, as operands and inside queries.
        {"key=00112233", "key=_"},
        {"password=x y z", "password=_"},  // a blank does not end the value
        {"if=/x?alg=aes&key=abcd&flags=1", "if=/x?alg=aes&key=_&flags=1"},
        {"if=jtp://h/f?pwd=p1&cookie=c=1;d=2", "if=jtp://h/f?pwd=_&cookie=_"},
        {"proxy_url=http://u:p@proxy:3128", "proxy_url=_"},
        {"if=http://h/f?proxy_url=http%3A%2F%2Fu%3Ap%40px&a=1", "if=http://h/f?proxy_url=_&a=1"},
        {"if=/x?KEY=abc&Password=def", "if=/x?KEY=_&Password=_"},
        {"if=/x?key =abc& pwd\t=def&a=1", "if=/x?key =_& pwd\t=_&a=1"},  // names read trimmed
        {"if=/x?bare&key=abc", "if=/x?bare&key=_"},  // an item without '=' hides nothing
        {"jtdd if=/a key=abc", "jtdd if=/a key=_"},
        // Names that only contain or resemble a secret name are left alone.
        {"if=/x?hash_key=1&keys=2&mykey=3", "if=/x?hash_key=1&keys=2&mykey=3"},
        {"monkey=1", "monkey=1"},
        // Both kinds together.
        {"if=jtp://u:p@h/f?key=k&password=w", "if=jtp://user:pwd@h/f?key=_&password=_"},
        {"key=", "key=_"},
    };
    for (const auto &c : cases) EXPECT_EQ(mask(c.in), c.out) << c.in;
}

TEST(StrMask, BoundsAndNulls) {
    char out[8];
    EXPECT_EQ(str_mask_secrets("key=secretvalue", out, sizeof(out)), 5);
    EXPECT_STREQ(out, "key=_");
    // Too long: cut, and reported.
    EXPECT_EQ(str_mask_secrets("if=jtp://u:p@host/long/path", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "if=jtp:");
    EXPECT_EQ(str_mask_secrets(nullptr, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_mask_secrets("x", nullptr, 8), -1);
    EXPECT_EQ(str_mask_secrets("x", out, 0), -1);
}

}  // namespace
