// A platform file driver for tests that makes chosen writes or the close of a file fail.
#include "support/fault_file.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "libpal/os/os_file2.h"
#include "libpal/os/posix/os_local_file.h"

namespace jt_test {

namespace {

// The faults of the living FaultFile, shared by every driver function through g_plan: which paths
// the finder hands to the driver, which write fails and how much of it lands, whether closes fail,
// the open hook and the count of writes seen.
struct Plan {
    std::string prefix;
    std::string only;  // empty: every path under the prefix
    // -1 by default, so no write at a non-negative offset matches; a match is never cleared, so
    // each later write at this same offset fails again.
    int64_t write_at = -1;
    int64_t keep = 0;
    bool close_fails = false;
    int writes = 0;
    std::function<void(const std::string &)> opened;
};

// One plan at a time; tests of one program run one after another.
std::unique_ptr<Plan> g_plan;

// Returns how much of a write of len bytes at offset may go through, or -1 for all of it.
int64_t planned_cut(int64_t offset) {
    // Counts every positioned write that reaches the driver, failed or not, before its offset is
    // compared.
    g_plan->writes++;
    return offset == g_plan->write_at ? g_plan->keep : -1;
}

int64_t fault_pwrit(uintptr_t h, const void *buf, size_t len, int64_t offset) {
    const int64_t keep = planned_cut(offset);
    // No planned fault at this offset: the local driver does the write and its result goes back
    // unchanged.
    if (keep < 0) return os_local_file_pwrit(h, buf, len, offset);
    // The kept prefix really lands in the file, and its own result is ignored; the call then
    // reports keep bytes with errno ENOSPC, or -1 when keep is 0. Example: keep 100 of a 512-byte
    // write reports 100.
    if (keep > 0) os_local_file_pwrit(h, buf, static_cast<size_t>(keep), offset);
    errno = ENOSPC;
    return keep > 0 ? keep : -1;
}

int64_t fault_pwritv(uintptr_t h, const iovec *list, int count, int64_t offset) {
    const int64_t keep = planned_cut(offset);
    if (keep < 0) return os_local_file_pwritv(h, list, count, offset);
    int64_t done = 0;
    // Writes the pieces in order until keep bytes are out. Example: pieces of 60 and 80 bytes with
    // keep 100 write 60 at offset and 40 at offset + 60, then report 100 with ENOSPC.
    for (int i = 0; i < count && done < keep; i++) {
        const size_t n = std::min<size_t>(list[i].iov_len, static_cast<size_t>(keep - done));
        os_local_file_pwrit(h, list[i].iov_base, n, offset + done);
        done += static_cast<int64_t>(n);
    }
    errno = ENOSPC;
    return done > 0 ? done : -1;
}

uintptr_t opened(const char *path, uintptr_t h) {
    // The hook runs only after an open that gave a handle, so failed opens never call it.
    if (h != 0 && g_plan->opened) g_plan->opened(path);
    return h;
}

uintptr_t fault_open(const char *path, uint32_t flags) {
    return opened(path, g_os_local_file_ops.open(path, flags));
}

uintptr_t fault_open_mode(const char *path, uint32_t access, uint32_t mode, uint32_t disposition,
                          uint32_t extra) {
    return opened(path, g_os_local_file_ops.open_mode(path, access, mode, disposition, extra));
}

uintptr_t fault_open_posix(const char *path, int flags, uint32_t mode) {
    return opened(path, g_os_local_file_ops.open_posix(path, flags, mode));
}

int fault_exit(uintptr_t h) {
    const int rc = os_local_file_exit(h);
    // The file is closed through the local driver in both cases; with close_fails set its result
    // is replaced by 0 and errno EIO.
    if (!g_plan->close_fails) return rc;
    errno = EIO;
    return 0;
}

const os_file_ops &fault_ops() {
    // Built once per program: a copy of the local driver's table with only the opens, the
    // positioned writes and exit replaced.
    static const os_file_ops ops = [] {
        os_file_ops o = g_os_local_file_ops;
        o.name = "fault";
        o.open = fault_open;
        o.open_mode = fault_open_mode;
        o.open_posix = fault_open_posix;
        o.pwrit = fault_pwrit;
        o.pwritv = fault_pwritv;
        o.exit = fault_exit;
        return o;
    }();
    return ops;
}

const os_file_ops *fault_finder(const char *path) {
    // rfind from position 0 is a prefix test; a null return leaves the path to the other drivers,
    // which is also what happens whenever no FaultFile lives.
    if (!g_plan || std::string(path).rfind(g_plan->prefix, 0) != 0) return nullptr;
    if (!g_plan->only.empty() && g_plan->only != path) return nullptr;
    return &fault_ops();
}

}  // namespace

FaultFile::FaultFile(std::string prefix) {
    static std::once_flag once;
    // The finder stays registered for the rest of the program; each later FaultFile only replaces
    // the plan it reads.
    std::call_once(once, [] { EXPECT_EQ(os_file_add_finder(fault_finder), 0); });
    // A new object replaces any earlier plan, so its faults and the write count start fresh.
    g_plan = std::make_unique<Plan>();
    g_plan->prefix = std::move(prefix);
}

FaultFile::~FaultFile() {
    g_plan.reset();
}

void FaultFile::only(std::string path) {
    g_plan->only = std::move(path);
}

void FaultFile::fail_write_at(int64_t offset, int64_t keep) {
    g_plan->write_at = offset;
    g_plan->keep = keep;
}

void FaultFile::fail_close(bool on) {
    g_plan->close_fails = on;
}

void FaultFile::after_open(std::function<void(const std::string &path)> fn) {
    g_plan->opened = std::move(fn);
}

int FaultFile::writes() const {
    return g_plan->writes;
}

}  // namespace jt_test
