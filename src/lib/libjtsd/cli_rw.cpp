// Data requests: reads (12, 29), writes (13, 30), the named write (9) and the old fill write
// (50). Data is packed straight into the request buffer. Read data is received straight into
// the caller's buffer when it needs no unpacking, else unpacked from the receive buffer into it.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_request.h"

namespace {

// Appends "data" with len plain bytes packed by the connection's method (packed 0), or the
// zlen bytes of buf as they are (packed 1).
int add_packed_data(jtsd_cli_ctx *conn, const void *buf, int32_t len, int32_t zlen, int packed) {
    // Already-packed data needs exactly zlen bytes. Plain data needs the method's worst-case bound
    // for len.
    const int32_t room = packed ? zlen : zcomp_pack_bound(len);
    // A zero bound fails for plain data, so len 0 works only when the method gives a positive
    // bound for 0.
    if (room < 0 || (!packed && room == 0)) return CLI_STATUS_UNPACK_ERROR;
    void *payload = nullptr;
    // Space is reserved in the request buffer and filled in place, so the data is packed straight
    // into the message without a second copy.
    blob_attr *attr = blobmsg_reserve_data(&conn->buf, "data", room, &payload);
    if (attr == nullptr) return CLI_STATUS_MEMORY_ERROR;
    if (packed) {
        if (zlen > 0) memcpy(payload, buf, static_cast<size_t>(zlen));
        return CLI_STATUS_OK;
    }
    // An empty input skips the packer and gives 0 bytes.
    const int n = len == 0 ? 0
                           : zcomp_pack(&conn->pack, buf, static_cast<size_t>(len), payload,
                                        static_cast<size_t>(room));
    // A packer that returns 0 bytes for a non-empty input is treated as a failure.
    if (n < 0 || (n == 0 && len > 0)) {
        SD_LOG(LOG2_DBG, "sdcomp_pack len=%d ret=%d\n", len, n);
        return CLI_STATUS_UNPACK_ERROR;
    }
    // The attribute shrinks from room to the real packed size. For example, len 1000 with a bound
    // of 1100 that packs to 600 leaves a 600-byte attribute.
    return blobmsg_fix_data_len(&conn->buf, attr, n) == 0 ? CLI_STATUS_OK : CLI_STATUS_MEMORY_ERROR;
}

}  // namespace

int cli_read_imp(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen,
                 int32_t *zlen, int packed, int64_t offset) {
    // An offset of -1 sends no offset field and uses commands 12 and 13. Any other offset adds one
    // and uses 29 and 30.
    int st =
        offset == -1
            ? cli_build(conn, {arg_i64("fd", fd), arg_i32("len", len)})
            : cli_build(conn, {arg_i64("fd", fd), arg_i32("len", len), arg_i64("offset", offset)});
    if (st != CLI_STATUS_OK) return st;
    // Data that needs no unpacking is received straight into the caller's buffer: a packed
    // block (the buffer holds twice the block) or a plain one over a connection that packs
    // nothing.
    const int32_t cap =
        packed ? static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(len), INT32_MAX))
               : len;
    // The sink starts empty. attr_off stays negative unless the receive path put data into buf.
    jtsd_recv_sink sink{static_cast<uint8_t *>(buf), cap, -1, 0};
    // Received data must be unpacked whenever the connection packs with a real method, so the sink
    // is used only in the two cases where the raw bytes are the final ones.
    if (packed || (conn->pack.inst != nullptr && conn->pack.id == ZCOMP_NONE)) conn->sink = &sink;
    blob_attr *s[5];
    int stage = CLI_STAGE_SEND;
    st = cli_call(conn, offset == -1 ? 12 : 29, jtsd_reply_read, s, &stage);
    // The sink is cleared right after the call so no later request writes into this stack buffer.
    conn->sink = nullptr;
    if (st == CLI_STATUS_NET_DATA_ERROR && stage == CLI_STAGE_REPLY) {
        SD_LOG(LOG2_ERR, "parse data error\n");
    }
    if (st != CLI_STATUS_OK) return st;
    int32_t rlen = 0;
    // The plain length the server reports must lie in 0..len.
    st = cli_reply_len(s[2], len, &rlen);
    if (st != CLI_STATUS_OK) return st;
    const blob_attr *data = s[4];
    // The parser may have taken another "data" attribute than the one received into buf.
    const bool direct = sink.attr_off >= 0 &&
                        data == reinterpret_cast<const blob_attr *>(conn->recv_buf + sink.attr_off);
    // When the data went straight into buf, its length is what the sink received. Otherwise it is
    // the size of the attribute the parser took.
    const int32_t plen = direct ? sink.got : blobmsg_data_len(data);
    if (packed) {
        // More than twice len is refused. For example, with len 4096 at most 8192 packed bytes are
        // accepted.
        if (static_cast<int64_t>(plen) > 2 * static_cast<int64_t>(len)) {
            SD_LOG(LOG2_DBG, "pack_len=%u > 2*len=%u\n", static_cast<unsigned>(plen),
                   static_cast<unsigned>(2 * static_cast<int64_t>(len)));
            return CLI_STATUS_UNPACK_ERROR;
        }
        // The data is copied only when it was not already received into buf.
        if (!direct && plen > 0) memcpy(buf, blobmsg_data(data), static_cast<size_t>(plen));
        *olen = rlen;
        *zlen = plen;
        return CLI_STATUS_OK;
    }
    int32_t n = plen;
    // Plain data received through the sink came over a connection that packs nothing, so its
    // length stands as is.
    if (!direct) {
        st = cli_unpack(conn, data, buf, len, &n);
        if (st != CLI_STATUS_OK) return st;
    }
    // The unpacked count must equal the server's length; for example, 500 bytes against a reported
    // 512 fails.
    if (n != rlen) {
        SD_LOG(LOG2_DBG, "unpacked len=%d != len=%d\n", n, rlen);
        return CLI_STATUS_UNPACK_ERROR;
    }
    *olen = n;
    return CLI_STATUS_OK;
}

int cli_read(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen) {
    int32_t zlen = 0;
    // Plain read at the current position. zlen is a local that is never read afterwards.
    return cli_read_imp(conn, fd, buf, len, olen, &zlen, 0, -1);
}

int cli_pread(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen,
              int64_t offset) {
    int32_t zlen = 0;
    return cli_read_imp(conn, fd, buf, len, olen, &zlen, 0, offset);
}

int cli_readz(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen,
              int32_t *zlen) {
    // Packed read: buf must hold 2*len bytes. *olen gets the plain length and *zlen the packed
    // byte count.
    return cli_read_imp(conn, fd, buf, len, olen, zlen, 1, -1);
}

int cli_preadz(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen, int32_t *zlen,
               int64_t offset) {
    return cli_read_imp(conn, fd, buf, len, olen, zlen, 1, offset);
}

int cli_write_imp(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t *olen,
                  int32_t zlen, int packed, int64_t offset) {
    // flags is always sent as 0.
    int st = offset == -1
                 ? cli_build(conn, {arg_i64("fd", fd), arg_i32("flags", 0), arg_i32("len", len)})
                 : cli_build(conn, {arg_i64("fd", fd), arg_i32("flags", 0), arg_i32("len", len),
                                    arg_i64("offset", offset)});
    if (st != CLI_STATUS_OK) return st;
    st = add_packed_data(conn, buf, len, zlen, packed);
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[3];
    st = cli_call(conn, offset == -1 ? 13 : 30, jtsd_reply_len, s);
    if (st != CLI_STATUS_OK) return st;
    // The count written must lie in 0..len, or the call fails with a data error.
    return cli_reply_len(s[2], len, olen);
}

int cli_write(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t *olen) {
    return cli_write_imp(conn, fd, buf, len, olen, 0, 0, -1);
}

int cli_writez(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t zlen,
               int32_t *olen) {
    return cli_write_imp(conn, fd, buf, len, olen, zlen, 1, -1);
}

int cli_pwrite(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t *olen,
               int64_t offset) {
    return cli_write_imp(conn, fd, buf, len, olen, 0, 0, offset);
}

int cli_pwritez(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t zlen,
                int32_t *olen, int64_t offset) {
    return cli_write_imp(conn, fd, buf, len, olen, zlen, 1, offset);
}

int cli_write_named(jtsd_cli_ctx *conn, const char *path, const char *name, int32_t flags,
                    const void *data, int32_t len) {
    int st = cli_build(conn, {arg_str("path", path), arg_str("name", name), arg_i32("flags", flags),
                              arg_i32("len", len)});
    if (st != CLI_STATUS_OK) return st;
    st = add_packed_data(conn, data, len, 0, 0);
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[3];
    // Only the status is returned; the reply's len is parsed but not checked or passed back.
    return cli_call(conn, 9, jtsd_reply_len, s);
}

int cli_pwritex(jtsd_cli_ctx *conn, int64_t fd, int32_t mode, int32_t len, int64_t offset,
                int32_t *olen) {
    // This request carries no data attribute, only mode, len and offset.
    int st = cli_build(conn, {arg_i64("fd", fd), arg_i32("mode", mode), arg_i32("len", len),
                              arg_i64("offset", offset)});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[3];
    st = cli_call(conn, 50, jtsd_reply_len, s);
    if (st != CLI_STATUS_OK) return st;
    // As with the other writes, *olen is set only for a length in 0..len.
    return cli_reply_len(s[2], len, olen);
}
