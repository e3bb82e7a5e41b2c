// Command-line texts: the first argument, joining arguments and splitting a line into argv.
#include "libpal/string/str_cmdline.h"

#include <cstring>

#include "libpal/string/str_safe.h"

namespace {

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
constexpr bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Collects the split arguments, or only counts them when chars is null.
struct ArgSink {
    char **argv;
    char *chars;
    int argc = 0;
    size_t nchars = 0;

    // Records where this argument's characters start; in the counting pass (chars null) the entry
    // is null.
    void begin() {
        if (argv) argv[argc] = chars ? chars + nchars : nullptr;
    }
    void put(char c) {
        if (chars) chars[nchars] = c;
        ++nchars;
    }
    // Each argument ends with a NUL, which is counted in nchars.
    void end() {
        put('\0');
        ++argc;
    }
};

}  // namespace

// Splits after the first argument in place: a quoted first argument ends just past its closing
// quote, and an unquoted one ends at its first space. That character is overwritten by NUL and the
// rest is returned. When there is no rest, the text is left unchanged and null is returned.
char *str_cut_first_arg(char *cmdline) {
    if (cmdline == nullptr) return nullptr;
    char *end;
    if (cmdline[0] == '"') {
        char *close = strchr(cmdline + 1, '"');
        if (close == nullptr || close[1] == '\0') return nullptr;
        end = close + 1;
    } else {
        end = strchr(cmdline, ' ');
        if (end == nullptr) return nullptr;
    }
    *end = '\0';
    return end + 1;
}

char *str_get_first_word(const char *cmdline, char *out, size_t size) {
    const char *src = cmdline ? cmdline : "";
    const char *space = strchr(src, ' ');
    const size_t n = space ? static_cast<size_t>(space - src) : strlen(src);
    str_safecopy_imp(out, size, src, n, 0);
    return out;
}

char *str_replace_first_word(const char *cmdline, const char *word, char *out, size_t size) {
    // rest keeps its leading space: "run a b" with word "go" gives "go a b".
    const char *rest = cmdline ? strchr(cmdline, ' ') : nullptr;
    str_sprintf_s(out, size, "%s%s", word ? word : "", rest ? rest : "");
    return out;
}

// Each argument is followed by one space and is quoted when it contains a space: {"a", "b c"}
// gives "a \"b c\" ", with the trailing space kept.
int str_join_args(int count, const char *const *args, char *out, size_t size) {
    str_safecopy(out, size, "");
    for (int i = 0; args != nullptr && i < count; ++i) {
        const char *a = args[i] ? args[i] : "";
        if (strchr(a, ' ')) {
            strcat_printf2(out, size, "\"%s\" ", a);
        } else {
            strcat_printf2(out, size, "%s ", a);
        }
    }
    return 0;
}

// Meant for two passes: with chars null it only counts, so the caller can size argv and chars and
// then call again.
int str_cmdline_to_argv(const char *cmdline, char **argv, char *chars, int *argc, size_t *nchars) {
    ArgSink sink{argv, chars};
    const char *p = cmdline ? cmdline : "";
    bool in_quote = false;

    // The program: quotes toggle, nothing else is special.
    while (is_blank(*p)) ++p;
    if (*p != '\0') {
        sink.begin();
        for (; *p != '\0' && (in_quote || !is_blank(*p)); ++p) {
            if (is_quote(*p)) {
                in_quote = !in_quote;
            } else {
                sink.put(*p);
            }
        }
        sink.end();
    }

    in_quote = false;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (*p == '\0') break;
        sink.begin();
        for (;;) {
            // Backslashes are literal except before a quote. An even run is halved and the quote
            // toggles quoting; an odd run is halved, rounding down, and the quote is kept as a
            // literal: three backslashes and then a quote give one backslash and a quote.
            size_t slashes = 0;
            while (*p == '\\') {
                ++p;
                ++slashes;
            }
            bool copy = true;
            if (is_quote(*p)) {
                if (slashes % 2 == 0) {
                    if (in_quote && is_quote(p[1])) {
                        ++p;  // two quotes inside quotes: one literal quote, still quoted
                    } else {
                        copy = false;
                        in_quote = !in_quote;
                    }
                }
                slashes /= 2;
            }
            for (; slashes > 0; --slashes) sink.put('\\');
            if (*p == '\0' || (!in_quote && is_blank(*p))) break;
            if (copy) sink.put(*p);
            ++p;
        }
        sink.end();
    }
    if (argv) argv[sink.argc] = nullptr;
    // argv[sink.argc] is written as null, so argv needs sink.argc + 1 slots, and this is the value
    // stored.
    if (argc) *argc = sink.argc + 1;
    if (nchars) *nchars = sink.nchars;
    return 0;
}
