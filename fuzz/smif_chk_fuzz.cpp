// Fuzz harness of the checks made before the libyal image libraries read a file: any bytes as
// an image (qcow, VHD, VHDX, sparse VMDK or none of them), read from memory. A check either
// passes or fails with a code and a message; it never reads outside the image. A qcow image or
// a VHDX that passes is then read through the driver's own reader: every read gives bytes or
// fails with a message that names the damage.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libblock/bd_smif_chk.h"
#include "libblock/bd_smif_qcow.h"
#include "libblock/bd_smif_vhd.h"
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

// The medium's first MiBs in pieces that cross clusters, each read ending in bytes or a
// failure that says why.
void read_qcow(mem_image &m, const smif_image_info &info) {
    constexpr size_t kPiece = 3000;
    constexpr uint64_t kMost = 4 << 20;
    const smif_map_file file{mem_read, &m, static_cast<int64_t>(m.size), "fuzz.qcow2", true};
    smif_qcow *q = nullptr;
    pl_error err{};
    if (smif_qcow_open(file, info.qcow, &q, &err) != 0) {
        if (err.message[0] == '\0') abort();
        return;
    }
    static uint8_t buf[kPiece];
    const uint64_t end = std::min<uint64_t>(info.qcow.media, kMost);
    for (uint64_t at = 0; at < end; at += kPiece) {
        err = pl_error{};
        const int64_t n = smif_qcow_read(q, buf, kPiece, static_cast<int64_t>(at), &err);
        if (n < 0 ? err.message[0] == '\0' : n == 0 || n > static_cast<int64_t>(kPiece)) abort();
    }
    smif_qcow_close(q);
}

// The same for a VHDX whose blocks the checks placed.
void read_vhdx(mem_image &m, const smif_image_info &info) {
    constexpr size_t kPiece = 3000;
    constexpr uint64_t kMost = 4 << 20;
    smif_vhdx *v = nullptr;
    pl_error err{};
    if (smif_vhdx_open(mem_read, &m, info.vhdx, &v, &err) != 0) abort();
    static uint8_t buf[kPiece];
    const uint64_t end = std::min<uint64_t>(info.vhdx.media, kMost);
    for (uint64_t at = 0; at < end; at += kPiece) {
        err = pl_error{};
        const int64_t n = smif_vhdx_read(v, buf, kPiece, static_cast<int64_t>(at), &err);
        if (n < 0 ? err.message[0] == '\0' : n == 0 || n > static_cast<int64_t>(kPiece)) abort();
    }
    smif_vhdx_close(v);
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
    if (r == 0 && info.layout == SMIF_LAYOUT_QCOW) read_qcow(m, info);
    if (r == 0 && info.layout == SMIF_LAYOUT_VHDX) read_vhdx(m, info);
    return 0;
}
