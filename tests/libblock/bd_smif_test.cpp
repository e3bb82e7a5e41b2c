// The libyal image driver through its slots: the names it takes, images of every format read
// and compared with qemu-img's reading and the source bytes, EWF images written and checked
// with ewfverify, ewfinfo, md5sum and sha1sum, damaged images, and the refusals.
#include "libblock/bd_smif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_smif2.h"
#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_file.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/one_cpu.h"
#include "support/peer_run.h"
#include "support/test_data.h"

namespace {

using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

namespace fs = std::filesystem;

// The sanitizer's symbolizer takes in the loaded libraries when it is first used (a suppressed
// report from behind libcurl in the URL tests, say): a library loaded after that has no
// function names in its reports, and the suppression of libewf's own leak
// (support/lsan_libewf.supp) is by name. The image libraries are loaded before any test.
class LoadImageLibraries : public ::testing::Environment {
  public:
    void SetUp() override {
        const smif_backend_list *list = libyal_smif_init();
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < list->count; ++i) {
            pl_error err{};
            ASSERT_EQ(smif_backend_load(list->items[i], &err), 0) << err.message;
        }
    }
};
[[maybe_unused]] ::testing::Environment *const g_load_image_libraries =
    ::testing::AddGlobalTestEnvironment(new LoadImageLibraries);

constexpr uint32_t kRead = OS_FILE_O_RDONLY;
// What a copy opens its output with: read-write, create, truncate.
constexpr uint32_t kWrite = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;

// A device opened through the block-device layer with image probing, as a copy opens its
// input and output.
struct Image {
    bd_dev *dev = nullptr;
    pl_error open_err{};

    Image() { bd_init(); }
    Image(const std::string &name, uint32_t flags) : Image() {
        EXPECT_TRUE(open(name, flags)) << name << ": " << error();
    }
    ~Image() { bd_close(dev); }
    bool open(const std::string &name, uint32_t flags) {
        bd_close(dev);
        open_err = pl_error{};
        dev = bd_open2s(name.c_str(), flags | BD_OPEN_PROBE, nullptr, &open_err);
        return dev != nullptr;
    }
    int close() {
        const int r = bd_close(dev);
        dev = nullptr;
        return r;
    }
    std::string error() const { return dev ? bd_last_errstr(dev) : errp_get_str(&open_err); }
    int32_t code() const { return dev ? bd_last_errno(dev) : open_err.code; }
    int64_t size() { return bd_fsize(dev); }
    int64_t read(int64_t off, void *buf, size_t len) { return bd_pread(dev, buf, len, off); }
    // The whole medium in pieces of chunk bytes; stops at the first failure.
    std::string read_all(size_t chunk) {
        std::string all;
        std::vector<char> buf(chunk);
        for (;;) {
            const int64_t n = read(static_cast<int64_t>(all.size()), buf.data(), chunk);
            EXPECT_GE(n, 0) << error();
            if (n <= 0) return all;
            all.append(buf.data(), static_cast<size_t>(n));
        }
    }
    int64_t write(int64_t off, std::string_view s) {
        return bd_pwrite(dev, s.data(), s.size(), off);
    }
    // Writes s from the running end in pieces of chunk bytes.
    void write_all(std::string_view s, size_t chunk) {
        for (size_t off = 0; off < s.size(); off += chunk) {
            const std::string_view piece = s.substr(off, chunk);
            ASSERT_EQ(write(static_cast<int64_t>(off), piece), static_cast<int64_t>(piece.size()))
                << "at " << off << ": " << error();
        }
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return bd_ioctl(dev, code, arg, size);
    }
    // The driver's own slots, past the layer.
    int64_t slot_read(int64_t off, void *buf, size_t len) {
        return dev->drv->bdrv_pread(dev, dev->handle, off, buf, len);
    }
    int64_t slot_write(int64_t off, std::string_view s) {
        return dev->drv->bdrv_pwrite(dev, dev->handle, off, s.data(), s.size());
    }
};

// The driver's open slot alone, with a device as the layer prepares it.
struct SlotOpen {
    bd_dev dev{};
    void *handle = nullptr;
    SlotOpen(const std::string &name, uint32_t flags) {
        dev.sector_size = 512;
        dev.drv = bdrv_smif_init();
        bd_open_args args{};
        args.flags = flags;
        args.dev = &dev;
        args.path = name.c_str();
        handle = dev.drv->bdrv_open(name.c_str(), &args);
    }
    ~SlotOpen() {
        if (handle) dev.drv->bdrv_close(handle);
    }
    SlotOpen(const SlotOpen &) = delete;
    SlotOpen &operator=(const SlotOpen &) = delete;
};

// A shell command of the peers; its standard output and error, and its status in *status.
std::string sh(const std::string &cmd, int *status = nullptr) {
    int st = -1;
    std::string out = jt_test::peer_output(cmd + " 2>&1", &st);
    if (status)
        *status = st;
    else
        EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
}

std::string quote(const std::string &path) {
    return "'" + path + "'";
}

// A few MiB that read like a disk: mixed runs, a MiB of zeros (unallocated clusters in the
// sparse formats), more mixed runs, and a length that is no whole number of sectors.
std::string disk_bytes(size_t tail) {
    return jt_test::mixed_bytes(1 << 20, 1) + std::string(1 << 20, '\0') +
           jt_test::mixed_bytes((1 << 20) + tail, 2);
}

// Equal bytes, or where the first difference is (large texts are not printed).
::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
    if (got == want) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at " << (diff.first - got.begin());
}

std::string padded(std::string s, size_t sector) {
    s.resize((s.size() + sector - 1) / sector * sector, '\0');
    return s;
}

// md5sum and sha1sum of the bytes.
struct Digests {
    std::string md5, sha1;
};
Digests peer_digests(const ScratchDir &dir, const std::string &bytes) {
    const std::string f = dir / "digest.in";
    write_file(f, bytes);
    Digests d{jt_test::first_word(sh("md5sum " + quote(f))),
              jt_test::first_word(sh("sha1sum " + quote(f)))};
    fs::remove(f);
    return d;
}

// Files of the directory whose names start with prefix, sorted.
std::vector<std::string> files_named(const ScratchDir &dir, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Names -----------------------------------------------------------------------------------

TEST(SmifProbe, TakesLocalImageNamesInAnyCase) {
    const bd_drv *drv = bdrv_smif_init();
    EXPECT_EQ(drv->type, BD_DRV_SMIF);
    EXPECT_STREQ(drv->name, "smif");
    struct Case {
        const char *name;
        bool taken;
    };
    constexpr Case kCases[] = {
        {"/img/disk.E01", true},
        {"disk.e01?case_number=7&pack_level=1", true},
        {"x.Ex01", true},
        {"x.L01", true},
        {"x.lx01", true},
        {"x.s01", true},
        {"/v/disk.VMDK", true},
        {"d.vhd", true},
        {"d.vhdx", true},
        {"q.qcow", true},
        {"q.Qcow2", true},
        {"q.qcow3", true},
        {"part.000", true},
        {"part.001", true},
        {"file:///img/disk.E01", true},
        // Later segments, other suffixes and other schemes are not taken.
        {"disk.E02", false},
        {"part.002", false},
        {"disk.img", false},
        {"disk.e01.txt", false},
        {"http://host/disk.E01", false},
        {"jtp://host/disk.vmdk", false},
        {"", false},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(drv->bdrv_probe(c.name, kRead, nullptr) == 0, c.taken) << c.name;
    EXPECT_NE(drv->bdrv_probe(nullptr, kRead, nullptr), 0);
    // The layer asks it for image names; plain paths stay with the file driver.
    ASSERT_EQ(bd_init(), 0);
    EXPECT_STREQ(bd_get_drv_name("/img/disk.E01"), "smif");
    EXPECT_STREQ(bd_get_drv_name("part.001?sector_off=1"), "smif");
    EXPECT_STREQ(bd_get_drv_name("/img/disk.img"), "file");
}

// ---- Reading -----------------------------------------------------------------------------------

// One source and its images, made once for the reading tests.
class SmifRead : public ::testing::Test {
  protected:
    struct Made {
        std::string name;      // the image to open
        std::string qemu_raw;  // qemu-img's reading of it ("" when qemu-img cannot read it)
        int64_t media;         // the medium's size the library reports
    };

    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        src_ = new std::string(disk_bytes(4321));
        const std::string src = *dir_ / "src.raw";
        write_file(src, *src_);
        made_ = new std::vector<Made>;
        const int64_t sectors = static_cast<int64_t>(padded(*src_, 512).size());
        struct Qemu {
            const char *file;
            const char *args;
        };
        constexpr Qemu kQemu[] = {
            {"sparse.vmdk", "-O vmdk -o subformat=monolithicSparse"},
            {"stream.vmdk", "-O vmdk -o subformat=streamOptimized"},
            {"dynamic.vhd", "-O vpc -o subformat=dynamic"},
            {"fixed.vhd", "-O vpc -o subformat=fixed"},
            {"disk.vhdx", "-O vhdx"},
            {"v2.qcow2", "-O qcow2 -o compat=0.10"},
            {"v3.qcow2", "-O qcow2 -o compat=1.1"},
            {"packed.qcow2", "-O qcow2 -c"},
        };
        for (const Qemu &q : kQemu) {
            const std::string img = *dir_ / q.file;
            const std::string raw = img + ".raw";
            sh("qemu-img convert -f raw " + std::string(q.args) + " " + quote(src) + " " +
               quote(img));
            sh("qemu-img convert -O raw " + quote(img) + " " + quote(raw));
            made_->push_back({img, raw, -1});
        }
        // Split raw sets numbered from 0 and from 1; EWF in 1 MiB segments, and with 4 KiB
        // sectors. EWF media hold whole sectors: ewfacquirestream drops the partial last one.
        sh("cd " + quote(dir_->path()) + " && split -d -a 3 -b 1000000 src.raw zero. && " +
           "split --numeric-suffixes=1 -a 3 -b 1000000 src.raw one.");
        made_->push_back({*dir_ / "zero.000", "", static_cast<int64_t>(src_->size())});
        made_->push_back({*dir_ / "one.001", "", static_cast<int64_t>(src_->size())});
        sh("ewfacquirestream -q -S 1048576 -t " + quote(*dir_ / "seg") + " < " + quote(src));
        made_->push_back({*dir_ / "seg.E01", "", sectors - 512});
        sh("ewfacquirestream -q -c fast -P 4096 -t " + quote(*dir_ / "big") + " < " + quote(src));
        made_->push_back({*dir_ / "big.E01", "", static_cast<int64_t>(src_->size()) / 4096 * 4096});
    }
    static void TearDownTestSuite() {
        delete made_;
        delete src_;
        delete dir_;
    }

    static ScratchDir *dir_;
    static std::string *src_;
    static std::vector<Made> *made_;
};
ScratchDir *SmifRead::dir_;
std::string *SmifRead::src_;
std::vector<SmifRead::Made> *SmifRead::made_;

TEST_F(SmifRead, EveryFormatReadsAsQemuAndTheSourceDo) {
    ASSERT_GE(made_->size(), 10u);
    EXPECT_GE(files_named(*dir_, "seg.E0").size(), 3u) << "the EWF fixture has several segments";
    for (const Made &m : *made_) {
        SCOPED_TRACE(m.name);
        Image img(m.name, kRead);
        ASSERT_NE(img.dev, nullptr);
        const int64_t size = img.size();
        if (m.media >= 0) {
            EXPECT_EQ(size, m.media);
        }
        // Pieces that are no whole number of sectors cross grains, clusters and segments.
        const std::string got = img.read_all((1 << 20) + 4097);
        EXPECT_EQ(static_cast<int64_t>(got.size()), size);
        std::string want = *src_;
        if (!m.qemu_raw.empty()) {
            // VHD rounds its size up to its geometry; compare what both hold.
            want = read_file(m.qemu_raw);
            EXPECT_GE(size, static_cast<int64_t>(src_->size()));
            EXPECT_EQ(want.compare(0, src_->size(), *src_), 0) << "qemu-img read the source";
        }
        const size_t common = std::min(got.size(), want.size());
        EXPECT_TRUE(same_bytes(std::string_view(got).substr(0, common),
                               std::string_view(want).substr(0, common)));
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(std::min(common, src_->size())),
                                got.end(), [](char c) { return c == 0; }))
            << "past the source only zeros";
        // At the end: nothing, without asking the library; across it: what is left.
        char buf[1024];
        EXPECT_EQ(img.slot_read(size, buf, sizeof(buf)), 0);
        EXPECT_EQ(img.slot_read(size + (1 << 30), buf, sizeof(buf)), 0);
        EXPECT_EQ(img.read(size - 100, buf, sizeof(buf)), 100);
        EXPECT_EQ(img.close(), 0);
    }
}

// A VMDK name opened for writing goes to the tool's own VMDK writer, which is asked first;
// opened for reading, to libvmdk, which reads the writer's images back.
TEST_F(SmifRead, ImagesOfTheVmdkWriterReadAsTheirSource) {
    for (const char *level : {"0", "1"}) {
        SCOPED_TRACE(level);
        const std::string img = *dir_ / (std::string("writer") + level + ".VMDK");
        {
            Image w(img + "?fsize=" + std::to_string(src_->size()) + "&pack_level=" + level,
                    kWrite);
            ASSERT_NE(w.dev, nullptr);
            EXPECT_STREQ(bd_dev_drv_name(w.dev), "vmdk2");
            w.write_all(*src_, 1 << 20);
            ASSERT_EQ(w.close(), 0);  // complete at its size: the close finishes it
        }
        Image r(img, kRead);
        ASSERT_NE(r.dev, nullptr);
        EXPECT_STREQ(bd_dev_drv_name(r.dev), "smif");
        EXPECT_EQ(r.size(), static_cast<int64_t>(padded(*src_, 512).size()));
        EXPECT_TRUE(same_bytes(r.read_all((1 << 20) + 4097), padded(*src_, 512)));
        sh("qemu-img check " + quote(img));
    }
}

TEST_F(SmifRead, DeviceInformationNamesTheLibraryAndItsSectors) {
    struct Case {
        const char *file;
        const char *kind;
        int32_t sector_size;  // the library's answer; 512 where it has none
    };
    constexpr Case kCases[] = {
        {"seg.E01", "bd_type=ewf", 512},      {"big.E01", "bd_type=ewf", 4096},
        {"sparse.vmdk", "bd_type=vmdk", 512}, {"disk.vhdx", "bd_type=vhdi", 512},
        {"v3.qcow2", "bd_type=qcow", 512},    {"one.001", "bd_type=smraw", 512},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.file);
        Image img(*dir_ / c.file, kRead);
        ASSERT_NE(img.dev, nullptr);
        EXPECT_STREQ(bd_dev_drv_name(img.dev), "smif");
        os_file_info info{};
        ASSERT_EQ(img.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, 6) << "opened for reading: a fixed-size device";
        EXPECT_EQ(info.size, img.size());
        EXPECT_EQ(info.sector_size, c.sector_size);
        EXPECT_STREQ(info.text, c.kind);
        bd_dev_info dev_info{};
        ASSERT_EQ(img.ioctl(GET_DEV_INFO, &dev_info, sizeof(dev_info)), 0);
        EXPECT_STREQ(dev_info.kind, c.kind + std::strlen("bd_type="));
        EXPECT_EQ(dev_info.size_type, BLOCK_SIZE_FIXED);
        EXPECT_EQ(dev_info.sector_size, c.sector_size);
    }
}

TEST_F(SmifRead, ControlCodesOfAReader) {
    Image img(*dir_ / "seg.E01", kRead);
    int32_t pack = -1;
    EXPECT_EQ(img.ioctl(BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0);
    EXPECT_EQ(img.ioctl(BLOCK_FINISH), 0);
    int64_t size = 1 << 20;
    for (int code : {int{BLOCK_SYNC}, int{BLOCK_SET_SIZE}, int{BLOCK_CHAIN_PREAD}, 99}) {
        EXPECT_EQ(img.ioctl(code, &size, sizeof(size)), VERR_NOT_SUPPORTED) << code;
        EXPECT_EQ(img.code(), VERR_NOT_SUPPORTED);
    }
    EXPECT_LT(img.slot_read(-1, &pack, sizeof(pack)), 0) << "no position of its own";
    EXPECT_EQ(img.code(), VERR_INVALID_PARAMETER);
    EXPECT_EQ(img.write(0, "x"), -1) << "an image opened for reading takes no data";
    EXPECT_EQ(img.error(), "Only read-only operations are supported");
}

TEST_F(SmifRead, CapitalNamesAndEveryFirstSegmentOpen) {
    // The same EWF set under a name in small letters, and a split set named in capitals.
    ScratchDir d;
    for (const std::string &seg : files_named(*dir_, "seg.E0")) {
        std::string low = seg;
        std::transform(low.begin(), low.end(), low.begin(), ::tolower);
        fs::copy_file(*dir_ / seg, d / low);
    }
    // A sparse VMDK names its extent inside: it is made under its own name.
    sh("qemu-img convert -f raw -O vmdk " + quote(*dir_ / "src.raw") + " " +
       quote(d / "DISK.VMDK"));
    Image low(d / "seg.e01", kRead);
    Image caps(d / "DISK.VMDK", kRead);
    ASSERT_TRUE(low.dev && caps.dev);
    EXPECT_TRUE(same_bytes(low.read_all(2 << 20).substr(0, 100000), src_->substr(0, 100000)));
    EXPECT_TRUE(same_bytes(caps.read_all(2 << 20).substr(0, src_->size()), *src_));
}

// A split sparse VMDK of more extents than the reader keeps open at once (a disk of over 128 GiB
// in 2 GiB extents): the first extents were closed again at the open, and their grain tables
// are read after they are opened anew.
TEST(SmifVmdkExtents, MoreExtentsThanOpenFilesReadEverywhere) {
    ScratchDir d;
    const std::string img = d / "big.vmdk";
    sh("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " + quote(img) + " 132G");
    const int64_t far = int64_t{131} << 30;
    sh("qemu-io -f vmdk -c 'write -P 0xa5 0 64k' -c 'write -P 0x5a " + std::to_string(far) +
       " 64k' " + quote(img));
    ASSERT_GT(files_named(d, "big-s").size(), 64u);
    Image v(img, kRead);
    ASSERT_TRUE(v.dev);
    std::string buf(128 << 10, '\x01');
    for (const auto &[off, fill] :
         {std::pair{int64_t{0}, '\xa5'}, std::pair{far, '\x5a'}, std::pair{int64_t{0}, '\xa5'}}) {
        ASSERT_EQ(v.read(off, buf.data(), buf.size()), static_cast<int64_t>(buf.size()))
            << off << ": " << v.error();
        EXPECT_EQ(buf, std::string(64 << 10, fill) + std::string(64 << 10, '\0')) << off;
    }
}

// libewf reads a chunk it cannot check as zeros and calls it a success; the driver fails such
// reads as CRC errors and leaves every other read alone.
TEST_F(SmifRead, DamagedChunksFailTheirReadsAsCrcErrors) {
    struct Case {
        const char *what;
        bool after_open;  // the damage comes while the image is open
        void (*damage)(const ScratchDir &d, const std::vector<std::string> &segs);
    };
    const Case kCases[] = {
        {"noise in the first segment", false,
         [](const ScratchDir &d, const std::vector<std::string> &segs) {
             std::string seg = read_file(d / segs.front());
             seg.replace(300000, 1000, 1000, '\xff');
             write_file(d / segs.front(), seg);
         }},
        {"the last segment cut away", true,
         [](const ScratchDir &d, const std::vector<std::string> &segs) {
             fs::resize_file(d / segs.back(), 0);
         }},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        const std::vector<std::string> segs = files_named(*dir_, "seg.E0");
        for (const std::string &seg : segs) fs::copy_file(*dir_ / seg, d / seg);
        if (!c.after_open) c.damage(d, segs);
        LogCapture quiet;
        Image img(d / "seg.E01", kRead);
        ASSERT_NE(img.dev, nullptr);
        if (c.after_open) c.damage(d, segs);
        int failed = 0;
        std::vector<char> buf(64 << 10);
        for (int64_t off = 0; off < img.size(); off += static_cast<int64_t>(buf.size())) {
            const int64_t n = img.read(off, buf.data(), buf.size());
            if (n < 0) {
                ++failed;
                EXPECT_EQ(img.code(), VERR_IO_CRC);
                EXPECT_NE(img.error().find("checksum error in sectors"), std::string::npos)
                    << img.error();
                continue;
            }
            ASSERT_GT(n, 0);
            EXPECT_TRUE(same_bytes(
                std::string_view(buf.data(), static_cast<size_t>(n)),
                std::string_view(*src_).substr(static_cast<size_t>(off), static_cast<size_t>(n))))
                << "a read that succeeds holds the image's bytes, at " << off;
        }
        EXPECT_GT(failed, 0);
    }
}

// ---- Opening -------------------------------------------------------------------------------

TEST(SmifOpen, RefusalsNameTheirReason) {
    ScratchDir d;
    write_file(d / "in.qcow", "");
    struct Case {
        const char *name;
        uint32_t flags;
        const char *error;
    };
    const Case kCases[] = {
        {"out.E01?pack_level=3", kWrite, "url param pack_level=3 invalid"},
        {"out.E01?pack_level=fast", kWrite, "url param pack_level=fast invalid"},
        {"out.E01?fsize=18446744073709551615", kWrite,
         "url param fsize=18446744073709551615 invalid"},
        {"out.E01", OS_FILE_O_RDWR, "Only supports creating and writing files"},
        {"out.E01", kWrite | OS_FILE_O_APPEND, "This format does not support resume"},
        {"out.E01", OS_FILE_O_RDWR | OS_FILE_O_APPEND, "This format does not support resume"},
        {"out.qcow", kWrite, "Only read-only operations are supported"},
        {"in.qcow", OS_FILE_O_RDWR, "Only read-only operations are supported"},
        {"out.vmdk", kWrite, "Only read-only operations are supported"},
        {"out.vhdx", OS_FILE_O_WRONLY | OS_FILE_O_CREAT, "Only read-only operations are supported"},
        {"out.001", kWrite, "Only read-only operations are supported"},
        {"disk.img", kRead, "libyal drv init failed\n"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        SlotOpen o(d / c.name, c.flags);
        EXPECT_EQ(o.handle, nullptr);
        EXPECT_STREQ(o.dev.err.message, c.error);
        EXPECT_EQ(o.dev.err.code, -1);
    }
    EXPECT_EQ(files_named(d, "out"), std::vector<std::string>{}) << "a refused write makes no file";
    // Through the layer the caller gets the driver's reason.
    Image img;
    EXPECT_FALSE(img.open(d / "out.e01?pack_level=3", kWrite));
    EXPECT_EQ(img.error(), "url param pack_level=3 invalid");
}

TEST(SmifOpen, AMissingImageIsNotFound) {
    ScratchDir d;
    for (const char *name : {"none.E01", "none.vmdk", "none.vhd", "none.qcow2", "none.000"}) {
        Image img;
        EXPECT_FALSE(img.open(d / name, kRead)) << name;
        EXPECT_EQ(img.code(), VERR_FILE_NOT_FOUND) << name << ": " << img.error();
    }
}

// Images that are no images, or parts of one: the open fails with the library's text, or the
// reads of a half-readable image end; nothing crashes.
TEST_F(SmifRead, DamagedImagesFailCleanly) {
    ScratchDir d;
    const std::string noise = jt_test::random_string(64 << 10, 7);
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases;
    for (const char *ext : {"E01", "vmdk", "vhd", "vhdx", "qcow2"}) {
        cases.push_back({std::string("empty.") + ext, ""});
        cases.push_back({std::string("noise.") + ext, noise});
    }
    for (const char *file : {"seg.E01", "sparse.vmdk", "stream.vmdk", "dynamic.vhd", "fixed.vhd",
                             "disk.vhdx", "v3.qcow2", "packed.qcow2"}) {
        const std::string whole = read_file(*dir_ / file);
        const std::string ext = fs::path(file).extension().string();
        cases.push_back({std::string("head_") + file, whole.substr(0, 4096)});
        cases.push_back({std::string("half_") + file, whole.substr(0, whole.size() / 2)});
        // The first sector overwritten by noise.
        cases.push_back({std::string("bad_") + file, noise.substr(0, 512) + whole.substr(512)});
    }
    LogCapture quiet;  // the libraries' backtraces
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / c.name, c.bytes);
        Image img;
        if (!img.open(d / c.name, kRead)) {
            EXPECT_LT(img.code(), 0);
            EXPECT_FALSE(img.error().empty());
            continue;
        }
        // Opened: every read gives bytes, the end, or a failure with a text.
        std::vector<char> buf(256 << 10);
        for (int64_t off = 0; off < img.size(); off += static_cast<int64_t>(buf.size())) {
            const int64_t n = img.read(off, buf.data(), buf.size());
            if (n < 0) {
                EXPECT_FALSE(img.error().empty());
            }
            if (n <= 0) break;
        }
        img.close();
    }
}

// ---- Images from outside ---------------------------------------------------------------------

// Flips one bit of the byte at offset of a file.
void flip_byte(const std::string &file, size_t offset) {
    std::string b = read_file(file);
    ASSERT_LT(offset, b.size()) << file;
    b[offset] = static_cast<char>(b[offset] ^ 0x10);
    write_file(file, b);
}

// Replaces the first `from` in a file with `to`.
void replace_once(const std::string &file, const std::string &from, const std::string &to) {
    std::string b = read_file(file);
    const size_t at = b.find(from);
    ASSERT_NE(at, std::string::npos) << file;
    write_file(file, b.replace(at, from.size(), to));
}

// A VHD footer's or dynamic header's checksum: the one's complement of the byte sum, its own
// four bytes at at counted as zero.
void vhd_reseal(std::string &b, size_t start, size_t len, size_t at) {
    store_be<uint32_t>(b.data() + start + at, 0);
    uint32_t sum = 0;
    for (size_t i = start; i < start + len; ++i) sum += static_cast<uint8_t>(b[i]);
    store_be<uint32_t>(b.data() + start + at, ~sum);
}

// Copies of c4.qcow2 (4 KiB clusters as qemu-img lays them out: refcount table, refcount
// block, L1 table, L2 table) with one table entry that qemu-img check calls corrupt.
void damage_qcow2_tables(const ScratchDir &d) {
    const std::string img = read_file(d / "c4.qcow2");
    // The layout the messages of the table name.
    ASSERT_EQ(load_be<uint64_t>(img.data() + 48), 4096u) << "refcount table";
    ASSERT_EQ(load_be<uint64_t>(img.data() + 4096), 8192u) << "refcount block";
    ASSERT_EQ(load_be<uint64_t>(img.data() + 40), 12288u) << "L1 table";
    ASSERT_EQ(load_be<uint64_t>(img.data() + 12288), 0x8000000000004000u) << "L2 table";
    struct Patch {
        const char *file;
        size_t at;
        uint64_t value;
    };
    constexpr uint64_t kCopied = uint64_t{1} << 63;
    constexpr Patch kPatches[] = {
        {"l1_off_grid", 40, 12296},
        {"l1_entry_off_grid", 12288, kCopied | 16896},
        {"l1_entry_past_end", 12288, kCopied | (1 << 28)},
        {"l1_entry_in_refcounts", 12288, kCopied | 4096},
        {"l2_off_grid", 16384 + 8, kCopied | 512},
        {"l2_in_l1", 16384 + 8, kCopied | 12288},
        {"l2_in_refcount_table", 16384 + 8, kCopied | 4096},
        {"l2_in_refcount_block", 16384 + 8, kCopied | 8192},
        {"l2_in_itself", 16384 + 8, kCopied | 16384},
        {"l2_past_end", 16384 + 8, kCopied | (1 << 28)},
        // Compressed, one sector, at byte 256.
        {"packed_in_header", 16384 + 8, (uint64_t{1} << 62) | 256},
    };
    for (const Patch &p : kPatches) {
        std::string b = img;
        store_be<uint64_t>(b.data() + p.at, p.value);
        write_file(d / (std::string(p.file) + ".qcow2"), b);
    }
}

// The pieces of pattern between its '*'s appear in text in their order.
bool says(const std::string &text, std::string_view pattern) {
    size_t at = 0;
    for (;;) {
        const size_t star = pattern.find('*');
        const std::string_view piece = pattern.substr(0, star);
        at = text.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
        if (star == std::string_view::npos) return true;
        pattern.remove_prefix(star + 1);
    }
}

// Two L2 entries naming one compressed cluster: the medium's last cluster, which the medium ends
// inside, and its first, which needs the whole cluster. The stored bytes inflate only to what the
// last one needs; read there first, they must not serve the first cluster afterwards with bytes
// inflate never gave.
TEST(SmifQcowUnits, AUnitInflatedForTheMediumsEndServesNoWholeCluster) {
    ScratchDir d;
    const std::string img = d / "twice.qcow2";
    sh("qemu-img create -q -f qcow2 -o cluster_size=4096 " + quote(img) + " 8704");
    sh("qemu-io -f qcow2 -c 'write -P 0x33 0 4k' " + quote(img));
    // The stored bytes: 512 bytes of 0x22, bare deflate, in a cluster appended to the file; both
    // entries compressed (bit 62), one sector (no more sectors in bits 58-61).
    write_file(d / "patch.py", R"(import struct, sys, zlib
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
l2 = struct.unpack('>Q', b[struct.unpack('>Q', b[40:48])[0]:][:8])[0] & ((1 << 56) - 1)
host = (len(b) + 4095) // 4096 * 4096
c = zlib.compressobj(9, zlib.DEFLATED, -15)
z = c.compress(b'\x22' * 512) + c.flush()
b += bytes(host - len(b)) + z + bytes(4096 - len(z))
for i in (0, 2):
    b[l2 + 8 * i:l2 + 8 * i + 8] = struct.pack('>Q', (1 << 62) | host)
open(p, 'wb').write(b)
)");
    sh("python3 " + quote(d / "patch.py") + " " + quote(img));
    Image q(img, kRead);
    ASSERT_TRUE(q.dev);
    std::string tail(512, '\x01');
    ASSERT_EQ(q.read(8192, tail.data(), tail.size()), 512) << q.error();
    EXPECT_EQ(tail, std::string(512, '\x22'));
    std::string head(4096, '\x01');
    EXPECT_EQ(q.read(0, head.data(), head.size()), -1);
    EXPECT_TRUE(says(q.error(), "compressed data at offset * inflate to 512 of 4096 bytes"))
        << q.error();
}

// A descriptor of the extents in lines, as qemu-img writes one.
std::string flat_descriptor(const std::string &lines) {
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\n\n# Extent description\n" +
           lines +
           "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n"
           "ddb.geometry.cylinders = \"2\"\nddb.geometry.heads = \"16\"\n"
           "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";
}

// An image of the hostile table and what becomes of it.
struct HostileCase {
    const char *file;
    int32_t code;  // 0: reads as qemu-img reads it
    const char *message;
    // Opens, and its reads fail from the damaged entry on with code and message; those before
    // it read the source.
    bool at_read = false;
    // qemu-img check is asked too: the image is corrupt to it (or unopenable) unless it reads,
    // which it also checks for at_read.
    bool peer_checks = false;
};

// Images as they reach an examiner: renamed, cut short, with one byte of a checksummed field
// changed, or holding what is not read here. The peers make them in one script per step; each
// then reads as qemu-img reads it (never another file's bytes, never memory), or is refused
// with a code and a message that names the cause. The sanitizer build runs the table too.
class SmifHostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const ScratchDir &d = *dir_;
        write_file(d / "src.raw", jt_test::mixed_bytes(1 << 20, 11));
        sh("cd " + quote(d.path()) + R"( && set -e
qemu-img convert -f raw -O vmdk src.raw disk.vmdk
cp disk.vmdk renamed.vmdk
qemu-io -c 'write -P 0x77 0 64k' renamed.vmdk >/dev/null
mkdir alone stream flat gone
cp renamed.vmdk alone/evidence.vmdk
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw stream/s.vmdk
mv stream/s.vmdk stream/renamed.vmdk
qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat src.raw flat/desc.vmdk
cp flat/desc.vmdk gone/desc.vmdk
qemu-img create -q -f vmdk -b disk.vmdk -F vmdk child.vmdk
cp child.vmdk esc_child.vmdk
cp flat/desc.vmdk esc_desc.vmdk
qemu-img convert -f raw -O qcow2 -o cluster_size=4096 src.raw c4.qcow2
s=$(stat -c %s c4.qcow2)
head -c $((s / 4)) c4.qcow2 > cut_quarter.qcow2
head -c $((s / 2)) c4.qcow2 > cut_half.qcow2
head -c $((s - 100)) c4.qcow2 > cut_tail.qcow2
head -c 100 c4.qcow2 > cut_header.qcow2
cp c4.qcow2 l1.qcow2
for f in l1_off_grid l1_entry_off_grid l1_entry_past_end l1_entry_in_refcounts l2_off_grid \
  l2_in_l1 l2_in_refcount_table l2_in_refcount_block l2_in_itself l2_past_end \
  packed_in_header; do cp c4.qcow2 $f.qcow2; done
qemu-img create -q -f vmdk -o zeroed_grain=on zeroed.vmdk 4M
qemu-io -f vmdk -c 'write -P 0xab 0 4M' -c 'write -z 0 1M' zeroed.vmdk >/dev/null
qemu-img create -q -f vmdk -o zeroed_grain=on zeroed_only.vmdk 4M
qemu-io -f vmdk -c 'write -z 0 1M' zeroed_only.vmdk >/dev/null
mkdir flat_off sub sub/x
cp src.raw sub/in.raw
cat src.raw src.raw > flat_off/two.bin
head -c 1000000 src.raw > flat_off/short.bin
split -a 3 --numeric-suffixes=1 -b 100000 src.raw gap.
rm gap.003
split -d -a 3 -b 300000 src.raw gap0.
rm gap0.001
split -a 3 --numeric-suffixes=1 -b 300000 src.raw short.
truncate -s 200000 short.002
qemu-img create -q -f qcow2 zeroed.qcow2 4M
qemu-io -f qcow2 -c 'write -P 0xab 0 4M' -c 'write -z 0 1M' -c 'discard 1M 1M' \
  -c 'write -z -u 2M 512k' zeroed.qcow2 >/dev/null
qemu-img create -q -f qcow2 -o compat=0.10 zeroed_v2.qcow2 4M
qemu-io -f qcow2 -c 'write -P 0xab 0 4M' -c 'write -z 0 1M' -c 'discard 1M 1M' \
  zeroed_v2.qcow2 >/dev/null
qemu-img create -q -f qcow2 -b c4.qcow2 -F qcow2 backed.qcow2
qemu-img convert -f raw -O qcow2 -o compression_type=zstd -c src.raw zstd.qcow2
qemu-img convert -f raw -O vpc src.raw dyn.vhd
for f in footer0 footer_end dynhdr diff bitmap bat_past_end; do cp dyn.vhd $f.vhd; done
qemu-img convert -f raw -O vpc -o subformat=fixed src.raw fixed_end.vhd
qemu-img convert -f raw -O vhdx src.raw d.vhdx
for f in head1 heads regions log; do cp d.vhdx $f.vhdx; done
)");
        {
            Image e01(d / "whole.E01", kWrite);
            e01.write_all(read_file(d / "src.raw"), 1 << 20);
            ASSERT_EQ(e01.ioctl(BLOCK_FINISH), 0);
        }
        const std::string whole = read_file(d / "whole.E01");
        for (const size_t n : {63, 64, 511, 512, 100000})
            write_file(d / ("cut" + std::to_string(n) + ".E01"), whole.substr(0, n));
        // Flat extents placed by sector offsets (with an extent of zeros, which qemu-img
        // leaves out); one whose file is short of what its line reads; extents named outside
        // the descriptor's folder.
        const std::string lines =
            "RW 1024 FLAT \"two.bin\" 2048\n"
            "RW 1024 FLAT \"two.bin\" 1\n"
            "RW 2048 FLAT \"two.bin\" 0\n";
        write_file(d / "flat_off/offsets.vmdk", flat_descriptor(lines));
        write_file(d / "flat_off/zero.vmdk", flat_descriptor("RW 512 ZERO\n" + lines));
        write_file(d / "flat_off/short.vmdk", flat_descriptor("RW 2048 FLAT \"short.bin\" 2048\n"));
        write_file(d / "sub/up.vmdk", flat_descriptor("RW 2048 FLAT \"../src.raw\" 0\n"));
        write_file(d / "sub/abs.vmdk",
                   flat_descriptor("RW 2048 FLAT \"" + d / "src.raw" + "\" 0\n"));
        write_file(d / "sub/inside.vmdk", flat_descriptor("RW 2048 FLAT \"x/../in.raw\" 0\n"));
        write_file(d / "sub/back.vmdk", flat_descriptor("RW 2048 FLAT \"../sub/in.raw\" 0\n"));
        // Names that would reach the console as terminal sequences.
        replace_once(d / "esc_child.vmdk", "\"disk.vmdk\"", "\"\x1b[31mvmdk\"");
        replace_once(d / "esc_desc.vmdk", "\"desc-flat.vmdk\"", "\"\x1b[31mflat.vmdk\"");
        // One byte of a checksummed field changed, or a field made hostile and resealed.
        std::string l1 = read_file(d / "l1.qcow2");
        store_be<uint32_t>(l1.data() + 36, 0x10000000);  // a 2 GiB L1 table
        write_file(d / "l1.qcow2", l1);
        damage_qcow2_tables(d);
        // A VHDX whose block table places its first block far past the end, and one cut
        // inside that block (qemu-img lays out the table at 2 MiB, the block at 8 MiB).
        std::string vhdx = read_file(d / "d.vhdx");
        ASSERT_EQ(load_le<uint64_t>(vhdx.data() + (2 << 20)), uint64_t{8 << 20} | 6) << "block 0";
        write_file(d / "cut.vhdx", vhdx.substr(0, (8 << 20) + (512 << 10)));
        store_le<uint64_t>(vhdx.data() + (2 << 20), (uint64_t{1} << 40) | 6);
        write_file(d / "bat_far.vhdx", vhdx);
        flip_byte(d / "footer0.vhd", 48 + 7);  // the size in the copy at 0
        const size_t vhd_end = read_file(d / "footer_end.vhd").size() - 512;
        flip_byte(d / "footer_end.vhd", vhd_end + 48 + 7);
        flip_byte(d / "dynhdr.vhd", 512 + 32 + 1);  // the block size
        const size_t fixed_end = read_file(d / "fixed_end.vhd").size() - 512;
        flip_byte(d / "fixed_end.vhd", fixed_end + 60 + 3);  // the disk type
        // A differencing VHD whose parent is named and whose checksums hold.
        std::string diff = read_file(d / "diff.vhd");
        for (const size_t at : {size_t{0}, diff.size() - 512}) {
            store_be<uint32_t>(diff.data() + at + 60, 4);
            vhd_reseal(diff, at, 512, 64);
        }
        const char16_t parent[] = u"base.vhd";
        for (size_t i = 0; parent[i]; ++i)
            store_be<uint16_t>(diff.data() + 512 + 64 + 2 * i, parent[i]);
        vhd_reseal(diff, 512, 1024, 36);
        write_file(d / "diff.vhd", diff);
        flip_byte(d / "head1.vhdx", (64 << 10) + 8);
        flip_byte(d / "heads.vhdx", (64 << 10) + 8);
        flip_byte(d / "heads.vhdx", (128 << 10) + 8);
        flip_byte(d / "regions.vhdx", (192 << 10) + 32);
        flip_byte(d / "regions.vhdx", (256 << 10) + 32);
        // Both headers name a log, resealed: a writer stopped before replaying it.
        std::string log = read_file(d / "log.vhdx");
        for (const size_t at : {size_t{64} << 10, size_t{128} << 10}) {
            log[at + 48] = 1;
            store_le<uint32_t>(log.data() + at + 4, 0);
            store_le<uint32_t>(log.data() + at + 4, hash_crc32c(log.data() + at, 4096, 0));
        }
        write_file(d / "log.vhdx", log);
        // qemu-img's reading of each image that reads.
        std::string convert =
            "cd " + quote(d.path()) + " && set -e\nqemu-img convert -O raw dyn.vhd dyn.vhd.raw";
        for (const Case &c : kCases)
            if (c.code == 0)
                convert +=
                    std::string("\nqemu-img convert -O raw ") + c.file + " " + c.file + ".raw";
        sh(convert);
        // qemu-img check calls each table damage here corrupt (status 2), or cannot open the
        // image (status 1).
        std::string check = "cd " + quote(d.path()) + " && for f in";
        for (const Case &c : kCases)
            if (c.at_read || c.peer_checks) check += std::string(" ") + c.file;
        sh(check + "; do qemu-img check $f >/dev/null 2>&1; echo \"$f $?\"; done > check.txt");
    }
    static void TearDownTestSuite() { delete dir_; }

    using Case = HostileCase;
    static constexpr Case kCases[] = {
        // A monolithic VMDK is its own extent under any name: never the file it was copied
        // from, whether that is beside it or gone.
        {"renamed.vmdk", 0, ""},
        {"alone/evidence.vmdk", 0, ""},
        {"stream/renamed.vmdk", 0, ""},
        // A descriptor names its extents relative to its own directory.
        {"flat/desc.vmdk", 0, ""},
        {"gone/desc.vmdk", VERR_FILE_NOT_FOUND, "gone/desc-flat.vmdk (named by"},
        {"child.vmdk", VERR_NOT_SUPPORTED, "parent image (disk.vmdk), which is not read"},
        // A name the image holds is shown with its control bytes escaped.
        {"esc_child.vmdk", VERR_NOT_SUPPORTED, "parent image (\\x1b[31mvmdk), which is not read"},
        {"esc_desc.vmdk", VERR_FILE_NOT_FOUND, "\\x1b[31mflat.vmdk (named by"},
        // VMDK grains zeroed by a grain table entry of 1; flat extents at their line's
        // sector offset; a flat extent shorter than its line.
        {"zeroed.vmdk", 0, ""},
        {"zeroed_only.vmdk", 0, ""},
        {"flat_off/offsets.vmdk", 0, ""},
        {"flat_off/short.vmdk", VERR_INVALID_FILE_BODY,
         "VMDK extent short.bin (named by *flat_off/short.vmdk): 1000000 bytes, short of the "
         "1048576 bytes its line reads from offset 1048576 (to 2097152)"},
        {"sub/up.vmdk", 0, ""},
        {"sub/abs.vmdk", 0, ""},
        // Zeroed (version 3: the zero flag, with and without the cluster kept) and discarded
        // clusters read as zeros, as qemu-img reads them.
        {"zeroed.qcow2", 0, ""},
        {"zeroed_v2.qcow2", 0, ""},
        // A qcow2 cut short reads up to the first cluster that is gone; one that the end of
        // the file cuts reads on in zeros, as qemu-img reads it (its check passes it).
        {"cut_quarter.qcow2", VERR_INVALID_FILE_BODY, "past the end of the file", true},
        {"cut_half.qcow2", VERR_INVALID_FILE_BODY, "past the end of the file", true},
        {"cut_tail.qcow2", 0, "", false, true},
        {"cut_header.qcow2", VERR_INVALID_FILE_HEAD, "qcow image header cut short: 100 of 104"},
        // Tables that qemu-img check calls corrupt: the entry is named.
        {"l1_off_grid.qcow2", VERR_INVALID_FILE_HEAD,
         "L1 table offset 12296 not aligned to the 4096-byte clusters", false, true},
        {"l1_entry_off_grid.qcow2", VERR_INVALID_FILE_BODY,
         "L1 entry 0 (medium offset 0): L2 table at offset 16896 not aligned", true},
        {"l1_entry_past_end.qcow2", VERR_INVALID_FILE_BODY,
         "L1 entry 0 (medium offset 0): L2 table at offset 268435456 past the end of the file",
         true},
        {"l1_entry_in_refcounts.qcow2", VERR_INVALID_FILE_BODY,
         "L1 entry 0 (medium offset 0): L2 table at offset 4096 inside the refcount table", true},
        {"l2_off_grid.qcow2", VERR_INVALID_FILE_BODY,
         "L2 entry 1 of the table at offset 16384 (medium offset 4096): cluster at offset 512 "
         "not aligned to the 4096-byte clusters",
         true},
        {"l2_in_l1.qcow2", VERR_INVALID_FILE_BODY,
         "L2 entry 1 of the table at offset 16384 (medium offset 4096): cluster at offset 12288 "
         "inside the L1 table",
         true},
        {"l2_in_refcount_table.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 4096 inside the refcount table", true},
        {"l2_in_refcount_block.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 8192 inside a refcount block", true},
        {"l2_in_itself.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 16384 inside an L2 table", true},
        {"l2_past_end.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): cluster at offset 268435456 past the end of the file", true},
        {"packed_in_header.qcow2", VERR_INVALID_FILE_BODY,
         "(medium offset 4096): compressed cluster at offset 256 inside the header", true},
        {"l1.qcow2", VERR_INVALID_FILE_HEAD, "L1 table of 2147483648 bytes"},
        {"backed.qcow2", VERR_NOT_SUPPORTED, "backing file (c4.qcow2), which is not read"},
        {"zstd.qcow2", VERR_NOT_SUPPORTED, "compression type other than zlib (zstd)"},
        // libsmraw's set ends at its first missing segment, the rest of the set unread.
        {"gap.001", VERR_FILE_NOT_FOUND,
         "gap.003 missing: the set goes on with gap.004, which is not read"},
        {"gap0.000", VERR_FILE_NOT_FOUND, "gap0.001 missing: the set goes on with gap0.002"},
        // A segment cut short would move every byte after it.
        {"short.001", VERR_INVALID_FILE_BODY,
         "split raw segment *short.002 holds 200000 bytes, the first one (*short.001) 300000: a "
         "segment cut short or grown, the set is not read"},
        // libewf opens these as empty media.
        {"cut63.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut64.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut511.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut512.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"cut100000.E01", VERR_INVALID_FILE_BODY, "EWF segment files corrupted"},
        {"footer0.vhd", VERR_INVALID_FILE_HEAD, "VHD footer copy at offset 0: checksum mismatch"},
        {"footer_end.vhd", VERR_INVALID_FILE_HEAD, "VHD footer at offset"},
        {"fixed_end.vhd", VERR_INVALID_FILE_HEAD, "VHD footer at offset"},
        {"dynhdr.vhd", VERR_INVALID_FILE_HEAD, "VHD dynamic header at offset 512: checksum"},
        {"diff.vhd", VERR_NOT_SUPPORTED, "parent image (base.vhd), which is not read"},
        // One valid copy of each VHDX header and region table is enough.
        {"head1.vhdx", 0, ""},
        {"heads.vhdx", VERR_INVALID_FILE_HEAD, "no valid VHDX header"},
        {"regions.vhdx", VERR_INVALID_FILE_HEAD, "no valid VHDX region table"},
        {"log.vhdx", VERR_NOT_SUPPORTED, "VHDX image with a log to replay"},
        // Blocks the block table places past the end of the file, as qemu-img refuses them.
        {"bat_far.vhdx", VERR_INVALID_FILE_BODY,
         "VHDX block table entry 0 (medium offset 0): block at offset 1099511627776 past the end "
         "of the file (16777216 bytes)",
         false, true},
        {"cut.vhdx", VERR_INVALID_FILE_BODY,
         "VHDX block table entry 0 (medium offset 0): block at offset 8388608 past the end of "
         "the file (8912896 bytes)",
         false, true},
    };
    static ScratchDir *dir_;
};
ScratchDir *SmifHostile::dir_;

TEST_F(SmifHostile, ReadAsQemuImgDoesOrRefusedWithTheCause) {
    const std::string src = read_file(*dir_ / "src.raw");
    const std::string checked = read_file(*dir_ / "check.txt");
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        Image img;
        const bool opened = img.open(*dir_ / c.file, kRead);
        if (c.at_read) {
            ASSERT_TRUE(opened) << img.error();
            EXPECT_NE(checked.find(std::string(c.file) + " "), std::string::npos) << checked;
            EXPECT_EQ(checked.find(std::string(c.file) + " 0\n"), std::string::npos)
                << "qemu-img check calls it corrupt\n"
                << checked;
            std::string got;
            std::vector<char> buf(300000);
            int64_t n = 0;
            while ((n = img.read(static_cast<int64_t>(got.size()), buf.data(), buf.size())) > 0)
                got.append(buf.data(), static_cast<size_t>(n));
            EXPECT_EQ(n, -1) << "a read fails";
            EXPECT_EQ(img.code(), c.code) << img.error();
            EXPECT_TRUE(says(img.error(), c.message)) << img.error();
            EXPECT_TRUE(same_bytes(got, std::string_view(src).substr(0, got.size())));
            continue;
        }
        if (c.peer_checks) {
            EXPECT_NE(checked.find(std::string(c.file) + " "), std::string::npos) << checked;
            EXPECT_EQ(checked.find(std::string(c.file) + " 0\n") == std::string::npos, c.code != 0)
                << "qemu-img check agrees\n"
                << checked;
        }
        if (c.code != 0) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(img.code(), c.code) << img.error();
            EXPECT_TRUE(says(img.error(), c.message)) << img.error();
            continue;
        }
        ASSERT_TRUE(opened) << img.error();
        const std::string want = read_file(*dir_ / (std::string(c.file) + ".raw"));
        EXPECT_EQ(img.size(), static_cast<int64_t>(want.size()));
        EXPECT_TRUE(same_bytes(img.read_all(300000), want));
        // What is cut away is told where a run shows it, and only then.
        EXPECT_EQ(log.has(LOG2_ERR, "reads as zeros"), std::string(c.file).rfind("cut_", 0) == 0)
            << log.dump();
    }
    // The renamed copies were written to after the copy: they are not their source.
    EXPECT_NE(read_file(*dir_ / "renamed.vmdk.raw").substr(0, 65536), src.substr(0, 65536));
    EXPECT_EQ(read_file(*dir_ / "flat/desc.vmdk.raw"), src);
}

// A descriptor that names an extent outside its own folder is read, and says so where a run
// shows it, before the first byte: a descriptor from elsewhere can name any file or device of
// the host. A name that stays inside, also through "..", is not told.
TEST_F(SmifHostile, ExtentsOutsideTheDescriptorsFolderAreTold) {
    const std::string src = read_file(*dir_ / "src.raw");
    struct Case {
        const char *file;
        const char *told;  // null: nothing
    };
    constexpr Case kCases[] = {
        {"sub/up.vmdk",
         "VMDK extent ../src.raw (named by *sub/up.vmdk) lies outside the "
         "descriptor's folder: that file is read as part of the image"},
        {"sub/abs.vmdk", "VMDK extent /*/src.raw (named by *sub/abs.vmdk) lies outside"},
        {"sub/inside.vmdk", nullptr},
        {"sub/back.vmdk", nullptr},
        {"flat/desc.vmdk", nullptr},
        {"disk.vmdk", nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        Image img(*dir_ / c.file, kRead);
        ASSERT_NE(img.dev, nullptr);
        EXPECT_EQ(log.has(LOG2_ERR, "lies outside the descriptor's folder"), c.told != nullptr)
            << log.dump();
        if (c.told) {
            EXPECT_TRUE(says(log.dump(), c.told)) << log.dump();
        }
        EXPECT_TRUE(same_bytes(img.read_all(300000), src));
    }
}

// An extent of zeros holds its sectors of zeros (qemu-img leaves such an extent out).
TEST_F(SmifHostile, AnExtentOfZerosReadsAsZeros) {
    Image img(*dir_ / "flat_off/zero.vmdk", kRead);
    ASSERT_NE(img.dev, nullptr);
    const std::string want =
        std::string(512 * 512, '\0') + read_file(*dir_ / "flat_off/offsets.vmdk.raw");
    EXPECT_EQ(img.size(), static_cast<int64_t>(want.size()));
    EXPECT_TRUE(same_bytes(img.read_all(300000), want));
}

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

// ---- Writing EWF -----------------------------------------------------------------------------

class SmifWrite : public ::testing::Test {
  protected:
    // Writes data as a new image in pieces of chunk bytes, finishes it and closes it.
    void write_image(const std::string &name, const std::string &data, size_t chunk) {
        Image img(name, kWrite);
        ASSERT_NE(img.dev, nullptr);
        img.write_all(data, chunk);
        ASSERT_EQ(img.ioctl(BLOCK_FINISH), 0) << img.error();
        ASSERT_EQ(img.close(), 0);
    }
    // ewfverify with SHA-1: its status and output.
    std::string verify(const std::string &e01, int *status) {
        return sh("ewfverify -q -d sha1 " + quote(e01), status);
    }
    // Checks that ewfverify passes and that both stored digests are those of the medium.
    void expect_verified(const std::string &e01, const std::string &medium) {
        int st = -1;
        const std::string out = verify(e01, &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
        const Digests want = peer_digests(dir_, medium);
        EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + want.md5), std::string::npos) << out;
        EXPECT_NE(out.find("SHA1 hash stored in file:\t\t" + want.sha1), std::string::npos) << out;
        const std::string info = sh("ewfinfo " + quote(e01));
        EXPECT_NE(info.find("MD5:\t\t\t" + want.md5), std::string::npos) << info;
        EXPECT_NE(info.find("SHA1:\t\t\t" + want.sha1), std::string::npos) << info;
        EXPECT_NE(info.find("(" + std::to_string(medium.size()) + " bytes)"), std::string::npos)
            << info;
    }
    std::string read_back(const std::string &e01) {
        Image img(e01, kRead);
        return img.read_all(2 << 20);
    }

    ScratchDir dir_;
};

TEST_F(SmifWrite, EveryPackLevelWithEveryCaseKey) {
    const std::string data = disk_bytes(1000);
    struct Case {
        int level;
        const char *compression;
    };
    constexpr Case kCases[] = {
        {0, "no compression"}, {1, "good (fast) compression"}, {2, "best compression"}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.level);
        const std::string lv = std::to_string(c.level);
        const std::string e01 = dir_ / ("level" + lv + ".E01");
        write_image(e01 + "?fsize=" + std::to_string(data.size()) + "&pack_level=" + lv +
                        "&case_number=C-" + lv +
                        "&evidence_number=EV%207&description=first%20disk&examiner=Ann%20Lee" +
                        "&ewf_notes=seized%20at%209&acquiry_os_ver=Linux%206.1" +
                        "&acquiry_soft_ver=jtdd%201.7.7.0",
                    data, 2 << 20);
        const std::string medium = padded(data, 512);
        expect_verified(e01, medium);
        const std::string info = sh("ewfinfo " + quote(e01));
        for (const std::string &line :
             {"Case number:\t\tC-" + lv, std::string("Evidence number:\tEV 7"),
              std::string("Description:\t\tfirst disk"), std::string("Examiner name:\t\tAnn Lee"),
              std::string("Notes:\t\t\tseized at 9"),
              std::string("Operating system used:\tLinux 6.1"),
              std::string("Software version used:\tjtdd 1.7.7.0"),
              std::string("Compression level:\t") + c.compression,
              std::string("File format:\t\tEnCase 6")})
            EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
        EXPECT_TRUE(same_bytes(read_back(e01), medium));
        EXPECT_EQ(files_named(dir_, "level" + lv), std::vector<std::string>{"level" + lv + ".E01"});
    }
}

// An EWF medium holds whole sectors: the last partial one is padded with zeros (ewfacquirestream
// drops it instead and fails its own verification), the stored digests are of the padded
// medium, and the run says so where it is seen by default, since its own digest of the input
// differs. An empty input makes a valid empty image.
TEST_F(SmifWrite, APartialLastSectorIsPaddedCoveredAndTold) {
    struct Case {
        const char *name;
        size_t len;
        std::string query;
        size_t chunk;
        int32_t sector_size;
    };
    const Case kCases[] = {
        {"declared", 1000001, "?fsize=1000001", 1 << 20, 512},
        {"stream", 1000001, "", 65536, 512},     // a pipe: no size known before the end
        {"odd_pieces", 1000001, "", 1000, 512},  // pieces that are no whole sectors
        {"big_sectors", 1000000, "?fsize=1000000&sector_size=4096", 300000, 4096},
        {"one_byte", 1, "", 512, 512},
        {"one_short_of_a_sector", 511, "?fsize=511", 512, 512},
        {"whole_sectors", 1024, "", 1024, 512},
        {"empty", 0, "", 512, 512},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string data = jt_test::mixed_bytes(c.len, 3);
        const std::string e01 = dir_ / (std::string(c.name) + ".E01");
        LogCapture log;
        write_image(e01 + c.query, data, c.chunk);
        const std::string medium = padded(data, static_cast<size_t>(c.sector_size));
        const std::string told = "input=" + std::to_string(c.len) +
                                 " bytes, image=" + std::to_string(medium.size()) + " bytes";
        EXPECT_EQ(log.has(LOG2_ERR, told), medium.size() != c.len) << log.dump();
        if (medium.size() != c.len) {
            EXPECT_TRUE(
                log.has(LOG2_ERR, "the MD5 and SHA1 stored in the image cover the padded media"));
        }
        expect_verified(e01, medium);
        const std::string info = sh("ewfinfo " + quote(e01));
        EXPECT_NE(info.find("Bytes per sector:\t" + std::to_string(c.sector_size)),
                  std::string::npos)
            << info;
        EXPECT_TRUE(same_bytes(read_back(e01), medium));
    }
}

// The writer digests small pieces itself and hands large ones to its workers (on one
// processor it digests every piece itself): pieces of any size in any order reach both
// digests once each and in order, and the image holds them.
TEST_F(SmifWrite, DigestsTakePiecesOfEverySizeInOrder) {
    // Below and above the size handed to the workers, each after each.
    const size_t kPieces[] = {512,   1 << 20, 100,  65535, 65536, 3,       (2 << 20) + 7,
                              70000, 512,     4096, 1,     65537, 1 << 17, 1000};
    std::string data;
    uint32_t seed = 10;
    for (const size_t n : kPieces) data += jt_test::mixed_bytes(n, seed++);
    const std::string medium = padded(data, 512);
    for (const bool one_cpu : {false, true}) {
        SCOPED_TRACE(one_cpu ? "one processor" : "every processor");
        jt_test::OneProcessor one(one_cpu);
        ASSERT_TRUE(one.ok());
        const std::string e01 = dir_ / (one_cpu ? "one.E01" : "all.E01");
        {
            Image img(e01, kWrite);
            ASSERT_NE(img.dev, nullptr);
            size_t off = 0;
            for (const size_t n : kPieces) {
                ASSERT_EQ(
                    img.write(static_cast<int64_t>(off), std::string_view(data).substr(off, n)),
                    static_cast<int64_t>(n))
                    << "at " << off << ": " << img.error();
                off += n;
            }
            ASSERT_EQ(img.ioctl(BLOCK_FINISH), 0) << img.error();
            ASSERT_EQ(img.close(), 0);
        }
        expect_verified(e01, medium);
        EXPECT_TRUE(same_bytes(read_back(e01), medium));
    }
}

TEST_F(SmifWrite, WritesGoOnlyAtTheRunningEnd) {
    const std::string e01 = dir_ / "tail.E01";
    const std::string data = jt_test::mixed_bytes(3 << 16, 4);
    {
        Image img(e01 + "?fsize=" + std::to_string(data.size()), kWrite);
        LogCapture log;
        ASSERT_EQ(img.write(0, data.substr(0, 65536)), 65536);
        for (int64_t off : {int64_t{0}, int64_t{65535}, int64_t{65537}, int64_t{131072}}) {
            EXPECT_EQ(img.write(off, data.substr(65536, 65536)), -1) << off;
            EXPECT_EQ(img.code(), VERR_INVALID_PARAMETER);
            EXPECT_EQ(img.error(), "Only supports tail write data");
        }
        EXPECT_TRUE(log.has(LOG2_ERR, "pos=131072 != w_offset=65536"));
        // The refused writes changed nothing: the image goes on at its end.
        ASSERT_EQ(img.write(65536, data.substr(65536, 65536)), 65536);
        ASSERT_EQ(img.slot_write(-1, data.substr(131072)), 65536) << "-1: at the running end";
        os_file_info info{};
        ASSERT_EQ(img.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, 2) << "an image being written grows";
        EXPECT_EQ(info.size, 3 << 16);
        EXPECT_EQ(img.size(), 3 << 16);
        EXPECT_STREQ(info.text, "bd_type=ewf");
        ASSERT_EQ(img.ioctl(BLOCK_FINISH), 0);
        EXPECT_EQ(img.write(3 << 16, "more"), -1) << "nothing after the end of the copy";
        EXPECT_EQ(img.ioctl(BLOCK_FINISH), 0) << "a second finish changes nothing";
        EXPECT_EQ(img.close(), 0);
    }
    expect_verified(e01, data);
}

// Ranges a copy filled become the image's acquiry errors, which ewfinfo lists: every sector
// that holds a byte of a range, as far as the image reaches (a range past its end has no
// sectors in it), in whatever order they came; the medium and its digests stay those of the
// bytes written. A range that is no range is refused; an image being read keeps no such list.
TEST_F(SmifWrite, FilledRangesBecomeTheImagesAcquiryErrors) {
    const std::string e01 = dir_ / "filled.E01";
    const std::string data = jt_test::mixed_bytes(100 * 512, 5);
    {
        Image img(e01, kWrite);
        img.write_all(data, 8192);
        struct Range {
            int64_t offset, length;
            int64_t result;
        };
        const Range kRanges[] = {
            {10 * 512 + 100, 1000, 0},  // sectors 10 to 12
            {512, 512, 0},              // sector 1
            {99 * 512, 4096, 0},        // the last sector, the rest is past the end
            {200 * 512, 512, 0},        // past the end: nothing
            {-1, 512, -1},
            {0, 0, -1},
        };
        for (const Range &r : kRanges) {
            SCOPED_TRACE(r.offset);
            bd_fill_range arg{r.offset, r.length};
            EXPECT_EQ(img.ioctl(BLOCK_FILLED_RANGE, &arg, sizeof(arg)), r.result) << img.error();
            if (r.result < 0) {
                EXPECT_EQ(img.code(), VERR_INVALID_PARAMETER);
            }
        }
        ASSERT_EQ(img.ioctl(BLOCK_FINISH), 0) << img.error();
        ASSERT_EQ(img.close(), 0);
    }
    expect_verified(e01, data);
    const std::string info = sh("ewfinfo " + quote(e01));
    EXPECT_NE(info.find("Read errors during acquiry\n"
                        "\ttotal number: 3\n"
                        "\tat sector(s): 1 - 1 number: 1\n"
                        "\tat sector(s): 10 - 12 number: 3\n"
                        "\tat sector(s): 99 - 99 number: 1\n"),
              std::string::npos)
        << info;
    EXPECT_TRUE(same_bytes(read_back(e01), data));
    Image reading(e01, kRead);
    bd_fill_range arg{0, 512};
    EXPECT_EQ(reading.ioctl(BLOCK_FILLED_RANGE, &arg, sizeof(arg)), VERR_NOT_SUPPORTED);
}

TEST_F(SmifWrite, WithoutTheEndOfTheCopyNoDigestIsStored) {
    const std::string data = jt_test::mixed_bytes(4 << 20, 5);
    // Declared 8 MiB, 4 MiB written, stopped: the image fails verification and holds no
    // digest that could vouch for it.
    {
        LogCapture log;
        Image img(dir_ / "cut.E01?fsize=8388608", kWrite);
        img.write_all(data, 1 << 20);
        EXPECT_EQ(img.close(), 0);
        EXPECT_TRUE(log.has(LOG2_WARN, "written=4194304")) << log.dump();
    }
    int st = 0;
    std::string out = verify(dir_ / "cut.E01", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("FAILURE"), std::string::npos) << out;
    std::string info = sh("ewfinfo " + quote(dir_ / "cut.E01"));
    EXPECT_EQ(info.find("MD5:"), std::string::npos) << info;
    // A stream (no size declared) stopped after 1000 bytes: the image holds them, padded,
    // and ewfverify would pass it, so the warning is what tells.
    {
        LogCapture log;
        Image img(dir_ / "stopped.E01", kWrite);
        ASSERT_EQ(img.write(0, data.substr(0, 1000)), 1000);
        EXPECT_EQ(img.close(), 0);
        EXPECT_TRUE(log.has(LOG2_WARN, "written=1000")) << log.dump();
    }
    out = verify(dir_ / "stopped.E01", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("MD5 hash stored in file:\t\tN/A"), std::string::npos) << out;
    EXPECT_TRUE(same_bytes(read_back(dir_ / "stopped.E01"), padded(data.substr(0, 1000), 512)));
}

TEST_F(SmifWrite, AFinishShortOfTheDeclaredSizeFails) {
    const std::string data = jt_test::mixed_bytes(1 << 20, 6);
    Image img(dir_ / "short.E01?fsize=2097152", kWrite);
    img.write_all(data, 1 << 20);
    EXPECT_EQ(img.ioctl(BLOCK_FINISH), -1);
    EXPECT_NE(img.error().find("fsize=2097152 written=1048576"), std::string::npos) << img.error();
    EXPECT_EQ(img.close(), 0);
    const std::string info = sh("ewfinfo " + quote(dir_ / "short.E01"));
    EXPECT_EQ(info.find("MD5:"), std::string::npos) << info;
}

TEST_F(SmifWrite, AWritePastTheDeclaredSizeIsShortAndLeavesNoDigest) {
    const std::string data = jt_test::mixed_bytes(8192, 8);
    LogCapture quiet;
    Image img(dir_ / "over.E01?fsize=4096", kWrite);
    const int64_t n = img.write(0, data);
    EXPECT_LT(n, 8192);
    EXPECT_FALSE(img.error().empty());
    EXPECT_EQ(img.ioctl(BLOCK_FINISH), -1) << "the digests took bytes the image did not";
    EXPECT_EQ(img.close(), 0);
    const std::string info = sh("ewfinfo " + quote(dir_ / "over.E01"));
    EXPECT_EQ(info.find("MD5:"), std::string::npos) << info;
}

TEST_F(SmifWrite, AnImageReplacesTheOldSegmentSetOfItsName) {
    const std::string src = dir_ / "three.raw";
    write_file(src, jt_test::mixed_bytes(3 << 20, 9) + jt_test::random_string(1 << 20, 9));
    sh("ewfacquirestream -q -S 1048576 -t " + quote(dir_ / "old") + " < " + quote(src));
    ASSERT_GE(files_named(dir_, "old.E0").size(), 3u);
    // Also a stale set named in small letters.
    sh("ewfacquirestream -q -S 1048576 -t " + quote(dir_ / "low") + " < " + quote(src));
    for (const std::string &seg : files_named(dir_, "low.E0"))
        fs::rename(dir_ / seg, dir_ / ("low.e" + seg.substr(5)));

    const std::string data = jt_test::mixed_bytes(1 << 20, 10);
    write_image(dir_ / "old.E01", data, 1 << 20);
    EXPECT_EQ(files_named(dir_, "old."), std::vector<std::string>{"old.E01"});
    expect_verified(dir_ / "old.E01", data);
    write_image(dir_ / "low.e01", data, 1 << 20);
    EXPECT_EQ(files_named(dir_, "low."), std::vector<std::string>{"low.E01"});
    expect_verified(dir_ / "low.E01", data);
    // A refused open removes nothing.
    Image refused;
    EXPECT_FALSE(refused.open(dir_ / "old.E01?pack_level=9", kWrite));
    EXPECT_EQ(files_named(dir_, "old."), std::vector<std::string>{"old.E01"});
}

// Beside an E01 set and a SMART set of one base name, as ewfacquire makes them: each name
// writes the kind its suffix names, replaces only its own set (its stale higher segments
// included) and never touches the other kind's; the kinds libewf cannot write are refused
// before anything changes.
TEST_F(SmifWrite, EachSuffixWritesItsOwnKindAndTouchesNoOtherSet) {
    const std::string src = dir_ / "four.raw";
    write_file(src, jt_test::mixed_bytes(2 << 20, 12) + jt_test::random_string(2 << 20, 12));
    sh("ewfacquire -u -q -c none -S 1MiB -t " + quote(dir_ / "ev") + " " + quote(src));
    sh("ewfacquire -u -q -c none -S 1MiB -f smart -t " + quote(dir_ / "ev") + " " + quote(src));
    const std::vector<std::string> e01_set = files_named(dir_, "ev.E");
    const std::vector<std::string> smart_set = files_named(dir_, "ev.s");
    ASSERT_GE(e01_set.size(), 4u);
    ASSERT_GE(smart_set.size(), 4u);
    const auto snapshot = [&](const std::vector<std::string> &set) {
        std::string all;
        for (const std::string &f : set) all += f + ":" + read_file(dir_ / f) + "|";
        return all;
    };
    const std::string e01_before = snapshot(e01_set);
    const std::string smart_before = snapshot(smart_set);

    // Refused, whatever the case of the suffix: nothing is made, nothing goes.
    struct Refusal {
        const char *name;
        const char *says;
    };
    const Refusal kRefusals[] = {
        {"ev.Ex01", "EWF2 (Ex01) images cannot be written: name the output .E01 or .s01"},
        {"ev.lx01", "logical EWF2 (Lx01) images cannot be written"},
        {"ev.L01", "logical evidence (L01) images cannot be written"},
        {"ev.s01", "a SMART (.s01) image needs its size before its first byte (fsize=)"},
    };
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(r.name);
        Image img;
        EXPECT_FALSE(img.open(dir_ / r.name, kWrite));
        EXPECT_EQ(img.code(), VERR_NOT_SUPPORTED);
        EXPECT_NE(img.error().find(r.says), std::string::npos) << img.error();
    }
    EXPECT_EQ(files_named(dir_, "ev."), [&] {
        std::vector<std::string> all = e01_set;
        all.insert(all.end(), smart_set.begin(), smart_set.end());
        std::sort(all.begin(), all.end());
        return all;
    }());
    EXPECT_EQ(snapshot(e01_set), e01_before);
    EXPECT_EQ(snapshot(smart_set), smart_before);

    // A SMART image of its own kind: one segment replaces the four, the E01 set stays.
    const std::string data = jt_test::mixed_bytes(1 << 20, 13);
    write_image(dir_ / "ev.s01?fsize=1048576", data, 1 << 16);
    EXPECT_EQ(files_named(dir_, "ev.s"), std::vector<std::string>{"ev.s01"});
    EXPECT_EQ(snapshot(e01_set), e01_before);
    int st = -1;
    std::string out = verify(dir_ / "ev.s01", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + peer_digests(dir_, data).md5),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SHA1 hash stored in file:\t\tN/A"), std::string::npos)
        << "a SMART image keeps no SHA-1\n"
        << out;
    EXPECT_TRUE(same_bytes(read_back(dir_ / "ev.s01"), data));
    // The E01 name, in small letters, replaces the E01 set and leaves the SMART image.
    const std::string smart_now = read_file(dir_ / "ev.s01");
    write_image(dir_ / "ev.e01", data, 1 << 16);
    EXPECT_EQ(files_named(dir_, "ev."), (std::vector<std::string>{"ev.E01", "ev.s01"}));
    EXPECT_EQ(read_file(dir_ / "ev.s01"), smart_now);
    expect_verified(dir_ / "ev.E01", data);
}

// One writer per image: a second writer of the same first segment is refused with the image
// as the first one leaves it, whatever case its suffix is written in; the SMART image of the
// same base name is another image. The first writer's image verifies.
TEST_F(SmifWrite, ASecondWriterOfAnImageIsRefused) {
    const std::string data = jt_test::mixed_bytes(2 << 20, 14);
    const std::string e01 = dir_ / "lk.E01";
    Image first(e01 + "?fsize=" + std::to_string(data.size()), kWrite);
    ASSERT_NE(first.dev, nullptr);
    first.write_all(data.substr(0, 1 << 20), 1 << 20);
    for (const char *name : {"lk.E01", "lk.e01"}) {
        SCOPED_TRACE(name);
        Image second;
        EXPECT_FALSE(second.open(dir_ / name, kWrite));
        EXPECT_EQ(second.code(), VERR_RESOURCE_BUSY);
        EXPECT_EQ(second.error(), e01 + " is locked by another writer");
    }
    {
        Image other(dir_ / "lk.s01?fsize=4096", kWrite);
        ASSERT_NE(other.dev, nullptr) << other.error();
        other.write_all(std::string(4096, 'o'), 4096);
        ASSERT_EQ(other.ioctl(BLOCK_FINISH), 0);
    }
    ASSERT_EQ(first.write(1 << 20, data.substr(1 << 20)), 1 << 20) << first.error();
    ASSERT_EQ(first.ioctl(BLOCK_FINISH), 0) << first.error();
    ASSERT_EQ(first.close(), 0);
    expect_verified(e01, data);
    EXPECT_EQ(files_named(dir_, "lk."), (std::vector<std::string>{"lk.E01", "lk.s01"}));
}

TEST_F(SmifWrite, AReopenedImageStartsAgainFromItsFirstByte) {
    const std::string e01 = dir_ / "again.E01";
    const std::string data = jt_test::mixed_bytes(3 << 20, 11);
    const std::string query = "?fsize=" + std::to_string(data.size());
    {
        LogCapture quiet;  // the warning of the broken attempt
        Image first(e01 + query, kWrite);
        first.write_all(data.substr(0, 1 << 20), 1 << 20);
        EXPECT_EQ(first.close(), 0);
    }
    // A retry opens the output again without truncation: the image is new and empty, so the
    // copy goes back to the start; the saved offset is no place to continue.
    Image again(e01 + query, OS_FILE_O_RDWR | OS_FILE_O_CREAT);
    EXPECT_EQ(again.size(), 0);
    EXPECT_EQ(again.write(1 << 20, data.substr(1 << 20, 4096)), -1);
    again.write_all(data, 1 << 20);
    ASSERT_EQ(again.ioctl(BLOCK_FINISH), 0);
    ASSERT_EQ(again.close(), 0);
    expect_verified(e01, data);
    EXPECT_EQ(files_named(dir_, "again."), std::vector<std::string>{"again.E01"});
}

}  // namespace
