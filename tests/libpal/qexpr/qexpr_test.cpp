// Rule sets of the filter language: verdicts over record variables, operators with and
// without case, numbers beyond a field's range, findhex, expansion, includes, commits, dumps,
// and filtering while another thread commits.
#include "libpal/qexpr/qexpr.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/value/value2.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/run_cmd.h"

namespace {

using jt_test::EnvVar;
using jt_test::LogCapture;
using jt_test::ScratchDir;

// One record variable as the tests hand it to the filter: a type code, the numeric value for
// number types and the text for strings.
struct Var {
    int32_t type;
    uint64_t u64;
    std::string str;
};
using Record = std::map<std::string, Var>;

// These helpers store the value in the 64-bit field whatever the type's width, with no range
// check.
Var u8(uint64_t v) {
    return {VALUE_TYPE_U8, v, ""};
}
Var u16(uint64_t v) {
    return {VALUE_TYPE_U16, v, ""};
}
Var u32(uint64_t v) {
    return {VALUE_TYPE_U32, v, ""};
}
Var u64(uint64_t v) {
    return {VALUE_TYPE_U64, v, ""};
}
Var text(const std::string &s) {
    return {VALUE_TYPE_STRING, 0, s};
}

// The lookup callback for qexpr_filter_drop. An unknown name returns -1, which the filter logs and
// skips. The text pointer points into the map's string, so it stays valid only while the record
// lives unchanged.
int record_var(const char *name, qexpr_var *out, void *user) {
    const auto *rec = static_cast<const Record *>(user);
    const auto it = rec->find(name);
    if (it == rec->end()) return -1;
    *out = {it->second.type, it->second.u64, it->second.str.c_str()};
    return 0;
}

// Frees sets through qexpr_free when a Set goes out of scope.
struct SetFree {
    void operator()(qexpr *h) const { qexpr_free(h); }
};
using Set = std::unique_ptr<qexpr, SetFree>;

// Builds a set, with an optional provider, and sets the rules. A failure is a non-fatal
// expectation showing the rules and the error text, and the set is still returned, so the calling
// test goes on.
Set make_set(const char *rules, const qexpr_provider *p = nullptr) {
    Set s(qexpr_new(p));
    EXPECT_NE(s, nullptr);
    char err[QEXPR_ERR_SIZE] = "";
    EXPECT_EQ(qexpr_set_rules(s.get(), rules, err), 0) << rules << ": " << err;
    return s;
}

// Copies a string returned by the library and frees the original with os_free. A null string
// becomes "<null>", so comparisons show it.
std::string take(char *t) {
    if (t == nullptr) return "<null>";
    std::string s(t);
    os_free(t);
    return s;
}

std::string dump(const qexpr *h) {
    return take(qexpr_dump_rules_str(h));
}

// Returns 1 when the record is dropped and 0 when it is kept. The const_cast only satisfies the
// callback's non-const user pointer; record_var only reads.
int drop(const qexpr *h, const Record &rec) {
    return qexpr_filter_drop(h, record_var, const_cast<Record *>(&rec));
}

// ---- Verdicts ---------------------------------------------------------------------------

TEST(Qexpr, VerdictTable) {
    struct Case {
        const char *name;
        const char *rules;
        Record rec;
        int want;  // 1 drop
    };
    // The table shows these rules. In or mode, the first rule whose condition holds decides: a
    // plain rule keeps, a not rule drops. If none holds, the last rule tested decides the other
    // way. In and mode, a record is kept only when every rule tested gives keep. Disabled rules
    // are never tested. A rule with a missing variable is skipped, yet a lone skipped rule keeps
    // the record, while an empty or-mode set drops it.
    const Case cases[] = {
        {"rule holds: keep", "level <= 4", {{"level", u8(4)}}, 0},
        {"rule fails: drop", "level <= 4", {{"level", u8(5)}}, 1},
        {"not rule holds ignoring case: drop", "!tag == net", {{"tag", text("NeT")}}, 1},
        {"not rule fails: keep", "!tag == net", {{"tag", text("pal")}}, 0},
        {"or: second rule holds",
         "level <= 3; tag == net",
         {{"level", u8(5)}, {"tag", text("net")}},
         0},
        {"or: none holds, last verdict",
         "level <= 3; tag == net",
         {{"level", u8(5)}, {"tag", text("pal")}},
         1},
        {"or: last tested is a not rule", "level > 3; !level < 2", {{"level", u8(2)}}, 0},
        {"or: stops at a holding not rule",
         "!tag == net; level <= 3",
         {{"level", u8(1)}, {"tag", text("net")}},
         1},
        {"and: all hold",
         "@ rule_mode and; level <= 3; tag == net",
         {{"level", u8(2)}, {"tag", text("net")}},
         0},
        {"and: second fails",
         "@ rule_mode and; level <= 3; tag == net",
         {{"level", u8(2)}, {"tag", text("pal")}},
         1},
        {"and: first fails",
         "@ rule_mode and; level <= 3; tag == net",
         {{"level", u8(5)}, {"tag", text("net")}},
         1},
        {"and: holding not rule is the last tested",
         "@ rule_mode and; !tag == net",
         {{"tag", text("net")}},
         1},
        {"and: failing not rule keeps", "@ rule_mode and; !tag == net", {{"tag", text("x")}}, 0},
        {"disabled rule is never tested",
         "~ level <= 3; tag == net",
         {{"level", u8(1)}, {"tag", text("pal")}},
         1},
        {"only disabled rules, or: drop", "~ level > 100", {{"level", u8(1)}}, 1},
        {"only disabled rules, and: keep", "@ rule_mode and; ~ level > 100", {{"level", u8(1)}}, 0},
        {"missing variable alone: keep", "nosuch == 1", {{"level", u8(1)}}, 0},
        {"missing variable skipped", "nosuch == 1; level <= 3", {{"level", u8(5)}}, 1},
        {"empty set, or: drop", "", {{"level", u8(1)}}, 1},
        {"empty set, and: keep", "@ rule_mode and", {{"level", u8(1)}}, 0},
        {"comments only: drop", "# level <= 3\n'level\n<= 3'", {{"level", u8(1)}}, 1},
        {"text find ignoring case", "msg find disk", {{"msg", text("Disk full")}}, 0},
        {"or: no rule holds, the last one tested decides",
         "level == 1; !level == 2",
         {{"level", u8(9)}},
         0},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh set, so no rule carries over between cases.
        Set s = make_set(c.rules);
        EXPECT_EQ(drop(s.get(), c.rec), c.want) << c.name << " [" << c.rules << "]";
    }
}

TEST(Qexpr, MissingVariableIsLoggedAndSkipped) {
    Set s = make_set("nosuch == 1");
    LogCapture log;
    // The record is kept, as in the table, and the failed lookup is logged as an error that names
    // the variable.
    EXPECT_EQ(drop(s.get(), {{"level", u8(1)}}), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "var_proc get_arg1 [nosuch] failed\n")) << log.dump();
}

// ---- Operators and case ------------------------------------------------------------------

TEST(Qexpr, OperatorsWithAndWithoutCase) {
    // with_case and ignoring_case are the expected results of the operator (1 for true) when case
    // matters and when it does not.
    struct Case {
        const char *op;
        const char *value;
        const char *rule;
        int with_case;
        int ignoring_case;
    };
    // The cases show that gfind needs the word whole: an underscore or a letter next to it blocks
    // the match, while a space or a dot does not. glob takes alternatives split by '|'. findhex
    // compares bytes, so case folding never applies.
    const Case cases[] = {
        {"==", "NET", "net", 0, 1},
        {"!=", "NET", "net", 1, 0},
        {"<", "B", "a", 1, 0},  // 'B' sorts before 'a' only with case
        {">", "b", "A", 1, 1},
        {"<=", "abc", "ABC", 0, 1},
        {">=", "ABC", "abc", 0, 1},
        {"find", "Disk Full", "full", 0, 1},
        {"!find", "Disk Full", "full", 1, 0},
        {"gfind", "a Word.", "word", 0, 1},
        {"gfind", "a Words", "word", 0, 0},
        {"gfind", "a_word", "word", 0, 0},
        {"!gfind", "sword", "word", 1, 1},
        {"startswith", "Hello there", "hello", 0, 1},
        {"!startswith", "Hello", "hello", 1, 0},
        {"endswith", "file.LOG", ".log", 0, 1},
        {"endswith", "g", ".log", 0, 0},
        {"!endswith", "file.LOG", ".log", 1, 0},
        {"glob", "Main.cpp", "*.h|m*.cpp", 0, 1},
        {"glob", "main.cpp", "*.h|m*.cpp", 1, 1},
        {"!glob", "Main.cpp", "*.h|m*.cpp", 1, 0},
        {"match", "Error 42", "^error [0-9]+$", 0, 1},
        {"!match", "Error 42", "^error [0-9]+$", 1, 0},
        {"findhex", "AbC", "41", 1, 1},  // bytes are bytes: no case folding
        {"findhex", "abc", "41", 0, 0},
    };
    for (const auto &c : cases) {
        const int op = qexpr_op_2_int(c.op);
        ASSERT_GE(op, 0) << c.op;
        // The fourth argument asks for case to be ignored. The fifth turns on debug logging, as
        // ProviderVariablesAndDebug shows.
        EXPECT_EQ(expr_operate_str(c.value, c.rule, op, 0, 0), c.with_case)
            << c.value << " " << c.op << " " << c.rule;
        EXPECT_EQ(expr_operate_str(c.value, c.rule, op, 1, 0), c.ignoring_case)
            << c.value << " " << c.op << " " << c.rule << " ignoring case";
        // the ignore-case code itself behaves the same
        if (op > 1) {
            // For codes above 1, op + 2 is the ignore-case form of the same operator. It gives the
            // ignore-case result even with the flag off, and its name maps back to the same text.
            EXPECT_EQ(expr_operate_str(c.value, c.rule, op + 2, 0, 0), c.ignoring_case) << c.op;
            EXPECT_STREQ(qexpr_op_2_str(op + 2), c.op);
        }

        // and so do rule sets, with a provider that switches case off and without one
        const qexpr_provider with_case{nullptr, nullptr, nullptr, 0, 0};
        // The value is single-quoted, so spaces and characters such as '|', '^', '$' and '[' reach
        // the operator as written.
        const std::string rules = std::string("v ") + c.op + " '" + c.rule + "'";
        const Record rec{{"v", text(c.value)}};
        Set cs = make_set(rules.c_str(), &with_case);
        // A set keeps the record (0) exactly when the operator holds.
        EXPECT_EQ(drop(cs.get(), rec), c.with_case ? 0 : 1) << rules;
        Set is = make_set(rules.c_str());
        EXPECT_EQ(drop(is.get(), rec), c.ignoring_case ? 0 : 1) << rules;
    }
    // Unknown names map to -1, and codes outside the table map to null.
    EXPECT_EQ(qexpr_op_2_int("~="), -1);
    EXPECT_EQ(qexpr_op_2_int(""), -1);
    EXPECT_EQ(qexpr_op_2_str(38), nullptr);
    EXPECT_EQ(qexpr_op_2_str(-1), nullptr);
    EXPECT_STREQ(qexpr_op_2_str(35), "!match");
}

// One rule over one value, which the record holds under each of the names v, level and msg.
struct OneValueCase {
    // keep is 1 when the expected verdict is keep.
    const char *rules;
    Var v;
    int keep;
};

// The same Var appears under three names, so each rule can use whichever name reads best. Each
// case builds its own set.
void expect_verdicts(std::initializer_list<OneValueCase> cases) {
    for (const auto &c : cases) {
        Set s = make_set(c.rules);
        EXPECT_EQ(drop(s.get(), {{"v", c.v}, {"level", c.v}, {"msg", c.v}}), c.keep ? 0 : 1)
            << c.rules << " with " << c.v.u64 << " [" << c.v.str << "]";
    }
}

TEST(Qexpr, NumberVariablesUseTheirDecimalTextForTextOperators) {
    // Number variables are compared as their decimal text. 1557 contains "55". UINT64_MAX is
    // 18446744073709551615, which ends in 615. 4000000000 starts with 4, not 2. 25 has only two
    // digits for ^[0-9]{3}$. 0x10 parses as 16.
    expect_verdicts({
        {"v find 55", u16(1557), 1},
        {"v startswith 2", u32(4000000000u), 0},
        {"v endswith 615", u64(UINT64_MAX), 1},  // "%lu" of the 64-bit value
        {"v glob 1?3", u8(123), 1},
        {"v match '^[0-9]{3}$'", u8(255), 1},
        {"v match '^[0-9]{3}$'", u8(25), 0},
        {"v == 0x10", u8(16), 1},
    });
}

// Numbers compare as values: the rule's number is never cut to the variable's width, and a
// negative number lies below every unsigned value.
TEST(Qexpr, NumberRulesBeyondTheFieldsRange) {
    // Worked cases: if 256 were cut to 8 bits it would become 0, and level < 256 would fail for
    // 255. 18446744073709551616 is 2^64, still above UINT64_MAX. -9223372036854775809 lies below
    // the smallest int64, and no unsigned value is less than it. Fractions are kept, so 2 >= 2.5
    // is false while 3 >= 2.5 is true, and 2 == 2.5 is false.
    expect_verdicts({
        {"level < 256", u8(0), 1},
        {"level < 256", u8(255), 1},
        {"level > 256", u8(255), 0},
        {"level > 256", u8(1), 0},
        {"level == 256", u8(0), 0},
        {"level != 256", u8(0), 1},
        {"level >= -1", u8(0), 1},
        {"level < -1", u8(0), 0},
        {"level > -300", u8(0), 1},
        {"v == 65536", u16(0), 0},
        {"v < 65536", u16(65535), 1},
        {"v <= 4294967296", u32(4294967295u), 1},
        {"v == 4294967296", u32(0), 0},
        {"v > -1", u64(0), 1},
        {"v > -1", u64(UINT64_MAX), 1},
        {"v < 18446744073709551616", u64(UINT64_MAX), 1},
        {"v > 18446744073709551615", u64(UINT64_MAX), 0},
        {"v == 18446744073709551615", u64(UINT64_MAX), 1},
        {"v >= 18446744073709551615", u64(UINT64_MAX - 1), 0},
        {"v < 1e20", u64(UINT64_MAX), 1},
        {"v < -9223372036854775809", u64(0), 0},
        {"v >= 2.5", u64(2), 0},
        {"v >= 2.5", u64(3), 1},
        {"v <= 2.0", u64(2), 1},
        {"v == 2.5", u64(2), 0},
    });
}

// ---- findhex -----------------------------------------------------------------------------

TEST(Qexpr, FindhexWithAndWithoutWildcards) {
    // '?' stands for exactly one byte of any value. "41?43" needs A, any byte, then C: it is found
    // in "xA-Cy" and "A\1C" but not in "xAC". Two wildcards need two bytes, so "a" fails. 6162
    // names lowercase bytes, so "AB" fails despite ignoring case. An empty pattern is found in
    // empty text. Number variables are searched in their in-memory bytes: 0x01020304 is stored as
    // 04 03 02 01.
    expect_verdicts({
        {"msg findhex 41?43", text("xA-Cy"), 1},
        {"msg findhex 41?43", text("xAC"), 0},
        {"msg findhex 41?43", text("A\1C"), 1},
        {"msg findhex '\?\?'", text("a"), 0},
        {"msg findhex 414243", text("zzABC"), 1},
        {"msg findhex 414243", text("ABzC"), 0},
        {"msg findhex 6162", text("AB"), 0},
        {"msg !findhex 6162", text("AB"), 1},
        {"msg findhex ''", text(""), 1},
        {"level findhex 03", u8(3), 1},
        {"level findhex 0300", u8(3), 0},        // one byte holds no two-byte pattern
        {"v findhex 0403", u32(0x01020304), 1},  // bytes in host order (little-endian)
        {"v findhex 01?03", u32(0x01020304), 0},
        {"v findhex 03?01", u32(0x01020304), 1},
        {"v findhex ff00000000000000", u64(0xff), 1},
    });
}

// The skip-table search and the wildcard scan agree with a plain search over many texts.
TEST(Qexpr, FindhexAgreesWithAPlainSearch) {
    // A fixed seed makes every run test the same texts.
    std::mt19937 rng(7);
    int found = 0;
    for (int i = 0; i < 3000; ++i) {
        // Texts are 0 to 11 bytes drawn from only two letters, so both results come up often.
        std::string hay(rng() % 12, 'A');
        for (char &ch : hay) ch = "AB"[rng() % 2];
        // '?' stands for any byte in both the pattern and the hex text
        std::string pat(1 + rng() % 4, 'A');
        std::string hex;
        for (char &ch : pat) {
            ch = rng() % 5 == 0 ? '?' : "AB"[rng() % 2];
            hex += ch == '?' ? "?" : ch == 'A' ? "41" : "42";
        }
        bool want = false;
        // A brute-force check at each start position. A text shorter than the pattern has no
        // start, so want stays false.
        for (size_t at = 0; !want && at + pat.size() <= hay.size(); ++at) {
            size_t k = 0;
            while (k < pat.size() && (pat[k] == '?' || hay[at + k] == pat[k])) ++k;
            want = k == pat.size();
        }
        found += want;
        // ASSERT stops at the first disagreement and prints the text and the hex pattern.
        ASSERT_EQ(expr_operate_str(hay.c_str(), hex.c_str(), QEXPR_OP_FINDHEX, 1, 0), want ? 1 : 0)
            << hay << " / " << hex;
    }
    // Out of 3000 searches, at least 300 must find a match and at least 300 must not, so both
    // outcomes are well covered.
    EXPECT_GT(found, 300);
    EXPECT_LT(found, 2700);
}

// ---- Expansion ---------------------------------------------------------------------------

std::string local_date(time_t back) {
    // Gives the local date, as YYYY-MM-DD, from back seconds ago. The 10 characters and the
    // terminator fit in 16 bytes.
    const time_t t = time(nullptr) - back;
    tm parts{};
    localtime_r(&t, &parts);
    char buf[16];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &parts);
    return buf;
}

TEST(Qexpr, ReferencesExpandOutsideSingleQuotes) {
    EnvVar home("HOME", "/h/x");
    EnvVar unset("JT_QEXPR_UNSET", nullptr);
    // Double-quoted and bare values expand ${NAME} from the environment; single-quoted ones keep
    // it as written. An unset variable also stays as written. A '$' without a brace is left alone.
    // The \x41 escape becomes A before the expansion that follows it.
    Set s = make_set(
        "a == \"${HOME}/l\"\n"
        "b == '${HOME}/l'\n"
        "c == ${HOME}\n"
        "d match 'end$'\n"
        "e match end$\n"
        "f == ${JT_QEXPR_UNSET}x\n"
        "g == \\x41${HOME}\n");
    // A dump shows the mode line, then the main rules, the include section and an end marker.
    EXPECT_EQ(dump(s.get()),
              "# rule_mode=or\n"
              "#main----------------------\n"
              " a == /h/x/l\n"
              " b == ${HOME}/l\n"
              " c == /h/x\n"
              " d match end$\n"
              " e match end$\n"
              " f == ${JT_QEXPR_UNSET}x\n"
              " g == A/h/x\n"
              "#include-------------------\n"
              "#end-----------------------\n");
    // The single-quoted value is compared literally, so the text ${HOME}/l matches and is kept.
    EXPECT_EQ(drop(s.get(), {{"b", text("${HOME}/l")}}), 0);
}

TEST(Qexpr, DateWordsAndProviderTexts) {
    // The dates are taken both before and after the set is built, so a midnight between the calls
    // still passes. The offsets are 7, 30 and 365 days.
    const std::string before[] = {local_date(0), local_date(604800), local_date(2592000),
                                  local_date(31536000)};
    Set s = make_set("a == ${today}; b == ${last_week}; c == ${last_mon}; d == ${last_year}");
    const std::string after[] = {local_date(0), local_date(604800), local_date(2592000),
                                 local_date(31536000)};
    const std::string d = dump(s.get());
    const char *names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
        const bool ok =
            d.find(std::string(" ") + names[i] + " == " + before[i] + "\n") != std::string::npos ||
            d.find(std::string(" ") + names[i] + " == " + after[i] + "\n") != std::string::npos;
        EXPECT_TRUE(ok) << d;
    }

    // the provider's texts come before the date words and the environment
    EnvVar home("HOME", "/h/x");
    qexpr_provider p{};
    p.ignore_case = 1;
    // get_text returns a copy from os_strdup for the names it knows and null for the rest. Null
    // lets a name fall through to the date words and the environment.
    p.get_text = [](const char *name, void *) -> char * {
        return strcmp(name, "HOME") == 0 || strcmp(name, "today") == 0 ? os_strdup("P") : nullptr;
    };
    Set ps = make_set("a == ${HOME}${today}${last_week}", &p);
    // The provider's P replaces both ${HOME} (not /h/x) and ${today}. ${last_week} is unknown to
    // it and becomes the date from 7 days ago.
    EXPECT_NE(dump(ps.get()).find(" a == PP" + local_date(604800)), std::string::npos);
}

// ---- Includes ----------------------------------------------------------------------------

TEST(Qexpr, OneLevelOfInclude) {
    ScratchDir dir;
    // The command in the included file switches the whole set to and mode, as the dump's first
    // line shows.
    dir.put("inc.rules", "tag == net\n@ rule_mode and\n");
    // deep.rules includes another file, which makes a second level of include; that is refused
    // below.
    dir.put("deep.rules", "@ include " + dir.file("inc.rules") + "\n");
    EnvVar where("JT_QEXPR_DIR", dir.path());

    Set s = make_set("level <= 3\n@ include ${JT_QEXPR_DIR}/inc.rules");
    // The include line stays among the main rules, and the rules it read are listed under the
    // include section.
    EXPECT_EQ(dump(s.get()),
              "# rule_mode=and\n"
              "#main----------------------\n"
              " level <= 3\n"
              "@ include " +
                  dir.file("inc.rules") +
                  "\n"
                  "#include-------------------\n"
                  " tag == net\n"
                  "@ rule_mode and\n"
                  "#end-----------------------\n");
    // The main-rules dump leaves out the include section.
    EXPECT_EQ(take(qexpr_dump_main_rules(s.get())),
              "# rule_mode=and\n"
              "#main----------------------\n"
              " level <= 3\n"
              "@ include " +
                  dir.file("inc.rules") +
                  "\n"
                  "#end-----------------------\n");
    // the included rule takes part in filtering: and mode over both lists
    EXPECT_EQ(drop(s.get(), {{"level", u8(2)}, {"tag", text("net")}}), 0);
    // With tag pal the included rule fails, and in and mode that drops the record.
    EXPECT_EQ(drop(s.get(), {{"level", u8(2)}, {"tag", text("pal")}}), 1);

    // a single-quoted path still expands from the environment when it is read
    Set q = make_set("@ include '${JT_QEXPR_DIR}/inc.rules'");
    EXPECT_NE(dump(q.get()).find(" tag == net\n"), std::string::npos);

    struct Bad {
        std::string rules;
        std::string err;
    };
    const Bad bad[] = {
        {"@ include " + dir.file("deep.rules"), "Only one level of include is supported"},
        {"@ include " + dir.file("none.rules"), "include [" + dir.file("none.rules") + "][" +
                                                    dir.file("none.rules") +
                                                    "] error: No such file or directory"},
        {"@ include '${JT_QEXPR_DIR}/none'", "include [${JT_QEXPR_DIR}/none][" + dir.file("none") +
                                                 "] error: No such file or directory"},
    };
    for (const auto &b : bad) {
        char err[QEXPR_ERR_SIZE] = "";
        const std::string old = dump(s.get());
        // Each failure returns -1 with its message, and the rules already in force stay unchanged,
        // as the dump before and after shows.
        EXPECT_EQ(qexpr_set_rules(s.get(), b.rules.c_str(), err), -1) << b.rules;
        EXPECT_EQ(std::string(err), b.err);
        EXPECT_EQ(dump(s.get()), old);
    }
}

// ---- Commit, dumps and the other entry points --------------------------------------------

TEST(Qexpr, DumpLines) {
    // The disabled not rule is dumped as "~ !". A value with a space keeps its double quotes,
    // while the escaped value is written as t\tx without them. The disabled include is only
    // listed, and the set is built without error even though /x y is never read.
    Set s = make_set(
        "~ ! tag == net\n"
        "msg find \"a b\"\n"
        "msg == \"t\\tx\"\n"
        "@ rule_mode or\n"
        "~@ include '/x y'\n");
    EXPECT_EQ(dump(s.get()),
              "# rule_mode=or\n"
              "#main----------------------\n"
              "~ ! tag == net\n"
              " msg find \"a b\"\n"
              " msg == t\\tx\n"
              "@ rule_mode or\n"
              "~ @ include '/x y'\n"
              "#include-------------------\n"
              "#end-----------------------\n");
}

TEST(Qexpr, CrcFollowsTheRules) {
    Set a = make_set("level <= 3");
    // The CRC depends only on the rules: spacing and a comment give the same value, and a
    // different bound gives another.
    Set b = make_set("level<=3 # same rule");
    Set c = make_set("level <= 4");
    EXPECT_EQ(qexpr_crc(a.get()), qexpr_crc(b.get()));
    EXPECT_NE(qexpr_crc(a.get()), qexpr_crc(c.get()));
    EXPECT_NE(qexpr_crc(a.get()), 0u);
    LogCapture log;
    EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
    EXPECT_EQ(qexpr_dump_main_rules(nullptr), nullptr);
    // Each dump of a null set returns null and logs its own failed check, so there are two log
    // lines.
    EXPECT_EQ(log.count(LOG2_ERR, "expr[h!=NULL]: chk_assert failed\n"), 2) << log.dump();
}

TEST(Qexpr, AddCommitResetCopyWalk) {
    Set s(qexpr_new(nullptr));
    EXPECT_EQ(qexpr_has_rules(s.get()), 0);
    // The arguments are the set, the enabled flag (0 dumps as '~'), the name, the operator, the
    // value and the kind.
    EXPECT_EQ(qexpr_add_rules(s.get(), 1, "level", "<=", "3", QEXPR_KIND_RULE), 0);
    EXPECT_EQ(qexpr_add_rules(s.get(), 0, "tag", "==", "net", QEXPR_KIND_NOT), 0);
    EXPECT_EQ(qexpr_add_rules(s.get(), 1, "rule_mode", nullptr, "and", QEXPR_KIND_CMD), 0);
    {
        LogCapture log;
        // An unknown operator, and a findhex value of one hex digit, are both refused with -1 and
        // an error log.
        EXPECT_EQ(qexpr_add_rules(s.get(), 1, "x", "=~", "1", QEXPR_KIND_RULE), -1);
        EXPECT_TRUE(log.has(LOG2_ERR, "opcode=[=~] Unsupported")) << log.dump();
        EXPECT_EQ(qexpr_add_rules(s.get(), 1, "x", "findhex", "4", QEXPR_KIND_RULE), -1);
        EXPECT_TRUE(log.has(LOG2_ERR, "findhex=[4]")) << log.dump();
    }
    // nothing is in force before the commit
    EXPECT_EQ(qexpr_has_rules(s.get()), 0);
    char err[QEXPR_ERR_SIZE] = "";
    ASSERT_EQ(qexpr_commit(s.get(), err), 0) << err;
    EXPECT_EQ(qexpr_has_rules(s.get()), 1);
    EXPECT_EQ(dump(s.get()),
              "# rule_mode=and\n#main----------------------\n level <= 3\n~ ! tag == net\n"
              "@ rule_mode and\n#include-------------------\n#end-----------------------\n");

    // pending rules that are reset never arrive
    EXPECT_EQ(qexpr_add_rules(s.get(), 1, "x", "==", "1", QEXPR_KIND_RULE), 0);
    // Resetting drops the pending rule. The commit then installs an empty list, though the dump
    // still shows and mode.
    qexpr_reset_pending(s.get());
    ASSERT_EQ(qexpr_commit(s.get(), err), 0);
    EXPECT_EQ(dump(s.get()),
              "# rule_mode=and\n#main----------------------\n#include-------------------\n"
              "#end-----------------------\n");
    EXPECT_EQ(qexpr_has_rules(s.get()), 0);
    // a commit that fails keeps the rules in force and drops the pending ones
    Set t = make_set("a == 1; @ rule_mode and");
    EXPECT_EQ(qexpr_add_rules(t.get(), 1, "frob", nullptr, "x", QEXPR_KIND_CMD), 0);
    // The unknown command makes the commit fail; the error text is matched exactly as the library
    // spells it.
    EXPECT_EQ(qexpr_commit(t.get(), err), -1);
    EXPECT_STREQ(err, "unsupprot cmd [frob] error");
    EXPECT_EQ(qexpr_has_rules(t.get()), 1);
    EXPECT_NE(dump(t.get()).find("# rule_mode=and\n"), std::string::npos);
    // The failed commit used up the pending list, so this commit installs no rules at all.
    ASSERT_EQ(qexpr_commit(t.get(), err), 0) << err;  // nothing pending is left of it
    EXPECT_EQ(qexpr_has_rules(t.get()), 0);

    // copy takes mode and rules; walk visits the main rules in order
    Set c(qexpr_new(nullptr));
    Set src = make_set("@ rule_mode and\n~ a == 1\n!b find x");
    // The copy takes the committed rules and the mode.
    ASSERT_EQ(qexpr_copy(c.get(), src.get()), 0);
    EXPECT_EQ(dump(c.get()), dump(src.get()));
    std::string walked;
    // The callback receives the enabled flag, the command flag, the name, the operator code (-1
    // for a command), the value and the kind. The walk returns the number of main rules it
    // visited.
    EXPECT_EQ(qexpr_walk(
                  c.get(),
                  [](int en, int cmd, const char *name, int op, const char *value, int kind,
                     void *user, const void *rule) {
                      EXPECT_NE(rule, nullptr);
                      *static_cast<std::string *>(user) +=
                          std::to_string(en) + std::to_string(cmd) + name + ":" +
                          std::to_string(op) + ":" + value + ":" + std::to_string(kind) + ";";
                  },
                  &walked),
              3);
    EXPECT_EQ(walked, "11rule_mode:-1:and:2;00a:2:1:0;10b:14:x:1;");
    // the copy stays when the source changes
    make_set("x == 1").swap(src);
    EXPECT_EQ(drop(c.get(), {{"a", u8(1)}, {"b", text("y")}}), 0);
}

TEST(Qexpr, ProviderVariablesAndDebug) {
    Record vars{{"level", u8(2)}, {"tag", text("net")}};
    // The provider supplies record_var and the record as its user pointer, with ignore_case set.
    // The fifth field is set here as well, and the debug lines below come with it.
    qexpr_provider p{record_var, nullptr, &vars, 1, 1};
    Set s(qexpr_new(&p));
    char err[QEXPR_ERR_SIZE] = "";
    // With a provider that has variables, the names are checked when the rules are set: nosuch is
    // refused with -1 and an error message.
    EXPECT_EQ(qexpr_set_rules(s.get(), "level <= 3; nosuch == 1", err), -1);
    EXPECT_STREQ(err, "var [nosuch] does not exist");
    ASSERT_EQ(qexpr_set_rules(s.get(), "@ rule_mode and; level <= 3; !tag == NET", err), 0) << err;
    jt_test::ScopedLogLevel level(LOG2_DBG);
    LogCapture log;
    // without get_var the provider's variables are the record
    EXPECT_EQ(qexpr_filter_drop(s.get(), nullptr, nullptr), 1);
    EXPECT_TRUE(log.has(LOG2_DBG, "<= level[2] [3] = 1\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "!== tag[net] [NET] = 1\n")) << log.dump();
    log.clear();
    // The fifth argument set to 1 logs the operator and both texts at debug level.
    EXPECT_EQ(expr_operate_str("ab", "a", QEXPR_OP_FIND, 0, 1), 1);
    EXPECT_TRUE(log.has(LOG2_DBG, "find [ab] [a]\n")) << log.dump();
}

TEST(Qexpr, RulesFromFiles) {
    ScratchDir dir;
    dir.put("good", "level <= 3\n");
    dir.put("bad", "level <=\n");
    dir.put("empty", "");
    Set s = make_set("tag == x");
    const std::string old = dump(s.get());
    char err[QEXPR_ERR_SIZE] = "";
    // A missing file and an empty file both return 0 and leave the rules in force unchanged.
    EXPECT_EQ(qexpr_set_rules_file(s.get(), dir.file("none").c_str(), err), 0);
    EXPECT_EQ(qexpr_set_rules_file(s.get(), dir.file("empty").c_str(), err), 0);
    EXPECT_EQ(dump(s.get()), old);
    // A syntax error returns -1 with the position in the error text and keeps the previous rules.
    EXPECT_EQ(qexpr_set_rules_file(s.get(), dir.file("bad").c_str(), err), -1);
    EXPECT_STREQ(err, "1:9 [\n-0x a] syntax error=5");
    EXPECT_EQ(dump(s.get()), old);
    EXPECT_EQ(qexpr_set_rules_file(s.get(), dir.file("good").c_str(), err), 0);
    EXPECT_NE(dump(s.get()).find(" level <= 3\n"), std::string::npos);

    // qexpr_check_file validates a file without a set, and qexpr_normalize_file returns the dump
    // text, which the caller must free.
    EXPECT_EQ(qexpr_check_file(dir.file("good").c_str(), err), 0);
    EXPECT_EQ(qexpr_check_file(dir.file("empty").c_str(), err), 0);
    EXPECT_EQ(take(qexpr_normalize_file(dir.file("good").c_str(), err)), " level <= 3\n");
    err[0] = '\0';
    // Unlike qexpr_set_rules_file, the check treats a missing file as a failure.
    EXPECT_EQ(qexpr_check_file(dir.file("none").c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
    err[0] = '\0';
    // A directory cannot be read as a rules file, so normalize fails with the open error.
    EXPECT_EQ(qexpr_normalize_file(dir.path().c_str(), err), nullptr);
    EXPECT_STREQ(err, "file open failed");
}

// ---- Regular expressions: grep -E is the oracle --------------------------------------------

TEST(Qexpr, MatchAgreesWithGrep) {
    const char *patterns[] = {"^ab+c$",         "b",           "x|y",     "a.c",
                              "[[:digit:]]{3}", "(ab)+$",      "colou?r", "^$",
                              "[^a-z]",         "^(Err|Warn)", "o{2,}",   "[.]log$"};
    const char *texts[] = {"abbbc", "ABC",    "xyz", "a\tc",   "a123",    "xabab",
                           "COLOR", "",       "abc", "Error:", "foo.log", "WARN only",
                           "boo",   "colour", "q9",  "aBc",    "ab.LOG",  "x.log2"};
    ScratchDir dir;
    std::string all;
    for (const char *t : texts) all += std::string(t) + "\n";
    dir.put("texts", all);
    // LC_ALL=C makes grep work on bytes, with ASCII ranges such as [^a-z].
    std::string script = "LC_ALL=C; export LC_ALL; ";
    for (size_t i = 0; i < std::size(patterns); ++i) {
        dir.put("p" + std::to_string(i), std::string(patterns[i]) + "\n");
        for (const char *flag : {"", "-i"}) {
            // Each grep run is preceded by a "#" line, and -n prints the matching line numbers.
            // The pattern is read from a file, which avoids shell quoting. For each pattern, the
            // run without -i comes first, then the run with it.
            script += std::string("echo '#'; grep -E -n ") + flag + " -f '" +
                      dir.file("p" + std::to_string(i)) + "' '" + dir.file("texts") + "'; ";
        }
    }
    std::string out;
    ASSERT_NE(jt_test::run_cmd(script, &out), -1);
    // one block per pattern and case mode: the numbers of the matching lines
    std::vector<std::vector<int>> blocks;
    std::istringstream in(out);
    // A "#" starts a new block. Every other line is N:text, so the digits before the first colon
    // are the 1-based line number, even for texts that contain a colon.
    for (std::string line; std::getline(in, line);) {
        if (line == "#") {
            blocks.emplace_back();
        } else {
            ASSERT_FALSE(blocks.empty());
            blocks.back().push_back(std::stoi(line.substr(0, line.find(':'))));
        }
    }
    // Two blocks per pattern: an even index is case-sensitive, an odd one uses -i.
    ASSERT_EQ(blocks.size(), 2 * std::size(patterns));
    const qexpr_provider with_case{nullptr, nullptr, nullptr, 0, 0};
    int matches = 0;
    for (size_t i = 0; i < std::size(patterns); ++i) {
        const std::string rule = std::string("msg match '") + patterns[i] + "'";
        const std::string not_rule = std::string("msg !match '") + patterns[i] + "'";
        // Index 0 uses the provider that keeps case, matching plain grep; index 1 ignores case by
        // default, matching -i.
        Set sets[2] = {make_set(rule.c_str(), &with_case), make_set(rule.c_str())};
        Set nots[2] = {make_set(not_rule.c_str(), &with_case), make_set(not_rule.c_str())};
        for (int m = 0; m < 2; ++m) {
            const auto &hit = blocks[2 * i + static_cast<size_t>(m)];
            for (size_t t = 0; t < std::size(texts); ++t) {
                const bool want =
                    std::find(hit.begin(), hit.end(), static_cast<int>(t + 1)) != hit.end();
                matches += want;
                const Record rec{{"msg", text(texts[t])}};
                EXPECT_EQ(drop(sets[m].get(), rec), want ? 0 : 1)
                    << patterns[i] << " on [" << texts[t] << "] icase " << m;
                EXPECT_EQ(drop(nots[m].get(), rec), want ? 1 : 0)
                    << "!" << patterns[i] << " on [" << texts[t] << "] icase " << m;
            }
        }
    }
    // A minimum number of matches shows the grep output was really parsed and did not come back
    // empty.
    EXPECT_GT(matches, 40);
}

// Patterns are compiled when the rules are committed, not per record: a pattern that does not
// compile is reported once and never matches.
TEST(Qexpr, PatternsCompileOncePerCommit) {
    LogCapture log;
    // 'a(' does not compile and is logged once, when the rules are set; b compiles.
    Set s = make_set("msg match 'a('; msg match b");
    EXPECT_EQ(log.count(LOG2_ERR, "regcomp: "), 1) << log.dump();
    for (int i = 0; i < 5; ++i) {
        // The broken pattern never matches, so "a(" is dropped every time with no new log line,
        // while "xbx" matches b and is kept.
        EXPECT_EQ(drop(s.get(), {{"msg", text("a(")}}), 1);
        EXPECT_EQ(drop(s.get(), {{"msg", text("xbx")}}), 0);
    }
    Set n = make_set("msg !match 'a('");
    // The broken pattern never matches, so the not rule fails and keeps the record. The count
    // grows by one only because the new set compiled its pattern once.
    EXPECT_EQ(drop(n.get(), {{"msg", text("a(")}}), 0);
    EXPECT_EQ(log.count(LOG2_ERR, "regcomp: "), 2) << log.dump();
}

// Patterns that would take the compiler more memory, stack or time than a logging thread has,
// or whose matching time grows with a high power of the text's length, are refused like
// patterns that do not compile.
TEST(Qexpr, PatternsBeyondTheLimitsNeverMatch) {
    struct Case {
        std::string pattern;
        // Expected log line of the refusal, or null when the pattern compiles.
        const char *refusal;  // null: it compiles
    };
    const char *big = "regcomp: Regular expression too big\n";
    const char *backref = "regcomp: back-references are not supported\n";
    const Case cases[] = {
        {"^a" + std::string(100, '+') + "$", big},  // each '+' copies all before it
        {"((a{100}){100}){100}", big},
        {"(a{100}){100}", big},
        {"a{,1000}{,1000}", big},
        {"(a{2,}){50000}", big},
        {"(a*){300}", big},  // a chain of operands that match empty
        {"(){300}", big},
        {"(()()){100}", big},
        {"((((((a*)*)*)*)*)*)*", big},  // repetitions seven deep
        {"a+*+*+*+", big},              // also when stacked
        {"x*+{51}", big},               // loops over an operand that matches empty: 51 copies
        {"(x|y*)+{51}", big},
        {"(a*)\xbf\xbf*+{301}){300}", big},
        {"^x*+{20}", big},  // such a loop after an assertion
        {"(\\b|a)+{8}", big},
        {"(x*+\\<){2}", big},  // the second copy's loops follow the first copy's assertion
        {"(a*b*c*d*e*f*g*h*){13}+", big},  // one such loop, but over 260 nodes
        {"(x*){2,}{51}", big},             // an open bound loops as well
        {"(a*)*\\1b", backref},
        {"(a|b)\\2", backref},
        {"(a{10}){10}", nullptr},
        {"(((((a*)*)*)*)*)*", nullptr},
        {"^a++$", nullptr},
        {"[{]{100}|[[:alpha:]]{100}", nullptr},
        {"a\\{99}{99}", nullptr},   // an escaped brace starts no bound
        {"[\\1]x|\\\\1", nullptr},  // no back-reference in a bracket or after "\\"
        {"^(disk|net)[0-9]{1,5}$", nullptr},
        {"x*+{50}", nullptr},
        {"(a*b*c*d*e*f*g*h*){12}+", nullptr},
        {"(x+|y)*{90}", nullptr},  // loops over operands that never match empty are cheap
        {"(x*y){60}+", nullptr},
        {"x*+{50}\\b", nullptr},  // assertions after the loops
        {"^(a|b)*$", nullptr},
        {"\\<(foo|ba*r)+\\>", nullptr},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // rule values decode backslash escapes: a backslash of the pattern is doubled
        std::string rules = "msg match '";
        for (const char ch : c.pattern)
            rules += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
        rules += "'";
        Set s = make_set(rules.c_str());
        // A refused pattern logs exactly one regcomp error; an accepted one logs none.
        EXPECT_EQ(log.count(LOG2_ERR, "regcomp: "), c.refusal != nullptr ? 1 : 0)
            << c.pattern << log.dump();
        if (c.refusal != nullptr) {
            EXPECT_EQ(log.count(LOG2_ERR, c.refusal), 1) << c.pattern << log.dump();
            EXPECT_EQ(drop(s.get(), {{"msg", text("aaaa")}}), 1) << c.pattern;
            // Calling the operator directly with the raw pattern also gives no match.
            EXPECT_EQ(expr_operate_str("aaaa", c.pattern.c_str(), QEXPR_OP_MATCH, 0, 0), 0);
        }
    }
    Set ok = make_set("msg match '^a++$'");
    // A pattern that compiles does match: ^a++$ keeps "aaaa".
    EXPECT_EQ(drop(ok.get(), {{"msg", text("aaaa")}}), 0);

    // The rule as a user writes it: the value's escapes give an unmatched ')' and 0xbf bytes,
    // and the 301 copies of "\xbf*+" cost the compiler seconds.
    LogCapture log;
    Set slow = make_set("msg !match '(a*\\)\\xbf\\xbf*+{301}){300}'");
    // This rule is refused with the same "too big" message as the decoded pattern in the table.
    EXPECT_EQ(log.count(LOG2_ERR, big), 1) << log.dump();
}

// Patterns just inside the limits compile and match on a thread with the platform's default
// stack of 256 KiB, also with sanitizers (chains twice as long overflow it there).
TEST(Qexpr, PatternsAtTheLimitsFitASmallStack) {
    // Each pattern sits at or just below a limit that the previous test crosses, for example
    // x*+{50} against {51} and twelve copies against thirteen.
    static const char *const patterns[] = {
        "(a*){160}",         "(){240}", "(()()){80}", "((a|b*)+){45}",
        "(((a*){10})*){14}", "a+*+*+*", "x*+{50}",    "(a*b*c*d*e*f*g*h*){12}+"};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 0x40000 bytes is 256 KiB.
    pthread_attr_setstacksize(&attr, 0x40000);
    pthread_t t;
    // The thread function is a lambda without captures, so it converts to a function pointer for
    // pthread_create and can reach only statics. The count is reset in case the test runs more
    // than once in a process.
    static int compiled;
    compiled = 0;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void *) -> void * {
                      for (const char *p : patterns) {
                          Set s = make_set(("msg match '" + std::string(p) + "'").c_str());
                          // Each pattern is compiled and then matched against 3000 'a's on the
                          // small stack; every one must keep the record.
                          compiled += drop(s.get(), {{"msg", text(std::string(3000, 'a'))}}) == 0;
                      }
                      return nullptr;
                  },
                  nullptr),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(compiled, static_cast<int>(std::size(patterns)));
}

// ---- Threads ------------------------------------------------------------------------------

// Filters running while another thread commits see either the old rules or the new ones,
// never a mixture, and never freed rules.
TEST(QexprThreads, FilteringWhileRulesChange) {
    // Both rule sets keep the first record and drop the second. A mixture would show: or mode over
    // the and rules keeps level_only because level <= 3 holds, and and mode over the or rules
    // drops both because level > 100 fails.
    Set s = make_set("@ rule_mode and; level <= 3; tag == net");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> filters;
    for (int t = 0; t < 3; ++t) {
        // Three filter threads run until stop is set, counting every wrong verdict.
        filters.emplace_back([&] {
            const Record both{{"level", u8(2)}, {"tag", text("net")}};
            const Record level_only{{"level", u8(2)}, {"tag", text("pal")}};
            while (!stop.load()) {
                // both sets keep the first record and drop the second
                if (drop(s.get(), both) != 0) bad.fetch_add(1);
                if (drop(s.get(), level_only) != 1) bad.fetch_add(1);
            }
        });
    }
    char err[QEXPR_ERR_SIZE];
    for (int i = 0; i < 300; ++i) {
        // Odd i installs the and set and even i the or set, so the last commit, at i = 299, leaves
        // the and set.
        const char *rules = i % 2 ? "@ rule_mode and; level <= 3; tag == net"
                                  : "@ rule_mode or; tag == net; level > 100";
        ASSERT_EQ(qexpr_set_rules(s.get(), rules, err), 0) << err;
    }
    // The flag is set only after all commits, and the threads are joined before the count is read.
    stop = true;
    for (auto &t : filters) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
