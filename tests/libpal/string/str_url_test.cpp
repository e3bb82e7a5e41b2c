// URL parsing against a table and Python's urllib.parse, printers, masking for logs, scheme
// classes and query item helpers.
#include "libpal/string/str_url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

using jt_test::LogCapture;

struct Parts {
    std::string protocol, user, passwd, host;
    int port = 0;
    std::string path, query, hash;
    bool operator==(const Parts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Parts &p) {
    return os << "{" << p.protocol << " | " << p.user << " | " << p.passwd << " | " << p.host
              << " | " << p.port << " | " << p.path << " | " << p.query << " | " << p.hash << "}";
}

std::optional<Parts> parse(const std::string &text) {
    str_url u;
    std::vector<char> buf(STR_URL_BUF_SIZE);
    if (url_parser(&u, buf.data(), buf.size(), text.c_str()) != 0) return std::nullopt;
    return Parts{u.protocol, u.user, u.passwd, u.host, u.port, u.path, u.query, u.hash};
}

std::string fmt(const std::string &text) {
    str_url u;
    std::vector<char> buf(STR_URL_BUF_SIZE), out(STR_URL_BUF_SIZE);
    if (url_parser(&u, buf.data(), buf.size(), text.c_str()) != 0) return "<parse error>";
    if (url_fmt(&u, out.data(), out.size()) != 0) return "<fmt error>";
    return out.data();
}

std::string hide(const std::string &text) {
    std::vector<char> out(STR_URL_BUF_SIZE);
    return url_safe_hide_fmt(text.c_str(), out.data(), out.size());
}

// A URL in a buffer of the size the query setters expect.
struct UrlBuf {
    std::array<char, STR_URL_BUF_SIZE> b{};
    explicit UrlBuf(const std::string &s) { strcpy(b.data(), s.c_str()); }
    char *p() { return b.data(); }
    std::string s() const { return b.data(); }
};

// ---- Parsing ----

struct ParseCase {
    const char *name, *text;
    std::optional<Parts> want;
};

TEST(StrUrlParse, PartsOfTypicalAndHostileTexts) {
    const ParseCase cases[] = {
        {"plain path with query", "/data/disk.img?vol_idx=2",
         Parts{"file", "", "", "", 0, "/data/disk.img", "vol_idx=2", ""}},
        {"file scheme", "file:///data/x?a=1", Parts{"file", "", "", "", 0, "/data/x", "a=1", ""}},
        {"file text keeps '#' in its path", "/a#b?c#d",
         Parts{"file", "", "", "", 0, "/a#b", "c#d", ""}},
        {"all parts with IPv6 host", "jtps://u:p@[::1]:6688/d/x?pack=lz4#t",
         Parts{"jtps", "u", "p", "::1", 6688, "/d/x", "pack=lz4", "t"}},
        {"no path gets /", "jtp://host", Parts{"jtp", "", "", "host", 0, "/", "", ""}},
        {"query right after host", "jtp://host?a=1",
         Parts{"jtp", "", "", "host", 0, "/", "a=1", ""}},
        {"hash right after host", "jtp://host#h", Parts{"jtp", "", "", "host", 0, "/", "", "h"}},
        {"'@' in the path stays in the path", "jtp://host/a@b",
         Parts{"jtp", "", "", "host", 0, "/a@b", "", ""}},
        {"'@' in the query stays in the query", "jtp://host/p?u=a@evil:1",
         Parts{"jtp", "", "", "host", 0, "/p", "u=a@evil:1", ""}},
        {"'@' in the hash stays in the hash", "jtp://host#x@evil",
         Parts{"jtp", "", "", "host", 0, "/", "", "x@evil"}},
        {"login with '@' in the path", "jtp://u:p@host/a@b",
         Parts{"jtp", "u", "p", "host", 0, "/a@b", "", ""}},
        {"last '@' of the authority ends the login", "jtp://u@x:p@y@host:1/z",
         Parts{"jtp", "u@x", "p@y", "host", 1, "/z", "", ""}},
        {"password holds ':'", "jtp://u:p:q@h/", Parts{"jtp", "u", "p:q", "h", 0, "/", "", ""}},
        {"user only", "jtp://u@h/", Parts{"jtp", "u", "", "h", 0, "/", "", ""}},
        {"empty user", "jtp://@h/", Parts{"jtp", "", "", "h", 0, "/", "", ""}},
        {"named server", "///srv1/data/x", Parts{"name", "", "", "srv1", 0, "/data/x", "", ""}},
        {"named server with login", "///u:p@srv1:7/x?a=b",
         Parts{"name", "u", "p", "srv1", 7, "/x", "a=b", ""}},
        {"highest port", "http://h:65535/", Parts{"http", "", "", "h", 65535, "/", "", ""}},
        {"port with leading zeros", "http://h:0080/", Parts{"http", "", "", "h", 80, "/", "", ""}},
        {"empty port", "http://h:/", Parts{"http", "", "", "h", 0, "/", "", ""}},
        {"port above 65535", "http://h:65536/", std::nullopt},
        {"port that would wrap to 80", "http://h:65616/", std::nullopt},
        {"port of 13 digits", "http://h:0000000000080/", std::nullopt},
        {"port not a number", "http://h:8o/", std::nullopt},
        {"signed port", "http://h:-1/", std::nullopt},
        {"two ports", "http://h:1:2/", std::nullopt},
        {"unclosed bracket", "jtp://[::1/x", std::nullopt},
        {"text after bracket", "jtp://[::1]x/", std::nullopt},
        {"blank inside the host", "jtp://ho st/x", std::nullopt},
        {"'&' inside the host", "jtp://h&x=1/x", std::nullopt},
        {"IPv6 without port", "jtp://[fe80::1]/", Parts{"jtp", "", "", "fe80::1", 0, "/", "", ""}},
        {"scheme case kept", "JTP://Host/X", Parts{"JTP", "", "", "Host", 0, "/X", "", ""}},
        {"blanks and quotes around", " \"'jtp://h/x'\"\t",
         Parts{"jtp", "", "", "h", 0, "/x", "", ""}},
        {"backslashes read as slashes", "jtp://h\\dir\\f",
         Parts{"jtp", "", "", "h", 0, "/dir/f", "", ""}},
        {"leading '?' and blanks of the query skipped", "jtp://h/p?? a=1",
         Parts{"jtp", "", "", "h", 0, "/p", "a=1", ""}},
        {"'?' inside the hash", "jtp://h/p#f?a=1", Parts{"jtp", "", "", "h", 0, "/p", "", "f?a=1"}},
        {"empty text", "", Parts{"file", "", "", "", 0, "", "", ""}},
        {"other scheme", "s3://bucket/k", Parts{"s3", "", "", "bucket", 0, "/k", "", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text), c.want);
    }
}

TEST(StrUrlParse, PartsLieInTheCallersBufferInOrder) {
    str_url u;
    std::vector<char> buf(STR_URL_BUF_SIZE, 'x');
    ASSERT_EQ(url_parser(&u, buf.data(), buf.size(), "jtp://u:p@h:9/a?q#f"), 0);
    EXPECT_EQ(u.buf, buf.data());
    EXPECT_EQ(u.buf_size, buf.size());
    const char *expect[] = {"jtp", "u", "p", "h", "/a", "q", "f"};
    char *fields[] = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash};
    const char *at = buf.data();
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(fields[i], at) << i;
        EXPECT_STREQ(fields[i], expect[i]);
        at += strlen(expect[i]) + 1;
    }
    // The rest of the buffer was zeroed.
    EXPECT_EQ(buf[at - buf.data()], '\0');
    EXPECT_EQ(buf.back(), '\0');
}

TEST(StrUrlParse, FailureLeavesEveryTextEmpty) {
    const std::string long_text = "jtp://h/" + std::string(STR_URL_BUF_SIZE, 'a');
    const std::string nearly = "jtp://h/" + std::string(STR_URL_BUF_SIZE - 9, 'a');
    struct Case {
        const char *name;
        const char *text;
        size_t size;
    };
    const Case cases[] = {
        {"bad port", "jtp://u:p@h:99999/x?q#f", STR_URL_BUF_SIZE},
        {"null text", nullptr, STR_URL_BUF_SIZE},
        {"text longer than the working copy", long_text.c_str(), STR_URL_BUF_SIZE},
        {"parts do not fit the buffer", "jtp://u:p@h:1/x?q#f", 12},
        {"parts plus terminators just too long", nearly.c_str(), STR_URL_BUF_SIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        str_url u;
        std::vector<char> buf(c.size, 'x');
        EXPECT_EQ(url_parser(&u, buf.data(), buf.size(), c.text), -1);
        for (const char *f : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash}) {
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(f, "");
        }
        EXPECT_EQ(u.port, 0);
    }
    // The longest text that fits is accepted.
    const std::string fits = "jtp://h/" + std::string(STR_URL_BUF_SIZE - 20, 'a');
    EXPECT_TRUE(parse(fits).has_value());
}

// Well-formed URLs from random parts, as a user or a program would write them.
std::string random_url(std::mt19937 &rng) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto chars = [&](const std::string &set, int min, int max) {
        std::string s;
        const int n = min + pick(max - min + 1);
        for (int i = 0; i < n; ++i) s += set[pick(static_cast<int>(set.size()))];
        return s;
    };
    const std::string unreserved =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
    const std::string sub = "!$'()*+,;=";
    static const char *const schemes[] = {"jtp", "jtps", "http", "https", "ftp", "tcp", "Jtp"};
    static const char *const v6[] = {"::1", "fe80::1", "2001:db8::a:b", "::ffff:1.2.3.4"};
    std::string u = schemes[pick(7)];
    u += "://";
    if (pick(2)) {
        u += chars(unreserved + sub + "%@", 0, 6);
        if (pick(2)) u += ":" + chars(unreserved + sub + "%:@", 0, 6);
        u += "@";
    }
    if (pick(5) == 0)
        u += std::string("[") + v6[pick(4)] + "]";
    else
        u += chars(unreserved + "!$'()*+,;=", 0, 10);
    switch (pick(6)) {
        case 0:
            u += ":";
            break;
        case 1:
            u += ":" + std::to_string(pick(65536));
            break;
        case 2:
            u += ":" + std::to_string(65536 + pick(100000));
            break;
        default:
            break;
    }
    const int segments = pick(4);
    for (int i = 0; i < segments; ++i) u += "/" + chars(unreserved + sub + ":@%", 0, 8);
    if (pick(2)) u += "?" + chars(unreserved + sub + "&:@/?", 0, 12).insert(0, "k=");
    if (pick(3) == 0) u += "#" + chars(unreserved + sub + ":@/?", 0, 8);
    return u;
}

std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Our parts in the form of the Python answer (hex fields joined by ','), with the known
// differences mapped: Python lower-cases the scheme and the host name, and gives "" for an
// empty path where we give "/" (py_path tells which it was).
std::string as_python(const std::optional<Parts> &p, const std::string &py_path = "") {
    if (!p) return "ERR";
    const std::string path = p->path == "/" && py_path.empty() ? "" : p->path;
    const std::vector<std::string> f = {lower(p->protocol),
                                        p->user,
                                        p->passwd,
                                        lower(p->host),
                                        p->port ? std::to_string(p->port) : "",
                                        path,
                                        p->query,
                                        p->hash};
    std::string r;
    for (size_t i = 0; i < f.size(); ++i) r += (i ? "," : "") + jt_test::to_hex(f[i]);
    return r;
}

// Our parts in the same form, unmapped.
std::string raw_fields(const std::optional<Parts> &p) {
    if (!p) return "ERR";
    const std::vector<std::string> f = {
        p->protocol, p->user,  p->passwd, p->host, p->port ? std::to_string(p->port) : "",
        p->path,     p->query, p->hash};
    std::string r;
    for (size_t i = 0; i < f.size(); ++i) r += (i ? "," : "") + jt_test::to_hex(f[i]);
    return r;
}

// Field n of a Python answer, decoded.
std::string py_field(const std::string &answer, int n) {
    size_t b = 0;
    for (int i = 0; i < n && b != std::string::npos; ++i) b = answer.find(',', b) + 1;
    return jt_test::from_hex(answer.substr(b, answer.find(',', b) - b));
}

TEST(StrUrlParse, AgreesWithPythonUrlsplit) {
    std::mt19937 rng(1183);
    std::vector<std::string> urls;
    std::vector<jt_test::PeerQuestion> qs;
    for (int i = 0; i < 3000; ++i) {
        urls.push_back(random_url(rng));
        qs.push_back({"urlsplit", {urls.back()}});
    }
    const auto answers = jt_test::ask_python_peer(qs);
    int errors = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
        const std::string &py = answers[i];
        const std::string py_path = py == "ERR" ? "" : py_field(py, 5);
        EXPECT_EQ(as_python(parse(urls[i]), py_path), py) << urls[i];
        errors += py == "ERR";
        if (HasFailure()) break;
    }
    // The random parts give both kinds of answer.
    EXPECT_GT(errors, 100);
    EXPECT_LT(errors, 1500);
}

// Random texts of URL punctuation: whatever parses keeps the login and host inside the
// authority, and prints back to a text that parses to the same record.
TEST(StrUrlParse, HostileTextsKeepTheirShape) {
    std::mt19937 rng(99);
    const std::string alphabet = "aaaabbbb1111@@::///?#[]% \t&=.'\"\\";
    int parsed = 0;
    for (int i = 0; i < 10000; ++i) {
        std::string t = "jtp://";
        const int n = std::uniform_int_distribution<int>(0, 24)(rng);
        for (int k = 0; k < n; ++k)
            t += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
        const auto p = parse(t);
        if (!p) continue;
        ++parsed;
        for (const std::string *f : {&p->user, &p->passwd, &p->host})
            EXPECT_EQ(f->find_first_of("/?#"), std::string::npos) << t;
        EXPECT_EQ(p->host.find_first_of("@ &\t[]"), std::string::npos) << t;
        EXPECT_EQ(p->user.find(':'), std::string::npos) << t;
        EXPECT_EQ(p->path[0], '/') << t;
        // Blanks at the end of the printed text are cleaned away like those of any input.
        const std::string once = fmt(t);
        if (!isspace(static_cast<unsigned char>(once.back()))) {
            EXPECT_EQ(parse(once), p) << t << " -> " << once;
            EXPECT_EQ(fmt(once), once) << t;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(parsed, 500);
}

// Texts where we differ from Python on purpose: each case pins both answers.
TEST(StrUrlParse, KnownDifferencesFromPython) {
    struct Case {
        const char *why, *text;
        std::optional<Parts> ours;
    };
    const Case cases[] = {
        {"host with blank or '&' refused", "jtp://ho st/p", std::nullopt},
        {"host with '&' refused", "jtp://h&x/p", std::nullopt},
        {"backslash read as slash", "jtp://h\\p", Parts{"jtp", "", "", "h", 0, "/p", "", ""}},
        {"leading '?' of the query skipped", "jtp://h/p??a=1",
         Parts{"jtp", "", "", "h", 0, "/p", "a=1", ""}},
        {"scheme and host case kept", "JTP://HoSt/x",
         Parts{"JTP", "", "", "HoSt", 0, "/x", "", ""}},
        {"empty path given as /", "jtp://h", Parts{"jtp", "", "", "h", 0, "/", "", ""}},
        {"quotes around stripped", "'jtp://h/x'", Parts{"jtp", "", "", "h", 0, "/x", "", ""}},
    };
    std::vector<jt_test::PeerQuestion> qs;
    for (const auto &c : cases) qs.push_back({"urlsplit", {c.text}});
    const auto answers = jt_test::ask_python_peer(qs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].why);
        const auto ours = parse(cases[i].text);
        EXPECT_EQ(ours, cases[i].ours);
        EXPECT_NE(raw_fields(ours), answers[i]) << "no longer a difference";
        EXPECT_NE(answers[i], "ERR");
    }
}

// ---- Printing ----

TEST(StrUrlFmt, PrintsTheRecordBack) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"jtps://u:p@[::1]:6688/d/x?pack=lz4#t", "jtps://u:p@[::1]:6688/d/x?pack=lz4#t"},
        {"jtp://u@h/x", "jtp://u@h/x"},
        {"jtp://:pw@h/x", "jtp://:pw@h/x"},
        {"jtp://h", "jtp://h/"},
        {"/data/disk.img?vol_idx=2", "file:///data/disk.img?vol_idx=2"},
        {"///srv/x", "name://srv/x"},
        {"jtp://h/p?? a=1", "jtp://h/p?a=1"},
    };
    for (const auto &c : cases) EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

TEST(StrUrlFmt, ReparsesToTheSameRecord) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const std::string u = random_url(rng);
        const auto p = parse(u);
        if (!p) continue;
        const std::string once = fmt(u);
        EXPECT_EQ(parse(once), p) << u << " -> " << once;
        if (HasFailure()) break;
    }
}

TEST(StrUrlFmt, OutputMustFit) {
    str_url u;
    std::vector<char> buf(STR_URL_BUF_SIZE);
    ASSERT_EQ(url_parser(&u, buf.data(), buf.size(), "jtp://u:secret@h/x"), 0);
    char out[10] = "junk";
    LogCapture cap;
    EXPECT_EQ(url_fmt(&u, out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    // Nothing about the text reaches the log.
    for (const auto &l : cap.lines()) EXPECT_EQ(l.text.find("secret"), std::string::npos);
}

// ---- Masking for logs ----

TEST(StrUrlHide, ShowsPlaceholdersForLoginHostPortAndHash) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"jtp://someone:s3cr3t@example.org:1/f?k=v#frag", "jtp://user:pwd@host:port/f?k=v#hash"},
        {"jtp://someone@example.org/f", "jtp://user@host/f"},
        {"jtp://:s3cr3t@example.org/f", "jtp://user:pwd@host/f"},
        {"jtp://example.org", "jtp://host/"},
        {"///srv1/data/x?a=1", "///host/data/x?a=1"},
        {"/data/disk.img?vol_idx=2", "/data/disk.img?vol_idx=2"},
        {"jtp://h/a@b", "jtp://host/a@b"},
        {"jtp://h:99999/x", "url parser error"},
        // A built-in device is named by its host part, which is no machine.
        {"dev://umem_disk?size=2M", "dev://umem_disk?size=2M"},
        {"dev://kmem_disk/?size=50&key=K", "dev://kmem_disk/?size=50&key=_"},
        {"dev://u:p@umem_disk:7?size=1", "dev://user:pwd@host:port/?size=1"},
    };
    for (const auto &c : cases) EXPECT_EQ(hide(c.in), c.out) << c.in;
}

TEST(StrUrlHide, NoSecretAppearsInTheText) {
    // Every secret of the URL, each written so that it is unique in the text.
    const std::vector<std::string> secrets = {"USERAAA",     "PASSBBB",   "KEYCCC",    "PWDDDD",
                                              "PASSWORDEEE", "COOKIEFFF", "PXUSERGGG", "PXPASSHHH",
                                              "FRAGIII",     "HOSTJJJ"};
    char b64[512];
    ASSERT_GT(str_base64url_encode("socks5://PXUSERGGG:PXPASSHHH@proxy:1080",
                                   strlen("socks5://PXUSERGGG:PXPASSHHH@proxy:1080") + 1, b64,
                                   sizeof(b64)),
              0);
    const std::string queries[] = {
        "key=KEYCCC&pwd=PWDDDD&password=PASSWORDEEE&cookie=COOKIEFFF&"
        "proxy_url=socks5%3A//PXUSERGGG:PXPASSHHH@proxy:1080",
        std::string("alg=aes&bare&key=KEYCCC&&pwd=PWDDDD&flag&password=PASSWORDEEE&cookie=COOKIEFFF"
                    "&proxy_url=") +
            b64,
        "proxy_url=http://PXUSERGGG:PXPASSHHH@proxy:8080/&key = KEYCCC&pwd=PWDDDD%26x"
        "&password=PASSWORDEEE&cookie=COOKIEFFF",
    };
    for (const auto &q : queries) {
        const std::string url = "jtps://USERAAA:PASSBBB@HOSTJJJ:6688/d/x?" + q + "#FRAGIII";
        const std::string shown = hide(url);
        for (const auto &s : secrets)
            EXPECT_EQ(shown.find(s), std::string::npos) << s << " in " << shown;
        // Items that are no secrets stay readable.
        EXPECT_NE(shown.find("/d/x?"), std::string::npos) << shown;
    }
    EXPECT_NE(hide("jtp://h/x?alg=aes&bare&read_timeout=5&key=K").find("read_timeout=5"),
              std::string::npos);
}

TEST(StrUrlHide, QueryItems) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"key=1&a=2", "key=_&a=2"},
        {"Key=1&PASSWORD=2&Cookie=3", "Key=_&PASSWORD=_&Cookie=_"},
        {" key =1& pwd\t=2", "key =_& pwd\t=_"},
        {"bare&key=1&&=x&pwd=", "bare&key=_&&=x&pwd=_"},
        {"proxy_url=c29ja3M1Oi8vdTpwQGg6MQA,", "proxy_url=_"},
        {"target=http://u:p@h/a&t2=ftp://u@h", "target=http://user:pwd@h/a&t2=ftp://user@h"},
        // A login of a URL in a value ends where the parser ends it: its last '@'.
        {"via=http://u:p@ss@h/a", "via=http://user:pwd@h/a"},
        {"via=///u:p@srv/x&b=http:\\\\u@h", "via=///user:pwd@srv/x&b=http://user@h"},
        {"keys=1&akey=2", "keys=1&akey=2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hide(std::string("jtp://h/x?") + c.in), std::string("jtp://host/x?") + c.out);
}

TEST(StrUrlHide, OutputIsCutToItsBuffer) {
    char out[12];
    EXPECT_STREQ(url_safe_hide_fmt("jtp://u:p@h/abcdefghij", out, sizeof(out)), "jtp://user:");
}

TEST(StrUrlHideDeathTest, MissingOutputIsFatal) {
    EXPECT_DEATH(url_safe_hide_fmt("jtp://h/x", nullptr, 10), "");
}

TEST(StrUrlFmtHideKey, DropsPasswordAndHidesAlgAndKey) {
    char out[STR_URL_BUF_SIZE];
    EXPECT_STREQ(url_fmt_hide_key("jtp://u:p@h:2/x?alg=aes&key=0011&a=1#f", out),
                 "jtp://u@h:2/x?alg=_&key=_&a=1#f");
    EXPECT_STREQ(url_fmt_hide_key("jtp://h/x", out), "jtp://h/x");
    EXPECT_STREQ(url_fmt_hide_key("jtp://[::1/x", out), "url parser error");
}

TEST(StrUrlProtoOnly, SchemeAndDots) {
    char out[STR_URL_PART_SIZE];
    EXPECT_STREQ(url_proto_only_fmt("https://u:p@h/x", out), "https://...");
    EXPECT_STREQ(url_proto_only_fmt("/x", out), "file://...");
    EXPECT_STREQ(url_proto_only_fmt("http://h:70000/", out), "file://...");
}

TEST(StrUrlDump, PrintsNonEmptyFieldsAndMasksThePassword) {
    str_url u;
    std::vector<char> buf(STR_URL_BUF_SIZE);
    ASSERT_EQ(url_parser(&u, buf.data(), buf.size(), "jtp://u:topsecret@h:5/p?q=1"), 0);
    testing::internal::CaptureStdout();
    url_dump(&u);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("topsecret"), std::string::npos);
    EXPECT_EQ(printed.rfind("protocol=jtp\nuser=u\npasswd=", 0), 0u) << printed;
    EXPECT_NE(printed.find("\nhost=h\nport=5\npath=/p\nquery=q=1\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("hash="), std::string::npos);
}

// ---- Single parts, classes and tests ----

TEST(StrUrlParts, GettersCopyOnePart) {
    char out[STR_URL_PART_SIZE];
    EXPECT_EQ(url_get_protocol("jtps://h/x", out), 0);
    EXPECT_STREQ(out, "jtps");
    EXPECT_EQ(url_get_host("jtps://u@[::1]:4/x", out), 0);
    EXPECT_STREQ(out, "::1");
    EXPECT_EQ(url_get_host("/local/file", out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(url_get_path("jtp://h/dir/f.img?x=1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/dir/f.img");
    EXPECT_EQ(url_get_path("jtp://h/dir/f.img", out, 5), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(url_get_file_name("jtp://h/dir/f.img?x=/y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "f.img");
    EXPECT_EQ(url_get_file_name("jtp://h/dir/", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(url_get_file_name("jtp://h:x/dir/f", out, sizeof(out)), -1);
}

TEST(StrUrlParts, DefaultPorts) {
    struct Case {
        const char *text;
        int port;
    };
    const Case cases[] = {{"http://h/", 80},
                          {"HTTPS://h/", 443},
                          {"https://h:8443/", 8443},
                          {"jtp://h/", 0},
                          {"ftp://h/", 0}};
    for (const auto &c : cases) {
        str_url u;
        std::vector<char> buf(STR_URL_BUF_SIZE);
        ASSERT_EQ(url_parser(&u, buf.data(), buf.size(), c.text), 0);
        EXPECT_EQ(url_get_port(&u), c.port) << c.text;
    }
}

TEST(StrUrlClass, SchemeClasses) {
    struct Case {
        const char *text;
        int type;
    };
    const Case cases[] = {
        {"/x", URL_PROTO_FILE},        {"file:///x", URL_PROTO_FILE},
        {"FILE:///x", URL_PROTO_FILE}, {"HTTP://h", URL_PROTO_HTTP},
        {"https://h", URL_PROTO_HTTP}, {"jtp://h", URL_PROTO_JTP},
        {"JtPs://h", URL_PROTO_JTP},   {"ftp://h", URL_PROTO_FTP},
        {"ftps://h", URL_PROTO_FTP},   {"dev://h", URL_PROTO_DEV},
        {"net://h", URL_PROTO_NET},    {"///s/x", URL_PROTO_NAME},
        {"s3://b", URL_PROTO_UNKNOWN}, {"jtp://h:123456", URL_PROTO_UNKNOWN},
    };
    for (const auto &c : cases) EXPECT_EQ(url_get_proto_type(c.text), c.type) << c.text;

    for (const char *p : {"tcp", "tcps", "http", "https", "jtp", "jtps"})
        EXPECT_EQ(url_is_net_proto(p), 1) << p;
    for (const char *p : {"ftp", "HTTP", "file", "", "jtpx"})
        EXPECT_EQ(url_is_net_proto(p), 0) << p;
    for (const char *p : {"tcps", "https", "jtps"}) EXPECT_EQ(url_is_secure_proto(p), 1) << p;
    for (const char *p : {"tcp", "http", "jtp", "JTPS"}) EXPECT_EQ(url_is_secure_proto(p), 0) << p;
}

TEST(StrUrlClass, PathTests) {
    EXPECT_EQ(url_is_plain_path("/data/x"), 1);
    EXPECT_EQ(url_is_plain_path(" jtp://h/x"), 0);
    EXPECT_EQ(url_is_plain_path("jtp:\\\\h\\x"), 0);  // backslashes count as slashes
    EXPECT_EQ(url_is_path_or_url("jtp://h"), 1);
    EXPECT_EQ(url_is_path_or_url(" \"/x\""), 1);
    EXPECT_EQ(url_is_path_or_url("c:\\x"), 1);
    EXPECT_EQ(url_is_path_or_url("rel/x"), 0);
    EXPECT_EQ(url_is_path_or_url(""), 0);
    EXPECT_EQ(url_is_vol_path("1:"), 1);
    EXPECT_EQ(url_is_vol_path("12:"), 0);
    EXPECT_EQ(url_is_vol_path("c:"), 0);
    EXPECT_EQ(url_is_vol_path(""), 0);
}

TEST(StrUrlClass, SplitNameAndPath) {
    struct Case {
        const char *text;
        int keep;
        const char *name, *rest;
    };
    const Case cases[] = {
        {"///srv1/data/x", 1, "srv1", "/data/x"},
        {"///srv1/data/x", 0, "srv1", "data/x"},
        {"///srv1", 1, "srv1", ""},
        {"///srv1", 0, "srv1", "/"},
        {" '\\\\\\srv1\\d' ", 1, "srv1", "/d"},
        {"/local/x", 1, "", "/local/x"},
    };
    for (const auto &c : cases) {
        char name[STR_URL_BUF_SIZE], rest[STR_URL_BUF_SIZE];
        EXPECT_EQ(url_split_name_path(c.text, name, rest, c.keep), 0) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
}

TEST(StrUrlClass, MemoryUrlsReadBack) {
    char out[STR_URL_BUF_SIZE];
    int area[4];
    for (const void *addr : {static_cast<const void *>(area), static_cast<const void *>(nullptr)}) {
        ASSERT_EQ(url_mem_fmt(out, addr, 12345), 0);
        EXPECT_EQ(std::string(out).rfind("mem://", 0), 0u);
        void *a = reinterpret_cast<void *>(1);
        size_t n = 0;
        ASSERT_EQ(url_mem_parse(out, &a, &n), 0) << out;
        EXPECT_EQ(a, addr);
        EXPECT_EQ(n, 12345u);
    }
    void *a;
    size_t n;
    EXPECT_EQ(url_mem_parse("mem://0x10", &a, &n), -1);
    EXPECT_EQ(url_mem_parse("file:///x", &a, &n), -1);
}

TEST(StrUrlClass, QuotesWhenBlank) {
    char t[STR_URL_BUF_SIZE] = "a b";
    EXPECT_STREQ(url_dquote(t), "\"a b\"");
    strcpy(t, "a;b");
    EXPECT_STREQ(url_squote(t), "'a;b'");
    strcpy(t, "ab");
    EXPECT_STREQ(url_dquote(t), "ab");
    char small[5] = "a b";  // the quoted form needs 6 bytes
    EXPECT_STREQ(url_dquote(small, sizeof(small)), "a b");
}

TEST(StrUrlClass, StringPredicates) {
    EXPECT_EQ(str_starts_with("jtp://h", "jtp"), 1);
    EXPECT_EQ(str_starts_with("jt", "jtp"), 0);
    EXPECT_EQ(str_starts_with("x", ""), 1);
    EXPECT_EQ(str_istarts_with("JTP://h", "jtp:"), 1);
    EXPECT_EQ(str_istarts_with("ab cd", "ab c"), 0);  // a space in the text ends the match
    EXPECT_EQ(str_istarts_with("ab", "abc"), 0);
    EXPECT_EQ(str_ends_with("a.img", ".img"), 1);
    EXPECT_EQ(str_ends_with("img", ".img"), 0);
    EXPECT_EQ(str_iends_with("A.IMG", ".img"), 1);
    EXPECT_EQ(str_is_enclosed("[x]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("[]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("\"", '"', '"'), 0);
    EXPECT_EQ(str_is_all_chr("///", '/'), 1);
    EXPECT_EQ(str_is_all_chr("//a", '/'), 0);
    EXPECT_EQ(str_is_all_chr("", '/'), 0);
    EXPECT_EQ(str_starts_with(nullptr, "a"), 0);
    EXPECT_EQ(str_iends_with("a", nullptr), 0);
}

// ---- Reading query items ----

// A value that must not be read in part: the whole text is one decimal integer, or the key is
// refused (an empty value included); an absent key gives the default.
TEST(StrUrlQueryRead, ExactIntegers) {
    struct Case {
        const char *url;
        int ok;
        int64_t want;
    };
    const Case cases[] = {
        {"/d.img?vol_idx=2", 0, 2},      {"/d.img?vol_idx=0", 0, 0},
        {"/d.img?vol_idx=%2B3", 0, 3},   {"/d.img?vol_idx=-1", 0, -1},
        {"/d.img?vol_idx= 4 ", 0, 4},    {"/d.img?vol_idx=9223372036854775807", 0, INT64_MAX},
        {"/d.img?other=1", 0, -7},       {"/d.img", 0, -7},
        {"/d.img?vol_idx=abc", -1, 0},   {"/d.img?vol_idx=1x", -1, 0},
        {"/d.img?vol_idx=", -1, 0},      {"/d.img?vol_idx=%2B", -1, 0},
        {"/d.img?vol_idx=1.0", -1, 0},   {"/d.img?vol_idx=9223372036854775808", -1, 0},
        {"jtp://h/d?vol_idx=2#x", 0, 2},
    };
    for (const Case &c : cases) {
        int64_t out = 99;
        EXPECT_EQ(url_get_query_ll_exact(c.url, "vol_idx", -7, &out), c.ok) << c.url;
        EXPECT_EQ(out, c.ok == 0 ? c.want : 99) << c.url;
    }
}

TEST(StrUrlQueryRead, ValuesAndDefaults) {
    const char *u = "jtp://h/x?read_timeout= 30 &bs=1M&neg=-5&big=99999999999&empty=&bare&n=7";
    EXPECT_EQ(url_get_query_int(u, "read_timeout", 15), 30);
    EXPECT_EQ(url_get_query_int(u, "missing", 15), 15);
    EXPECT_EQ(url_get_query_int(u, "empty", 15), 15);
    EXPECT_EQ(url_get_query_int(u, "n", 0), 7);  // after a bare item
    EXPECT_EQ(url_get_query_ll(u, "big", 0), 99999999999LL);
    EXPECT_EQ(url_get_query_ll(u, "neg", 0), -5);
    EXPECT_EQ(url_get_query_size(u, "bs", 0), 1024u * 1024u);
    EXPECT_EQ(url_get_query_size(nullptr, "bs", 3), 3u);
    // The hash of a network URL is not part of the last value; a '?' inside the query is.
    EXPECT_EQ(url_get_query_int("jtp://h/x?a=1#2", "a", 0), 1);
    EXPECT_EQ(url_get_query_int("/x?a=1#2", "a", 0), 0);
    char out[64];
    EXPECT_STREQ(url_get_query_str("jtp://h/x?u=a?b&v=1", "u", "", out, sizeof(out)), "a?b");
    EXPECT_STREQ(url_get_query_str("jtp://h/?p=a%26b", "p", "d", out, sizeof(out)), "a&b");
    EXPECT_STREQ(url_get_query_str("jtp://h/?p=1", "q", "d", out, sizeof(out)), "d");
    char *dup = url_get_query_dup("jtp://h/?p=x%20y", "p", nullptr);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "x y");
    os_free(dup);
    dup = url_get_query_dup(nullptr, "p", "def");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "def");
    os_free(dup);
    EXPECT_EQ(url_get_query_dup(nullptr, "p", nullptr), nullptr);
}

TEST(StrUrlQueryRead, HasKey) {
    EXPECT_EQ(url_has_query_key("jtp://h/?a=1&bare&b=", "b"), 1);
    EXPECT_EQ(url_has_query_key("jtp://h/?a=1&bare", "bare"), 0);  // no key=value item
    EXPECT_EQ(url_has_query_key("jtp://h/?ab=1", "a"), 0);
    EXPECT_EQ(url_has_query_key("a=1&b=2", "b"), 1);  // a text without '?' is a query
    EXPECT_EQ(url_query_has_key("a=1&b=2", "b"), 0);  // ... but not for this one
    EXPECT_EQ(url_query_has_key("/x?a=1& b =2", "b"), 1);
    EXPECT_EQ(url_has_query_key("jtp://h/x?a=1#b=2", "b"), 0);
    EXPECT_EQ(url_has_query_key(nullptr, "a"), 0);
}

TEST(StrUrlQueryRead, MapOfAllItems) {
    LogCapture cap;
    str_map *m = url_get_query_map("jtp://h/x?a=1&bare&b=x%20y&a=2&c=#frag");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 3u);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "a")), "2");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "b")), "x y");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "c")), "");
    str_map_free(m);
    EXPECT_TRUE(cap.has(LOG2_ERR, "str_get_key_and_val [bare] failed")) << cap.dump();
    EXPECT_EQ(url_get_query_map("jtp://h/x"), nullptr);
    EXPECT_EQ(url_get_query_map("jtp://h:x/x?a=1"), nullptr);
}

// ---- Changing query items ----

TEST(StrUrlQuerySet, Modes) {
    struct Case {
        const char *name, *url, *key, *val;
        int escape, mode;
        const char *want;
    };
    const Case cases[] = {
        {"set_not_exist keeps a present item", "jtp://h/x?read_timeout=30", "read_timeout", "15", 1,
         URL_QUERY_SET_NOT_EXIST, "jtp://h/x?read_timeout=30"},
        {"set_always replaces it", "jtp://h/x?read_timeout=30", "read_timeout", "15", 1,
         URL_QUERY_SET_ALWAYS, "jtp://h/x?read_timeout=15"},
        {"set_always replaces every item", "/x?k=1&a=2&k=3", "k", "9", 1, URL_QUERY_SET_ALWAYS,
         "/x?k=9&a=2&k=9"},
        {"set_always adds", "/x?a=1", "b", "2", 1, URL_QUERY_SET_ALWAYS, "/x?a=1&b=2"},
        {"set_always starts a query", "/x", "b", "2", 1, URL_QUERY_SET_ALWAYS, "/x?b=2"},
        {"an empty query is replaced", "/x?", "b", "2", 1, URL_QUERY_SET_NOT_EXIST, "/x?b=2"},
        {"set_exist leaves an absent key", "/x?a=1", "b", "2", 1, URL_QUERY_SET_EXIST, "/x?a=1"},
        {"set_exist without query", "/x", "b", "2", 1, URL_QUERY_SET_EXIST, "/x"},
        {"del_exist removes every item", "/x?key=1&a=2&key=3", "key", "", 1, URL_QUERY_DEL_EXIST,
         "/x?a=2"},
        {"del_exist of the last item drops the '?'", "/x?key=1", "key", "", 1, URL_QUERY_DEL_EXIST,
         "/x"},
        {"a longer key is another key", "/x?keys=1", "key", "2", 1, URL_QUERY_SET_EXIST,
         "/x?keys=1"},
        {"value escaped", "/x", "p", "a&b c", 1, URL_QUERY_SET_ALWAYS, "/x?p=a%26b%20c"},
        {"value raw", "/x", "p", "a%20b", 0, URL_QUERY_SET_ALWAYS, "/x?p=a%20b"},
        {"hash stays last", "jtp://h/x?a=1#frag", "b", "2", 1, URL_QUERY_SET_ALWAYS,
         "jtp://h/x?a=1&b=2#frag"},
        {"hash without query", "jtp://h/x#frag", "b", "2", 1, URL_QUERY_SET_ALWAYS,
         "jtp://h/x?b=2#frag"},
        {"'#' of a file path is no hash", "/a#b?c=1", "d", "2", 1, URL_QUERY_SET_ALWAYS,
         "/a#b?c=1&d=2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UrlBuf u(c.url);
        EXPECT_EQ(url_set_query(u.p(), c.key, c.val, c.escape, c.mode), 0);
        EXPECT_EQ(u.s(), c.want);
        // What was set reads back.
        if (c.mode == URL_QUERY_SET_ALWAYS && c.escape) {
            char v[64];
            EXPECT_STREQ(url_get_query_str(u.p(), c.key, "<none>", v, sizeof(v)), c.val);
        }
    }
}

TEST(StrUrlQuerySet, RefusalsLeaveTheUrlAndLogMasked) {
    struct Case {
        const char *key, *val;
        int escape, mode;
        const char *error;
    };
    const Case cases[] = {
        {nullptr, "v", 1, URL_QUERY_SET_ALWAYS, "key or val cannot be null"},
        {"k", nullptr, 1, URL_QUERY_SET_ALWAYS, "key or val cannot be null"},
        {"", "v", 1, URL_QUERY_SET_ALWAYS, "key cannot be empty"},
        {"a=b", "v", 1, URL_QUERY_SET_ALWAYS, "key cannot contain ["},
        {"a b", "v", 1, URL_QUERY_SET_ALWAYS, "key cannot contain ["},
        {"a/b", "v", 1, URL_QUERY_SET_ALWAYS, "key cannot contain ["},
        {"\tk", "v", 1, URL_QUERY_SET_ALWAYS, "key cannot contain ["},
        {"k", "x&y", 0, URL_QUERY_SET_ALWAYS, "escape_val cannot contain [&]"},
        {"k", "", 1, URL_QUERY_SET_ALWAYS, "val cannot be empty"},
        {"k", "", 0, URL_QUERY_SET_EXIST, "val cannot be empty"},
        {"k", "v", 1, 9, "unknown mode"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const std::string before = "jtp://someone:s3cr3t@h/x?k=1&key=KKK";
        UrlBuf u(before);
        LogCapture cap;
        EXPECT_EQ(url_set_query(u.p(), c.key, c.val, c.escape, c.mode), -1);
        EXPECT_EQ(u.s(), before);
        EXPECT_TRUE(cap.has(LOG2_ERR, std::string("error: ") + c.error)) << cap.dump();
        EXPECT_TRUE(cap.has(LOG2_ERR, "url=[jtp://user:pwd@host/x?k=1&key=_]")) << cap.dump();
        for (const auto &l : cap.lines()) {
            EXPECT_EQ(l.text.find("s3cr3t"), std::string::npos);
            EXPECT_EQ(l.text.find("KKK"), std::string::npos);
        }
    }
    // A value is never shown in the error line.
    UrlBuf u("/x");
    LogCapture cap;
    EXPECT_EQ(url_set_query_raw(u.p(), "key", "SECRET&x"), -1);
    EXPECT_FALSE(cap.has(LOG2_ERR, "SECRET")) << cap.dump();
}

TEST(StrUrlQuerySet, ResultMustFit) {
    UrlBuf u("jtp://h/x?a=1");
    LogCapture cap;
    const std::string big(STR_URL_BUF_SIZE - 16, 'v');
    EXPECT_EQ(url_set_query_str(u.p(), "b", big.c_str()), -1);
    EXPECT_EQ(u.s(), "jtp://h/x?a=1");
    EXPECT_TRUE(cap.has(LOG2_ERR, "url too long"));
    const std::string fits(STR_URL_BUF_SIZE - 17, 'v');
    EXPECT_EQ(url_set_query_str(u.p(), "b", fits.c_str()), 0);
    EXPECT_EQ(u.s().size(), STR_URL_BUF_SIZE - 1);
    char small[16] = "/x";
    EXPECT_EQ(url_set_query_str(small, "abc", "0123456789", sizeof(small)), -1);
    EXPECT_STREQ(small, "/x");
}

TEST(StrUrlQuerySet, Wrappers) {
    UrlBuf u("jtp://h/x");
    EXPECT_EQ(url_set_query_int(u.p(), "n", -3), 0);
    EXPECT_EQ(url_set_query_long2(u.p(), "l", 1234567890123L), 0);
    EXPECT_EQ(url_set_query_int_mode(u.p(), "n", 4, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_set_query_str2(u.p(), "s", "a b"), 0);
    EXPECT_EQ(url_set_query_kv(u.p(), "b64=QUJD=="), 0);
    EXPECT_EQ(url_set_query_kv_raw(u.p(), "r=a%2Fb"), 0);
    EXPECT_EQ(u.s(), "jtp://h/x?n=-3&l=1234567890123&s=a%20b&b64=QUJD%3D%3D&r=a%2Fb");
    EXPECT_EQ(url_set_query_kv(u.p(), "novalue"), -1);
    EXPECT_EQ(url_del_query(u.p(), "l"), 0);
    EXPECT_EQ(url_set_query_str_mode(u.p(), "s", "z", URL_QUERY_SET_EXIST), 0);
    EXPECT_EQ(url_set_query_long_mode(u.p(), "n", 5, URL_QUERY_DEL_EXIST), 0);
    EXPECT_EQ(u.s(), "jtp://h/x?s=z&b64=QUJD%3D%3D&r=a%2Fb");
    char v[16];
    url_get_query_val(u.p(), "b64", "", v, sizeof(v));
    EXPECT_STREQ(v, "QUJD==");
}

TEST(StrUrlQuerySet, Base64ValuesDecodeToTheTextAndItsNul) {
    const char *proxy = "socks5://u:p@proxy:1080/?x=1&y=2";
    for (int url_alphabet = 0; url_alphabet < 2; ++url_alphabet) {
        UrlBuf u("jtp://h/x?a=1");
        EXPECT_EQ(url_alphabet ? url_set_query_base64url(u.p(), "proxy_url", proxy)
                               : url_set_query_base64(u.p(), "proxy_url", proxy),
                  0);
        char v[256], dec[256];
        ASSERT_EQ(url_get_query_val(u.p(), "proxy_url", "", v, sizeof(v)), 0);
        ASSERT_EQ(str_base64_decode(v, dec, sizeof(dec)), static_cast<int>(strlen(proxy) + 1)) << v;
        EXPECT_STREQ(dec, proxy);
        EXPECT_EQ(url_get_query_int(u.p(), "a", 0), 1);
    }
    UrlBuf u("/x");
    const std::string big(STR_URL_BUF_SIZE, 'z');
    LogCapture cap;
    EXPECT_EQ(url_set_query_base64(u.p(), "k", big.c_str()), -1);
    EXPECT_EQ(u.s(), "/x");
    EXPECT_FALSE(cap.has(LOG2_ERR, "zzzz"));
}

// A user may write blanks around a key; the getters read such an item, so setting and removing
// must reach it too: the value set is the value read, and a removed item is gone.
TEST(StrUrlQuerySet, ItemsWithBlanksAroundTheKeyAreSetAndRemoved) {
    UrlBuf u("disk.img?vol_idx = 2&pack=lz4");
    ASSERT_EQ(url_set_query_str(u.p(), "vol_idx", "0"), 0);
    char v[16];
    EXPECT_STREQ(url_get_query_str(u.p(), "vol_idx", "<none>", v, sizeof(v)), "0");
    EXPECT_EQ(u.s(), "disk.img?vol_idx=0&pack=lz4");
    UrlBuf d("jtp://h/x?flags = 0x8081& vol_idx=1&pack=lz4");
    ASSERT_EQ(url_del_query(d.p(), "flags"), 0);
    ASSERT_EQ(url_del_query(d.p(), "vol_idx"), 0);
    EXPECT_EQ(url_has_query_key(d.p(), "flags"), 0);
    EXPECT_EQ(url_has_query_key(d.p(), "vol_idx"), 0);
    EXPECT_EQ(d.s(), "jtp://h/x?pack=lz4");
}

TEST(StrUrlQuerySet, AddPathAndItems) {
    struct Case {
        const char *url, *path, *want;
    };
    const Case paths[] = {
        {"jtp://h/dir?a=1", "f", "jtp://h/dir/f?a=1"},
        {"jtp://h/dir?a=1", "/f", "jtp://h/dir/f?a=1"},
        {"jtp://h/dir", "f", "jtp://h/dir/f"},
        {"jtp://h/dir/", "f", "jtp://h/dir/f"},
        {"jtp://h/dir#x", "f", "jtp://h/dir/f#x"},
        {"/dir?a=1", "\\f", "/dir\\f?a=1"},
    };
    for (const auto &c : paths) {
        UrlBuf u(c.url);
        EXPECT_EQ(url_add_path(u.p(), c.path), 0);
        EXPECT_EQ(u.s(), c.want) << c.url;
    }
    const Case items[] = {
        {"/x", "a=1", "/x?a=1"},
        {"/x?a=1", "b=2", "/x?a=1&b=2"},
        {"/x?", "b=2", "/x?b=2"},
        {"jtp://h/x?a=1#f", "b=2", "jtp://h/x?a=1&b=2#f"},
    };
    for (const auto &c : items) {
        UrlBuf u(c.url);
        EXPECT_EQ(url_add_query_str(u.p(), c.path), 0);
        EXPECT_EQ(u.s(), c.want) << c.url;
    }
    char small[8] = "/x";
    EXPECT_EQ(url_add_query_str(small, "abcdef", sizeof(small)), -1);
    EXPECT_STREQ(small, "/x");
    EXPECT_EQ(url_add_path(small, "abcdef", sizeof(small)), -1);
    EXPECT_STREQ(small, "/x");
}

}  // namespace
