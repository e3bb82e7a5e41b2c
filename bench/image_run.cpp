// Converts between a raw file and the tool's own virtual-disk images the way a copy drives
// them, in blocks of one buffer allocated once: the program the image benchmark times next to
// qemu-img convert.
//
// Usage: image_run vmdk RAW OUT.vmdk LEVEL [BLOCK_SIZE]   raw file to a stream-optimised VMDK
//        image_run vdi IN.vdi OUT.raw [BLOCK_SIZE]         VDI image to a sparse raw file
// BLOCK_SIZE in bytes, default 2 MiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libvdi/libvdi.h"
#include "libvmdk/libvmdk.h"

namespace {

int raw_to_vmdk(const char *raw, const char *out, const char *level, uint64_t bs, void *buf) {
    os_file *in = os_file_open(raw, OS_FILE_O_RDONLY);
    if (in == nullptr) return fprintf(stderr, "cannot open %s\n", raw), 1;
    const int64_t size = os_file_size(in);
    const std::string name =
        std::string(out) + "?fsize=" + std::to_string(size) + "&pack_level=" + level;
    pl_error err{};
    vmdk_file *f =
        vmdk_open(name.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC, &err);
    if (f == nullptr) return fprintf(stderr, "vmdk_open: %s\n", errp_get_str(&err)), 1;
    for (int64_t off = 0; off < size;) {
        const int64_t n = os_file_pread(in, buf, bs, off);
        if (n <= 0 || vmdk_pwrite(f, buf, static_cast<size_t>(n), off) != n)
            return fprintf(stderr, "at %lld: %s\n", static_cast<long long>(off),
                           errp_get_str(&err)),
                   1;
        off += n;
    }
    os_file_close(in);
    if (vmdk_close(f) != 0) return fprintf(stderr, "vmdk_close: %s\n", errp_get_str(&err)), 1;
    return 0;
}

int vdi_to_raw(const char *vdi, const char *out, uint64_t bs, void *buf) {
    pl_error err{};
    vdi_file *f = vdi_open(vdi, OS_FILE_O_RDONLY, &err);
    if (f == nullptr) return fprintf(stderr, "vdi_open: %s\n", errp_get_str(&err)), 1;
    os_file *o =
        os_file_open(out, OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    if (o == nullptr) return fprintf(stderr, "cannot open %s\n", out), 1;
    for (int64_t off = 0;;) {
        const int64_t n = vdi_read(f, buf, bs);
        if (n < 0) return fprintf(stderr, "vdi_read: %s\n", errp_get_str(&err)), 1;
        if (n == 0) break;
        if (os_file_pwrit(o, buf, static_cast<size_t>(n), off) != n)
            return fprintf(stderr, "write at %lld failed\n", static_cast<long long>(off)), 1;
        off += n;
    }
    vdi_close(f);
    return os_file_close(o) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool vmdk = argc >= 5 && strcmp(argv[1], "vmdk") == 0;
    const bool vdi = argc >= 4 && strcmp(argv[1], "vdi") == 0;
    if (!vmdk && !vdi) {
        fprintf(stderr,
                "usage: %s vmdk RAW OUT.vmdk LEVEL [BLOCK_SIZE]\n"
                "       %s vdi IN.vdi OUT.raw [BLOCK_SIZE]\n",
                argv[0], argv[0]);
        return 2;
    }
    const int bs_arg = vmdk ? 5 : 4;
    const uint64_t bs = argc > bs_arg ? strtoull(argv[bs_arg], nullptr, 0) : 2 << 20;
    void *buf = os_malloc_align(bs, 4096);
    if (buf == nullptr) return 1;
    const int rc = vmdk ? raw_to_vmdk(argv[2], argv[3], argv[4], bs, buf)
                        : vdi_to_raw(argv[2], argv[3], bs, buf);
    os_free_align(buf);
    return rc;
}
