// Fuzzing harness of URL texts and their query items. The input is up to three texts apart by
// NUL bytes: a URL, a query key and a value.
//
// Names come from the command line, session files and project files. No text may crash the
// parser, the printers or the query helpers; beyond that:
// - a URL that parses prints (url_fmt) into a text that parses to the same parts;
// - the text for logs holds neither the password nor a user name that appears nowhere else;
// - a query item that url_set_query_str accepts reads back as the value set, and
//   url_del_query removes it.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_url.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct parsed {
    std::vector<char> buf = std::vector<char>(STR_URL_BUF_SIZE);
    str_url url{};
    bool ok = false;
    explicit parsed(const char *text) : ok(url_parser(&url, buf.data(), buf.size(), text) == 0) {}
};

bool same(const str_url &a, const str_url &b) {
    return strcmp(a.protocol, b.protocol) == 0 && strcmp(a.user, b.user) == 0 &&
           strcmp(a.passwd, b.passwd) == 0 && strcmp(a.host, b.host) == 0 && a.port == b.port &&
           strcmp(a.path, b.path) == 0 && strcmp(a.query, b.query) == 0 &&
           strcmp(a.hash, b.hash) == 0;
}

// A secret the check looks for: letters and digits only, which no join of the masked text's
// parts and separators can make up, and long enough not to be a part of its placeholders.
bool plain_word(const char *s) {
    size_t n = 0;
    for (; s[n] != '\0'; ++n) {
        if (!isalnum(static_cast<unsigned char>(s[n]))) return false;
    }
    return n >= 4;
}

// Whether needle occurs in one of the parts a masked text keeps (scheme, path, query, hash).
bool shown_elsewhere(const str_url &u, const char *needle) {
    for (const char *part : {u.protocol, u.path, u.query, u.hash}) {
        if (strstr(part, needle) != nullptr) return true;
    }
    return strstr("user:pwd@host:port url parser error", needle) != nullptr;
}

void check_url(const char *text) {
    const parsed p(text);
    std::vector<char> out(STR_URL_BUF_SIZE);
    // The printers take any text.
    url_safe_hide_fmt(text, out.data(), out.size());
    if (p.ok) {
        // Secrets never reach a log line. The masking also masks query values, which only
        // hides more.
        const str_url &u = p.url;
        for (const char *secret : {u.user, u.passwd}) {
            if (plain_word(secret) && !shown_elsewhere(u, secret))
                check(strstr(out.data(), secret) == nullptr);
        }
    }
    url_fmt_hide_key(text, out.data(), out.size());
    url_proto_only_fmt(text, out.data(), STR_URL_PART_SIZE);
    (void)url_get_proto_type(text);
    (void)url_is_path_or_url(text);
    if (str_map *m = url_get_query_map(text)) str_map_free(m);
    if (!p.ok || strcmp(p.url.protocol, "file") == 0) return;
    // A file text prints as "file://" + path, whose first segment then reads as a host.
    if (url_fmt(&p.url, out.data(), out.size()) != 0) return;
    // The parser first strips blanks and enclosing quotes off the whole text: a scheme that
    // began with a quote, or a path that ended in a blank or a quote before an empty query,
    // prints where they are stripped.
    const size_t n = strlen(out.data());
    if (n > 0 && (isspace(static_cast<unsigned char>(out[n - 1])) || strchr("\"'", out[n - 1]) ||
                  strchr("\"'", out[0])))
        return;
    const parsed again(out.data());
    check(again.ok && same(p.url, again.url));
}

void check_query(const char *text, const char *key, const char *val) {
    std::vector<char> url(STR_URL_BUF_SIZE);
    if (strlen(text) >= url.size()) return;
    strcpy(url.data(), text);
    std::vector<char> got(STR_URL_PART_SIZE);
    // A '#' ends the query of a network URL only, and a text is one when it holds "://"
    // anywhere: a value that brings one in moves the end of the query.
    const bool moves = strchr(text, '#') != nullptr;
    if (url_set_query_str(url.data(), key, val, url.size()) == 0 && !moves) {
        url_get_query_str(url.data(), key, "<none>", got.data(), got.size());
        // A value longer than the getter's buffer is cut.
        if (strlen(val) < got.size()) check(strcmp(got.data(), val) == 0);
        check(url_has_query_key(url.data(), key) == 1);
        check(url_del_query(url.data(), key, url.size()) == 0);
        // Without its last item the query goes, '?' and all, and the whole text is read as
        // the query again.
        check(strchr(url.data(), '?') == nullptr || url_has_query_key(url.data(), key) == 0);
    }
    strcpy(url.data(), text);
    if (url_add_query_str(url.data(), key, url.size()) == 0) check(strstr(url.data(), key));
    strcpy(url.data(), text);
    url_del_query(url.data(), key, url.size());
    (void)url_get_query_int(text, key, 0);
    (void)url_get_query_size(text, key, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Refused texts log their reason; millions of them only slow the fuzzer down.
    static const int quiet = log2_set_level(nullptr, -1);
    (void)quiet;
    std::string input(reinterpret_cast<const char *>(data), size);
    input.push_back('\0');
    input.append(2, '\0');
    const char *text = input.c_str();
    const char *key = text + strlen(text) + 1;
    const char *val = key + strlen(key) + 1;
    check_url(text);
    if (key[0] != '\0') check_query(text, key, val);
    return 0;
}
