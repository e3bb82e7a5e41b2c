// Base64 and hexadecimal codecs: the documented cases, peers (base64, xxd), failure logs.
#include "libpal/string/str_base64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "support/log_capture.h"
#include "support/peer_run.h"

namespace {

// Sizes the output with PL_BASE64_ENCODE_LEN, which includes room for the terminator: one input
// byte needs 5 bytes, as the refusal test shows. It then checks that the returned count equals
// strlen of the result, so the return value is the text length without the NUL.
std::string b64(const std::string &in, bool url = false) {
    std::vector<char> out(PL_BASE64_ENCODE_LEN(in.size()));
    const int n = url ? str_base64url_encode(in.data(), in.size(), out.data(), out.size())
                      : str_base64_encode(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    return out.data();
}

// Returns "<fail>" for any negative result, so failures compare like strings. The size parameter
// lets callers offer an exact or too small output buffer instead of the 256-byte default.
std::string unb64(const std::string &text, size_t size = 256) {
    std::vector<uint8_t> out(size);
    const int n = str_base64_decode(text.c_str(), out.data(), out.size());
    if (n < 0) return "<fail>";
    return std::string(out.begin(), out.begin() + n);
}

// The URL alphabet pads with ',' where the standard one pads with '='. The bytes 0xfb 0xff 0xbf
// split into the 6-bit groups 111110 111111 111110 111111, which are 62 63 62 63. These are the
// two indexes where the alphabets differ.
TEST(Base64, EncodesBothAlphabets) {
    EXPECT_EQ(b64("abc"), "YWJj");
    EXPECT_EQ(b64("ab"), "YWI=");
    EXPECT_EQ(b64("ab", true), "YWI,");
    EXPECT_EQ(b64("a"), "YQ==");
    EXPECT_EQ(b64("a", true), "YQ,,");
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("\xfb\xff\xbf", false), "+/+/");
    EXPECT_EQ(b64("\xfb\xff\xbf", true), "-_-_");
}

// Each refusal returns -1 rather than writing part of a result.
TEST(Base64, EncodeRefusesShortOutputAndHugeInput) {
    char out[4];
    jt_test::LogCapture log;
    EXPECT_EQ(str_base64_encode("x", 1, out, sizeof(out)), -1);  // 5 bytes needed
    // The error line names the size macro the caller should have used.
    EXPECT_TRUE(log.has(LOG2_ERR, "PL_BASE64_ENCODE_LEN(in)"));
    // Only one real byte sits behind the pointer, so this refusal must come from the length alone.
    EXPECT_EQ(str_base64_encode("x", 0x3fffffff, out, sizeof(out)), -1);
    EXPECT_EQ(str_base64_encode(nullptr, 1, out, sizeof(out)), -1);
    EXPECT_EQ(str_base64_encode_alloc("x", 0x3fffffff), nullptr);
}

// One decoder accepts both alphabets, and trailing padding is optional: "YWI" decodes like "YWI=".
TEST(Base64, DecodesBothAlphabetsAndStopsAtPadding) {
    EXPECT_EQ(unb64("YWI="), "ab");
    EXPECT_EQ(unb64("YWI,"), "ab");
    EXPECT_EQ(unb64("YWI"), "ab");
    EXPECT_EQ(unb64("YWJj"), "abc");
    EXPECT_EQ(unb64("-_-_"), "\xfb\xff\xbf");
    EXPECT_EQ(unb64("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(unb64("YQ==garbage!"), "a");  // the first pad ends the text
    EXPECT_EQ(unb64(""), "");
    EXPECT_EQ(unb64("YWJj", 2), "<fail>");  // three bytes do not fit in two
}

// Failing calls may log positions and lengths, but never any piece of the input or of its
// encoding.
TEST(Base64, DecodeFailuresLogNoText) {
    const std::string secret = "c2SkfdK7\nXEScf0sgqcV=";  // a line break inside
    jt_test::LogCapture log;
    EXPECT_EQ(unb64(secret), "<fail>");
    // The line break is at index 8, right after the first 8 characters, "c2VjcmV0".
    EXPECT_TRUE(log.has(LOG2_ERR, "invalid chr at pos=8")) << log.dump();
    char out[64];
    // On failure the buffer form leaves an empty string rather than partial bytes.
    str_base64_decode_buf(secret.c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "");
    // 21 is the length of the secret: 8 characters, the line break, then 12 more.
    EXPECT_TRUE(log.has(LOG2_ERR, "str_base64_decode ib_len=21"));
    // The buffer form encodes "my password" with its NUL, 12 bytes, so it needs 16 characters plus
    // a terminator. Eight bytes fall short, and the result is emptied.
    str_base64_encode_buf("my password", out, 8);
    EXPECT_STREQ(out, "");
    // A short buffer for the appended form is checked before any part is written.
    char small[12] = "x:";
    // ERANGE is returned, and the whole buffer is emptied, so even the "x:" prefix that was there
    // before is gone.
    EXPECT_EQ(str_base64_encode_str("my password", small, sizeof(small)), ERANGE);
    EXPECT_STREQ(small, "");
    // Every captured line is scanned for the raw text and for the starts of both encodings.
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.text.find("c2Vj"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("password"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("bXkg"), std::string::npos) << l.text;  // "my " encoded
    }
    // A null output pointer is refused with -1 and logs the failed check by its expression.
    EXPECT_EQ(str_base64_decode("YWJj", nullptr, 4), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[ib && ob]"));
}

TEST(Base64, BufAndStrForms) {
    char out[64];
    // The buffer form encodes the terminating NUL too.
    EXPECT_STREQ(str_base64_encode_buf("ab", out, sizeof(out)), "YWIA");
    // "a" plus its NUL is 2 bytes, so the URL form ends with one ',' pad.
    EXPECT_STREQ(str_base64url_encode_buf("a", out, sizeof(out)), "YQA,");
    char app[64] = "Basic ";
    // The str form appends the encoding after text already in the buffer and returns 0 on success.
    EXPECT_EQ(str_base64_encode_str("user:pw", app, sizeof(app)), 0);
    EXPECT_STREQ(app, "Basic dXNlcjpwdw==");
    // The buffer is prefilled so the comparison shows the first 3 bytes were really written by the
    // decode.
    char dec[8] = "zzzzzzz";
    str_base64_decode_buf("YWJj", dec, sizeof(dec));
    EXPECT_EQ(memcmp(dec, "abc", 3), 0);
}

TEST(Base64, AllocForms) {
    char *e = str_base64url_encode_alloc("ab", 2);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "YWI,");
    os_free(e);
    // The 99 must be overwritten with the decoded length.
    size_t n = 99;
    void *d = str_base64_decode_alloc("YWJjZA==", &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(memcmp(d, "abcd", 4), 0);
    os_free(d);
    jt_test::LogCapture log;
    // '*' belongs to neither alphabet, so the allocating decoder returns nullptr. The log is
    // captured during the failing call.
    EXPECT_EQ(str_base64_decode_alloc("YW*j", &n), nullptr);
}

TEST(Base64DeathTest, DecodeAllocNeedsItsArguments) {
    size_t n;
    // A null text or a null length pointer ends the process instead of returning an error.
    EXPECT_DEATH(str_base64_decode_alloc(nullptr, &n), "");
    EXPECT_DEATH(str_base64_decode_alloc("YQ==", nullptr), "");
}

TEST(Base64, MatchesCoreutilsBase64) {
    // Lengths 0 to 4 cover every remainder modulo 3. The larger lengths are checked against
    // "base64 -w0", which writes no line wraps.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{57},
                     size_t{1000}, size_t{4099}}) {
        // The seed depends on n, so each length gets different data that repeats from run to run.
        const auto data = jt_test::random_bytes(n, static_cast<uint32_t>(n) + 11);
        jt_test::TempFile f(data.data(), data.size());
        int status = -1;
        std::string want = jt_test::peer_output("base64 -w0 " + f.path(), &status);
        ASSERT_EQ(status, 0);
        const std::string in(data.begin(), data.end());
        EXPECT_EQ(b64(in), want) << n;
        // A buffer of n + 1 bytes is offered to the decoder for n expected bytes.
        EXPECT_EQ(unb64(want, n + 1), in) << n;
        // The URL alphabet is the standard one with - _ and , in place of + / and =.
        std::string url = want;
        for (char &c : url) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? ',' : c;
        EXPECT_EQ(b64(in, true), url) << n;
        EXPECT_EQ(unb64(url, n + 1), in) << n;
    }
}

// Expects the returned count to be two digits per input byte. The 256-byte output is enough for
// the short inputs used here.
std::string hex(const std::string &in) {
    char out[256];
    const ssize_t n =
        str_bin_encode_hex(in.data(), static_cast<ssize_t>(in.size()), out, sizeof(out));
    EXPECT_EQ(n, static_cast<ssize_t>(2 * in.size()));
    return out;
}

// Passes 0 as the second argument. The calls below that pass 1 also count and write a terminating
// NUL.
std::string unhex(const char *text) {
    uint8_t out[128];
    const ssize_t n = str_hex_decode_bin(text, 0, out, sizeof(out));
    if (n < 0) return "<fail>";
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

TEST(Hex, EncodeAndDecode) {
    EXPECT_EQ(hex("\x01\xab"), "01ab");
    EXPECT_EQ(unhex("01AB"), "\x01\xab");
    EXPECT_EQ(unhex("01ab"), "\x01\xab");
    // An odd number of digits is refused.
    EXPECT_EQ(unhex("1AB"), "<fail>");
    EXPECT_EQ(unhex("0g"), "<fail>");
    EXPECT_EQ(unhex(""), "");
    // A length of -1 measures the text with strlen. A null output asks only for the size: 2 bytes
    // give 4 digits plus a NUL, so 5.
    EXPECT_EQ(str_bin_encode_hex("ab", -1, nullptr, 0), 5);
    char out[5];
    // 3 bytes need 7 bytes of output, and only 5 are offered.
    EXPECT_EQ(str_bin_encode_hex("abc", 3, out, sizeof(out)), -1);
    // With the terminator requested, the size query gives 2 data bytes plus the NUL.
    EXPECT_EQ(str_hex_decode_bin("6162", 1, nullptr, 0), 3);
    uint8_t two[2];
    EXPECT_EQ(str_hex_decode_bin("6162", 1, two, sizeof(two)), -1);  // no room for the NUL
    char three[3] = "zz";
    // The returned count leaves out the NUL that was also written.
    EXPECT_EQ(str_hex_decode_bin("6162", 1, three, sizeof(three)), 2);
    EXPECT_STREQ(three, "ab");
}

// str_bin_to_hex returns 1 or 0. Two bytes fill the 5-byte buffer exactly (4 digits and a NUL),
// while three would need 7, so the buffer is emptied.
TEST(Hex, BinToHexEmptiesOnShortBuffer) {
    char out[5] = "xxxx";
    EXPECT_EQ(str_bin_to_hex("\x12\x34", 2, out, sizeof(out)), 1);
    EXPECT_STREQ(out, "1234");
    EXPECT_EQ(str_bin_to_hex("\x12\x34\x56", 3, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

TEST(Hex, AllocForms) {
    char *h = str_encode_hex_str("hi");
    EXPECT_STREQ(h, "6869");
    os_free(h);
    size_t n = 0;
    // The whitespace variant skips blanks, tabs and line ends. It also rewrites its input in place
    // to the bare digits, so the text must be a writable array.
    char text[] = " 68 69\r\n0a\t";
    auto *b = static_cast<char *>(str_hex_decode_bin_alloc_ws(text, &n));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(b, "hi\n", 3), 0);
    EXPECT_STREQ(text, "68690a");
    os_free(b);
    char *s = str_hex_decode_str_alloc("6869");
    EXPECT_STREQ(s, "hi");
    os_free(s);
    // An odd digit count makes the allocating decoder return nullptr.
    EXPECT_EQ(str_hex_decode_bin_alloc("686", &n), nullptr);
}

TEST(Hex, SwapDigits) {
    // With flag 0, each pair of decoded characters is swapped: "1234" becomes "2143". With flag 1,
    // the order is kept. Only decimal digits are accepted.
    char *s = str_hex_decode_swap_digits("31323334", 0);  // "1234"
    EXPECT_STREQ(s, "2143");
    os_free(s);
    s = str_hex_decode_swap_digits("31323334", 1);
    EXPECT_STREQ(s, "1234");
    os_free(s);
    EXPECT_EQ(str_hex_decode_swap_digits("313233", 0), nullptr);    // odd decoded length
    EXPECT_EQ(str_hex_decode_swap_digits("", 0), nullptr);          // empty
    EXPECT_EQ(str_hex_decode_swap_digits("3141", 0), nullptr);      // "1A"
    EXPECT_EQ(str_hex_decode_swap_digits("31003334", 1), nullptr);  // a NUL inside
}

TEST(Hex, SeparatedForms) {
    uint8_t out[8];
    // The length counts the terminator: 9 for the 8 characters. Pairs may be split by '-', ':', '
    // ', '.' or '_'. The return value is the number of bytes decoded.
    EXPECT_EQ(str_hex_decode_sep("00-1b:C4", 9, out, sizeof(out)), 3);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x1b);
    EXPECT_EQ(out[2], 0xc4);
    EXPECT_EQ(str_hex_decode_sep("00 11.22_33", 12, out, sizeof(out)), 4);
    EXPECT_EQ(str_hex_decode_sep("0", 2, out, sizeof(out)), -1);     // unfinished pair
    EXPECT_EQ(str_hex_decode_sep("0x11", 5, out, sizeof(out)), -1);  // not a digit
    // A length of 1 covers less than one pair.
    EXPECT_EQ(str_hex_decode_sep("11", 1, out, sizeof(out)), -1);
    // In integer division 13 / 3 is 4, which is not below the output size of 4.
    EXPECT_EQ(str_hex_decode_sep("112233445566", 13, out, 4), -1);  // length / 3 >= size

    uint8_t mac[6] = {};
    // str_hex_sep_decode must fill exactly size bytes, returning 0 on success and 1 on error. A
    // '\0' separator means the pairs touch.
    EXPECT_EQ(str_hex_sep_decode("00:1B:c4:dd:ee:ff", ':', mac, sizeof(mac)), 0);
    EXPECT_EQ(mac[1], 0x1b);
    EXPECT_EQ(mac[5], 0xff);
    EXPECT_EQ(str_hex_sep_decode("001bc4ddeeff", '\0', mac, sizeof(mac)), 0);
    EXPECT_EQ(str_hex_sep_decode("00-1b", ':', mac, sizeof(mac)), 1);
    EXPECT_EQ(str_hex_sep_decode("00:1", ':', mac, sizeof(mac)), 1);
    EXPECT_EQ(str_hex_sep_decode("00:", ':', mac, sizeof(mac)), 1);
    EXPECT_EQ(str_hex_sep_decode("00:11:22:33:44:55:66", ':', mac, sizeof(mac)), 1);  // 7 pairs
    // A null text is expected to return 0.
    EXPECT_EQ(str_hex_sep_decode(nullptr, ':', mac, sizeof(mac)), 0);
}

TEST(Hex, DigitValues) {
    EXPECT_EQ(str_hex_digit_val('0'), 0);
    EXPECT_EQ(str_hex_digit_val('f'), 15);
    EXPECT_EQ(str_hex_digit_val('F'), 15);
    // Anything that is not a hex digit maps to 255, including byte 0xff.
    EXPECT_EQ(str_hex_digit_val('g'), 255);
    EXPECT_EQ(str_hex_digit_val(0xff), 255);
    // The cast keeps the table index within 0..255 for any char.
    EXPECT_EQ(str_hex_val_tab[static_cast<uint8_t>('a')], 10);
}

TEST(Hex, Patterns) {
    uint8_t *v = nullptr, *m = nullptr;
    int count = -1;
    // Each '?' becomes its own entry: 0x4d, 0x5a, two wildcards with value 0, then 0x90, which
    // makes 5. In the mask, '_' marks a fixed entry and '?' a wildcard.
    EXPECT_EQ(str_hex_pattern_decode_alloc("4d5a??90", &v, &count, &m), 5);
    ASSERT_EQ(count, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m), 5), "__??_");
    EXPECT_EQ(v[0], 0x4d);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[4], 0x90);
    os_free(v);
    os_free(m);
    EXPECT_EQ(str_hex_pattern_decode_alloc("", &v, &count, &m), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(str_hex_pattern_decode_alloc("4d5", &v, &count, &m), -1);    // unfinished
    EXPECT_EQ(str_hex_pattern_decode_alloc("4d 5a", &v, &count, &m), -1);  // a blank
    EXPECT_EQ(str_hex_pattern_decode_alloc("4?", &v, &count, &m), -1);     // '?' inside a pair
    // A failed decode leaves the value pointer null.
    EXPECT_EQ(v, nullptr);
}

TEST(Hex, MatchesXxd) {
    const auto data = jt_test::random_bytes(300, 21);
    jt_test::TempFile f(data.data(), data.size());
    int status = -1;
    // "xxd -p" wraps its lines, so tr removes the line ends before comparing with one unbroken hex
    // string.
    std::string want = jt_test::peer_output("xxd -p " + f.path() + " | tr -d '\\n'", &status);
    ASSERT_EQ(status, 0);
    char *ours = str_bin_encode_hex_alloc(data.data(), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(ours, want);
    os_free(ours);
    // And back: xxd -r -p of upper-case digits gives the bytes our decoder gives.
    std::string upper = want;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    jt_test::TempFile h(upper.data(), upper.size());
    const std::string back = jt_test::peer_output("xxd -r -p " + h.path(), &status);
    ASSERT_EQ(status, 0);
    size_t n = 0;
    void *mine = str_hex_decode_bin_alloc(upper.c_str(), &n);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(mine), n), back);
    // Both decoders must give back exactly the random bytes that were first encoded.
    EXPECT_EQ(back, std::string(data.begin(), data.end()));
    os_free(mine);
}

}  // namespace
