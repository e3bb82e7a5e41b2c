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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_mem_file.h"
#include "libblock/bd_smif_vmdk.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file.h"
#include "libvmdk/libvmdk.h"

namespace {

constexpr size_t kMaxFiles = 8;
constexpr size_t kMaxDescriptor = 1 << 20;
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

// The descriptor's text as libvmdk finds it: the file, or what a sparse extent's header
// places (bounded by the file).
std::string_view descriptor(std::string_view file) {
    if (file.size() >= VMDK_HEAD_SIZE && file.substr(0, 4) == "KDMV") {
        const auto *h = reinterpret_cast<const uint8_t *>(file.data());
        const uint64_t at = load_le<uint64_t>(h + VMDK_OFF_DESC_OFFSET);
        const uint64_t len = load_le<uint64_t>(h + VMDK_OFF_DESC_SIZE);
        if (at > file.size() / 512 || len > kMaxDescriptor / 512) return {};
        file = file.substr(at * 512, len * 512);
    }
    return file.substr(0, std::min(file.size(), kMaxDescriptor));
}

// What libvmdk lists of the extent lines, read here on their own: the quoted name of each
// line that starts with an access word, and the sectors they add up to (-1: too many).
struct listed {
    std::vector<std::string> names;
    int64_t media = 0;
};
listed list_extents(std::string_view text) {
    listed l;
    std::istringstream in{std::string(text.substr(0, text.find('\0')))};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string access;
        uint64_t sectors = 0;
        if (!(words >> access >> sectors) ||
            (access != "RW" && access != "RDONLY" && access != "NOACCESS"))
            continue;
        const size_t open = line.find('"');
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        l.names.push_back(close == std::string::npos ? ""
                                                     : line.substr(open + 1, close - open - 1));
        if (l.media < 0 || sectors > (uint64_t{1} << 40)) {
            l.media = -1;
        } else {
            l.media += static_cast<int64_t>(sectors * 512);
        }
    }
    return l;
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
    const listed l = list_extents(descriptor(files[0]));
    if (l.names.empty() || l.media < 0) return 0;
    c_ptr<os_file, os_file_close> given(os_file_open(path.c_str(), OS_FILE_O_RDONLY));
    check(given != nullptr);
    // A sparse file with its own descriptor is its one extent, as the driver opens it; else the
    // extents' files follow in the input, and a missing one would not have opened.
    const bool own = files[0].substr(0, 4) == "KDMV" && l.names.size() == 1;
    std::vector<std::string> paths(l.names.size());
    std::vector<smif_vmdk_file> extents(l.names.size());
    std::vector<std::string> named;  // the names given files so far, in order
    for (size_t i = 0; i < l.names.size(); ++i) {
        if (own) {
            paths[i] = path;
        } else if (!l.names[i].empty()) {
            const size_t k = static_cast<size_t>(std::find(named.begin(), named.end(), l.names[i]) -
                                                 named.begin());
            if (k == named.size()) named.push_back(l.names[i]);
            if (k + 1 >= files.size()) return 0;
            const std::string name = "extent" + std::to_string(k);
            paths[i] =
                fuzz_mem_put(name.c_str(), reinterpret_cast<const uint8_t *>(files[k + 1].data()),
                             files[k + 1].size());
        }
        extents[i] =
            smif_vmdk_file{l.names[i].c_str(), paths[i].c_str(), own ? given.get() : nullptr};
    }
    smif_vmdk *v = nullptr;
    pl_error err{};
    const int r = smif_vmdk_open(given.get(), path.c_str(), extents.data(),
                                 static_cast<int>(extents.size()), l.media, &v, &err);
    check(r == 0 ? v != nullptr : v == nullptr);
    if (r < 0) check(err.code != 0 && err.message[0] != '\0');
    if (r != 0) return 0;
    // Pieces across grains and extents, then others: the same bytes as far as both got.
    const std::string a = read_medium(v, l.media, 3000);
    const std::string b = read_medium(v, l.media, 65536 + 7);
    const size_t both = std::min(a.size(), b.size());
    check(a.compare(0, both, b, 0, both) == 0);
    smif_vmdk_close(v);
    return 0;
}
