// POSIX regular expressions: yes/no matches, first-match spans and replace-all, checked against
// GNU sed, GNU grep and Python's re.
#include "libpal/regex/regmatch.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/run_cmd.h"
#include "support/str_peer.h"

namespace {

using jt_test::LogCapture;

std::string replace(const std::string &text, const std::string &pat, const std::string &rep) {
    char *r = str_regex_replace(text.c_str(), pat.c_str(), rep.c_str());
    if (r == nullptr) return "<null>";
    std::string s(r);
    os_free(r);
    return s;
}

TEST(Regmatch, MatchesWithAndWithoutCase) {
    struct Case {
        const char *pattern;
        const char *text;
        int icase;
        int want;
    };
    const Case cases[] = {
        {"^ab+c$", "abbbc", 0, 1},
        {"^ab+c$", "ABC", 0, 0},
        {"^ab+c$", "ABC", 1, 1},
        {"^ab+c$", "abbbcd", 0, 0},
        {"b", "abc", 0, 1},
        {"x|y", "abc", 0, 0},
        {"", "", 0, 1},
        {"a.c", "a\nc", 0, 1},
        {"[[:digit:]]{3}", "a123", 0, 1},
        {"(ab)+$", "xabab", 0, 1},
        {"colou?r", "COLOR", 1, 1},
        {"colou?r", "COLOR", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(regmatch_imp(c.pattern, c.text, c.icase), c.want)
            << c.pattern << " / " << c.text << " icase " << c.icase;
    }
    // the short forms take the text first
    EXPECT_EQ(regmatch_case("ABC", "^abc$"), 0);
    EXPECT_EQ(regmatch_icase("ABC", "^abc$"), 1);
    EXPECT_EQ(regmatch_case("abc", "^abc$"), 1);
}

TEST(Regmatch, BadPatternsAreLoggedWithTheCompilersReason) {
    for (const char *pat : {"a(", "[a", "a{2,1}", "\\"}) {
        LogCapture log;
        EXPECT_EQ(regmatch_imp(pat, "a(", 0), 0) << pat;
        const cns_reg_result r = cns_reg("a(", pat);
        EXPECT_EQ(r.status, 1) << pat;
        EXPECT_EQ(r.start, -1) << pat;
        EXPECT_EQ(r.end, -1) << pat;
        EXPECT_EQ(replace("a(", pat, "x"), "<null>") << pat;

        ASSERT_EQ(log.lines().size(), 3u) << log.dump();
        for (const auto &l : log.lines()) {
            EXPECT_EQ(l.flags & 0xff, LOG2_ERR);
            EXPECT_EQ(l.tag, "pal");
        }
        // regcomp sets no errno: the line carries regerror's reason, never an errno text
        const std::string &m = log.lines()[0].text;
        EXPECT_EQ(m.rfind("regcomp: ", 0), 0u) << m;
        EXPECT_GT(m.size(), strlen("regcomp: \n")) << m;
        EXPECT_EQ(m.find("Success"), std::string::npos) << m;
        const std::string reason = m.substr(9, m.size() - 10);
        EXPECT_EQ(log.lines()[1].text, reason + ": regex '" + pat + "'\n");
        EXPECT_EQ(log.lines()[2].text, reason + ": regex '" + pat + "'\n");
    }
}

TEST(CnsReg, FirstMatchSpan) {
    struct Case {
        const char *text;
        const char *pattern;
        int status;
        int64_t start, end;
    };
    const Case cases[] = {
        {"aabbbc", "b+", 0, 2, 5}, {"aabbbc", "x", 1, -1, -1},
        {"abc", "b*", 0, 0, 0},  // the first match is the empty one at the start
        {"abc", "$", 0, 3, 3},     {"", "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const cns_reg_result r = cns_reg(c.text, c.pattern);
        EXPECT_EQ(r.status, c.status) << c.pattern;
        EXPECT_EQ(r.start, c.start) << c.pattern;
        EXPECT_EQ(r.end, c.end) << c.pattern;
    }
}

struct SpanCase {
    const char *pattern;
    std::vector<std::string> texts;
};

// Patterns whose matches are never empty, each over several texts (no newlines).
const SpanCase kSpanCases[] = {
    {"b+", {"aabbbc", "b", "xyz", "abab"}},
    // leftmost-longest: POSIX takes the longer alternative
    {"a|ab", {"abc", "xab", "ba"}},
    {"(a|ab)(c|bcd)", {"abcd", "xabcdx", "ac"}},
    {"(foo|foobar)x?", {"foobarx", "foox", "fobar"}},
    {"[0-9]+", {"a1b22c333", "none", "7"}},
    {"colou?r", {"color colour", "colouur"}},
    {"[[:alpha:]]+", {"12ab34", "!!!"}},
    {"^abc", {"abcabc", "xabc"}},
    {"c$", {"abcc", "cab"}},
    {"[^a-c]+", {"abcxyzabc", "aaa"}},
    {"(ab)+", {"xabababy", "ba"}},
    {"a{2,3}", {"a aa aaaa", "a"}},
    {"\\.", {"1.2", "12"}},
    {"x*y", {"axxxyb", "yy", "xx"}},
};

// grep -E -o -b -n prints "line:offset:match" for every match; the first one per line is the
// span the search must give.
TEST(CnsReg, SpansAgreeWithGrep) {
    jt_test::ScratchDir dir;
    std::string script;
    for (size_t i = 0; i < std::size(kSpanCases); ++i) {
        const auto &c = kSpanCases[i];
        std::string lines;
        for (const auto &t : c.texts) lines += t + "\n";
        dir.put("t" + std::to_string(i), lines);
        dir.put("p" + std::to_string(i), std::string(c.pattern) + "\n");
        script += "echo '#" + std::to_string(i) + "'; grep -E -o -b -n -f '" +
                  dir.file("p" + std::to_string(i)) + "' '" + dir.file("t" + std::to_string(i)) +
                  "'; ";
    }
    std::string out;
    // grep's status is 1 when the last file has no match: only a failure to run counts
    ASSERT_NE(jt_test::run_cmd("LC_ALL=C; export LC_ALL; " + script, &out), -1);

    // case -> line -> first (offset in file, match)
    std::map<size_t, std::map<size_t, std::pair<size_t, std::string>>> first;
    std::istringstream in(out);
    size_t cur = 0;
    for (std::string line; std::getline(in, line);) {
        if (line[0] == '#') {
            cur = std::stoul(line.substr(1));
            continue;
        }
        const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
        const size_t lno = std::stoul(line.substr(0, c1));
        const size_t off = std::stoul(line.substr(c1 + 1, c2 - c1 - 1));
        first[cur].emplace(lno, std::make_pair(off, line.substr(c2 + 1)));
    }
    size_t matched = 0;
    for (size_t i = 0; i < std::size(kSpanCases); ++i) {
        const auto &c = kSpanCases[i];
        size_t line_start = 0;
        for (size_t k = 0; k < c.texts.size(); ++k) {
            const std::string &t = c.texts[k];
            const cns_reg_result r = cns_reg(t.c_str(), c.pattern);
            const auto it = first[i].find(k + 1);
            if (it == first[i].end()) {
                EXPECT_EQ(r.status, 1) << c.pattern << " / " << t;
            } else {
                ++matched;
                const auto start = static_cast<int64_t>(it->second.first - line_start);
                EXPECT_EQ(r.status, 0) << c.pattern << " / " << t;
                EXPECT_EQ(r.start, start) << c.pattern << " / " << t;
                EXPECT_EQ(r.end, start + static_cast<int64_t>(it->second.second.size()))
                    << c.pattern << " / " << t;
            }
            line_start += t.size() + 1;
        }
    }
    EXPECT_GT(matched, std::size(kSpanCases));
}

// Python's re finds the leftmost match by trying alternatives in order; for these patterns
// that is also the leftmost-longest one, empty matches included.
TEST(CnsReg, SpansAgreeWithPythonWhereFirstIsLongest) {
    struct Case {
        const char *pattern;
        const char *text;
    };
    const Case cases[] = {
        {"b+", "aabbbc"},       {"b*", "abc"},
        {"b*", "bbc"},          {"[0-9]+", "ab123c45"},
        {"x*y", "axxxyb"},      {"colou?r", "colour"},
        {"a.c", "xxabcx"},      {"\\.", "1.2"},
        {"^abc", "abcabc"},     {"c$", "abcc"},
        {"$", "abc"},           {"(ab)+", "xabababy"},
        {"a{2,3}", "a aaaa"},   {"[^a-c]+", "abxyc"},
        {"q", "abc"},           {"", ""},
        {"(ab|cd)+", "xcdabe"}, {"[a-z]+@[a-z]+", "mail me@host now"},
    };
    std::vector<jt_test::PeerQuestion> questions;
    for (const auto &c : cases) questions.push_back({"re_search", {c.pattern, c.text}});
    const std::vector<std::string> py = jt_test::ask_python_peer(questions);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const cns_reg_result r = cns_reg(cases[i].text, cases[i].pattern);
        const std::string got =
            r.status != 0 ? "none" : std::to_string(r.start) + "," + std::to_string(r.end);
        EXPECT_EQ(got, py[i]) << cases[i].pattern << " / " << cases[i].text;
    }
}

TEST(StrRegexReplace, KnownResults) {
    struct Case {
        const char *text;
        const char *pattern;
        const char *rep;
        const char *want;
    };
    const Case cases[] = {
        {"aXbXc", "X", "--", "a--b--c"},
        {"abc", "q", "--", "abc"},
        {"", "q", "--", ""},
        // the replacement is not searched again
        {"aaa", "a", "aa", "aaaaaa"},
        // "^" only at the start of the text
        {"aaa", "^a", "b", "baa"},
        // metacharacters are not a copy of the text
        {"ab", ".", ".", ".."},
        // empty matches: replaced, then one character copied; none right after a match
        {"abc", "b*", "-", "-a-c-"},
        {"abc", "x*", "-", "-a-b-c-"},
        {"", "x*", "-", "-"},
        {"abc", ".*", "X", "X"},
        {"ab", "$", "-", "ab-"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(replace(c.text, c.pattern, c.rep), c.want) << c.pattern << " over " << c.text;
    }
}

// GNU sed -E 's/PAT/REP/g' follows the same rules: leftmost-longest matches, an empty match
// replaced and stepped over, none right after a match. The replacement is literal here, so
// '&' and '\' are escaped for sed.
TEST(StrRegexReplace, AgreesWithSed) {
    struct Case {
        const char *text;
        const char *pattern;
        const char *rep;
    };
    const Case cases[] = {
        {"aXbXc", "X", "--"},        {"aaa", "a", "aa"},
        {"aaa", "^a", "b"},          {"aaa", "^", "-"},
        {"aaa", "a$", "-"},          {"ab", ".", "."},
        {"abc", "b*", "-"},          {"baaac", "a*", "-"},
        {"abc", "x*", "-"},          {"", "x*", "-"},
        {"abc", ".*", "X"},          {"ab", "$", "-"},
        {"abab", "a|ab", "[&]"},     {"baaac", "a*", "\\"},
        {"ababxab", "(ab)+", "Z"},   {"a1b22c333", "[0-9]+", "#"},
        {"x,x,ax", "(^|,)x", "Y"},   {"1.2.3", "\\.", ","},
        {"foo", "o", "/|\\&$1"},     {"a  b\tc", "[[:space:]]+", " "},
        {"xabx", "ab", "ab"},        {"abcabc", "(a|ab)(c|bcd)?", "<>"},
        {"aaa", "a*?", "-"},         {"hello world", "o*", "0"},
        {"mississippi", "s*i", "!"},
    };
    jt_test::ScratchDir dir;
    std::string script;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string rep;
        for (const char *p = cases[i].rep; *p != '\0'; ++p) {
            if (*p == '&' || *p == '\\') rep += '\\';
            rep += *p;
        }
        // \001 never occurs in the patterns: it serves as the s command's delimiter
        dir.put("s" + std::to_string(i),
                std::string("s\001") + cases[i].pattern + "\001" + rep + "\001g\n");
        dir.put("t" + std::to_string(i), std::string(cases[i].text) + "\n");
        script += "sed -E -f '" + dir.file("s" + std::to_string(i)) + "' '" +
                  dir.file("t" + std::to_string(i)) + "' || echo '<sed failed>'; ";
    }
    std::string out;
    ASSERT_EQ(jt_test::run_cmd("LC_ALL=C; export LC_ALL; " + script, &out), 0);
    std::istringstream in(out);
    for (const auto &c : cases) {
        std::string want;
        ASSERT_TRUE(static_cast<bool>(std::getline(in, want))) << c.pattern;
        EXPECT_EQ(replace(c.text, c.pattern, c.rep), want) << c.pattern << " over " << c.text;
    }
}

TEST(StrRegexReplace, NullArgumentsAreRefused) {
    LogCapture log;
    EXPECT_EQ(str_regex_replace(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(str_regex_replace("a", nullptr, "b"), nullptr);
    EXPECT_EQ(str_regex_replace("a", "a", nullptr), nullptr);
    EXPECT_EQ(regmatch_imp(nullptr, "a", 0), 0);
    EXPECT_EQ(cns_reg(nullptr, "a").status, 1);
    EXPECT_EQ(log.count(LOG2_ERR, "chk_assert failed"), 5) << log.dump();
}

}  // namespace
