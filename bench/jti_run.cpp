// Drives block devices the way the copy loop does (2 MiB blocks, one buffer for the whole run):
// the program the overlay benchmark times next to GNU dd.
//
// Usage: jti_run copy IN OUT   reads the device IN and writes each block at the same offset of
//                              the device OUT (opened for writing, not truncated)
//        jti_run read NAME     reads the device NAME from start to end
// Names are any block-device names ("base.img?wcache=c.cache" lays an overlay).
#include <cstdio>
#include <cstring>

#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"

namespace {

constexpr size_t kBlock = 2 << 20;

bd_dev *open_or_say(const char *name, uint32_t flags) {
    pl_error err{};
    bd_dev *dev = bd_open2s(name, flags | BD_OPEN_PROBE, nullptr, &err);
    if (!dev) fprintf(stderr, "open %s: %s\n", name, errp_get_str(&err));
    return dev;
}

int run(bd_dev *in, bd_dev *out, uint8_t *buf) {
    for (int64_t pos = 0;; pos += static_cast<int64_t>(kBlock)) {
        const int64_t n = bd_pread(in, buf, kBlock, pos);
        if (n < 0) {
            fprintf(stderr, "read at %lld: %s\n", static_cast<long long>(pos), bd_last_errstr(in));
            return 1;
        }
        if (n == 0) return 0;
        if (out && bd_pwrite(out, buf, static_cast<size_t>(n), pos) != n) {
            fprintf(stderr, "write at %lld: %s\n", static_cast<long long>(pos),
                    bd_last_errstr(out));
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool copy = argc == 4 && std::strcmp(argv[1], "copy") == 0;
    if (!copy && !(argc == 3 && std::strcmp(argv[1], "read") == 0)) {
        fprintf(stderr, "usage: jti_run copy IN OUT | jti_run read NAME\n");
        return 2;
    }
    bd_init();
    log2_set_level(nullptr, static_cast<int>(LOG2_ERR));
    auto *buf = static_cast<uint8_t *>(os_malloc_align(kBlock, 4096));
    bd_dev *in = open_or_say(argv[2], OS_FILE_O_RDONLY);
    bd_dev *out = copy ? open_or_say(argv[3], OS_FILE_O_RDWR) : nullptr;
    int rc = 2;
    if (buf && in && (out || !copy)) rc = run(in, out, buf);
    if (out && bd_close(out) != 0) rc = 1;
    bd_close(in);
    os_free_align(buf);
    bd_exit();
    return rc;
}
