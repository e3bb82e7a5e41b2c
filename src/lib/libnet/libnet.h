// Network channels: the channel record, the connect options, and the dispatch of reads, writes
// and closes on the channel's type.
//
// A channel belongs to one thread at a time and takes no lock; only its stop flag and the
// stop word of its hook are written by other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libblock/block.h"
#include "libnet/proxy_conf.h"
#include "libpal/comm/verrmsg.h"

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
    void *handle;   // TCP: the os_socket; null when closed
    void *ssl;      // TLS context, null for a plain connection
    // Bounds every read and every write of the channel, in milliseconds.
    int32_t read_timeout;
    pl_error err;  // detail of the last failed read or write
    // Set when the peer has ended the connection; later reads and writes fail with -452.
    uint8_t peer_closed;
    std::atomic<uint32_t> stop;  // non-zero: pending and later waits end with -70
    user_stop_hook *stop_hook;   // the caller's stop request, or null
    net_read_proc ssl_read;
    net_write_proc ssl_write;
};

// Options of a connect.
struct net_open_opts {
    int32_t connect_timeout;  // milliseconds
    int32_t buf_size;         // receive and send buffer size; 0 keeps the system's
    int32_t block_connect;    // non-zero: one blocking connect call instead of waiting in slices
    proxy_conf proxy;         // id PROXY_NONE: direct
    user_stop_hook *stop_hook;
};

// Bytes read (0 to len), or -1; the reason of a short count or a failure is in chan->err.
long net_read(net_chan *chan, void *buf, size_t len);
// Bytes written, or -1; a length of 0 gives 0 without touching the channel.
long net_write(net_chan *chan, const void *data, size_t len);
// Clears the peer-closed and stop flags, then closes what the channel holds (a TCP socket)
// and clears its handle. The read time-out and the stop hook stay for a later open. 0, or -1
// for a type that has no close here.
int net_close(net_chan *chan);
// Clears the peer-closed flag and the stop flag.
void net_reset_flags(net_chan *chan);

// 1 when the caller's stop hook asks to stop (its stop word is set, or its callback answers
// non-zero for the waiting call's time-out), else 0; a null hook never does.
int net_user_stop(user_stop_hook *hook, int32_t timeout_ms);

// Standard streams: fread from standard input; fwrite to standard output and flush. The count
// transferred, or -1 when writing or flushing failed. chan is not used.
long net_std_read(net_chan *chan, void *buf, size_t len);
long net_std_write(net_chan *chan, const void *data, size_t len);
