// Proxy handshakes: HTTP CONNECT, SOCKS4/4a and SOCKS5 over a fresh TCP connection.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

struct net_open_opts;
struct pl_error;

// Connects to the proxy of opts (its connect time-out, buffer size and stop hook), performs
// its handshake for host:port (each read waits at most the connect time-out) and returns the
// socket that now leads to the target, or null with errp set (the proxy socket is closed).
os_socket proxy_tcp_connect(const char *host, uint16_t port, const net_open_opts *opts,
                            pl_error *errp);
