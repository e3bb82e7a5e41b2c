// A connection record of the remote client over a plain TCP channel to a loopback port.
#include "support/jtsd_srv/jtsd_test_conn.h"

#include "libnet/sock_cli.h"
#include "libpal/env/malloc.h"

namespace jt_test {

// Allocates the client context first, so ok() and the destructor always have a context to look at,
// even when the connection fails.
JtsdTestConn::JtsdTestConn(uint16_t port, int32_t read_timeout_ms)
    : c_(std::make_unique<jtsd_cli_ctx>()) {
    // Zero-initialised, so only the connect timeout of 5000 ms differs from the defaults.
    net_open_opts opts{};
    opts.connect_timeout = 5000;
    c_->chan.type = NET_TCP_TYPE;
    c_->chan.read_timeout = read_timeout_ms;
    c_->chan.handle = sock_tcp_init("127.0.0.1", port, &opts, &err_);
    // Points the context's error slot at err_, the same record that err() hands to tests.
    c_->errp = &err_;
}

JtsdTestConn::~JtsdTestConn() {
    net_close(&c_->chan);
    blob_buf_free(&c_->buf);
    zcomp_close(&c_->pack);
    os_free(c_->recv_buf);
}

void JtsdTestConn::build(std::initializer_list<Field> fields) {
    // Restarts the buffer as a table, so each call replaces the previous request's fields rather
    // than adding to them.
    blob_buf_init(&c_->buf, BLOBMSG_TABLE);
    for (const Field &f : fields) {
        switch (f.type) {
            case BLOBMSG_INT32:
                blobmsg_add_u32(&c_->buf, f.name, static_cast<uint32_t>(f.num));
                break;
            case BLOBMSG_INT64:
                blobmsg_add_u64(&c_->buf, f.name, f.num);
                break;
            case BLOBMSG_STRING:
                // Sent through c_str(), so the text ends at its first NUL.
                blobmsg_add_string(&c_->buf, f.name, f.bytes.c_str());
                break;
            // Any other type, data included, is copied as raw bytes of bytes.size(), NULs and all.
            default:
                blobmsg_add_data(&c_->buf, f.name, f.bytes.data(),
                                 static_cast<int>(f.bytes.size()));
                break;
        }
    }
}

int JtsdTestConn::request(int cmd, std::initializer_list<Field> fields, const blobmsg_field *table,
                          int count, blob_attr **slots) {
    build(fields);
    return jtsd_cli_request(c_.get(), cmd, table, count, slots);
}

int JtsdTestConn::request(int cmd, std::initializer_list<Field> fields) {
    // Only errno and errno_str are looked for; the slots are local, so the caller gets only the
    // status.
    static constexpr blobmsg_field table[] = {{"errno", BLOBMSG_INT32},
                                              {"errno_str", BLOBMSG_STRING}};
    blob_attr *slots[2];
    return request(cmd, fields, table, 2, slots);
}

}  // namespace jt_test
