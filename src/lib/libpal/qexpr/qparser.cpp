// The parser of filter rule texts: a state machine over the characters of the text.
#include "libpal/qexpr/qparser.h"

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr_imp.h"

namespace {

// Parser states; the number of the state a statement stopped in appears in the message of an
// incomplete statement.
enum state : int {
    S_START = 0,        // before a statement
    S_TILDE = 1,        // after "~"
    S_NAME_START = 2,   // after "!" or "@"
    S_NAME = 3,         // in the name
    S_OP_START = 4,     // blanks after a rule's name
    S_OP = 5,           // in the operator
    S_VALUE_START = 6,  // blanks before the value
    S_BARE = 7,         // in a bare value
    S_DQUOTE = 8,       // in a double-quoted value
    S_SQUOTE = 9,       // in a single-quoted value
    S_AFTER = 10,       // after the value
    S_COMMENT = 11,     // '#' comment
    S_QCOMMENT = 12,    // single-quoted comment statement
};

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r';
}
bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_name_start(unsigned char c) {
    return is_alpha(c) || c == '_';
}
bool is_name_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || (c != '\0' && strchr(".@_-", c) != nullptr);
}
bool is_op_char(unsigned char c) {
    return c != '\0' && strchr("=!<>", c) != nullptr;
}

class parser {
  public:
    parser(qexpr *h, char *err) : h_(h), err_(err) {}

    // Each character advances col_ before it is stepped, so columns count from 1. The line number
    // changes only after the '\n' itself is stepped, so an error raised at a newline reports the
    // line that it ends.
    int run(const char *text) {
        for (const char *p = text; *p != '\0'; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            ++col_;
            if (step(c) != 0) return -1;
            if (c == '\n') {
                ++line_;
                col_ = 0;
            }
        }
        return finish();
    }

  private:
    int fail_at(unsigned char c, const char *what) {
        // Writes "line:column [char-0xhex] text". The character is printed both as itself and in
        // hexadecimal, so control characters such as '\r' can still be identified.
        qexpr_set_err(err_, "%d:%d [%c-0x%2x] %s", line_, col_, c, c, what);
        return -1;
    }
    int incomplete() {
        // Reports column 0 and the state number. For example, "level;" stops in S_NAME and gives
        // "1:0 mode=3 Incomplete expression error".
        qexpr_set_err(err_, "%d:0 mode=%d Incomplete expression error", line_, state_);
        return -1;
    }

    // Resets the per-statement fields when a statement's first character arrives. op_code_ is left
    // as it is; end_statement ignores it for commands.
    void begin() {
        enabled_ = 1;
        kind_ = QEXPR_KIND_RULE;
        name_.clear();
        op_.clear();
        value_.clear();
        quote_ = QEXPR_QUOTE_NONE;
    }

    // The operator is complete: it must be known.
    int end_op() {
        // The whole operator text is looked up at once. "<=" gives 10, and "find", which is built
        // from letters, gives 14.
        op_code_ = qexpr_op_2_int(op_.c_str());
        if (op_code_ < 0) {
            qexpr_set_err(err_, "%d:0 opcode=[%s] Unsupported", line_, op_.c_str());
            return -1;
        }
        return 0;
    }

    // The statement's texts point into the parser's strings. They stay valid only until begin
    // clears those strings for the next statement. A command always carries op -1, whatever
    // op_code_ a previous rule left behind. A failing qexpr_add_stmt stops run at once.
    int end_statement(state next) {
        const qexpr_stmt st{
            enabled_,       kind_,  name_.c_str(), kind_ == QEXPR_KIND_CMD ? -1 : op_code_,
            value_.c_str(), quote_, line_};
        state_ = next;
        return qexpr_add_stmt(h_, &st, err_);
    }

    int step(unsigned char c) {
        switch (state_) {
            case S_START:
                // Blanks, empty lines and lone ';' between statements are skipped, so "a == 1;;b
                // == 2" yields two statements.
                if (is_blank(c) || c == '\n' || c == ';') return 0;
                begin();
                if (c == '#') {
                    state_ = S_COMMENT;
                } else if (c == '\'') {
                    // A comment statement runs to the next single quote and may span several
                    // lines.
                    state_ = S_QCOMMENT;
                } else if (c == '~') {
                    enabled_ = 0;
                    state_ = S_TILDE;
                } else {
                    return name_start(c, "error: Var must start with letter or underscore");
                }
                return 0;
            case S_TILDE:
                if (is_blank(c)) return 0;
                // Only "!", "@" or a name may follow "~". A second "~" fails with this text.
                return name_start(c, "error:  ban_cmd character cannot appear");
            case S_NAME_START:
                if (is_blank(c)) return 0;
                if (!is_name_start(c)) {
                    return fail_at(c, "error: Var must start with letter or underscore");
                }
                name_ += static_cast<char>(c);
                state_ = S_NAME;
                return 0;
            case S_NAME:
                if (is_name_char(c)) {
                    name_ += static_cast<char>(c);
                } else if (is_blank(c)) {
                    // After a blank, a command's name is followed directly by its value; a rule's
                    // name must be followed by an operator.
                    state_ = kind_ == QEXPR_KIND_CMD ? S_VALUE_START : S_OP_START;
                } else if (kind_ != QEXPR_KIND_CMD && is_op_char(c)) {
                    op_ = static_cast<char>(c);
                    state_ = S_OP;
                } else if (c == '\n' || c == ';' || c == '#') {
                    return incomplete();
                } else {
                    return fail_at(c, "syntax error=2");
                }
                return 0;
            case S_OP_START:
                if (is_blank(c)) return 0;
                // An operator may begin with a letter, because of word operators such as "find"
                // and "glob".
                if (is_op_char(c) || is_alpha(c)) {
                    op_ = static_cast<char>(c);
                    state_ = S_OP;
                    return 0;
                }
                if (c == '\n' || c == ';' || c == '#') return incomplete();
                return fail_at(c, "syntax error=3");
            case S_OP:
                // After "=", "<" or ">" a letter or digit is the value's first character.
                if ((op_[0] == '=' || op_[0] == '<' || op_[0] == '>') &&
                    (is_alpha(c) || is_digit(c))) {
                    // In "level<=3", the characters '<' and '=' collect, then '3' closes the
                    // operator "<=" and starts the value. Only '=', '<' or '>' as the first
                    // character allows this, so "!=" followed directly by a digit collects the
                    // digit into the operator.
                    if (end_op() != 0) return -1;
                    value_ = static_cast<char>(c);
                    state_ = S_BARE;
                } else if (is_op_char(c) || is_alpha(c) || is_digit(c)) {
                    op_ += static_cast<char>(c);
                } else if (is_blank(c)) {
                    if (end_op() != 0) return -1;
                    state_ = S_VALUE_START;
                } else if (c == '\n') {
                    // The operator is checked before the line-end error, so an unknown operator is
                    // reported first.
                    if (end_op() != 0) return -1;
                    return fail_at(c, "syntax error=5");
                } else if (c == ';' || c == '#') {
                    if (end_op() != 0) return -1;
                    return incomplete();
                } else {
                    return fail_at(c, "syntax error=4");
                }
                return 0;
            case S_VALUE_START:
                // Unlike is_blank, '\r' is not skipped here. "level <=\r\n" therefore fails with
                // syntax error=5.
                if (c == ' ' || c == '\t') return 0;
                if (c == '\n' || c == '\r') return fail_at(c, "syntax error=5");
                if (c == ';' || c == '#') return incomplete();
                if (c == '"') {
                    quote_ = QEXPR_QUOTE_DOUBLE;
                    state_ = S_DQUOTE;
                } else if (c == '\'') {
                    quote_ = QEXPR_QUOTE_SINGLE;
                    state_ = S_SQUOTE;
                } else {
                    // Any other character starts a bare value, including operator characters, so
                    // "a == =x" gives the value "=x".
                    value_ = static_cast<char>(c);
                    state_ = S_BARE;
                }
                return 0;
            case S_BARE:
                // A blank ends a bare value. S_AFTER then allows trailing blanks or a comment.
                if (is_blank(c)) return end_statement(S_AFTER);
                if (c == '\n' || c == ';') return end_statement(S_START);
                if (c == '#') return end_statement(S_COMMENT);
                value_ += static_cast<char>(c);
                return 0;
            case S_DQUOTE:
            case S_SQUOTE:
                // The value ends only at the same quote. Newlines, ';' and '#' inside it are kept
                // in the value, and the empty value "" is a valid statement.
                if (c == (state_ == S_DQUOTE ? '"' : '\'')) return end_statement(S_AFTER);
                value_ += static_cast<char>(c);
                return 0;
            case S_AFTER:
                if (is_blank(c)) return 0;
                // After a value only blanks, a statement end or a comment may follow. "level <= 3
                // 4" fails with syntax error=6.
                if (c == '\n' || c == ';') {
                    state_ = S_START;
                } else if (c == '#') {
                    state_ = S_COMMENT;
                } else {
                    return fail_at(c, "syntax error=6");
                }
                return 0;
            case S_COMMENT:
                // A '#' comment also ends at ';', so "# note; a == 1" still parses the rule after
                // it.
                if (c == '\n' || c == ';') state_ = S_START;
                return 0;
            case S_QCOMMENT:
                if (c == '\'') state_ = S_START;
                return 0;
        }
        return 0;
    }

    // The start of a statement after "~" (what) or at its very beginning.
    int name_start(unsigned char c, const char *what) {
        // The kind is set here, and a name must follow. "!" and "@" cannot be combined, because
        // the next state accepts only a name start.
        if (c == '!' || c == '@') {
            kind_ = c == '!' ? QEXPR_KIND_NOT : QEXPR_KIND_CMD;
            state_ = S_NAME_START;
        } else if (is_name_start(c)) {
            name_ = static_cast<char>(c);
            state_ = S_NAME;
        } else {
            return fail_at(c, what);
        }
        return 0;
    }

    // Handles text that ends without a newline. The last value is still added, and an unclosed
    // quote at the end counts as closed. S_START, S_AFTER and both comment states end cleanly, so
    // an unclosed quoted comment is accepted.
    int finish() {
        switch (state_) {
            case S_BARE:
            case S_DQUOTE:
            case S_SQUOTE:
                return end_statement(S_START);
            case S_OP:
                // As in the line-end cases, an unknown operator is reported in preference to the
                // incomplete statement.
                if (end_op() != 0) return -1;
                return incomplete();
            case S_TILDE:
            case S_NAME_START:
            case S_NAME:
            case S_OP_START:
            case S_VALUE_START:
                return incomplete();
            default:
                return 0;
        }
    }

    qexpr *h_;
    char *err_;
    int line_ = 1;
    int col_ = 0;
    state state_ = S_START;
    int enabled_ = 1;
    int kind_ = QEXPR_KIND_RULE;
    int op_code_ = -1;
    int quote_ = QEXPR_QUOTE_NONE;
    std::string name_;
    std::string op_;
    std::string value_;
};

// Parses text into a scratch rule set; the set, or null with the message in err.
qexpr *parse_scratch(const char *text, char *err) {
    // The scratch set has no provider, so its rules may name any variable. The statements stay
    // pending and are never committed, so commands such as include are not applied.
    qexpr *h = qexpr_new(nullptr);
    if (h == nullptr) {
        qexpr_set_err(err, "expr malloc failed");
        return nullptr;
    }
    if (qexpr_parse(h, text, err) != 0) {
        qexpr_free(h);
        return nullptr;
    }
    return h;
}

// The text of a file for the file forms: null with "file open failed" when it cannot be
// read; an empty file gives an empty text.
char *file_text(const char *path, char *err) {
    char *text = nullptr;
    if (path == nullptr || qexpr_read_file(path, &text) != 0) {
        qexpr_set_err(err, "file open failed");
        return nullptr;
    }
    // An empty file reads as null. Turning it into an empty text lets it parse as zero statements
    // instead of failing.
    if (text == nullptr) text = os_strdup_empty();
    if (text == nullptr) qexpr_set_err(err, "expr malloc failed");
    return text;
}

}  // namespace

int qexpr_parse(qexpr *h, const char *text, char *err) {
    if (text == nullptr) {
        qexpr_set_err(err, "text is null");
        return -1;
    }
    parser p(h, err);
    return p.run(text);
}

int qexpr_check_text(const char *text, char *err) {
    // The scratch set exists only to see whether parsing succeeded; the pointer is compared only
    // to null after it is freed.
    qexpr *h = parse_scratch(text, err);
    qexpr_free(h);
    return h != nullptr ? 0 : -1;
}

char *qexpr_normalize_text(const char *text, char *err) {
    qexpr *h = parse_scratch(text, err);
    if (h == nullptr) return nullptr;
    // The normalised text is built from the pending rules, because the scratch set is never
    // committed.
    char *out = qexpr_pending_normalized(h);
    qexpr_free(h);
    if (out == nullptr) qexpr_set_err(err, "expr malloc failed");
    return out;
}

int qexpr_check_file(const char *path, char *err) {
    // file_text has already written the error for an unreadable file or a failed allocation.
    char *text = file_text(path, err);
    if (text == nullptr) return -1;
    const int rc = qexpr_check_text(text, err);
    os_free(text);
    return rc;
}

char *qexpr_normalize_file(const char *path, char *err) {
    char *text = file_text(path, err);
    if (text == nullptr) return nullptr;
    char *out = qexpr_normalize_text(text, err);
    os_free(text);
    return out;
}
