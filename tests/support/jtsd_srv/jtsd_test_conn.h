// A connection record of the remote client over a plain TCP channel to a loopback port, for
// tests that drive the framing and the requests by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "libjtsd/sd_comm.h"

namespace jt_test {

class JtsdTestConn {
  public:
    // Connects to 127.0.0.1:port; ok() tells whether it worked.
    explicit JtsdTestConn(uint16_t port, int32_t read_timeout_ms = 5000);
    ~JtsdTestConn();
    JtsdTestConn(const JtsdTestConn &) = delete;
    JtsdTestConn &operator=(const JtsdTestConn &) = delete;

    bool ok() const { return c_->chan.handle != nullptr; }
    jtsd_cli_ctx *operator->() { return c_.get(); }
    jtsd_cli_ctx *get() { return c_.get(); }
    pl_error &err() { return err_; }

    // One field of a request.
    struct Field {
        int type;  // BLOBMSG_INT32, _INT64, _STRING or _DATA
        const char *name;
        uint64_t num = 0;
        std::string bytes;  // text (without its NUL) or data
    };
    static Field i32(const char *name, uint32_t v) { return {6, name, v, {}}; }
    static Field i64(const char *name, uint64_t v) { return {5, name, v, {}}; }
    static Field str(const char *name, std::string v) { return {4, name, 0, std::move(v)}; }
    static Field data(const char *name, std::string v) { return {3, name, 0, std::move(v)}; }

    // Builds the fields in the request buffer.
    void build(std::initializer_list<Field> fields);
    // Builds and sends the request and checks the reply against the table: the status of
    // jtsd_cli_request.
    int request(int cmd, std::initializer_list<Field> fields, const blobmsg_field *table, int count,
                blob_attr **slots);
    // A request whose reply carries errno and errno_str only.
    int request(int cmd, std::initializer_list<Field> fields);

  private:
    std::unique_ptr<jtsd_cli_ctx> c_;
    pl_error err_{};
};

}  // namespace jt_test
