// Variable expansion in texts: $NAME, ${NAME} and %NAME% references.
//
// Results are new texts (os_malloc; the caller frees them with os_free), or null when out of
// memory. Texts and names of any length are expanded.
#pragma once

#include <cstddef>

struct str_builder;

// Gives a new text (os_malloc) for a variable name, or null when the variable is unknown.
using str_var_lookup_fn = char *(*)(const char *name, void *user);

// Replaces $NAME and ${NAME}: after '$' a name runs over letters, digits and '_' up to
// another character (which is kept) or the next '$'; ${NAME} runs to '}'. A name the lookup does
// not know is kept as ${NAME} (logged); an unclosed ${ is kept as written (logged as a syntax
// error); a lone '$' is dropped.
char *str_expand_vars_imp(const char *text, str_var_lookup_fn lookup, void *user);
// With the process environment as the lookup.
char *str_expand_env_vars(const char *text);
// The same into out (strict bounded copy: emptied and logged when it does not fit). Returns out.
char *str_expand_env_vars_buf(const char *text, char *out, size_t size);
// Every reference becomes the wildcard "?*", for matching the names a template can produce.
char *str_vars_to_glob(const char *text);
char *str_vars_to_glob_buf(const char *text, char *out, size_t size);

// Replaces %NAME%: an unknown name stays %NAME%, "%%" gives nothing, an unclosed name stays
// as written.
char *str_expand_pct_vars_imp(const char *text, str_var_lookup_fn lookup, void *user);
char *str_expand_env_pct(const char *text);
char *str_expand_env_pct_buf(const char *text, char *out, size_t size);

// Appends the lookup's value of name to b; when the lookup gives null, logs
// "[<input>] var=[<name>] get_failed" and appends "${<name>}". 0, or -1 when out of memory.
int str_var_get(const char *input, str_builder *b, str_var_lookup_fn lookup, const char *name,
                void *user);
