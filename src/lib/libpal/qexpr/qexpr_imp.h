// What the rule parser and the rule sets share inside the filter component.
#pragma once

#include "libpal/qexpr/qexpr.h"

// How a value was written: bare, in double quotes or in single quotes (kept unexpanded).
inline constexpr int QEXPR_QUOTE_NONE = 0;
inline constexpr int QEXPR_QUOTE_DOUBLE = 1;
inline constexpr int QEXPR_QUOTE_SINGLE = 2;

// One statement as the parser hands it over; op is a known operator code (-1 for commands).
struct qexpr_stmt {
    int enabled;
    int kind;
    const char *name;
    int op;
    const char *value;
    int quote;
    int line;  // for messages
};

// Checks a statement (escapes decoded, ${NAME} expanded unless single-quoted, findhex values
// and provider variables checked) and appends it to the pending rules: 0, or -1 with the
// message in err (may be null).
int qexpr_add_stmt(qexpr *h, const qexpr_stmt *st, char *err);

// Parses text into the pending rules of h: 0, or -1 with the message in err (may be null).
int qexpr_parse(qexpr *h, const char *text, char *err);

// A new text of the pending main rules in normalised form (os_free), or null when memory
// runs out.
char *qexpr_pending_normalized(const qexpr *h);

// Formats a message into err (QEXPR_ERR_SIZE bytes), cut to fit; err null does nothing.
void qexpr_set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The whole text of a file (up to a NUL byte): 0 with *text (os_free; null for an empty
// file), or -1 with errno when it cannot be read.
int qexpr_read_file(const char *path, char **text);
