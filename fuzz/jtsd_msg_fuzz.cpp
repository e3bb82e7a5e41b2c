// Fuzzing harness of the remote protocol's reply side: any bytes as a table payload for the
// attribute parsers, and as the byte stream a server sends, received and checked reply by reply.
//
// Replies are outside input: no length, name or type in them may move a read past the bytes
// received (the sanitizers report it), and every attribute the parsers hand out lies inside
// them with a payload that passes its type's check.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libjtsd/blobmsg.h"
#include "liblog/liblog.h"
#include "libjtsd/sd_comm.h"
#include "libpal/env/malloc.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Reply tables in the shape the requests use: errno and errno_str first.
const blobmsg_field k_tables[][7] = {
    {{"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING}, {"fd", BLOBMSG_INT64}},
    {{"errno", BLOBMSG_INT32},
     {"errno_str", BLOBMSG_STRING},
     {"len", BLOBMSG_INT32},
     {"flags", BLOBMSG_INT32},
     {"data", BLOBMSG_DATA}},
    {{"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING}, {"info", BLOBMSG_STRING}},
    {{"errno", BLOBMSG_INT32},
     {"errno_str", BLOBMSG_STRING},
     {"type", BLOBMSG_INT32},
     {"len", BLOBMSG_INT64},
     {"offset", BLOBMSG_INT64},
     {"sector_bytes", BLOBMSG_INT32},
     {"info", BLOBMSG_STRING}},
    {{"errno", BLOBMSG_UNSPEC},
     {"t", BLOBMSG_TABLE},
     {"a", BLOBMSG_ARRAY},
     {"x", BLOBMSG_INT8},
     {"y", BLOBMSG_INT16}},
};
constexpr int k_counts[] = {3, 5, 3, 7, 5};

// A slot the parser filled: inside [lo, hi) with a payload that passes its type's check.
void check_slot(const blob_attr *a, const uint8_t *lo, const uint8_t *hi) {
    const auto *p = reinterpret_cast<const uint8_t *>(a);
    check(p >= lo && p + blob_padded_len(a) <= hi);
    const auto *data = static_cast<const uint8_t *>(blobmsg_data(a));
    const int len = blobmsg_data_len(a);
    check(len >= 0 && data >= p && data + len <= p + blob_raw_len(a));
    check(blob_id(a) <= BLOBMSG_TYPE_LAST);
    check(blob_check_type(data, len, blobmsg_type_check[blob_id(a)]));
    switch (blob_id(a)) {
        case BLOBMSG_INT32:
            (void)blobmsg_get_u32(a);
            break;
        case BLOBMSG_INT64:
            (void)blobmsg_get_u64(a);
            break;
        case BLOBMSG_STRING:
            check(strlen(blobmsg_get_string(a)) < static_cast<size_t>(len));
            break;
        case BLOBMSG_ARRAY:
        case BLOBMSG_TABLE:
            (void)blobmsg_check_array(a, BLOBMSG_INT32);
            break;
        default:
            break;
    }
}

void parse_tables(const uint8_t *data, size_t size) {
    for (size_t t = 0; t < sizeof(k_counts) / sizeof(k_counts[0]); ++t) {
        blob_attr *slots[7];
        const int n = k_counts[t];
        (void)blobmsg_parse(k_tables[t], n, slots, data, static_cast<int>(size));
        for (int i = 0; i < n; ++i) {
            if (slots[i] != nullptr) check_slot(slots[i], data, data + size);
        }
        if (t < 4 && cli_blobmsg_parse(k_tables[t], n, slots, data, static_cast<int>(size)) == 0) {
            check(slots[0] != nullptr && slots[1] != nullptr);
        }
        if (blobmsg_parse_array(k_tables[t], n, slots, data, static_cast<int>(size)) == 0) {
            for (int i = 0; i < n; ++i) {
                if (slots[i] != nullptr) check_slot(slots[i], data, data + size);
            }
        }
    }
}

// The input as what a server sends on a connection (a memory channel): replies are received
// and checked until one fails.
void receive_stream(const uint8_t *data, size_t size) {
    auto conn = std::make_unique<jtsd_cli_ctx>();
    pl_error err{};
    if (net_open3(&conn->chan, "net://mem", nullptr, &err) != 0) __builtin_trap();
    check(net_write(&conn->chan, data, size) == static_cast<long>(size));
    for (int i = 0; i < 8; ++i) {
        int len = 0;
        if (jtsd_recv_request_len(conn.get(), &len) != CLI_STATUS_OK) break;
        check(len >= 4 && len + 4 <= conn->recv_size);
        const auto *root = reinterpret_cast<const blob_attr *>(conn->recv_buf);
        check(blob_len(root) >= 0 && static_cast<int>(blob_padded_len(root)) <= len);
        blob_attr *slots[7];
        (void)cli_blobmsg_parse(k_tables[1], k_counts[1], slots, blob_data(root), blob_len(root));
        for (int s = 0; s < k_counts[1]; ++s) {
            if (slots[s] != nullptr) {
                check_slot(slots[s], conn->recv_buf + 4, conn->recv_buf + 4 + blob_len(root));
            }
        }
    }
    net_close(&conn->chan);
    os_free(conn->recv_buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Failed replies log their reason; millions of them only slow the fuzzer down.
    static const int quiet = log2_set_level(nullptr, -1);
    (void)quiet;
    // A copy of exactly the input's size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size > 0) memcpy(copy.get(), data, size);
    parse_tables(copy.get(), size);
    receive_stream(copy.get(), size);
    return 0;
}
