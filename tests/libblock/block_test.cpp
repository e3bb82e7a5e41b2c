// Size types, device kinds, valid sector sizes and the parsed device information.
#include "libblock/block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BlockSizeType, NamesAndKindsOfTypeCodes) {
    struct Case {
        int32_t type;
        const char *kind;
        int32_t size_type;
        const char *name;
    };
    const Case cases[] = {
        {1, "file", BLOCK_SIZE_UNLIMITED, "unlimited size type"},  // a directory
        {2, "file", BLOCK_SIZE_EXTENSIBLE, "extensible size type"},
        {3, "dev", BLOCK_SIZE_UNLIMITED, "unlimited size type"},
        {5, "disk", BLOCK_SIZE_FIXED, "fixed size type"},
        {6, "bdev", BLOCK_SIZE_FIXED, "fixed size type"},
        {0x105, "disk", BLOCK_SIZE_FIXED, "fixed size type"},  // only the low byte counts
        {7, "file", BLOCK_SIZE_UNLIMITED, "unlimited size type"},
        {-1, "file", BLOCK_SIZE_UNLIMITED, "unlimited size type"},
    };
    for (const auto &c : cases) {
        int32_t st = 0;
        EXPECT_STREQ(bd_dev_kind(c.type, &st), c.kind) << c.type;
        EXPECT_EQ(st, c.size_type) << c.type;
        EXPECT_STREQ(bd_size_type_name(st), c.name) << c.type;
    }
    for (int32_t bad : {0, 4, -3}) EXPECT_STREQ(bd_size_type_name(bad), "error size type");
}

TEST(BlockSectorSize, OnlyThePowersFrom512To4096) {
    for (int64_t s : {512, 1024, 2048, 4096}) EXPECT_TRUE(bd_sector_size_valid(s)) << s;
    for (int64_t s :
         std::initializer_list<int64_t>{0, 1, 256, 520, 3072, 8192, -512, int64_t{512} << 32})
        EXPECT_FALSE(bd_sector_size_valid(s)) << s;
}

os_file_info drv_info(int32_t type, int32_t sector, const std::string &text) {
    os_file_info i{};
    i.type = type;
    i.size = 1 << 20;
    i.offset = 4096;
    i.sector_size = sector;
    std::memcpy(i.text, text.data(), std::min(text.size(), sizeof(i.text)));
    return i;
}

TEST(BlockDevInfo, ParsedFromTheDriverInformation) {
    struct Case {
        const char *name;
        os_file_info in;
        std::string kind;
        std::string info;
        int32_t sector;
        int32_t size_type;
    };
    const std::string long_name(70, 'n');
    const Case cases[] = {
        {"file keeps its text", drv_info(2, 512, "WDC model"), "file", "WDC model", 512,
         BLOCK_SIZE_EXTENSIBLE},
        {"bd_type names the kind", drv_info(2, 4096, "bd_type=jtz image"), "jtz image", "", 4096,
         BLOCK_SIZE_EXTENSIBLE},
        {"bd_type cut to 63", drv_info(3, 512, "bd_type=" + long_name), long_name.substr(0, 63), "",
         512, BLOCK_SIZE_UNLIMITED},
        {"type 6 shows no text", drv_info(6, 512, "http://host/x"), "bdev", "", 512,
         BLOCK_SIZE_FIXED},
        {"invalid sector size reads 512", drv_info(5, 520, "disk"), "disk", "disk", 512,
         BLOCK_SIZE_FIXED},
        {"unterminated text", drv_info(2, 0, std::string(128, 't')), "file", std::string(127, 't'),
         512, BLOCK_SIZE_EXTENSIBLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bd_dev_info out;
        std::memset(&out, 0x5a, sizeof(out));
        bd_dev_info_from_drv_info(&c.in, 1536, &out);
        EXPECT_EQ(out.type, c.in.type);
        EXPECT_EQ(out.size_type, c.size_type);
        EXPECT_STREQ(out.size_type_name, bd_size_type_name(c.size_type));
        EXPECT_EQ(out.sector_size, c.sector);
        EXPECT_EQ(out.vol_start, 1536);
        EXPECT_EQ(out.size, 1 << 20);
        EXPECT_EQ(out.offset, 4096);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.info, c.info);
    }
}

}  // namespace
