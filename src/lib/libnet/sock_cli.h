// TCP connect with a bounded, stoppable wait (direct or through a proxy), the UDP opener, and
// thin wrappers over the platform's socket calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/posix/os_socket.h"

struct net_open_opts;
struct pl_error;

// A connected non-blocking TCP socket to host (a name or a literal address; only the first
// address the resolver gives is tried) and port, with TCP_NODELAY and the options' buffer
// sizes, or null with errp set: -2 the name does not resolve, -40 not connected within the
// connect time-out, -14 the stop hook asked to stop, -461 refused, else the system's error.
// When the options name a proxy, the connect goes through it (proxy_tcp_connect).
os_socket sock_tcp_init(const char *host, uint16_t port, const net_open_opts *opts, pl_error *errp);
// sock_tcp_init without a proxy, whatever the options name.
os_socket sock_tcp_connect(const char *host, uint16_t port, const net_open_opts *opts,
                           pl_error *errp);
// A UDP socket connected to the resolved address, or null with errp set.
os_socket sock_udp_open(const char *host, uint16_t port, pl_error *errp);

// shutdown (how: 0 reading, 1 writing, else both): 0 or -1.
int sock_kill(os_socket s, int how);
// Shuts down both directions, then closes. Null accepted.
void sock_close(os_socket s);
int sock_send(os_socket s, const void *data, size_t len);
int sock_recv(os_socket s, void *buf, size_t len);
int sock_urecv(os_socket s, os_ipaddr *from, void *buf, size_t len);
int sock_usend(os_socket s, const os_ipaddr *to, const void *data, size_t len);
