// Message framing: sending a request, receiving and checking a reply, request statuses.
#include "libjtsd/sd_comm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/basic/byte_order.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char *k_status_text[] = {
    "ok",           "net error",       "net data error",    "timeout error",  "jtsd srv error",
    "memory error", "user stop error", "unpack data error", "data len error",
};

// A TCP channel that was closed (after a failed listing, or by a failed reconnect).
bool channel_closed(const jtsd_cli_ctx *conn) {
    return (conn->chan.type == NET_TCP_TYPE || conn->chan.type == NET_TCP2_TYPE) &&
           conn->chan.handle == nullptr;
}

// Reads exactly n bytes into dst: a receive status (1 the channel failed, 8 it gave fewer).
int read_exact(jtsd_cli_ctx *conn, uint8_t *dst, int32_t n) {
    if (n <= 0) return CLI_STATUS_OK;
    const long got = net_read(&conn->chan, dst, static_cast<size_t>(n));
    if (got < 0) return CLI_STATUS_NET_ERROR;
    if (got != n) {
        SD_LOG(LOG2_DBG, "net_read len=%d need=%d\n", static_cast<int>(got), n);
        return CLI_STATUS_DATA_LEN_ERROR;
    }
    return CLI_STATUS_OK;
}

// The bytes of a reply body read before looking for its data: the fields in front of the
// data of a read reply fit, and a reply this short is received whole.
constexpr int32_t k_reply_prefix = 256;
constexpr char k_data_name[] = "data";
constexpr int32_t k_data_hdr = blobmsg_hdrlen(sizeof(k_data_name) - 1);

// Receives a reply body of need bytes (its attributes in the first body_len) into body. The
// first "data" attribute of type data that the parser's walk reaches, whose payload fits the
// sink and ends past the prefix, leaves its payload in the sink instead: the attribute keeps
// an empty payload, the bytes after its padded end move up to close the gap, *cut is the gap.
// A receive status; the sink records the attribute (offset in body) only on success.
int recv_body_to_sink(jtsd_cli_ctx *conn, jtsd_recv_sink *sink, uint8_t *body, int32_t need,
                      int32_t body_len, int32_t *cut) {
    int32_t have = 0;
    const auto fill = [&](int32_t end) {
        const int st = end > have ? read_exact(conn, body + have, end - have) : CLI_STATUS_OK;
        if (st == CLI_STATUS_OK && end > have) have = end;
        return st;
    };
    int st = fill(std::min(need, k_reply_prefix));
    // The same steps as the parser's walk: an attribute that would stop it ends the search.
    for (int32_t pos = 0; st == CLI_STATUS_OK && body_len - pos >= 4;) {
        if ((st = fill(pos + 4)) != CLI_STATUS_OK) break;
        const uint32_t word = load_be<uint32_t>(body + pos);
        const auto raw = static_cast<int32_t>(word & BLOB_ATTR_LEN_MASK);
        const int32_t padded = (raw + 3) & ~3;
        if (raw < 4 || padded > body_len - pos) break;
        const bool data_type =
            (word & BLOB_ATTR_NAMED) != 0 &&
            static_cast<int>((word & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT) == BLOBMSG_DATA;
        if (!data_type || raw - 4 < k_data_hdr) {
            pos += padded;
            continue;
        }
        if ((st = fill(pos + 4 + k_data_hdr)) != CLI_STATUS_OK) break;
        // The name header: its length, the name, a NUL and padding.
        const uint8_t *name = body + pos + 4;
        if (load_be<uint16_t>(name) != sizeof(k_data_name) - 1 ||
            memcmp(name + 2, k_data_name, sizeof(k_data_name)) != 0) {
            pos += padded;
            continue;
        }
        const int32_t start = pos + 4 + k_data_hdr;
        const int32_t plen = raw - 4 - k_data_hdr;
        if (plen > sink->cap || start + plen <= have) break;
        // Payload bytes the reads so far took in (have >= start here).
        const int32_t early = have - start;
        if (early > 0) memcpy(sink->buf, body + start, static_cast<size_t>(early));
        st = read_exact(conn, sink->buf + early, plen - early);
        if (st != CLI_STATUS_OK) return st;
        // The rest: the payload's padding, then the attributes after it.
        const int32_t tail = need - (start + plen);
        st = read_exact(conn, body + start, tail);
        if (st != CLI_STATUS_OK) return st;
        const int32_t gap = padded - raw;
        memmove(body + start, body + start + gap, static_cast<size_t>(tail - gap));
        store_be<uint32_t>(body + pos, word - static_cast<uint32_t>(plen));
        sink->attr_off = pos;
        sink->got = plen;
        *cut = plen + gap;
        return CLI_STATUS_OK;
    }
    return st == CLI_STATUS_OK ? fill(need) : st;
}

}  // namespace

int jtsd_send_request(jtsd_cli_ctx *conn, int cmd, const blob_attr *root, int len) {
    if (conn->resume_failed) return CLI_STATUS_TIMEOUT_ERROR;
    if (!conn->resume_busy) {
        conn->last_cmd = cmd;
        ++conn->req_count;
    }
    if (len < 4) {
        SD_LOG(LOG2_DBG, "reqest need len >= 4 [len=%d]\n", len);
        return CLI_STATUS_OK;
    }
    if (channel_closed(conn)) {
        // The receive that follows reports it.
        SD_LOG(LOG2_VERB, "channel closed: nothing sent\n");
        return CLI_STATUS_OK;
    }
    const auto *msg = reinterpret_cast<const uint8_t *>(root);
    const uint8_t head[4] = {JTSD_MAGIC0, JTSD_MAGIC1, JTSD_CLI_PROTO, static_cast<uint8_t>(cmd)};
    long sent = 0;
    if (root == conn->buf.buf) {
        // The request buffer keeps room in front of the message: head and body leave in one
        // write, so a request costs one segment (or TLS record) and no copy.
        auto *start = const_cast<uint8_t *>(msg) - 4;
        memcpy(start, head, sizeof(head));
        sent = net_write(&conn->chan, start, static_cast<size_t>(len) + 4);
    } else {
        jtsd_msg_head h{};
        memcpy(&h, head, sizeof(head));
        memcpy(&h.root, msg, 4);
        sent = net_write(&conn->chan, &h, sizeof(h));
        if (sent == static_cast<long>(sizeof(h))) {
            const long body = net_write(&conn->chan, msg + 4, static_cast<size_t>(len) - 4);
            sent = body < 0 ? body : sent + body;
        }
    }
    if (sent < static_cast<long>(sizeof(jtsd_msg_head))) {
        SD_LOG(LOG2_VERB, "net_write head len=%d error\n", static_cast<int>(sizeof(jtsd_msg_head)));
    } else if (sent < static_cast<long>(len) + 4) {
        SD_LOG(LOG2_VERB, "net_write data len=%d error\n", len - 4);
    }
    return CLI_STATUS_OK;
}

int jtsd_recv_request_len(jtsd_cli_ctx *conn, int *len) {
    if (channel_closed(conn)) {
        errno = ENOTCONN;
        return CLI_STATUS_NET_ERROR;
    }
    uint8_t head[sizeof(jtsd_msg_head)];
    long n = net_read(&conn->chan, head, sizeof(head));
    if (n < 0) return CLI_STATUS_NET_ERROR;
    if (n == 0) return CLI_STATUS_TIMEOUT_ERROR;
    if (n != static_cast<long>(sizeof(head))) {
        SD_LOG(LOG2_VERB, "net_read head len=%d need=%d\n", static_cast<int>(n),
               static_cast<int>(sizeof(head)));
        return CLI_STATUS_DATA_LEN_ERROR;
    }
    if (head[0] != JTSD_MAGIC0 || head[1] != JTSD_MAGIC1) {
        SD_LOG(LOG2_VERB, "magic error %02x %02x\n", head[0], head[1]);
        return CLI_STATUS_NET_DATA_ERROR;
    }
    const uint32_t word = load_be<uint32_t>(head + 4);
    const int32_t raw = static_cast<int32_t>(word & BLOB_ATTR_LEN_MASK);
    // A root shorter than its own header word would make the body length negative.
    if (raw < 4) {
        SD_LOG(LOG2_VERB, "root len=%d < 4\n", raw);
        return CLI_STATUS_NET_DATA_ERROR;
    }
    if (conn->proto == 0) conn->proto = head[2];

    const int32_t padded = (raw - 4 + 7) & ~3;
    if (conn->recv_buf == nullptr || conn->recv_size < padded + 4) {
        auto *fresh = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(padded) + 4));
        if (fresh == nullptr) {
            SD_LOG(LOG2_ERR, "malloc [%d] erorr\n", padded);
            conn->recv_size = 0;
            return CLI_STATUS_MEMORY_ERROR;
        }
        os_free(conn->recv_buf);
        conn->recv_buf = fresh;
        conn->recv_size = padded + 4;
    }
    const int32_t need = padded - 4;
    int32_t cut = 0;
    int st = CLI_STATUS_OK;
    if (conn->sink != nullptr) {
        conn->sink->attr_off = -1;
        st = recv_body_to_sink(conn, conn->sink, conn->recv_buf + 4, need, raw - 4, &cut);
        if (st == CLI_STATUS_OK && conn->sink->attr_off >= 0) conn->sink->attr_off += 4;
    } else {
        st = read_exact(conn, conn->recv_buf + 4, need);
    }
    if (st != CLI_STATUS_OK) return st;
    store_be<uint32_t>(conn->recv_buf, word - static_cast<uint32_t>(cut));
    *len = padded - cut;
    return CLI_STATUS_OK;
}

int cli_blobmsg_parse(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                      int len) {
    // A field that does not parse simply stays empty: the checks below decide.
    (void)blobmsg_parse(fields, count, slots, data, len);
    for (int i = 0; i < 2; ++i) {
        if (count <= i || slots[i] == nullptr) {
            SD_LOG(LOG2_VERB, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    // A server error may come without the other fields.
    if (blobmsg_get_u32(slots[0]) != 0) return 0;
    for (int i = 2; i < count; ++i) {
        if (slots[i] == nullptr) {
            SD_LOG(LOG2_ERR, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

int jtsd_cli_check_reply(jtsd_cli_ctx *conn, const blobmsg_field *fields, int count,
                         blob_attr **slots) {
    const auto *root = reinterpret_cast<const blob_attr *>(conn->recv_buf);
    if (cli_blobmsg_parse(fields, count, slots, blob_data(root), blob_len(root)) != 0) {
        return CLI_STATUS_NET_DATA_ERROR;
    }
    const auto eno = static_cast<int32_t>(blobmsg_get_u32(slots[0]));
    if (eno != 0) {
        conn->last_error = eno;
        str_safecopy_trunc(conn->last_error_str, sizeof(conn->last_error_str),
                           blobmsg_get_string(slots[1]));
        return CLI_STATUS_SRV_ERROR;
    }
    conn->last_error = 0;
    return CLI_STATUS_OK;
}

int jtsd_cli_request(jtsd_cli_ctx *conn, int cmd, const blobmsg_field *fields, int count,
                     blob_attr **slots, int *stage) {
    int where = CLI_STAGE_SEND;
    int st = jtsd_send_request(conn, cmd, conn->buf.head,
                               static_cast<int>(blob_padded_len(conn->buf.head)));
    if (st == CLI_STATUS_OK) {
        where = CLI_STAGE_RECV;
        int len = 0;
        st = client_recv_response(conn, &len);
    }
    if (st == CLI_STATUS_OK) {
        where = CLI_STAGE_REPLY;
        st = jtsd_cli_check_reply(conn, fields, count, slots);
    }
    if (stage != nullptr) *stage = where;
    return st;
}

void jtsd_cli_set_last_error(jtsd_cli_ctx *conn, int status) {
    pl_error *errp = conn->errp;
    if (errp == nullptr) return;
    switch (status) {
        case CLI_STATUS_OK:
            ERRP_SET(errp, VERR_SUCCESS, nullptr);
            return;
        case CLI_STATUS_NET_ERROR: {
            const int eno = errno;
            if (eno != 0) {
                char text[256];
                ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_str_buf(eno, text, sizeof(text)));
            } else {
                ERRP_SET(errp, VERR_NET_IO_ERROR, "read data net error");
            }
            return;
        }
        case CLI_STATUS_NET_DATA_ERROR:
        case CLI_STATUS_DATA_LEN_ERROR:
            ERRP_SET(errp, VERR_NET_PROTOCOL_ERROR, "read data content error");
            return;
        case CLI_STATUS_TIMEOUT_ERROR:
            ERRP_SET(errp, VERR_TIMEOUT, "read data timeout");
            return;
        case CLI_STATUS_SRV_ERROR:
            // The server's text is data, never a format.
            ERRP_SET(errp, conn->last_error, "%s", conn->last_error_str);
            return;
        case CLI_STATUS_MEMORY_ERROR:
            ERRP_SET(errp, VERR_NO_MEMORY, "memory allocation failed");
            return;
        case CLI_STATUS_NOT_SUPPORTED:
            ERRP_SET(errp, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
            return;
        default:
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "unkown error=%d", status);
            return;
    }
}

const char *cli_status_str(int status) {
    constexpr int count = static_cast<int>(sizeof(k_status_text) / sizeof(k_status_text[0]));
    return status >= 0 && status < count ? k_status_text[status] : "unkown error";
}
