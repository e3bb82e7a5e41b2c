// Wildcard matching of names: '*', '?', character classes and backslash escapes.
#pragma once

// Matches the whole text against the pattern: '*' any run, '?' one character, "[...]" a
// class of characters and ranges ("[!...]" inverted, a ']' first in the class is a member,
// an unclosed '[' is an ordinary character), '\' makes the next character ordinary.
// icase compares ASCII letters without case; verbose logs why a match failed (debug
// level). A null pattern or text never matches. Returns 1 or 0.
int pl_glob_match(const char *pattern, const char *text, int icase, int verbose);

// 1 when the text matches any of the '|'-separated patterns.
int pl_glob_match_any_imp(const char *text, const char *patterns, int icase, int verbose);
int pl_glob_match_any(const char *text, const char *patterns);
int pl_glob_imatch_any(const char *text, const char *patterns);
int pl_glob_match_any_dbg(const char *text, const char *patterns);
int pl_glob_imatch_any_dbg(const char *text, const char *patterns);
