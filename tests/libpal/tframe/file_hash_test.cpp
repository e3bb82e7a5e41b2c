// The hashing job: digests of files in batches on every way of running it, checked against
// the digest tools and a Python reference; resume, read errors, short data and refusals.
#include "libpal/tframe/file_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/hash/md5.h"
#include "libpal/os/os_file2.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"
#include "support/alloc_scan.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/mem_device.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"

namespace {

constexpr uint64_t k_bs = 4096;
// Sizes around the block size, and one of many batches ending in a short block.
constexpr size_t k_sizes[] = {0, 1, 4095, 10000, 12288, 29 * 4096 + 7};
constexpr size_t k_nfiles = sizeof(k_sizes) / sizeof(k_sizes[0]);
// The batch length of jobs sized by their first batch: 3 blocks, the last 1808 bytes.
constexpr uint64_t k_first_len = 10000;
// Blocks digested in several pieces, of no power-of-two length.
constexpr uint64_t k_big_bs = 40000;

constexpr uint32_t k_plain = HASH_MODE_MD5 | HASH_MODE_SHA1 | HASH_MODE_SHA256 | HASH_MODE_SHA512 |
                             HASH_MODE_SM3 | HASH_MODE_XXH3;
constexpr uint32_t k_per_block = HASH_MODE_ALL & ~k_plain;

struct Mode {
    uint32_t bit;
    const char *name;
    size_t len;
};
// The fixed order of the texts.
constexpr Mode k_modes[] = {
    {HASH_MODE_MD5, "md5", 16},         {HASH_MODE_SHA1, "sha1", 20},
    {HASH_MODE_SHA256, "sha256", 32},   {HASH_MODE_SHA512, "sha512", 64},
    {HASH_MODE_SM3, "sm3", 32},         {HASH_MODE_XXH3, "xxh3", 16},
    {HASH_MODE_PMD5, "pmd5", 16},       {HASH_MODE_PSHA1, "psha1", 20},
    {HASH_MODE_PSHA256, "psha256", 32}, {HASH_MODE_PSHA512, "psha512", 64},
    {HASH_MODE_PSM3, "psm3", 32},       {HASH_MODE_PXXH3, "pxxh3", 16},
};

// The output of a peer run through the shell; a peer that fails fails the test.
std::string peer(const std::string &cmd) {
    std::string out;
    EXPECT_EQ(jt_test::run_cmd(cmd, &out), 0) << cmd;
    return out;
}

std::string err_text(const pl_error &e) {
    return std::to_string(e.code) + " " + errp_get_str(&e);
}

// The finals of every selected mode as "name hex" lines.
std::string finals_of(file_hash *job, uint32_t modes) {
    std::string out;
    for (const auto &m : k_modes) {
        if ((modes & m.bit) == 0) continue;
        uint8_t d[64];
        EXPECT_EQ(file_hash_final(job, m.bit, d, sizeof(d)), 0) << m.name;
        out += std::string(m.name) + " " + jt_test::to_hex(d, m.len) + "\n";
    }
    return out;
}

using jt_test::MemDevice;

// The parameters of a job over a MemDevice in blocks of k_bs.
file_hash_param mem_param(MemDevice *dev, uint32_t modes) {
    file_hash_param p{};
    p.hash_mode = modes;
    p.device = dev;
    p.pread = MemDevice::pread;
    p.vperror = MemDevice::vperror;
    p.block_size = k_bs;
    return p;
}

// A platform file read at most 1000 bytes per call: the job must continue short reads.
int64_t short_pread(void *device, void *buf, size_t len, int64_t offset) {
    return os_file_pread(static_cast<os_file *>(device), buf, len < 1000 ? len : 1000, offset);
}

void file_vperror(void *, pl_error *errp) {
    ERRP_SET(errp, VERR_READ_ERROR, "read failed");
}

// ---- Reference digests, computed once for all files ------------------------------------

struct BlockRef {
    // records[file][batch] = the expected file_hash_get_records text for all six modes
    std::map<std::string, std::string> records;  // key "file batch mode"
    std::map<std::string, std::string> sums;     // key "file mode"
    std::map<std::string, std::string> finals;   // key "file mode"
};

class FileHashFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The child of the resume test has its own orders and needs no peers.
        if (getenv("JT_FILE_HASH_CHILD") != nullptr) return;
        dir_ = new jt_test::ScratchDir();
        paths_ = new std::vector<std::string>();
        std::string list;
        for (size_t i = 0; i < k_nfiles; i++) {
            paths_->push_back(dir_->file("f" + std::to_string(i)));
            jt_test::write_file(paths_->back(),
                                jt_test::random_string(k_sizes[i], static_cast<uint32_t>(i + 1)));
            list += " " + paths_->back();
        }
        whole_ = new std::map<std::string, std::vector<std::string>>();
        const std::pair<const char *, std::string> tools[] = {
            {"md5", "md5sum"},
            {"sha1", "sha1sum"},
            {"sha256", "sha256sum"},
            {"sha512", "sha512sum"},
            {"sm3", "openssl dgst -sm3 -r"},
            {"xxh3", "xxhsum -H2"},
        };
        for (const auto &[mode, tool] : tools) {
            std::istringstream lines(peer(tool + list));
            std::string line;
            while (std::getline(lines, line)) {
                (*whole_)[mode].push_back(line.substr(0, line.find_first_of(" \t")));
            }
            ASSERT_EQ((*whole_)[mode].size(), k_nfiles) << tool;
        }
        blocks_ = new std::map<std::pair<uint64_t, uint64_t>, BlockRef>();
        for (const auto &[bs, batch] : {std::pair{k_bs, k_bs * 3},
                                        {k_bs, k_first_len},
                                        {k_bs, k_bs * 8},
                                        {k_bs, k_bs * 40},
                                        {k_big_bs, k_big_bs * 3}}) {
            const std::string out =
                peer("python3 " JT_SOURCE_DIR "/tests/support/hash_peer.py " + std::to_string(bs) +
                     " " + std::to_string(batch) + " pmd5,psha1,psha256,psha512,psm3,pxxh3" + list);
            BlockRef &ref = (*blocks_)[{bs, batch}];
            std::istringstream lines(out);
            std::string kind, file, batch_no, mode, value;
            while (lines >> kind >> file) {
                if (kind == "R") {
                    lines >> batch_no >> mode;
                    std::getline(lines, value);
                    ref.records[file + " " + batch_no + " " + mode] =
                        value.size() > 1 ? value.substr(1) : "";
                } else {
                    lines >> mode >> value;
                    (kind == "S" ? ref.sums : ref.finals)[file + " " + mode] = value;
                }
            }
            ASSERT_FALSE(ref.finals.empty());
        }
    }
    static void TearDownTestSuite() {
        delete blocks_;
        delete whole_;
        delete paths_;
        delete dir_;
    }

    // The expected per-block list of one batch for the selected modes.
    static std::string records(uint64_t bs, uint64_t batch_len, size_t file, int batch,
                               uint32_t modes) {
        std::string out;
        for (const auto &m : k_modes) {
            if ((modes & m.bit & k_per_block) == 0) continue;
            if (!out.empty()) out += "\n";
            out += std::string(m.name) + " " +
                   blocks_->at({bs, batch_len})
                       .records[std::to_string(file) + " " + std::to_string(batch) + " " + m.name];
        }
        return out;
    }
    // The expected finals of one file as finals_of prints them.
    static std::string finals(uint64_t bs, uint64_t batch_len, size_t file, uint32_t modes) {
        std::string out;
        for (const auto &m : k_modes) {
            if ((modes & m.bit) == 0) continue;
            const std::string value =
                (m.bit & k_per_block) != 0
                    ? blocks_->at({bs, batch_len}).finals[std::to_string(file) + " " + m.name]
                    : (*whole_)[m.name][file];
            out += std::string(m.name) + " " + value + "\n";
        }
        return out;
    }

    static jt_test::ScratchDir *dir_;
    static std::vector<std::string> *paths_;
    static std::map<std::string, std::vector<std::string>> *whole_;
    static std::map<std::pair<uint64_t, uint64_t>, BlockRef> *blocks_;
};

jt_test::ScratchDir *FileHashFiles::dir_ = nullptr;
std::vector<std::string> *FileHashFiles::paths_ = nullptr;
std::map<std::string, std::vector<std::string>> *FileHashFiles::whole_ = nullptr;
std::map<std::pair<uint64_t, uint64_t>, BlockRef> *FileHashFiles::blocks_ = nullptr;

struct file_closer {
    void operator()(os_file *f) const { os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

// ---- Every way of running a job, over every file ---------------------------------------

struct RunCase {
    const char *name;
    uint32_t modes;
    uint8_t use_pool;
    int32_t block_count;  // 0: sized by a first batch of k_first_len
    bool outside_pool = false;
    bool short_reads = false;  // reads of at most 1000 bytes and no read limit (a stream)
    uint64_t read_chunk = 0;
    bool no_batch_buffer = false;
    uint64_t block_size = k_bs;
    bool worker_reads = false;  // the pool's workers read through handles of their own
};

const RunCase k_runs[] = {
    {"hash_cal_thread", HASH_MODE_ALL, 0, 3},
    {"hash_cal_sized_by_first_batch", HASH_MODE_ALL, 0, 0},
    {"thread_per_mode", HASH_MODE_ALL, 1, 3},
    {"thread_per_mode_whole_only", k_plain, 1, 8},
    {"thread_per_mode_direct_reads", HASH_MODE_ALL, 1, 8, false, false, 2 * k_bs},
    {"thread_per_mode_ring_wraps", HASH_MODE_ALL, 1, 40, false, false, k_bs},
    {"own_pool", k_per_block, 1, 8},
    {"own_pool_ring_wraps", k_per_block, 1, 40, false, false, k_bs},
    {"outside_pool_ring_wraps", k_per_block, 1, 40, true, false, 2 * k_bs},
    {"own_pool_sized_by_first_batch", k_per_block, 1, 0},
    {"outside_pool", k_per_block, 1, 3, true},
    {"short_reads_of_a_stream_on_threads", HASH_MODE_ALL, 1, 3, false, true},
    {"short_reads_of_a_stream_on_the_pool", k_per_block, 1, 8, false, true, 2 * k_bs},
    {"calling_thread_without_batch_buffer", HASH_MODE_ALL, 0, 8, false, false, 0, true},
    {"calling_thread_without_batch_buffer_per_mode", HASH_MODE_ALL, 1, 8, false, false, 0, true},
    {"big_blocks_hash_cal_thread", HASH_MODE_ALL, 0, 3, false, false, 0, false, k_big_bs},
    {"big_blocks_thread_per_mode", HASH_MODE_ALL, 1, 3, false, false, 0, false, k_big_bs},
    {"big_blocks_pool", k_per_block, 1, 3, false, false, 0, false, k_big_bs},
    {"workers_read_per_block", k_per_block, 1, 8, false, false, 0, false, k_bs, true},
    // Runs of one block on three workers: the ring wraps, and runs finish out of order.
    {"workers_read_per_block_ring_wraps", k_per_block, 1, 40, true, false, k_bs, false, k_bs, true},
    {"workers_read_per_block_sized_by_first_batch", k_per_block, 1, 0, false, false, 0, false, k_bs,
     true},
    {"workers_read_for_threads_per_mode", HASH_MODE_ALL, 1, 3, false, false, 0, false, k_bs, true},
    {"workers_read_for_threads_per_mode_ring_wraps", HASH_MODE_ALL, 1, 40, true, false, k_bs, false,
     k_bs, true},
    {"workers_read_whole_only", k_plain, 1, 8, false, false, 2 * k_bs, false, k_bs, true},
    {"workers_read_big_blocks", HASH_MODE_ALL, 1, 3, false, false, 0, false, k_big_bs, true},
};

void PrintTo(const RunCase &rc, std::ostream *os) {
    *os << rc.name;
}

class FileHashRuns : public FileHashFiles, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FileHashRuns, MatchThePeers) {
    const RunCase &rc = GetParam();
    const uint64_t bs = rc.block_size;
    const uint64_t batch_len = rc.block_count == 0 ? k_first_len : bs * rc.block_count;
    thread_pool *outside = nullptr;
    if (rc.outside_pool) {
        thread_pool_param tp{3, "test_pool", nullptr};
        outside = thread_pool_init(&tp);
        ASSERT_NE(outside, nullptr);
    }
    for (size_t f = 0; f < k_nfiles; f++) {
        SCOPED_TRACE(std::to_string(k_sizes[f]) + " bytes");
        file_ptr file(os_file_open((*paths_)[f].c_str(), OS_FILE_O_RDONLY));
        ASSERT_NE(file, nullptr);
        file_hash_param p{};
        p.hash_mode = rc.modes;
        p.device = file.get();
        if (rc.short_reads) {
            p.pread = short_pread;
            p.vperror = file_vperror;
        } else {
            p.read_limit = static_cast<int64_t>(k_sizes[f]);
        }
        p.read_chunk = rc.read_chunk;
        p.block_size = bs;
        p.block_count = rc.block_count;
        p.use_pool = rc.use_pool;
        p.pool = outside;
        if (rc.worker_reads) p.readers = &k_os_file_readers;
        pl_error err{};
        file_hash *job;
        if (rc.no_batch_buffer) {
            // Refuse the batch buffers (sizes from the batch length up to 1 MiB), so that the
            // job falls back to hashing on the calling thread.
            jt_test::AllocScan hooks;
            hooks.only_calls(jt_test::AllocScan::kMalloc);
            hooks.only_sizes(batch_len, (1u << 20) - 1);
            hooks.set_fail(true);
            job = file_hash_open(&p, &err);
        } else {
            job = file_hash_open(&p, &err);
        }
        ASSERT_NE(job, nullptr) << err_text(err);
        int batch = 0;
        for (uint64_t off = 0; off < k_sizes[f]; off += batch_len, batch++) {
            const uint64_t len = std::min<uint64_t>(batch_len, k_sizes[f] - off);
            ASSERT_EQ(file_hash_cal(job, static_cast<int64_t>(off), len), 0) << err_text(err);
            std::vector<char> rec(64 * 1024);
            ASSERT_EQ(file_hash_get_records(job, rec.data(), rec.size()), 0);
            EXPECT_EQ(rec.data(), records(bs, batch_len, f, batch, rc.modes)) << "batch " << batch;
            char state[8192];
            ASSERT_EQ(file_hash_get_ctx(job, state, sizeof(state)), 0) << err_text(err);
        }
        // The per-block lines of the state text are the column sums.
        char state[8192];
        ASSERT_EQ(file_hash_get_ctx(job, state, sizeof(state)), 0);
        for (const auto &m : k_modes) {
            if ((rc.modes & m.bit & k_per_block) == 0) continue;
            const std::string line =
                std::string(m.name) + " " +
                blocks_->at({bs, batch_len}).sums[std::to_string(f) + " " + m.name];
            EXPECT_NE((std::string("\n") + state + "\n").find("\n" + line + "\n"),
                      std::string::npos)
                << line;
        }
        EXPECT_EQ(finals_of(job, rc.modes), finals(bs, batch_len, f, rc.modes));
        EXPECT_EQ(file_hash_close(job), 0);
    }
    thread_ctx_exit(outside);
}

INSTANTIATE_TEST_SUITE_P(Ways, FileHashRuns, ::testing::ValuesIn(k_runs),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Resume ------------------------------------------------------------------------------

std::string self_exe() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The child's side: continues from a saved state in a new process and prints the finals.
// Its order file holds the path, the offset, the modes, the pool flag, then the state text.
void resume_child(const std::string &order) {
    std::istringstream in(jt_test::read_file(order));
    std::string path;
    int64_t offset = 0;
    uint32_t modes = 0;
    int use_pool = 0;
    in >> path >> offset >> modes >> use_pool;
    in.get();
    const std::string state((std::istreambuf_iterator<char>(in)), {});
    file_ptr file(os_file_open(path.c_str(), OS_FILE_O_RDONLY));
    ASSERT_NE(file, nullptr);
    const int64_t size = os_file_size(file.get());
    file_hash_param p{};
    p.hash_mode = modes;
    p.device = file.get();
    p.read_limit = size;
    p.block_size = k_bs;
    p.block_count = 8;
    p.use_pool = static_cast<uint8_t>(use_pool);
    p.state = state.c_str();
    pl_error err{};
    file_hash *job = file_hash_open(&p, &err);
    ASSERT_NE(job, nullptr) << err_text(err);
    for (int64_t off = offset; off < size; off += 8 * k_bs) {
        ASSERT_EQ(file_hash_cal(job, off, std::min<uint64_t>(8 * k_bs, size - off)), 0);
    }
    jt_test::write_file(order + ".out", finals_of(job, modes));
    file_hash_close(job);
}

TEST_F(FileHashFiles, StateResumesInAnotherProcess) {
    if (const char *order = getenv("JT_FILE_HASH_CHILD")) return resume_child(order);
    const size_t f = k_nfiles - 1;  // 29 blocks: batches of 8, 8, 8, 5
    file_ptr file(os_file_open((*paths_)[f].c_str(), OS_FILE_O_RDONLY));
    ASSERT_NE(file, nullptr);
    // Written on the one-thread path, read back on the thread-per-mode path.
    file_hash_param p{};
    p.hash_mode = HASH_MODE_ALL;
    p.device = file.get();
    p.read_limit = static_cast<int64_t>(k_sizes[f]);
    p.block_size = k_bs;
    p.block_count = 8;
    pl_error err{};
    file_hash *job = file_hash_open(&p, &err);
    ASSERT_NE(job, nullptr);
    for (int k = 0; k < 2; k++) ASSERT_EQ(file_hash_cal(job, k * 8 * k_bs, 8 * k_bs), 0);
    std::vector<char> state(8192);
    ASSERT_EQ(file_hash_get_ctx(job, state.data(), state.size()), 0);
    file_hash_close(job);

    jt_test::ScratchDir dir;
    const std::string order = dir / "order";
    jt_test::write_file(order, (*paths_)[f] + " " + std::to_string(2 * 8 * k_bs) + " " +
                                   std::to_string(HASH_MODE_ALL) + " 1\n" + state.data());
    const auto r = jt_test::run_cmd(
        self_exe(), {"--gtest_filter=FileHashFiles.StateResumesInAnotherProcess"},
        // The child runs this one test whatever share of the tests this process runs.
        {"JT_FILE_HASH_CHILD=" + order, "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(jt_test::read_file(order + ".out"), finals(k_bs, 8 * k_bs, f, HASH_MODE_ALL));
}

TEST(FileHashState, LinesOfSha1AndPsha1ContinueInANewJob) {
    MemDevice dev{jt_test::random_bytes(3 * k_bs + 100, 9)};
    file_hash_param p = mem_param(&dev, HASH_MODE_SHA1 | HASH_MODE_PSHA1);
    p.read_limit = static_cast<int64_t>(dev.data.size());
    pl_error err{};
    // One job over everything, and one that stops after the first batch and hands on.
    file_hash *whole = file_hash_open(&p, &err);
    file_hash *first = file_hash_open(&p, &err);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(file_hash_cal(whole, 0, 2 * k_bs), 0);
    ASSERT_EQ(file_hash_cal(whole, 2 * k_bs, k_bs + 100), 0);
    ASSERT_EQ(file_hash_cal(first, 0, 2 * k_bs), 0);
    char state[4096];
    ASSERT_EQ(file_hash_get_ctx(first, state, sizeof(state)), 0);
    file_hash_close(first);
    const std::string text = state;
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string l1 = text.substr(0, nl), l2 = text.substr(nl + 1);
    EXPECT_EQ(l1.rfind("sha1 ", 0), 0u);
    EXPECT_EQ(std::count(l1.begin(), l1.end(), ','), 70);
    EXPECT_EQ(l2.rfind("psha1 ", 0), 0u);
    EXPECT_EQ(std::count(l2.begin(), l2.end(), ','), 19);
    EXPECT_EQ(l2.find('\n'), std::string::npos);

    p.state = state;
    file_hash *rest = file_hash_open(&p, &err);
    ASSERT_NE(rest, nullptr) << err_text(err);
    ASSERT_EQ(file_hash_cal(rest, 2 * k_bs, k_bs + 100), 0);
    EXPECT_EQ(finals_of(rest, p.hash_mode), finals_of(whole, p.hash_mode));
    file_hash_close(rest);

    // A state without the line of a selected mode starts that mode fresh; set_ctx restores.
    p.state = l1.c_str();
    file_hash *half = file_hash_open(&p, &err);
    ASSERT_NE(half, nullptr);
    p.hash_mode = HASH_MODE_PSHA1;
    p.state = nullptr;
    file_hash *plain_fresh = file_hash_open(&p, &err);
    ASSERT_NE(plain_fresh, nullptr);
    uint8_t a[20], b[20];
    ASSERT_EQ(file_hash_final(half, HASH_MODE_PSHA1, a, sizeof(a)), 0);
    ASSERT_EQ(file_hash_final(plain_fresh, HASH_MODE_PSHA1, b, sizeof(b)), 0);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(file_hash_set_ctx(half, state), 0);
    EXPECT_EQ(file_hash_set_ctx(half, l1.c_str()), -1);  // no psha1 line
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    file_hash_close(plain_fresh);
    file_hash_close(half);
    file_hash_close(whole);
}

// The copy engine reopens its job from the saved text after every failure: a line that is
// there but does not restore must fail, not silently start that digest from zero.
TEST(FileHashState, SavedLineThatDoesNotRestoreFailsTheOpen) {
    const std::string xxh_ok = "xxh3 " + std::string(1152, '0');
    const struct {
        uint32_t modes;
        std::string state;
    } cases[] = {
        {HASH_MODE_MD5, "md5 1,2,3"},
        {HASH_MODE_MD5 | HASH_MODE_SHA1, "sha1 zz"},
        {HASH_MODE_SHA256, "sha256 " + std::string(2000, '1')},
        {HASH_MODE_SHA512, "sha512 "},
        {HASH_MODE_SM3, "sm3 ,"},
        {HASH_MODE_XXH3, "xxh3 abc"},
        {HASH_MODE_XXH3, xxh_ok},  // all zero: not a state the library can reach
        {HASH_MODE_PSHA1, "psha1 1,2"},
        {HASH_MODE_PMD5, "pmd5 1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,g"},
        {HASH_MODE_PXXH3, "pxxh3 " + std::string(5000, 'f')},
    };
    for (const auto &c : cases) {
        MemDevice dev{std::vector<uint8_t>{1, 2, 3}};
        file_hash_param p = mem_param(&dev, c.modes);
        p.state = c.state.c_str();
        pl_error err{};
        jt_test::LogCapture log;
        EXPECT_EQ(file_hash_open(&p, &err), nullptr) << c.state.substr(0, 40);
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << c.state.substr(0, 40);
        EXPECT_NE(std::string(err.message).find("does not restore"), std::string::npos);
    }
}

// ---- Refusals and failures ---------------------------------------------------------------

TEST(FileHashOpen, RefusedParameters) {
    MemDevice dev{std::vector<uint8_t>{1}};
    const struct {
        const char *what;
        void (*change)(file_hash_param *p);
        int32_t code;
    } cases[] = {
        {"mode above 0xfff", [](file_hash_param *p) { p->hash_mode = 0x1000; }, -37},
        {"no mode", [](file_hash_param *p) { p->hash_mode = 0; }, -2},
        {"negative limit", [](file_hash_param *p) { p->read_limit = -1; }, -2},
        {"block size 0", [](file_hash_param *p) { p->block_size = 0; }, -2},
        {"negative timeout", [](file_hash_param *p) { p->timeout = -5; }, -2},
        {"negative block count", [](file_hash_param *p) { p->block_count = -1; }, -2},
        {"batch overflows",
         [](file_hash_param *p) {
             p->block_size = 1ull << 40;
             p->block_count = 1 << 30;
         },
         -2},
        {"pread without vperror", [](file_hash_param *p) { p->vperror = nullptr; }, -2},
    };
    for (const auto &c : cases) {
        file_hash_param p = mem_param(&dev, HASH_MODE_MD5);
        c.change(&p);
        pl_error err{};
        jt_test::LogCapture log;
        EXPECT_EQ(file_hash_open(&p, &err), nullptr) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
    }
}

struct ErrCase {
    const char *name;
    uint32_t modes;
    uint8_t use_pool;
    bool worker_reads = false;  // one task per block reads it through its own handle
};
const ErrCase k_err_runs[] = {
    {"hash_cal_thread", HASH_MODE_ALL, 0},
    {"thread_per_mode", HASH_MODE_ALL, 1},
    {"pool", k_per_block, 1},
    {"thread_per_mode_workers_read", HASH_MODE_ALL, 1, true},
    {"pool_workers_read", k_per_block, 1, true},
};

class FileHashErrors : public ::testing::TestWithParam<ErrCase> {
  protected:
    file_hash *open(MemDevice *dev, int64_t limit, int32_t timeout = 0) {
        file_hash_param p = mem_param(dev, GetParam().modes);
        p.read_limit = limit;
        p.block_count = 4;
        p.use_pool = GetParam().use_pool;
        p.timeout = timeout;
        if (GetParam().worker_reads) {
            p.readers = &MemDevice::readers;
            p.read_chunk = k_bs;
        }
        file_hash *job = file_hash_open(&p, &err_);
        EXPECT_NE(job, nullptr) << err_text(err_);
        return job;
    }
    pl_error err_{};
};

TEST_P(FileHashErrors, ReadErrorComesFromTheDevice) {
    MemDevice dev{jt_test::random_bytes(8 * k_bs, 3)};
    dev.fail_at = 5000;
    file_hash *job = open(&dev, 8 * k_bs);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(file_hash_cal(job, 0, 4 * k_bs), -1);
    EXPECT_EQ(err_.code, VERR_DISK_IO_ERROR);
    EXPECT_STREQ(err_.message, "the test device failed");
    // The job's threads are still there for the next batch.
    EXPECT_EQ(file_hash_cal(job, 4 * k_bs, 4 * k_bs), 0) << err_text(err_);
    if (GetParam().worker_reads) {
        // The failed block was one worker's, among the others of the batch.
        EXPECT_TRUE(dev.reads.empty()) << "the calling thread read";
        EXPECT_GE(dev.handle_reads.load(), 5);
    }
    file_hash_close(job);
    EXPECT_EQ(dev.handles_open.load(), 0);
}

TEST_P(FileHashErrors, DataEndingBeforeTheLimitIsAnError) {
    MemDevice dev{jt_test::random_bytes(5000, 4)};
    file_hash *job = open(&dev, 4 * k_bs);  // the device claims more than it holds
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(file_hash_cal(job, 0, 4 * k_bs), -1);
    EXPECT_EQ(err_.code, VERR_EOF) << err_text(err_);
    // The first block that came short, whoever read the ones after it.
    EXPECT_STREQ(err_.message, "the data ends at offset 5000, 5000 of 16384 bytes");
    // Also a range that starts past the end of the data.
    err_ = {};
    EXPECT_EQ(file_hash_cal(job, 8 * k_bs, k_bs), -1);
    EXPECT_EQ(err_.code, VERR_EOF);
    file_hash_close(job);
}

// A stream ends its data with a 0-byte read: the short block is its last for now. The job
// stays usable when more data comes, and a batch with no data at all is the end of the file.
TEST_P(FileHashErrors, StreamEndsAtItsZeroRead) {
    const auto bytes = jt_test::random_bytes(4 * k_bs, 5);
    MemDevice dev{std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5000)};
    dev.max_read = 3000;
    file_hash *job = open(&dev, 0, 5000);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 4 * k_bs), 0) << err_text(err_);
    EXPECT_EQ(file_hash_batch_len(job), 5000u) << "the bytes that were there";
    dev.data.assign(bytes.begin(), bytes.end());
    ASSERT_EQ(file_hash_cal(job, 5000, 4 * k_bs - 5000), 0) << err_text(err_);
    EXPECT_EQ(file_hash_batch_len(job), 4 * k_bs - 5000);
    EXPECT_EQ(file_hash_cal(job, 4 * k_bs, k_bs), -1);
    EXPECT_EQ(err_.code, VERR_EOF);
    if ((GetParam().modes & HASH_MODE_MD5) != 0) {
        uint8_t got[16], want[16];
        ASSERT_EQ(file_hash_final(job, HASH_MODE_MD5, got, sizeof(got)), 0);
        pl_md5(bytes.data(), bytes.size(), want);
        EXPECT_EQ(jt_test::to_hex(got, 16), jt_test::to_hex(want, 16));
    }
    file_hash_close(job);
}

TEST_P(FileHashErrors, OversizedBatchFillsTheErrorRecord) {
    MemDevice dev{jt_test::random_bytes(8 * k_bs, 6)};
    file_hash *job = open(&dev, 8 * k_bs);
    ASSERT_NE(job, nullptr);
    jt_test::LogCapture log;
    EXPECT_EQ(file_hash_cal(job, 0, 4 * k_bs + 1), -1);
    EXPECT_EQ(err_.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(err_.message, "len=16385 > max_len=16384");
    EXPECT_TRUE(log.has(LOG2_ERR, "len=16385 > max_len=16384")) << log.dump();
    // Ranges that do not lie within 0..2^63.
    for (const int64_t off : {int64_t{-1}, INT64_MAX - 100}) {
        err_ = {};
        EXPECT_EQ(file_hash_cal(job, off, k_bs), -1) << off;
        EXPECT_EQ(err_.code, VERR_INVALID_PARAMETER) << off;
    }
    file_hash_close(job);
}

INSTANTIATE_TEST_SUITE_P(Ways, FileHashErrors, ::testing::ValuesIn(k_err_runs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FileHashErrors, PlatformFileErrorCarriesItsErrno) {
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "f", std::string(100, 'x'));
    file_ptr file(os_file_open((dir / "f").c_str(), OS_FILE_O_WRONLY));
    ASSERT_NE(file, nullptr);
    file_hash_param p{};
    p.hash_mode = HASH_MODE_MD5;
    p.device = file.get();
    p.block_size = k_bs;
    pl_error err{};
    file_hash *job = file_hash_open(&p, &err);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(file_hash_cal(job, 0, 100), -1);
    EXPECT_EQ(err.code, os_verr_get(EBADF)) << err_text(err);
    EXPECT_STREQ(err.message, os_errno_str(EBADF));
    file_hash_close(job);
}

// ---- Texts and finals ----------------------------------------------------------------------

TEST(FileHashTexts, TextsThatDoNotFitAreErrors) {
    MemDevice dev{jt_test::random_bytes(3 * k_bs, 7)};
    file_hash_param p = mem_param(&dev, HASH_MODE_PMD5 | HASH_MODE_MD5);
    pl_error err{};
    file_hash *job = file_hash_open(&p, &err);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 3 * k_bs), 0);
    // "pmd5 " and three digests with two bars: 5 + 96 + 2 characters.
    char small[103];
    EXPECT_EQ(file_hash_get_records(job, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(err.code, VERR_BUFFER_OVERFLOW);
    // The digests were kept for a call with room.
    char room[104];
    ASSERT_EQ(file_hash_get_records(job, room, sizeof(room)), 0);
    EXPECT_EQ(strlen(room), 103u);
    str_vector vec;
    str_vector_init(&vec, STR_VEC_OWNED);
    ASSERT_EQ(file_hash_result_split(room, &vec), 0);
    EXPECT_EQ(vec.top, 3);
    EXPECT_EQ(strlen(vec.items[2]), 32u);
    EXPECT_EQ(file_hash_result_split("nodigests", &vec), -1);
    ASSERT_EQ(file_hash_result_split("pmd5 aa|bb\npsha1 cc", &vec), 0);
    EXPECT_EQ(vec.top, 2);
    EXPECT_STREQ(vec.items[1], "bb");
    str_vector_exit(&vec);
    // Then they are forgotten, and a null output only forgets.
    ASSERT_EQ(file_hash_get_records(job, room, sizeof(room)), 0);
    EXPECT_STREQ(room, "pmd5 ");
    EXPECT_EQ(file_hash_get_records(job, nullptr, 0), 0);

    char state[4096];
    ASSERT_EQ(file_hash_get_ctx(job, state, sizeof(state)), 0);
    const size_t need = strlen(state) + 1;
    err = {};
    EXPECT_EQ(file_hash_get_ctx(job, state, need - 1), -1);
    EXPECT_EQ(err.code, VERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(state, "");
    EXPECT_EQ(file_hash_get_ctx(job, state, need), 0);
    file_hash_close(job);
}

TEST(FileHashTexts, Finals) {
    MemDevice dev{jt_test::random_bytes(2 * k_bs, 8)};
    file_hash_param p =
        mem_param(&dev, HASH_MODE_MD5 | HASH_MODE_SHA1 | HASH_MODE_XXH3 | HASH_MODE_PSHA256);
    pl_error err{};
    file_hash *job = file_hash_open(&p, &err);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 2 * k_bs), 0);
    uint8_t out[64];
    // The first selected and wanted mode in the fixed order answers.
    uint8_t md5[16];
    pl_md5(dev.data.data(), dev.data.size(), md5);
    EXPECT_EQ(file_hash_final(job, HASH_MODE_MD5, out, 15), -1);
    EXPECT_EQ(err.code, VERR_BUFFER_OVERFLOW);
    ASSERT_EQ(file_hash_final(job, HASH_MODE_MD5 | HASH_MODE_XXH3, out, 16), 0);
    EXPECT_EQ(memcmp(out, md5, 16), 0);
    // A finished digest is not finished twice, and no batch feeds it any more.
    EXPECT_EQ(file_hash_final(job, HASH_MODE_MD5, out, 16), -1);
    EXPECT_EQ(err.code, VERR_INVALID_STATE);
    err = {};
    EXPECT_EQ(file_hash_cal(job, 0, k_bs), -1);
    EXPECT_EQ(err.code, VERR_INVALID_STATE);
    // Per-block and xxh3 finals leave their state as it is: asked twice, the same answer.
    uint8_t again[64];
    ASSERT_EQ(file_hash_final(job, HASH_MODE_PSHA256, out, 32), 0);
    ASSERT_EQ(file_hash_final(job, HASH_MODE_PSHA256, again, 32), 0);
    EXPECT_EQ(memcmp(out, again, 32), 0);
    EXPECT_EQ(file_hash_final(job, HASH_MODE_PSHA256, out, 31), -1);
    ASSERT_EQ(file_hash_final(job, HASH_MODE_XXH3, out, 16), 0);
    ASSERT_EQ(file_hash_final(job, HASH_MODE_XXH3, again, 16), 0);
    EXPECT_EQ(memcmp(out, again, 16), 0);
    // Nothing wanted that is selected.
    err = {};
    EXPECT_EQ(file_hash_final(job, HASH_MODE_SHA512 | HASH_MODE_PMD5, out, 64), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    file_hash_close(job);
}

// ---- The byte path -------------------------------------------------------------------------

// After the first batch set everything up, batches allocate nothing: not the reads, not the
// hand-over to the threads. The pool recycles its task records; it only grows to the most
// records ever out at once: those of one batch, and one per worker that has marked its block
// done but not yet given its record back (a busy machine may queue the next batch then): at
// most two batches of them in all, however many batches follow.
TEST(FileHashAllocations, NoneAfterTheFirstBatch) {
    constexpr int k_batch_blocks = 8;
    const struct {
        const char *what;
        uint32_t modes;
        uint8_t use_pool;
        long at_most;
    } cases[] = {
        {"hash_cal", HASH_MODE_ALL, 0, 0},
        {"thread per mode", HASH_MODE_ALL, 1, 0},
        {"pool", k_per_block, 1, 2 * k_batch_blocks},
    };
    constexpr int k_batches = 20;
    MemDevice dev{jt_test::random_bytes(k_batches * k_batch_blocks * k_bs, 10)};
    for (const auto &c : cases) {
        jt_test::AllocScan hooks;
        file_hash_param p = mem_param(&dev, c.modes);
        p.read_limit = static_cast<int64_t>(dev.data.size());
        p.read_chunk = 2 * k_bs;
        p.use_pool = c.use_pool;
        pl_error err{};
        file_hash *job = file_hash_open(&p, &err);
        ASSERT_NE(job, nullptr);
        constexpr uint64_t k_len = k_batch_blocks * k_bs;
        ASSERT_EQ(file_hash_cal(job, 0, k_len), 0);
        const long before = hooks.calls();
        for (int k = 1; k < k_batches; k++) ASSERT_EQ(file_hash_cal(job, k * k_len, k_len), 0);
        EXPECT_LE(hooks.calls() - before, c.at_most) << c.what;
        file_hash_close(job);
    }
}

// Workers that read runs of three blocks through handles of their own, on a ring of 18 blocks
// (three workers): the ring wraps five times in a batch of 100 blocks, and batches of 100 and
// 56 blocks end in a run of one or two blocks that takes the slots of a longer run whose task
// may still be releasing them. Every batch's records and the final digests are those of the
// job read by the calling thread. scripts/tsan.sh runs it under ThreadSanitizer.
TEST(FileHashThreads, WorkerRunsOfTwoLengthsOnAWrappingRing) {
    constexpr uint64_t k_blocks = 256;
    constexpr int32_t k_batch_blocks = 100;
    jt_test::ScratchDir dir;
    const std::string path = dir / "data";
    jt_test::write_file(path, jt_test::random_string(k_blocks * k_bs, 77));
    thread_pool_param tp{3, "test_pool", nullptr};
    thread_pool *pool = thread_pool_init(&tp);
    ASSERT_NE(pool, nullptr);
    for (const uint32_t modes : {k_per_block, uint32_t{HASH_MODE_ALL}}) {
        SCOPED_TRACE(modes);
        std::string seen[2];  // by the calling thread, by the workers
        for (int workers = 0; workers < 2; workers++) {
            file_ptr file(os_file_open(path.c_str(), OS_FILE_O_RDONLY));
            ASSERT_NE(file, nullptr);
            file_hash_param p{};
            p.hash_mode = modes;
            p.device = file.get();
            p.read_limit = static_cast<int64_t>(k_blocks * k_bs);
            p.read_chunk = 3 * k_bs;
            p.block_size = k_bs;
            p.block_count = k_batch_blocks;
            p.use_pool = static_cast<uint8_t>(workers);
            if (workers) {
                p.pool = pool;
                p.readers = &k_os_file_readers;
            }
            pl_error err{};
            file_hash *job = file_hash_open(&p, &err);
            ASSERT_NE(job, nullptr) << err_text(err);
            for (uint64_t block = 0; block < k_blocks; block += k_batch_blocks) {
                const uint64_t n = std::min<uint64_t>(k_batch_blocks, k_blocks - block);
                ASSERT_EQ(file_hash_cal(job, static_cast<int64_t>(block * k_bs), n * k_bs), 0)
                    << err_text(err);
                std::vector<char> rec(64 * 1024);
                ASSERT_EQ(file_hash_get_records(job, rec.data(), rec.size()), 0);
                seen[workers] += std::string(rec.data()) + "\n";
            }
            seen[workers] += finals_of(job, modes);
            EXPECT_EQ(file_hash_close(job), 0);
        }
        EXPECT_EQ(seen[1], seen[0]);
    }
    thread_ctx_exit(pool);
}

}  // namespace
