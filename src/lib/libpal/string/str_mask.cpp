// Masking of credentials and keys in texts bound for logs.
#include "libpal/string/str_mask.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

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

// Replaces the login of every URL in s, found exactly as the URL parser finds it.
std::string mask_credentials(std::string_view s) {
    std::string out;
    size_t copied = 0;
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
        out.append(s.substr(copied, start - copied));
        out.append(has_pwd ? STR_MASK_USER_PWD : STR_MASK_USER);
        copied = i = start + auth.at + 1;
    }
    out.append(s.substr(copied));
    return out;
}

// Replaces the values of the secret items in s.
std::string mask_items(std::string_view s) {
    std::string out;
    size_t i = 0;
    bool item_start = true;
    while (i < s.size()) {
        if (item_start) {
            // The name ends at '='; a separator before it starts another item. Blanks between
            // the name and '=' still end it: query readers trim names ("key =v" is key).
            const size_t end = s.find_first_of("=?& \t\n\v\f\r", i);
            size_t eq = end;
            while (eq < s.size() && is_blank(s[eq])) ++eq;
            if (eq < s.size() && s[eq] == '=') {
                const std::string_view name = s.substr(i, end - i);
                if (is_secret_key(name)) {
                    out.append(s.substr(i, eq - i)).append("=").append(STR_MASK_VALUE);
                    const size_t amp = s.find('&', eq + 1);
                    if (amp == std::string_view::npos) return out;
                    i = amp;
                    item_start = false;
                    continue;
                }
            }
        }
        const char c = s[i];
        out.push_back(c);
        item_start = c == '?' || c == '&' || is_blank(c);
        ++i;
    }
    return out;
}

}  // namespace

int str_mask_secrets(const char *text, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    const std::string masked = mask_items(mask_credentials(text != nullptr ? text : ""));
    const size_t n = std::min(masked.size(), size - 1);
    memcpy(out, masked.data(), n);
    out[n] = '\0';
    return n == masked.size() ? static_cast<int>(n) : -1;
}
