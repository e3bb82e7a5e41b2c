// Proxy handshakes: HTTP CONNECT, SOCKS4/4a and SOCKS5 over a fresh TCP connection.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

struct net_chan;
struct net_open_opts;
struct pl_error;
struct proxy_conf;

// Connects to the proxy of opts (its connect time-out, buffer size and stop hook), performs
// its handshake for host:port (each read waits at most the connect time-out) and returns the
// socket that now leads to the target, or null with errp set (the proxy socket is closed).
os_socket proxy_tcp_connect(const char *host, uint16_t port, const net_open_opts *opts,
                            pl_error *errp);
// The handshake of proxy p for host:port over ch, a channel connected to the proxy: 0 when the
// channel now leads to the target (not one byte of the target's data taken), else -1 with
// errp set. Reads wait at most the channel's read time-out.
int proxy_handshake(net_chan *ch, const char *host, uint16_t port, const proxy_conf *p,
                    pl_error *errp);
