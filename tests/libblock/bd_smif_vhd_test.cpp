// Dynamic VHDs read by the libyal image driver's own block reader: sector bitmaps applied,
// blocks placed past the end of the file, and blocks of few sectors made by hand.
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
#include "support/file_fixture.h"
#include "support/test_data.h"

namespace {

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
    // The block placed far past the end of the file.
    std::string far = read_file(d / "bat_past_end.vhd");
    store_be<uint32_t>(far.data() + table, 0x00800000);
    write_file(d / "bat_past_end.vhd", far);
    Image vhd(d / "bat_past_end.vhd", kRead);
    ASSERT_NE(vhd.dev, nullptr);
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(vhd.read(0, buf.data(), buf.size()), -1);
    EXPECT_EQ(vhd.code(), VERR_INVALID_FILE_BODY);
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

}  // namespace
