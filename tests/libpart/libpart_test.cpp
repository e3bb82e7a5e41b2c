// The partition list: kind names, entries that cannot become byte ranges, the entry cap, the
// SGI volume header; and by device name: the tables parted writes for every label it knows,
// read back and opened by vol_idx, a JTZ image of a disk, a kmem disk, and the failures.
#include "libpart/libpart.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "libblock/bd_mem.h"
#include "libblock/block_part.h"
#include "libpal/basic/c_ptr.h"
#include "liblog/liblog.h"
#include "support/fault_bd.h"
#include "support/jtz_oracle.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/part_fixture.h"

namespace {

using jt_test::MemImage;
using jt_test::PartEntry;
using jt_test::read_device;
using jt_test::ScratchDir;

// Tests libpart's partition list in two ways. The first builds a list directly through
// libpart_add, libpart_refuse and libpart_vol_range, with a source that never reads a device. The
// second runs end to end through device names given to libpart_get, libpart_get_vol, bd_open2s and
// read_device. The direct tests must set sector_bytes before adding entries, because every byte
// range is a sector number times that size. The device tests install the fault device, write
// images into a ScratchDir, and check libpart's entries against those the test planted or parted
// prints, and its bytes against the image or dd.
TEST(LibpartKind, NamesByIndex) {
    const std::vector<std::pair<int, std::string>> kCases = {
        {0, "volume"}, {1, "MBR"},    {2, "GPT"},     {3, "APPLE"},    {4, "AMIGA"},
        {5, "DVH"},    {6, "UNKOWN"}, {-1, "UNKOWN"}, {255, "UNKOWN"},
    };
    // Kind 6 past DVH, a negative kind and a large one all give the same fallback name, spelled as
    // the library returns it.
    for (const auto &[kind, name] : kCases) EXPECT_EQ(libpart_type_name(kind), name) << kind;
}

// A device that is never read: libpart_add works on the list alone.
class LibpartAdd : public ::testing::Test {
  protected:
    // Runs even when an assertion stops a test midway, so every list built by a test is freed.
    void TearDown() override { libpart_free(&list_); }
    libpart_list list_{};
    pl_error err_{};
    // Only the error sink is set; the two null fields are enough because libpart_add and
    // libpart_refuse only touch the list.
    const libpart_src src_{nullptr, nullptr, &err_};
};

TEST_F(LibpartAdd, EntriesThatWouldNotFitAByteRangeAreRefusedUnderTheirNumber) {
    list_.sector_bytes = 4096;
    // INT64_MAX / 4096 is 2251799813685247, and that many sectors times 4096 is
    // 9223372036854771712, which still fits. One sector more, times 4096, is 2^63 and does not
    // fit.
    const uint64_t limit = INT64_MAX / 4096;  // sectors whose bytes still fit an int64_t
    EXPECT_EQ(libpart_add(&src_, &list_, LIBPART_MBR, 1, limit - 10, 10, "last fits"), 0);
    // Ends at limit + 1 sectors, one past what fits. Entry 3 starts past the limit, and entry 4's
    // count wraps start + count.
    EXPECT_EQ(libpart_add(&src_, &list_, LIBPART_MBR, 2, limit - 10, 11, "one too many"), 0);
    EXPECT_EQ(libpart_add(&src_, &list_, LIBPART_MBR, 3, limit + 1, 0, "start too far"), 0);
    EXPECT_EQ(libpart_add(&src_, &list_, LIBPART_MBR, 4, 0, UINT64_MAX, "wraps"), 0);
    // Refused entries still return 0 and stay in the list under their own number, with count
    // zeroed, so their number keeps a specific reason.
    ASSERT_EQ(list_.count, 4);
    EXPECT_STREQ(list_.entries[0].desc, "last fits");
    EXPECT_EQ(list_.entries[0].flags, 0u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(list_.entries[i].number, i + 1);
        EXPECT_EQ(list_.entries[i].flags, LIBPART_F_REFUSED);
        EXPECT_EQ(list_.entries[i].count, 0u);
    }
    EXPECT_EQ(list_.kind, LIBPART_MBR);
    int64_t start = 7, size = 7;
    char err[LIBPART_ERR_SIZE];
    // Only start is checked here: (limit - 10) * 4096 bytes.
    EXPECT_EQ(libpart_vol_range(&list_, 1, &start, &size, err), 0);
    EXPECT_EQ(start, static_cast<int64_t>((limit - 10) * 4096));
    EXPECT_EQ(libpart_vol_range(&list_, 2, &start, &size, err), -1);
    // The reason quotes the start and count as they were given, even though the stored count is
    // now zero.
    EXPECT_EQ(std::string(err), "vol_idx=2: entry 2 of the MBR is no partition: start=" +
                                    std::to_string(limit - 10) + " count=11 out of range");
    // Number 5 is in no entry, so the message lists only the numbers that open; refused 2 to 4 are
    // left out, which leaves "1".
    EXPECT_EQ(libpart_vol_range(&list_, 5, &start, &size, err), -1);
    EXPECT_STREQ(err, "vol_idx=5 valid values: 1");
}

// Consecutive open numbers join into a range such as "5-6", and single ones are separated by
// commas. A list with no open entry, whether only refused or empty, gives "none".
TEST_F(LibpartAdd, ValidValuesNameTheNumbersThatOpen) {
    list_.sector_bytes = 512;
    struct Row {
        std::vector<int32_t> open, refused;
        const char *valid;
    };
    const Row kRows[] = {
        {{1, 2, 3, 4}, {}, "1-4"}, {{1, 3, 5, 6}, {2}, "1,3,5-6"},
        {{5}, {1}, "5"},           {{}, {1, 2}, "none"},
        {{}, {}, "none"},
    };
    for (const Row &row : kRows) {
        // Clears the previous row's entries. sector_bytes is set only once above, so the byte
        // checks below depend on it surviving libpart_free.
        libpart_free(&list_);
        std::vector<int32_t> all = row.open;
        all.insert(all.end(), row.refused.begin(), row.refused.end());
        // Numbers are added in ascending order across both sets. For the row {1,3,5,6} with {2}
        // refused, the calls are 1, 2 (refused), 3, 5, 6.
        std::sort(all.begin(), all.end());
        for (const int32_t n : all) {
            const bool refused =
                std::find(row.refused.begin(), row.refused.end(), n) != row.refused.end();
            // Open entry n starts at sector n*10 and spans 5 sectors, so n=3 gives start 15360 and
            // size 2560 bytes at 512 bytes per sector.
            ASSERT_EQ(refused ? libpart_refuse(&src_, &list_, LIBPART_MBR, n, "why")
                              : libpart_add(&src_, &list_, LIBPART_MBR, n, n * 10, 5, ""),
                      0);
        }
        char err[LIBPART_ERR_SIZE];
        int64_t start = 0, size = 0;
        // 99 is in no row, so every row gets the valid-values message.
        EXPECT_EQ(libpart_vol_range(&list_, 99, &start, &size, err), -1);
        EXPECT_EQ(std::string(err), std::string("vol_idx=99 valid values: ") + row.valid);
        for (const int32_t n : row.open) {
            ASSERT_EQ(libpart_vol_range(&list_, n, &start, &size, err), 0) << n;
            EXPECT_EQ(start, n * 10 * 512);
            EXPECT_EQ(size, 5 * 512);
        }
        for (const int32_t n : row.refused) {
            EXPECT_EQ(libpart_vol_range(&list_, n, &start, &size, err), -1) << n;
            EXPECT_EQ(std::string(err), "vol_idx=" + std::to_string(n) + ": entry " +
                                            std::to_string(n) + " of the MBR is no partition: why");
        }
    }
}

// Entry i gets start i, count i+1, number i+1 and description i in decimal, so every kept entry
// can be told apart after the list grows.
TEST_F(LibpartAdd, GrowsKeepingEveryEntryUpToTheCap) {
    list_.sector_bytes = 512;
    for (int32_t i = 0; i < LIBPART_MAX_ENTRIES; ++i)
        ASSERT_EQ(
            libpart_add(&src_, &list_, LIBPART_GPT, i + 1, i, i + 1, std::to_string(i).c_str()), 0);
    // Past the cap the call returns 1, not the -1 of an error, and the list keeps its
    // LIBPART_MAX_ENTRIES entries unchanged.
    EXPECT_EQ(libpart_add(&src_, &list_, LIBPART_GPT, LIBPART_MAX_ENTRIES + 1, 1, 1, "over"), 1);
    ASSERT_EQ(list_.count, LIBPART_MAX_ENTRIES);
    for (int32_t i = 0; i < list_.count; ++i) {
        ASSERT_EQ(list_.entries[i].start, static_cast<uint64_t>(i));
        ASSERT_EQ(list_.entries[i].count, static_cast<uint64_t>(i) + 1);
        ASSERT_EQ(list_.entries[i].desc, std::to_string(i));
        ASSERT_EQ(list_.entries[i].number, i + 1);
    }
    libpart_free(&list_);
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.entries, nullptr);
    // A null list must be accepted without effect.
    libpart_free(nullptr);
}

TEST_F(LibpartAdd, LongDescriptionsAreCut) {
    list_.sector_bytes = 512;
    const std::string long_name(400, 'n');
    ASSERT_EQ(libpart_add(&src_, &list_, LIBPART_APPLE, 1, 1, 2, long_name.c_str()), 0);
    // The 400-character description is stored as its first 255 characters.
    EXPECT_EQ(std::string(list_.entries[0].desc), long_name.substr(0, 255));
}

// An SGI volume header with the given entries {blocks, first, type} and a checksum that holds.
std::string dvh_image(const std::vector<std::array<uint32_t, 3>> &parts,
                      uint32_t magic = 0x0BE5A941) {
    // Only the first 512 bytes, the header sector, count for the checksum; the rest pads the
    // image.
    std::string img(4096, '\0');
    jt_test::put_be<uint32_t>(img, 0, magic);
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            jt_test::put_be<uint32_t>(img, 312 + 12 * i + 4 * k, parts[i][k]);
    uint32_t sum = 0;
    // Sums the 128 big-endian words while the checksum word at byte 4 is still zero.
    for (size_t i = 0; i < 512; i += 4) sum += load_be<uint32_t>(img.data() + i);
    // Storing the negation makes all 128 words sum to zero modulo 2^32.
    jt_test::put_be<uint32_t>(img, 4, -sum);  // the checksum word
    return img;
}

TEST(Dvh, EntriesWithBlocksButTheWholeVolume) {
    std::vector<std::array<uint32_t, 3>> parts(16, {0, 0, 0});
    parts[0] = {100, 8, 3};
    parts[3] = {0, 50, 3};  // no blocks: no entry
    // A type-0 slot with blocks is listed, at start 0.
    parts[8] = {8, 0, 0};   // the volume header itself
    // 4096 blocks of type 6: this slot gives no entry, unlike the other slots with blocks.
    parts[10] = {4096, 0, 6};
    parts[15] = {7, 108, 3};
    MemImage m(dvh_image(parts), 512);
    const auto r = m.read(dvh_get_parts);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.kind, LIBPART_DVH);
    // Slot 0 becomes start 8 and count 100, slot 8 becomes start 0 and count 8, and slot 15
    // becomes start 108 and count 7. Slots 3 and 10 give nothing.
    EXPECT_EQ(r.entries, (std::vector<PartEntry>{{8, 100, ""}, {0, 8, ""}, {108, 7, ""}}));
    EXPECT_EQ(r.numbers, (std::vector<int32_t>{1, 9, 16}));  // slots, as parted and the kernel
}

TEST(Dvh, WrongMagicOrChecksumGivesNoEntry) {
    std::string bad_sum = dvh_image({{100, 8, 3}});
    // Flips the low bit of byte 511, in the last summed word, so the sum is off by one.
    bad_sum[511] ^= 1;
    for (const std::string &img : {dvh_image({{100, 8, 3}}, 0x0BE5A942), bad_sum}) {
        MemImage m(img, 512);
        const auto r = m.read(dvh_get_parts);
        EXPECT_EQ(r.ret, 0);
        EXPECT_TRUE(r.entries.empty());
        // Only the header sector is read before the table is rejected.
        EXPECT_EQ(r.reads, 1);
    }
}

// ---- Through a device name ---------------------------------------------------------------

// The list of libpart_get as entries, with its result and error text.
struct Got {
    int ret;
    std::vector<PartEntry> entries;  // those that can be opened
    std::vector<int32_t> numbers;    // the table's number of each
    libpart_list list;               // entries already freed
    std::string err;
};

// Copies a libpart_get result into vectors and frees the list, so a Got still has the list's kind,
// size and name fields but no entries.
Got get(const std::string &path) {
    Got g{};
    // Preset so a test can tell whether libpart_get wrote the text: a success must leave it empty.
    char err[LIBPART_ERR_SIZE] = "untouched";
    g.ret = libpart_get(path.c_str(), &g.list, err);
    g.err = err;
    const jt_test::ReadResult r = jt_test::result_of(g.ret, g.list, 0);
    g.entries = r.entries;
    g.numbers = r.numbers;
    libpart_free(&g.list);
    return g;
}

class LibpartGet : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(jt_test::fault_bd_install()); }
    ScratchDir dir_;
};

TEST_F(LibpartGet, BlankImageIsOneVolume) {
    const std::string img = dir_ / "blank.img";
    // One MiB of zeros holds no table, so the whole file is one entry of 2048 sectors of 512
    // bytes.
    jt_test::write_file(img, std::string(1 << 20, '\0'));
    Got g = get(img);
    ASSERT_EQ(g.ret, 0) << g.err;
    EXPECT_EQ(g.err, "");
    EXPECT_EQ(g.entries, (std::vector<PartEntry>{{0, 2048, "disk or volume"}}));
    EXPECT_EQ(g.list.kind, LIBPART_VOLUME);
    EXPECT_STREQ(g.list.kind_name, "volume");
    EXPECT_EQ(g.list.size, 1u << 20);
    EXPECT_EQ(g.list.sector_bytes, 512u);
    EXPECT_STREQ(g.list.dev_kind, "file");
    // The sector size of the query counts the sectors.
    g = get(img + "?sector_size=4096");
    ASSERT_EQ(g.ret, 0) << g.err;
    // The same 1 MiB at 4096 bytes per sector is 256 sectors.
    EXPECT_EQ(g.entries, (std::vector<PartEntry>{{0, 256, "disk or volume"}}));
    EXPECT_EQ(g.list.sector_bytes, 4096u);
}

TEST_F(LibpartGet, KmemDiskIsOneVolumeWithoutReadingIt) {
    // Reports 1 GiB available so the 1 MiB kmem disk can be made. The function is reset right
    // after so later tests see the default again.
    bd_mem_set_avail_fn([] { return uint64_t{1} << 30; });
    const Got g = get("dev://kmem_disk?size=1M");
    bd_mem_set_avail_fn(nullptr);
    // A kmem disk fails every read but its first sector: a reader that ran would fail.
    ASSERT_EQ(g.ret, 0) << g.err;
    EXPECT_EQ(g.entries, (std::vector<PartEntry>{{0, 2048, "disk or volume"}}));
    EXPECT_STREQ(g.list.dev_kind, "kmem");
}

TEST_F(LibpartGet, FailuresLeaveAnEmptyListAndTheirReason) {
    const std::string tiny = dir_ / "tiny.img";
    jt_test::write_file(tiny, std::string(100, 'x'));
    // An MBR whose extended record cannot be read.
    std::string img(64 * 1024, '\0');
    jt_test::mbr_slot(img, 0, 0, 0x83, 1, 1);
    // Slot 0 is a Linux partition at sector 1; slot 1 points to an extended record at sector 100.
    jt_test::mbr_slot(img, 0, 1, 0x05, 100, 10);
    // Signs sector 100 as a record, so its read is attempted. 100 * 512 = 51200 is the offset the
    // fault case fails below.
    jt_test::put(img, 100 * 512 + 510, "\x55\xAA");
    const std::string chain = dir_ / "chain.img";
    jt_test::write_file(chain, img);
    struct Case {
        std::string path;
        int ret;
        std::string err;
        const char *logged;
    };
    const Case kCases[] = {
        {dir_ / "missing.img", -1, "No such file or directory", "open ["},
        {tiny, -1, "invalid image file size", "size=100 sector_bytes=512"},
        {"fault://" + chain + "?fail_read=51200", -2, "injected fault at offset=51200",
         "dos_get_parts failed"},
    };
    for (const Case &c : kCases) {
        jt_test::LogCapture log;
        const Got g = get(c.path);
        EXPECT_EQ(g.ret, c.ret) << c.path;
        EXPECT_EQ(g.err, c.err) << c.path;
        EXPECT_EQ(g.list.count, 0) << c.path;
        EXPECT_EQ(g.list.entries, nullptr) << c.path;
        EXPECT_TRUE(log.has(LOG2_ERR, c.logged)) << c.path << log.dump();
    }
    // The same table without the fault reads whole.
    const Got g = get("fault://" + chain);
    ASSERT_EQ(g.ret, 0) << g.err;
    EXPECT_EQ(g.entries.size(), 1u);
}

// The tables parted writes over random bytes: read back as parted prints them, and every
// partition opened by number holds exactly the bytes dd cuts out of the image. An Apple map
// also lists its free areas ("Extra"), which parted hides.
TEST_F(LibpartGet, EveryLabelPartedWritesReadsBackAndOpensByNumber) {
    struct Case {
        const char *label;
        uint8_t kind;
        std::vector<std::string> mkpart;
        bool names;         // the label stores partition names
        const char *valid;  // the numbers the table gives
    };
    const std::vector<Case> kCases = {
        {"msdos",
         LIBPART_MBR,
         {"mkpart", "primary", "2048s", "4095s", "mkpart", "primary", "4096s", "8191s", "mkpart",
          "primary", "10000s", "32767s"},
         false,
         "1-3"},
        {"gpt",
         LIBPART_GPT,
         {"mkpart", "alpha", "2048s", "4095s", "mkpart", "beta", "4096s", "8191s", "mkpart",
          "gamma", "10000s", "32733s"},
         true,
         "1-3"},
        {"mac",
         LIBPART_APPLE,
         {"mkpart", "alpha", "2048s", "4095s", "mkpart", "beta", "4096s", "8191s"},
         true,
         "1-5"},  // the map itself, two partitions and the free areas
        {"amiga",
         LIBPART_AMIGA,
         {"mkpart", "alpha", "384s", "8063s", "mkpart", "beta", "8064s", "16127s"},
         false,
         "1-2"},
        {"dvh",
         LIBPART_DVH,
         {"mkpart", "primary", "4096s", "6143s", "mkpart", "primary", "6144s", "16383s"},
         false,
         "1-2,9"},  // slot 9 is the volume header
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string img = dir_ / (std::string(c.label) + ".img");
        // 16 MiB of random bytes, seeded per label, so any byte parted does not write is noise
        // that a reader must not take as a table.
        jt_test::write_file(img, jt_test::random_string(16 << 20, c.kind));
        std::vector<std::string> args = {"-s", img, "mklabel", c.label};
        args.insert(args.end(), c.mkpart.begin(), c.mkpart.end());
        // -s runs parted without prompts, so a failing command ends with a status instead of
        // waiting for input.
        const jt_test::CmdResult made = jt_test::run_cmd(jt_test::tool("parted"), args);
        ASSERT_EQ(made.status, 0) << made.err;

        const auto parted = jt_test::parted_entries(img);
        ASSERT_FALSE(parted.empty());
        const Got g = get(img);
        ASSERT_EQ(g.ret, 0) << g.err;
        EXPECT_EQ(g.list.kind, c.kind);
        EXPECT_STREQ(g.list.kind_name, libpart_type_name(c.kind));
        // Every partition parted prints has the number parted gives it.
        for (const auto &p : parted) {
            SCOPED_TRACE("#" + std::to_string(p.number));
            const auto at = std::find(g.numbers.begin(), g.numbers.end(), p.number);
            ASSERT_NE(at, g.numbers.end());
            // numbers and entries run in parallel, so the position of a number indexes its entry.
            const PartEntry &e = g.entries[static_cast<size_t>(at - g.numbers.begin())];
            EXPECT_EQ(e.start, p.start);
            EXPECT_EQ(e.count, p.count);
            if (c.names) {
                EXPECT_EQ(e.desc, p.name);
            }
            // dd cuts the same sectors at 512 bytes each. Opening by vol_idx must give these bytes
            // exactly.
            const auto slice = jt_test::run_cmd(
                "/bin/dd", {"if=" + img, "bs=512", "skip=" + std::to_string(e.start),
                            "count=" + std::to_string(e.count), "status=none"});
            ASSERT_EQ(slice.status, 0) << slice.err;
            const std::string name = img + "?vol_idx=" + std::to_string(p.number);
            EXPECT_EQ(read_device(name), slice.out) << name;
        }
        // The entries parted hides are the Apple map's free areas.
        for (size_t i = 0; i < g.entries.size(); ++i)
            if (std::none_of(parted.begin(), parted.end(),
                             [&](const auto &p) { return p.number == g.numbers[i]; })) {
                EXPECT_EQ(g.entries[i].desc, "Extra") << g.numbers[i];
            }
        // 0 is the whole disk; a number the table does not give is refused with those it does.
        EXPECT_EQ(read_device(img + "?vol_idx=0").size(), 16u << 20);
        pl_error err{};
        // No case's table gives 17, so the open fails and the error lists the case's valid
        // numbers.
        EXPECT_EQ(bd_open2s((img + "?vol_idx=17").c_str(), 1, nullptr, &err), nullptr);
        EXPECT_EQ(std::string(err.message), std::string("vol_idx=17 valid values: ") + c.valid);
    }
}

// A JTZ image of a disk reads its blocks through the image's index: the table and every
// partition, logical ones deep in the extended chain too, read as on the raw disk.
TEST_F(LibpartGet, JtzImageOfADiskOpensEveryPartition) {
    std::string bytes = jt_test::random_string(8 << 20, 11);
    // Zeroes the 64-byte slot area of the MBR and of both extended records, so random bytes there
    // cannot add slots.
    for (const uint64_t record : {0, 4096, 6143})
        jt_test::put(bytes, record * 512 + 446, std::string(64, '\0'));
    jt_test::mbr_slot(bytes, 0, 0, 0x83, 2048, 2048);
    jt_test::mbr_slot(bytes, 0, 1, 0x05, 4096, 8192);
    jt_test::mbr_slot(bytes, 0, 2, 0x07, 12288, 4096);
    jt_test::mbr_slot(bytes, 4096, 0, 0x82, 1, 1023);
    // Links are relative to the extended start: 4096 + 2047 is the next record at 6143. Its slot 0
    // at relative 1 becomes sector 6144. The first logical, 4096 + 1, is sector 4097.
    jt_test::mbr_slot(bytes, 4096, 1, 0x05, 2047, 4097);
    jt_test::mbr_slot(bytes, 6143, 0, 0x0C, 1, 4096);
    const std::string raw = dir_ / "disk.img", jtz = dir_ / "disk.jtz";
    jt_test::write_file(raw, bytes);
    // 64 KiB blocks, so each partition read crosses several blocks of the index.
    jt_test::jtz_oracle_write({{.img = jtz, .data = bytes, .block_len = 64 * 1024}});

    const Got from_raw = get(raw), from_jtz = get(jtz);
    ASSERT_EQ(from_jtz.ret, 0) << from_jtz.err;
    EXPECT_STREQ(from_jtz.list.dev_kind, "jtz");
    EXPECT_EQ(from_jtz.entries, from_raw.entries);
    ASSERT_EQ(from_raw.entries, (std::vector<PartEntry>{{2048, 2048, "Linux (EXT2fs/xiafs)"},
                                                        {12288, 4096, "HPFS, NTFS"},
                                                        {4097, 1023, "Linux Swap partition"},
                                                        {6144, 4096, "32-bit FAT, EXT INT 13"}}));
    // Primaries 1 and 3 are listed; the extended slot 2 is not, and the two logical partitions
    // take 5 and 6.
    EXPECT_EQ(from_raw.numbers, (std::vector<int32_t>{1, 3, 5, 6}));
    for (size_t i = 0; i < from_raw.entries.size(); ++i) {
        const PartEntry &e = from_raw.entries[i];
        const std::string q = "?vol_idx=" + std::to_string(from_raw.numbers[i]);
        // Each partition read through the JTZ index matches the same sectors cut from the raw
        // bytes.
        EXPECT_EQ(read_device(jtz + q), bytes.substr(e.start * 512, e.count * 512)) << q;
    }
}

// The table is the whole disk's; a sector offset then moves the start inside the partition,
// whose end stays where it is.
TEST_F(LibpartGet, ASectorOffsetMovesTheStartInsideThePartition) {
    const std::string img = dir_ / "off.img";
    std::string bytes = jt_test::random_string(1 << 20, 12);
    jt_test::put(bytes, 446, std::string(64, '\0'));
    jt_test::mbr_slot(bytes, 0, 0, 0x83, 8, 16);
    jt_test::mbr_slot(bytes, 0, 1, 0x07, 100, 50);
    jt_test::write_file(img, bytes);
    // Partition 2 covers sectors 100 to 150; an offset of 10 moves the start to 110 and keeps the
    // end, leaving 40 sectors.
    EXPECT_TRUE(read_device(img + "?vol_idx=2&sector_off=10") == bytes.substr(110 * 512, 40 * 512));
    // Partition 1 covers sectors 8 to 24, so the same offset leaves sectors 18 to 24. The order of
    // the query fields does not matter.
    EXPECT_TRUE(read_device(img + "?sector_off=10&vol_idx=1") == bytes.substr(18 * 512, 6 * 512));
}

TEST_F(LibpartGet, VolumeNumbersOutsideTheListAreRefused) {
    const std::string img = dir_ / "two.img";
    std::string bytes(1 << 20, '\0');
    jt_test::mbr_slot(bytes, 0, 0, 0x83, 8, 16);
    jt_test::mbr_slot(bytes, 0, 1, 0x07, 100, 50);
    jt_test::write_file(img, bytes);
    // 0 is refused here, unlike vol_idx=0 on a device name, which opens the whole disk.
    for (const int bad : {0, -1, 3, 1000}) {
        char err[LIBPART_ERR_SIZE] = "";
        bd_volume vol{7, 7};
        EXPECT_EQ(libpart_get_vol(img.c_str(), bad, &vol, err), -1) << bad;
        EXPECT_EQ(std::string(err), "vol_idx=" + std::to_string(bad) + " valid values: 1-2");
        // A refused number leaves the caller's volume unchanged.
        EXPECT_EQ(vol.start, 7);
    }
    bd_volume vol{};
    char err[LIBPART_ERR_SIZE] = "";
    ASSERT_EQ(libpart_get_vol(img.c_str(), 2, &vol, err), 0) << err;
    EXPECT_EQ(vol.start, 100 * 512);
    EXPECT_EQ(vol.size, 50 * 512);
    EXPECT_EQ(libpart_get_vol((dir_ / "none").c_str(), 1, &vol, err), -1);
    // A missing file reports the open's system error text rather than the valid-values message.
    EXPECT_STREQ(err, "No such file or directory");
}

}  // namespace
