// The partition list: kind names, entries that cannot become byte ranges, the entry cap, the
// SGI volume header, and the tables parted writes for every label it knows, read back.
#include "libpart/libpart.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "libpart/amiga.h"
#include "libpart/apple.h"
#include "libpart/dos.h"
#include "support/file_fixture.h"
#include "support/part_fixture.h"

namespace {

using jt_test::MemImage;
using jt_test::PartEntry;
using jt_test::ScratchDir;

TEST(LibpartKind, NamesByIndex) {
    const std::vector<std::pair<int, std::string>> kCases = {
        {0, "volume"}, {1, "MBR"},    {2, "GPT"},     {3, "APPLE"},    {4, "AMIGA"},
        {5, "DVH"},    {6, "UNKOWN"}, {-1, "UNKOWN"}, {255, "UNKOWN"},
    };
    for (const auto &[kind, name] : kCases) EXPECT_EQ(libpart_type_name(kind), name) << kind;
}

// A device that is never read: libpart_add works on the list alone.
class LibpartAdd : public ::testing::Test {
  protected:
    void TearDown() override { libpart_free(&list_); }
    libpart_list list_{};
    bd_dev dev_{};
};

TEST_F(LibpartAdd, EntriesThatWouldNotFitAByteRangeArePassedOver) {
    list_.sector_bytes = 4096;
    const uint64_t limit = INT64_MAX / 4096;  // sectors whose bytes still fit an int64_t
    EXPECT_EQ(libpart_add(&dev_, &list_, LIBPART_MBR, limit - 10, 10, "last fits"), 0);
    EXPECT_EQ(libpart_add(&dev_, &list_, LIBPART_MBR, limit - 10, 11, "one too many"), 0);
    EXPECT_EQ(libpart_add(&dev_, &list_, LIBPART_MBR, limit + 1, 0, "start too far"), 0);
    EXPECT_EQ(libpart_add(&dev_, &list_, LIBPART_MBR, 0, UINT64_MAX, "wraps"), 0);
    ASSERT_EQ(list_.count, 1);
    EXPECT_STREQ(list_.entries[0].desc, "last fits");
    EXPECT_EQ(list_.kind, LIBPART_MBR);
}

TEST_F(LibpartAdd, GrowsKeepingEveryEntryUpToTheCap) {
    list_.sector_bytes = 512;
    for (int32_t i = 0; i < LIBPART_MAX_ENTRIES; ++i)
        ASSERT_EQ(libpart_add(&dev_, &list_, LIBPART_GPT, i, i + 1, std::to_string(i).c_str()), 0);
    EXPECT_EQ(libpart_add(&dev_, &list_, LIBPART_GPT, 1, 1, "over"), 1);
    ASSERT_EQ(list_.count, LIBPART_MAX_ENTRIES);
    for (int32_t i = 0; i < list_.count; ++i) {
        ASSERT_EQ(list_.entries[i].start, static_cast<uint64_t>(i));
        ASSERT_EQ(list_.entries[i].count, static_cast<uint64_t>(i) + 1);
        ASSERT_EQ(list_.entries[i].desc, std::to_string(i));
    }
    libpart_free(&list_);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.entries, nullptr);
    libpart_free(nullptr);
}

TEST_F(LibpartAdd, LongDescriptionsAreCut) {
    list_.sector_bytes = 512;
    const std::string long_name(400, 'n');
    ASSERT_EQ(libpart_add(&dev_, &list_, LIBPART_APPLE, 1, 2, long_name.c_str()), 0);
    EXPECT_EQ(std::string(list_.entries[0].desc), long_name.substr(0, 255));
}

// An SGI volume header with the given entries {blocks, first, type} and a checksum that holds.
std::string dvh_image(const std::vector<std::array<uint32_t, 3>> &parts,
                      uint32_t magic = 0x0BE5A941) {
    std::string img(4096, '\0');
    jt_test::put_be<uint32_t>(img, 0, magic);
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            jt_test::put_be<uint32_t>(img, 312 + 12 * i + 4 * k, parts[i][k]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i += 4) sum += load_be<uint32_t>(img.data() + i);
    jt_test::put_be<uint32_t>(img, 4, -sum);  // the checksum word
    return img;
}

TEST(Dvh, EntriesWithBlocksButTheWholeVolume) {
    std::vector<std::array<uint32_t, 3>> parts(16, {0, 0, 0});
    parts[0] = {100, 8, 3};
    parts[3] = {0, 50, 3};  // no blocks: no entry
    parts[8] = {8, 0, 0};   // the volume header itself
    parts[10] = {4096, 0, 6};
    parts[15] = {7, 108, 3};
    MemImage m(dvh_image(parts), 512);
    const auto r = m.read(dvh_get_parts);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.kind, LIBPART_DVH);
    EXPECT_EQ(r.entries, (std::vector<PartEntry>{{8, 100, ""}, {0, 8, ""}, {108, 7, ""}}));
}

TEST(Dvh, WrongMagicOrChecksumGivesNoEntry) {
    std::string bad_sum = dvh_image({{100, 8, 3}});
    bad_sum[511] ^= 1;
    for (const std::string &img : {dvh_image({{100, 8, 3}}, 0x0BE5A942), bad_sum}) {
        MemImage m(img, 512);
        const auto r = m.read(dvh_get_parts);
        EXPECT_EQ(r.ret, 0);
        EXPECT_TRUE(r.entries.empty());
        EXPECT_EQ(r.reads, 1);
    }
}

// The tables parted writes, read back in the readers' order and compared with what parted
// prints. An Apple map also lists its free areas ("Extra"), which parted hides.
TEST(LibpartPeer, EveryLabelPartedWritesReadsBackAsPartedPrintsIt) {
    struct Case {
        const char *label;
        jt_test::part_reader reader;
        std::vector<std::string> mkpart;
        bool names;  // the label stores partition names
    };
    const std::vector<Case> kCases = {
        {"msdos",
         dos_get_parts,
         {"mkpart", "primary", "2048s", "4095s", "mkpart", "primary", "4096s", "8191s", "mkpart",
          "primary", "10000s", "32767s"},
         false},
        {"gpt",
         dos_get_parts,
         {"mkpart", "alpha", "2048s", "4095s", "mkpart", "beta", "4096s", "8191s", "mkpart",
          "gamma", "10000s", "32733s"},
         true},
        {"mac",
         apple_get_parts,
         {"mkpart", "alpha", "2048s", "4095s", "mkpart", "beta", "4096s", "8191s"},
         true},
        {"amiga",
         amiga_get_parts,
         {"mkpart", "alpha", "384s", "8063s", "mkpart", "beta", "8064s", "16127s"},
         false},
        {"dvh",
         dvh_get_parts,
         {"mkpart", "primary", "4096s", "6143s", "mkpart", "primary", "6144s", "16383s"},
         false},
    };
    ScratchDir dir;
    for (const Case &c : kCases) {
        const std::string img = dir / (std::string(c.label) + ".img");
        jt_test::write_file(img, "");
        ASSERT_EQ(truncate(img.c_str(), 16 << 20), 0);
        std::vector<std::string> args = {"-s", img, "mklabel", c.label};
        args.insert(args.end(), c.mkpart.begin(), c.mkpart.end());
        const jt_test::CmdResult made = jt_test::run_cmd(jt_test::tool("parted"), args);
        ASSERT_EQ(made.status, 0) << c.label << ": " << made.err;

        const auto parted = jt_test::parted_entries(img);
        ASSERT_FALSE(parted.empty()) << c.label;
        const auto r = jt_test::read_file_with(c.reader, img, 16 << 20);
        ASSERT_EQ(r.ret, 0) << c.label;
        std::vector<PartEntry> got;
        for (const PartEntry &e : r.entries)
            if (e.desc != "Extra") got.push_back(e);
        ASSERT_EQ(got.size(), parted.size()) << c.label;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, parted[i].start) << c.label << " #" << parted[i].number;
            EXPECT_EQ(got[i].count, parted[i].count) << c.label << " #" << parted[i].number;
            if (c.names) {
                EXPECT_EQ(got[i].desc, parted[i].name) << c.label;
            }
        }
    }
}

}  // namespace
