// Control requests: file control codes without reply data (20) and control codes with reply
// data (8).
#include <algorithm>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_client.h"

namespace {

// After the server took a method: the connection packs and unpacks with it from now on.
int switch_method(jtsd_cli_ctx *conn, const void *data, int32_t len) {
    const auto *name = static_cast<const char *>(data);
    // wanted is zero-filled and at most size-1 bytes are copied into it, so the name always ends
    // in a NUL even when data has no NUL within len bytes.
    char wanted[sizeof(conn->pack.name)] = {};
    if (name != nullptr && len > 0) {
        memcpy(wanted, name,
               strnlen(name, std::min<size_t>(static_cast<size_t>(len), sizeof(wanted) - 1)));
    }
    // The name is copied only when it differs, but zcomp_open_ex runs either way, so the same
    // method is reopened too.
    if (strcmp(wanted, conn->pack.name) != 0) memcpy(conn->pack.name, wanted, sizeof(wanted));
    const int ret = zcomp_open_ex(&conn->pack);
    if (ret != 0) {
        SD_LOG(LOG2_DBG, "cli_ioctl_imp ret=%d\n", ret);
        return CLI_STATUS_UNPACK_ERROR;
    }
    return CLI_STATUS_OK;
}

}  // namespace

int cli_file_ioctl(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len) {
    // A len of -1 means data is a text sent with its NUL. For example, "lz" becomes 3.
    len = cli_data_len(data, len);
    const int st = cli_simple(conn, 20,
                              {arg_i64("fd", fd), arg_i32("cmd", code), arg_i32("len", len),
                               arg_data("data", data, len)});
    // The connection switches methods only after the server accepted JTSD_IOCTL_SET_PACK; a
    // refused request leaves the method as it was. The same data and len name the method.
    if (st == CLI_STATUS_OK && code == JTSD_IOCTL_SET_PACK) return switch_method(conn, data, len);
    return st;
}

int cli_ioctl2_imp(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len,
                   void *out, int32_t capacity, int32_t *olen, const void **ptr, int copy) {
    len = cli_data_len(data, len);
    int st = cli_build(conn, {arg_i64("fd", fd), arg_i32("cmd", code), arg_data("data", data, len),
                              arg_i32("olen", capacity)});
    if (st != CLI_STATUS_OK) return st;
    // Code 105 reads no reply. The result is whatever jtsd_send_request returns, and out, *ptr and
    // *olen are left untouched.
    if (code == 105) {
        // Answered by nothing: the server only takes note.
        return jtsd_send_request(conn, 8, conn->buf.head,
                                 static_cast<int>(blob_padded_len(conn->buf.head)));
    }
    blob_attr *s[3];
    // The codes of the context resume are its own tools: a failure of theirs is not resumed.
    const uint8_t resume = conn->resume_enabled;
    // For codes 100 to 110, resume is off for this one call only. The saved flag is restored right
    // after, whatever the status.
    if (code >= 100 && code <= 110) conn->resume_enabled = 0;
    st = cli_call(conn, 8, jtsd_reply_data, s);
    conn->resume_enabled = resume;
    if (st != CLI_STATUS_OK) return st;
    // n is the reply's data length capped by capacity, and a negative capacity counts as 0. For
    // example, with a 300-byte reply and a capacity of 256, n is 256; with a capacity of -1, n is
    // 0.
    const int32_t n = std::min(blobmsg_data_len(s[2]), std::max(capacity, 0));
    // In copy mode n bytes go into out. In pointer mode *ptr points at the reply attribute's data
    // instead, and *olen still gives the capped n.
    if (copy) {
        if (out != nullptr && n > 0) memcpy(out, blobmsg_data(s[2]), static_cast<size_t>(n));
    } else if (ptr != nullptr) {
        *ptr = blobmsg_data(s[2]);
    }
    if (olen != nullptr) *olen = n;
    return CLI_STATUS_OK;
}

int cli_ioctl2(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len,
               void *out, int32_t capacity, int32_t *olen) {
    // Copy mode: the reply data is copied into out.
    return cli_ioctl2_imp(conn, fd, code, data, len, out, capacity, olen, nullptr, 1);
}

int cli_ioctl2_ptr(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len,
                   const void **ptr, int32_t capacity, int32_t *olen) {
    // Pointer mode: out is null and only *ptr is set.
    return cli_ioctl2_imp(conn, fd, code, data, len, nullptr, capacity, olen, ptr, 0);
}
