// Non-blocking sockets: creation, connect and accept, I/O, options, readiness waits,
// conversions between os_ipaddr and system socket addresses, and name resolution.
//
// Every socket made here (created, accepted or paired) is non-blocking and closed on exec.
// A call that would block or was interrupted returns 0: the caller waits (os_socket_wait)
// and calls again. Null sockets, addresses and buffers log the failed check with the stack
// line and give the function's failure value. System failures leave errno for the caller.
// A socket belongs to its owner's thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/sockaddr.h"

// Opaque handle: descriptor + 1, so that null means no socket.
struct os_socket_tag;
using os_socket = os_socket_tag *;

inline os_socket os_socket_from_fd(int fd) {
    return fd >= 0 ? reinterpret_cast<os_socket>(static_cast<intptr_t>(fd) + 1) : nullptr;
}
// The descriptor of a handle; -1 for null.
inline int os_socket_fd(os_socket s) {
    return static_cast<int>(reinterpret_cast<intptr_t>(s) - 1);
}

// Type word: kind in bits 8-15, protocol in bits 0-7.
enum : int {
    OS_SOCKET_STREAM = 0x100,
    OS_SOCKET_DGRAM = 0x200,
    OS_SOCKET_RAW = 0x300,
    OS_SOCKET_PROTO_TCP = 1,
    OS_SOCKET_PROTO_UDP = 2,
    OS_SOCKET_PROTO_ICMP = 3,                                // ICMP for IPv4, ICMPv6 for IPv6
    OS_SOCKET_TCP = OS_SOCKET_STREAM | OS_SOCKET_PROTO_TCP,  // 0x101
    OS_SOCKET_UDP = OS_SOCKET_DGRAM | OS_SOCKET_PROTO_UDP,   // 0x202
};

// Families of os_socket_init: 1 IPv4, 2 IPv6, 3 unix; any other value means IPv4.
enum : int {
    OS_SOCKET_AF_INET = 1,
    OS_SOCKET_AF_INET6 = 2,
    OS_SOCKET_AF_UNIX = 3,
};

// Readiness bits of os_socket_wait.
enum : int {
    OS_SOCKET_READ = 1,
    OS_SOCKET_WRITE = 2,
};

// Result of the receive calls when the peer has ended the stream (distinct from the 0 of
// "nothing yet"); errno is not touched. Datagram sockets never report it: an empty
// datagram is a plain 0.
constexpr long OS_SOCKET_EOF = -2;

// Control codes of os_socket_ctrl; set codes take value as a 32-bit int, get codes take a
// pointer in value.
enum : unsigned long {
    OS_SOCKET_CTRL_SET_BLOCK = 0,           // value 0: non-blocking; non-zero: blocking
    OS_SOCKET_CTRL_GET_BLOCK = 1,           // uint8_t*: 1 blocking, 0 non-blocking
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,  // SO_RCVBUF
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,  // uint64_t*; 0 there on failure
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,  // SO_SNDBUF
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,  // uint64_t*; 0 there on failure
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,  // uint8_t*; 0 there on failure
    OS_SOCKET_CTRL_SET_KEEPINTVL = 8,
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,
    OS_SOCKET_CTRL_SET_NOSIGPIPE = 10,  // no such option on Linux: always fails
    OS_SOCKET_CTRL_SET_KEEPIDLE = 11,
    OS_SOCKET_CTRL_SET_KEEPCNT = 12,
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,  // const char*: dotted IPv4 multicast group
    // Acknowledges what has arrived at once instead of holding the ACK back for a reply to
    // carry it (TCP_QUICKACK); the system turns the mode off again by itself, so it is set
    // before each wait that needs it.
    OS_SOCKET_CTRL_SET_TCP_QUICKACK = 14,
};

// Ignores SIGPIPE process-wide, so that writing to a closed connection fails with EPIPE.
// 1 on success, 0 when the disposition could not be set.
int os_socket_init_env();

// New non-blocking socket, or null (errno set by the system, EINVAL for a bad type word).
os_socket os_socket_init(int type, int family);
// Connected AF_UNIX pair of the type's kind; 1 and both handles, or 0 and both null.
int os_socket_pair(int type, os_socket out[2]);
// 1 connected (also when already connected), 0 in progress (wait for writability and call
// again), -1 failed (errno).
int os_socket_connect(os_socket s, const os_ipaddr *addr);
void os_socket_reuse_addr_port(os_socket s);
// 1 or 0. An IPv6 address makes the socket IPv6-only first.
int os_socket_bind(os_socket s, const os_ipaddr *addr);
int os_socket_listen(os_socket s, int backlog);
// New non-blocking socket with TCP_NODELAY, or null (nothing pending: errno EAGAIN). peer,
// when given, receives the peer's address.
os_socket os_socket_accept(os_socket s, os_ipaddr *peer);
int os_socket_local(os_socket s, os_ipaddr *addr);  // 1 or 0
int os_socket_peer(os_socket s, os_ipaddr *addr);   // 1 or 0
// shutdown: how 0 reading, 1 writing, anything else both. 1 or 0.
int os_socket_kill(os_socket s, int how);
// close. 1 or 0.
int os_socket_exit(os_socket s);
int os_socket_ctrl(os_socket s, unsigned long code, uintptr_t value);  // 1 or 0

// I/O: the count moved; 0 when the call would block, was interrupted, or len is 0;
// OS_SOCKET_EOF (receives on stream sockets) when the peer ended the stream; -1 on other
// failures (errno kept). Sends never raise SIGPIPE.
long os_socket_recv(os_socket s, void *buf, size_t len);
long os_socket_send(os_socket s, const void *data, size_t len);
// from, when given, receives the sender's address (no address: the set flag off).
long os_socket_urecv(os_socket s, os_ipaddr *from, void *buf, size_t len);
// to must hold an address.
long os_socket_usend(os_socket s, const os_ipaddr *to, const void *data, size_t len);
long os_socket_recvv(os_socket s, const struct iovec *iov, int count);
long os_socket_sendv(os_socket s, const struct iovec *iov, int count);
long os_socket_urecvv(os_socket s, os_ipaddr *from, const struct iovec *iov, int count);
long os_socket_usendv(os_socket s, const os_ipaddr *to, const struct iovec *iov, int count);

// Readiness wait (OS_SOCKET_READ, OS_SOCKET_WRITE): the ready bits (> 0), 0 on time-out or
// interruption, -1 on failure (errno; ECONNREFUSED for a refused connect). ms > 0 limits
// the wait, 0 polls, < 0 waits without limit. Any descriptor value works.
int os_socket_wait(os_socket s, int bits, int ms);

// System address to record: the system length (16 IPv4, 28 IPv6, 110 unix) or 0 when a
// unix name does not fit. sa must point to a whole address of its family (128 bytes is
// always enough). A family other than these three is a fatal stop.
int os_sockaddr_save(os_ipaddr *out, const struct sockaddr *sa);
// Record to system address (out zeroed first): the system length, or 0 when a unix name
// does not fit. A record without family is a fatal stop.
int os_sockaddr_load(struct sockaddr_storage *out, const os_ipaddr *addr);

// Resolves a host name or literal into addr, keeping its port; the record's family (1 or 2)
// restricts the lookup. 1 when an address was stored, else 0.
int os_addrinfo_addr(const char *name, os_ipaddr *addr);
// Reverse lookup of the address into name (size bytes); name, or null when no name is known.
char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t size);
