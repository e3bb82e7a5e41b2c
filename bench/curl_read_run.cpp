// Reads a URL through the block layer and its URL driver from start to end in blocks of one
// size into one buffer, as a copy to /dev/null reads its input: the program the URL benchmark
// times next to curl. Prints the byte count.
//
// Usage: curl_read_run URL [BLOCK_BYTES]   (default 2 MiB; the CA file comes from the client
// configuration, JT_ENV_CONF_DIR)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "libblock/block.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/tframe/pl_init.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [BLOCK_BYTES]\n", argv[0]);
        return 2;
    }
    const size_t bs = argc > 2 ? strtoull(argv[2], nullptr, 0) : 2 << 20;
    bd_init();
    pl_error err{};
    bd_dev *dev = bd_open2s(argv[1], OS_FILE_O_RDONLY, nullptr, &err);
    void *buf = os_malloc_align(bs, 4096);
    if (!dev || !buf) {
        fprintf(stderr, "open: %s\n", errp_get_str(&err));
        return 1;
    }
    const int64_t size = bd_fsize(dev);
    int64_t total = 0;
    for (;;) {
        const int64_t n = bd_pread(dev, buf, bs, total);
        if (n < 0) {
            fprintf(stderr, "read at %" PRId64 ": %s\n", total, bd_last_errstr(dev));
            return 1;
        }
        if (n == 0) break;
        total += n;
    }
    bd_close(dev);
    os_free_align(buf);
    bd_exit();
    printf("%" PRId64 "\n", total);
    pl_exit();
    return total == size ? 0 : 1;
}
