// Fuzz harness of the JTZ reader: any bytes as an image, opened for reading (walked in
// sequence, packed and unpacked, and read at offsets drawn from the input), then opened for
// appending, which repairs a torn end and replaces an index trailer, appended to and finished
// (the side file folded into a trailer), and read once more. Image and side file live in
// memory.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "fuzz_mem_file.h"
#include "libjtz/jtz_off.h"
#include "libjtz/libjtz.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"

namespace {

void read_image(const std::string &path, uint64_t seed) {
    pl_error err{};
    jtz_file *f = jtz_open(path.c_str(), OS_FILE_O_RDONLY, &err);
    if (f == nullptr) return;
    const int64_t size = jtz_size(f);
    const int64_t bl = jtz_get_block_len(f);
    std::vector<uint8_t> buf(1 << 16);
    uint32_t zlen;
    // Packed records in sequence; a bad block moves the walk on, so errors are bounded too.
    for (int i = 0; i < 256 && jtz_preadz(f, -1, buf.data(), buf.size(), &zlen) != 0; i++) {
    }
    for (int i = 0; i < 256 && jtz_pread(f, -1, buf.data(), 3000) > 0; i++) {
    }
    for (int i = 0; i < 16 && size > 0 && bl > 0; i++) {
        // A header may claim up to 2^63 - 1 bytes: the sum stays unsigned.
        const int64_t off =
            static_cast<int64_t>(fuzz_next(seed) % (static_cast<uint64_t>(size) + 100));
        jtz_pread(f, off, buf.data(), fuzz_next(seed) % buf.size());
        jtz_pread_block(f, off - off % bl, buf.data(), buf.size());
    }
    jtz_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each input is an image of its own, without the side file an earlier one left.
    const std::string path = fuzz_mem_put("image.jtz", data, size);
    fuzz_mem_drop(path + "_off");
    const uint64_t seed = fuzz_seed(data, size);
    read_image(path, seed);
    pl_error err{};
    jtz_file *f = jtz_open(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_APPEND, &err);
    if (f != nullptr) {
        const uint32_t bl = jtz_get_block_len(f);
        if (bl != 0 && bl <= 4096) {
            std::vector<uint8_t> block(bl, 0x5A);
            jtz_pwrite(f, -1, block.data(), block.size());
        }
        jtz_woff_cache_write_to_file(f);
        jtz_close(f);
        read_image(path, seed);
    }
    return 0;
}
