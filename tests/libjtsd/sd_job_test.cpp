// Remote jobs against the test server, which runs the project's own jobs on its backing file:
// digests against the local job and md5sum, sha1sum, sha256sum, sha512sum, openssl and
// xxhsum, a hash resumed on a new connection, byte counts, fills checked with cmp, chained
// reads and writes against the local executors, and the version gates.
#include "libjtsd/sd_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/peer_run.h"

namespace {

using jt_test::jtsd_version;
using jt_test::JtsdFault;
using jt_test::JtsdRemote;

// Block size shared by the hash and byte-count jobs on both sides. 0x10000 is 65536 bytes, so
// k_size is 5 × 65536 + 1000 = 328680 bytes, six blocks in all.
constexpr uint64_t k_bs = 0x10000;
// Five blocks and a short one, hashed in steps of two blocks (the short block comes last).
constexpr size_t k_size = 5 * k_bs + 1000;
// Steps start at 0, 131072 and 262144. std::min cuts the last to 328680 − 262144 = 66536 bytes:
// one full block and the 1000-byte tail. So every step's records list two blocks.
constexpr uint64_t k_step = 2 * k_bs;

using LocalFile = c_ptr<os_file, os_file_close>;

// The file "f" of r's served directory holding content, opened read-write on r's connection
// (null when that failed: r.err says why); the request log starts empty after it.
jtsd_cli_file *serve_f(JtsdRemote &r, const std::string &content) {
    // The file is written before it is opened, so the server sees the content. With no connection,
    // r.open is never called and null comes back.
    jt_test::write_file(r.dir / "f", content);
    return r.conn != nullptr ? r.open("f") : nullptr;
}

// Requests 8, 20 and 50 sent to r's server since the last clear, as {cmd, code}.
std::vector<std::pair<int, int>> jobs_sent(JtsdRemote &r) {
    // One pair per logged request, in the order the server log returns them. Callers compare the
    // whole vector, so both count and order matter.
    std::vector<std::pair<int, int>> out;
    for (const auto &q : r.server.requests()) out.emplace_back(q.cmd, q.code);
    return out;
}

// The fd in lowercase hex with no prefix, the form expected at the start of the code-10103 request
// argument below. 32 bytes hold any 64-bit value in hex plus the NUL.
std::string hex_fd(const jtsd_cli_file *f) {
    char text[32];
    snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(f->fd));
    return text;
}

// The first word of each line a peer prints.
std::vector<std::string> peer_words(const std::string &cmd) {
    // Each tool prints one line per named file with the digest first, so the words come back in
    // the order the files were named.
    std::istringstream lines(jt_test::peer_output(cmd));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(jt_test::first_word(line));
    return out;
}

// Pairs one digest tool with the whole-file mode bit it matches. It also names the per-block mode
// whose records the tool must reproduce when run on each block as a separate file.
struct Peer {
    uint32_t bit;
    uint32_t per_block;
    const char *cmd;  // prints "digest ..." lines for the files named after it
};
// Each cmd gets file names appended. Only the first word of each output line is compared.
const Peer k_peers[] = {
    {HASH_MODE_MD5, HASH_MODE_PMD5, "md5sum"},
    {HASH_MODE_SHA1, HASH_MODE_PSHA1, "sha1sum"},
    {HASH_MODE_SHA256, HASH_MODE_PSHA256, "sha256sum"},
    {HASH_MODE_SHA512, HASH_MODE_PSHA512, "sha512sum"},
    {HASH_MODE_SM3, HASH_MODE_PSM3, "openssl dgst -sm3 -r"},
    {HASH_MODE_XXH3, HASH_MODE_PXXH3, "xxhsum -H2"},
};

// Per-block digests by mode name, gathered from record texts ("name d1|d2\nname ...").
void add_records(const std::string &text, std::map<std::string, std::vector<std::string>> *out) {
    // Each line splits at its first blank. The name before it keys the map, and the '|'-separated
    // digests after it are appended, so records of successive steps line up in block order. For
    // example, "x a|b" then "x c" leave x with {a, b, c}.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        // An ASSERT in a void helper ends only this helper on failure. The calling test goes on
        // with whatever records were gathered so far.
        ASSERT_NE(blank, std::string::npos) << line;
        std::istringstream list(line.substr(blank + 1));
        for (std::string d; std::getline(list, d, '|');) (*out)[line.substr(0, blank)].push_back(d);
    }
}

// What a hash over the file's steps gives: per-block records and final values.
struct HashResult {
    // Per-block digests by mode name, one entry per block across all steps.
    std::map<std::string, std::vector<std::string>> records;
    // Final digests by mode bit, each cut to that mode's digest size by file_hash_digest_size.
    std::map<uint32_t, std::string> finals;  // hexadecimal
};

// Starts the job once with block size k_bs and no state. Per step it calls hash_cal, which fills
// text, then hash_get2, whose records overwrite the same buffer before being parsed. Finals are
// fetched per bit afterwards. EXPECT keeps the helper running past a failed call so the comparison
// still reports.
HashResult remote_hash(jtsd_cli_file *f, uint32_t mode, pl_error *err) {
    HashResult out;
    EXPECT_EQ(jtsd_cli_hash_init(f, mode, k_bs, 0, nullptr), 0) << err->message;
    std::vector<char> text(65536);
    for (uint64_t off = 0; off < k_size; off += k_step) {
        EXPECT_EQ(jtsd_cli_hash_cal(f, static_cast<int64_t>(off), std::min(k_step, k_size - off),
                                    text.data(), static_cast<int32_t>(text.size())),
                  0)
            << err->message;
        EXPECT_EQ(jtsd_cli_hash_get2(f, text.data(), static_cast<int32_t>(text.size())), 0)
            << err->message;
        add_records(text.data(), &out.records);
    }
    // Walks single bits from 1 up to HASH_MODE_PXXH3 and fetches a final for each bit set in mode,
    // per-block modes included. A mode bit above PXXH3 gets no final. d's 64 bytes hold a SHA-512
    // digest.
    for (uint32_t bit = 1; bit <= HASH_MODE_PXXH3; bit <<= 1) {
        if (!(mode & bit)) continue;
        uint8_t d[64];
        EXPECT_EQ(jtsd_cli_hash_get(f, bit, d, sizeof(d)), 0) << err->message;
        out.finals[bit] = jt_test::to_hex(d, file_hash_digest_size(bit));
    }
    return out;
}

// Local twin of remote_hash: the same steps through file_hash on a read-only handle with
// read_limit k_size. Records come from file_hash_get_records after each step, finals from
// file_hash_final. The job is closed here; LocalFile closes the handle when it leaves scope.
HashResult local_hash(const std::string &path, uint32_t mode) {
    HashResult out;
    LocalFile file(os_file_open(path.c_str(), OS_FILE_O_RDONLY));
    EXPECT_NE(file, nullptr);
    pl_error err{};
    file_hash_param p{};
    p.hash_mode = mode;
    p.device = file.get();
    p.block_size = k_bs;
    p.read_limit = static_cast<int64_t>(k_size);
    file_hash *job = file_hash_open(&p, &err);
    EXPECT_NE(job, nullptr) << err.message;
    std::vector<char> text(65536);
    for (uint64_t off = 0; off < k_size; off += k_step) {
        EXPECT_EQ(file_hash_cal(job, static_cast<int64_t>(off), std::min(k_step, k_size - off)), 0);
        EXPECT_EQ(file_hash_get_records(job, text.data(), text.size()), 0);
        add_records(text.data(), &out.records);
    }
    for (uint32_t bit = 1; bit <= HASH_MODE_PXXH3; bit <<= 1) {
        if (!(mode & bit)) continue;
        uint8_t d[64];
        EXPECT_EQ(file_hash_final(job, bit, d, sizeof(d)), 0);
        out.finals[bit] = jt_test::to_hex(d, file_hash_digest_size(bit));
    }
    file_hash_close(job);
    return out;
}

// Seed 5 fixes the content. Records and finals must match the local job exactly, map keys
// included.
TEST(JtsdJobs, RemoteDigestsEqualTheLocalJobAndThePeers) {
    const std::string content = jt_test::random_string(k_size, 5);
    JtsdRemote r;
    jtsd_cli_file *const file = serve_f(r, content);
    ASSERT_NE(file, nullptr) << r.err.message;
    const HashResult remote = remote_hash(file, HASH_MODE_ALL, &r.err);
    const HashResult local = local_hash(r.dir / "f", HASH_MODE_ALL);
    EXPECT_EQ(remote.records, local.records);
    EXPECT_EQ(remote.finals, local.finals);

    // The blocks as files of their own, for the per-block digests of the peers.
    jt_test::ScratchDir blocks;
    std::string names;
    // Offsets 0 to 327680 in 65536 steps give six files, b10 to b15. substr clamps the last one to
    // its 1000 bytes, so the peers' per-block digests cover the short block too.
    for (size_t i = 0, off = 0; off < k_size; ++i, off += k_bs) {
        const std::string name = blocks / ("b" + std::to_string(10 + i));
        jt_test::write_file(name, content.substr(off, k_bs));
        names += " " + name;
    }
    for (const Peer &p : k_peers) {
        SCOPED_TRACE(p.cmd);
        // The whole served file gives exactly one line, whose digest must equal the remote final
        // for the matching bit.
        const std::vector<std::string> whole = peer_words(std::string(p.cmd) + " " + (r.dir / "f"));
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(remote.finals.at(p.bit), whole[0]);
        const std::string name = file_hash_mode_str(p.per_block);
        // The tool's digests of b10..b15, in order, must equal the remote per-block records filed
        // under that mode's name.
        EXPECT_EQ(remote.records.at(name), peer_words(std::string(p.cmd) + names));
    }
}

// Seed 6. The first part hands a job's state from one connection to another. The second checks
// that an oversized state is refused before anything is sent.
TEST(JtsdJobs, HashResumedOnANewConnection) {
    const std::string content = jt_test::random_string(k_size, 6);
    JtsdRemote r;
    jtsd_cli_file *const file = serve_f(r, content);
    ASSERT_NE(file, nullptr);
    // Two steps, then the state text goes to a job on another connection for the rest.
    const uint32_t mode = HASH_MODE_MD5 | HASH_MODE_SHA256 | HASH_MODE_XXH3 | HASH_MODE_PSHA1;
    std::vector<char> text(65536);
    const auto cap = static_cast<int32_t>(text.size());
    ASSERT_EQ(jtsd_cli_hash_init(file, mode, k_bs, 0, ""), 0);
    // Two full steps cover bytes 0 to 262143. After the second hash_cal, text holds the state,
    // which is copied before the buffer is reused.
    for (uint64_t off = 0; off < 2 * k_step; off += k_step) {
        ASSERT_EQ(jtsd_cli_hash_cal(file, static_cast<int64_t>(off), k_step, text.data(), cap), 0);
    }
    const std::string state = text.data();
    {
        // A second connection to the same server. Its job starts from the saved state and is fed
        // only the remaining 66536 bytes from offset 262144.
        jt_test::JtsdConnPtr again(jtsd_cli_connect(r.server.url("/").c_str(), nullptr, &r.err));
        jtsd_cli_file *f = jtsd_cli_open(again.get(), "/f", OS_FILE_O_RDONLY);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(jtsd_cli_hash_init(f, mode, k_bs, 0, state.c_str()), 0);
        ASSERT_EQ(jtsd_cli_hash_cal(f, 2 * k_step, k_size - 2 * k_step, text.data(), cap), 0);
        // A one-pass local hash with the same mode supplies the finals. Only finals are compared,
        // for every bit in mode, PSHA1 included.
        const HashResult one_pass = local_hash(r.dir / "f", mode);
        for (const auto &[bit, digest] : one_pass.finals) {
            uint8_t d[64];
            ASSERT_EQ(jtsd_cli_hash_get(f, bit, d, sizeof(d)), 0);
            EXPECT_EQ(jt_test::to_hex(d, file_hash_digest_size(bit)), digest)
                << file_hash_mode_str(bit);
        }
    }

    // Every mode: a block size that leaves bytes in the digests' buffers and the column sums
    // of a long run (past 2^28, over a million blocks) make a state the server cannot hold.
    // The start is refused and sends nothing: never an empty or a cut state.
    ASSERT_EQ(jtsd_cli_hash_init(file, HASH_MODE_ALL, 1000, 0, ""), 0);
    // Block size 1000 over 100000 bytes makes 100 blocks on the first handle, so text holds a real
    // state for every mode.
    ASSERT_EQ(jtsd_cli_hash_cal(file, 0, 100000, text.data(), cap), 0);
    std::istringstream lines(text.data());
    std::string big;
    // Lines starting with 'p' keep their name and item count, but each comma-separated item
    // becomes the same fixed eight-character value. Other lines stay as they are. Lines are joined
    // with '\n' and no trailing newline.
    for (std::string line; std::getline(lines, line);) {
        if (!big.empty()) big += "\n";
        if (line[0] != 'p') {
            big += line;
            continue;
        }
        const size_t items = static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
        big += line.substr(0, line.find(' '));
        for (size_t i = 0; i < items; ++i) big += (i == 0 ? " " : ",") + std::string("1fe0a5c3");
    }
    // The rebuilt state must exceed 4096 bytes for the refusal below to mean anything.
    EXPECT_GT(big.size(), 4096u);
    // Clearing the log lets the last check prove that the refused init sent no request at all.
    r.server.clear_requests();
    EXPECT_EQ(jtsd_cli_hash_init(file, HASH_MODE_ALL, 1000, 0, big.c_str()), -1);
    EXPECT_EQ(r.err.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(r.err.message, "hash state too long for the server");
    EXPECT_TRUE(r.server.requests().empty());
}

// Seed 7. Byte counts are compared step by step, then two fills on the served file are checked
// byte for byte.
TEST(JtsdJobs, ByteCountsAndFills) {
    const std::string content = jt_test::random_string(k_size, 7);
    JtsdRemote r;
    jtsd_cli_file *const file = serve_f(r, content);
    ASSERT_NE(file, nullptr);
    // Byte counts, step by step, equal the local job's.
    ASSERT_EQ(jtsd_cli_bcount_init(file, 0, k_bs, 0, nullptr), 0) << r.err.message;
    LocalFile lf(os_file_open((r.dir / "f").c_str(), OS_FILE_O_RDONLY));
    pl_error lerr{};
    file_bcount_param p{};
    p.device = lf.get();
    p.block_size = k_bs;
    file_bcount *local = file_bcount_open(&p, &lerr);
    ASSERT_NE(local, nullptr);
    std::vector<char> remote_text(8192);
    std::vector<char> local_text(8192);
    for (uint64_t off = 0; off < k_size; off += k_step) {
        const uint64_t len = std::min(k_step, k_size - off);
        // The text the remote cal returns must equal the local job's context text after the same
        // step.
        ASSERT_EQ(jtsd_cli_bcount_cal(file, static_cast<int64_t>(off), len, remote_text.data(),
                                      static_cast<int32_t>(remote_text.size())),
                  0);
        ASSERT_EQ(file_bcount_cal(local, static_cast<int64_t>(off), len), 0);
        ASSERT_EQ(file_bcount_get_ctx(local, local_text.data(), local_text.size()), 0);
        EXPECT_STREQ(remote_text.data(), local_text.data());
    }
    // The job is closed before its device is released, since p.device points at lf's handle.
    file_bcount_close(local);
    lf.reset();

    // One value over a range: exactly those bytes, against a file Python made.
    ASSERT_EQ(jtsd_cli_pwritex_init(file, 0xa5, 4096), 0);
    EXPECT_EQ(jtsd_cli_pwritex(file, 0xa5, 10000, 3000), 10000) << r.err.message;
    const std::string want = r.dir / "want";
    // Python writes a copy of the served file with bytes 3000 to 12999 set to 0xa5. The size stays
    // 328680 because 13000 lies inside the file. cmp exiting 0 means no byte differs.
    ASSERT_EQ(
        jt_test::run_cmd("python3 -c \"import sys; d=bytearray(open(sys.argv[1],'rb').read());"
                         " d[3000:13000]=bytes([0xa5])*10000; open(sys.argv[2],'wb').write(d)\" " +
                         (r.dir / "f") + " " + want + " 2>&1"),
        0);
    EXPECT_EQ(jt_test::run_cmd("cmp " + want + " " + (r.dir / "f")), 0);

    // Random bytes change the range and nothing around it.
    const std::string before = jt_test::read_file(r.dir / "f");
    // Value 256 fits in no single byte and selects random bytes here. 8192 of them land at offset
    // 20000, so bytes 20000 to 28191 change.
    ASSERT_EQ(jtsd_cli_pwritex_init(file, 256, 4096), 0);
    EXPECT_EQ(jtsd_cli_pwritex(file, 256, 8192, 20000), 8192);
    const std::string after = jt_test::read_file(r.dir / "f");
    ASSERT_EQ(after.size(), before.size());
    // Bytes before 20000, and from 28192 = 20000 + 8192 onward, must be unchanged.
    EXPECT_EQ(after.substr(0, 20000), before.substr(0, 20000));
    EXPECT_EQ(after.substr(28192), before.substr(28192));
    EXPECT_NE(after.substr(20000, 8192), before.substr(20000, 8192));
    // The two 4096-byte halves differ, so the range is not one 4096-byte block written twice.
    EXPECT_NE(after.substr(20000, 4096), after.substr(24096, 4096));
}

// A chained read list: base, then {offset, length} per range.
std::string read_list(uint64_t base, const std::vector<std::pair<int32_t, int32_t>> &ranges) {
    // Layout: an 8-byte little-endian base, then 8 bytes per range, offset then length, each a
    // little-endian uint32. For example, base 1000 with the single range {0, 100} makes 16 bytes.
    std::string out(8, '\0');
    store_le<uint64_t>(reinterpret_cast<uint8_t *>(out.data()), base);
    for (const auto &[off, len] : ranges) {
        uint8_t e[8];
        store_le<uint32_t>(e, static_cast<uint32_t>(off));
        store_le<uint32_t>(e + 4, static_cast<uint32_t>(len));
        out.append(reinterpret_cast<char *>(e), 8);
    }
    return out;
}

// Adapters for file_chain_ops. The target pointer t is the os_file handle passed as the executor's
// first argument.
int64_t local_pread(void *t, void *buf, size_t len, int64_t off) {
    return os_file_pread(static_cast<os_file *>(t), buf, len, off);
}
int64_t local_pwrite(void *t, const void *buf, size_t len, int64_t off) {
    return os_file_pwrit(static_cast<os_file *>(t), buf, len, off);
}
// errno is read when this is called, so it reflects the most recent failing call before it.
void local_error(void *, pl_error *errp) {
    ERRP_SET(errp, os_verr_get(errno), "local");
}
// The same ops table serves both local chained executors below.
constexpr file_chain_ops k_local_ops = {local_pread, local_pwrite, local_error};

// Seed 8. The served file and a local copy with the same content get the same read list and write
// list; replies and final bytes must match.
TEST(JtsdJobs, ChainedReadsAndWritesMatchTheLocalExecutors) {
    const std::string content = jt_test::random_string(k_size, 8);
    JtsdRemote r;
    jtsd_cli_file *const file = serve_f(r, content);
    ASSERT_NE(file, nullptr);
    jt_test::write_file(r.dir / "local", content);
    LocalFile lf(os_file_open((r.dir / "local").c_str(), OS_FILE_O_RDWR));
    ASSERT_NE(lf, nullptr);

    // Scattered ranges; the last crosses the end of the file.
    const std::string rlist = read_list(1000, {{0, 100},
                                               {70000, 4096},
                                               {5000, 300},
                                               {200, 50},
                                               {static_cast<int32_t>(k_size - 1500), 4000}});
    // The ranges are out of order. The last starts at 328680 − 1500 = 327180 and asks for 4000
    // bytes, 2500 past the end. All lengths sum to 8546, well within these 20000-byte buffers.
    std::vector<char> remote(20000);
    std::vector<char> local(20000);
    const int64_t rn = jtsd_cli_cpread(file, rlist.data(), static_cast<int64_t>(rlist.size()),
                                       remote.data(), static_cast<int64_t>(remote.size()));
    const int64_t ln = file_chain_cpread_buf(lf.get(), &k_local_ops, rlist.data(),
                                             static_cast<int64_t>(rlist.size()), local.data(),
                                             static_cast<int64_t>(local.size()), nullptr);
    // Only the first ln bytes count. The remote count must equal ln, and those bytes must match.
    ASSERT_GT(ln, 0);
    EXPECT_EQ(rn, ln) << r.err.message;
    EXPECT_EQ(std::string(remote.data(), static_cast<size_t>(ln)),
              std::string(local.data(), static_cast<size_t>(ln)));

    // The same write list on both files: the same reply and the same bytes.
    std::string wlist(8, '\0');
    // Write list with base 4096. Each 8-byte header is followed by len payload bytes from a random
    // string seeded with the offset, so both files receive the same data.
    store_le<uint64_t>(reinterpret_cast<uint8_t *>(wlist.data()), 4096);
    // Unordered writes: 10 bytes at 0, 5000 at 60000 and 1 at 300.
    const std::pair<int32_t, int32_t> writes[] = {{0, 10}, {60000, 5000}, {300, 1}};
    for (const auto &[off, len] : writes) {
        uint8_t e[8];
        store_le<uint32_t>(e, static_cast<uint32_t>(off));
        store_le<uint32_t>(e + 4, static_cast<uint32_t>(len));
        wlist.append(reinterpret_cast<char *>(e), 8);
        wlist += jt_test::random_string(static_cast<size_t>(len), static_cast<uint32_t>(off));
    }
    const int64_t rw = jtsd_cli_cpwrite(file, wlist.data(), static_cast<int64_t>(wlist.size()),
                                        remote.data(), static_cast<int64_t>(remote.size()));
    const int64_t lw = file_chain_cpwrite_buf(lf.get(), &k_local_ops, wlist.data(),
                                              static_cast<int64_t>(wlist.size()), local.data(),
                                              static_cast<int64_t>(local.size()), nullptr);
    // The local reply is 12 bytes. The remote reply must have the same length and the same bytes.
    ASSERT_EQ(lw, 12);
    EXPECT_EQ(rw, lw) << r.err.message;
    EXPECT_EQ(std::string(remote.data(), 12), std::string(local.data(), 12));
    // The local handle is closed before cmp compares the two whole files, which must be identical.
    lf.reset();
    EXPECT_EQ(jt_test::run_cmd("cmp " + (r.dir / "local") + " " + (r.dir / "f")), 0);
}

TEST(JtsdJobs, GatesLimitsAndRepliesThatCannotBeTrusted) {
    using Op = std::function<int64_t(jtsd_cli_file *)>;
    // Each case runs op on a fresh server at version ver. It checks the return value, the error
    // code, the requests sent and, when fault.cmd is nonzero, the handling of an injected reply.
    struct Case {
        const char *what;
        std::string ver;
        Op op;
        int64_t result;
        int32_t code;  // of the error record
        std::vector<std::pair<int, int>> sent;
        JtsdFault fault;  // with cmd 0: none
    };
    // A cmd of 0 marks no fault; the loop adds a fault only when cmd is nonzero.
    const JtsdFault none(JtsdFault::no_reply, 0);
    // A fault that answers request 8 with the given code and text. Texts below are built with
    // explicit lengths so they end in a NUL. The "9" case checks that a reply without one is still
    // read as 9.
    auto reply = [](int code, std::string text) {
        return JtsdFault(JtsdFault::reply_data, 8, code, 0, std::move(text));
    };
    const int32_t upgrade = VERR_NOT_IMPLEMENTED;
    const int32_t bad = VERR_NET_PROTOCOL_ERROR;
    const int32_t inval = VERR_INVALID_PARAMETER;
    // mask and buf are captured by reference and shared by the cases; mask holds the last digest
    // list read.
    uint64_t mask = 0;
    char buf[64];
    // Gate cases expect VERR_NOT_IMPLEMENTED and an empty log. 1.6.2 reports mask 1023 with no
    // request, while 1.6.3 asks with code 10110 and gets 4095. Values above 32 bits fail with
    // VERR_INVALID_PARAMETER before sending. Malformed replies give VERR_NET_PROTOCOL_ERROR after
    // one request: "11" counts more than the 10 asked, and 18446744073709551626 is 2^64 + 10.
    const std::vector<Case> cases = {
        {"1.6.2: xxh3 needs 1.6.3",
         "1.6.2",
         [](jtsd_cli_file *f) { return jtsd_cli_hash_init(f, 0x400, 4096, 0, ""); },
         -1,
         upgrade,
         {},
         none},
        {"1.6.2: the first ten modes start",
         "1.6.2",
         [](jtsd_cli_file *f) { return jtsd_cli_hash_init(f, 0x3, 4096, 0, ""); },
         0,
         0,
         {{8, 10103}},
         none},
        {"1.5.8: no remote hashing",
         "1.5.8",
         [](jtsd_cli_file *f) { return jtsd_cli_hash_init(f, 0x1, 4096, 0, ""); },
         -1,
         upgrade,
         {},
         none},
        {"1.6.1: the fill writer is not prepared",
         "1.6.1",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex_init(f, 7, 4096); },
         0,
         0,
         {},
         none},
        {"1.6.1: fills by request 50",
         "1.6.1",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 7, 10, 5); },
         10,
         0,
         {{50, -1}},
         none},
        {"1.5.1: no fills",
         "1.5.1",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 7, 10, 5); },
         -1,
         upgrade,
         {},
         none},
        {"1.6.1: no byte counts",
         "1.6.1",
         [](jtsd_cli_file *f) { return jtsd_cli_bcount_init(f, 0, 4096, 0, nullptr); },
         -1,
         upgrade,
         {},
         none},
        {"1.6.2: the first ten digests without asking",
         "1.6.2",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_algs(f, &mask) == 0 ? int64_t(mask) : -1; },
         1023,
         0,
         {},
         none},
        {"1.6.3: the server's list",
         "1.6.3",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_algs(f, &mask) == 0 ? int64_t(mask) : -1; },
         4095,
         0,
         {{8, 10110}},
         none},
        {"1.6.8: records without a buffer",
         "1.6.8",
         [](jtsd_cli_file *f) { return jtsd_cli_hash_get2(f, nullptr, 0); },
         0,
         0,
         {},
         none},
        {"1.6.7: no records",
         "1.6.7",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_get2(f, buf, sizeof(buf)); },
         -1,
         upgrade,
         {},
         none},
        {"a block size above 32 bits",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_hash_init(f, 0x1, 1ull << 32, 0, ""); },
         -1,
         inval,
         {},
         none},
        {"a hash length above 32 bits",
         "1.8.5",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_cal(f, 0, 1ull << 32, buf, sizeof(buf)); },
         -1,
         inval,
         {},
         none},
        {"a fill length above 32 bits",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 1ull << 32, 0); },
         -1,
         inval,
         {},
         none},
        {"a fill block size above 32 bits",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex_init(f, 0, 1ull << 33); },
         -1,
         inval,
         {},
         none},
        {"a byte-count state too long for the server",
         "1.8.5",
         [](jtsd_cli_file *f) {
             // The temporary string lives until the call returns. Its 4090 characters are refused
             // as too long for the server, so init fails before any request is sent.
             return jtsd_cli_bcount_init(f, 0, 4096, 0, std::string(4090, '1').c_str());
         },
         -1,
         inval,
         {},
         none},
        {"a fill reply that is no number",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 10, 0); },
         -1,
         bad,
         {{8, 10108}},
         reply(10108, std::string("1x", 3))},
        {"a fill reply counting more than asked",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 10, 0); },
         -1,
         bad,
         {{8, 10108}},
         reply(10108, std::string("11", 3))},
        {"a negative fill reply",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 10, 0); },
         -1,
         bad,
         {{8, 10108}},
         reply(10108, std::string("-1", 3))},
        {"an empty fill reply",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 10, 0); },
         -1,
         bad,
         {{8, 10108}},
         reply(10108, std::string(1, '\0'))},
        {"a fill reply past 64 bits",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 10, 0); },
         -1,
         bad,
         {{8, 10108}},
         reply(10108, std::string("18446744073709551626", 21))},
        {"a fill reply without its NUL",
         "1.8.5",
         [](jtsd_cli_file *f) { return jtsd_cli_pwritex(f, 0, 10, 0); },
         9,
         0,
         {{8, 10108}},
         reply(10108, "9")},
        {"a digest list that is no number",
         "1.8.5",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_algs(f, &mask); },
         -1,
         bad,
         {{8, 10110}},
         reply(10110, std::string("fffg", 5))},
        {"a digest list with a prefix",
         "1.8.5",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_algs(f, &mask); },
         -1,
         bad,
         {{8, 10110}},
         reply(10110, std::string("0xfff", 6))},
        {"a state text longer than the buffer",
         "1.8.5",
         [&](jtsd_cli_file *f) { return jtsd_cli_hash_cal(f, 0, 10, buf, 8); },
         -1,
         bad,
         {{8, 10104}},
         reply(10104, "md5 0123456789")},
    };
    // Each case gets a new server at its version, serving the 16-byte "0123456789abcdef", so no
    // file content or log carries over between cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JtsdRemote r(jtsd_version(c.ver));
        jtsd_cli_file *const file = serve_f(r, "0123456789abcdef");
        ASSERT_NE(file, nullptr) << r.err.message;
        // The fault is added after the open, so it hits only the case's own operation.
        if (c.fault.cmd != 0) r.server.add_fault(c.fault);
        EXPECT_EQ(c.op(file), c.result) << r.err.message;
        // A successful case expects code 0, so the error record must stay clear when nothing
        // fails.
        EXPECT_EQ(r.err.code, c.code) << r.err.message;
        if (c.code == upgrade) {
            EXPECT_STREQ(r.err.message, "not supported, please upgrade jtsd to the latest version");
        }
        EXPECT_EQ(jobs_sent(r), c.sent);
        // For the 1.6.2 hash start, the argument must begin with the fd in hex, a tab, mode 0x3
        // written as 3, and another tab.
        if (c.sent == std::vector<std::pair<int, int>>{{8, 10103}}) {
            EXPECT_EQ(r.server.requests()[0].arg.rfind(hex_fd(file) + "\t3\t", 0), 0u)
                << r.server.requests()[0].arg;
        }
        // Request 50 carries fill value 7 as its mode. Ten bytes at offset 5 replace "56789abcde",
        // leaving "01234", ten 0x07 bytes and the final "f".
        if (c.sent == std::vector<std::pair<int, int>>{{50, -1}}) {
            EXPECT_EQ(r.server.requests()[0].mode, 7);
            EXPECT_EQ(jt_test::read_file(r.dir / "f"), "01234" + std::string(10, '\7') + "f");
        }
    }
}

}  // namespace
