// The disk plug-in loader over the stand-in plug-ins: what it binds and logs, where loaded
// plug-ins stand in the driver choice, their devices through the block layer, and the
// libraries it refuses.
#include "libblock/bd_plug.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libblock/plug_comm.h"
#include "libpal/os/os_file_flag.h"
#include "support/bd_open.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"

namespace {

using jt_test::EnvVar;
using jt_test::LogCapture;
using jt_test::open_dev;
using jt_test::ScratchDir;
using Opened = jt_test::OpenedDev;

const std::string kFull = JT_DISK_PLUG_STUB_DIR "/full/jt_disk_stub.so";
const std::string kNoSync = JT_DISK_PLUG_STUB_DIR "/no_sync/jt_disk_stub.so";
const std::string kNoProbe = JT_DISK_PLUG_STUB_DIR "/no_probe/jt_disk_stub.so";

// BD_OPEN_PROBE lets the layer choose the driver by the path, which is how a .jtdisk file reaches
// a loaded plug-in rather than the plain file driver.
constexpr uint32_t kRwProbe = OS_FILE_O_RDWR | BD_OPEN_PROBE;

// A counter of the stand-in at lib (loaded already).
int stub_count(const std::string &lib, const char *name) {
    // RTLD_NOLOAD gives a handle only to a library already mapped, so the counter read is the one
    // in the copy the loader bound; -1 when the library is not loaded or lacks the symbol. The
    // dlclose drops only the reference this call took.
    void *h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return -1;
    auto fn = reinterpret_cast<int (*)()>(dlsym(h, name));
    const int n = fn != nullptr ? fn() : -1;
    dlclose(h);
    return n;
}

// Each test starts the layer, loads its plug-ins from an ini file and ends the layer again, so
// that no other test meets them.
class PlugIns : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(bd_init(), 0); }
    // Ending and restarting the layer drops every loaded plug-in, so the next test starts with the
    // registered drivers alone.
    void TearDown() override {
        bd_exit();
        bd_init();
    }

    // Writes a one-entry [bd_plugins_load] section into the scratch directory and returns what
    // bd_load_conf_plugins returns: 0 when the library was bound, -1 when it was refused.
    int load(const std::string &lib) {
        dir_.put("plugins.ini", "[bd_plugins_load]\n1=" + lib + "\n");
        return bd_load_conf_plugins((dir_ / "plugins.ini").c_str());
    }

    ScratchDir dir_;
    // The loader's lines checked below are debug lines, so the level must let them through for
    // LogCapture to see them.
    jt_test::ScopedLogLevel level_{LOG2_DBG};
};

TEST_F(PlugIns, ACompletePlugInIsBoundAndDescribesItself) {
    LogCapture log;
    ASSERT_EQ(load(kFull), 0) << log.dump();
    // Each descriptive line appears once: the library path, then name, version, suffix list and
    // open support as the plug-in reports them.
    for (const std::string &line : {"[" + kFull + "] ==>", std::string("plugin_name=[stubdisk]"),
                                    std::string("plugin_version=[1.0]"),
                                    std::string("exts=[.jtdisk]"), std::string("support_open=[3]")})
        EXPECT_EQ(log.count(LOG2_DBG, line), 1) << line << "\n" << log.dump();
    EXPECT_FALSE(log.has(LOG2_DBG, "failed")) << log.dump();

    // The plug-in logs through the program's logger with its own tag and function.
    bool seen = false;
    // The plug-in's own line carries its plug-in name as tag, its init function as func and the
    // level in the low byte of flags.
    for (const auto &l : log.lines())
        if (l.tag == "stubdisk" && l.func == "jt_disk_plug_init" &&
            l.text.find("stub init size=16 ") != std::string::npos && (l.flags & 0xff) == LOG2_DBG)
            seen = true;
    EXPECT_TRUE(seen) << log.dump();

    // The driver is found by the .jtdisk suffix the plug-in declared, not by any registered
    // driver.
    const bd_drv *drv = bd_find_drv("/images/disk.jtdisk");
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->type, BD_DRV_PLUGIN);
    EXPECT_STREQ(drv->name, "stubdisk");
    EXPECT_STREQ(drv->suffix_list, ".jtdisk");
    // open_cap holds the support_open figure 3 in a pointer field, hence the cast.
    EXPECT_EQ(reinterpret_cast<intptr_t>(drv->open_cap), 3);
    EXPECT_EQ(drv->bdrv_open, comm_plugin_open);
    EXPECT_EQ(drv->bdrv_close, comm_plugin_close);
    EXPECT_EQ(drv->bdrv_pread, comm_plugin_read);
    EXPECT_EQ(drv->bdrv_pwrite, comm_plugin_write);
    EXPECT_EQ(drv->bdrv_fsize, comm_plugin_size);
    EXPECT_EQ(drv->bdrv_ioctl, comm_plugin_ioctl);
    // Only the six comm_plugin entry points are bound; the zeroing read and write stay null.
    EXPECT_EQ(drv->bdrv_readz, nullptr);
    EXPECT_EQ(drv->bdrv_writez, nullptr);
    const auto *p = static_cast<const comm_plugin_loaded *>(drv->user);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, COMM_PLUGIN_LOADED);
    EXPECT_EQ(p->lib_path, kFull);
    // Equal text at a different address: the record keeps its own copy of the path.
    EXPECT_NE(p->lib_path, kFull.c_str());  // its own copy
    EXPECT_NE(p->sync, nullptr);
}

// The order shown: a name that asks for the jti write cache (a .jti suffix or a wcache query) goes
// to jti; otherwise the plug-in's suffix anywhere in the name wins over every registered driver,
// vdi and aff4 included.
TEST_F(PlugIns, ProbedAfterJtiAndBeforeTheRegisteredDrivers) {
    ASSERT_EQ(load(kFull), 0);
    const struct {
        const char *name;
        const char *driver;
    } names[] = {
        {"/images/disk.jtdisk", "stubdisk"},
        {"/images/disk.jtdisk.vdi", "stubdisk"},   // vdi is registered
        {"/images/disk.jtdisk.aff4", "stubdisk"},  // and aff4, registered last, too
        {"/images/disk.jtdisk.jti", "jti"},        // the write cache comes first
        {"/images/disk.jtdisk?wcache=/tmp/c", "jti"},
        {"/images/disk.vdi", "vdi"},
        {"/images/disk.img", "file"},
    };
    for (const auto &n : names) EXPECT_STREQ(bd_get_drv_name(n.name), n.driver) << n.name;
}

TEST_F(PlugIns, TheFirstClaimIsLoggedOnce) {
    ASSERT_EQ(load(kFull), 0);
    LogCapture log;
    const std::string use = "use plugin [" + kFull + "] [stubdisk]";
    // A name no plug-in claims must not log the claim.
    EXPECT_STREQ(bd_get_drv_name("/images/disk.vdi"), "vdi");
    EXPECT_EQ(log.count(LOG2_DBG, use), 0) << log.dump();
    // Three claims, one log line; the record's used count goes from 0 to 1 and stays.
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(bd_get_drv_name("/images/disk.jtdisk"), "stubdisk");
    EXPECT_EQ(log.count(LOG2_DBG, use), 1) << log.dump();
    EXPECT_EQ(static_cast<const comm_plugin_loaded *>(bd_find_drv("/x.jtdisk")->user)->used, 1);

    // A new load is a new plug-in record, claiming for the first time again.
    bd_exit();
    ASSERT_EQ(bd_init(), 0);
    ASSERT_EQ(load(kFull), 0);
    EXPECT_STREQ(bd_get_drv_name("/images/disk.jtdisk"), "stubdisk");
    EXPECT_EQ(log.count(LOG2_DBG, use), 2) << log.dump();
}

// A 1000-byte file behind the plug-in, fixed or growable by the plug-in's setting.
TEST_F(PlugIns, FixedAndGrowableDevicesThroughTheLayer) {
    ASSERT_EQ(load(kFull), 0);
    const std::string content = jt_test::random_string(1000, 5);
    const std::string block = jt_test::random_string(4096, 6);
    for (bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "fixed" : "growable");
        EnvVar setting("JT_DISK_STUB_FIXED", fixed ? "1" : "0");
        const std::string path = dir_ / "disk.jtdisk";
        jt_test::write_file(path, content);
        LogCapture log;
        Opened o = open_dev(path, kRwProbe);
        ASSERT_NE(o.dev, nullptr) << o.err.message;
        bd_dev *dev = o.dev.get();
        EXPECT_STREQ(bd_dev_drv_name(dev), "stubdisk");
        EXPECT_EQ(bd_fsize(dev), 1000);

        std::string buf(4096, '\0');
        // 4096 bytes asked at 512 of a 1000-byte file give 1000 - 512 = 488; at offset 1000
        // nothing is left, so 0.
        ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 512), 488);
        EXPECT_EQ(buf.substr(0, 488), content.substr(512));
        EXPECT_EQ(bd_pread(dev, buf.data(), buf.size(), 1000), 0);

        bd_dev_info info{};
        ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
        EXPECT_STREQ(info.kind, "stubdisk");
        EXPECT_EQ(info.size_type, fixed ? BLOCK_SIZE_FIXED : BLOCK_SIZE_EXTENSIBLE);
        EXPECT_EQ(bd_get_pack_type(dev), 0);

        const int syncs = stub_count(kFull, "disk_stub_syncs");
        EXPECT_EQ(bd_sync(dev), 0);
        EXPECT_EQ(stub_count(kFull, "disk_stub_syncs"), syncs + 1);

        if (fixed) {
            // A fixed disk clips the write at its size, 488 bytes again; a write starting at 1001
            // writes 0 and logs the offset against the size.
            EXPECT_EQ(bd_pwrite(dev, block.data(), block.size(), 512), 488);
            EXPECT_EQ(bd_pwrite(dev, block.data(), block.size(), 1001), 0);
            EXPECT_TRUE(log.has(LOG2_ERR, "roffset=1001 > fsize=1000")) << log.dump();
            // Closing the device before reading the file back, so the plug-in has released the
            // file.
            o.dev.reset();
            EXPECT_EQ(jt_test::read_file(path), content.substr(0, 512) + block.substr(0, 488));
        } else {
            // Growable: the whole 4096 bytes land and the file becomes 512 + 4096 = 4608 bytes.
            EXPECT_EQ(bd_pwrite(dev, block.data(), block.size(), 512), 4096);
            o.dev.reset();
            EXPECT_EQ(jt_test::read_file(path), content.substr(0, 512) + block);
        }
    }
}

TEST_F(PlugIns, FailuresOfThePlugInReachTheDevice) {
    ASSERT_EQ(load(kFull), 0);
    // The plug-in's open failure reaches the caller as VERR_GENERAL_FAILURE with its name and the
    // system error text.
    Opened missing = open_dev(dir_ / "missing.jtdisk", OS_FILE_O_RDONLY | BD_OPEN_PROBE);
    EXPECT_EQ(missing.dev, nullptr);
    EXPECT_EQ(missing.err.code, VERR_GENERAL_FAILURE);
    EXPECT_NE(std::strstr(missing.err.message, "stubdisk cannot open ["), nullptr)
        << missing.err.message;
    EXPECT_NE(std::strstr(missing.err.message, "No such file or directory"), nullptr)
        << missing.err.message;

    // A disk with room for 1024 bytes: the write past them fails as the plug-in's errno says.
    EnvVar room("JT_DISK_STUB_ROOM", "1024");
    const std::string path = dir_ / "full.jtdisk";
    jt_test::write_file(path, std::string(512, 'a'));
    Opened o = open_dev(path, kRwProbe);
    ASSERT_NE(o.dev, nullptr) << o.err.message;
    const std::string block(4096, 'b');
    // 512 bytes at 512 fill the room exactly to 1024; the next write at 1024 fails and the
    // plug-in's errno becomes VERR_DISK_FULL.
    EXPECT_EQ(bd_pwrite(o.dev.get(), block.data(), 512, 512), 512);
    EXPECT_EQ(bd_pwrite(o.dev.get(), block.data(), block.size(), 1024), -1);
    EXPECT_EQ(bd_last_errno(o.dev.get()), VERR_DISK_FULL);
    EXPECT_STREQ(bd_last_errstr(o.dev.get()), "Disk is full.");
}

TEST_F(PlugIns, WithoutSyncThePlugInLoadsButCannotSync) {
    LogCapture log;
    // A missing sync is only logged at debug level; the load still succeeds.
    ASSERT_EQ(load(kNoSync), 0) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "os_dlsym jt_disk_plug_sync failed")) << log.dump();
    const std::string path = dir_ / "disk.jtdisk";
    jt_test::write_file(path, std::string(1024, 'x'));
    Opened o = open_dev(path, kRwProbe);
    ASSERT_NE(o.dev, nullptr) << o.err.message;
    EXPECT_EQ(bd_pwrite(o.dev.get(), "yy", 2, 0), 2);
    // Sync is refused as VERR_NOT_SUPPORTED while writes work.
    EXPECT_EQ(bd_sync(o.dev.get()), -1);
    EXPECT_EQ(bd_last_errno(o.dev.get()), VERR_NOT_SUPPORTED);
}

TEST_F(PlugIns, WithoutProbeThePlugInIsRefusedAfterItsInit) {
    LogCapture log;
    // The plug-in's init runs once before the missing probe refuses it, and no suffix is left
    // claimed, so .jtdisk falls back to the file driver.
    EXPECT_EQ(load(kNoProbe), -1);
    EXPECT_EQ(log.count(LOG2_DBG, "stub init size=16 "), 1) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "os_dlsym jt_disk_plug_probe failed")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_ERR, "load [" + kNoProbe + "] failed")) << log.dump();
    EXPECT_STREQ(bd_get_drv_name("/images/disk.jtdisk"), "file");
}

TEST(PlugInLoader, LibrariesThatAreNoPlugIns) {
    jt_test::ScopedLogLevel level(LOG2_DBG);
    LogCapture log;
    const std::string other = JT_DLTEST_PATH;
    // A library without jt_disk_plug_name, a path that cannot be opened and null all give null;
    // each failure has its own debug line. libplugin_free is called with null as well.
    EXPECT_EQ(libplugin_init(other.c_str()), nullptr);
    EXPECT_TRUE(log.has(LOG2_DBG, "os_dlsym [" + other + "] jt_disk_plug_name failed"))
        << log.dump();
    EXPECT_EQ(libplugin_init("/nowhere/plug.so"), nullptr);
    EXPECT_TRUE(log.has(LOG2_DBG, "os_dlopen2 [/nowhere/plug.so] error: ")) << log.dump();
    EXPECT_EQ(libplugin_init(nullptr), nullptr);
    libplugin_free(nullptr);
}

}  // namespace
