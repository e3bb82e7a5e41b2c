// Fuzz harness of the VDI reader: any bytes as an image, opened read-only, read from the
// start in pieces and at offsets drawn from the input, with the file offsets of those bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "libvdi/libvdi.h"

namespace {

const std::string &image_path() {
    static const std::string path = [] {
        char name[] = "/tmp/vdi_read_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        std::atexit([] { unlink(image_path().c_str()); });
        // Hostile images log on most calls; the output only slows the run down.
        log2_set_level(nullptr, -1);
        return std::string(name);
    }();
    return path;
}

void put_file(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A small generator seeded from the input, so each input reads the same offsets every run.
uint64_t next(uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = image_path();
    put_file(path, data, size);
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 64; i++) seed = seed * 31 + data[i];
    if (seed == 0) seed = 1;
    pl_error err{};
    vdi_file *f = vdi_open(path.c_str(), OS_FILE_O_RDONLY, &err);
    if (f == nullptr) return 0;
    const int64_t disk = vdi_size(f);
    std::vector<uint8_t> buf(1 << 14);
    // The disk may be huge and mostly without data: the first pieces, then scattered ones.
    for (int i = 0; i < 64 && vdi_read(f, buf.data(), 1000) > 0; i++) {
    }
    for (int i = 0; i < 32 && disk > 0; i++) {
        const uint64_t pick = next(seed);
        const auto off = static_cast<int64_t>(
            i % 2 ? pick % static_cast<uint64_t>(disk) : disk - 1 - pick % 70000 % disk);
        if (vdi_seek(f, off, 0) != off) abort();
        vdi_block_pos(f);
        vdi_read(f, buf.data(), next(seed) % buf.size());
    }
    vdi_close(f);
    return 0;
}
