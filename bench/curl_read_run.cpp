// Reads a URL through the URL block driver from start to end in blocks of one size into one
// buffer, as a copy to /dev/null reads its input: the program the URL benchmark times next to
// curl. Prints the byte count.
//
// Usage: curl_read_run URL [BLOCK_BYTES]   (default 2 MiB; the CA file comes from the client
// configuration, JT_ENV_CONF_DIR)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "libblock/bd_curl.h"
#include "libjtcli/client.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/tframe/pl_init.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [BLOCK_BYTES]\n", argv[0]);
        return 2;
    }
    const size_t bs = argc > 2 ? strtoull(argv[2], nullptr, 0) : 2 << 20;
    pl_init();
    jt_conf_init();
    const bd_drv *drv = bdrv_curl_init();
    static bd_dev dev{};
    dev.sector_size = 512;
    dev.drv = drv;
    bd_open_args args{};
    args.flags = OS_FILE_O_RDONLY;
    args.dev = &dev;
    args.path = argv[1];
    dev.handle = drv->bdrv_open(argv[1], &args);
    void *buf = os_malloc_align(bs, 4096);
    if (!dev.handle || !buf) {
        fprintf(stderr, "open: %s\n", errp_get_str(&dev.err));
        return 1;
    }
    int64_t total = 0;
    for (;;) {
        const int64_t n = drv->bdrv_pread(&dev, dev.handle, total, buf, bs);
        if (n < 0) {
            fprintf(stderr, "read at %" PRId64 ": %s\n", total, errp_get_str(&dev.err));
            return 1;
        }
        if (n == 0) break;
        total += n;
    }
    drv->bdrv_close(dev.handle);
    os_free_align(buf);
    bdrv_curl_exit();
    printf("%" PRId64 "\n", total);
    const int status = total == dev.size ? 0 : 1;
    pl_exit();
    return status;
}
