// The VMDK writer's driver: which names it takes, and its built-in function table driving a
// writer from a new image to a finished one that qemu-img reads, directly and through the
// block layer.
#include "libblock/bd_vmdk2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "libpal/os/os_file_flag.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/run_cmd.h"
#include "support/test_data.h"

namespace {

using jt_test::ScratchDir;

constexpr uint32_t kCreate = OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;

const comm_plugin &table() {
    return *static_cast<const comm_plugin *>(bdrv_vmdk2_init()->user);
}

TEST(Vmdk2Driver, RecordTableAndTheNamesItTakes) {
    const bd_drv *drv = bdrv_vmdk2_init();
    EXPECT_EQ(drv->type, BD_DRV_VMDK2);
    EXPECT_STREQ(drv->name, "vmdk2");
    EXPECT_EQ(table().kind, COMM_PLUGIN_BUILTIN);
    EXPECT_EQ(table().drv, drv);
    EXPECT_EQ(drv->bdrv_readz, nullptr);
    EXPECT_EQ(drv->bdrv_writez, nullptr);
    const struct {
        const char *name;
        uint32_t flags;
        int taken;
    } names[] = {
        {"/images/out.vmdk", OS_FILE_O_WRONLY, 0},
        {"/images/out.vmdk", kCreate, 0},
        {"/images/OUT.VMDK?fsize=1M&pack_level=6", OS_FILE_O_RDWR, 0},
        {"file:///images/out.vmdk", OS_FILE_O_WRONLY, 0},
        // Opened for reading: the image reader's.
        {"/images/out.vmdk", OS_FILE_O_RDONLY, -1},
        {"/images/out.vmdk", OS_FILE_O_RDONLY | OS_FILE_O_RDWR, -1},
        {"/images/out.vmdk.raw", OS_FILE_O_WRONLY, -1},
        {"/images/vmdk", OS_FILE_O_WRONLY, -1},
        {"/images/out.vdi", OS_FILE_O_WRONLY, -1},
        {"jtp://host/out.vmdk", OS_FILE_O_WRONLY, -1},
        {"", OS_FILE_O_WRONLY, -1},
    };
    for (const auto &n : names)
        EXPECT_EQ(drv->bdrv_probe(n.name, n.flags, nullptr), n.taken)
            << n.name << " 0x" << std::hex << n.flags;
}

TEST(Vmdk2Driver, TheTableWritesAndFinishesAnImage) {
    ScratchDir dir;
    const comm_plugin &t = table();
    const std::string img = dir / "t.vmdk";
    const std::string name = img + "?fsize=200000&pack_level=1";
    const std::string data = jt_test::mixed_bytes(200000, 4);
    pl_error err{};
    user_stop_hook stop{};
    void *h = t.open(name.c_str(), kCreate, &stop, &err, img.c_str());
    ASSERT_NE(h, nullptr) << errp_get_str(&err);
    EXPECT_EQ(t.sector_size(h), 512);
    EXPECT_EQ(t.dev_type(h), 2);
    EXPECT_EQ(t.size(h), 0);
    EXPECT_EQ(t.pwrite(h, data.data(), 150000, 0), 150000);
    EXPECT_EQ(t.size(h), 150000);
    char b[16];
    EXPECT_EQ(t.pread(h, b, sizeof(b), 0), 0);
    EXPECT_EQ(t.sync(h), 0);
    EXPECT_EQ(t.close(h), 0);  // interrupted: resumable at the last whole grain

    h = t.open(name.c_str(), OS_FILE_O_WRONLY, nullptr, &err, img.c_str());
    ASSERT_NE(h, nullptr) << errp_get_str(&err);
    EXPECT_EQ(t.size(h), 131072);
    EXPECT_EQ(t.pwrite(h, data.data(), 100, 0), -1);
    EXPECT_STREQ(err.message, "Only supports tail write data");
    EXPECT_EQ(t.pwrite(h, data.data() + 131072, 200000 - 131072, 131072), 200000 - 131072);
    EXPECT_EQ(t.close(h), 0);

    h = t.open(name.c_str(), OS_FILE_O_WRONLY, nullptr, &err, img.c_str());
    ASSERT_NE(h, nullptr) << errp_get_str(&err);
    EXPECT_EQ(t.dev_type(h), 5);
    EXPECT_EQ(t.size(h), 200000);
    EXPECT_EQ(t.close(h), 0);
    jt_test::write_file(dir / "t.raw", data);
    const auto r = jt_test::run_cmd("/usr/bin/qemu-img",
                                    {"compare", "-f", "vmdk", "-F", "raw", img, dir / "t.raw"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// What the finish could not write fails the close, so the copy that wrote it fails too.
TEST(Vmdk2Driver, AFailedFinishFailsTheClose) {
    ScratchDir dir;
    const comm_plugin &t = table();
    jt_test::FaultFile faults(dir.path());
    faults.fail_write_at(0);  // the header
    pl_error err{};
    const std::string img = dir / "f.vmdk";
    void *h = t.open((img + "?fsize=4096").c_str(), kCreate, nullptr, &err, img.c_str());
    ASSERT_NE(h, nullptr) << errp_get_str(&err);
    EXPECT_EQ(t.pwrite(h, std::string(4096, 'f').data(), 4096, 0), 4096);
    EXPECT_EQ(t.close(h), -1);
    EXPECT_EQ(err.code, VERR_DISK_FULL);
}

// Through the layer the adapter's slots drive the table: a growable device until the image is
// complete, which takes every byte written and is finished at close.
TEST(Vmdk2Driver, ThroughTheBlockLayer) {
    ASSERT_EQ(bd_init(), 0);
    ScratchDir dir;
    const std::string img = dir / "l.vmdk";
    const std::string data = jt_test::mixed_bytes(300000, 6);
    pl_error err{};
    bd_dev *dev =
        bd_open2s((img + "?fsize=300000").c_str(), kCreate | BD_OPEN_PROBE, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_get_str(&err);
    EXPECT_EQ(bd_dev_drv_type(dev), BD_DRV_VMDK2);
    os_file_info info{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, 2);
    EXPECT_STREQ(info.text, "bd_type=vmdk2");
    for (size_t pos = 0; pos < data.size(); pos += 65536) {
        const size_t n = std::min<size_t>(65536, data.size() - pos);
        // The end of a copy before the last piece: the image says what it lacks.
        if (n < 65536) {
            EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), -1);
            EXPECT_NE(std::string(bd_last_errstr(dev)).find("the image lacks 37856 bytes"),
                      std::string::npos)
                << bd_last_errstr(dev);
        }
        ASSERT_EQ(bd_pwrite(dev, data.data() + pos, n, static_cast<int64_t>(pos)),
                  static_cast<int64_t>(n))
            << bd_last_errstr(dev);
    }
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0) << bd_last_errstr(dev);
    EXPECT_EQ(bd_sync(dev), 0);
    EXPECT_EQ(bd_close(dev), 0);
    jt_test::write_file(dir / "l.raw", data);
    const auto r = jt_test::run_cmd("/usr/bin/qemu-img",
                                    {"compare", "-f", "vmdk", "-F", "raw", img, dir / "l.raw"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The holes of a sparse input arrive as whole grains of zeros: none takes a grain in the image,
// whatever the pieces they come in, and grains that are partly zeros keep their data.
TEST(Vmdk2Driver, GrainsOfZerosAreLeftAbsent) {
    ASSERT_EQ(bd_init(), 0);
    constexpr size_t kGrain = 65536;
    // Grain 0 data, 1 to 3 zeros, 4 half zeros, 5 zeros, 6 data, then a short last grain of
    // zeros.
    std::string data(7 * kGrain + 1000, '\0');
    const std::string bytes = jt_test::mixed_bytes(data.size(), 7);
    data.replace(0, kGrain, bytes, 0, kGrain);
    data.replace(4 * kGrain + kGrain / 2, kGrain / 2, bytes, 4 * kGrain, kGrain / 2);
    data.replace(6 * kGrain, kGrain, bytes, 6 * kGrain, kGrain);
    for (const size_t piece : {size_t{3000}, size_t{2 * kGrain}, data.size()}) {
        SCOPED_TRACE(piece);
        ScratchDir dir;
        const std::string img = dir / "z.vmdk";
        pl_error err{};
        bd_dev *dev = bd_open2s((img + "?fsize=" + std::to_string(data.size())).c_str(),
                                kCreate | BD_OPEN_PROBE, nullptr, &err);
        ASSERT_NE(dev, nullptr) << errp_get_str(&err);
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            const size_t n = std::min(piece, data.size() - pos);
            ASSERT_EQ(bd_pwrite(dev, data.data() + pos, n, static_cast<int64_t>(pos)),
                      static_cast<int64_t>(n))
                << bd_last_errstr(dev);
        }
        EXPECT_EQ(bd_close(dev), 0);
        jt_test::write_file(dir / "z.raw", data);
        const auto same = jt_test::run_cmd(
            "/usr/bin/qemu-img", {"compare", "-f", "vmdk", "-F", "raw", img, dir / "z.raw"});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        // Three grains hold data: 0, 4 and 6.
        const auto map = jt_test::run_cmd("/usr/bin/qemu-img", {"map", "--output=json", img});
        ASSERT_EQ(map.status, 0) << map.err;
        size_t allocated = 0;
        for (size_t at = 0; (at = map.out.find("\"data\": true", at)) != std::string::npos; ++at)
            ++allocated;
        EXPECT_EQ(allocated, 3u) << map.out;
    }
}

}  // namespace
