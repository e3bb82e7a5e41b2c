// The syslog sink: every text line that passes a context's level goes, as a classic syslog
// line, to a receiver over UDP or TCP.
//
// A logging thread never waits on the network here: the TCP connect is bounded, sends never
// block (a full buffer drops the line), and after a failed connect lines are dropped for a
// while before the next attempt (longer after each failure in a row); a receiver out of reach
// is said once on the standard error stream (unless notices are off), not once per line. Each
// context owns one sink; the logger calls it under the context's mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_net;

// Kind bits of a target.
inline constexpr int LOG_NET_UDP = 2;
inline constexpr int LOG_NET_TCP = 4;
inline constexpr size_t LOG_NET_URL_SIZE = 8192;
// A TCP connect gives up after this long.
inline constexpr int LOG_NET_CONNECT_MS = 1000;
// Lines are dropped this long after a failed connect, twice as long after each further one
// in a row, up to the most.
inline constexpr int LOG_NET_BACKOFF_MS = 3000;
inline constexpr int LOG_NET_BACKOFF_MAX_MS = 60000;
// The syslog line keeps at most this much of the log line.
inline constexpr size_t LOG_NET_TEXT_MAX = 800;

// A sink with no target. Null when memory runs out. log_net_free closes and frees it.
log_net *log_net_new();
void log_net_free(log_net *s);

// Takes a target URL: scheme "tcp" for TCP, any other for UDP; the port of the URL, or the
// service port when it has none. Closes any previous connection; connects at the next line.
// 0, or -1 (the sink stays without target) when the URL does not parse.
int log_net_open(log_net *s, const char *url);
// Sends one log line (len bytes of text; fmt_flags the context's line-format flags, which say
// how long its time piece is). The bytes sent (the syslog message, with its length in front
// over TCP), or -1 when the line was dropped or could not be sent.
long log_net_write(log_net *s, uint32_t level, uint32_t fmt_flags, const char *tag,
                   const char *text, size_t len);
// Closes the connection; the sink has no target afterwards.
void log_net_close(log_net *s);
// The configured URL ("" when none).
const char *log_net_get_url(const log_net *s);

// A connected socket descriptor (non-blocking) of the kind (LOG_NET_UDP or LOG_NET_TCP) to
// host and port; port null means the service "syslog" (UDP) or "syslog-conn" (TCP), or 514
// and 601 where the system does not know them. -1 when the name does not resolve or no
// connection could be made within LOG_NET_CONNECT_MS (each printed on the standard error
// stream).
int syslog_open(const char *host, const char *port, int kind);
// Sends "<PRI>Mmm dd hh:mm:ss host PROGRAM[pid]: tag: text", PROGRAM being the program's name
// (jtdd), tag the component's (left out with ": " when null) and text the line after its time
// piece (by fmt_flags) without its final newlines, cut to LOG_NET_TEXT_MAX; over TCP (kind
// LOG_NET_TCP) framed by its length, "LEN " in front (octet counting). prio a
// "facility.priority" text. The bytes sent (fewer than the message when it went out only in
// part), 0 when nothing could be sent without waiting, -1 on failure (errno) or an unknown
// prio.
long syslog_write(uint32_t fmt_flags, int fd, int kind, const char *prio, const char *tag,
                  const char *line);
void syslog_close(int fd);
// "facility.priority" (or a priority alone, facility user) by the standard syslog names or
// their decimal values: facility | priority, or -1 with "unknown facility name: %s" or
// "unknown priority name: %s" on the standard error stream.
int syslog_decode(const char *text);

// Registers the sink with the logger for code 31; called by platform start-up.
void log_net_sink_init();
