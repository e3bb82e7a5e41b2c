// Fuzzing harness of the JTI write cache: any bytes as a cache file over a memory disk, its
// header and block table read and checked, then written to and read at offsets drawn from the
// input, closed and opened again. The cache file lives in memory.
//
// A cache file is outside input. No bytes may crash the checks or make them accept a table
// through which a write lands in the header, the table or another block; beyond that, what
// was written reads back, also after the cache is closed and opened again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "fuzz_mem_file.h"
#include "libblock/block.h"
#include "libjti/fcache.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The source's size: the header's raw size when it is small enough for a memory disk, so that
// the checks go past the size test; else a size the input cannot match.
uint64_t raw_size_of(const uint8_t *data, size_t size) {
    if (size < JTI_HEAD_SIZE) return 4 << 20;
    const uint8_t *at = data + offsetof(jti_head, raw_size);
    const uint64_t v = memcmp(data, "JTI1", 4) == 0 ? load_be<uint64_t>(at) : load_le<uint64_t>(at);
    return v > 0 && v <= (16u << 20) ? v : 4 << 20;
}

struct cache {
    std::string name;
    std::string file;
    pl_error err{};
    libfcache *c = nullptr;
    cache(const std::string &source, const std::string &cache_file)
        : name(source + "&wcache=" + cache_file), file(cache_file) {
        fcache_open_args a{};
        a.raw_file = name.c_str();
        a.dev_name = name.c_str();
        a.cache_file = file.c_str();
        a.proj_query = "";
        a.flags = OS_FILE_O_RDWR;
        a.errp = &err;
        c = libfcache_open(&a);
    }
    ~cache() {
        if (c != nullptr) libfcache_close(c);
    }
    cache(const cache &) = delete;
    cache &operator=(const cache &) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool inited = bd_init() == 0;
    check(inited);
    const std::string file = fuzz_mem_put("c.jtc", data, size);
    const uint64_t raw = raw_size_of(data, size);
    const std::string source = "dev://umem_disk?size=" + std::to_string(raw);
    uint64_t seed = fuzz_seed(data, size);
    int64_t last_off = -1;
    std::vector<uint8_t> last;
    {
        cache c(source, file);
        if (c.c == nullptr) return 0;
        const int64_t total = libfcache_size(c.c);
        const int32_t sector = libfcache_sector_size(c.c);
        check(total == static_cast<int64_t>(raw) && sector > 0);
        const int64_t sectors = (total + sector - 1) / sector;
        std::vector<uint8_t> buf;
        for (int i = 0; i < 6; ++i) {
            const int64_t first =
                static_cast<int64_t>(fuzz_next(seed) % static_cast<uint64_t>(sectors));
            const int64_t count = 1 + static_cast<int64_t>(fuzz_next(seed) % 64);
            const int64_t off = first * sector;
            const size_t len = static_cast<size_t>(std::min<int64_t>(count * sector, total - off));
            buf.assign(len, 0);
            if (fuzz_next(seed) % 2 == 0) {
                for (size_t k = 0; k < len; ++k) buf[k] = static_cast<uint8_t>(seed >> (k % 8));
                if (libfcache_pwrite(c.c, buf.data(), len, off) != static_cast<int64_t>(len))
                    continue;
                std::vector<uint8_t> back(len);
                check(libfcache_pread(c.c, back.data(), len, off) == static_cast<int64_t>(len));
                check(back == buf);
                last_off = off;
                last = buf;
            } else {
                libfcache_pread(c.c, buf.data(), len, off);
            }
        }
    }
    if (last_off < 0) return 0;
    // The file the cache wrote opens again and holds the last write.
    cache again(source, file);
    check(again.c != nullptr);
    std::vector<uint8_t> back(last.size());
    check(libfcache_pread(again.c, back.data(), back.size(), last_off) ==
          static_cast<int64_t>(back.size()));
    check(back == last);
    return 0;
}
