// Fuzzing harness of the VMDK writer's resume: any bytes as an image left by an interrupted
// copy, its header and grain tables read back and checked, then appended to and finished. The
// image lives in memory.
//
// The image on disk is outside input. No bytes may crash the check or make it accept tables
// that would send a grain outside the image; beyond that, an image the writer finished opens
// again, complete or resumable where its written length was cut to whole grains.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "fuzz_mem_file.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "libvmdk/libvmdk.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The image's size: the header's capacity when it is small enough to write in a run, so that
// the check goes past the size test; else a size the input cannot match.
uint64_t fsize_of(const uint8_t *data, size_t size) {
    if (size < VMDK_HEAD_SIZE) return 1 << 20;
    const uint64_t sectors = load_le<uint64_t>(data + VMDK_OFF_CAPACITY);
    return sectors > 0 && sectors <= (64u << 20) / 512 ? sectors * 512 : 1 << 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_mem_put("image.vmdk", data, size);
    const uint64_t fsize = fsize_of(data, size);
    uint64_t seed = fuzz_seed(data, size);
    const std::string name = path + "?fsize=" + std::to_string(fsize) +
                             "&pack_level=" + std::to_string(static_cast<int>(seed % 11) - 1);
    pl_error err{};
    vmdk_file *f = vmdk_open(name.c_str(), OS_FILE_O_RDWR, &err);
    if (f == nullptr) return 0;
    const bool complete = vmdk_is_complete(f) != 0;
    const int64_t at = vmdk_size(f);
    check(at >= 0 && static_cast<uint64_t>(at) <= fsize);
    // Some bytes at the written length, then a finish.
    std::vector<uint8_t> block(static_cast<size_t>(fuzz_next(seed) % (192u << 10)));
    for (size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<uint8_t>(i >> 9);
    const int64_t put = complete ? -1 : vmdk_pwrite(f, block.data(), block.size(), at);
    const int closed = vmdk_close(f);
    if (complete || put < 0 || closed != 0) return 0;
    // What the writer left opens again.
    pl_error again_err{};
    vmdk_file *again = vmdk_open(name.c_str(), OS_FILE_O_RDWR, &again_err);
    check(again != nullptr);
    const int64_t end = at + put;
    check(vmdk_is_complete(again) ? end == static_cast<int64_t>(fsize)
                                  : vmdk_size(again) >= at && vmdk_size(again) <= end);
    vmdk_close(again);
    return 0;
}
