// The ini dictionary, the ini text parser and the written form.
#include "libconf/ini/iniparser.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_builder.h"
#include "libpal/vfile/jtile.h"

namespace {

// Floor on a new dictionary's slot count. dictionary_new(0), as the parser calls it, gets 128
// slots, and grow doubles that to 256, 512 and so on.
constexpr int64_t k_min_size = 128;
// Size of the stack buffer a renamed key is built in, its terminating NUL included, so a renamed
// key may hold at most 4095 bytes.
constexpr size_t k_rename_size = 4096;

// The six bytes isspace accepts in the C locale. They are tested directly, so no locale setting
// changes which bytes a line loses.
bool is_blank(unsigned char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// The text without white space at both ends; a byte of 0x80 or more stops the trim.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A section entry is a key with a null value and no TAB. Keys inside a section are stored as
// "section<TAB>key", so the TAB test keeps them out even when their value is null.
bool is_section(const dictionary *d, int64_t i) {
    return d->key[i] != nullptr && d->val[i] == nullptr && strchr(d->key[i], '\t') == nullptr;
}

// The key part after "section<TAB>" when the entry belongs to section, else null.
const char *key_in_section(const dictionary *d, int64_t i, std::string_view section) {
    const char *k = d->key[i];
    // Example: for section "net", the key "net\tport" gives "port", while "network\tport" passes
    // the strncmp on three bytes but fails at the TAB test.
    if (k == nullptr || strncmp(k, section.data(), section.size()) != 0 ||
        k[section.size()] != '\t') {
        return nullptr;
    }
    return k + section.size() + 1;
}

// A linear scan over every slot, not a hash-table probe: the stored hash only lets most slots be
// passed over without a strcmp. Gives the slot index, or -1 when no key matches.
int64_t find(const dictionary *d, const char *key) {
    const uint32_t h = dictionary_hash(key);
    for (int64_t i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr && d->hash[i] == h && strcmp(d->key[i], key) == 0) return i;
    }
    return -1;
}

// The caller must know the slot is in use, since n is decremented without any check.
void clear_slot(dictionary *d, int64_t i) {
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = d->val[i] = d->comment[i] = nullptr;
    d->hash[i] = 0;
    --d->n;
}

// A copy of text, or null for null; *ok false when memory ran out.
char *dup_or_null(const char *text, bool *ok) {
    if (text == nullptr) return nullptr;
    char *copy = os_strdup(text);
    // *ok is only ever cleared here, never set, so several calls can share one flag and be checked
    // once afterwards.
    if (copy == nullptr) *ok = false;
    return copy;
}

// Doubles the capacity; the entries keep their indexes. false when memory runs out.
bool grow(dictionary *d) {
    // The old and new arrays both exist until the copy is done, so a failed allocation leaves the
    // dictionary exactly as it was.
    const int64_t size = d->size * 2;
    auto **val = static_cast<char **>(os_calloc(static_cast<size_t>(size), sizeof(char *)));
    auto **key = static_cast<char **>(os_calloc(static_cast<size_t>(size), sizeof(char *)));
    auto **com = static_cast<char **>(os_calloc(static_cast<size_t>(size), sizeof(char *)));
    auto *hash = static_cast<uint32_t *>(os_calloc(static_cast<size_t>(size), sizeof(uint32_t)));
    if (val == nullptr || key == nullptr || com == nullptr || hash == nullptr) {
        os_free(val);
        os_free(key);
        os_free(com);
        os_free(hash);
        return false;
    }
    // Only the old half is copied; the new upper half stays zeroed by calloc, which is what marks
    // those slots empty.
    const size_t n = static_cast<size_t>(d->size);
    memcpy(val, d->val, n * sizeof(char *));
    memcpy(key, d->key, n * sizeof(char *));
    memcpy(com, d->comment, n * sizeof(char *));
    memcpy(hash, d->hash, n * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = com;
    d->hash = hash;
    d->size = size;
    return true;
}

// The format attribute lets the compiler check each call against its printf-style format.
int default_printer(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int default_printer(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

// The active error printer, read with load and replaced with store, so each call uses one whole
// function pointer. It starts as the stderr printer.
constinit std::atomic<ini_error_printer> g_printer{default_printer};

// A key text cut to the ini key limit, in buf.
const char *cut_key(const char *key, char (&buf)[INI_LINE_SIZE + 1]) {
    if (key == nullptr) return nullptr;
    // strnlen stops at INI_LINE_SIZE, so a longer key is looked up by its first INI_LINE_SIZE
    // bytes only; buf has one byte more for the NUL.
    const size_t n = strnlen(key, INI_LINE_SIZE);
    memcpy(buf, key, n);
    buf[n] = '\0';
    return buf;
}

}  // namespace

// ---- Dictionary -----------------------------------------------------------------------------

uint32_t dictionary_hash(const char *key) {
    // Mixes in each byte with add, shift and xor steps, then runs three more mixing steps over the
    // whole; the empty string hashes to 0.
    uint32_t h = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(key); *p != '\0'; ++p) {
        h += *p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

dictionary *dictionary_new(int64_t capacity) {
    // Any capacity below 128, zero and negatives included, is raised to 128.
    if (capacity < k_min_size) capacity = k_min_size;
    // The zeroed header leaves n, tail and every array pointer at zero, so dictionary_free can run
    // on a half-built dictionary when a later calloc fails.
    auto *d = static_cast<dictionary *>(os_malloc0(sizeof(dictionary)));
    if (d == nullptr) return nullptr;
    const size_t n = static_cast<size_t>(capacity);
    d->size = capacity;
    d->val = static_cast<char **>(os_calloc(n, sizeof(char *)));
    d->key = static_cast<char **>(os_calloc(n, sizeof(char *)));
    d->comment = static_cast<char **>(os_calloc(n, sizeof(char *)));
    d->hash = static_cast<uint32_t *>(os_calloc(n, sizeof(uint32_t)));
    if (d->val == nullptr || d->key == nullptr || d->comment == nullptr || d->hash == nullptr) {
        dictionary_free(d);
        return nullptr;
    }
    return d;
}

void dictionary_free(dictionary *d) {
    if (d == nullptr) return;
    // The key != nullptr guard covers a dictionary whose key array itself failed to allocate.
    for (int64_t i = 0; d->key != nullptr && i < d->size; ++i) {
        if (d->key[i] != nullptr) clear_slot(d, i);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->tail);
    os_free(d);
}

const char *dictionary_get(const dictionary *d, const char *key, const char *def) {
    // A null dictionary or key gives def. A section name that is found gives its stored value,
    // which is null, not def.
    if (d == nullptr || key == nullptr) return def;
    const int64_t i = find(d, key);
    return i < 0 ? def : d->val[i];
}

int dictionary_set_comment(dictionary *d, const char *key, const char *val, const char *comment) {
    if (d == nullptr || key == nullptr) return -1;
    bool ok = true;
    // An existing key keeps its slot and its first comment; only the value is replaced. When
    // copying the new value fails, the old one stays.
    if (const int64_t i = find(d, key); i >= 0) {
        char *copy = dup_or_null(val, &ok);
        if (!ok) return -1;
        os_free(d->val[i]);
        d->val[i] = copy;
        return 0;
    }
    // Growing comes before the string copies, so a full table with no memory fails without
    // allocating anything.
    if (d->n == d->size && !grow(d)) return -1;
    char *k = dup_or_null(key, &ok);
    char *v = dup_or_null(val, &ok);
    char *c = dup_or_null(comment, &ok);
    if (!ok) {
        os_free(k);
        os_free(v);
        os_free(c);
        return -1;
    }
    // The search for a free slot starts at n and wraps. Right after a grow, slot n is free; after
    // unsets have left holes, size tries still reach one because n < size here. Example: size 128,
    // n 5, slot 5 taken after slot 2 was unset: probes run 6, 7 and so on, wrapping to 2.
    int64_t slot = d->n;
    for (int64_t tries = 0; tries < d->size; ++tries, slot = (slot + 1) % d->size) {
        if (d->key[slot] == nullptr) break;
    }
    d->key[slot] = k;
    d->val[slot] = v;
    d->comment[slot] = c;
    // Hashed from the caller's key, whose text equals the stored copy.
    d->hash[slot] = dictionary_hash(key);
    ++d->n;
    return 0;
}

int dictionary_set(dictionary *d, const char *key, const char *val) {
    return dictionary_set_comment(d, key, val, nullptr);
}

int dictionary_unset(dictionary *d, const char *key) {
    if (d == nullptr || key == nullptr) return -1;
    const int64_t i = find(d, key);
    if (i < 0) return -1;
    clear_slot(d, i);
    return 0;
}

// Removes the section entry and every "section<TAB>key" under it. Both null arguments and a
// section with nothing to remove give -2.
int dictionary_del_section(dictionary *d, const char *section) {
    if (d == nullptr || section == nullptr) return -2;
    bool removed = false;
    for (int64_t i = 0; i < d->size; ++i) {
        if (d->key[i] == nullptr) continue;
        if (strcmp(d->key[i], section) == 0 || key_in_section(d, i, section) != nullptr) {
            clear_slot(d, i);
            removed = true;
        }
    }
    return removed ? 0 : -2;
}

int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name) {
    if (d == nullptr || old_name == nullptr || new_name == nullptr) return -1;
    // Refuses when new_name already exists as any entry, so a rename cannot merge two sections.
    if (find(d, new_name) >= 0) {
        log2_printf(nullptr, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                    "nsec=%s exist error\n", new_name);
        return -1;
    }
    // Only whole-name matches are renamed: "a" covers "a" and "a\tk" but not "ab\tk", since
    // key_in_section demands the TAB.
    const size_t old_len = strlen(old_name);
    const size_t new_len = strlen(new_name);
    auto matches = [&](int64_t i) {
        return d->key[i] != nullptr &&
               (strcmp(d->key[i], old_name) == 0 || key_in_section(d, i, old_name) != nullptr);
    };
    // Every new key is checked first, so that a refusal changes nothing.
    for (int64_t i = 0; i < d->size; ++i) {
        // Example: renaming "db" to "database" turns "db\thost" (7 bytes) into 13 bytes. Any
        // result of 4096 bytes or more would not fit buf with its NUL. The subtraction cannot
        // wrap, since a matching key is at least old_len long.
        if (matches(i) && new_len + strlen(d->key[i]) - old_len >= k_rename_size) return -1;
    }
    bool renamed = false;
    for (int64_t i = 0; i < d->size; ++i) {
        if (!matches(i)) continue;
        char buf[k_rename_size];
        // The text after old_len is either empty, for the section entry, or starts with the TAB.
        snprintf(buf, sizeof(buf), "%s%s", new_name, d->key[i] + old_len);
        char *k = os_strdup(buf);
        if (k == nullptr) return -1;
        os_free(d->key[i]);
        d->key[i] = k;
        // The hash must follow the new text, or find would pass over the slot.
        d->hash[i] = dictionary_hash(k);
        renamed = true;
    }
    // -2 when old_name matched nothing; -1 for bad arguments or failed allocation; 0 otherwise.
    return renamed ? 0 : -2;
}

// The tail is the text after the last section or key, written back at the end by ini_write. Null
// text clears it.
int dictionary_set_tail(dictionary *d, const char *text) {
    if (d == nullptr) return -1;
    bool ok = true;
    char *copy = dup_or_null(text, &ok);
    if (!ok) return -1;
    os_free(d->tail);
    d->tail = copy;
    return 0;
}

void dictionary_dump(const dictionary *d, jtile *out) {
    if (d == nullptr || out == nullptr) return;
    if (d->n < 1) {
        jtprintf(out, "empty dictionary\n");
        return;
    }
    for (int64_t i = 0; i < d->size; ++i) {
        // %20s right-aligns keys shorter than 20 bytes; section entries print UNDEF.
        if (d->key[i] != nullptr)
            jtprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] != nullptr ? d->val[i] : "UNDEF");
    }
}

// ---- Sections and typed lookups ---------------------------------------------------------------

int ini_section_count(const dictionary *d) {
    if (d == nullptr) return 0;
    int n = 0;
    // Counts in slot order; the bool from is_section adds 0 or 1.
    for (int64_t i = 0; i < d->size; ++i) n += is_section(d, i);
    return n;
}

const char *ini_section_name(const dictionary *d, int index) {
    if (d == nullptr || index < 0) return nullptr;
    int n = 0;
    for (int64_t i = 0; i < d->size; ++i) {
        // index counts sections in slot order. That is not the load order once entries have been
        // removed and their slots reused.
        if (is_section(d, i) && n++ == index) return d->key[i];
    }
    return nullptr;
}

int ini_section_key_count(const dictionary *d, const char *section) {
    if (d == nullptr || section == nullptr) return 0;
    int n = 0;
    // Only "section<TAB>key" entries count; the section entry itself does not.
    for (int64_t i = 0; i < d->size; ++i) n += key_in_section(d, i, section) != nullptr;
    return n;
}

// out must hold at least ini_section_key_count entries. The pointers point into the stored keys
// and stay valid until those keys are unset, renamed or freed.
int ini_section_keys(const dictionary *d, const char *section, const char **out) {
    if (d == nullptr || section == nullptr || out == nullptr) return 0;
    int n = 0;
    for (int64_t i = 0; i < d->size; ++i) {
        if (const char *k = key_in_section(d, i, section)) out[n++] = k;
    }
    return n;
}

const char *ini_get_str(const dictionary *d, const char *key, const char *def) {
    char buf[INI_LINE_SIZE + 1];
    // cut_key gives null for a null key, which dictionary_get turns into def.
    return dictionary_get(d, cut_key(key, buf), def);
}

long ini_get_long(const dictionary *d, const char *key, long def) {
    const char *v = ini_get_str(d, key, nullptr);
    // Base 0 lets the text choose: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text holding
    // no number gives 0, not def.
    return v == nullptr ? def : strtol(v, nullptr, 0);
}

int ini_get_int(const dictionary *d, const char *key, int def) {
    // The long result is narrowed to int.
    return static_cast<int>(ini_get_long(d, key, def));
}

double ini_get_double(const dictionary *d, const char *key, double def) {
    const char *v = ini_get_str(d, key, nullptr);
    // Text holding no number gives 0.0, not def.
    return v == nullptr ? def : strtod(v, nullptr);
}

int ini_get_bool(const dictionary *d, const char *key, int def) {
    const char *v = ini_get_str(d, key, nullptr);
    if (v == nullptr) return def;
    // Only the first character decides: "yes", "True" and "1" give 1, while "no", "false" and "0"
    // give 0. An empty value, or any other first character, gives def.
    switch (v[0]) {
        case 'y':
        case 'Y':
        case '1':
        case 't':
        case 'T':
            return 1;
        case 'n':
        case 'N':
        case '0':
        case 'f':
        case 'F':
            return 0;
        default:
            return def;
    }
}

int ini_has_entry(const dictionary *d, const char *key) {
    char buf[INI_LINE_SIZE + 1];
    // Section names count as entries too, since they are stored as plain keys.
    return d != nullptr && key != nullptr && find(d, cut_key(key, buf)) >= 0;
}

int ini_set(dictionary *d, const char *key, const char *val) {
    char buf[INI_LINE_SIZE + 1];
    return dictionary_set(d, cut_key(key, buf), val);
}

void ini_unset(dictionary *d, const char *key) {
    char buf[INI_LINE_SIZE + 1];
    dictionary_unset(d, cut_key(key, buf));
}

// ---- Parser -----------------------------------------------------------------------------------

namespace {

enum class line_kind { blank, comment, section, bad_section, value, error };

// Classifies one line cut of its trailing white space; fills section or key and value.
line_kind parse_line(std::string_view line, std::string *section, std::string *key,
                     std::string *val) {
    // trimmed cuts the front as well, so an indented key or header reads like an unindented one.
    const std::string_view t = trimmed(line);
    if (t.empty()) return line_kind::blank;
    if (t.front() == '#' || t.front() == ';') return line_kind::comment;
    // Example: "[ net ]" gives section "net", and "[a]b]" gives "a", since the name ends at the
    // first ']'. "[]" and "[  ]" are errors.
    if (t.front() == '[' && t.back() == ']') {
        const std::string_view inner = t.substr(1);
        const std::string_view name = trimmed(inner.substr(0, inner.find(']')));
        if (name.empty()) return line_kind::error;
        // The dictionary joins section and key with a TAB: a name holding one would read as
        // a key of another section and could not be saved as it was loaded.
        if (name.find('\t') != std::string_view::npos) return line_kind::bad_section;
        section->assign(name);
        return line_kind::section;
    }
    // The key is the text before the first '=' (at least one character), trimmed.
    const size_t eq = t.find('=');
    // "=x" is refused here. Because t starts with no blank, the key before a later '=' is never
    // empty after trimming.
    if (eq == std::string_view::npos || eq == 0) return line_kind::error;
    key->assign(trimmed(t.substr(0, eq)));
    std::string_view rest = t.substr(eq + 1);
    while (!rest.empty() && is_blank(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    // Quoted values run to the next quote of their kind (or the end of the line); an empty
    // pair of quotes falls through to the plain form below.
    for (const char q : {'"', '\''}) {
        // Example: `name = "a;b" ; note` gives a;b with its ';' kept, and `name = "abc` with no
        // closing quote gives abc.
        if (rest.size() >= 2 && rest.front() == q && rest[1] != q) {
            const std::string_view inner = rest.substr(1);
            val->assign(inner.substr(0, inner.find(q)));
            return line_kind::value;
        }
    }
    // A missing value, or one that starts with a comment mark, is empty.
    if (rest.empty() || rest.front() == ';' || rest.front() == '#') {
        val->clear();
        return line_kind::value;
    }
    // Example: "port = 80 ; http" gives "80"; the comment and the blanks before it are cut.
    const std::string_view v = trimmed(rest.substr(0, rest.find_first_of(";#")));
    // A bare pair of quotes left after the cut, as in `k = "" ; c`, is an empty value too.
    if (v == "\"\"" || v == "''") {
        val->clear();
    } else {
        val->assign(v);
    }
    return line_kind::value;
}

// Reads one line of the file whole, whatever its length, its newline included when it has
// one, into out. false at the end of the input.
bool read_line(jtile *in, std::string *out) {
    // Each jtgets call reads at most 1023 bytes, so a longer line comes in several pieces,
    // appended until one ends in a newline.
    out->clear();
    char buf[1024];
    while (jtgets(buf, static_cast<int>(sizeof(buf)), in) != nullptr) {
        out->append(buf);
        if (!out->empty() && out->back() == '\n') return true;
    }
    // A last line without a newline still counts; nothing read at all means the input is done.
    return !out->empty();
}

}  // namespace

dictionary *iniparser_load_all(jtile *in, const char *name) {
    if (in == nullptr) return nullptr;
    if (name == nullptr) name = "ini text";
    dictionary *d = dictionary_new(0);
    // pending collects blank and comment lines, each with its newline, until a section or key
    // takes them as its comment. Whatever is left at the end becomes the tail.
    str_builder *pending = str_builder_new();
    if (d == nullptr || pending == nullptr) {
        dictionary_free(d);
        str_builder_free(pending);
        return nullptr;
    }
    std::string line, text, section, key, val, full;
    int lineno = 0;
    int first = 0;  // where the line being joined began
    bool no_memory = false;
    // After a refused section header its keys are skipped: they would otherwise land in the
    // section before it.
    bool refused_section = false;
    while (!no_memory && read_line(in, &text)) {
        ++lineno;
        // first records where a joined line began, so an error message points at its first
        // physical line.
        if (line.empty()) first = lineno;
        // This applies only outside a continuation. A line of at most one byte, as a bare newline
        // is, goes to pending as a blank line without being parsed.
        if (line.empty() && text.size() <= 1) {
            no_memory = str_builder_add_chr(pending, '\n') != 0;
            continue;
        }
        size_t len = text.size();
        while (len > 0 && is_blank(static_cast<unsigned char>(text[len - 1]))) --len;
        line.append(text, 0, len);
        // A line ending in '\\' goes on with the next one, joined at the backslash's place;
        // a blank line ends it.
        if (len > 0 && line.back() == '\\') {
            log2_printf(nullptr, LOG2_DBG, "conf", __FILE__, __LINE__, __func__, "null_line_3\n");
            // Example: "a = 1 \\" followed by "  2" becomes "a = 1   2", which gives the value "1
            // 2".
            line.pop_back();
            continue;
        }
        line_kind kind = parse_line(line, &section, &key, &val);
        // Every header, accepted or refused, sets the flag, so keys are skipped only until the
        // next good header.
        if (kind == line_kind::section || kind == line_kind::bad_section) {
            refused_section = kind == line_kind::bad_section;
        }
        const bool refused =
            kind == line_kind::bad_section || (kind == line_kind::value && refused_section);
        if (refused) kind = line_kind::error;
        switch (kind) {
            case line_kind::blank:
                no_memory = str_builder_add_chr(pending, '\n') != 0;
                break;
            case line_kind::comment:
                no_memory = str_builder_add(pending, line.data(), line.size()) != 0 ||
                            str_builder_add_chr(pending, '\n') != 0;
                break;
            case line_kind::section:
                // A section entry has a null value. On a repeated header the existing entry keeps
                // its first comment, and the reset drops the new pending text.
                no_memory = dictionary_set_comment(d, section.c_str(), nullptr,
                                                   str_builder_get(pending)) != 0;
                str_builder_reset(pending);
                break;
            case line_kind::value:
                // Keys before any header have an empty section and are stored as "<TAB>key".
                full = section;
                full += '\t';
                full += key;
                // A repeated key replaces the value in place and keeps the comment from its first
                // appearance; comments before the repeat are dropped by the reset.
                no_memory = dictionary_set_comment(d, full.c_str(), val.c_str(),
                                                   str_builder_get(pending)) != 0;
                str_builder_reset(pending);
                break;
            case line_kind::bad_section:
            case line_kind::error:
                // A line that is no section, key or comment is skipped: said, with where it
                // stands, so that a value that was meant is not lost without a word.
                log2_printf(nullptr, LOG2_ERR, "conf", __FILE__, __LINE__, nullptr,
                            "[%s] line %d: %s: %s; the line is skipped\n", name, first,
                            line.c_str(),
                            refused ? "a section name holding a TAB, or a key under it"
                                    : "neither a section, a key = value, nor a comment");
                break;
        }
        line.clear();
    }
    // Leftover pending text is saved as the tail, so ini_write can restore trailing comments and
    // blank lines.
    if (!no_memory) no_memory = dictionary_set_tail(d, str_builder_get(pending)) != 0;
    if (no_memory) {
        // What was read so far is kept.
        log2_printf(nullptr, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                    "memory allocation failure\n");
    }
    str_builder_free(pending);
    return d;
}

dictionary *ini_load_file(const char *path) {
    // Opened with mode "r". A failure is reported through the current error printer rather than
    // the log.
    jtile *f = path != nullptr ? jtopen(path, "r") : nullptr;
    if (f == nullptr) {
        g_printer.load()("iniparser: cannot open %s\n", path != nullptr ? path : "(null)");
        return nullptr;
    }
    dictionary *d = iniparser_load_all(f, path);
    jtclose(f);
    return d;
}

dictionary *ini_load_str(const char *text) {
    jtile *f = text != nullptr ? jtopen_str(text) : nullptr;
    if (f == nullptr) {
        g_printer.load()("iniparser: cannot open [str]\n");
        return nullptr;
    }
    // A null name makes error messages say "ini text".
    dictionary *d = iniparser_load_all(f, nullptr);
    jtclose(f);
    return d;
}

void ini_set_error_printer(ini_error_printer fn) {
    // Null restores the stderr printer, so the pointer the loads call is never null.
    g_printer.store(fn != nullptr ? fn : default_printer);
}

// ---- Written form -----------------------------------------------------------------------------

namespace {

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool has_outer_blank(std::string_view s) {
    return !s.empty() && (is_blank(static_cast<unsigned char>(s.front())) ||
                          is_blank(static_cast<unsigned char>(s.back())));
}

// The quote a value needs to read back the same: 0 none, '"' or '\'', -1 none can do.
int quote_for(std::string_view v) {
    // Values holding CR or LF are refused: the reader splits lines at the newline and trims CR as
    // a blank.
    if (has_line_break(v)) return -1;
    // A value is plain only if writing it bare reads back the same. That rules out a comment mark,
    // an outer blank that trimming would drop, a leading quote that would start a quoted value,
    // and a trailing '\\' that would join the next line.
    const bool plain = v.find_first_of(";#") == std::string_view::npos && !has_outer_blank(v) &&
                       (v.empty() || (v.front() != '"' && v.front() != '\'' && v.back() != '\\'));
    if (plain) return 0;
    // Inside quotes the value runs to the next quote of the same kind.
    if (v.find('"') == std::string_view::npos) return '"';
    if (v.find('\'') == std::string_view::npos) return '\'';
    return -1;
}

// Writes "key<sep>value\n" with the value quoted where needed. 0 or -1.
int write_key(jtile *out, const char *key, const char *val, const char *sep) {
    const std::string_view v = val != nullptr ? val : "";
    const int q = quote_for(v);
    // A key whose section part is empty begins with a TAB. The check is made on the name after it,
    // while the TAB itself is written and then dropped by the reader's trim.
    const char *name = key[0] == '\t' ? key + 1 : key;
    // Refuses a value no quote can carry, or a key the reader would take for something else,
    // instead of writing text that would load differently.
    if (q < 0 || !ini_key_writable(name)) {
        log2_printf(nullptr, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                    "key [%s] cannot be written so that it reads back the same\n", key);
        return -1;
    }
    // A null value is written as an empty one, as in "host=".
    const int n = q != 0 ? jtprintf(out, "%s%s%c%s%c\n", key, sep, q, v.data(), q)
                         : jtprintf(out, "%s%s%s\n", key, sep, v.data());
    return n < 0 ? -1 : 0;
}

int write_text(jtile *out, const char *text) {
    const size_t n = strlen(text);
    return jtwrite(text, 1, n, out) == n ? 0 : -1;
}

}  // namespace

int ini_section_writable(const char *section) {
    if (section == nullptr) return 0;
    const std::string_view s(section);
    // Each rule mirrors parse_line: a name ends at the first ']', is trimmed, must be non-empty
    // and may not hold the TAB that joins section and key.
    return !s.empty() && !has_outer_blank(s) && !has_line_break(s) &&
           s.find_first_of("]\t") == std::string_view::npos;
}

int ini_key_writable(const char *key) {
    if (key == nullptr) return 0;
    // The rules mirror parse_line's key reading: '=' would end the key early, and a leading '#',
    // ';' or '[' would read as a comment or a header.
    const std::string_view k(key);
    // A text file's reader drops a UTF-8 byte-order mark at its start, where such a key may
    // come to stand.
    return !k.empty() && !has_outer_blank(k) && !has_line_break(k) &&
           k.find('=') == std::string_view::npos && k.front() != '#' && k.front() != ';' &&
           k.front() != '[' && !k.starts_with("\xEF\xBB\xBF");
}

int ini_value_writable(const char *val) {
    // A null value is writable, since it is written as empty.
    return val == nullptr || quote_for(val) >= 0;
}

int ini_write_section(const dictionary *d, const char *section, int index, jtile *out) {
    if (d == nullptr || section == nullptr || out == nullptr) return -1;
    const int64_t s = find(d, section);
    const char *comment = s >= 0 ? d->comment[s] : nullptr;
    if (!ini_section_writable(section)) {
        log2_printf(nullptr, LOG2_ERR, "conf", __FILE__, __LINE__, __func__,
                    "section [%s] cannot be written so that it reads back the same\n", section);
        return -1;
    }
    // The stored comment already holds its own newlines. With no comment, a blank line separates
    // each section after the first.
    if (comment != nullptr) {
        if (write_text(out, comment) != 0) return -1;
    } else if (index > 0 && write_text(out, "\n") != 0) {
        return -1;
    }
    if (jtprintf(out, "[%s]\n", section) < 0) return -1;
    // Keys come out in slot order, each after its own comment lines.
    for (int64_t i = 0; i < d->size; ++i) {
        const char *k = key_in_section(d, i, section);
        if (k == nullptr) continue;
        if (d->comment[i] != nullptr && write_text(out, d->comment[i]) != 0) return -1;
        if (write_key(out, k, d->val[i], "=") != 0) return -1;
    }
    return 0;
}

int ini_write(const dictionary *d, jtile *out) {
    if (d == nullptr || out == nullptr) return -1;
    // With no section at all, keys are written at top level with " = "; otherwise they use "="
    // under their headers.
    const int sections = ini_section_count(d);
    if (sections == 0) {
        for (int64_t i = 0; i < d->size; ++i) {
            if (d->key[i] == nullptr) continue;
            // The whole key text: its section part before the TAB is empty here.
            if (d->comment[i] != nullptr && write_text(out, d->comment[i]) != 0) return -1;
            if (write_key(out, d->key[i], d->val[i], " = ") != 0) return -1;
        }
    } else {
        // Keys before the first section header come first, so that they are not lost.
        int index = 0;
        for (int64_t i = 0; i < d->size; ++i) {
            // The empty section matches the "<TAB>key" entries that came before any header.
            const char *k = key_in_section(d, i, "");
            if (k == nullptr) continue;
            if (d->comment[i] != nullptr && write_text(out, d->comment[i]) != 0) return -1;
            if (write_key(out, k, d->val[i], "=") != 0) return -1;
            // Once such keys are written, the first section also gets a separating blank line.
            index = 1;
        }
        for (int64_t i = 0; i < d->size; ++i) {
            if (!is_section(d, i)) continue;
            if (ini_write_section(d, d->key[i], index++, out) != 0) return -1;
        }
    }
    // A tail, when set, replaces the final newline.
    if (d->tail != nullptr) return write_text(out, d->tail);
    return sections > 0 ? write_text(out, "\n") : 0;
}

void ini_dump(const dictionary *d, jtile *out) {
    if (d == nullptr || out == nullptr) return;
    // A debug listing in slot order, with keys in their stored "section<TAB>key" form; section
    // entries show UNDEF.
    for (int64_t i = 0; i < d->size; ++i) {
        if (d->key[i] == nullptr) continue;
        if (d->val[i] != nullptr) {
            jtprintf(out, "[%s]=[%s]\n", d->key[i], d->val[i]);
        } else {
            jtprintf(out, "[%s]=UNDEF\n", d->key[i]);
        }
    }
}
