// The checks made before an image library reads a file, on headers built byte by byte: what
// passes, what is refused with which code and message, and hostile sizes that must not reach
// the library. Images made by the peers are in bd_smif_test.cpp.
#include "libblock/bd_smif_chk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "libpal/basic/byte_order.h"

namespace {

struct Mem {
    std::string bytes;
    bool fail = false;  // every read fails
};

int64_t mem_read(void *ctx, void *buf, size_t len, int64_t offset) {
    const auto *m = static_cast<const Mem *>(ctx);
    if (m->fail) return -1;
    if (offset >= static_cast<int64_t>(m->bytes.size())) return 0;
    const size_t n = std::min(len, m->bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf, m->bytes.data() + offset, n);
    return static_cast<int64_t>(n);
}

// A qcow2 header of the given version (2 or 3) for a 1 MiB medium in 64 KiB clusters, what
// follows it (a backing file's name), and its one-entry L1 table in the second cluster.
std::string qcow(uint32_t version, const std::string &after = "") {
    std::string h(version == 3 ? 112 : 72, '\0');
    std::memcpy(h.data(), "QFI\xfb", 4);
    store_be<uint32_t>(h.data() + 4, version);
    store_be<uint32_t>(h.data() + 20, 16);                      // cluster_bits
    store_be<uint64_t>(h.data() + 24, 1 << 20);                 // size
    store_be<uint32_t>(h.data() + 36, 1);                       // l1_size
    store_be<uint64_t>(h.data() + 40, 1 << 16);                 // l1_table_offset
    if (version == 3) store_be<uint32_t>(h.data() + 100, 112);  // header_length
    h += after;
    h.resize((1 << 16) + 8, '\0');
    return h;
}

// A backing file name with a terminal title sequence, a line break, DEL, a raw C1 CSI, the
// same in UTF-8 and an ordinary accented letter.
constexpr char kControlName[] = "a\x1b]0;T\x07\r\n\x7f\x9b\xc2\x9b\xc3\xa9z";

template <typename T>
std::string with_be(std::string s, size_t at, T v) {
    store_be<T>(s.data() + at, v);
    return s;
}

// A fixed VHD of 1024 bytes of data and its footer.
std::string vhd_fixed(bool good_sum) {
    std::string s(1024 + 512, '\0');
    char *f = s.data() + 1024;
    std::memcpy(f, "conectix", 8);
    store_be<uint64_t>(f + 16, ~uint64_t{0});
    store_be<uint64_t>(f + 48, 1024);
    store_be<uint32_t>(f + 60, 2);
    uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<uint8_t>(f[i]);
    store_be<uint32_t>(f + 64, good_sum ? ~sum : sum);
    return s;
}

TEST(SmifCheck, HeadersBuiltByteByByte) {
    std::string sparse_vmdk = "KDMV" + std::string(508, '\0');
    std::string dyn_vhd = vhd_fixed(true);
    // A dynamic disk whose header lies past the end of the file.
    store_be<uint32_t>(dyn_vhd.data() + 1024 + 60, 3);
    store_be<uint64_t>(dyn_vhd.data() + 1024 + 16, 1 << 20);
    store_be<uint32_t>(dyn_vhd.data() + 1024 + 64, 0);
    uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<uint8_t>(dyn_vhd[1024 + i]);
    store_be<uint32_t>(dyn_vhd.data() + 1024 + 64, ~sum);
    const std::string v3 = qcow(3);
    struct Case {
        const char *what;
        std::string bytes;
        smif_layout layout;
        int32_t code;  // 0: passes
        const char *message;
    };
    const Case cases[] = {
        {"empty file", "", SMIF_LAYOUT_OTHER, 0, ""},
        {"no known structure", std::string(4096, 'x'), SMIF_LAYOUT_OTHER, 0, ""},
        {"qcow2", qcow(2), SMIF_LAYOUT_QCOW, 0, ""},
        {"qcow3", v3, SMIF_LAYOUT_QCOW, 0, ""},
        {"qcow3 dirty and corrupt bits only", with_be<uint64_t>(v3, 72, 3), SMIF_LAYOUT_QCOW, 0,
         ""},
        {"qcow header cut", qcow(2).substr(0, 40), SMIF_LAYOUT_QCOW, VERR_INVALID_FILE_HEAD,
         "header cut short: 40 of 72 bytes"},
        {"qcow version 4", with_be<uint32_t>(qcow(2), 4, 4), SMIF_LAYOUT_QCOW, VERR_NOT_SUPPORTED,
         "version 4: not supported"},
        {"clusters too small", with_be<uint32_t>(qcow(2), 20, 8), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "cluster_bits=8 out of range"},
        {"clusters too large", with_be<uint32_t>(qcow(2), 20, 22), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "cluster_bits=22 out of range"},
        {"L1 table short of the medium", with_be<uint64_t>(qcow(2), 24, uint64_t{1} << 40),
         SMIF_LAYOUT_QCOW, VERR_INVALID_FILE_HEAD, "L1 table of 1 entries for 1099511627776"},
        {"L1 table of 4 GiB", with_be<uint32_t>(qcow(2), 36, 0x20000000), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "L1 table of 4294967296 bytes"},
        // The tables where qemu opens them, and the L1 entries read from the file itself.
        {"L1 table off the cluster grid", with_be<uint64_t>(qcow(2), 40, (1 << 16) + 8),
         SMIF_LAYOUT_QCOW, VERR_INVALID_FILE_HEAD,
         "L1 table offset 65544 not aligned to the 65536-byte clusters"},
        {"L1 table past the end", with_be<uint64_t>(qcow(3), 40, 2 << 16), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD,
         "L1 table at offset 131072 (8 bytes) past the end of the file (65544 bytes)"},
        {"L1 table cut by the end", qcow(2).substr(0, (1 << 16) + 7), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "L1 table at offset 65536 (8 bytes) past the end"},
        {"refcount table off the cluster grid", with_be<uint64_t>(qcow(2), 48, 4096),
         SMIF_LAYOUT_QCOW, VERR_INVALID_FILE_HEAD,
         "refcount table offset 4096 not aligned to the 65536-byte clusters"},
        {"refcount table of 8 MiB", with_be<uint32_t>(qcow(2), 56, 128), SMIF_LAYOUT_QCOW, 0, ""},
        {"refcount table over 8 MiB", with_be<uint32_t>(qcow(2), 56, 129), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "refcount table of 8454144 bytes"},
        {"too many snapshots", with_be<uint32_t>(qcow(2), 60, 70000), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "70000 snapshots"},
        {"version 3 header length", with_be<uint32_t>(v3, 100, 100), SMIF_LAYOUT_QCOW,
         VERR_INVALID_FILE_HEAD, "length 100 out of range"},
        {"unknown incompatible feature", with_be<uint64_t>(v3, 72, 0x24), SMIF_LAYOUT_QCOW,
         VERR_NOT_SUPPORTED,
         "uses an external data file, unknown incompatible features 0x20: not supported"},
        {"encrypted", with_be<uint32_t>(qcow(2), 32, 1), SMIF_LAYOUT_QCOW, VERR_NOT_SUPPORTED,
         "encrypted (method 1)"},
        {"backing file named past the end",
         with_be<uint64_t>(with_be<uint32_t>(qcow(2), 16, 8), 8, 1 << 20), SMIF_LAYOUT_QCOW,
         VERR_NOT_SUPPORTED, "backing file (its name past the end of the file)"},
        {"backing file", with_be<uint64_t>(with_be<uint32_t>(qcow(2, "base.img"), 16, 8), 8, 72),
         SMIF_LAYOUT_QCOW, VERR_NOT_SUPPORTED, "backing file (base.img)"},
        // Every control byte of the name (C0, DEL, raw C1 and C1 in UTF-8) is escaped; other
        // UTF-8 text stays as it is.
        {"backing file named with control bytes",
         with_be<uint64_t>(with_be<uint32_t>(qcow(2, kControlName), 16, sizeof(kControlName) - 1),
                           8, 72),
         SMIF_LAYOUT_QCOW, VERR_NOT_SUPPORTED,
         "backing file (a\\x1b]0;T\\x07\\r\\n\\x7f\\x9b\\u009b\xc3\xa9z)"},
        {"sparse VMDK extent", sparse_vmdk, SMIF_LAYOUT_VMDK_SPARSE, 0, ""},
        {"fixed VHD", vhd_fixed(true), SMIF_LAYOUT_VHD, 0, ""},
        {"fixed VHD footer damaged", vhd_fixed(false), SMIF_LAYOUT_VHD, VERR_INVALID_FILE_HEAD,
         "VHD footer at offset 1024: checksum mismatch"},
        {"dynamic header past the end", dyn_vhd, SMIF_LAYOUT_VHD, VERR_INVALID_FILE_HEAD,
         "VHD dynamic header at offset 1048576: not found"},
        {"VHDX file identifier only", "vhdxfile" + std::string(4088, '\0'), SMIF_LAYOUT_VHDX,
         VERR_INVALID_FILE_HEAD, "no valid VHDX header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mem m{c.bytes};
        pl_error err{};
        smif_image_info info{};
        const int r =
            smif_check_image(mem_read, &m, static_cast<int64_t>(c.bytes.size()), &info, &err);
        EXPECT_EQ(info.layout, c.layout);
        EXPECT_EQ(r, c.code == 0 ? 0 : -1);
        EXPECT_EQ(err.code, c.code) << err.message;
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
    }
    // A file that cannot be read is refused as such.
    Mem broken{qcow(2), true};
    pl_error err{};
    smif_image_info info{};
    EXPECT_EQ(
        smif_check_image(mem_read, &broken, static_cast<int64_t>(broken.bytes.size()), &info, &err),
        -1);
    EXPECT_EQ(err.code, VERR_READ_ERROR);
}

}  // namespace
