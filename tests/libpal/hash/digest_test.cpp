// Digests: published vectors, peers, splits at block boundaries, state texts across processes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/hash/hash_util.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "support/log_capture.h"
#include "support/peer_run.h"

using jt_test::to_hex;

namespace {

// The operations of one digest behind one interface, so every case runs over every digest.
struct Alg {
    // Matches the names used in k_vectors and in the child's job lines; alg() looks an entry up by
    // it.
    const char *name;
    const char *peer;  // command that prints the digest of a file as its first word
    // Feeds [0, n) in pieces split at the ascending cut positions and returns the hex digest.
    std::string (*digest)(const uint8_t *p, size_t n, const std::vector<size_t> &cuts);
    // Returns the state text of a context that has been fed the first k bytes.
    std::string (*state_after)(const uint8_t *p, size_t k);
    // Reads a state text into a fresh context and finishes it with the rest; nullopt when
    // the text is refused.
    std::optional<std::string> (*resume)(const std::string &state, const uint8_t *p, size_t n);
    size_t items;  // items of the state text; 0 for XXH3's hexadecimal form
};

// Adapts one C digest API (init, update, final, state get and set, digest size D) to the Alg
// function shapes, so each algorithm needs only a type alias.
template <typename Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *), int (*Get)(const Ctx *, char *, size_t),
          int (*Set)(Ctx *, const char *), size_t D>
struct Plain {
    // cuts must be ascending and at most n: each piece is cut - at bytes, and a smaller cut would
    // wrap the unsigned length.
    static std::string digest(const uint8_t *p, size_t n, const std::vector<size_t> &cuts) {
        Ctx c;
        Init(&c);
        size_t at = 0;
        for (size_t cut : cuts) {
            Update(&c, p + at, cut - at);
            at = cut;
        }
        // The piece after the last cut, or all the data when cuts is empty.
        Update(&c, p + at, n - at);
        uint8_t d[D];
        Final(&c, d);
        return to_hex(d, D);
    }
    static std::string state_after(const uint8_t *p, size_t k) {
        Ctx c;
        Init(&c);
        Update(&c, p, k);
        // 4096 bytes holds every text here; the death test at the end shows that an MD5 text which
        // does not fit stops the process.
        char buf[4096];
        EXPECT_EQ(Get(&c, buf, sizeof(buf)), 0);
        return buf;
    }
    static std::optional<std::string> resume(const std::string &state, const uint8_t *p, size_t n) {
        Ctx c;
        // Set is applied to a freshly initialised context, so a refused text leaves nothing
        // half-loaded to finish.
        Init(&c);
        if (Set(&c, state.c_str()) != 0) return std::nullopt;
        Update(&c, p, n);
        uint8_t d[D];
        Final(&c, d);
        return to_hex(d, D);
    }
};

// The XXH3-128 context comes from pl_xxh3_128_new, so each function frees it on every path,
// including a refused state text.
struct Xxh3 {
    static std::string digest(const uint8_t *p, size_t n, const std::vector<size_t> &cuts) {
        pl_xxh3_128_ctx *c = pl_xxh3_128_new();
        size_t at = 0;
        for (size_t cut : cuts) {
            pl_xxh3_128_update(c, p + at, cut - at);
            at = cut;
        }
        pl_xxh3_128_update(c, p + at, n - at);
        uint8_t d[16];
        pl_xxh3_128_final(c, d);
        pl_xxh3_128_free(c);
        return to_hex(d, 16);
    }
    static std::string state_after(const uint8_t *p, size_t k) {
        pl_xxh3_128_ctx *c = pl_xxh3_128_new();
        pl_xxh3_128_update(c, p, k);
        char buf[4096];
        EXPECT_EQ(pl_xxh3_128_get_ctx(c, buf, sizeof(buf)), 0);
        pl_xxh3_128_free(c);
        return buf;
    }
    static std::optional<std::string> resume(const std::string &state, const uint8_t *p, size_t n) {
        pl_xxh3_128_ctx *c = pl_xxh3_128_new();
        std::optional<std::string> r;
        // r stays empty when the text is refused; the context is still freed below.
        if (pl_xxh3_128_set_ctx(c, state.c_str()) == 0) {
            pl_xxh3_128_update(c, p, n);
            uint8_t d[16];
            pl_xxh3_128_final(c, d);
            r = to_hex(d, 16);
        }
        pl_xxh3_128_free(c);
        return r;
    }
};

using Md5 =
    Plain<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx, 16>;
using Sha1 = Plain<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx,
                   pl_sha1_set_ctx, 20>;
using Sha256 = Plain<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final,
                     pl_sha256_get_ctx, pl_sha256_set_ctx, 32>;
using Sha512 = Plain<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final,
                     pl_sha512_get_ctx, pl_sha512_set_ctx, 64>;
using Sm3 =
    Plain<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx, 32>;

// items is the number of comma-separated fields per state text; for MD5, items 4 and 5 hold the
// bit count and 6 to 69 the 64-byte block, as Md5StateAfter100Bytes reads them.
const Alg k_algs[] = {
    {"md5", "md5sum", Md5::digest, Md5::state_after, Md5::resume, 70},
    {"sha1", "sha1sum", Sha1::digest, Sha1::state_after, Sha1::resume, 71},
    {"sha256", "sha256sum", Sha256::digest, Sha256::state_after, Sha256::resume, 74},
    {"sha512", "sha512sum", Sha512::digest, Sha512::state_after, Sha512::resume, 138},
    {"sm3", "openssl dgst -sm3 -r", Sm3::digest, Sm3::state_after, Sm3::resume, 74},
    {"xxh3", "xxhsum -H2", Xxh3::digest, Xxh3::state_after, Xxh3::resume, 0},
};

const Alg &alg(const std::string &name) {
    for (const Alg &a : k_algs) {
        if (name == a.name) return a;
    }
    // An unknown name is an error in the test data; aborting in the child makes run_child's
    // exit-status check fail.
    std::abort();
}

// Writes data to a temporary file and returns the first word of the peer's output, the reference
// digest.
std::string peer_digest(const Alg &a, const std::vector<uint8_t> &data) {
    jt_test::TempFile f(data.data(), data.size());
    int status = -1;
    const std::string out = jt_test::peer_output(std::string(a.peer) + " " + f.path(), &status);
    EXPECT_EQ(status, 0) << a.peer;
    return jt_test::first_word(out);
}

// Child side of the cross-process test: the test binary re-executes itself with these
// variables set. Each line of the jobs file is "name offset state"; the child reads each
// state text into a fresh context, continues with the data from the offset on and prints
// "name offset digest" (or "refused").
const int k_child_hook = [] {
    // Runs during static initialisation, before gtest starts; in an ordinary run the variable is
    // unset and the hook only stores 0.
    const char *jobs_path = getenv("JT_DIGEST_CHILD_JOBS");
    if (jobs_path == nullptr) return 0;
    std::ifstream dt(getenv("JT_DIGEST_CHILD_DATA"), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(dt)),
                                    std::istreambuf_iterator<char>());
    std::ifstream jobs(jobs_path);
    std::string name, state;
    size_t k = 0;
    // State texts hold no spaces, so each reads as one token; reading stops at end of file or at a
    // malformed line.
    while (jobs >> name >> k >> state) {
        // When k equals the data size the remaining length is 0, and only Final runs after Set.
        const auto r = alg(name).resume(state, data.data() + k, data.size() - k);
        printf("%s %zu %s\n", name.c_str(), k, r ? r->c_str() : "refused");
    }
    fflush(stdout);
    // _exit skips gtest and all destructors, so the child prints nothing but job lines.
    _exit(0);
}();

// Runs the jobs in a new process of this program; returns its output.
std::string run_child(const std::string &jobs, const std::vector<uint8_t> &data) {
    jt_test::TempFile jf(jobs.data(), jobs.size());
    jt_test::TempFile df(data.data(), data.size());
    int fds[2];
    // A failed pipe returns a text that cannot match the expected output, so the comparison fails.
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout becomes the pipe's write end before exec, so the re-executed
        // program's printf output reaches the parent.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The job and data files belong to the parent's TempFile objects, which outlive the child
        // because the parent waits for it before returning.
        setenv("JT_DIGEST_CHILD_JOBS", jf.path().c_str(), 1);
        setenv("JT_DIGEST_CHILD_DATA", df.path().c_str(), 1);
        // /proc/self/exe re-runs this same binary, so the state text is read in a process that
        // shares no memory with the one that wrote it.
        execl("/proc/self/exe", "digest_resume_child", static_cast<char *>(nullptr));
        // Reached only if exec failed; 127 makes the status check fail.
        _exit(127);
    }
    // The parent must close its write end, or read would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    (void)k_child_hook;
    return out;
}

// Runs body once with the processor's own instructions (SHA extensions, the AVX2 or AVX-512
// builds of SHA-512 and SM3, where it has them) and once with the portable compression,
// restoring the choice afterwards.
template <typename F>
void for_each_sha_path(F &&body) {
    // The value returned for -1 is kept as prev and restored after both runs.
    const int prev = pl_hash_cpu_ext(-1);
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode ? "processor's instructions" : "portable");
        pl_hash_cpu_ext(mode);
        body();
    }
    pl_hash_cpu_ext(prev);
}

// 56 bytes: the 0x80 byte and the 8-byte length no longer fit the 64-byte block (56 + 1 + 8 = 65),
// so the padding spills into a second block.
const std::string k_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes: the same spill for SHA-512's 128-byte block with its 16-byte length, 112 + 1 + 16 =
// 129.
const std::string k_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rs"
    "mnopqrstnopqrstu";

struct Vector {
    const char *alg;
    std::string msg;
    const char *hex;
};

// Published digests of each message, compared as text with the to_hex output.
const Vector k_vectors[] = {
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f"
     "63b931bd47417a81a538327af927da3e"},
    {"sha512", k_896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "33a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"sm3", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"sm3", "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
};

TEST(Digest, PublishedVectorsOneShotAndStreamed) {
    for_each_sha_path([] {
        for (const Vector &v : k_vectors) {
            SCOPED_TRACE(std::string(v.alg) + " of " + std::to_string(v.msg.size()) + " bytes");
            const auto *p = reinterpret_cast<const uint8_t *>(v.msg.data());
            const size_t n = v.msg.size();
            // An empty cuts list feeds the whole message in one call.
            EXPECT_EQ(alg(v.alg).digest(p, n, {}), v.hex);
            // Byte by byte for the short ones, in odd pieces for the million.
            std::vector<size_t> cuts;
            // Read as c < n; c += (n > 1000 ? 4099 : 1): a cut at every position for the short
            // messages, every 4099th for the million; 4099 is no multiple of 64 or 128, so the
            // pieces straddle blocks.
            for (size_t c = n > 1000 ? 4099 : 1; c<n; c += n> 1000 ? 4099 : 1) cuts.push_back(c);
            EXPECT_EQ(alg(v.alg).digest(p, n, cuts), v.hex);
        }
    });
}

TEST(Digest, OneShotFunctionsMatchStreaming) {
    // 777 bytes is 12 blocks of 64 plus 9, or 6 blocks of 128 plus 9, so the data ends mid-block.
    const auto data = jt_test::random_bytes(777, 1);
    // 64 bytes holds the largest digest, SHA-512's; each comparison reads only its own algorithm's
    // length.
    uint8_t d[64];
    pl_md5(data.data(), data.size(), d);
    EXPECT_EQ(to_hex(d, 16), Md5::digest(data.data(), data.size(), {}));
    pl_sha1(data.data(), data.size(), d);
    EXPECT_EQ(to_hex(d, 20), Sha1::digest(data.data(), data.size(), {}));
    pl_sha256(data.data(), data.size(), d);
    EXPECT_EQ(to_hex(d, 32), Sha256::digest(data.data(), data.size(), {}));
    pl_sha512(data.data(), data.size(), d);
    EXPECT_EQ(to_hex(d, 64), Sha512::digest(data.data(), data.size(), {}));
    pl_sm3(data.data(), data.size(), d);
    EXPECT_EQ(to_hex(d, 32), Sm3::digest(data.data(), data.size(), {}));
    pl_xxh3_128(data.data(), data.size(), d);
    EXPECT_EQ(to_hex(d, 16), Xxh3::digest(data.data(), data.size(), {}));
}

// Lengths around every padding and block boundary of the 64- and 128-byte block digests,
// and around XXH3's 240-byte and 256-byte internal limits.
const size_t k_peer_sizes[] = {0,   1,   55,  56,  57,  63,  64,  65,  111, 112,  113,
                               119, 120, 127, 128, 129, 240, 241, 256, 257, 1000, 65537};

TEST(Digest, RandomInputsMatchPeers) {
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<std::unique_ptr<jt_test::TempFile>> files;
    std::string paths;
    for (size_t n : k_peer_sizes) {
        inputs.push_back(jt_test::random_bytes(n, static_cast<uint32_t>(n) * 7 + 3));
        files.push_back(std::make_unique<jt_test::TempFile>(inputs.back().data(), n));
        paths += " " + files.back()->path();
    }
    for (const Alg &a : k_algs) {
        // One peer run for all inputs: one output line per file, in order.
        int status = -1;
        const std::string out = jt_test::peer_output(std::string(a.peer) + paths, &status);
        ASSERT_EQ(status, 0) << a.peer;
        size_t at = 0;
        for (const auto &data : inputs) {
            SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(data.size()) + " bytes");
            // Each line is cut out at its newline and only the first word is kept, which drops
            // whatever the peer prints after the digest.
            const size_t eol = out.find('\n', at);
            ASSERT_NE(eol, std::string::npos);
            const std::string want =
                jt_test::first_word(std::string_view(out).substr(at, eol - at));
            at = eol + 1;
            // Both compression paths must produce the same peer digest.
            for_each_sha_path([&] { EXPECT_EQ(a.digest(data.data(), data.size(), {}), want); });
        }
    }
}

TEST(Digest, EverySplitPointGivesTheSameDigest) {
    // 300 bytes runs past two 128-byte blocks, so every boundary listed below can be reached.
    const auto data = jt_test::random_bytes(300, 42);
    for (const Alg &a : k_algs) {
        SCOPED_TRACE(a.name);
        const std::string want = peer_digest(a, data);
        for_each_sha_path([&] {
            // cut runs from 0 to 300 inclusive, so an empty first or last update is included.
            for (size_t cut = 0; cut <= data.size(); ++cut) {
                ASSERT_EQ(a.digest(data.data(), data.size(), {cut}), want) << "cut at " << cut;
            }
            // Two cuts, the first on each block-related boundary, the second anywhere after.
            for (size_t c1 : {0, 55, 56, 63, 64, 111, 112, 127, 128}) {
                // c2 starts at c1, so an empty middle piece is tried as well.
                for (size_t c2 = c1; c2 <= data.size(); c2 += 7) {
                    ASSERT_EQ(a.digest(data.data(), data.size(), {c1, c2}), want)
                        << "cuts at " << c1 << ", " << c2;
                }
            }
        });
    }
}

TEST(Digest, ExtensionAndPortableCompressionAgreeOnLongInput) {
    if (!pl_hash::cpu_has_sha_ext()) GTEST_SKIP() << "processor has no SHA extensions";
    // 1 MiB runs far more blocks through each path than the other tests do.
    const auto data = jt_test::random_bytes(1 << 20, 9);
    std::string ext1, ext256, port1, port256;
    const int prev = pl_hash_cpu_ext(-1);
    // Each switch must report the requested mode, or the comparison would run the same path twice.
    ASSERT_EQ(pl_hash_cpu_ext(1), 1);
    ext1 = Sha1::digest(data.data(), data.size(), {});
    ext256 = Sha256::digest(data.data(), data.size(), {});
    ASSERT_EQ(pl_hash_cpu_ext(0), 0);
    port1 = Sha1::digest(data.data(), data.size(), {});
    port256 = Sha256::digest(data.data(), data.size(), {});
    pl_hash_cpu_ext(prev);
    EXPECT_EQ(ext1, port1);
    EXPECT_EQ(ext256, port256);
}

TEST(Digest, StateTextContinuesInAnotherProcess) {
    const auto data = jt_test::random_bytes(700, 5);
    std::string jobs, want;
    for (const Alg &a : k_algs) {
        const std::string digest = peer_digest(a, data);
        // 0 is a fresh context, 101 stops mid-block, 300 further on, and 700 is all the data,
        // which leaves nothing to feed after the state is read.
        for (size_t k : {size_t{0}, size_t{101}, size_t{300}, size_t{700}}) {
            jobs += std::string(a.name) + " " + std::to_string(k) + " " +
                    a.state_after(data.data(), k) + "\n";
            // Every split of one algorithm must finish at the same peer digest of the whole 700
            // bytes.
            want += std::string(a.name) + " " + std::to_string(k) + " " + digest + "\n";
        }
    }
    EXPECT_EQ(run_child(jobs, data), want);
}

// Splits at each comma; a text without commas is one item, so the empty text gives one empty item
// and n commas give n + 1 items.
std::vector<std::string> split_items(const std::string &text) {
    std::vector<std::string> items;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        items.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos) return items;
        at = comma + 1;
    }
}

TEST(Digest, StateTextsHaveTheirItemCountsAndForm) {
    const auto data = jt_test::random_bytes(300, 6);
    for (const Alg &a : k_algs) {
        if (a.items == 0) continue;
        SCOPED_TRACE(a.name);
        // 213 bytes is 3 blocks of 64 plus 21, or one of 128 plus 85, so block bytes appear in the
        // text.
        const std::string st = a.state_after(data.data(), 213);
        EXPECT_EQ(split_items(st).size(), a.items);
        // Only lower-case hex digits and commas may appear.
        EXPECT_EQ(st.find_first_not_of("0123456789abcdef,"), std::string::npos) << st;
        for (const std::string &item : split_items(st)) {
            // A value other than 0 must not start with 0; an empty item passes too, because its
            // first char is the terminator.
            EXPECT_TRUE(item == "0" || item[0] != '0') << "leading zero in " << item;
        }
    }
}

TEST(Digest, Md5StateAfter100Bytes) {
    const auto data = jt_test::random_bytes(150, 7);
    // 100 bytes is one compressed block of 64 with 36 bytes held, so items 6 to 41 carry
    // data[64..99].
    const auto items = split_items(Md5::state_after(data.data(), 100));
    ASSERT_EQ(items.size(), 70u);
    EXPECT_EQ(items[4], "320");  // 800 bits
    EXPECT_EQ(items[5], "0");
    for (size_t i = 0; i < 36; ++i) {
        // Each block byte is one hex item, parsed back with strtoul in base 16.
        EXPECT_EQ(strtoul(items[6 + i].c_str(), nullptr, 16), data[64 + i]) << i;
    }
}

TEST(Digest, Sha256StateAfter70Bytes) {
    const auto data = jt_test::random_bytes(70, 8);
    // 70 bytes is one compressed block plus 6 held bytes, which items 10 to 15 carry.
    const auto items = split_items(Sha256::state_after(data.data(), 70));
    ASSERT_EQ(items.size(), 74u);
    EXPECT_EQ(items[0], "230");  // 560 bits
    EXPECT_EQ(items[9], "6");    // bytes in the block
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(strtoul(items[10 + i].c_str(), nullptr, 16), data[64 + i]) << i;
    }
}

// Replaces item i of a state text.
std::string with_item(const std::string &state, size_t i, const std::string &value) {
    // items.at throws for an index past the end, so a wrong index stops the test instead of
    // extending the text.
    auto items = split_items(state);
    items.at(i) = value;
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + items[k];
    return out;
}

TEST(Digest, HostileStateTextsAreRefusedAndLeaveTheContextAlone) {
    const auto data = jt_test::random_bytes(200, 10);
    for (const Alg &a : k_algs) {
        if (a.items == 0) continue;
        SCOPED_TRACE(a.name);
        const std::string good = a.state_after(data.data(), 77);
        // One hex digit more than a value can hold: SHA-512's 138 items carry 64-bit values of 16
        // digits, the others 32-bit values of 8.
        const std::string word_hex_too_long = std::string(a.items == 138 ? 17 : 9, '1');
        // Each case keeps most of a valid text and breaks one rule: the item count, an empty or
        // non-hex item, a sign or 0x prefix, a value too wide, a byte over 0xff, an embedded
        // space, or the right number of items all left empty.
        const std::vector<std::string> bad = {
            "",
            good.substr(0, good.rfind(',')),  // one item short
            good + ",0",                      // one item over
            with_item(good, 0, ""),
            with_item(good, 0, "zz"),
            with_item(good, 0, "-1"),
            with_item(good, 0, "0x1"),
            with_item(good, 1, word_hex_too_long),
            with_item(good, a.items - 1, "100"),  // a block byte over 0xff
            with_item(good, a.items - 1, "1 2"),
            std::string(a.items - 1, ','),
        };
        for (size_t i = 0; i < bad.size(); ++i) {
            // resume returns nullopt as soon as Set refuses, so the null data pointer is never fed
            // in these cases.
            EXPECT_FALSE(a.resume(bad[i], nullptr, 0).has_value())
                << "case " << i << ": " << bad[i];
        }
        // Leading zeros and upper-case digits are still numbers.
        EXPECT_TRUE(a.resume(with_item(good, a.items - 1, "00F"), nullptr, 0).has_value());
    }
    // Counts that cannot come from whole bytes, or a SHA-256 fill beyond its block.
    const std::string md5 = Md5::state_after(data.data(), 77);
    // MD5 counts 616 bits, 0x268, for 77 bytes; 0x269 = 617 cannot come from whole bytes.
    EXPECT_FALSE(Md5::resume(with_item(md5, 4, "269"), nullptr, 0));
    const std::string s256 = Sha256::state_after(data.data(), 77);
    EXPECT_FALSE(Sha256::resume(with_item(s256, 9, "40"), nullptr, 0));  // fill 64
    // 0xffffffff is a fill far past the 64-byte block.
    EXPECT_FALSE(Sha256::resume(with_item(s256, 9, "ffffffff"), nullptr, 0));
    EXPECT_FALSE(Sha256::resume(with_item(s256, 9, "c"), nullptr, 0));  // fill disagrees with count
    // 77 bytes keep 13 in the block, so a fill of 12 disagrees with count 0x268; a count of 0x60 =
    // 96 bits, or 12 bytes, agrees with it and the text is accepted.
    EXPECT_TRUE(Sha256::resume(with_item(with_item(s256, 0, "60"), 9, "c"), nullptr, 0));
}

TEST(Digest, RefusedStateTextLeavesTheContextUntouched) {
    pl_md5_ctx c;
    pl_md5_init(&c);
    pl_md5_update(&c, "abcdef", 6);
    pl_md5_ctx before = c;
    // Three items fall far short of MD5's 70, and the byte comparison shows that Set wrote nothing
    // before refusing.
    EXPECT_EQ(pl_md5_set_ctx(&c, "1,2,3"), -1);
    EXPECT_EQ(memcmp(&c, &before, sizeof(c)), 0);
    pl_sha256_ctx s;
    pl_sha256_init(&s);
    pl_sha256_update(&s, "abcdef", 6);
    pl_sha256_ctx sbefore = s;
    char text[4096];
    pl_sha256_get_ctx(&s, text, sizeof(text));
    // sbefore was copied before Get, so the comparison covers both Get and the refused Set, whose
    // only flaw is a fill of 64.
    EXPECT_EQ(pl_sha256_set_ctx(&s, with_item(text, 9, "40").c_str()), -1);
    EXPECT_EQ(memcmp(&s, &sbefore, sizeof(s)), 0);
}

TEST(Digest, BitCountsCarryIntoTheHighWord) {
    // A state just below 2^32 bits (512 MiB fed) continued with 1 KiB: the counts carry.
    pl_md5_ctx m;
    pl_md5_init(&m);
    char text[4096];
    pl_md5_get_ctx(&m, text, sizeof(text));
    // Item 4 is MD5's low count word; 0xfffffe00 bits plus 1 KiB's 0x2000 bits is 0x1_00001e00, so
    // the high word becomes 1 and the low one 0x1e00.
    ASSERT_EQ(pl_md5_set_ctx(&m, with_item(text, 4, "fffffe00").c_str()), 0);
    std::vector<uint8_t> kib(1024, 0x5a);
    pl_md5_update(&m, kib.data(), kib.size());
    EXPECT_EQ(m.count_hi, 1u);
    EXPECT_EQ(m.count_lo, 0x1e00u);
    pl_sha1_ctx s;
    pl_sha1_init(&s);
    pl_sha1_get_ctx(&s, text, sizeof(text));
    // SHA-1 keeps its low count in item 5 and gets the same carry.
    ASSERT_EQ(pl_sha1_set_ctx(&s, with_item(text, 5, "fffffe00").c_str()), 0);
    pl_sha1_update(&s, kib.data(), kib.size());
    EXPECT_EQ(s.count_hi, 1u);
    EXPECT_EQ(s.count_lo, 0x1e00u);
    pl_sm3_ctx t;
    pl_sm3_init(&t);
    pl_sm3_get_ctx(&t, text, sizeof(text));
    // SM3's count in item 0 moves by bytes: 0xffffff00 + 0x400 = 0x1_00000300.
    ASSERT_EQ(pl_sm3_set_ctx(&t, with_item(text, 0, "ffffff00").c_str()), 0);
    pl_sm3_update(&t, kib.data(), kib.size());
    EXPECT_EQ(t.count_hi, 1u);
    EXPECT_EQ(t.count_lo, 0x300u);
    pl_sha512_ctx w;
    pl_sha512_init(&w);
    pl_sha512_get_ctx(&w, text, sizeof(text));
    // SHA-512's low count is 64 bits wide: 0xfffffffffffffc00 plus 0x2000 bits carries 1 out and
    // leaves 0x1c00.
    ASSERT_EQ(pl_sha512_set_ctx(&w, with_item(text, 8, "fffffffffffffc00").c_str()), 0);
    pl_sha512_update(&w, kib.data(), kib.size());
    EXPECT_EQ(w.count_hi, 1u);
    EXPECT_EQ(w.count_lo, 0x1c00u);
}

// Updates of 4 GiB and more: the block feeding every digest shares must not cut the length
// to 32 bits. Only the pages it copies from are touched, so this runs in no time.
TEST(Digest, BlockFeedingTakesMoreThan4GiBInOneCall) {
    // 2^32 + 65 bytes, a length that would look like 65 if cut to 32 bits.
    const size_t n = (size_t{1} << 32) + 65;
    // An anonymous mapping reads as zeros, and MAP_NORESERVE lets 4 GiB be mapped without backing
    // it.
    void *m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    const auto *p = static_cast<const uint8_t *>(m);
    // Fill 0 starts on a block boundary; fill 10 first tops up the held block with 54 data bytes,
    // so the direct blocks start at p + 54.
    for (size_t fill : {size_t{0}, size_t{10}}) {
        uint8_t block[64];
        memset(block, 0xee, sizeof(block));
        size_t blocks = 0;
        const uint8_t *next = nullptr;  // where the straight-from-data blocks must continue
        // The callback gets either the held block or a run of k blocks read straight from the
        // data; the direct runs must follow one another without gaps.
        pl_hash::feed_blocks<64>(block, fill, p, n, [&](const uint8_t *q, size_t k) {
            if (q != block) {
                EXPECT_EQ(q, next == nullptr ? p + (fill ? 64 - fill : 0) : next);
                next = q + 64 * k;
            }
            blocks += k;
        });
        // (0 + n) / 64 and (10 + n) / 64 both come to 2^26 + 1.
        EXPECT_EQ(blocks, (fill + n) / 64) << fill;
        // The tail kept in the block is the last (fill + n) % 64 bytes, all zero.
        const size_t rest = (fill + n) % 64;
        // rest is 1 for fill 0 and 11 for fill 10; the zeros come from the mapping.
        for (size_t i = 0; i < rest; ++i) EXPECT_EQ(block[i], 0) << i;
        if (fill == 0) {
            EXPECT_EQ(block[rest], 0xee);  // nothing written past the tail
        }
    }
    munmap(m, n);
}

TEST(Digest, FinalZeroesMd5AndSha1Contexts) {
    // A value-initialised context is all zeros, the state final must leave behind.
    const pl_md5_ctx zero_md5{};
    const pl_sha1_ctx zero_sha1{};
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, "abc", 3);
    // 20 bytes fits both the MD5 and the SHA-1 digest.
    uint8_t d[20];
    pl_md5_final(&m, d);
    EXPECT_EQ(memcmp(&m, &zero_md5, sizeof(m)), 0);
    pl_sha1_ctx s;
    pl_sha1_init(&s);
    pl_sha1_update(&s, "abc", 3);
    pl_sha1_final(&s, d);
    EXPECT_EQ(memcmp(&s, &zero_sha1, sizeof(s)), 0);
    pl_sha512_init(nullptr);  // ignored
}

TEST(Digest, Md5Str) {
    // 33 bytes is 32 hex digits and a terminator; the stale text shows that each call overwrites
    // it.
    char out[33] = "stale";
    pl_md5_str("abc", out);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    pl_md5_str("", out);
    // Empty input gives an empty text here, not the digest of nothing.
    EXPECT_STREQ(out, "");
}

// File sizes around the 2 MiB read piece: empty, short, one byte under, exactly one piece (the
// next read is empty), one byte over, and several pieces.
constexpr size_t k_file_sizes[] = {0, 1, 0x200000 - 1, 0x200000, 0x200000 + 1, 5 * 0x100000 + 3};

TEST(Digest, Md5FileMatchesMd5sum) {
    std::vector<std::unique_ptr<jt_test::TempFile>> files;
    std::string paths;
    for (size_t n : k_file_sizes) {
        const auto data = jt_test::random_bytes(n, static_cast<uint32_t>(n) + 3);
        files.push_back(std::make_unique<jt_test::TempFile>(data.data(), n));
        paths += " " + files.back()->path();
    }
    int status = -1;
    const std::string out = jt_test::peer_output("md5sum" + paths, &status);
    ASSERT_EQ(status, 0);
    std::string want, got;
    size_t at = 0;
    for (const auto &f : files) {
        const size_t eol = out.find('\n', at);
        ASSERT_NE(eol, std::string::npos);
        // The expected digests come from md5sum's lines, taken in file order.
        want += jt_test::first_word(std::string_view(out).substr(at, eol - at)) + "\n";
        at = eol + 1;
        uint8_t d[16];
        ASSERT_EQ(pl_md5_file(f->path().c_str(), d), 0) << f->path();
        char text[33] = "stale";
        ASSERT_EQ(pl_md5_file_str(f->path().c_str(), text), 0);
        // The text form must be the hex of the binary form for the same file.
        EXPECT_EQ(std::string(text), jt_test::to_hex(d, 16));
        got += std::string(text) + "\n";
    }
    EXPECT_EQ(got, want);
}

TEST(Digest, Md5FileFailuresLeaveTheDigestAlone) {
    uint8_t d[16];
    memset(d, 0xa5, sizeof(d));
    char text[33] = "stale";
    // The empty path is refused just like a missing file and a directory.
    for (const char *path : {"/nonexistent-dir/none", "/", ""}) {
        EXPECT_EQ(pl_md5_file(path, d), -1) << path;
        EXPECT_EQ(pl_md5_file_str(path, text), -1) << path;
        // A failure empties the text output.
        EXPECT_STREQ(text, "") << path;
    }
    // The binary digest keeps its 0xa5 fill through every failure.
    for (uint8_t b : d) EXPECT_EQ(b, 0xa5);
}

TEST(Digest, Xxh3StateTextHoldsNoAddressAndIsChecked) {
    const auto data = jt_test::random_bytes(1000, 11);
    // The text is the whole context in hex, 1152 characters, and it ends with a pointer field
    // written as zeros.
    const std::string good = Xxh3::state_after(data.data(), 300);
    ASSERT_EQ(good.size(), 1152u);
    EXPECT_EQ(good.substr(1152 - 16), std::string(16, '0'));  // the secret pointer
    // Field offsets in hexadecimal characters: bufferedSize 1024, useSeed 1032,
    // nbStripesSoFar 1040, totalLen 1056, nbStripesPerBlock 1072, secretLimit 1088,
    // seed 1104, reserved 1120, secret pointer 1136.
    auto patch = [&](size_t at, const std::string &hex) {
        std::string s = good;
        s.replace(at, hex.size(), hex);
        return s;
    };
    struct Case {
        const char *what;
        std::string text;
    };
    // Each case changes one field or the length of the good text, and every one must be refused.
    const Case bad[] = {
        {"empty", ""},
        {"short", good.substr(2)},
        {"long", good + "00"},
        {"not hexadecimal", patch(10, "zz")},
        {"buffered beyond the buffer", patch(1024, "01010000")},
        {"stripes beyond a block", patch(1040, "1000000000000000")},
        {"seeded", patch(1032, "01000000")},
        {"other secret size", patch(1088, "8800000000000000")},
        {"other stripes per block", patch(1072, "1100000000000000")},
        {"pointer given", patch(1136, "0010000000000000")},
        {"total below buffered", patch(1056, "0100000000000000")},
        {"nothing buffered after overflow", patch(1024, "00000000")},
    };
    pl_xxh3_128_ctx *c = pl_xxh3_128_new();
    pl_xxh3_128_update(c, "xyz", 3);
    pl_xxh3_128_ctx before;
    // The whole context is copied so that each refusal can be checked to leave it unchanged, byte
    // for byte.
    memcpy(&before, c, sizeof(before));
    for (const Case &k : bad) {
        // A capture per case collects whatever a refusal logs.
        jt_test::LogCapture log;
        EXPECT_EQ(pl_xxh3_128_set_ctx(c, k.text.c_str()), -1) << k.what;
        EXPECT_EQ(memcmp(c, &before, sizeof(before)), 0) << k.what;
    }
    // The good text is still accepted afterwards, so the refusals were due to the texts and not to
    // a broken context.
    EXPECT_EQ(pl_xxh3_128_set_ctx(c, good.c_str()), 0);
    pl_xxh3_128_free(c);
    // A short state whose buffer holds everything: consistent counts are required.
    const std::string small = Xxh3::state_after(data.data(), 10);
    std::string s = small;
    // Only the first two hex characters of totalLen change, to 0b = 11.
    s.replace(1056, 2, "0b");  // totalLen 11 with 10 buffered
    EXPECT_FALSE(Xxh3::resume(s, nullptr, 0).has_value());
    // The unchanged state after 10 bytes, fed the other 990, must give the one-shot digest of all
    // 1000.
    EXPECT_EQ(Xxh3::resume(small, data.data() + 10, 990), Xxh3::digest(data.data(), 1000, {}));
}

TEST(Digest, Xxh3GetCtxFailsOnASmallBuffer) {
    pl_xxh3_128_ctx *c = pl_xxh3_128_new();
    // 100 characters cannot hold the 1152-character text, so the call must fail and leave the
    // output empty.
    char small[100] = "x";
    jt_test::LogCapture log;
    EXPECT_EQ(pl_xxh3_128_get_ctx(c, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(log.has(LOG2_ERR, "str_bin_encode_hex failed"));
    pl_xxh3_128_free(c);
}

TEST(DigestDeathTest, GetCtxIntoATooSmallBufferStops) {
    pl_md5_ctx m;
    pl_md5_init(&m);
    char small[64];
    // MD5's 70 items need at least 139 characters (70 digits and 69 commas), more than 64, and
    // this call ends the process instead of returning -1.
    EXPECT_DEATH(pl_md5_get_ctx(&m, small, sizeof(small)), "");
}

}  // namespace
