// Masking of credentials and keys in texts bound for logs.
#include "libpal/string/str_mask.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/string/str_url.h"

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys = {"key", "password", "pwd", "cookie",
                                                         "proxy_url"};

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_secret_key(std::string_view name) {
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [name](std::string_view k) {
        return k.size() == name.size() &&
               std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                   const char lb = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
                   return a == lb;
               });
    });
}

bool is_slash(char c) {
    return c == '/' || c == '\\';
}

// Where the authority of a URL starts at s[i]: after "://" (either slash, as the parser cleans
// back slashes), or after "///" of a named server where it begins a text or a value. npos
// when none starts there.
size_t authority_start(std::string_view s, size_t i) {
    if (i + 3 > s.size() || !is_slash(s[i + 1]) || !is_slash(s[i + 2]))
        return std::string_view::npos;
    if (s[i] == ':') return i + 3;
    if (is_slash(s[i]) && (i == 0 || (s[i - 1] != ':' && !is_slash(s[i - 1])))) return i + 3;
    return std::string_view::npos;
}

// One secret part of a text: a URL's login (the bytes before its '@', which stays) or the
// value of a secret item.
struct secret_span {
    size_t start;
    size_t len;
    bool login;
    bool has_pwd;  // a login with a ':'
};

// The logins of every URL in s, found exactly as the URL parser finds them.
std::vector<secret_span> login_spans(std::string_view s) {
    std::vector<secret_span> spans;
    for (size_t i = 0; i < s.size();) {
        const size_t start = authority_start(s, i);
        if (start == std::string_view::npos) {
            ++i;
            continue;
        }
        const url_authority auth = url_authority_of(s.substr(start));
        if (auth.at == std::string_view::npos) {
            i = start;
            continue;
        }
        const bool has_pwd = s.substr(start, auth.at).find(':') != std::string_view::npos;
        spans.push_back({start, auth.at, true, has_pwd});
        i = start + auth.at + 1;
    }
    return spans;
}

// The values of the secret items in s, read with every login already out of the way: a login
// is one opaque word here (as its placeholder is in the masked text), so neither a '&' nor a
// '=' inside it starts or ends an item.
std::vector<secret_span> item_spans(std::string_view s, const std::vector<secret_span> &logins) {
    std::string scan(s);
    for (const secret_span &l : logins) scan.replace(l.start, l.len, l.len, 'x');
    const std::string_view v(scan);
    std::vector<secret_span> spans;
    size_t i = 0;
    bool item_start = true;
    while (i < v.size()) {
        if (item_start) {
            // The name ends at '='; a separator before it starts another item. Blanks between
            // the name and '=' still end it: query readers trim names ("key =v" is key).
            const size_t end = v.find_first_of("=?& \t\n\v\f\r", i);
            size_t eq = end;
            while (eq < v.size() && is_blank(v[eq])) ++eq;
            if (eq < v.size() && v[eq] == '=' && is_secret_key(v.substr(i, end - i))) {
                const size_t amp = std::min(v.find('&', eq + 1), v.size());
                spans.push_back({eq + 1, amp - eq - 1, false, false});
                i = amp;
                item_start = false;
                continue;
            }
        }
        const char c = v[i];
        item_start = c == '?' || c == '&' || is_blank(c);
        ++i;
    }
    return spans;
}

// Every secret part of s, in order and without overlaps: a login inside a secret value goes
// with the value.
std::vector<secret_span> secret_spans(std::string_view s) {
    const std::vector<secret_span> logins = login_spans(s);
    std::vector<secret_span> all = item_spans(s, logins);
    for (const secret_span &l : logins) {
        const bool inside = std::any_of(all.begin(), all.end(), [&](const secret_span &v) {
            return !v.login && l.start >= v.start && l.start < v.start + v.len;
        });
        if (!inside) all.push_back(l);
    }
    std::sort(all.begin(), all.end(),
              [](const secret_span &a, const secret_span &b) { return a.start < b.start; });
    return all;
}

}  // namespace

int str_mask_secrets(const char *text, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    const std::string_view s(text != nullptr ? text : "");
    std::string masked;
    size_t copied = 0;
    for (const secret_span &sp : secret_spans(s)) {
        masked.append(s.substr(copied, sp.start - copied));
        if (sp.login) {
            // The placeholder brings its own '@' in place of the login's.
            masked.append(sp.has_pwd ? STR_MASK_USER_PWD : STR_MASK_USER);
            copied = sp.start + sp.len + 1;
        } else {
            masked.append(STR_MASK_VALUE);
            copied = sp.start + sp.len;
        }
    }
    masked.append(s.substr(copied));
    const size_t n = std::min(masked.size(), size - 1);
    memcpy(out, masked.data(), n);
    out[n] = '\0';
    return n == masked.size() ? static_cast<int>(n) : -1;
}

int str_wipe_secrets(char *text) {
    if (text == nullptr) return 0;
    int wiped = 0;
    for (const secret_span &sp : secret_spans(text)) {
        memset(text + sp.start, '*', sp.len);
        wiped += sp.len != 0 ? 1 : 0;
    }
    return wiped;
}
