// Percent, backslash, JSON, tab-style and CSV escapes, some against Python's standard library.
#include "libpal/string/str_escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

using jt_test::LogCapture;

// Owns a text from the os_malloc family.
struct OsText {
    // Frees with os_free on destruction. Copying is deleted so the same pointer can never be freed
    // twice.
    char *p;
    explicit OsText(char *text) : p(text) {}
    ~OsText() { os_free(p); }
    OsText(const OsText &) = delete;
    OsText &operator=(const OsText &) = delete;
};

// Draws a length from 0 to max_len and bytes from lo to hi. Callers that pass lo = 1 keep NUL out,
// so c_str() sees the whole text.
std::string random_bytes(std::mt19937 &rng, int max_len, int lo, int hi) {
    std::string s;
    const int len = std::uniform_int_distribution<int>(0, max_len)(rng);
    for (int i = 0; i < len; ++i)
        s += static_cast<char>(std::uniform_int_distribution<int>(lo, hi)(rng));
    return s;
}

// ---- percent-encoding ----

TEST(StrEscapeUrl, EncodesTheArgumentSet) {
    struct Case {
        const char *in, *out;
    };
    // Escapes use uppercase hex. The fourth case lists characters that pass through unchanged, and
    // an empty input stays empty.
    const Case cases[] = {
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"\xe9", "%E9"},
        {"\x01\x1f #%&+;=?\x7f\x80\xff", "%01%1F%20%23%25%26%2B%3B%3D%3F%7F%80%FF"},
        {"AZaz09-_.~/:@!$'()*,[]", "AZaz09-_.~/:@!$'()*,[]"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[128];
        EXPECT_EQ(str_escape_url_args(c.in, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.out);
        OsText a(str_escape_url_args_alloc(c.in));
        ASSERT_NE(a.p, nullptr);
        EXPECT_STREQ(a.p, c.out);
    }
}

TEST(StrEscapeUrl, ResultMustFit) {
    char out[14];
    // "a b&c=d" escapes to 13 characters, so 14 bytes fit. With 13 the call returns -1, empties
    // the output and logs the failed size check.
    EXPECT_EQ(str_escape_url_args("a b&c=d", out, 14), 0);  // 13 characters and the NUL
    LogCapture cap;
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(str_escape_url_args("a b&c=d", out, 13), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.has(LOG2_ERR, "expr[rlen<=bsize]: chk_assert failed")) << cap.dump();
}

// Each input is decoded by both functions. A '%' not followed by two hex digits is dropped and the
// characters after it are kept, and '+' stays '+'. str_unescape_uri stops after the first '?',
// whether it was literal or escaped, so "p%3fq=1" gives only "p?".
TEST(StrUnescapeUrl, Table) {
    struct Case {
        const char *in, *args, *uri;
    };
    const Case cases[] = {
        {"a%20b%zz", "a bzz", "a bzz"},
        {"100%25", "100%", "100%"},
        {"x%4", "x", "x"},
        {"x%4g1", "x1", "x1"},  // half an escape takes the next character with it
        {"%", "", ""},
        {"%%41", "A", "A"},  // a lone '%' is dropped and the rest read as usual
        {"a+b", "a+b", "a+b"},
        {"%c3%A9", "\xc3\xa9", "\xc3\xa9"},
        {"a%20b?c%20d", "a b?c d", "a b?"},
        {"p%3fq=1", "p?q=1", "p?"},
        {"p%3Fq", "p?q", "p?"},
    };
    for (const auto &c : cases) {
        char out[64];
        // Filled with 'x' first, so the string comparison also proves that a NUL was written.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(str_unescape_url_args(c.in, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.args) << c.in;
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(str_unescape_uri(c.in, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.uri) << c.in;
    }
}

// The size check is made against the raw input, not the decoded text. Six characters plus the NUL
// need 7, even though "a bc" would fit in 5.
TEST(StrUnescapeUrl, BufferMustHoldTheInput) {
    char out[6];
    EXPECT_EQ(str_unescape_url_args("a%20bc", out, 7),
              0);  // decoded is shorter, still refused below
    LogCapture cap;
    EXPECT_EQ(str_unescape_url_args("a%20bc", out, 6), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_unescape_uri("a%20bc", out, 6), -1);
    // Both functions log the same size check, so it appears twice.
    EXPECT_EQ(cap.count(LOG2_ERR, "expr[len<=bsize]: chk_assert failed"), 2) << cap.dump();
}

// Random bytes survive encoding and Python's decoding; well-formed escapes decode like
// urllib.parse.unquote_to_bytes.
TEST(StrUnescapeUrl, AgreesWithPythonUnquote) {
    // The first 300 questions send escaped random bytes for Python to unquote, which must give the
    // original bytes back. The next 300 send hand-built escapes, and both answer groups come back
    // in question order.
    std::mt19937 rng(77);
    std::vector<std::string> originals, escaped;
    std::vector<jt_test::PeerQuestion> qs;
    for (int i = 0; i < 300; ++i) {
        originals.push_back(random_bytes(rng, 24, 1, 255));
        OsText e(str_escape_url_args_alloc(originals.back().c_str()));
        qs.push_back({"unquote", {e.p}});
    }
    for (int i = 0; i < 300; ++i) {
        std::string s;
        for (int k = std::uniform_int_distribution<int>(0, 12)(rng); k > 0; --k) {
            const int b = std::uniform_int_distribution<int>(1, 255)(rng);
            // '%' is skipped so that a literal byte can never start a new escape.
            if (b == '%') continue;
            char esc[4];
            // Odd bytes get uppercase hex and even bytes lowercase, so both forms are decoded. esc
            // holds '%', two digits and the NUL.
            snprintf(esc, sizeof(esc), (b & 1) ? "%%%02X" : "%%%02x", b);
            // ASCII bytes divisible by 3 appear literally, and all other bytes are escaped.
            s += (b % 3 == 0 && b < 0x80) ? std::string(1, static_cast<char>(b)) : std::string(esc);
        }
        escaped.push_back(s);
        qs.push_back({"unquote", {s}});
    }
    const auto answers = jt_test::ask_python_peer(qs);
    for (size_t i = 0; i < originals.size(); ++i) {
        EXPECT_EQ(answers[i], jt_test::to_hex(originals[i])) << qs[i].fields[0];
    }
    for (size_t i = 0; i < escaped.size(); ++i) {
        // One byte more than the input is enough, because the size check needs the input length
        // plus the NUL.
        std::vector<char> out(escaped[i].size() + 1);
        ASSERT_EQ(str_unescape_url_args(escaped[i].c_str(), out.data(), out.size()), 0);
        EXPECT_EQ(jt_test::to_hex(out.data()), answers[originals.size() + i]) << escaped[i];
    }
}

// ---- backslash escapes ----

TEST(StrUnescapeCstr, ReadsEachEscape) {
    // str_unescape_get_chr returns one character's value and moves cur past it, and used counts
    // those bytes. An octal escape stops after three digits ("\1012") or at a non-octal digit
    // ("\78"). A lowercase \x takes a run of hex digits with no digit limit (the final case takes
    // 15). \X is not an escape, and \x with no digits gives 0. A byte outside an escape, such as
    // 0xE9, comes back unsigned.
    struct Case {
        const char *in;
        int value;
        size_t used;
    };
    const Case cases[] = {
        {"\\\"", '"', 2},
        {"\\'", '\'', 2},
        {"\\?", '?', 2},
        {"\\\\", '\\', 2},
        {"\\0", 0, 2},
        {"\\101x", 'A', 4},
        {"\\1012", 'A', 4},
        {"\\78", 7, 2},
        {"\\x41g", 'A', 4},
        {"\\X41", 'X', 2},
        {"\\u00e9", 0xe9, 6},
        {"\\U1F600", 0x1f600, 7},
        {"\\xg", 0, 2},
        {"\\a", 7, 2},
        {"\\b", 8, 2},
        {"\\e", 27, 2},
        {"\\f", 12, 2},
        {"\\n", 10, 2},
        {"\\r", 13, 2},
        {"\\t", 9, 2},
        {"\\v", 11, 2},
        {"z", 'z', 1},
        {"\xe9", 0xe9, 1},
        {"\\x123456789abcdef", 0x789abcdef & 0x7fffffff, 17},  // long runs wrap, never negative
    };
    for (const auto &c : cases) {
        const char *cur = c.in;
        EXPECT_EQ(str_unescape_get_chr(&cur), c.value) << c.in;
        EXPECT_EQ(static_cast<size_t>(cur - c.in), c.used) << c.in;
    }
    // Both the end of input and a lone trailing backslash give -1.
    const char *end = "";
    EXPECT_EQ(str_unescape_get_chr(&end), -1);
    const char *lone = "\\";
    EXPECT_EQ(str_unescape_get_chr(&lone), -1);
}

// An unknown escape gives back the byte after the backslash and logs it. A control byte is shown
// in the log as \x followed by its hex value.
TEST(StrUnescapeCstr, UnknownEscapesAreLoggedAndKept) {
    LogCapture cap;
    const char *q = "\\q", *ctl = "\\\x01";
    EXPECT_EQ(str_unescape_get_chr(&q), 'q');
    EXPECT_EQ(str_unescape_get_chr(&ctl), 1);
    EXPECT_TRUE(cap.has(LOG2_ERR, "unknown escape sequence: '\\q'")) << cap.dump();
    EXPECT_TRUE(cap.has(LOG2_ERR, "unknown escape sequence: '\\x1'")) << cap.dump();
}

// len counts the NUL: "a\tbAA" is 5 characters, so len is 6. A trailing lone backslash is dropped,
// giving "ab" with len 3.
TEST(StrUnescapeCstr, BufferForm) {
    char out[16];
    size_t len = 0;
    EXPECT_STREQ(str_unescape_cstr_buf("a\\tb\\x41\\101", out, sizeof(out), &len), "a\tbAA");
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(str_unescape_cstr_buf("ab\\", out, sizeof(out), &len), "ab");
    EXPECT_EQ(len, 3u);
    // An embedded NUL counts in the length.
    str_unescape_cstr_buf("a\\0b", out, sizeof(out), &len);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(out, 3), std::string("a\0b", 3));
    EXPECT_STREQ(str_unescape_cstr_buf(nullptr, out, sizeof(out), &len), "");
    EXPECT_EQ(len, 1u);

    LogCapture cap;
    // "abc\n" plus the NUL needs 5 bytes. With 4 the result is empty with len 1, and the buffer
    // size is logged.
    EXPECT_STREQ(str_unescape_cstr_buf("abc\\n", out, 4, &len), "");  // 4 bytes + NUL needed
    EXPECT_EQ(len, 1u);
    EXPECT_TRUE(cap.has(LOG2_ERR, "blen=4 error: too small")) << cap.dump();
    EXPECT_STREQ(str_unescape_cstr_buf("abc\\n", out, 5, &len), "abc\n");
}

TEST(StrUnescapeCstr, AllocInplaceAndUnquote) {
    size_t len = 0;
    // Both an empty input and a lone backslash give an empty result, and the alloc form returns
    // nullptr for it.
    EXPECT_EQ(str_unescape_cstr_alloc("", &len), nullptr);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(str_unescape_cstr_alloc("\\", &len), nullptr);
    {
        OsText a(str_unescape_cstr_alloc("x\\ny", &len));
        EXPECT_STREQ(a.p, "x\ny");
        EXPECT_EQ(len, 4u);
    }
    // 20000 'a's and a tab make 20001 characters plus the NUL, which is the 20002 reported by the
    // in-place call.
    std::string big(20000, 'a');
    big += "\\t";
    char *in = strdup(big.c_str());
    EXPECT_EQ(str_unescape_cstr_inplace(in, &len), in);
    EXPECT_EQ(len, 20002u);
    EXPECT_EQ(std::string(in), std::string(20000, 'a') + "\t");
    free(in);

    struct Case {
        const char *in, *out;
    };
    // Surrounding double quotes are stripped only when both are present, and the inside is
    // unescaped. A lone '"' or an unclosed leading quote is kept as it stands.
    const Case cases[] = {{"\"a\\tb\"", "a\tb"}, {"plain\\x21", "plain!"}, {"\"", "\""},
                          {"\"\"", ""},          {"\"a", "\"a"},           {"\\\"a\\\"", "\"a\""}};
    for (const auto &c : cases) {
        OsText u(str_unescape_cstr_unquote(c.in));
        ASSERT_NE(u.p, nullptr);
        EXPECT_STREQ(u.p, c.out) << c.in;
    }
    EXPECT_EQ(str_unescape_cstr_unquote(nullptr), nullptr);
}

// Where C escapes and Python's bytes escapes mean the same thing (no \e, \u, \?, and \x with
// exactly two digits), both decode alike.
TEST(StrUnescapeCstr, AgreesWithPythonEscapeDecode) {
    std::mt19937 rng(5);
    const char *pieces[] = {"\\n",   "\\t",   "\\r",   "\\a",     "\\b",    "\\f",
                            "\\v",   "\\\\",  "\\'",   "\\\"",    "\\0",    "\\7",
                            "\\12",  "\\377", "\\101", "\\x41g",  "\\xffz", "\\x0A.",
                            "plain", " ",     "q",     "\xc3\xa9"};
    std::vector<std::string> texts;
    std::vector<jt_test::PeerQuestion> qs;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        for (int k = std::uniform_int_distribution<int>(1, 8)(rng); k > 0; --k) {
            s += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
        }
        texts.push_back(s);
        qs.push_back({"escape_decode", {s}});
    }
    const auto answers = jt_test::ask_python_peer(qs);
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<char> out(texts[i].size() + 1);
        size_t len = 0;
        str_unescape_cstr_buf(texts[i].c_str(), out.data(), out.size(), &len);
        // len - 1 drops the NUL. The comparison is in hex, so an embedded NUL from "\0" is still
        // compared.
        EXPECT_EQ(jt_test::to_hex(std::string(out.data(), len - 1)), answers[i]) << texts[i];
    }
}

// ---- JSON ----

TEST(StrEscapeJson, Table) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"a\"\n\x01", "a\\\"\\n\\u0001"},
        {"\\/\b\t\f\r\x1f\x7f", "\\\\/\\b\\t\\f\\r\\u001F\x7f"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_STREQ(str_escape_json(c.in, out, sizeof(out)), c.out);
        OsText a(str_escape_json_alloc(c.in));
        EXPECT_STREQ(a.p, c.out);
    }
    char out[8];
    EXPECT_STREQ(str_escape_json(nullptr, out, sizeof(out)), "");
    OsText n(str_escape_json_alloc(nullptr));
    EXPECT_STREQ(n.p, "");

    LogCapture cap;
    EXPECT_STREQ(str_escape_json("\x01\x02", out, sizeof(out)), "");  // needs 13 bytes
    EXPECT_FALSE(cap.lines().empty());
    EXPECT_STREQ(str_escape_json("\x01", out, 7), "\\u0001");
}

TEST(StrEscapeJson, PythonJsonLoadsGivesTheTextBack) {
    std::mt19937 rng(9);
    std::vector<std::string> texts;
    // Every single ASCII character from 1 to 0x7F, then random ASCII strings and one multi-byte
    // UTF-8 text. json.loads must give each one back.
    for (int c = 1; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
    for (int i = 0; i < 200; ++i) texts.push_back(random_bytes(rng, 20, 1, 0x7f));
    texts.push_back("caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e");
    std::vector<jt_test::PeerQuestion> qs;
    for (const auto &t : texts) {
        OsText e(str_escape_json_alloc(t.c_str()));
        qs.push_back({"json", {e.p}});
    }
    const auto answers = jt_test::ask_python_peer(qs);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(answers[i], jt_test::to_hex(texts[i])) << jt_test::to_hex(texts[i]);
    }
}

// ---- control bytes of console and log lines ----

std::string shown(const std::string &text) {
    // A byte escaped as \xNN takes 4 characters, so 4 per input byte plus the NUL is the largest
    // possible result.
    std::string out(4 * text.size() + 1, '\0');
    out.resize(str_escape_ctrl(text.data(), text.size(), out.data(), out.size()));
    return out;
}

TEST(StrEscapeCtrl, Table) {
    struct Case {
        const char *name;
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text stays", "/dev/sda1 [x] 100%", "/dev/sda1 [x] 100%"},
        {"terminal title and bell", "\x1b]0;PWNED\x07", "\\x1b]0;PWNED\\x07"},
        {"a forged line", "a\r\nFAKE: ok\tz", "a\\r\\nFAKE: ok\\tz"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"raw C1 CSI",
         "x\x9b"
         "2J",
         "x\\x9b"
         "2J"},
        {"C1 in UTF-8",
         "x\xc2\x9b"
         "2J\xc2\x80\xc2\x9f",
         "x\\u009b"
         "2J\\u0080\\u009f"},
        {"UTF-8 text stays", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80"},
        // Every byte that no well-formed character claims is shown by its value: a terminal
        // would print a replacement mark for it, or take it as the start of a character and
        // swallow what follows.
        {"stray continuations", "\x82\xa9", "\\x82\\xa9"},
        {"overlong form of CSI", "\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
        {"sequence cut short", "\xe2\x82", "\\xe2\\x82"},
        {"lead bytes that swallow the next character",
         "\xff\xfe\xc3("
         "\xe2",
         "\\xff\\xfe\\xc3("
         "\\xe2"},
        {"Latin-1 name", "caf\xe9.img", "caf\\xe9.img"},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"valid characters around an invalid byte", "\xc3\xa9\xc3\xe2\x82\xac",
         "\xc3\xa9\\xc3\xe2\x82\xac"},
        {"backslash kept: escaping twice changes nothing", "\\x1b", "\\x1b"},
    };
    // str_has_ctrl must be true exactly when escaping changes the text, the escaped text must hold
    // no control bytes, and escaping it again must change nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(c.in), c.out);
        EXPECT_EQ(str_has_ctrl(c.in.data(), c.in.size()), c.in != c.out);
        EXPECT_FALSE(str_has_ctrl(c.out.data(), c.out.size()));
        EXPECT_EQ(shown(c.out), c.out);
    }
}

// A result cut short keeps whole escapes and whole characters, and is always terminated.
TEST(StrEscapeCtrl, CutAtAWholePiece) {
    const std::string in = "ab\x1b\xe2\x82\xac";
    struct Case {
        size_t size;
        const char *out;
    };
    // "ab" plus \x1b is 6 characters, which needs 7 bytes with the NUL. Adding the 3-byte euro
    // sign makes 9 characters, which needs 10. Any smaller size keeps the last whole piece and
    // returns its length.
    for (const Case c : {Case{1, ""}, Case{3, "ab"}, Case{6, "ab"}, Case{7, "ab\\x1b"},
                         Case{9, "ab\\x1b"}, Case{10, "ab\\x1b\xe2\x82\xac"}}) {
        SCOPED_TRACE(c.size);
        char out[16];
        memset(out, 'z', sizeof(out));
        EXPECT_EQ(str_escape_ctrl(in.data(), in.size(), out, c.size), strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    char none = 'z';
    // A size of 0 writes nothing, not even a NUL.
    EXPECT_EQ(str_escape_ctrl("a", 1, &none, 0), 0u);
    EXPECT_EQ(none, 'z');
}

// Python's own UTF-8 decoder says which bytes belong to well-formed characters.
TEST(StrEscapeCtrl, AgreesWithPythonsUtf8Decoder) {
    std::mt19937 rng(17);
    std::vector<std::string> texts;
    // Every single byte, then C2 with each continuation byte from 80 to BF (this covers all C1
    // controls), random bytes, and mixed pieces.
    for (int c = 0; c < 0x100; ++c) texts.emplace_back(1, static_cast<char>(c));
    for (int c = 0x80; c < 0xc0; ++c) texts.push_back(std::string("\xc2") + static_cast<char>(c));
    for (int i = 0; i < 300; ++i) texts.push_back(random_bytes(rng, 24, 0, 0xff));
    // Mostly well-formed text with a few bytes of every kind between.
    const char *pieces[] = {"a",
                            "\x1b",
                            "\xc2\x9b",
                            "\xc3\xa9",
                            "\xe2\x82\xac",
                            "\x9b",
                            "\xf0\x9f\x98\x80",
                            "\xed\xa0\x80",
                            "\xf4\x90\x80\x80",
                            "\n"};
    for (int i = 0; i < 200; ++i) {
        std::string t;
        for (int k = 0; k < 8; ++k) t += pieces[rng() % std::size(pieces)];
        texts.push_back(t);
    }
    std::vector<jt_test::PeerQuestion> qs;
    for (const auto &t : texts) qs.push_back({"ctrl_escape", {t}});
    const auto answers = jt_test::ask_python_peer(qs);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(jt_test::to_hex(shown(texts[i])), answers[i]) << jt_test::to_hex(texts[i]);
}

// ---- tab-style ----

TEST(StrEscapeTab, Forms) {
    // A backslash is doubled and \t, \n, \r, \f and \b get letter escapes. Other control bytes
    // such as 0x01 get a backslash put in front of the raw byte, and DEL is left alone.
    const char *in = "a\\b\tc\x01\n\r\f\b\x7f";
    const char *expect = "a\\\\b\\tc\\\x01\\n\\r\\f\\b\x7f";
    char out[64];
    EXPECT_STREQ(str_escape_tab_buf(in, out, sizeof(out)), expect);
    OsText a(str_escape_tab(in));
    EXPECT_STREQ(a.p, expect);
    // The length 4 takes "a", NUL, "b" and the backslash. The NUL shows as \0 and the string's
    // last 'c' is left out.
    OsText n(str_escape_tab_alloc_n("a\0b\\c", 4));
    EXPECT_STREQ(n.p, "a\\0b\\\\");
    OsText e(str_escape_tab(nullptr));
    EXPECT_STREQ(e.p, "");
    EXPECT_STREQ(str_escape_tab_buf(nullptr, out, sizeof(out)), "");

    LogCapture cap;
    // Three tabs become 6 characters, and with the NUL that needs 7.
    EXPECT_STREQ(str_escape_tab_buf("\t\t\t", out, 6), "");  // needs 7
    EXPECT_STREQ(str_escape_tab_buf("\t\t\t", out, 7), "\\t\\t\\t");
}

TEST(StrEscapeTab, DoubleNulLists) {
    struct Case {
        std::string list;
        size_t len;
        const char *out;
        bool logged;
    };
    // The list is NUL-separated and ends at the first double NUL, with each NUL written as \0. If
    // no double NUL falls within len, the result is only "\0\0" and "not zz end" is logged. An
    // empty list with len 0 gives the same result without the log.
    const Case cases[] = {
        {std::string("path\0ads\0name\0\0", 15), 15, "path\\0ads\\0name\\0\\0", false},
        {std::string("a\0\0junk", 7), 7, "a\\0\\0", false},  // stops at the double NUL
        {std::string("a\\b\0\0", 5), 5, "a\\\\b\\0\\0", false},
        {std::string("\0\0", 2), 2, "\\0\\0", false},  // the empty list
        {std::string("", 0), 0, "\\0\\0", false},
        {std::string("ab", 2), 2, "\\0\\0", true},        // no NUL at all within the length
        {std::string("a\0b\0\0", 5), 4, "\\0\\0", true},  // the double NUL lies beyond
    };
    for (const auto &c : cases) {
        LogCapture cap;
        char out[64];
        EXPECT_STREQ(str_escape_tab_zz_buf(c.list.data(), c.len, out, sizeof(out)), c.out);
        EXPECT_EQ(cap.has(LOG2_ERR, "error: not zz end"), c.logged) << cap.dump();
    }
    LogCapture cap;
    char out[64];
    str_escape_tab_zz_buf("ab", 2, out, sizeof(out));
    // The log line quotes the text it rejected.
    EXPECT_TRUE(cap.has(LOG2_ERR, "[ab] error: not zz end")) << cap.dump();
}

// ---- CSV ----

TEST(StrEscapeCsv, QuotesFieldsWithCommas) {
    struct Case {
        const char *in, *out;
    };
    // A field that contains a comma is quoted and any quote inside it gets a backslash. A newline
    // is escaped even without quoting.
    const Case cases[] = {
        {"a,b", "\"a,b\""}, {"ab", "ab"}, {"a\"b,c", "\"a\\\"b,c\""}, {"", ""}, {"\n", "\\n"}};
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(str_escape_csv(c.in, out, sizeof(out)), c.out);
        OsText a(str_escape_csv_alloc(c.in));
        EXPECT_STREQ(a.p, c.out);
    }
    char out[8];
    // From the two cases that follow: "a,b" with 6 bytes works, 5 fails, and "ab" fails with 4
    // although it needs no quotes, which fits the check counting the NUL plus two quote bytes. A
    // failed call leaves the destination unchanged.
    EXPECT_STREQ(str_escape_csv("a,b", out, 6), "\"a,b\"");
    strcpy(out, "keep");
    LogCapture cap;
    EXPECT_STREQ(str_escape_csv("a,b", out, 5), "keep");  // escaped size 4 + 2 does not fit
    EXPECT_STREQ(str_escape_csv("ab", out, 4), "keep");
    EXPECT_EQ(cap.count(LOG2_ERR, "expr[dsize >= (nsize + 2)]: chk_assert failed"), 2)
        << cap.dump();
}

TEST(StrEscapeDeathTest, NullDestinationStops) {
    // A null destination stops the process with a message naming the dst!=NULL check.
    EXPECT_DEATH(str_escape_json("a", nullptr, 8), "dst!=NULL");
    EXPECT_DEATH(str_escape_tab_buf("a", nullptr, 8), "dst!=NULL");
    EXPECT_DEATH(str_escape_csv("a", nullptr, 8), "dst!=NULL");
}

// ---- character checks ----

TEST(StrCheckChars, Predicates) {
    // An empty string counts as all digits, but nullptr does not.
    EXPECT_EQ(str_is_digits("0123456789"), 1);
    EXPECT_EQ(str_is_digits(""), 1);
    EXPECT_EQ(str_is_digits("12a"), 0);
    EXPECT_EQ(str_is_digits("-1"), 0);
    EXPECT_EQ(str_is_digits(nullptr), 0);

    EXPECT_EQ(str_is_ipv6_like("::1"), 1);
    EXPECT_EQ(str_is_ipv6_like("fe80::1%eth0"), 1);
    // One colon is not enough to look like IPv6, as "host:80" shows.
    EXPECT_EQ(str_is_ipv6_like("host:80"), 0);
    EXPECT_EQ(str_is_ipv6_like("host"), 0);
    EXPECT_EQ(str_is_ipv6_like(nullptr), 0);

    // Unlike str_is_digits, str_is_url_plain accepts nullptr.
    EXPECT_EQ(str_is_url_plain(nullptr), 1);
    EXPECT_EQ(str_is_url_plain("abc-_.~=&[]"), 1);
    for (char c : std::string(";/\\\"'?:@# ")) {
        const std::string s = std::string("a") + c;
        EXPECT_EQ(str_is_url_plain(s.c_str()), 0) << c;
        EXPECT_EQ(url_query_key_check(s.c_str()), 0) << c;
    }
    // The key check rejects '&', '=' and white space in addition to the plain-URL characters. The
    // value check allows '=', ';' and '/', but not '&'.
    EXPECT_EQ(url_query_key_check("key_1"), 1);
    EXPECT_EQ(url_query_key_check("a&b"), 0);
    EXPECT_EQ(url_query_key_check("a=b"), 0);
    // The getters trim keys: a key with white space could not be read back.
    for (const char *k : {"\t", "k\t", "a\nb", "\rk", "k\v", "\fk"})
        EXPECT_EQ(url_query_key_check(k), 0) << k;
    EXPECT_EQ(url_query_val_check("a=b;c/d"), 1);
    EXPECT_EQ(url_query_val_check("a&b"), 0);
}

TEST(StrCheckChars, FlagsAndMessages) {
    struct Case {
        const char *text;
        int flags, ok;
        const char *msg;
    };
    // The message is written only on failure, so "-" stays after a pass. Brackets are refused only
    // by STR_CHK_NO_BRACKET. When both STR_CHK_URL_PLAIN and STR_CHK_NO_KV fail, the plain-URL
    // message is the one reported.
    const Case cases[] = {
        {"", STR_CHK_NOT_EMPTY, 0, "Can't be empty"},
        {nullptr, STR_CHK_NOT_EMPTY, 0, "Can't be empty"},
        {"", STR_CHK_URL_PLAIN, 1, "-"},
        {"a b", STR_CHK_URL_PLAIN, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"a=b", STR_CHK_NO_KV, 0, "Can't Contain [&=]"},
        {"a=b", STR_CHK_NO_AMP, 1, "-"},
        {"a&b", STR_CHK_NO_AMP, 0, "Can't Contain [&]"},
        {"s[1]", STR_CHK_NO_BRACKET, 0, "Can't Contain [[]]"},
        {"s[1]", STR_CHK_NOT_EMPTY | STR_CHK_URL_PLAIN | STR_CHK_NO_KV, 1, "-"},
        {"a:b=c", STR_CHK_URL_PLAIN | STR_CHK_NO_KV, 0, "Can't Contain [;/\\\"'?:@# ]"},
    };
    for (const auto &c : cases) {
        char msg[4096] = "-";
        EXPECT_EQ(str_check_chars(c.text, c.flags, msg), c.ok) << (c.text ? c.text : "null");
        EXPECT_STREQ(msg, c.msg);
    }
    // A null message pointer is accepted and the result is still 0.
    EXPECT_EQ(str_check_chars("a&b", STR_CHK_NO_AMP, nullptr), 0);
}

}  // namespace
