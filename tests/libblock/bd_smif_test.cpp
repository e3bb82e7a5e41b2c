// The libyal image driver through its slots: the names it takes, images of every format read
// and compared with qemu-img's reading and the source bytes, EWF images written and checked
// with ewfverify, ewfinfo, md5sum and sha1sum, damaged images, and the refusals. The readers
// the driver walks images with itself have files of their own: bd_smif_qcow_test.cpp,
// bd_smif_vmdk_test.cpp, bd_smif_vhd_test.cpp, and bd_smif_map_test.cpp for the run reader
// they share.
#include "libblock/bd_smif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_smif2.h"
#include "libblock/smif_hostile.h"
#include "libblock/smif_test_util.h"
#include "liblog/liblog.h"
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
using smif_test::files_named;
using smif_test::Image;
using smif_test::kRead;
using smif_test::kWrite;
using smif_test::quote;
using smif_test::same_bytes;
using smif_test::says;
using smif_test::sh;
using smif_test::SmifHostile;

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

// A few MiB that read like a disk: mixed runs, a MiB of zeros (unallocated clusters in the
// sparse formats), more mixed runs, and a length that is no whole number of sectors.
std::string disk_bytes(size_t tail) {
    return jt_test::mixed_bytes(1 << 20, 1) + std::string(1 << 20, '\0') +
           jt_test::mixed_bytes((1 << 20) + tail, 2);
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

// The images and the table of what each reads as are in smif_hostile.h: the VMDK and VHD
// readers' tests read some of them too.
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
    // Read, the image gives its list back in bytes, in order, and nothing past its end.
    const bd_fill_range kListed[] = {{512, 512}, {10 * 512, 3 * 512}, {99 * 512, 512}};
    for (int64_t i = 0; i <= 3; ++i) {
        SCOPED_TRACE(i);
        bd_fill_query q{i, {-1, -1}};
        ASSERT_EQ(reading.ioctl(BLOCK_GET_FILLED_RANGE, &q, sizeof(q)), i < 3 ? 1 : 0)
            << reading.error();
        if (i == 3) break;
        EXPECT_EQ(q.range.offset, kListed[i].offset);
        EXPECT_EQ(q.range.length, kListed[i].length);
    }
    bd_fill_query q{-1, {0, 0}};
    EXPECT_EQ(reading.ioctl(BLOCK_GET_FILLED_RANGE, &q, sizeof(q)), -1);
}

// A copy that stops early leaves evidence: the E01 image is closed as a medium of the bytes it
// took (the last sector padded), whatever size was declared, with their digests, which
// ewfverify and ewfinfo agree on, and the run is told at a level it shows. A SMART image, which
// the library writes only towards the size declared, keeps what it got without digests, and
// the run is told, as loudly, that it is incomplete.
TEST_F(SmifWrite, AStoppedImageIsClosedAsTheMediumItTook) {
    const std::string data = jt_test::mixed_bytes(4 << 20, 5);
    struct Case {
        const char *name;  // with the query
        size_t written;
        bool closed;  // as a medium of the bytes written
        const char *said;
    };
    const Case kCases[] = {
        {"cut.E01?fsize=8388608", 4 << 20, true,
         "written=4194304: the copy did not finish; the image is closed as a medium of the "
         "4194304 bytes it holds, its MD5 and SHA1 of those bytes"},
        {"stream.E01", 1000, true,
         "written=1000: the copy did not finish; the image is closed as a medium of the 1024 "
         "bytes it holds (the last sector padded with zeros), its MD5 and SHA1 of those bytes"},
        {"cut.s01?fsize=8388608", 4 << 20, false,
         "written=4194304 of fsize=8388608: the copy did not finish; a SMART (.s01) image "
         "cannot be closed as a smaller medium than declared, so it is incomplete, holds no "
         "MD5 and fails verification"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::string file = dir_ / name.substr(0, name.find('?'));
        const std::string took = data.substr(0, c.written);
        {
            LogCapture log;
            Image img(dir_ / name, kWrite);
            img.write_all(took, 1 << 20);
            EXPECT_EQ(img.close(), 0);
            EXPECT_TRUE(log.has(LOG2_ERR, c.said)) << log.dump();
        }
        if (c.closed) {
            expect_verified(file, padded(took, 512));
            EXPECT_TRUE(same_bytes(read_back(file), padded(took, 512)));
            continue;
        }
        int st = 0;
        const std::string out = sh("ewfverify -q " + quote(file), &st);
        EXPECT_NE(st, 0) << out;
        const std::string info = sh("ewfinfo " + quote(file));
        EXPECT_EQ(info.find("MD5:"), std::string::npos) << info;
    }
}

// The input gave less than it was declared to: the finish fails, saying so, and the image is
// closed as one of the bytes it took, as a stopped copy's is.
TEST_F(SmifWrite, AFinishShortOfTheDeclaredSizeFails) {
    const std::string data = jt_test::mixed_bytes(1 << 20, 6);
    {
        LogCapture quiet;
        Image img(dir_ / "short.E01?fsize=2097152", kWrite);
        img.write_all(data, 1 << 20);
        EXPECT_EQ(img.ioctl(BLOCK_FINISH), -1);
        EXPECT_NE(img.error().find("fsize=2097152 written=1048576"), std::string::npos)
            << img.error();
        EXPECT_EQ(img.close(), 0);
    }
    expect_verified(dir_ / "short.E01", data);
}

// A write past the declared size takes the bytes up to it and fails as a write that found the
// disk full: the image is full, and closes whole as the medium of those bytes, with their
// digests, which ewfverify passes; the run is told so.
TEST_F(SmifWrite, AWritePastTheDeclaredSizeFindsTheImageFullAndKeepsWhatItTook) {
    const std::string data = jt_test::mixed_bytes(8192, 8);
    LogCapture log;
    {
        Image img(dir_ / "over.E01?fsize=4096", kWrite);
        EXPECT_EQ(img.write(0, data), 4096);
        EXPECT_EQ(img.code(), VERR_DISK_FULL);
        EXPECT_EQ(img.error(),
                  "the image is full at its declared size (fsize=4096): 4096 bytes past it are "
                  "not taken");
        EXPECT_EQ(img.write(4096, data.substr(4096)), 0);
        EXPECT_EQ(img.code(), VERR_DISK_FULL);
        EXPECT_EQ(img.close(), 0);
    }
    // Said at a level the run shows: the image holds less than the input gave.
    EXPECT_TRUE(log.has(LOG2_ERR,
                        "fsize=4096: the image is full at its declared size and holds the "
                        "input's first 4096 bytes, with their MD5 and SHA1"))
        << log.dump();
    expect_verified(dir_ / "over.E01", data.substr(0, 4096));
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
