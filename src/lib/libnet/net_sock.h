// Socket reads and writes of a TCP channel, bounded by its time-out and ended by a stop.
#pragma once

#include <cstddef>

struct net_chan;

// Reads len bytes, waiting in slices of at most 300 ms while nothing is available. Returns the
// count (short when the peer ended the stream, which sets chan->peer_closed, when the read
// time-out passed, -40, or when a wait failed), or -1: the peer had already closed (-452), the
// stop flag or the stop hook asked to stop (-70), a receive error. Reasons go to chan->err.
long net_sock_read(net_chan *chan, void *buf, size_t len);
// Writes len bytes, waiting in slices of at most 500 ms while the socket is full. Returns len,
// the count so far when the read time-out passed (-40), or -1: the peer had already closed
// (-452), the stop flag (-70), a send or wait error. Reasons go to chan->err.
long net_sock_write(net_chan *chan, const void *data, size_t len);
// Transport callbacks for the TLS library: as above, any failure -1.
int net_sock_bio_read(net_chan *chan, void *buf, size_t len);
int net_sock_bio_write(net_chan *chan, const void *data, size_t len);
