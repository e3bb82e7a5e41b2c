// Socket reads and writes of a TCP channel, bounded by its time-out and ended by a stop.
#include "libnet/net_sock.h"

#include <algorithm>
#include <cerrno>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/clock.h"
#include "libpal/os/posix/os_socket.h"

namespace {

// Longest single wait of a read and of a write: how soon a stop request is seen.
constexpr int32_t k_read_slice_ms = 300;
constexpr int32_t k_write_slice_ms = 500;

// Records the failed call's errno in the channel; what names the call for the log.
void record_errno(net_chan *chan, const char *what) {
    const int eno = errno;
    ERRP_SET(&chan->err, os_verr_get(eno), "%s", os_errno_str(eno));
    NET_LOG(LOG2_VERB, "%s error [%d] [%s]\n", what, eno, os_errno_str(eno));
}

bool timed_out(const net_chan *chan, uint64_t start) {
    return os_get_mono_ms() - start >= static_cast<uint64_t>(std::max(chan->read_timeout, 0));
}

long stopped(net_chan *chan) {
    errno = verr_2_posix(VERR_CANCELLED_BY_USER);
    ERRP_SET(&chan->err, VERR_CANCELLED_BY_USER, nullptr);
    return -1;
}

int32_t slice(const net_chan *chan, int32_t most) {
    return std::clamp(chan->read_timeout, 1, most);
}

}  // namespace

long net_sock_read(net_chan *chan, void *buf, size_t len) {
    const uint64_t start = os_get_mono_ms();
    if (chan->type == NET_STD_TYPE) return net_std_read(chan, buf, len);
    if (chan->peer_closed) {
        ERRP_SET(&chan->err, VERR_NET_CONNECTION_RESET, nullptr);
        return -1;
    }
    auto *s = static_cast<os_socket>(chan->handle);
    auto *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        const long n = os_socket_recv(s, p + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == OS_SOCKET_EOF) {
            chan->peer_closed = 1;
            return static_cast<long>(done);
        }
        if (n < 0) {
            record_errno(chan, "socket_recv");
            return -1;
        }
        // Nothing available yet. Whatever part of a reply has come is acknowledged before the
        // wait: a sender that holds its next small segment until the last one is acknowledged
        // (Nagle's rule, as relaying proxies keep it) would otherwise wait for our delayed ACK,
        // some 40 ms per reply, since request-reply traffic puts that ACK off for a request
        // that is not coming.
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_QUICKACK, 1);
        for (;;) {
            if (chan->stop.load(std::memory_order_relaxed) != 0) return stopped(chan);
            if (net_user_stop(chan->stop_hook, chan->read_timeout)) return stopped(chan);
            const int w = os_socket_wait(s, OS_SOCKET_READ, slice(chan, k_read_slice_ms));
            if (w < 0) {
                record_errno(chan, "socket_wait");
                return static_cast<long>(done);
            }
            if (timed_out(chan, start)) {
                ERRP_SET(&chan->err, VERR_TIMEOUT, nullptr);
                return static_cast<long>(done);
            }
            if (w > 0) break;
        }
    }
    return static_cast<long>(done);
}

long net_sock_write(net_chan *chan, const void *data, size_t len) {
    const uint64_t start = os_get_mono_ms();
    if (chan->type == NET_STD_TYPE) return net_std_write(chan, data, len);
    if (chan->peer_closed) {
        ERRP_SET(&chan->err, VERR_NET_CONNECTION_RESET, nullptr);
        return -1;
    }
    auto *s = static_cast<os_socket>(chan->handle);
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        const long n = os_socket_send(s, p + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0) {
            record_errno(chan, "socket_send");
            return -1;
        }
        // The send buffer is full. A closed peer shows as a send error (EPIPE), never here.
        for (;;) {
            if (chan->stop.load(std::memory_order_relaxed) != 0) return stopped(chan);
            const int w = os_socket_wait(s, OS_SOCKET_WRITE, slice(chan, k_write_slice_ms));
            if (w < 0) {
                record_errno(chan, "socket_wait");
                return -1;
            }
            if (timed_out(chan, start)) {
                ERRP_SET(&chan->err, VERR_TIMEOUT, nullptr);
                return static_cast<long>(done);
            }
            if (w > 0) break;
        }
    }
    return static_cast<long>(done);
}

int net_sock_bio_read(net_chan *chan, void *buf, size_t len) {
    const long n = net_sock_read(chan, buf, std::min<size_t>(len, INT32_MAX));
    return n < 0 ? -1 : static_cast<int>(n);
}

int net_sock_bio_write(net_chan *chan, const void *data, size_t len) {
    const long n = net_sock_write(chan, data, std::min<size_t>(len, INT32_MAX));
    return n < 0 ? -1 : static_cast<int>(n);
}
