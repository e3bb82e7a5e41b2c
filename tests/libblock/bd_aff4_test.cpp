// The "aff4" driver: which names it takes, and, each in a process of its own (the library is
// loaded once per process), opens and reads through the stand-in libraries: the whole one, none
// at all, one without AFF4_read and one with hostile answers.
#include "libblock/bd_aff4.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file_flag.h"
#include "support/bd_open.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"

namespace {

using jt_test::LogCapture;
using jt_test::ScratchDir;

constexpr uint32_t kProbe = OS_FILE_O_RDONLY | BD_OPEN_PROBE;

TEST(Aff4Driver, RecordAndTheNamesItTakes) {
    const bd_drv *drv = bdrv_aff4_init();
    EXPECT_EQ(drv->type, BD_DRV_AFF4);
    EXPECT_STREQ(drv->name, "aff4");
    EXPECT_EQ(drv->bdrv_readz, nullptr);
    EXPECT_EQ(drv->bdrv_pwrite, nullptr);
    EXPECT_EQ(drv->bdrv_writez, nullptr);
    const struct {
        const char *name;
        int taken;
    } names[] = {
        {"/images/case.aff4", 0},
        {"case.AFF4", 0},
        {"file:///images/case.Aff4?sector_size=4096", 0},
        {"/images/case.aff4.raw", -1},
        {"/images/aff4", -1},
        {"/images/case.aff", -1},
        {"http://host/case.aff4", -1},
        {"jtp://host/case.aff4", -1},
        {"", -1},
    };
    for (const auto &n : names) {
        EXPECT_EQ(drv->bdrv_probe(n.name, OS_FILE_O_RDONLY, nullptr), n.taken) << n.name;
        EXPECT_EQ(drv->bdrv_probe(n.name, OS_FILE_O_RDWR, nullptr), n.taken) << n.name;
    }
}

TEST(Aff4Driver, ChosenByTheLayerForItsNames) {
    ASSERT_EQ(bd_init(), 0);
    EXPECT_STREQ(bd_get_drv_name("/images/case.aff4"), "aff4");
    EXPECT_EQ(bd_get_drv_type("/images/CASE.AFF4"), BD_DRV_AFF4);
    EXPECT_STREQ(bd_get_drv_name("/images/case.aff4.img"), "file");
}

// ---- Scenarios in a process of their own ------------------------------------------------------

// What a scenario sees of the stand-in it loaded.
template <typename Fn>
Fn stub_fn(const char *name) {
    void *lib = dlopen(AFF4_LIB_NAME, RTLD_LAZY | RTLD_NOLOAD);
    if (lib == nullptr) return nullptr;
    auto fn = reinterpret_cast<Fn>(dlsym(lib, name));
    dlclose(lib);
    return fn;
}

bool stub_loaded() {
    void *lib = dlopen(AFF4_LIB_NAME, RTLD_LAZY | RTLD_NOLOAD);
    if (lib != nullptr) dlclose(lib);
    return lib != nullptr;
}

int stub_count(const char *name) {
    auto fn = stub_fn<int (*)()>(name);
    return fn != nullptr ? fn() : -1;
}

using Opened = jt_test::OpenedDev;
using jt_test::open_dev;

// The first opens of a process: a write open is refused before the library is looked for.
void expect_write_open_refused_unloaded(const std::string &path, const LogCapture &log) {
    for (uint32_t flags :
         {uint32_t{OS_FILE_O_RDWR}, uint32_t{OS_FILE_O_WRONLY | OS_FILE_O_CREAT}}) {
        Opened o = open_dev(path, flags | BD_OPEN_PROBE);
        EXPECT_EQ(o.dev, nullptr);
        EXPECT_EQ(o.err.code, VERR_GENERAL_FAILURE);
        EXPECT_STREQ(o.err.message, "Only read-only operations are supported");
    }
    EXPECT_FALSE(stub_loaded());
    EXPECT_FALSE(log.has(LOG2_VERB, "dll=libaff4.dll")) << log.dump();
}

// A failed load: the open that tried and every later one fail the same way, and the load is
// tried once.
void expect_failed_load(const std::string &path, const LogCapture &log, const char *logged) {
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first open" : "second open");
        Opened o = open_dev(path, kProbe);
        EXPECT_EQ(o.dev, nullptr);
        EXPECT_EQ(o.err.code, VERR_GENERAL_FAILURE);
        EXPECT_STREQ(o.err.message, "libaff4 init failed");
        EXPECT_EQ(log.count(LOG2_VERB, "dll=libaff4.dll"), 1) << log.dump();
        EXPECT_EQ(log.count(LOG2_DBG, logged), 1) << log.dump();
    }
}

void scenario_copy(const ScratchDir &dir) {
    LogCapture log;
    const std::string content = jt_test::random_string((1 << 20) + 1234, 7);
    const std::string image = dir / "case.aff4";
    jt_test::write_file(image, content);
    expect_write_open_refused_unloaded(image, log);

    Opened in = open_dev(image, kProbe);
    ASSERT_NE(in.dev, nullptr) << in.err.message;
    EXPECT_STREQ(bd_dev_drv_name(in.dev.get()), "aff4");
    EXPECT_TRUE(log.has(LOG2_DBG, "aff4_version=[aff4-stub 1.0]")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "open [" + image + "] h=0 errno=0")) << log.dump();
    ASSERT_EQ(bd_fsize(in.dev.get()), static_cast<int64_t>(content.size()));

    {
        const std::string out = dir / "copy.raw";
        Opened o = open_dev(out, OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC);
        ASSERT_NE(o.dev, nullptr) << o.err.message;
        std::vector<char> block(64 * 1024);
        int64_t n = 0;
        while ((n = bd_read(in.dev.get(), block.data(), block.size())) > 0)
            ASSERT_EQ(bd_write(o.dev.get(), block.data(), static_cast<size_t>(n)), n);
        ASSERT_EQ(n, 0) << bd_last_errstr(in.dev.get());
        EXPECT_EQ(bd_close(o.dev.release()), 0);
        EXPECT_EQ(jt_test::first_word(jt_test::peer_output("sha256sum '" + out + "'")),
                  jt_test::first_word(jt_test::peer_output("sha256sum '" + image + "'")));
    }

    // A read across the end asks only for the bytes up to the size; one at the end asks nothing.
    auto last_read = stub_fn<void (*)(int64_t *, int32_t *)>("aff4_stub_last_read");
    ASSERT_NE(last_read, nullptr);
    const int64_t size = static_cast<int64_t>(content.size());
    std::vector<char> buf(4096);
    ASSERT_EQ(bd_pread(in.dev.get(), buf.data(), buf.size(), size - 100), 100);
    int64_t off = 0;
    int32_t len = 0;
    last_read(&off, &len);
    EXPECT_EQ(off, size - 100);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(std::memcmp(buf.data(), content.data() + size - 100, 100), 0);
    const int reads = stub_count("aff4_stub_read_calls");
    EXPECT_EQ(bd_pread(in.dev.get(), buf.data(), buf.size(), size), 0);
    EXPECT_EQ(bd_pread(in.dev.get(), buf.data(), buf.size(), size + 4096), 0);
    EXPECT_EQ(stub_count("aff4_stub_read_calls"), reads);

    // Control codes.
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(in.dev.get(), GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.kind, "aff4");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(bd_get_pack_type(in.dev.get()), 0);
    EXPECT_EQ(bd_sync(in.dev.get()), -1);
    EXPECT_EQ(bd_last_errno(in.dev.get()), VERR_NOT_SUPPORTED);
    EXPECT_LT(bd_truncate(in.dev.get(), 512), 0);
    EXPECT_EQ(bd_last_errno(in.dev.get()), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_pwrite(in.dev.get(), buf.data(), 512, 0), -1);

    // A second device: the library is not loaded again; each close releases its handle.
    {
        Opened again = open_dev(image + "?sector_size=4096", kProbe);
        ASSERT_NE(again.dev, nullptr) << again.err.message;
        EXPECT_EQ(stub_count("aff4_stub_open_handles"), 2);
    }
    EXPECT_EQ(stub_count("aff4_stub_open_handles"), 1);
    in.dev.reset();
    EXPECT_EQ(stub_count("aff4_stub_open_handles"), 0);
    EXPECT_EQ(stub_count("aff4_stub_init_calls"), 1);
    EXPECT_EQ(log.count(LOG2_VERB, "dll=libaff4.dll"), 1) << log.dump();

    // The library's own failure reaches the device's record through errno.
    Opened missing = open_dev(dir / "missing.aff4", kProbe);
    EXPECT_EQ(missing.dev, nullptr);
    EXPECT_EQ(missing.err.code, os_verr_get(ENOENT));
    EXPECT_NE(std::strstr(missing.err.message, "AFF4_open"), nullptr) << missing.err.message;
}

void scenario_none(const ScratchDir &dir) {
    LogCapture log;
    const std::string image = dir / "case.aff4";
    jt_test::write_file(image, "bytes");
    expect_write_open_refused_unloaded(image, log);
    expect_failed_load(image, log, "os_dlopen2 libaff4.dll error: ");
    EXPECT_FALSE(log.has(LOG2_DBG, "aff4_version=")) << log.dump();
}

void scenario_no_read(const ScratchDir &dir) {
    LogCapture log;
    const std::string image = dir / "case.aff4";
    jt_test::write_file(image, "bytes");
    expect_failed_load(image, log, "os_dlsym AFF4_read failed");
    // The library was found and its init ran before the missing entry point showed.
    EXPECT_EQ(log.count(LOG2_DBG, "aff4_version=[aff4-stub 1.0]"), 1) << log.dump();
    EXPECT_EQ(stub_count("aff4_stub_init_calls"), 1);
}

void scenario_hostile(const ScratchDir &dir) {
    LogCapture log;
    for (const char *name :
         {"negative-size.aff4", "read-fails.aff4", "silent-open.aff4", "overcount.aff4"})
        jt_test::write_file(dir / name, jt_test::random_string(8192, 3));

    Opened neg = open_dev(dir / "negative-size.aff4", kProbe);
    EXPECT_EQ(neg.dev, nullptr);
    EXPECT_EQ(neg.err.code, VERR_IO_BAD_LENGTH);
    EXPECT_TRUE(log.has(LOG2_DBG, "aff4_version=[]")) << log.dump();
    EXPECT_EQ(stub_count("aff4_stub_open_handles"), 0);  // the refused object was closed

    Opened silent = open_dev(dir / "silent-open.aff4", kProbe);
    EXPECT_EQ(silent.dev, nullptr);
    EXPECT_EQ(silent.err.code, VERR_OPEN_FAILED);

    Opened fails = open_dev(dir / "read-fails.aff4", kProbe);
    ASSERT_NE(fails.dev, nullptr) << fails.err.message;
    std::vector<char> buf(4096);
    EXPECT_EQ(bd_pread(fails.dev.get(), buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(bd_last_errno(fails.dev.get()), os_verr_get(EIO));

    // A count above the length asked is an error, never a length to copy.
    Opened over = open_dev(dir / "overcount.aff4", kProbe);
    ASSERT_NE(over.dev, nullptr) << over.err.message;
    for (size_t len : {size_t{4096}, size_t{1}}) {
        std::vector<char> exact(len);
        EXPECT_EQ(bd_pread(over.dev.get(), exact.data(), exact.size(), 0), -1) << len;
        EXPECT_EQ(bd_last_errno(over.dev.get()), VERR_IO_BAD_LENGTH) << len;
    }
    // Past the end the library is not asked, so its count cannot matter.
    EXPECT_EQ(bd_pread(over.dev.get(), buf.data(), buf.size(), 8192), 0);
}

const struct {
    const char *name;
    void (*run)(const ScratchDir &);
} kScenarios[] = {
    {"copy", scenario_copy},
    {"none", scenario_none},
    {"no_read", scenario_no_read},
    {"hostile", scenario_hostile},
};

// Runs the scenario named by JT_AFF4_SCENARIO; only in a process started by RunInItsOwnProcess.
TEST(Aff4Child, DISABLED_Scenario) {
    const char *want = std::getenv("JT_AFF4_SCENARIO");
    ASSERT_NE(want, nullptr);
    jt_test::ScopedLogLevel level(LOG2_VERB);
    ASSERT_EQ(bd_init(), 0);
    bool found = false;
    for (const auto &s : kScenarios) {
        if (std::strcmp(s.name, want) != 0) continue;
        found = true;
        ScratchDir dir;
        s.run(dir);
    }
    EXPECT_TRUE(found) << want;
    bd_exit();
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Each scenario with its library directory on the search path ("" for an empty directory).
TEST(Aff4Driver, ScenariosInProcessesOfTheirOwn) {
    const struct {
        const char *scenario;
        const char *lib_dir;
    } runs[] = {
        {"copy", "full"},
        {"none", ""},
        {"no_read", "no_read"},
        {"hostile", "hostile"},
    };
    ScratchDir empty;
    for (const auto &r : runs) {
        SCOPED_TRACE(r.scenario);
        const std::string dir =
            r.lib_dir[0] != '\0' ? std::string(JT_AFF4_STUB_DIR "/") + r.lib_dir : empty.path();
        const auto res = jt_test::run_cmd(
            self_path(),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=Aff4Child.DISABLED_Scenario",
             "--gtest_repeat=1"},
            {"LD_LIBRARY_PATH=" + dir, std::string("JT_AFF4_SCENARIO=") + r.scenario,
             "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
    }
}

}  // namespace
