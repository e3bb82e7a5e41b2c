// Building requests, calling them and checking reply values: what every request shares.
#include "libjtsd/cli_req.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libjtsd/sd_client.h"
#include "libjtsd/sd_request.h"
#include "libpal/string/str_safe.h"

int cli_build(jtsd_cli_ctx *conn, std::initializer_list<cli_arg> args) {
    // Every build restarts the buffer as a table, so fields from an earlier request never carry
    // over.
    if (blob_buf_init(&conn->buf, BLOBMSG_TABLE) != 0) return CLI_STATUS_MEMORY_ERROR;
    for (const cli_arg &a : args) {
        int ret = -1;
        switch (a.type) {
            case BLOBMSG_INT32:
                // arg_i32 has already cut num to 32 bits; for example -1 goes out as 0xFFFFFFFF.
                ret = blobmsg_add_u32(&conn->buf, a.name, static_cast<uint32_t>(a.num));
                break;
            case BLOBMSG_INT64:
                ret = blobmsg_add_u64(&conn->buf, a.name, a.num);
                break;
            case BLOBMSG_STRING:
                ret = blobmsg_add_string(&conn->buf, a.name, static_cast<const char *>(a.data));
                break;
            case BLOBMSG_DATA:
                ret = blobmsg_add_data(&conn->buf, a.name, a.data, a.len);
                break;
            // An unknown type leaves ret at -1, so the build fails with CLI_STATUS_MEMORY_ERROR.
            default:
                break;
        }
        // The build stops at the first field that fails. Callers then return without sending.
        if (ret != 0) return CLI_STATUS_MEMORY_ERROR;
    }
    return CLI_STATUS_OK;
}

int cli_simple(jtsd_cli_ctx *conn, int cmd, std::initializer_list<cli_arg> args) {
    const int st = cli_build(conn, args);
    if (st != CLI_STATUS_OK) return st;
    // jtsd_reply_status has two fields: errno and errno_str.
    blob_attr *slots[2];
    return cli_call(conn, cmd, jtsd_reply_status, slots);
}

int cli_reply_len(const blob_attr *slot, int32_t asked, int32_t *out) {
    const auto len = static_cast<int32_t>(blobmsg_get_u32(slot));
    // The value is read unsigned and then cast, so one with the top bit set becomes negative and
    // is refused. For example, asked 4096 and a reply of 5000 also fails.
    if (len < 0 || len > asked) {
        SD_LOG(LOG2_ERR, "reply len=%d out of 0..%d\n", len, asked);
        return CLI_STATUS_NET_DATA_ERROR;
    }
    *out = len;
    return CLI_STATUS_OK;
}

int32_t cli_data_len(const void *data, int32_t len) {
    // Other lengths pass through unchanged, negatives included. With -1, "abc" gives 4 and a null
    // data gives 0.
    if (len != -1) return len;
    return data != nullptr ? static_cast<int32_t>(strlen(static_cast<const char *>(data)) + 1) : 0;
}

int cli_unpack(jtsd_cli_ctx *conn, const blob_attr *data, void *buf, int32_t cap, int32_t *out) {
    const int32_t zlen = blobmsg_data_len(data);
    // Nothing to unpack is nothing read, whatever the method would make of an empty input.
    const int n = zlen == 0 ? 0 : zcomp_unpack(&conn->pack, blobmsg_data(data), zlen, buf, cap);
    // A negative result from the unpacker is the only failure here, and *out is left unchanged on
    // it.
    if (n < 0) {
        SD_LOG(LOG2_DBG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", zlen, cap, n);
        return CLI_STATUS_UNPACK_ERROR;
    }
    *out = n;
    return CLI_STATUS_OK;
}

bool cli_parse_number(const char *text, int base, uint64_t *out) {
    // Digits only: strtoull alone would take blanks, a sign or a "0x" in front.
    const char *digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    // Any base other than 16 checks decimal digits. For example, in base 16 "1f" passes, while "
    // 1f", "-1" and "0x1f" fail here.
    if (text[0] == '\0' || strspn(text, digits) != strlen(text)) return false;
    // errno is cleared first so that only an overflow in this strtoull call (ERANGE) counts.
    errno = 0;
    const unsigned long long v = strtoull(text, nullptr, base);
    if (errno != 0) return false;
    *out = v;
    return true;
}

void cli_copy_text(char *buf, size_t size, const blob_attr *text) {
    if (buf == nullptr || size == 0) return;
    str_lcpy(buf, blobmsg_get_string(text), size);
}

void cli_wipe_request(jtsd_cli_ctx *conn) {
    // buflen bytes are cleared, the whole allocation rather than only the last message. Nothing is
    // done before a buffer exists.
    if (conn->buf.buf != nullptr)
        explicit_bzero(conn->buf.buf, static_cast<size_t>(conn->buf.buflen));
}

int cli_record(jtsd_cli_ctx *conn, int status) {
    jtsd_cli_set_last_error(conn, status);
    // The status is recorded on the connection even when it is success.
    return status == CLI_STATUS_OK ? 0 : -1;
}

int cli_need_upgrade(jtsd_cli_ctx *conn) {
    // No request is sent; only the error record is set.
    ERRP_SET(conn->errp, VERR_NOT_IMPLEMENTED, "%s", JTSD_UPGRADE_MSG);
    return -1;
}
