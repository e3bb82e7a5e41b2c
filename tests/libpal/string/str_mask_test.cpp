// Masking of credentials and keys in texts bound for logs.
#include "libpal/string/str_mask.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "libpal/string/str_url.h"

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
        // The login ends where the URL parser ends it: at the last '@' of the authority.
        {"http://a:b@c@host/x", "http://user:pwd@host/x"},
        {"if=jtp://u:p@w@rd@host:6686/f@x?k=a@b#h@i", "if=jtp://user:pwd@host:6686/f@x?k=a@b#h@i"},
        {"http://host/path@x?y=a@b", "http://host/path@x?y=a@b"},  // no login at all
        {"ftp://u:p/w@host/", "ftp://u:p/w@host/"},  // the authority ends at '/': no login
        // Named servers and back slashes, which the parser reads as logins too.
        {"///alice:pw@srv1/data/x", "///user:pwd@srv1/data/x"},
        {"if=///alice@srv1/x", "if=///user@srv1/x"},
        {"http:\\\\alice:pw@host\\x", "http:\\\\user:pwd@host\\x"},
        {"http:/\\alice:p@w@host/x", "http:/\\user:pwd@host/x"},
        {"file:///a:b@c", "file:///a:b@c"},  // a path, not a named server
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

// Random URLs in every form the parser reads a login from: whatever login the parser finds,
// none of its bytes survives masking, and the masked text parses to the same host, port,
// path and hash. Credentials are drawn from characters that appear nowhere else (upper
// case and punctuation, '@' and ':' among them), so any byte of them left over shows.
TEST(StrMask, NoByteOfAParsedLoginSurvives) {
    std::mt19937 rng(20251127);
    auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
    auto word = [&](std::string_view from, size_t max) {
        std::string w;
        for (size_t n = 1 + rng() % max; n > 0; --n) w += pick(from);
        return w;
    };
    // Credentials may also hold '@', ':', '&' and '=', which appear elsewhere too; only the
    // others are looked for in the output.
    constexpr std::string_view kSecret = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!$*+,;~%@:&=";
    constexpr std::string_view kOnlySecret = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!$*+,;~%";
    constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyz0123456789.-";
    constexpr std::array<std::string_view, 6> kStarts = {"jtp://",    "https://", "///",
                                                         "http:\\\\", "ftp:/\\",  "jtps:\\/"};
    const auto is_secret = [&](char c) { return kOnlySecret.find(c) != std::string_view::npos; };
    int with_login = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string url(kStarts[rng() % kStarts.size()]);
        // Each credential starts with a letter that may appear nowhere else.
        switch (rng() % 3) {
            case 0:
                url += pick(kOnlySecret) + word(kSecret, 12) + "@";
                break;
            case 1:
                url += pick(kOnlySecret) + word(kSecret, 6) + ":" + pick(kOnlySecret) +
                       word(kSecret, 12) + "@";
                break;
            default:
                break;
        }
        url += rng() % 4 == 0 ? "[::1]" : word(kPlain, 10);
        if (rng() % 2) url += ":" + std::to_string(rng() % 65536);
        if (rng() % 4) url += "/" + word(kPlain, 6) + (rng() % 2 ? "/a@b:c" : "");
        if (rng() % 2) url += "?q=" + word(kPlain, 5) + "@x&z=1";
        if (rng() % 3 == 0) url += "#" + word(kPlain, 4) + "@h";
        const std::string operand = (rng() % 2 ? "if=" : "") + url;
        SCOPED_TRACE(operand);

        str_url parsed;
        std::array<char, STR_URL_BUF_SIZE> buf;
        ASSERT_EQ(url_parser(&parsed, buf.data(), buf.size(), url.c_str()), 0);
        if (*parsed.user || *parsed.passwd) ++with_login;

        const std::string masked = mask(operand.c_str());
        for (char c : masked) ASSERT_FALSE(is_secret(c)) << masked;
        // Wiped in place: the same parts gone, the text as long as it was, the rest as it was.
        std::string wiped = operand;
        str_wipe_secrets(wiped.data());
        ASSERT_EQ(wiped.size(), operand.size());
        for (char c : wiped) ASSERT_FALSE(is_secret(c) && c != '*') << wiped;
        str_url wiped_url;
        std::array<char, STR_URL_BUF_SIZE> buf3;
        ASSERT_EQ(url_parser(&wiped_url, buf3.data(), buf3.size(),
                             wiped.c_str() + (operand.size() - url.size())),
                  0);
        EXPECT_STREQ(wiped_url.host, parsed.host);
        EXPECT_STREQ(wiped_url.path, parsed.path);
        EXPECT_STREQ(wiped_url.query, parsed.query);
        std::array<char, STR_URL_BUF_SIZE> hidden;
        for (char c : std::string(url_safe_hide_fmt(url.c_str(), hidden.data(), hidden.size())))
            ASSERT_FALSE(is_secret(c)) << hidden.data();

        const std::string masked_url = masked.substr(operand.size() - url.size() == 3 ? 3 : 0);
        str_url again;
        std::array<char, STR_URL_BUF_SIZE> buf2;
        ASSERT_EQ(url_parser(&again, buf2.data(), buf2.size(), masked_url.c_str()), 0) << masked;
        EXPECT_STREQ(again.user, *parsed.user || *parsed.passwd ? "user" : "") << masked;
        EXPECT_STREQ(again.host, parsed.host);
        EXPECT_EQ(again.port, parsed.port);
        EXPECT_STREQ(again.path, parsed.path);
        EXPECT_STREQ(again.query, parsed.query);
        EXPECT_STREQ(again.hash, parsed.hash);
    }
    EXPECT_GT(with_login, 1500);
}

// Wiping overwrites exactly what masking hides, byte for byte, and says how many parts held
// something.
TEST(StrMask, WipeInPlace) {
    const struct {
        const char *in;
        const char *out;
        int parts;
    } cases[] = {
        {"bs=1M", "bs=1M", 0},
        {"if=http://user:S3cretPW@host/x", "if=http://*************@host/x", 1},
        {"if=jtp://u:p@w@rd@host:6686/f@x?k=a@b", "if=jtp://********@host:6686/f@x?k=a@b", 1},
        {"of=enc.bin?alg=aes&key=00112233&x=1", "of=enc.bin?alg=aes&key=********&x=1", 1},
        {"password=x y z", "password=*****", 1},
        {"proxy_url=socks5://u:p@h:1080", "proxy_url=*******************", 1},
        // A login inside a secret value goes with the value; a '&' inside a login ends nothing.
        {"if=jtp://a:b&key=c@h/f?key=k&pwd=w", "if=jtp://*********@h/f?key=*&pwd=*", 3},
        {"key=", "key=", 0},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        EXPECT_EQ(str_wipe_secrets(text.data()), c.parts) << c.in;
        EXPECT_EQ(text, c.out);
    }
    EXPECT_EQ(str_wipe_secrets(nullptr), 0);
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
