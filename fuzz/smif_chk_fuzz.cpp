// Fuzz harness of the checks made before the libyal image libraries read a file: any bytes as
// an image (qcow, VHD, VHDX, sparse VMDK or none of them), read from memory. A check either
// passes or fails with a code and a message; it never reads outside the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libblock/bd_smif_chk.h"
#include "liblog/liblog.h"

namespace {

struct mem_image {
    const uint8_t *data;
    size_t size;
};

int64_t mem_read(void *ctx, void *buf, size_t len, int64_t offset) {
    const auto *m = static_cast<const mem_image *>(ctx);
    if (offset < 0) abort();
    if (static_cast<uint64_t>(offset) >= m->size) return 0;
    const size_t n =
        len < m->size - static_cast<size_t>(offset) ? len : m->size - static_cast<size_t>(offset);
    std::memcpy(buf, m->data + offset, n);
    return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        log2_set_level(nullptr, -1);
        return true;
    }();
    (void)quiet;
    mem_image m{data, size};
    pl_error err{};
    smif_image_info info{};
    const int r = smif_check_image(mem_read, &m, static_cast<int64_t>(size), &info, &err);
    // A refusal always says why; a pass leaves the error untouched.
    if ((r == 0) != (err.code == 0) || (r != 0 && err.message[0] == '\0')) abort();
    return 0;
}
