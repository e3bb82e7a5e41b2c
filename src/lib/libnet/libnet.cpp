// Network channels: dispatch of reads, writes and closes, and the standard-stream channel.
#include "libnet/libnet.h"

#include <cstdio>

#include "libnet/net_sock.h"
#include "libnet/sock_cli.h"

namespace {

bool is_tcp(const net_chan *chan) {
    return chan->type == NET_TCP_TYPE || chan->type == NET_TCP2_TYPE;
}

}  // namespace

long net_read(net_chan *chan, void *buf, size_t len) {
    if (chan == nullptr) return -1;
    if (is_tcp(chan)) {
        if (chan->ssl != nullptr) {
            return chan->ssl_read != nullptr ? chan->ssl_read(chan, buf, len) : -1;
        }
        return net_sock_read(chan, buf, len);
    }
    if (chan->type == NET_STD_TYPE) return net_std_read(chan, buf, len);
    return -1;
}

long net_write(net_chan *chan, const void *data, size_t len) {
    if (len == 0) return 0;
    if (chan == nullptr) return -1;
    if (is_tcp(chan)) {
        if (chan->ssl != nullptr) {
            return chan->ssl_write != nullptr ? chan->ssl_write(chan, data, len) : -1;
        }
        return net_sock_write(chan, data, len);
    }
    if (chan->type == NET_STD_TYPE) return net_std_write(chan, data, len);
    return -1;
}

int net_close(net_chan *chan) {
    if (chan == nullptr) return -1;
    net_reset_flags(chan);
    if (is_tcp(chan)) {
        if (chan->handle != nullptr) {
            sock_close(static_cast<os_socket>(chan->handle));
            chan->handle = nullptr;
        }
        return 0;
    }
    return chan->type == NET_STD_TYPE ? 0 : -1;
}

void net_reset_flags(net_chan *chan) {
    chan->peer_closed = 0;
    chan->stop.store(0, std::memory_order_relaxed);
}

int net_user_stop(user_stop_hook *hook, int32_t timeout_ms) {
    if (hook == nullptr) return 0;
    if (hook->stop.load(std::memory_order_relaxed) != 0) return 1;
    return hook->cb != nullptr && hook->cb(hook->user, timeout_ms) != 0 ? 1 : 0;
}

long net_std_read(net_chan *, void *buf, size_t len) {
    return static_cast<long>(fread(buf, 1, len, stdin));
}

long net_std_write(net_chan *, const void *data, size_t len) {
    const size_t n = fwrite(data, 1, len, stdout);
    // A closed pipe or a full disk must not count as written.
    if (fflush(stdout) != 0 || (n == 0 && len != 0)) return -1;
    return static_cast<long>(n);
}
