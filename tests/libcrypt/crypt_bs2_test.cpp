// Sector cipher: against an independent reference made from AES-ECB in Python, for lengths
// from one block to a little over 2 MiB at several offsets and 1, 3 and 8 workers; the unit
// and tail rules, slices finished by other workers' tasks, the key, the names, refused calls
// and the tail warning.
#include "libcrypt/crypt_bs2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/run_cmd.h"

namespace {

using jt_test::LogCapture;

using Ctx = c_ptr<cipher_bs_ctx, cipher_bs_close>;

const uint8_t kKey[64] = {0x27, 0x18, 0x28, 0x18, 0x28, 0x45, 0x90, 0x45, 0x23, 0x53, 0x60, 0x28,
                          0x74, 0x71, 0x35, 0x26, 0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93,
                          0x23, 0x84, 0x62, 0x64, 0x33, 0x83, 0x27, 0x95,
                          // Bytes past the first 32 are not key material.
                          0xde, 0xad, 0xbe, 0xef};

std::string key_hex() {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < CIPHER_BS_KEY_SIZE; i++) {
        s += digits[kKey[i] >> 4];
        s += digits[kKey[i] & 15];
    }
    return s;
}

Ctx open_keyed(int32_t workers, const uint8_t *key = kKey) {
    Ctx c(cipher_bs_open_workers("aes", workers));
    EXPECT_NE(nullptr, c);
    if (c) {
        EXPECT_EQ(0, cipher_setkey(c.get(), key));
    }
    return c;
}

std::string run(cipher_bs_ctx *c, bool decrypt, int64_t offset, std::string data) {
    auto *p = reinterpret_cast<uint8_t *>(data.data());
    const int r = decrypt ? cipher_bs_decrypt(c, offset, p, data.size())
                          : cipher_bs_encrypt(c, offset, p, data.size());
    EXPECT_EQ(0, r);
    return data;
}

struct RefCase {
    bool decrypt;
    int64_t offset;
    size_t length;
};

// One run of the reference for every case; results in case order.
std::vector<std::string> reference(const std::string &plain, const std::vector<RefCase> &cases) {
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "in", plain);
    std::string lines;
    for (const RefCase &c : cases)
        lines += std::string(c.decrypt ? "dec " : "enc ") + std::to_string(c.offset) + " " +
                 std::to_string(c.length) + "\n";
    const auto r = jt_test::run_cmd(
        "/usr/bin/python3",
        {JT_SOURCE_DIR "/tests/support/xts_ref.py", key_hex(), dir / "in", dir / "out"}, {}, lines);
    EXPECT_EQ(0, r.status) << r.err;
    const std::string all = jt_test::read_file(dir / "out");
    std::vector<std::string> out;
    size_t at = 0;
    for (const RefCase &c : cases) {
        out.push_back(all.substr(std::min(at, all.size()), c.length));
        at += c.length;
    }
    EXPECT_EQ(at, all.size());
    return out;
}

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

TEST(SectorCipherReference, MatchesTheReferenceForEveryLengthOffsetAndWorkerCount) {
    const size_t lengths[] = {
        16,                  // one block
        24,                  // one block and a tail
        512,                 // one unit
        520,                 // one unit and a tail of half a block
        1000,                // a unit and a partial unit with a tail
        64 * KiB,            // the largest buffer done on the calling thread
        64 * KiB + 16,       // the smallest split: one block beyond the units
        64 * KiB + 512 * 3,  // units that do not divide among the workers
        MiB + 24,            // a partial block at the end of the last slice
        2 * MiB,             // the copy engine's block
        2 * MiB + 4096 + 8,  // a little over 2 MiB, with a tail
    };
    const int64_t offsets[] = {0, 1024, 512LL * 123457, 512LL << 40};
    const std::string plain = jt_test::random_string(2 * MiB + 4096 + 8, 7);

    std::vector<RefCase> cases;
    for (int64_t off : offsets)
        for (size_t len : lengths) cases.push_back({false, off, len});
    // Decryption of data that was never encrypted checks the decryption on its own.
    for (size_t len : lengths) cases.push_back({true, 1024, len});
    const std::vector<std::string> want = reference(plain, cases);
    ASSERT_EQ(cases.size(), want.size());

    // With the processor's AES instructions where it has them, and with libcrypto's block
    // cipher and the tweaks around it.
    struct CpuAesScope {
        int saved = cipher_bs_cpu_aes(1);
        ~CpuAesScope() { cipher_bs_cpu_aes(saved); }
    } scope;
    for (const int cpu : {1, 0})
        for (int32_t workers : {1, 3, 8}) {
            cipher_bs_cpu_aes(cpu);
            Ctx c = open_keyed(workers);
            ASSERT_TRUE(c);
            for (size_t i = 0; i < cases.size(); i++) {
                const RefCase &rc = cases[i];
                SCOPED_TRACE(testing::Message()
                             << (cpu ? "cpu aes" : "libcrypto aes") << " workers " << workers
                             << (rc.decrypt ? " dec" : " enc") << " offset " << rc.offset
                             << " length " << rc.length);
                const std::string in = plain.substr(0, rc.length);
                const std::string got = run(c.get(), rc.decrypt, rc.offset, in);
                ASSERT_TRUE(got == want[i]) << "differs from the reference";
                // What was encrypted decrypts back at the same offset.
                if (!rc.decrypt) {
                    ASSERT_TRUE(run(c.get(), true, rc.offset, got) == in);
                }
            }
        }
}

TEST(SectorCipher, SplitEqualsEachUnitTransformedAlone) {
    const std::string plain = jt_test::random_string(2 * MiB, 11);
    const int64_t base = 512 * 1000;
    Ctx one = open_keyed(1);
    std::string units;
    for (size_t at = 0; at < plain.size(); at += 512)
        units += run(one.get(), false, base + static_cast<int64_t>(at), plain.substr(at, 512));
    for (int32_t workers : {1, 3, 6, 8}) {
        Ctx c = open_keyed(workers);
        EXPECT_TRUE(run(c.get(), false, base, plain) == units) << workers << " workers";
    }
}

// The slice of a worker that does not get to its task (late, or without a processor for a
// while) is finished by the tasks that do: here only one item's task runs at all, on the
// calling thread or on the pool, and the whole buffer still comes out transformed.
TEST(SectorCipher, SlicesLeftByTheirTasksAreFinishedByAnother) {
    static std::atomic<const cipher_bs_task *> runner{nullptr};
    static std::atomic<bool> decrypting{false};
    const auto only_runner = [](void *item) {
        if (item != runner.load()) return 0;
        return decrypting.load() ? cipher_bs_decrypt_task(item) : cipher_bs_encrypt_task(item);
    };
    const std::string plain = jt_test::random_string(2 * MiB + 4104, 17);
    const int64_t base = 512 * 77;
    Ctx one = open_keyed(1);
    const std::string enc = run(one.get(), false, base, plain);
    const std::string dec = run(one.get(), true, base, plain);
    struct Case {
        int32_t workers;
        int32_t runs;  // the one item whose task takes pieces
        bool decrypt;
    };
    for (const Case k :
         {Case{3, 0, false}, Case{3, 2, true}, Case{8, 5, false}, Case{8, 0, true}}) {
        Ctx c = open_keyed(k.workers);
        runner = &c->tasks[k.runs];
        decrypting = k.decrypt;
        std::string got = plain;
        EXPECT_EQ(0, cipher_bs(c.get(), base, reinterpret_cast<uint8_t *>(got.data()), got.size(),
                               only_runner));
        EXPECT_TRUE(got == (k.decrypt ? dec : enc))
            << k.workers << " workers, item " << k.runs << (k.decrypt ? " dec" : " enc");
    }
}

// On a busy machine the pool's workers may not get a processor for a long while: a call then
// does the work on its own thread rather than wait for them. Here they are all held up.
TEST(SectorCipher, ACallDoesNotWaitForWorkersThatDoNotStart) {
    const std::string plain = jt_test::random_string(2 * MiB, 21);
    Ctx one = open_keyed(1);
    const std::string want = run(one.get(), false, 0, plain);
    Ctx c = open_keyed(4);
    ASSERT_TRUE(c);
    static std::atomic<bool> hold{true};
    static std::atomic<int> held{0};
    hold = true;
    held = 0;
    const auto block = [](void *) {
        held++;
        while (hold.load()) std::this_thread::yield();
        return 0;
    };
    for (int i = 0; i < 3; i++) ASSERT_EQ(thead_ctx_create(c->pool, block, nullptr), 0);
    while (held.load() < 3) std::this_thread::yield();
    std::string got = plain;
    auto call = std::async(std::launch::async, [&] {
        return cipher_bs_encrypt(c.get(), 0, reinterpret_cast<uint8_t *>(got.data()), got.size());
    });
    const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    hold = false;
    EXPECT_TRUE(returned) << "the call waited for the held workers";
    EXPECT_EQ(call.get(), 0);
    EXPECT_TRUE(got == want);
    // The tasks that come late find their items done, and the next call works as usual.
    got = plain;
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 0, reinterpret_cast<uint8_t *>(got.data()), got.size()),
              0);
    EXPECT_TRUE(got == want);
}

TEST(SectorCipher, UnitNumberTailAndOffsetRules) {
    Ctx c = open_keyed(2);
    const std::string plain = jt_test::random_string(520, 3);
    const std::string enc = run(c.get(), false, 1024, plain);
    // The last 8 bytes are not a whole block and stay as they are; the 512 before them are
    // one unit on their own.
    EXPECT_EQ(plain.substr(512), enc.substr(512));
    EXPECT_EQ(run(c.get(), false, 1024, plain.substr(0, 512)), enc.substr(0, 512));
    // Another unit number gives other bytes, and decrypting there does not restore the plain.
    EXPECT_NE(enc.substr(0, 512), run(c.get(), false, 1536, plain).substr(0, 512));
    EXPECT_NE(plain, run(c.get(), true, 1536, enc));
    EXPECT_EQ(plain, run(c.get(), true, 1024, enc));
    // Identical blocks at different places of a unit encipher differently.
    const std::string zeros = run(c.get(), false, 0, std::string(512, '\0'));
    EXPECT_NE(zeros.substr(0, 16), zeros.substr(16, 16));
    // Fewer than 16 bytes: nothing to encipher.
    EXPECT_EQ("short", run(c.get(), false, 0, "short"));
}

TEST(SectorCipher, OnlyTheFirst32KeyBytesCount) {
    uint8_t other[64];
    memcpy(other, kKey, sizeof other);
    for (size_t i = 32; i < 64; i++) other[i] = static_cast<uint8_t>(~other[i]);
    Ctx a = open_keyed(1, kKey);
    Ctx b = open_keyed(1, other);
    const std::string plain = jt_test::random_string(4096, 5);
    EXPECT_EQ(run(a.get(), false, 0, plain), run(b.get(), false, 0, plain));
    other[31] ^= 1;
    Ctx d = open_keyed(1, other);
    EXPECT_NE(run(a.get(), false, 0, plain), run(d.get(), false, 0, plain));
    // A new key replaces the old one on every work item.
    ASSERT_EQ(0, cipher_setkey(a.get(), other));
    EXPECT_EQ(run(d.get(), false, 0, jt_test::random_string(MiB, 5)),
              run(a.get(), false, 0, jt_test::random_string(MiB, 5)));
}

TEST(SectorCipher, NamesAndOpen) {
    for (const char *bad : {"AES", "Aes", "aes ", "", "des"}) {
        cipher_bs_ctx *c = cipher_bs_open(bad);
        EXPECT_EQ(nullptr, c) << bad;
        cipher_bs_close(c);
    }
    EXPECT_EQ(nullptr, cipher_bs_open(nullptr));
    Ctx c(cipher_bs_open("aes"));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(CIPHER_BS_MODE_AES, c->mode);
    EXPECT_GE(c->workers, 1);
    str_vector *names = cipher_bs_names();
    ASSERT_NE(nullptr, names);
    ASSERT_EQ(1, names->top);
    EXPECT_STREQ("aes", names->items[0]);
    str_vector_free(names);
}

TEST(SectorCipher, RefusesCallsThatWouldCorruptData) {
    Ctx c(cipher_bs_open_workers("aes", 2));
    std::string buf(4096, 'x');
    auto *p = reinterpret_cast<uint8_t *>(buf.data());
    LogCapture log;
    EXPECT_EQ(-1, cipher_bs_encrypt(c.get(), 0, p, buf.size()));  // no key yet
    ASSERT_EQ(0, cipher_setkey(c.get(), kKey));
    EXPECT_EQ(-1, cipher_bs_encrypt(c.get(), 100, p, buf.size()));  // not a unit start
    EXPECT_EQ(-1, cipher_bs_decrypt(c.get(), -512, p, buf.size()));
    EXPECT_EQ(-1, cipher_bs_encrypt(c.get(), INT64_MAX - 511, p, buf.size()));  // past the end
    EXPECT_EQ(std::string(4096, 'x'), buf);
    EXPECT_EQ(4, log.count(LOG2_ERR, ""));
    EXPECT_EQ(0, cipher_bs_encrypt(c.get(), 0, nullptr, 0));
}

TEST(SectorCipher, UncipheredTailIsReportedOncePerHandle) {
    LogCapture log;
    Ctx a = open_keyed(2);
    Ctx b = open_keyed(2);
    run(a.get(), false, 0, std::string(512, 'a'));
    EXPECT_EQ(0, log.count(LOG2_WARN, "stay as they are"));
    run(a.get(), false, 0, std::string(100, 'a'));
    run(a.get(), true, 0, std::string(3 * MiB + 3, 'a'));
    EXPECT_EQ(1, log.count(LOG2_WARN, "stay as they are")) << log.dump();
    run(b.get(), false, 0, std::string(17, 'a'));
    EXPECT_EQ(2, log.count(LOG2_WARN, "stay as they are")) << log.dump();
}

}  // namespace
