// Builds structured records byte by byte for tests, independently of the code that builds
// them, and fixes the host facts that datagrams carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/tframe/app.h"
#include "libpal/tframe/pl_init.h"

namespace jt_test {

// Appends fields in a chosen byte order.
class RecordBytes {
  public:
    explicit RecordBytes(bool big = false) : big_(big) {}
    RecordBytes &u8(uint8_t v) { return put(v, 1); }
    RecordBytes &u16(uint16_t v) { return put(v, 2); }
    RecordBytes &u32(uint32_t v) { return put(v, 4); }
    RecordBytes &u64(uint64_t v) { return put(v, 8); }
    // The text and its NUL.
    RecordBytes &str(std::string_view s) {
        bytes_.append(s);
        bytes_.push_back('\0');
        return *this;
    }
    RecordBytes &raw(std::string_view s) {
        bytes_.append(s);
        return *this;
    }
    const std::string &bytes() const { return bytes_; }

  private:
    RecordBytes &put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            const int shift = 8 * (big_ ? n - 1 - i : i);
            bytes_.push_back(static_cast<char>((v >> shift) & 0xff));
        }
        return *this;
    }
    bool big_;
    std::string bytes_;
};

// A log record (type 1, or type 2 when big) with the given time and texts.
inline std::string log_record(uint64_t sec, uint32_t usec, std::string_view msg, bool big = false,
                              uint8_t level = 7) {
    return RecordBytes(big)
        .u64(sec)
        .u32(usec)
        .u32(4242)
        .u32(4343)
        .u8(level)
        .str("tg")
        .str("main_4343")
        .str("src/x.cpp")
        .str("17")
        .str("fn")
        .str(msg)
        .bytes();
}

// Fixes what datagrams say about the program and the host for the life of the object.
class HostFacts {
  public:
    HostFacts() : name_(g_app.app_name), ver_(g_app.ver_id) {
        app_sys_info &s = g_app.sys;
        // The id is read once, on first use: read now, so that it does not replace ours.
        sid_ = pl_host_id();
        bid_ = s.bid;
        stime_ = s.stime;
        host_ = s.hostname;
        started_ = s.started.load();
        g_app.app_name = "jtdd";
        g_app.ver_id = 0x01070700;
        s.sid = 0x0011223344556677ULL;
        s.bid = 1700000000;
        s.stime = 1700000100;
        set_host("host1");
        s.started.store(1);
    }
    ~HostFacts() {
        app_sys_info &s = g_app.sys;
        g_app.app_name = name_;
        g_app.ver_id = ver_;
        s.sid = sid_;
        s.bid = bid_;
        s.stime = stime_;
        set_host(host_);
        s.started.store(started_);
    }
    static void set_host(const std::string &name) {
        const size_t n = std::min(name.size(), sizeof(g_app.sys.hostname) - 1);
        name.copy(g_app.sys.hostname, n);
        g_app.sys.hostname[n] = '\0';
    }
    HostFacts(const HostFacts &) = delete;
    HostFacts &operator=(const HostFacts &) = delete;

  private:
    const char *name_;
    uint32_t ver_;
    uint64_t sid_;
    int64_t bid_, stime_;
    std::string host_;
    uint32_t started_;
};

}  // namespace jt_test
