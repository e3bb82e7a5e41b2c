// The ini dictionary (entries with their comments), the ini text parser and the written form.
//
// A section is an entry whose key is the section name and whose value is null; a key is an
// entry "section<TAB>key" with a text value. Keys before the first section header belong to
// the empty section name. Lookups are exact and case-sensitive; values stay as written. A
// dictionary belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct jtile;

struct dictionary {
    int32_t n;       // entries in use
    int64_t size;    // slots in each array (at least 128)
    char **val;      // owned texts or null
    char **key;      // owned texts; null marks a free slot
    char **comment;  // owned texts or null: the comment and blank lines before the entry
    uint32_t *hash;
    char *tail;  // owned text or null: what followed the last entry
};

// Longest key text ("section<TAB>key") of the ini_ functions; longer ones are cut for lookups.
inline constexpr size_t INI_LINE_SIZE = 1024;

// The one-at-a-time hash of key.
uint32_t dictionary_hash(const char *key);
// A new empty dictionary (capacity raised to 128), or null.
dictionary *dictionary_new(int64_t capacity);
void dictionary_free(dictionary *d);  // null accepted
// The value of key (null for a section), or def when there is no such entry.
const char *dictionary_get(const dictionary *d, const char *key, const char *def);
// Sets the value (a copy; null for a section) of key, adding the entry with a copy of
// comment when it is new; an existing entry keeps its comment. 0, or -1 for a null
// dictionary or key, or when memory runs out (nothing changed then).
int dictionary_set_comment(dictionary *d, const char *key, const char *val, const char *comment);
int dictionary_set(dictionary *d, const char *key, const char *val);
int dictionary_unset(dictionary *d, const char *key);  // 0, -1 when absent
// Removes the section and its keys: 0 when anything was removed, else -2.
int dictionary_del_section(dictionary *d, const char *section);
// Renames a section and its keys: 0; -1 when new_name exists already (logged) or a renamed
// key would be 4096 bytes or longer; -2 when nothing had the old name.
int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name);
// Sets the tail comment (a copy; null clears it). 0 or -1.
int dictionary_set_tail(dictionary *d, const char *text);
// Writes "%20s\t[%s]\n" per entry ("UNDEF" for null values), or "empty dictionary\n".
void dictionary_dump(const dictionary *d, jtile *out);

// Sections in slot order.
int ini_section_count(const dictionary *d);
const char *ini_section_name(const dictionary *d, int i);  // null when out of range
int ini_section_key_count(const dictionary *d, const char *section);
// Fills out (ini_section_key_count entries) with the key names (the part after the TAB) in
// slot order; the number filled.
int ini_section_keys(const dictionary *d, const char *section, const char **out);

// Lookups with the key text ("section<TAB>key") cut to 1024 bytes.
const char *ini_get_str(const dictionary *d, const char *key, const char *def);
long ini_get_long(const dictionary *d, const char *key, long def);  // base 0: 10, 0x16, 08
int ini_get_int(const dictionary *d, const char *key, int def);
double ini_get_double(const dictionary *d, const char *key, double def);
// 1 for values beginning y Y 1 t T, 0 for n N 0 f F, else def.
int ini_get_bool(const dictionary *d, const char *key, int def);
int ini_has_entry(const dictionary *d, const char *key);  // 1 or 0
int ini_set(dictionary *d, const char *key, const char *val);
void ini_unset(dictionary *d, const char *key);

// Parses ini text from f, each line read whole whatever its length: a new dictionary, or null
// when memory runs out before anything was read. A line that is no section, key or comment is
// skipped with a line at err that names the text (name: its file, null for "ini text") and the
// line's number.
dictionary *iniparser_load_all(jtile *f, const char *name);
// Opens the file (mode "r") or the text and parses it; null when it cannot be opened (told
// through the error printer) or parsed.
dictionary *ini_load_file(const char *path);
dictionary *ini_load_str(const char *text);

// 1 when the section name, key name or value can be written so that it reads back the same
// (a value may need quotes for that); a null value is always writable.
int ini_section_writable(const char *section);
int ini_key_writable(const char *key);
int ini_value_writable(const char *val);
// The written form (values quoted where they would not read back otherwise). 0, or -1 when a
// write fails or an entry cannot be written so that it reads back the same (logged).
int ini_write(const dictionary *d, jtile *out);
// One section (index: its position among the sections; the first gets no blank line).
int ini_write_section(const dictionary *d, const char *section, int index, jtile *out);
// "[%s]=[%s]\n" per entry, "[%s]=UNDEF\n" for null values.
void ini_dump(const dictionary *d, jtile *out);

// Printer of the parser's open errors (printf-like); null restores the default, which writes
// to the standard error stream.
using ini_error_printer = int (*)(const char *fmt, ...);
void ini_set_error_printer(ini_error_printer fn);
