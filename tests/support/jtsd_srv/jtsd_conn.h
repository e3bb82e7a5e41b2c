// One connection of the stand-in server: its thread, the request it is serving, the reply it
// builds, its compression method and its open files. Shared by the server's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libjtsd/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/tframe/pwritex.h"
#include "support/jtsd_srv/jtsd_srv.h"

struct os_file;
struct os_stat;
struct file_hash;
struct file_bcount;

namespace jt_test {

// An open file of a connection.
struct JtsdFile {
    os_file *file = nullptr;
    std::string path;
    uint64_t flags = 0;
    int64_t pos = 0;  // of requests 12 and 13
    bool read_pushed = false;
    bool write_pushed = false;
    bool read_seen = false;
    bool write_seen = false;
    file_hash *hash = nullptr;      // the remote hashing job of the file
    file_bcount *bcount = nullptr;  // the remote byte-count job
    pwritex fill{};                 // the fill writer; its buffer is null until prepared
    pl_error job_err{};             // where the file's jobs report
};

// Closes what a file holds: its jobs, its fill writer and the file itself.
void jtsd_file_release(JtsdFile *file);
// The fields of a stat reply after errno and errno_str: the short form, or the full one.
void jtsd_stat_reply(blob_buf *out, const struct os_stat &st, bool full);

// errno values the server answers with.
enum : uint32_t {
    SRV_EPERM_LOGIN = 1,  // wrong user or password
};

class JtsdConn {
  public:
    JtsdConn(JtsdServer &srv, int fd, int id);
    ~JtsdConn();
    JtsdConn(const JtsdConn &) = delete;
    JtsdConn &operator=(const JtsdConn &) = delete;

    // Wakes the thread (its socket is shut down) and waits for it.
    void stop();
    bool running() const { return !done_.load(); }
    // Ends the connection from another thread: its socket is shut down.
    void kick();
    // The id of the context it holds.
    uint64_t ctx_id() const { return ctx_id_.load(); }

    using File = JtsdFile;

  private:
    void run();
    bool read_request();
    // Serves one request: false when the connection ends.
    bool serve();
    bool dispatch();

    // ---- Request fields ----
    // Parses the request body against the table; false (with the reply built) when a field
    // of the table is missing or has the wrong type.
    bool fields(const blobmsg_field *table, int count, blob_attr **slots);
    File *file_of(blob_attr *fd_slot);

    // ---- Replies ----
    void begin(uint32_t eno = 0, const std::string &text = "");
    void fail(uint32_t eno, const std::string &text);
    void fail_errno(int eno);
    bool send();
    // Whether the server's version is at least min.
    bool version_at_least(const char *min) const;
    bool refuse_by_version();
    // 1 when the request's fault inflates its reply "len", else 0.
    int64_t over_len() const { return has_fault_ && fault_.kind == JtsdFault::len_over ? 1 : 0; }

    // ---- Handlers: each builds the reply (or none) ----
    void on_login1();
    void on_info();
    void on_challenge();
    void on_challenge_key();
    void on_file_ioctl();
    void on_ioctl2();
    void on_open(int cmd);
    void on_close();
    void on_read(bool positional);
    void on_write(bool positional);
    void on_fsync();
    void on_seek();
    void on_ftruncate();
    void on_fd_info();
    void on_fstat(bool full);
    void on_set_times(bool ns);
    void on_file_range();
    void on_pwritex();
    // Remote jobs of request 8: code is the control code, data its "data" attribute.
    void on_job(int32_t code, File *file, const blob_attr *data);
    // An absolute path below the root for the request's path, or "" with the reply failed.
    std::string resolve(const std::string &path);
    void close_file(File *file);

    // ---- Listings, status, volumes, named writes (jtsd_srv_dir.cpp) ----
    // Requests the main dispatch does not serve: false when the code is unknown.
    bool on_more();
    void on_lsblk();
    void on_vol_info();
    void on_stat_path(int cmd);
    void on_write_named();
    void on_opendir(bool with_flags);
    void on_readdir(bool extended);
    void on_closedir();
    // Second-family codes 10006 (a path's entry line) and 10050 (listing position).
    void on_stat_entry(const std::string &arg);
    void on_seekdir(int64_t fd, const std::string &arg);
    void close_listings();

    // ---- Control codes and contexts (jtsd_srv_ctl.cpp) ----
    // A file control code the main handler does not serve.
    void on_file_ctl_other(int32_t code, const blob_attr *data);
    // A second-family code other than the jobs; data is its "data" attribute.
    void on_ctl2(int32_t code, const blob_attr *data);
    // The reply of a control code: its data (a text goes with its NUL), or the fault's.
    void ctl_reply(const std::string &data, bool text);
    // After a request was served: counts it in the context, keeps its reply while the context is
    // enabled; false when the connection is to be dropped now (fault drop_after).
    bool after_served();
    // When the connection ends: an enabled context is parked with the files.
    void park_context();
    // Takes over the parked context id: false (nothing changed) when none is parked so.
    bool attach(uint64_t id);

    JtsdServer &srv_;
    int fd_;
    int id_;
    std::atomic<bool> done_{false};

    // The request being served: its root header word at 0, the payload after it.
    std::vector<uint8_t> in_;
    uint8_t cmd_ = 0;
    JtsdRequest req_;
    bool has_fault_ = false;
    JtsdFault fault_{};
    bool reply_ = true;  // false: nothing is sent back
    int close_after_ = -1;
    int64_t close_at_bytes_ = -1;

    blob_buf out_{};
    zcomp_ctx pack_{};
    std::vector<uint8_t> io_;  // file data read or unpacked

    bool logged_in_ = false;
    std::string peer_ip_;  // for the login library's address checks
    std::string user_;
    char expected_key_[LIBPWD_KEY_SIZE] = {};  // of the challenge outstanding; "" when none

    std::map<int64_t, std::unique_ptr<File>> files_;
    int64_t next_fd_ = 3;
    std::map<int64_t, std::unique_ptr<JtsdListing>> dirs_;
    JtsdContext ctx_;                  // its files are in files_ while the connection holds it
    std::atomic<uint64_t> ctx_id_{0};  // of ctx_, read by other connections
    bool counted_ = true;              // false: the request being served is not counted
    std::thread thread_;               // last: starts once the rest is ready
};

}  // namespace jt_test
