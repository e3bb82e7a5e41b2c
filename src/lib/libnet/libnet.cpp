// Network channels: the opener, dispatch of reads, writes and closes, TLS procedures, round-trip
// measurement, the memory channel and the standard-stream channel.
#include "libnet/libnet.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libjtcli/client.h"
#include "libnet/net_log.h"
#include "libnet/net_sock.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/posix/os_name_pipe.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/var_chk.h"
#include "libssl/polarssl.h"

namespace {

// Query values "proxy" and "proxy_url": at most 255 characters.
constexpr size_t k_proxy_val_size = 256;
// Default and bounds of the time-outs of a URL, in seconds.
constexpr int32_t k_read_timeout_def = JT_DEF_READ_TIMEOUT;
constexpr int32_t k_connect_timeout_def = 6;
constexpr int32_t k_timeout_max = 600;
// Transfer block sizes of net_measure_rtt.
constexpr int k_rtt_bs_fast = 0x200000;
constexpr int k_rtt_bs_mid = 0x10000;
constexpr int k_rtt_bs_slow = 0x4000;
// The pause after each of the first two round-trip probes, so that one late reply or a
// scheduling hiccup does not weigh on every probe alike.
std::atomic<uint32_t> g_rtt_pause_ms{100};

// The process-wide TLS procedures for channels without their own (nothing sets them).
net_read_proc g_ssl_read_proc = nullptr;
net_write_proc g_ssl_write_proc = nullptr;

bool is_tcp(const net_chan *chan) {
    return chan->type == NET_TCP_TYPE || chan->type == NET_TCP2_TYPE;
}

// A serial channel's handle is its descriptor.
int serial_fd(const net_chan *chan) {
    return static_cast<int>(reinterpret_cast<intptr_t>(chan->handle));
}

// Named-pipe ends: a server read that fails gives 0 (nothing read) after a verbose line.
long npipe_read(net_chan *chan, void *buf, size_t len) {
    if (chan->type == NET_PIPE_SRV_TYPE) {
        auto *srv = static_cast<os_name_pipe_srv *>(chan->handle);
        if (os_name_pipe_srv_check(srv) != 0) return -1;
        const int64_t r = os_name_pipe_srv_read(srv, buf, len, chan->read_timeout);
        if (r < 0) {
            NET_LOG(uint32_t{LOG2_VERB} | LOG2_F_ERRNO, "os_name_pipe_srv_read error: ");
            return 0;
        }
        return static_cast<long>(r);
    }
    PL_ASSERT_TXT(chan->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE");
    return static_cast<long>(os_name_pipe_cli_read(static_cast<os_name_pipe_cli *>(chan->handle),
                                                   buf, len, chan->read_timeout));
}

long npipe_write(net_chan *chan, const void *data, size_t len) {
    if (chan->type == NET_PIPE_SRV_TYPE)
        return static_cast<long>(
            os_name_pipe_srv_write(static_cast<os_name_pipe_srv *>(chan->handle), data, len));
    PL_ASSERT_TXT(chan->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE");
    return static_cast<long>(
        os_name_pipe_cli_write(static_cast<os_name_pipe_cli *>(chan->handle), data, len));
}

// A parse buffer or copy of a URL, taken through the allocation hooks: a jtp URL carries its
// password, so the buffer is wiped before its memory goes back.
void free_wiped_url(char *p) {
    explicit_bzero(p, STR_URL_BUF_SIZE);
    os_free(p);
}
using url_buf = c_ptr<char, free_wiped_url>;
url_buf new_url_buf() {
    return url_buf(static_cast<char *>(os_malloc(STR_URL_BUF_SIZE)));
}

// A query value of at most 255 characters into out (k_proxy_val_size bytes), "" when absent.
bool proxy_query_val(const char *url, const char *key, char *out, pl_error *errp) {
    if (url_get_query_val(url, key, "", out, k_proxy_val_size) == 0) return true;
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query value %s longer than %zu characters", key,
             k_proxy_val_size - 1);
    return false;
}

// The copy engine hands a proxy URL on as Base64url of the text with its NUL; a value that is
// already a URL is taken as it is. In place; false when the value is neither.
bool decode_proxy_url(char *val) {
    if (val[0] == '\0' || strstr(val, "://") != nullptr) return true;
    char out[k_proxy_val_size] = {};
    const int n = str_base64_decode(val, out, sizeof(out) - 1);
    if (n <= 0 || strstr(out, "://") == nullptr) return false;
    memcpy(val, out, strlen(out) + 1);
    return true;
}

// Fills opts->proxy from the URL's query (else from the proxy file or the environment).
int open_proxy(const char *url, net_open_opts *opts, pl_error *errp) {
    char name[k_proxy_val_size];
    char proxy_url[k_proxy_val_size];
    if (!proxy_query_val(url, "proxy", name, errp) ||
        !proxy_query_val(url, "proxy_url", proxy_url, errp)) {
        NET_LOG(LOG2_ERR, "conf_proxy_get [] error: %s\n", errp_get_str(errp));
        return -1;
    }
    if (!decode_proxy_url(proxy_url)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy_url is neither a URL nor Base64 of one");
        NET_LOG(LOG2_ERR, "conf_proxy_get [%s] error: %s\n", name, errp_get_str(errp));
        return -1;
    }
    auto perr = std::make_unique<pl_error>();
    const int r = conf_proxy_get(proxy_url, name, &opts->proxy, perr.get());
    if (r >= 0) return 0;
    if (perr->code == 0) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy failed");
    } else {
        errp_copy_from(errp, perr.get());
    }
    NET_LOG(LOG2_ERR, "conf_proxy_get [%s] error: %s\n", name, errp_get_str(errp));
    return r;
}

// TCP connect, then the TLS handshake for the secure schemes; one more connect when the server
// closed the connection during the first handshake.
int open_tcp(net_chan *chan, const str_url &url, const char *text, uint16_t port,
             const net_open_opts &opts, pl_error *errp) {
    char why[512] = "";
    chan->via_proxy = opts.proxy.id != PROXY_NONE ? 1 : 0;
    for (int pass = 0;; ++pass) {
        chan->type = NET_TCP_TYPE;
        chan->handle = sock_tcp_init(url.host, port, &opts, errp);
        if (chan->handle == nullptr) {
            NET_LOG(LOG2_DBG, "tcp_connect %s error: %s\n", masked_url(text).text,
                    errp_get_str(errp));
            return -1;
        }
        if (url_is_secure_proto(url.protocol) == 0) return 0;
        int result = 0;
        chan->ssl = ssl_cli_connect2(nullptr, chan, "RC4-SHA", opts.connect_timeout, &result,
                                     url.host, why, sizeof(why));
        if (chan->ssl != nullptr) return 0;
        NET_LOG(LOG2_DBG, "ssl_cli_connect failed\n");
        sock_close(static_cast<os_socket>(chan->handle));
        chan->handle = nullptr;
        if (result != SSL_CONNECT_PEER_CLOSED || pass > 0) break;
        NET_LOG(LOG2_DBG, "ssl_cli_connect aggin ...\n");
        net_reset_flags(chan);
    }
    // The reason goes with the failure: it is what a user needs to mend the set-up.
    if (why[0] != '\0') {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "ssl connection failed: %s", why);
    } else {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "ssl connection failed");
    }
    return -1;
}

}  // namespace

// ---- Opening ----------------------------------------------------------------------------------

int net_open3(net_chan *chan, const char *url, const net_open_opts *opts, pl_error *errp) {
    PL_ASSERT_TXT(errp != nullptr, "errp!=NULL");
    url_buf buf = new_url_buf();
    if (buf == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    str_url u{};
    if (chan == nullptr || url == nullptr ||
        url_parser(&u, buf.get(), STR_URL_BUF_SIZE, url) != 0) {
        NET_LOG(LOG2_ERR, "url [%s] syntax error\n", masked_url(url).text);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
        return -1;
    }
    if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0) {
        chan->type = NET_MEM_TYPE;
        chan->handle = net_mem_new();
        if (chan->handle != nullptr) return 0;
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    if (chan->read_timeout == 0) {
        const int32_t s = url_get_query_int(url, "read_timeout", k_read_timeout_def);
        chan->read_timeout =
            1000 * var_int_check(s, "read_timeout", 1, k_timeout_max, k_read_timeout_def);
    }
    if (url_is_net_proto(u.protocol) == 0) {
        NET_LOG(LOG2_ERR, "unkouwn protocol [%s]\n", u.protocol);
        ERRP_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
        return -1;
    }
    // The caller's options stay as they are: the proxy is filled into a copy.
    auto local = opts != nullptr ? std::make_unique<net_open_opts>(*opts)
                                 : std::make_unique<net_open_opts>();
    if (opts == nullptr) {
        const int32_t s = url_get_query_int(url, "connect_timeout", k_connect_timeout_def);
        local->connect_timeout =
            1000 * var_int_check(s, "connect_timeout", 1, k_timeout_max, k_connect_timeout_def);
        local->stop_hook = chan->stop_hook;
    }
    if (open_proxy(url, local.get(), errp) < 0) return -1;
    const int port = url_get_port(&u);
    if (port == 0) {
        NET_LOG(LOG2_ERR, "needs to specify the port\n");
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "needs to specify the port");
        return -1;
    }
    return open_tcp(chan, u, url, static_cast<uint16_t>(port), *local, errp);
}

int net_open_timeout(net_chan *chan, const char *url, int32_t connect_timeout_ms) {
    url_buf copy = new_url_buf();
    auto err = std::make_unique<pl_error>();
    if (copy == nullptr) return -1;
    if (url == nullptr || str_safecopy(copy.get(), STR_URL_BUF_SIZE, url) != 0 ||
        url_set_query_int_mode(copy.get(), "connect_timeout", connect_timeout_ms / 1000,
                               URL_QUERY_SET_ALWAYS, STR_URL_BUF_SIZE) != 0) {
        NET_LOG(LOG2_ERR, "url [%s] syntax error\n", masked_url(url).text);
        return -1;
    }
    return net_open3(chan, copy.get(), nullptr, err.get());
}

const char *net_error_str(const net_chan *chan) {
    return errp_get_str(&chan->err);
}

// ---- Transfers --------------------------------------------------------------------------------

long net_read(net_chan *chan, void *buf, size_t len) {
    if (chan == nullptr) return -1;
    if (is_tcp(chan)) {
        return chan->ssl != nullptr ? net_ssl_read_proc(chan, buf, len)
                                    : net_sock_read(chan, buf, len);
    }
    switch (chan->type) {
        case NET_STD_TYPE:
            return net_std_read(chan, buf, len);
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return npipe_read(chan, buf, len);
        case NET_SERIAL_TYPE:
            return static_cast<long>(os_serial_read(serial_fd(chan), buf, len, chan->read_timeout));
        case NET_MEM_TYPE:
            return net_mem_read(static_cast<net_mem *>(chan->handle), buf, len);
        default:
            return -1;
    }
}

long net_write(net_chan *chan, const void *data, size_t len) {
    if (len == 0) return 0;
    if (chan == nullptr) return -1;
    if (is_tcp(chan)) {
        return chan->ssl != nullptr ? net_ssl_write_proc(chan, data, len)
                                    : net_sock_write(chan, data, len);
    }
    switch (chan->type) {
        case NET_STD_TYPE:
            return net_std_write(chan, data, len);
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return npipe_write(chan, data, len);
        case NET_SERIAL_TYPE:
            return static_cast<long>(os_serial_write(serial_fd(chan), data, len));
        case NET_MEM_TYPE:
            return net_mem_write(static_cast<net_mem *>(chan->handle), data, len);
        default:
            return -1;
    }
}

int net_close(net_chan *chan) {
    if (chan == nullptr) return -1;
    net_reset_flags(chan);
    if (is_tcp(chan)) {
        if (chan->ssl != nullptr) {
            ssl_cli_close(static_cast<mbedtls_ssl_context *>(chan->ssl));
            chan->ssl = nullptr;
        }
        if (chan->handle != nullptr) {
            sock_close(static_cast<os_socket>(chan->handle));
            chan->handle = nullptr;
        }
        return 0;
    }
    switch (chan->type) {
        case NET_STD_TYPE:
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            // Pipe handles belong to whoever opened them.
            return 0;
        case NET_MEM_TYPE:
            net_mem_free(static_cast<net_mem *>(chan->handle));
            chan->handle = nullptr;
            return 0;
        default:
            return -1;
    }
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

// ---- TLS procedures ---------------------------------------------------------------------------

long net_ssl_read_proc(net_chan *chan, void *buf, size_t len) {
    if (chan->ssl_read != nullptr) return chan->ssl_read(chan, buf, len);
    PL_ASSERT_TXT(g_ssl_read_proc != nullptr, "g_ssl_read_proc!=NULL");
    return g_ssl_read_proc(chan, buf, len);
}

long net_ssl_write_proc(net_chan *chan, const void *data, size_t len) {
    if (chan->ssl_write != nullptr) return chan->ssl_write(chan, data, len);
    PL_ASSERT_TXT(g_ssl_write_proc != nullptr, "g_ssl_write_proc!=NULL");
    return g_ssl_write_proc(chan, data, len);
}

void net_set_ssl_proc(net_chan *chan, net_read_proc read, net_write_proc write) {
    chan->ssl_read = read;
    chan->ssl_write = write;
}

void net_set_ssl_global_proc(net_read_proc read, net_write_proc write) {
    g_ssl_read_proc = read;
    g_ssl_write_proc = write;
}

int libnet_ssl_init() {
    libssl_init();
    return 0;
}

void libnet_exit() {
    // The engine's servers may still run TLS: they stop first.
    sock_env_exit();
    libssl_exit();
}

// ---- Round trips ------------------------------------------------------------------------------

int net_measure_rtt(net_rtt_probe probe, void *context, double *mean_ms) {
    uint64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            const uint32_t pause = g_rtt_pause_ms.load(std::memory_order_relaxed);
            if (pause > 0) os_usleep(std::min<uint32_t>(pause, 60000) * 1000);
        }
        const uint64_t start = os_get_mono_ms();
        const int r = probe(context);
        sum += os_get_mono_ms() - start;
        if (r < 0) return -1;
    }
    const double mean = static_cast<double>(sum) / 3;
    if (mean_ms != nullptr) *mean_ms = mean;
    return net_rtt_block_size(mean);
}

uint32_t net_set_rtt_pause_ms(uint32_t ms) {
    return g_rtt_pause_ms.exchange(ms, std::memory_order_relaxed);
}

int net_rtt_block_size(double mean_ms, bool via_proxy) {
    if (mean_ms < 0) return -1;
    if (mean_ms > 100) return k_rtt_bs_slow;
    return mean_ms < 2 || via_proxy ? k_rtt_bs_fast : k_rtt_bs_mid;
}

// ---- Memory channel ---------------------------------------------------------------------------

net_mem *net_mem_new() {
    auto *mem = static_cast<net_mem *>(os_malloc0(sizeof(net_mem)));
    if (mem != nullptr && mem_buf_init(&mem->buf, 4096) != 0) {
        os_free(mem);
        return nullptr;
    }
    return mem;
}

long net_mem_read(net_mem *mem, void *buf, size_t len) {
    if (mem == nullptr) return -1;
    const uint64_t n = std::min<uint64_t>(mem->buf.length - mem->pos, len);
    if (n == 0) return 0;
    memcpy(buf, mem->buf.data + mem->pos, n);
    mem->pos += n;
    return static_cast<long>(n);
}

long net_mem_write(net_mem *mem, const void *data, size_t len) {
    if (mem == nullptr) return -1;
    if (mem->pos != 0) {
        // A read has begun: what it left unread is dropped.
        mem_buf_clear(&mem->buf);
        mem->pos = 0;
    }
    return mem_buf_append(&mem->buf, data, len) == 0 ? static_cast<long>(len) : -1;
}

int net_mem_free(net_mem *mem) {
    if (mem == nullptr) return 0;
    mem_buf_exit(&mem->buf);
    os_free(mem);
    return 0;
}

// ---- Standard streams -------------------------------------------------------------------------

long net_std_read(net_chan *, void *buf, size_t len) {
    return static_cast<long>(fread(buf, 1, len, stdin));
}

long net_std_write(net_chan *, const void *data, size_t len) {
    const size_t n = fwrite(data, 1, len, stdout);
    // A closed pipe or a full disk must not count as written.
    if (fflush(stdout) != 0 || (n == 0 && len != 0)) return -1;
    return static_cast<long>(n);
}
