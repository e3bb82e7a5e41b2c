// Wildcard matching of names: '*', '?', character classes and backslash escapes.
#include "libpal/string/str_glob.h"

#include <cstring>
#include <string_view>

#include "liblog/liblog.h"

namespace {

// The name under which this matcher's diagnostics are logged.
constexpr const char *kSource = "src/lib/libpal/string/str_glob";

// Logs at debug level under "pal", tagged with this file's source name and the calling line and
// function.
#define GLOB_DBG(...) \
    log2_printf(nullptr, LOG2_DBG, "pal", kSource, __LINE__, __func__, __VA_ARGS__)

// Only ASCII 'A'..'Z' are lowered, and only when icase is set, so 'A' (65) becomes 'a' (97); bytes
// from 0x80 stay as they are.
inline unsigned char fold(unsigned char c, bool icase) {
    return (icase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Unclosed means the pattern ended before the class's ']', and the caller then reads the '[' as an
// ordinary character.
enum class ClassResult { Match, NoMatch, Unclosed };

// Reads the class that starts at pattern[q] (just after '['); on a closed class q ends
// just after its ']'.
ClassResult match_class(std::string_view pattern, size_t &q, unsigned char c, bool icase) {
    // Past the end of the view this reads 0, so the pattern's end looks like a NUL.
    auto at = [&](size_t i) -> unsigned char {
        return i < pattern.size() ? static_cast<unsigned char>(pattern[i]) : 0;
    };
    const bool inverted = at(q) == '!';
    size_t i = q + (inverted ? 1 : 0);
    const unsigned char fc = fold(c, icase);
    bool match = false;
    // The first member is taken before looking for ']', so "[]" and "[!]" open a class
    // that holds ']'.
    unsigned char a = at(i++);
    do {
        if (a == 0) return ClassResult::Unclosed;
        unsigned char b = a;
        // A '-' just before ']' is a member, not a range: "[a-]" holds 'a' and '-'.
        if (at(i) == '-' && at(i + 1) != ']') {
            b = at(i + 1);
            if (b == 0) return ClassResult::Unclosed;
            i += 2;
        }
        // Both ends of a range are folded along with the character, so with icase "[A-C]" matches
        // 'b' and 'B'.
        if (fold(a, icase) <= fc && fc <= fold(b, icase)) match = true;
        a = at(i++);
    } while (a != ']');
    // q moves only for a closed class; on Unclosed it stays just after the '['.
    q = i;
    return match != inverted ? ClassResult::Match : ClassResult::NoMatch;
}

// Works in one pass with a single backtrack point: after a mismatch, the pattern restarts just
// after the last '*', and that '*' takes one more character of the text.
int glob_match(std::string_view pattern, const char *text, bool icase, bool verbose) {
    constexpr size_t kNone = static_cast<size_t>(-1);
    auto at = [&](size_t i) -> unsigned char {
        return i < pattern.size() ? static_cast<unsigned char>(pattern[i]) : 0;
    };
    size_t p = 0;
    const char *s = text;
    size_t back_pat = kNone;  // pattern index just after the last '*'
    const char *back_str = nullptr;
    for (;;) {
        // s is advanced for every pattern character, including '*', which steps it back.
        const unsigned char c = static_cast<unsigned char>(*s++);
        unsigned char d = at(p++);
        bool literal = false;
        switch (d) {
            case '?':
                if (c == '\0') {
                    if (verbose) GLOB_DBG("Wildcard: anything but nul");
                    return 0;
                }
                continue;
            case '*':
                // A trailing '*' matches whatever text remains.
                if (p >= pattern.size()) return 1;
                back_pat = p;
                // Stepping s back lets the '*' match an empty run first.
                back_str = --s;
                continue;
            case '[': {
                if (c == '\0') {
                    if (verbose) GLOB_DBG("Character class: No possible match");
                    return 0;
                }
                size_t q = p;
                const ClassResult r = match_class(pattern, q, c, icase);
                if (r == ClassResult::Match) {
                    p = q;
                    continue;
                }
                // On NoMatch, literal stays false and the mismatch path below runs.
                literal = r == ClassResult::Unclosed;  // an unclosed '[' is an ordinary character
                break;
            }
            case '\\':
                // A trailing backslash stands for itself.
                if (p < pattern.size()) d = at(p++);
                literal = true;
                break;
            default:
                literal = true;
                break;
        }
        if (literal && fold(c, icase) == fold(d, icase)) {
            // A match on a NUL means the pattern and the text ended together.
            if (d == '\0') return 1;
            continue;
        }
        // Mismatch: retry from the last '*', letting it swallow one more character.
        if (c == '\0' || back_pat == kNone) {
            if (verbose) {
                GLOB_DBG("d=[%c] c=[%c] back_pat=%d return false", d ? d : ' ', c ? c : ' ',
                         back_pat != kNone ? 1 : 0);
            }
            return 0;
        }
        p = back_pat;
        // For "a*c" against "abc": the '*' saves 'b', 'c' fails against 'b', then the retry from
        // 'c' matches 'c' and both ends meet.
        s = ++back_str;
    }
}

}  // namespace

int pl_glob_match(const char *pattern, const char *text, int icase, int verbose) {
    if (pattern == nullptr || text == nullptr) return 0;
    return glob_match(pattern, text, icase != 0, verbose != 0);
}

int pl_glob_match_any_imp(const char *text, const char *patterns, int icase, int verbose) {
    if (text == nullptr || patterns == nullptr) return 0;
    std::string_view rest(patterns);
    for (;;) {
        const size_t bar = rest.find('|');
        // A missing '|' makes bar npos, so substr takes the whole rest; in "*.c||x", the empty
        // middle pattern matches only an empty text.
        if (glob_match(rest.substr(0, bar), text, icase != 0, verbose != 0)) return 1;
        if (bar == std::string_view::npos) return 0;
        rest.remove_prefix(bar + 1);
    }
}

// These four wrappers fix icase and verbose.
int pl_glob_match_any(const char *text, const char *patterns) {
    return pl_glob_match_any_imp(text, patterns, 0, 0);
}
int pl_glob_imatch_any(const char *text, const char *patterns) {
    return pl_glob_match_any_imp(text, patterns, 1, 0);
}
int pl_glob_match_any_dbg(const char *text, const char *patterns) {
    return pl_glob_match_any_imp(text, patterns, 0, 1);
}
int pl_glob_imatch_any_dbg(const char *text, const char *patterns) {
    return pl_glob_match_any_imp(text, patterns, 1, 1);
}
