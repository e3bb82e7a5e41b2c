// VHDs read by the libyal image driver's own block reader: sector bitmaps applied, blocks
// placed past the end of the file, blocks of few sectors made by hand, the disk's size from
// the footer; VHD and VHDX images qemu-img made and edited by hand held against qemu-img's
// reading of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/smif_hostile.h"
#include "libblock/smif_test_util.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/hash/crc.h"
#include "support/edited_image.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/test_data.h"

namespace {

using jt_test::EditedImage;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;
using smif_test::Image;
using smif_test::kRead;
using smif_test::same_bytes;
using smif_test::SmifHostile;
using smif_test::vhd_reseal;

// A dynamic VHD's data is read by the driver from the allocation table (libvhdi looks every
// sector up on its own): a sector whose bitmap bit is clear reads as zeros, as the format
// means it (qemu-img ignores the bitmap), and a block placed past the end of the file fails
// its reads instead of reading short.
TEST_F(SmifHostile, DynamicVhdBlocksFromTheirTable) {
    const ScratchDir &d = *dir_;
    std::string img = read_file(d / "bitmap.vhd");
    const uint64_t table = load_be<uint64_t>(img.data() + 512 + 16);
    const size_t block0 = size_t{load_be<uint32_t>(img.data() + table)} * 512;
    img[block0] = '\x7f';        // sector 0
    img[block0 + 1] = '\0';      // sectors 8 to 15
    img[block0 + 100] = '\xaa';  // sectors 801, 803, 805, 807
    write_file(d / "bitmap.vhd", img);
    std::string want = read_file(d / "dyn.vhd.raw");
    for (const size_t sector : {0, 8, 9, 10, 11, 12, 13, 14, 15, 801, 803, 805, 807})
        std::fill_n(want.begin() + static_cast<long>(sector * 512), 512, '\0');
    {
        Image vhd(d / "bitmap.vhd", kRead);
        ASSERT_NE(vhd.dev, nullptr);
        EXPECT_TRUE(same_bytes(vhd.read_all(1000000), want));
    }
    // The block placed far past the end of the file: refused before any byte is read.
    std::string far = read_file(d / "bat_past_end.vhd");
    store_be<uint32_t>(far.data() + table, 0x00800000);
    write_file(d / "bat_past_end.vhd", far);
    Image vhd;
    EXPECT_FALSE(vhd.open(d / "bat_past_end.vhd", kRead));
    EXPECT_EQ(vhd.code(), VERR_INVALID_FILE_BODY);
    EXPECT_NE(vhd.error().find("VHD block allocation table entry 0 (medium offset 0): block at "
                               "offset 4294967296"),
              std::string::npos)
        << vhd.error();
    EXPECT_NE(vhd.error().find("past the end of the file"), std::string::npos) << vhd.error();
}

// A dynamic VHD made as the format describes it, which qemu-img cannot make: blocks of bs
// bytes holding data, each after its sector bitmap (one bit a sector, whole 512-byte
// sectors); block i allocated when alloc(i); the bitmap of block 1 with the bit of its sector
// 1 clear when it has one.
std::string dynamic_vhd(uint32_t bs, const std::string &data, bool (*alloc)(size_t)) {
    const size_t blocks = (data.size() + bs - 1) / bs;
    const size_t table = 1536;
    const size_t table_bytes = (blocks * 4 + 511) / 512 * 512;
    const size_t bitmap_bytes = ((bs / 512 + 7) / 8 + 511) / 512 * 512;
    std::string footer(512, '\0');
    std::memcpy(footer.data(), "conectix", 8);
    store_be<uint32_t>(footer.data() + 8, 2);
    store_be<uint32_t>(footer.data() + 12, 0x10000);
    store_be<uint64_t>(footer.data() + 16, 512);
    store_be<uint64_t>(footer.data() + 40, data.size());
    store_be<uint64_t>(footer.data() + 48, data.size());
    store_be<uint32_t>(footer.data() + 60, 3);
    vhd_reseal(footer, 0, 512, 64);
    std::string dyn(1024, '\0');
    std::memcpy(dyn.data(), "cxsparse", 8);
    store_be<uint64_t>(dyn.data() + 8, ~uint64_t{0});
    store_be<uint64_t>(dyn.data() + 16, table);
    store_be<uint32_t>(dyn.data() + 24, 0x10000);
    store_be<uint32_t>(dyn.data() + 28, static_cast<uint32_t>(blocks));
    store_be<uint32_t>(dyn.data() + 32, bs);
    vhd_reseal(dyn, 0, 1024, 36);
    std::string bat(table_bytes, '\xff');
    std::string body;
    for (size_t i = 0; i < blocks; ++i) {
        if (!alloc(i)) continue;
        store_be<uint32_t>(bat.data() + 4 * i,
                           static_cast<uint32_t>((table + table_bytes + body.size()) / 512));
        std::string bitmap(bitmap_bytes, '\0');
        for (uint32_t k = 0; k < bs / 512; ++k) bitmap[k / 8] |= static_cast<char>(0x80 >> (k % 8));
        if (i == 1 && bs > 512) bitmap[0] &= static_cast<char>(~0x40);
        std::string block = data.substr(i * bs, bs);
        block.resize(bs, '\0');
        body += bitmap + block;
    }
    return footer + dyn + bat + body + footer;
}

// Blocks the table places on each other, on the table itself, on the footer copy or on the
// dynamic header: refused before any byte is read, naming the entry.
TEST(SmifHandMade, DynamicVhdBlocksPlacedOnEachOtherOrOnTheStructuresAreRefused) {
    ScratchDir d;
    const std::string good =
        dynamic_vhd(4096, jt_test::mixed_bytes(64 << 10, 42), [](size_t) { return true; });
    constexpr size_t kTable = 1536;
    const uint32_t first = load_be<uint32_t>(good.data() + kTable);
    struct Case {
        const char *file;
        uint32_t sector;  // of block 1
        const char *what;
    };
    const Case cases[] = {
        {"overlap.vhd", first + 8, "overlaps the block of entry 0 at offset"},
        {"on_table.vhd", kTable / 512, "overlaps the block allocation table"},
        {"on_footer.vhd", 0, "overlaps the footer copy"},
        {"on_header.vhd", 1, "overlaps the dynamic header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string img = good;
        store_be<uint32_t>(img.data() + kTable + 4, c.sector);
        write_file(d / c.file, img);
        Image vhd;
        EXPECT_FALSE(vhd.open(d / c.file, kRead));
        EXPECT_EQ(vhd.code(), VERR_INVALID_FILE_BODY);
        EXPECT_NE(vhd.error().find("VHD block allocation table entry 1 (medium offset 4096): "
                                   "block at offset " +
                                   std::to_string(uint64_t{c.sector} * 512)),
                  std::string::npos)
            << vhd.error();
        EXPECT_NE(vhd.error().find(c.what), std::string::npos) << vhd.error();
    }
    write_file(d / "good.vhd", good);
    Image vhd(d / "good.vhd", kRead);
    EXPECT_NE(vhd.dev, nullptr);
}

// Blocks of 512, 1024 and 2048 bytes still take a whole sector of bitmap before their data:
// read as anything else, every byte after the first bitmap would move.
TEST(SmifHandMade, DynamicVhdBlocksOfFewSectorsReadAfterTheirBitmapSector) {
    ScratchDir d;
    const std::string data = jt_test::mixed_bytes(64 << 10, 41);
    for (const uint32_t bs : {512u, 1024u, 2048u, 4096u}) {
        SCOPED_TRACE(bs);
        const auto alloc = [](size_t i) { return i % 5 != 3; };
        const std::string name = d / ("b" + std::to_string(bs) + ".vhd");
        write_file(name, dynamic_vhd(bs, data, alloc));
        std::string want = data;
        for (size_t i = 0; i < data.size() / bs; ++i)
            if (!alloc(i)) std::fill_n(want.begin() + static_cast<long>(i * bs), bs, '\0');
        if (bs > 512) std::fill_n(want.begin() + bs + 512, 512, '\0');  // its bit is clear
        Image img(name, kRead);
        ASSERT_NE(img.dev, nullptr) << img.error();
        EXPECT_EQ(img.size(), static_cast<int64_t>(data.size()));
        EXPECT_TRUE(same_bytes(img.read_all(3000), want));
    }
}

// A disk of 4 MiB as qemu-img writes it: a dynamic VHD (its footer copy at 0, 2 MiB blocks)
// with data at 3 MiB, a fixed one, and a VHDX (headers at 64 and 128 KiB, its log at 1 MiB,
// block table at 2 MiB, metadata at 3 MiB, block 0 at 8 MiB); each with one field or entry
// changed, checksums resealed.
class SmifVhdEdited : public ::testing::Test {
  protected:
    static constexpr uint64_t kMiB = 1 << 20;

    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const ScratchDir &d = *dir_;
        write_file(d / "src.raw", jt_test::mixed_bytes(4 << 20, 73));
        jt_test::peer_ok("cd '" + d.path() + R"(' && set -e
qemu-img create -q -f vpc dyn.vhd 4M
qemu-io -f vpc -c 'write -P 0x5a 3M 64k' dyn.vhd >/dev/null
qemu-img convert -f raw -O vpc -o subformat=fixed src.raw fixed.vhd
qemu-img convert -f raw -O vpc src.raw full.vhd
qemu-img convert -f raw -O vhdx src.raw d.vhdx
)");
        // The dynamic header's block size (at 512 + 32) doubled: the blocks, 2 MiB and a
        // bitmap sector apart, overlap.
        std::string full = read_file(d / "full.vhd");
        ASSERT_EQ(load_be<uint32_t>(full.data() + 512 + 32), 2 * kMiB);
        store_be<uint32_t>(full.data() + 512 + 32, 4 * kMiB);
        vhd_reseal(full, 512, 1024, 36);
        write_file(d / "block_4m.vhd", full);
        // A resize grows the current size (offset 48) and keeps the original one (offset 40);
        // qemu-img sizes the disk by the first.
        const std::string dyn = read_file(d / "dyn.vhd");
        ASSERT_EQ(load_be<uint64_t>(dyn.data() + 48), 4212736u) << "current size";
        for (const auto &[file, original] :
             {std::pair{"grown.vhd", 2 * kMiB}, std::pair{"original_0.vhd", uint64_t{0}},
              std::pair{"original_64m.vhd", 64 * kMiB}})
            write_file(d / file, vhd_footers(dyn, 40, original));
        const std::string fixed = read_file(d / "fixed.vhd");
        write_file(d / "fixed_grown.vhd", vhd_footers(fixed, 40, 2 * kMiB));
        write_file(d / "fixed_past_data.vhd", vhd_footers(fixed, 48, 8 * kMiB));
        const std::string vhdx = read_file(d / "d.vhdx");
        ASSERT_EQ(load_le<uint64_t>(vhdx.data() + 2 * kMiB), 8 * kMiB | 6) << "block 0";
        ASSERT_EQ(vhdx.substr(3 * kMiB, 8), "metadata");
        ASSERT_EQ(load_le<uint64_t>(vhdx.data() + (64 << 10) + 72), kMiB) << "log";
        for (const auto &[file, at] :
             {std::pair{"block_on_metadata.vhdx", 3 * kMiB}, std::pair{"block_on_log.vhdx", kMiB},
              std::pair{"block_on_header.vhdx", uint64_t{0}},
              std::pair{"block_on_table.vhdx", 2 * kMiB}}) {
            std::string b = vhdx;
            store_le<uint64_t>(b.data() + 2 * kMiB, at | 6);
            write_file(d / file, b);
        }
        // The block table's region (the first entry of both region tables, its offset at 16)
        // moved onto the metadata region, onto the log, and off the 1 MiB grid; resealed.
        for (const auto &[file, at] : {std::pair{"bat_region_on_metadata.vhdx", 3 * kMiB},
                                       std::pair{"bat_region_on_log.vhdx", kMiB},
                                       std::pair{"bat_region_0x7f.vhdx", uint64_t{0x7f}},
                                       std::pair{"bat_region_0x200001.vhdx", uint64_t{0x200001}}}) {
            std::string b = vhdx;
            for (const size_t table : {size_t{192} << 10, size_t{256} << 10}) {
                ASSERT_EQ(load_le<uint64_t>(b.data() + table + 16 + 16), 2 * kMiB);
                store_le<uint64_t>(b.data() + table + 16 + 16, at);
                store_le<uint32_t>(b.data() + table + 4, 0);
                store_le<uint32_t>(b.data() + table + 4,
                                   hash_crc32c(b.data() + table, 64 << 10, 0));
            }
            write_file(d / file, b);
        }
        // The metadata table's entries (32 bytes from offset 32): the third is the page 83
        // data, an item qemu-img does not read; the disk size's item value, 1 PiB.
        std::string page83 = vhdx;
        ASSERT_EQ(load_le<uint32_t>(page83.data() + 3 * kMiB + 32 + 2 * 32 + 16), 65552u);
        store_le<uint32_t>(page83.data() + 3 * kMiB + 32 + 2 * 32 + 16, 0);
        write_file(d / "page83_in_table.vhdx", page83);
        std::string huge = vhdx;
        ASSERT_EQ(load_le<uint32_t>(huge.data() + 3 * kMiB + 32 + 32 + 16), 65544u) << "disk size";
        store_le<uint64_t>(huge.data() + 3 * kMiB + 65544, uint64_t{1} << 50);
        write_file(d / "size_1p.vhdx", huge);
        verdicts_ = jt_test::qemu_img_verdicts(d, kTable);
    }
    static void TearDownTestSuite() { delete dir_; }

    // The image with the 8-byte field at `at` of its footers set to value, resealed.
    static std::string vhd_footers(std::string b, size_t at, uint64_t value) {
        for (const size_t footer : {size_t{0}, b.size() - 512}) {
            if (b.compare(footer, 8, "conectix") != 0) continue;
            store_be<uint64_t>(b.data() + footer + at, value);
            vhd_reseal(b, footer, 512, 64);
        }
        return b;
    }

    static const std::vector<EditedImage> kTable;
    static ScratchDir *dir_;
    static std::string verdicts_;
};
ScratchDir *SmifVhdEdited::dir_;
std::string SmifVhdEdited::verdicts_;

const std::vector<EditedImage> SmifVhdEdited::kTable = {
    {"dyn.vhd", 0, ""},
    {"grown.vhd", 0, ""},
    {"original_0.vhd", 0, ""},
    {"original_64m.vhd", 0, ""},
    // qemu-img reads a fixed disk to the end of the file; its check passes it.
    {"fixed_past_data.vhd", VERR_INVALID_FILE_BODY,
     "VHD fixed disk of 8388608 bytes (the footer's current size) runs past its data: 4212736 "
     "bytes before the footer, read at offset 4210688",
     true},
    {"block_4m.vhd", VERR_INVALID_FILE_BODY,
     "VHD block allocation table entry 1 (medium offset 4194304): block at offset 2099712 "
     "(4195328 bytes with its bitmap) past the end of the file",
     false, true},
    {"d.vhdx", 0, ""},
    // Regions lie on the 1 MiB grid, inside the file and apart, before any is read.
    {"bat_region_on_metadata.vhdx", VERR_INVALID_FILE_HEAD,
     "VHDX metadata region at offset 3145728 (1048576 bytes) overlaps the block table", false,
     true},
    {"bat_region_on_log.vhdx", VERR_INVALID_FILE_HEAD,
     "VHDX block table at offset 1048576 (1048576 bytes) overlaps the log", false, true},
    {"bat_region_0x7f.vhdx", VERR_INVALID_FILE_HEAD,
     "VHDX block table at offset 127 (1048576 bytes) not aligned to 1 MiB", false, true},
    {"bat_region_0x200001.vhdx", VERR_INVALID_FILE_HEAD,
     "VHDX block table at offset 2097153 (1048576 bytes) not aligned to 1 MiB", false, true},
    {"block_on_metadata.vhdx", VERR_INVALID_FILE_BODY,
     "VHDX block table entry 0 (medium offset 0): block at offset 3145728 inside the metadata "
     "region",
     false, true},
    {"block_on_log.vhdx", VERR_INVALID_FILE_BODY, "block at offset 1048576 inside the log", false,
     true},
    {"block_on_header.vhdx", VERR_INVALID_FILE_BODY, "block at offset 0 inside the header section",
     false, true},
    {"block_on_table.vhdx", VERR_INVALID_FILE_BODY,
     "block at offset 2097152 inside the block table", false, true},
    {"size_1p.vhdx", VERR_INVALID_FILE_HEAD,
     "VHDX virtual disk size 1125899906842624 above the format's limit of 64 TiB", false, true},
    // qemu-img passes over an item it does not read; one placed on the metadata table itself
    // says the table is not what its writer left.
    {"page83_in_table.vhdx", VERR_INVALID_FILE_HEAD,
     "VHDX metadata table entry 2: item at offset 0 (16 bytes) outside the items of the "
     "1048576-byte region"},
};

// The disk is as large as the footer's current size says, whatever its original size; a
// fixed disk's bytes are those before its footer (qemu-img reads the footer as the disk's
// last sector).
TEST_F(SmifVhdEdited, ReadAsQemuImgDoesOrRefusedNamingTheEntry) {
    const ScratchDir &d = *dir_;
    std::string want = read_file(d / "src.raw");
    want.resize(4212736, '\0');  // the disk as qemu-img sizes 4 MiB
    jt_test::expect_edited_images(d, kTable, verdicts_, want);
    for (const char *file : {"fixed.vhd", "fixed_grown.vhd"}) {
        SCOPED_TRACE(file);
        Image vhd(d / file, kRead);
        ASSERT_NE(vhd.dev, nullptr) << vhd.error();
        EXPECT_EQ(vhd.size(), 4212736);
        EXPECT_TRUE(same_bytes(vhd.read_all(1 << 20), want));
    }
}

}  // namespace
