// Network channels: the channel record, the opener (TCP, optionally through a proxy and under
// TLS, or the in-memory loopback), the dispatch of reads, writes and closes on the channel's
// type, the round-trip measurement and the library teardown.
//
// A channel belongs to one thread at a time and takes no lock; only its stop flag and the
// stop word of its hook are written by other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libnet/proxy_conf.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/user_stop.h"
#include "libpal/memory/mem_buf.h"

// Channel types.
enum : uint32_t {
    NET_TCP_TYPE = 0,
    NET_TCP2_TYPE = 1,  // read, written and closed as NET_TCP_TYPE
    NET_STD_TYPE = 2,   // standard input and output
    NET_PIPE_SRV_TYPE = 3,
    NET_PIPE_CLI_TYPE = 4,
    NET_SERIAL_TYPE = 5,
    NET_MEM_TYPE = 6,
};

struct net_chan;
// Transfer procedures installed by a TLS handshake: a count, or -1.
using net_read_proc = long (*)(net_chan *chan, void *buf, size_t len);
using net_write_proc = long (*)(net_chan *chan, const void *data, size_t len);

// The channel record, owned by the caller and zeroed (value-initialised) before first use.
struct net_chan {
    uint32_t type;  // NET_*_TYPE
    // TCP: the os_socket; pipe ends: the os_name_pipe_srv or os_name_pipe_cli; serial port: the
    // descriptor as an integer; memory: the net_mem; null when closed.
    void *handle;
    void *ssl;  // TLS context, null for a plain connection
    // Bounds every read and every write of the channel, in milliseconds.
    int32_t read_timeout;
    pl_error err;  // detail of the last failed read or write
    // Set when the peer has ended the connection; later reads and writes fail with -452.
    uint8_t peer_closed;
    std::atomic<uint32_t> stop;  // non-zero: pending and later waits end with -70
    user_stop_hook *stop_hook;   // the caller's stop request, or null
    net_read_proc ssl_read;
    net_write_proc ssl_write;
    // Set by net_open3 when the connection runs through a proxy (which relays every byte).
    uint8_t via_proxy;
};

// Options of a connect.
struct net_open_opts {
    int32_t connect_timeout;  // milliseconds
    int32_t buf_size;         // receive and send buffer size; 0 keeps the system's
    int32_t block_connect;    // non-zero: one blocking connect call instead of waiting in slices
    proxy_conf proxy;         // id PROXY_NONE: direct
    user_stop_hook *stop_hook;
};

// ---- Opening ------------------------------------------------------------------------------

// Opens the channel that url (at most 8192 bytes) names; errp must be given (a null errp is a
// fatal stop). "net://mem" makes a memory channel. Otherwise the scheme must be tcp, tcps,
// http, https, jtp or jtps (-37 "unkouwn protocol"), with a port (http and https default to 80
// and 443; else "needs to specify the port"). A channel whose read_timeout is 0 takes it from
// the query's "read_timeout" (seconds, 1..600, else 15 with a warning); a non-zero one stays,
// so a reopen keeps the first open's time-out. Without opts the connect time-out comes from
// "connect_timeout" (seconds, 1..600, else 6) and the stop hook is the channel's; given opts
// are copied, not changed. The proxy comes from the query's "proxy" (a name of the proxy file)
// and "proxy_url" (a URL, or its Base64 or Base64url encoding with its NUL as the copy engine
// writes it), else from the options, else from "http_proxy". tcps, https and jtps run TLS,
// checking the server's certificate for the URL's host; a server that closes the connection
// during the first handshake gets one more connect. 0, or -1 with errp set and no socket left
// open. chan must be closed (or new); chan->err is not used.
int net_open3(net_chan *chan, const char *url, const net_open_opts *opts, pl_error *errp);
// net_open3 without options on a copy of url whose "connect_timeout" is set to
// connect_timeout_ms / 1000; the reason of a failure is only logged.
int net_open_timeout(net_chan *chan, const char *url, int32_t connect_timeout_ms);
// The text of the channel's error record.
const char *net_error_str(const net_chan *chan);

// ---- Transfers ----------------------------------------------------------------------------

// Bytes read (0 to len), or -1; the reason of a short count or a failure is in chan->err.
// Pipe-end and serial channels are made by setting type and handle directly. A serial read is
// bounded by the read time-out; a pipe read blocks, and a failed server read counts as 0 bytes.
long net_read(net_chan *chan, void *buf, size_t len);
// Bytes written, or -1; a length of 0 gives 0 without touching the channel.
long net_write(net_chan *chan, const void *data, size_t len);
// Clears the peer-closed and stop flags, then closes what the channel holds (TCP: the TLS
// context, with its close-notify, and the socket; memory: the buffer) and clears it. Standard
// streams and pipe ends: 0, the handle left alone. The read time-out and the stop hook stay for
// a later open. 0, or -1 for a serial channel or an unknown type.
int net_close(net_chan *chan);
// Clears the peer-closed flag and the stop flag.
void net_reset_flags(net_chan *chan);

// 1 when the caller's stop hook asks to stop (its stop word is set, or its callback answers
// non-zero for the waiting call's time-out), else 0; a null hook never does.
int net_user_stop(user_stop_hook *hook, int32_t timeout_ms);

// ---- TLS procedures -----------------------------------------------------------------------

// The channel's TLS read or write procedure, else the process-wide one; with neither, a fatal
// stop.
long net_ssl_read_proc(net_chan *chan, void *buf, size_t len);
long net_ssl_write_proc(net_chan *chan, const void *data, size_t len);
// Installs the channel's TLS procedures (done by a successful handshake).
void net_set_ssl_proc(net_chan *chan, net_read_proc read, net_write_proc write);
// Sets the process-wide pair used by channels without their own. Before other threads run.
void net_set_ssl_global_proc(net_read_proc read, net_write_proc write);
// Makes the process-wide TLS client configuration now (else the first TLS connect does). 0.
int libnet_ssl_init();
// Library teardown: stops the socket event engine (sock_env_exit), then frees the TLS client
// configurations. Safe when nothing was set up; no channel may connect meanwhile.
void libnet_exit();

// ---- Round trips --------------------------------------------------------------------------

// A probe of the round trip: 0, or negative on failure.
using net_rtt_probe = int (*)(void *context);
// Times three calls of probe (monotonic milliseconds), pausing 100 ms after the first two.
// mean_ms (may be null) receives the mean. The transfer block size for that mean
// (net_rtt_block_size), or -1 as soon as a probe fails.
int net_measure_rtt(net_rtt_probe probe, void *context, double *mean_ms);
// For tests: sets the pause of net_measure_rtt between probes (100 ms unless set) and returns
// the one it replaces, so that in-process tests that connect often need not sleep through it
// and can restore it.
uint32_t net_set_rtt_pause_ms(uint32_t ms);
// 0x200000 below 2 ms, 0x4000 above 100 ms, else 0x10000; -1 for a negative mean. Through a
// proxy (via_proxy) the middle step goes: the proxy's own turn in every round trip (a relay
// process on a busy machine) says nothing about the link, so only a slow link, above 100 ms,
// makes the blocks smaller.
int net_rtt_block_size(double mean_ms, bool via_proxy = false);

// ---- Memory channel -----------------------------------------------------------------------

// A loopback: what is written can be read back. A write after any read first drops what that
// read left unread.
struct net_mem {
    mem_buf buf;
    uint64_t pos;  // read position
};
// A zeroed record with 4096 bytes reserved, or null.
net_mem *net_mem_new();
// Up to len unread bytes, or 0 when none are left.
long net_mem_read(net_mem *mem, void *buf, size_t len);
// len, or -1 when memory runs out.
long net_mem_write(net_mem *mem, const void *data, size_t len);
// Frees the data and the record (null accepted). 0.
int net_mem_free(net_mem *mem);

// ---- Standard streams ---------------------------------------------------------------------

// Standard streams: fread from standard input; fwrite to standard output and flush. The count
// transferred, or -1 when writing or flushing failed. chan is not used.
long net_std_read(net_chan *chan, void *buf, size_t len);
long net_std_write(net_chan *chan, const void *data, size_t len);
