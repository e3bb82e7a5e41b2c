// Fuzzing harness of the parsers of an HTTP answer's head that decide where the bytes of a
// ranged read start: each input line as a status line and as a Content-Range value.
//
// A server's answer is outside input: a status is -1 or a three-digit code that prints and
// reads back the same, and a Content-Range value gives its first and last byte and its length
// exactly when it is "bytes <first>-<last>/<length or *>" with first <= last < length (checked
// against a second reading of that form written here).
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "libblock/bd_curl.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Digits at the front of s as a number (moved past), or -1 for none or past INT64_MAX.
int64_t digits(std::string_view *s) {
    size_t n = 0;
    while (n < s->size() && isdigit(static_cast<unsigned char>((*s)[n]))) ++n;
    if (n == 0) return -1;
    const std::string text(s->substr(0, n));
    // Leading zeros do not make a number larger.
    const size_t nz = text.find_first_not_of('0');
    const std::string sig = nz == std::string::npos ? "0" : text.substr(nz);
    if (sig.size() > 19 || (sig.size() == 19 && sig > "9223372036854775807")) return -1;
    s->remove_prefix(n);
    return std::stoll(sig);
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The first and last byte and the length (-1 for '*') of a Content-Range value; first -1 when
// the value is not of the form.
struct Range {
    int64_t first = -1;
    int64_t last = -1;
    int64_t length = -1;
};

Range expected_range(std::string_view v) {
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && (blank(v.back()) || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    if (v.size() < 6) return {};
    for (size_t i = 0; i < 5; ++i) {
        if (tolower(static_cast<unsigned char>(v[i])) != "bytes"[i]) return {};
    }
    if (!blank(v[5])) return {};
    v.remove_prefix(6);
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    const int64_t first = digits(&v);
    if (first < 0 || v.empty() || v.front() != '-') return {};
    v.remove_prefix(1);
    const int64_t last = digits(&v);
    if (last < first || v.empty() || v.front() != '/') return {};
    v.remove_prefix(1);
    if (v == "*") return {first, last, -1};
    const int64_t length = digits(&v);
    return v.empty() && length > last ? Range{first, last, length} : Range{};
}

void check_line(std::string_view line) {
    const int status = bd_curl_http_status(line);
    check(status == -1 || (status >= 100 && status <= 999));
    if (status >= 0) {
        const std::string again = "HTTP/1.1 " + std::to_string(status) + " OK";
        check(bd_curl_http_status(again) == status);
    }
    Range got{-7, -7, -7};
    const bool ok = bd_curl_content_range(line, &got.first, &got.last, &got.length);
    const Range want = expected_range(line);
    check(ok == (want.first >= 0));
    if (ok) {
        check(got.first == want.first && got.last == want.last && got.length == want.length);
    } else {
        check(got.first == -7 && got.last == -7 && got.length == -7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    check_line(rest);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
        check_line(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
