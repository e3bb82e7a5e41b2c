// POSIX sockets: always non-blocking, with "would block" folded into a 0 result.
#include "libpal/os/posix/os_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/socket_select.h"

// A failed check that keeps errno for the caller: the log hook may run code that sets it.
#define SOCK_CHK(expr, text, ret)                                           \
    do {                                                                    \
        if (!(expr)) {                                                      \
            const int eno_ = errno;                                         \
            PL_LOG(LOG2_ERR, "pal", "expr[%s]: chk_assert failed\n", text); \
            pl_dump_stack();                                                \
            errno = eno_;                                                   \
            return ret;                                                     \
        }                                                                   \
    } while (0)

namespace {

// EINTR is folded in with EAGAIN and EWOULDBLOCK, so an interrupted call is reported as 0, nothing
// done, rather than retried here.
bool would_block(int eno) {
    return eno == EINTR || eno == EAGAIN || eno == EWOULDBLOCK;
}

// Only a stream ends; a datagram socket may deliver empty datagrams.
bool ends_stream(int fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    // If the type cannot be read, a zero-byte result is treated as the end of a stream.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return true;
    return type == SOCK_STREAM;
}

// Positive byte counts pass through, "try later" errors become 0 and other errors -1. A 0 from the
// system is OS_SOCKET_EOF only when bytes were asked for on a stream: recv of 100 bytes returning
// 0 gives OS_SOCKET_EOF on TCP but 0 on UDP.
long recv_result(int fd, ssize_t r, size_t asked) {
    if (r > 0) return r;
    if (r == 0) return asked > 0 && ends_stream(fd) ? OS_SOCKET_EOF : 0;
    return would_block(errno) ? 0 : -1;
}

long send_result(ssize_t r) {
    if (r >= 0) return r;
    return would_block(errno) ? 0 : -1;
}

size_t iov_total(const struct iovec *iov, int count) {
    // The requested total lets recv_result tell an empty request from end of stream; two buffers
    // of 0 bytes give 0, so a 0 result stays 0.
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    return n;
}

int kind_of(int type) {
    // Bits 8..15 of the caller's type choose the socket kind, while os_socket_init reads the
    // protocol from the low byte. Type 0x0202 gives SOCK_DGRAM here and IPPROTO_UDP there, and an
    // unknown kind gives -1.
    switch ((type >> 8) & 0xff) {
        case 1:
            return SOCK_STREAM;
        case 2:
            return SOCK_DGRAM;
        case 3:
            return SOCK_RAW;
        default:
            return -1;
    }
}

// Only link-scoped addresses carry an interface index.
bool has_scope(const os_ipv6 &v6) {
    return os_ipv6_is_linklocal(&v6) || os_ipv6_is_mc_linklocal(&v6);
}

// System address of len bytes to record; len tells unnamed unix peers apart.
int save_len(os_ipaddr *out, const struct sockaddr *sa, socklen_t len) {
    // The record is built aside and copied out only at the end, so a failed check returns 0 with
    // *out untouched. The return is the size of the family's system structure, never len itself.
    os_ipaddr rec{};
    int ret = 0;
    switch (sa->sa_family) {
        case AF_INET: {
            sockaddr_in in;
            memcpy(&in, sa, sizeof(in));
            rec.tag = OS_IPADDR_SET | OS_IPADDR_IPV4;
            rec.port = ntohs(in.sin_port);
            memcpy(&rec.u.ipv4.addr, &in.sin_addr, 4);
            ret = sizeof(sockaddr_in);
            break;
        }
        case AF_INET6: {
            sockaddr_in6 in6;
            memcpy(&in6, sa, sizeof(in6));
            rec.tag = OS_IPADDR_SET | OS_IPADDR_IPV6;
            rec.port = ntohs(in6.sin6_port);
            memcpy(rec.u.ipv6.addr, &in6.sin6_addr, 16);
            // A global address always records scope 0; only link-scoped ones keep the interface
            // index.
            rec.u.ipv6.scope_id = has_scope(rec.u.ipv6) ? in6.sin6_scope_id : 0;
            ret = sizeof(sockaddr_in6);
            break;
        }
        case AF_UNIX: {
            const auto *addru = reinterpret_cast<const sockaddr_un *>(sa);
            const size_t path_off = offsetof(sockaddr_un, sun_path);
            // avail counts the sun_path bytes the system reported, capped at the array size. An
            // unnamed unix peer reports none, so avail is 0 and the record is a non-abstract unix
            // address with an empty path.
            size_t avail = len > path_off ? len - path_off : 0;
            if (avail > sizeof(addru->sun_path)) avail = sizeof(addru->sun_path);
            rec.tag = OS_IPADDR_SET | OS_IPADDR_UNIX;
            // A leading NUL marks an abstract name. The name starts one byte later and is read
            // only up to its first NUL within the reported bytes, so an embedded NUL cuts it.
            if (avail > 0 && addru->sun_path[0] == '\0') {
                const size_t n = strnlen(addru->sun_path + 1, avail - 1);
                SOCK_CHK(n < sizeof(addru->sun_path) - 1, "n < sizeof(addru->sun_path) - 1", 0);
                rec.u.unixaddr.abstract = 1;
                memcpy(rec.u.unixaddr.path, addru->sun_path + 1, n);
            } else {
                const size_t n = strnlen(addru->sun_path, avail);
                SOCK_CHK(n < sizeof(addru->sun_path), "n < sizeof(addru->sun_path)", 0);
                memcpy(rec.u.unixaddr.path, addru->sun_path, n);
            }
            ret = sizeof(sockaddr_un);
            break;
        }
        default:
            PL_ASSERT_TXT(false, "0");
    }
    *out = rec;
    return ret;
}

// The address a receive reported, or a record without address when none came.
void store_from(os_ipaddr *from, const sockaddr_storage &ss, socklen_t len) {
    // With no address reported (length 0), or one that cannot be recorded, only the bits of from's
    // existing tag under OS_IPADDR_FAMILY_MASK are kept.
    if (len == 0 || save_len(from, reinterpret_cast<const sockaddr *>(&ss), len) == 0)
        from->tag &= OS_IPADDR_FAMILY_MASK;
}

int set_int_opt(int fd, int level, int name, uintptr_t value) {
    // value is cut to int, as setsockopt takes it. The result is 1 on success and 0 on failure,
    // the convention of the ctrl calls.
    const int v = static_cast<int>(value);
    return setsockopt(fd, level, name, &v, sizeof(v)) == 0 ? 1 : 0;
}

}  // namespace

int os_socket_init_env() {
    // Ignoring SIGPIPE for the whole process stops a write to a closed peer from killing it,
    // whatever path the write takes; 1 on success.
    return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? 0 : 1;
}

os_socket os_socket_init(int type, int family) {
    SOCK_CHK(type != 0, "type", nullptr);
    const int t = kind_of(type);
    int domain = AF_INET;
    if (family == OS_SOCKET_AF_INET6)
        domain = AF_INET6;
    else if (family == OS_SOCKET_AF_UNIX)
        domain = AF_UNIX;

    int p = -1;
    // The low byte picks the protocol: 1 TCP, 2 UDP, 3 ICMP for IPv4 or ICMPv6 for IPv6. Anything
    // else leaves -1, and a family other than IPv6 or unix means IPv4.
    switch (type & 0xff) {
        case 1:
            p = IPPROTO_TCP;
            break;
        case 2:
            p = IPPROTO_UDP;
            break;
        case 3:
            if (family == OS_SOCKET_AF_INET)
                p = IPPROTO_ICMP;
            else if (family == OS_SOCKET_AF_INET6)
                p = IPPROTO_ICMPV6;
            else
                PL_ASSERT_TXT(family == OS_SOCKET_AF_UNIX, "0");
            break;
        default:
            break;
    }
    // Unix sockets take protocol 0 whatever the low byte said, so an unknown protocol byte is
    // refused only for IP families. errno is set to EINVAL before the check, which preserves it.
    if (domain == AF_UNIX) p = 0;
    if (t < 0 || p < 0) errno = EINVAL;
    SOCK_CHK(t >= 0 && p >= 0, "t >= 0 && p >= 0", nullptr);

    // Non-blocking and close-on-exec are set in the same call that creates the descriptor, so it
    // never exists without them.
    const int fd = socket(domain, t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    SOCK_CHK(fd >= 0, "fd >= 0", nullptr);
    return os_socket_from_fd(fd);
}

int os_socket_pair(int type, os_socket out[2]) {
    SOCK_CHK(out, "out", 0);
    // Both slots are cleared first, so a failure returns 0 with two null sockets. Only the kind
    // bits of type matter; the pair is always unix-domain with protocol 0.
    out[0] = out[1] = nullptr;
    const int t = kind_of(type);
    if (t < 0) {
        errno = EINVAL;
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    out[0] = os_socket_from_fd(sv[0]);
    out[1] = os_socket_from_fd(sv[1]);
    return 1;
}

int os_socket_connect(os_socket s, const os_ipaddr *addr) {
    SOCK_CHK(s && addr, "s && addr", -1);
    SOCK_CHK(!os_ipaddr_is_empty(addr), "!os_ipaddr_is_empty(addr)", -1);
    sockaddr_storage ss;
    const int len = os_sockaddr_load(&ss, addr);
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    // On a non-blocking socket connect usually reports EINPROGRESS, giving 0. Once the connection
    // completes, a repeated call meets EISCONN and returns 1, so callers can repeat until 1 or -1.
    if (connect(os_socket_fd(s), reinterpret_cast<sockaddr *>(&ss), len) == 0) return 1;
    switch (errno) {
        case EISCONN:
            return 1;
        // EALREADY: a repeated call while the first one is still under way.
        case EINPROGRESS:
        case EALREADY:
        case EINTR:
        case EAGAIN:
            return 0;
        default:
            return -1;
    }
}

void os_socket_reuse_addr_port(os_socket s) {
    SOCK_CHK(s, "s", );
    const int fd = os_socket_fd(s);
    // Each option is tried separately, and a failure is only logged at debug level; the caller
    // gets no result.
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, "pal", "reuseaddr: error: ");
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, "pal", "reuseport: error: ");
}

int os_socket_bind(os_socket s, const os_ipaddr *addr) {
    SOCK_CHK(s && addr, "s && addr", 0);
    sockaddr_storage ss;
    const int len = os_sockaddr_load(&ss, addr);
    if (len == 0) {
        errno = EINVAL;
        return 0;
    }
    const int fd = os_socket_fd(s);
    // V6ONLY is set before bind, so an IPv6 socket does not also take the IPv4 port. If it cannot
    // be set, the failure is logged, errno is kept and the bind is still tried.
    if (ss.ss_family == AF_INET6 && !set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
        const int eno = errno;
        PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, "pal", "set only ipv6 error: ");
        errno = eno;
    }
    return bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? 1 : 0;
}

int os_socket_listen(os_socket s, int backlog) {
    SOCK_CHK(s, "s", 0);
    return listen(os_socket_fd(s), backlog) == 0 ? 1 : 0;
}

os_socket os_socket_accept(os_socket s, os_ipaddr *peer) {
    SOCK_CHK(s, "s", nullptr);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // accept4 gives the new socket the same non-blocking, close-on-exec flags as os_socket_init.
    // TCP_NODELAY is set only for IP peers, and its result is ignored.
    const int fd = accept4(os_socket_fd(s), reinterpret_cast<sockaddr *>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)
        set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (peer) store_from(peer, ss, len);
    return os_socket_from_fd(fd);
}

int os_socket_local(os_socket s, os_ipaddr *addr) {
    SOCK_CHK(s && addr, "s && addr", 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(os_socket_fd(s), reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    // Success needs both getsockname and the conversion to a record; a failed conversion gives 0.
    return save_len(addr, reinterpret_cast<sockaddr *>(&ss), len) > 0 ? 1 : 0;
}

int os_socket_peer(os_socket s, os_ipaddr *addr) {
    SOCK_CHK(s && addr, "s && addr", 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(os_socket_fd(s), reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    return save_len(addr, reinterpret_cast<sockaddr *>(&ss), len) > 0 ? 1 : 0;
}

int os_socket_kill(os_socket s, int how) {
    SOCK_CHK(s, "s", 0);
    // how 0 shuts the read side, 1 the write side, and any other value both.
    const int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(os_socket_fd(s), h) == 0) return 1;
    const int eno = errno;
    // The failure is logged at verbose level only. errno is saved around the log call so the
    // caller sees shutdown's error.
    PL_LOG(LOG2_VERB | uint32_t{LOG2_F_ERRNO}, "pal",
           "kill: %p failed, eno: %d error: ", static_cast<void *>(s), eno);
    errno = eno;
    return 0;
}

int os_socket_exit(os_socket s) {
    SOCK_CHK(s, "s", 0);
    if (close(os_socket_fd(s)) == 0) return 1;
    const int eno = errno;
    PL_LOG(LOG2_ERR, "pal", "close: %p failed, errno: %d\n", static_cast<void *>(s), eno);
    errno = eno;
    return 0;
}

int os_socket_ctrl(os_socket s, unsigned long code, uintptr_t value) {
    SOCK_CHK(s, "s", 0);
    const int fd = os_socket_fd(s);
    switch (code) {
        case OS_SOCKET_CTRL_SET_BLOCK: {
            const int fl = fcntl(fd, F_GETFL);
            if (fl < 0) return 0;
            // value 0 asks for non-blocking mode and any other value for blocking, so SET_BLOCK
            // with 1 clears O_NONBLOCK.
            const int nfl = value == 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
            return fcntl(fd, F_SETFL, nfl) == 0 ? 1 : 0;
        }
        case OS_SOCKET_CTRL_GET_BLOCK: {
            // The getters receive a pointer to the result in value. GET_BLOCK writes 1 when
            // O_NONBLOCK is clear.
            auto *pis_block = reinterpret_cast<uint8_t *>(value);
            SOCK_CHK(pis_block, "pis_block", 0);
            const int fl = fcntl(fd, F_GETFL);
            if (fl < 0) return 0;
            *pis_block = (fl & O_NONBLOCK) ? 0 : 1;
            return 1;
        }
        case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
            return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, value);
        case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
            return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, value);
        case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
        case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
            auto *pbuff_size = reinterpret_cast<uint64_t *>(value);
            SOCK_CHK(pbuff_size, "pbuff_size", 0);
            const int name = code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF;
            int v = 0;
            socklen_t len = sizeof(v);
            const bool ok = getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0;
            *pbuff_size = ok ? static_cast<uint64_t>(v) : 0;
            return ok ? 1 : 0;
        }
        case OS_SOCKET_CTRL_SET_TCP_NODELAY:
            return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, value);
        case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
            auto *penable = reinterpret_cast<uint8_t *>(value);
            SOCK_CHK(penable, "penable", 0);
            int v = 0;
            socklen_t len = sizeof(v);
            const bool ok = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0;
            *penable = ok && v ? 1 : 0;
            return ok ? 1 : 0;
        }
        case OS_SOCKET_CTRL_SET_TCP_QUICKACK:
            return set_int_opt(fd, IPPROTO_TCP, TCP_QUICKACK, value);
        case OS_SOCKET_CTRL_SET_KEEPINTVL:
            return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, value);
        case OS_SOCKET_CTRL_SET_KEEPALIVE:
            return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, value);
        // The option number other systems use for "no SIGPIPE"; Linux has none and refuses it.
        case OS_SOCKET_CTRL_SET_NOSIGPIPE:
            return set_int_opt(fd, SOL_SOCKET, 0x4000, value);
        case OS_SOCKET_CTRL_SET_KEEPIDLE:
            return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, value);
        case OS_SOCKET_CTRL_SET_KEEPCNT:
            return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, value);
        case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
            // value points at the group address as text; an address that cannot be parsed returns
            // 0 before any system call. INADDR_ANY leaves the choice of interface to the kernel.
            const auto *group = reinterpret_cast<const char *>(value);
            SOCK_CHK(group, "group", 0);
            os_ipv4 g;
            if (!os_ipv4_cstr_set(&g, group)) return 0;
            ip_mreq mreq{};
            mreq.imr_multiaddr.s_addr = g.addr;
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 ? 1 : 0;
        }
        default:
            // Unknown codes are logged and refused with 0, without setting errno.
            PL_LOG(LOG2_ERR, "pal", "unknown socket ctrl: %lu\n", code);
            return 0;
    }
}

long os_socket_recv(os_socket s, void *buf, size_t len) {
    SOCK_CHK(s && buf, "s && buf", -1);
    const int fd = os_socket_fd(s);
    // The result is the bytes received, or 0 when nothing is ready or an empty datagram arrived.
    // It is OS_SOCKET_EOF when a stream peer has closed, and -1 with errno on error.
    return recv_result(fd, recv(fd, buf, len, 0), len);
}

long os_socket_send(os_socket s, const void *data, size_t len) {
    SOCK_CHK(s && data, "s && data", -1);
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE, whether
    // or not os_socket_init_env ran.
    return send_result(send(os_socket_fd(s), data, len, MSG_NOSIGNAL));
}

long os_socket_urecv(os_socket s, os_ipaddr *from, void *buf, size_t len) {
    SOCK_CHK(s && buf, "s && buf", -1);
    const int fd = os_socket_fd(s);
    sockaddr_storage ss{};
    socklen_t alen = sizeof(ss);
    const ssize_t r = recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&ss), &alen);
    // errno is saved because store_from runs between recvfrom and recv_result, which must still
    // see recvfrom's error. The sender is recorded only when the call succeeded.
    const int eno = errno;
    if (r >= 0 && from) store_from(from, ss, alen);
    errno = eno;
    return recv_result(fd, r, len);
}

long os_socket_usend(os_socket s, const os_ipaddr *to, const void *data, size_t len) {
    SOCK_CHK(s && to && data, "s && to && data", -1);
    SOCK_CHK(!os_ipaddr_is_empty(to), "!os_ipaddr_is_empty(to)", -1);
    sockaddr_storage ss;
    // A destination that cannot be turned into a system structure fails with EINVAL before any
    // send.
    const int alen = os_sockaddr_load(&ss, to);
    if (alen == 0) {
        errno = EINVAL;
        return -1;
    }
    return send_result(
        sendto(os_socket_fd(s), data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), alen));
}

long os_socket_recvv(os_socket s, const struct iovec *iov, int count) {
    SOCK_CHK(s && iov, "s && iov", -1);
    const int fd = os_socket_fd(s);
    // Passing the total of all buffer lengths means a 0 from readv counts as end of stream only
    // when some room was offered.
    return recv_result(fd, readv(fd, iov, count), iov_total(iov, count));
}

long os_socket_sendv(os_socket s, const struct iovec *iov, int count) {
    SOCK_CHK(s && iov, "s && iov", -1);
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    // sendmsg rather than writev: only it can suppress SIGPIPE per call.
    return send_result(sendmsg(os_socket_fd(s), &msg, MSG_NOSIGNAL));
}

long os_socket_urecvv(os_socket s, os_ipaddr *from, const struct iovec *iov, int count) {
    SOCK_CHK(s && iov, "s && iov", -1);
    const int fd = os_socket_fd(s);
    sockaddr_storage ss{};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = const_cast<struct iovec *>(iov);
    // recvmsg overwrites msg_namelen with the length of the sender's address. store_from uses that
    // length to decide whether any address came.
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t r = recvmsg(fd, &msg, 0);
    const int eno = errno;
    if (r >= 0 && from) store_from(from, ss, msg.msg_namelen);
    errno = eno;
    return recv_result(fd, r, iov_total(iov, count));
}

long os_socket_usendv(os_socket s, const os_ipaddr *to, const struct iovec *iov, int count) {
    SOCK_CHK(s && to && iov, "s && to && iov", -1);
    SOCK_CHK(!os_ipaddr_is_empty(to), "!os_ipaddr_is_empty(to)", -1);
    sockaddr_storage ss;
    const int alen = os_sockaddr_load(&ss, to);
    if (alen == 0) {
        errno = EINVAL;
        return -1;
    }
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = static_cast<socklen_t>(alen);
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return send_result(sendmsg(os_socket_fd(s), &msg, MSG_NOSIGNAL));
}

int os_socket_wait(os_socket s, int bits, int ms) {
    return os_socket_wait_impl(s, bits, ms);
}

int os_sockaddr_save(os_ipaddr *out, const struct sockaddr *sa) {
    SOCK_CHK(out && sa, "out && sa", 0);
    // The length matters only for unix addresses, where it lets all of sun_path be scanned up to
    // its first NUL; IP families copy their own structure size.
    return save_len(out, sa, sa->sa_family == AF_UNIX ? sizeof(sockaddr_un) : sizeof(sockaddr_in6));
}

int os_sockaddr_load(struct sockaddr_storage *out, const os_ipaddr *addr) {
    SOCK_CHK(out && addr, "out && addr", 0);
    // Zeroing makes unset fields 0. An empty record loads as the wildcard address with only the
    // port, and an abstract unix name gets its leading NUL from this.
    memset(out, 0, sizeof(*out));
    const bool set = !os_ipaddr_is_empty(addr);
    switch (os_ipaddr_family(addr)) {
        case OS_IPADDR_IPV6: {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(addr->port);
            // An empty or any-address IPv6 record leaves sin6_addr zero, the IPv6 wildcard, and no
            // scope id.
            if (set && !os_ipv6_is_any(&addr->u.ipv6)) {
                memcpy(&in6.sin6_addr, addr->u.ipv6.addr, 16);
                if (has_scope(addr->u.ipv6)) in6.sin6_scope_id = addr->u.ipv6.scope_id;
            }
            memcpy(out, &in6, sizeof(in6));
            return sizeof(sockaddr_in6);
        }
        case OS_IPADDR_IPV4: {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(addr->port);
            if (set) memcpy(&in.sin_addr, &addr->u.ipv4.addr, 4);
            memcpy(out, &in, sizeof(in));
            return sizeof(sockaddr_in);
        }
        case OS_IPADDR_UNIX: {
            auto *addru = reinterpret_cast<sockaddr_un *>(out);
            const os_unixaddr &ua = addr->u.unixaddr;
            const size_t n = strnlen(ua.path, sizeof(ua.path));
            addru->sun_family = AF_UNIX;
            if (ua.abstract) {
                // An abstract name spends one byte on the leading NUL, so its limit is one byte
                // shorter than that of a path, which must leave room for a NUL in sun_path.
                SOCK_CHK(n < sizeof(addru->sun_path) - 1, "n < sizeof(addru->sun_path) - 1", 0);
                memcpy(addru->sun_path + 1, ua.path, n);
            } else {
                SOCK_CHK(n < sizeof(addru->sun_path), "n < sizeof(addru->sun_path)", 0);
                memcpy(addru->sun_path, ua.path, n);
            }
            return sizeof(sockaddr_un);
        }
        default:
            PL_ASSERT_TXT(false, "0");
            return 0;
    }
}

int os_addrinfo_addr(const char *name, os_ipaddr *addr) {
    SOCK_CHK(name && addr, "name && addr", 0);
    addrinfo hints{};
    const int fam = os_ipaddr_family(addr);
    // The record's current family narrows the lookup, and any other family searches all.
    // SOCK_STREAM keeps one answer per address rather than one per socket type.
    hints.ai_family = fam == OS_IPADDR_IPV4   ? AF_INET
                      : fam == OS_IPADDR_IPV6 ? AF_INET6
                                              : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    const char *svc = nullptr;
    // A nonzero port becomes a numeric service string of at most 5 digits, which fits in 8 bytes,
    // so the answer carries the port. Port 0 passes no service.
    if (addr->port != 0) {
        snprintf(service, sizeof(service), "%u", addr->port);
        svc = service;
    }
    addrinfo *raw = nullptr;
    if (getaddrinfo(name, svc, &hints, &raw) != 0) return 0;
    // The list is handed to c_ptr with freeaddrinfo. Only the first answer is recorded, and it
    // overwrites addr, family included.
    c_ptr<addrinfo, freeaddrinfo> answer(raw);
    SOCK_CHK(answer && answer->ai_addr, "answer && answer->ai_addr", 0);
    return save_len(addr, answer->ai_addr, answer->ai_addrlen) > 0 ? 1 : 0;
}

char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t size) {
    SOCK_CHK(addr && name && size > 0, "addr && name && size > 0", nullptr);
    sockaddr_storage ss;
    const int saddrlen = os_sockaddr_load(&ss, addr);
    SOCK_CHK(saddrlen, "saddrlen", nullptr);
    // hostlen is capped at 1025 bytes. NI_NAMEREQD makes the call fail, not write the numeric
    // address, when no name is known, so null means no name was found.
    const auto hostlen = static_cast<socklen_t>(size > 1025 ? 1025 : size);
    if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), static_cast<socklen_t>(saddrlen), name,
                    hostlen, nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return name;
}
