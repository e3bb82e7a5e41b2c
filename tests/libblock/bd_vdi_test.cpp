// The VDI driver through its slots: which names it takes, read-only opens, reads clipped at
// the disk's end over an image qemu-img made, its control codes, and images qemu-img made and
// edited by hand held against qemu-img's reading of them.
#include "libblock/bd_vdi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "support/edited_image.h"
#include "support/file_fixture.h"
#include "support/run_cmd.h"
#include "support/test_data.h"

namespace {

using jt_test::EditedImage;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

constexpr uint32_t kProbe = OS_FILE_O_RDONLY | BD_OPEN_PROBE;

// A device handle filled in as the block-device layer does, used through the driver's slots.
struct VdiDev {
    std::unique_ptr<bd_dev> dev = std::make_unique<bd_dev>();
    const bd_drv *drv = bdrv_vdi_init();
    VdiDev(const std::string &path, uint32_t flags) {
        dev->sector_size = 512;
        bd_open_args args{};
        args.flags = flags;
        args.dev = dev.get();
        args.path = path.c_str();
        dev->handle = drv->bdrv_open(path.c_str(), &args);
    }
    ~VdiDev() {
        if (dev->handle != nullptr) drv->bdrv_close(dev->handle);
    }
    int64_t read(int64_t offset, std::string &buf) {
        return drv->bdrv_pread(dev.get(), dev->handle, offset, buf.data(), buf.size());
    }
    int64_t ioctl(int code, void *arg, size_t size) {
        return drv->bdrv_ioctl(dev.get(), dev->handle, code, arg, size);
    }
};

// A dynamic image of raw bytes made by qemu-img; the raw bytes as qemu-img sizes the disk.
std::string make_image(const ScratchDir &dir, std::string raw, const std::string &img) {
    jt_test::write_file(dir / "src.raw", raw);
    const auto r = jt_test::run_cmd("/usr/bin/qemu-img",
                                    {"convert", "-f", "raw", "-O", "vdi", dir / "src.raw", img});
    EXPECT_EQ(r.status, 0) << r.err;
    raw.resize((raw.size() + 511) / 512 * 512, '\0');
    return raw;
}

TEST(VdiDriver, RecordAndTheNamesItTakes) {
    const bd_drv *drv = bdrv_vdi_init();
    EXPECT_EQ(drv->type, BD_DRV_VDI);
    EXPECT_STREQ(drv->name, "vdi");
    EXPECT_EQ(drv->bdrv_readz, nullptr);
    EXPECT_EQ(drv->bdrv_writez, nullptr);
    const struct {
        const char *name;
        int taken;
    } names[] = {
        {"/images/disk.vdi", 0},
        {"disk.VDI", 0},
        {"/images/disk.Vdi?sector_size=512&read_timeout=15", 0},
        {"file:///images/disk.vdi", 0},
        {"/images/disk.vdi.raw", -1},
        {"/images/vdi", -1},
        {"/images/disk.vmdk", -1},
        {"http://host/disk.vdi", -1},
        {"jtp://host/disk.vdi", -1},
        {"", -1},
    };
    for (const auto &n : names)
        EXPECT_EQ(drv->bdrv_probe(n.name, OS_FILE_O_RDONLY, nullptr), n.taken) << n.name;
}

TEST(VdiDriver, OnlyReadOnlyOpensAndReadableImages) {
    ScratchDir dir;
    const std::string img = dir / "d.vdi";
    make_image(dir, jt_test::mixed_bytes(100000, 1), img);
    for (const uint32_t flags : {uint32_t{OS_FILE_O_WRONLY}, uint32_t{OS_FILE_O_RDWR},
                                 uint32_t{OS_FILE_O_RDONLY | OS_FILE_O_WRONLY}, uint32_t{0}}) {
        VdiDev d(img, flags | OS_FILE_O_CREAT);
        EXPECT_EQ(d.dev->handle, nullptr);
        EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED);
        // The open flags are the program's own: the message does not show them.
        EXPECT_STREQ(d.dev->err.message,
                     "VDI images are read, not written: name the output as another kind (.vmdk, "
                     ".E01, .jtz or a plain file)");
    }
    const std::string before = jt_test::read_file(img);
    jt_test::write_file(dir / "bad.vdi", before.substr(0, 300));
    VdiDev bad(dir / "bad.vdi", OS_FILE_O_RDONLY);
    EXPECT_EQ(bad.dev->handle, nullptr);
    EXPECT_EQ(bad.dev->err.code, VERR_INVALID_FILE_HEAD);
    VdiDev missing(dir / "none.vdi", OS_FILE_O_RDONLY);
    EXPECT_EQ(missing.dev->handle, nullptr);
    EXPECT_EQ(missing.dev->err.code, VERR_FILE_NOT_FOUND);
}

TEST(VdiDriver, ReadsStopAtTheDisksEnd) {
    ScratchDir dir;
    const std::string img = dir / "d.vdi";
    const std::string raw = make_image(dir, jt_test::mixed_bytes(3 * (1 << 20) + 1000, 2), img);
    VdiDev d(img + "?read_timeout=15", OS_FILE_O_RDONLY);
    ASSERT_NE(d.dev->handle, nullptr) << errp_get_str(&d.dev->err);
    const auto size = static_cast<int64_t>(raw.size());
    EXPECT_EQ(d.dev->size, size);
    EXPECT_EQ(d.drv->bdrv_fsize(d.dev.get(), d.dev->handle), size);
    std::string buf(4096, '\0');
    EXPECT_EQ(d.read(size - 1024, buf), 1024);
    EXPECT_EQ(buf.substr(0, 1024), raw.substr(raw.size() - 1024));
    EXPECT_EQ(d.read(size, buf), 0);
    EXPECT_EQ(d.read(size + 4096, buf), 0);
    std::string all(2 << 20, '\0');
    std::string got;
    for (int64_t off = 0;; off += static_cast<int64_t>(all.size())) {
        const int64_t n = d.read(off, all);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(all.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == raw);
    EXPECT_EQ(d.drv->bdrv_pwrite(d.dev.get(), d.dev->handle, 0, buf.data(), 512), -1);
    EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED);
}

TEST(VdiDriver, ControlCodes) {
    ScratchDir dir;
    const std::string img = dir / "d.vdi";
    make_image(dir, std::string(70000, 'v'), img);
    VdiDev d(img, OS_FILE_O_RDONLY);
    ASSERT_NE(d.dev->handle, nullptr);
    int32_t pack = -1;
    EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0);
    os_file_info info{};
    EXPECT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, 6);
    EXPECT_STREQ(info.text, "bd_type=vdi");
    int64_t size = 0;
    for (const int code :
         {int{BLOCK_SYNC}, int{BLOCK_SET_SIZE}, int{BLOCK_FINISH}, int{BLOCK_SET_OFFSET}, 99}) {
        d.dev->err = {};
        EXPECT_EQ(d.ioctl(code, &size, sizeof(size)), VERR_NOT_SUPPORTED) << code;
        EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED) << code;
    }
    EXPECT_LT(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info) - 1), 0);
    EXPECT_EQ(d.drv->bdrv_close(d.dev->handle), 0);
    d.dev->handle = nullptr;
}

// Through the layer: a probed ".vdi" name reads the disk the image holds, also through a
// window, and the device tells what it is.
TEST(VdiDriver, OpenedThroughTheLayer) {
    ASSERT_EQ(bd_init(), 0);
    ScratchDir dir;
    const std::string img = dir / "L.VDI";
    const std::string raw = make_image(dir, jt_test::mixed_bytes(2 * (1 << 20) + 3000, 3), img);
    const auto size = static_cast<int64_t>(raw.size());
    pl_error err{};
    c_ptr<bd_dev, bd_close> dev(bd_open2s(img.c_str(), kProbe, nullptr, &err));
    ASSERT_TRUE(dev) << errp_get_str(&err);
    EXPECT_STREQ(bd_dev_drv_name(dev.get()), "vdi");
    EXPECT_EQ(bd_fsize(dev.get()), size);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(dev.get(), GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.kind, "vdi");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.size, size);
    std::string got(size + 4096, '\0');
    EXPECT_EQ(bd_pread(dev.get(), got.data(), got.size(), 0), size);
    got.resize(size);
    EXPECT_TRUE(got == raw);
    EXPECT_EQ(bd_pread(dev.get(), got.data(), 512, size), 0);
    EXPECT_LT(bd_pwrite(dev.get(), got.data(), 512, 0), 0);

    // A window of the image from sector 4096 on.
    c_ptr<bd_dev, bd_close> window(
        bd_open2s((img + "?sector_off=4096").c_str(), kProbe, nullptr, &err));
    ASSERT_TRUE(window) << errp_get_str(&err);
    EXPECT_EQ(bd_fsize(window.get()), size - (2 << 20));
    std::string tail(4096, '\0');
    EXPECT_EQ(bd_pread(window.get(), tail.data(), tail.size(), 0), 3072);
    EXPECT_EQ(tail.substr(0, 3072), raw.substr(2 << 20));

    // Writing is refused at open; without probing a plain path is the file itself.
    EXPECT_EQ(bd_open2s(img.c_str(), OS_FILE_O_RDWR | BD_OPEN_PROBE, nullptr, &err), nullptr);
    EXPECT_NE(std::string(err.message).find("VDI images are read, not written"), std::string::npos)
        << err.message;
    c_ptr<bd_dev, bd_close> plain(bd_open2s(img.c_str(), OS_FILE_O_RDONLY, nullptr, &err));
    ASSERT_TRUE(plain);
    EXPECT_STREQ(bd_dev_drv_name(plain.get()), "file");
}

// A 4 MiB disk in 1 MiB blocks as qemu-img writes it (map at 512, data from 1024), with one
// header field or map entry changed, or the file cut.
class VdiEdited : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const ScratchDir &d = *dir_;
        write_file(d / "src.raw", jt_test::mixed_bytes(4 << 20, 71));
        jt_test::peer_ok("cd '" + d.path() + "' && qemu-img convert -f raw -O vdi src.raw d.vdi");
        const std::string img = read_file(d / "d.vdi");
        ASSERT_EQ(load_le<uint32_t>(img.data() + 340), 512u) << "map";
        ASSERT_EQ(load_le<uint32_t>(img.data() + 344), 1024u) << "data";
        ASSERT_EQ(load_le<uint32_t>(img.data() + 512 + 12), 3u) << "map entry 3";
        struct Edit {
            const char *file;
            size_t at;
            uint32_t value;  // a little-endian word; a UUID takes it in each of its words
            size_t width = 4;
        };
        const Edit edits[] = {
            {"v1_2.vdi", 68, 0x00010002},          {"v2_0.vdi", 68, 0x00020000},
            {"sector_4096.vdi", 360, 4096},        {"map_off_grid.vdi", 340, 516},
            {"data_off_grid.vdi", 344, 1028},      {"type_diff.vdi", 76, 4},
            {"linked.vdi", 424, 0x11111111, 16},   {"parent.vdi", 440, 0x22222222, 16},
            {"entry_past_end.vdi", 512 + 12, 100},
        };
        for (const Edit &e : edits) {
            std::string b = img;
            for (size_t i = 0; i < e.width; i += 4)
                store_le<uint32_t>(b.data() + e.at + i, e.value);
            write_file(d / e.file, b);
        }
        write_file(d / "half.vdi", img.substr(0, img.size() / 2));
        verdicts_ = jt_test::qemu_img_verdicts(d, kTable);
    }
    static void TearDownTestSuite() { delete dir_; }

    static const std::vector<EditedImage> kTable;
    static ScratchDir *dir_;
    static std::string verdicts_;
};
ScratchDir *VdiEdited::dir_;
std::string VdiEdited::verdicts_;

const std::vector<EditedImage> VdiEdited::kTable = {
    {"d.vdi", 0, ""},
    {"v1_2.vdi", VERR_NOT_SUPPORTED, "VDI header version 1.2: not supported", false, true},
    {"v2_0.vdi", VERR_NOT_SUPPORTED, "VDI header version 2.0: not supported", false, true},
    {"sector_4096.vdi", VERR_INVALID_FILE_HEAD, "sector size 4096 is not 512", false, true},
    {"map_off_grid.vdi", VERR_INVALID_FILE_HEAD,
     "offBlocks=516 offData=1024 not aligned to the 512-byte sectors", false, true},
    {"data_off_grid.vdi", VERR_INVALID_FILE_HEAD,
     "offBlocks=512 offData=1028 not aligned to the 512-byte sectors", false, true},
    // A differencing image reads as zeros where its parent holds data; qemu-img refuses one
    // that names its parent, and reads the type alone as if the image had none.
    {"linked.vdi", VERR_NOT_SUPPORTED,
     "VDI image holding changes to a parent image (11111111-1111-1111-1111-111111111111), which "
     "is not read: not supported",
     false, true},
    {"parent.vdi", VERR_NOT_SUPPORTED,
     "parent image (22222222-2222-2222-2222-222222222222), which is not read", false, true},
    {"type_diff.vdi", VERR_NOT_SUPPORTED, "parent image (no UUID given), which is not read"},
    // Data the map places past the end of the file: qemu-img reads zeros there (its check
    // calls the entry corrupt, not the cut file); here the image is damaged.
    {"entry_past_end.vdi", VERR_INVALID_FILE_BODY,
     "VDI block 3 (map entry 100): 0 of 4096 bytes at offset 104858624, the file ends before "
     "them",
     true, true},
    {"half.vdi", VERR_INVALID_FILE_BODY,
     "VDI block 1 (map entry 1): 3584 of 4096 bytes at offset 2094080, the file ends before them",
     true},
};

TEST_F(VdiEdited, ReadAsQemuImgDoesOrRefusedNamingTheField) {
    jt_test::expect_edited_images(*dir_, kTable, verdicts_, read_file(*dir_ / "src.raw"));
}

}  // namespace
