// The rule-text parser: the forms it accepts and their normalised text, and hostile texts with
// their exact "line:column" messages, after which the rules in force stay.
#include "libpal/qexpr/qparser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"

namespace {

// normalize wraps qexpr_normalize_text and returns its text as a std::string. A null result
// becomes the marker "<null>", so a refused text differs from an accepted text that yields "".
// When err is given, the message buffer is copied into it.
std::string normalize(const std::string &text, std::string *err = nullptr) {
    // The buffer starts empty, so err reads "" if the call writes no message.
    char e[QEXPR_ERR_SIZE] = "";
    char *out = qexpr_normalize_text(text.c_str(), e);
    if (err != nullptr) *err = e;
    if (out == nullptr) return "<null>";
    std::string s(out);
    // The caller owns the returned text, and it is released with os_free once it has been copied.
    os_free(out);
    return s;
}

// Each accepted text must normalise to the expected form, that form must normalise to itself
// again, and the syntax check must return 0.
TEST(Qparser, AcceptedFormsAndTheirNormalisedText) {
    struct Case {
        const char *text;
        // The expected form has one line per command, each ending in "\n". A plain command starts
        // with a space, and a prefixed one starts with its prefix, as in "~ ! tag == net\n".
        const char *normal;
    };
    // In these cases comments, semicolons and blank lines leave nothing behind, and an unclosed
    // single-quoted span swallows the rest of the text. So "'never closed" and "" both normalise
    // to "" and still pass the check.
    const Case cases[] = {
        {"level>=3", " level >= 3\n"},
        {"level >= 3", " level >= 3\n"},
        {"level==net", " level == net\n"},
        {"a<b", " a < b\n"},
        {"a <=b", " a <= b\n"},
        {"  ~  !  tag  ==  net  ;  # c\n", "~ ! tag == net\n"},
        {"a == 1; b == 2;c==3", " a == 1\n b == 2\n c == 3\n"},
        {"# x; a == 1", " a == 1\n"},
        {"a == 1 # x == 2\nb == 3", " a == 1\n b == 3\n"},
        {"a == 1#x\nb == 3", " a == 1\n b == 3\n"},
        {"'comment\nacross; lines' a == 1", " a == 1\n"},
        {"@ include \"/a b\"", "@ include \"/a b\"\n"},
        {"@rule_mode and", "@ rule_mode and\n"},
        {"~@ rule_mode  and ", "~ @ rule_mode and\n"},
        {"a == \"x y\"", " a == \"x y\"\n"},
        {"a == \"multi\nline\"", " a == multi\\nline\n"},
        {"a == \"unterminated", " a == unterminated\n"},
        {"a\t==\tb\r\n", " a == b\n"},
        {"x.y-z@w_1 == 1", " x.y-z@w_1 == 1\n"},
        {"_a gfind b", " _a gfind b\n"},
        {"m !findhex 41?43", " m !findhex 41?43\n"},
        {"m == a\\x41\\tb", " m == aA\\tb\n"},
        {"'never closed", ""},
        {"", ""},
        {";;\n\n# only comments", ""},
    };
    for (const auto &c : cases) {
        std::string err;
        const std::string once = normalize(c.text, &err);
        EXPECT_EQ(once, c.normal) << "[" << c.text << "] " << err;
        // Normalised text must be a fixed point. For example, " a == multi\\nline\n" has to read
        // back unchanged rather than gain a second escape.
        EXPECT_EQ(normalize(once), once) << "normalised text reads back the same: " << once;
        char e[QEXPR_ERR_SIZE] = "";
        EXPECT_EQ(qexpr_check_text(c.text, e), 0) << c.text << ": " << e;
    }
}

// Each bad text gives its exact message; the set keeps the rules it had.
TEST(Qparser, HostileTextsKeepTheOldRules) {
    struct Case {
        std::string text;
        std::string err;
        bool at_commit;  // found when the commands are applied, not by the syntax check
    };
    // Character-level errors read "line:column [char-0xhex]", where a value below 0x10 is padded
    // with a space, as in "0x a" for a newline. Errors found at the end of a command, in its
    // operator or in a findhex operand give column 0.
    const Case cases[] = {
        {"~#x", "1:2 [#-0x23] error:  ban_cmd character cannot appear", false},
        {"~\n", "1:2 [\n-0x a] error:  ban_cmd character cannot appear", false},
        {"~~a == 1", "1:2 [~-0x7e] error:  ban_cmd character cannot appear", false},
        {"1abc == 3", "1:1 [1-0x31] error: Var must start with letter or underscore", false},
        {"! 3 == 1", "1:3 [3-0x33] error: Var must start with letter or underscore", false},
        {"@@x", "1:2 [@-0x40] error: Var must start with letter or underscore", false},
        {"\xff", "1:1 [\xff-0xff] error: Var must start with letter or underscore", false},
        {"a$ == 1", "1:2 [$-0x24] syntax error=2", false},
        {std::string("a\x01 == 1"), "1:2 [\x01-0x 1] syntax error=2", false},
        {"@ include/x", "1:10 [/-0x2f] syntax error=2", false},
        {"a 3", "1:3 [3-0x33] syntax error=3", false},
        {"a == 1\n  b ? 2", "2:5 [?-0x3f] syntax error=3", false},
        {"a =\"x\"", "1:4 [\"-0x22] syntax error=4", false},
        {"a ==-1", "1:5 [--0x2d] syntax error=4", false},
        {"a ==\n", "1:5 [\n-0x a] syntax error=5", false},
        {"a == \r\n", "1:6 [\r-0x d] syntax error=5", false},
        {"a == \"x\"y", "1:9 [y-0x79] syntax error=6", false},
        {"a == x y", "1:8 [y-0x79] syntax error=6", false},
        {"x == 1\n\na == 'q' \"", "3:10 [\"-0x22] syntax error=6", false},
        {"a", "1:0 mode=3 Incomplete expression error", false},
        {"a\nb == 1", "1:0 mode=3 Incomplete expression error", false},
        {"x == 1\n~", "2:0 mode=1 Incomplete expression error", false},
        {"!", "1:0 mode=2 Incomplete expression error", false},
        {"a ;", "1:0 mode=4 Incomplete expression error", false},
        {"a ==", "1:0 mode=5 Incomplete expression error", false},
        {"a ==;", "1:0 mode=5 Incomplete expression error", false},
        {"a == ", "1:0 mode=6 Incomplete expression error", false},
        {"a == #", "1:0 mode=6 Incomplete expression error", false},
        {"@ include", "1:0 mode=3 Incomplete expression error", false},
        {"a!=3", "1:0 opcode=[!=3] Unsupported", false},
        {"a = 3", "1:0 opcode=[=] Unsupported", false},
        {"x == 1\na =! 3", "2:0 opcode=[=!] Unsupported", false},
        {"a =~ 3", "1:4 [~-0x7e] syntax error=4", false},
        {"a findhex 4", "1:0 findhex=[4] error: not pairs of hex digits or ?", false},
        {"a findhex 4?1", "1:0 findhex=[4?1] error: not pairs of hex digits or ?", false},
        {"a findhex \"41 42\"", "1:0 findhex=[41 42] error: not pairs of hex digits or ?", false},
        {"a !findhex zz", "1:0 findhex=[zz] error: not pairs of hex digits or ?", false},
        {"@ rule_mode xor", "rule_mode = xor error, [or and]", true},
        {"@ frob x", "unsupprot cmd [frob] error", true},
    };
    // The deleter frees the handle on every exit from the test, including a failed ASSERT.
    std::unique_ptr<qexpr, void (*)(qexpr *)> h(qexpr_new(nullptr), qexpr_free);
    char err[QEXPR_ERR_SIZE];
    // A known rule set is loaded first, so the test can show that every refused text leaves it in
    // place.
    ASSERT_EQ(qexpr_set_rules(h.get(), "level <= 3", err), 0);
    // This dump is compared after each bad text and freed after the loop.
    char *before = qexpr_dump_rules_str(h.get());
    for (const auto &c : cases) {
        // The buffer is filled with 'x' and terminated, so a message that is stale or only partly
        // written fails the compare instead of matching by chance.
        memset(err, 'x', sizeof(err));
        err[sizeof(err) - 1] = '\0';
        EXPECT_EQ(qexpr_set_rules(h.get(), c.text.c_str(), err), -1) << c.text;
        EXPECT_EQ(std::string(err), c.err) << "[" << c.text << "]";
        char *after = qexpr_dump_rules_str(h.get());
        // A refused text must leave the dumped rules identical to those of "level <= 3".
        EXPECT_STREQ(after, before) << c.text;
        os_free(after);

        char check[QEXPR_ERR_SIZE] = "";
        // Texts refused only when their commands are applied pass the syntax check with 0. Every
        // other text must fail the check with the same message and be refused by normalize.
        EXPECT_EQ(qexpr_check_text(c.text.c_str(), check), c.at_commit ? 0 : -1) << c.text;
        if (!c.at_commit) {
            EXPECT_EQ(std::string(check), c.err) << c.text;
            EXPECT_EQ(normalize(c.text), "<null>") << c.text;
        }
    }
    os_free(before);
}

// Messages that quote outside text are cut to the error buffer.
TEST(Qparser, LongTextsStayInsideTheErrorBuffer) {
    // The operator, the findhex operand and the rule_mode value are each quoted in the error
    // message, so each of these texts overflows the buffer.
    const std::string op(6000, '=');
    const std::string texts[] = {"a " + op + " 1", "a findhex " + std::string(6001, 'a'),
                                 "@ rule_mode " + std::string(6000, 'o')};
    for (const auto &t : texts) {
        std::unique_ptr<qexpr, void (*)(qexpr *)> h(qexpr_new(nullptr), qexpr_free);
        // Sixteen guard bytes past QEXPR_ERR_SIZE are filled with 0x5a, and a write beyond the
        // limit changes at least one of them.
        char err[QEXPR_ERR_SIZE + 16];
        memset(err, 0x5a, sizeof(err));
        EXPECT_EQ(qexpr_set_rules(h.get(), t.c_str(), err), -1);
        // The message is cut to fill the buffer exactly: QEXPR_ERR_SIZE - 1 characters plus the
        // terminator.
        EXPECT_EQ(strlen(err), QEXPR_ERR_SIZE - 1);
        for (size_t i = QEXPR_ERR_SIZE; i < sizeof(err); ++i) ASSERT_EQ(err[i], 0x5a);
    }
}

}  // namespace
