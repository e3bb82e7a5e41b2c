// URL record and parser, URL printers (full and masked for logs), scheme classes and the
// helpers that read and change query items of a URL text.
//
// A name is a plain path or a URL "scheme://user:passwd@host:port/path?query#hash"; a name
// that begins "///" is a named server ("///srv1/data/x"). Texts are bytes; nothing is
// percent-decoded except query values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct str_map;

// Size of a URL buffer: a URL text, the parser's buffer, the outputs of the printers.
constexpr size_t STR_URL_BUF_SIZE = 8192;
// Size of the outputs of the single-part getters.
constexpr size_t STR_URL_PART_SIZE = 4096;

// A parsed URL. The eight texts point into the caller's buffer (buf), one after another,
// each ended by a NUL; an absent part is "". port is 0 when the URL gives none.
struct str_url {
    char *protocol;
    char *user;
    char *passwd;
    char *host;  // an IPv6 address without its brackets
    uint16_t port;
    char *path;
    char *query;
    char *hash;
    char *buf;
    size_t buf_size;
};

// Scheme classes of url_get_proto_type.
enum : int {
    URL_PROTO_UNKNOWN = 0,  // another scheme, or a text that does not parse
    URL_PROTO_FILE = 1,     // "file" or a text without "://"
    URL_PROTO_HTTP = 3,     // "http", "https"
    URL_PROTO_JTP = 4,      // "jtp", "jtps"
    URL_PROTO_FTP = 5,      // "ftp", "ftps"
    URL_PROTO_DEV = 8,      // "dev"
    URL_PROTO_NET = 9,      // "net"
    URL_PROTO_NAME = 16,    // "name": a text that begins "///"
};

// ---- Parsing ------------------------------------------------------------------------------

// Where the authority of a URL ends and its login with it: rest is the text after "://" (or
// after a leading "///"). The authority runs to the first '/', '\\', '?' or '#' (end: its
// length); at is the position of its last '@', which ends the credentials, or
// std::string_view::npos when it holds none. The parser and the masking of texts bound for
// logs both read logins through this one rule.
struct url_authority {
    size_t end;
    size_t at;
};
url_authority url_authority_of(std::string_view rest);

// Parses text (cleaned first as url_clean_str does, on a private copy) into url, laying the
// parts out in buf (size bytes, STR_URL_BUF_SIZE normally), which is zeroed first.
//  - "///rest" has scheme "name"; "scheme://rest" the scheme before the first "://"; any
//    other text is scheme "file". A "file" text is path?query only, cut at the first '?'.
//  - Otherwise the authority runs to the first '/', '?' or '#'; inside it the user part ends
//    at the last '@' (user before its first ':', passwd after it), and the host is a bracketed
//    IPv6 address or the text up to ':', followed by an optional decimal port. An '@' in the
//    path, query or hash never reaches the credentials.
//  - The path runs to '?' or '#' ("/" when empty); the query follows the next '?' (leading
//    '?' and blanks skipped) up to '#'; the hash is the rest after that '#'.
// Returns 0, or -1 with every text of url "" when the text is null or does not fit, when the
// port is not a number from 0 to 65535, or when the authority holds anything besides
// user@host:port (blanks, '&', an unclosed '[' or text after ']' other than the port).
int url_parser(str_url *url, char *buf, size_t size, const char *text);
// The parsing step of url_parser on url's buffer (url->buf, url->buf_size set and zeroed).
int url_parser_imp(str_url *url, const char *text);

// In place: strips white space and enclosing quotes (str_strip_quotes) and turns every '\'
// into '/'. Returns text. url_clean_path is the same.
char *url_clean_str(char *text);
char *url_clean_path(char *text);

// ---- Printing -----------------------------------------------------------------------------

// The record as text into out (size bytes): "file" as "file://" + path; else scheme "://",
// "user:passwd@" (or "user@"), host (in brackets when it holds ':'), ":port" when not 0, path,
// "?query", "#hash", empty parts left out. 0, or -1 with out emptied when it does not fit.
int url_fmt(const str_url *url, char *out, size_t size = STR_URL_BUF_SIZE);
// The text for logs: its user, password, host and port replaced by the placeholders
// "user:pwd@" / "user@", "host" and ":port", the real path and query, "#hash" for a hash.
// The query is shown through str_mask_secrets: the values of the items key, password, pwd,
// cookie and proxy_url (in any encoding) become "_", logins of URLs inside values too.
// A "file" text shows its path and query only, a "name" text starts "///". A text that does
// not parse gives "url parser error". Cut to the buffer. A null out is a fatal stop.
// Returns out.
char *url_safe_hide_fmt(const char *text, char *out, size_t size = STR_URL_BUF_SIZE);
// As url_fmt without the password ("user@"), then the values of the query items "alg" and
// "key" set to "_"; "url parser error" when the text does not parse. Returns out.
char *url_fmt_hide_key(const char *text, char *out, size_t size = STR_URL_BUF_SIZE);
// The scheme followed by "://..." ("file://..." when the text does not parse). Returns out.
char *url_proto_only_fmt(const char *text, char *out, size_t size = STR_URL_PART_SIZE);
// Prints each non-empty field on standard output as "name=value" lines, the password masked.
void url_dump(const str_url *url);

// ---- Single parts -------------------------------------------------------------------------
// Each parses text and copies one part into out: 0, or -1 when the text does not parse, the
// part is empty or it does not fit (out is "" then).

int url_get_protocol(const char *text, char *out, size_t size = STR_URL_PART_SIZE);
int url_get_host(const char *text, char *out, size_t size = STR_URL_PART_SIZE);
int url_get_path(const char *text, char *out, size_t size);
// The last component of the path.
int url_get_file_name(const char *text, char *out, size_t size);

// The record's port, or when it is 0 the default of its scheme: 80 for http, 443 for https
// (letters in any case), else 0.
int url_get_port(const str_url *url);

// ---- Classes and tests --------------------------------------------------------------------

// The scheme class (URL_PROTO_*), schemes compared ignoring case.
int url_get_proto_type(const char *text);
// 1 when the scheme is one of tcp, tcps, http, https, jtp, jtps (exact comparison), else 0.
int url_is_net_proto(const char *proto);
// 1 when the scheme is one of tcps, https, jtps (exact comparison), else 0.
int url_is_secure_proto(const char *proto);
// 1 when the cleaned text holds no "://".
int url_is_plain_path(const char *text);
// 1 when the cleaned text holds "://", begins with '/' or has ':' as its second character.
int url_is_path_or_url(const char *text);
// 1 when the text begins with a decimal digit followed by ':'.
int url_is_vol_path(const char *text);

// For a cleaned text that begins "///": name = the text up to the next '/', rest = the
// remainder (keep_slash 1: with its leading '/', "" when there is none; keep_slash 0: without
// it, "/" when there is none). Other texts: name "" and the whole text as rest. name and
// rest are size bytes each. 0, or -1 (both "") when a part does not fit or text is null.
int url_split_name_path(const char *text, char *name, char *rest, int keep_slash,
                        size_t size = STR_URL_BUF_SIZE);

// "mem://%p_%zu" of a memory area into out. Returns 0.
int url_mem_fmt(char *out, const void *addr, size_t len, size_t size = STR_URL_BUF_SIZE);
// Reads both fields back: 0, or -1 when the text is not of that form.
int url_mem_parse(const char *text, void **addr, size_t *len);

// In place (buffer of size bytes): the text in double or single quotes when it holds a
// space, tab or ';'. A text whose quoted form does not fit is left unchanged. Returns text.
char *url_dquote(char *text, size_t size = STR_URL_BUF_SIZE);
char *url_squote(char *text, size_t size = STR_URL_BUF_SIZE);

// ---- Reading query items ------------------------------------------------------------------
// The query is the text after the first '?' (the whole text without one), items cut at '&',
// key and value trimmed, keys compared exactly, values percent-decoded. url_get_query_val
// itself lives with the key-value texts (str_kv.h).

// url_get_query_val into out, returning out.
char *url_get_query_str(const char *url, const char *key, const char *def, char *out, size_t size);
// A new copy (os_free) of the value (at most 4095 bytes), or of def; null when both are
// missing or memory runs out.
char *url_get_query_dup(const char *url, const char *key, const char *def);
// The value (at most 63 bytes) converted by str_atoi, str_atoll or str_parse_size; def when
// the item is absent or empty.
int32_t url_get_query_int(const char *url, const char *key, int32_t def);
int64_t url_get_query_ll(const char *url, const char *key, int64_t def);
uint64_t url_get_query_size(const char *url, const char *key, uint64_t def);
// For keys whose value must not be read in part (a partition number, an offset): 0 with *out
// set to the value, a decimal integer with an optional sign and nothing else, or to def when
// the key is absent; -1 (out untouched) when the key is there with an empty value, any other
// text ("abc", "1x") or a number outside the 64-bit range.
int url_get_query_ll_exact(const char *url, const char *key, int64_t def, int64_t *out);
// A new string map (str_map_free) of every key=value item of the parsed text's query, keys
// trimmed and values percent-decoded (a repeated key keeps its last value). Items without
// '=' are logged and passed over. Null when the text does not parse, has no query or memory
// runs out.
str_map *url_get_query_map(const char *text);
// 1 when the query has a key=value item of that key, else 0 (0 for a null url).
int url_has_query_key(const char *url, const char *key);
// The same, looking only after a '?' (a text without '?' has no query).
int url_query_has_key(const char *url, const char *key);

// ---- Changing query items -----------------------------------------------------------------
// url is a URL text in a buffer of size bytes (STR_URL_BUF_SIZE normally). Modes are those of
// str_set_kv_val (URL_QUERY_SET_ALWAYS, _SET_NOT_EXIST, _SET_EXIST, _DEL_EXIST).

// Sets, adds or removes the key's items: with escape 1 the value is percent-encoded
// (str_escape_url_args). The hash of a network URL stays at the end. 0, or -1 with the URL
// unchanged and an error line (URL masked) for: a null key or value, an empty key, a key
// holding one of ; / \ " ' ? : @ # space & =, an unescaped value holding '&', an empty value
// outside del_exist, a result that does not fit, an unknown mode.
int url_set_query(char *url, const char *key, const char *val, int escape, int mode,
                  size_t size = STR_URL_BUF_SIZE);
// set_always, escaped.
int url_set_query_str(char *url, const char *key, const char *val, size_t size = STR_URL_BUF_SIZE);
int url_set_query_str2(char *url, const char *key, const char *val, size_t size = STR_URL_BUF_SIZE);
// set_always, not escaped.
int url_set_query_raw(char *url, const char *key, const char *val, size_t size = STR_URL_BUF_SIZE);
// Escaped, with the given mode.
int url_set_query_str_mode(char *url, const char *key, const char *val, int mode,
                           size_t size = STR_URL_BUF_SIZE);
// "%d" of an int, "%li" of a long.
int url_set_query_int(char *url, const char *key, int val, size_t size = STR_URL_BUF_SIZE);
int url_set_query_int2(char *url, const char *key, int val, size_t size = STR_URL_BUF_SIZE);
int url_set_query_int_mode(char *url, const char *key, int val, int mode,
                           size_t size = STR_URL_BUF_SIZE);
int url_set_query_long(char *url, const char *key, long val, size_t size = STR_URL_BUF_SIZE);
int url_set_query_long2(char *url, const char *key, long val, size_t size = STR_URL_BUF_SIZE);
int url_set_query_long_mode(char *url, const char *key, long val, int mode,
                            size_t size = STR_URL_BUF_SIZE);
// The text with its terminating NUL encoded as Base64 (standard or URL alphabet), set with
// set_always; -1 when the encoding does not fit in STR_URL_BUF_SIZE bytes.
int url_set_query_base64(char *url, const char *key, const char *text,
                         size_t size = STR_URL_BUF_SIZE);
int url_set_query_base64url(char *url, const char *key, const char *text,
                            size_t size = STR_URL_BUF_SIZE);
// "key=value" split at its first '=' and set (escaped, or raw); -1 when it holds no '='.
int url_set_query_kv(char *url, const char *kv, size_t size = STR_URL_BUF_SIZE);
int url_set_query_kv_raw(char *url, const char *kv, size_t size = STR_URL_BUF_SIZE);
// Removes every item of the key.
int url_del_query(char *url, const char *key, size_t size = STR_URL_BUF_SIZE);

// Inserts path before the query ('/' first unless path begins with '/' or '\'), or appends
// it when there is no query. 0, or -1 (url unchanged) when the result does not fit.
int url_add_path(char *url, const char *path, size_t size = STR_URL_BUF_SIZE);
// Appends '?' and item when url has no '?', else '&' and item. 0, or -1 (url unchanged)
// when the result does not fit.
int url_add_query_str(char *url, const char *item, size_t size = STR_URL_BUF_SIZE);

// ---- String predicates --------------------------------------------------------------------
// 1 or 0; null texts give 0.

int str_starts_with(const char *text, const char *prefix);
// Letters ignoring case; the prefix must match before the first space of text.
int str_istarts_with(const char *text, const char *prefix);
int str_ends_with(const char *text, const char *suffix);
int str_iends_with(const char *text, const char *suffix);
// 1 when text is longer than one character, begins with first and ends with last.
int str_is_enclosed(const char *text, char first, char last);
// 1 when text is not empty and every character is ch.
int str_is_all_chr(const char *text, char ch);
