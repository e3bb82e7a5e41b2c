// Fuzz harness of the VDI reader: any bytes as an image, opened read-only, read from the
// start in pieces and at offsets drawn from the input, with the file offsets of those bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "libvdi/libvdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = fuzz_file_put(data, size);
    uint64_t seed = fuzz_seed(data, size);
    pl_error err{};
    vdi_file *f = vdi_open(path.c_str(), OS_FILE_O_RDONLY, &err);
    if (f == nullptr) return 0;
    const int64_t disk = vdi_size(f);
    std::vector<uint8_t> buf(1 << 14);
    // The disk may be huge and mostly without data: the first pieces, then scattered ones.
    for (int i = 0; i < 64 && vdi_read(f, buf.data(), 1000) > 0; i++) {
    }
    for (int i = 0; i < 32 && disk > 0; i++) {
        const uint64_t pick = fuzz_next(seed);
        const auto off = static_cast<int64_t>(i % 2 ? pick % static_cast<uint64_t>(disk)
                                                    : disk - 1 - pick % 70000 % disk);
        if (vdi_seek(f, off, 0) != off) abort();
        vdi_block_pos(f);
        vdi_read(f, buf.data(), fuzz_next(seed) % buf.size());
    }
    vdi_close(f);
    return 0;
}
