// Fuzz harness of the libyal image driver's own VMDK reader: any bytes as a VMDK (a descriptor
// file, or a sparse extent that holds its own) and its extent files, read from memory. The
// reader's descriptor lines, sparse headers, grain directories and tables, zeroed, compressed
// and marked grains either open or are refused with a message; an opened medium's first MiBs
// read the same bytes in pieces of two sizes, each read giving bytes or a failure that says
// why. It never reads outside the files.
//
// Input: records, each a little-endian u32 length and that many bytes (the last one cut by the
// end of the input): the file given, then the files its extent lines name, each name once, in
// the order they first appear.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_mem_file.h"
#include "libblock/bd_smif_vmdk.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"

namespace {

constexpr size_t kMaxFiles = 8;
constexpr uint64_t kMost = 4 << 20;  // bytes of the medium read

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<std::string_view> records(const uint8_t *data, size_t size) {
    std::vector<std::string_view> out;
    for (size_t at = 0; size - at >= 4 && out.size() < kMaxFiles;) {
        const size_t len = std::min<size_t>(load_le<uint32_t>(data + at), size - at - 4);
        out.emplace_back(reinterpret_cast<const char *>(data) + at + 4, len);
        at += 4 + len;
    }
    return out;
}

// The extent files of the input, handed out by name: each name that a line gives gets the
// next file of the input the first time it is asked for; a name past them is not found.
struct extent_files {
    const std::vector<std::string_view> *files;
    std::vector<std::string> named;  // the names given files so far, in order
};

int resolve(void *ctx, const std::string &name, std::string *path, os_file **file,
            struct os_stat *judged, pl_error *err) {
    auto *x = static_cast<extent_files *>(ctx);
    *file = nullptr;
    *judged = {};
    const size_t k =
        static_cast<size_t>(std::find(x->named.begin(), x->named.end(), name) - x->named.begin());
    if (k + 1 >= x->files->size() || name.empty()) {
        ERRP_SET(err, VERR_FILE_NOT_FOUND, "not found");
        return -1;
    }
    if (k == x->named.size()) x->named.push_back(name);
    const std::string_view f = (*x->files)[k + 1];
    *path = fuzz_mem_put(("extent" + std::to_string(k)).c_str(),
                         reinterpret_cast<const uint8_t *>(f.data()), f.size());
    return 0;
}

// The medium read in pieces of piece bytes up to its first failure: the bytes got.
std::string read_medium(smif_vmdk *v, int64_t media, size_t piece) {
    const auto end = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(media), kMost));
    std::string got;
    std::vector<char> buf(piece);
    while (static_cast<int64_t>(got.size()) < end) {
        pl_error err{};
        const int64_t n =
            smif_vmdk_read(v, buf.data(), piece, static_cast<int64_t>(got.size()), &err);
        if (n < 0) {
            check(err.code != 0 && err.message[0] != '\0');
            break;
        }
        check(n > 0 && n <= static_cast<int64_t>(piece));
        got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string_view> files = records(data, size);
    if (files.empty()) return 0;
    const auto *first = reinterpret_cast<const uint8_t *>(files[0].data());
    const std::string path = fuzz_mem_put("image.vmdk", first, files[0].size());
    c_ptr<os_file, os_file_close> given(os_file_open(path.c_str(), OS_FILE_O_RDONLY));
    check(given != nullptr);
    // A sparse file holds its own descriptor, as the driver opens it.
    const bool embedded = files[0].substr(0, 4) == "KDMV";
    extent_files x{&files, {}};
    smif_vmdk *v = nullptr;
    int64_t media = -1;
    pl_error err{};
    const int r =
        smif_vmdk_open(given.get(), path.c_str(), embedded, resolve, &x, &v, &media, &err);
    check(r == 0 ? v != nullptr && media >= 0 : v == nullptr);
    if (r != 0) {
        check(err.code != 0 && err.message[0] != '\0');
        return 0;
    }
    // Pieces across grains and extents, then others: the same bytes as far as both got.
    const std::string a = read_medium(v, media, 3000);
    const std::string b = read_medium(v, media, 65536 + 7);
    const size_t both = std::min(a.size(), b.size());
    check(a.compare(0, both, b, 0, both) == 0);
    smif_vmdk_close(v);
    return 0;
}
