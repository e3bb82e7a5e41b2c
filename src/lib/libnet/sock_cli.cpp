// TCP connect with a bounded, stoppable wait, the UDP opener, and thin socket wrappers.
#include "libnet/sock_cli.h"

#include <cerrno>
#include <climits>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libnet/sock_proxy.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"

namespace {

// The slice of a connect wait: how soon a stop request is seen.
constexpr int k_connect_slice_ms = 200;

// Closes the socket on every failure path.
class socket_guard {
  public:
    // Owns s until release() is called. Every return path before that closes the socket through
    // os_socket_exit.
    explicit socket_guard(os_socket s) : s_(s) {}
    ~socket_guard() {
        if (s_ != nullptr) os_socket_exit(s_);
    }
    socket_guard(const socket_guard &) = delete;
    socket_guard &operator=(const socket_guard &) = delete;
    // Hands the socket to the caller. The destructor then sees null and does nothing.
    os_socket release() {
        os_socket s = s_;
        s_ = nullptr;
        return s;
    }

  private:
    os_socket s_;
};

void set_errno_error(pl_error *errp, int eno) {
    // Turns a saved errno into the platform error code, with the system's text as the message.
    ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_str(eno));
}

// Resolves host into addr with port; -2 "addrinfo_addr %s failed" when it does not.
bool resolve(const char *host, uint16_t port, os_ipaddr *addr, pl_error *errp) {
    *addr = os_ipaddr{};
    // Only a return of exactly 1 from os_addrinfo_addr counts as resolved. Anything else,
    // including a null or empty host, is the -2 error.
    if (host == nullptr || host[0] == '\0' || os_addrinfo_addr(host, addr) != 1) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed",
                 host != nullptr ? host : "");
        return false;
    }
    os_ipaddr_port_set(addr, port);
    return true;
}

os_socket new_socket(int type, const os_ipaddr *addr, pl_error *errp) {
    os_socket s = os_socket_init(type, os_ipaddr_family(addr));
    if (s == nullptr) {
        // errno is saved before NET_LOG, which could change it, so errp carries the failure of
        // os_socket_init itself.
        const int eno = errno;
        NET_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_init failed: ");
        set_errno_error(errp, eno);
    }
    return s;
}

void set_options(os_socket s, const net_open_opts *opts) {
    // A buf_size of 0 keeps the system's buffer sizes. The same size is used for receiving and
    // sending.
    if (opts->buf_size != 0) {
        const auto size = static_cast<uintptr_t>(opts->buf_size);
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, size)) {
            NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", opts->buf_size);
        }
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, size)) {
            NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", opts->buf_size);
        }
    }
    // Option failures are only warned about; the connect goes on with the system's settings.
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1)) {
        NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    }
}

bool connect_blocking(os_socket s, const os_ipaddr *addr, pl_error *errp) {
    // The socket blocks only for the connect. It is made non-blocking again before returning,
    // whatever the outcome.
    os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1);
    const bool ok = os_socket_connect(s, addr) >= 0;
    // errno is captured before the second ctrl call, which could overwrite it.
    const int eno = errno;
    os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0);
    if (!ok) set_errno_error(errp, eno);
    return ok;
}

// Starts the connect and waits for it in slices, so that a stop request is seen soon.
bool connect_waiting(os_socket s, const os_ipaddr *addr, const net_open_opts *opts,
                     pl_error *errp) {
    const uint64_t start = os_get_mono_ms();
    const uint64_t limit =
        opts->connect_timeout > 0 ? static_cast<uint64_t>(opts->connect_timeout) : 0;
    char text[128];
    os_ipaddr_cstr(addr, text, sizeof(text));
    for (;;) {
        const int r = os_socket_connect(s, addr);
        // os_socket_connect returns 1 when connected, below 0 on error, and otherwise the connect
        // is still in progress and is waited for.
        if (r == 1) return true;
        if (r < 0) {
            const int eno = errno;
            NET_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_connect %s error: ", text);
            set_errno_error(errp, eno);
            return false;
        }
        for (;;) {
            // Elapsed time is taken from the monotonic clock since the first attempt. For example,
            // a 3000 ms time-out allows about fifteen 200 ms waits.
            if (os_get_mono_ms() - start >= limit) {
                ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
                return false;
            }
            if (net_user_stop(opts->stop_hook, opts->connect_timeout)) {
                ERRP_SET(errp, VERR_CANCELLED, "connection aborted");
                return false;
            }
            const int w = os_socket_wait(s, OS_SOCKET_WRITE, k_connect_slice_ms);
            if (w > 0) break;  // the next connect call tells the outcome
            // A slice with no event loops back to the time-out and stop checks before waiting
            // again.
            if (w == 0) continue;
            const int eno = errno;
            // A refused connect is reported with its own code and no error log line; other wait
            // errors are logged.
            if (os_verr_get(eno) == VERR_NET_CONNECTION_REFUSED) {
                ERRP_SET(errp, VERR_NET_CONNECTION_REFUSED, "connection refused");
            } else {
                NET_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_wait %s error: ", text);
                set_errno_error(errp, eno);
            }
            return false;
        }
    }
}

int clamp_len(size_t len) {
    // Lengths are cut to INT_MAX so the int result can hold any count the call returns. For
    // example, a 3 GiB len sends or receives at most INT_MAX bytes per call.
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

}  // namespace

os_socket sock_tcp_init(const char *host, uint16_t port, const net_open_opts *opts,
                        pl_error *errp) {
    // Null options, or options naming no proxy, lead to the direct connect.
    if (opts != nullptr && opts->proxy.id != PROXY_NONE) {
        return proxy_tcp_connect(host, port, opts, errp);
    }
    return sock_tcp_connect(host, port, opts, errp);
}

os_socket sock_tcp_connect(const char *host, uint16_t port, const net_open_opts *opts,
                           pl_error *errp) {
    // The options are required here because the buffer sizes, the blocking choice and the time-out
    // all come from them.
    if (opts == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no connect options");
        return nullptr;
    }
    os_ipaddr addr;
    if (!resolve(host, port, &addr, errp)) return nullptr;
    os_socket sock = new_socket(OS_SOCKET_TCP, &addr, errp);
    if (sock == nullptr) return nullptr;
    socket_guard guard(sock);
    set_options(sock, opts);
    // A nonzero block_connect makes a plain blocking connect, with no time-out and no stop check.
    // Otherwise the sliced wait is used.
    const bool ok = opts->block_connect != 0 ? connect_blocking(sock, &addr, errp)
                                             : connect_waiting(sock, &addr, opts, errp);
    return ok ? guard.release() : nullptr;
}

os_socket sock_udp_open(const char *host, uint16_t port, pl_error *errp) {
    os_ipaddr addr;
    if (!resolve(host, port, &addr, errp)) return nullptr;
    os_socket sock = new_socket(OS_SOCKET_UDP, &addr, errp);
    if (sock == nullptr) return nullptr;
    socket_guard guard(sock);
    // A UDP connect only fixes the peer address; no packet is exchanged. No socket options are
    // applied on this path.
    if (os_socket_connect(sock, &addr) < 0) {
        set_errno_error(errp, errno);
        return nullptr;
    }
    return guard.release();
}

int sock_kill(os_socket s, int how) {
    // The boolean result of the platform call becomes 0 or -1.
    return os_socket_kill(s, how) ? 0 : -1;
}

void sock_close(os_socket s) {
    if (s == nullptr) return;
    // 2 shuts down both directions before the handle is closed.
    os_socket_kill(s, 2);
    os_socket_exit(s);
}

int sock_send(os_socket s, const void *data, size_t len) {
    return static_cast<int>(os_socket_send(s, data, static_cast<size_t>(clamp_len(len))));
}

int sock_recv(os_socket s, void *buf, size_t len) {
    return static_cast<int>(os_socket_recv(s, buf, static_cast<size_t>(clamp_len(len))));
}

int sock_urecv(os_socket s, os_ipaddr *from, void *buf, size_t len) {
    return static_cast<int>(os_socket_urecv(s, from, buf, static_cast<size_t>(clamp_len(len))));
}

int sock_usend(os_socket s, const os_ipaddr *to, const void *data, size_t len) {
    return static_cast<int>(os_socket_usend(s, to, data, static_cast<size_t>(clamp_len(len))));
}
