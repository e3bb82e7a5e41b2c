// The structured UDP sink: the "bsv" datagrams of log calls flagged LOG2_F_BSV_NET or
// LOG2_F_BSV_ONLY go to a UDP receiver.
//
// Opening takes the URL and returns at once: a thread named "bsvnet" opens the socket, so that
// configuration never waits on the network. The first datagram that comes while it opens is
// held and sent by it; later ones in that window are dropped. The sink and that thread share
// their state through a reference both own: a close while the thread still runs leaves it
// only its own socket to close. Datagrams come from the structured-record layer on any
// context's thread; sends never wait.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_bsv_udp;

inline constexpr int LOG_BSV_UDP_DEFAULT_PORT = 514;
inline constexpr size_t LOG_BSV_UDP_URL_SIZE = 8192;
// The largest datagram held while the socket opens.
inline constexpr size_t LOG_BSV_UDP_HOLD_SIZE = 8192;

// A closed sink (port 514). Null when memory runs out. log_bsv_udp_free closes and frees it.
log_bsv_udp *log_bsv_udp_new();
void log_bsv_udp_free(log_bsv_udp *s);

// Closes what is open, then takes the target "udp://host[:port]" (another scheme is taken as
// UDP too) or "udps://host[:port][?key=<32 hex digits>]", whose datagrams are enciphered from
// now on for the whole process under that key (the default key without the item). Installs
// the sink as the network sender and starts the opener. 0, or -1 when the URL does not parse,
// its key item is malformed (reported on the standard error stream, never the key) or the
// opener cannot start.
int log_bsv_udp_open(log_bsv_udp *s, const char *url);
// The network sender (sink is the log_bsv_udp): holds, sends or drops one datagram.
void log_bsv_udp_send(uint32_t flags, const void *datagram, int len, void *sink);
// Removes the network sender (when it is this sink), closes the socket and forgets the URL.
// Does not wait for the opener.
void log_bsv_udp_close(log_bsv_udp *s);
// The configured URL ("" when none).
const char *log_bsv_udp_get_url(const log_bsv_udp *s);

// For tests: called by the opener thread just before it opens the socket (stage
// LOG_BSV_UDP_HOOK_OPEN) and when it has let go of everything it shared (LOG_BSV_UDP_HOOK_DONE).
// Null removes it.
inline constexpr int LOG_BSV_UDP_HOOK_OPEN = 1;
inline constexpr int LOG_BSV_UDP_HOOK_DONE = 2;
using log_bsv_udp_hook = void (*)(int stage);
void log_bsv_udp_set_test_hook(log_bsv_udp_hook hook);

// Registers the sink with the logger for code 30; called by platform start-up.
void log_bsv_udp_sink_init();
