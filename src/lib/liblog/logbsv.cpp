// The structured UDP sink: target URL, the "bsvnet" opener, the held first datagram.
#include "liblog/logbsv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_udp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// What a sink and its opener thread share. Each holds one reference; the last one to let go
// closes the socket and frees it. host and port are written before the opener starts and
// only read afterwards; the rest is under lock.
struct bsv_udp_link {
    std::atomic<int> refs;
    pl_mutex lock;
    os_socket sock;
    bool opening;  // the opener has not stored its result yet
    bool closed;   // the sink let go: the opener keeps nothing
    uint32_t held_len;
    uint32_t held_flags;
    int port;
    char host[LOG_BSV_UDP_URL_SIZE];
    uint8_t held[LOG_BSV_UDP_HOLD_SIZE];
};

constinit std::atomic<log_bsv_udp_hook> g_test_hook{nullptr};

void run_hook(int stage) {
    if (const log_bsv_udp_hook hook = g_test_hook.load(std::memory_order_acquire)) hook(stage);
}

bsv_udp_link *link_new(const char *host, int port) {
    void *mem = os_malloc0(sizeof(bsv_udp_link));
    if (mem == nullptr) return nullptr;
    auto *l = new (mem) bsv_udp_link{};
    mutex_init(&l->lock);
    l->refs.store(2, std::memory_order_relaxed);  // the sink and the opener
    l->opening = true;
    l->port = port;
    str_lcpy(l->host, host, sizeof(l->host));
    return l;
}

void link_release(bsv_udp_link *l) {
    if (l->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    os_udp_close(l->sock);
    mutex_destroy(&l->lock);
    os_free(l);
}

// The "bsvnet" thread: opens the socket without any lock held, then hands it over (or, when
// the sink has closed meanwhile, closes it) and sends the held datagram once.
void *opener(void *arg) {
    auto *l = static_cast<bsv_udp_link *>(arg);
    run_hook(LOG_BSV_UDP_HOOK_OPEN);
    os_socket sk = os_udp_open(l->host, l->port);
    {
        pl_mutex_guard lock(&l->lock);
        if (!l->closed) {
            l->sock = sk;
            sk = nullptr;
            if (l->held_len > 0 && l->sock != nullptr) os_udp_send(l->sock, l->held, l->held_len);
        }
        l->held_len = 0;
        l->opening = false;
    }
    os_udp_close(sk);
    link_release(l);
    run_hook(LOG_BSV_UDP_HOOK_DONE);
    return nullptr;
}

}  // namespace

struct log_bsv_udp {
    char url[LOG_BSV_UDP_URL_SIZE];
    char host[LOG_BSV_UDP_URL_SIZE];
    int32_t port;
    // Changed only while the sender is not installed, so the sender reads it unlocked.
    bsv_udp_link *link;
};

log_bsv_udp *log_bsv_udp_new() {
    void *mem = os_malloc0(sizeof(log_bsv_udp));
    if (mem == nullptr) return nullptr;
    auto *s = new (mem) log_bsv_udp{};
    s->port = LOG_BSV_UDP_DEFAULT_PORT;
    return s;
}

void log_bsv_udp_free(log_bsv_udp *s) {
    if (s == nullptr) return;
    log_bsv_udp_close(s);
    os_free(s);
}

int log_bsv_udp_open(log_bsv_udp *s, const char *url) {
    log_bsv_udp_close(s);
    char shown[STR_URL_BUF_SIZE];
    url_safe_hide_fmt(url, shown);
    str_url u{};
    char buf[STR_URL_BUF_SIZE];
    if (url_parser(&u, buf, sizeof(buf), url) != 0) {
        PL_LOG(LOG2_DBG, "bsv", "url_parser%s failed\n", shown);
        return -1;
    }
    const bool crypt = strcmp(u.protocol, "udps") == 0;
    uint8_t key[BSV_NET_KEY_SIZE];
    if (crypt && bsv_net_key_from_url(url, key) != 0) {
        fprintf(stderr, "bsvlog [%s]: the key item must be 32 hexadecimal digits\n", shown);
        return -1;
    }
    s->port = u.port != 0 ? u.port : LOG_BSV_UDP_DEFAULT_PORT;
    str_lcpy(s->host, u.host, sizeof(s->host));
    str_lcpy(s->url, url, sizeof(s->url));
    if (crypt) {
        bsv_net_set_key(key);
        bsv_net_set_crypt(1);
    }
    bsv_udp_link *l = link_new(s->host, s->port);
    if (l == nullptr) return -1;
    s->link = l;
    bsv_set_net_proc(log_bsv_udp_send, s);
    os_thread *t = os_thread_init("bsvnet", opener, l, 0);
    if (t == nullptr) {
        link_release(l);  // the opener's reference
        log_bsv_udp_close(s);
        return -1;
    }
    os_thread_exit(t);
    return 0;
}

void log_bsv_udp_send(uint32_t flags, const void *datagram, int len, void *sink) {
    bsv_udp_link *l = static_cast<log_bsv_udp *>(sink)->link;
    if (len <= 0 || l == nullptr) return;
    pl_mutex_guard lock(&l->lock);
    if (l->opening) {
        if (l->held_len == 0 && static_cast<size_t>(len) <= sizeof(l->held)) {
            memcpy(l->held, datagram, static_cast<size_t>(len));
            l->held_len = static_cast<uint32_t>(len);
            l->held_flags = flags;
        }
        return;
    }
    if (l->sock != nullptr) os_udp_send(l->sock, datagram, static_cast<size_t>(len));
}

void log_bsv_udp_close(log_bsv_udp *s) {
    // Always, whether a socket is open or not: once this returns no sender call runs on s.
    bsv_unset_net_proc(log_bsv_udp_send, s);
    if (bsv_udp_link *l = s->link) {
        os_socket sk = nullptr;
        {
            pl_mutex_guard lock(&l->lock);
            l->closed = true;
            l->held_len = 0;
            sk = l->sock;
            l->sock = nullptr;
        }
        os_udp_close(sk);
        link_release(l);
        s->link = nullptr;
    }
    s->url[0] = '\0';
}

const char *log_bsv_udp_get_url(const log_bsv_udp *s) {
    return s->url;
}

void log_bsv_udp_set_test_hook(log_bsv_udp_hook hook) {
    g_test_hook.store(hook, std::memory_order_release);
}

// ---- The sink behind the logger -----------------------------------------------------------

namespace {

void *sink_create() {
    return log_bsv_udp_new();
}

void sink_destroy(void *state) {
    log_bsv_udp_free(static_cast<log_bsv_udp *>(state));
}

int sink_ioctl(void *state, int code, void *value, size_t) {
    if (code != LOG2_IOC_BSV_URL || value == nullptr) return -1;
    return log_bsv_udp_open(static_cast<log_bsv_udp *>(state), static_cast<const char *>(value));
}

void sink_info(const void *state, log2_info *out) {
    out->bsvlog_url = log_bsv_udp_get_url(static_cast<const log_bsv_udp *>(state));
}

constexpr log2_sink_ops k_ops{
    .create = sink_create,
    .destroy = sink_destroy,
    .ioctl = sink_ioctl,
    .write = nullptr,
    .info = sink_info,
    .fd = nullptr,
};

}  // namespace

void log_bsv_udp_sink_init() {
    log2_register_sink(LOG2_SINK_BSV_UDP, &k_ops);
}
