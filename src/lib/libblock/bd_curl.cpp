// The "curl" block driver: a file on an HTTP, HTTPS, FTP, FTPS, SCP or SFTP server read
// through one libcurl easy handle, its size learnt at open (or unknown: then it is read to its
// end as a stream). Every scheme reads on in one transfer from the first offset asked to the
// end of the file (or to the end the copy set), across reads; a read behind it, or ahead of the
// bytes it brought where the server seeks, starts another, and so does a transfer that broke
// off after bringing bytes, from the first byte not yet received. Every answer is compared with
// what identified the file at open, and a reopen with what identified it at the first open.
#include "libblock/bd_curl.h"

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string_view>

#include "libblock/curl_compat.h"
#include "libjtcli/client.h"
#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

curl_fns g_curl;

namespace {

using std::string_view;

constexpr const char *kTag = "block2";
constexpr size_t kNameSize = STR_URL_BUF_SIZE;
constexpr int32_t kDefConnectTimeout = 6;  // seconds
constexpr int32_t kDefReadTimeout = JT_DEF_READ_TIMEOUT;
constexpr long kMaxRedirects = 16;
// Longest single wait for the transfer: how soon a stop request is seen.
constexpr int kPollSliceMs = 200;
constexpr long kRecvBuffer = 256 << 10;
// Bytes of a stream received ahead of the reads: the socket is drained while they come, so
// that small reads cost few pauses of the transfer, and a server that resets the connection
// takes no bytes with it that had arrived already.
constexpr size_t kReadAhead = 2 << 20;
// Transfers in a row that break off without a new byte and are asked again at once.
constexpr int32_t kMaxFruitless = 2;
// How long after the first transfer asked again a device that the run gave no limits asks
// again: the run's default (retry_timeout_minutes=1).
constexpr int64_t kDefRetryMs = 60000;
constexpr int kTrimAbove = 64 << 20;  // bytes of free memory the allocator keeps
// Blocks of this size and above get pages of their own from the system; smaller ones come
// from the heap and are reused.
constexpr int kMmapAbove = 4 << 20;

// Scheme codes of a device name.
enum : int32_t {
    CURL_SCHEME_HTTP = 1,
    CURL_SCHEME_HTTPS = 2,
    CURL_SCHEME_FTP = 4,
    CURL_SCHEME_FTPS = 8,
    CURL_SCHEME_SCP = 16,
    CURL_SCHEME_SFTP = 32,
    CURL_SCHEME_OTHER = -1,
};

struct curl_scheme {
    string_view name;
    int32_t code;
    uint8_t tls;  // names that the TLS settings (and a tunnel through an HTTP proxy) apply to
};
constexpr curl_scheme kSchemes[] = {
    {"http", CURL_SCHEME_HTTP, 0}, {"https", CURL_SCHEME_HTTPS, 1}, {"ftp", CURL_SCHEME_FTP, 0},
    {"ftps", CURL_SCHEME_FTPS, 1}, {"scp", CURL_SCHEME_SCP, 1},     {"sftp", CURL_SCHEME_SFTP, 1},
};
constexpr const char *kProtocols = "http,https,ftp,ftps,scp,sftp";
// Where a redirect may lead: never to SCP or SFTP, whose logins use the user's SSH keys on a
// host the web server would choose; from HTTPS only to HTTPS, so that it never leaves TLS.
struct redirect_rule {
    const char *protocols;  // for libcurl
    const char *words;      // for the user
};
constexpr redirect_rule kRedirects = {"http,https,ftp,ftps", "http, https, ftp and ftps"};
constexpr redirect_rule kRedirectsFromHttps = {"https", "https"};

bool iequals_prefix(string_view text, string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The scheme of a name that begins "<scheme>://" (letters in any case), or null.
const curl_scheme *scheme_of_name(string_view name) {
    for (const curl_scheme &s : kSchemes)
        if (iequals_prefix(name, s.name) && name.substr(s.name.size()).starts_with("://"))
            return &s;
    return nullptr;
}

// A scheme name alone ("HTTPS", as libcurl reports the running transfer's).
int32_t scheme_code_of_word(const char *word) {
    if (!word) return CURL_SCHEME_OTHER;
    for (const curl_scheme &s : kSchemes)
        if (s.name.size() == strlen(word) && strncasecmp(word, s.name.data(), s.name.size()) == 0)
            return s.code;
    return CURL_SCHEME_OTHER;
}

// Query keys that the block layer and this driver read: device options, never sent on. "key"
// is one only next to a non-empty "alg" (the layer's sector cipher); otherwise it belongs to
// the resource, like the access key of a download link.
constexpr const char *kDeviceKeys[] = {
    "alg",          "flags",         "sector_size", "vol_idx",   "sector_off", "connect_timeout",
    "read_timeout", "write_timeout", "proxy",       "proxy_url", "username",   "password",
    "cookie",       "ftpport",       "debug",
};

// Why a name that names a directory is refused.
constexpr const char *kDirectory = "is a directory, not a file: only files are read";

// The size of the kept text of a validator (ETag, Last-Modified); longer ones are not kept.
constexpr size_t kValidatorSize = 256;

// One open device. The first fields are the device's settings; the rest is the state of the
// running transfer, which its callbacks read and write.
struct curl_drv_handle {
    CURL *curl;
    proxy_conf proxy;  // id PROXY_NONE: none
    int32_t connect_timeout;
    int32_t read_timeout;  // seconds a transfer may go without receiving a byte
    char *cookie;
    curl_slist *headers;  // our request headers: the cookie, If-Range once the file is known
    char *username;
    char *password;
    char *ftpport;
    int32_t debug;
    uint8_t *buf;  // the read target
    uint32_t cap;
    uint32_t filled;
    int32_t scheme;
    uint8_t tls;

    user_stop_hook *stop;
    CURLM *multi;      // runs the transfers, so that one can wait between two reads
    int64_t size;      // the file's, learnt at open; -1 unknown (a stream read to its end)
    uint8_t attached;  // the easy handle is in multi: a transfer is under way
    uint8_t paused;    // the body callback paused the transfer
    CURLcode broken;   // how the stream's transfer failed after filling a read, CURLE_OK none
    uint8_t stream;    // a transfer that reads go on in was started (it may have ended since)
    uint8_t seeks;     // its server starts a transfer at the byte asked (a 206, FTP REST, SFTP)
    uint8_t told_no_ranges;
    uint8_t no_rest;  // the FTP server refused REST: every transfer starts at byte 0
    uint8_t told_no_rest;
    uint8_t told_spent;      // the console heard that the retry limits stopped the asks
    uint8_t probing;         // the size probe, whose transfer the first reads go on in
    uint8_t body_refused;    // the latest 206 named the file's length but no bytes a read takes
    int32_t status;          // HTTP status of the latest answer, 0 none
    char reason[64];         // its reason phrase, printable ASCII; "" none (HTTP/2 has none)
    int64_t range_first;     // first byte of the latest answer's Content-Range, -1 none
    int64_t range_last;      // its last byte, -1 none
    int64_t range_total;     // the file length that Content-Range gave, -1 none or '*'
    char encoding[64];       // the latest answer's Content-Encoding, printable ASCII; "" none
    char open_encoding[64];  // that of the answer at open
    int64_t from;            // the first file byte the running transfer asked for
    int64_t offset;          // where the running read starts
    int64_t skip;            // body bytes before the offset still to drop; -1 not decided yet
    int64_t stream_next;     // stream: the file offset of the next byte libcurl hands over
    int64_t high;            // the furthest file offset any transfer reached
    int64_t high_before;     // high when the running transfer started
    int32_t fruitless;       // transfers in a row that broke off without a new byte
    // The run's retry limits, which every transfer asked again draws on (own_budget, the
    // run's defaults, until the run gives its own).
    bd_retry_budget *budget;
    bd_retry_budget own_budget;
    int64_t read_end;   // no read goes past this offset (count= of a copy), -1 unknown
    uint64_t heard_ms;  // when the server last sent a byte the callbacks saw
    // Stream bytes that came after the target was full, kept for the next read: spill_off to
    // spill_len of spill_cap bytes, ending at stream_next.
    uint8_t *spill;
    size_t spill_cap;
    size_t spill_len;
    size_t spill_off;
    // What identifies the file, kept at open: its modification time (FTP, FTPS, SFTP; seconds,
    // -1 unknown), and the ETag and Last-Modified of the HTTP answer ("" none); then the same
    // two of the latest answer.
    int64_t mtime;
    char etag[kValidatorSize];
    char modified[kValidatorSize];
    char reply_etag[kValidatorSize];
    char reply_modified[kValidatorSize];
    char fault[1024];              // why the answer was refused; "" none
    uint8_t changed;               // the fault is a file replaced since the open
    int64_t size_now;              // with changed: the file's size now, -1 unknown
    char errbuf[CURL_ERROR_SIZE];  // libcurl's words for the latest failure
    char range[48];
    char known_hosts[4096];
    char url[kNameSize];  // as handed to libcurl
};

// ---- Answers of the server: where the body starts ----------------------------------------

string_view trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Reads a decimal number without sign from the front of s; -1 when there is none or it does
// not fit into int64_t.
int64_t take_number(string_view *s) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
        const int d = (*s)[i] - '0';
        if (v > (INT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
    }
    if (i == 0) return -1;
    s->remove_prefix(i);
    return v;
}

// The status of a status line "HTTP/<version> <3 digits>[ <reason>]", or -1.
int http_status_of(string_view line) {
    if (!line.starts_with("HTTP/")) return -1;
    const size_t sp = line.find(' ');
    if (sp == string_view::npos) return -1;
    string_view rest = line.substr(sp + 1);
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return -1;
    rest = rest.substr(0, 3);
    const int64_t code = take_number(&rest);
    return rest.empty() && code >= 100 ? static_cast<int>(code) : -1;
}

// A header text for messages: printable ASCII (any other byte becomes '?': the text reaches
// the terminal), at most size - 1 bytes.
void printable_copy(string_view text, char *out, size_t size) {
    size_t n = 0;
    for (; n < text.size() && n + 1 < size; ++n)
        out[n] = text[n] >= 0x20 && text[n] < 0x7f ? text[n] : '?';
    out[n] = '\0';
}

// The reason phrase of a status line whose status http_status_of read, as printable_copy
// gives it.
void http_reason_of(string_view line, char *out, size_t size) {
    string_view rest = line.substr(std::min(line.find(' '), line.size()));
    printable_copy(trim(rest.substr(std::min<size_t>(rest.size(), 4))), out, size);  // " 404"
}

// Reads a Content-Range value "bytes <first>-<last>/<length or *>": its first and last byte
// and the length (-1 for '*'). false for any other form (also first > last, or a last byte at
// or past a given length).
bool content_range_of(string_view value, int64_t *first_out, int64_t *last_out,
                      int64_t *length_out) {
    value = trim(value);
    if (!iequals_prefix(value, "bytes") || value.size() < 6 ||
        (value[5] != ' ' && value[5] != '\t'))
        return false;
    value = trim(value.substr(5));
    const int64_t first = take_number(&value);
    if (first < 0 || !value.starts_with('-')) return false;
    value.remove_prefix(1);
    const int64_t last = take_number(&value);
    if (last < first || !value.starts_with('/')) return false;
    value.remove_prefix(1);
    int64_t length = -1;
    if (value != "*") {
        length = take_number(&value);
        if (!value.empty() || length <= last) return false;
    }
    *first_out = first;
    *last_out = last;
    *length_out = length;
    return true;
}

// The file length of a Content-Range value "bytes */<length>", the form a 416 answer gives;
// -1 for any other form.
int64_t unsatisfied_length_of(string_view value) {
    value = trim(value);
    if (!iequals_prefix(value, "bytes") || value.size() < 6 ||
        (value[5] != ' ' && value[5] != '\t'))
        return -1;
    value = trim(value.substr(5));
    if (!value.starts_with("*/")) return -1;
    value.remove_prefix(2);
    const int64_t length = take_number(&value);
    return value.empty() ? length : -1;
}

// The scheme of the running (or latest) transfer: the name's, or where a redirect led.
int32_t running_scheme(curl_drv_handle *h) {
    const char *scheme = nullptr;
    g_curl.easy_getinfo(h->curl, CURLINFO_SCHEME, &scheme);
    return scheme_code_of_word(scheme);
}

// A modification time for a message: "YYYY-MM-DD HH:MM:SS UTC".
void format_time(int64_t t, char *out, size_t size) {
    const time_t tt = static_cast<time_t>(t);
    tm parts{};
    if (!gmtime_r(&tt, &parts) || strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        str_sprintf_s(out, size, "%" PRId64, t);
}

// Sets the fault of an answer that must not be joined to what was read before (the lead says
// why, the rest what differs) with the code that keeps the copy engine from reopening the name
// and going on in another file. -1.
__attribute__((format(printf, 3, 0))) int refuse_answer(curl_drv_handle *h, const char *lead,
                                                     const char *fmt, va_list ap) {
    char what[sizeof(h->fault)];
    str_vsprintf_s2(what, sizeof(what), fmt, ap);
    str_sprintf_s2(h->fault, sizeof(h->fault), "%s: %s", lead, what);
    h->changed = 1;
    h->size_now = -1;
    return -1;
}

// Refuses an answer because the file is not the one measured at open. -1.
__attribute__((format(printf, 2, 3))) int file_changed(curl_drv_handle *h, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    refuse_answer(h, "remote file changed", fmt, ap);
    va_end(ap);
    return -1;
}

// The file at the server has another size than at open. -1.
int size_changed(curl_drv_handle *h, int64_t size) {
    file_changed(h, "size %" PRId64 ", was %" PRId64 " at open", size, h->size);
    h->size_now = size;
    return -1;
}

// Whether a Content-Encoding leaves the file's bytes as they are ("" none).
bool identity_encoding(string_view encoding) {
    return encoding.empty() || (encoding.size() == 8 && iequals_prefix(encoding, "identity"));
}

// A Content-Encoding for a message: printable ASCII, as the header callback keeps it.
const char *encoding_shown(const char *encoding) {
    return identity_encoding(encoding) ? "identity" : encoding;
}

// Whether two answers send the file in the same Content-Encoding.
bool same_encoding(string_view a, string_view b) {
    return identity_encoding(a) ? identity_encoding(b)
                                : a.size() == b.size() && iequals_prefix(a, b);
}

// Refuses an answer whose bytes are not those of the stream read before, though the file may
// be the same: the code is that of a changed file all the same, as joining them would give a
// copy that is neither. -1.
__attribute__((format(printf, 2, 3))) int other_stream(curl_drv_handle *h, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    refuse_answer(h, "the answer is not the byte stream read before", fmt, ap);
    va_end(ap);
    return -1;
}

// Compares an answer, at its first body byte or at its end, with the file as it was at open:
// a file replaced since has other validators or another size, and the read must not mix its
// bytes with the old file's. A validator is compared where both sides have one, so a server
// that sends none is checked by the size alone. -1 with the fault set when they differ.
int check_same_file(curl_drv_handle *h, int32_t code) {
    int64_t len = -1;
    jt_curl_content_length(h->curl, &len);
    int64_t size = -1;  // the file's size as this answer gives it, -1 unknown
    switch (code) {
        case CURL_SCHEME_HTTP:
        case CURL_SCHEME_HTTPS:
            if (h->etag[0] != '\0' && h->reply_etag[0] != '\0' &&
                std::strcmp(h->etag, h->reply_etag) != 0)
                return file_changed(h, "ETag %s, was %s at open", h->reply_etag, h->etag);
            if (h->modified[0] != '\0' && h->reply_modified[0] != '\0' &&
                std::strcmp(h->modified, h->reply_modified) != 0)
                return file_changed(h, "Last-Modified %s, was %s at open", h->reply_modified,
                                    h->modified);
            size = h->status == 206 ? h->range_total : len;
            break;
        case CURL_SCHEME_FTP:
        case CURL_SCHEME_FTPS:
        case CURL_SCHEME_SFTP: {
            // The length announced is that of the bytes from the transfer's first one on. A
            // file cut short changes its time as well: the size says more.
            if (len >= 0) size = h->from + len;
            if (size >= 0 && h->size >= 0 && size != h->size) return size_changed(h, size);
            curl_off_t t = -1;
            if (h->mtime >= 0 &&
                g_curl.easy_getinfo(h->curl, CURLINFO_FILETIME_T, &t) == CURLE_OK && t >= 0 &&
                t != h->mtime) {
                char now[64], then[64];
                format_time(t, now, sizeof(now));
                format_time(h->mtime, then, sizeof(then));
                return file_changed(h, "modified %s, was %s at open", now, then);
            }
            break;
        }
        default:
            size = len;
            break;
    }
    if (size >= 0 && h->size >= 0 && size != h->size) return size_changed(h, size);
    return 0;
}

// Sets the fault to the answer's status line, "HTTP <status>[ <reason>]". -1.
int status_fault(curl_drv_handle *h) {
    str_sprintf_s(h->fault, sizeof(h->fault), "HTTP %d%s%s", static_cast<int>(h->status),
                  h->reason[0] != '\0' ? " " : "", h->reason);
    return -1;
}

// Whether the latest answer carries the file: any scheme but HTTP's, and of HTTP only a 200
// or a 206. Any other body (a 3xx that was not followed, having no Location or being a 300) is
// the server's words about the file, not its bytes.
bool answer_is_data(const curl_drv_handle *h, int32_t code) {
    if (code != CURL_SCHEME_HTTP && code != CURL_SCHEME_HTTPS) return true;
    return h->status == 200 || h->status == 206;
}

// The file offset of the next byte the running read wants.
int64_t wanted(const curl_drv_handle *h) {
    return h->offset + h->filled;
}

// Refuses a 206 whose body is not the bytes its Content-Range names: a body of another length
// than the range, or a range of an encoded body (a server that compresses each range it
// sends), is no range of the file. -1 with the fault set.
int partial_answer_wrong(curl_drv_handle *h) {
    const bool encoded = h->encoding[0] != '\0' && strcasecmp(h->encoding, "identity") != 0;
    int64_t len = -1;
    jt_curl_content_length(h->curl, &len);
    const int64_t range_len = h->range_last - h->range_first + 1;
    if (len >= 0 && len != range_len) {
        str_sprintf_s(h->fault, sizeof(h->fault),
                      "partial answer of %" PRId64 " bytes (Content-Length) for bytes %" PRId64
                      "-%" PRId64 " (%" PRId64 " bytes, Content-Range)%s%s",
                      len, h->range_first, h->range_last, range_len,
                      encoded ? " in Content-Encoding " : "", encoded ? h->encoding : "");
        return -1;
    }
    if (encoded) {
        str_sprintf_s(h->fault, sizeof(h->fault),
                      "partial answer in Content-Encoding %s, not identity: its bytes are no "
                      "range of the file",
                      h->encoding);
        return -1;
    }
    return 0;
}

// Decides, at the first body byte of a transfer, how many bytes come before the byte the read
// wants. Bytes count as starting there only when the answer says so: a 206 whose Content-Range
// starts there (or before), or a protocol whose server seeks (FTP, FTPS, SFTP) from the first
// byte asked. A server that ignored the range sends the file from its start, and SCP has no
// ranges at all. Every transfer asks for all bytes from its first one on: it is a stream,
// which later reads go on in instead of asking again, the size probe's too.
int decide_skip(curl_drv_handle *h) {
    const int32_t code = running_scheme(h);
    if (!answer_is_data(h, code)) return status_fault(h);
    if (!h->probing && check_same_file(h, code) != 0) return -1;
    const int64_t want = wanted(h);
    h->stream = 1;
    switch (code) {
        case CURL_SCHEME_FTP:
        case CURL_SCHEME_FTPS:
        case CURL_SCHEME_SFTP:
            h->skip = want - h->from;
            h->stream_next = h->from;
            h->seeks = code == CURL_SCHEME_SFTP || !h->no_rest;
            return 0;
        case CURL_SCHEME_HTTP:
        case CURL_SCHEME_HTTPS:
            if (h->status != 206) break;
            if (h->range_first < 0) {
                str_safecopy(h->fault, sizeof(h->fault),
                             "partial answer without a valid Content-Range");
                return -1;
            }
            if (partial_answer_wrong(h) != 0) {
                h->body_refused = 1;
                return -1;
            }
            if (h->range_first > want || h->range_last < want) {
                str_sprintf_s(h->fault, sizeof(h->fault),
                              "answer of bytes %" PRId64 "-%" PRId64 " for byte %" PRId64,
                              h->range_first, h->range_last, want);
                h->body_refused = 1;
                return -1;
            }
            h->skip = want - h->range_first;
            h->stream_next = h->range_first;
            h->seeks = 1;
            return 0;
        default:
            break;
    }
    const bool http = code == CURL_SCHEME_HTTP || code == CURL_SCHEME_HTTPS;
    // A whole answer is joined to the bytes read before (from the offset on) only when it is
    // the same byte stream: in the open's Content-Encoding, and, in any but identity, of the
    // open's length (check_same_file compared it). A server that compresses as it sends gives
    // other bytes at another level or after a restart of its compressor; only the stored
    // bytes come the same each time.
    if (http && !h->probing) {
        if (!same_encoding(h->encoding, h->open_encoding))
            return other_stream(h, "Content-Encoding %s, was %s at open",
                                encoding_shown(h->encoding), encoding_shown(h->open_encoding));
        int64_t len = -1;
        jt_curl_content_length(h->curl, &len);
        if (!identity_encoding(h->encoding) && (len < 0 || h->size < 0))
            return other_stream(h,
                                "Content-Encoding %s of unknown length, compressed anew for "
                                "each answer as far as can be told",
                                encoding_shown(h->encoding));
    }
    h->skip = want;
    h->stream_next = 0;
    h->seeks = 0;
    if (http && h->from > 0 && !h->told_no_ranges) {
        h->told_no_ranges = 1;
        // At the level the console shows without being asked: a read behind the stream
        // starts the whole file again, which the user should be able to explain.
        PL_LOG(LOG2_ERR, kTag,
               "the server ignores byte ranges: the file is read in one transfer from its start, "
               "again for any read behind it\n");
    }
    return 0;
}

// Adds the n stream bytes at p to those kept for the next reads, within kReadAhead. false when
// they do not fit (or there is no memory): the transfer waits then.
bool spill_add(curl_drv_handle *h, const char *p, size_t n) {
    if (h->spill_off > 0) {
        std::memmove(h->spill, h->spill + h->spill_off, h->spill_len - h->spill_off);
        h->spill_len -= h->spill_off;
        h->spill_off = 0;
    }
    if (h->spill_len + n > std::max(h->spill_cap, kReadAhead)) return false;
    if (h->spill_len + n > h->spill_cap) {
        auto *grown = static_cast<uint8_t *>(os_realloc(h->spill, kReadAhead));
        if (!grown) return false;
        h->spill = grown;
        h->spill_cap = kReadAhead;
    }
    std::memcpy(h->spill + h->spill_len, p, n);
    h->spill_len += n;
    return true;
}

// Keeps the n stream bytes at p for the next read. false when there is no memory for them.
bool spill_keep(curl_drv_handle *h, const char *p, size_t n) {
    if (n > h->spill_cap) {
        // libcurl hands at most CURL_MAX_WRITE_SIZE at once: one allocation per device.
        const size_t cap = std::max<size_t>(n, CURL_MAX_WRITE_SIZE);
        auto *grown = static_cast<uint8_t *>(os_realloc(h->spill, cap));
        if (!grown) return false;
        h->spill = grown;
        h->spill_cap = cap;
    }
    std::memcpy(h->spill, p, n);
    h->spill_len = n;
    h->spill_off = 0;
    return true;
}

// Whether the kept stream bytes have room for one more piece of the body callback (libcurl
// hands at most its receive buffer at once). The transfer is run on only while they do: a
// piece that does not fit pauses it, and libcurl then holds the piece in memory it takes and
// frees for every pause.
bool spill_has_room(const curl_drv_handle *h) {
    return h->spill_len - h->spill_off + static_cast<size_t>(kRecvBuffer) <= kReadAhead;
}

// The file offset of the first stream byte a read can still have.
int64_t stream_pos(const curl_drv_handle *h) {
    return h->stream_next - static_cast<int64_t>(h->spill_len - h->spill_off);
}

// Starts a read at the offset from the kept stream bytes: drops those before it, copies what
// fits, and leaves the rest of the way to the offset to the body callback.
void take_spill(curl_drv_handle *h) {
    int64_t skip = wanted(h) - stream_pos(h);
    const size_t drop = static_cast<size_t>(
        std::min<int64_t>(skip, static_cast<int64_t>(h->spill_len - h->spill_off)));
    h->spill_off += drop;
    skip -= static_cast<int64_t>(drop);
    const size_t take = std::min<size_t>(h->cap - h->filled, h->spill_len - h->spill_off);
    if (take > 0) std::memcpy(h->buf + h->filled, h->spill + h->spill_off, take);
    h->filled += static_cast<uint32_t>(take);
    h->spill_off += take;
    if (h->spill_off == h->spill_len) h->spill_off = h->spill_len = 0;
    h->skip = skip;
}

// ---- libcurl callbacks -------------------------------------------------------------------

// The body of an answer (CURLOPT_WRITEFUNCTION). Drops what comes before the offset and copies
// what fits; past a full target the stream keeps the rest for the next reads, up to kReadAhead,
// and pauses at a piece that does not fit (the size probe, whose target is empty, at its second
// piece).
size_t curl_read_callback(char *ptr, size_t size, size_t nmemb, void *user) {
    auto *h = static_cast<curl_drv_handle *>(user);
    const size_t total = size * nmemb;
    h->heard_ms = os_get_mono_ms();
    if (h->skip < 0 && decide_skip(h) != 0) return 0;
    if (h->filled == h->cap && h->spill_len > 0) {
        // The size probe takes one piece: the copy may never read the file's start.
        if (h->probing || !spill_add(h, ptr, total)) {
            h->paused = 1;
            return CURL_WRITEFUNC_PAUSE;
        }
        h->stream_next += static_cast<int64_t>(total);
        if (h->stream_next > h->high) {
            h->high = h->stream_next;
            h->fruitless = 0;
        }
        return total;
    }
    size_t pos = 0;
    if (h->skip > 0) {
        const size_t drop = static_cast<size_t>(std::min<int64_t>(h->skip, total));
        h->skip -= static_cast<int64_t>(drop);
        pos = drop;
    }
    const size_t take = std::min<size_t>(h->cap - h->filled, total - pos);
    if (take > 0) std::memcpy(h->buf + h->filled, ptr + pos, take);
    h->filled += static_cast<uint32_t>(take);
    pos += take;
    if (pos < total && !spill_keep(h, ptr + pos, total - pos)) {
        str_safecopy(h->fault, sizeof(h->fault), "no memory for the bytes of the next read");
        return 0;
    }
    h->stream_next += static_cast<int64_t>(total);
    if (h->stream_next > h->high) {
        h->high = h->stream_next;
        h->fruitless = 0;
    }
    return total;
}

// Keeps a header value in a validator field when it fits and is printable ASCII (it may go
// back to the server in a header of ours); otherwise the field stays empty and is not compared.
void keep_validator(char (&field)[kValidatorSize], string_view value) {
    field[0] = '\0';
    value = trim(value);
    if (value.size() >= kValidatorSize) return;
    for (const char c : value)
        if (c < 0x20 || c > 0x7e) return;
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
}

// One header line of an answer (CURLOPT_HEADERFUNCTION; FTP's replies come here too): the
// status, Content-Range and validators of the latest HTTP answer; a new status line (a
// redirect, a proxy's CONNECT answer) starts over. Any line is a sign of life of the server.
size_t curl_header_callback(char *ptr, size_t size, size_t nmemb, void *user) {
    auto *h = static_cast<curl_drv_handle *>(user);
    const size_t total = size * nmemb;
    h->heard_ms = os_get_mono_ms();
    const string_view line = trim(string_view(ptr, total));
    constexpr string_view kRange = "content-range:";
    constexpr string_view kEtag = "etag:";
    constexpr string_view kModified = "last-modified:";
    constexpr string_view kEncoding = "content-encoding:";
    if (line.starts_with("HTTP/")) {
        h->status = http_status_of(line);
        h->range_first = h->range_last = h->range_total = -1;
        h->reply_etag[0] = h->reply_modified[0] = h->encoding[0] = '\0';
        http_reason_of(line, h->reason, sizeof(h->reason));
    } else if (iequals_prefix(line, kRange)) {
        const string_view value = line.substr(kRange.size());
        if (!content_range_of(value, &h->range_first, &h->range_last, &h->range_total)) {
            h->range_first = h->range_last = -1;
            h->range_total = unsatisfied_length_of(value);
        }
    } else if (iequals_prefix(line, kEncoding)) {
        printable_copy(trim(line.substr(kEncoding.size())), h->encoding, sizeof(h->encoding));
    } else if (iequals_prefix(line, kEtag)) {
        keep_validator(h->reply_etag, line.substr(kEtag.size()));
    } else if (iequals_prefix(line, kModified)) {
        keep_validator(h->reply_modified, line.substr(kModified.size()));
    }
    return total;
}

// Called while a transfer runs or waits (CURLOPT_XFERINFOFUNCTION): non-zero aborts it when
// the device's stop hook asks to stop.
int curl_progress_callback(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return net_user_stop(static_cast<curl_drv_handle *>(user)->stop, 0);
}

// Header names whose values never reach the log.
constexpr string_view kSecretHeaders[] = {
    "authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};

// Appends text to out (size bytes, at *len), cut where it does not fit.
void put_cut(char *out, size_t size, size_t *len, string_view text) {
    const size_t n = std::min(text.size(), size - 1 - *len);
    std::memcpy(out + *len, text.data(), n);
    *len += n;
    out[*len] = '\0';
}

// The name of a secret header at the front of text (letters in any case), "" none.
string_view secret_header_at(string_view text) {
    for (const string_view name : kSecretHeaders)
        if (iequals_prefix(text, name)) return name;
    return {};
}

// One line of libcurl's trace as it may be logged, into out (size bytes): the value of every
// header that carries a credential becomes "_", whether the line is the header itself
// ("Cookie: ...") or a note that names it in brackets, as HTTP/2's ("[cookie: ...]"); an FTP
// password too; and every URL and query in it is shown as the device's name is (logins and
// the values of key=, password=, cookie= ... masked), the target of a request line apart, so
// that its protocol version stays.
void mask_trace_line(string_view line, curl_infotype type, char *out, size_t size) {
    out[0] = '\0';
    size_t len = 0;
    if (const string_view name = secret_header_at(line); !name.empty()) {
        put_cut(out, size, &len, line.substr(0, name.size()));
        put_cut(out, size, &len, " _");
        return;
    }
    if (type == CURLINFO_HEADER_OUT && iequals_prefix(line, "PASS ")) {
        put_cut(out, size, &len, "PASS _");
        return;
    }
    // Bracketed headers first: their values may run past a blank, where the URL masking below
    // would stop.
    char bracketed[kNameSize];
    size_t blen = 0;
    bracketed[0] = '\0';
    for (size_t i = 0; i < line.size();) {
        const string_view name = line[i] == '[' ? secret_header_at(line.substr(i + 1)) : "";
        if (name.empty()) {
            put_cut(bracketed, sizeof(bracketed), &blen, line.substr(i, 1));
            ++i;
            continue;
        }
        const size_t close = line.find(']', i);
        put_cut(bracketed, sizeof(bracketed), &blen, line.substr(i, 1 + name.size()));
        put_cut(bracketed, sizeof(bracketed), &blen, " _]");
        i = close == string_view::npos ? line.size() : close + 1;
    }
    line = string_view(bracketed, blen);
    // "GET /path?query HTTP/1.1": the target alone is a URL.
    const size_t sp = line.find(' ');
    const size_t sp2 = sp == string_view::npos ? sp : line.find(' ', sp + 1);
    if (type == CURLINFO_HEADER_OUT && sp2 != string_view::npos &&
        line.substr(sp2 + 1).starts_with("HTTP/")) {
        const string_view t = line.substr(sp + 1, sp2 - sp - 1);
        char raw[kNameSize];
        const size_t n = std::min(t.size(), sizeof(raw) - 1);
        std::memcpy(raw, t.data(), n);
        raw[n] = '\0';
        char target[kNameSize];
        str_mask_secrets(raw, target, sizeof(target));
        put_cut(out, size, &len, line.substr(0, sp + 1));
        put_cut(out, size, &len, target);
        put_cut(out, size, &len, line.substr(sp2));
        return;
    }
    str_mask_secrets(bracketed, out, size);
}

// libcurl's verbose output (CURLOPT_DEBUGFUNCTION): its notes and the header lines in both
// directions, one log line each, masked by mask_trace_line. Body bytes are not logged.
int curl_debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *) {
    char mark;
    switch (type) {
        case CURLINFO_TEXT:
            mark = '*';
            break;
        case CURLINFO_HEADER_IN:
            mark = '<';
            break;
        case CURLINFO_HEADER_OUT:
            mark = '>';
            break;
        default:
            return 0;
    }
    if (log2_get_level(nullptr) < static_cast<int>(LOG2_DBG)) return 0;
    string_view rest(data, size);
    char shown[kNameSize];
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == string_view::npos ? rest.size() : nl + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        mask_trace_line(line, type, shown, sizeof(shown));
        PL_LOG(LOG2_DBG, kTag, "%c %s\n", mark, shown);
    }
    return 0;
}

// Accepts the server's SSH host key only when known_hosts holds it (CURLOPT_SSH_KEYFUNCTION).
int curl_ssh_key_callback(CURL *, const curl_khkey *, const curl_khkey *, curl_khmatch match,
                          void *) {
    if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
    PL_LOG(LOG2_ERR, kTag, "ssh host key %s known_hosts: refused\n",
           match == CURLKHMATCH_MISMATCH ? "differs from" : "is not in");
    return CURLKHSTAT_REJECT;
}

// ---- libcurl and its global state ---------------------------------------------------------

std::mutex g_global_mutex;
bool g_global_inited = false;
bool g_lib_tried = false;
os_dl_lib g_curl_lib{.file = "libcurl.so.4"};

int load_curl() {
    curl_fns &f = g_curl;
    const os_dl_sym syms[] = {
        OS_DL_SYM(f.global_init, curl_global_init),
        OS_DL_SYM(f.global_cleanup, curl_global_cleanup),
        OS_DL_SYM(f.easy_init, curl_easy_init),
        OS_DL_SYM(f.easy_cleanup, curl_easy_cleanup),
        OS_DL_SYM(f.easy_setopt, curl_easy_setopt),
        OS_DL_SYM(f.easy_getinfo, curl_easy_getinfo),
        OS_DL_SYM(f.easy_strerror, curl_easy_strerror),
        OS_DL_SYM(f.easy_pause, curl_easy_pause),
        OS_DL_SYM(f.multi_init, curl_multi_init),
        OS_DL_SYM(f.multi_cleanup, curl_multi_cleanup),
        OS_DL_SYM(f.multi_add_handle, curl_multi_add_handle),
        OS_DL_SYM(f.multi_remove_handle, curl_multi_remove_handle),
        OS_DL_SYM(f.multi_perform, curl_multi_perform),
        OS_DL_SYM(f.multi_info_read, curl_multi_info_read),
        OS_DL_SYM(f.multi_poll, curl_multi_poll),
        OS_DL_SYM(f.multi_strerror, curl_multi_strerror),
        OS_DL_SYM(f.slist_append, curl_slist_append),
        OS_DL_SYM(f.slist_free_all, curl_slist_free_all),
    };
    return os_dl_load(&g_curl_lib, syms);
}

// Loads libcurl (tried once per process) and sets it up (again after bdrv_curl_exit). Every
// open passes here before it calls libcurl: the lock orders the table's writes before them.
int curl_global_once(pl_error *errp) {
    const std::lock_guard<std::mutex> lock(g_global_mutex);
    if (g_global_inited) return 0;
    if (!g_lib_tried) {
        g_lib_tried = true;
        load_curl();
    }
    if (!g_curl_lib.handle) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", g_curl_lib.why);
        return -1;
    }
    const CURLcode rc = g_curl.global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "curl_global_init: %s", g_curl.easy_strerror(rc));
        return -1;
    }
    // libcurl and libssh2 take and free memory for every packet they receive, on the copy's
    // worker thread; its arena would give the pages of a free top back to the system each
    // time and fault them in again at the next packet, which cost an SCP copy a fifth of its
    // speed. Free memory up to kTrimAbove stays with the process instead.
    mallopt(M_TRIM_THRESHOLD, kTrimAbove);
    // Setting the trim threshold stops the allocator from raising its mmap threshold as large
    // blocks are freed: it would stay at 128 KiB, and libcurl's receive buffer of every
    // transfer (kRecvBuffer) would be mapped, faulted in page by page and unmapped again, once
    // per request of a link that drops (half the time of such a copy) and at each pause.
    mallopt(M_MMAP_THRESHOLD, kMmapAbove);
    g_global_inited = true;
    return 0;
}

// ---- Open --------------------------------------------------------------------------------

int bdrv_curl_close(void *handle);
using handle_ptr = c_ptr<curl_drv_handle, bdrv_curl_close>;

int fail(pl_error *errp, int32_t code, const char *text) {
    errp_set(errp, __FILE__, __LINE__, "bdrv_curl_open", code, "%s", text);
    return -1;
}

// Whether a text, raw or percent-encoded, holds a byte that would end a request line or a
// header sent with it (CR, LF), or cut its value short (NUL), once decoded.
bool breaks_lines(string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') return true;
        if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '0' &&
            std::strchr("0aAdD", text[i + 2]) != nullptr)
            return true;
    }
    return false;
}

int line_break_refused(pl_error *errp, const char *what) {
    errp_set(errp, __FILE__, __LINE__, "bdrv_curl_open", VERR_INVALID_PARAMETER,
             "%s holds a CR, LF or NUL byte, which would end a line of the request: refused", what);
    return -1;
}

// Refuses the items of the name's query whose values go into a request line or header of
// their own (a cookie, a login, FTP's PORT) when a value would break the line: a value
// decoded as it stands could add headers or commands of its own to the request.
int check_line_values(const char *name, pl_error *errp) {
    constexpr const char *kLineKeys[] = {"cookie", "username", "password", "ftpport"};
    const char *q = std::strchr(name, '?');
    string_view query = q ? string_view(q + 1) : string_view();
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const string_view item = query.substr(0, amp);
        query.remove_prefix(amp == string_view::npos ? query.size() : amp + 1);
        const size_t eq = item.find('=');
        if (eq == string_view::npos) continue;
        const string_view key = trim(item.substr(0, eq));
        for (const char *k : kLineKeys)
            if (key == k && breaks_lines(item.substr(eq + 1))) return line_break_refused(errp, k);
    }
    return 0;
}

// A copy of a percent-encoded login part of the URL, decoded; null for an empty part.
int dup_login_part(const char *part, char **out, pl_error *errp) {
    if (*part == '\0') return 0;
    if (breaks_lines(part)) return line_break_refused(errp, "the login of the URL");
    char decoded[STR_URL_PART_SIZE];
    if (strlen(part) >= sizeof(decoded) ||
        str_unescape_url_args(part, decoded, sizeof(decoded)) != 0)
        return fail(errp, VERR_INVALID_PARAMETER, "user name or password of the URL too long");
    *out = os_strdup(decoded);
    return *out ? 0 : fail(errp, VERR_NO_MEMORY, "");
}

// A copy of a query value (at most 4095 bytes); the old copy goes. Absent: nothing changes.
int dup_query(const char *name, const char *key, char **out, pl_error *errp) {
    if (!url_query_has_key(name, key)) return 0;
    char *v = url_get_query_dup(name, key, "");
    if (!v) return fail(errp, VERR_NO_MEMORY, "");
    os_free(*out);
    *out = v;
    return 0;
}

int32_t query_seconds(const char *name, const char *key, int32_t def) {
    const int32_t v = url_get_query_int(name, key, def);
    return v > 0 ? v : def;
}

// The proxy of the device: "proxy_url" (Base64 of the URL and its NUL, either alphabet) or
// the proxy file's entry "proxy", else what the environment names.
int read_proxy(curl_drv_handle *h, const char *name, pl_error *errp) {
    char encoded[kNameSize] = "";
    char proxy_url[kNameSize] = "";
    char proxy_name[256] = "";
    url_get_query_str(name, "proxy_url", "", encoded, sizeof(encoded));
    url_get_query_str(name, "proxy", "", proxy_name, sizeof(proxy_name));
    if (encoded[0] != '\0') {
        const int n = str_base64_decode(encoded, proxy_url, sizeof(proxy_url) - 1);
        if (n < 0) return fail(errp, VERR_INVALID_PARAMETER, "proxy_url is not Base64 text");
        proxy_url[n] = '\0';
    }
    return conf_proxy_get(proxy_url, proxy_name, &h->proxy, errp) < 0 ? -1 : 0;
}

// The name as libcurl gets it. An HTTP query belongs to the resource (signed links depend on
// every byte and the order of its items), except the device options, which are removed. The
// other schemes send no query.
int make_url(curl_drv_handle *h, const char *name, pl_error *errp) {
    if (str_safecopy(h->url, sizeof(h->url), name) != 0)
        return fail(errp, VERR_INVALID_PARAMETER, "URL too long");
    // The URL goes into the request line as it is written.
    for (const char c : string_view(h->url))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return fail(errp, VERR_INVALID_PARAMETER,
                        "URL holds a control byte, which would break the request line: refused");
    char *q = std::strchr(h->url, '?');
    if (!q) return 0;
    if (h->scheme != CURL_SCHEME_HTTP && h->scheme != CURL_SCHEME_HTTPS) {
        *q = '\0';
        return 0;
    }
    char alg[64] = "";
    url_get_query_str(name, "alg", "", alg, sizeof(alg));
    auto drop = [&](const char *key) {
        if (url_query_has_key(h->url, key) && url_del_query(h->url, key, sizeof(h->url)) != 0)
            return false;
        // An item the reader finds but the remover does not (blanks around the key) would
        // still go out.
        return !url_query_has_key(h->url, key);
    };
    for (const char *key : kDeviceKeys)
        if (!drop(key)) {
            errp_set(errp, __FILE__, __LINE__, "bdrv_curl_open", VERR_INVALID_PARAMETER,
                     "device option [%s] cannot be taken out of the URL", key);
            return -1;
        }
    if (alg[0] != '\0' && !drop("key"))
        return fail(errp, VERR_INVALID_PARAMETER,
                    "device option [key] cannot be taken out of the URL");
    // Nothing left of the query: no '?' either.
    const size_t len = strlen(h->url);
    if (len > 0 && h->url[len - 1] == '?') h->url[len - 1] = '\0';
    return 0;
}

// Reads the name's settings into the handle.
int read_settings(curl_drv_handle *h, const char *name, pl_error *errp) {
    const curl_scheme *s = scheme_of_name(name);
    h->scheme = s ? s->code : CURL_SCHEME_OTHER;
    h->tls = s ? s->tls : 0;
    h->connect_timeout = kDefConnectTimeout;
    h->read_timeout = kDefReadTimeout;
    char buf[kNameSize];
    str_url url{};
    if (url_parser(&url, buf, sizeof(buf), name) != 0) {
        char shown[kNameSize];
        errp_set(errp, __FILE__, __LINE__, "bdrv_curl_open", VERR_INVALID_PARAMETER,
                 "invalid URL [%s]", url_safe_hide_fmt(name, shown, sizeof(shown)));
        return -1;
    }
    if (dup_login_part(url.user, &h->username, errp) != 0 ||
        dup_login_part(url.passwd, &h->password, errp) != 0)
        return -1;
    // A name that ends in '/' asks FTP and SFTP for the directory's listing, which is no file
    // (and SCP for nothing it could send).
    const bool lists = h->scheme == CURL_SCHEME_FTP || h->scheme == CURL_SCHEME_FTPS ||
                       h->scheme == CURL_SCHEME_SFTP || h->scheme == CURL_SCHEME_SCP;
    if (lists && string_view(url.path).ends_with('/'))
        return fail(errp, VERR_IS_A_DIRECTORY, kDirectory);
    // Without '?' there is no query: the readers below would take the whole name for one.
    const bool query = std::strchr(name, '?') != nullptr;
    if (query) {
        if (check_line_values(name, errp) != 0) return -1;
        h->connect_timeout = query_seconds(name, "connect_timeout", kDefConnectTimeout);
        h->read_timeout = query_seconds(name, "read_timeout", kDefReadTimeout);
        if (dup_query(name, "username", &h->username, errp) != 0 ||
            dup_query(name, "password", &h->password, errp) != 0 ||
            dup_query(name, "cookie", &h->cookie, errp) != 0 ||
            dup_query(name, "ftpport", &h->ftpport, errp) != 0)
            return -1;
        h->debug = url_get_query_int(name, "debug", 0);
    }
    if (read_proxy(h, query ? name : "", errp) != 0) return -1;
    // SCP and SFTP names check the server's host key against known_hosts. No other name
    // reaches an SSH server (no redirect leads to one); they get the file all the same, or one
    // without hosts when there is no HOME.
    const char *home = os_getenv("HOME");
    const bool ssh = h->scheme == CURL_SCHEME_SCP || h->scheme == CURL_SCHEME_SFTP;
    if (!home || *home == '\0') {
        if (ssh)
            return fail(errp, VERR_INVALID_PARAMETER,
                        "HOME is not set: no known_hosts to check the server's host key against");
        str_safecopy(h->known_hosts, sizeof(h->known_hosts), "/dev/null");
    } else if (str_sprintf_s(h->known_hosts, sizeof(h->known_hosts), "%s/.ssh/known_hosts", home) <
               0) {
        return fail(errp, VERR_INVALID_PARAMETER, "HOME too long");
    }
    return make_url(h, name, errp);
}

// Our request headers, (re)built after the size probe too. The cookie is a credential: it
// goes as a header of our own, which libcurl sends only to the host, port and scheme that the
// name gives, never on to where a redirect points (CURLOPT_COOKIE would follow every
// redirect), and never to a proxy's CONNECT. The bytes are wanted as the server stores them:
// a server that compresses what it sends would give ranges of its compressed body. If-Range
// carries the validator of the file at open, so that a server whose file changed answers a
// range with the whole new file, which the answer's own validators then show.
int set_headers(curl_drv_handle *h, pl_error *errp) {
    g_curl.easy_setopt(h->curl, CURLOPT_HTTPHEADER, nullptr);
    g_curl.slist_free_all(h->headers);
    h->headers = nullptr;
    char line[kNameSize + 16];
    auto add = [&](const char *name, const char *value) {
        const int n = str_sprintf_s(line, sizeof(line), "%s: %s", name, value);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(line))
            return fail(errp, VERR_INVALID_PARAMETER, "cookie too long");
        curl_slist *more = g_curl.slist_append(h->headers, line);
        if (!more) return fail(errp, VERR_NO_MEMORY, "");
        h->headers = more;
        return 0;
    };
    if (h->cookie && h->cookie[0] != '\0' && add("Cookie", h->cookie) != 0) return -1;
    if (add("Accept-Encoding", "identity") != 0) return -1;
    // A weak ETag must not be sent as If-Range: a Last-Modified date stands in for it.
    const bool strong = h->etag[0] == '"';
    const char *validator = strong ? h->etag : h->modified;
    if (validator[0] != '\0' && add("If-Range", validator) != 0) return -1;
    CURLcode rc = g_curl.easy_setopt(h->curl, CURLOPT_HTTPHEADER, h->headers);
    if (rc == CURLE_OK)
        rc = g_curl.easy_setopt(h->curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    return rc == CURLE_OK ? 0 : fail(errp, VERR_GENERAL_FAILURE, g_curl.easy_strerror(rc));
}

const redirect_rule &redirects_of(const curl_drv_handle *h) {
    return h->scheme == CURL_SCHEME_HTTPS ? kRedirectsFromHttps : kRedirects;
}

// The options of the easy handle that every transfer shares.
int curl_init_state(curl_drv_handle *h, pl_error *errp) {
    CURL *c = h->curl;
    CURLcode rc = CURLE_OK;
#define JT_SETOPT(opt, value) \
    if (rc == CURLE_OK) rc = g_curl.easy_setopt(c, opt, value)
    JT_SETOPT(CURLOPT_URL, h->url);
    // Every name, not only a TLS one: a plain HTTP name may be redirected to HTTPS.
    JT_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
    JT_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) {
        char ca_file[4096];
        if (jt_conf_ca_file(ca_file, sizeof(ca_file)) != 0)
            return fail(errp, VERR_INVALID_PARAMETER, "CA file name too long");
        rc = jt_curl_ca_file(c, ca_file);
        PL_LOG(LOG2_DBG, kTag, "CURLOPT_CAINFO ret=%d\n", static_cast<int>(rc));
    }
    if (rc == CURLE_OK && set_headers(h, errp) != 0) return -1;
    JT_SETOPT(CURLOPT_CONNECTTIMEOUT, static_cast<long>(h->connect_timeout));
    // A stream lives across reads: each read bounds its own time (drive_transfer), not libcurl.
    JT_SETOPT(CURLOPT_TIMEOUT, 0L);
    // No Referer on a redirect: the URL it would carry may hold the query's secrets (a signed
    // link's signature, an access key), and the host it leads to is the redirect's choice.
    JT_SETOPT(CURLOPT_AUTOREFERER, 0L);
    JT_SETOPT(CURLOPT_FOLLOWLOCATION, 1L);
    JT_SETOPT(CURLOPT_MAXREDIRS, kMaxRedirects);
    JT_SETOPT(CURLOPT_NOSIGNAL, 1L);
    JT_SETOPT(CURLOPT_FAILONERROR, 1L);
    // The bytes as the server stores them: a range of a decoded body is no range of the file.
    JT_SETOPT(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Fewer, larger socket reads than libcurl's 16 KiB (the curl tool takes 100 KiB too).
    JT_SETOPT(CURLOPT_BUFFERSIZE, kRecvBuffer);
    JT_SETOPT(CURLOPT_WRITEFUNCTION, curl_read_callback);
    JT_SETOPT(CURLOPT_WRITEDATA, h);
    JT_SETOPT(CURLOPT_HEADERFUNCTION, curl_header_callback);
    JT_SETOPT(CURLOPT_HEADERDATA, h);
    JT_SETOPT(CURLOPT_XFERINFOFUNCTION, curl_progress_callback);
    JT_SETOPT(CURLOPT_XFERINFODATA, h);
    JT_SETOPT(CURLOPT_NOPROGRESS, 0L);
    // FTP asks MDTM and SFTP the file's attributes: the modification time a replaced file
    // shows.
    JT_SETOPT(CURLOPT_FILETIME, 1L);
    JT_SETOPT(CURLOPT_PRIVATE, h);
    JT_SETOPT(CURLOPT_ERRORBUFFER, h->errbuf);
    // Separate options keep a ':' in a user name (the "user:password" form would split there).
    if (h->username) JT_SETOPT(CURLOPT_USERNAME, h->username);
    if (h->password) JT_SETOPT(CURLOPT_PASSWORD, h->password);
    if (h->ftpport && (h->scheme == CURL_SCHEME_FTP || h->scheme == CURL_SCHEME_FTPS))
        JT_SETOPT(CURLOPT_FTPPORT, h->ftpport);
    if (h->proxy.ip[0] != '\0') {
        char proxy[sizeof(h->proxy.ip) + 16];
        const bool v6 = std::strchr(h->proxy.ip, ':') != nullptr;
        str_sprintf_s(proxy, sizeof(proxy), v6 ? "[%s]:%d" : "%s:%d", h->proxy.ip, h->proxy.port);
        JT_SETOPT(CURLOPT_PROXY, proxy);
        JT_SETOPT(CURLOPT_PROXYTYPE,
                  h->proxy.id == PROXY_SOCKS4   ? static_cast<long>(CURLPROXY_SOCKS4)
                  : h->proxy.id == PROXY_SOCKS5 ? static_cast<long>(CURLPROXY_SOCKS5)
                                                : static_cast<long>(CURLPROXY_HTTP));
        if (h->proxy.user[0] != '\0') JT_SETOPT(CURLOPT_PROXYUSERNAME, h->proxy.user);
        if (h->proxy.pwd[0] != '\0') JT_SETOPT(CURLOPT_PROXYPASSWORD, h->proxy.pwd);
        if (h->tls) JT_SETOPT(CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        // The proxy decision above is the only one: libcurl's own reading of the environment
        // (https_proxy, all_proxy) is switched off.
        JT_SETOPT(CURLOPT_PROXY, "");
    }
    if (rc == CURLE_OK) rc = jt_curl_protocols(c, kProtocols, redirects_of(h).protocols);
    JT_SETOPT(CURLOPT_SSH_KNOWNHOSTS, h->known_hosts);
    JT_SETOPT(CURLOPT_SSH_KEYFUNCTION, curl_ssh_key_callback);
    if (h->debug != 0) {
        JT_SETOPT(CURLOPT_DEBUGFUNCTION, curl_debug_callback);
        JT_SETOPT(CURLOPT_VERBOSE, 1L);
    }
#undef JT_SETOPT
    if (rc != CURLE_OK) return fail(errp, VERR_GENERAL_FAILURE, g_curl.easy_strerror(rc));
    return 0;
}

// ---- Transfers ----------------------------------------------------------------------------

// Ends the transfer under way, if any, and forgets its stream.
void end_transfer(curl_drv_handle *h) {
    if (h->attached) g_curl.multi_remove_handle(h->multi, h->curl);
    h->attached = 0;
    h->paused = 0;
    h->stream = 0;
    h->broken = CURLE_OK;
    h->spill_len = h->spill_off = 0;
}

// Starts a new transfer for the read set up in the handle, of every byte from from on: with
// ranged, it asks the range "from-" (HTTP, FTP's REST, SFTP's seek), else the whole file.
CURLcode start_transfer(curl_drv_handle *h, int64_t from, bool ranged) {
    end_transfer(h);
    h->status = 0;
    h->reason[0] = '\0';
    h->range_first = h->range_last = h->range_total = -1;
    h->reply_etag[0] = h->reply_modified[0] = h->encoding[0] = '\0';
    h->errbuf[0] = '\0';
    h->skip = -1;
    h->stream_next = 0;
    h->seeks = 0;
    h->body_refused = 0;
    h->from = ranged ? from : 0;
    h->high_before = h->high;
    const char *range = nullptr;
    if (ranged) {
        // Where the reads end is known, the server is asked for no byte past it: bytes sent
        // beyond would be dropped, and would take the link's time.
        const bool http = h->scheme == CURL_SCHEME_HTTP || h->scheme == CURL_SCHEME_HTTPS;
        if (http && !h->probing && h->read_end > from)
            str_sprintf_s(h->range, sizeof(h->range), "%" PRId64 "-%" PRId64, from,
                          h->read_end - 1);
        else
            str_sprintf_s(h->range, sizeof(h->range), "%" PRId64 "-", from);
        range = h->range;
    }
    CURLcode rc = g_curl.easy_setopt(h->curl, CURLOPT_RANGE, range);
    if (rc != CURLE_OK) return rc;
    const CURLMcode mc = g_curl.multi_add_handle(h->multi, h->curl);
    if (mc != CURLM_OK) {
        str_safecopy(h->fault, sizeof(h->fault), g_curl.multi_strerror(mc));
        return CURLE_FAILED_INIT;
    }
    h->attached = 1;
    return CURLE_OK;
}

// Runs the transfer until it ends, or, for a stream, until the read's target is full and what
// has arrived after it is kept (up to kReadAhead, without waiting for more); the result of the
// transfer then, or CURLE_OK for a full target. The stop hook ends it, and so does a server
// that sends nothing for read_timeout seconds (counted from start, the read's start, or the
// latest byte the callbacks saw): a slow link that keeps sending is waited for, however long a
// block takes. Any failure ends the transfer; one after the target was full keeps the bytes
// received for the next read, with the failure in broken: the size probe's too (its target is
// empty) once it has kept body bytes, so that an answer that breaks off right after its head
// fails no open, and the first read asks on from where it broke off.
CURLcode drive_transfer(curl_drv_handle *h, uint64_t start) {
    const uint64_t limit = static_cast<uint64_t>(h->read_timeout) * 1000;
    h->heard_ms = start;
    if (h->paused) {
        // The held piece may come to the body callback right here.
        h->paused = 0;
        const CURLcode rc = g_curl.easy_pause(h->curl, CURLPAUSE_CONT);
        if (rc != CURLE_OK) {
            end_transfer(h);
            return rc;
        }
    }
    for (;;) {
        const int64_t before = h->stream_next;
        int running = 0;
        const CURLMcode mc = g_curl.multi_perform(h->multi, &running);
        if (mc != CURLM_OK) {
            str_safecopy(h->fault, sizeof(h->fault), g_curl.multi_strerror(mc));
            end_transfer(h);
            return CURLE_FAILED_INIT;
        }
        int left = 0;
        while (const CURLMsg *m = g_curl.multi_info_read(h->multi, &left)) {
            if (m->msg != CURLMSG_DONE || m->easy_handle != h->curl) continue;
            CURLcode rc = m->data.result;
            // A stream that ended keeps its last bytes for the reads after this one.
            g_curl.multi_remove_handle(h->multi, h->curl);
            h->attached = 0;
            h->paused = 0;
            // An answer without a body is no file either (a 3xx without Location, a 204).
            if (rc == CURLE_OK && !answer_is_data(h, running_scheme(h))) {
                status_fault(h);
                rc = CURLE_HTTP_RETURNED_ERROR;
            }
            if (rc != CURLE_OK && h->stream && h->filled == h->cap &&
                (!h->probing || h->spill_len > h->spill_off)) {
                h->broken = rc;
                return CURLE_OK;
            }
            if (rc != CURLE_OK) end_transfer(h);
            return rc;
        }
        if (h->stream && h->filled == h->cap) {
            if (h->probing || h->paused || h->stream_next == before || !spill_has_room(h))
                return CURLE_OK;
            continue;
        }
        if (net_user_stop(h->stop, 0)) {
            end_transfer(h);
            return CURLE_ABORTED_BY_CALLBACK;
        }
        const uint64_t now = os_get_mono_ms();
        const uint64_t deadline = h->heard_ms + limit;
        if (now >= deadline) {
            str_sprintf_s(h->fault, sizeof(h->fault),
                          "Timeout was reached: nothing received for %d s (read_timeout)",
                          h->read_timeout);
            end_transfer(h);
            return CURLE_OPERATION_TIMEDOUT;
        }
        g_curl.multi_poll(h->multi, nullptr, 0,
                          static_cast<int>(std::min<uint64_t>(deadline - now, kPollSliceMs)),
                          nullptr);
    }
}

// A redirect that libcurl refused to follow: the failure names the scheme it led to (only the
// scheme: the URL may hold a login). false when the transfer was not redirected.
bool redirect_refused(curl_drv_handle *h) {
    long count = 0;
    const char *target = nullptr;
    if (g_curl.easy_getinfo(h->curl, CURLINFO_REDIRECT_COUNT, &count) != CURLE_OK || count <= 0 ||
        g_curl.easy_getinfo(h->curl, CURLINFO_EFFECTIVE_URL, &target) != CURLE_OK || !target)
        return false;
    const string_view url(target);
    size_t n = 0;
    while (n < url.size() && n < 16 &&
           (std::isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' || url[n] == '-' ||
            url[n] == '.'))
        ++n;
    if (n == 0 || !url.substr(n).starts_with("://")) return false;
    str_sprintf_s(h->fault, sizeof(h->fault),
                  "redirect to %.*s:// refused: redirects are followed only to %s",
                  static_cast<int>(n), url.data(), redirects_of(h).words);
    return true;
}

// libcurl names the address it could not reach, not that it was the proxy's: a user would look
// for the fault at the server. The connection through a proxy goes to the proxy alone (the
// server is the proxy's to reach, and a refusal there comes as the proxy's answer, whose
// CONNECT code is then set), so a failed connect or a failed resolve of the proxy's own name
// is the proxy's.
bool proxy_unreached(curl_drv_handle *h, CURLcode rc) {
    if (h->proxy.ip[0] == '\0') return false;
    if (rc == CURLE_COULDNT_RESOLVE_PROXY) return true;
    if (rc == CURLE_COULDNT_RESOLVE_HOST) return std::strstr(h->errbuf, h->proxy.ip) != nullptr;
    if (rc != CURLE_COULDNT_CONNECT) return false;
    long answered = 0;
    return g_curl.easy_getinfo(h->curl, CURLINFO_HTTP_CONNECTCODE, &answered) != CURLE_OK ||
           answered == 0;
}

// Why a transfer failed, in words: the fault noted while it ran (by a callback or a check), a
// file that shrank since the open, a time limit with the option that sets it, the HTTP status
// with the server's reason phrase, the scheme of a refused redirect, or libcurl's text (said to
// be the proxy's where it is).
const char *failure_text(curl_drv_handle *h, CURLcode rc) {
    if (h->fault[0] != '\0') return h->fault;
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl's only limit here is that of setting the connection up.
            str_sprintf_s(h->fault, sizeof(h->fault),
                          "Timeout was reached: no connection within %d s (connect_timeout)",
                          h->connect_timeout);
            return h->fault;
        case CURLE_BAD_DOWNLOAD_RESUME:
            // FTP and SFTP: the file ends before the offset asked, which lay inside it at open.
            file_changed(h, "it ends before byte %" PRId64 ", was %" PRId64 " bytes at open",
                         h->from, h->size);
            return h->fault;
        case CURLE_HTTP_RETURNED_ERROR:
            // A range that lay inside the file at open, refused for the length the file has now.
            if (h->status == 416 && h->size >= 0 && h->range_total >= 0 &&
                h->range_total != h->size) {
                size_changed(h, h->range_total);
                return h->fault;
            }
            if (h->status <= 0) break;
            status_fault(h);
            return h->fault;
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (redirect_refused(h)) return h->fault;
            break;
        default:
            break;
    }
    // libcurl's own words name the reason (which certificate check failed, which address
    // refused); its code's text says what kind of failure it was.
    const char *kind = g_curl.easy_strerror(rc);
    // A stop asked through the callbacks: libcurl's words add nothing.
    if (h->errbuf[0] == '\0' || rc == CURLE_ABORTED_BY_CALLBACK) return kind;
    size_t n = strlen(h->errbuf);
    while (n > 0 && (h->errbuf[n - 1] == '\n' || h->errbuf[n - 1] == '\r')) h->errbuf[--n] = '\0';
    const char *whose = proxy_unreached(h, rc) ? "the proxy cannot be reached: " : "";
    if (std::strstr(h->errbuf, kind) != nullptr)
        str_sprintf_s(h->fault, sizeof(h->fault), "%s%s", whose, h->errbuf);
    else
        str_sprintf_s(h->fault, sizeof(h->fault), "%s%s: %s", whose, kind, h->errbuf);
    return h->fault;
}

// A size probe: a transfer of the whole file (over HTTP the range "0-", whose answer gives the
// file's length however the body is sent) that stays, for the first reads to go on in; the
// length the server announced goes to len (-1 none).
CURLcode run_probe(curl_drv_handle *h, int64_t *len) {
    h->probing = 1;
    h->buf = nullptr;
    h->cap = h->filled = 0;
    h->offset = 0;
    h->fault[0] = '\0';
    const bool http = h->scheme == CURL_SCHEME_HTTP || h->scheme == CURL_SCHEME_HTTPS;
    CURLcode rc = start_transfer(h, 0, http);
    if (rc == CURLE_OK) rc = drive_transfer(h, os_get_mono_ms());
    h->probing = 0;
    *len = -1;
    const int32_t code = running_scheme(h);
    const bool http_answer = code == CURL_SCHEME_HTTP || code == CURL_SCHEME_HTTPS;
    // An empty file has no byte 0 to send.
    if (http_answer && rc == CURLE_HTTP_RETURNED_ERROR && h->status == 416 && h->range_total == 0) {
        *len = 0;
        return CURLE_OK;
    }
    // An answer whose body no read can take still gives the size: the open goes through, and
    // the reads, which meet the same answer, fail.
    if (rc == CURLE_WRITE_ERROR && h->body_refused && h->range_total > 0) {
        end_transfer(h);
        *len = h->range_total;
        return CURLE_OK;
    }
    if (rc != CURLE_OK) return rc;
    CURLcode got = CURLE_OK;
    if (http_answer && h->status == 206)
        *len = h->range_total;
    else
        got = jt_curl_content_length(h->curl, len);
    PL_LOG(LOG2_DBG, kTag, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%" PRId64 "\n", static_cast<int>(got),
           *len);
    return CURLE_OK;
}

// The error code of a failed transfer, for the copy engine's choice whether to try again and
// its exit status: a file replaced since the open has its own, and so has a missing file (404,
// 410, FTP's and SFTP's "no such file"), as a local one; a dropped connection, a short body, a
// time-out, a stalled or reset HTTP/2 stream and an answer that says "try later" (408, 429,
// 5xx) are passing faults of the network or the server; a refused connection (a server not up
// yet) is said as such, for the run's retry= to cover; the rest (a refusal, a certificate or a
// login that does not pass) would meet the same answer again.
int32_t failure_code(const curl_drv_handle *h, CURLcode rc) {
    if (h->changed) return VERR_DISK_CHANGE;
    switch (rc) {
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return VERR_FILE_NOT_FOUND;
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            g_curl.easy_getinfo(h->curl, CURLINFO_OS_ERRNO, &os_errno);
            return os_errno == ECONNREFUSED ? VERR_NET_CONNECTION_REFUSED : VERR_GENERAL_FAILURE;
        }
        case CURLE_OPERATION_TIMEDOUT:
            return VERR_TIMEOUT;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_ACCEPT_TIMEOUT:
        case CURLE_SSH:
            return VERR_NET_IO_ERROR;
        case CURLE_HTTP_RETURNED_ERROR:
            if (h->status == 404 || h->status == 410) return VERR_FILE_NOT_FOUND;
            return h->status == 408 || h->status == 429 || h->status >= 500 ? VERR_NET_IO_ERROR
                                                                            : VERR_GENERAL_FAILURE;
        default:
            return VERR_GENERAL_FAILURE;
    }
}

// The body of a directory listing (CURLOPT_WRITEFUNCTION of sftp_names_directory): its first
// byte is enough.
size_t listing_callback(char *, size_t, size_t, void *user) {
    *static_cast<bool *>(user) = true;
    return 0;
}

// Whether an SFTP name that could not be read as a file names a directory: the server opens
// one as a file and then fails its read with a general fault, which would be tried again and
// again. Its listing (the name with '/' after it) says; one more session, on a failed open
// only, bounded by the device's time-outs.
bool sftp_names_directory(curl_drv_handle *h) {
    char listing[kNameSize];
    if (str_sprintf_s(listing, sizeof(listing), "%s/", h->url) < 0) return false;
    CURL *c = h->curl;
    bool entry = false;
    bool listed = false;
    if (g_curl.easy_setopt(c, CURLOPT_URL, listing) == CURLE_OK &&
        g_curl.easy_setopt(c, CURLOPT_DIRLISTONLY, 1L) == CURLE_OK &&
        g_curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, listing_callback) == CURLE_OK &&
        g_curl.easy_setopt(c, CURLOPT_WRITEDATA, &entry) == CURLE_OK &&
        g_curl.multi_add_handle(h->multi, c) == CURLM_OK) {
        const uint64_t give_up =
            os_get_mono_ms() + static_cast<uint64_t>(h->connect_timeout + h->read_timeout) * 1000;
        for (;;) {
            int running = 0;
            if (g_curl.multi_perform(h->multi, &running) != CURLM_OK) break;
            int left = 0;
            if (const CURLMsg *m = g_curl.multi_info_read(h->multi, &left);
                m && m->msg == CURLMSG_DONE) {
                listed = m->data.result == CURLE_OK || entry;
                break;
            }
            if (os_get_mono_ms() > give_up || net_user_stop(h->stop, 0)) break;
            g_curl.multi_poll(h->multi, nullptr, 0, kPollSliceMs, nullptr);
        }
        g_curl.multi_remove_handle(h->multi, c);
    }
    g_curl.easy_setopt(c, CURLOPT_URL, h->url);
    g_curl.easy_setopt(c, CURLOPT_DIRLISTONLY, 0L);
    g_curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_read_callback);
    g_curl.easy_setopt(c, CURLOPT_WRITEDATA, h);
    return listed;
}

// Learns the size and what identifies the file: the validators of an HTTP answer, the
// modification time that FTP and SFTP give. A server that gives no size leaves it unknown:
// the file is read as a stream, to its end.
int curl_get_len(curl_drv_handle *h, bd_dev *dev) {
    int64_t len = -1;
    const CURLcode rc = run_probe(h, &len);
    if (rc != CURLE_OK) {
        const char *why = failure_text(h, rc);
        PL_LOG(LOG2_DBG, kTag, "error: %s\n", why);
        if (rc == CURLE_SSH && h->scheme == CURL_SCHEME_SFTP && sftp_names_directory(h))
            return fail(&dev->err, VERR_IS_A_DIRECTORY, kDirectory);
        return fail(&dev->err, failure_code(h, rc), why);
    }
    // An empty file reads as one: no byte, at once.
    dev->size = std::max<int64_t>(len, 0);
    h->size = len;
    curl_off_t t = -1;
    h->mtime = g_curl.easy_getinfo(h->curl, CURLINFO_FILETIME_T, &t) == CURLE_OK && t >= 0
                   ? static_cast<int64_t>(t)
                   : -1;
    str_safecopy(h->etag, sizeof(h->etag), h->reply_etag);
    str_safecopy(h->modified, sizeof(h->modified), h->reply_modified);
    str_safecopy(h->open_encoding, sizeof(h->open_encoding), h->encoding);
    return set_headers(h, &dev->err);
}

// Asks the size again, and what else identifies the file, in a new transfer that ends at once:
// 0 when the file is the one measured at open, -1 with the fault set otherwise (changed when
// it is another file). SCP reports a file that shrank while it was sent only in a status byte
// that libcurl does not pass on, and sends zeros in place of the missing bytes (from the first
// one missing to the length announced); a transfer of any scheme that ends short of the size
// at open may be one of a file cut short too.
int size_again(curl_drv_handle *h) {
    int64_t len = -1;
    const CURLcode rc = run_probe(h, &len);
    end_transfer(h);
    if (rc != CURLE_OK) {
        const char *why = failure_text(h, rc);
        if (why != h->fault) str_safecopy(h->fault, sizeof(h->fault), why);
        return -1;
    }
    if (check_same_file(h, running_scheme(h)) != 0) return -1;
    return len == h->size ? 0 : size_changed(h, len);
}

// Whether a read at offset goes on in the stream: at or after the bytes it can still give,
// and from a server that seeks, no further ahead than the bytes already kept (or one socket
// read, which costs less than a new request): a skip past them is asked as a range of its own
// rather than pulled through the link and dropped. A file of unknown size is read on all the
// same: only its stream shows where it ends.
bool goes_on(const curl_drv_handle *h, int64_t offset) {
    if (!h->stream) return false;
    const int64_t pos = stream_pos(h);
    if (offset < pos) return false;
    const auto kept = static_cast<int64_t>(h->spill_len - h->spill_off);
    return !h->seeks || h->size < 0 || offset - pos <= std::max<int64_t>(kept, kRecvBuffer);
}

// Whether the file goes on where the stream, which has ended, stopped: after a 206 that ended
// where its Content-Range does, short of the file's end (a server that caps ranges).
bool rest_follows(const curl_drv_handle *h) {
    if (h->status != 206 || h->range_last < 0 || h->stream_next != h->range_last + 1) return false;
    const int64_t end = h->size >= 0 ? h->size : h->range_total;
    return end < 0 || h->stream_next < end;
}

// Whether the stream, which has ended, stopped before the end of its 206's Content-Range (a
// body cut short that no Content-Length announced).
bool answer_cut_short(const curl_drv_handle *h) {
    return h->stream && h->status == 206 && h->range_last >= 0 && h->stream_next <= h->range_last;
}

// Starts the transfer that the read at offset needs and runs it. HTTP asks the range from the
// offset to the end; FTP, FTPS and SFTP the same by REST or a seek, where the FTP server
// refuses REST from the file's start. SCP always sends the whole file.
CURLcode new_transfer(curl_drv_handle *h, int64_t offset, uint64_t start) {
    bool ranged = false;
    switch (h->scheme) {
        case CURL_SCHEME_HTTP:
        case CURL_SCHEME_HTTPS:
            ranged = true;
            break;
        case CURL_SCHEME_FTP:
        case CURL_SCHEME_FTPS:
        case CURL_SCHEME_SFTP:
            ranged = !h->no_rest && offset != 0;
            break;
        default:
            break;
    }
    const uint32_t before = h->filled;
    CURLcode rc = start_transfer(h, offset, ranged);
    if (rc == CURLE_OK) rc = drive_transfer(h, start);
    if (rc != CURLE_FTP_COULDNT_USE_REST || h->filled != before) return rc;
    h->no_rest = 1;
    if (!h->told_no_rest) {
        h->told_no_rest = 1;
        PL_LOG(LOG2_ERR, kTag,
               "the server refuses REST: the file is read in one transfer from its start, again "
               "for any read behind it\n");
    }
    h->fault[0] = '\0';
    rc = start_transfer(h, 0, false);
    if (rc == CURLE_OK) rc = drive_transfer(h, os_get_mono_ms());
    return rc;
}

// Whether a transfer that failed is asked again at once from the first byte not yet received,
// keeping what the read has: after a passing fault (a dropped connection, a stall) that
// brought bytes past those of every transfer before it, which starts the count of fruitless
// ones again. A few that bring nothing new are asked again too (a reset may discard the bytes
// that were on their way), but not a stall, which has cost read_timeout already; then the
// failure goes to the copy engine's retries, with their pauses: a server that breaks off at
// the same byte every time would otherwise be asked forever. Every ask draws on the run's
// retry limits, whatever the ones before brought: a server that sends a little and stalls, each
// time, is asked no longer than they allow.
bool resumes(curl_drv_handle *h, CURLcode rc) {
    const int32_t code = failure_code(h, rc);
    if (h->changed || (code != VERR_NET_IO_ERROR && code != VERR_TIMEOUT)) return false;
    if (h->high <= h->high_before && (code == VERR_TIMEOUT || ++h->fruitless > kMaxFruitless))
        return false;
    if (!bd_retry_take(h->budget, os_get_mono_ms())) {
        if (!h->told_spent) {
            h->told_spent = 1;
            const int asks = h->budget->used.load();
            PL_LOG(LOG2_ERR, kTag,
                   "transfer broke off at byte %" PRId64
                   " (%s): not asked again, "
                   "the run's retry limit is spent after %d asks\n",
                   h->high, failure_text(h, rc), asks);
        }
        return false;
    }
    if (log2_get_level(nullptr) >= static_cast<int>(LOG2_INFO)) {
        const char *why = failure_text(h, rc);
        PL_LOG(LOG2_INFO, kTag,
               "transfer broke off at byte %" PRId64 " (%s): asked again from %" PRId64 "\n",
               h->high, why, wanted(h));
    }
    h->fault[0] = h->errbuf[0] = '\0';
    return true;
}

// Fills the read's target: on in the stream while the read lies ahead of it (dropping the
// bytes between), else in a new transfer from the byte it wants, and again after a 206 that
// the server cut short or a transfer that broke off after bringing new bytes. CURLE_OK with
// the target not full: the last transfer ended without the rest (at the end of a file of
// unknown size, or short of the size at open). The read's time is counted from its first wait
// for the server, and again after each transfer asked again: a read that the kept bytes fill
// asks no clock.
CURLcode read_on(curl_drv_handle *h) {
    uint64_t start = 0;  // 0: not taken yet (the clock counts from the system's start)
    const auto since = [&start] {
        if (start == 0) start = os_get_mono_ms();
        return start;
    };
    while (h->filled < h->cap) {
        const int64_t at = wanted(h);
        if (goes_on(h, at)) {
            take_spill(h);
            if (h->filled == h->cap) break;
            if (h->attached) {
                const CURLcode rc = drive_transfer(h, since());
                if (rc == CURLE_OK) continue;
                if (!resumes(h, rc)) return rc;
                start = 0;
                continue;
            }
            if (h->broken != CURLE_OK) {
                // The stream broke off after an earlier read, whose bytes after it are taken.
                const CURLcode rc = h->broken;
                end_transfer(h);
                if (!resumes(h, rc)) return rc;
                start = 0;
                continue;
            }
            if (!rest_follows(h)) return CURLE_OK;
        }
        const uint32_t before = h->filled;
        const CURLcode rc = new_transfer(h, at, since());
        // Past the end of a file whose size the server never gave.
        if (rc == CURLE_HTTP_RETURNED_ERROR && h->status == 416 && h->size < 0) return CURLE_OK;
        if (rc != CURLE_OK) {
            if (!resumes(h, rc)) return rc;
            start = 0;
            continue;
        }
        if (!h->attached && h->filled == before) return CURLE_OK;
    }
    return CURLE_OK;
}

int bdrv_curl_probe(const char *path, uint32_t, void *) {
    return path && scheme_of_name(path) ? 0 : 1;
}

void *bdrv_curl_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT(path && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    if ((args->flags & OS_FILE_O_ACCESS) != OS_FILE_O_RDONLY) {
        fail(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    if (curl_global_once(&dev->err) != 0) return nullptr;
    void *mem = os_malloc0(sizeof(curl_drv_handle));
    if (!mem) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    handle_ptr h(new (mem) curl_drv_handle{});
    h->stop = args->stop;
    h->read_end = -1;
    h->size = -1;
    h->own_budget.count = -1;
    h->own_budget.timeout_ms = kDefRetryMs;
    h->budget = &h->own_budget;
    if (read_settings(h.get(), path, &dev->err) != 0) return nullptr;
    if (log2_get_level(nullptr) >= static_cast<int>(LOG2_DBG)) {
        char shown[kNameSize];
        PL_LOG(LOG2_DBG, kTag, "url=[%s]\n", url_safe_hide_fmt(path, shown, sizeof(shown)));
    }
    h->curl = g_curl.easy_init();
    h->multi = g_curl.multi_init();
    if (!h->curl || !h->multi) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (curl_init_state(h.get(), &dev->err) != 0 || curl_get_len(h.get(), dev) != 0) return nullptr;
    return h.release();
}

// ---- The other slots -----------------------------------------------------------------------

int bdrv_curl_close(void *handle) {
    auto *h = static_cast<curl_drv_handle *>(handle);
    if (!h) return 0;
    end_transfer(h);
    if (h->curl) g_curl.easy_cleanup(h->curl);
    if (h->multi) g_curl.multi_cleanup(h->multi);
    os_free(h->spill);
    g_curl.slist_free_all(h->headers);
    os_free(h->cookie);
    os_free(h->username);
    os_free(h->password);
    os_free(h->ftpport);
    os_free(h);
    return 0;
}

int64_t url_read_file(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    auto *h = static_cast<curl_drv_handle *>(handle);
    if (offset < 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%" PRId64 " invalid", offset);
        return -1;
    }
    const int64_t most = static_cast<int64_t>(std::min<size_t>(len, INT32_MAX));
    const int64_t n = h->size < 0 ? most : std::min(offset >= h->size ? 0 : h->size - offset, most);
    if (n == 0) return 0;
    h->buf = static_cast<uint8_t *>(buf);
    h->cap = static_cast<uint32_t>(n);
    h->filled = 0;
    h->offset = offset;
    h->fault[0] = h->errbuf[0] = '\0';
    h->changed = 0;
    CURLcode rc = read_on(h);
    h->buf = nullptr;
    const int64_t reached = offset + static_cast<int64_t>(h->filled);
    if (rc == CURLE_OK && h->filled < h->cap) {
        if (answer_cut_short(h)) {
            str_sprintf_s(h->fault, sizeof(h->fault),
                          "the answer ended at byte %" PRId64 ", its Content-Range at %" PRId64,
                          h->stream_next, h->range_last + 1);
            end_transfer(h);
            rc = CURLE_PARTIAL_FILE;
        } else if (h->size < 0) {
            // The end of a file whose size the server never gave.
            return h->filled;
        } else {
            str_sprintf_s(h->fault, sizeof(h->fault),
                          "the transfer ended at byte %" PRId64 " of %" PRId64, reached, h->size);
            end_transfer(h);
            rc = CURLE_PARTIAL_FILE;
        }
    }
    if (rc == CURLE_PARTIAL_FILE && h->size >= 0 && !h->changed) {
        // A file cut short on the server ends its transfer early too: that is no passing
        // fault, and a new open would read another file.
        char why[sizeof(h->fault)];
        str_safecopy(why, sizeof(why), failure_text(h, rc));
        if (size_again(h) == 0 || !h->changed) str_safecopy(h->fault, sizeof(h->fault), why);
    } else if (rc == CURLE_OK && h->scheme == CURL_SCHEME_SCP && h->stream &&
               (reached == h->size || reached == h->read_end) &&
               static_cast<const uint8_t *>(buf)[h->filled - 1] == 0) {
        // An SCP server that meets the end of a file cut short sends zeros for every byte
        // after it, to the length it announced: a last byte that is not zero was read from
        // the file. Only a zero one costs a new session that asks the size again, at the
        // file's end or at the last byte the reads take (count=), past which no read comes
        // to see the zeros.
        const uint32_t got = h->filled;
        if (size_again(h) != 0) rc = CURLE_PARTIAL_FILE;
        h->filled = got;
    }
    if (rc == CURLE_OK) return h->filled;
    const char *why = failure_text(h, rc);
    // A transfer that a stop ended is no failure to report: the run ends as stopped.
    PL_LOG(net_user_stop(h->stop, 0) ? LOG2_DBG : LOG2_ERR, kTag, "error=%s\n", why);
    // A replaced file has its own code: the copy engine must not reopen it and go on, which
    // would join the new file's bytes to the old ones. One whose size is known now shows it
    // as the device's: bytes past it that a read gave before (SCP's zeros) are none of the
    // file's.
    if (h->changed && h->size_now >= 0) dev->size = h->size_now;
    ERRP_SET(&dev->err, failure_code(h, rc), "%s", why);
    return -1;
}

// Compares the file of this open with what identified it at an earlier one (BLOCK_SAME_FILE):
// its size, and each validator that both opens have. 0 when it is the same file, which then
// keeps the earlier validators for its requests where this open got none; -1 with
// VERR_DISK_CHANGE otherwise.
int64_t same_file_as(bd_dev *dev, curl_drv_handle *h, const bd_file_id &first) {
    char why[sizeof(h->fault)] = "";
    if (first.size >= 0 && h->size >= 0 && first.size != h->size) {
        str_sprintf_s(why, sizeof(why), "size %" PRId64 ", was %" PRId64, h->size, first.size);
    } else if (first.etag[0] != '\0' && h->etag[0] != '\0' &&
               std::strncmp(first.etag, h->etag, sizeof(first.etag)) != 0) {
        str_sprintf_s(why, sizeof(why), "ETag %s, was %.255s", h->etag, first.etag);
    } else if (first.modified[0] != '\0' && h->modified[0] != '\0' &&
               std::strncmp(first.modified, h->modified, sizeof(first.modified)) != 0) {
        str_sprintf_s(why, sizeof(why), "Last-Modified %s, was %.255s", h->modified,
                      first.modified);
    } else if (first.mtime >= 0 && h->mtime >= 0 && first.mtime != h->mtime) {
        char now[64], then[64];
        format_time(h->mtime, now, sizeof(now));
        format_time(first.mtime, then, sizeof(then));
        str_sprintf_s(why, sizeof(why), "modified %s, was %s", now, then);
    }
    if (why[0] != '\0') {
        ERRP_SET(&dev->err, VERR_DISK_CHANGE, "remote file changed: %s at the first open", why);
        return -1;
    }
    char encoding[sizeof(first.encoding)];
    printable_copy(string_view(first.encoding, strnlen(first.encoding, sizeof(first.encoding))),
                   encoding, sizeof(encoding));
    if (!same_encoding(h->open_encoding, encoding) ||
        (!identity_encoding(encoding) && first.size < 0)) {
        // A file sent compressed as it goes, whose length no answer gave, may come as other
        // bytes each time.
        ERRP_SET(&dev->err, VERR_DISK_CHANGE,
                 "the answer is not the byte stream read before: Content-Encoding %s%s, was %s "
                 "at the first open",
                 encoding_shown(h->open_encoding), h->size < 0 ? " of unknown length" : "",
                 encoding_shown(encoding));
        return -1;
    }
    if (h->etag[0] == '\0')
        keep_validator(h->etag, string_view(first.etag, strnlen(first.etag, sizeof(first.etag))));
    if (h->modified[0] == '\0')
        keep_validator(h->modified, string_view(first.modified,
                                                strnlen(first.modified, sizeof(first.modified))));
    if (h->mtime < 0) h->mtime = first.mtime;
    return set_headers(h, &dev->err) == 0 ? 0 : -1;
}

int64_t bdrv_curl_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
    auto *h = static_cast<curl_drv_handle *>(handle);
    const auto bad_arg = [&] {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
                 size);
        return int64_t{-1};
    };
    switch (code) {
        case BLOCK_SET_READ_END:
            if (!arg || size < sizeof(int64_t)) return bad_arg();
            h->read_end = std::max<int64_t>(*static_cast<const int64_t *>(arg), -1);
            return 0;
        case BLOCK_GET_FILE_ID: {
            if (!arg || size < sizeof(bd_file_id)) return bad_arg();
            auto *id = static_cast<bd_file_id *>(arg);
            *id = bd_file_id{};
            id->size = h->size;
            id->mtime = h->mtime;
            str_safecopy(id->etag, sizeof(id->etag), h->etag);
            str_safecopy(id->modified, sizeof(id->modified), h->modified);
            str_safecopy(id->encoding, sizeof(id->encoding), h->open_encoding);
            return 0;
        }
        case BLOCK_SAME_FILE:
            if (!arg || size < sizeof(bd_file_id)) return bad_arg();
            return same_file_as(dev, h, *static_cast<const bd_file_id *>(arg));
        case BLOCK_SET_RETRY_BUDGET:
            if (!arg || size < sizeof(bd_retry_budget)) return bad_arg();
            h->budget = static_cast<bd_retry_budget *>(arg);
            return 0;
        default:
            break;
    }
    const int64_t r = bd_typed_drv_ioctl(dev, code, arg, size, "curl");
    // A file of unknown size is read as a pipe is: no end is known before the last byte.
    if (r == 0 && code == BLOCK_GET_DRV_INFO && h->size < 0)
        static_cast<os_file_info *>(arg)->type = OS_FILE_TYPE_FILE;
    return r;
}

constexpr bd_drv kCurlDrv = {
    .type = BD_DRV_CURL,
    .user = nullptr,
    .name = "curl",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_pread = url_read_file,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = bd_drv_write_refused,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bd_drv_stored_size,
    .bdrv_ioctl = bdrv_curl_ioctl,
};

}  // namespace

int bd_curl_http_status(string_view line) {
    return http_status_of(line);
}

bool bd_curl_content_range(string_view value, int64_t *first, int64_t *last, int64_t *length) {
    return content_range_of(value, first, last, length);
}

void bdrv_curl_exit() {
    const std::lock_guard<std::mutex> lock(g_global_mutex);
    if (!g_global_inited) return;
    g_curl.global_cleanup();
    g_global_inited = false;
}

const bd_drv *bdrv_curl_init() {
    return &kCurlDrv;
}
