// A platform file driver for tests that makes chosen writes or the close of a file fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace jt_test {

// While it lives, files opened through the platform file layer under prefix (a path prefix,
// e.g. a scratch directory) go to a driver that behaves like the local one except for the
// planned faults. Faults come back as the system's ENOSPC / EIO.
class FaultFile {
  public:
    explicit FaultFile(std::string prefix);
    ~FaultFile();
    FaultFile(const FaultFile &) = delete;
    FaultFile &operator=(const FaultFile &) = delete;

    // Files opened from now on go to the driver only when their path is path (others under
    // the prefix open as usual, e.g. files kept beside the one under test).
    void only(std::string path);
    // A positioned write that starts at offset writes keep bytes of it (0: none) and fails.
    void fail_write_at(int64_t offset, int64_t keep = 0);
    // The close of a file closes it but reports failure.
    void fail_close(bool on = true);
    // After each open of a file through the driver, fn(path) runs (another file may take its
    // name there, as between two opens of a file that another user replaces).
    void after_open(std::function<void(const std::string &path)> fn);
    // Writes that reached the driver since the start.
    int writes() const;
};

}  // namespace jt_test
