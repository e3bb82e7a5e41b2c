// The remote block driver against the test file server on 127.0.0.1: names it takes, the open
// and what a failed open leaves behind, data through the layer, packed blocks, the control
// codes, the jobs the server runs, and a stop request during a held-back reply.
#include "libblock/bd_jtsd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpack/zcomp.h"
#include "libpal/basic/byte_order.h"
#include "libnet/libnet.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/tframe/file_hash.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/wait_env.h"
#include "support/peer_run.h"

namespace {

// Connects of every case of the program measure the round trip without pauses.
[[maybe_unused]] testing::Environment *const g_rtt_pause =
    jt_test::short_wait<net_set_rtt_pause_ms, 0>();

using dev_ptr = c_ptr<bd_dev, bd_close>;
using jt_test::JtsdServer;
using jt_test::JtsdSettings;
using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

constexpr uint32_t kRead = OS_FILE_O_RDONLY;
constexpr uint32_t kCreate = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;

TEST(JtsdProbe, TakesOnlyTheTwoSchemesAsWritten) {
    const bd_drv *drv = bdrv_jtsd_init();
    struct Row {
        const char *name;
        int answer;
    };
    constexpr Row rows[] = {
        {"jtp://127.0.0.1/f", 0},
        {"jtps://127.0.0.1/f", 0},
        {"jtp://", 0},
        {"JTP://127.0.0.1/f", 1},
        {"Jtps://h/f", 1},
        {"jtp:/127.0.0.1/f", 1},
        {"jtps:/h/f", 1},
        {"jtpx://h/f", 1},
        {"/tmp/jtp://f", 1},
        {"http://127.0.0.1/f", 1},
        {"jtp", 1},
        {"", 1},
    };
    for (const Row &r : rows) EXPECT_EQ(drv->bdrv_probe(r.name, 0, nullptr), r.answer) << r.name;
    EXPECT_EQ(drv->type, BD_DRV_JTSD);
    EXPECT_STREQ(drv->name, "jtsd");
}

// The layer started afresh, a server over a scratch root.
class JtsdLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        bd_exit();
        ASSERT_EQ(bd_init(), 0);
    }
    void TearDown() override { bd_exit(); }

    static JtsdSettings settings(const std::string &root, const std::string &ver = "1.8.5") {
        JtsdSettings s;
        s.root = root;
        s.ver = ver;
        return s;
    }
    dev_ptr open(const std::string &url, uint32_t flags, pl_error *err = nullptr) {
        pl_error local{};
        dev_ptr d(bd_open2s(url.c_str(), flags, nullptr, err ? err : &local));
        return d;
    }
    std::vector<int> cmds(JtsdServer &srv) {
        std::vector<int> out;
        for (const auto &r : srv.requests()) out.push_back(r.cmd);
        return out;
    }
    // The commands once the connection close (request 2, which has no reply) has arrived: the
    // client does not wait for the server to read it.
    std::vector<int> cmds_after_close(JtsdServer &srv) {
        std::vector<int> c = cmds(srv);
        for (int i = 0; i < 500 && (c.empty() || c.back() != 2); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            c = cmds(srv);
        }
        return c;
    }
    static int count(const std::vector<int> &v, int cmd) {
        return static_cast<int>(std::count(v.begin(), v.end(), cmd));
    }

    ScratchDir dir;
};

TEST_F(JtsdLayer, NamesGoToTheDriverAndDataRoundTrip) {
    JtsdServer srv(settings(dir.path()));
    EXPECT_STREQ(bd_get_drv_name(srv.url("/x").c_str()), "jtsd");
    EXPECT_STREQ(bd_get_drv_name(("jtps://127.0.0.1:" + std::to_string(srv.port()) + "/x").c_str()),
                 "jtsd");

    // Larger than one request of the connection (2 MiB on loopback), with an odd tail.
    const std::string data = jt_test::random_string((5u << 20) + 1, 7);
    {
        dev_ptr d = open(srv.url("/out.bin"), kCreate);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(bd_dev_drv_type(d.get()), BD_DRV_JTSD);
        EXPECT_EQ(d->own_pos, 1);
        EXPECT_EQ(bd_fsize(d.get()), 0);
        // Sequential writes at the server's position, then one positional write over them.
        EXPECT_EQ(bd_write(d.get(), data.data(), 3u << 20), 3 << 20);
        EXPECT_EQ(bd_write(d.get(), data.data() + (3u << 20), data.size() - (3u << 20)),
                  static_cast<int64_t>(data.size() - (3u << 20)));
        EXPECT_EQ(bd_pwrite(d.get(), data.data() + 1000, 5000, 1000), 5000);
        EXPECT_EQ(bd_fsize(d.get()), static_cast<int64_t>(data.size()));
        EXPECT_EQ(bd_sync(d.get()), 0);
    }
    EXPECT_TRUE(read_file(dir / "out.bin") == data);
    // Closing sent the file close and then the connection close.
    std::vector<int> c = cmds_after_close(srv);
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2], 11);
    EXPECT_EQ(c.back(), 2);

    srv.clear_requests();
    dev_ptr d = open(srv.url("/out.bin"), OS_FILE_O_RDWR);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, static_cast<int64_t>(data.size()));
    std::string back(data.size() + 100, '\0');
    EXPECT_EQ(bd_pread(d.get(), back.data(), back.size(), 0), static_cast<int64_t>(data.size()));
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    // A move through the layer reaches the server's position.
    ASSERT_EQ(bd_set_offset(d.get(), 4096), 0);
    std::string part(10, '\0');
    EXPECT_EQ(bd_read(d.get(), part.data(), part.size()), 10);
    EXPECT_EQ(part, data.substr(4096, 10));
    EXPECT_EQ(bd_get_offset(d.get()), 4106);
    // Reads past the end give 0; the size shrinks on request.
    EXPECT_EQ(bd_pread(d.get(), part.data(), part.size(), static_cast<int64_t>(data.size())), 0);
    EXPECT_EQ(bd_truncate(d.get(), 100), 0);
    EXPECT_EQ(bd_fsize(d.get()), 100);
    EXPECT_TRUE(read_file(dir / "out.bin") == data.substr(0, 100));
}

// Every failed open says why and leaves nothing open: the server sees the connection closed
// (request 2 where a connection was made) and LeakSanitizer sees nothing left.
TEST_F(JtsdLayer, FailedOpensSayWhyAndLeaveNothingBehind) {
    JtsdSettings s = settings(dir.path());
    s.login = JtsdSettings::Login::password;
    s.users["alice"] = "s3cret";
    JtsdServer srv(s);
    jt_test::ScopedLogLevel level(LOG2_DBG);

    write_file(dir / "x", "some bytes");
    struct Row {
        const char *name;
        std::string url;
        int32_t code;
        const char *message;  // in the error record
        const char *logged;   // a debug line of the driver
        bool connected;       // the server saw a login and then request 2
        int refused = 0;      // a request the server refuses with errno 5 and "disk on fire"
    };
    const Row rows[] = {
        {"a missing file", srv.url("/missing.bin", "alice", "s3cret"), 2, "No such file",
         "oflag=0x", true},
        {"a wrong password", srv.url("/x", "alice", "wrong"), 1, "Wrong user or password",
         "jtsd_cli_connect [", false},
        {"no server on the port", "jtp://alice:s3cret@127.0.0.1:1/x", -461, "",
         "jtsd_cli_connect [", false},
        // The file is open when this fails: closing it must not take the place of the reason.
        {"the file's information refused", srv.url("/x", "alice", "s3cret"), 5, "disk on fire",
         "jtsd_cli_ioctl get_info error: disk on fire", true, 19},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        srv.clear_requests();
        if (r.refused != 0)
            srv.add_fault(jt_test::JtsdFault(jt_test::JtsdFault::server_errno, r.refused, -1, 5,
                                             "disk on fire"));
        LogCapture log;
        pl_error err{};
        dev_ptr d = open(r.url, kRead, &err);
        ASSERT_EQ(d, nullptr);
        EXPECT_EQ(err.code, r.code) << errp_get_str(&err);
        EXPECT_NE(std::string(errp_get_str(&err)).find(r.message), std::string::npos)
            << errp_get_str(&err);
        EXPECT_TRUE(log.has(LOG2_DBG, r.logged)) << log.dump();
        // No line shows the password or the login part of the name.
        for (const auto &l : log.lines()) {
            EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("alice:"), std::string::npos) << l.text;
        }
        if (r.connected) {
            const std::vector<int> c = cmds_after_close(srv);
            EXPECT_EQ(count(c, 10), 1);
            // An opened file is closed before the connection.
            EXPECT_EQ(count(c, 11), r.refused != 0 ? 1 : 0);
            ASSERT_FALSE(c.empty());
            EXPECT_EQ(c.back(), 2);
        }
    }
    for (int i = 0; i < 200 && srv.open_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv.open_connections(), 0);
}

// The driver's own slots, past the layer: sector size, the control codes it refuses or
// ignores, and the information it reports after the file grew.
TEST_F(JtsdLayer, DriverSlotsSectorSizeCodesAndInformation) {
    JtsdServer srv(settings(dir.path()));
    write_file(dir / "f", std::string(10000, 'a'));
    const bd_drv *drv = bd_find_drv(srv.url("/f").c_str());
    ASSERT_NE(drv, nullptr);

    struct Opened {
        bd_dev dev{};
        void *h = nullptr;
        const bd_drv *drv;
        ~Opened() { drv->bdrv_close(h); }
    };
    auto open_slot = [&](int32_t sector_size, Opened *o) {
        o->drv = drv;
        o->dev.sector_size = sector_size;
        bd_open_args a{};
        a.flags = kRead;
        a.dev = &o->dev;
        o->h = drv->bdrv_open(srv.url("/f").c_str(), &a);
        EXPECT_EQ(a.flags, kRead | OS_FILE_O_SPARSE) << "the open flags come back with the bit";
        return o->h != nullptr;
    };

    // The flags the server is asked to open with: sparse writes unless every zero must be
    // written, and never the layer's own bits.
    struct FlagRow {
        uint32_t given;
        uint32_t sent;
    };
    const FlagRow flag_rows[] = {
        {kRead, kRead | OS_FILE_O_SPARSE},
        {OS_FILE_O_RDWR | BD_OPEN_NO_SPARSE, OS_FILE_O_RDWR},
        {OS_FILE_O_RDWR | OS_FILE_O_SPARSE | BD_OPEN_NO_SPARSE, OS_FILE_O_RDWR},
        {kRead | BD_OPEN_PROBE, kRead | OS_FILE_O_SPARSE},
    };
    for (const FlagRow &r : flag_rows) {
        SCOPED_TRACE(r.given);
        srv.clear_requests();
        bd_dev dev{};
        bd_open_args a{};
        a.flags = r.given;
        a.dev = &dev;
        void *h = drv->bdrv_open(srv.url("/f").c_str(), &a);
        ASSERT_NE(h, nullptr) << errp_get_str(&dev.err);
        EXPECT_EQ(a.flags, r.sent) << "the open flags come back as sent";
        drv->bdrv_close(h);
        int opens = 0;
        for (const auto &req : srv.requests()) {
            if (req.cmd != 10) continue;
            ++opens;
            EXPECT_EQ(req.mode, int64_t{r.sent});
        }
        EXPECT_EQ(opens, 1);
    }

    Opened keep;
    ASSERT_TRUE(open_slot(4096, &keep));
    EXPECT_EQ(keep.dev.sector_size, 4096);
    EXPECT_EQ(keep.dev.size, 10000);
    Opened take;
    ASSERT_TRUE(open_slot(0, &take));
    os_file_info at_open{};
    ASSERT_EQ(drv->bdrv_ioctl(&take.dev, take.h, BLOCK_GET_DRV_INFO, &at_open, sizeof(at_open)), 0);
    EXPECT_NE(take.dev.sector_size, 0);
    EXPECT_TRUE(bd_sector_size_valid(take.dev.sector_size)) << take.dev.sector_size;

    // Codes the driver does not know: -1, -37 in the record, the line at error level.
    for (int code : {int{BLOCK_GET_OFFSET}, int{BLOCK_GET_PACK_INFO}, 999}) {
        SCOPED_TRACE(code);
        LogCapture log;
        int64_t arg = 0;
        EXPECT_EQ(drv->bdrv_ioctl(&take.dev, take.h, code, &arg, sizeof(arg)), -1);
        EXPECT_EQ(take.dev.err.code, VERR_NOT_SUPPORTED);
        EXPECT_TRUE(log.has(LOG2_ERR, "invliad cmd_code=" + std::to_string(code))) << log.dump();
    }
    // The finish asks the server nothing.
    srv.clear_requests();
    EXPECT_EQ(drv->bdrv_ioctl(&take.dev, take.h, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_TRUE(srv.requests().empty());
    // Arguments that are missing or short are refused before anything is sent.
    int32_t small = 0;
    EXPECT_EQ(drv->bdrv_ioctl(&take.dev, take.h, BLOCK_SET_OFFSET, &small, sizeof(small)), -1);
    EXPECT_EQ(drv->bdrv_ioctl(&take.dev, take.h, BLOCK_GET_DRV_INFO, nullptr, 0), -1);
    EXPECT_TRUE(srv.requests().empty());

    // The file grows and the handle moves: size and offset are the server's now, the type
    // and text those of the open, the sector size the caller's.
    write_file(dir / "f", std::string(30000, 'b'));
    int64_t to = 777;
    ASSERT_EQ(drv->bdrv_ioctl(&take.dev, take.h, BLOCK_SET_OFFSET, &to, sizeof(to)), 0);
    os_file_info now{};
    now.sector_size = 1234;
    ASSERT_EQ(drv->bdrv_ioctl(&take.dev, take.h, BLOCK_GET_DRV_INFO, &now, sizeof(now)), 0);
    EXPECT_EQ(now.size, 30000);
    EXPECT_EQ(now.offset, 777);
    EXPECT_EQ(now.type, at_open.type);
    EXPECT_STREQ(now.text, at_open.text);
    EXPECT_EQ(now.sector_size, 1234);
    EXPECT_EQ(drv->bdrv_fsize(&take.dev, take.h), 30000);
}

// Digests, byte counts and fills run on the server: no data cross the connection, and the
// results are those of the local jobs and of md5sum.
TEST_F(JtsdLayer, JobsRunOnTheServer) {
    JtsdServer srv(settings(dir.path()));
    const std::string data = jt_test::random_string((3u << 20) + 333, 9);
    write_file(dir / "h.bin", data);
    dev_ptr remote = open(srv.url("/h.bin"), kRead);
    dev_ptr local = open(dir / "h.bin", kRead);
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(local, nullptr);

    uint64_t algos = 0;
    ASSERT_EQ(bd_ioctl(remote.get(), BLOCK_GET_HASH_ALGO, &algos, sizeof(algos)), 0);
    EXPECT_EQ(algos, uint64_t{HASH_MODE_ALL});

    // The same job three ways: on the server, here over the remote data, here over the file.
    auto run_hash = [&](bd_dev *d, uint8_t force_local, std::string *state) {
        bd_hash_init_arg a{};
        a.hash_bits = HASH_MODE_MD5 | HASH_MODE_SHA256 | HASH_MODE_XXH3;
        a.block_size = 1 << 20;
        a.force_local = force_local;
        EXPECT_EQ(bd_hash_init(d, &a), 0) << bd_last_errstr(d);
        char text[8192] = {};
        const int64_t half = 1 << 21;
        EXPECT_EQ(bd_hash_cal(d, 0, half, text, sizeof(text), nullptr), 0) << bd_last_errstr(d);
        EXPECT_EQ(bd_hash_cal(d, half, static_cast<int64_t>(data.size()) - half, text, sizeof(text),
                              nullptr),
                  0);
        *state = text;
        std::string out;
        for (uint32_t bit : {HASH_MODE_MD5, HASH_MODE_SHA256, HASH_MODE_XXH3}) {
            uint8_t digest[64] = {};
            EXPECT_EQ(bd_hash_get(d, bit, digest, sizeof(digest)), 0) << bd_last_errstr(d);
            out += jt_test::to_hex(digest, file_hash_digest_size(bit)) + " ";
        }
        return out;
    };
    std::string remote_state, forced_state, local_state;
    srv.clear_requests();
    const std::string on_server = run_hash(remote.get(), 0, &remote_state);
    std::vector<int> c = cmds(srv);
    EXPECT_EQ(count(c, 29) + count(c, 12), 0) << "no data read";
    std::vector<int32_t> codes;
    for (const auto &r : srv.requests()) codes.push_back(r.code);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 10103), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 10104), 2);

    srv.clear_requests();
    const std::string forced = run_hash(remote.get(), 1, &forced_state);
    EXPECT_GE(count(cmds(srv), 29), 2) << "the data came here";
    const std::string here = run_hash(local.get(), 0, &local_state);
    EXPECT_EQ(on_server, here);
    EXPECT_EQ(forced, here);
    EXPECT_EQ(remote_state, local_state);
    const std::string md5 =
        jt_test::first_word(jt_test::peer_output("md5sum '" + dir / "h.bin" + "'"));
    EXPECT_EQ(on_server.substr(0, 32), md5);

    // Byte counts: the server's counter text is the local one.
    auto run_count = [&](bd_dev *d) {
        bd_bcount_init_arg a{};
        a.block_size = 1 << 20;
        EXPECT_EQ(bd_count_init(d, &a), 0) << bd_last_errstr(d);
        char text[4096] = {};
        EXPECT_EQ(
            bd_count_cal(d, 0, static_cast<int64_t>(data.size()), text, sizeof(text), nullptr), 0)
            << bd_last_errstr(d);
        return std::string(text);
    };
    srv.clear_requests();
    const std::string counted = run_count(remote.get());
    EXPECT_EQ(count(cmds(srv), 29), 0);
    EXPECT_FALSE(counted.empty());
    EXPECT_EQ(counted, run_count(local.get()));

    // Fills: a byte over a range, written by the server.
    dev_ptr out = open(srv.url("/fill.bin"), kCreate);
    ASSERT_NE(out, nullptr);
    srv.clear_requests();
    ASSERT_EQ(bd_pwritex_init(out.get(), 0x5a, 1 << 20), 0) << bd_last_errstr(out.get());
    EXPECT_EQ(bd_pwritex(out.get(), 0x5a, 3000000, 1000), 3000000) << bd_last_errstr(out.get());
    EXPECT_EQ(count(cmds(srv), 30) + count(cmds(srv), 13), 0);
    const std::string filled = read_file(dir / "fill.bin");
    ASSERT_EQ(filled.size(), 3001000u);
    EXPECT_EQ(filled.substr(0, 1000), std::string(1000, '\0'));
    EXPECT_EQ(filled.substr(1000), std::string(3000000, '\x5a'));
}

// A chained list as a sequence of {offset, length} after its base.
std::string chain_list(uint64_t base, const std::vector<std::pair<uint32_t, uint32_t>> &ranges) {
    std::string out(8, '\0');
    store_le<uint64_t>(reinterpret_cast<uint8_t *>(out.data()), base);
    for (const auto &[off, len] : ranges) {
        uint8_t e[8];
        store_le<uint32_t>(e, off);
        store_le<uint32_t>(e + 4, len);
        out.append(reinterpret_cast<char *>(e), 8);
    }
    return out;
}

// Chained lists go to servers from 1.8.2 as they are: the replies and the bytes are those of
// the same lists on a local file; older servers are not offered them.
TEST_F(JtsdLayer, ChainedListsOnServersThatHaveThem) {
    const std::string data = jt_test::random_string(100000, 11);
    write_file(dir / "c.bin", data);
    write_file(dir / "w.bin", data);
    write_file(dir / "local.bin", data);
    const std::string list = chain_list(1000, {{0, 100}, {50000, 4096}, {98000, 4000}});
    dev_ptr local = open(dir / "c.bin", kRead);
    ASSERT_NE(local, nullptr);
    std::vector<char> want(20000);
    const int64_t wn = bd_chain_pread(local.get(), list.data(), static_cast<int64_t>(list.size()),
                                      want.data(), static_cast<int64_t>(want.size()));
    ASSERT_GT(wn, 0) << bd_last_errstr(local.get());

    for (const char *ver : {"1.8.2", "1.8.1"}) {
        SCOPED_TRACE(ver);
        JtsdServer srv(settings(dir.path(), ver));
        dev_ptr d = open(srv.url("/c.bin"), kRead);
        ASSERT_NE(d, nullptr);
        const bool chains = std::string(ver) == "1.8.2";
        EXPECT_EQ(bd_can_chain(d.get()), chains ? 1 : 0);
        std::vector<char> got(20000);
        const int64_t n = bd_chain_pread(d.get(), list.data(), static_cast<int64_t>(list.size()),
                                         got.data(), static_cast<int64_t>(got.size()));
        if (chains) {
            ASSERT_EQ(n, wn) << bd_last_errstr(d.get());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), static_cast<size_t>(n)), 0);
        } else {
            EXPECT_EQ(n, -1) << "an older server refuses the list";
        }
    }

    // A write list: base, then each range's {offset, length} followed by its bytes.
    std::string wlist = chain_list(4096, {});
    const std::pair<uint32_t, uint32_t> writes[] = {{0, 10}, {60000, 5000}, {300, 1}};
    for (const auto &[off, len] : writes) {
        const std::string one = chain_list(0, {{off, len}}).substr(8);
        wlist += one + jt_test::random_string(len, off);
    }
    JtsdServer srv(settings(dir.path(), "1.8.2"));
    dev_ptr remote = open(srv.url("/w.bin"), OS_FILE_O_RDWR);
    dev_ptr here = open(dir / "local.bin", OS_FILE_O_RDWR);
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(here, nullptr);
    std::vector<char> rr(64), lr(64);
    const int64_t rn = bd_chain_pwrite(remote.get(), wlist.data(),
                                       static_cast<int64_t>(wlist.size()), rr.data(), 64);
    const int64_t ln = bd_chain_pwrite(here.get(), wlist.data(), static_cast<int64_t>(wlist.size()),
                                       lr.data(), 64);
    ASSERT_GT(ln, 0) << bd_last_errstr(here.get());
    ASSERT_EQ(rn, ln) << bd_last_errstr(remote.get());
    EXPECT_EQ(std::memcmp(rr.data(), lr.data(), static_cast<size_t>(ln)), 0);
    remote.reset();
    here.reset();
    EXPECT_TRUE(read_file(dir / "w.bin") == read_file(dir / "local.bin"));
    EXPECT_FALSE(read_file(dir / "w.bin") == data);
}

// Packed transfer: the method of the connection is the device's; a packed read hands the
// server's packed bytes on unchanged, of the length packed transfer agreed, and a packed
// write sends them as they are.
TEST_F(JtsdLayer, PackedBlocksPassUnchanged) {
    JtsdServer srv(settings(dir.path()));
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += "block " + std::to_string(i % 50) + ";";
    write_file(dir / "p.bin", data);

    dev_ptr plain = open(srv.url("/p.bin?pack=none"), kRead);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(bd_get_pack_type(plain.get()), 0);

    dev_ptr in = open(srv.url("/p.bin"), kRead);
    dev_ptr out = open(srv.url("/q.bin"), kCreate);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    const int32_t lz4 = bd_get_pack_type(in.get());
    EXPECT_GT(lz4, 0);
    bd_pack_param param{};
    param.block_len = 65536;
    param.sector_size = 512;
    ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &param), 0);
    ASSERT_EQ(param.pack_on, 1);

    std::vector<uint8_t> buf(2 * 65536);
    std::vector<uint8_t> unpacked(65536);
    zcomp_ctx zc{};
    zc.id = lz4;
    ASSERT_EQ(zcomp_open_ex(&zc), 0);
    int64_t at = 0;
    while (at < static_cast<int64_t>(data.size())) {
        void *packed = nullptr;
        const int64_t n = bd_preadz(in.get(), buf.data(), 65536, &packed, at);
        ASSERT_GT(n, 0) << bd_last_errstr(in.get());
        ASSERT_NE(packed, nullptr);
        const auto *z = static_cast<const bd_packed_block *>(packed);
        EXPECT_EQ(z->pack_type, lz4);
        EXPECT_EQ(z->block_len, 65536);
        EXPECT_LT(z->zlen, static_cast<uint32_t>(n)) << "text packs";
        ASSERT_EQ(zcomp_unpack(&zc, z->data, z->zlen, unpacked.data(), unpacked.size()), n);
        EXPECT_EQ(std::memcmp(unpacked.data(), data.data() + at, static_cast<size_t>(n)), 0);
        ASSERT_EQ(bd_pwritez(out.get(), buf.data(), static_cast<size_t>(n), packed, at), n)
            << bd_last_errstr(out.get());
        at += n;
    }
    zcomp_close(&zc);
    out.reset();
    EXPECT_EQ(read_file(dir / "q.bin"), data);

    // A block packed by another method is refused, not written.
    dev_ptr other = open(srv.url("/r.bin"), kCreate);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(bd_set_pack_write(other.get(), true), 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const bd_packed_block alien{bytes, 4, lz4 + 100, 4};
    EXPECT_EQ(bd_pwritez(other.get(), bytes, 4, &alien, 0), -1);
    EXPECT_EQ(bd_last_errno(other.get()), VERR_INVALID_PARAMETER);
}

// A stop request ends a read whose reply the server holds back, long before the reply or the
// read time-out would.
TEST_F(JtsdLayer, StopRequestEndsAPendingRead) {
    JtsdServer srv(settings(dir.path()));
    write_file(dir / "s.bin", std::string(100000, 's'));
    user_stop_hook stop{};
    pl_error err{};
    dev_ptr d(bd_open2s(srv.url("/s.bin?read_timeout=60").c_str(), kRead, &stop, &err));
    ASSERT_NE(d, nullptr) << errp_get_str(&err);
    srv.set_delay(29, 30000);
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.stop.store(1);
    });
    std::vector<char> buf(4096);
    const auto start = std::chrono::steady_clock::now();
    const int64_t n = bd_pread(d.get(), buf.data(), buf.size(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(n, -1);
    // The server would answer after 30 s and the read would give up after 60 s.
    EXPECT_LT(took, std::chrono::seconds(10));
    srv.set_delay(29, 0);
}

// One device used by two threads at once, as the copy's reader and the keep-alive of a long
// pause use it (packing ahead and a pool's read-ahead likewise): the requests of the two take
// turns on the device's one connection, so every read gets its own bytes and every size
// question the size. (Without turns a reply goes to the other thread's request, or the two
// requests' bytes mix on the wire.)
TEST_F(JtsdLayer, TwoThreadsOnOneDeviceEachGetTheirOwnReplies) {
    JtsdServer srv(settings(dir.path()));
    const std::string data = jt_test::random_string((3u << 20) + 123, 11);
    write_file(dir / "in.bin", data);
    pl_error err{};
    // A reply lost to the other thread ends its wait soon.
    dev_ptr d(bd_open2s(srv.url("/in.bin?read_timeout=5").c_str(), kRead, nullptr, &err));
    ASSERT_NE(d, nullptr) << errp_get_str(&err);
    const auto size = static_cast<int64_t>(data.size());
    std::atomic<bool> reading{true};
    int asked = 0, wrong_sizes = 0;
    std::thread keep_alive([&] {
        while (reading.load()) {
            ++asked;
            if (bd_fsize(d.get()) != size) ++wrong_sizes;
        }
    });
    int wrong_reads = 0;
    std::string buf(100000, '\0');
    for (int i = 0; i < 300; ++i) {
        const int64_t off = (int64_t{i} * 7919 * 97) % size;
        const int64_t n = bd_pread(d.get(), buf.data(), buf.size(), off);
        const int64_t want = std::min<int64_t>(size - off, static_cast<int64_t>(buf.size()));
        if (n != want || buf.compare(0, static_cast<size_t>(want), data, off, want) != 0)
            ++wrong_reads;
    }
    reading.store(false);
    keep_alive.join();
    EXPECT_EQ(wrong_reads, 0);
    EXPECT_EQ(wrong_sizes, 0);
    EXPECT_GT(asked, 0);
}

}  // namespace
