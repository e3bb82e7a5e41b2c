// Matching, searching and replacing with the system's POSIX extended regular expressions.
//
// Every call compiles its pattern afresh and frees it; texts are NUL-terminated. Patterns
// follow the system's regcomp with REG_EXTENDED: leftmost-longest matching.
#pragma once

#include <cstdint>

// 1 when the pattern matches somewhere in the text, else 0 (also for a pattern that does not
// compile, logged as "regcomp: <reason>" at error level, tag "pal"). icase folds letter case.
int regmatch_imp(const char *pattern, const char *text, int icase);
// regmatch_imp with case (regmatch_case) or without it (regmatch_icase); note the order.
int regmatch_case(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);

// The first match of a search: status 0 with its byte offsets [start, end), or status 1 with
// -1, -1 when nothing matches or the search failed (logged).
struct cns_reg_result {
    int status;
    int64_t start;
    int64_t end;
};
cns_reg_result cns_reg(const char *text, const char *pattern);

// A new text (the caller frees it with os_free) in which every match of the pattern is
// replaced by the replacement, taken literally. Matches are found as the POSIX tools find
// them for a global substitution: each search starts where the previous match ended, with
// "^" matching only at the start of the text; an empty match is replaced and the character
// after it copied, except an empty match right where the previous match ended, which is left
// alone. Replacements are never searched again. Null when the pattern does not compile or a
// search fails (both logged) or memory runs out.
char *str_regex_replace(const char *text, const char *pattern, const char *replacement);
