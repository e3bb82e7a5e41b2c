// The checks made before an image library reads a file, on headers built byte by byte: what
// passes, what is refused with which code and message, and hostile sizes that must not reach
// the library; the sizes of a split raw set's segments. Images made by the peers are in
// bd_smif_test.cpp and its neighbours.
#include "libblock/bd_smif_chk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "libvmdk/libvmdk.h"
#include "support/file_fixture.h"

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

// A sparse VMDK extent header: version 1, deflate given or not, flags as given.
std::string vmdk_head(uint32_t version, uint32_t flags, uint16_t method) {
    std::string h(512, '\0');
    std::memcpy(h.data(), "KDMV", 4);
    store_le<uint32_t>(h.data() + VMDK_OFF_VERSION, version);
    store_le<uint32_t>(h.data() + VMDK_OFF_FLAGS, flags);
    store_le<uint16_t>(h.data() + VMDK_OFF_COMPRESS, method);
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

// A version 3 header whose extensions name incompatible feature bit 5 "frobnicate" (and bit
// 6 nothing: an entry of another type), in a feature name table.
std::string qcow3_named_bit5() {
    std::string ext(8 + 2 * 48 + 8, '\0');
    store_be<uint32_t>(ext.data(), 0x6803f857);
    store_be<uint32_t>(ext.data() + 4, 2 * 48);
    ext[8] = 0;  // incompatible
    ext[9] = 5;
    std::memcpy(ext.data() + 10, "frobnicate", 10);
    ext[8 + 48] = 1;  // compatible
    ext[9 + 48] = 6;
    std::memcpy(ext.data() + 10 + 48, "compatible six", 14);
    std::string h = qcow(3);
    h.replace(112, ext.size(), ext);
    return with_be<uint64_t>(h, 72, uint64_t{3} << 5);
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
         "uses an external data file, unknown incompatible feature bit 5: not supported"},
        // The image's feature name table names the bits it sets; the entries of other types
        // name no incompatible bit.
        {"unknown incompatible features named", qcow3_named_bit5(), SMIF_LAYOUT_QCOW,
         VERR_NOT_SUPPORTED,
         "uses unknown incompatible feature bit 5 (\"frobnicate\"), unknown incompatible "
         "feature bit 6: not supported"},
        {"extended L2 entries", with_be<uint64_t>(v3, 72, 0x10), SMIF_LAYOUT_QCOW,
         VERR_NOT_SUPPORTED, "uses extended L2 entries: not supported"},
        {"compression type without its bit", with_be<uint32_t>(v3, 104, 0x01000000),
         SMIF_LAYOUT_QCOW, VERR_NOT_SUPPORTED, "compression type other than zlib (zstd)"},
        // Compatible and auto-clear bits may be ignored by a reader, known or not.
        {"unknown compatible features", with_be<uint64_t>(v3, 80, (uint64_t{1} << 40) | 2),
         SMIF_LAYOUT_QCOW, 0, ""},
        {"unknown auto-clear features", with_be<uint64_t>(v3, 88, ~uint64_t{0}), SMIF_LAYOUT_QCOW,
         0, ""},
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
        {"VMDK stream header", vmdk_head(3, 0x30003, 1), SMIF_LAYOUT_VMDK_SPARSE, 0, ""},
        // The method says how grains lie, the compressed flag may be lost; flags of the low
        // half are hints.
        {"VMDK compressed without the flag", vmdk_head(3, 0x20001, 1), SMIF_LAYOUT_VMDK_SPARSE, 0,
         ""},
        {"VMDK unknown compatible flag", vmdk_head(1, 0x8003, 0), SMIF_LAYOUT_VMDK_SPARSE, 0, ""},
        {"VMDK version 4", vmdk_head(4, 0x3, 0), SMIF_LAYOUT_VMDK_SPARSE, VERR_NOT_SUPPORTED,
         "VMDK sparse extent header: version 4: not supported"},
        {"VMDK unknown incompatible flags", vmdk_head(3, 0x80070003, 1), SMIF_LAYOUT_VMDK_SPARSE,
         VERR_NOT_SUPPORTED, "unknown incompatible flags 0x80040000: not supported"},
        {"VMDK compression method 2", vmdk_head(3, 0x30003, 2), SMIF_LAYOUT_VMDK_SPARSE,
         VERR_NOT_SUPPORTED, "compression method 2: not supported"},
        {"VMDK compressed flag without a method", vmdk_head(3, 0x10003, 0), SMIF_LAYOUT_VMDK_SPARSE,
         VERR_NOT_SUPPORTED, "compression method 0: not supported"},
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

// smif_check_split_set over the segments named: its result, err set as it sets it.
int check_set(const std::vector<std::string> &names, pl_error *err) {
    std::vector<const char *> list;
    for (const std::string &n : names) list.push_back(n.c_str());
    return smif_check_split_set(list.data(), static_cast<int>(list.size()), err);
}

// A split set is read as its segments one after another: every segment but the last as long
// as the first, the last no longer. One cut short or grown moves every byte after it.
TEST(SmifCheck, SplitSetSegmentSizes) {
    struct Case {
        const char *what;
        std::vector<size_t> sizes;
        int32_t code;
        const char *message;
    };
    const Case cases[] = {
        {"one segment", {700}, 0, ""},
        {"equal segments", {1000, 1000, 1000}, 0, ""},
        {"a shorter last one", {1000, 1000, 1}, 0, ""},
        {"an empty last one", {1000, 0}, 0, ""},
        {"a middle one cut short",
         {1000, 900, 1000},
         VERR_INVALID_FILE_BODY,
         "seg.002 holds 900 bytes, the first one (*seg.001) 1000: a segment cut short or grown"},
        {"a middle one grown",
         {1000, 1000, 1001, 5},
         VERR_INVALID_FILE_BODY,
         "seg.003 holds 1001 bytes"},
        {"the first one cut short",
         {500, 1000},
         VERR_INVALID_FILE_BODY,
         "seg.002 holds 1000 bytes, the first one (*seg.001) 500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        jt_test::ScratchDir d;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            names.push_back(d / ("seg.00" + std::to_string(i + 1)));
            jt_test::write_file(names.back(), std::string(c.sizes[i], 's'));
        }
        pl_error err{};
        EXPECT_EQ(check_set(names, &err), c.code == 0 ? 0 : -1);
        EXPECT_EQ(err.code, c.code) << err.message;
        const std::string message = c.message;
        const std::string got = err.message;
        // The directory's name is left out of the pattern at its '*'.
        const size_t star = message.find('*');
        EXPECT_NE(got.find(message.substr(0, star)), std::string::npos) << got;
        if (star != std::string::npos) {
            EXPECT_NE(got.find(message.substr(star + 1)), std::string::npos) << got;
        }
    }
}

// split numbers from 0 as readily as from 1: a set named from .001 with a .000 beside it
// would be read without its first segment.
TEST(SmifCheck, SplitSetNamedPastItsFirstSegment) {
    struct Case {
        const char *what;
        std::vector<std::string> present;  // the set named from present[0]
        std::vector<std::string> beside;   // files beside it, not named
        int32_t code;
    };
    const Case cases[] = {
        {"numbered from 0, named from 1",
         {"seg.001", "seg.002"},
         {"seg.000"},
         VERR_INVALID_PARAMETER},
        {"numbered from 0, named from 0", {"seg.000", "seg.001"}, {}, 0},
        {"numbered from 1", {"seg.001", "seg.002"}, {}, 0},
        {"a segment 0 of another width", {"seg.001", "seg.002"}, {"seg.0000"}, 0},
        {"a segment 0 of another name", {"seg.001", "seg.002"}, {"other.000"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        jt_test::ScratchDir d;
        std::vector<std::string> names;
        for (const std::string &n : c.present) {
            names.push_back(d / n);
            jt_test::write_file(names.back(), std::string(100, 's'));
        }
        for (const std::string &n : c.beside) jt_test::write_file(d / n, std::string(100, 'z'));
        pl_error err{};
        EXPECT_EQ(check_set(names, &err), c.code == 0 ? 0 : -1);
        EXPECT_EQ(err.code, c.code) << err.message;
        if (c.code != 0) {
            EXPECT_NE(std::string(err.message).find("seg.000 stands before "), std::string::npos)
                << err.message;
        }
    }
}

}  // namespace
