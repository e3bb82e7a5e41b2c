// URL record and parser, URL printers (full and masked for logs), scheme classes and the
// helpers that read and change query items of a URL text.
#include "libpal/string/str_url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

using std::string_view;

constexpr string_view kBlanks = " \t\n\v\f\r";
constexpr const char *kParseError = "url parser error";

// ASCII-only lowering. Bytes outside 'A'..'Z', including those of 0x80 or above, come back
// unchanged, so iequals compares them exactly.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strings of different lengths differ at once, so "http" never equals "https", whatever the case.
bool iequals(string_view a, string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// An empty or all-blank view gives an empty view. For "  a b  ", b is 2 and the last non-blank is
// at 4, so the result is substr(2, 3), which is "a b".
string_view trim_view(string_view s) {
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Copies s into out when it fits in size bytes with its NUL; otherwise out becomes "". No
// log line: URL texts may carry credentials.
bool put_text(char *out, size_t size, string_view s) {
    // A null or zero-size out is left untouched and reported as a failure.
    if (out == nullptr || size == 0) return false;
    // One byte is kept for the NUL: with size 4, at most 3 characters fit, so "abcd" fails and
    // leaves out empty.
    if (s.size() >= size) {
        out[0] = '\0';
        return false;
    }
    // An empty view may carry a null data pointer, so memcpy is skipped for it.
    if (!s.empty()) memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return true;
}

// Copies as much of s as fits: for texts bound for logs, which hold no secrets any more.
void put_text_cut(char *out, size_t size, string_view s) {
    if (out == nullptr || size == 0) return;
    // n is min(length, size - 1). With size 5, "abcdefg" becomes "abcd".
    const size_t n = s.size() < size ? s.size() : size - 1;
    if (n > 0) memcpy(out, s.data(), n);
    out[n] = '\0';
}

// The parts of a URL text as views into the cleaned copy.
struct url_parts {
    // Every view points into the caller's working copy and is valid only while that copy lives. An
    // empty view means the part is absent.
    string_view protocol, user, passwd, host, port, path, query, hash;
};

// The host part of an authority holds no blank, '&' or bracket.
bool host_chars_ok(string_view host) {
    // A colon is allowed, so an IPv6 host taken from between brackets passes. The bracket
    // characters themselves are refused.
    return host.find_first_of(" \t\n\v\f\r&[]") == string_view::npos;
}

// Splits a cleaned text into its parts; false when it is not a URL this parser accepts.
bool split_url(string_view s, url_parts &p) {
    string_view rest;
    // The "///name" form is read as protocol "name" with a network-style authority, so the name
    // becomes the host.
    if (s.substr(0, 3) == "///") {
        p.protocol = "name";
        rest = s.substr(3);
    } else if (const size_t sep = s.find("://"); sep != string_view::npos) {
        p.protocol = s.substr(0, sep);
        rest = s.substr(sep + 3);
    } else {
        // A text without "://" is a file path. "C:/x" and "a/b" both land here.
        p.protocol = "file";
        rest = s;
    }

    // File URLs, matched in any case, have no authority and no hash. The path runs to the first
    // '?' and the query is the rest, so "a?b#c" gives path "a" and query "b#c".
    if (iequals(p.protocol, "file")) {
        const size_t q = rest.find('?');
        p.path = rest.substr(0, q);
        if (q != string_view::npos) p.query = rest.substr(q + 1);
        return true;
    }

    // Nothing after the authority can change the host or the login.
    const url_authority auth = url_authority_of(rest);
    // The '@' is searched only inside the authority, so an '@' in the path cannot create a login.
    // The last '@' there splits it, so "a@b@h" has the userinfo "a@b".
    string_view hostport = rest.substr(0, auth.end);
    string_view after = rest.substr(auth.end);

    if (const size_t at = auth.at; at != string_view::npos) {
        const string_view userinfo = hostport.substr(0, at);
        // The first ':' splits the userinfo, so the password may contain ':'. "u:p:q@h" gives user
        // "u" and password "p:q". Without a ':', only the user is set.
        const size_t colon = userinfo.find(':');
        p.user = userinfo.substr(0, colon);
        if (colon != string_view::npos) p.passwd = userinfo.substr(colon + 1);
        hostport = hostport.substr(at + 1);
    }

    string_view port_part;
    // Bracketed host: "[::1]:8080" gives host "::1" and the port text ":8080". A missing ']' or
    // any other text after it refuses the URL.
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t close = hostport.find(']');
        if (close == string_view::npos) return false;
        p.host = hostport.substr(1, close - 1);
        port_part = hostport.substr(close + 1);
        if (!port_part.empty() && port_part[0] != ':') return false;
    } else {
        // The host runs to the first ':' and the rest, colon included, is kept for the port. So
        // "h:80:90" yields "80:90", which the digit check refuses.
        const size_t colon = hostport.find(':');
        p.host = hostport.substr(0, colon);
        if (colon != string_view::npos) port_part = hostport.substr(colon);
    }
    if (!host_chars_ok(p.host)) return false;
    if (!port_part.empty()) {
        p.port = port_part.substr(1);
        // At most 12 digits, so from_chars into 64 bits cannot overflow before the 65535 check. A
        // bare ":" leaves an empty port, which passes every check and keeps port 0.
        if (p.port.size() > 12 || p.port.find_first_not_of("0123456789") != string_view::npos)
            return false;
        uint64_t v = 0;
        std::from_chars(p.port.data(), p.port.data() + p.port.size(), v);
        if (v > 65535) return false;
    }

    // The path runs to the first '?' or '#'. When there is neither, nothing follows it.
    const size_t path_end = after.find_first_of("?#");
    p.path = after.substr(0, path_end);
    if (path_end == string_view::npos) return true;
    after = after.substr(path_end);
    if (after[0] == '?') {
        const size_t start = after.find_first_not_of(" \t\n\v\f\r?");
        after = start == string_view::npos ? string_view() : after.substr(start);
        const size_t hash = after.find('#');
        p.query = after.substr(0, hash);
        if (hash == string_view::npos) return true;
        after = after.substr(hash);
    }
    // Everything after the '#' is the hash, including any '?' it holds.
    p.hash = after.substr(1);
    return true;
}

// Lays the texts of a record out one after another in its buffer.
class url_layout {
  public:
    url_layout(char *buf, size_t size) : buf_(buf), size_(size) {}
    // The placed text, or null when it does not fit.
    char *put(string_view s) {
        // used_ only grows after this check passes, so it never exceeds size_. Each text takes its
        // length plus one NUL: "http" followed by two empty texts uses 5 + 1 + 1 bytes.
        if (size_ - used_ < s.size() + 1) return nullptr;
        char *dst = buf_ + used_;
        if (!s.empty()) memcpy(dst, s.data(), s.size());
        dst[s.size()] = '\0';
        used_ += s.size() + 1;
        return dst;
    }

  private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
};

void url_set_empty(str_url *url) {
    // Every text pointer is aimed at buf[0], which is '\0' after the memset, so a reset record
    // reads as empty texts rather than nulls whenever buf is set.
    if (url->buf != nullptr && url->buf_size > 0) memset(url->buf, 0, url->buf_size);
    char *empty = url->buf;
    url->protocol = url->user = url->passwd = url->host = empty;
    url->path = url->query = url->hash = empty;
    url->port = 0;
}

// The cleaned private copy of a URL text; false for a null text or one that does not fit.
bool clean_copy(const char *text, std::array<char, STR_URL_BUF_SIZE> &work) {
    if (text == nullptr) return false;
    // strnlen is bounded by the work size. A result equal to that size means no NUL fits, so texts
    // of STR_URL_BUF_SIZE bytes or more are refused before any copy.
    const size_t n = strnlen(text, work.size());
    if (n == work.size()) return false;
    memcpy(work.data(), text, n + 1);
    // The cleaning runs in place on the private copy, never on the caller's text: quotes and
    // blanks are peeled, then each '\' becomes '/'.
    url_clean_str(work.data());
    return true;
}

// A query with the values of its secret items hidden.
std::string hide_query(const char *query) {
    // A login inside a value may be replaced by a longer placeholder ("://a@" by "://user@").
    std::string out(strlen(query) * 3 + 16, '\0');
    str_mask_secrets(query, out.data(), out.size());
    // c_str() builds the result only up to the first NUL, so the unused zero bytes of the
    // oversized buffer are dropped.
    return out.c_str();
}

// A text parsed into a record with its own buffer.
struct parsed_url {
    // The url texts point into this object's own buf, so the record is valid only while the object
    // lives. A null text never reaches the parser and leaves ok false.
    str_url url{};
    std::array<char, STR_URL_BUF_SIZE> buf{};
    bool ok = false;
    explicit parsed_url(const char *text)
        : ok(text != nullptr && url_parser(&url, buf.data(), buf.size(), text) == 0) {}
};

}  // namespace

// ---- Parsing ------------------------------------------------------------------------------

url_authority url_authority_of(std::string_view rest) {
    // A back slash ends it too: the parser reads cleaned texts, where it has become '/'.
    const size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
    // at is npos when the authority holds no '@'. For "u:p@h:80/x", end is 8 and at is 3.
    return {end, rest.substr(0, end).rfind('@')};
}

char *url_clean_str(char *text) {
    // Null passes through unchanged. Quote stripping comes before the slash replacement.
    if (text == nullptr) return text;
    str_strip_quotes(text);
    str_replace_chr(text, '\\', '/');
    return text;
}

char *url_clean_path(char *text) {
    return url_clean_str(text);
}

int url_parser(str_url *url, char *buf, size_t size, const char *text) {
    // The record is reset and bound to the caller's buffer before parsing. Even a failed parse
    // therefore leaves every field as an empty text in buf, never a stale pointer.
    PL_CHK_ASSERT(url != nullptr && buf != nullptr && size > 0, -1);
    *url = str_url{};
    url->buf = buf;
    url->buf_size = size;
    url_set_empty(url);
    return url_parser_imp(url, text);
}

int url_parser_imp(str_url *url, const char *text) {
    // This can be called again on a record set up by url_parser, reusing its buffer. Any failure
    // empties the record.
    PL_CHK_ASSERT(url != nullptr && url->buf != nullptr && url->buf_size > 0, -1);
    std::array<char, STR_URL_BUF_SIZE> work;
    url_parts p;
    if (!clean_copy(text, work) || !split_url(work.data(), p)) {
        url_set_empty(url);
        return -1;
    }
    // The texts are laid out in this order: protocol, user, passwd, host, path, query, hash.
    // Together they need the sum of their lengths plus 7 bytes.
    url_layout lay(url->buf, url->buf_size);
    url->protocol = lay.put(p.protocol);
    url->user = lay.put(p.user);
    url->passwd = lay.put(p.passwd);
    url->host = lay.put(p.host);
    url->path = lay.put(p.path.empty() && !iequals(p.protocol, "file") ? "/" : p.path);
    url->query = lay.put(p.query);
    url->hash = lay.put(p.hash);
    // A null from any put means the buffer ran out. The whole record is then emptied, even though
    // later, shorter puts may have fitted.
    if (url->protocol == nullptr || url->user == nullptr || url->passwd == nullptr ||
        url->host == nullptr || url->path == nullptr || url->query == nullptr ||
        url->hash == nullptr) {
        url_set_empty(url);
        return -1;
    }
    uint64_t port = 0;
    // split_url has already limited the port to 65535, so the cast keeps its value. An empty port
    // leaves 0.
    if (!p.port.empty()) std::from_chars(p.port.data(), p.port.data() + p.port.size(), port);
    url->port = static_cast<uint16_t>(port);
    return 0;
}

// ---- Printing -----------------------------------------------------------------------------

int url_fmt(const str_url *url, char *out, size_t size) {
    PL_CHK_ASSERT(url != nullptr && out != nullptr && size > 0, -1);
    std::string s(url->protocol);
    s += "://";
    if (!iequals(url->protocol, "file")) {
        // A password without a user name is still a login: keep it for a reconnect.
        if (*url->user != '\0' || *url->passwd != '\0') {
            s += url->user;
            if (*url->passwd != '\0') s.append(":").append(url->passwd);
            s += '@';
        }
        // An IPv6 address goes back into brackets, or its colons would read as the port.
        if (strchr(url->host, ':') != nullptr)
            s.append("[").append(url->host).append("]");
        else
            s += url->host;
        // Port 0 means none was given, and nothing is written for it.
        if (url->port != 0) s.append(":").append(std::to_string(url->port));
    }
    s += url->path;
    if (*url->query != '\0') s.append("?").append(url->query);
    if (*url->hash != '\0') s.append("#").append(url->hash);
    // When the rebuilt text does not fit, out is emptied and -1 is returned.
    return put_text(out, size, s) ? 0 : -1;
}

char *url_safe_hide_fmt(const char *text, char *out, size_t size) {
    PL_ASSERT(out != nullptr && size > 0);
    const parsed_url p(text);
    if (!p.ok) {
        // An unparsable text is never echoed. Only the fixed error text is written.
        put_text_cut(out, size, kParseError);
        return out;
    }
    const str_url &u = p.url;
    // A built-in device ("dev://umem_disk?size=1G") is named by its host part, which is no
    // machine: it is shown as given, without a path it was not given.
    const bool device = iequals(u.protocol, "dev") && *u.user == '\0' && *u.passwd == '\0';
    std::string s;
    // The "name" form keeps its "///" prefix and file paths get no prefix. Every other protocol is
    // shown as it was parsed, followed by "://".
    if (iequals(u.protocol, "name"))
        s = "///";
    else if (!iequals(u.protocol, "file"))
        s.append(u.protocol).append("://");
    // A password is shown as "user:pwd@" even when the user name is empty.
    if (*u.passwd != '\0')
        s += "user:pwd@";
    else if (*u.user != '\0')
        s += "user@";
    if (*u.host != '\0') s += device ? u.host : "host";
    if (u.port != 0) s += ":port";
    const char *after = strstr(text, "://");
    if (!device || (after != nullptr && after[3 + strcspn(after + 3, "/?#")] == '/')) s += u.path;
    if (*u.query != '\0') {
        // Only the query goes through the secret masker. The path is printed as parsed.
        s.append("?").append(hide_query(u.query));
    }
    if (*u.hash != '\0') s += "#hash";
    put_text_cut(out, size, s);
    return out;
}

char *url_fmt_hide_key(const char *text, char *out, size_t size) {
    PL_ASSERT(out != nullptr && size > 0);
    parsed_url p(text);
    if (!p.ok) {
        put_text_cut(out, size, kParseError);
        return out;
    }
    // p is not const here, so the password text is cut in its own buffer. url_fmt then writes only
    // "user@" for a login.
    p.url.passwd[0] = '\0';
    std::array<char, STR_URL_BUF_SIZE> full;
    // Any failure (rebuild, or either query edit) gives the fixed error text instead of a partly
    // masked URL.
    if (url_fmt(&p.url, full.data(), full.size()) != 0 ||
        url_set_query(full.data(), "alg", "_", 0, URL_QUERY_SET_EXIST, full.size()) != 0 ||
        url_set_query(full.data(), "key", "_", 0, URL_QUERY_SET_EXIST, full.size()) != 0) {
        put_text_cut(out, size, kParseError);
        return out;
    }
    put_text_cut(out, size, full.data());
    return out;
}

char *url_proto_only_fmt(const char *text, char *out, size_t size) {
    PL_ASSERT(out != nullptr && size > 0);
    const parsed_url p(text);
    std::string s(p.ok ? p.url.protocol : "file");
    s += "://...";
    put_text_cut(out, size, s);
    return out;
}

void url_dump(const str_url *url) {
    if (url == nullptr) return;
    const auto line = [](const char *name, const char *value) {
        // Empty and null fields are skipped. The password is never printed, only a fixed mask when
        // one is set.
        if (value != nullptr && *value != '\0') printf("%s=%s\n", name, value);
    };
    line("protocol", url->protocol);
    line("user", url->user);
    if (url->passwd != nullptr && *url->passwd != '\0') printf("passwd=%s\n", "******");
    line("host", url->host);
    if (url->port != 0) printf("port=%d\n", url->port);
    line("path", url->path);
    line("query", url->query);
    line("hash", url->hash);
}

// ---- Single parts -------------------------------------------------------------------------

namespace {

// field is a pointer to member that chooses which text of the record to copy. out is emptied
// first, so every failure leaves it empty.
int get_part(const char *text, char *out, size_t size, char *str_url::*field) {
    PL_CHK_ASSERT(out != nullptr && size > 0, -1);
    out[0] = '\0';
    const parsed_url p(text);
    if (!p.ok || *(p.url.*field) == '\0') return -1;
    return put_text(out, size, p.url.*field) ? 0 : -1;
}

}  // namespace

int url_get_protocol(const char *text, char *out, size_t size) {
    return get_part(text, out, size, &str_url::protocol);
}

int url_get_host(const char *text, char *out, size_t size) {
    return get_part(text, out, size, &str_url::host);
}

int url_get_path(const char *text, char *out, size_t size) {
    return get_part(text, out, size, &str_url::path);
}

int url_get_file_name(const char *text, char *out, size_t size) {
    PL_CHK_ASSERT(out != nullptr && size > 0, -1);
    out[0] = '\0';
    // The name is taken from the parsed path, so a query or hash never becomes part of it.
    const parsed_url p(text);
    if (!p.ok) return -1;
    const char *name = path_get_name(p.url.path);
    if (*name == '\0') return -1;
    return put_text(out, size, name) ? 0 : -1;
}

int url_get_port(const str_url *url) {
    if (url == nullptr) return 0;
    // An explicit port wins. Otherwise http and https, in any case, get 80 and 443, and every
    // other protocol gets 0.
    if (url->port != 0) return url->port;
    if (url->protocol == nullptr) return 0;
    if (iequals(url->protocol, "http")) return 80;
    if (iequals(url->protocol, "https")) return 443;
    return 0;
}

// ---- Classes and tests --------------------------------------------------------------------

namespace {

struct proto_class {
    string_view name;
    int type;
};
// Lookups go through iequals, so "HTTPS" maps to URL_PROTO_HTTP. The plain and secure variants
// share one type.
constexpr std::array<proto_class, 10> kProtoClasses = {{
    {"file", URL_PROTO_FILE},
    {"http", URL_PROTO_HTTP},
    {"https", URL_PROTO_HTTP},
    {"jtp", URL_PROTO_JTP},
    {"jtps", URL_PROTO_JTP},
    {"ftp", URL_PROTO_FTP},
    {"ftps", URL_PROTO_FTP},
    {"dev", URL_PROTO_DEV},
    {"net", URL_PROTO_NET},
    {"name", URL_PROTO_NAME},
}};

bool in_list(const char *proto, std::initializer_list<string_view> list) {
    // The comparison is exact and case-sensitive, unlike the protocol table, so "HTTP" is not a
    // net protocol.
    if (proto == nullptr) return false;
    for (string_view s : list)
        if (s == proto) return true;
    return false;
}

// The text cleaned as the parser cleans it, whatever its length.
std::string cleaned(const char *text) {
    std::string s(text != nullptr ? text : "");
    // The cleaning shortens the text in place by moving its NUL, so the string's size is cut back
    // to the new strlen.
    url_clean_str(s.data());
    s.resize(strlen(s.c_str()));
    return s;
}

}  // namespace

int url_get_proto_type(const char *text) {
    const parsed_url p(text);
    if (!p.ok) return URL_PROTO_UNKNOWN;
    for (const auto &c : kProtoClasses)
        if (iequals(c.name, p.url.protocol)) return c.type;
    return URL_PROTO_UNKNOWN;
}

int url_is_net_proto(const char *proto) {
    // "tcp" and "tcps" count here, although the protocol table does not list them.
    return in_list(proto, {"tcp", "tcps", "http", "https", "jtp", "jtps"}) ? 1 : 0;
}

int url_is_secure_proto(const char *proto) {
    return in_list(proto, {"tcps", "https", "jtps"}) ? 1 : 0;
}

int url_is_plain_path(const char *text) {
    if (text == nullptr) return 0;
    // Anything without "://" after cleaning counts, including "" and the "///name" form, which has
    // three slashes and no colon.
    return cleaned(text).find("://") == std::string::npos ? 1 : 0;
}

int url_is_path_or_url(const char *text) {
    if (text == nullptr) return 0;
    const std::string s = cleaned(text);
    // This is true for a URL, for an absolute path like "/x" or "\srv" (cleaned to "/srv"), and
    // for a drive form with ':' second, like "C:x". "rel/x" gives 0.
    return s.find("://") != std::string::npos || (!s.empty() && s[0] == '/') ||
                   (s.size() > 1 && s[1] == ':')
               ? 1
               : 0;
}

int url_is_vol_path(const char *text) {
    // text[1] is read only after text[0] proved to be a digit, so it is at least the NUL. "3:data"
    // gives 1.
    return text != nullptr && text[0] >= '0' && text[0] <= '9' && text[1] == ':' ? 1 : 0;
}

int url_split_name_path(const char *text, char *name, char *rest, int keep_slash, size_t size) {
    PL_CHK_ASSERT(name != nullptr && rest != nullptr && size > 0, -1);
    name[0] = rest[0] = '\0';
    if (text == nullptr) return -1;
    const std::string s = cleaned(text);
    string_view n, r = s;
    // Only the "///name/rest" form fills name. Any other text leaves name empty and puts the whole
    // cleaned text in rest.
    if (r.substr(0, 3) == "///") {
        const string_view t = r.substr(3);
        const size_t slash = t.find('/');
        n = t.substr(0, slash);
        // For "///n/a", rest is "/a" with keep_slash and "a" without. For "///n", rest is "" with
        // keep_slash and "/" without.
        if (slash == string_view::npos)
            r = keep_slash ? "" : "/";
        else
            r = t.substr(keep_slash ? slash : slash + 1);
    }
    // Both outputs have size bytes. If either does not fit, both are emptied.
    if (!put_text(name, size, n) || !put_text(rest, size, r)) {
        name[0] = rest[0] = '\0';
        return -1;
    }
    return 0;
}

int url_mem_fmt(char *out, const void *addr, size_t len, size_t size) {
    PL_CHK_ASSERT(out != nullptr && size > 0, -1);
    // "0x" and the hexadecimal address, which reads back through %p also for a null address.
    snprintf(out, size, "mem://0x%" PRIxPTR "_%zu", reinterpret_cast<uintptr_t>(addr), len);
    return 0;
}

int url_mem_parse(const char *text, void **addr, size_t *len) {
    if (text == nullptr || addr == nullptr || len == nullptr) return -1;
    // Both the address and the length must convert, or -1 is returned.
    return sscanf(text, "mem://%p_%zu", addr, len) == 2 ? 0 : -1;
}

namespace {

char *quote_in_place(char *text, size_t size, char *(*quote)(const char *, char *, size_t)) {
    if (text == nullptr || size == 0) return text;
    const std::string in(text);
    // The room is the text, two quote characters and the NUL.
    std::string out(in.size() + 3, '\0');
    quote(in.c_str(), out.data(), out.size());
    // When the quoted form does not fit, the first put_text has emptied text, so the second writes
    // the old value back.
    put_text(text, size, out.c_str()) || put_text(text, size, in);
    return text;
}

}  // namespace

char *url_dquote(char *text, size_t size) {
    return quote_in_place(text, size, str_dquote_if_blank);
}

char *url_squote(char *text, size_t size) {
    return quote_in_place(text, size, str_squote_if_blank);
}

// ---- String predicates --------------------------------------------------------------------

int str_starts_with(const char *text, const char *prefix) {
    if (text == nullptr || prefix == nullptr) return 0;
    // substr clamps to the text, so a shorter text simply compares unequal. An empty prefix gives
    // 1.
    return string_view(text).substr(0, strlen(prefix)) == prefix ? 1 : 0;
}

int str_istarts_with(const char *text, const char *prefix) {
    if (text == nullptr || prefix == nullptr) return 0;
    for (; *prefix != '\0'; ++text, ++prefix)
        if (*text == '\0' || *text == ' ' || lower(*text) != lower(*prefix)) return 0;
    return 1;
}

int str_ends_with(const char *text, const char *suffix) {
    if (text == nullptr || suffix == nullptr) return 0;
    const string_view t(text), s(suffix);
    return t.size() >= s.size() && t.substr(t.size() - s.size()) == s ? 1 : 0;
}

int str_iends_with(const char *text, const char *suffix) {
    if (text == nullptr || suffix == nullptr) return 0;
    const string_view t(text), s(suffix);
    return t.size() >= s.size() && iequals(t.substr(t.size() - s.size()), s) ? 1 : 0;
}

int str_is_enclosed(const char *text, char first, char last) {
    if (text == nullptr) return 0;
    const size_t n = strlen(text);
    // At least two characters are needed, so a lone "'" with first and last both '\'' gives 0.
    return n > 1 && text[0] == first && text[n - 1] == last ? 1 : 0;
}

int str_is_all_chr(const char *text, char ch) {
    // An empty text gives 0, not 1.
    if (text == nullptr || *text == '\0') return 0;
    for (; *text != '\0'; ++text)
        if (*text != ch) return 0;
    return 1;
}

// ---- Reading query items ------------------------------------------------------------------

namespace {

// A URL text cut for editing: everything before the query, the query without its '?', and
// the tail: the hash of a network URL with its '#', which must stay last.
struct url_edit_parts {
    // base, query and tail are views into the URL text being edited.
    string_view base, query, tail;
};

url_edit_parts edit_split(string_view u) {
    url_edit_parts e;
    size_t net_start = string_view::npos;
    if (u.substr(0, 3) == "///") {
        net_start = 3;
    } else if (const size_t sep = u.find("://");
               sep != string_view::npos && !iequals(u.substr(0, sep), "file")) {
        net_start = sep + 3;
    }
    string_view body = u;
    if (net_start != string_view::npos) {
        if (const size_t h = u.find('#', net_start); h != string_view::npos) {
            e.tail = u.substr(h);
            body = u.substr(0, h);
        }
    }
    const size_t q = body.find('?');
    e.base = body.substr(0, q);
    if (q != string_view::npos) e.query = body.substr(q + 1);
    return e;
}

// The query of a URL text for reading: after the first '?' and before the hash of a network
// URL, or the whole text when it has no '?'.
std::string readable_query(string_view url) {
    // A text without '?' is read entirely as a query, so a bare "a=1&b=2" can be searched too.
    if (url.find('?') == string_view::npos) return std::string(url);
    return std::string(edit_split(url).query);
}

// Calls fn(key, value) for every key=value item of a query, keys and values trimmed. Items
// without '=' are passed over: they must not hide the items after them.
template <typename Fn>
void for_each_item(string_view query, Fn fn) {
    // fn returns false to stop the walk. Empty items, such as the gap in "a=1&&b=2", have no '='
    // and are skipped.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const string_view item = query.substr(0, amp);
        if (const size_t eq = item.find('='); eq != string_view::npos)
            if (!fn(trim_view(item.substr(0, eq)), trim_view(item.substr(eq + 1)))) return;
        if (amp == string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
}

bool has_key(string_view query, const char *key) {
    bool found = false;
    // found keeps only the latest comparison, but the walk stops as soon as it is true. For
    // "a=1&b=2" and key "b", the first item continues and the second stops the walk. Keys compare
    // exactly after trimming.
    for_each_item(query, [&](string_view k, string_view) {
        found = k == key;
        return !found;
    });
    return found;
}

// url_get_query_val on the readable query: the '?' in front keeps a '?' inside the query
// from starting another one.
void query_val(const char *url, const char *key, const char *def, char *out, size_t size) {
    // With a null URL, the default handling is left wholly to url_get_query_val.
    if (url == nullptr) {
        url_get_query_val(nullptr, key, def, out, size);
        return;
    }
    std::string q(1, '?');
    q.append(readable_query(url));
    url_get_query_val(q.c_str(), key, def, out, size);
}

}  // namespace

char *url_get_query_str(const char *url, const char *key, const char *def, char *out, size_t size) {
    query_val(url, key, def, out, size);
    return out;
}

// With both arguments null there is nothing to copy, so null is returned. Otherwise the value (or
// def) is read into a STR_URL_PART_SIZE buffer and returned as a new text.
char *url_get_query_dup(const char *url, const char *key, const char *def) {
    if (url == nullptr && def == nullptr) return nullptr;
    std::array<char, STR_URL_PART_SIZE> val{};
    url_get_query_str(url, key, def, val.data(), val.size());
    return os_strdup(val.data());
}

namespace {

// The value read into 64 bytes; false when it is absent or empty.
bool small_val(const char *url, const char *key, std::array<char, 64> &val) {
    // def is "", so a missing key and an empty value both end as an empty buffer and return false.
    val[0] = '\0';
    if (url == nullptr) return false;
    query_val(url, key, "", val.data(), val.size());
    return val[0] != '\0';
}

}  // namespace

int32_t url_get_query_int(const char *url, const char *key, int32_t def) {
    std::array<char, 64> v;
    // The default covers both a missing key and an empty value. "k=" gives def, not 0.
    return small_val(url, key, v) ? str_atoi(v.data()) : def;
}

int64_t url_get_query_ll(const char *url, const char *key, int64_t def) {
    std::array<char, 64> v;
    return small_val(url, key, v) ? str_atoll(v.data()) : def;
}

uint64_t url_get_query_size(const char *url, const char *key, uint64_t def) {
    std::array<char, 64> v;
    return small_val(url, key, v) ? str_parse_size(v.data()) : def;
}

int url_get_query_ll_exact(const char *url, const char *key, int64_t def, int64_t *out) {
    // A missing key gives def and 0. A key present with an empty value gives -1. Anything else
    // returns the exact parser's result.
    if (url_has_query_key(url, key) == 0) {
        *out = def;
        return 0;
    }
    std::array<char, 64> v;
    if (!small_val(url, key, v)) return -1;
    return str_parse_int_exact(v.data(), 10, out);
}

int url_has_query_key(const char *url, const char *key) {
    if (url == nullptr || key == nullptr) return 0;
    // Unlike url_query_has_key, a text without '?' is searched whole, so "a=1" with key "a" gives
    // 1 here.
    return has_key(readable_query(url), key) ? 1 : 0;
}

int url_query_has_key(const char *url, const char *key) {
    // A text without '?' gives 0 here, so "a=1" with key "a" gives 0.
    if (url == nullptr || key == nullptr || strchr(url, '?') == nullptr) return 0;
    return has_key(readable_query(url), key) ? 1 : 0;
}

str_map *url_get_query_map(const char *text) {
    const parsed_url p(text);
    // An unparsable text or an empty query gives null and creates no map.
    if (!p.ok || *p.url.query == '\0') return nullptr;
    str_map *map = str_map_create(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    if (map == nullptr) return nullptr;
    bool ok = true;
    std::string item, val;
    string_view query = p.url.query;
    while (ok && !query.empty()) {
        const size_t amp = query.find('&');
        item = query.substr(0, amp);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            // Logged, then passed over: a bare item must not hide the items after it.
            if (!item.empty())
                PL_LOG(LOG2_ERR, "pal", "str_get_key_and_val [%s] failed\n", item.c_str());
        } else {
            const std::string key(trim_view(string_view(item).substr(0, eq)));
            const std::string raw(trim_view(string_view(item).substr(eq + 1)));
            val.assign(raw.size() + 1, '\0');
            // Keys are trimmed but not unescaped, while values are unescaped. Any unescape or
            // insert failure ends the loop, and the map is freed below.
            ok = str_unescape_url_args(raw.c_str(), val.data(), val.size()) == 0 &&
                 str_map_set(map, key.c_str(), val.c_str()) == 0;
        }
        if (amp == string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!ok) {
        str_map_free(map);
        return nullptr;
    }
    return map;
}

// ---- Changing query items -----------------------------------------------------------------

namespace {

// Logged in place of any value, since values may hold secrets.
constexpr const char *kValMask = "***";

void log_set_error(const char *url, const char *key, const char *val, int escape, int mode,
                   const char *err) {
    std::array<char, STR_URL_BUF_SIZE> hidden;
    // The URL is logged only in masked form and the value only as kValMask. The key is logged as
    // given.
    PL_LOG(LOG2_ERR, "pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n",
           url_safe_hide_fmt(url, hidden.data(), hidden.size()), key != nullptr ? key : "(null)",
           val != nullptr ? kValMask : "(null)", escape, url_query_mode_str(mode), err);
}

}  // namespace

int url_set_query(char *url, const char *key, const char *val, int escape, int mode, size_t size) {
    PL_CHK_ASSERT(url != nullptr && size > 0, -1);
    const char *err = nullptr;
    // The checks run in order, and the first rule broken decides the logged message.
    if (key == nullptr || val == nullptr)
        err = "key or val cannot be null";
    else if (*key == '\0')
        err = "key cannot be empty";
    else if (!url_query_key_check(key))
        err = "key cannot contain [;/\\\"'?:@# &=]";
    else if (escape != 1 && !url_query_val_check(val))
        err = "escape_val cannot contain [&]";
    else if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST)
        err = "unknown mode";
    std::string v;
    if (err == nullptr) {
        // Only escape 1 encodes the value. Any other value stores it raw, which is why the raw
        // value was checked for '&' above.
        if (escape == 1) {
            // Three bytes per byte at most: the encoding cannot overflow (and log the value).
            v.assign(strlen(val) * 3 + 1, '\0');
            str_escape_url_args(val, v.data(), v.size());
            v.resize(strlen(v.c_str()));
        } else {
            v = val;
        }
        // An empty value is allowed only for deletion: url_del_query passes "".
        if (v.empty() && mode != URL_QUERY_DEL_EXIST) err = "val cannot be empty";
    }
    std::string result;
    if (err == nullptr) {
        const url_edit_parts e = edit_split(url);
        std::string query(e.query);
        // The query buffer is padded to size + 1 bytes so the edit has room to grow. The real
        // limit is the check on the whole result below.
        query.resize(size + 1, '\0');
        if (str_set_kv_val(query.data(), query.size(), '&', mode, key, v.c_str()) != 0) {
            err = "url too long";
        } else {
            query.resize(strlen(query.c_str()));
            result.assign(e.base);
            // '?' is written only when items remain, so deleting the last item drops it. The tail
            // is appended after the query, so a hash stays last.
            if (!query.empty()) result.append("?").append(query);
            result.append(e.tail);
            // The result and its NUL must fit in size bytes. On every error, url is left as it
            // was.
            if (result.size() >= size) err = "url too long";
        }
    }
    if (err != nullptr) {
        log_set_error(url, key, val, escape, mode, err);
        return -1;
    }
    memcpy(url, result.c_str(), result.size() + 1);
    return 0;
}

int url_set_query_str(char *url, const char *key, const char *val, size_t size) {
    return url_set_query(url, key, val, 1, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_str2(char *url, const char *key, const char *val, size_t size) {
    return url_set_query(url, key, val, 1, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_raw(char *url, const char *key, const char *val, size_t size) {
    return url_set_query(url, key, val, 0, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_str_mode(char *url, const char *key, const char *val, int mode, size_t size) {
    return url_set_query(url, key, val, 1, mode, size);
}

int url_set_query_int(char *url, const char *key, int val, size_t size) {
    return url_set_query_int_mode(url, key, val, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_int2(char *url, const char *key, int val, size_t size) {
    return url_set_query_int_mode(url, key, val, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_int_mode(char *url, const char *key, int val, int mode, size_t size) {
    return url_set_query(url, key, std::to_string(val).c_str(), 1, mode, size);
}

int url_set_query_long(char *url, const char *key, long val, size_t size) {
    return url_set_query_long_mode(url, key, val, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_long2(char *url, const char *key, long val, size_t size) {
    return url_set_query_long_mode(url, key, val, URL_QUERY_SET_ALWAYS, size);
}

int url_set_query_long_mode(char *url, const char *key, long val, int mode, size_t size) {
    return url_set_query(url, key, std::to_string(val).c_str(), 1, mode, size);
}

namespace {

int set_query_base64(char *url, const char *key, const char *text, int url_alphabet, size_t size) {
    // A null text goes on to the setter, which logs "key or val cannot be null" and returns -1.
    if (text == nullptr) return url_set_query_str(url, key, text, size);
    // Checked here so that an encoder failure cannot log the text, which may hold a login.
    if (PL_BASE64_ENCODE_LEN(strlen(text) + 1) > STR_URL_BUF_SIZE) {
        log_set_error(url, key, text, 1, URL_QUERY_SET_ALWAYS, "val too long to encode");
        return -1;
    }
    std::array<char, STR_URL_BUF_SIZE> enc;
    str_base64_encode_buf_imp(text, enc.data(), enc.size(), url_alphabet);
    // An encoder failure leaves enc empty and returns -1 without a log line.
    if (enc[0] == '\0') return -1;
    // The encoded text is then URL-escaped, as url_set_query_str always does.
    return url_set_query_str(url, key, enc.data(), size);
}

}  // namespace

int url_set_query_base64(char *url, const char *key, const char *text, size_t size) {
    // url_alphabet is 0 here and 1 in url_set_query_base64url.
    return set_query_base64(url, key, text, 0, size);
}

int url_set_query_base64url(char *url, const char *key, const char *text, size_t size) {
    return set_query_base64(url, key, text, 1, size);
}

namespace {

int set_query_kv(char *url, const char *kv, int escape, size_t size) {
    const char *eq = kv != nullptr ? strchr(kv, '=') : nullptr;
    // A null item or one without '=' is logged without its text and refused.
    if (eq == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "url_set_query_kv: an item without '='\n");
        return -1;
    }
    // Split at the first '=': values such as Base64 texts hold '=' themselves.
    const std::string key(kv, eq);
    // "a=b=c" sets key "a" to the value "b=c".
    return url_set_query(url, key.c_str(), eq + 1, escape, URL_QUERY_SET_ALWAYS, size);
}

}  // namespace

int url_set_query_kv(char *url, const char *kv, size_t size) {
    return set_query_kv(url, kv, 1, size);
}

int url_set_query_kv_raw(char *url, const char *kv, size_t size) {
    return set_query_kv(url, kv, 0, size);
}

int url_del_query(char *url, const char *key, size_t size) {
    // Deletion mode with an empty value, which url_set_query accepts only for this mode.
    return url_set_query(url, key, "", 1, URL_QUERY_DEL_EXIST, size);
}

namespace {

int replace_url(char *url, size_t size, const std::string &result) {
    // url is unchanged when the result and its NUL exceed size.
    if (result.size() >= size) return -1;
    memcpy(url, result.c_str(), result.size() + 1);
    return 0;
}

}  // namespace

int url_add_path(char *url, const char *path, size_t size) {
    PL_CHK_ASSERT(url != nullptr && size > 0, -1);
    // A null or empty path leaves the URL unchanged and counts as success.
    if (path == nullptr || *path == '\0') return 0;
    const url_edit_parts e = edit_split(url);
    std::string result(e.base);
    if (path[0] != '/' && path[0] != '\\' && (result.empty() || result.back() != '/'))
        result += '/';
    result += path;
    if (!e.query.empty()) result.append("?").append(e.query);
    result.append(e.tail);
    return replace_url(url, size, result);
}

int url_add_query_str(char *url, const char *item, size_t size) {
    PL_CHK_ASSERT(url != nullptr && size > 0, -1);
    // A null or empty item leaves the URL unchanged and counts as success.
    if (item == nullptr || *item == '\0') return 0;
    const url_edit_parts e = edit_split(url);
    std::string result(e.base);
    result += '?';
    if (!e.query.empty()) result.append(e.query).append("&");
    result.append(item).append(e.tail);
    return replace_url(url, size, result);
}
