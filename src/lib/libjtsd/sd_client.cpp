// Connections to the remote file server: start-up, connect and login, the server's facts, the
// block size from round trips, reconnect and close; version gates; the handles a connection
// owns.
#include "libjtsd/sd_client.h"

#include <atomic>
#include <cstring>
#include <new>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_file.h"
#include "libnet/libnet.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/var_chk.h"
#include "libpwd/libpwd.h"

namespace {

// Set by the first jtsd_cli_init and cleared by jtsd_cli_lib_exit. The atomic swaps let only one
// caller win each change.
std::atomic<bool> g_inited{false};

// What the gates can compare: 1 to 4 dot-separated decimal numbers. Anything else (a missing
// "ver", "1.8.x", "v1.8") counts as older than every gate.
bool well_formed_version(const char *v, size_t size) {
    // Because strnlen is bounded by size, n == size means there is no NUL in the buffer, which
    // counts as malformed. For example, "1.8.2" passes with parts at 3. "1..8" fails at the second
    // dot because digit is false, "1.8." fails at its end for the same reason, and "1.2.3.4.5"
    // fails at its fourth dot because parts is already 4.
    const size_t n = strnlen(v, size);
    if (n == 0 || n == size) return false;
    int parts = 1;
    bool digit = false;
    for (size_t i = 0; i < n; ++i) {
        if (v[i] >= '0' && v[i] <= '9') {
            digit = true;
        } else if (v[i] == '.' && digit && parts < 4) {
            digit = false;
            ++parts;
        } else {
            return false;
        }
    }
    return digit;
}

void wipe_text(char *text) {
    // Zeroes the text up to its NUL so the caller can free the memory afterwards; null is skipped.
    if (text != nullptr) explicit_bzero(text, strlen(text));
}

jtsd_cli_ctx *conn_new() {
    void *mem = os_malloc(sizeof(jtsd_cli_ctx));
    if (mem == nullptr) return nullptr;
    // Placement new value-initialises every field. A context that is only partly built can
    // therefore go to jtsd_cli_free, which sees a null channel handle and null pointers for
    // everything not yet set.
    auto *conn = new (mem) jtsd_cli_ctx{};
    if (array_ptr_mt_init(&conn->files) != 0 || array_ptr_mt_init(&conn->dirs) != 0) {
        jtsd_cli_free(conn);
        return nullptr;
    }
    return conn;
}

int rtt_probe(void *conn) {
    // Adapts the void pointer callback that net_measure_rtt expects to one probe on this
    // connection.
    return jtsd_cli_rtt_probe(static_cast<jtsd_cli_ctx *>(conn));
}

// A time-out query value in seconds, held to 1..600.
int32_t timeout_of(const char *url, const char *key, const char *name, int32_t def) {
    // Values outside 1..JTSD_MAX_TIMEOUT fall back to def, and name only labels that check. The
    // result is in seconds; the callers multiply it by 1000.
    return var_int_check(url_get_query_int(url, key, def), name, 1, JTSD_MAX_TIMEOUT, def);
}

// Logs in, chooses the method, reads the server's facts and measures the round trip on a
// connection whose channel is open. 0, or -1 with the reason recorded.
int connect_steps(jtsd_cli_ctx *conn, int login) {
    int st = CLI_STATUS_OK;
    if (login) {
        st = cli_init(conn, conn->user, conn->passwd);
        if (st != CLI_STATUS_OK) {
            SD_LOG(LOG2_VERB, "cli_init ret=%d\n", st);
            jtsd_cli_set_last_error(conn, st);
            return -1;
        }
    }
    // Descriptor 0 addresses the connection itself. The status is recorded whether or not the
    // request succeeds, so a success replaces any error left from the login.
    st = cli_file_ioctl(conn, 0, JTSD_IOCTL_SET_PACK, conn->pack.name, -1);
    jtsd_cli_set_last_error(conn, st);
    if (st != CLI_STATUS_OK) return -1;

    char info[4096];
    if (jtsd_cli_info(conn, info, sizeof(info)) != 0) return -1;
    char plat[64];
    // Each key missing from the info text leaves an empty string. A missing "ver" makes every gate
    // report an older server, and a missing "plat" leaves plat_windows at 0.
    if (str_get_line_kv_bracket_val(info, "ver", conn->srv_ver, sizeof(conn->srv_ver)) != 0) {
        conn->srv_ver[0] = '\0';
    }
    if (str_get_line_kv_bracket_val(info, "plat", plat, sizeof(plat)) != 0) plat[0] = '\0';
    if (str_get_line_kv_bracket_val(info, "log_file", conn->log_path, sizeof(conn->log_path)) !=
        0) {
        conn->log_path[0] = '\0';
    }
    // These cached gate results are taken only after srv_ver has been filled. jtsd_cli_reconnect
    // neither rereads the info text nor refreshes them.
    conn->ver_ge_182 = static_cast<uint8_t>(jtsd_cli_srv_ge(conn, JTSD_VER_182));
    conn->ver_ge_153 = static_cast<uint8_t>(jtsd_cli_srv_ge(conn, JTSD_VER_153));
    conn->ver_ge_164 = static_cast<uint8_t>(jtsd_cli_srv_ge(conn, JTSD_VER_164));
    conn->ver_ge_185 = static_cast<uint8_t>(jtsd_cli_srv_ge(conn, JTSD_VER_185));
    conn->plat_windows = strcmp(plat, "windows") == 0 ? 1 : 0;

    double mean = 0;
    if (net_measure_rtt(rtt_probe, conn, &mean) < 0) return -1;
    // The mean round trip from the repeated probes, together with whether the channel goes through
    // a proxy, gives the block size used for transfers.
    const int bs = net_rtt_block_size(mean, conn->chan.via_proxy != 0);
    conn->block_size = bs;
    SD_LOG(LOG2_DBG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, mean);
    return 0;
}

jtsd_cli_ctx *connect_imp(const char *url, user_stop_hook *stop, int login, char *buf,
                          pl_error *errp) {
    str_url u{};
    // The URL, the time-outs and the pack name are all checked before anything is allocated. After
    // conn_new, every failure goes through jtsd_cli_free, so nothing stays allocated.
    if (url == nullptr || url_parser(&u, buf, STR_URL_BUF_SIZE, url) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    // A port of 0 means the URL gave none: "jtps" takes JTSDS_DEF_PORT and every other protocol
    // takes JTSD_DEF_PORT.
    if (u.port == 0) u.port = strcmp(u.protocol, "jtps") == 0 ? JTSDS_DEF_PORT : JTSD_DEF_PORT;
    const int32_t connect_timeout =
        timeout_of(url, "connect_timeout", "conn_timeout", JTSD_DEF_CONNECT_TIMEOUT);
    const int32_t read_timeout =
        timeout_of(url, "read_timeout", "read_timeout", JTSD_DEF_READ_TIMEOUT);
    const int32_t write_timeout =
        timeout_of(url, "write_timeout", "write_timeout", JTSD_DEF_WRITE_TIMEOUT);
    // A name too long for the context could only be cut into another name.
    char pack[64];
    if (url_get_query_val(url, "pack", JTSD_DEF_PACK, pack, sizeof(pack)) != 0 ||
        strlen(pack) >= sizeof(zcomp_ctx::name)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER,
                 "the query's pack value is no compression method name (at most 15 characters)");
        return nullptr;
    }
    // An empty "pack=" value also gets the default method.
    if (pack[0] == '\0') str_lcpy(pack, JTSD_DEF_PACK, sizeof(pack));

    jtsd_cli_ctx *conn = conn_new();
    if (conn == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    conn->kind = JTSD_HANDLE_CONN;
    conn->errp = errp;
    conn->chan.type = NET_TCP_TYPE;
    conn->chan.read_timeout = read_timeout * 1000;
    conn->chan.stop_hook = stop;
    // conn->url is the text that net_open3 opens here and that jtsd_cli_reconnect opens again
    // later.
    if (url_fmt(&u, conn->url, sizeof(conn->url)) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
        jtsd_cli_free(conn);
        return nullptr;
    }
    net_open_opts opts{};
    opts.connect_timeout = connect_timeout * 1000;
    // 0x200000 bytes, the same as JTSD_BLOCK_SIZE_LAN, the largest of the header's block sizes.
    opts.buf_size = 0x200000;
    opts.stop_hook = stop;
    if (net_open3(&conn->chan, conn->url, &opts, errp) != 0) {
        SD_LOG(LOG2_VERB, "connect ip=%s port=%d failed\n", u.host, u.port);
        jtsd_cli_free(conn);
        return nullptr;
    }
    str_lcpy(conn->pack.name, pack, sizeof(conn->pack.name));
    // The parsed texts live in buf, which the caller wipes after this returns. The context
    // therefore needs its own copies for logins and reconnects.
    conn->host = os_strdup(u.host);
    conn->user = os_strdup(u.user);
    conn->passwd = os_strdup(u.passwd);
    if (conn->host == nullptr || conn->user == nullptr || conn->passwd == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        jtsd_cli_free(conn);
        return nullptr;
    }
    conn->port = u.port;
    conn->read_timeout = read_timeout * 1000;
    conn->write_timeout = write_timeout * 1000;
    if (connect_steps(conn, login) != 0) {
        jtsd_cli_free(conn);
        return nullptr;
    }
    SD_LOG(LOG2_VERB, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n",
           conn->host, conn->port, conn->read_timeout, conn->write_timeout, conn->block_size,
           conn->pack.name);
    return conn;
}

}  // namespace

// ---- Server versions ----------------------------------------------------------------------

const char *const jtsd_ver_gate_text[JTSD_VER_GATE_COUNT] = {
    "1.5.2", "1.5.3", "1.5.9", "1.6.1", "1.6.2", "1.6.3",
    "1.6.4", "1.6.7", "1.6.8", "1.7.8", "1.8.2", "1.8.5",
};

int jtsd_cli_srv_ge(const jtsd_cli_ctx *conn, jtsd_ver_gate gate) {
    // A null connection or an out-of-range gate answers 0, as an old server would. For example,
    // srv_ver "1.8.2" against JTSD_VER_185 ("1.8.5") makes str_ver_cmp negative, so the result is
    // 0.
    if (conn == nullptr || gate < 0 || gate >= JTSD_VER_GATE_COUNT) return 0;
    if (!well_formed_version(conn->srv_ver, sizeof(conn->srv_ver))) return 0;
    return str_ver_cmp(conn->srv_ver, jtsd_ver_gate_text[gate]) >= 0 ? 1 : 0;
}

// ---- Handles ------------------------------------------------------------------------------

void jtsd_cli_file_free(jtsd_cli_file *file) {
    if (file == nullptr) return;
    os_free(file->path);
    os_free(file);
}

void cli_free_dir_ctx(cli_dir_ctx *dir) {
    PL_ASSERT_TXT(dir != nullptr, "dctx!=NULL");
    os_free(dir->buf);
    os_free(dir);
}

// ---- Library ------------------------------------------------------------------------------

int jtsd_cli_init() {
    SD_LOG(LOG2_VERB, "==>\n");
    bool first = false;
    // Only the call that changes false to true runs zcomp_init; every later call just returns 0.
    if (g_inited.compare_exchange_strong(first, true)) zcomp_init();
    return 0;
}

void jtsd_cli_lib_exit() {
    // The exchange returns the previous value, so the teardown runs only after an init and only
    // once per init.
    if (g_inited.exchange(false)) libnet_exit();
}

// ---- Connect, login and close -------------------------------------------------------------

jtsd_cli_ctx *jtsd_cli_connect3_imp(const char *url, user_stop_hook *stop, int login, char *buf,
                                    pl_error *errp) {
    PL_ASSERT_TXT(errp != nullptr, "errp!=NULL");
    jtsd_cli_ctx *conn = connect_imp(url, stop, login, buf, errp);
    // The parsed texts hold the password.
    explicit_bzero(buf, STR_URL_BUF_SIZE);
    return conn;
}

jtsd_cli_ctx *jtsd_cli_connect3(const char *url, user_stop_hook *stop, int login, pl_error *errp) {
    PL_ASSERT_TXT(errp != nullptr, "errp!=NULL");
    // This heap buffer holds the parsed URL's texts. It is wiped inside jtsd_cli_connect3_imp and
    // freed here.
    auto *buf = static_cast<char *>(os_malloc(STR_URL_BUF_SIZE));
    if (buf == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    jtsd_cli_ctx *conn = jtsd_cli_connect3_imp(url, stop, login, buf, errp);
    os_free(buf);
    return conn;
}

jtsd_cli_ctx *jtsd_cli_connect(const char *url, user_stop_hook *stop, pl_error *errp) {
    return jtsd_cli_connect3(url, stop, 1, errp);
}

jtsd_cli_ctx *jtsd_cli_connect_nohook(const char *url, pl_error *errp) {
    return jtsd_cli_connect3(url, nullptr, 1, errp);
}

jtsd_cli_ctx *jtsd_cli_connect_nologin(const char *url, pl_error *errp) {
    return jtsd_cli_connect3(url, nullptr, 0, errp);
}

int cli_init(jtsd_cli_ctx *conn, const char *user, const char *passwd) {
    // The first attempt is the login as ":" with an empty password. Any result other than a server
    // refusal with errno 1 is final, including success.
    int st = cli_init1(conn, ":", "");
    if (st != CLI_STATUS_SRV_ERROR || conn->last_error != 1) return st;
    // conn->proto holds the protocol byte that jtsd_recv_request_len took from the first reply
    // header on this connection.
    if (conn->proto != 1) return cli_init2(conn, user, passwd);
    // Older servers only know this form. Its text logs in by itself, so without TLS anyone
    // on the way can take it, and a man in the middle can ask for it with protocol byte 1.
    if (conn->chan.ssl == nullptr) {
        SD_LOG(LOG2_WARN,
               "warn: server %s takes the password login: the password's equivalent crosses the "
               "network in the clear; use jtps to protect it\n",
               conn->host != nullptr ? conn->host : "");
    }
    char form[LIBPWD_SHA_SIZE];
    // A failure to build the password form is reported as a memory error. The form is zeroed after
    // the login whatever its result.
    if (libpwd_sha_pwd(passwd, form, sizeof(form)) != 0) return CLI_STATUS_MEMORY_ERROR;
    st = cli_init1(conn, user, form);
    explicit_bzero(form, sizeof(form));
    return st;
}

void jtsd_cli_free(jtsd_cli_ctx *conn) {
    if (conn == nullptr) return;
    // The channel closes before the buffers and copies are released. The explicit destructor call
    // and the zeroing of the whole record come last, just before the memory is freed.
    if (conn->chan.handle != nullptr) net_close(&conn->chan);
    zcomp_close(&conn->pack);
    cli_wipe_request(conn);
    blob_buf_free(&conn->buf);
    os_free(conn->recv_buf);
    os_free(conn->host);
    os_free(conn->user);
    wipe_text(conn->passwd);
    os_free(conn->passwd);
    array_ptr_mt_exit(&conn->files);
    array_ptr_mt_exit(&conn->dirs);
    conn->~jtsd_cli_ctx();
    // The login key and the reconnect URL (which holds the password) go with the record.
    explicit_bzero(static_cast<void *>(conn), sizeof(*conn));
    os_free(conn);
}

int jtsd_cli_exit_imp(jtsd_cli_ctx *conn, int send) {
    if (conn == nullptr) return 0;
    SD_LOG(LOG2_VERB, "==>\n");
    // Close requests go out only when sending was asked for and the channel is still open.
    // Otherwise the handles are only freed.
    const bool talk = send != 0 && conn->chan.handle != nullptr;
    // The list goes as a whole below: each file is closed without taking it out.
    for (uint64_t i = 0; i < conn->files.arr.count; ++i) {
        jtsd_cli_close_imp(static_cast<jtsd_cli_file *>(array_ptr_mt_get(&conn->files, i)), nullptr,
                           0, send);
    }
    array_ptr_mt_exit(&conn->files);
    for (uint64_t i = 0; i < conn->dirs.arr.count; ++i) {
        auto *dir = static_cast<cli_dir_ctx *>(array_ptr_mt_get(&conn->dirs, i));
        // Each directory is freed even when its close request fails; only its status is recorded.
        if (talk) jtsd_cli_set_last_error(conn, cli_closedir(conn, dir->fd));
        cli_free_dir_ctx(dir);
    }
    array_ptr_mt_exit(&conn->dirs);
    // Request 2 goes out only when talk is true; otherwise the status is OK.
    const int st = talk ? cli_exit(conn) : CLI_STATUS_OK;
    jtsd_cli_free(conn);
    SD_LOG(LOG2_VERB, "<==\n");
    return st;
}

int jtsd_cli_exit(jtsd_cli_ctx *conn) {
    return jtsd_cli_exit_imp(conn, 1);
}

int jtsd_cli_exit_nosend(jtsd_cli_ctx *conn) {
    return jtsd_cli_exit_imp(conn, 0);
}

int jtsd_cli_reconnect(jtsd_cli_ctx *conn) {
    // The old channel is closed and its flags are reset before it opens again. net_open3 gets no
    // options here, so the connect time-out and buffer size chosen at connect are not applied
    // again.
    net_close(&conn->chan);
    net_reset_flags(&conn->chan);
    if (net_open3(&conn->chan, conn->url, nullptr, conn->errp) != 0) return -1;
    // Only the login status is recorded here. A failed open leaves the reason that net_open3 wrote
    // into conn->errp.
    const int st = cli_init(conn, conn->user, conn->passwd);
    jtsd_cli_set_last_error(conn, st);
    return st == CLI_STATUS_OK ? 0 : -1;
}

// ---- Server -------------------------------------------------------------------------------

int jtsd_cli_info(jtsd_cli_ctx *conn, char *buf, size_t size) {
    const int st = cli_info(conn, buf, size);
    jtsd_cli_set_last_error(conn, st);
    return st == CLI_STATUS_OK ? 0 : -1;
}

const char *jtsd_cli_log_path(jtsd_cli_ctx *conn) {
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_182)) {
        // cli_need_upgrade records the upgrade error before the null return.
        cli_need_upgrade(conn);
        return nullptr;
    }
    return conn->log_path;
}

int jtsd_cli_rtt_probe(jtsd_cli_ctx *conn) {
    // Descriptor 0 with no data. The caller, rtt_probe, is what net_measure_rtt times.
    int st = cli_file_ioctl(conn, 0, JTSD_IOCTL_PROBE, nullptr, 0);
    // A server without the probe still answers, which is what the probe times.
    if (st == CLI_STATUS_SRV_ERROR && strstr(conn->last_error_str, "unsupported") != nullptr) {
        st = CLI_STATUS_OK;
    }
    jtsd_cli_set_last_error(conn, st);
    return st == CLI_STATUS_OK ? 0 : -1;
}
