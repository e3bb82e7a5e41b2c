// A connected UDP sender for log datagrams, name resolution to one address, and the loops that
// move a whole buffer through a non-blocking socket.
#pragma once

#include <cstddef>

#include "libpal/os/posix/os_socket.h"

// Resolves host and service (a decimal port or a service name) for sockets of socktype
// (SOCK_DGRAM or SOCK_STREAM) of any address family, keeping the first address. 0, or the
// resolver's EAI_* code (errno is meaningful only for EAI_SYSTEM).
int os_resolve_first(const char *host, const char *service, int socktype, os_ipaddr *addr);

// A non-blocking datagram socket connected to host and port (its first address): the handle,
// or null when the name does not resolve (logged at verb), or the socket cannot be made or
// connected. No peer needs to listen: a datagram socket connects without one.
os_socket os_udp_open(const char *host, int port);
// One send that never waits: the bytes sent, or -1 when the datagram is lost (a full buffer,
// a refused port reported by an earlier datagram, any other failure; errno kept).
long os_udp_send(os_socket h, const void *buf, size_t len);
// Closes the socket; null is ignored.
void os_udp_close(os_socket h);

// Move exactly len bytes, waiting without limit whenever the socket would block. 1 when all
// bytes went through (also for len 0, without any call), 0 when the peer ended the stream, the
// socket failed or a wait failed. Both block the calling thread: no channel uses them.
int os_socket_recv_all(os_socket s, void *buf, size_t len);
int os_socket_send_all(os_socket s, const void *buf, size_t len);
