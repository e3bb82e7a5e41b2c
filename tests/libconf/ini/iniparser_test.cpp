// Ini dictionary, parser and written form, with crudini as the peer for reading and writing.
#include "libconf/ini/iniparser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/vfile/jtile.h"
#include "support/log_capture.h"

namespace {

// The written form of d as a text (through a temporary virtual file).
std::string written(const dictionary *d, int *result = nullptr) {
    jtile *f = jtopen_tmp();
    // EXPECT is used rather than ASSERT, because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_NE(f, nullptr);
    // ini_write's return is passed back through result. The text is returned either way, so
    // callers that expect a failure still get what was written.
    const int r = ini_write(d, f);
    if (result != nullptr) *result = r;
    // The file is rewound so the read starts at the first written byte.
    jtseek(f, 0, SEEK_SET);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = jtread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    jtclose(f);
    return out;
}

// Every entry as key and value ("<section>" for a section), sorted: what a reload must keep.
std::map<std::string, std::string> entries(const dictionary *d) {
    std::map<std::string, std::string> out;
    // Walks all d->size slots and skips those with a null key. A section entry has a null value.
    // std::map sorts the keys, so two dictionaries compare equal whatever their slot order.
    for (int64_t i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr) out[d->key[i]] = d->val[i] != nullptr ? d->val[i] : "<section>";
    }
    return out;
}

std::string get(const dictionary *d, const char *key) {
    const char *v = ini_get_str(d, key, "<none>");
    return v != nullptr ? v : "<section>";
}

class IniTest : public ::testing::Test {
  protected:
    // jtile_init runs before any virtual file is opened.
    void SetUp() override { jtile_init(); }
};

// ---- Parsing ------------------------------------------------------------------------------

TEST_F(IniTest, ValuesReadAsWritten) {
    jt_test::LogCapture log;
    const char *text =
        "top = before any section\n"
        "[Log]\n"
        "Level = Dbg\n"
        "[log]\n"
        "level = err\n"
        "quoted = \"a;b\"\n"
        "single = ' x # y '\n"
        "plain = a;b\n"
        "hashed = a    # comment\n"
        "empty =\n"
        "semi = ;starts with a comment\n"
        "twoq = \"\"\n"
        "twos = ''\n"
        "open = \"no end\n"
        "eq = a=b\n"
        "   spaced key   =   spaced value   \n"
        "just letters\n"
        "= no key\n"
        "joined = 1\\\n"
        "2\n"
        "crlf = yes\r\n"
        "[  padded  ]\n"
        "k=v\n";
    // Keys are stored as section, TAB, key, and a key before any section gets an empty section
    // name, as in "\ttop". "Log" and "log" are two sections.
    dictionary *d = ini_load_str(text);
    ASSERT_NE(d, nullptr);
    // Unquoted values end at ';' or '#', with the spaces before it trimmed. Quoted values keep
    // both. An unclosed quote keeps the text after it. A trailing backslash joins the next line,
    // giving "12". The CR before a newline is dropped, and padding inside a section's brackets is
    // trimmed.
    const std::pair<const char *, const char *> expect[] = {
        {"\ttop", "before any section"},
        {"Log\tLevel", "Dbg"},
        {"log\tlevel", "err"},
        {"log\tLevel", "<none>"},
        {"log\tquoted", "a;b"},
        {"log\tsingle", " x # y "},
        {"log\tplain", "a"},
        {"log\thashed", "a"},
        {"log\tempty", ""},
        {"log\tsemi", ""},
        {"log\ttwoq", ""},
        {"log\ttwos", ""},
        {"log\topen", "no end"},
        {"log\teq", "a=b"},
        {"log\tspaced key", "spaced value"},
        {"log\tjoined", "12"},
        {"log\tcrlf", "yes"},
        {"padded\tk", "v"},
        {"log", "<section>"},
        {"padded", "<section>"},
    };
    for (const auto &[key, value] : expect) EXPECT_EQ(get(d, key), value) << key;
    EXPECT_FALSE(ini_has_entry(d, "log\tjust letters"));
    // The logged line number counts the lines of the text from one, and "just letters" is the
    // seventeenth.
    EXPECT_TRUE(log.has(LOG2_ERR,
                        "[ini text] line 17: just letters: neither a section, a key = value, nor "
                        "a comment; the line is skipped\n"))
        << log.dump();
    // Log, log and padded make three sections. The keys before any section add none, and an index
    // past the last one gives null.
    EXPECT_EQ(ini_section_count(d), 3);
    EXPECT_STREQ(ini_section_name(d, 0), "Log");
    EXPECT_STREQ(ini_section_name(d, 2), "padded");
    EXPECT_EQ(ini_section_name(d, 3), nullptr);
    dictionary_free(d);
}

// The dictionary joins section and key with a TAB, so a section name holding one is a syntax
// error, and the keys under it are not taken into the section before it.
TEST_F(IniTest, SectionNameWithATabIsRefusedWithItsKeys) {
    // Each case holds the text, the entries expected both after the load and after a round trip,
    // and a piece of the error line.
    struct {
        const char *text;
        std::map<std::string, std::string> entries;
        const char *logged;
    } cases[] = {
        {"[a\tb]\nk=v\n", {}, "line 1: [a\tb]: a section name holding a TAB"},
        {"[s]\nx=1\n[a\tb]\nk=v\n[t]\ny=2\n",
         {{"s", "<section>"}, {"s\tx", "1"}, {"t", "<section>"}, {"t\ty", "2"}},
         "line 4: k=v: a section name holding a TAB, or a key under it"},
        {"top=1\n[ x\ty ]\nk=v\n", {{"\ttop", "1"}}, "line 2: [ x\ty ]: a section name"},
    };
    // Each text is loaded, written and loaded again, and the second load must yield the same
    // entries. So the written form never brings back the refused section. In the second case the
    // key under it is logged too, and [t] collects keys again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        jt_test::LogCapture log;
        dictionary *d = ini_load_str(c.text);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(entries(d), c.entries);
        EXPECT_TRUE(log.has(LOG2_ERR, c.logged)) << log.dump();
        int r = -1;
        const std::string out = written(d, &r);
        EXPECT_EQ(r, 0);
        dictionary *again = ini_load_str(out.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(entries(again), c.entries) << out;
        dictionary_free(again);
        dictionary_free(d);
    }
}

TEST_F(IniTest, RepeatedKeyKeepsTheSecondValueAndTheFirstComment) {
    // The second k replaces the first value. The comment above the first k is written, and ";
    // second" is not.
    dictionary *d = ini_load_str("[s]\n; first\nk = 1\n; second\nk = 2\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(get(d, "s\tk"), "2");
    EXPECT_EQ(written(d), "[s]\n; first\nk=2\n\n");
    dictionary_free(d);
}

// Lines are read whole, whatever their length: a long comment, key or value (a certificate, a
// long URL) costs nothing, and the entries after it are there; a line that is none of the
// kinds is skipped with a line that names it, the others are kept. Saved, such a line is
// written whole and reads back the same.
TEST_F(IniTest, LongLinesAreReadWhole) {
    struct Case {
        const char *name;
        size_t n;
    };
    // The lengths 1022 and 1023 sit at the boundary the case names refer to; 70000 is far past it.
    for (const Case &c : {Case{"just under the old buffer", 1022}, Case{"the old buffer", 1023},
                          Case{"far beyond it", 70000}}) {
        SCOPED_TRACE(c.name);
        const std::string value(c.n, 'v');
        const std::string comment = "# " + std::string(c.n, 'c');
        jt_test::LogCapture log;
        dictionary *d = ini_load_str(
            ("[s]\n" + comment + "\nk=" + value + "\n" + std::string(c.n, 'y') + "\nz=1").c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(get(d, "s\tk"), value);
        EXPECT_EQ(get(d, "s\tz"), "1");
        // On failure only the first 300 characters of the dump are shown, since a logged line can
        // hold 70000 bytes.
        EXPECT_TRUE(log.has(LOG2_ERR, "[ini text] line 4: yyy")) << log.dump().substr(0, 300);
        int r = -1;
        const std::string out = written(d, &r);
        EXPECT_EQ(r, 0);
        dictionary *again = ini_load_str(out.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(get(again, "s\tk"), value);
        EXPECT_EQ(entries(again), entries(d));
        dictionary_free(again);
        dictionary_free(d);
    }
    // A line joined to the next by a backslash reports where it began.
    jt_test::LogCapture log;
    // The two physical lines are joined first, and the error names the line where the joined text
    // began.
    dictionary *d = ini_load_str("[s]\nno equals \\\nsign here\n");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "line 2: no equals sign here: neither")) << log.dump();
    dictionary_free(d);
}

TEST_F(IniTest, HostileTextNeverBreaksTheParser) {
    jt_test::LogCapture quiet;
    // The jtile read/write block size is set to 4096 here and reset to JTILE_DEFAULT_BSIZE at the
    // end, so later tests run with the default.
    jtile_set_rw_bsize(4096);
    // The fixed seed makes the 2000 texts the same on every run, so a failure repeats.
    std::mt19937 rng(7);
    const char pieces[] = "[]=;#'\"\\\r\n\t ab\x80\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int len = std::uniform_int_distribution<int>(0, 300)(rng);
        for (int i = 0; i < len; ++i)
            text.push_back(
                pieces[std::uniform_int_distribution<size_t>(0, sizeof(pieces) - 2)(rng)]);
        dictionary *d = ini_load_str(text.c_str());
        // A text that yields no dictionary is skipped. A write that refuses an entry returns
        // nonzero, and the round trip is then skipped.
        if (d == nullptr) continue;
        int r = 0;
        const std::string out = written(d, &r);
        if (r == 0) {
            // What was written reads back to the same entries and the same written form.
            dictionary *again = ini_load_str(out.c_str());
            ASSERT_NE(again, nullptr) << text;
            EXPECT_EQ(entries(again), entries(d)) << text;
            // Writing the reloaded dictionary must give the same text, so one write already
            // reaches a form that rewrites to itself.
            EXPECT_EQ(written(again), out) << text;
            dictionary_free(again);
        }
        dictionary_free(d);
    }
    jtile_set_rw_bsize(static_cast<int>(JTILE_DEFAULT_BSIZE));
}

// ---- Dictionary ---------------------------------------------------------------------------

TEST_F(IniTest, DictionaryOperations) {
    // These values pin the hash function's output. The empty string hashes to 0.
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash("log\tlevel"), 0x672e8f65u);
    EXPECT_EQ(dictionary_hash(""), 0u);

    // A requested size of 1 still gives 128 slots.
    dictionary *d = dictionary_new(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 128);
    // A null dictionary or a null key is refused with -1.
    EXPECT_EQ(dictionary_set(nullptr, "k", "v"), -1);
    EXPECT_EQ(dictionary_set(d, nullptr, "v"), -1);
    // Growth past the first capacity keeps every entry where it was.
    for (int i = 0; i < 300; ++i) {
        const std::string sec = "s" + std::to_string(i);
        ASSERT_EQ(dictionary_set(d, sec.c_str(), nullptr), 0);
        ASSERT_EQ(dictionary_set(d, (sec + "\tk").c_str(), std::to_string(i).c_str()), 0);
    }
    EXPECT_EQ(d->n, 600);
    EXPECT_EQ(d->size, 1024);
    EXPECT_EQ(get(d, "s299\tk"), "299");
    EXPECT_STREQ(ini_section_name(d, 150), "s150");

    // Unsetting a missing key returns -1; deleting a missing section returns -2.
    EXPECT_EQ(dictionary_unset(d, "s1\tk"), 0);
    EXPECT_EQ(dictionary_unset(d, "s1\tk"), -1);
    EXPECT_EQ(dictionary_del_section(d, "s2"), 0);
    EXPECT_EQ(dictionary_del_section(d, "s2"), -2);
    EXPECT_FALSE(ini_has_entry(d, "s2\tk"));
    // 600 entries, less s1's key and s2 with its key, leaves 597.
    EXPECT_EQ(d->n, 597);
    // A freed slot is reused by the next new entry.
    EXPECT_EQ(dictionary_set(d, "new", nullptr), 0);
    EXPECT_EQ(d->n, 598);

    jt_test::LogCapture log;
    // Renaming onto an existing section fails with an error line and changes nothing.
    EXPECT_EQ(dictionary_secrename(d, "s3", "s4"), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "nsec=s4 exist error"));
    EXPECT_EQ(get(d, "s3\tk"), "3");
    // A missing old section gives -2.
    EXPECT_EQ(dictionary_secrename(d, "absent", "other"), -2);
    EXPECT_EQ(dictionary_secrename(d, "s3", "renamed"), 0);
    EXPECT_EQ(get(d, "renamed\tk"), "3");
    EXPECT_EQ(get(d, "renamed"), "<section>");
    EXPECT_FALSE(ini_has_entry(d, "s3"));
    // "s30" is not part of "s3".
    EXPECT_EQ(get(d, "s30\tk"), "30");
    const std::string huge(4095, 'h');
    // A new name of 4095 bytes is refused with -1, and the entries stay under "renamed".
    EXPECT_EQ(dictionary_secrename(d, "renamed", huge.c_str()), -1);
    EXPECT_EQ(get(d, "renamed\tk"), "3");
    dictionary_free(d);
}

TEST_F(IniTest, TypedGettersAndSectionKeys) {
    dictionary *d = ini_load_str(
        "[n]\nhex = 0x10\noct = 010\ndec = -42\nbad = x1\nf = 2.5\n"
        "[b]\ny = yes\nT = True\none = 1\nn = No\nz = 0\nf = false\nother = maybe\n");
    ASSERT_NE(d, nullptr);
    // Numbers are read with their prefix: 0x10 as hexadecimal 16, and 010 as octal 8.
    EXPECT_EQ(ini_get_long(d, "n\thex", 0), 16);
    EXPECT_EQ(ini_get_int(d, "n\toct", 0), 8);
    EXPECT_EQ(ini_get_int(d, "n\tdec", 0), -42);
    // A value that is present but not a number gives 0, not the default.
    EXPECT_EQ(ini_get_int(d, "n\tbad", 5), 0);
    EXPECT_EQ(ini_get_int(d, "n\tmissing", 5), 5);
    EXPECT_DOUBLE_EQ(ini_get_double(d, "n\tf", 0), 2.5);
    // yes, True and 1 read as 1; No, 0 and false read as 0; maybe returns the default.
    for (const char *k : {"b\ty", "b\tT", "b\tone"}) EXPECT_EQ(ini_get_bool(d, k, -1), 1) << k;
    for (const char *k : {"b\tn", "b\tz", "b\tf"}) EXPECT_EQ(ini_get_bool(d, k, -1), 0) << k;
    EXPECT_EQ(ini_get_bool(d, "b\tother", -1), -1);
    // Keys come back in text order. The array must have room for ini_section_key_count entries.
    EXPECT_EQ(ini_section_key_count(d, "b"), 7);
    std::vector<const char *> keys(7);
    EXPECT_EQ(ini_section_keys(d, "b", keys.data()), 7);
    EXPECT_STREQ(keys[0], "y");
    EXPECT_STREQ(keys[6], "other");
    // Lookups cut the key to 1024 bytes.
    const std::string longkey = "n\thex" + std::string(2000, 'z');
    // Setting accepts the 2005-byte key, and both the full key and its first 1024 bytes find the
    // same entry.
    ASSERT_EQ(ini_set(d, longkey.c_str(), "cut"), 0);
    EXPECT_EQ(ini_get_str(d, longkey.c_str(), nullptr), std::string("cut"));
    EXPECT_EQ(ini_get_str(d, longkey.substr(0, 1024).c_str(), nullptr), std::string("cut"));
    ini_unset(d, longkey.c_str());
    EXPECT_FALSE(ini_has_entry(d, longkey.c_str()));
    dictionary_free(d);
}

TEST_F(IniTest, DumpFormats) {
    dictionary *d = dictionary_new(0);
    jtile *f = jtopen_tmp();
    // Dumping an empty dictionary writes "empty dictionary". All three dumps go into one file.
    dictionary_dump(d, f);
    dictionary_set(d, "s", nullptr);
    dictionary_set(d, "s\tk", "v");
    dictionary_dump(d, f);
    ini_dump(d, f);
    jtseek(f, 0, SEEK_SET);
    // buf is zeroed and read with one byte to spare, so it stays NUL-terminated.
    char buf[256] = {};
    jtread(buf, 1, sizeof(buf) - 1, f);
    // dictionary_dump right-aligns the key and puts the value in brackets, with UNDEF for a
    // section. ini_dump writes [key]=[value], with a section's UNDEF left unbracketed.
    EXPECT_STREQ(buf,
                 "empty dictionary\n"
                 "                   s\t[UNDEF]\n"
                 "                 s\tk\t[v]\n"
                 "[s]=UNDEF\n"
                 "[s\tk]=[v]\n");
    jtclose(f);
    dictionary_free(d);
}

// ---- Written form -------------------------------------------------------------------------

TEST_F(IniTest, WrittenFormKeepsCommentsAndLayout) {
    const char *text =
        "; head comment\n"
        "\n"
        "[a]\n"
        "x = 1\n"
        "# about y\n"
        "y=2\n"
        "[b]\n"
        "\n"
        "; before c\n"
        "[c]\n"
        "z = 3\n"
        "; the end\n";
    // Comments and blank lines stay in place, and the spaces around '=' are dropped. A blank line
    // is added after [a]'s keys, before [b], and the tail comment ends the text.
    dictionary *d = ini_load_str(text);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(written(d),
              "; head comment\n"
              "\n"
              "[a]\n"
              "x=1\n"
              "# about y\n"
              "y=2\n"
              "\n"
              "[b]\n"
              "\n"
              "; before c\n"
              "[c]\n"
              "z=3\n"
              "; the end\n");
    dictionary_free(d);

    // Without a tail comment the form ends with a blank line; without sections every entry is
    // "key = value".
    d = ini_load_str("[s]\nk=v");
    EXPECT_EQ(written(d), "[s]\nk=v\n\n");
    dictionary_free(d);
    d = ini_load_str("a=1\nb = 2\n");
    // Without sections, each entry is written with its full TAB-joined key and " = ". The reload
    // reads it back as a key under the empty section.
    EXPECT_EQ(written(d), "\ta = 1\n\tb = 2\n");
    dictionary *again = ini_load_str(written(d).c_str());
    EXPECT_EQ(get(again, "\tb"), "2");
    dictionary_free(again);
    dictionary_free(d);
}

TEST_F(IniTest, KeysBeforeTheFirstSectionAreWrittenBack) {
    // A key before the first section is written before the first header and followed by a blank
    // line.
    dictionary *d = ini_load_str("; top\nversion = 3\n[s]\nk=v\n");
    ASSERT_NE(d, nullptr);
    const std::string out = written(d);
    EXPECT_EQ(out, "; top\nversion=3\n\n[s]\nk=v\n\n");
    dictionary *again = ini_load_str(out.c_str());
    EXPECT_EQ(get(again, "\tversion"), "3");
    EXPECT_EQ(get(again, "s\tk"), "v");
    dictionary_free(again);
    dictionary_free(d);
}

TEST_F(IniTest, ValuesThatNeedQuotesReadBackTheSame) {
    // The values include comment characters, leading or trailing blanks, leading quotes, doubled
    // quotes, a trailing backslash, '=', and high bytes, besides a plain and an empty value.
    const char *values[] = {
        "a;b",     "a#b",  " lead", "trail ",    "\ttab",          "\"starts",
        "'starts", "\"\"", "''",    "c:\\dir\\", "has \"dq\" ; x", "has 'sq' # x",
        "plain",   "",     "a=b",   "\x80\xff",
    };
    dictionary *d = dictionary_new(0);
    dictionary_set(d, "s", nullptr);
    for (size_t i = 0; i < std::size(values); ++i) {
        // ini_value_writable returns 1 for each value, and the reload must return each one
        // exactly.
        EXPECT_EQ(ini_value_writable(values[i]), 1) << values[i];
        ASSERT_EQ(dictionary_set(d, ("s\tk" + std::to_string(i)).c_str(), values[i]), 0);
    }
    int r = -1;
    const std::string out = written(d, &r);
    ASSERT_EQ(r, 0);
    dictionary *back = ini_load_str(out.c_str());
    ASSERT_NE(back, nullptr);
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(get(back, ("s\tk" + std::to_string(i)).c_str()), values[i]) << out;
    dictionary_free(back);
    dictionary_free(d);
}

TEST_F(IniTest, EntriesThatCannotReadBackAreRefused) {
    // A newline or a CR cannot stay on one line, and a value with both quote kinds plus a comment
    // character is refused as well.
    for (const char *v : {"two\nlines", "cr\rhere", "both \" and ' ; here"})
        EXPECT_EQ(ini_value_writable(v), 0) << v;
    // The refused keys are: empty, containing '=', starting with a comment character or '[', with
    // blanks at either end, containing a newline, or starting with the byte-order mark.
    for (const char *k : {"", "a=b", "#k", ";k", "[k", " k", "k ", "k\nl", "\xEF\xBB\xBFk"})
        EXPECT_EQ(ini_key_writable(k), 0) << k;
    // The refused section names are: empty, containing ']', a TAB or a newline, or starting with a
    // blank.
    for (const char *s : {"", "a]b", "a\tb", " s", "l\n"})
        EXPECT_EQ(ini_section_writable(s), 0) << s;
    EXPECT_EQ(ini_key_writable("ok key"), 1);
    EXPECT_EQ(ini_section_writable("session/x"), 1);

    jt_test::LogCapture log;
    dictionary *d = dictionary_new(0);
    dictionary_set(d, "s", nullptr);
    dictionary_set(d, "s\tk", "two\nlines");
    int r = 0;
    // ini_write returns -1 when an entry cannot be written. The text it produced is not checked.
    written(d, &r);
    EXPECT_EQ(r, -1);
    dictionary_free(d);

    // A key that begins with a byte-order mark, saved as the file's first line, would lose
    // the mark when read back.
    d = ini_load_str("x\n\xEF\xBB\xBF" "e=1\n[s]\nk=v\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(get(d, "\t\xEF\xBB\xBF" "e"), "1");
    written(d, &r);
    EXPECT_EQ(r, -1);
    dictionary_free(d);
}

// ---- crudini as the peer ------------------------------------------------------------------

std::string run(const std::string &cmd) {
    std::string out;
    // popen runs the command through the shell, and its output is read until end of file.
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    // A nonzero pclose status is appended, so the output of a failing command cannot match an
    // expected text.
    if (status != 0) out += "<exit " + std::to_string(status) + ">";
    return out;
}

class IniPeer : public IniTest {
  protected:
    void SetUp() override {
        IniTest::SetUp();
        char tmpl[] = "/tmp/ini_peer_XXXXXX";
        // mkstemp creates an empty file with a unique name. The descriptor is closed and only the
        // path is kept, which TearDown unlinks.
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }
    void save(const dictionary *d) {
        // O_TRUNC drops the previous content. The descriptor is handed to jtfdopen_fd and closed
        // by jtclose, whose result is checked so that a failed close fails the test.
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        jtile *f = jtfdopen_fd(fd, "w");
        ASSERT_EQ(ini_write(d, f), 0);
        ASSERT_EQ(jtclose(f), 0);
    }
    dictionary *load() {
        jtile *f = jtfdopen_fd(open(path_.c_str(), O_RDONLY), "r");
        // iniparser_load_all reads from the open virtual file, with null as its second argument.
        dictionary *d = iniparser_load_all(f, nullptr);
        jtclose(f);
        return d;
    }
    // 2>&1 puts crudini's error output into the compared text.
    std::string crudini(const std::string &args) { return run("crudini " + args + " 2>&1"); }
    std::string path_;
};

TEST_F(IniPeer, CrudiniReadsWhatWeWrite) {
    dictionary *d = ini_load_str(
        "; sessions\n[session/a]\nhost = example.org\nport = 22\n\n[session/b]\nhost = b.example\n"
        "User = Mixed Case\n[proxy]\nurl = http://p:3128/x?y=1\n");
    ASSERT_NE(d, nullptr);
    save(d);
    // With only a file, --get lists the sections in text order. With a section, it lists that
    // section's keys with their case kept.
    EXPECT_EQ(crudini("--get " + path_), "session/a\nsession/b\nproxy\n");
    EXPECT_EQ(crudini("--get " + path_ + " session/b"), "host\nUser\n");
    EXPECT_EQ(crudini("--get " + path_ + " session/a port"), "22\n");
    EXPECT_EQ(crudini("--get " + path_ + " session/b User"), "Mixed Case\n");
    EXPECT_EQ(crudini("--get " + path_ + " proxy url"), "http://p:3128/x?y=1\n");
    dictionary_free(d);
}

TEST_F(IniPeer, WeReadWhatCrudiniWrites) {
    ASSERT_EQ(crudini("--set " + path_ + " log level err"), "");
    ASSERT_EQ(crudini("--set " + path_ + " log file '/var/log/jt dd.log'"), "");
    ASSERT_EQ(crudini("--set " + path_ + " other key 'x=y'"), "");
    // '' names the area before any section, which the loader reads as the empty section, "\ttop".
    ASSERT_EQ(crudini("--set " + path_ + " '' top 1"), "");
    dictionary *d = load();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(get(d, "log\tlevel"), "err");
    EXPECT_EQ(get(d, "log\tfile"), "/var/log/jt dd.log");
    EXPECT_EQ(get(d, "other\tkey"), "x=y");
    EXPECT_EQ(get(d, "\ttop"), "1");
    // Our rewrite of crudini's file keeps what crudini reads.
    save(d);
    EXPECT_EQ(crudini("--get " + path_ + " log file"), "/var/log/jt dd.log\n");
    // After our rewrite, crudini finds the top key under DEFAULT, the name it uses for entries
    // before any section.
    EXPECT_EQ(crudini("--get " + path_ + " DEFAULT top"), "1\n");
    EXPECT_EQ(crudini("--get " + path_ + " other"), "key\n");
    dictionary_free(d);
}

}  // namespace
