// The parser of filter rule texts: checking and normalising texts and files.
//
// Syntax: statements end at a newline or ';'; '#' starts a comment up to the newline or ';';
// a statement that begins with a single quote is a comment up to the next single quote.
// A statement is an optional "~" (disabled), an optional "!" (drop when the test holds) or
// "@" (command), a name (a letter or '_', then letters, digits and ".@_-"), then for a rule
// its operator and value, for a command a blank and its value. A value is bare (to a blank,
// ';', '#' or the line end), in double quotes, or in single quotes (no ${NAME} expansion).
// Errors are texts of the form "line:column ..." written into err (QEXPR_ERR_SIZE bytes,
// which may be null).
#pragma once

// 0 when the text parses, else -1 with the message in err. Includes are not read.
int qexpr_check_text(const char *text, char *err);
// A new text (os_free) of the statements one per line in normalised form, or null with the
// message in err.
char *qexpr_normalize_text(const char *text, char *err);
// The same for the whole text of a file; an unreadable file gives "file open failed".
int qexpr_check_file(const char *path, char *err);
char *qexpr_normalize_file(const char *path, char *err);
