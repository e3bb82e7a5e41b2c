// The connected UDP sender, first-address resolution and the whole-buffer socket loops.
#include "libpal/os/os_udp.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_retry.h"

// Only the family (unspecified) and the socket type restrict the lookup; the first entry returned
// is kept and c_ptr frees the list on every path. An entry with no address, or one that
// os_sockaddr_save refuses, is reported as EAI_FAMILY.
int os_resolve_first(const char *host, const char *service, int socktype, os_ipaddr *addr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo *raw = nullptr;
    const int r = getaddrinfo(host, service, &hints, &raw);
    if (r != 0) return r;
    c_ptr<addrinfo, freeaddrinfo> answer(raw);
    if (answer->ai_addr == nullptr || os_sockaddr_save(addr, answer->ai_addr) == 0)
        return EAI_FAMILY;
    return 0;
}

os_socket os_udp_open(const char *host, int port) {
    char service[32];
    // The port becomes a decimal service text, e.g. 514 becomes "514", which getaddrinfo reads as
    // a port number.
    snprintf(service, sizeof(service), "%d", port);
    os_ipaddr addr{};
    if (const int r = os_resolve_first(host, service, SOCK_DGRAM, &addr); r != 0) {
        // errno carries the cause only for EAI_SYSTEM; other codes are described by gai_strerror.
        if (r == EAI_SYSTEM) {
            PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "pal",
                   "failed to resolve name %s port %s error: ", host, service);
        } else {
            PL_LOG(LOG2_VERB, "pal", "failed to resolve name %s port %s error: %s\n", host, service,
                   gai_strerror(r));
        }
        return nullptr;
    }
    os_socket s = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr));
    if (s == nullptr) return nullptr;
    if (os_socket_connect(s, &addr) != 1) {
        // A failed connect closes the new socket so that the descriptor is not left open.
        os_socket_exit(s);
        return nullptr;
    }
    return s;
}

long os_udp_send(os_socket h, const void *buf, size_t len) {
    if (h == nullptr) return -1;
    // A logging thread must never wait on the network: a full buffer loses the datagram.
    const ssize_t r = os_retry_eintr(
        [&] { return send(os_socket_fd(h), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL); });
    return r < 0 ? -1 : r;
}

void os_udp_close(os_socket h) {
    if (h != nullptr) os_socket_exit(h);
}

namespace {

// Moves len bytes with step (receive or send), waiting for bits whenever nothing moved. An
// empty step right after a successful wait means the peer is gone.
template <class Step>
int move_all(os_socket s, size_t len, int bits, Step &&step) {
    // last_wait holds the result of the latest wait. It is reset after any progress, so a zero
    // step that follows a ready wait ends the loop. Example: len 10, recv gives 4, then 0, the
    // wait reports ready, recv gives 0 again, so the result is 0.
    size_t pos = 0;
    int last_wait = 0;
    while (pos < len) {
        const long n = step(pos);
        if (n > 0) {
            pos += static_cast<size_t>(n);
            last_wait = 0;
            continue;
        }
        // A failed step, or a second empty step right after a wait, stops the loop short.
        if (n < 0 || last_wait != 0) break;
        last_wait = os_socket_wait(s, bits, -1);
        if (last_wait <= 0) break;
    }
    // With len 0 the loop never runs, so the result is 1 without any call.
    return pos == len ? 1 : 0;
}

}  // namespace

int os_socket_recv_all(os_socket s, void *buf, size_t len) {
    auto *p = static_cast<char *>(buf);
    return move_all(s, len, OS_SOCKET_READ,
                    [&](size_t pos) { return os_socket_recv(s, p + pos, len - pos); });
}

int os_socket_send_all(os_socket s, const void *buf, size_t len) {
    const auto *p = static_cast<const char *>(buf);
    return move_all(s, len, OS_SOCKET_WRITE,
                    [&](size_t pos) { return os_socket_send(s, p + pos, len - pos); });
}
