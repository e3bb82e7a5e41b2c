// The block-device layer: size types, device kinds and the parsed device information; the
// driver registry and the choice of a driver; open with its query keys and volume windows;
// reads and writes through windows; the layer's control answers; packed-transfer choice.
#include "libblock/block.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libblock/block_drv.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/env/malloc.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwritex.h"
#include "support/bd_open.h"
#include "support/fault_bd.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/env_var.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"

namespace {

TEST(BlockSizeType, NamesAndKindsOfTypeCodes) {
    struct Case {
        int32_t type;
        const char *kind;
        int32_t size_type;
        const char *name;
    };
    const Case cases[] = {
        {1, "file", BLOCK_SIZE_UNLIMITED, "unlimited size type"},  // a directory
        {2, "file", BLOCK_SIZE_EXTENSIBLE, "extensible size type"},
        {3, "dev", BLOCK_SIZE_UNLIMITED, "unlimited size type"},
        {5, "disk", BLOCK_SIZE_FIXED, "fixed size type"},
        {6, "bdev", BLOCK_SIZE_FIXED, "fixed size type"},
        {0x105, "disk", BLOCK_SIZE_FIXED, "fixed size type"},  // only the low byte counts
        {7, "file", BLOCK_SIZE_UNLIMITED, "unlimited size type"},
        {-1, "file", BLOCK_SIZE_UNLIMITED, "unlimited size type"},
    };
    for (const auto &c : cases) {
        int32_t st = 0;
        EXPECT_STREQ(bd_dev_kind(c.type, &st), c.kind) << c.type;
        EXPECT_EQ(st, c.size_type) << c.type;
        EXPECT_STREQ(bd_size_type_name(st), c.name) << c.type;
    }
    for (int32_t bad : {0, 4, -3}) EXPECT_STREQ(bd_size_type_name(bad), "error size type");
}

TEST(BlockSectorSize, OnlyThePowersFrom512To4096) {
    for (int64_t s : {512, 1024, 2048, 4096}) EXPECT_TRUE(bd_sector_size_valid(s)) << s;
    for (int64_t s :
         std::initializer_list<int64_t>{0, 1, 256, 520, 3072, 8192, -512, int64_t{512} << 32})
        EXPECT_FALSE(bd_sector_size_valid(s)) << s;
}

os_file_info drv_info(int32_t type, int32_t sector, const std::string &text) {
    os_file_info i{};
    i.type = type;
    i.size = 1 << 20;
    i.offset = 4096;
    i.sector_size = sector;
    std::memcpy(i.text, text.data(), std::min(text.size(), sizeof(i.text)));
    return i;
}

TEST(BlockDevInfo, ParsedFromTheDriverInformation) {
    struct Case {
        const char *name;
        os_file_info in;
        std::string kind;
        std::string info;
        int32_t sector;
        int32_t size_type;
    };
    const std::string long_name(70, 'n');
    const Case cases[] = {
        {"file keeps its text", drv_info(2, 512, "WDC model"), "file", "WDC model", 512,
         BLOCK_SIZE_EXTENSIBLE},
        {"bd_type names the kind", drv_info(2, 4096, "bd_type=jtz image"), "jtz image", "", 4096,
         BLOCK_SIZE_EXTENSIBLE},
        {"bd_type cut to 63", drv_info(3, 512, "bd_type=" + long_name), long_name.substr(0, 63), "",
         512, BLOCK_SIZE_UNLIMITED},
        {"type 6 shows no text", drv_info(6, 512, "http://host/x"), "bdev", "", 512,
         BLOCK_SIZE_FIXED},
        {"invalid sector size reads 512", drv_info(5, 520, "disk"), "disk", "disk", 512,
         BLOCK_SIZE_FIXED},
        {"unterminated text", drv_info(2, 0, std::string(128, 't')), "file", std::string(127, 't'),
         512, BLOCK_SIZE_EXTENSIBLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bd_dev_info out;
        std::memset(&out, 0x5a, sizeof(out));
        bd_dev_info_from_drv_info(&c.in, 1536, &out);
        EXPECT_EQ(out.type, c.in.type);
        EXPECT_EQ(out.size_type, c.size_type);
        EXPECT_STREQ(out.size_type_name, bd_size_type_name(c.size_type));
        EXPECT_EQ(out.sector_size, c.sector);
        EXPECT_EQ(out.vol_start, 1536);
        EXPECT_EQ(out.size, 1 << 20);
        EXPECT_EQ(out.offset, 4096);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.info, c.info);
    }
}

// ---- The layer -------------------------------------------------------------------------------

using jt_test::first_word;
using jt_test::LogCapture;
using jt_test::peer_output;
using jt_test::random_string;
using jt_test::read_file;
using jt_test::ScopedLogLevel;
using jt_test::ScratchDir;
using jt_test::write_file;

using dev_ptr = c_ptr<bd_dev, bd_close>;

constexpr uint32_t kRead = OS_FILE_O_RDONLY;
constexpr uint32_t kRw = OS_FILE_O_RDWR;

// The layer as every test finds it: started, with the fault-injecting driver in place.
void start_layer() {
    ASSERT_EQ(bd_init(), 0);
    ASSERT_TRUE(jt_test::fault_bd_install());
}

// Ends and restarts the layer, for tests that change the registry.
void restart_layer() {
    bd_exit();
    start_layer();
}

using Opened = jt_test::OpenedDev;
using jt_test::open_dev;

std::string pread_str(bd_dev *dev, int64_t offset, size_t len) {
    std::string s(len, '\0');
    const int64_t n = bd_pread(dev, s.data(), len, offset);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

class BlockLayer : public ::testing::Test {
  protected:
    void SetUp() override { start_layer(); }

    // A file of size pseudo-random bytes named name in the scratch directory.
    std::string make_file(const std::string &name, size_t size, uint32_t seed = 1) {
        content_ = random_string(size, seed);
        write_file(dir_ / name, content_);
        return dir_ / name;
    }

    ScratchDir dir_;
    std::string content_;
};

// A driver whose answers come from a record the test fills: for the layer's own answers, the
// offsets a driver reports and the packed-transfer choice. Its devices are made by hand, or
// opened through the registry under the prefix kept in the record's user data.
struct ScriptState {
    std::string data;
    int32_t pack_type = 0;
    bd_pack_info pack_info{};
    bool pack_fails = false;
    std::vector<bd_pack_info> pack_set;  // BLOCK_SET_PACK_INFO received
    int64_t drv_offset = 0;              // BLOCK_GET_DRV_INFO's offset
    std::vector<int> codes;              // every control code received
    bd_pwritex_arg fill{};               // the last BLOCK_PWRITEX received
    bd_job_cal_arg cal{};                // the last BLOCK_HASH_CAL or BLOCK_BCOUNT_CAL received
    std::string opened_as;               // the caller's name its open saw
    uint32_t opened_flags = 0;           // and the open flags
};

ScriptState *state_of(void *h) {
    return static_cast<ScriptState *>(h);
}

int64_t script_pread(bd_dev *, void *h, int64_t off, void *buf, size_t len) {
    const std::string &d = state_of(h)->data;
    if (off < 0 || static_cast<size_t>(off) >= d.size()) return 0;
    const size_t n = std::min(len, d.size() - static_cast<size_t>(off));
    std::memcpy(buf, d.data() + off, n);
    return static_cast<int64_t>(n);
}

int64_t script_readz(bd_dev *dev, void *h, int64_t off, void *buf, size_t len, void **packed) {
    *packed = h;
    return script_pread(dev, h, off, buf, len);
}

int64_t script_pwrite(bd_dev *, void *h, int64_t off, const void *buf, size_t len) {
    std::string &d = state_of(h)->data;
    if (d.size() < off + len) d.resize(off + len);
    std::memcpy(d.data() + off, buf, len);
    return static_cast<int64_t>(len);
}

int64_t script_writez(bd_dev *dev, void *h, int64_t off, const void *buf, size_t len,
                      const void *) {
    return script_pwrite(dev, h, off, buf, len);
}

int64_t script_fsize(bd_dev *, void *h) {
    return static_cast<int64_t>(state_of(h)->data.size());
}

int64_t script_ioctl(bd_dev *dev, void *h, int code, void *arg, size_t) {
    ScriptState *st = state_of(h);
    st->codes.push_back(code);
    switch (code) {
        case BLOCK_GET_PACK_TYPE:
            if (st->pack_fails) return -1;
            *static_cast<int32_t *>(arg) = st->pack_type;
            return 0;
        case BLOCK_GET_PACK_INFO:
            *static_cast<bd_pack_info *>(arg) = st->pack_info;
            return 0;
        case BLOCK_SET_PACK_INFO:
            st->pack_set.push_back(*static_cast<bd_pack_info *>(arg));
            return 0;
        case BLOCK_PWRITEX:
            st->fill = *static_cast<bd_pwritex_arg *>(arg);
            return 0;
        case BLOCK_HASH_CAL:
        case BLOCK_BCOUNT_CAL:
            st->cal = *static_cast<bd_job_cal_arg *>(arg);
            return 0;
        case BLOCK_HASH_INIT:
        case BLOCK_HASH_GET:
        case BLOCK_HASH_BS_GET:
        case BLOCK_BCOUNT_INIT:
            return 0;
        case BLOCK_GET_DRV_INFO: {
            auto *info = static_cast<os_file_info *>(arg);
            *info = os_file_info{};
            info->type = 2;
            info->size = static_cast<int64_t>(st->data.size());
            info->offset = st->drv_offset;
            info->sector_size = dev->sector_size;
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
            return VERR_NOT_SUPPORTED;
    }
}

int script_probe(const char *path, uint32_t, void *user) {
    const char *prefix = static_cast<const char *>(user);
    return std::strncmp(path, prefix, std::strlen(prefix)) == 0 ? 0 : -1;
}

ScriptState g_opened;  // the state of devices opened through the registry

void *script_open(const char *, bd_open_args *args) {
    g_opened.opened_as = args->path;
    g_opened.opened_flags = args->flags;
    args->dev->size = static_cast<int64_t>(g_opened.data.size());
    return &g_opened;
}

int script_close(void *) {
    return 0;
}

struct Slots {
    bool readz = true;
    bool pwrite = true;
    bool writez = true;
};

bd_drv script_drv(int32_t type, const char *name, Slots slots = {}, const char *prefix = "") {
    return bd_drv{
        .type = type,
        .user = const_cast<char *>(prefix),
        .name = name,
        .suffix_list = nullptr,
        .open_cap = nullptr,
        .bdrv_probe = script_probe,
        .bdrv_open = script_open,
        .bdrv_close = script_close,
        .bdrv_pread = script_pread,
        .bdrv_readz = slots.readz ? script_readz : nullptr,
        .bdrv_pwrite = slots.pwrite ? script_pwrite : nullptr,
        .bdrv_writez = slots.writez ? script_writez : nullptr,
        .bdrv_fsize = script_fsize,
        .bdrv_ioctl = script_ioctl,
    };
}

// A device made by hand over a script driver, as the layer would have opened it.
struct ScriptDev {
    ScriptState st;
    bd_drv drv;
    std::unique_ptr<bd_dev> dev = std::make_unique<bd_dev>();

    explicit ScriptDev(int32_t type, Slots slots = {}) : drv(script_drv(type, "script", slots)) {
        dev->drv = &drv;
        dev->handle = &st;
        dev->sector_size = 512;
    }
    ~ScriptDev() {
        file_hash_close(dev->hash);
        file_bcount_close(dev->bcount);
        if (dev->fill) pwritex_exit(dev->fill);
        os_free(dev->fill);
    }
    ScriptDev(const ScriptDev &) = delete;
    ScriptDev &operator=(const ScriptDev &) = delete;
    bd_dev *get() { return dev.get(); }
};

TEST_F(BlockLayer, DriverChoiceByNameAndFlags) {
    static const bd_drv claimer = script_drv(BD_DRV_PLUGIN, "claimer", {}, "claim://");
    static const bd_drv suffix_claimer = [] {
        bd_drv d = script_drv(BD_DRV_PLUGIN, "image", {}, "");
        d.bdrv_probe = [](const char *path, uint32_t, void *) {
            return std::strstr(path, ".img") ? 0 : -1;
        };
        return d;
    }();
    ASSERT_EQ(bd_register_drv(&suffix_claimer), 0);
    ASSERT_EQ(bd_register_drv(&claimer), 0);
    const std::string plain = make_file("x.img", 4096);
    const std::string other = make_file("x.bin", 4096);
    struct Case {
        std::string name;
        uint32_t flags;
        const char *driver;
    };
    const Case cases[] = {
        {plain, kRead, "file"},  // a plain path without probing is never probed
        {plain, kRead | BD_OPEN_PROBE, "image"},
        {other, kRead | BD_OPEN_PROBE, "file"},
        {"fault://" + other, kRead, "fault"},  // a URL is always probed
        {"claim://anything?x=1", kRead, "claimer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_opened.opened_as.clear();
        Opened o = open_dev(c.name, c.flags);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        EXPECT_STREQ(bd_dev_drv_name(o.dev.get()), c.driver);
        if (bd_dev_drv_type(o.dev.get()) == BD_DRV_PLUGIN) {
            EXPECT_EQ(g_opened.opened_as, c.name);
        }
    }
    // Later registrations are asked first; the file driver, registered first, takes the rest.
    static const bd_drv second = script_drv(BD_DRV_PLUGIN, "second", {}, "claim://");
    ASSERT_EQ(bd_register_drv(&second), 0);
    EXPECT_STREQ(bd_get_drv_name("claim://x"), "second");
    // Option words of the query add open flags.
    ASSERT_TRUE(open_dev("claim://x?flags=sync,direct", kRead).dev);
    EXPECT_EQ(g_opened.opened_flags, kRead | OS_FILE_O_SYNC | OS_FILE_O_DIRECT);
    EXPECT_EQ(bd_get_drv_type("unknown://host/x"), BD_DRV_FILE);
    EXPECT_EQ(bd_register_drv(nullptr), -1);
    restart_layer();
    EXPECT_STREQ(bd_get_drv_name("claim://x"), "file");
}

TEST_F(BlockLayer, ExitEmptiesTheRegistryUntilTheNextInit) {
    const std::string path = make_file("a.bin", 1024);
    bd_exit();
    EXPECT_EQ(bd_get_drv_type(path.c_str()), 0);
    EXPECT_STREQ(bd_get_drv_name(path.c_str()), "unkown");
    Opened o = open_dev(path, kRead);
    EXPECT_FALSE(o.dev);
    EXPECT_EQ(o.err.code, VERR_INVALID_STATE);
    EXPECT_EQ(bd_register_drv(&jt_test::fault_bd_detail::kRecord), -1);
    start_layer();
    EXPECT_STREQ(bd_get_drv_name(path.c_str()), "file");
    EXPECT_TRUE(open_dev(path, kRead).dev);
}

TEST_F(BlockLayer, OpenFailuresCarryTheDriversRecord) {
    char err[PL_ERROR_MSG_SIZE] = "untouched";
    EXPECT_EQ(bd_open((dir_ / "missing").c_str(), kRead, err), nullptr);
    EXPECT_STREQ(err, "No such file or directory");
    Opened o = open_dev(dir_ / "missing", kRead);
    EXPECT_EQ(o.err.code, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(o.err.message, "No such file or directory");
    // A partition that cannot be found fails the open with the reader's message.
    const std::string path = make_file("p.bin", 4096);
    LogCapture log;
    o = open_dev(path + "?vol_idx=3", kRead);
    EXPECT_FALSE(o.dev);
    EXPECT_EQ(o.err.code, VERR_INVALID_PARAMETER);
    EXPECT_NE(std::string(o.err.message).find("vol_idx=3"), std::string::npos) << o.err.message;
    EXPECT_TRUE(log.has(LOG2_ERR, "libpart_get_vol vol_idx=3 error: ")) << log.dump();
    // A partition lives in the table of a device that exists: such a name creates nothing.
    o = open_dev(dir_ / "new.img" + "?vol_idx=1", kRw | OS_FILE_O_CREAT);
    EXPECT_FALSE(o.dev);
    EXPECT_EQ(o.err.code, VERR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new.img"));
}

TEST_F(BlockLayer, SectorSizeFromTheQueryOrTheDriver) {
    const std::string path = make_file("s.bin", 8192);
    struct Case {
        const char *query;
        int32_t sector;
    };
    const Case cases[] = {
        {"", 512},
        {"?sector_size=520", 512},  // not a sector size: the device keeps 512
        {"?sector_size=4096", 4096},
        {"?sector_size=1024", 1024},
        {"?sector_size=", 512},
        {"?sector_size=x", 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        Opened o = open_dev(path + c.query, kRead);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        EXPECT_EQ(o.dev->sector_size, c.sector);
        int32_t ss = 0;
        ASSERT_EQ(bd_ioctl(o.dev.get(), BLOCK_GET_SECTOR_SIZE, &ss, sizeof(ss)), 0);
        EXPECT_EQ(ss, c.sector);
    }
}

TEST_F(BlockLayer, SectorOffsetOpensAWindow) {
    const std::string path = make_file("w.bin", 65536);
    Opened o = open_dev(path + "?sector_off=63", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    constexpr int64_t start = 63 * 512;
    constexpr int64_t size = 65536 - start;
    EXPECT_EQ(pread_str(dev, 0, 16), content_.substr(start, 16));
    EXPECT_EQ(bd_fsize(dev), size);
    bd_volume vol{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_VOLUME, &vol, sizeof(vol)), 0);
    EXPECT_EQ(vol.start, start);
    EXPECT_EQ(vol.size, size);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.vol_start, start);
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(info.offset, 0);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);  // a window never grows
    // Reads stop at the window's end.
    EXPECT_EQ(pread_str(dev, size - 8, 16), content_.substr(65536 - 8));
    EXPECT_EQ(pread_str(dev, size, 16), "");
    // With packed transfer off a packed read is a plain read.
    std::string z(16, '\0');
    void *packed = nullptr;
    EXPECT_EQ(bd_preadz(dev, z.data(), z.size(), &packed, 100), 16);
    EXPECT_EQ(z, content_.substr(start + 100, 16));
    EXPECT_EQ(packed, nullptr);

    struct Bad {
        const char *query;
        const char *message;
    };
    const Bad bad[] = {
        {"?sector_off=128", "dev_offset=65536 >= 65536"},
        {"?sector_off=16&sector_size=4096", "dev_offset=65536 >= 65536"},
        {"?sector_off=-1", "sector_off=-1 invalid"},
        {"?sector_off=36028797018963968", "sector_off=36028797018963968 invalid"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.query);
        Opened f = open_dev(path + b.query, kRead);
        EXPECT_FALSE(f.dev);
        EXPECT_EQ(f.err.code, VERR_INVALID_PARAMETER);
        EXPECT_STREQ(f.err.message, b.message);
    }
}

// The window as "start+size", or the failure's message; the error record stays untouched on
// success and no window is handed out on failure.
std::string window_of(int32_t sector_size, int64_t sector_off, const bd_volume *part, int *code) {
    bd_volume win{-7, -7};
    pl_error err{};
    const int r = bd_compute_window(65536, sector_size, sector_off, part, &win, &err);
    *code = err.code;
    if (r == 0) return std::to_string(win.start) + "+" + std::to_string(win.size);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(win.start, -7);
    return err.message;
}

// Partition ranges come from on-disk tables and sector offsets from the user: whatever they
// hold, the window lies inside the device (65536 bytes here) or the open fails with a message
// naming the values.
TEST(BlockWindow, HostileSectorOffsets) {
    struct Case {
        const char *name;
        int32_t sector_size;
        int64_t sector_off;
        int code;
        const char *want;
    };
    const Case cases[] = {
        {"whole device", 512, 0, 0, "0+65536"},
        {"sector offset", 512, 63, 0, "32256+33280"},
        {"last sector", 4096, 15, 0, "61440+4096"},
        {"offset at the end", 512, 128, VERR_INVALID_PARAMETER, "dev_offset=65536 >= 65536"},
        {"offset past the end", 4096, 17, VERR_INVALID_PARAMETER, "dev_offset=69632 >= 65536"},
        {"negative offset", 512, -1, VERR_INVALID_PARAMETER, "sector_off=-1 invalid"},
        {"offset overflowing bytes", 512, INT64_MAX / 512 + 1, VERR_INVALID_PARAMETER,
         "sector_off=18014398509481984 invalid"},
        {"no sector size", 0, 1, VERR_INVALID_PARAMETER, "sector_off=1 invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int code = -1;
        EXPECT_EQ(window_of(c.sector_size, c.sector_off, nullptr, &code), c.want);
        EXPECT_EQ(code, c.code);
    }
}

TEST(BlockWindow, HostilePartitionRanges) {
    constexpr int64_t kMax = INT64_MAX;
    constexpr int kVol = VERR_GENERAL_FAILURE;
    struct Case {
        const char *name;
        int64_t start;       // of the partition
        int64_t len;         // of the partition
        int64_t sector_off;  // in 512-byte sectors
        int code;
        const char *want;
    };
    const Case cases[] = {
        {"partition inside", 4096, 8192, 0, 0, "4096+8192"},
        {"offset inside keeps the partition's end", 4096, 8192, 2, 0, "5120+7168"},
        {"partition running past the device", 61440, int64_t{1} << 40, 0, 0, "61440+4096"},
        {"partition of the largest size", 0, kMax, 1, 0, "512+65024"},
        {"partition at the device end", 65536, 512, 0, kVol,
         "volume size error [start=65536 size=0]"},
        {"partition far past the device", kMax, kMax, 0, kVol,
         "volume size error [start=9223372036854775807 size=0]"},
        {"negative start", -512, 4096, 0, kVol,
         "volume size error [start=18446744073709551104 size=0]"},
        {"negative length", 0, -1, 0, kVol, "volume size error [start=0 size=0]"},
        {"empty partition", 4096, 0, 0, kVol, "volume size error [start=4096 size=0]"},
        {"offset past the partition's end", 4096, 1024, 2, kVol,
         "volume size error [start=4096 size=0]"},
        {"start and offset overflowing", kMax - 100, kMax, 1, kVol,
         "volume size error [start=9223372036854775707 size=0]"},
        // The offset is checked against the device before the partition.
        {"offset past the device", 0, kMax, 128, VERR_INVALID_PARAMETER,
         "dev_offset=65536 >= 65536"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bd_volume part{c.start, c.len};
        int code = -1;
        EXPECT_EQ(window_of(512, c.sector_off, &part, &code), c.want);
        EXPECT_EQ(code, c.code);
    }
}

TEST_F(BlockLayer, WritesStayInsideTheWindow) {
    const std::string path = make_file("v.bin", 65536);
    // Opened for a new output (truncation asked): a window must not cut the device.
    Opened o = open_dev(path + "?sector_off=120", kRw | OS_FILE_O_CREAT | OS_FILE_O_TRUNC);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    EXPECT_EQ(bd_fsize(dev), 4096);
    const std::string data = random_string(8192, 7);
    EXPECT_EQ(bd_pwrite(dev, data.data(), data.size(), 0), 4096);
    EXPECT_EQ(bd_pwrite(dev, data.data(), 1, 4096), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_DISK_FULL);
    EXPECT_EQ(bd_truncate(dev, 100), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
    o.dev.reset();
    const std::string after = read_file(path);
    ASSERT_EQ(after.size(), 65536u);
    EXPECT_EQ(after.substr(0, 61440), content_.substr(0, 61440));
    EXPECT_EQ(after.substr(61440), data.substr(0, 4096));
}

TEST_F(BlockLayer, TheWholeDeviceFollowsTheDriversSize) {
    Opened o = open_dev(dir_ / "new.bin", kRw | OS_FILE_O_CREAT | OS_FILE_O_TRUNC);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    EXPECT_EQ(bd_fsize(dev), 0);
    const std::string data = random_string(100000, 3);
    EXPECT_EQ(bd_pwrite(dev, data.data(), data.size(), 50000), 100000);
    EXPECT_EQ(bd_fsize(dev), 150000);
    EXPECT_EQ(bd_truncate(dev, 1000), 0);
    EXPECT_EQ(bd_fsize(dev), 1000);
    EXPECT_EQ(bd_sync(dev), 0);
}

TEST_F(BlockLayer, OffsetsOfADriverThatKeepsItsPosition) {
    const std::string path = make_file("o.bin", 65536);
    Opened o = open_dev(path + "?sector_off=63", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    ASSERT_EQ(dev->own_pos, 1);
    constexpr int64_t start = 63 * 512;
    EXPECT_EQ(bd_get_offset(dev), 0);
    EXPECT_EQ(bd_abs_offset(dev, 10), start + 10);
    EXPECT_EQ(bd_abs_offset(dev, -1), -1);  // the driver's own position
    ASSERT_EQ(bd_set_offset(dev, 100), 0);
    std::string s(16, '\0');
    EXPECT_EQ(bd_read(dev, s.data(), s.size()), 16);
    EXPECT_EQ(s, content_.substr(start + 100, 16));
    EXPECT_EQ(bd_get_offset(dev), 116);
    EXPECT_EQ(bd_set_offset(dev, -1), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_pread(dev, s.data(), s.size(), -5), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
}

TEST(BlockOffsets, ADriverOffsetBelowTheWindowIsAnError) {
    ScriptDev d(BD_DRV_FILE);
    d.st.data.assign(8192, 'x');
    d.dev->own_pos = 1;
    d.dev->vol_start = 4096;
    d.dev->vol_size = 4096;
    EXPECT_EQ(bd_offset_2_rel(d.get(), -1), 0);
    EXPECT_EQ(bd_offset_2_rel(d.get(), 5000), 904);
    EXPECT_EQ(bd_offset_2_rel(d.get(), 100), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_INVALID_PARAMETER);
    d.st.drv_offset = 0;  // what a confused driver or peer may report
    bd_dev_info info{};
    EXPECT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, &info, sizeof(info)), -1);
    EXPECT_EQ(bd_get_offset(d.get()), -1);
    d.st.drv_offset = 4096 + 512;
    EXPECT_EQ(bd_get_offset(d.get()), 512);
    // A driver without its own position reports the layer's offset.
    d.dev->own_pos = 0;
    d.dev->offset = 77;
    EXPECT_EQ(bd_get_offset(d.get()), 77);
    EXPECT_EQ(bd_abs_offset(d.get(), -1), 4096 + 77);
}

TEST(BlockIo, DriversWithoutAWriteSlot) {
    ScriptDev d(BD_DRV_VDI, Slots{.readz = false, .pwrite = false, .writez = false});
    d.st.data = "abc";
    EXPECT_EQ(bd_pwrite(d.get(), "x", 1, 0), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_NOT_IMPLEMENTED);
    EXPECT_STREQ(bd_last_errstr(d.get()), verr2str(VERR_NOT_IMPLEMENTED));
    EXPECT_EQ(bd_pwritez(d.get(), "x", 1, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(d.st.data, "abc");
}

TEST(BlockIo, CurrentPositionMovesThroughTheWindow) {
    ScriptDev d(BD_DRV_FILE);
    d.st.data.assign(4096, '.');
    d.dev->vol_start = 512;
    d.dev->vol_size = 1024;
    const std::string data(600, 'w');
    EXPECT_EQ(bd_write(d.get(), data.data(), data.size()), 600);
    EXPECT_EQ(bd_write(d.get(), data.data(), data.size()), 424);  // cut at the window's end
    EXPECT_EQ(d.dev->offset, 1024);
    EXPECT_EQ(bd_write(d.get(), data.data(), 1), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_DISK_FULL);
    EXPECT_EQ(d.st.data, std::string(512, '.') + std::string(1024, 'w') + std::string(2560, '.'));
    ASSERT_EQ(bd_set_offset(d.get(), 1000), 0);
    std::string s(100, '\0');
    EXPECT_EQ(bd_read(d.get(), s.data(), s.size()), 24);
    EXPECT_EQ(bd_read(d.get(), s.data(), s.size()), 0);
    EXPECT_EQ(d.dev->offset, 1024);
}

TEST_F(BlockLayer, SectorReadsOfAnyRange) {
    const std::string path = make_file("t.bin", 16384);
    for (const char *query : {"", "?sector_size=4096"}) {
        SCOPED_TRACE(query);
        Opened o = open_dev(path + query, kRead);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        bd_dev *dev = o.dev.get();
        const std::pair<int64_t, size_t> ranges[] = {
            {0, 512}, {1, 1}, {511, 2}, {700, 5000}, {4095, 2}, {16384 - 3, 3}, {0, 16384}};
        for (const auto &[off, len] : ranges) {
            std::string s(len, '\0');
            EXPECT_EQ(bd_pread_buf(dev, s.data(), len, off), static_cast<int64_t>(len)) << off;
            EXPECT_EQ(s, content_.substr(off, len)) << off;
        }
        std::string s(4, '\0');
        EXPECT_EQ(bd_pread_buf(dev, s.data(), 4, 16384 - 3), -1);  // past the end
        EXPECT_EQ(bd_pread_buf(dev, s.data(), 4, -1), -1);
        EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
    }
}

TEST_F(BlockLayer, ControlCodesTheLayerAnswers) {
    const std::string path = make_file("c.bin", 8192);
    const std::string name = path + "?sector_size=4096";
    Opened o = open_dev(name, kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    EXPECT_EQ(bd_can_chain(dev), 1);
    uint64_t algo = 0;
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_HASH_ALGO, &algo, sizeof(algo)), 0);
    EXPECT_EQ(algo, 4095u);
    const char *p = nullptr;
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_PATH, &p, sizeof(p)), 0);
    EXPECT_EQ(std::string(p), name);  // the caller's name, without the added time-outs
    os_file_info info{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.sector_size, 4096);
    EXPECT_EQ(info.size, 8192);
    int32_t size_type = 0;
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &size_type, sizeof(size_type)), 0);
    EXPECT_EQ(size_type, BLOCK_SIZE_EXTENSIBLE);
    // Unknown codes reach the driver; too small arguments never reach anything.
    EXPECT_EQ(bd_ioctl(dev, 99, nullptr, 0), VERR_NOT_SUPPORTED);
    bd_volume vol{};
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_VOLUME, &vol, 4), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
    pl_error copy{};
    bd_vperror(dev, &copy);
    EXPECT_EQ(copy.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(copy.message, "cmd=15 size=4 error: invalid argument");

    // Chained lists would pass the window and the cipher by; other local drivers have none.
    EXPECT_EQ(bd_can_chain(open_dev(path + "?sector_off=2", kRead).dev.get()), 0);
    EXPECT_EQ(bd_can_chain(open_dev("fault://" + path, kRead).dev.get()), 0);

    // The write-cache name needs no device.
    char cache[64];
    bd_cache_name_arg a{"123456789", cache, sizeof(cache)};
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_STREQ(cache, "cbf43926.cache");
}

TEST(BlockIoctl, ARemoteDeviceAnswersItself) {
    ScriptDev d(BD_DRV_JTSD);
    d.st.data.assign(8192, 'r');
    d.dev->vol_start = 1024;
    const int remote_codes[] = {BLOCK_GET_HASH_ALGO, BLOCK_PWRITEX_INIT, BLOCK_CAN_CHAIN};
    for (int code : remote_codes) {
        uint64_t out[2] = {};
        bd_ioctl(d.get(), code, out, sizeof(out));
    }
    EXPECT_EQ(d.st.codes, std::vector<int>(std::begin(remote_codes), std::end(remote_codes)));
    // The server fills the file at the device's absolute offsets.
    EXPECT_EQ(bd_pwritex(d.get(), 0xAB, 4096, 512), 0);
    EXPECT_EQ(d.st.fill.offset, 1024 + 512);
    EXPECT_EQ(d.st.fill.length, 4096);
    EXPECT_EQ(d.st.fill.value, 0xAB);
    EXPECT_EQ(bd_pwritex(d.get(), 0xAB, 4096, -1), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_INVALID_PARAMETER);
    // A remote device with a window or a cipher never chains: the layer answers for it.
    d.st.codes.clear();
    d.dev->vol_size = 4096;
    EXPECT_EQ(bd_can_chain(d.get()), 0);
    EXPECT_TRUE(d.st.codes.empty());
}

TEST_F(BlockLayer, NamesInLogLinesAreMasked) {
    const std::string path = make_file("m.bin", 1024);
    ScopedLogLevel level(LOG2_VERB);
    LogCapture log;
    const char *secrets[] = {"00112233445566778899aabbccddeeff", "hunter2"};
    Opened o = open_dev(path + "?key=00112233445566778899aabbccddeeff&pwd=hunter2", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    o = open_dev("nowhere://user:hunter2@host/x?key=00112233445566778899aabbccddeeff", kRead);
    EXPECT_FALSE(o.dev);
    EXPECT_TRUE(log.has(LOG2_DBG, "open [")) << log.dump();
    for (const char *s : secrets) EXPECT_EQ(log.dump().find(s), std::string::npos) << log.dump();
}

TEST_F(BlockLayer, FaultDriverFailsChosenOffsets) {
    const std::string path = make_file("f.bin", 16384);
    jt_test::fault_bd_reset_hits();
    Opened o = open_dev("fault://" + path + "?fail_read=4096:-254,10000&fail_write=8192", kRw);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    EXPECT_EQ(bd_dev_drv_type(dev), jt_test::FAULT_BD_TYPE);
    EXPECT_EQ(pread_str(dev, 0, 4096), content_.substr(0, 4096));
    std::string s(512, '\0');
    EXPECT_EQ(bd_pread(dev, s.data(), s.size(), 4000), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_IO_CRC);
    EXPECT_STREQ(bd_last_errstr(dev), "injected fault at offset=4096");
    EXPECT_EQ(bd_pread(dev, s.data(), s.size(), 9728), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_DEV_IO_ERROR);
    EXPECT_EQ(bd_pwrite(dev, s.data(), s.size(), 8192), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_DEV_IO_ERROR);
    EXPECT_EQ(bd_pwrite(dev, s.data(), s.size(), 8704), 512);
    EXPECT_EQ(jt_test::fault_bd_hits(), 3);
    // Offsets are the device's: a window moves the request, not the fault.
    o = open_dev("fault://" + path + "?fail_read=4096&sector_off=4", kRead);
    ASSERT_TRUE(o.dev);
    EXPECT_EQ(bd_pread(o.dev.get(), s.data(), s.size(), 2048), -1);
    // A delay ends as soon as the caller stops.
    user_stop_hook stop{};
    stop.stop = 1;
    o = open_dev("fault://" + path + "?delay_ms=600000", kRead, &stop);
    ASSERT_TRUE(o.dev);
    EXPECT_EQ(bd_pread(o.dev.get(), s.data(), s.size(), 0), -1);
    EXPECT_EQ(bd_last_errno(o.dev.get()), VERR_CANCELLED_BY_USER);
}

TEST_F(BlockLayer, PlugInListOfAnIniFile) {
    dir_.put("p.ini", "[bd_plugins_load]\n1=/nowhere/a.so\n2=/nowhere/b.so\nname=skipped\n");
    ScopedLogLevel level(LOG2_DBG);
    LogCapture log;
    EXPECT_EQ(bd_load_conf_plugins((dir_ / "p.ini").c_str()), -1);
    EXPECT_TRUE(log.has(LOG2_DBG, "bd_plug_list=[/nowhere/a.so|/nowhere/b.so]")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_ERR, "load [/nowhere/a.so] failed")) << log.dump();
    dir_.put("empty.ini", "[other]\n1=x\n");
    EXPECT_EQ(bd_load_conf_plugins((dir_ / "empty.ini").c_str()), 0);
    EXPECT_EQ(bd_load_conf_plugins((dir_ / "missing.ini").c_str()), -1);
}

// ---- Jobs ------------------------------------------------------------------------------------

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST_F(BlockLayer, LocalHashOfAWindowIsTheHashOfItsSlice) {
    const std::string path = make_file("h.bin", 1 << 20);
    // What a user would compare with: the slice cut by dd.
    const std::string want =
        first_word(peer_output("dd if='" + path + "' bs=512 skip=63 status=none | sha256sum"));
    ASSERT_EQ(want.size(), 64u);
    Opened o = open_dev(path + "?sector_off=63", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    const int64_t size = bd_fsize(dev);
    const int64_t half = size / 2;
    for (uint8_t pool : {0, 1}) {
        SCOPED_TRACE(pool);
        bd_hash_init_arg arg{};
        arg.hash_bits = HASH_MODE_SHA256 | HASH_MODE_MD5;
        arg.block_size = 65536;
        arg.use_pool = pool;
        ASSERT_EQ(bd_hash_init(dev, &arg), 0) << bd_last_errstr(dev);
        std::vector<char> state(8192);
        ASSERT_EQ(bd_hash_cal(dev, 0, half, state.data(), state.size(), nullptr), 0)
            << bd_last_errstr(dev);
        EXPECT_NE(std::string(state.data()).find("sha256 "), std::string::npos);
        // A new job resumed from the state text ends where the first one would.
        std::strcpy(arg.state, state.data());
        ASSERT_EQ(bd_hash_init(dev, &arg), 0) << bd_last_errstr(dev);
        ASSERT_EQ(bd_hash_cal(dev, half, size - half, nullptr, 0, nullptr), 0)
            << bd_last_errstr(dev);
        uint8_t digest[32];
        ASSERT_EQ(bd_hash_get(dev, HASH_MODE_SHA256, digest, sizeof(digest)), 0);
        EXPECT_EQ(hex(digest, sizeof(digest)), want);
    }
    EXPECT_EQ(bd_hash_cal(dev, -1, 512, nullptr, 0, nullptr), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
}

TEST_F(BlockLayer, PerBlockDigestsOfAWindow) {
    const std::string path = make_file("b.bin", 4 * 65536);
    const std::string want = peer_output("for i in 1 2 3; do dd if='" + path +
                                         "' bs=65536 skip=$i count=1 status=none | md5sum; done");
    Opened o = open_dev(path + "?sector_off=128", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    std::string expected = "pmd5 ";
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t eol = want.find('\n', pos);
        if (i) expected += '|';
        expected += first_word(want.substr(pos, eol - pos));
        pos = eol + 1;
    }
    // On one thread, and on the pool whose workers read the window through their own handles.
    for (uint8_t pool : {0, 1}) {
        SCOPED_TRACE(pool);
        bd_hash_init_arg arg{};
        arg.hash_bits = HASH_MODE_PMD5;
        arg.block_size = 65536;
        arg.use_pool = pool;
        ASSERT_EQ(bd_hash_init(dev, &arg), 0) << bd_last_errstr(dev);
        EXPECT_EQ(bd_hash_bs_get(dev, nullptr, 0), 0);  // asks nothing, changes nothing
        ASSERT_EQ(bd_hash_cal(dev, 0, 3 * 65536, nullptr, 0, nullptr), 0) << bd_last_errstr(dev);
        std::vector<char> text(4096);
        ASSERT_EQ(bd_hash_bs_get(dev, nullptr, 0), 0);
        ASSERT_EQ(bd_hash_bs_get(dev, text.data(), text.size()), 0) << bd_last_errstr(dev);
        EXPECT_EQ(std::string(text.data()), expected);
    }
}

TEST_F(BlockLayer, AJobFailsWithTheDevicesError) {
    const std::string path = make_file("e.bin", 65536);
    Opened o = open_dev("fault://" + path + "?fail_read=40000:-254", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    EXPECT_EQ(bd_hash_cal(dev, 0, 512, nullptr, 0, nullptr), -1);  // no job yet
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_STATE);
    bd_hash_init_arg arg{};
    arg.hash_bits = HASH_MODE_SHA1;
    arg.block_size = 4096;
    ASSERT_EQ(bd_hash_init(dev, &arg), 0) << bd_last_errstr(dev);
    EXPECT_EQ(bd_hash_cal(dev, 0, 65536, nullptr, 0, nullptr), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_IO_CRC);
    EXPECT_STREQ(bd_last_errstr(dev), "injected fault at offset=40000");
}

TEST(BlockJobs, ARemoteDeviceHashesOnItsServer) {
    ScriptDev d(BD_DRV_JTSD);
    d.st.data = random_string(8192, 5);
    d.dev->vol_start = 4096;
    d.dev->vol_size = 4096;
    bd_hash_init_arg arg{};
    arg.hash_bits = HASH_MODE_SHA256;
    arg.block_size = 4096;
    ASSERT_EQ(bd_hash_init(d.get(), &arg), 0);
    char text[256];
    int marker = 0;
    ASSERT_EQ(bd_hash_cal(d.get(), 512, 1024, text, sizeof(text), &marker), 0);
    EXPECT_EQ(d.st.cal.offset, 4096 + 512);  // the server knows no window
    EXPECT_EQ(d.st.cal.length, 1024);
    EXPECT_EQ(d.st.cal.text, text);
    EXPECT_EQ(d.st.cal.packed, &marker);
    uint8_t digest[32];
    ASSERT_EQ(bd_hash_get(d.get(), HASH_MODE_SHA256, digest, sizeof(digest)), 0);
    ASSERT_EQ(bd_hash_bs_get(d.get(), nullptr, 0), 0);
    EXPECT_EQ(d.st.codes, (std::vector<int>{BLOCK_HASH_INIT, BLOCK_HASH_CAL, BLOCK_HASH_GET,
                                            BLOCK_HASH_BS_GET}));
    // Forced local, the same device is read and hashed here.
    d.st.codes.clear();
    arg.force_local = 1;
    ASSERT_EQ(bd_hash_init(d.get(), &arg), 0) << bd_last_errstr(d.get());
    ASSERT_EQ(bd_hash_cal(d.get(), 0, 4096, nullptr, 0, nullptr), 0) << bd_last_errstr(d.get());
    ASSERT_EQ(bd_hash_get(d.get(), HASH_MODE_SHA256, digest, sizeof(digest)), 0);
    jt_test::TempFile slice(d.st.data.data() + 4096, 4096);
    EXPECT_EQ(hex(digest, sizeof(digest)), first_word(peer_output("sha256sum " + slice.path())));
    EXPECT_EQ(std::find(d.st.codes.begin(), d.st.codes.end(), BLOCK_HASH_CAL), d.st.codes.end());
}

TEST_F(BlockLayer, LocalByteCountOfAWindow) {
    const std::string path = make_file("n.bin", 300000);
    // Python counts the slice the window shows.
    const std::string want = peer_output(
        "python3 -c \"import sys; d = open(sys.argv[1], 'rb').read()[4096:]; "
        "print(','.join('%x' % d.count(bytes([v])) for v in range(256)), end='')\" '" +
        path + "'");
    ASSERT_FALSE(want.empty());
    Opened o = open_dev(path + "?sector_off=8", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    const int64_t size = bd_fsize(dev);
    for (uint8_t pool : {0, 1}) {
        SCOPED_TRACE(pool);
        bd_bcount_init_arg arg{};
        arg.block_size = 65536;
        arg.use_pool = pool;
        ASSERT_EQ(bd_count_init(dev, &arg), 0) << bd_last_errstr(dev);
        std::vector<char> text(4096);
        ASSERT_EQ(bd_count_cal(dev, 0, size / 2, text.data(), text.size(), nullptr), 0)
            << bd_last_errstr(dev);
        // Resumed from the saved counters, the second half completes the same count.
        std::strcpy(arg.state, text.data());
        ASSERT_EQ(bd_count_init(dev, &arg), 0) << bd_last_errstr(dev);
        ASSERT_EQ(bd_count_cal(dev, size / 2, size - size / 2, text.data(), text.size(), nullptr),
                  0)
            << bd_last_errstr(dev);
        EXPECT_EQ(std::string(text.data()), want);
    }
    EXPECT_EQ(bd_count_cal(dev, -1, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_PARAMETER);
}

TEST(BlockJobs, EachJobHasItsOwnForceLocalFlag) {
    ScriptDev d(BD_DRV_JTSD);
    d.st.data = random_string(8192, 9);
    d.dev->vol_start = 1024;
    bd_hash_init_arg h{};
    h.hash_bits = HASH_MODE_MD5;
    h.block_size = 4096;
    h.force_local = 1;
    ASSERT_EQ(bd_hash_init(d.get(), &h), 0) << bd_last_errstr(d.get());
    bd_bcount_init_arg c{};
    c.block_size = 4096;
    ASSERT_EQ(bd_count_init(d.get(), &c), 0);
    ASSERT_EQ(bd_count_cal(d.get(), 0, 4096, nullptr, 0, nullptr), 0);
    ASSERT_EQ(bd_hash_cal(d.get(), 0, 4096, nullptr, 0, nullptr), 0) << bd_last_errstr(d.get());
    EXPECT_EQ(d.st.codes, (std::vector<int>{BLOCK_BCOUNT_INIT, BLOCK_BCOUNT_CAL}));
    EXPECT_EQ(d.st.cal.offset, 1024);
    // And the other way round.
    d.st.codes.clear();
    c.force_local = 1;
    h.force_local = 0;
    ASSERT_EQ(bd_count_init(d.get(), &c), 0) << bd_last_errstr(d.get());
    ASSERT_EQ(bd_hash_init(d.get(), &h), 0);
    ASSERT_EQ(bd_count_cal(d.get(), 0, 4096, nullptr, 0, nullptr), 0) << bd_last_errstr(d.get());
    ASSERT_EQ(bd_hash_cal(d.get(), 0, 4096, nullptr, 0, nullptr), 0);
    EXPECT_EQ(d.st.codes, (std::vector<int>{BLOCK_HASH_INIT, BLOCK_HASH_CAL}));
}

// ---- Enciphered devices and the fill writer ----------------------------------------------------

constexpr const char *kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The bytes the independent reference makes of plain as the data at byte offset of a device.
std::string reference_encrypt(const std::string &key_hex, int64_t offset,
                              const std::string &plain) {
    ScratchDir dir;
    write_file(dir / "in", plain);
    const auto r = jt_test::run_cmd(
        "/usr/bin/python3",
        {JT_SOURCE_DIR "/tests/support/xts_ref.py", key_hex, dir / "in", dir / "out"}, {},
        "enc " + std::to_string(offset) + " " + std::to_string(plain.size()) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / "out");
}

TEST_F(BlockLayer, EncipheredDeviceRoundTrip) {
    const std::string path = make_file("k.bin", 65536);
    const std::string cipher = std::string("?alg=aes&key=") + kKeyHex;
    Opened o = open_dev(path + cipher, kRw);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    bd_dev *dev = o.dev.get();
    const std::string plain = random_string(8192, 11);
    std::string buf = plain;
    EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 4096), 8192);
    EXPECT_EQ(buf, plain);  // the caller's buffer is never enciphered
    EXPECT_EQ(pread_str(dev, 4096, 8192), plain);
    o.dev.reset();
    const std::string raw = read_file(path);
    EXPECT_EQ(raw.substr(4096, 8192), reference_encrypt(kKeyHex, 4096, plain));
    EXPECT_EQ(raw.substr(0, 4096), content_.substr(0, 4096));
    EXPECT_EQ(raw.substr(12288), content_.substr(12288));

    // Units are numbered by the device's offsets, whatever the window.
    o = open_dev(path + cipher + "&sector_off=8", kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    dev = o.dev.get();
    EXPECT_EQ(pread_str(dev, 0, 8192), plain);
    // Only whole units at unit offsets can be deciphered.
    std::string s(1000, '\0');
    EXPECT_EQ(bd_pread(dev, s.data(), 1000, 0), -1);
    EXPECT_STREQ(bd_last_errstr(dev), "len=1000 crypt must 512 alignment");
    EXPECT_EQ(bd_pread(dev, s.data(), 512, 100), -1);
    EXPECT_STREQ(bd_last_errstr(dev), "offset=4196 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(dev, s.data(), 1000, 100), -1);
    EXPECT_STREQ(bd_last_errstr(dev), "offset=4196 crypt must 512 alignment");
    EXPECT_EQ(bd_can_chain(dev), 0);
    o.dev.reset();
    EXPECT_EQ(read_file(path), raw);
}

// The key is exactly the cipher's: 64 hexadecimal digits, from key= or else from the
// default key setting. Any other, or none, is refused with a reason that names where the key
// came from and never shows it.
TEST_F(BlockLayer, KeysOfTheQueryAndTheDefaultKey) {
    const std::string plain = random_string(1024, 13);
    ScopedLogLevel level(LOG2_WARN);
    // The raw bytes a device name makes of plain at offset 0, or its open failure.
    auto encipher = [&](const std::string &query, std::string *err = nullptr) {
        write_file(dir_ / "z.bin", std::string(1024, '\0'));
        Opened o = open_dev(dir_ / "z.bin" + query, kRw);
        if (!o.dev) {
            if (err) *err = errp_get_str(&o.err);
            return std::string();
        }
        EXPECT_EQ(bd_pwrite(o.dev.get(), plain.data(), plain.size(), 0), 1024);
        o.dev.reset();
        return read_file(dir_ / "z.bin");
    };
    {
        // An all-zero key given in full is the user's choice, said at warning level.
        LogCapture log;
        EXPECT_EQ(encipher("?alg=aes&key=" + std::string(64, '0')),
                  reference_encrypt(std::string(64, '0'), 0, plain));
        EXPECT_EQ(log.count(LOG2_WARN, "is enciphered with the all-zero key"), 1) << log.dump();
    }
    {
        // The default key is a setting; key= wins over it.
        const std::string other = "0102" + std::string(60, 'f');
        jt_test::EnvVar key(BD_DEFAULT_KEY_ENV, other.c_str());
        EXPECT_EQ(encipher("?alg=aes"), reference_encrypt(other, 0, plain));
        EXPECT_EQ(encipher(std::string("?alg=aes&key=") + kKeyHex),
                  reference_encrypt(kKeyHex, 0, plain));
    }
    const std::string key_digits = "invalid encryption key: key= must be 64 hexadecimal digits";
    const std::string env_digits =
        "invalid encryption key: JT_BD_DEFAULT_KEY must be 64 hexadecimal digits";
    const std::string secret = "5ec7e7" + std::string(58, 'a');  // "5ec7e7" is never shown
    struct Bad {
        std::string query;
        const char *env;
        std::string message;
    };
    const Bad bad[] = {
        {"?alg=AES", nullptr, "Unsupported encryption algorithm: AES"},
        {"?alg=aes", nullptr, "alg=aes needs key= or JT_BD_DEFAULT_KEY: 64 hexadecimal digits"},
        {"?alg=aes&key=", nullptr,
         "alg=aes needs key= or JT_BD_DEFAULT_KEY: 64 hexadecimal digits"},
        {"?alg=aes&key=5ec7e7", nullptr, key_digits},
        {"?alg=aes&key=00", nullptr, key_digits},
        {"?alg=aes&key=abc", nullptr, key_digits},
        {"?alg=aes&key=" + secret.substr(0, 62), nullptr, key_digits},
        {"?alg=aes&key=" + secret + "aa", nullptr, key_digits},
        {"?alg=aes&key=" + secret + secret, nullptr, key_digits},
        {"?alg=aes&key=" + secret.substr(0, 63) + "g", nullptr, key_digits},
        {"?alg=aes", "5ec7e7", env_digits},
        {"?alg=aes", "5ec7e7xyz", env_digits},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.query);
        jt_test::EnvVar key(BD_DEFAULT_KEY_ENV, b.env);
        LogCapture log;
        std::string err;
        EXPECT_EQ(encipher(b.query, &err), "");
        EXPECT_EQ(err, b.message);
        EXPECT_EQ(log.dump().find("5ec7e7"), std::string::npos) << log.dump();
        EXPECT_EQ(read_file(dir_ / "z.bin"), std::string(1024, '\0'));
    }
}

// The last block of data whose size is no multiple of 512 bytes is padded with zeros to the
// end of its unit, enciphered whole, and said; the caller is told of its own bytes only. A
// window that ends inside the unit keeps its end: only whole units inside it are written.
TEST_F(BlockLayer, AnEncipheredWriteEndingInsideAUnitIsPadded) {
    const std::string cipher = std::string("?alg=aes&key=") + kKeyHex;
    const std::string plain = random_string(1000 + 512, 15);
    write_file(dir_ / "p.bin", "");
    {
        Opened o = open_dev(dir_ / "p.bin" + cipher, kRw);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        LogCapture log;
        EXPECT_EQ(bd_pwrite(o.dev.get(), plain.data(), 512, 0), 512);
        EXPECT_EQ(bd_pwrite(o.dev.get(), plain.data() + 512, 1000, 512), 1000);
        EXPECT_TRUE(log.has(LOG2_ERR,
                            "the data end at offset 1512, inside a sector: the last "
                            "sector is padded with 24 zero bytes"))
            << log.dump();
        EXPECT_EQ(log.dump().find(kKeyHex), std::string::npos);
        EXPECT_EQ(pread_str(o.dev.get(), 0, 1536), plain + std::string(24, '\0'));
    }
    EXPECT_EQ(read_file(dir_ / "p.bin"),
              reference_encrypt(kKeyHex, 0, plain + std::string(24, '\0')));

    // The padding never goes past a window's end: a window that ends 320 bytes into its last
    // unit cannot take a write there.
    const std::string path = make_file("w.bin", 8000);
    const std::string before = read_file(path);
    Opened o = open_dev(path + cipher + "&sector_off=2", kRw);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    EXPECT_EQ(bd_pwrite(o.dev.get(), plain.data(), 300, 6656), -1);
    EXPECT_STREQ(bd_last_errstr(o.dev.get()), "len=300 crypt must 512 alignment");
    o.dev.reset();
    EXPECT_EQ(read_file(path), before);
}

TEST_F(BlockLayer, FillWriterWritesInsideTheWindow) {
    const std::string with_key = std::string("&alg=aes&key=") + kKeyHex;
    for (const char *cipher : {"", with_key.c_str()}) {
        SCOPED_TRACE(cipher);
        const std::string path = make_file("fill.bin", 65536);
        Opened o = open_dev(path + "?sector_off=2" + cipher, kRw);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        bd_dev *dev = o.dev.get();
        EXPECT_EQ(bd_pwritex(dev, 0xA5, 4096, 0), -1);
        EXPECT_EQ(bd_last_errno(dev), VERR_INVALID_HANDLE);
        ASSERT_EQ(bd_pwritex_init(dev, 0xA5, 4096), 0) << bd_last_errstr(dev);
        EXPECT_EQ(bd_pwritex(dev, 0xA5, 3 * 4096 + 1024, 512), 3 * 4096 + 1024);
        // Every piece reads back as the pattern, the last one too.
        EXPECT_EQ(pread_str(dev, 512, 3 * 4096 + 1024), std::string(3 * 4096 + 1024, '\xA5'));
        EXPECT_EQ(bd_pwritex(dev, 0x00, 512, 0), 512);  // another value prepares it anew
        EXPECT_EQ(pread_str(dev, 0, 512), std::string(512, '\0'));
        o.dev.reset();
        const std::string raw = read_file(path);
        const int64_t start = 1024, end = 1024 + 512 + 3 * 4096 + 1024;
        EXPECT_EQ(raw.substr(0, start), content_.substr(0, start));
        EXPECT_EQ(raw.substr(end), content_.substr(end));
        if (*cipher == '\0') {
            EXPECT_EQ(raw.substr(start, 512), std::string(512, '\0'));
            EXPECT_EQ(raw.substr(start + 512, end - start - 512),
                      std::string(end - start - 512, '\xA5'));
        }
    }
}

// ---- Packed transfer -------------------------------------------------------------------------

TEST(BlockPackMode, TruthTable) {
    struct Side {
        int32_t type;
        int32_t pack;
        int32_t new_image = 0;
        int64_t block_len = 0;
        Slots slots = {};
        bool cipher = false;
        bool window = false;
    };
    struct Case {
        const char *name;
        Side in;
        Side out;
        bool copy_cipher;
        bool on;
        int64_t block_len;      // answered (the caller asks 4096)
        int32_t set_pack = -1;  // the method a new output image is given, -1 none set
    };
    const Side jtz1{BD_DRV_JTZ, 1, 0, 65536};
    const Side jtz0{BD_DRV_JTZ, 0, 0, 65536};
    const Side file{BD_DRV_FILE, 0, 0, 0, Slots{false, true, false}};
    const Side remote1{BD_DRV_JTSD, 1};
    const Side new_jtz{BD_DRV_JTZ, 1, 1, 32768};
    const Case cases[] = {
        {"file to file", file, file, false, false, 4096},
        {"jtz without method to file", jtz0, file, false, false, 65536},
        {"jtz to existing jtz of its method and length",
         jtz1,
         {BD_DRV_JTZ, 1, 0, 65536},
         false,
         true,
         65536},
        {"jtz to existing jtz of its method, another length",
         jtz1,
         {BD_DRV_JTZ, 1, 0, 32768},
         false,
         false,
         32768},
        {"jtz to existing jtz of another", jtz1, {BD_DRV_JTZ, 2, 0, 32768}, false, false, 32768},
        {"jtz to new jtz", jtz1, new_jtz, false, true, 65536, 1},
        {"jtz to new jtz under a copy cipher", jtz1, new_jtz, true, false, 65536, 1},
        {"jtz without method to new jtz", jtz0, new_jtz, false, false, 65536, 0},
        {"remote to new jtz", remote1, new_jtz, false, true, 4096, 1},
        {"plain to new jtz", {BD_DRV_FILE, 0}, new_jtz, false, false, 4096, 1},
        {"jtz to remote of its method", jtz1, remote1, false, true, 65536},
        {"jtz to remote without writez",
         jtz1,
         {BD_DRV_JTSD, 1, 0, 0, Slots{true, true, false}},
         false,
         false,
         65536},
        {"remote to remote", remote1, remote1, false, true, 4096},
        {"remote without readz",
         {BD_DRV_JTSD, 1, 0, 0, Slots{false, true, true}},
         remote1,
         false,
         false,
         4096},
        {"enciphered input", {BD_DRV_JTSD, 1, 0, 0, {}, true}, remote1, false, false, 4096},
        {"enciphered output", remote1, {BD_DRV_JTSD, 1, 0, 0, {}, true}, false, false, 4096},
        {"copy cipher", remote1, remote1, true, false, 4096},
        {"input window", {BD_DRV_JTSD, 1, 0, 0, {}, false, true}, remote1, false, false, 4096},
        {"output window", remote1, {BD_DRV_JTSD, 1, 0, 0, {}, false, true}, false, false, 4096},
    };
    int fake_cipher = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto make = [&](const Side &s) {
            auto d = std::make_unique<ScriptDev>(s.type, s.slots);
            d->st.pack_type = s.pack;
            d->st.pack_info = {s.new_image, s.pack, 512, s.block_len};
            if (s.cipher) d->dev->cipher = reinterpret_cast<cipher_bs_ctx *>(&fake_cipher);
            if (s.window) d->dev->vol_size = 1 << 20;
            return d;
        };
        auto in = make(c.in);
        auto out = make(c.out);
        bd_pack_param p{7, 4096, 4096, static_cast<uint8_t>(c.copy_cipher)};
        ASSERT_EQ(bd_set_best_pack_mode(in->get(), out->get(), &p), 0);
        EXPECT_EQ(p.pack_on, c.on ? 1 : 0);
        EXPECT_EQ(in->dev->pack_read, c.on ? 1 : 0);
        EXPECT_EQ(out->dev->pack_write, c.on ? 1 : 0);
        EXPECT_EQ(p.block_len, c.block_len);
        if (c.set_pack < 0) {
            EXPECT_TRUE(out->st.pack_set.empty());
        } else {
            ASSERT_EQ(out->st.pack_set.size(), 1u);
            EXPECT_EQ(out->st.pack_set[0].new_image, 1);
            EXPECT_EQ(out->st.pack_set[0].pack_type, c.set_pack);
            EXPECT_EQ(out->st.pack_set[0].sector_size, 4096);
            EXPECT_EQ(out->st.pack_set[0].block_len, c.block_len);
        }
        // Blocks then travel as the answer says.
        in->dev->cipher = nullptr;
        out->dev->cipher = nullptr;
        std::string buf(16, '\0');
        void *packed = nullptr;
        in->st.data.assign(64, 'd');
        EXPECT_EQ(bd_preadz(in->get(), buf.data(), buf.size(), &packed, 0), 16);
        EXPECT_EQ(packed != nullptr, c.on);
        bd_clear_pack_mode(in->get(), out->get());
        EXPECT_EQ(in->dev->pack_read, 0);
        EXPECT_EQ(out->dev->pack_write, 0);
    }
}

// A caller that packs blocks itself turns the output's packed writes on only where packed
// blocks reach the device as they are: a writez slot, no cipher, no window.
TEST(BlockPackMode, PackedWritesOfACallerNeedAnOutputThatTakesThem) {
    struct Case {
        const char *name;
        Slots slots;
        bool cipher;
        bool window;
        bool takes;
    };
    const Case cases[] = {
        {"writez slot", {}, false, false, true},
        {"no writez slot", {true, true, false}, false, false, false},
        {"enciphered", {}, true, false, false},
        {"volume window", {}, false, true, false},
    };
    int fake_cipher = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptDev out(BD_DRV_JTZ, c.slots);
        if (c.cipher) out.dev->cipher = reinterpret_cast<cipher_bs_ctx *>(&fake_cipher);
        if (c.window) out.dev->vol_size = 1 << 20;
        EXPECT_EQ(bd_can_write_packed(out.get()), c.takes ? 1 : 0);
        EXPECT_EQ(bd_set_pack_write(out.get(), true), c.takes ? 0 : -1);
        EXPECT_EQ(out.dev->pack_write, c.takes ? 1 : 0);
        EXPECT_EQ(bd_set_pack_write(out.get(), false), 0);
        EXPECT_EQ(out.dev->pack_write, 0);
        out.dev->cipher = nullptr;
    }
}

TEST(BlockPackMode, AFailedQueryFailsTheChoice) {
    ScriptDev in(BD_DRV_JTSD);
    ScriptDev out(BD_DRV_JTSD);
    in.st.pack_type = out.st.pack_type = 1;
    out.st.pack_fails = true;
    bd_pack_param p{0, 512, 4096, 0};
    EXPECT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &p), -1);
    EXPECT_EQ(bd_get_pack_type(out.get()), -1);
    EXPECT_EQ(in.dev->pack_read, 0);
}

}  // namespace
