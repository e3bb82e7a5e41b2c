// Compression methods: look-up by name and number, the bound, "none" and LZ4 packing checked
// against python3-lz4's raw block functions, hostile packed data and the scratch buffer.
#include "libpack/zcomp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/memory.h"
#include "support/jtz_oracle.h"
#include "support/file_fixture.h"
#include "support/test_data.h"

namespace {

// A context that closes itself.
struct Ctx {
    // Value-initialized, so inst and buf start null and id starts at 0 until the constructor sets
    // it.
    zcomp_ctx c{};
    Ctx(const char *name, int32_t id) {
        // snprintf with the field's size cuts a name that is too long and terminates it, so the
        // copy stays inside c.name.
        snprintf(c.name, sizeof(c.name), "%s", name);
        c.id = id;
    }
    // Closing here releases the method and any scratch buffer at the end of each loop pass or
    // test, even when a failed ASSERT leaves the test early.
    ~Ctx() { zcomp_close(&c); }
};

// Each case sets both a name and a number. A non-empty name decides alone: "none" with number 1
// gives id 0. An empty name falls back to the number. On failure the id stays as given, so "LZ4"
// with 1 keeps id 1.
TEST(Zcomp, OpensByNameFirstThenByNumber) {
    struct Case {
        const char *what, *name;
        int32_t id;
        int want_rc;
        int32_t want_id;
    };
    const Case cases[] = {
        {"lz4 by name", "lz4", 0, 0, 1},
        {"none by name overrides the number", "none", 1, 0, 0},
        {"names are case-sensitive", "LZ4", 1, -1, 1},
        {"unknown name", "zstd", 0, -1, 0},
        {"empty name takes number 0", "", 0, 0, 0},
        {"empty name takes number 1", "", 1, 0, 1},
        {"number 2 is no method", "", 2, -1, 2},
        {"negative number", "", -1, -1, -1},
    };
    for (const Case &c : cases) {
        // A fresh Ctx per case, so a method opened by one case never carries into the next.
        Ctx ctx(c.name, c.id);
        EXPECT_EQ(zcomp_open_ex(&ctx.c), c.want_rc) << c.what;
        EXPECT_EQ(ctx.c.id, c.want_id) << c.what;
        // inst is set exactly when open succeeds, so it serves as the opened flag.
        EXPECT_EQ(ctx.c.inst != nullptr, c.want_rc == 0) << c.what;
    }
}

// Without a terminator inside the field the name is refused, and the number 1 is not tried
// instead, since that would have opened lz4.
TEST(Zcomp, NameFillingTheWholeFieldIsRefused) {
    Ctx ctx("", 1);
    memset(ctx.c.name, 'l', sizeof(ctx.c.name));  // no terminator inside the field
    EXPECT_EQ(zcomp_open_ex(&ctx.c), -1);
    EXPECT_EQ(ctx.c.inst, nullptr);
}

TEST(Zcomp, ReopenClosesTheOldMethodAndAFailedOpenLeavesItClosed) {
    Ctx ctx("lz4", 0);
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    // A scratch buffer is taken under lz4 so the reopen below can be seen to drop it.
    ASSERT_NE(zcomp_alloc_align_pagesize(&ctx.c, 100), nullptr);
    strcpy(ctx.c.name, "none");
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    EXPECT_EQ(ctx.c.id, 0);
    EXPECT_EQ(ctx.c.buf, nullptr);  // the scratch buffer went with the old method
    strcpy(ctx.c.name, "bad");
    // After this failed open, pack returns -1, so the "none" method opened above was not kept.
    EXPECT_EQ(zcomp_open_ex(&ctx.c), -1);
    char out[8];
    EXPECT_EQ(zcomp_pack(&ctx.c, "abc", 3, out, sizeof(out)), -1);
    // Close returns 0 on a context whose last open failed.
    EXPECT_EQ(zcomp_close(&ctx.c), 0);
    EXPECT_EQ(zcomp_close(&ctx.c), 0);  // twice is harmless
}

TEST(Zcomp, ClosedContextPacksAndUnpacksNothing) {
    zcomp_ctx c{};
    char in[4] = "abc", out[64];
    // A zeroed context has no inst, so pack and unpack return -1; a null context is refused the
    // same way.
    EXPECT_EQ(zcomp_pack(&c, in, 3, out, sizeof(out)), -1);
    EXPECT_EQ(zcomp_unpack(&c, in, 3, out, sizeof(out)), -1);
    EXPECT_EQ(zcomp_pack(nullptr, in, 3, out, sizeof(out)), -1);
}

// The bound is n + n/255 + 16: for 255 that is 255 + 1 + 16 = 272, and for 0 it is 16. Any length
// above 0x7E000000 gives 0 instead of a size.
TEST(Zcomp, PackBoundIsTheLz4BoundAndZeroAboveItsInputLimit) {
    const struct {
        int n, want;
    } cases[] = {
        {0, 16},         {255, 272},   {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16},
        {0x7E000001, 0}, {INT_MAX, 0}, {-1, 0},  // 0xFFFFFFFF as an unsigned length
    };
    for (const auto &c : cases) EXPECT_EQ(zcomp_pack_bound(c.n), c.want) << c.n;
}

// "none" copies with no header, so the packed size equals the input size, and for pack and unpack
// alike the output must hold the whole input.
TEST(Zcomp, NoneCopiesAndRefusesAnOutputTooSmall) {
    Ctx ctx("none", 0);
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    const std::string in = "0123456789abcdefghij";
    char out[20] = {};
    EXPECT_EQ(zcomp_pack(&ctx.c, in.data(), 10, out, 10), 10);
    EXPECT_EQ(std::string(out, 10), in.substr(0, 10));
    // Unpacking 20 bytes into room for 10 gives a negative result rather than a cut copy.
    EXPECT_LT(zcomp_unpack(&ctx.c, in.data(), 20, out, 10), 0);
    EXPECT_LT(zcomp_pack(&ctx.c, in.data(), 11, out, 10), 0);
    EXPECT_EQ(zcomp_unpack(&ctx.c, in.data(), 20, out, 20), 20);
}

// The blocks images and the remote server exchange must be what any LZ4 block reader
// expects, and exactly what the fast mode with acceleration 17 gives.
TEST(Zcomp, Lz4PacksByteForByteAsTheFastModeAndRoundTrips) {
    // The pieces cover a one-byte block, short and long zero runs, and mixed data at several
    // sizes, one of them an odd length cut from a longer piece.
    const std::vector<std::string> pieces = {
        std::string(1, 'x'),           std::string(15, '\0'),
        jt_test::mixed_bytes(4096, 1), jt_test::mixed_bytes(1 << 20, 2),
        std::string(1 << 16, '\0'),    jt_test::mixed_bytes(100000, 3).substr(0, 77777),
    };
    // want[i] is the reference packed block for pieces[i], compared byte for byte below.
    const auto want = jt_test::jtz_oracle_pack(pieces, 1);
    Ctx ctx("lz4", 0);
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    for (int round = 0; round < 2; round++) {  // the reused state carries nothing over
        for (size_t i = 0; i < pieces.size(); i++) {
            const std::string &p = pieces[i];
            // The output is sized to exactly the bound, so a pack needing more than the bound
            // would fail here.
            std::vector<char> z(static_cast<size_t>(zcomp_pack_bound(static_cast<int>(p.size()))));
            const int zn = zcomp_pack(&ctx.c, p.data(), p.size(), z.data(), z.size());
            ASSERT_GT(zn, 0) << i;
            EXPECT_EQ(std::string(z.data(), static_cast<size_t>(zn)), want[i]) << "piece " << i;
            // back is exactly the piece's length, so unpack must fill it completely and return
            // that length.
            std::string back(p.size(), '\0');
            EXPECT_EQ(
                zcomp_unpack(&ctx.c, z.data(), static_cast<size_t>(zn), back.data(), back.size()),
                static_cast<int>(p.size()));
            EXPECT_EQ(back, p) << i;
        }
    }
}

// Random bytes do not compress, so 4096 of them need more than 4096 bytes of output. The result
// may be 0 or negative, hence EXPECT_LE.
TEST(Zcomp, Lz4PackFailsWhenTheOutputCannotHoldIt) {
    Ctx ctx("lz4", 0);
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    const std::string noise = jt_test::random_string(4096, 9);
    std::vector<char> z(4096);
    EXPECT_LE(zcomp_pack(&ctx.c, noise.data(), noise.size(), z.data(), z.size()), 0);
}

TEST(Zcomp, Lz4UnpackRefusesHostilePackedData) {
    Ctx ctx("lz4", 0);
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    const std::string plain = jt_test::mixed_bytes(8192, 4);
    std::vector<char> z(static_cast<size_t>(zcomp_pack_bound(8192)));
    // A valid packed block is made first, so each case below differs from good data by one fault.
    const int zn = zcomp_pack(&ctx.c, plain.data(), plain.size(), z.data(), z.size());
    ASSERT_GT(zn, 0);
    std::vector<char> out(16384);
    // The output is smaller than what the data unpacks to.
    EXPECT_LT(zcomp_unpack(&ctx.c, z.data(), static_cast<size_t>(zn), out.data(), 8191), 0);
    // Cut short.
    EXPECT_LT(zcomp_unpack(&ctx.c, z.data(), static_cast<size_t>(zn) / 2, out.data(), out.size()),
              0);
    // A match that points before the start of the output.
    const unsigned char bad[] = {0x1F, 'a', 0xFF, 0xFF, 0x00};
    EXPECT_LT(zcomp_unpack(&ctx.c, bad, sizeof(bad), out.data(), out.size()), 0);
}

// The scratch buffer is kept while it is large enough and replaced when a larger size is asked
// for.
TEST(Zcomp, ScratchBufferIsPageAlignedGrowsOnlyAndUnpacksExactly) {
    Ctx ctx("lz4", 0);
    ASSERT_EQ(zcomp_open_ex(&ctx.c), 0);
    const size_t page = static_cast<size_t>(mem_get_pagesize());
    void *a = zcomp_alloc_align_pagesize(&ctx.c, 5000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % page, 0u);
    // buf_size records the requested 5000, not a size rounded to whole pages.
    EXPECT_EQ(ctx.c.buf_size, 5000u);
    static_cast<char *>(a)[0] = 'x';
    EXPECT_EQ(zcomp_alloc_align_pagesize(&ctx.c, 100), a);  // big enough: kept
    // A kept buffer comes back zeroed: the 'x' written above is gone.
    EXPECT_EQ(static_cast<char *>(a)[0], 0);
    EXPECT_EQ(ctx.c.buf_size, 5000u);
    // 3 * page + 1 exceeds 5000 for any page of 1667 bytes or more, so a new aligned buffer is
    // made and buf_size follows the request.
    void *b = zcomp_alloc_align_pagesize(&ctx.c, 3 * page + 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % page, 0u);
    EXPECT_EQ(ctx.c.buf_size, 3 * page + 1);

    const std::string plain = jt_test::mixed_bytes(20000, 5);
    std::vector<char> z(static_cast<size_t>(zcomp_pack_bound(20000)));
    const int zn = zcomp_pack(&ctx.c, plain.data(), plain.size(), z.data(), z.size());
    ASSERT_GT(zn, 0);
    void *out = nullptr;
    // unpack_align writes into the context's scratch buffer and returns it through out. With
    // 4096-byte pages the buffer holds 12289 bytes, less than 20000, so this call must enlarge it.
    ASSERT_EQ(zcomp_unpack_align(&ctx.c, z.data(), static_cast<size_t>(zn), plain.size(), &out), 0);
    EXPECT_EQ(out, ctx.c.buf);
    EXPECT_EQ(memcmp(out, plain.data(), plain.size()), 0);
    // Any other expected length is a failure, shorter or longer.
    EXPECT_EQ(zcomp_unpack_align(&ctx.c, z.data(), static_cast<size_t>(zn), plain.size() + 1, &out),
              -1);
    EXPECT_EQ(zcomp_unpack_align(&ctx.c, z.data(), static_cast<size_t>(zn), plain.size() - 1, &out),
              -1);
    // Closing here lets the test see buf and buf_size reset. The destructor closes once more
    // afterwards.
    zcomp_close(&ctx.c);
    EXPECT_EQ(ctx.c.buf, nullptr);
    EXPECT_EQ(ctx.c.buf_size, 0u);
}

// Instances made by name, by number or from a g_zcomp_methods entry each need their own
// zcomp_free. zcomp_free also accepts null.
TEST(Zcomp, InstancesOutsideAContext) {
    zcomp_inst *lz4 = zcomp_find_name("lz4", nullptr);
    zcomp_inst *none = zcomp_find_id(0, nullptr);
    ASSERT_NE(lz4, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(zcomp_inst_id(lz4), 1);
    EXPECT_EQ(zcomp_inst_id(none), 0);
    EXPECT_EQ(zcomp_find_name("Lz4", nullptr), nullptr);
    EXPECT_EQ(zcomp_find_id(7, nullptr), nullptr);
    EXPECT_EQ(zcomp_find_name(nullptr, nullptr), nullptr);
    // Entry 1 of g_zcomp_methods gives an instance with id 1, the same as lz4 by name.
    zcomp_inst *again = zcomp_new(&g_zcomp_methods[1], nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(zcomp_inst_id(again), 1);
    zcomp_free(again);
    zcomp_free(lz4);
    zcomp_free(none);
    zcomp_free(nullptr);
    EXPECT_EQ(zcomp_init(), 0);
}

}  // namespace
