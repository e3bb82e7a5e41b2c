// The stream-optimised VMDK writer: images checked by qemu-img and vmdkinfo at several deflate
// levels, the layout of a small image, interruptions and resumes, hostile headers of a
// resumed image, write faults, and the writer's refusals.
#include "libvmdk/libvmdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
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

constexpr int64_t kGrain = 65536;
constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kCreate = OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;
constexpr uint32_t kResume = OS_FILE_O_WRONLY;

std::string vmdk_name(const std::string &path, int64_t fsize, int level = -100) {
    std::string n = path + "?fsize=" + std::to_string(fsize);
    if (level != -100) n += "&pack_level=" + std::to_string(level);
    return n;
}

struct Writer {
    pl_error err{};
    vmdk_file *f = nullptr;
    Writer(const std::string &name, uint32_t flags) { f = vmdk_open(name.c_str(), flags, &err); }
    ~Writer() {
        if (f != nullptr) vmdk_close(f);
    }
    int close() {
        const int rc = vmdk_close(f);
        f = nullptr;
        return rc;
    }
    // Writes data at offset at, in pieces of chunk bytes.
    void feed(const std::string &data, int64_t at, size_t chunk) {
        for (size_t done = 0; done < data.size();) {
            const size_t n = std::min(chunk, data.size() - done);
            const int64_t off = at + static_cast<int64_t>(done);
            ASSERT_EQ(vmdk_pwrite(f, data.data() + done, n, off), static_cast<int64_t>(n))
                << errp_get_str(&err) << " at " << off;
            done += n;
        }
    }
};

// A virtual disk given by the non-zero pieces it holds.
struct Disk {
    int64_t size;
    std::vector<std::pair<int64_t, std::string>> parts;  // in order, not overlapping
};

// The disk as a sparse raw file.
void write_raw(const Disk &d, const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto &[off, data] : d.parts)
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, d.size), 0);
    close(fd);
}

jt_test::CmdResult qemu(const std::vector<std::string> &args) {
    return jt_test::run_cmd("/usr/bin/qemu-img", args);
}

std::string head_of(const std::string &img) {
    return jt_test::read_file(img).substr(0, VMDK_HEAD_SIZE);
}

// What the peers say of a finished image made from the raw disk of size bytes.
void check_with_peers(const std::string &img, const std::string &raw, int64_t size) {
    auto r = qemu({"check", "-f", "vmdk", img});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = qemu({"info", "--output=json", "-f", "vmdk", img});
    EXPECT_EQ(r.status, 0) << r.err;
    const int64_t virt = (size + 511) / 512 * 512;
    EXPECT_NE(r.out.find("\"virtual-size\": " + std::to_string(virt) + ","), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"create-type\": \"streamOptimized\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"compressed\": true"), std::string::npos) << r.out;
    r = qemu({"compare", "-f", "vmdk", "-F", "raw", img, raw});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = jt_test::run_cmd("/usr/bin/vmdkinfo", {img});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Media size"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(virt) + " bytes"), std::string::npos) << r.out;
}

// The grains an image holds, from its own tables: index, compressed length and the deflate
// level class of the zlib header (0 fastest or stored, 3 best).
struct Grain {
    uint64_t index;
    uint32_t zlen;
    int level_class;
};
std::vector<Grain> grains_of(const std::string &img) {
    const std::string b = jt_test::read_file(img);
    const char *h = b.data();
    const uint64_t capacity = load_le<uint64_t>(h + VMDK_OFF_CAPACITY);
    const uint64_t gd = load_le<uint64_t>(h + VMDK_OFF_GD_OFFSET);
    const uint64_t grains = (capacity + 127) / 128;
    std::vector<Grain> out;
    for (uint64_t g = 0; g < grains; g++) {
        const uint64_t table = load_le<uint32_t>(h + gd * 512 + g / 512 * 4);
        const uint32_t sector = load_le<uint32_t>(h + table * 512 + g % 512 * 4);
        if (sector == 0) continue;
        const char *m = h + uint64_t{sector} * 512;
        EXPECT_EQ(load_le<uint64_t>(m), g * 128) << "marker of grain " << g;
        out.push_back({g, load_le<uint32_t>(m + 8), static_cast<uint8_t>(m[13]) >> 6});
    }
    return out;
}

// ---- Images the peers read ----

TEST(VmdkPeers, InputsAndLevelsReadBackEqual) {
    ScratchDir dir;
    std::string whole = jt_test::mixed_bytes(8 * kGrain, 132);
    std::fill_n(whole.begin() + 3 * kGrain, kGrain, '\0');  // one grain of zeros in between
    const int64_t far = 5LL << 30;
    const struct {
        const char *name;
        Disk disk;
        size_t chunk;
    } inputs[] = {
        {"zeros_1MiB", {kMiB, {{0, std::string(kMiB, '\0')}}}, 2 * kMiB},
        {"bytes_100000", {100000, {{0, jt_test::mixed_bytes(100000, 7)}}}, 4096},
        {"whole_grains", {8 * kGrain, {{0, whole}}}, 100000},
        // Written as one piece far past the start: everything before it is a gap of zeros.
        {"sparse_5GiB",
         {far,
          {{far - 400000, jt_test::mixed_bytes(300000, 9)}, {far - 700, std::string(700, 'e')}}},
         2 * kMiB},
    };
    for (const auto &in : inputs) {
        const std::string raw = dir / (std::string(in.name) + ".raw");
        write_raw(in.disk, raw);
        for (const int level : {0, 1, 9}) {
            SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(level));
            const std::string img = dir / (std::string(in.name) + std::to_string(level) + ".vmdk");
            Writer w(vmdk_name(img, in.disk.size, level), kCreate);
            ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
            for (const auto &[off, data] : in.disk.parts) w.feed(data, off, in.chunk);
            ASSERT_EQ(w.close(), 0) << errp_get_str(&w.err);
            EXPECT_EQ(head_of(img).substr(0, 4), "KDMV");
            check_with_peers(img, raw, in.disk.size);
            const int64_t virt = (in.disk.size + 511) / 512 * 512;
            for (const Grain &g : grains_of(img)) {
                // Stored grains are longer than the grain, compressed ones of this data
                // shorter; zlib marks levels 0 and 1 as class 0 and level 9 as class 3.
                const int64_t len = std::min<int64_t>(kGrain, virt - g.index * kGrain);
                EXPECT_EQ(g.level_class, level == 9 ? 3 : 0) << "grain " << g.index;
                EXPECT_EQ(g.zlen > len, level == 0) << "grain " << g.index << " " << g.zlen;
            }
        }
    }
}

// Zeros taken without their bytes (the holes of a sparse input): a run that starts or ends
// inside a grain fills it with zeros, whole grains of it stay absent, runs of terabytes cost
// nothing, and the tables no grain uses are never written (the file's holes read as empty
// tables): the image of a 64 GiB disk holding two pieces takes fewer bytes on disk than its
// tables would. qemu-img reads each image as the disk; a run cut by the declared size says the
// image is full.
TEST(VmdkPeers, ZerosTakenWithoutTheirBytes) {
    ScratchDir dir;
    const int64_t far = 64LL << 30;
    const std::string a = jt_test::mixed_bytes(100000, 31);
    const std::string b = jt_test::mixed_bytes(3 * kGrain + 7, 32);
    const std::string img = dir / "holes.vmdk";
    const std::string raw = dir / "holes.raw";
    write_raw({far, {{12345, a}, {far - 4 * kGrain, b}}}, raw);
    Writer w(vmdk_name(img, far), kCreate);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    // Zeros up to the first piece (ending inside grain 0), the piece, zeros from inside grain 1
    // over a million grains to the second piece, the piece, zeros to the end.
    const int64_t second = far - 4 * kGrain;
    ASSERT_EQ(vmdk_pwrite_zeros(w.f, 12345, 0), 12345) << errp_get_str(&w.err);
    w.feed(a, 12345, 4096);
    const int64_t after_a = 12345 + static_cast<int64_t>(a.size());
    ASSERT_EQ(vmdk_pwrite_zeros(w.f, second - after_a, after_a), second - after_a);
    w.feed(b, second, kGrain);
    const int64_t after_b = second + static_cast<int64_t>(b.size());
    EXPECT_EQ(vmdk_pwrite_zeros(w.f, far - after_b + 4096, after_b), far - after_b);
    EXPECT_EQ(w.err.code, VERR_DISK_FULL) << errp_get_str(&w.err);
    EXPECT_NE(std::string(w.err.message).find("full at its declared size"), std::string::npos);
    EXPECT_EQ(vmdk_check_complete(w.f), 0);
    ASSERT_EQ(w.close(), 0) << errp_get_str(&w.err);
    check_with_peers(img, raw, far);
    std::vector<uint64_t> held;
    for (const Grain &g : grains_of(img)) held.push_back(g.index);
    const uint64_t s = static_cast<uint64_t>(second / kGrain);
    EXPECT_EQ(held, (std::vector<uint64_t>{0, 1, s, s + 1, s + 2, s + 3}));
    struct stat st {};
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    const int64_t tables = (far / kGrain + 511) / 512 * 2048;
    EXPECT_LT(st.st_blocks * 512, tables) << "bytes on disk";
}

// ---- Layout ----

TEST(VmdkLayout, AMebibyteOfZerosHoldsNoGrain) {
    ScratchDir dir;
    const std::string img = dir / "z.vmdk";
    Writer w(vmdk_name(img, kMiB), kCreate);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    w.feed(std::string(kMiB, '\0'), 0, 300000);
    ASSERT_EQ(w.close(), 0);
    const std::string b = jt_test::read_file(img);
    // Header, 20 descriptor sectors, one directory sector, one table of 4 sectors, and the
    // end-of-stream sector at 26 where the first grain would have gone.
    ASSERT_EQ(b.size(), 27u * 512);
    const char *h = b.data();
    EXPECT_EQ(std::string(h, 4), "KDMV");
    const struct {
        size_t offset;
        int width;
        uint64_t value;
    } fields[] = {
        {VMDK_OFF_VERSION, 4, 3},       {VMDK_OFF_FLAGS, 4, 0x30001}, {VMDK_OFF_CAPACITY, 8, 2048},
        {VMDK_OFF_GRAIN_SIZE, 8, 128},  {VMDK_OFF_DESC_OFFSET, 8, 1}, {VMDK_OFF_DESC_SIZE, 8, 20},
        {VMDK_OFF_GTES_PER_GT, 4, 512}, {VMDK_OFF_RGD_OFFSET, 8, 0},  {VMDK_OFF_GD_OFFSET, 8, 21},
        {VMDK_OFF_OVERHEAD, 8, 26},     {VMDK_OFF_UNCLEAN, 1, 0},     {VMDK_OFF_COMPRESS, 2, 1},
        {VMDK_OFF_WRITTEN, 8, 0},       {VMDK_OFF_NEXT_FREE, 4, 0},   {VMDK_OFF_LEVEL, 1, 0},
    };
    for (const auto &f : fields) {
        uint64_t v = 0;
        memcpy(&v, h + f.offset, f.width);
        EXPECT_EQ(v, f.value) << "field at " << f.offset;
    }
    EXPECT_EQ(std::string(h + VMDK_OFF_NEWLINE, 4), "\n \r\n");
    EXPECT_EQ(b.find_first_not_of('\0', 93), 512u) << "the rest of the header is zeros";
    EXPECT_EQ(load_le<uint32_t>(h + 21 * 512), 22u);            // the directory names the table
    EXPECT_EQ(b.substr(22 * 512), std::string(5 * 512, '\0'));  // empty table, end marker
    EXPECT_TRUE(grains_of(img).empty());
    EXPECT_EQ(qemu({"check", "-f", "vmdk", img}).status, 0);
}

TEST(VmdkLayout, DescriptorNamesTheExtentAndTheGeometry) {
    ScratchDir dir;
    const struct {
        int64_t fsize;
        const char *cylinders;
    } cases[] = {
        {kMiB, "1"},
        {16065 * 512, "1"},
        {16065 * 512 + 1, "2"},
        {5LL << 30, "653"},
        {1052819775LL * 512 + 512, "65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fsize);
        const std::string img = dir / "d.vmdk";
        Writer w(vmdk_name(img, c.fsize), kCreate);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        ASSERT_EQ(w.close(), 0);
        int fd = open(img.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string desc(20 * 512, '\0');
        ASSERT_EQ(pread(fd, desc.data(), desc.size(), 512), static_cast<ssize_t>(desc.size()));
        close(fd);
        const std::string text = desc.substr(0, desc.find('\0'));
        EXPECT_EQ(desc.find_first_not_of('\0', text.size()), std::string::npos);
        const uint64_t capacity = (c.fsize + 511) / 512;
        const std::string lines[] = {
            "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=",
            "\nparentCID=ffffffff\ncreateType=\"streamOptimized\"\n\n# Extent description\nRW " +
                std::to_string(capacity) +
                " SPARSE \"d.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
                "ddb.longContentID = \"",
            "\"\nddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"" +
                std::string(c.cylinders) +
                "\"\nddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
                "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
                "ddb.toolsVersion = \"2147483647\"",
        };
        // CID, then the long content id ending in the CID.
        ASSERT_EQ(text.rfind(lines[0], 0), 0u) << text;
        const std::string cid = text.substr(lines[0].size(), 8);
        const size_t after_cid = lines[0].size() + 8;
        ASSERT_EQ(text.compare(after_cid, lines[1].size(), lines[1]), 0) << text;
        const std::string long_id = text.substr(after_cid + lines[1].size(), 32);
        EXPECT_EQ(long_id.substr(24), cid);
        EXPECT_EQ(long_id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(cid, "ffffffff");
        EXPECT_EQ(text.substr(after_cid + lines[1].size() + 32), lines[2]);
    }
}

// ---- Interruption and resume ----

// 100000 bytes of data to a 1 MiB target, then the resumes that must
// fail, warn or go on.
TEST(VmdkResume, AnInterruptedImageKeepsItsWholeGrains) {
    ScratchDir dir;
    const std::string img = dir / "r.vmdk";
    const std::string data = jt_test::mixed_bytes(kMiB, 3);
    {
        Writer w(vmdk_name(img, kMiB, 1), kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data.substr(0, 100000), 0, 100000);
        EXPECT_EQ(vmdk_size(w.f), 100000);
        EXPECT_EQ(vmdk_dev_type(w.f), 2);
        ASSERT_EQ(w.close(), 0);
    }
    std::string h = head_of(img);
    EXPECT_EQ(h.substr(0, 4), "kdmv");
    EXPECT_EQ(load_le<int64_t>(h.data() + VMDK_OFF_WRITTEN), kGrain);
    EXPECT_EQ(load_le<uint32_t>(h.data() + VMDK_OFF_NEXT_FREE),
              26 + (grains_of(img).at(0).zlen + 12 + 511) / 512);
    EXPECT_EQ(h[VMDK_OFF_LEVEL], 1);
    const std::string kept = jt_test::read_file(img);
    {
        jt_test::LogCapture log;
        Writer w(vmdk_name(img, kMiB + 512, 1), kResume);
        EXPECT_EQ(w.f, nullptr);
        EXPECT_EQ(w.err.code, VERR_INVALID_FILE_HEAD);
        EXPECT_TRUE(log.has(3, "n_fize=1049088 != o_fize=1048576")) << log.dump();
    }
    EXPECT_TRUE(jt_test::read_file(img) == kept);
    {
        jt_test::LogCapture log;
        Writer w(vmdk_name(img, kMiB, 9), kResume);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        EXPECT_TRUE(log.has(4, "zflag=9 !=old_zflag=1")) << log.dump();
        EXPECT_EQ(vmdk_size(w.f), kGrain);
        EXPECT_EQ(vmdk_is_complete(w.f), 0);
        // Below the written length: refused; at it: taken.
        EXPECT_EQ(vmdk_pwrite(w.f, data.data() + 512, 512, 512), -1);
        EXPECT_EQ(w.err.code, VERR_INVALID_PARAMETER);
        EXPECT_STREQ(w.err.message, "Only supports tail write data");
        EXPECT_TRUE(log.has(3, "pos=512 < w_offset=65536")) << log.dump();
        w.feed(data.substr(kGrain), kGrain, 200000);
        ASSERT_EQ(w.close(), 0);
    }
    // The grains written after the resume kept the first run's level.
    for (const Grain &g : grains_of(img)) EXPECT_EQ(g.level_class, 0) << g.index;
    const std::string raw = dir / "r.raw";
    jt_test::write_file(raw, data);
    check_with_peers(img, raw, kMiB);
}

// Stops anywhere: each run writes to its stop, the next resumes at the last whole grain the
// one before left, until the image is complete and equal to its source.
TEST(VmdkResume, StopsAnywhereThenResumeToTheEnd) {
    ScratchDir dir;
    const int64_t size = 6 * kGrain + 1000;
    std::string data = jt_test::mixed_bytes(size, 11);
    std::fill_n(data.begin() + 2 * kGrain + 100, kGrain, '\0');
    const std::string raw = dir / "s.raw";
    jt_test::write_file(raw, data);
    const struct {
        const char *name;
        std::vector<int64_t> stops;  // where each interrupted run ends
    } cases[] = {
        {"nothing_written", {0}},
        {"inside_the_first_grain", {1000}},
        {"at_a_grain_boundary", {kGrain}},
        {"just_past_a_boundary", {kGrain + 1}},
        {"in_the_zero_grain", {3 * kGrain - 5}},
        {"inside_the_short_last_grain", {size - 1}},
        {"several_times", {kGrain + 300, 2 * kGrain + 7, 2 * kGrain + 9, 5 * kGrain}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / (std::string(c.name) + ".vmdk");
        const std::string name = vmdk_name(img, size, 1);
        int64_t at = 0;
        uint32_t flags = kCreate;
        for (const int64_t stop : c.stops) {
            Writer w(name, flags);
            ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
            ASSERT_EQ(vmdk_size(w.f), at);
            w.feed(data.substr(at, stop - at), at, 30000);
            ASSERT_EQ(w.close(), 0);
            EXPECT_EQ(head_of(img).substr(0, 4), "kdmv");
            at = stop / kGrain * kGrain;
            flags = kResume;
        }
        Writer w(name, kResume);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        ASSERT_EQ(vmdk_size(w.f), at);
        w.feed(data.substr(at), at, 30000);
        EXPECT_EQ(vmdk_size(w.f), size);
        ASSERT_EQ(w.close(), 0);
        check_with_peers(img, raw, size);
    }
}

// A complete image is a finished device: no writes, and closing it changes nothing.
TEST(VmdkResume, ACompleteImageTakesNoWrites) {
    ScratchDir dir;
    const std::string img = dir / "c.vmdk";
    const std::string data = jt_test::mixed_bytes(3 * kGrain, 5);
    {
        Writer w(vmdk_name(img, 3 * kGrain), kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data, 0, kMiB);
        ASSERT_EQ(w.close(), 0);
    }
    const std::string done = jt_test::read_file(img);
    Writer w(vmdk_name(img, 3 * kGrain), kResume);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    EXPECT_EQ(vmdk_is_complete(w.f), 1);
    EXPECT_EQ(vmdk_size(w.f), 3 * kGrain);
    EXPECT_EQ(vmdk_dev_type(w.f), 5);
    EXPECT_EQ(vmdk_pwrite(w.f, data.data(), 512, 3 * kGrain - 512), -1);
    EXPECT_EQ(w.err.code, VERR_WRITE_PROTECT);
    EXPECT_EQ(w.close(), 0);
    EXPECT_TRUE(jt_test::read_file(img) == done);
    Writer other(vmdk_name(img, 2 * kGrain), kResume);
    EXPECT_EQ(other.f, nullptr);
    EXPECT_EQ(other.err.code, VERR_INVALID_FILE_HEAD);
}

// ---- Hostile headers of a resumed image ----

TEST(VmdkHostile, ResumedHeadersThatDoNotFitAreRefused) {
    ScratchDir dir;
    const std::string base = dir / "base.vmdk";
    const std::string data = jt_test::mixed_bytes(3 * kGrain, 21);
    {
        Writer w(vmdk_name(base, kMiB, 1), kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data, 0, kMiB);
        ASSERT_EQ(w.close(), 0);  // kdmv: 3 grains, next free sector after them
    }
    const std::string good = jt_test::read_file(base);
    const uint32_t next_free = load_le<uint32_t>(good.data() + VMDK_OFF_NEXT_FREE);
    const struct {
        const char *name;
        size_t offset;
        int width;
        int64_t value;
        const char *log;  // an error line the open logs, or ""
    } cases[] = {
        {"magic", VMDK_OFF_MAGIC, 4, 0x564d4458, ""},
        {"version_4", VMDK_OFF_VERSION, 4, 4, ""},
        {"flag_above_0x3ffff", VMDK_OFF_FLAGS, 4, 0x70001, ""},
        {"newline_test", VMDK_OFF_NEWLINE + 2, 1, 'x', ""},
        {"markers_without_compression", VMDK_OFF_FLAGS, 4, 0x20001, ""},
        {"grains_not_compressed", VMDK_OFF_FLAGS, 4, 0x1, ""},
        {"capacity", VMDK_OFF_CAPACITY, 8, 2047, "n_fize=1048576 != o_fize=1048064"},
        {"written_at_fsize", VMDK_OFF_WRITTEN, 8, kMiB, "w_offset=1048576 > o_fize=1048576"},
        {"written_past_fsize", VMDK_OFF_WRITTEN, 8, 2 * kMiB, "w_offset"},
        {"written_negative", VMDK_OFF_WRITTEN, 8, -kGrain, "w_offset"},
        {"written_not_whole_grains", VMDK_OFF_WRITTEN, 8, kGrain + 512, ""},
        {"next_free_below_overhead", VMDK_OFF_NEXT_FREE, 4, 25, ""},
        {"next_free_past_the_end", VMDK_OFF_NEXT_FREE, 4, next_free + 1, ""},
        {"grain_size_0", VMDK_OFF_GRAIN_SIZE, 8, 0, ""},
        {"grain_size_3", VMDK_OFF_GRAIN_SIZE, 8, 3, ""},
        {"grain_size_256", VMDK_OFF_GRAIN_SIZE, 8, 256, ""},
        {"table_entries_64", VMDK_OFF_GTES_PER_GT, 4, 64, ""},
        {"table_entries_500", VMDK_OFF_GTES_PER_GT, 4, 500, ""},
        {"level_42", VMDK_OFF_LEVEL, 1, 42, ""},
        {"directory_at_0", VMDK_OFF_GD_OFFSET, 8, 0, ""},
        {"tables_past_the_grains", VMDK_OFF_GD_OFFSET, 8, 23, ""},
        {"overhead_past_32_bits", VMDK_OFF_OVERHEAD, 8, 1LL << 32, ""},
        {"directory_entry", 21 * 512, 4, 99, ""},
        {"table_entry_past_next_free", 22 * 512, 4, next_free, ""},
        {"table_entry_in_the_head", 22 * 512 + 4, 4, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        for (int i = 0; i < c.width; i++)
            bad[c.offset + i] = static_cast<char>(static_cast<uint64_t>(c.value) >> (8 * i));
        const std::string img = dir / (std::string(c.name) + ".vmdk");
        jt_test::write_file(img, bad);
        jt_test::LogCapture log;
        Writer w(vmdk_name(img, kMiB, 1), kResume);
        EXPECT_EQ(w.f, nullptr);
        EXPECT_EQ(w.err.code, VERR_INVALID_FILE_HEAD) << errp_get_str(&w.err);
        if (*c.log) {
            EXPECT_TRUE(log.has(3, c.log)) << log.dump();
        }
        EXPECT_TRUE(jt_test::read_file(img) == bad);
    }
    // The untouched image still resumes.
    Writer w(vmdk_name(base, kMiB, 1), kResume);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    EXPECT_EQ(vmdk_size(w.f), 3 * kGrain);
}

TEST(VmdkHostile, FilesTooShortForAHeader) {
    ScratchDir dir;
    for (const size_t len : {size_t{1}, size_t{300}, size_t{511}}) {
        const std::string img = dir / "short.vmdk";
        jt_test::write_file(img, std::string(len, 'k'));
        Writer w(vmdk_name(img, kMiB), kResume);
        EXPECT_EQ(w.f, nullptr);
        EXPECT_EQ(w.err.code, VERR_INVALID_FILE_HEAD);
        EXPECT_STREQ(w.err.message, "Invalid file head data.");
        EXPECT_EQ(jt_test::read_file(img), std::string(len, 'k'));
    }
}

// ---- Write faults ----

// A source of random-looking bytes as a raw file, beside the image to be made from it.
struct Source {
    ScratchDir dir;
    int64_t size;
    std::string data;
    std::string img = dir / "f.vmdk";
    std::string raw = dir / "f.raw";
    Source(int64_t n, uint32_t seed) : size(n), data(jt_test::mixed_bytes(n, seed)) {
        jt_test::write_file(raw, data);
    }
};

// A grain that cannot be written fails the write; written again once the disk takes it, the
// image comes out whole.
TEST(VmdkFault, AFailedGrainWriteIsWrittenAgain) {
    const Source src(4 * kGrain, 8);
    const ScratchDir &dir = src.dir;
    const std::string &img = src.img, &raw = src.raw, &data = src.data;
    const int64_t size = src.size;
    jt_test::FaultFile faults(dir.path());
    faults.fail_write_at(26 * 512);  // the first grain
    {
        Writer w(vmdk_name(img, size, 1), kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data.substr(0, kGrain), 0, kGrain);
        // Leaving the first grain compresses and writes it.
        EXPECT_EQ(vmdk_pwrite(w.f, data.data() + kGrain, 512, kGrain), -1);
        EXPECT_EQ(w.err.code, VERR_DISK_FULL) << errp_get_str(&w.err);
        EXPECT_EQ(vmdk_size(w.f), kGrain);
        // The disk has room again: the same write goes through.
        faults.fail_write_at(-1);
        w.feed(data.substr(kGrain, 2 * kGrain), kGrain, 4096);
        ASSERT_EQ(w.close(), 0) << errp_get_str(&w.err);
    }
    Writer w(vmdk_name(img, size, 1), kResume);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    ASSERT_EQ(vmdk_size(w.f), 3 * kGrain);
    w.feed(data.substr(3 * kGrain), 3 * kGrain, kGrain);
    ASSERT_EQ(w.close(), 0);
    check_with_peers(img, raw, size);
}

// The sector after the last grain on disk, read from the file while a writer has it open.
uint32_t sector_after_grain(const std::string &img, uint32_t sector) {
    const std::string b = jt_test::read_file(img);
    return sector + (load_le<uint32_t>(b.data() + sector * 512 + 8) + 12 + 511) / 512;
}

// A finish whose grain cannot be written fails, yet leaves an image that resumes before it.
TEST(VmdkFault, AFailedFinishLeavesAResumableImage) {
    const Source src(4 * kGrain, 9);
    const ScratchDir &dir = src.dir;
    const std::string &img = src.img, &raw = src.raw, &data = src.data;
    const int64_t size = src.size;
    {
        jt_test::FaultFile faults(dir.path());
        Writer w(vmdk_name(img, size, 1), kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data.substr(0, 2 * kGrain), 0, kGrain);  // grain 0 is on disk
        faults.fail_write_at(int64_t{sector_after_grain(img, 26)} * 512);
        EXPECT_EQ(w.close(), -1);  // grain 1 goes at the finish
        EXPECT_EQ(w.err.code, VERR_DISK_FULL) << errp_get_str(&w.err);
    }
    EXPECT_EQ(load_le<int64_t>(head_of(img).data() + VMDK_OFF_WRITTEN), kGrain);
    Writer w(vmdk_name(img, size, 1), kResume);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    ASSERT_EQ(vmdk_size(w.f), kGrain);
    w.feed(data.substr(kGrain), kGrain, 100000);
    ASSERT_EQ(w.close(), 0);
    check_with_peers(img, raw, size);
}

// A resumed finish that wrote its tables but not its header leaves tables naming grains past
// the stored length; the next resume writes those grains again.
TEST(VmdkFault, TablesAheadOfTheHeaderAreTakenBack) {
    const Source src(6 * kGrain, 10);
    const ScratchDir &dir = src.dir;
    const std::string &img = src.img, &raw = src.raw, &data = src.data;
    const int64_t size = src.size;
    const std::string name = vmdk_name(img, size, 1);
    {
        Writer w(name, kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data.substr(0, 2 * kGrain), 0, kGrain);
        ASSERT_EQ(w.close(), 0);
    }
    {
        jt_test::FaultFile faults(dir.path());
        faults.fail_write_at(0);  // the header
        Writer w(name, kResume);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        w.feed(data.substr(2 * kGrain, 2 * kGrain), 2 * kGrain, kGrain);
        EXPECT_EQ(w.close(), -1);
    }
    EXPECT_EQ(grains_of(img).size(), 4u);  // the tables name four grains, the header two
    Writer w(name, kResume);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    ASSERT_EQ(vmdk_size(w.f), 2 * kGrain);
    w.feed(data.substr(2 * kGrain), 2 * kGrain, kGrain);
    ASSERT_EQ(w.close(), 0) << errp_get_str(&w.err);
    check_with_peers(img, raw, size);
}

TEST(VmdkFault, AFailedCloseOfTheFileFailsTheClose) {
    ScratchDir dir;
    jt_test::FaultFile faults(dir.path());
    faults.fail_close();
    Writer w(vmdk_name(dir / "c.vmdk", kGrain), kCreate);
    ASSERT_NE(w.f, nullptr);
    w.feed(std::string(kGrain, 'c'), 0, kGrain);
    EXPECT_EQ(w.close(), -1);
}

// ---- Names, sizes and offsets the writer refuses ----

TEST(VmdkOpen, NamesWithoutWhatTheWriterNeeds) {
    ScratchDir dir;
    const std::string img = dir / "n.vmdk";
    const struct {
        std::string name;
        const char *says;
    } cases[] = {
        {img, "fsize=: a VMDK image is written towards a size known before its first byte"},
        {img + "?fsize=abc", "fsize=abc: "},
        {img + "?fsize=9223372036854775808", "fsize=9223372036854775808: "},
        {"?fsize=1M", "no path"},
        {img + "?fsize=1M&pack_level=10", "pack_level=10"},
        {img + "?fsize=1M&pack_level=-2", "pack_level=-2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Writer w(c.name, kCreate);
        EXPECT_EQ(w.f, nullptr);
        EXPECT_EQ(w.err.code, VERR_INVALID_PARAMETER);
        EXPECT_NE(std::string(w.err.message).find(c.says), std::string::npos) << w.err.message;
    }
    EXPECT_EQ(access(img.c_str(), F_OK), -1);
}

// A size of 0 (what a copy names for a stream, or for an empty input) makes no file and leaves
// an image of that name untouched: the first byte is refused, saying fsize= is needed, and the
// end of a copy of no bytes is refused, as no reader takes an image of no sectors.
TEST(VmdkOpen, ASizeOfZeroMakesNoFile) {
    ScratchDir dir;
    const std::string kept = dir / "kept.vmdk";
    jt_test::write_file(kept, "another image");
    for (const std::string &img : {dir / "none.vmdk", kept}) {
        SCOPED_TRACE(img);
        Writer w(vmdk_name(img, 0), kCreate);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        EXPECT_EQ(vmdk_size(w.f), 0);
        EXPECT_EQ(vmdk_pwrite(w.f, "", 0, 0), 0);
        EXPECT_EQ(vmdk_pwrite(w.f, "abc", 3, 0), -1);
        EXPECT_EQ(w.err.code, VERR_INVALID_PARAMETER);
        EXPECT_NE(std::string(w.err.message).find("give fsize= for an input of unknown size"),
                  std::string::npos)
            << w.err.message;
        EXPECT_EQ(vmdk_check_complete(w.f), -1);
        EXPECT_NE(std::string(w.err.message).find("a copy of no bytes"), std::string::npos)
            << w.err.message;
        EXPECT_EQ(vmdk_sync(w.f), 0);
        EXPECT_EQ(w.close(), 0);
    }
    EXPECT_EQ(access((dir / "none.vmdk").c_str(), F_OK), -1);
    EXPECT_EQ(jt_test::read_file(kept), "another image");
}

// A second writer of the same image is refused before the image is emptied: the first one
// finishes what it wrote. Once it closed, a new writer takes the image over.
TEST(VmdkOpen, ASecondWriterIsRefusedAndTheImageStaysWhole) {
    ScratchDir dir;
    const std::string img = dir / "two.vmdk";
    const std::string data = jt_test::mixed_bytes(2 * kGrain, 21);
    Writer first(vmdk_name(img, 2 * kGrain), kCreate);
    ASSERT_NE(first.f, nullptr) << errp_get_str(&first.err);
    first.feed(data.substr(0, kGrain + 10), 0, kGrain + 10);  // the first grain is on disk
    const std::string held = jt_test::read_file(img);
    ASSERT_FALSE(held.empty());
    for (uint32_t flags : {kCreate, kResume}) {
        Writer second(vmdk_name(img, 2 * kGrain), flags);
        EXPECT_EQ(second.f, nullptr);
        EXPECT_EQ(second.err.code, VERR_RESOURCE_BUSY);
        EXPECT_EQ(std::string(second.err.message), img + " is locked by another writer");
    }
    EXPECT_TRUE(jt_test::read_file(img) == held) << "the refused writer changed the image";
    first.feed(data.substr(kGrain + 10), kGrain + 10, kGrain);
    ASSERT_EQ(first.close(), 0);
    const std::string raw = dir / "two.raw";
    jt_test::write_file(raw, data);
    check_with_peers(img, raw, 2 * kGrain);
    Writer next(vmdk_name(img, kGrain), kCreate);
    EXPECT_NE(next.f, nullptr) << errp_get_str(&next.err);
}

// The end of a copy short of the image's size is an error that says how much is missing; the
// image is finished as an incomplete one, which a resume completes.
TEST(VmdkFinish, AnImageShortOfItsSizeIsSaidAndStaysResumable) {
    ScratchDir dir;
    const std::string img = dir / "short.vmdk";
    const std::string data = jt_test::mixed_bytes(kMiB, 22);
    {
        Writer w(vmdk_name(img, kMiB), kCreate);
        ASSERT_NE(w.f, nullptr);
        w.feed(data.substr(0, 100000), 0, 65536);
        EXPECT_EQ(vmdk_check_complete(w.f), -1);
        EXPECT_EQ(w.err.code, VERR_GENERAL_FAILURE);
        EXPECT_STREQ(w.err.message,
                     "fsize=1048576 written=100000: the image lacks 948576 bytes; it is left "
                     "incomplete, resumable (conv=resume) from 65536");
        ASSERT_EQ(w.close(), 0);
    }
    EXPECT_EQ(head_of(img).substr(0, 4), "kdmv");
    {
        Writer w(vmdk_name(img, kMiB), kResume);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        ASSERT_EQ(vmdk_size(w.f), kGrain);
        w.feed(data.substr(kGrain), kGrain, 300000);
        EXPECT_EQ(vmdk_check_complete(w.f), 0) << w.err.message;
        ASSERT_EQ(w.close(), 0);
    }
    const std::string raw = dir / "short.raw";
    jt_test::write_file(raw, data);
    check_with_peers(img, raw, kMiB);
    Writer done(vmdk_name(img, kMiB), kResume);
    ASSERT_NE(done.f, nullptr);
    EXPECT_EQ(vmdk_check_complete(done.f), 0) << "a complete image lacks nothing";
}

TEST(VmdkOpen, AnotherSectorSizeWarnsAndWritesSectorsOf512) {
    ScratchDir dir;
    jt_test::LogCapture log;
    Writer w(dir / "s.vmdk?fsize=64k&sector_size=4096", kCreate);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    EXPECT_TRUE(log.has(4, "sector_size=4096 vmdk Only supports 512")) << log.dump();
    w.feed(std::string(kGrain, 's'), 0, kGrain);
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(load_le<uint64_t>(head_of(dir / "s.vmdk").data() + VMDK_OFF_CAPACITY), 128u);
}

TEST(VmdkWrite, OffsetsPastTheTargetAndGaps) {
    ScratchDir dir;
    const std::string img = dir / "o.vmdk";
    const int64_t size = 3 * kGrain + 100;
    jt_test::LogCapture log;
    Writer w(vmdk_name(img, size, 6), kCreate);
    ASSERT_NE(w.f, nullptr);
    const std::string a(3000, 'a'), b(kGrain, 'b');
    // A gap inside a grain, one across grains, a write cut at the target, one beyond it.
    EXPECT_EQ(vmdk_pwrite(w.f, a.data(), 1000, 100), 1000);
    EXPECT_EQ(vmdk_pwrite(w.f, a.data(), 3000, 5000), 3000);
    // Nothing to take at the target's end: the written length stays.
    EXPECT_EQ(vmdk_pwrite(w.f, b.data(), 10, size), 0);
    EXPECT_EQ(vmdk_size(w.f), 8000);
    EXPECT_EQ(vmdk_pwrite(w.f, b.data(), kGrain, 3 * kGrain - 50), 50 + 100);
    EXPECT_EQ(vmdk_size(w.f), size);
    EXPECT_EQ(vmdk_pwrite(w.f, b.data(), 10, size), 0);
    EXPECT_EQ(vmdk_pwrite(w.f, b.data(), 10, size + 1), 0);
    EXPECT_TRUE(log.has(3, "pos=" + std::to_string(size + 1) + " > fsize=")) << log.dump();
    ASSERT_EQ(w.close(), 0);
    Disk d{size, {{100, a.substr(0, 1000)}, {5000, a}, {3 * kGrain - 50, b.substr(0, 150)}}};
    write_raw(d, dir / "o.raw");
    check_with_peers(img, dir / "o.raw", size);
    const std::vector<Grain> grains = grains_of(img);  // grain 1 is all gap
    ASSERT_EQ(grains.size(), 3u);
    EXPECT_EQ(grains[1].index, 2u);
}

}  // namespace
