// Context resume: the receive of every request, and the recovery of a reply lost with its
// channel by attaching a new channel to the server-side context of the old one.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_client.h"
#include "libjtsd/sd_ctl.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"

namespace {

constexpr int k_reconnect_tries = 3;
// Time the server's worker of the old channel gets to stop before it is asked whether it did.
std::atomic<uint32_t> g_stop_wait_ms{1000};
constexpr size_t k_answer_size = 64;

// A resume control code on the connection with text; its answer, a text, into answer when
// given (k_answer_size bytes, ending with a NUL). A request status.
int ctx_request(jtsd_cli_ctx *conn, int32_t code, const char *text, char *answer = nullptr) {
    int32_t n = 0;
    const auto room = static_cast<int32_t>(answer != nullptr ? k_answer_size - 1 : 0);
    const int st = cli_ioctl2(conn, 0, code, text, -1, answer, room, &n);
    if (st == CLI_STATUS_OK && answer != nullptr) answer[std::clamp(n, 0, room)] = '\0';
    return st;
}

// The answer of code 103 as a number: a text that is not one fails, never reads as 0.
int last_index(jtsd_cli_ctx *conn, const char *id, uint64_t *out) {
    char answer[k_answer_size];
    const int st = ctx_request(conn, JTSD_IOCTL2_GET_LAST_CMD_IDX, id, answer);
    if (st != CLI_STATUS_OK) return st;
    if (!cli_parse_number(answer, 10, out)) {
        SD_LOG(LOG2_DBG, "last index [%s] is no number\n", answer);
        return CLI_STATUS_NET_DATA_ERROR;
    }
    return CLI_STATUS_OK;
}

const char *host_of(const jtsd_cli_ctx *conn) {
    return conn->host != nullptr ? conn->host : "";
}

// The reconnect: tried again only while it times out.
int reconnect(jtsd_cli_ctx *conn) {
    for (int tries = 1;; ++tries) {
        if (jtsd_cli_reconnect(conn) == 0) {
            SD_LOG(LOG2_DBG, "jtsd_cli_reconnect ok\n");
            return CLI_STATUS_OK;
        }
        const int32_t code = conn->errp->code;
        SD_LOG(LOG2_DBG, "jtsd_cli_reconnect eno=%d erorr: %s\n", code, errp_get_str(conn->errp));
        if (code != VERR_TIMEOUT || tries >= k_reconnect_tries) return CLI_STATUS_NET_ERROR;
    }
}

// Steps of the resume on a new channel, up to the reply received again.
int resume_steps(jtsd_cli_ctx *conn, int cmd, const uint8_t *request, int request_len,
                 jtsd_recv_sink *sink, int *len) {
    int st = reconnect(conn);
    if (st != CLI_STATUS_OK) return st;
    char id[32];
    snprintf(id, sizeof(id), "%lu", static_cast<unsigned long>(conn->ctx_id));

    st = ctx_request(conn, JTSD_IOCTL2_CTX_REQ_STOP, id);
    if (st != CLI_STATUS_OK) {
        SD_LOG(LOG2_DBG, "JTSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", host_of(conn), st,
               st == CLI_STATUS_SRV_ERROR ? conn->last_error_str : cli_status_str(st));
        return st;
    }
    os_sleep_ms(g_stop_wait_ms.load(std::memory_order_relaxed));
    char answer[k_answer_size];
    st = ctx_request(conn, JTSD_IOCTL2_CTX_RUN_STATUS, id, answer);
    if (st != CLI_STATUS_OK) {
        SD_LOG(LOG2_DBG, "JTSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", host_of(conn), st);
        return st;
    }
    SD_LOG(LOG2_DBG, "run status=[%s]\n", answer);
    if (strcmp(answer, "1") == 0) {
        SD_LOG(LOG2_DBG, "ctx thread now is runing\n");
        return CLI_STATUS_NET_ERROR;
    }
    uint64_t last = 0;
    st = last_index(conn, id, &last);
    if (st != CLI_STATUS_OK) {
        SD_LOG(LOG2_DBG, "JTSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", host_of(conn), st);
        return st;
    }
    if (last == conn->req_count) {
        // The server executed the request: only its reply was lost.
        SD_LOG(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX_REPLY\n");
        st = ctx_request(conn, JTSD_IOCTL2_ATTACH_CTX_REPLY, id);
        if (st != CLI_STATUS_OK) {
            SD_LOG(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", host_of(conn),
                   st);
            return st;
        }
    } else if (conn->req_count == last + 1) {
        // The request never reached the server's worker: it goes again.
        SD_LOG(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX\n");
        st = ctx_request(conn, JTSD_IOCTL2_ATTACH_CTX, id);
        if (st != CLI_STATUS_OK) {
            SD_LOG(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", host_of(conn), st);
            return st;
        }
        st =
            jtsd_send_request(conn, cmd, reinterpret_cast<const blob_attr *>(request), request_len);
        if (st != CLI_STATUS_OK) return st;
    } else {
        SD_LOG(LOG2_ERR, "cmd_send_count=%lu srv_last_idx=%lu [%s]\n",
               static_cast<unsigned long>(conn->req_count), static_cast<unsigned long>(last),
               host_of(conn));
        return CLI_STATUS_NET_ERROR;
    }
    // Only the reply of the request resumed may fill the caller's buffer.
    conn->sink = sink;
    st = jtsd_recv_request_len(conn, len);
    conn->sink = nullptr;
    return st;
}

// Holds the connection's sink aside while the resume makes requests of its own.
struct sink_aside {
    jtsd_cli_ctx *conn;
    jtsd_recv_sink *sink;
    explicit sink_aside(jtsd_cli_ctx *c) : conn(c), sink(c->sink) { c->sink = nullptr; }
    ~sink_aside() { conn->sink = sink; }
    sink_aside(const sink_aside &) = delete;
    sink_aside &operator=(const sink_aside &) = delete;
};

}  // namespace

int client_recv_response(jtsd_cli_ctx *conn, int *len) {
    if (conn->resume_failed) {
        SD_LOG(LOG2_VERB, "have_fix_error_fail return\n");
        return CLI_STATUS_TIMEOUT_ERROR;
    }
    const int st = jtsd_recv_request_len(conn, len);
    if (st == CLI_STATUS_OK || st == CLI_STATUS_MEMORY_ERROR) return st;
    SD_LOG(LOG2_VERB, "ret=%d error:[%s]\n", st, cli_status_str(st));
    if (!conn->resume_enabled) {
        SD_LOG(LOG2_VERB, "!net_error_reconnect return\n");
        return st;
    }
    if (conn->resume_busy) {
        SD_LOG(LOG2_VERB, "now_fix_last_error return\n");
        return st;
    }
    // The caller stopped the wait: the request is given up, not resumed.
    if (st == CLI_STATUS_NET_ERROR && conn->chan.err.code == VERR_CANCELLED_BY_USER) {
        SD_LOG(LOG2_VERB, "user stop return\n");
        return st;
    }
    SD_LOG(LOG2_VERB, "start fix..\n");
    const int fixed = client_fix_last_error(conn, len);
    if (fixed == CLI_STATUS_OK) return CLI_STATUS_OK;
    SD_LOG(LOG2_VERB, "ret=%d fix failed need reopen...\n", fixed);
    conn->resume_failed = 1;
    return CLI_STATUS_TIMEOUT_ERROR;
}

int client_fix_last_error(jtsd_cli_ctx *conn, int *len) {
    SD_LOG(LOG2_DBG, "==>\n");
    const sink_aside aside(conn);
    // The control requests below are built in the request buffer: the request to send again
    // is kept apart.
    const int cmd = conn->last_cmd;
    const int request_len =
        conn->buf.head != nullptr ? static_cast<int>(blob_padded_len(conn->buf.head)) : 0;
    c_ptr<uint8_t, os_free> request(
        static_cast<uint8_t *>(os_malloc(static_cast<size_t>(std::max(request_len, 1)))));
    if (request == nullptr) return CLI_STATUS_MEMORY_ERROR;
    if (request_len > 0) memcpy(request.get(), conn->buf.head, static_cast<size_t>(request_len));
    conn->resume_busy = 1;
    int st = resume_steps(conn, cmd, request.get(), request_len, aside.sink, len);
    conn->resume_busy = 0;
    // It may have carried a secret.
    explicit_bzero(request.get(), static_cast<size_t>(std::max(request_len, 1)));
    request.reset();
    if (st != CLI_STATUS_OK) return st;

    // The count of requests sent follows the server's again; the reply waits meanwhile.
    const int got = *len;
    c_ptr<uint8_t, os_free> reply(static_cast<uint8_t *>(os_malloc(static_cast<size_t>(got))));
    if (reply == nullptr) return CLI_STATUS_MEMORY_ERROR;
    memcpy(reply.get(), conn->recv_buf, static_cast<size_t>(got));
    uint64_t last = 0;
    st = last_index(conn, "0", &last);
    if (st != CLI_STATUS_OK) {
        SD_LOG(LOG2_ERR, "JTSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", host_of(conn),
               st);
        return st;
    }
    conn->req_count = last + 1;
    // The receive buffer only grows: it still holds the kept reply.
    memcpy(conn->recv_buf, reply.get(), static_cast<size_t>(got));
    *len = got;
    SD_LOG(LOG2_DBG, "last_cmd_len=%d cmd_send_count=%lu fix ok\n", request_len,
           static_cast<unsigned long>(conn->req_count));
    return CLI_STATUS_OK;
}

int jtsd_cli_ctx_enable(jtsd_cli_ctx *conn) {
    if (conn == nullptr) return -1;
    if (cli_record(conn, ctx_request(conn, JTSD_IOCTL2_CTX_ENABLE, "0")) != 0) return -1;
    char answer[k_answer_size];
    if (cli_record(conn, ctx_request(conn, JTSD_IOCTL2_GET_CTX_ID, "0", answer)) != 0) return -1;
    uint64_t id = 0;
    if (!cli_parse_number(answer, 10, &id)) return cli_record(conn, CLI_STATUS_NET_DATA_ERROR);
    conn->ctx_id = id;
    conn->resume_enabled = 1;
    return 0;
}

uint32_t jtsd_set_resume_stop_wait_ms(uint32_t ms) {
    return g_stop_wait_ms.exchange(ms, std::memory_order_relaxed);
}
