// Command-line texts; splitting checked against the quoting of Python's subprocess.list2cmdline.
#include "libpal/string/str_cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

std::vector<std::string> split(const char *line) {
    int argc = -1;
    size_t nchars = 0;
    str_cmdline_to_argv(line, nullptr, nullptr, &argc, &nchars);
    std::vector<char *> argv(argc, reinterpret_cast<char *>(1));
    // One spare byte on each side catches a fill that disagrees with the count.
    std::vector<char> chars(nchars + 1, '#');
    int argc2 = -1;
    size_t nchars2 = 0;
    str_cmdline_to_argv(line, argv.data(), chars.data(), &argc2, &nchars2);
    EXPECT_EQ(argc2, argc);
    EXPECT_EQ(nchars2, nchars);
    EXPECT_EQ(chars[nchars], '#');
    EXPECT_EQ(argv[argc - 1], nullptr);
    std::vector<std::string> r;
    size_t used = 0;
    for (int i = 0; i + 1 < argc; ++i) {
        EXPECT_EQ(argv[i], chars.data() + used);  // packed one after another
        r.emplace_back(argv[i]);
        used += r.back().size() + 1;
    }
    EXPECT_EQ(used, nchars);
    return r;
}

using Args = std::vector<std::string>;

TEST(StrCmdlineToArgv, Table) {
    struct Case {
        const char *line;
        Args args;
    };
    const Case cases[] = {
        {"prog \"a b\" c\\\"d", {"prog", "a b", "c\"d"}},
        {"", {}},
        {" \t ", {}},
        {"  prog   a\t\tb  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
        {"p\\\"q r", {"p\\q r"}},                // the program: a quote toggles even after '\'
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},     // 2n backslashes + quote: n, quote toggles
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},       // 2n+1: n and a literal quote
        {"p a\\\\b", {"p", "a\\\\b"}},           // backslashes alone are kept
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},  // two quotes inside quotes
        {"p 'a b' c", {"p", "a b", "c"}},        // single quotes quote too
        {"p \"\" x", {"p", "", "x"}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
    };
    for (const auto &c : cases) EXPECT_EQ(split(c.line), c.args) << c.line;
    int argc = -1;
    size_t nchars = 99;
    str_cmdline_to_argv(nullptr, nullptr, nullptr, &argc, &nchars);
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(nchars, 0u);
}

// Lines built by Python's list2cmdline split back into the same arguments.
TEST(StrCmdlineToArgv, SplitsPythonList2cmdline) {
    std::mt19937 rng(42);
    auto pick = [&](const std::string &alphabet, int min_len, int max_len) {
        std::string s;
        for (int n = std::uniform_int_distribution<int>(min_len, max_len)(rng); n > 0; --n) {
            s += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
        }
        return s;
    };
    std::vector<Args> lists;
    std::vector<jt_test::PeerQuestion> qs;
    for (int i = 0; i < 300; ++i) {
        // The program name follows simpler rules, so it gets no quotes or backslashes.
        Args args{pick("ab ./", 1, 6)};
        for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
            args.push_back(pick("ab \t\"\\", 0, 8));
        }
        lists.push_back(args);
        qs.push_back({"list2cmdline", args});
    }
    const auto answers = jt_test::ask_python_peer(qs);
    for (size_t i = 0; i < lists.size(); ++i) {
        const std::string line = jt_test::from_hex(answers[i]);
        EXPECT_EQ(split(line.c_str()), lists[i]) << "[" << line << "]";
    }
}

TEST(StrCutFirstArg, Table) {
    struct Case {
        const char *line, *first, *rest;  // rest null: nothing after the first argument
    };
    const Case cases[] = {
        {"/bin/ls -l /tmp", "/bin/ls", "-l /tmp"},
        {"\"/opt/my app/run\" -x", "\"/opt/my app/run\"", "-x"},
        {"prog  two", "prog", " two"},
        {"prog", "prog", nullptr},
        {"\"a b\"", "\"a b\"", nullptr},
        {"\"unclosed arg", "\"unclosed arg", nullptr},
        {"", "", nullptr},
    };
    for (const auto &c : cases) {
        std::string buf = c.line;
        char *rest = str_cut_first_arg(buf.data());
        EXPECT_STREQ(buf.c_str(), c.first) << c.line;
        if (c.rest) {
            ASSERT_NE(rest, nullptr) << c.line;
            EXPECT_STREQ(rest, c.rest);
        } else {
            EXPECT_EQ(rest, nullptr) << c.line;
        }
    }
    EXPECT_EQ(str_cut_first_arg(nullptr), nullptr);
}

TEST(StrFirstWord, GetAndReplace) {
    char out[8];
    EXPECT_STREQ(str_get_first_word("ls -l", out, sizeof(out)), "ls");
    EXPECT_STREQ(str_get_first_word("single", out, sizeof(out)), "single");
    EXPECT_STREQ(str_get_first_word("verylongword x", out, sizeof(out)), "verylon");
    EXPECT_STREQ(str_get_first_word("", out, sizeof(out)), "");

    char big[64];
    EXPECT_STREQ(str_replace_first_word("ls -l /tmp", "/bin/ls", big, sizeof(big)),
                 "/bin/ls -l /tmp");
    EXPECT_STREQ(str_replace_first_word("ls", "/bin/ls", big, sizeof(big)), "/bin/ls");
    jt_test::LogCapture cap;
    EXPECT_STREQ(str_replace_first_word("ls -l", "/bin/ls", out, sizeof(out)), "");
    EXPECT_FALSE(cap.lines().empty());  // a cut command line would run something else
}

TEST(StrJoinArgs, QuotesArgumentsWithSpaces) {
    const char *args[] = {"jtdd", "if=/dev/sda", "of=/mnt/my disk.img", ""};
    char out[64];
    EXPECT_EQ(str_join_args(4, args, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "jtdd if=/dev/sda \"of=/mnt/my disk.img\"  ");
    EXPECT_EQ(str_join_args(0, args, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    char small[10];
    EXPECT_EQ(str_join_args(2, args, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "jtdd if=/");  // cut to the buffer, still terminated
}

}  // namespace
