// Rule sets of the filter language: pending rules, commit, filtering, dumps and operators.
#include "libpal/qexpr/qexpr.h"

#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time_f.h"
#include "libpal/qexpr/qexpr_imp.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vars.h"
#include "libpal/value/value2.h"

namespace {

// Names of the operator codes; the ignore-case codes in between have none of their own.
constexpr std::array<const char *, QEXPR_OP_MAX + 1> k_op_names = {
    "findhex", "!findhex", "==",       "!=",        nullptr, nullptr, "<",          ">",
    nullptr,   nullptr,    "<=",       ">=",        nullptr, nullptr, "find",       "!find",
    nullptr,   nullptr,    "gfind",    "!gfind",    nullptr, nullptr, "startswith", "!startswith",
    nullptr,   nullptr,    "endswith", "!endswith", nullptr, nullptr, "glob",       "!glob",
    nullptr,   nullptr,    "match",    "!match",    nullptr, nullptr};

// A findhex pattern: bytes with a mask ('?' any byte), and for patterns without '?' the
// skip table of a Horspool search over the last byte of each window.
struct hex_pattern {
    uint8_t *vals = nullptr;
    uint8_t *masks = nullptr;
    size_t len = 0;
    bool wild = false;
    size_t *skip = nullptr;  // 256 entries, only without '?'

    hex_pattern() = default;
    hex_pattern(const hex_pattern &) = delete;
    hex_pattern &operator=(const hex_pattern &) = delete;
    ~hex_pattern() {
        os_free(vals);
        os_free(masks);
        os_free(skip);
    }

    // 0, -1 for a text that is not pairs of hex digits and '?', -2 when memory runs out.
    int init(const char *text) {
        const int n = str_hex_pattern_decode(text, nullptr, nullptr);
        if (n < 0) return -1;
        len = static_cast<size_t>(n);
        if (n == 0) return 0;
        vals = static_cast<uint8_t *>(os_malloc(len));
        masks = static_cast<uint8_t *>(os_malloc(len));
        if (vals == nullptr || masks == nullptr) return -2;
        str_hex_pattern_decode(text, vals, masks);
        wild = memchr(masks, '?', len) != nullptr;
        if (wild) return 0;
        skip = static_cast<size_t *>(os_malloc(256 * sizeof(size_t)));
        if (skip == nullptr) return -2;
        for (size_t i = 0; i < 256; ++i) skip[i] = len;
        for (size_t i = 0; i + 1 < len; ++i) skip[vals[i]] = len - 1 - i;
        return 0;
    }

    bool found_in(const uint8_t *hay, size_t n) const {
        if (len == 0) return true;
        if (n < len) return false;
        if (!wild) {
            for (size_t pos = 0; pos + len <= n; pos += skip[hay[pos + len - 1]]) {
                if (memcmp(hay + pos, vals, len) == 0) return true;
            }
            return false;
        }
        for (size_t pos = 0; pos + len <= n; ++pos) {
            size_t i = 0;
            while (i < len && (masks[i] == '?' || hay[pos + i] == vals[i])) ++i;
            if (i == len) return true;
        }
        return false;
    }
};

// One statement.
struct qrule {
    qrule *next = nullptr;
    int enabled = 1;
    int kind = QEXPR_KIND_RULE;
    int op = -1;
    char *name = nullptr;
    char *value = nullptr;
    value2 num{};  // the value as a decimal number (0 when it is none)
    hex_pattern hex;
    regex_t re{};
    // 0 not compiled, 1 compiled case-sensitive, 2 compiled ignoring case, -1 did not compile
    int re_state = 0;
    ~qrule() {
        os_free(name);
        os_free(value);
        if (re_state > 0) regfree(&re);
    }
};

void free_rules(qrule *r) {
    while (r != nullptr) {
        qrule *next = r->next;
        r->~qrule();
        os_free(r);
        r = next;
    }
}

qrule *new_rule() {
    void *mem = os_malloc(sizeof(qrule));
    return mem != nullptr ? new (mem) qrule() : nullptr;
}

// A published set of rules; filters hold a reference while they walk it, so a commit never
// waits for them and never frees rules in use.
struct qrules {
    std::atomic<int> refs{1};
    int mode = QEXPR_MODE_OR;
    qrule *main = nullptr;
    qrule *incl = nullptr;
};

qrules *new_rules(int mode) {
    void *mem = os_malloc(sizeof(qrules));
    if (mem == nullptr) return nullptr;
    auto *r = new (mem) qrules();
    r->mode = mode;
    return r;
}

void release_rules(qrules *r) {
    if (r == nullptr || r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    free_rules(r->main);
    free_rules(r->incl);
    r->~qrules();
    os_free(r);
}

// A list with its end, for appending in order.
struct rule_list {
    qrule *head = nullptr;
    qrule **tail = &head;
    void append(qrule *r) {
        *tail = r;
        tail = &r->next;
    }
    void clear() {
        free_rules(head);
        head = nullptr;
        tail = &head;
    }
    qrule *take() {
        qrule *h = head;
        head = nullptr;
        tail = &head;
        return h;
    }
};

bool is_icase_code(int op) {
    return op >= 4 && ((op / 2) % 2) == 0;
}

// The ignore-case form of a case-sensitive code above min.
int raise_icase(int op, int min) {
    return op > min && !is_icase_code(op) ? op + 2 : op;
}

// Text variables of ${NAME} in rule values: the provider's, the date words, the environment.
char *lookup_rule_var(const char *name, void *user) {
    const auto *p = static_cast<const qexpr_provider *>(user);
    if (p != nullptr && p->get_text != nullptr) {
        if (char *v = p->get_text(name, p->user)) return v;
    }
    char date[16] = "";
    os_date_word_2_str(name, date, sizeof(date));
    if (date[0] != '\0') return os_strdup(date);
    const char *env = os_getenv(name);
    return env != nullptr ? os_strdup(env) : nullptr;
}

char *lookup_env(const char *name, void *) {
    const char *env = os_getenv(name);
    return env != nullptr ? os_strdup(env) : nullptr;
}

// Replaces the ${NAME} references of text; an unknown name stays as written (logged). Only
// the braced form is a reference: a bare '$' is kept, as regular expressions need it.
char *expand_refs(const char *text, str_var_lookup_fn lookup, void *user) {
    str_builder *b = str_builder_new();
    if (b == nullptr) return nullptr;
    const char *p = text;
    bool ok = true;
    while (ok) {
        const char *ref = strstr(p, "${");
        const char *close = ref != nullptr ? strchr(ref + 2, '}') : nullptr;
        if (close == nullptr) {
            ok = str_builder_add_str(b, p) == 0;
            break;
        }
        const std::string name(ref + 2, static_cast<size_t>(close - ref - 2));
        ok = str_builder_add(b, p, static_cast<size_t>(ref - p)) == 0 &&
             str_var_get(text, b, lookup, name.c_str(), user) == 0;
        p = close + 1;
    }
    if (!ok) {
        str_builder_free(b);
        return nullptr;
    }
    return str_builder_detach_str(b);
}

bool has_blank(const char *s) {
    return strchr(s, ' ') != nullptr;
}

// Three-way comparison of a variable's number with the rule's number, without cutting either
// to a width: -1, 0, 1, or 2 when they are unordered (a NaN).
int compare_num(uint64_t v, const value2 &r) {
    switch (r.type) {
        case VALUE_TYPE_I32:
        case VALUE_TYPE_I64: {
            const int64_t s = value2_get_i64(&r);
            if (s < 0) return 1;
            const auto u = static_cast<uint64_t>(s);
            return v < u ? -1 : (v > u ? 1 : 0);
        }
        case VALUE_TYPE_DOUBLE: {
            const double d = r.v.d;
            if (d != d) return 2;
            if (d < 0) return 1;
            if (d >= 18446744073709551616.0) return -1;
            const auto t = static_cast<uint64_t>(d);  // d truncated, exact below 2^64
            if (v != t) return v < t ? -1 : 1;
            return d > static_cast<double>(t) ? -1 : 0;
        }
        default: {
            const uint64_t u = value2_get_u64(&r);
            return v < u ? -1 : (v > u ? 1 : 0);
        }
    }
}

bool num_op_holds(int op, int c) {
    switch (op) {
        case QEXPR_OP_EQ:
            return c == 0;
        case QEXPR_OP_NE:
            return c != 0;
        case QEXPR_OP_LT:
            return c == -1;
        case QEXPR_OP_GT:
            return c == 1;
        case QEXPR_OP_LE:
            return c == -1 || c == 0;
        default:
            return c == 1 || c == 0;  // QEXPR_OP_GE
    }
}

bool ends_with(const char *v, const char *rv, bool icase) {
    const size_t n = strlen(v);
    const size_t m = strlen(rv);
    if (m > n) return false;
    return icase ? strcasecmp(v + n - m, rv) == 0 : strcmp(v + n - m, rv) == 0;
}

// Past the '[' of a bracket expression: the character after its closing ']'.
const char *skip_bracket(const char *p) {
    if (*p == '^') ++p;
    if (*p == ']') ++p;
    while (*p != '\0' && *p != ']') {
        // "[:alpha:]", "[=a=]" and "[.-.]" may hold a ']'.
        if (*p == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
            const char end[3] = {p[1], ']', '\0'};
            const char *close = strstr(p + 2, end);
            p = close != nullptr ? close + 2 : p + strlen(p);
        } else {
            ++p;
        }
    }
    return *p == ']' ? p + 1 : p;
}

// Reads a bound "{m}", "{m,}", "{m,n}" or "{,n}" after its '{': the copies of its operand the
// compiler makes, with *p moved past the '}'; 0 when the text is no bound. *open_end tells
// whether it has no upper count, *from_zero whether its lower count is 0.
double bound_copies(const char **p, bool *open_end, bool *from_zero) {
    const char *q = *p;
    char *e = nullptr;
    double m = 0;
    double n;
    const bool has_m = *q >= '0' && *q <= '9';
    if (has_m) {
        m = static_cast<double>(strtoul(q, &e, 10));
        q = e;
    }
    if (*q == ',') {
        ++q;
        if (*q >= '0' && *q <= '9') {
            n = static_cast<double>(strtoul(q, &e, 10));
            q = e;
        } else {
            n = m + 1;
            *open_end = true;
        }
    } else {
        if (!has_m) return 0;
        n = m;
    }
    if (*q != '}') return 0;
    *p = q + 1;
    *from_zero = m == 0;
    return n < 1 ? 1 : n;
}

// Why the system's regcomp and regexec may not be given a pattern, or null. Filters run on
// every logging thread (stacks of 256 KiB) and under the logger's lock, so a pattern must
// compile in little memory and stack and match in time linear in the text:
// - the compiled nodes, estimated from above (a bound copies its operand up to its upper count,
//   its lower count + 1 when open; '+' twice; a group counts four for its two marks, which
//   lengthen chains most), stay few: the compiler recurses along chains of operands that can
//   match empty, and five hundred empty groups in a row overflow such a stack;
// - repetitions nest (or stack, as in "a+*+") at most six deep: compile time grows
//   exponentially with that depth;
// - loops over an operand that can match empty ("x*+", "(a|b*)*", "(x*){9}+") stay few (copies
//   that a bound or a '+' makes count each) and small: the compiler's closure over empty moves
//   goes round each such loop again from every node that reaches it, at a cost near the cube
//   of their count or of the loop's size ("x*+{301}" takes half a second,
//   "(a*b*c*d*e*f*g*h*){40}+" an eighth);
// - no such loop follows an assertion ("^", "$", "\b", ...): the closure splits at each
//   assertion on its way, at a cost exponential in the loops after it ("^x*+{20}" takes three
//   seconds, "(\b|a){30}x**" more than twenty);
// - no back-reference (an extension beyond the POSIX extended syntax): matching one takes time
//   that grows with a high power of the text's length.
constexpr double k_max_pattern_nodes = 1000;
constexpr int k_max_repeat_depth = 6;
constexpr double k_max_empty_loops = 50;
constexpr double k_max_empty_loop_nodes = 250;

const char *pattern_refusal(const char *p) {
    // What is known of a run of operands (a group's branch so far, or one operand).
    struct group {
        double total;
        double last;     // the size of the last operand, which a repetition copies
        int last_depth;  // repetitions nested in the last operand
        int depth;       // the deepest nesting so far
        double loops;    // loops over an operand that matches empty, copies counted
        double last_loops;
        bool last_empty;    // the last operand can match empty (true while there is none)
        bool before_empty;  // so can every operand of the branch before the last
        bool branch_empty;  // an earlier branch of the group can match empty
    };
    constexpr group fresh{0, 0, 0, 0, 0, 0, true, true, false};
    group open[64];
    size_t depth = 0;
    size_t skipped = 0;  // groups nested deeper than open[] holds count as one level
    group cur = fresh;
    bool assertion_seen = false;  // an assertion stands earlier in the text
    bool loop_after_assertion = false;
    bool loop_too_big = false;  // a loop over an operand that matches empty is too large
    const auto atom = [&cur](double n, int d, double loops, bool empty) {
        cur.total += n;
        cur.before_empty = cur.before_empty && cur.last_empty;
        cur.last = n;
        cur.last_depth = d;
        cur.loops += loops;
        cur.last_loops = loops;
        cur.last_empty = empty;
    };
    // copies of the last operand; loop: whether the copies end in an unbounded repetition;
    // may_skip: whether zero copies match.
    const auto repeat = [&](double copies, bool loop, bool may_skip) {
        cur.total += cur.last * (copies - 1) + 1;
        const double added = cur.last_loops * (copies - 1) + (loop && cur.last_empty ? 1 : 0);
        if (loop && cur.last_empty && cur.last > k_max_empty_loop_nodes) loop_too_big = true;
        // Copies of the operand after the first follow any assertion it holds.
        if (added > 0 && assertion_seen) loop_after_assertion = true;
        cur.loops += added;
        cur.last_loops += added;
        cur.last *= copies;
        cur.last_empty = cur.last_empty || may_skip;
        cur.depth = std::max(cur.depth, ++cur.last_depth);
    };
    const auto close_group = [&] {
        const group inner = cur;
        cur = open[--depth];
        const bool empty = inner.branch_empty || (inner.before_empty && inner.last_empty);
        atom(inner.total + 4, inner.depth, inner.loops, empty);
        cur.depth = std::max(cur.depth, inner.depth);
    };
    const auto refused = [&] {
        return cur.total > k_max_pattern_nodes || cur.depth > k_max_repeat_depth ||
               cur.loops > k_max_empty_loops || loop_too_big || loop_after_assertion;
    };
    const auto assertion = [&] {
        atom(1, 0, 0, true);
        assertion_seen = true;
    };
    while (*p != '\0') {
        const char c = *p++;
        switch (c) {
            case '(':
                if (depth == std::size(open)) {
                    ++skipped;
                } else {
                    open[depth++] = cur;
                    cur = fresh;
                }
                break;
            case ')':
                if (skipped > 0) {
                    --skipped;
                } else if (depth > 0) {
                    close_group();
                } else {
                    atom(1, 0, 0, false);
                }
                break;
            case '|':
                cur.total += 1;
                cur.branch_empty = cur.branch_empty || (cur.before_empty && cur.last_empty);
                cur.last = 0;
                cur.last_depth = 0;
                cur.last_loops = 0;
                cur.last_empty = true;
                cur.before_empty = true;
                break;
            case '\\':
                if (*p >= '1' && *p <= '9') return "back-references are not supported";
                // Word and buffer boundaries are assertions.
                if (*p != '\0' && strchr("bB<>`'", *p) != nullptr) {
                    assertion();
                } else {
                    atom(1, 0, 0, false);
                }
                if (*p != '\0') ++p;
                break;
            case '[':
                p = skip_bracket(p);
                atom(1, 0, 0, false);
                break;
            case '^':
            case '$':
                assertion();
                break;
            case '+':
                repeat(2, true, false);
                break;
            case '*':
                repeat(1, true, true);
                break;
            case '?':
                repeat(1, false, true);
                break;
            case '{': {
                bool open_end = false;
                bool from_zero = false;
                const double k = bound_copies(&p, &open_end, &from_zero);
                if (k == 0) {
                    atom(1, 0, 0, false);
                } else {
                    repeat(k, open_end, from_zero);
                }
                break;
            }
            default:
                atom(1, 0, 0, false);
                break;
        }
        if (refused()) return "Regular expression too big";
    }
    while (depth > 0) close_group();
    if (refused()) return "Regular expression too big";
    return nullptr;
}

// Compiles a pattern: 0, or -1 when it is refused or does not compile (logged).
int compile_pattern(regex_t *re, const char *pattern, bool icase) {
    if (const char *why = pattern_refusal(pattern)) {
        PL_LOG(LOG2_ERR, "pal", "regcomp: %s\n", why);
        return -1;
    }
    const int rc = regcomp(re, pattern, REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0));
    if (rc == 0) return 0;
    char why[256];
    regerror(rc, re, why, sizeof(why));
    PL_LOG(LOG2_ERR, "pal", "regcomp: %s\n", why);
    return -1;
}

// The regular-expression test; a pattern that does not compile never matches.
bool regex_holds(const qrule *r, const char *v, const char *rv, bool icase) {
    if (r != nullptr && r->re_state == (icase ? 2 : 1)) {
        return regexec(&r->re, v, 0, nullptr, 0) == 0;
    }
    if (r != nullptr && r->re_state == -1) return false;
    regex_t re;
    if (compile_pattern(&re, rv, icase) != 0) return false;
    const bool holds = regexec(&re, v, 0, nullptr, 0) == 0;
    regfree(&re);
    return holds;
}

// The test of a text value: the operator table, codes above 1 with their ignore-case forms.
// r (may be null) carries the rule's prepared pattern; len is the value's length.
bool text_op_holds(int op, const char *v, size_t len, const char *rv, const qrule *r) {
    const bool icase = is_icase_code(op);
    const int base = icase ? op - 2 : op;
    bool neg = (base & 1) != 0;
    bool res = false;
    switch (base & ~1) {
        case QEXPR_OP_FINDHEX:
            if (r != nullptr) {
                res = r->hex.found_in(reinterpret_cast<const uint8_t *>(v), len);
            } else {
                hex_pattern p;
                res = p.init(rv) == 0 && p.found_in(reinterpret_cast<const uint8_t *>(v), len);
            }
            break;
        case QEXPR_OP_EQ:
            res = (icase ? strcasecmp(v, rv) : strcmp(v, rv)) == 0;
            break;
        case QEXPR_OP_LT: {
            const int c = icase ? strcasecmp(v, rv) : strcmp(v, rv);
            res = base == QEXPR_OP_LT ? c < 0 : c > 0;
            neg = false;
            break;
        }
        case QEXPR_OP_LE: {
            const int c = icase ? strcasecmp(v, rv) : strcmp(v, rv);
            res = base == QEXPR_OP_LE ? c <= 0 : c >= 0;
            neg = false;
            break;
        }
        case QEXPR_OP_FIND:
            res = (icase ? str_istr(v, rv) : strstr(v, rv)) != nullptr;
            break;
        case QEXPR_OP_GFIND:
            res = (icase ? str_ifind_word(v, rv) : str_find_word(v, rv)) != nullptr;
            break;
        case QEXPR_OP_STARTSWITH: {
            const size_t m = strlen(rv);
            res = (icase ? strncasecmp(v, rv, m) : strncmp(v, rv, m)) == 0;
            break;
        }
        case QEXPR_OP_ENDSWITH:
            res = ends_with(v, rv, icase);
            break;
        case QEXPR_OP_GLOB:
            res = pl_glob_match_any_imp(v, rv, icase ? 1 : 0, 0) == 1;
            break;
        default:  // QEXPR_OP_MATCH
            res = regex_holds(r, v, rv, icase);
            break;
    }
    return neg ? !res : res;
}

int width_of(int32_t type) {
    switch (type) {
        case VALUE_TYPE_U8:
            return 1;
        case VALUE_TYPE_U16:
            return 2;
        case VALUE_TYPE_U32:
            return 4;
        case VALUE_TYPE_U64:
            return 8;
        default:
            return 0;
    }
}

// The value of a number variable as the decimal text that the text operators see.
void num_text(uint64_t v, int width, char *out, size_t size) {
    if (width == 8) {
        str_sprintf_s2(out, size, "%" PRIu64, v);
    } else {
        str_sprintf_s2(out, size, "%u", static_cast<unsigned>(v));
    }
}

// The test of a number variable of width bytes.
bool num_var_holds(int op, uint64_t v, int width, const qrule &r, const char *text) {
    switch (op) {
        case QEXPR_OP_FINDHEX:
        case QEXPR_OP_NOT_FINDHEX: {
            uint8_t bytes[8];
            const uint8_t b8 = static_cast<uint8_t>(v);
            const uint16_t b16 = static_cast<uint16_t>(v);
            const uint32_t b32 = static_cast<uint32_t>(v);
            memcpy(bytes,
                   width == 1   ? static_cast<const void *>(&b8)
                   : width == 2 ? static_cast<const void *>(&b16)
                   : width == 4 ? static_cast<const void *>(&b32)
                                : static_cast<const void *>(&v),
                   static_cast<size_t>(width));
            const bool found = r.hex.found_in(bytes, static_cast<size_t>(width));
            return op == QEXPR_OP_FINDHEX ? found : !found;
        }
        case QEXPR_OP_EQ:
        case QEXPR_OP_NE:
        case QEXPR_OP_LT:
        case QEXPR_OP_GT:
        case QEXPR_OP_LE:
        case QEXPR_OP_GE:
            return num_op_holds(op, compare_num(v, r.num));
        default:
            return text_op_holds(op, text, strlen(text), r.value, &r);
    }
}

}  // namespace

struct qexpr {
    qexpr_provider provider{};
    bool has_provider = false;
    mutable pl_mutex mutex{PTHREAD_MUTEX_INITIALIZER};
    qrules *cur = nullptr;  // under mutex; never null
    rule_list pend_main;
    rule_list pend_incl;
    bool in_include = false;

    bool icase() const { return has_provider ? provider.ignore_case != 0 : true; }
    bool debug() const { return has_provider && provider.debug != 0; }
};

namespace {

qrules *acquire(const qexpr *h) {
    pl_mutex_guard lock(&h->mutex);
    h->cur->refs.fetch_add(1, std::memory_order_relaxed);
    return h->cur;
}

// Publishes rules and releases the ones they replace (after the unlock: freeing may not run
// under the set's mutex).
void publish(qexpr *h, qrules *r) {
    qrules *old;
    {
        pl_mutex_guard lock(&h->mutex);
        old = h->cur;
        h->cur = r;
    }
    release_rules(old);
}

class rules_ref {
  public:
    explicit rules_ref(const qexpr *h) : r_(acquire(h)) {}
    ~rules_ref() { release_rules(r_); }
    rules_ref(const rules_ref &) = delete;
    rules_ref &operator=(const rules_ref &) = delete;
    const qrules *operator->() const { return r_; }

  private:
    qrules *r_;
};

// Compiles the patterns of the match rules once, for the case mode the set filters with.
void compile_patterns(qrule *r, bool icase) {
    for (; r != nullptr; r = r->next) {
        if (r->kind == QEXPR_KIND_CMD || (r->op & ~1) != QEXPR_OP_MATCH) continue;
        r->re_state = compile_pattern(&r->re, r->value, icase) == 0 ? (icase ? 2 : 1) : -1;
    }
}

// Applies the commands of the list from first on; mode receives rule_mode.
int apply_commands(qexpr *h, qrule *first, int *mode, char *err);

int apply_include(qexpr *h, const qrule &cmd, int *mode, char *err) {
    char *path = expand_refs(cmd.value, lookup_env, nullptr);
    if (path == nullptr) {
        qexpr_set_err(err, "expr malloc failed");
        return -1;
    }
    char *text = nullptr;
    if (qexpr_read_file(path, &text) != 0) {
        const int eno = errno;
        qexpr_set_err(err, "include [%s][%s] error: %s", cmd.value, path, strerror(eno));
        os_free(path);
        return -1;
    }
    os_free(path);
    qrule **from = h->pend_incl.tail;
    h->in_include = true;
    const int rc = text != nullptr ? qexpr_parse(h, text, err) : 0;
    h->in_include = false;
    os_free(text);
    if (rc != 0) return -1;
    return apply_commands(h, *from, mode, err);
}

int apply_commands(qexpr *h, qrule *first, int *mode, char *err) {
    for (qrule *r = first; r != nullptr; r = r->next) {
        if (r->kind != QEXPR_KIND_CMD || !r->enabled) continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0) {
                *mode = QEXPR_MODE_OR;
            } else if (strcmp(r->value, "and") == 0) {
                *mode = QEXPR_MODE_AND;
            } else {
                qexpr_set_err(err, "rule_mode = %s error, [or and]", r->value);
                return -1;
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (apply_include(h, *r, mode, err) != 0) return -1;
        } else {
            qexpr_set_err(err, "unsupprot cmd [%s] error", r->name);
            return -1;
        }
    }
    return 0;
}

void dump_rule(str_builder *b, const qrule &r) {
    const char *mark = r.enabled ? "" : "~ ";
    if (r.kind == QEXPR_KIND_CMD) {
        str_builder_printf(b, has_blank(r.value) ? "%s@ %s '%s'\n" : "%s@ %s %s\n", mark, r.name,
                           r.value);
        return;
    }
    char *esc = str_escape_json_alloc(r.value);
    const char *v = esc != nullptr ? esc : r.value;
    str_builder_printf(b, has_blank(v) ? "%s%s %s %s \"%s\"\n" : "%s%s %s %s %s\n", mark,
                       r.kind == QEXPR_KIND_NOT ? "!" : "", r.name, qexpr_op_2_str(r.op), v);
    os_free(esc);
}

char *dump(const qexpr *h, bool with_include) {
    PL_CHK_ASSERT_TXT(h != nullptr, "h!=NULL", nullptr);
    str_builder *b = str_builder_new();
    if (b == nullptr) return nullptr;
    {
        rules_ref r(h);
        str_builder_printf(b, "# rule_mode=%s\n", r->mode == QEXPR_MODE_AND ? "and" : "or");
        str_builder_add_str(b, "#main----------------------\n");
        for (const qrule *q = r->main; q != nullptr; q = q->next) dump_rule(b, *q);
        if (with_include) {
            str_builder_add_str(b, "#include-------------------\n");
            for (const qrule *q = r->incl; q != nullptr; q = q->next) dump_rule(b, *q);
        }
        str_builder_add_str(b, "#end-----------------------\n");
    }
    return str_builder_detach_str(b);
}

// One rule tested against the record: 1 holds, 0 fails, -1 not tested (variable missing).
int test_rule(const qexpr *h, const qrule &r, qexpr_get_var_fn get_var, void *user) {
    qexpr_var var{};
    if (get_var != nullptr) {
        if (get_var(r.name, &var, user) < 0) {
            PL_LOG(LOG2_ERR, "pal", "var_proc get_arg1 [%s] failed\n", r.name);
            return -1;
        }
    } else if (!h->has_provider || h->provider.get_var == nullptr ||
               h->provider.get_var(r.name, &var, h->provider.user) < 0) {
        return -1;
    }
    char text[24];
    const char *vtext;
    bool holds;
    int op = r.op;
    if (var.type == VALUE_TYPE_STRING) {
        vtext = var.str != nullptr ? var.str : "";
        if (h->icase()) op = raise_icase(op, 1);
        holds = text_op_holds(op, vtext, strlen(vtext), r.value, &r);
    } else {
        const int width = width_of(var.type);
        if (width == 0) return -1;
        const uint64_t v = width == 8 ? var.u64 : var.u64 & ((uint64_t{1} << (8 * width)) - 1);
        num_text(v, width, text, sizeof(text));
        vtext = text;
        if (h->icase()) op = raise_icase(op, 13);
        holds = num_var_holds(op, v, width, r, text);
    }
    if (h->debug()) {
        PL_LOG(LOG2_DBG, "pal", "%s%s %s[%s] [%s] = %d\n", r.kind == QEXPR_KIND_NOT ? "!" : "",
               qexpr_op_2_str(op), r.name, vtext, r.value, holds ? 1 : 0);
    }
    return holds ? 1 : 0;
}

}  // namespace

int qexpr_read_file(const char *path, char **text) {
    // os_cat leaves errno alone for a file that opens but is empty.
    errno = 0;
    *text = os_cat(path);
    return *text != nullptr || errno == 0 ? 0 : -1;
}

void qexpr_set_err(char *err, const char *fmt, ...) {
    if (err == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s2(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}

int qexpr_op_2_int(const char *name) {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < k_op_names.size(); ++i) {
        if (k_op_names[i] != nullptr && strcmp(k_op_names[i], name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char *qexpr_op_2_str(int op) {
    if (op < 0 || op > QEXPR_OP_MAX) return nullptr;
    return k_op_names[static_cast<size_t>(is_icase_code(op) ? op - 2 : op)];
}

qexpr *qexpr_new(const qexpr_provider *provider) {
    void *mem = os_malloc(sizeof(qexpr));
    if (mem == nullptr) return nullptr;
    auto *h = new (mem) qexpr();
    if (provider != nullptr) {
        h->provider = *provider;
        h->has_provider = true;
    }
    h->cur = new_rules(QEXPR_MODE_OR);
    if (h->cur == nullptr) {
        qexpr_free(h);
        return nullptr;
    }
    return h;
}

void qexpr_free(qexpr *h) {
    if (h == nullptr) return;
    h->pend_main.clear();
    h->pend_incl.clear();
    release_rules(h->cur);
    h->~qexpr();
    os_free(h);
}

int qexpr_add_stmt(qexpr *h, const qexpr_stmt *st, char *err) {
    const bool cmd = st->kind == QEXPR_KIND_CMD;
    if (cmd && h->in_include && strcmp(st->name, "include") == 0) {
        qexpr_set_err(err, "Only one level of include is supported");
        return -1;
    }
    qrule *r = new_rule();
    if (r == nullptr) {
        qexpr_set_err(err, "expr malloc failed");
        return -1;
    }
    r->enabled = st->enabled;
    r->kind = st->kind;
    r->op = cmd ? -1 : st->op;
    r->name = os_strdup(st->name);
    char *decoded = str_unescape_cstr_alloc(st->value, nullptr);
    if (decoded == nullptr) {
        PL_LOG(LOG2_DBG, "pal", "avg2=%s escape fail\n", st->value);
        decoded = os_strdup(st->value);
    }
    if (decoded != nullptr && st->quote != QEXPR_QUOTE_SINGLE) {
        r->value = expand_refs(decoded, lookup_rule_var,
                               h->has_provider ? static_cast<void *>(&h->provider) : nullptr);
        os_free(decoded);
    } else {
        r->value = decoded;
    }
    if (r->name == nullptr || r->value == nullptr) {
        free_rules(r);
        qexpr_set_err(err, "expr malloc failed");
        return -1;
    }
    if (!cmd) {
        if ((r->op & ~1) == QEXPR_OP_FINDHEX) {
            const int rc = r->hex.init(r->value);
            if (rc != 0) {
                if (rc == -1) {
                    qexpr_set_err(err, "%d:0 findhex=[%s] error: not pairs of hex digits or ?",
                                  st->line, r->value);
                } else {
                    qexpr_set_err(err, "expr malloc failed");
                }
                free_rules(r);
                return -1;
            }
        }
        if (str_parse_all_number_imp(&r->num, r->value, 10, 0) != 0) {
            // An integer beyond 64 bits still orders against every variable's value.
            char *end = nullptr;
            const double d = str_strtod_c(r->value, &end);
            if (end != r->value && std::isfinite(d)) {
                r->num.type = VALUE_TYPE_DOUBLE;
                r->num.v.d = d;
            }
        }
        qexpr_var probe{};
        if (h->has_provider && h->provider.get_var != nullptr &&
            h->provider.get_var(r->name, &probe, h->provider.user) < 0) {
            qexpr_set_err(err, "var [%s] does not exist", r->name);
            free_rules(r);
            return -1;
        }
    }
    (h->in_include ? h->pend_incl : h->pend_main).append(r);
    return 0;
}

int qexpr_add_rules(qexpr *h, int enabled, const char *name, const char *op, const char *value,
                    int kind) {
    PL_CHK_ASSERT(h != nullptr && name != nullptr && value != nullptr, -1);
    PL_CHK_ASSERT(kind >= QEXPR_KIND_RULE && kind <= QEXPR_KIND_CMD, -1);
    qexpr_stmt st{enabled != 0 ? 1 : 0, kind, name, -1, value, QEXPR_QUOTE_NONE, 0};
    if (kind != QEXPR_KIND_CMD) {
        st.op = qexpr_op_2_int(op);
        if (st.op < 0) {
            PL_LOG(LOG2_ERR, "pal", "opcode=[%s] Unsupported\n", op != nullptr ? op : "");
            return -1;
        }
    }
    char err[QEXPR_ERR_SIZE] = "";
    if (qexpr_add_stmt(h, &st, err) != 0) {
        PL_LOG(LOG2_ERR, "pal", "%s\n", err);
        return -1;
    }
    return 0;
}

void qexpr_reset_pending(qexpr *h) {
    if (h == nullptr) return;
    h->pend_main.clear();
    h->pend_incl.clear();
}

int qexpr_commit(qexpr *h, char *err) {
    PL_CHK_ASSERT(h != nullptr, -1);
    int mode;
    {
        pl_mutex_guard lock(&h->mutex);
        mode = h->cur->mode;
    }
    if (apply_commands(h, h->pend_main.head, &mode, err) != 0) {
        qexpr_reset_pending(h);
        return -1;
    }
    qrules *r = new_rules(mode);
    if (r == nullptr) {
        qexpr_set_err(err, "expr malloc failed");
        qexpr_reset_pending(h);
        return -1;
    }
    r->main = h->pend_main.take();
    r->incl = h->pend_incl.take();
    compile_patterns(r->main, h->icase());
    compile_patterns(r->incl, h->icase());
    publish(h, r);
    return 0;
}

int qexpr_set_rules(qexpr *h, const char *text, char *err) {
    PL_CHK_ASSERT(h != nullptr && text != nullptr, -1);
    qexpr_reset_pending(h);
    if (qexpr_parse(h, text, err) != 0) {
        qexpr_reset_pending(h);
        return -1;
    }
    return qexpr_commit(h, err);
}

int qexpr_set_rules_file(qexpr *h, const char *path, char *err) {
    PL_CHK_ASSERT(h != nullptr && path != nullptr, -1);
    char *text = nullptr;
    if (qexpr_read_file(path, &text) != 0 || text == nullptr) return 0;
    int rc = qexpr_check_text(text, err);
    if (rc == 0) rc = qexpr_set_rules(h, text, err);
    os_free(text);
    return rc;
}

int qexpr_copy(qexpr *dst, const qexpr *src) {
    PL_CHK_ASSERT(dst != nullptr && src != nullptr, -1);
    if (dst == src) return 0;
    publish(dst, acquire(src));
    return 0;
}

int qexpr_walk(const qexpr *h, qexpr_walk_fn fn, void *user) {
    PL_CHK_ASSERT(h != nullptr && fn != nullptr, -1);
    rules_ref r(h);
    int n = 0;
    for (const qrule *q = r->main; q != nullptr; q = q->next, ++n) {
        fn(q->enabled, q->kind == QEXPR_KIND_CMD, q->name, q->op, q->value, q->kind, user, q);
    }
    return n;
}

int qexpr_has_rules(const qexpr *h) {
    if (h == nullptr) return 0;
    rules_ref r(h);
    for (const qrule *list : {r->main, r->incl}) {
        for (const qrule *q = list; q != nullptr; q = q->next) {
            if (q->enabled && q->kind != QEXPR_KIND_CMD) return 1;
        }
    }
    return 0;
}

int qexpr_filter_drop(const qexpr *h, qexpr_get_var_fn get_var, void *user) {
    PL_CHK_ASSERT(h != nullptr, 0);
    rules_ref r(h);
    const bool or_mode = r->mode == QEXPR_MODE_OR;
    bool any_rule = false;
    int last = -1;
    for (const qrule *list : {r->main, r->incl}) {
        for (const qrule *q = list; q != nullptr; q = q->next) {
            if (!q->enabled || q->kind == QEXPR_KIND_CMD) continue;
            any_rule = true;
            const int holds = test_rule(h, *q, get_var, user);
            if (holds < 0) continue;
            // A plain rule keeps the record when its test holds, a "!" rule drops it.
            last = (q->kind == QEXPR_KIND_NOT) == (holds == 1) ? 1 : 0;
            if ((holds == 1) == or_mode) return last;
        }
    }
    if (last >= 0) return last;
    if (any_rule) return 0;
    return or_mode ? 1 : 0;
}

char *qexpr_dump_main_rules(const qexpr *h) {
    return dump(h, false);
}

char *qexpr_dump_rules_str(const qexpr *h) {
    return dump(h, true);
}

uint64_t qexpr_crc(const qexpr *h) {
    char *text = qexpr_dump_rules_str(h);
    if (text == nullptr) return 0;
    const uint64_t crc = hash_crc64(text, strlen(text), 0);
    os_free(text);
    return crc;
}

char *qexpr_pending_normalized(const qexpr *h) {
    str_builder *b = str_builder_new();
    if (b == nullptr) return nullptr;
    for (const qrule *q = h->pend_main.head; q != nullptr; q = q->next) {
        if (q->kind == QEXPR_KIND_CMD && has_blank(q->value)) {
            str_builder_printf(b, "%s@ %s \"%s\"\n", q->enabled ? "" : "~ ", q->name, q->value);
        } else {
            dump_rule(b, *q);
        }
    }
    return str_builder_detach_str(b);
}

int expr_operate_str(const char *value, const char *rule_value, int op, int ignore_case,
                     int debug) {
    PL_CHK_ASSERT(value != nullptr && rule_value != nullptr, 0);
    PL_CHK_ASSERT(op >= 0 && op <= QEXPR_OP_MAX, 0);
    if (ignore_case) op = raise_icase(op, 1);
    const int res = text_op_holds(op, value, strlen(value), rule_value, nullptr) ? 1 : 0;
    if (debug) PL_LOG(LOG2_DBG, "pal", "%s [%s] [%s]\n", qexpr_op_2_str(op), value, rule_value);
    return res;
}
