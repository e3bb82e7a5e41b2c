// Variable expansion: $NAME, ${NAME} and %NAME% references through a lookup function.
#include "libpal/string/str_vars.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

using builder_ptr = c_ptr<str_builder, str_builder_free>;

// Copies the environment value so the caller can free every result the same way through os_free;
// an unset variable gives null, which str_var_get keeps as ${NAME}.
char *env_lookup(const char *name, void * /*user*/) {
    const char *v = getenv(name);
    return v != nullptr ? os_strdup(v) : nullptr;
}

// Ignores the name and returns a fresh "?*" each time, because the caller frees every lookup
// result; "log_$ID.txt" becomes "log_?*.txt".
char *glob_lookup(const char * /*name*/, void * /*user*/) {
    return os_strdup("?*");
}

// The builder's text as a new text ("" when empty), or null.
char *finish(builder_ptr b) {
    // release hands the builder to str_builder_detach_str, so the smart pointer does not free it a
    // second time.
    return str_builder_detach_str(b.release());
}

// A $NAME runs over letters, digits and '_', as in the shell: "$RUN.log" is RUN and ".log".
bool name_end(char c) {
    const bool name_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // '{' and '$' count as part of a name here because expand_dollar tests for them in their own
    // branches, which come later than this test.
    return !name_char && c != '{' && c != '$';
}

// The expansion itself; false when memory ran out. The pending text grows as needed, so
// literal runs and names of any length pass.
bool expand_dollar(const char *text, str_var_lookup_fn lookup, void *user, str_builder *out) {
    // k_text gathers literal text, k_name gathers a name after '$', and k_brace gathers a name
    // after "${"; pending holds the text of the current state.
    enum { k_text, k_name, k_brace } state = k_text;
    std::string pending;
    // Writes the gathered literal text to out and empties pending; returns false only when the
    // builder could not grow.
    auto flush = [&] {
        const bool ok = str_builder_add(out, pending.data(), pending.size()) == 0;
        pending.clear();
        return ok;
    };
    // Looks up the gathered name through str_var_get, which appends the value or a ${NAME}
    // placeholder, then empties pending.
    auto expand = [&] {
        const bool ok = str_var_get(text, out, lookup, pending.c_str(), user) == 0;
        pending.clear();
        return ok;
    };
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        switch (state) {
            case k_text:
                // Literal text is written before the name starts, so the output keeps the order of
                // the input.
                if (c == '$') {
                    if (!flush()) return false;
                    state = k_name;
                } else {
                    pending += c;
                }
                break;
            case k_name:
                if (c == '{') {
                    state = k_brace;
                } else if (name_end(c)) {
                    if (!pending.empty() && !expand()) return false;
                    if (str_builder_add_chr(out, c) != 0) return false;
                    state = k_text;
                } else if (c == '$') {
                    if (!pending.empty() && !expand()) return false;
                } else {
                    pending += c;
                }
                break;
            case k_brace:
                // "${}" has an empty name, so nothing is appended and the whole reference
                // vanishes.
                if (c == '}') {
                    if (!pending.empty() && !expand()) return false;
                    pending.clear();
                    state = k_text;
                } else {
                    pending += c;
                }
                break;
        }
    }
    // Input that ends in the middle of a reference is settled here: a bare "$NAME" at the end
    // still expands, and a trailing lone '$' leaves nothing.
    switch (state) {
        case k_text:
            return flush();
        case k_name:
            return pending.empty() || expand();
        case k_brace:
            PL_LOG(LOG2_ERR, "pal", "[%s] syntax error\n", text);
            // An unclosed "${AB" is written back as "${AB": the two characters are restored, then
            // the gathered name follows as literal text.
            return str_builder_add_str(out, "${") == 0 && flush();
    }
    return true;
}

// pending collects literal text outside a pair of '%' and the name inside one; in_name tells
// which. For "a%X%b" with X=1, "a" is written at the first '%', "1" at the second, and "b" at the
// end.
bool expand_pct(const char *text, str_var_lookup_fn lookup, void *user, str_builder *out) {
    bool in_name = false;
    std::string pending;
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c != '%') {
            pending += c;
            continue;
        }
        if (!in_name) {
            if (str_builder_add(out, pending.data(), pending.size()) != 0) return false;
            pending.clear();
            in_name = true;
            continue;
        }
        in_name = false;
        // "%%" closes an empty name, so both signs are dropped.
        if (pending.empty()) continue;
        char *val = lookup(pending.c_str(), user);
        int rc;
        if (val != nullptr) {
            rc = str_builder_add_str(out, val);
            os_free(val);
        } else {
            // "%%%s%%" in the format writes single '%' signs, so an unknown X is kept as %X%.
            rc = str_builder_printf(out, "%%%s%%", pending.c_str()) < 0 ? -1 : 0;
        }
        if (rc != 0) return false;
        pending.clear();
    }
    // An unclosed "%X" gets back its '%', and then "X" is written as plain text.
    if (in_name && str_builder_add_chr(out, '%') != 0) return false;
    return str_builder_add(out, pending.data(), pending.size()) == 0;
}

using expand_fn = bool (*)(const char *, str_var_lookup_fn, void *, str_builder *);

// A null text or lookup gives null, the same as running out of memory.
char *run(expand_fn fn, const char *text, str_var_lookup_fn lookup, void *user) {
    if (text == nullptr || lookup == nullptr) return nullptr;
    builder_ptr b(str_builder_new());
    if (!b) return nullptr;
    // std::string in the expanders can throw on allocation; any exception becomes a null result,
    // and builder_ptr frees the builder on every early return.
    try {
        if (!fn(text, lookup, user, b.get())) return nullptr;
    } catch (...) {
        return nullptr;
    }
    return finish(std::move(b));
}

// A null res (bad input or no memory) empties out when it has room; out is returned in every case.
char *to_buf(char *res, char *out, size_t size) {
    if (res == nullptr) {
        if (out != nullptr && size > 0) out[0] = '\0';
        return out;
    }
    // res comes from os_malloc, so it is freed after it has been copied.
    str_safecopy(out, size, res);
    os_free(res);
    return out;
}

}  // namespace

int str_var_get(const char *input, str_builder *b, str_var_lookup_fn lookup, const char *name,
                void *user) {
    char *val = lookup(name, user);
    if (val == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "[%s] var=[%s] get_failed\n", input, name);
        // The unknown name is written back as ${NAME}, whether it came from $NAME, ${NAME} or a
        // lookup failure; a printf failure becomes -1.
        return str_builder_printf(b, "${%s}", name) < 0 ? -1 : 0;
    }
    const int rc = str_builder_add_str(b, val);
    os_free(val);
    return rc;
}

char *str_expand_vars_imp(const char *text, str_var_lookup_fn lookup, void *user) {
    return run(expand_dollar, text, lookup, user);
}

char *str_expand_env_vars(const char *text) {
    return str_expand_vars_imp(text, env_lookup, nullptr);
}

char *str_expand_env_vars_buf(const char *text, char *out, size_t size) {
    return to_buf(str_expand_env_vars(text), out, size);
}

char *str_vars_to_glob(const char *text) {
    return str_expand_vars_imp(text, glob_lookup, nullptr);
}

char *str_vars_to_glob_buf(const char *text, char *out, size_t size) {
    return to_buf(str_vars_to_glob(text), out, size);
}

char *str_expand_pct_vars_imp(const char *text, str_var_lookup_fn lookup, void *user) {
    return run(expand_pct, text, lookup, user);
}

char *str_expand_env_pct(const char *text) {
    return str_expand_pct_vars_imp(text, env_lookup, nullptr);
}

char *str_expand_env_pct_buf(const char *text, char *out, size_t size) {
    return to_buf(str_expand_env_pct(text), out, size);
}
