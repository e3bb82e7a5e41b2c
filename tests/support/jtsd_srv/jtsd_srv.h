// A stand-in for the remote file server, for the tests and benchmarks of the remote client: TCP
// on 127.0.0.1, one thread per connection, files under a root directory, the three login
// modes, compression, the remote jobs, listings, status and volume information, named writes
// as extended attributes, control codes, per-client contexts for resumes, version emulation, a
// request log, reply delays and one-shot faults.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpwd/libpwd.h"
#include "support/jtsd_srv/jtsd_ctx.h"

namespace jt_test {

struct JtsdSettings {
    std::string root;   // directory served; paths that leave it are refused
    uint8_t proto = 1;  // the protocol byte of every reply head
    enum class Login { open, password, challenge } login = Login::open;
    // User name -> password, checked by the login library (names and passwords must avoid
    // LIBPWD_INVALID_CHARS).
    std::map<std::string, std::string> users;
    std::string key_word = LIBPWD_KEY_WORD_DEFAULT;  // of the challenge key, as the client's
    uint32_t login_fail_count = 0;                   // failures that lock an address; 0: never
    // Server information (request 4); ver also decides what the server refuses.
    std::string ver = "1.8.5";
    std::string plat = "linux";
    std::string arch = "x86_64";
    std::string bit = "64";
    std::string order = "little";
    std::string is_root = "0";
    std::string log_file = "/var/log/jtsd/jtsd.log";
    int32_t os_type = 1;             // "os_type" of the password login reply
    bool probe_unsupported = false;  // control 10002 refused with a text holding "unsupported"
    bool log_requests = true;        // keep the request log
    // Answers of control codes of request 8 that the server does not compute (sent with a NUL);
    // a code without an entry answers no data.
    std::map<int32_t, std::string> ctl_replies = {
        {10, "allow_set_readonly=1\nmax_conn=16\n"},
        {10001, "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t18446744073709551615"},
        {10009, "c0ffee"},
    };
    std::string lsblk = "sda 8:0 0 64G 0 disk\nsda1 8:1 0 64G 0 part /\n";  // request 3
};

// One request as the server received it; -1 (or empty) for what the request does not carry.
struct JtsdRequest {
    int conn = 0;  // connection number, from 1
    int cmd = 0;
    int64_t fd = -1;
    int64_t offset = -1;
    int64_t len = -1;
    int32_t code = -1;  // control code of requests 8 and 20
    int64_t mode = -1;  // open flags, seek origin, fill value
    std::string arg;    // path, user, control argument text, method name
};

// A fault for the next request that matches cmd (and code for requests 8 and 20; -1 any),
// after skip matching requests went through unharmed.
struct JtsdFault {
    enum Kind {
        bad_magic,         // the reply's second magic byte is wrong
        short_head_close,  // five bytes of the reply head, then the connection closes
        no_reply,          // the request is served, nothing is sent back
        missing_field,     // the reply's last field is left out
        server_errno,      // the request is not served; errno eno with text
        short_read,        // a read answers half of what was asked (count bytes when set)
        bad_pack,          // a read's data do not unpack
        pack_too_long,     // a read's data are 2 x len + 1 bytes
        close_after,       // after count more replies the connection closes
        close_at_bytes,    // once count more bytes of file data were read or written (29, 30)
                           // the connection closes: a client may split a block into requests
                           // of any size, so a count of replies would not say where it drops
        len_over,          // a write's or fill's reply "len" counts one byte more than written
        reply_data,        // a control request (8) is served, then its reply data is text;
                           // for a listing block (42, 44) the text is the block's plain text
        drop_after,        // the request is served, then the connection closes without a reply
        cut_reply,         // the request is served, the reply's head and the first half of its
                           // message (count bytes when set) are sent, then the connection closes
        info_size,         // a file information reply (19) gives the size text (a decimal
                           // number, taken modulo 2^64) instead of the file's
    };
    JtsdFault() = default;
    JtsdFault(Kind kind, int cmd = -1, int code = -1, uint32_t eno = 0, std::string text = {},
              int count = 0)
        : kind(kind), cmd(cmd), code(code), eno(eno), text(std::move(text)), count(count) {}
    Kind kind = no_reply;
    int cmd = -1;
    int code = -1;
    uint32_t eno = 0;
    std::string text;  // may hold NULs (reply_data sends it as it is)
    int count = 0;
    int skip = 0;
};

// Counts of a "windows" server: first reads and writes of a file that came before the client
// pushed the file's read or write time-out.
struct JtsdWindowsNotes {
    int reads_before_push = 0;
    int writes_before_push = 0;
    int read_pushes = 0;
    int write_pushes = 0;
};

class JtsdConn;

class JtsdServer {
  public:
    // Starts listening on a port the kernel picks. Throws when it cannot, when the root is not
    // a directory, or when the login library refuses a user.
    explicit JtsdServer(JtsdSettings settings);
    // Closes every connection and waits for its thread.
    ~JtsdServer();
    JtsdServer(const JtsdServer &) = delete;
    JtsdServer &operator=(const JtsdServer &) = delete;

    uint16_t port() const { return port_; }
    const JtsdSettings &settings() const { return settings_; }
    // "jtp://[user:password@]127.0.0.1:port" + path.
    std::string url(const std::string &path = "/", const std::string &user = "",
                    const std::string &password = "") const;

    std::vector<JtsdRequest> requests();
    void clear_requests();
    // Milliseconds to wait before answering each request of the code (0: none).
    void set_delay(int cmd, int ms);
    void add_fault(const JtsdFault &fault);
    JtsdWindowsNotes windows_notes();
    int connections() const { return accepted_.load(); }
    // Connections whose thread still runs.
    int open_connections();
    // The data of the last file control code (cmd 20) or second-family code (cmd 8) of that
    // number, as it came (NUL included); "" when none came.
    std::string ctl_data(int cmd, int32_t code);

  private:
    friend class JtsdConn;
    void accept_loop();
    // The first pending fault for the request, taken out; false when none matches.
    bool take_fault(int cmd, int code, JtsdFault *out);
    int delay_of(int cmd);
    void log_request(const JtsdRequest &req);
    // Waits ms unless the server stops first; false when it stopped.
    bool pause(int ms);
    void note_windows(int what);
    // Contexts (jtsd_ctx.cpp).
    uint64_t new_ctx_id();
    void park(std::unique_ptr<JtsdContext> ctx);
    // The parked context id, taken out; null when none is parked under it.
    std::unique_ptr<JtsdContext> unpark(uint64_t id);
    // The count of the parked context id; false when none is parked under it.
    bool parked_count(uint64_t id, uint64_t *count);
    // The running connection (other than self) that holds context id, stopped when stop is
    // set: true when there is one.
    bool ctx_owner_running(uint64_t id, const JtsdConn *self, bool stop);
    void note_ctl(int cmd, int32_t code, std::string data);

    const JtsdSettings settings_;
    libpwd_ctx *pwd_ = nullptr;  // the users and the login checks
    std::string root_real_;      // the root with every link resolved
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<JtsdRequest> requests_;
    std::map<int, int> delays_;
    std::deque<JtsdFault> faults_;
    JtsdWindowsNotes windows_;
    std::vector<std::unique_ptr<JtsdConn>> conns_;
    uint64_t next_ctx_id_ = 1000;
    std::map<uint64_t, std::unique_ptr<JtsdContext>> parked_;
    std::map<std::pair<int, int32_t>, std::string> ctl_data_;
    std::thread acceptor_;
};

}  // namespace jt_test
