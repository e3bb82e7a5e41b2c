// Fuzzing harness of the remote protocol's reply side: any bytes as a table payload for the
// attribute parsers against the reply table of every request, and as the byte stream a server
// sends, received and checked reply by reply (also decoded as stat replies, and received with
// the data of read replies straight into a block, which must give the same replies).
//
// Replies are outside input: no length, name or type in them may move a read past the bytes
// received (the sanitizers report it), and every attribute the parsers hand out lies inside
// them with a payload that passes its type's check.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libjtsd/blobmsg.h"
#include "libjtsd/sd_comm.h"
#include "libjtsd/sd_request.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Besides the reply table of every request, one with the types no reply uses.
constexpr blobmsg_field k_odd[] = {{"errno", BLOBMSG_UNSPEC},
                                   {"t", BLOBMSG_TABLE},
                                   {"a", BLOBMSG_ARRAY},
                                   {"x", BLOBMSG_INT8},
                                   {"y", BLOBMSG_INT16}};
constexpr int k_max_fields = JTSD_STAT_FULL_COUNT;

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

void check_slots(blob_attr *const *slots, int n, const uint8_t *lo, const uint8_t *hi) {
    for (int i = 0; i < n; ++i) {
        if (slots[i] != nullptr) check_slot(slots[i], lo, hi);
    }
}

void parse_table(const blobmsg_field *fields, int n, bool reply, const uint8_t *data, size_t size) {
    blob_attr *slots[k_max_fields];
    const int len = static_cast<int>(size);
    (void)blobmsg_parse(fields, n, slots, data, len);
    check_slots(slots, n, data, data + size);
    if (reply && cli_blobmsg_parse(fields, n, slots, data, len) == 0) {
        check(slots[0] != nullptr && slots[1] != nullptr);
        // A complete reply has every field, or a server error.
        for (int i = 2; i < n; ++i) check(slots[i] != nullptr || blobmsg_get_u32(slots[0]) != 0);
    }
    if (blobmsg_parse_array(fields, n, slots, data, len) == 0)
        check_slots(slots, n, data, data + size);
}

void parse_tables(const uint8_t *data, size_t size) {
    for (const jtsd_reply_entry &e : jtsd_reply_tables) {
        check(e.count <= k_max_fields);
        parse_table(e.fields, e.count, true, data, size);
    }
    parse_table(k_odd, 5, false, data, size);
}

// A connection whose channel is a memory channel holding what a server sent: the channel
// "net://mem" opens, made without parsing that name for every input.
void open_with(jtsd_cli_ctx *conn, const uint8_t *data, size_t size) {
    conn->chan.type = NET_MEM_TYPE;
    conn->chan.handle = net_mem_new();
    check(conn->chan.handle != nullptr);
    check(net_write(&conn->chan, data, size) == static_cast<long>(size));
}

// The input as what a server sends on a connection (a memory channel): replies are received
// and checked until one fails.
void receive_stream(const uint8_t *data, size_t size) {
    auto conn = std::make_unique<jtsd_cli_ctx>();
    open_with(conn.get(), data, size);
    for (int i = 0; i < 8; ++i) {
        int len = 0;
        if (jtsd_recv_request_len(conn.get(), &len) != CLI_STATUS_OK) break;
        check(len >= 4 && len + 4 <= conn->recv_size);
        const auto *root = reinterpret_cast<const blob_attr *>(conn->recv_buf);
        check(blob_len(root) >= 0 && static_cast<int>(blob_padded_len(root)) <= len);
        const uint8_t *lo = conn->recv_buf + 4;
        for (const jtsd_reply_entry &e : jtsd_reply_tables) {
            blob_attr *slots[k_max_fields];
            if (jtsd_cli_check_reply(conn.get(), e.fields, e.count, slots) == CLI_STATUS_OK) {
                check_slots(slots, e.count, lo, lo + blob_len(root));
            }
        }
    }
    net_close(&conn->chan);
    os_free(conn->recv_buf);
}

// The room of the caller's block when replies are received straight into it: past the bytes
// the receive reads before looking for the data.
constexpr int32_t k_sink_cap = 1024;

// One field of a read reply, the same in both receives: the same bytes.
void check_same(const blob_attr *a, const void *a_data, int a_len, const blob_attr *b,
                const void *b_data, int b_len) {
    check((a == nullptr) == (b == nullptr));
    if (a == nullptr) return;
    check(a_len == b_len && memcmp(a_data, b_data, static_cast<size_t>(a_len)) == 0);
}

// The stream received twice side by side, into the receive buffer and with the data of read
// replies straight into a block of exactly k_sink_cap bytes: every reply gives the same status
// and, as a read reply, the same fields and data.
void receive_into_block(const uint8_t *data, size_t size) {
    auto plain = std::make_unique<jtsd_cli_ctx>();
    auto direct = std::make_unique<jtsd_cli_ctx>();
    for (jtsd_cli_ctx *c : {plain.get(), direct.get()}) open_with(c, data, size);
    std::unique_ptr<uint8_t[]> block(new uint8_t[k_sink_cap]);
    jtsd_recv_sink sink{block.get(), k_sink_cap, -1, 0};
    constexpr int n = sizeof(jtsd_reply_read) / sizeof(jtsd_reply_read[0]);
    for (int i = 0; i < 8; ++i) {
        int plain_len = 0;
        int direct_len = 0;
        const int st = jtsd_recv_request_len(plain.get(), &plain_len);
        direct->sink = &sink;
        const int direct_st = jtsd_recv_request_len(direct.get(), &direct_len);
        direct->sink = nullptr;
        check(st == direct_st);
        if (st != CLI_STATUS_OK) break;
        check(direct_len >= 4 && direct_len <= plain_len && direct_len + 4 <= direct->recv_size);
        check(sink.attr_off < 0 || (sink.got >= 0 && sink.got <= k_sink_cap));
        blob_attr *a[n];
        blob_attr *b[n];
        const int ast = jtsd_cli_check_reply(plain.get(), jtsd_reply_read, n, a);
        check(ast == jtsd_cli_check_reply(direct.get(), jtsd_reply_read, n, b));
        if (ast != CLI_STATUS_OK) continue;
        for (int f = 0; f < n; ++f) {
            const bool moved =
                f == n - 1 && b[f] != nullptr && sink.attr_off >= 0 &&
                b[f] == reinterpret_cast<blob_attr *>(direct->recv_buf + sink.attr_off);
            check_same(a[f], a[f] ? blobmsg_data(a[f]) : nullptr, a[f] ? blobmsg_data_len(a[f]) : 0,
                       b[f], moved ? block.get() : (b[f] ? blobmsg_data(b[f]) : nullptr),
                       moved ? sink.got : (b[f] ? blobmsg_data_len(b[f]) : 0));
        }
    }
    for (jtsd_cli_ctx *c : {plain.get(), direct.get()}) {
        net_close(&c->chan);
        os_free(c->recv_buf);
    }
}

// The same stream decoded as stat replies, as an old and a new server send them: whatever the
// reply holds, the record is either untouched or filled.
void receive_stats(const uint8_t *data, size_t size) {
    for (const char *ver : {"1.5.2", "1.8.5"}) {
        auto conn = std::make_unique<jtsd_cli_ctx>();
        strcpy(conn->srv_ver, ver);
        open_with(conn.get(), data, size);
        const bool short_form = strcmp(ver, "1.5.2") == 0;
        for (int i = 0; i < 4; ++i) {
            jtsd_stat st;
            memset(static_cast<void *>(&st), 0xA5, sizeof(st));
            if (cli_stat_get(conn.get(), &st) != CLI_STATUS_OK) continue;
            check(st.reserved == 0);
            check(!short_form || (st.time_access_ns == 0 && st.st_nlink == 0 && st.st_blocks == 0));
        }
        net_close(&conn->chan);
        os_free(conn->recv_buf);
    }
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
    receive_into_block(copy.get(), size);
    receive_stats(copy.get(), size);
    return 0;
}
