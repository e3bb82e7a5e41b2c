// Control code wrappers: file control codes (request 20) and the second family (request 8).
#include "libjtsd/sd_ctl.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_dir.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"

namespace {

// Codes under this request go out through jtsd_cli_ioctl, which takes no reply buffer, so
// send_text drops any buf given with it.
constexpr int k_file_ctl = 20;  // request of the file control codes
constexpr int k_ctl2 = 8;       // request of the second family
constexpr int32_t k_stat_entry_room = 0x80000;

// The codes whose texts share a form, with the form. The two families are separate number
// spaces, so each row names its request.
struct ctl_form {
    int cmd;
    int32_t code;
    const char *format;
};
// Each format's conversions must match the types its wrapper passes: the wrappers cast every
// number to the exact type of its conversion (unsigned long for %lu, long for %li, unsigned long
// long for %llu) because the arguments travel through a va_list unchecked.
constexpr ctl_form k_forms[] = {
    {k_file_ctl, 10013, "%s"},
    {k_file_ctl, 10014, "%s"},
    {k_file_ctl, 10015, "%s"},
    {k_file_ctl, 10042, "%s"},
    {k_file_ctl, 10016, "%s\t%s\t%u"},
    {k_file_ctl, 10018, "%s\t%u"},
    {k_file_ctl, 10019, "%s\t%u"},
    {k_file_ctl, 10020, "%s\t%u"},
    {k_file_ctl, 10022, "%s\t%u"},
    {k_file_ctl, 10025, "%s\t%u"},
    {k_file_ctl, 10026, "%s\t%u"},
    {k_file_ctl, 10101, "%s\t%u"},
    {k_file_ctl, 10021, "%s\t%u\t%llu"},
    {k_file_ctl, 10023, "%s\t%s"},
    {k_file_ctl, 10024, "%s\t%s"},
    {k_file_ctl, 10027, "%s\t%u\t%u"},
    {k_file_ctl, 10028, "%s\t%u\t%u"},
    {k_file_ctl, 10029, "%s\t%lu\t%lu\t%lu\t%u\t%u\t%u"},
    {k_file_ctl, 10030, "%s\t%lu\t%lu\t%lu\t%u\t%u\t%u"},
    {k_file_ctl, 10035, "%s\t%li"},
    {k_file_ctl, 10036, "%s\t%d"},
    {k_file_ctl, 10037, "%s\t%d"},
    {k_file_ctl, 10102, "%u"},
    {k_file_ctl, 10104, "%u"},
    {k_file_ctl, 10103, "%u\t%u"},
    {k_ctl2, 12, "%s\t%s"},
    {k_ctl2, 10003, "%s"},
    {k_ctl2, 10004, "%s\t%s"},
    {k_ctl2, 10005, "%s\t%s"},
    {k_ctl2, 10007, "%s\t%s"},
    {k_ctl2, 10008, "%s\t%s"},
    {k_ctl2, 10009, "%x"},
};

// A linear search on the pair (request, code); nullptr when the pair has no row, so every caller
// of vsend_form must use a code listed above for its own request.
const char *form_of(int cmd, int32_t code) {
    for (const ctl_form &f : k_forms) {
        if (f.cmd == cmd && f.code == code) return f.format;
    }
    return nullptr;
}

// Records the code and text in the connection's error record and gives -1, so a caller can write
// "return refuse(...)" on any failed check before the request.
int refuse(jtsd_cli_ctx *conn, int32_t code, const char *text) {
    ERRP_SET(conn->errp, code, "%s", text);
    return -1;
}

int too_long(jtsd_cli_ctx *conn) {
    return refuse(conn, VERR_INVALID_PARAMETER, "control text does not fit its buffer");
}

// The text of fmt into out: false (with -2 recorded) when it does not fit; never a cut text.
bool vformat_into(jtsd_cli_ctx *conn, char *out, size_t size, const char *fmt, va_list ap) {
    // vsnprintf gives the length the full text needs: a negative value is a formatting failure and
    // a value of size or more means the text was cut. With size 8, "abcdefgh" gives 8, which is
    // not below 8, so it is refused.
    const int n = vsnprintf(out, size, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < size) return true;
    too_long(conn);
    return false;
}

// The format attribute lets the compiler check each call's arguments against its literal format,
// which vformat_into cannot do.
[[gnu::format(printf, 4, 5)]] bool format_into(jtsd_cli_ctx *conn, char *out, size_t size,
                                               const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool ok = vformat_into(conn, out, size, fmt, ap);
    va_end(ap);
    return ok;
}

// text tab-escaped into out: false (with -2 recorded) when it does not fit. The escape of a
// text that is not empty is never empty, so an empty result means the text was too long.
bool escape_into(jtsd_cli_ctx *conn, const char *text, char *out, size_t size) {
    // A null or empty text is accepted whatever the escape left in out.
    str_escape_tab_buf(text, out, size);
    if (out[0] != '\0' || text == nullptr || text[0] == '\0') return true;
    too_long(conn);
    return false;
}

// Sends text (null: no data) as a file control code (cmd 20) or a second-family code, whose
// answer comes into buf when one is given.
int send_text(void *handle, int cmd, int32_t code, const char *text, char *buf, int32_t capacity) {
    // A length of -1 goes with a text, 0 with a null one, which sends the code without data.
    const int32_t len = text != nullptr ? -1 : 0;
    if (cmd == k_file_ctl) return jtsd_cli_ioctl(handle, code, const_cast<char *>(text), len);
    // Only second-family codes with a reply buffer go through the text path, which bounds and ends
    // the answer in buf.
    if (buf != nullptr) return jtsd_cli_ioctl2_text(handle, code, text, buf, capacity);
    return jtsd_cli_ioctl2(handle, code, text, len, nullptr, 0, nullptr);
}

// A code of the form table: its text from the arguments, then sent.
int vsend_form(void *handle, int cmd, int32_t code, char *buf, int32_t capacity, va_list ap) {
    // The connection is only needed here for the error record that vformat_into fills when the
    // text does not fit.
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    // The text is built in full before anything is sent, so a text that does not fit never reaches
    // the server cut short.
    char text[JTSD_CTL_TEXT_SIZE];
    if (!vformat_into(conn, text, sizeof(text), form_of(cmd, code), ap)) return -1;
    return send_text(handle, cmd, code, text, buf, capacity);
}

// send_form is for either family and takes a reply buffer; file_form below is the file-control
// case without one.
int send_form(void *handle, int cmd, int32_t code, char *buf, int32_t capacity, ...) {
    va_list ap;
    va_start(ap, capacity);
    const int ret = vsend_form(handle, cmd, code, buf, capacity, ap);
    va_end(ap);
    return ret;
}

int file_form(void *handle, int32_t code, ...) {
    va_list ap;
    va_start(ap, code);
    const int ret = vsend_form(handle, k_file_ctl, code, nullptr, 0, ap);
    va_end(ap);
    return ret;
}

// A version the operation needs: false (with -12 and the upgrade message) when the server is
// older. Checked before any text is built.
bool server_has(jtsd_cli_ctx *conn, jtsd_ver_gate gate) {
    // Called before any text is built, so an older server costs neither formatting nor a request.
    if (jtsd_cli_srv_ge(conn, gate)) return true;
    cli_need_upgrade(conn);
    return false;
}

int times_form(void *handle, int32_t code, const char *text, const jtsd_file_times *t) {
    // Times are the only required argument: without them the request is refused before formatting.
    if (t == nullptr) {
        jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
        return conn != nullptr ? refuse(conn, VERR_INVALID_PARAMETER, "no times") : -1;
    }
    // The three seconds go out as %lu and the three nanosecond parts as %u, in the order access,
    // write, create, matching the rows of codes 10029 and 10030.
    return file_form(
        handle, code, text, static_cast<unsigned long>(t->time_access),
        static_cast<unsigned long>(t->time_write), static_cast<unsigned long>(t->time_create),
        static_cast<unsigned>(t->time_access_ns), static_cast<unsigned>(t->time_write_ns),
        static_cast<unsigned>(t->time_create_ns));
}

// The escaped text, a tab and the record's values into out.
bool path_and_values(jtsd_cli_ctx *conn, const char *escaped, const jtsd_file_info_rec *rec,
                     char *out, size_t size) {
    // The values are formatted first and then joined behind the escaped text, so a long path fails
    // in format_into rather than cutting the numbers.
    char values[JTSD_CTL_TEXT_SIZE];
    jtsd_file_info_fmt(rec, values, sizeof(values));  // numbers only: always fits
    return format_into(conn, out, size, "%s\t%s", escaped, values);
}

// Codes 10040 and 10041: the first text escaped, the record text escaped, the values.
int named_info(void *handle, int32_t code, const char *first, const jtsd_file_info_rec *rec) {
    // Both texts are escaped separately before joining with a tab, so a tab inside either cannot
    // be read by the server as a field separator.
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    if (rec == nullptr) return refuse(conn, VERR_INVALID_PARAMETER, "no file information");
    char path[JTSD_CTL_PATH_SIZE];
    char name[JTSD_CTL_PATH_SIZE];
    char text[JTSD_CTL_TEXT_SIZE];
    if (!escape_into(conn, first, path, sizeof(path)) ||
        !escape_into(conn, rec->text, name, sizeof(name))) {
        return -1;
    }
    // joined holds two escaped texts of up to JTSD_CTL_PATH_SIZE each plus their tab; format_into
    // still refuses when the sum does not fit.
    char joined[JTSD_CTL_PATH_SIZE * 2];
    if (!format_into(conn, joined, sizeof(joined), "%s\t%s", path, name) ||
        !path_and_values(conn, joined, rec, text, sizeof(text))) {
        return -1;
    }
    // The final text is path, tab, record text, tab, values.
    return send_text(handle, k_file_ctl, code, text, nullptr, 0);
}

// An argument of the disk-health tool's command line: one word that is no option. A blank
// would split it into more arguments, a leading '-' would make it an option of the tool.
bool tool_word(jtsd_cli_ctx *conn, const char *word) {
    // A null word fails here, which also keeps the loop below from reading it: the loop runs only
    // while ok is true.
    bool ok =
        word != nullptr && word[0] != '\0' && word[0] != '-' && strlen(word) < JTSD_CTL_DEVICE_SIZE;
    for (const char *p = word; ok && *p != '\0'; ++p) {
        // The cast to unsigned char keeps isspace defined for bytes above 127.
        ok = isspace(static_cast<unsigned char>(*p)) == 0;
    }
    // The refusal is recorded here, so callers only return -1.
    if (!ok) refuse(conn, VERR_INVALID_PARAMETER, "device or test kind is no single word");
    return ok;
}

[[gnu::format(printf, 4, 5)]] int disk_tool(void *handle, char *buf, int32_t capacity,
                                            const char *fmt, ...) {
    // The disk-health texts use their own buffer size, JTSD_CTL_DISK_SIZE, rather than the size of
    // the other control texts.
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    char text[JTSD_CTL_DISK_SIZE];
    va_list ap;
    va_start(ap, fmt);
    const bool ok = vformat_into(conn, text, sizeof(text), fmt, ap);
    va_end(ap);
    // The tool's output, when buf is given, comes back as text through jtsd_cli_ioctl2_text.
    return ok ? send_text(handle, k_ctl2, JTSD_IOCTL2_DISK_TOOL, text, buf, capacity) : -1;
}

// A reply that is not what the code answers: a data error.
int bad_reply(jtsd_cli_ctx *conn) {
    // Returns what cli_record returns for status 2, so parsers can end with "return
    // bad_reply(conn)".
    return cli_record(conn, CLI_STATUS_NET_DATA_ERROR);
}

}  // namespace

// ---- Shared forms -------------------------------------------------------------------------

int jtsd_cli_ioctl2_text(void *handle, int32_t code, const char *arg, char *buf, int32_t capacity) {
    // n receives the length of the reply's text as the server sent it, which need not include a
    // NUL.
    int32_t n = 0;
    if (jtsd_cli_ioctl2(handle, code, arg, arg != nullptr ? -1 : 0, buf, capacity, &n) != 0) {
        return -1;
    }
    // Without a buffer nothing is ended; a reply that already holds a NUL within its n bytes is
    // left as it is.
    if (buf == nullptr || capacity <= 0 || memchr(buf, '\0', static_cast<size_t>(n)) != nullptr) {
        return n;
    }
    // A reply without a NUL gets one when there is room: with capacity 64 and n 10, buf[10]
    // becomes NUL and 10 is returned; with n 64 there is no room and the call fails rather than
    // hand back an unended text.
    if (n < capacity) {
        buf[n] = '\0';
        return n;
    }
    return refuse(cli_get_ctx(handle, nullptr), VERR_NET_PROTOCOL_ERROR,
                  "reply text longer than the buffer");
}

// ---- File control codes -------------------------------------------------------------------

int jtsd_cli_ioctl_10013(void *handle, const char *text) {
    // A null text is sent as an empty one, so every form wrapper always sends data with the
    // request.
    return file_form(handle, 10013, text != nullptr ? text : "");
}
int jtsd_cli_ioctl_10014(void *handle, const char *text) {
    return file_form(handle, 10014, text != nullptr ? text : "");
}
int jtsd_cli_ioctl_10015(void *handle, const char *text) {
    return file_form(handle, 10015, text != nullptr ? text : "");
}
int jtsd_cli_ioctl_10042(void *handle, const char *text) {
    return file_form(handle, 10042, text != nullptr ? text : "");
}
int jtsd_cli_ioctl_10016(void *handle, const char *a, const char *b, uint32_t n) {
    return file_form(handle, 10016, a != nullptr ? a : "", b != nullptr ? b : "", n);
}
int jtsd_cli_ioctl_10018(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10018, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10019(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10019, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10020(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10020, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10022(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10022, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10025(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10025, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10026(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10026, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10101(void *handle, const char *text, uint32_t n) {
    return file_form(handle, 10101, text != nullptr ? text : "", n);
}
int jtsd_cli_ioctl_10021(void *handle, const char *text, uint32_t n, uint64_t m) {
    return file_form(handle, 10021, text != nullptr ? text : "", n,
                     static_cast<unsigned long long>(m));
}
int jtsd_cli_ioctl_10023(void *handle, const char *a, const char *b) {
    // The second text goes first in the request's text, then the first: "a" and "b" become "b\ta".
    // Code 10024 below has the same order.
    return file_form(handle, 10023, b != nullptr ? b : "", a != nullptr ? a : "");
}
int jtsd_cli_ioctl_10024(void *handle, const char *a, const char *b) {
    return file_form(handle, 10024, b != nullptr ? b : "", a != nullptr ? a : "");
}
int jtsd_cli_ioctl_10027(void *handle, const char *text, uint32_t n, uint32_t m) {
    return file_form(handle, 10027, text != nullptr ? text : "", n, m);
}
int jtsd_cli_ioctl_10028(void *handle, const char *text, uint32_t n, uint32_t m) {
    return file_form(handle, 10028, text != nullptr ? text : "", n, m);
}
int jtsd_cli_ioctl_10029(void *handle, const char *text, const jtsd_file_times *times) {
    return times_form(handle, 10029, text != nullptr ? text : "", times);
}
int jtsd_cli_ioctl_10030(void *handle, const char *text, const jtsd_file_times *times) {
    return times_form(handle, 10030, text != nullptr ? text : "", times);
}
int jtsd_cli_ioctl_10035(void *handle, const char *text, int64_t n) {
    // int64_t is narrowed to long for the %li conversion of this row.
    return file_form(handle, 10035, text != nullptr ? text : "", static_cast<long>(n));
}
int jtsd_cli_ioctl_10102(void *handle, uint32_t n) {
    // These three rows have no text at all, only numbers.
    return file_form(handle, 10102, n);
}
int jtsd_cli_ioctl_10104(void *handle, uint32_t n) {
    return file_form(handle, 10104, n);
}
int jtsd_cli_ioctl_10103(void *handle, uint32_t n, uint32_t m) {
    return file_form(handle, 10103, n, m);
}
int jtsd_cli_ioctl_10200(void *handle) {
    // No data at all: the length sent is 0.
    return send_text(handle, k_file_ctl, 10200, nullptr, nullptr, 0);
}

int jtsd_cli_rmdir2(void *handle, const char *path, int32_t n) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // The server must be version 178 or newer; an older one is refused with the upgrade message
    // before the path is formatted.
    if (conn == nullptr || !server_has(conn, JTSD_VER_178)) return -1;
    return file_form(handle, 10036, path != nullptr ? path : "", n);
}

int jtsd_cli_remove2(void *handle, const char *path, int32_t n) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr || !server_has(conn, JTSD_VER_178)) return -1;
    return file_form(handle, 10037, path != nullptr ? path : "", n);
}

// The escaped path and the values must together fit in JTSD_CTL_PATH_SIZE, the smaller of the two
// text sizes.
int jtsd_cli_send_path_info(void *handle, const char *path, const jtsd_file_info_rec *rec) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    if (rec == nullptr) return refuse(conn, VERR_INVALID_PARAMETER, "no file information");
    char escaped[JTSD_CTL_PATH_SIZE];
    char text[JTSD_CTL_PATH_SIZE];
    if (!escape_into(conn, path, escaped, sizeof(escaped)) ||
        !path_and_values(conn, escaped, rec, text, sizeof(text))) {
        return -1;
    }
    return send_text(handle, k_file_ctl, 10038, text, nullptr, 0);
}

int jtsd_cli_send_info(void *handle, const jtsd_file_info_rec *rec) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    if (rec == nullptr) return refuse(conn, VERR_INVALID_PARAMETER, "no file information");
    char text[JTSD_CTL_TEXT_SIZE];
    // Only numbers, so the text is sent without a check that it fit.
    jtsd_file_info_fmt(rec, text, sizeof(text));
    return send_text(handle, k_file_ctl, 10039, text, nullptr, 0);
}

int jtsd_cli_close_info(jtsd_cli_file *file, const jtsd_file_info_rec *rec) {
    return jtsd_cli_close2(file, rec);
}

int jtsd_cli_send_named_info(void *handle, const char *path, const jtsd_file_info_rec *rec) {
    return named_info(handle, 10040, path, rec);
}

// list is a run of texts, each ended by a NUL, with list_len bytes; a null list counts as empty.
int jtsd_cli_send_named_info_list(void *handle, const char *list, size_t list_len,
                                  const jtsd_file_info_rec *rec) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    char line[JTSD_CTL_TEXT_SIZE];
    str_escape_tab_zz_buf(list, list != nullptr ? list_len : 0, line, sizeof(line));
    // An empty list escapes to two escaped NULs: it is recorded as status 9 and returned as that
    // status, and nothing is sent.
    if (strcmp(line, "\\0\\0") == 0) {
        cli_record(conn, CLI_STATUS_EMPTY_LIST);
        return CLI_STATUS_EMPTY_LIST;
    }
    // Any other empty result means the escaped list did not fit in line.
    if (line[0] == '\0') return too_long(conn);
    // The escaped list line is passed as the first text of named_info, which escapes it once more
    // before sending.
    return named_info(handle, 10041, line, rec);
}

// ---- Second-family codes ------------------------------------------------------------------

int jtsd_cli_srv_conf(void *handle, char *buf, int32_t capacity) {
    return jtsd_cli_ioctl2_text(handle, JTSD_IOCTL2_SRV_CONF, nullptr, buf, capacity);
}

// text is lines of key=value pairs; the "user" and "passwd" values are enciphered under the
// connection's login key before the lines go out.
int jtsd_cli_set_user(void *handle, const char *text) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    char lines[JTSD_CTL_USER_SIZE];
    // A null text counts as too long; a text of JTSD_CTL_USER_SIZE bytes or more is refused
    // instead of cut.
    if (text == nullptr || strlen(text) >= sizeof(lines)) return too_long(conn);
    str_lcpy(lines, text, sizeof(lines));
    char user[JTSD_CTL_USER_SIZE];
    char passwd[JTSD_CTL_USER_SIZE];
    char enc[JTSD_CTL_USER_SIZE];
    // A missing key reads as an empty value, so enciphering happens only when both values are
    // non-empty.
    if (str_get_line_kv_val(lines, "user", user, sizeof(user)) != 0) user[0] = '\0';
    if (str_get_line_kv_val(lines, "passwd", passwd, sizeof(passwd)) != 0) passwd[0] = '\0';
    int ret = 0;
    if (user[0] != '\0' && passwd[0] != '\0') {
        if (conn->login_key[0] == '\0') {
            // Only the challenge login makes a key; RC4 under an empty one is no cipher.
            ret = refuse(conn, VERR_INVALID_PARAMETER,
                         "no login key to encipher the user's values: the server did not take "
                         "the challenge login");
        } else {
            // Without TLS on the channel the login key itself was sent without encryption, so the
            // warning is logged before enciphering anyway.
            if (conn->chan.ssl == nullptr) {
                SD_LOG(LOG2_WARN,
                       "warn: server %s: the login key crossed the network in the clear at the "
                       "login, so whoever saw it can read the user's values; use jtps to protect "
                       "them\n",
                       conn->host != nullptr ? conn->host : "");
            }
            // enc is reused for both values; each value replaces the existing key in lines, and
            // any step that fails (no room in enc or lines) refuses the whole request.
            const bool ok =
                libpwd_enc_str(user, conn->login_key, enc, sizeof(enc)) == 0 &&
                str_set_kv_val(lines, sizeof(lines), '\n', URL_QUERY_SET_EXIST, "user", enc) == 0 &&
                libpwd_enc_str(passwd, conn->login_key, enc, sizeof(enc)) == 0 &&
                str_set_kv_val(lines, sizeof(lines), '\n', URL_QUERY_SET_EXIST, "passwd", enc) == 0;
            if (!ok) ret = too_long(conn);
        }
    }
    if (ret == 0) {
        // cli_wipe_request is called right after the send, whatever its result.
        ret = jtsd_cli_ioctl2(handle, JTSD_IOCTL2_SET_USER, lines, -1, nullptr, 0, nullptr);
        cli_wipe_request(conn);
    }
    // The stack copies of the lines, the plain values and the enciphered ones are cleared on every
    // path, the refusals included.
    explicit_bzero(lines, sizeof(lines));
    explicit_bzero(user, sizeof(user));
    explicit_bzero(passwd, sizeof(passwd));
    explicit_bzero(enc, sizeof(enc));
    return ret;
}

int jtsd_cli_set_readonly_denied(void *handle, int *out) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // *out is only written once both pointers are checked, and it starts at 0 so every early
    // return leaves "not denied".
    if (conn == nullptr || out == nullptr) return -1;
    *out = 0;
    // Servers older than 161 are not asked: the answer stays 0 and the call succeeds.
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_161)) return 0;
    char conf[JTSD_CTL_TEXT_SIZE];
    if (jtsd_cli_srv_conf(handle, conf, sizeof(conf)) < 0) return -1;
    char value[32];
    // Only an explicit "allow_set_readonly=0" in the server's configuration sets *out to 1; a
    // missing key or any other value leaves 0.
    if (str_get_line_kv_val(conf, "allow_set_readonly", value, sizeof(value)) == 0 &&
        strcmp(value, "0") == 0) {
        *out = 1;
    }
    return 0;
}

int jtsd_cli_ioctl2_12(void *handle, const char *a, const char *b, char *buf, int32_t capacity) {
    return send_form(handle, k_ctl2, 12, buf, capacity, a != nullptr ? a : "",
                     b != nullptr ? b : "");
}

int jtsd_cli_ioctl2_10001(void *handle, const char *text, uint64_t out[JTSD_CTL_NUMBERS]) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    // The reply must fit in 1024 bytes with its NUL, or jtsd_cli_ioctl2_text fails.
    char reply[1024];
    if (jtsd_cli_ioctl2_text(handle, 10001, text, reply, sizeof(reply)) < 0) return -1;
    uint64_t v[JTSD_CTL_NUMBERS];
    char *field = reply;
    // Exactly JTSD_CTL_NUMBERS decimal numbers separated by tabs: with three, "1\t2\t3" parses,
    // while "1\t2" fails at the second field (no tab, not last) and "1\t2\t3\t4" fails at the
    // third (a tab, yet last).
    for (int i = 0; i < JTSD_CTL_NUMBERS; ++i) {
        char *tab = strchr(field, '\t');
        // The last number ends the text; every other one ends at a tab.
        if ((i + 1 < JTSD_CTL_NUMBERS) != (tab != nullptr)) return bad_reply(conn);
        if (tab != nullptr) *tab = '\0';
        if (!cli_parse_number(field, 10, &v[i])) return bad_reply(conn);
        field = tab != nullptr ? tab + 1 : field;
    }
    // out is written only once every number has parsed, so a bad reply leaves the caller's array
    // untouched.
    memcpy(out, v, sizeof(v));
    return 0;
}

int jtsd_cli_ioctl2_10002(void *handle, const char *text, char *buf, int32_t capacity) {
    return jtsd_cli_ioctl2_text(handle, 10002, text, buf, capacity);
}

int jtsd_cli_ioctl2_10003(void *handle, const char *text, char *buf, int32_t capacity) {
    return send_form(handle, k_ctl2, 10003, buf, capacity, text != nullptr ? text : "");
}

int jtsd_cli_ioctl2_10004(void *handle, const char *a, const char *b, char *buf, int32_t capacity) {
    return send_form(handle, k_ctl2, 10004, buf, capacity, a != nullptr ? a : "",
                     b != nullptr ? b : "");
}

int jtsd_cli_ioctl2_10005(void *handle, const char *a, const char *b) {
    return send_form(handle, k_ctl2, 10005, nullptr, 0, a != nullptr ? a : "",
                     b != nullptr ? b : "");
}

int jtsd_cli_ioctl2_10007(void *handle, const char *text, char *buf, int32_t capacity) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    // buf is input as well as output: its current text, which must end within capacity, is the
    // first field of the request.
    if (buf == nullptr || capacity <= 0 ||
        memchr(buf, '\0', static_cast<size_t>(capacity)) == nullptr) {
        return refuse(conn, VERR_INVALID_PARAMETER, "the reply buffer holds no text");
    }
    // The text is copied out first because the reply is written into the same buf.
    char own[JTSD_CTL_TEXT_SIZE];
    if (!format_into(conn, own, sizeof(own), "%s", buf)) return -1;
    return send_form(handle, k_ctl2, 10007, buf, capacity, own, text != nullptr ? text : "");
}

int jtsd_cli_ioctl2_10008(void *handle, const char *a, const char *b, char *buf, int32_t capacity) {
    return send_form(handle, k_ctl2, 10008, buf, capacity, a != nullptr ? a : "",
                     b != nullptr ? b : "");
}

int jtsd_cli_ioctl2_10009(void *handle, uint32_t value, uint32_t *out) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    // The answer is a hexadecimal number; 64 bytes is the most its text may take.
    char reply[64];
    if (send_form(handle, k_ctl2, 10009, reply, sizeof(reply), value) < 0) return -1;
    uint64_t v = 0;
    // A value above UINT32_MAX is a bad reply, not one cut to 32 bits; out may be null when the
    // caller only needs the success.
    if (!cli_parse_number(reply, 16, &v) || v > UINT32_MAX) return bad_reply(conn);
    if (out != nullptr) *out = static_cast<uint32_t>(v);
    return 0;
}

int jtsd_cli_stat_entry(void *handle, const char *path, uint32_t flags, jtsd_dirent *out) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    if (out == nullptr) return refuse(conn, VERR_INVALID_PARAMETER, "no entry");
    char escaped[JTSD_CTL_PATH_SIZE];
    char text[JTSD_CTL_PATH_SIZE];
    // The request text is the escaped path, a tab and the flags in hexadecimal.
    if (!escape_into(conn, path, escaped, sizeof(escaped)) ||
        !format_into(conn, text, sizeof(text), "%s\t%x", escaped, flags)) {
        return -1;
    }
    const void *data = nullptr;
    int32_t n = 0;
    if (jtsd_cli_ioctl2_ptr(handle, JTSD_IOCTL2_STAT_ENTRY, text, -1, &data, k_stat_entry_room,
                            &n) != 0) {
        return -1;
    }
    // The reply need not end with a NUL: the line is taken by its length, up to a NUL or its
    // newline, into a text of its own that the parser may split.
    const auto *reply = static_cast<const char *>(data);
    // strnlen stops at n bytes even with no NUL in the reply; a newline within those bytes ends
    // the line earlier.
    size_t len = strnlen(reply, static_cast<size_t>(n));
    if (const void *nl = memchr(reply, '\n', len); nl != nullptr) {
        len = static_cast<size_t>(static_cast<const char *>(nl) - reply);
    }
    // The line goes in a buffer of its own, freed by c_ptr on every return, because the parser
    // writes into the text it splits.
    c_ptr<char, os_free> line(static_cast<char *>(os_malloc(len + 1)));
    if (line == nullptr) return cli_record(conn, CLI_STATUS_MEMORY_ERROR);
    memcpy(line.get(), reply, len);
    line.get()[len] = '\0';
    // Only one entry is parsed; a line that does not parse is a data error.
    return cli_dirent_parse(out, 1, line.get()) == 0 ? 0 : bad_reply(conn);
}

int jtsd_cli_ioctl2_10101(void *handle, const char *text, char *buf, int32_t capacity) {
    return jtsd_cli_ioctl2_text(handle, 10101, text, buf, capacity);
}

int jtsd_cli_ioctl2_10112(void *handle) {
    return send_text(handle, k_ctl2, 10112, nullptr, nullptr, 0);
}
int jtsd_cli_ioctl2_10121(void *handle) {
    return send_text(handle, k_ctl2, 10121, nullptr, nullptr, 0);
}
int jtsd_cli_ioctl2_10131(void *handle) {
    return send_text(handle, k_ctl2, 10131, nullptr, nullptr, 0);
}
int jtsd_cli_ioctl2_10122(void *handle, const char *text) {
    return send_text(handle, k_ctl2, 10122, text, nullptr, 0);
}
int jtsd_cli_ioctl2_10123(void *handle, char *buf, int32_t capacity) {
    return jtsd_cli_ioctl2_text(handle, 10123, nullptr, buf, capacity);
}

int jtsd_cli_ioctl2_10130(void *handle, const jtsd_rdir_ctl *ctl) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    if (ctl == nullptr) return refuse(conn, VERR_INVALID_PARAMETER, "no walk control");
    char text[JTSD_CTL_RDIR_CTL_SIZE];
    // c is printed as a signed 8-bit value: a byte value of 0xFF goes out as -1.
    if (!format_into(conn, text, sizeof(text), "%d\t%d\t%d\t%x\t%x\t%x\t%x", ctl->a, ctl->b,
                     static_cast<int>(static_cast<int8_t>(ctl->c)), ctl->d, ctl->e, ctl->f,
                     ctl->g)) {
        return -1;
    }
    return send_text(handle, k_ctl2, 10130, text, nullptr, 0);
}

int jtsd_cli_ioctl2_10132(void *handle, const char *text, char *buf, int32_t capacity) {
    // A null text is sent as an empty one here, unlike the other text wrappers, which send no data
    // for null.
    return jtsd_cli_ioctl2_text(handle, 10132, text != nullptr ? text : "", buf, capacity);
}

int jtsd_cli_disk_scan(void *handle, char *buf, int32_t capacity) {
    // The option goes through "%s" so the format stays a literal the attribute can check.
    return disk_tool(handle, buf, capacity, "%s", "--scan");
}

int jtsd_cli_disk_info(void *handle, const char *device, char *buf, int32_t capacity) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // The device is checked to be one word before any text is built, since it becomes part of the
    // tool's command line.
    if (conn == nullptr || !tool_word(conn, device)) return -1;
    return disk_tool(handle, buf, capacity, "--smart=on -j -a %s", device);
}

int jtsd_cli_disk_selftest(void *handle, const char *kind, const char *device, char *buf,
                           int32_t capacity) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // Both the test kind and the device must be single words, each placed as its own argument.
    if (conn == nullptr || !tool_word(conn, kind) || !tool_word(conn, device)) return -1;
    return disk_tool(handle, buf, capacity, "-t force -t %s %s", kind, device);
}

int jtsd_cli_disk_selftest_abort(void *handle, const char *device, char *buf, int32_t capacity) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr || !tool_word(conn, device)) return -1;
    return disk_tool(handle, buf, capacity, "-X %s", device);
}

int jtsd_cli_vss_mount(void *handle, const char *text, char *buf, int32_t capacity) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // Needs a server of version 167 or newer.
    if (conn == nullptr || !server_has(conn, JTSD_VER_167)) return -1;
    return jtsd_cli_ioctl2_text(handle, JTSD_IOCTL2_VSS_MOUNT, text, buf, capacity);
}

int jtsd_cli_rdir_open(void *handle, const char *path, const jtsd_rdir_rec *rec) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // Needs version 185; the record is checked after the version, so an older server is refused
    // even without a record.
    if (conn == nullptr || !server_has(conn, JTSD_VER_185)) return -1;
    if (rec == nullptr) return refuse(conn, VERR_INVALID_PARAMETER, "no walk record");
    char esc[6][JTSD_CTL_PATH_SIZE];
    if (!escape_into(conn, path, esc[0], sizeof(esc[0]))) return -1;
    // The path and all five texts of the record are escaped into separate buffers before joining,
    // and any one that does not fit refuses the whole request.
    for (int i = 0; i < 5; ++i) {
        if (!escape_into(conn, rec->text[i], esc[i + 1], sizeof(esc[i + 1]))) return -1;
    }
    char text[JTSD_CTL_TEXT_SIZE];
    if (!format_into(conn, text, sizeof(text), "%s\t%x\t%d\t%s\t%s\t%s\t%s\t%s", esc[0], rec->x,
                     rec->y, esc[1], esc[2], esc[3], esc[4], esc[5])) {
        return -1;
    }
    return send_text(handle, k_ctl2, JTSD_IOCTL2_RDIR_OPEN, text, nullptr, 0);
}

int jtsd_cli_rdir_cmd(void *handle, int32_t code, const char *path, const char *text) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    char p[JTSD_CTL_PATH_SIZE];
    char t[JTSD_CTL_PATH_SIZE];
    char out[JTSD_CTL_TEXT_SIZE];
    if (!escape_into(conn, path, p, sizeof(p)) || !escape_into(conn, text, t, sizeof(t))) {
        return -1;
    }
    // A null text sends the path alone; an empty text still sends the path and a tab, so "a" with
    // "" becomes "a\t".
    const bool ok = text == nullptr ? format_into(conn, out, sizeof(out), "%s", p)
                                    : format_into(conn, out, sizeof(out), "%s\t%s", p, t);
    return ok ? send_text(handle, k_ctl2, code, out, nullptr, 0) : -1;
}

int jtsd_cli_ioctl2_10133(void *handle, const char *path, const char *text) {
    return jtsd_cli_rdir_cmd(handle, 10133, path, text);
}
int jtsd_cli_ioctl2_10134(void *handle, const char *path, const char *text) {
    return jtsd_cli_rdir_cmd(handle, 10134, path, text);
}
int jtsd_cli_ioctl2_10135(void *handle, const char *path, const char *text) {
    return jtsd_cli_rdir_cmd(handle, 10135, path, text);
}
int jtsd_cli_ioctl2_10136(void *handle, const char *path, const char *text) {
    return jtsd_cli_rdir_cmd(handle, 10136, path, text);
}
int jtsd_cli_ioctl2_10138(void *handle, const char *path) {
    // Passes an empty text, so the request is the escaped path followed by a tab.
    return jtsd_cli_rdir_cmd(handle, 10138, path, "");
}
int jtsd_cli_ioctl2_10140(void *handle, const char *path, const char *text) {
    return jtsd_cli_rdir_cmd(handle, 10140, path, text);
}
int jtsd_cli_ioctl2_10141(void *handle, const char *path, const char *text) {
    return jtsd_cli_rdir_cmd(handle, 10141, path, text);
}

int jtsd_cli_ioctl2_10139(void *handle, const char * /*path*/, const char * /*text*/) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    // Sends nothing: the code is always refused with "not supported" in the error record.
    return refuse(conn, VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED));
}
