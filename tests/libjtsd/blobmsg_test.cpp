// Attribute messages: golden bytes of the builder, growth and its failures, the 24-bit limit,
// reserve and shrink, nesting, and the parser against hostile replies (each parsed from a heap
// block of exactly its size, so that a read past the end stops the test under ASan).
#include "libjtsd/blobmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/alloc_scan.h"
#include "support/jtsd_wire.h"

namespace {

namespace wire = jt_test::wire;

// A request buffer freed at the end of the test.
struct Buf {
    Buf() { EXPECT_EQ(blob_buf_init(&b, BLOBMSG_TABLE), 0); }
    ~Buf() { blob_buf_free(&b); }
    // The message built so far: the root's padded bytes.
    std::string bytes() const {
        return std::string(static_cast<const char *>(b.buf), blob_padded_len(b.head));
    }
    blob_buf *operator&() { return &b; }
    blob_buf b{};
};

// The root of a table message holding body.
std::string root(const std::string &body) {
    return wire::be32(0x02000000u | static_cast<uint32_t>(4 + body.size())) + body;
}

// Bytes on the heap with nothing after them.
struct Exact {
    explicit Exact(const std::string &s) : len(s.size()), p(new uint8_t[s.size() ? s.size() : 1]) {
        memcpy(p.get(), s.data(), s.size());
    }
    size_t len;
    std::unique_ptr<uint8_t[]> p;
};

TEST(BlobmsgBuild, GoldenBytes) {
    {
        Buf m;
        EXPECT_EQ(m.bytes(), std::string("\x02\x00\x00\x04", 4)) << "an empty table";
        EXPECT_EQ(m.b.buflen, 256);
    }
    {
        Buf m;
        ASSERT_EQ(blobmsg_add_u64(&m, "fd", 5), 0);
        const std::string fd(
            "\x85\x00\x00\x14\x00\x02"
            "fd\0\0\0\0"
            "\0\0\0\0\0\0\0\x05",
            20);
        EXPECT_EQ(m.bytes(), std::string("\x02\x00\x00\x18", 4) + fd);
    }
    {
        Buf m;
        ASSERT_EQ(blobmsg_add_u32(&m, "len", 0x01020304), 0);
        ASSERT_EQ(blobmsg_add_string(&m, "path", "/a/b"), 0);
        ASSERT_EQ(blobmsg_add_data(&m, "data", "\x00\xff\x7f", 3), 0);
        ASSERT_EQ(blobmsg_add_string(&m, "param", ""), 0);
        ASSERT_EQ(blobmsg_add_field(&m, BLOBMSG_DATA, nullptr, nullptr, 0), 0);
        EXPECT_EQ(m.bytes(), root(wire::i32("len", 0x01020304) + wire::str("path", "/a/b") +
                                  wire::data("data", std::string("\x00\xff\x7f", 3)) +
                                  wire::str("param", "") + wire::data("", "")));
    }
}

TEST(BlobmsgBuild, NameHeaderLengths) {
    // Name header = 2 + n + 1 rounded up to 4: 1 -> 4, 2..5 -> 8, 6..9 -> 12.
    const int expect[] = {4, 4, 8, 8, 8, 8, 12, 12, 12, 12};
    for (int n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(blobmsg_hdrlen(n), expect[n]);
        Buf m;
        const std::string name(static_cast<size_t>(n), 'x');
        ASSERT_EQ(blobmsg_add_u32(&m, name.c_str(), 7), 0);
        const auto *a = reinterpret_cast<const blob_attr *>(static_cast<uint8_t *>(m.b.buf) + 4);
        EXPECT_EQ(
            static_cast<const uint8_t *>(blobmsg_data(a)) - reinterpret_cast<const uint8_t *>(a),
            4 + expect[n]);
        EXPECT_EQ(blob_raw_len(a), static_cast<uint32_t>(4 + expect[n] + 4));
        EXPECT_EQ(m.bytes(), root(wire::i32(name, 7)));
    }
}

TEST(BlobmsgBuild, GrowsInWholeStepsAndKeepsTheMessage) {
    Buf m;
    ASSERT_EQ(blobmsg_add_u32(&m, "a", 1), 0);
    const std::string before = m.bytes();
    // An attribute of raw length 300 at offset 16 passes 256 by 60: one step, to 512.
    ASSERT_NE(blob_new(&m, BLOBMSG_DATA, 296), nullptr);
    EXPECT_EQ(m.b.buflen, 512);
    EXPECT_EQ(blob_raw_len(m.b.head), 4u + 12 + 300);
    EXPECT_EQ(m.bytes().substr(4, 12), before.substr(4, 12));
    // A shortfall of exactly 256 takes two steps: at least one byte more than needed.
    Buf n;
    ASSERT_NE(blob_new(&n, BLOBMSG_DATA, 256 + 256 - 8), nullptr);
    EXPECT_EQ(n.b.buflen, 768);
    // An attribute whose padding ends exactly at the buffer's end needs no growth; the next
    // one grows the buffer, and both parse back.
    Buf o;
    ASSERT_EQ(blobmsg_add_data(&o, "", std::string(241, 'p').data(), 241), 0);  // raw 249
    EXPECT_EQ(o.b.buflen, 256);
    EXPECT_EQ(blob_raw_len(o.b.head), 256u);
    ASSERT_EQ(blobmsg_add_u32(&o, "b", 2), 0);
    EXPECT_EQ(o.b.buflen, 512);
    blob_attr *slots[1];
    const blobmsg_field f[] = {{"b", BLOBMSG_INT32}};
    ASSERT_EQ(blobmsg_parse(f, 1, slots, blob_data(o.b.head), blob_len(o.b.head)), 0);
    ASSERT_NE(slots[0], nullptr);
    EXPECT_EQ(blobmsg_get_u32(slots[0]), 2u);
}

// Allocation hooks whose realloc fails while armed.
class BlobmsgMemory : public ::testing::Test {
  protected:
    void SetUp() override { hooks_.only_calls(jt_test::AllocScan::kRealloc); }
    jt_test::AllocScan hooks_;
};

TEST_F(BlobmsgMemory, FailedGrowthLeavesTheMessageAsItWas) {
    Buf m;
    ASSERT_EQ(blobmsg_add_string(&m, "path", "/x"), 0);
    const std::string before = m.bytes();
    const void *buf = m.b.buf;
    hooks_.set_fail(true);
    const std::string big(300, 'b');
    EXPECT_EQ(blobmsg_add_data(&m, "data", big.data(), 300), -1);
    void *payload = &payload;
    EXPECT_EQ(blobmsg_reserve_data(&m, "data", 300, &payload), nullptr);
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(blobmsg_alloc_string(&m, "s", 400), nullptr);
    EXPECT_EQ(blobmsg_printf(&m, "s", "%0300d", 1), -1);
    EXPECT_EQ(blob_new(&m, BLOBMSG_DATA, 1000), nullptr);
    EXPECT_EQ(blobmsg_open_nested(&m, std::string(300, 'n').c_str(), false), -1);
    EXPECT_EQ(m.bytes(), before);
    EXPECT_EQ(m.b.buf, buf);
    EXPECT_EQ(m.b.buflen, 256);
    EXPECT_EQ(m.b.head, m.b.buf);

    blob_buf fresh{};
    EXPECT_EQ(blob_buf_init(&fresh, BLOBMSG_TABLE), -1);
    EXPECT_EQ(fresh.buf, nullptr);
    EXPECT_EQ(fresh.buflen, 0);
    hooks_.set_fail(false);
    EXPECT_EQ(blob_buf_init(&fresh, BLOBMSG_TABLE), 0);
    blob_buf_free(&fresh);
}

TEST(BlobmsgBuild, NeverWrapsThe24BitLength) {
    Buf m;
    // Too long on its own: refused before any growth.
    EXPECT_EQ(blob_new(&m, BLOBMSG_DATA, 0xfffffc), nullptr);
    EXPECT_EQ(blobmsg_add_field(&m, BLOBMSG_DATA, "x", nullptr, 0xffffff), -1);
    EXPECT_EQ(m.b.buflen, 256);
    // The root may reach 0xfffffc; then nothing more fits, not even an empty attribute.
    EXPECT_EQ(blob_new(&m, BLOBMSG_DATA, 0xfffff5), nullptr);
    ASSERT_NE(blob_new(&m, BLOBMSG_DATA, 0xfffff4), nullptr);
    EXPECT_EQ(blob_raw_len(m.b.head), 0xfffffcu);
    const int32_t len = m.b.buflen;
    EXPECT_EQ(blob_new(&m, BLOBMSG_DATA, 0), nullptr);
    EXPECT_EQ(blobmsg_add_u32(&m, "a", 1), -1);
    EXPECT_EQ(blobmsg_open_nested(&m, "t", false), -1);
    EXPECT_EQ(blob_raw_len(m.b.head), 0xfffffcu);
    EXPECT_EQ(m.b.buflen, len);
    // Other refusals: a type id above 127, a negative length, a name over 65535 bytes.
    Buf n;
    EXPECT_EQ(blob_new(&n, 128, 0), nullptr);
    EXPECT_EQ(blobmsg_add_field(&n, BLOBMSG_DATA, "x", "", -1), -1);
    const std::string name(65536, 'n');
    EXPECT_EQ(blobmsg_add_u32(&n, name.c_str(), 1), -1);
    EXPECT_EQ(blobmsg_add_u32(&n, name.substr(1).c_str(), 1), 0);
}

TEST(BlobmsgBuild, ReserveShrinkAndParseBack) {
    Buf m;
    ASSERT_EQ(blobmsg_add_u64(&m, "fd", 3), 0);
    void *payload = nullptr;
    blob_attr *data = blobmsg_reserve_data(&m, "data", 1000, &payload);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(payload, blobmsg_data(data));
    memset(payload, 'z', 1000);  // the room is dirty, as a packer leaves it
    memcpy(payload, "packed", 6);
    ASSERT_EQ(blobmsg_fix_data_len(&m, data, 6), 0);
    EXPECT_EQ(m.bytes(), root(wire::i64("fd", 3) + wire::data("data", "packed")))
        << "the new padding is zero";
    // It may grow again within the buffer, but not past it, and only the last attribute.
    EXPECT_EQ(blobmsg_fix_data_len(&m, data, 700), 0);
    EXPECT_EQ(blobmsg_data_len(data), 700);
    EXPECT_EQ(blobmsg_fix_data_len(&m, data, m.b.buflen), -1);
    EXPECT_EQ(blobmsg_data_len(data), 700);
    auto *first = reinterpret_cast<blob_attr *>(static_cast<uint8_t *>(m.b.buf) + 4);
    EXPECT_EQ(blobmsg_fix_data_len(&m, first, 4), -1);
    ASSERT_EQ(blobmsg_fix_data_len(&m, data, 0), 0);

    const blobmsg_field f[] = {{"fd", BLOBMSG_INT64}, {"data", BLOBMSG_DATA}};
    blob_attr *slots[2];
    const Exact msg(m.bytes());
    const auto *r = reinterpret_cast<const blob_attr *>(msg.p.get());
    ASSERT_EQ(blobmsg_parse_all(f, 2, slots, blob_data(r), blob_len(r)), 0);
    EXPECT_EQ(blobmsg_get_u64(slots[0]), 3u);
    EXPECT_EQ(blobmsg_data_len(slots[1]), 0);
    EXPECT_EQ(msg.len, 4u + 20 + 12);
}

TEST(BlobmsgBuild, NestingStringsAndFormattedText) {
    Buf m;
    const int t = blobmsg_open_nested(&m, "t", false);
    ASSERT_EQ(t, 0);
    ASSERT_EQ(blobmsg_add_u32(&m, "x", 1), 0);
    ASSERT_EQ(blobmsg_add_u32(&m, "y", 2), 0);
    ASSERT_EQ(blob_nest_end(&m, t), 0);
    const int a = blobmsg_open_nested(&m, "a", true);
    ASSERT_EQ(blobmsg_add_u32(&m, "", 3), 0);
    ASSERT_EQ(blobmsg_add_u32(&m, "", 4), 0);
    ASSERT_EQ(blob_nest_end(&m, a), 0);
    EXPECT_EQ(blobmsg_printf(&m, "fmt", "%s=%d", "n", 42), 4);
    char *s = blobmsg_alloc_string(&m, "s", 4);
    ASSERT_NE(s, nullptr);
    strcpy(s, "abc");
    s = blobmsg_realloc_string(&m, 600);  // grows the buffer, which may move
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    const std::string long_text(550, 'L');
    memcpy(s, long_text.c_str(), long_text.size() + 1);
    blobmsg_commit_string(&m);
    ASSERT_EQ(blobmsg_add_u32(&m, "after", 9), 0);

    const std::string table = wire::attr(BLOBMSG_TABLE, "t", wire::i32("x", 1) + wire::i32("y", 2));
    const std::string array = wire::attr(BLOBMSG_ARRAY, "a", wire::i32("", 3) + wire::i32("", 4));
    EXPECT_EQ(m.bytes(), root(table + array + wire::str("fmt", "n=42") + wire::str("s", long_text) +
                              wire::i32("after", 9)));

    const blobmsg_field f[] = {{"t", BLOBMSG_TABLE}, {"a", BLOBMSG_ARRAY}, {"s", BLOBMSG_STRING}};
    blob_attr *slots[3];
    ASSERT_EQ(blobmsg_parse_all(f, 3, slots, blob_data(m.b.head), blob_len(m.b.head)), 0);
    EXPECT_TRUE(blobmsg_check_array(slots[0], BLOBMSG_INT32));
    EXPECT_TRUE(blobmsg_check_array(slots[1], BLOBMSG_INT32));
    EXPECT_FALSE(blobmsg_check_array(slots[1], BLOBMSG_INT64)) << "members of another type";
    EXPECT_FALSE(blobmsg_check_array(slots[2], BLOBMSG_STRING)) << "not an array";
    EXPECT_EQ(blobmsg_get_string(slots[2]), long_text);

    const blobmsg_field members[] = {{"x", BLOBMSG_INT32}, {"y", BLOBMSG_INT32}};
    blob_attr *inner[2];
    ASSERT_EQ(
        blobmsg_parse_all(members, 2, inner, blobmsg_data(slots[0]), blobmsg_data_len(slots[0])),
        0);
    EXPECT_EQ(blobmsg_get_u32(inner[1]), 2u);
    // Positional: any first, then the next int32.
    const blobmsg_field pos[] = {{nullptr, BLOBMSG_UNSPEC}, {nullptr, BLOBMSG_INT32}};
    ASSERT_EQ(
        blobmsg_parse_array(pos, 2, inner, blobmsg_data(slots[1]), blobmsg_data_len(slots[1])), 0);
    EXPECT_EQ(blobmsg_get_u32(inner[0]), 3u);
    EXPECT_EQ(blobmsg_get_u32(inner[1]), 4u);
    // A table missing a field fails parse_all but not parse.
    const blobmsg_field more[] = {{"x", BLOBMSG_INT32}, {"z", BLOBMSG_INT32}};
    EXPECT_EQ(blobmsg_parse_all(more, 2, inner, blobmsg_data(slots[0]), blobmsg_data_len(slots[0])),
              -1);
    EXPECT_EQ(blobmsg_parse(more, 2, inner, blobmsg_data(slots[0]), blobmsg_data_len(slots[0])), 0);
}

TEST(BlobmsgBuild, RawAttributesByIdCopiesAndEquality) {
    Buf m;
    const int pos = blob_nest_start(&m, BLOBMSG_ARRAY);
    ASSERT_GE(pos, 0);
    ASSERT_NE(blob_put(&m, 1, "abcd", 4), nullptr);
    ASSERT_NE(blob_put(&m, 2, "xy", 2), nullptr);
    ASSERT_NE(blob_put(&m, 2, "", 0), nullptr);  // too short for rule 2: skipped
    ASSERT_NE(blob_put(&m, 3, "12345678", 8), nullptr);
    ASSERT_NE(blob_put(&m, 9, "", 0), nullptr);  // id at or above max: skipped
    ASSERT_EQ(blob_nest_end(&m, pos), 0);
    EXPECT_EQ(blob_nest_end(&m, 2), -1) << "not an open attribute";
    const auto *arr = reinterpret_cast<const blob_attr *>(static_cast<uint8_t *>(m.b.buf) + 4);
    EXPECT_EQ(
        m.bytes(),
        root(wire::attr(1, "",
                        wire::attr(1, "", "abcd", false) + wire::attr(2, "", "xy", false) +
                            wire::attr(2, "", "", false) + wire::attr(3, "", "12345678", false) +
                            wire::attr(9, "", "", false),
                        false)));

    const blob_attr_info info[4] = {{},
                                    {BLOB_CHECK_INT32, 0, 0, nullptr},
                                    {BLOB_CHECK_BINARY, 1, 2, nullptr},
                                    {BLOB_CHECK_INT64, 0, 0, nullptr}};
    blob_attr *slots[4];
    EXPECT_EQ(blob_parse(arr, slots, info, 4), 3);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(blob_data(slots[2])), 2), "xy");
    const blob_attr_info strict[4] = {{}, {BLOB_CHECK_INT64, 0, 0, nullptr}, {}, {}};
    EXPECT_EQ(blob_parse(arr, slots, strict, 3), 1) << "id 1 fails int64; id 2 has no rule";

    Buf copy;
    const blob_attr *member = reinterpret_cast<const blob_attr *>(blob_data(arr));
    EXPECT_EQ(blob_put_raw(&copy, member, 3), nullptr);
    EXPECT_EQ(blob_put_raw(&copy, member, 7), nullptr) << "raw length 8 past the 7 bytes given";
    const blob_attr *put = blob_put_raw(&copy, member, 8);
    ASSERT_NE(put, nullptr);
    EXPECT_TRUE(blob_attr_equal(put, member));
    EXPECT_FALSE(blob_attr_equal(put, blob_next(member)));
    EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
    EXPECT_FALSE(blob_attr_equal(put, nullptr));
    blob_attr *dup = blob_memdup(arr);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(blob_attr_equal(dup, arr));
    os_free(dup);
}

// ---- Hostile replies -------------------------------------------------------------------------

struct Hostile {
    const char *what;
    std::string body;  // the table payload
    int ret;           // of blobmsg_parse with the field of the type
    int type;
    bool found;
    const char *field = "v";
};

TEST(BlobmsgParse, HostileTables) {
    using namespace wire;
    const std::string ok = i32("v", 7);
    std::vector<Hostile> cases = {
        {"int32 of 4 bytes", ok, 0, BLOBMSG_INT32, true},
        {"int32 of 3 bytes", attr(6, "v", "abc"), -1, BLOBMSG_INT32, false},
        {"int32 of 5 bytes", attr(6, "v", "abcde"), -1, BLOBMSG_INT32, false},
        {"int64 of 7 bytes", attr(5, "v", "abcdefg"), -1, BLOBMSG_UNSPEC, false},
        {"int16 of 2 bytes", attr(7, "v", "ab"), 0, BLOBMSG_INT16, true},
        {"int8 of 2 bytes", attr(8, "v", "ab"), -1, BLOBMSG_INT8, false},
        {"empty string", attr(4, "v", ""), -1, BLOBMSG_STRING, false},
        {"string without NUL", attr(4, "v", "abc"), -1, BLOBMSG_STRING, false},
        {"string of one NUL", attr(4, "v", std::string(1, '\0')), 0, BLOBMSG_STRING, true},
        {"raw data of 0 bytes", attr(3, "v", ""), 0, BLOBMSG_DATA, true},
        // Header, name length 2, "vv", and nothing more: the NUL would be the byte after the
        // attribute, here the byte after the reply.
        {"name running to the end", be32(0x86000008) + be16(2) + "vv", -1, BLOBMSG_INT32, false,
         "vv"},
        // Header, length 2, "vv", NUL: the name fits but its padding does not, so the payload
        // length would be negative.
        {"name header cut short", be32(0x83000009) + be16(2) + "vv" + std::string(4, '\0'), -1,
         BLOBMSG_DATA, false, "vv"},
        {"empty name", attr(6, "", be32(1)), 0, BLOBMSG_INT32, false},
        {"named attribute of 4 bytes", be32(0x86000004), 0, BLOBMSG_INT32, false},
        {"name without its NUL", be32(0x8600000c) + be16(1) + "vX" + be32(7), -1, BLOBMSG_INT32,
         false},
        {"unnamed attribute", attr(6, "", be32(7), false), 0, BLOBMSG_INT32, false},
        {"padded length past the payload", ok + attr(6, "w", be32(1), true, 200), 0, BLOBMSG_INT32,
         true},
        {"length below its header", be32(0x86000001) + ok, 0, BLOBMSG_INT32, false},
        {"one trailing byte", ok + "\x86", 0, BLOBMSG_INT32, true},
        {"two trailing bytes", ok + "\x86\x00", 0, BLOBMSG_INT32, true},
        {"three trailing bytes", ok + std::string("\x86\x00\x00", 3), 0, BLOBMSG_INT32, true},
        {"other type skipped", str("v", "x"), 0, BLOBMSG_INT32, false},
        {"unknown names skipped", str("w", "x") + ok, 0, BLOBMSG_INT32, true},
        {"first of two wins", ok + i32("v", 8), 0, BLOBMSG_INT32, true},
        {"an invalid duplicate fails", ok + attr(6, "v", "ab"), -1, BLOBMSG_INT32, true},
        {"an invalid first fails", attr(6, "v", "ab") + ok, -1, BLOBMSG_INT32, false},
    };
    for (int id = 9; id <= 127; ++id) {
        cases.push_back({"type id above 8", attr(id, "v", be32(7)), -1, BLOBMSG_UNSPEC, false});
    }
    const blobmsg_field fields_tpl[] = {{"other", BLOBMSG_STRING}, {"v", 0}};
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.what);
        const Exact in(c.body);
        blobmsg_field fields[2] = {fields_tpl[0], fields_tpl[1]};
        fields[1] = {c.field, c.type};
        blob_attr *slots[2] = {reinterpret_cast<blob_attr *>(1), reinterpret_cast<blob_attr *>(1)};
        EXPECT_EQ(blobmsg_parse(fields, 2, slots, in.p.get(), static_cast<int>(in.len)), c.ret);
        EXPECT_EQ(slots[0], nullptr);
        ASSERT_EQ(slots[1] != nullptr, c.found);
        if (c.found && blob_id(slots[1]) == BLOBMSG_INT32) {
            EXPECT_EQ(blobmsg_get_u32(slots[1]), 7u);
        }
        if (c.found) {
            EXPECT_GE(blobmsg_data_len(slots[1]), 0);
            EXPECT_LE(
                static_cast<const uint8_t *>(blobmsg_data(slots[1])) + blobmsg_data_len(slots[1]),
                in.p.get() + in.len);
        }
        // The attribute checks on their own stay inside the bytes as well.
        if (in.len >= 4 && blob_raw_len(reinterpret_cast<blob_attr *>(in.p.get())) >= 4 &&
            blob_padded_len(reinterpret_cast<blob_attr *>(in.p.get())) <= in.len) {
            (void)blobmsg_check_attr(reinterpret_cast<blob_attr *>(in.p.get()), false);
        }
    }
}

TEST(BlobmsgParse, CheckKinds) {
    struct Case {
        int kind;
        std::string data;
        bool ok;
    };
    const Case cases[] = {
        {BLOB_CHECK_NONE, "", true},
        {BLOB_CHECK_BINARY, "", true},
        {BLOB_CHECK_STRING, "", false},
        {BLOB_CHECK_STRING, std::string("a\0", 2), true},
        {BLOB_CHECK_STRING, "a", false},
        {BLOB_CHECK_INT8, "a", true},
        {BLOB_CHECK_INT8, "", false},
        {BLOB_CHECK_INT16, "abc", false},
        {BLOB_CHECK_INT32, "abcd", true},
        {BLOB_CHECK_INT64, "abcdefgh", true},
        {BLOB_CHECK_INT64, "abcdefghi", false},
        {8, "", false},
        {-1, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const Exact in(c.data);
        EXPECT_EQ(blob_check_type(in.p.get(), static_cast<int>(in.len), c.kind), c.ok);
    }
}

TEST(BlobmsgParse, ArrayChecksStayInsideTheirPayload) {
    using namespace wire;
    // A member whose padded length runs past the array, and trailing bytes after the members.
    const std::string cut = attr(BLOBMSG_ARRAY, "a", i32("", 1) + attr(6, "", be32(2), true, 40));
    const std::string tail = attr(BLOBMSG_ARRAY, "a", i32("", 1) + "\x86\x00", true);
    const std::string good = attr(BLOBMSG_ARRAY, "a", i32("", 1));
    for (const auto &[body, ok] : {std::pair{cut, false}, {tail, false}, {good, true}}) {
        const Exact in(body);
        EXPECT_EQ(blobmsg_check_array(reinterpret_cast<blob_attr *>(in.p.get()), BLOBMSG_INT32),
                  ok);
    }
}

}  // namespace
