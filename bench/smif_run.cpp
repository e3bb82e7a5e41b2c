// Moves a whole image through the libyal image driver the way a copy does, block by block
// through the block-device layer: the program the image benchmark times next to the EWF
// tools and a plain reader of each library.
//
// Usage: smif_run read IMAGE [BLOCK_SIZE]
//          reads the image to its end and drops the bytes
//        smif_run write INPUT OUTPUT.E01 PACK_LEVEL [BLOCK_SIZE]
//          writes the plain INPUT file as a new EWF image with its MD5 and SHA-1
// BLOCK_SIZE in bytes, default 2 MiB (the copy's default ibs and obs).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

namespace {

constexpr uint32_t kProbe = BD_OPEN_PROBE;

int fail(bd_dev *dev, const char *what) {
    fprintf(stderr, "%s: %s\n", what, dev ? bd_last_errstr(dev) : "");
    return 1;
}

int read_image(const char *image, size_t bs) {
    pl_error err{};
    bd_dev *in = bd_open2s(image, OS_FILE_O_RDONLY | kProbe, nullptr, &err);
    if (!in) {
        fprintf(stderr, "open %s: %s\n", image, errp_get_str(&err));
        return 1;
    }
    auto *buf = static_cast<uint8_t *>(os_malloc_align(bs, 4096));
    int64_t total = 0;
    uint8_t mix = 0;  // one byte of every block, so no read can be dropped
    for (;;) {
        const int64_t n = bd_pread(in, buf, bs, total);
        if (n < 0) return fail(in, "read");
        if (n == 0) break;
        mix ^= buf[n - 1];
        total += n;
    }
    printf("%lld bytes %02x\n", static_cast<long long>(total), mix);
    os_free_align(buf);
    return bd_close(in) == 0 ? 0 : 1;
}

int write_image(const char *input, const char *output, const char *level, size_t bs) {
    pl_error err{};
    bd_dev *in = bd_open2s(input, OS_FILE_O_RDONLY, nullptr, &err);
    if (!in) {
        fprintf(stderr, "open %s: %s\n", input, errp_get_str(&err));
        return 1;
    }
    const int64_t size = bd_fsize(in);
    // The output query the copy engine hands an image writer.
    const std::string name = std::string(output) + "?fsize=" + std::to_string(size) +
                             "&sector_size=512&acquiry_soft_ver=jtdd%201.7.7.0&pack_level=" + level;
    bd_dev *out = bd_open2s(
        name.c_str(), OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC | kProbe, nullptr, &err);
    if (!out) {
        fprintf(stderr, "open %s: %s\n", output, errp_get_str(&err));
        return 1;
    }
    auto *buf = static_cast<uint8_t *>(os_malloc_align(bs, 4096));
    for (int64_t off = 0; off < size;) {
        const int64_t n = bd_pread(in, buf, bs, off);
        if (n <= 0) return fail(in, "read");
        if (bd_pwrite(out, buf, static_cast<size_t>(n), off) != n) return fail(out, "write");
        off += n;
    }
    if (bd_ioctl(out, BLOCK_FINISH, nullptr, 0) != 0) return fail(out, "finish");
    os_free_align(buf);
    bd_close(in);
    return bd_close(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool read = argc >= 3 && std::strcmp(argv[1], "read") == 0;
    const bool write = argc >= 5 && std::strcmp(argv[1], "write") == 0;
    if (!read && !write) {
        fprintf(stderr,
                "usage: %s read IMAGE [BLOCK_SIZE]\n"
                "       %s write INPUT OUTPUT.E01 PACK_LEVEL [BLOCK_SIZE]\n",
                argv[0], argv[0]);
        return 2;
    }
    const int bs_arg = read ? 3 : 5;
    const size_t bs = argc > bs_arg ? strtoull(argv[bs_arg], nullptr, 0) : size_t{2} << 20;
    if (bd_init() != 0) return 1;
    log2_set_level(nullptr, LOG2_WARN);  // the layer's open lines are not part of the run
    const int ret = read ? read_image(argv[2], bs) : write_image(argv[2], argv[3], argv[4], bs);
    bd_exit();
    return ret;
}
