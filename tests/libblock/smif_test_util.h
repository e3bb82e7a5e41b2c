// Helpers of the libyal image driver's tests, shared by the test files of the driver and of
// its readers: a device opened through the block layer with image probing, as a copy opens
// one, the peers' shell, and comparisons of bytes and messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/block_drv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"

namespace smif_test {

using jt_test::ScratchDir;

namespace fs = std::filesystem;

inline constexpr uint32_t kRead = OS_FILE_O_RDONLY;
// What a copy opens its output with: read-write, create, truncate.
inline constexpr uint32_t kWrite = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;

// A device opened through the block-device layer with image probing, as a copy opens its
// input and output.
struct Image {
    bd_dev *dev = nullptr;
    pl_error open_err{};

    Image() { bd_init(); }
    Image(const std::string &name, uint32_t flags) : Image() {
        EXPECT_TRUE(open(name, flags)) << name << ": " << error();
    }
    ~Image() { bd_close(dev); }
    bool open(const std::string &name, uint32_t flags) {
        bd_close(dev);
        open_err = pl_error{};
        dev = bd_open2s(name.c_str(), flags | BD_OPEN_PROBE, nullptr, &open_err);
        return dev != nullptr;
    }
    int close() {
        const int r = bd_close(dev);
        dev = nullptr;
        return r;
    }
    std::string error() const { return dev ? bd_last_errstr(dev) : errp_get_str(&open_err); }
    int32_t code() const { return dev ? bd_last_errno(dev) : open_err.code; }
    int64_t size() { return bd_fsize(dev); }
    int64_t read(int64_t off, void *buf, size_t len) { return bd_pread(dev, buf, len, off); }
    // The whole medium in pieces of chunk bytes; stops at the first failure.
    std::string read_all(size_t chunk) {
        std::string all;
        std::vector<char> buf(chunk);
        for (;;) {
            const int64_t n = read(static_cast<int64_t>(all.size()), buf.data(), chunk);
            EXPECT_GE(n, 0) << error();
            if (n <= 0) return all;
            all.append(buf.data(), static_cast<size_t>(n));
        }
    }
    int64_t write(int64_t off, std::string_view s) {
        return bd_pwrite(dev, s.data(), s.size(), off);
    }
    // Writes s from the running end in pieces of chunk bytes.
    void write_all(std::string_view s, size_t chunk) {
        for (size_t off = 0; off < s.size(); off += chunk) {
            const std::string_view piece = s.substr(off, chunk);
            ASSERT_EQ(write(static_cast<int64_t>(off), piece), static_cast<int64_t>(piece.size()))
                << "at " << off << ": " << error();
        }
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return bd_ioctl(dev, code, arg, size);
    }
    // The driver's own slots, past the layer.
    int64_t slot_read(int64_t off, void *buf, size_t len) {
        return dev->drv->bdrv_pread(dev, dev->handle, off, buf, len);
    }
    int64_t slot_write(int64_t off, std::string_view s) {
        return dev->drv->bdrv_pwrite(dev, dev->handle, off, s.data(), s.size());
    }
};

// A shell command of the peers; its standard output and error, and its status in *status.
inline std::string sh(const std::string &cmd, int *status = nullptr) {
    int st = -1;
    std::string out = jt_test::peer_output(cmd + " 2>&1", &st);
    if (status)
        *status = st;
    else
        EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
}

inline std::string quote(const std::string &path) {
    return "'" + path + "'";
}

// Equal bytes, or where the first difference is (large texts are not printed).
inline ::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    if (got == want) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at " << (diff.first - got.begin());
}

// Files of the directory whose names start with prefix, sorted.
inline std::vector<std::string> files_named(const ScratchDir &dir, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The pieces of pattern between its '*'s appear in text in their order.
inline bool says(const std::string &text, std::string_view pattern) {
    size_t at = 0;
    for (;;) {
        const size_t star = pattern.find('*');
        const std::string_view piece = pattern.substr(0, star);
        at = text.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
        if (star == std::string_view::npos) return true;
        pattern.remove_prefix(star + 1);
    }
}

}  // namespace smif_test
