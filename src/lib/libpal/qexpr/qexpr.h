// The filter rule language: rule sets that decide whether a record is dropped, each rule
// comparing one named variable of the record with a value by an operator.
//
// A rule text holds statements ended by a newline or ';': "level <= 3", "!tag == net" (a "!"
// rule drops the record when its test holds), "~ msg find x" (disabled), "@ rule_mode and"
// (a command). The parser lives in qparser.h.
//
// Threads: filtering, dumping, walking and copying may run on any number of threads at once
// while one thread sets rules. A commit publishes the new rules as a whole; a filter running
// at that moment finishes with the rules it started with. No function here logs while it
// holds the set's mutex, so filters may run on the logging path of the logger.
#pragma once

#include <cstddef>
#include <cstdint>

// Operator codes. The ignore-case form of a code c above 1 is c + 2 (4, 5, 8, 9, ...).
inline constexpr int QEXPR_OP_FINDHEX = 0;
inline constexpr int QEXPR_OP_NOT_FINDHEX = 1;
inline constexpr int QEXPR_OP_EQ = 2;
inline constexpr int QEXPR_OP_NE = 3;
inline constexpr int QEXPR_OP_LT = 6;
inline constexpr int QEXPR_OP_GT = 7;
inline constexpr int QEXPR_OP_LE = 10;
inline constexpr int QEXPR_OP_GE = 11;
inline constexpr int QEXPR_OP_FIND = 14;
inline constexpr int QEXPR_OP_NOT_FIND = 15;
inline constexpr int QEXPR_OP_GFIND = 18;
inline constexpr int QEXPR_OP_NOT_GFIND = 19;
inline constexpr int QEXPR_OP_STARTSWITH = 22;
inline constexpr int QEXPR_OP_NOT_STARTSWITH = 23;
inline constexpr int QEXPR_OP_ENDSWITH = 26;
inline constexpr int QEXPR_OP_NOT_ENDSWITH = 27;
inline constexpr int QEXPR_OP_GLOB = 30;
inline constexpr int QEXPR_OP_NOT_GLOB = 31;
inline constexpr int QEXPR_OP_MATCH = 34;
inline constexpr int QEXPR_OP_NOT_MATCH = 35;
inline constexpr int QEXPR_OP_MAX = 37;

// Statement kinds.
inline constexpr int QEXPR_KIND_RULE = 0;
inline constexpr int QEXPR_KIND_NOT = 1;  // "!" rule: drops the record when its test holds
inline constexpr int QEXPR_KIND_CMD = 2;  // "@" command

// Rule modes.
inline constexpr int QEXPR_MODE_OR = 0;
inline constexpr int QEXPR_MODE_AND = 1;

// Size of the error texts that the functions with an err parameter fill.
inline constexpr size_t QEXPR_ERR_SIZE = 4096;

// A variable of a record: a number (VALUE_TYPE_U8, _U16, _U32 or _U64 of value2.h, in u64)
// or a text (VALUE_TYPE_STRING, in str). Variables of another type are not tested.
struct qexpr_var {
    int32_t type;
    uint64_t u64;
    const char *str;
};

// Fills out with the variable called name; a negative result when there is no such variable.
using qexpr_get_var_fn = int (*)(const char *name, qexpr_var *out, void *user);

// The optional source of variables of a rule set, copied by qexpr_new.
struct qexpr_provider {
    // The record variables, for filters called without their own get_var; also the check
    // that every rule names a known variable. Null: rules may name any variable.
    qexpr_get_var_fn get_var;
    // A new text (os_malloc) for a ${NAME} reference in a rule value, or null when the
    // provider has no such text variable.
    char *(*get_text)(const char *name, void *user);
    void *user;
    int debug;        // log every test at debug level
    int ignore_case;  // compare letters without case
};

struct qexpr;

// A new empty rule set in "or" mode; provider may be null (then ignore-case is on and debug
// off). Null when memory runs out.
qexpr *qexpr_new(const qexpr_provider *provider);
// Frees the set; no other thread may use it any more. Null is accepted.
void qexpr_free(qexpr *h);

// Parses text and commits it: 0, or -1 with the message in err (QEXPR_ERR_SIZE bytes, may be
// null) and the old rules kept.
int qexpr_set_rules(qexpr *h, const char *text, char *err);
// The same with the whole text of a file: an unreadable or empty file changes nothing and
// gives 0; a text that does not pass qexpr_check_text gives -1.
int qexpr_set_rules_file(qexpr *h, const char *path, char *err);

// Adds one statement to the pending rules (commands take no operator). -1 (logged at error
// level) for an unknown operator, a findhex value that is not pairs of hexadecimal digits
// and '?', or a variable the provider does not know.
int qexpr_add_rules(qexpr *h, int enabled, const char *name, const char *op, const char *value,
                    int kind);
// Applies the commands of the pending rules (rule_mode, include) and publishes them: 0, or -1
// with the message in err, the pending rules dropped and the old rules kept.
int qexpr_commit(qexpr *h, char *err);
// Drops the pending rules.
void qexpr_reset_pending(qexpr *h);

// Gives dst the mode and the rules of src. 0, or -1 for a null set.
int qexpr_copy(qexpr *dst, const qexpr *src);
// Calls fn for each main rule in order; the rule pointer identifies the rule during the
// call. Returns the number of rules visited.
using qexpr_walk_fn = void (*)(int enabled, int is_command, const char *name, int op,
                               const char *value, int kind, void *user, const void *rule);
int qexpr_walk(const qexpr *h, qexpr_walk_fn fn, void *user);
// 1 when an enabled rule that is not a command exists, else 0.
int qexpr_has_rules(const qexpr *h);

// 1 when the rules drop the record, 0 when they keep it. get_var null takes the variables
// from the provider. Rules whose variable is missing are skipped (logged at error level when
// get_var fails). In "or" mode the first rule whose test holds decides, in "and" mode the
// first whose test fails; otherwise the last rule tested. Without any rule that could be
// tested: keep, unless the set holds no enabled rule at all and is in "or" mode.
int qexpr_filter_drop(const qexpr *h, qexpr_get_var_fn get_var, void *user);

// New texts (os_free) of the rules: main rules only, or main and include rules. Null for a
// null set (logged) or when memory runs out.
char *qexpr_dump_main_rules(const qexpr *h);
char *qexpr_dump_rules_str(const qexpr *h);
// CRC-64 of qexpr_dump_rules_str: a fingerprint of the rules (0 when there is no dump).
uint64_t qexpr_crc(const qexpr *h);

// One test of value against the rule value by operator code op; with ignore_case a
// case-sensitive code uses its ignore-case form. 1 when the test holds, else 0.
int expr_operate_str(const char *value, const char *rule_value, int op, int ignore_case, int debug);

// Operator code of a name, -1 for an unknown name; the name of a code (an ignore-case code
// gives the name of its case-sensitive form), null outside 0..QEXPR_OP_MAX.
int qexpr_op_2_int(const char *name);
const char *qexpr_op_2_str(int op);
