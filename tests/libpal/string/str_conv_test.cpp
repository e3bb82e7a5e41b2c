// UTF-16 and UTF-8 conversion: strict decoding, errors, sizes, and iconv as the peer.
#include "libpal/string/str_conv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/peer_run.h"

namespace {

// Collects one conversion's outcome: the return value, errno read straight after the call, the
// bytes written, and how many input bytes were left unread.
struct ConvResult {
    ssize_t ret;
    int err;
    std::string out;
    size_t in_left;
};

// Copies the input pointers so str_conv_imp can advance them, and gives it an out_size-byte
// buffer. The output string is cut at the advanced output pointer, so a failed call still shows
// what it wrote before stopping.
ConvResult conv(int from, int to, const std::string &in, size_t out_size = 256) {
    std::vector<char> buf(out_size);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    // Cleared first so that a successful call cannot seem to report an errno left over from an
    // earlier step.
    errno = 0;
    const ssize_t r = str_conv_imp(from, to, &ip, &il, &op, &ol);
    return {r, errno, std::string(buf.data(), static_cast<size_t>(op - buf.data())), il};
}

// U+0041 becomes one byte and U+00E9 becomes C3 A9. That gives 3 bytes plus the NUL, which is the
// 4 the _len form reports.
TEST(StrConv, Utf16ToUtf8OfAGptName) {
    const uint16_t name[] = {0x0041, 0x00e9, 0};
    char out[8];
    ASSERT_EQ(str_utf16_to_utf8(name, out, sizeof(out)), out);
    EXPECT_STREQ(out, "A\xc3\xa9");
    EXPECT_EQ(str_utf16_to_utf8_len(name), 4);
    size_t need = 0;
    // A null output with a size pointer only asks for the size: need receives 4 and the call still
    // returns 1.
    EXPECT_EQ(str_utf16_to_utf8_size(nullptr, &need, name), 1);
    EXPECT_EQ(need, 4u);
}

TEST(StrConv, SurrogatePairsAndLoneSurrogates) {
    // Decoding gives 0x10000 + ((0xD83D - 0xD800) << 10) + (0xDE00 - 0xDC00) = 0x1F600, which is
    // four UTF-8 bytes. The return of 4 counts output bytes, as the counting call further down
    // also shows.
    const std::string pair("\x3d\xd8\x00\xde", 4);  // D83D DE00, little-endian
    ConvResult r = conv(STR_CONV_UTF16LE, STR_CONV_UTF8, pair);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.out, "\xf0\x9f\x98\x80");
    r = conv(STR_CONV_UTF16BE, STR_CONV_UTF8, std::string("\xd8\x3d\xde\x00", 4));
    EXPECT_EQ(r.out, "\xf0\x9f\x98\x80");
    // A bad surrogate gives EILSEQ, whether it is a lone low half or a high half followed by a
    // non-surrogate. A high half at the very end gives EINVAL, because more input could still
    // complete it.
    r = conv(STR_CONV_UTF16LE, STR_CONV_UTF8, std::string("\x00\xde", 2));  // lone DE00
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EILSEQ);
    r = conv(STR_CONV_UTF16LE, STR_CONV_UTF8, std::string("\x3d\xd8\x41\x00", 4));  // high, 'A'
    EXPECT_EQ(r.err, EILSEQ);
    r = conv(STR_CONV_UTF16LE, STR_CONV_UTF8, std::string("\x3d\xd8", 2));  // pair cut short
    EXPECT_EQ(r.err, EINVAL);
    // Three bytes hold one full unit 'A' and one odd byte. The 'A' is written and exactly one byte
    // remains unconsumed.
    r = conv(STR_CONV_UTF16LE, STR_CONV_UTF8,
             std::string("A\x00"
                         "B",
                         3));  // half a unit
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.out, "A");  // what came before the fault is converted, pointers advanced
    EXPECT_EQ(r.in_left, 1u);
    // And back: UTF-8 to UTF-16 writes the standard pair.
    r = conv(STR_CONV_UTF8, STR_CONV_UTF16LE, "\xf0\x9f\x98\x80");
    EXPECT_EQ(r.out, pair);
    // 0x10FFFD - 0x10000 = 0xFFFFD. The high half is 0xD800 + (0xFFFFD >> 10) = 0xDBFF and the low
    // half is 0xDC00 + 0x3FD = 0xDFFD, written big-endian here.
    r = conv(STR_CONV_UTF8, STR_CONV_UTF16BE, "\xf4\x8f\xbf\xbd");  // U+10FFFD
    EXPECT_EQ(r.out, std::string("\xdb\xff\xdf\xfd", 4));
}

// Every malformed form is rejected with EILSEQ: overlong encodings, surrogates, FFFE/FFFF, values
// past 10FFFF and broken continuations. Only the two truncated sequences give EINVAL.
TEST(StrConv, Utf8DecodingIsStrict) {
    struct Case {
        const char *what;
        std::string in;
        int err;
    };
    const Case bad[] = {
        {"stray continuation", "\x80", EILSEQ},
        {"five-byte form", "\xf8\x88\x80\x80\x80", EILSEQ},
        {"overlong C0", "\xc0\xaf", EILSEQ},
        {"overlong C1", "\xc1\xbf", EILSEQ},
        {"overlong E0", "\xe0\x80\xaf", EILSEQ},
        {"overlong F0", "\xf0\x80\x80\xaf", EILSEQ},
        {"surrogate", "\xed\xa0\x80", EILSEQ},
        {"non-character FFFE", "\xef\xbf\xbe", EILSEQ},
        {"non-character FFFF", "\xef\xbf\xbf", EILSEQ},
        {"above 10FFFF", "\xf4\x90\x80\x80", EILSEQ},
        {"bad continuation", "\xc3\x41", EILSEQ},
        {"cut short", "\xe2\x82", EINVAL},
        {"cut short four", "\xf0\x9f\x98", EINVAL},
    };
    for (const Case &c : bad) {
        const ConvResult r = conv(STR_CONV_UTF8, STR_CONV_UTF16LE, c.in);
        EXPECT_EQ(r.ret, -1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // E2 82 AC decodes to U+20AC, which is stored little-endian as AC 20.
    EXPECT_EQ(conv(STR_CONV_UTF8, STR_CONV_UTF16LE, "\xe2\x82\xac").out,
              std::string("\xac\x20", 2));
}

// Four bytes of room take "abc", but the two-byte é does not fit, so the call gives E2BIG with the
// first three bytes kept. A supplementary character needs 4 UTF-16 bytes, so 3 bytes of room also
// fails. Code 2 is not accepted and gives EBADF.
TEST(StrConv, OutputFullCountingAndUnsupportedCodes) {
    ConvResult r = conv(STR_CONV_UTF8, STR_CONV_UTF8, "abc\xc3\xa9", 4);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "abc");
    r = conv(STR_CONV_UTF8, STR_CONV_UTF16LE, "\xf0\x9f\x98\x80", 3);
    EXPECT_EQ(r.err, E2BIG);
    r = conv(STR_CONV_UTF8, 2, "abc");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EBADF);
    // Counting without an output.
    const std::string in = "a\xc3\xa9\xf0\x9f\x98\x80";
    const char *ip = in.data();
    size_t il = in.size();
    EXPECT_EQ(str_conv_imp(STR_CONV_UTF8, STR_CONV_UTF16LE, &ip, &il, nullptr, nullptr), 8);
    EXPECT_EQ(il, 0u);
    // Nothing to do.
    il = 0;
    EXPECT_EQ(str_conv_imp(STR_CONV_UTF8, STR_CONV_UTF16LE, &ip, &il, nullptr, nullptr), 0);
}

// str_utf8_put returns the encoded length. 0x7FF is the last two-byte value, a null output still
// gets the length 4, and a value above 10FFFF is written as a single '?'.
TEST(StrConv, Utf8Put) {
    char out[4];
    EXPECT_EQ(str_utf8_put(out, 0x41), 1);
    EXPECT_EQ(str_utf8_put(out, 0x7ff), 2);
    EXPECT_EQ(str_utf8_put(out, 0x20ac), 3);
    EXPECT_EQ(memcmp(out, "\xe2\x82\xac", 3), 0);
    EXPECT_EQ(str_utf8_put(nullptr, 0x10ffff), 4);
    EXPECT_EQ(str_utf8_put(out, 0x110000), 1);
    EXPECT_EQ(out[0], '?');
}

TEST(StrConv, BufferFormsAndSizes) {
    const uint16_t name[] = {0x20ac, 0x0031, 0};
    char small[4] = "xyz";
    // The euro sign needs 3 bytes, plus '1' and the NUL, for 5 in total. With 4 bytes the plain
    // form returns nullptr, while the _buf form returns an empty string.
    EXPECT_EQ(str_utf16_to_utf8(name, small, sizeof(small)), nullptr);  // needs 5
    EXPECT_STREQ(str_utf16_to_utf8_buf(name, small, sizeof(small)), "");
    char out[5];
    size_t size = sizeof(out);
    EXPECT_EQ(str_utf16_to_utf8_size(out, &size, name), 1);
    EXPECT_STREQ(out,
                 "\xe2\x82\xac"
                 "1");
    const uint16_t lone[] = {0xdc00, 0};
    // A lone low surrogate makes the size query fail with -1.
    EXPECT_EQ(str_utf16_to_utf8_len(lone), -1);

    // The UTF-16 size is in bytes: two units plus the zero unit is 3 units, so 6 bytes. Buffer
    // sizes are also given in bytes.
    EXPECT_EQ(str_utf8_to_utf16_len("\xe2\x82\xac"
                                    "1"),
              6);
    uint16_t u16[3];
    ASSERT_EQ(str_utf8_to_utf16("\xe2\x82\xac"
                                "1",
                                u16, sizeof(u16)),
              u16);
    EXPECT_EQ(u16[0], 0x20ac);
    EXPECT_EQ(u16[1], 0x31);
    EXPECT_EQ(u16[2], 0);
    // Two units cannot hold both characters and the zero. The _buf form then gives an empty
    // string, and the first unit becoming 0 shows the 7 was overwritten.
    uint16_t u16small[2] = {7, 7};
    EXPECT_EQ(str_utf8_to_utf16_buf("\xe2\x82\xac"
                                    "1",
                                    u16small, sizeof(u16small))[0],
              0);
}

// Sizes are in units. Appending "c" to "abc" would need 5 units but only 4 are given, so the call
// returns nullptr and leaves the buffer empty. Copying "ab" into 2 units fails the same way.
TEST(StrConv, U16Helpers) {
    const uint16_t ab[] = {'a', 'b', 0};
    const uint16_t c[] = {'c', 0};
    EXPECT_EQ(str_u16_len(ab), 2u);
    uint16_t buf[4];
    ASSERT_NE(str_u16_cpy(buf, 4, ab), nullptr);
    ASSERT_NE(str_u16_cat(buf, 4, c), nullptr);
    EXPECT_EQ(str_u16_len(buf), 3u);
    EXPECT_EQ(buf[2], 'c');
    EXPECT_EQ(str_u16_cat(buf, 4, c), nullptr);  // 'abcc' and its zero need 5 units
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(str_u16_cpy(buf, 2, ab), nullptr);
    // This code number is refused with nullptr.
    EXPECT_EQ(str_iconv_to_utf8(936, "text"), nullptr);
}

// Case 0 starts at 1 so that no NUL cuts the text short. Case 2 redraws any surrogate value and
// anything from FFFE up, since the UTF-8 decoder used for the way back rejects those. Case 3 spans
// 0x10000 to 0x10FFFF.
TEST(StrConv, Utf16ToUtf8MatchesIconv) {
    // Random code points from every range: ASCII, two- and three-byte forms, supplementary.
    std::mt19937 gen(77);
    std::vector<uint16_t> text;
    for (int i = 0; i < 3000; ++i) {
        uint32_t cp;
        switch (gen() % 4) {
            case 0:
                cp = 1 + gen() % 0x7f;
                break;
            case 1:
                cp = 0x80 + gen() % 0x780;
                break;
            case 2:
                do {
                    cp = 0x800 + gen() % 0xf7fe;
                } while ((cp >= 0xd800 && cp <= 0xdfff) || cp >= 0xfffe);
                break;
            default:
                cp = 0x10000 + gen() % 0x100000;
                break;
        }
        // For 0x1F600 this gives 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00. cp & 0x3ff equals
        // (cp - 0x10000) & 0x3ff because the low ten bits of 0x10000 are zero.
        if (cp > 0xffff) {
            text.push_back(static_cast<uint16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            text.push_back(static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            text.push_back(static_cast<uint16_t>(cp));
        }
    }
    // The units go to iconv as raw bytes, and iconv is told to read them as UTF-16LE.
    jt_test::TempFile f(text.data(), text.size() * 2);
    int status = -1;
    const std::string want =
        jt_test::peer_output("iconv -f UTF-16LE -t UTF-8 " + f.path(), &status);
    ASSERT_EQ(status, 0);
    // The zero is added only after iconv has read the file, so the needed size is iconv's output
    // plus one NUL.
    text.push_back(0);
    const ssize_t need = str_utf16_to_utf8_len(text.data());
    ASSERT_EQ(need, static_cast<ssize_t>(want.size() + 1));
    std::vector<char> out(static_cast<size_t>(need));
    ASSERT_NE(str_utf16_to_utf8(text.data(), out.data(), out.size()), nullptr);
    EXPECT_EQ(std::string(out.data()), want);
    // And back through our UTF-8 to UTF-16.
    std::vector<uint16_t> back(text.size());
    ASSERT_NE(str_utf8_to_utf16(out.data(), back.data(), back.size() * 2), nullptr);
    EXPECT_EQ(back, text);
}

}  // namespace
