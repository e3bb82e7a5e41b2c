// VDI images: reads of images made by an independent writer and by qemu-img (dynamic and
// fixed), the lazily loaded map, hostile headers, missing data, and writes checked by qemu-img.
#include "libvdi/libvdi.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/basic/byte_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/run_cmd.h"
#include "support/test_data.h"

namespace {

using jt_test::ScratchDir;

constexpr int64_t kMiB = 1 << 20;

struct Made {
    std::string vdi;
    std::string raw;  // the disk the image stands for
};

struct Layout {
    std::string name;
    std::string json;  // see vdi_make.py
};

// Images written by the independent maker, one run for them all.
std::vector<Made> make_vdis(const ScratchDir &dir, const std::vector<Layout> &layouts) {
    std::vector<Made> made;
    std::string batch = "[";
    for (const Layout &s : layouts) {
        made.push_back({dir / (s.name + ".vdi"), dir / (s.name + ".raw")});
        batch += (made.size() > 1 ? "," : "") +
                 ("[" + s.json + ",\"" + made.back().vdi + "\",\"" + made.back().raw + "\"]");
    }
    batch += "]";
    const auto r = jt_test::run_cmd("/usr/bin/python3",
                                    {JT_SOURCE_DIR "/tests/support/vdi_make.py", "--batch", batch});
    EXPECT_EQ(r.status, 0) << r.err;
    return made;
}

Made make_vdi(const ScratchDir &dir, const std::string &name, const std::string &json) {
    return make_vdis(dir, {{name, json}}).front();
}

// The images of a table whose cases have a name and a layout, in the table's order.
template <typename Case, size_t N>
std::vector<Made> make_cases(const ScratchDir &dir, const Case (&cases)[N]) {
    std::vector<Layout> layouts;
    for (const Case &c : cases) layouts.push_back({c.name, c.layout});
    return make_vdis(dir, layouts);
}

// Runs qemu-img; its exit status, with its output for failure messages.
jt_test::CmdResult qemu(const std::vector<std::string> &args) {
    return jt_test::run_cmd("/usr/bin/qemu-img", args);
}

struct Image {
    pl_error err{};
    vdi_file *f = nullptr;
    Image(const std::string &path, uint32_t flags = OS_FILE_O_RDONLY) {
        f = vdi_open(path.c_str(), flags, &err);
    }
    ~Image() {
        if (f != nullptr) vdi_close(f);
    }
    int close() {
        const int rc = vdi_close(f);
        f = nullptr;
        return rc;
    }
};

// The whole disk read from the start in pieces of chunk bytes.
std::string read_all(vdi_file *f, size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    if (vdi_seek(f, 0, 0) != 0) return out;
    for (;;) {
        const int64_t n = vdi_read(f, buf.data(), chunk);
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// ---- Reading ----

TEST(VdiRead, MapEntriesPlaceTheDataAndGapsReadAsZeros) {
    ScratchDir dir;
    // 10 MiB in 1 MiB blocks: block 1 has no data, block 2 is the file's block 1, block 4 is
    // marked all-zero, the rest are out of order in the file.
    const Made m =
        make_vdi(dir, "ten", R"({"disk": 10485760, "map": [0, -1, 1, 5, -2, 2, 3, 4, 7, 6]})");
    Image img(m.vdi);
    ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
    EXPECT_EQ(vdi_size(img.f), 10 * kMiB);
    const std::string raw = jt_test::read_file(m.raw);
    for (size_t chunk : {size_t{2 * kMiB}, size_t{4096}, size_t{100000}})
        EXPECT_TRUE(read_all(img.f, chunk) == raw) << "chunk " << chunk;
    EXPECT_EQ(raw.substr(kMiB, kMiB), std::string(kMiB, '\0'));
    EXPECT_EQ(raw.substr(4 * kMiB, kMiB), std::string(kMiB, '\0'));

    // Where the position's byte lies in the file; 0 for a block without data.
    const int64_t off_data = load_le<uint32_t>(jt_test::read_file(m.vdi).data() + 344);
    const struct {
        int64_t pos;
        int64_t file_off;
    } where[] = {{0, off_data}, {777, off_data + 777},
                 {kMiB + 5, 0}, {2 * kMiB + 9, off_data + kMiB + 9},
                 {4 * kMiB, 0}, {3 * kMiB, off_data + 5 * kMiB}};
    for (const auto &w : where) {
        ASSERT_EQ(vdi_seek(img.f, w.pos, 0), w.pos);
        EXPECT_EQ(vdi_block_pos(img.f), w.file_off) << "pos " << w.pos;
    }
}

TEST(VdiRead, TheDiskEndsReadsAndSeeks) {
    ScratchDir dir;
    const Made m = make_vdi(dir, "ten", R"({"disk": 10485760, "map": [0,1,2,3,4,5,6,7,8,9]})");
    Image img(m.vdi);
    ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
    std::string buf(4096, '\0');
    ASSERT_EQ(vdi_seek(img.f, 10 * kMiB - 1024, 0), 10 * kMiB - 1024);
    EXPECT_EQ(vdi_read(img.f, buf.data(), buf.size()), 1024);
    EXPECT_EQ(buf.substr(0, 1024), jt_test::read_file(m.raw).substr(10 * kMiB - 1024));
    EXPECT_EQ(vdi_read(img.f, buf.data(), buf.size()), 0);
    // A seek that leaves the disk fails and keeps the position.
    ASSERT_EQ(vdi_seek(img.f, 100, 0), 100);
    EXPECT_EQ(vdi_seek(img.f, 10 * kMiB, 0), -1);
    EXPECT_EQ(vdi_seek(img.f, -101, 1), -1);
    EXPECT_EQ(vdi_seek(img.f, 0, 2), -1);
    EXPECT_EQ(vdi_seek(img.f, -1, 2), 10 * kMiB - 1);
    EXPECT_EQ(vdi_seek(img.f, -10 * kMiB + 1, 1), 0);
    EXPECT_EQ(vdi_seek(img.f, 5, 7), -1);
}

TEST(VdiRead, DataBeyondFourGiBInTheFile) {
    ScratchDir dir;
    // Sparse files: data blocks past 2^32 bytes, through a large block index, and through a
    // data offset near the top of its 32 bits.
    const std::vector<Made> made = make_vdis(
        dir, {{"far_index", R"({"disk": 3145728, "map": [4100, -1, 4200]})"},
              {"far_offset", R"({"disk": 3145728, "map": [1, 0, -1], "off_data": 4293918720})"}});
    const struct {
        int64_t pos;
        int64_t file_off;
    } where[] = {{2 * kMiB + 3, 1024 + 4200 * kMiB + 3}, {5, 4293918720LL + kMiB + 5}};
    for (size_t i = 0; i < made.size(); i++) {
        Image img(made[i].vdi);
        ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
        EXPECT_TRUE(read_all(img.f, 1536 * 1024) == jt_test::read_file(made[i].raw)) << i;
        ASSERT_EQ(vdi_seek(img.f, where[i].pos, 0), where[i].pos);
        EXPECT_EQ(vdi_block_pos(img.f), where[i].file_off) << i;
    }
}

TEST(VdiRead, MapPagesLoadWhereReadsTouchThem) {
    ScratchDir dir;
    // 3000 blocks of 512 bytes: a map of three pages, the last one short. Only every third
    // block has data.
    std::string map = "[";
    for (int i = 0; i < 3000; i++)
        map += std::string(i ? "," : "") + (i % 3 ? "-1" : std::to_string(i / 3));
    map += "]";
    const Made m = make_vdi(dir, "pages", R"({"disk": 1536000, "block": 512, "map": )" + map + "}");
    Image img(m.vdi);
    ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
    const std::string raw = jt_test::read_file(m.raw);
    // The last page first, then the others, each through a read that spans pages.
    std::string buf(4000, '\0');
    for (int64_t pos : {int64_t{2999 * 512}, int64_t{1023 * 512 + 100}, int64_t{2047 * 512}}) {
        ASSERT_EQ(vdi_seek(img.f, pos, 0), pos);
        const int64_t n = vdi_read(img.f, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        EXPECT_EQ(buf.substr(0, n), raw.substr(pos, n)) << "pos " << pos;
    }
    EXPECT_TRUE(read_all(img.f, 65536) == raw);
}

// qemu-img writes both kinds of image from raw inputs with zero regions; reads in several
// piece sizes give the input back.
TEST(VdiRead, ImagesMadeByQemuImg) {
    ScratchDir dir;
    // 7 MiB + 3000 bytes: zeros in whole blocks, in part of a block and at the end.
    std::string raw = jt_test::mixed_bytes(7 * kMiB + 3000, 26);
    std::fill_n(raw.begin() + kMiB, 2 * kMiB, '\0');
    std::fill_n(raw.begin() + 4 * kMiB + 4096, 300000, '\0');
    std::fill(raw.end() - 200000, raw.end(), '\0');
    const std::string src = dir / "src.raw";
    jt_test::write_file(src, raw);
    // qemu-img rounds the disk up to whole sectors.
    raw.resize((raw.size() + 511) / 512 * 512, '\0');
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "static=on"}}) {
        const std::string img_path = dir / "q.vdi";
        std::vector<std::string> args = {"convert", "-f", "raw", "-O", "vdi"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {src, img_path});
        const auto r = qemu(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Image img(img_path);
        ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
        ASSERT_EQ(vdi_size(img.f), static_cast<int64_t>(raw.size()));
        for (size_t chunk : {size_t{2 * kMiB}, size_t{65536 + 512}, size_t{333333}})
            EXPECT_TRUE(read_all(img.f, chunk) == raw) << "chunk " << chunk << " " << opts.size();
        img.close();
        std::remove(img_path.c_str());
    }
}

// ---- Hostile headers and missing data ----

// Valid images but for one thing each: a 4 MiB disk in 1 MiB blocks, all four with data.
constexpr const char *kBase = R"("disk": 4194304, "map": [0, 1, 2, 3])";

TEST(VdiHostile, HeadersThatWouldReadWrongAreRefused) {
    ScratchDir dir;
    const struct {
        const char *name;
        std::string layout;
        const char *says;  // a fragment of the error text
    } cases[] = {
        {"no_signature", R"({"disk": 4194304, "map": [0], "set": [[64, 4, 0]]})", "lost its magic"},
        {"short_file", R"({"disk": 4194304, "map": [0], "truncate": 511})", "lost its magic"},
        {"empty_file", R"({"disk": 4194304, "map": [0], "truncate": 0})", "lost its magic"},
        {"block_size_zero", R"({"disk": 4194304, "map": [0], "set": [[376, 4, 0]]})", "cbBlock=0"},
        {"block_size_3000", R"({"disk": 4194304, "map": [0], "set": [[376, 4, 3000]]})",
         "cbBlock=3000"},
        {"block_size_256", R"({"disk": 4194304, "map": [0], "set": [[376, 4, 256]]})",
         "cbBlock=256"},
        {"too_few_map_entries", "{" + std::string(kBase) + R"(, "set": [[384, 4, 3]]})",
         "cBlocks=3"},
        {"map_past_the_end",
         R"({"disk": 4194304, "map": [-1, -1, -1, -1], "set": [[384, 4, 1000]]})", "block map"},
        {"map_offset_past_the_end",
         "{" + std::string(kBase) + R"(, "set": [[340, 4, 4294966784]]})", "block map"},
        {"undo_type_3", "{" + std::string(kBase) + R"(, "type": 3})", "type=3"},
        {"type_0", "{" + std::string(kBase) + R"(, "type": 0})", "type=0"},
        {"block_extra", "{" + std::string(kBase) + R"(, "extra": 512})", "cbBlockExtra=512"},
    };
    const std::vector<Made> made = make_cases(dir, cases);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const Made &m = made[i];
        SCOPED_TRACE(c.name);
        const std::string before = jt_test::read_file(m.vdi);
        jt_test::LogCapture log;
        Image img(m.vdi, OS_FILE_O_RDWR);
        EXPECT_EQ(img.f, nullptr);
        EXPECT_EQ(img.err.code, VERR_INVALID_FILE_HEAD);
        EXPECT_NE(std::string(errp_get_str(&img.err)).find(c.says), std::string::npos)
            << errp_get_str(&img.err);
        EXPECT_TRUE(log.has(3, c.says)) << log.dump();
        EXPECT_TRUE(jt_test::read_file(m.vdi) == before);
    }
}

// Data that the map promises and the file does not hold is a damaged image, never zeros nor a
// device error that a walk of its sectors would fill; the blocks before it still read.
TEST(VdiHostile, MissingDataIsADamagedImage) {
    ScratchDir dir;
    const struct {
        const char *name;
        std::string layout;
    } cases[] = {
        {"entry_past_the_end", R"({"disk": 4194304, "map": [0, 1, 2, 9], "skip": [3]})"},
        {"file_cut_inside_a_block", "{" + std::string(kBase) + R"(, "truncate": 3500000})"},
        {"file_cut_at_a_block", "{" + std::string(kBase) + R"(, "truncate": 3146752})"},
    };
    const std::vector<Made> made = make_cases(dir, cases);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const Made &m = made[i];
        SCOPED_TRACE(c.name);
        Image img(m.vdi);
        ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
        std::string buf(kMiB, '\0');
        ASSERT_EQ(vdi_read(img.f, buf.data(), buf.size()), kMiB);
        EXPECT_TRUE(buf == jt_test::read_file(m.raw).substr(0, kMiB));
        ASSERT_EQ(vdi_seek(img.f, 3 * kMiB + 4096, 0), 3 * kMiB + 4096);
        EXPECT_EQ(vdi_read(img.f, buf.data(), buf.size()), -1);
        EXPECT_EQ(img.err.code, VERR_INVALID_FILE_BODY) << errp_get_str(&img.err);
        EXPECT_NE(std::string(errp_get_str(&img.err)).find("the file ends before them"),
                  std::string::npos)
            << errp_get_str(&img.err);
    }
}

TEST(VdiHostile, AShortMapPageIsADamagedImage) {
    ScratchDir dir;
    // The map fits the file at open; the file loses its tail before the page is read.
    std::string map = "[";
    for (int i = 0; i < 2048; i++) map += std::string(i ? "," : "") + "-1";
    map += "]";
    const Made m = make_vdi(dir, "cut", R"({"disk": 1048576, "block": 512, "map": )" + map + "}");
    Image img(m.vdi);
    ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
    ASSERT_EQ(truncate(m.vdi.c_str(), 512 + 4096 + 100), 0);
    std::string buf(512, '\0');
    EXPECT_EQ(vdi_read(img.f, buf.data(), buf.size()), 512);  // page 0 is whole
    ASSERT_EQ(vdi_seek(img.f, 1024 * 512, 0), 1024 * 512);
    EXPECT_EQ(vdi_read(img.f, buf.data(), buf.size()), -1);
    EXPECT_EQ(img.err.code, VERR_INVALID_FILE_BODY);
    EXPECT_EQ(vdi_block_pos(img.f), -1);
}

TEST(VdiOpen, AMissingFileFailsWithTheSystemsError) {
    ScratchDir dir;
    jt_test::LogCapture log;
    Image img(dir / "none.vdi");
    EXPECT_EQ(img.f, nullptr);
    EXPECT_EQ(img.err.code, VERR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.has(3, "Error opening file.")) << log.dump();
}

// ---- Writing ----

// Writes land in images qemu-img made (allocating blocks of a dynamic one) and qemu-img finds
// the image sound and equal to the same writes on a raw disk.
TEST(VdiWrite, RoundTripThroughQemuImg) {
    ScratchDir dir;
    constexpr int64_t kDisk = 6 * kMiB;
    const struct {
        int64_t offset;
        size_t len;
    } writes[] = {
        {0, 512},                          // first block, new
        {3 * kMiB - 100, 300},             // across two new blocks
        {100, 65536},                      // into an allocated block
        {5 * kMiB + 12345, kMiB - 12345},  // to the disk's end
        {kMiB + 4096, 2 * kMiB},           // over three blocks, one allocated
    };
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed" : "dynamic");
        const std::string img_path = dir / (fixed ? "f.vdi" : "d.vdi");
        std::vector<std::string> args = {"create", "-f", "vdi"};
        if (fixed) args.insert(args.end(), {"-o", "static=on"});
        args.insert(args.end(), {img_path, std::to_string(kDisk)});
        auto r = qemu(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string raw(kDisk, '\0');
        {
            Image img(img_path, OS_FILE_O_RDWR);
            ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
            uint32_t seed = 1;
            for (const auto &w : writes) {
                const std::string data = jt_test::random_string(w.len, seed++);
                raw.replace(w.offset, w.len, data);
                ASSERT_EQ(vdi_seek(img.f, w.offset, 0), w.offset);
                ASSERT_EQ(vdi_write(img.f, data.data(), data.size()), static_cast<int64_t>(w.len))
                    << errp_get_str(&img.err);
            }
            EXPECT_TRUE(read_all(img.f, 700000) == raw);
            ASSERT_EQ(img.close(), 0) << errp_get_str(&img.err);
        }
        const std::string raw_path = dir / "expect.raw";
        jt_test::write_file(raw_path, raw);
        r = qemu({"check", "-f", "vdi", img_path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = qemu({"compare", "-f", "vdi", "-F", "raw", img_path, raw_path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Image again(img_path);
        ASSERT_NE(again.f, nullptr);
        EXPECT_TRUE(read_all(again.f, kMiB) == raw);
        if (!fixed) {
            // Five of the six blocks were allocated.
            const std::string head = jt_test::read_file(img_path).substr(0, 512);
            EXPECT_EQ(load_le<uint32_t>(head.data() + 388), 5u);
        }
    }
}

TEST(VdiWrite, RefusedOnReadOnlyImagesAndPastTheDisk) {
    ScratchDir dir;
    const Made m = make_vdi(dir, "w", "{" + std::string(kBase) + "}");
    const std::string before = jt_test::read_file(m.vdi);
    const std::string data(1024, 'x');
    {
        Image ro(m.vdi);
        ASSERT_NE(ro.f, nullptr);
        EXPECT_EQ(vdi_write(ro.f, data.data(), data.size()), -1);
        EXPECT_EQ(ro.err.code, VERR_WRITE_PROTECT);
    }
    {
        Image rw(m.vdi, OS_FILE_O_RDWR);
        ASSERT_NE(rw.f, nullptr);
        ASSERT_EQ(vdi_seek(rw.f, 4 * kMiB - 512, 0), 4 * kMiB - 512);
        EXPECT_EQ(vdi_write(rw.f, data.data(), data.size()), -1);
        EXPECT_EQ(rw.err.code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(rw.close(), 0);
    }
    EXPECT_TRUE(jt_test::read_file(m.vdi) == before);
}

// A block is never appended over bytes the file already holds, nor given an index that
// means "no data".
TEST(VdiWrite, AllocationNeverOverwritesTheFile) {
    ScratchDir dir;
    const struct {
        const char *name;
        std::string layout;
    } cases[] = {
        // The count says one block but two are in the file: a new block would land on the
        // second.
        {"allocated_count_too_low", R"({"disk": 4194304, "map": [0, 1, -1, -1], "allocated": 1})"},
        {"allocated_count_at_the_marker",
         R"({"disk": 4194304, "map": [0, -1, -1, -1], "allocated": 4294967294})"},
    };
    const std::vector<Made> made = make_cases(dir, cases);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const Made &m = made[i];
        SCOPED_TRACE(c.name);
        const std::string before = jt_test::read_file(m.vdi);
        Image img(m.vdi, OS_FILE_O_RDWR);
        ASSERT_NE(img.f, nullptr) << errp_get_str(&img.err);
        ASSERT_EQ(vdi_seek(img.f, 3 * kMiB, 0), 3 * kMiB);
        EXPECT_EQ(vdi_write(img.f, "abc", 3), -1);
        EXPECT_EQ(img.err.code, VERR_INVALID_FILE_BODY);
        EXPECT_EQ(img.close(), 0);
        EXPECT_TRUE(jt_test::read_file(m.vdi) == before);
    }
}

TEST(VdiWrite, AFailedMapWriteBackFailsTheClose) {
    ScratchDir dir;
    const Made m = make_vdi(dir, "w", R"({"disk": 4194304, "map": [0, -1, -1, -1]})");
    jt_test::FaultFile faults(dir.path());
    faults.fail_write_at(512);  // the map page
    Image img(m.vdi, OS_FILE_O_RDWR);
    ASSERT_NE(img.f, nullptr);
    ASSERT_EQ(vdi_seek(img.f, kMiB, 0), kMiB);
    ASSERT_EQ(vdi_write(img.f, "abc", 3), 3);
    EXPECT_EQ(img.close(), -1);
    EXPECT_EQ(img.err.code, VERR_DISK_FULL) << errp_get_str(&img.err);
}

}  // namespace
