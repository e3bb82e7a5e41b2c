// qcow images read by the libyal image driver's own cluster walk: headers and L2 entries edited
// by hand held against qemu-img convert and check, what the walk refuses by itself, and one
// open file for the checks and the walk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "libblock/bd_smif_chk.h"
#include "libblock/bd_smif_qcow.h"
#include "libblock/block.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"
#include "support/edited_image.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"

namespace {

using jt_test::EditedImage;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

// qemu-img lays out a 1 MiB image of 4 KiB clusters as: header, refcount table, refcount
// block, L1 table, then the L2 table at 16384 and the data clusters in order from 20480.
constexpr size_t kL2 = 16384;
constexpr uint64_t kCopied = uint64_t{1} << 63;

class SmifQcowEdited : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const ScratchDir &d = *dir_;
        write_file(d / "src.raw", jt_test::random_string(1 << 20, 67));
        jt_test::peer_ok("cd '" + d.path() + R"(' && set -e
qemu-img convert -f raw -O qcow2 -o cluster_size=4096 src.raw v3.qcow2
qemu-img convert -f raw -O qcow2 -o cluster_size=4096,compat=0.10 src.raw v2.qcow2
qemu-img create -q -f qcow2 -o cluster_size=4096 -b v3.qcow2 -F qcow2 backed.qcow2
qemu-img create -q -f qcow2 -o data_file=data_file.bin data_file.qcow2 1M
qemu-img create -q -f qcow2 -o extended_l2=on extended_l2.qcow2 1M
qemu-img convert -f raw -O qcow src.raw v1.qcow
qemu-img create -q -f qcow v1_packed.qcow 1M
qemu-io -f qcow -c 'write -c -P 0x41 0 4k' -c 'write -c -P 0x42 8k 4k' -c 'write -P 0x43 20k 4k' \
  v1_packed.qcow >/dev/null
)");
        const std::string v2 = read_file(d / "v2.qcow2");
        const std::string v3 = read_file(d / "v3.qcow2");
        ASSERT_EQ(load_be<uint64_t>(v3.data() + 12288), kCopied | kL2) << "L1 entry 0";
        ASSERT_EQ(load_be<uint64_t>(v3.data() + kL2 + 8), kCopied | 24576) << "L2 entry 1";
        ASSERT_EQ(load_be<uint64_t>(v2.data() + kL2 + 8), kCopied | 24576) << "L2 entry 1";
        struct Edit {
            const char *file;
            bool v2;
            size_t at;
            uint64_t value;
        };
        const Edit edits[] = {
            // Bit 0 of an L2 entry, the zero flag of version 3, means nothing before it.
            {"v2_bit0.qcow2", true, kL2 + 8, kCopied | 24576 | 1},
            // Zero flags whose kept cluster is off the grid, past the end, or sound.
            {"zeroed_off_grid.qcow2", false, kL2 + 8, kCopied | (24576 + 512) | 1},
            {"zeroed_past_end.qcow2", false, kL2 + 8, kCopied | (1 << 28) | 1},
            {"zeroed_kept.qcow2", false, kL2 + 8, kCopied | 24576 | 1},
            // Feature bits: compatible (offset 80) and auto-clear (88) ones a reader may pass,
            // known or not; the incompatible ones (72) that only concern writers (dirty,
            // corrupt); one it does not know.
            {"compat_bit1.qcow2", false, 80, 2},
            {"compat_bit40.qcow2", false, 80, uint64_t{1} << 40},
            {"autoclear_bit5.qcow2", false, 88, 1 << 5},
            {"dirty_corrupt.qcow2", false, 72, 3},
            {"unknown_bit5.qcow2", false, 72, 1 << 5},
        };
        for (const Edit &e : edits) {
            std::string b = e.v2 ? v2 : v3;
            store_be<uint64_t>(b.data() + e.at, e.value);
            write_file(d / e.file, b);
        }
        // Version 1: header, the L1 table at 48, the L2 table at 4096, the data clusters in
        // order from 8192. Its entries are byte offsets; bit 63 marks a compressed cluster,
        // its stored bytes counted above the offset's 51 bits.
        const std::string v1 = read_file(d / "v1.qcow");
        ASSERT_EQ(load_be<uint64_t>(v1.data() + 40), 48u) << "L1 table";
        ASSERT_EQ(load_be<uint64_t>(v1.data() + 48), 4096u) << "L1 entry 0";
        ASSERT_EQ(load_be<uint64_t>(v1.data() + 4096 + 8), 12288u) << "L2 entry 1";
        // The same file read with 512-byte clusters: the L2 table spans 8 of them and reaches
        // 256 KiB; each entry names the first 512 bytes of a 4 KiB source cluster.
        std::string small = v1;
        small[32] = 9;
        write_file(d / "v1_small_clusters.qcow", small);
        constexpr uint64_t kPackedV1 = uint64_t{1} << 63;
        const Edit v1_edits[] = {
            {"v1_packed_bit.qcow", false, 4096 + 8, kPackedV1 | 12288},
            {"v1_packed_in_header.qcow", false, 4096 + 8, kPackedV1 | (uint64_t{100} << 51)},
            {"v1_off_grid.qcow", false, 4096 + 8, 2048},
            {"v1_in_l2.qcow", false, 4096 + 8, 4096},
            {"v1_past_end.qcow", false, 4096 + 8, 1 << 28},
            {"v1_l1_in_l1.qcow", false, 48, 48},
            {"v1_l1_past_end.qcow", false, 40, 1 << 28},
        };
        for (const Edit &e : v1_edits) {
            std::string b = v1;
            store_be<uint64_t>(b.data() + e.at, e.value);
            write_file(d / e.file, b);
        }
        std::string small_in_l2 = small;
        store_be<uint64_t>(small_in_l2.data() + 4096 + 8, 4096 + 512);
        write_file(d / "v1_small_in_l2.qcow", small_in_l2);
        // Sizes qemu refuses, or reads as its whole sectors.
        for (const auto &[file, size] :
             {std::pair{"v1_size_1.qcow", uint64_t{1}},
              std::pair{"v1_size_odd.qcow", uint64_t{(1 << 20) - 100}}}) {
            std::string b = v1;
            store_be<uint64_t>(b.data() + 24, size);
            write_file(d / file, b);
        }
        // A backing file's name of no bytes names none.
        std::string unnamed = v1;
        store_be<uint64_t>(unnamed.data() + 8, 48);
        write_file(d / "v1_backing_unnamed.qcow", unnamed);
        std::string wide_l2 = v1;
        wide_l2[33] = 14;
        write_file(d / "v1_l2_bits_14.qcow", wide_l2);
        verdicts_ = jt_test::qemu_img_verdicts(d, kTable);
    }
    static void TearDownTestSuite() { delete dir_; }

    static const std::vector<EditedImage> kTable;
    static ScratchDir *dir_;
    static std::string verdicts_;
};
ScratchDir *SmifQcowEdited::dir_;
std::string SmifQcowEdited::verdicts_;

const std::vector<EditedImage> SmifQcowEdited::kTable = {
    {"v3.qcow2", 0, ""},
    {"v2.qcow2", 0, ""},
    // qemu-img convert fails: "Zero cluster entry found in pre-v3 image".
    {"v2_bit0.qcow2", VERR_INVALID_FILE_BODY,
     "L2 entry 1 of the table at offset 16384 (medium offset 4096): bit 0 set, which a version "
     "2 image reserves",
     true, true},
    {"zeroed_off_grid.qcow2", VERR_INVALID_FILE_BODY,
     "L2 entry 1 of the table at offset 16384 (medium offset 4096): zeroed cluster at offset "
     "25088 not aligned to the 4096-byte clusters",
     true, true},
    // qemu-img convert reads zeros there; its check calls the image corrupt.
    {"zeroed_past_end.qcow2", VERR_INVALID_FILE_BODY,
     "(medium offset 4096): zeroed cluster at offset 268435456 past the end of the file", true,
     true},
    {"zeroed_kept.qcow2", 0, ""},
    {"compat_bit1.qcow2", 0, ""},
    {"compat_bit40.qcow2", 0, ""},
    {"autoclear_bit5.qcow2", 0, ""},
    {"dirty_corrupt.qcow2", 0, ""},
    {"unknown_bit5.qcow2", VERR_NOT_SUPPORTED,
     "qcow image uses unknown incompatible feature bit 5: not supported", false, true},
    // qemu-img reads these through the files they name, or entries of another width; the walk
    // reads neither.
    {"backed.qcow2", VERR_NOT_SUPPORTED, "with a backing file (v3.qcow2), which is not read"},
    {"data_file.qcow2", VERR_NOT_SUPPORTED, "uses an external data file: not supported"},
    {"extended_l2.qcow2", VERR_NOT_SUPPORTED, "uses extended L2 entries: not supported"},
    // Version 1, read by the same walk with its own field sizes.
    {"v1.qcow", 0, ""},
    {"v1_packed.qcow", 0, ""},
    {"v1_small_clusters.qcow", 0, ""},
    // qemu-img convert fails: the stored bytes' count is 0, nothing inflates.
    {"v1_packed_bit.qcow", VERR_INVALID_FILE_BODY,
     "compressed data at offset 12288 inflate to 0 of 4096 bytes", true, true},
    // qemu-img reads the header's bytes, its image's own, as the medium's (or a cluster
    // across the end of the file as zeros); the walk reads no cluster there.
    {"v1_packed_in_header.qcow", VERR_INVALID_FILE_BODY,
     "L2 entry 1 of the table at offset 4096 (medium offset 4096): compressed cluster at offset "
     "0 inside the header",
     true},
    {"v1_off_grid.qcow", VERR_INVALID_FILE_BODY,
     "L2 entry 1 of the table at offset 4096 (medium offset 4096): cluster at offset 2048 not "
     "aligned to the 4096-byte clusters",
     true},
    {"v1_in_l2.qcow", VERR_INVALID_FILE_BODY,
     "L2 entry 1 of the table at offset 4096 (medium offset 4096): cluster at offset 4096 inside "
     "an L2 table",
     true},
    {"v1_small_in_l2.qcow", VERR_INVALID_FILE_BODY,
     "L2 entry 1 of the table at offset 4096 (medium offset 512): cluster at offset 4608 inside "
     "an L2 table",
     true},
    {"v1_past_end.qcow", VERR_INVALID_FILE_BODY,
     "(medium offset 4096): cluster at offset 268435456 past the end of the file", true},
    {"v1_l1_in_l1.qcow", VERR_INVALID_FILE_BODY,
     "L1 entry 0 (medium offset 0): L2 table at offset 48 not aligned to the 4096-byte clusters",
     true},
    // qemu-img reads a table past the end of the file as zeros.
    {"v1_l1_past_end.qcow", VERR_INVALID_FILE_HEAD,
     "L1 table at offset 268435456 (8 bytes) past the end of the file"},
    {"v1_size_1.qcow", VERR_INVALID_FILE_HEAD, "header: size 1 too small", false, true},
    {"v1_size_odd.qcow", 0, ""},
    {"v1_backing_unnamed.qcow", 0, ""},
    {"v1_l2_bits_14.qcow", VERR_INVALID_FILE_HEAD,
     "header: cluster_bits=12 l2_bits=14 out of range", false, true},
};

TEST_F(SmifQcowEdited, ReadAsQemuImgDoesOrRefusedNamingTheEntryOrFeature) {
    jt_test::expect_edited_images(*dir_, kTable, verdicts_, read_file(*dir_ / "src.raw"));
    // The zero flag reads as zeros, the rest of the image as its source.
    std::string want = read_file(*dir_ / "src.raw");
    want.replace(4096, 4096, std::string(4096, '\0'));
    EXPECT_TRUE(read_file(*dir_ / "zeroed_kept.qcow2.raw") == want);
}

// The walk refuses by itself what it cannot read, given the geometry the checks found: an
// unallocated cluster is zeros only where no backing file holds it.
TEST_F(SmifQcowEdited, TheWalkRefusesWhatItCannotReadByItself) {
    for (const char *name :
         {"backed.qcow2", "data_file.qcow2", "extended_l2.qcow2", "unknown_bit5.qcow2"}) {
        SCOPED_TRACE(name);
        const std::string path = *dir_ / name;
        c_ptr<os_file, os_file_close> f(os_file_open(path.c_str(), OS_FILE_O_RDONLY));
        ASSERT_TRUE(f);
        const int64_t size = os_file_size(f.get());
        smif_image_info info{};
        pl_error checked{};
        ASSERT_EQ(smif_check_image(smif_os_file_read, f.get(), size, &info, &checked), -1);
        ASSERT_EQ(info.layout, SMIF_LAYOUT_QCOW);
        const smif_map_file file{smif_os_file_read, f.get(), size, path.c_str(), true};
        smif_qcow *q = nullptr;
        pl_error err{};
        EXPECT_EQ(smif_qcow_open(file, info.qcow, &q, &err), -1);
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_STREQ(err.message, checked.message);
    }
}

// Another file takes the image's name right after its first open (another user replacing a
// file in a folder open to them): every byte still comes from the file that was checked, for
// each single-file image the driver walks itself. With a second open, the walk read the new
// file with the first one's geometry: a qcow2 image's backing file's clusters as zeros, a
// dynamic VHD's or sparse VMDK's other blocks.
TEST_F(SmifQcowEdited, TheFileCheckedIsTheFileRead) {
    const ScratchDir &d = *dir_;
    jt_test::peer_ok("cd '" + d.path() + R"(' && set -e
head -c 1048576 /dev/zero | tr '\0' 'x' > other.raw
qemu-img convert -f raw -O vpc src.raw swap.vhd
qemu-img convert -f raw -O vpc other.raw swap_new.vhd
qemu-img convert -f raw -O vmdk src.raw swap.vmdk
qemu-img convert -f raw -O vmdk other.raw swap_new.vmdk
cp v3.qcow2 swap.qcow2
cp backed.qcow2 swap_new.qcow2
for f in swap.qcow2 swap.vhd swap.vmdk; do qemu-img convert -O raw $f $f.raw; done
)");
    bd_init();
    for (const char *name : {"swap.qcow2", "swap.vhd", "swap.vmdk"}) {
        SCOPED_TRACE(name);
        const std::string path = d / name;
        const std::string replacement =
            path.substr(0, path.rfind('.')) + "_new" + path.substr(path.rfind('.'));
        const std::string new_bytes = read_file(replacement);
        jt_test::FaultFile files(path);
        files.only(path);
        int opens = 0;
        files.after_open([&](const std::string &) {
            if (opens++ == 0) std::filesystem::rename(replacement, path);
        });
        pl_error err{};
        c_ptr<bd_dev, bd_close> dev(
            bd_open2s(path.c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &err));
        ASSERT_TRUE(dev) << err.message;
        EXPECT_EQ(opens, 1);
        EXPECT_TRUE(read_file(path) == new_bytes) << "the name holds the other file";
        const std::string want = read_file(path + ".raw");
        ASSERT_EQ(bd_fsize(dev.get()), static_cast<int64_t>(want.size()));
        std::string got(want.size(), '\0');
        ASSERT_EQ(bd_pread(dev.get(), got.data(), got.size(), 0), static_cast<int64_t>(got.size()))
            << bd_last_errstr(dev.get());
        EXPECT_TRUE(got == want);
    }
}

}  // namespace
