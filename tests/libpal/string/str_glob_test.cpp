// Wildcard matching, against a table and against Python's fnmatch.
#include "libpal/string/str_glob.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

// One row: the pattern, the text, whether case is folded, and the expected result (1 means a
// match).
struct GlobCase {
    const char *pattern, *text;
    int icase, expect;
};

TEST(PlGlob, Table) {
    // An unclosed class and a trailing backslash are read as literal text. ']' placed first in a
    // class is a member. A reversed range holds nothing, and only ASCII letters fold when icase is
    // set.
    const GlobCase cases[] = {
        {"*.e01", "image.E01", 0, 0},
        {"*.e01", "image.E01", 1, 1},
        {"a?c", "abc", 0, 1},
        {"a?c", "ac", 0, 0},
        {"[!0-9]x", "ax", 0, 1},
        {"[!0-9]x", "1x", 0, 0},
        {"[a", "[a", 0, 1},  // unclosed class: ordinary text
        {"[a", "a", 0, 0},
        {"x[a-", "x[a-", 0, 1},
        {"a\\*b", "a*b", 0, 1},
        {"a\\*b", "axb", 0, 0},
        {"a\\", "a\\", 0, 1},  // a trailing backslash stands for itself
        {"[]]", "]", 0, 1},    // ']' first in a class is a member
        {"[!]]", "]", 0, 0},
        {"[!]]", "a", 0, 1},
        {"[a-]", "-", 0, 1},
        {"[z-a]", "m", 0, 0},  // a reversed range holds nothing
        {"[A-C]", "b", 1, 1},
        {"[a-c]", "B", 1, 1},
        {"[a-c]", "B", 0, 0},
        {"*", "", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"?", "", 0, 0},
        {"*a*b*c", "xxaxxbxxbxc", 0, 1},
        {"*a*b*c", "xxaxxbxxbx", 0, 0},
        {"a*", "a", 0, 1},
        {"*[0-9]", "disk9", 0, 1},
        {"*[0-9]", "disk", 0, 0},
        {"seg.[Ee]0?", "seg.E07", 0, 1},
        {"\xe9*", "\xe9t\xe9", 0, 1},  // high bytes compare as themselves
        {"\xc9*", "\xe9t\xe9", 1, 0},  // only ASCII letters fold
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pl_glob_match(c.pattern, c.text, c.icase, 0), c.expect)
            << "pattern [" << c.pattern << "] text [" << c.text << "] icase " << c.icase;
    }
    // A null pattern or a null text never matches.
    EXPECT_EQ(pl_glob_match(nullptr, "a", 0, 0), 0);
    EXPECT_EQ(pl_glob_match("a", nullptr, 0, 0), 0);
}

TEST(PlGlob, AnyOfBarSeparatedPatterns) {
    // '|' splits patterns even after a backslash, and an empty alternative matches only the empty
    // name. The _imatch form folds case.
    EXPECT_EQ(pl_glob_match_any("disk.vmdk", "*.vhd|*.vmdk"), 1);
    EXPECT_EQ(pl_glob_match_any("disk.VMDK", "*.vhd|*.vmdk"), 0);
    EXPECT_EQ(pl_glob_imatch_any("disk.VMDK", "*.vhd|*.vmdk"), 1);
    EXPECT_EQ(pl_glob_match_any("disk.raw", "*.vhd|*.vmdk"), 0);
    EXPECT_EQ(pl_glob_match_any("", "a||b"), 1);  // the empty pattern matches the empty name
    EXPECT_EQ(pl_glob_match_any("x", "a||b"), 0);
    EXPECT_EQ(pl_glob_match_any("b", "a|b"), 1);
    EXPECT_EQ(pl_glob_match_any("a|b", "a\\|b"), 0);  // '|' always separates
    EXPECT_EQ(pl_glob_match_any(nullptr, "*"), 0);
    EXPECT_EQ(pl_glob_match_any("a", nullptr), 0);
}

TEST(PlGlob, VerboseExplainsFailures) {
    jt_test::LogCapture cap;
    // The _dbg forms log at LOG2_DBG why each alternative failed, while the plain form logs
    // nothing.
    EXPECT_EQ(pl_glob_match_any_dbg("abc", "a?c?|[x]"), 0);
    EXPECT_TRUE(cap.has(LOG2_DBG, "Wildcard: anything but nul")) << cap.dump();
    EXPECT_TRUE(cap.has(LOG2_DBG, "return false")) << cap.dump();
    cap.clear();
    EXPECT_EQ(pl_glob_imatch_any_dbg("ab", "ab[c]"), 0);
    EXPECT_TRUE(cap.has(LOG2_DBG, "Character class: No possible match")) << cap.dump();
    cap.clear();
    EXPECT_EQ(pl_glob_match_any("abc", "a?c?|[x]"), 0);  // quiet without the flag
    EXPECT_TRUE(cap.lines().empty());
}

// Random patterns over the wildcard syntax that fnmatch shares (no backslash) must agree
// with fnmatch.fnmatchcase, with and without case folding.
TEST(PlGlob, AgreesWithPythonFnmatch) {
    std::mt19937 rng(1234);
    // Draws a string of 0 to max_len characters from the alphabet.
    auto pick = [&](const std::string &alphabet, int max_len) {
        std::string s;
        const int len = std::uniform_int_distribution<int>(0, max_len)(rng);
        for (int i = 0; i < len; ++i) {
            s += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
        }
        return s;
    };
    std::vector<jt_test::PeerQuestion> questions;
    for (int i = 0; i < 4000; ++i) {
        const int icase = i % 2;
        // The text alphabets include '-', ']', '!' and '[' as well, so that literal matching of
        // those characters is compared too. The case-folding questions use mixed-case letters.
        const std::string pat = pick(icase ? "aAbB*?[]!-" : "ab*?[]!-c", 7);
        const std::string text = pick(icase ? "aAbB-]!" : "abc-]![", 6);
        questions.push_back({icase ? "fnmatch_icase" : "fnmatch", {pat, text}});
    }
    const auto answers = jt_test::ask_python_peer(questions);
    int mismatches = 0, matches = 0;
    for (size_t i = 0; i < questions.size(); ++i) {
        const auto &q = questions[i];
        const int icase = q.mode == "fnmatch_icase";
        const int ours = pl_glob_match(q.fields[0].c_str(), q.fields[1].c_str(), icase, 0);
        matches += ours;
        // Each mismatch is counted, but only the first 19 are reported.
        if (std::to_string(ours) != answers[i] && ++mismatches < 20) {
            ADD_FAILURE() << "pattern [" << q.fields[0] << "] text [" << q.fields[1] << "] icase "
                          << icase << ": ours " << ours << " python " << answers[i];
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Over 100 matches show the random sample is not made only of failures.
    EXPECT_GT(matches, 100);  // the sample holds plenty of matches, not only failures
}

}  // namespace
