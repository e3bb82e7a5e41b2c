// What the request functions share: building a request from a list of fields, the call of one
// request, and the checks of reply values. Used only inside the client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "liblog/liblog.h"
#include "libjtsd/blobmsg.h"
#include "libjtsd/sd_comm.h"

#define SD_LOG(level, ...) \
    log2_printf(nullptr, (level), "sdcli", __FILE__, __LINE__, __func__, __VA_ARGS__)

// One attribute of a request.
struct cli_arg {
    int type;  // BLOBMSG_INT32, _INT64, _STRING or _DATA
    const char *name;
    uint64_t num;
    const void *data;  // text or bytes
    int32_t len;       // of bytes
};
inline cli_arg arg_i32(const char *name, int64_t v) {
    return {BLOBMSG_INT32, name, static_cast<uint32_t>(v), nullptr, 0};
}
inline cli_arg arg_i64(const char *name, int64_t v) {
    return {BLOBMSG_INT64, name, static_cast<uint64_t>(v), nullptr, 0};
}
// A null text is sent as "".
inline cli_arg arg_str(const char *name, const char *text) {
    return {BLOBMSG_STRING, name, 0, text != nullptr ? text : "", 0};
}
inline cli_arg arg_data(const char *name, const void *data, int32_t len) {
    return {BLOBMSG_DATA, name, 0, data, len};
}

// Starts a message in the connection's request buffer with the fields in order: 0, or
// CLI_STATUS_MEMORY_ERROR when the buffer cannot hold them.
int cli_build(jtsd_cli_ctx *conn, std::initializer_list<cli_arg> args);

// The request pattern (jtsd_cli_request) with the reply table's size taken from the array.
template <size_t N>
int cli_call(jtsd_cli_ctx *conn, int cmd, const blobmsg_field (&fields)[N], blob_attr *(&slots)[N],
             int *stage = nullptr) {
    return jtsd_cli_request(conn, cmd, fields, static_cast<int>(N), slots, stage);
}

// A request answered by errno and errno_str only: builds, calls, returns the status.
int cli_simple(jtsd_cli_ctx *conn, int cmd, std::initializer_list<cli_arg> args);

// A reply's "len" (int32) that must lie in 0..asked: 0 with *out set, or
// CLI_STATUS_NET_DATA_ERROR (logged) for a longer or negative one.
int cli_reply_len(const blob_attr *slot, int32_t asked, int32_t *out);

// The request's data length rule: -1 means a text sent with its NUL.
int32_t cli_data_len(const void *data, int32_t len);

// Unpacks the data attribute with the connection's method into buf (cap bytes): 0 with the
// length in *out (an empty attribute is 0 bytes), or CLI_STATUS_UNPACK_ERROR (logged).
int cli_unpack(jtsd_cli_ctx *conn, const blob_attr *data, void *buf, int32_t cap, int32_t *out);

// A whole reply text as an unsigned number of the base (10 or 16): false for an empty text, a
// sign, a blank, any other character or a value past 64 bits, never a part of the value.
bool cli_parse_number(const char *text, int base, uint64_t *out);

// Copies a reply text into buf (size bytes), cut to fit; nothing for a null or empty buffer.
void cli_copy_text(char *buf, size_t size, const blob_attr *text);

// One reply value into a record's field: a 32-bit field takes an int32 attribute, a 64-bit
// field an int64 one, a character array a text (cut to fit).
template <class T>
void cli_read_field(const blob_attr *slot, T &out) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));
    if constexpr (sizeof(T) == 4)
        out = static_cast<T>(blobmsg_get_u32(slot));
    else
        out = static_cast<T>(blobmsg_get_u64(slot));
}
template <size_t N>
void cli_read_field(const blob_attr *slot, char (&out)[N]) {
    cli_copy_text(out, N, slot);
}
// The reply values of slots[0], slots[1], ... into the fields of out, in the order given.
template <class R, class... F>
void cli_read_fields(blob_attr *const *slots, R &out, F R::*...fields) {
    size_t i = 0;
    (cli_read_field(slots[i++], out.*fields), ...);
}

// Overwrites the whole request buffer with zeros: after a request that carried a secret.
void cli_wipe_request(jtsd_cli_ctx *conn);

// A request status into the connection's error record: 0 for success, else -1.
int cli_record(jtsd_cli_ctx *conn, int status);
// An operation the server's version lacks: -12 with JTSD_UPGRADE_MSG in the error record; -1.
int cli_need_upgrade(jtsd_cli_ctx *conn);
