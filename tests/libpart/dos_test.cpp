// MBR and GPT tables: type names, tables made by sfdisk, fdisk and sgdisk read back as those
// tools print them, and hostile tables that must end at once with no entry or fewer.
#include "libpart/dos.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"
#include "support/fault_bd.h"
#include "support/file_fixture.h"
#include "support/part_fixture.h"

namespace {

using jt_test::mbr_slot;
using jt_test::MemImage;
using jt_test::PartEntry;
using jt_test::put_le;
using jt_test::ScratchDir;
using jt_test::tool;

TEST(DosTypeName, FirstRowOfACodeNamesIt) {
    const std::vector<std::pair<uint8_t, std::string>> kCases = {
        {0x00, "unknown type or empty"},
        {0x01, "12-bit FAT"},
        {0x05, "Extended partition or Extended volume"},
        {0x07, "HPFS, NTFS"},  // the first of its three rows
        {0x0B, "32-bit FAT"},
        {0x0C, "32-bit FAT, EXT INT 13"},
        {0x0F, "Extended partition, Ext INT 13"},
        {0x82, "Linux Swap partition"},
        {0x83, "Linux (EXT2fs/xiafs)"},
        {0x8E, "Linux LVM2 Container"},
        {0xA5, "FreeBSD/386"},
        {0xFF, "Xenix Bad Block Table"},  // the last row
        {0x13, "unknown type or empty"},  // codes without a row
        {0xED, "unknown type or empty"},
    };
    for (const auto &[code, name] : kCases) EXPECT_EQ(dos_type_name(code), name) << int{code};
}

// ---- Building tables ---------------------------------------------------------------------

constexpr uint32_t kSec = 512;

struct GptEntry {
    uint64_t first;
    uint64_t last;
    std::u16string name;
};

// The CRCs of a GPT header at byte hdr: of its entry array (count x entry_size bytes at
// array), then of its first 92 bytes with the CRC field zero.
void gpt_seal(std::string &img, uint64_t hdr, uint64_t array) {
    const uint64_t bytes = uint64_t{load_le<uint32_t>(img.data() + hdr + 80)} *
                           load_le<uint32_t>(img.data() + hdr + 84);
    const uint64_t n = std::min<uint64_t>(bytes, img.size() > array ? img.size() - array : 0);
    put_le<uint32_t>(img, hdr + 88, hash_crc32(img.data() + array, n, 0));
    put_le<uint32_t>(img, hdr + 16, 0);
    put_le<uint32_t>(img, hdr + 16, hash_crc32(img.data() + hdr, 92, 0));
}

// One GPT header of a disk of last logical block `last` at block `at`, its entry array at
// block `lba`, the entries written entry_size bytes apart; sealed with both CRCs.
void gpt_copy(std::string &img, uint32_t sector, uint64_t at, uint64_t lba, uint64_t last,
              const std::vector<GptEntry> &entries, uint32_t count, uint32_t entry_size) {
    const uint64_t h = at * sector;
    jt_test::put(img, h, "EFI PART");
    put_le<uint32_t>(img, h + 8, 0x00010000);
    put_le<uint32_t>(img, h + 12, 92);
    put_le<uint64_t>(img, h + 24, at);
    put_le<uint64_t>(img, h + 32, at == 1 ? last : 1);
    put_le<uint64_t>(img, h + 40, 34);
    put_le<uint64_t>(img, h + 48, last > 34 ? last - 1 : 34);
    put_le<uint64_t>(img, h + 72, lba);
    put_le<uint32_t>(img, h + 80, count);
    put_le<uint32_t>(img, h + 84, entry_size);
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t e = lba * sector + i * entry_size;
        jt_test::put(img, e, std::string(16, '\x11'));  // a type GUID
        put_le<uint64_t>(img, e + 32, entries[i].first);
        put_le<uint64_t>(img, e + 40, entries[i].last);
        for (size_t k = 0; k < entries[i].name.size(); ++k)
            put_le<uint16_t>(img, e + 56 + 2 * k, entries[i].name[k]);
    }
    gpt_seal(img, h, lba * sector);
}

// A protective MBR and a GPT header in the second logical sector (sector bytes each), with
// its entry array at lba, both CRCs sealed; with backup, also the backup header in the last
// logical sector of the 64 KiB image and its array just before it.
std::string gpt_image(uint32_t sector, const std::vector<GptEntry> &entries, uint32_t count = 128,
                      uint32_t entry_size = 128, uint64_t lba = 2, bool backup = false) {
    std::string img(64 * 1024, '\0');
    jt_test::put(img, 446 + 4, "\xEE");
    put_le<uint32_t>(img, 446 + 8, 1);
    put_le<uint32_t>(img, 446 + 12, 0xFFFFFFFF);
    jt_test::put(img, 510, "\x55\xAA");
    const uint64_t last = img.size() / sector - 1;
    gpt_copy(img, sector, 1, lba, last, entries, count, entry_size);
    if (backup) {
        const uint64_t array_blocks = (uint64_t{count} * entry_size + sector - 1) / sector;
        gpt_copy(img, sector, last, last - array_blocks, last, entries, count, entry_size);
    }
    img.resize(64 * 1024);
    return img;
}

// ---- Tables made by the partitioning tools ------------------------------------------------

struct ToolEntry {
    std::string name;  // the tool's device name, e.g. "disk.img5"
    uint64_t start;
    uint64_t count;
    unsigned type;
};

// The partitions of `sfdisk -d`.
std::vector<ToolEntry> sfdisk_entries(const std::string &img) {
    const auto r = jt_test::run_cmd(tool("sfdisk"), {"-d", img});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<ToolEntry> out;
    const std::regex line(R"((\S+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+))");
    std::istringstream in(r.out);
    for (std::string s; std::getline(in, s);) {
        std::smatch m;
        if (std::regex_search(s, m, line))
            out.push_back({m[1], std::stoull(m[2]), std::stoull(m[3]),
                           static_cast<unsigned>(std::stoul(m[4], nullptr, 16))});
    }
    return out;
}

// Each partition of the reader's list, opened by its number through the layer, holds the
// bytes of the image at the entry's sectors (of sector bytes each).
void expect_volumes(const std::string &img, const jt_test::ReadResult &r, uint64_t sector) {
    ASSERT_TRUE(jt_test::fault_bd_install());
    const std::string bytes = jt_test::read_file(img);
    const std::vector<PartEntry> &entries = r.entries;
    ASSERT_EQ(r.numbers.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string name = img + "?vol_idx=" + std::to_string(r.numbers[i]);
        EXPECT_EQ(jt_test::read_device(name),
                  bytes.substr(entries[i].start * sector, entries[i].count * sector))
            << name;
    }
}

TEST(DosPeer, MbrWithLogicalPartitionsReadsAsSfdiskPrintsIt) {
    ScratchDir dir;
    const std::string img = dir / "disk.img";
    jt_test::write_file(img, jt_test::random_string(8 << 20, 5));
    // The extended slot sits between two primaries: the partitions are numbered as sfdisk and
    // the kernel number them (slots 1-4, logical ones from 5), not by their place in the list.
    const auto made = jt_test::run_cmd(tool("sfdisk"), {"-q", img}, {},
                                       "label: dos\n"
                                       "start=2048, size=2048, type=83\n"
                                       "start=4096, size=8192, type=5\n"
                                       "start=12288, size=2048, type=c\n"
                                       "start=4097, size=1024, type=82\n"
                                       "start=6144, size=2048, type=7\n");
    ASSERT_EQ(made.status, 0) << made.err;
    const auto peer = sfdisk_entries(img);
    ASSERT_EQ(peer.size(), 5u);

    const auto r = jt_test::read_file_with(dos_get_parts, img, 8 << 20);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.kind, LIBPART_MBR);
    std::vector<PartEntry> want;
    for (const ToolEntry &e : peer)
        if (e.type != 0x05) want.push_back({e.start, e.count, dos_type_name(e.type)});
    EXPECT_EQ(r.entries, want);
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[1].desc, "32-bit FAT, EXT INT 13");  // the kernel's partition 3
    EXPECT_EQ(peer[2].name, img + "3");
    EXPECT_EQ(r.entries[2].desc, "Linux Swap partition");
    EXPECT_EQ(r.entries[3].desc, "HPFS, NTFS");
    std::vector<int32_t> peer_numbers;  // "disk.img5" is 5
    for (const ToolEntry &e : peer)
        if (e.type != 0x05) peer_numbers.push_back(std::stoi(e.name.substr(img.size())));
    EXPECT_EQ(r.numbers, peer_numbers);
    EXPECT_EQ(r.numbers, (std::vector<int32_t>{1, 3, 5, 6}));
    EXPECT_EQ(r.refused, (std::vector<int32_t>{2}));  // the extended slot
    expect_volumes(img, r, 512);
}

// The partitions fdisk lists: "<image><n> <start> <end> <sectors> ...".
std::vector<ToolEntry> fdisk_entries(const std::string &img, const std::string &sector) {
    const auto r = jt_test::run_cmd(tool("fdisk"), {"-b", sector, "-l", img});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<ToolEntry> out;
    std::istringstream in(r.out);
    for (std::string s; std::getline(in, s);) {
        if (s.rfind(img, 0) != 0 || s.size() <= img.size() || !isdigit(s[img.size()])) continue;
        std::istringstream f(s);
        ToolEntry e{};
        uint64_t end = 0;
        f >> e.name >> e.start >> end >> e.count;
        out.push_back(e);
    }
    return out;
}

TEST(DosPeer, GptOf4096ByteSectorsReadIn512ByteSectors) {
    ScratchDir dir;
    const std::string img = dir / "big.img";
    jt_test::write_file(img, jt_test::random_string(16 << 20, 6));
    const auto made = jt_test::run_cmd(tool("fdisk"), {"-b", "4096", img}, {},
                                       "g\nn\n\n\n+2M\nn\n\n\n+3M\nn\n\n\n\nw\n");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const auto peer = fdisk_entries(img, "4096");
    ASSERT_EQ(peer.size(), 3u);

    for (const uint32_t sector : {4096u, 512u}) {
        const auto r = jt_test::read_file_with(dos_get_parts, img, 16 << 20, sector);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.kind, LIBPART_GPT);
        const uint64_t scale = 4096 / sector;
        std::vector<PartEntry> want;
        for (const ToolEntry &e : peer) want.push_back({e.start * scale, e.count * scale, ""});
        EXPECT_EQ(r.entries, want) << sector;
        EXPECT_EQ(r.numbers, (std::vector<int32_t>{1, 2, 3}));
        if (sector == 512) expect_volumes(img, r, sector);
    }
}

TEST(DosPeer, GptNamesComeOutAsUtf8) {
    ScratchDir dir;
    const std::string img = dir / "names.img";
    jt_test::write_file(img, std::string(8 << 20, '\0'));
    const std::vector<std::string> names = {
        "Zürich ☃ é",                            // two- and three-byte letters
        "\xF0\x9D\x84\x9E clef",                 // a letter outside the basic plane (a pair)
        "abcdefghijklmnopqrstuvwxyz0123456789",  // 36 units: the field has no terminator
    };
    const auto made = jt_test::run_cmd(
        tool("sgdisk"), {"-n", "1:2048:4095", "-c", "1:" + names[0], "-n", "2:4096:6143", "-c",
                         "2:" + names[1], "-n", "3:6144:8191", "-c", "3:" + names[2], img});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const auto r = jt_test::read_file_with(dos_get_parts, img, 8 << 20);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.entries,
              (std::vector<PartEntry>{
                  {2048, 2048, names[0]}, {4096, 2048, names[1]}, {6144, 2048, names[2]}}));
}

// The partitions `sgdisk -p` prints: number, first and last sector.
struct SgdiskEntry {
    int number;
    uint64_t first;
    uint64_t last;
    bool operator==(const SgdiskEntry &) const = default;
};

std::vector<SgdiskEntry> sgdisk_entries(const std::string &img, std::string *out = nullptr) {
    const auto r = jt_test::run_cmd(tool("sgdisk"), {"-p", img});
    if (out != nullptr) *out = r.out + r.err;
    std::vector<SgdiskEntry> got;
    const std::regex line(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s)");
    std::istringstream in(r.out);
    for (std::string s; std::getline(in, s);) {
        std::smatch m;
        if (std::regex_search(s, m, line))
            got.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3])});
    }
    return got;
}

std::vector<SgdiskEntry> as_sgdisk(const jt_test::ReadResult &r) {
    std::vector<SgdiskEntry> v;
    for (size_t i = 0; i < r.entries.size(); ++i)
        v.push_back(
            {r.numbers[i], r.entries[i].start, r.entries[i].start + r.entries[i].count - 1});
    return v;
}

// Both GPT headers of a disk image sealed again after their entries were changed.
void gpt_reseal(std::string &img) {
    for (const uint64_t h : {uint64_t{kSec}, img.size() - kSec})
        gpt_seal(img, h, load_le<uint64_t>(img.data() + h + 72) * kSec);
}

// A disk partitioned by sgdisk, then damaged: where the main header or its entry array fails
// its CRC, the partitions are the backup's, as sgdisk (and the kernel) read them; where both
// copies fail, the disk is refused instead of read as one volume.
TEST(DosPeer, DamagedGptReadsAsSgdiskReadsIt) {
    ScratchDir dir;
    const std::string clean = dir / "clean.img";
    jt_test::write_file(clean, jt_test::random_string(6 << 20, 7));
    const auto made = jt_test::run_cmd(
        tool("sgdisk"), {"-o", "-a", "1", "-n", "1:40:6040", "-n", "2:6041:11042", clean});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string pristine = jt_test::read_file(clean);
    const std::vector<SgdiskEntry> want = {{1, 40, 6040}, {2, 6041, 11042}};
    ASSERT_EQ(sgdisk_entries(clean), want);

    struct Case {
        const char *name;
        void (*damage)(std::string &);
        bool backup;  // the backup is what holds
        bool refused;
    };
    const Case kCases[] = {
        // One bit of entry 1's first sector: 40 becomes 168 in the main array.
        {"a bit of the main entry array", [](std::string &img) { img[2 * kSec + 32] ^= 0x80; },
         true, false},
        {"the main header zeroed",
         [](std::string &img) { jt_test::put(img, kSec, std::string(kSec, '\0')); }, true, false},
        {"the main header's CRC field", [](std::string &img) { img[kSec + 16] ^= 1; }, true, false},
        {"the backup header zeroed",
         [](std::string &img) { jt_test::put(img, img.size() - kSec, std::string(kSec, '\0')); },
         false, false},
        {"both headers zeroed",
         [](std::string &img) {
             jt_test::put(img, kSec, std::string(kSec, '\0'));
             jt_test::put(img, img.size() - kSec, std::string(kSec, '\0'));
         },
         false, true},
        {"both entry arrays changed",
         [](std::string &img) {
             img[2 * kSec + 40] ^= 1;
             img[(load_le<uint64_t>(img.data() + img.size() - kSec + 72)) * kSec + 40] ^= 1;
         },
         false, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string img = pristine;
        c.damage(img);
        const std::string path = dir / "damaged.img";
        jt_test::write_file(path, img);
        const auto r = jt_test::read_file_with(dos_get_parts, path, img.size());
        if (c.refused) {
            EXPECT_EQ(r.ret, -3);
            EXPECT_TRUE(r.entries.empty());
            pl_error err{};
            EXPECT_EQ(bd_open2s((path + "?vol_idx=1").c_str(), 1, nullptr, &err), nullptr);
            EXPECT_NE(std::string(err.message).find("GPT is damaged"), std::string::npos)
                << err.message;
            continue;
        }
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.kind, LIBPART_GPT);
        EXPECT_EQ(r.from_backup, c.backup ? 1 : 0);
        EXPECT_EQ(as_sgdisk(r), want);
        std::string said;
        EXPECT_EQ(sgdisk_entries(path, &said), want) << said;
        if (c.backup) {
            EXPECT_NE(said.find("backup"), std::string::npos) << said;
        }
        expect_volumes(path, r, kSec);
    }
}

// GPT partitions are numbered by their entry's index: a deleted one leaves a gap, and an entry
// whose range cannot be is refused under its own number rather than moving the later ones down.
TEST(DosPeer, GptNumbersAreTheEntryIndex) {
    ScratchDir dir;
    const std::string img = dir / "gaps.img";
    jt_test::write_file(img, jt_test::random_string(6 << 20, 8));
    const auto made = jt_test::run_cmd(
        tool("sgdisk"), {"-o", "-a", "1", "-n", "1:40:2047", "-n", "2:2048:4095", "-n",
                         "3:4096:6143", "-n", "4:6144:8191", "-d", "2", img});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::vector<SgdiskEntry> want = {{1, 40, 2047}, {3, 4096, 6143}, {4, 6144, 8191}};
    ASSERT_EQ(sgdisk_entries(img), want);
    auto r = jt_test::read_file_with(dos_get_parts, img, 6 << 20);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(as_sgdisk(r), want);
    EXPECT_TRUE(r.refused.empty());
    expect_volumes(img, r, kSec);
    pl_error err{};
    EXPECT_EQ(bd_open2s((img + "?vol_idx=2").c_str(), 1, nullptr, &err), nullptr);
    EXPECT_STREQ(err.message, "vol_idx=2 valid values: 1,3-4");

    // Entry 3's last sector put before its first, in both copies with their CRCs kept.
    std::string bytes = jt_test::read_file(img);
    for (const uint64_t h : {uint64_t{kSec}, bytes.size() - kSec}) {
        const uint64_t entry3 = load_le<uint64_t>(bytes.data() + h + 72) * kSec + 2 * 128;
        put_le<uint64_t>(bytes, entry3 + 40, 4000);
    }
    gpt_reseal(bytes);
    jt_test::write_file(img, bytes);
    r = jt_test::read_file_with(dos_get_parts, img, 6 << 20);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(as_sgdisk(r), (std::vector<SgdiskEntry>{{1, 40, 2047}, {4, 6144, 8191}}));
    EXPECT_EQ(r.refused, (std::vector<int32_t>{3}));
    expect_volumes(img, r, kSec);
    err = {};
    EXPECT_EQ(bd_open2s((img + "?vol_idx=3").c_str(), 1, nullptr, &err), nullptr);
    EXPECT_STREQ(err.message,
                 "vol_idx=3: entry 3 of the GPT is no partition: first LBA 4096, last LBA 4000 "
                 "invalid");
}

// ---- Hostile tables -----------------------------------------------------------------------

std::string mbr(std::initializer_list<std::array<uint32_t, 4>> slots) {
    std::string img(1 << 20, '\0');
    int i = 0;
    for (const auto &s : slots) mbr_slot(img, 0, i++, s[0], s[1], s[2], s[3]);
    return img;
}

const std::string kLinux = "Linux (EXT2fs/xiafs)";

const jt_test::TableCase kMbrCases[] = {
    {"extended record that links to itself",
     kSec,
     [] {
         std::string img = mbr({{0x83, 10, 5, 0}, {0x05, 100, 900, 0}});
         mbr_slot(img, 100, 0, 0x83, 1, 10);
         mbr_slot(img, 100, 1, 0x05, 0, 900);  // base + 0: the record itself
         return img;
     },
     {{10, 5, kLinux}, {101, 10, kLinux}},
     4},
    {"two extended records that link to each other",
     kSec,
     [] {
         std::string img = mbr({{0x0F, 100, 900, 0}});
         mbr_slot(img, 100, 0, 0x83, 1, 10);
         mbr_slot(img, 100, 1, 0x05, 100, 100);  // to sector 200
         mbr_slot(img, 200, 0, 0x83, 1, 10);
         mbr_slot(img, 200, 1, 0x85, 0, 100);  // back to sector 100
         return img;
     },
     {{101, 10, kLinux}, {201, 10, kLinux}},
     5},
    {"records whose four slots all link to the others",
     kSec,
     [] {
         // Without a record of what was read, 4 links per record nested 128 deep never end.
         std::string img = mbr({{0x05, 100, 900, 0}});
         for (uint32_t r = 0; r < 8; ++r)
             for (int k = 0; k < 4; ++k) mbr_slot(img, 100 + r, k, 0x05, (r + k + 1) % 8, 1);
         return img;
     },
     {},
     12},
    {"chain deeper than the nesting limit", kSec,
     [] {
         std::string img = mbr({{0x05, 100, 1000, 0}});
         for (uint32_t r = 0; r < 200; ++r) {
             mbr_slot(img, 100 + r, 0, 0x83, 1000, 1);
             mbr_slot(img, 100 + r, 1, 0x05, r + 1, 1);
         }
         return img;
     },
     [] {
         std::vector<PartEntry> v;
         for (uint64_t r = 0; r < 128; ++r) v.push_back({1100 + r, 1, kLinux});
         return v;
     }(),
     130},
    {"extended partition outside the device",
     kSec,
     [] {
         return mbr({{0x83, 10, 5, 0}, {0x05, 4000000, 10, 0}});
     },
     {{10, 5, kLinux}},
     2},
    {"extended record without a signature",
     kSec,
     [] {
         std::string img = mbr({{0x83, 10, 5, 0}, {0x05, 100, 10, 0}});
         mbr_slot(img, 100, 0, 0x83, 1, 10);
         img[100 * kSec + 511] = 0;
         return img;
     },
     {{10, 5, kLinux}},
     3},
    {"no signature",
     kSec,
     [] {
         std::string img = mbr({{0x83, 10, 5, 0}});
         img[510] = 0;
         return img;
     },
     {},
     1},
    {"boot indicator with other bits than 0x80",
     kSec,
     [] {
         return mbr({{0x83, 10, 5, 0x80}, {0x83, 20, 5, 0x81}});
     },
     {},
     1},
    {"no slot with a start",
     kSec,
     [] {
         return mbr({{0x83, 0, 5, 0}, {0x07, 0, 9, 0}});
     },
     {},
     1},
    {"an empty and an unnamed type beside a used slot",
     kSec,
     [] {
         return mbr({{0x00, 10, 5, 0}, {0x13, 20, 5, 0x80}});
     },
     {{20, 5, "unknown type or empty"}},
     2},
};

std::string gpt_with(uint32_t count, uint32_t entry_size, uint64_t lba = 2) {
    return gpt_image(kSec, {{34, 99, u"a"}}, count, entry_size, lba);
}

// The image of gpt_with with a change made after the CRCs were sealed.
template <typename Edit>
std::string gpt_damaged(Edit edit, bool backup = false) {
    std::string img = gpt_image(kSec, {{34, 99, u"a"}}, 128, 128, 2, backup);
    edit(img);
    return img;
}

const std::vector<PartEntry> kOne = {{34, 66, "a"}};

// A GPT whose header fails its checks is no table to read partitions from: without a backup
// that holds, the disk is refused (-3), never taken as one volume.
const jt_test::TableCase kGptCases[] = {
    {"entry size 0", kSec, [] { return gpt_with(128, 0); }, {}, 4, -3},
    {"entry size 64 (names past the entry)", kSec, [] { return gpt_with(128, 64); }, {}, 4, -3},
    {"entry size not a multiple of 8", kSec, [] { return gpt_with(4, 132); }, {}, 4, -3},
    {"entry size above the sector", kSec, [] { return gpt_with(4, 1024); }, {}, 4, -3},
    {"entry count 2^32-1", kSec, [] { return gpt_with(0xFFFFFFFF, 128); }, {}, 4, -3},
    {"entry array past the end of the device",
     kSec,
     [] { return gpt_with(128, 128, 100); },
     {},
     4,
     -3},
    {"entry array at an lba that overflows",
     kSec,
     [] { return gpt_with(128, 128, 1ull << 62); },
     {},
     4,
     -3},
    {"no entries", kSec, [] { return gpt_with(0, 128); }, {}, 4},
    {"entry size 256 spreads the array", kSec, [] { return gpt_with(4, 256); }, kOne, 5},
    {"no header behind the protective slot",
     kSec,
     [] {
         std::string img = gpt_with(4, 128);
         img[kSec] = 'X';
         return img;
     },
     {},
     16,
     -3},
    {"a header whose CRC fails",
     kSec,
     [] { return gpt_damaged([](std::string &img) { img[kSec + 80] ^= 1; }); },
     {},
     4,
     -3},
    {"an entry array whose CRC fails",
     kSec,
     [] { return gpt_damaged([](std::string &img) { img[2 * kSec + 33] ^= 1; }); },
     {},
     40,
     -3},
    {"a header that names another LBA as its own",
     kSec,
     [] {
         return gpt_damaged([](std::string &img) {
             put_le<uint64_t>(img, kSec + 24, 2);
             gpt_seal(img, kSec, 2 * kSec);
         });
     },
     {},
     4,
     -3},
    {"a header shorter than its fields",
     kSec,
     [] {
         return gpt_damaged([](std::string &img) {
             put_le<uint32_t>(img, kSec + 12, 91);
             gpt_seal(img, kSec, 2 * kSec);
         });
     },
     {},
     4,
     -3},
    {"a main header whose CRC fails, its backup whole", kSec,
     [] { return gpt_damaged([](std::string &img) { img[kSec + 80] ^= 1; }, true); }, kOne, 40},
    {"a main entry array whose CRC fails, its backup whole", kSec,
     [] {
         return gpt_damaged([](std::string &img) { put_le<uint64_t>(img, 2 * kSec + 32, 35); },
                            true);
     },
     kOne, 72},
    {"no main header, its backup whole", kSec,
     [] {
         return gpt_damaged(
             [](std::string &img) { jt_test::put(img, kSec, std::string(kSec, '\0')); }, true);
     },
     kOne, 48},
    {"a main header whole, its backup damaged", kSec,
     [] { return gpt_damaged([](std::string &img) { img[img.size() - kSec + 80] ^= 1; }, true); },
     kOne, 40},
    {"unused entries, a last below the first, and ranges beyond 64 bits",
     kSec,
     [] {
         return gpt_image(kSec,
                          {{40, 39, u"backwards"},
                           {1ull << 62, (1ull << 62) + 9, u"too far"},
                           {0, UINT64_MAX, u"all"},
                           {50, 50, u"one"}},
                          4);
     },
     {{50, 1, "one"}},
     4},
    {"a name that is no UTF-16 text",
     kSec,
     [] {
         return gpt_image(kSec, {{50, 59, u"x\xD800y"}}, 4);
     },
     {{50, 10, ""}},
     4},
};

TEST(DosHostile, MbrChainsEndAtOnce) {
    for (const auto &c : kMbrCases) jt_test::expect_table(dos_get_parts, LIBPART_MBR, c);
}

TEST(DosHostile, GptHeadersAreCheckedBeforeTheArrayIsRead) {
    for (const auto &c : kGptCases) jt_test::expect_table(dos_get_parts, LIBPART_GPT, c);
}

TEST(DosHostile, GptEntriesOfAWiderSectorThatWouldOverflowArePassedOver) {
    // 4096-byte logical sectors read in 512-byte ones: values are shifted left by 3.
    std::string img = gpt_image(4096,
                                {{1ull << 61, (1ull << 61) + 1, u"shifts out"},
                                 {10, (1ull << 61) + 10, u"count shifts out"},
                                 {10, 11, u"fits"}},
                                4);
    MemImage m(img, kSec);
    const auto r = m.read(dos_get_parts);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.entries, (std::vector<PartEntry>{{80, 16, "fits"}}));
    EXPECT_EQ(r.numbers, (std::vector<int32_t>{3}));
    EXPECT_EQ(r.refused, (std::vector<int32_t>{1, 2}));
}

TEST(DosRead, AFailedReadIsTheDevicesFailure) {
    // The list claims more device than there is: the extended record lies past the data.
    std::string img = mbr({{0x83, 1, 5, 0}, {0x05, 100, 10, 0}});
    img.resize(4096);
    MemImage m(img, kSec);
    libpart_list list{};
    list.size = 1 << 20;
    list.sector_bytes = kSec;
    const libpart_src src = bd_part_src(m.dev().dev.get());
    EXPECT_EQ(dos_get_parts(&src, &list), -2);
    EXPECT_STRNE(m.dev().dev->err.message, "");
    EXPECT_EQ(list.count, 2);  // what was found before stays in the list: slots 1 and 2
    libpart_free(&list);
}

}  // namespace
