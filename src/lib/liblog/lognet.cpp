// The syslog sink: target URL, bounded connect with back-off, the syslog line and its send.
#include "liblog/lognet.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/os_udp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"

struct log_net {
    char url[LOG_NET_URL_SIZE];
    char host[LOG_NET_URL_SIZE];
    int32_t port;          // 0: the service port
    int kind;              // LOG_NET_UDP or LOG_NET_TCP
    int fd;                // -1 when not connected
    int state;             // 0 no target, 1 target not connected, 2 connected
    uint64_t retry_at_ms;  // no connect before this monotonic time
    int backoff_ms;        // the wait after the last failed connect, 0 after a success
    bool said;             // the receiver was said to be out of reach since it last answered
};

namespace {

struct syslog_code {
    std::string_view name;
    int value;
};

// The standard syslog names and values ("none" and "mark" are the internal codes).
constexpr syslog_code k_facilities[] = {
    {"auth", 4 << 3},    {"authpriv", 10 << 3}, {"cron", 9 << 3},     {"daemon", 3 << 3},
    {"ftp", 11 << 3},    {"kern", 0},           {"lpr", 6 << 3},      {"mail", 2 << 3},
    {"mark", 24 << 3},   {"news", 7 << 3},      {"security", 4 << 3}, {"syslog", 5 << 3},
    {"user", 1 << 3},    {"uucp", 8 << 3},      {"local0", 16 << 3},  {"local1", 17 << 3},
    {"local2", 18 << 3}, {"local3", 19 << 3},   {"local4", 20 << 3},  {"local5", 21 << 3},
    {"local6", 22 << 3}, {"local7", 23 << 3},
};
constexpr syslog_code k_priorities[] = {
    {"alert", 1}, {"crit", 2},    {"debug", 7},  {"emerg", 0}, {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 0x10}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};
constexpr int k_facility_user = 1 << 3;

template <size_t N>
int code_of(std::string_view text, const syslog_code (&table)[N]) {
    int number = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    const bool numeric = ec == std::errc() && end == text.data() + text.size();
    for (const syslog_code &c : table) {
        if (numeric ? c.value == number : c.name == text) return c.value;
    }
    return -1;
}

// Room for the longest line: the head pieces are bounded by the format, the text by 800; in
// front, room for a TCP frame's length.
constexpr size_t k_line_size = 1024;
constexpr size_t k_frame_room = 8;

// The system's node name, read once: up to 64 characters, "unknown" when it has none.
const char *host_name() {
    static const struct Name {
        char text[65];
        Name() {
            utsname u{};
            str_lcpy(text, uname(&u) == 0 ? u.nodename : "", sizeof(text));
            if (text[0] == '\0' || strcmp(text, "(none)") == 0)
                str_lcpy(text, "unknown", sizeof(text));
        }
    } name;
    return name.text;
}

// The time piece that the logger put in front of the line.
size_t time_piece_len(uint32_t fmt_flags) {
    if (fmt_flags & LOG2_FMT_TIME) return 9;
    if (fmt_flags & LOG2_FMT_TIME_MS) return 13;
    return 0;
}

// The name the receiver files the lines under: the program's.
const char *program_name() {
    return g_app.app_name != nullptr && g_app.app_name[0] != '\0' ? g_app.app_name
                                                                  : program_invocation_short_name;
}

// The syslog message into buf (k_line_size bytes): "<PRI>Mmm dd hh:mm:ss host PROGRAM[pid]: "
// then the log call's tag (the component) and the line without its time piece and final
// newlines; over TCP it is framed by its length ("LEN " in front, as RFC 6587 counts octets),
// so a receiver needs no delimiter in the text. Its length, or -1 for an unknown prio.
int format_line(char *buf, uint32_t fmt_flags, int kind, const char *prio, const char *tag,
                std::string_view line) {
    const int pri = syslog_decode(prio);
    if (pri < 0) return -1;
    line.remove_prefix(std::min(line.size(), time_piece_len(fmt_flags)));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.remove_suffix(1);
    const time_t now = time(nullptr);
    char when[32] = "";
    ctime_r(&now, when);
    char *msg = buf + k_frame_room;
    const size_t room = k_line_size - k_frame_room;
    const int n = snprintf(msg, room, "<%d>%.15s %.64s %.32s[%d]: %.64s%s%.*s", pri, when + 4,
                           host_name(), program_name(), static_cast<int>(getpid()),
                           tag != nullptr ? tag : "", tag != nullptr ? ": " : "",
                           static_cast<int>(std::min(line.size(), LOG_NET_TEXT_MAX)), line.data());
    if (n < 0) return -1;
    const size_t len = std::min(static_cast<size_t>(n), room - 1);
    if (kind != LOG_NET_TCP) {
        memmove(buf, msg, len);
        return static_cast<int>(len);
    }
    char frame[k_frame_room + 1];
    const int f = snprintf(frame, sizeof(frame), "%zu ", len);
    memmove(buf + f, msg, len);
    memcpy(buf, frame, static_cast<size_t>(f));
    return f + static_cast<int>(len);
}

// One send that never waits: the bytes sent, 0 when nothing could go without waiting, -1 on
// failure (errno).
long send_now(int fd, const char *buf, size_t n) {
    const ssize_t r = os_retry_eintr([&] { return send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return r;
}

// A connect within the bound: 1, or -1 with errno (ETIMEDOUT when the bound passed).
int connect_bounded(os_socket sk, const os_ipaddr *addr) {
    int r = os_socket_connect(sk, addr);
    const uint64_t deadline = os_get_mono_ms() + LOG_NET_CONNECT_MS;
    while (r == 0) {
        const uint64_t now = os_get_mono_ms();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        const int w = os_socket_wait(sk, OS_SOCKET_WRITE, static_cast<int>(deadline - now));
        if (w < 0) return -1;
        if (w > 0) r = os_socket_connect(sk, addr);
    }
    return r;
}

// syslog_open with the reason of a failure in why instead of on the standard error stream.
int syslog_connect(const char *host, const char *port, int kind, char *why, size_t why_size) {
    log2_dbg_printf("syslog_open [%s:%s]==>\n", host, port != nullptr ? port : "(null)");
    const bool tcp = kind == LOG_NET_TCP;
    if (port == nullptr) {
        // "syslog-conn" is missing from many services files: its registered port then.
        const char *service = tcp ? "syslog-conn" : "syslog";
        servent entry{};
        servent *found = nullptr;
        char scratch[1024];
        getservbyname_r(service, tcp ? "tcp" : "udp", &entry, scratch, sizeof(scratch), &found);
        port = found != nullptr ? service : tcp ? "601" : "514";
    }
    os_ipaddr addr{};
    if (os_resolve_first(host, port, tcp ? SOCK_STREAM : SOCK_DGRAM, &addr) != 0) {
        snprintf(why, why_size, "failed to resolve name %s port %s", host, port);
        return -1;
    }
    os_socket sk = os_socket_init(tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP, os_ipaddr_family(&addr));
    if (sk != nullptr && connect_bounded(sk, &addr) == 1) return os_socket_fd(sk);
    const int eno = errno;
    if (sk != nullptr) os_socket_exit(sk);
    snprintf(why, why_size, "failed to connect to %s port %s: %s", host, port, strerror(eno));
    errno = eno;
    return -1;
}

void drop_connection(log_net *s) {
    syslog_close(s->fd);
    s->fd = -1;
    if (s->state == 2) s->state = 1;
}

// Said once while the receiver is out of reach, and not at all while notices are off (a run
// asked to keep the standard error to errors): a line per log line would bury the run's own.
void say_unreachable(log_net *s, const char *why) {
    if (s->said) return;
    s->said = true;
    if (!log2_notices_on()) return;
    char shown[STR_URL_BUF_SIZE];
    fprintf(stderr, "syslog [%s] cannot be reached (%s): its lines are dropped until it answers\n",
            url_safe_hide_fmt(s->url, shown), why);
    fflush(stderr);
}

// Connects a sink in state 1: 1 connected, 0 not tried (waiting out an earlier failure), -1
// failed. After a failure the next attempt waits, longer after each failure in a row, so that
// a receiver that is down costs a connect now and then instead of one per line.
int reconnect(log_net *s) {
    if (os_get_mono_ms() < s->retry_at_ms) return 0;
    char port[32];
    if (s->port != 0) snprintf(port, sizeof(port), "%d", s->port);
    char why[256];
    s->fd = syslog_connect(s->host, s->port != 0 ? port : nullptr, s->kind, why, sizeof(why));
    if (s->fd < 0) {
        s->backoff_ms = s->backoff_ms == 0 ? LOG_NET_BACKOFF_MS
                                           : std::min(2 * s->backoff_ms, LOG_NET_BACKOFF_MAX_MS);
        s->retry_at_ms = os_get_mono_ms() + static_cast<uint64_t>(s->backoff_ms);
        say_unreachable(s, why);
        return -1;
    }
    s->backoff_ms = 0;
    s->said = false;
    s->state = 2;
    return 1;
}

}  // namespace

log_net *log_net_new() {
    void *mem = os_malloc0(sizeof(log_net));
    if (mem == nullptr) return nullptr;
    auto *s = new (mem) log_net{};
    s->fd = -1;
    return s;
}

void log_net_free(log_net *s) {
    if (s == nullptr) return;
    log_net_close(s);
    os_free(s);
}

int log_net_open(log_net *s, const char *url) {
    drop_connection(s);
    s->state = 0;
    char shown[STR_URL_BUF_SIZE];
    url_safe_hide_fmt(url, shown);
    log2_dbg_printf("log_net_open [%s]\n", shown);
    str_lcpy(s->url, url, sizeof(s->url));
    str_url u{};
    char buf[STR_URL_BUF_SIZE];
    if (url_parser(&u, buf, sizeof(buf), url) != 0) {
        PL_LOG(LOG2_DBG, "tag", "url_parser %s failed\n", shown);
        return -1;
    }
    s->kind = strcmp(u.protocol, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
    str_lcpy(s->host, u.host, sizeof(s->host));
    s->port = u.port;
    s->retry_at_ms = 0;
    s->backoff_ms = 0;
    s->said = false;
    s->state = 1;
    return 0;
}

long log_net_write(log_net *s, uint32_t level, uint32_t fmt_flags, const char *tag,
                   const char *text, size_t len) {
    if (s->state == 0) return -1;
    // While the receiver is out of reach the line is dropped quietly: that was said.
    if (s->state == 1 && reconnect(s) <= 0) return -1;
    char prio[32];
    snprintf(prio, sizeof(prio), "user.%s", log_level_2_syslog_str(std::min(level, LOG2_VERB)));
    char line[k_line_size];
    const int n = format_line(line, fmt_flags, s->kind, prio, tag, std::string_view(text, len));
    if (n < 0) return -1;
    for (int attempt = 0;; ++attempt) {
        const long r = send_now(s->fd, line, static_cast<size_t>(n));
        if (r == n) return n;
        // Nothing went: the receiver does not keep up; the line is dropped, the connection kept.
        if (r == 0) return -1;
        drop_connection(s);
        // Part of the line went: a later line must not be glued to the torn one.
        if (r > 0) return -1;
        // The receiver went away (a restart): one reconnect, and the line once more.
        if (attempt == 0 && reconnect(s) > 0) continue;
        return -1;
    }
}

void log_net_close(log_net *s) {
    drop_connection(s);
    s->state = 0;
    s->url[0] = '\0';
}

const char *log_net_get_url(const log_net *s) {
    return s->url;
}

int syslog_open(const char *host, const char *port, int kind) {
    char why[256];
    const int fd = syslog_connect(host, port, kind, why, sizeof(why));
    if (fd < 0) fprintf(stderr, "%s\n", why);
    return fd;
}

long syslog_write(uint32_t fmt_flags, int fd, int kind, const char *prio, const char *tag,
                  const char *line) {
    char buf[k_line_size];
    const int n = format_line(buf, fmt_flags, kind, prio, tag, line);
    return n < 0 ? -1 : send_now(fd, buf, static_cast<size_t>(n));
}

void syslog_close(int fd) {
    if (fd >= 0) close(fd);
}

int syslog_decode(const char *text) {
    const std::string_view all(text);
    const size_t dot = all.find('.');
    int facility = k_facility_user;
    std::string_view prio = all;
    if (dot != std::string_view::npos) {
        const std::string_view name = all.substr(0, dot);
        facility = code_of(name, k_facilities);
        if (facility < 0) {
            fprintf(stderr, "unknown facility name: %.*s\n", static_cast<int>(name.size()),
                    name.data());
            return -1;
        }
        prio = all.substr(dot + 1);
    }
    const int priority = code_of(prio, k_priorities);
    if (priority < 0) {
        fprintf(stderr, "unknown priority name: %.*s\n", static_cast<int>(prio.size()),
                prio.data());
        return -1;
    }
    return (priority & 7) | (facility & 0x3f8);
}

// ---- The sink behind the logger -----------------------------------------------------------

namespace {

void *sink_create() {
    return log_net_new();
}

void sink_destroy(void *state) {
    log_net_free(static_cast<log_net *>(state));
}

int sink_ioctl(void *state, int code, void *value, size_t) {
    if (code != LOG2_IOC_SYSLOG_URL || value == nullptr) return -1;
    return log_net_open(static_cast<log_net *>(state), static_cast<const char *>(value));
}

int sink_write(void *state, const log2_line *line) {
    return log_net_write(static_cast<log_net *>(state), line->level, line->fmt_flags, line->tag,
                         line->text, line->len) < 0
               ? -1
               : 0;
}

void sink_info(const void *state, log2_info *out) {
    out->syslog_url = log_net_get_url(static_cast<const log_net *>(state));
}

constexpr log2_sink_ops k_ops{
    .create = sink_create,
    .destroy = sink_destroy,
    .ioctl = sink_ioctl,
    .write = sink_write,
    .info = sink_info,
    .fd = nullptr,
};

}  // namespace

void log_net_sink_init() {
    log2_register_sink(LOG2_SINK_SYSLOG, &k_ops);
}
