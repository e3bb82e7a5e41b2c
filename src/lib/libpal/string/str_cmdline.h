// Command-line texts: the first argument, joining arguments and splitting a line into argv.
#pragma once

#include <cstddef>

// Terminates the first argument of cmdline in place: just after the closing double quote
// when the line starts with one, else at the first space. Returns the rest of the line
// (the text after the new terminator), or null when the line holds nothing more (no
// closing quote, no space, or nothing after the quote); the line is then unchanged.
char *str_cut_first_arg(char *cmdline);
// The text up to the first space (or the whole line), cut to size - 1 bytes. Returns out.
char *str_get_first_word(const char *cmdline, char *out, size_t size);
// word followed by the part of cmdline from its first space on. A result that does not fit
// empties out (logged). Returns out.
char *str_replace_first_word(const char *cmdline, const char *word, char *out, size_t size);
// Each argument followed by one space (so a non-empty result ends with a space); an
// argument holding a space is put in double quotes. Cut to the buffer. Returns 0.
int str_join_args(int count, const char *const *args, char *out, size_t size);

// Splits a command line for running a program without a shell. Blanks (space, tab)
// separate arguments outside quotes; '"' and '\'' both toggle quoting and are dropped. The
// first argument (the program) knows no other rule. In the others, 2n backslashes before a
// quote give n backslashes and the quote toggles quoting, 2n + 1 give n backslashes and a
// literal quote, other backslashes are kept, and inside quotes two quotes in a row give one
// literal quote.
// Call it first with argv and chars null: *argc receives the number of arguments plus one
// (the closing null entry) and *nchars the bytes needed for them with one NUL each. Then
// call it again with argv of *argc entries and chars of *nchars bytes: the arguments are
// written one after another into chars and argv ends with null. Returns 0.
int str_cmdline_to_argv(const char *cmdline, char **argv, char *chars, int *argc, size_t *nchars);
