// The configuration library: configurations opened by name through back ends (ini files), values
// by section and key, section and key lists, numbered lists and whole-file helpers.
//
// A handle is used by one thread at a time. Value texts returned by a get belong to the
// configuration and stay valid until that entry changes or the configuration is unloaded.
// Changes stay in memory until conf_save.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;
struct str_map;

// The default the typed getters pass to tell a missing key from a present one.
inline constexpr const char *CONF_NOT_EXIST_VAL = "NOT_EXIST_VAL_!!!";

inline constexpr int32_t CONF_TYPE_INI = 0;

// One back end. Results: 0 / -1 unless said otherwise.
struct conf_ops {
    int32_t type;
    int (*match)(const char *name);              // 0 when the back end accepts the name
    void *(*open)(const char *name, int flags);  // CONF_LOAD_* below
    void *(*open_str)(const char *text, int32_t type);
    void (*close)(void *state);
    const char *(*get)(void *state, const char *section, const char *key, const char *def);
    int (*set)(void *state, const char *section, const char *key, const char *value);
    str_vector *(*list_sections)(void *state);                   // new vector
    str_vector *(*list_keys)(void *state, const char *section);  // new vector
    int (*del_section)(void *state, const char *section);
    int (*del_key)(void *state, const char *section, const char *key);
    int (*rename_section)(void *state, const char *old_name, const char *new_name);
    int (*rename_key)(void *state, const char *old_name, const char *new_name);
    void (*dump)(void *state);  // to the standard output
    int (*save)(void *state);
};

struct conf_handle {
    void *state;
    const conf_ops *ops;
};

// ---- Opening and closing ------------------------------------------------------------------

// Flags of conf_load_imp.
inline constexpr int CONF_LOAD_CREATE = 1;  // make a missing file
// Only a file of the user's own: opened without following a final link, it must be a regular
// file that belongs to the effective user or to root and that group and others cannot write.
// The checks are made on the descriptor that is then read, so the file cannot be swapped
// between them. Any other file is passed over with an error line that says why.
inline constexpr int CONF_LOAD_OWN = 2;

// The first back end that accepts the name opens it with the CONF_LOAD_* flags. Null for a
// null name (logged), a name no back end accepts, or a failed or refused open.
conf_handle *conf_load_imp(const char *name, int flags);
conf_handle *conf_load(const char *name);
conf_handle *conf_create_load(const char *name);
// A configuration from text (type: CONF_TYPE_INI); it cannot be saved. Null on failure.
conf_handle *conf_load_str(const char *text, int32_t type);
void conf_unload(conf_handle *h);  // null accepted

// ---- Values -------------------------------------------------------------------------------

const char *conf_get_str(conf_handle *h, const char *section, const char *key, const char *def);
// Adds the section when missing. -1 also for a section, key or value that could not be saved
// so that it reads back the same (a line break, for example).
int conf_set_str(conf_handle *h, const char *section, const char *key, const char *value);
// A present value that is not a number reads as 0 (logged by the number parser).
int conf_get_int(conf_handle *h, const char *section, const char *key, int def);
int conf_set_int(conf_handle *h, const char *section, const char *key, int value);
// The value through the size parser; def when missing or above the 32-bit signed range
// (logged).
int conf_get_size(conf_handle *h, const char *section, const char *key, int def);
int conf_has_section(conf_handle *h, const char *section);               // 1 or 0
int conf_has_key(conf_handle *h, const char *section, const char *key);  // 1 or 0

// Paths "section<TAB>key", or "section:key" when there is no TAB (the first separator counts;
// the section part is cut to 8191 bytes). Without a separator: def, or -1 for the setters.
const char *conf_get_str_path(conf_handle *h, const char *path, const char *def);
int conf_get_int_path(conf_handle *h, const char *path, int def);
int conf_get_size_path(conf_handle *h, const char *path, int def);
int conf_set_str_path(conf_handle *h, const char *path, const char *value);
int conf_set_int_path(conf_handle *h, const char *path, int value);

// Load, read one value (or def when the file cannot be loaded or the key is missing) into
// out (size bytes, strict bounded copy: 0, or ERANGE with out emptied), unload.
int conf_file_get_str(const char *file, const char *path, const char *def, char *out, size_t size);
int conf_file_get_int(const char *file, const char *path, int def);

// ---- Sections and keys --------------------------------------------------------------------

// New vectors (owned items; the caller frees them with str_vector_free); null on failure.
str_vector *conf_list_sections(conf_handle *h);
str_vector *conf_list_keys(conf_handle *h, const char *section);  // empty for a missing one
// The section names that match one of the '|'-separated wildcard patterns (case-sensitive).
str_vector *conf_list_sections_glob(conf_handle *h, const char *pattern);
int conf_del_section(conf_handle *h, const char *section);
int conf_del_key(conf_handle *h, const char *section, const char *key);
int conf_rename_section(conf_handle *h, const char *old_name, const char *new_name);
int conf_rename_key(conf_handle *h, const char *old_name, const char *new_name);
void conf_dump(conf_handle *h);
// Writes the configuration back to its file: a new file beside it replaces the old one only
// when every write succeeded, so a failed save leaves the old file as it was. 0 or -1.
int conf_save(conf_handle *h);

// ---- Values that are not used as written ---------------------------------------------------

// The one line for a value of a configuration file that is wrong: "[file] [section] key =
// value: " followed by fmt's text, which says what is wrong and what is used instead ("not a
// whole number from 1 to 86400; 15 is used"). At err with tag "conf", so that a run shows it
// by default, and into the log file. The caller masks what must not be shown.
void conf_say_value(const char *file, const char *section, const char *key, const char *value,
                    const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// A whole decimal number from min to max, nothing else in the text: 0 with *out, or -1.
int conf_int_in_range(const char *text, int64_t min, int64_t max, int64_t *out);

// ---- Numbered lists (keys "0", "1", ... of a section) ---------------------------------------

// The values of the keys made of digits, in the order of their numbers; empty for a missing
// section; null when the keys cannot be listed.
str_vector *conf_list_get(conf_handle *h, const char *section);
// Appends value unless it is in the list already, and renumbers the list from 0. 0 or -1.
int conf_list_add(conf_handle *h, const char *section, const char *value);
// Removes every item equal to value and renumbers the rest. 0 or -1.
int conf_list_del(conf_handle *h, const char *section, const char *value);
// Deletes every key made of digits. 0 or -1.
int conf_list_clear(conf_handle *h, const char *section);
// A new map of the section's keys and values (copies); empty for a missing section; null on
// failure. The caller frees it with str_map_free.
str_map *conf_get_map(conf_handle *h, const char *section);
// Copies into dst_file every value whose section and key src_file also has, and saves dst_file
// when one was copied. The number copied, or -1 when a file cannot be loaded or saved.
int conf_merge(const char *dst_file, const char *src_file);
