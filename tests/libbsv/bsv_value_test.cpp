// Record schemas: layout, byte orders, malformed schemas, bounded getters and built-in types.
#include "libbsv/bsv_value.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "libbsv/bsv_log.h"
#include "libpal/basic/c_ptr.h"
#include "liblog/liblog.h"
#include "support/bsv_record.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;
using jt_test::RecordBytes;

using schema_ptr = c_ptr<bsv_value, bsv_value_exit>;

// The schema text names fields as name-type pairs; "c|d-str" declares two string fields that share
// one type, so the count is 4. Fixed fields are packed in order with no padding: a at 0 and b at
// 1, which gives a fixed size of 1 + 4 = 5. String fields get offset -1 because their place
// depends on the lengths of the texts before them.
TEST(BsvValue, FixedFieldsLieInOrderAndStringsFollowThem) {
    schema_ptr v(bsv_value_init("a-u8,b-u32,c|d-str", BSV_LITTLE_ENDIAN));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(bsv_value_get_count(v.get()), 4);
    EXPECT_STREQ(bsv_value_get_name(v.get(), 2), "c");
    EXPECT_STREQ(bsv_value_get_name(v.get(), 3), "d");
    EXPECT_EQ(bsv_value_get_name(v.get(), 4), nullptr);
    EXPECT_EQ(v->val[0].offset, 0);
    EXPECT_EQ(v->val[1].offset, 1);
    EXPECT_EQ(v->val[2].offset, -1);
    EXPECT_EQ(v->fixed_size, 5);

    // The record is 10 bytes: 0xab, four bytes of b, "see" with its NUL at bytes 5 to 8, and a
    // lone NUL at byte 9 for the empty d.
    const std::string rec = RecordBytes().u8(0xab).u32(0x01020304).str("see").str("").bytes();
    EXPECT_EQ(bsv_value_get_u8(v.get(), rec.data(), rec.size(), 0), 0xab);
    EXPECT_EQ(bsv_value_get_u32(v.get(), rec.data(), rec.size(), 1), 0x01020304u);
    const char *c = bsv_value_get_str(v.get(), rec.data(), rec.size(), 2);
    ASSERT_NE(c, nullptr);
    // The text getter returns a pointer into the record itself, at the fixed size, rather than a
    // copy.
    EXPECT_EQ(c, rec.data() + 5);
    EXPECT_STREQ(c, "see");
    EXPECT_STREQ(bsv_value_get_str(v.get(), rec.data(), rec.size(), 3), "");
    // The untyped getter returns a string field's address as an integer.
    EXPECT_EQ(bsv_value_get(v.get(), rec.data(), rec.size(), 2),
              reinterpret_cast<uintptr_t>(rec.data() + 5));
}

TEST(BsvValue, BigEndianSchemasReadFieldsMostSignificantFirst) {
    schema_ptr v(bsv_value_init("a-u16,b-u32,c-u64", BSV_BIG_ENDIAN));
    ASSERT_NE(v, nullptr);
    const std::string rec =
        RecordBytes(true).u16(0x1234).u32(0x89abcdef).u64(0x0102030405060708ULL).bytes();
    // RecordBytes(true) writes the most significant byte first, so the record opens with 0x12.
    EXPECT_EQ(rec[0], 0x12);
    EXPECT_EQ(bsv_value_get_u16(v.get(), rec.data(), rec.size(), 0), 0x1234);
    EXPECT_EQ(bsv_value_get_u32(v.get(), rec.data(), rec.size(), 1), 0x89abcdefu);
    EXPECT_EQ(bsv_value_get_u64(v.get(), rec.data(), rec.size(), 2), 0x0102030405060708ULL);
}

// Each refused schema logs an error that names the part it could not parse, and a debug line from
// the field parser. The cases cover a name without a type, an unknown type, an empty type, an
// empty name, an empty entry after a trailing comma, an empty name between bars, and a name that
// is too long.
TEST(BsvValue, MalformedSchemasAreRefused) {
    struct Case {
        const char *schema;
        const char *logged;
    };
    // A name of 32 characters is refused, while the 31-character name in longest is accepted at
    // the end of the test.
    const std::string long_name(32, 'n');
    const std::string longest = std::string(31, 'n') + "-u8";
    const std::string too_long = long_name + "-u8";
    const Case cases[] = {
        {"a", "info=[a] error"},
        {"a-u8,b", "info=[b] error"},
        {"a-u9", "type=[u9] error"},
        {"a-", "type=[] error"},
        {"-u8", "info=[-u8] error"},
        {"a-u8,", "info=[] error"},
        {"a||b-str", "info=[a||b-str] error"},
        {too_long.c_str(), "error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schema);
        LogCapture log;
        EXPECT_EQ(bsv_value_init(c.schema, 0), nullptr);
        EXPECT_TRUE(log.has(LOG2_ERR, c.logged)) << log.dump();
        EXPECT_TRUE(log.has(LOG2_DBG, "value_get_info failed")) << log.dump();
    }
    schema_ptr ok(bsv_value_init(longest.c_str(), 0));
    EXPECT_NE(ok, nullptr);
}

// Records come from outside: a getter never reads past the record's length.
TEST(BsvValue, GettersRefuseWhatLiesOutsideTheRecord) {
    schema_ptr v(bsv_value_init("a-u8,b-u32,c|d-str", BSV_LITTLE_ENDIAN));
    ASSERT_NE(v, nullptr);
    // full is 11 bytes: a at 0, b at 1 to 4, "cc" with its NUL at 7, and "dd" with its NUL at 10.
    // Each case below gives the getter only the first len of these bytes.
    const std::string full = RecordBytes().u8(1).u32(2).str("cc").str("dd").bytes();
    struct Case {
        const char *name;
        size_t len;  // bytes of full given as the record
        int idx;
        bool str;
        const char *check;
    };
    // With len 4, b needs bytes 1 to 4, and its end at 5 is past the record. With len 7, the NUL
    // of "cc" at byte 7 lies outside the record. With len 10, the NUL of "dd" at byte 10 lies
    // outside the record. Each check string is the expression that the library logs when the check
    // fails.
    const Case cases[] = {
        {"fixed field cut by the end", 4, 1, false, "ctx->val[idx].offset+ctx->val[idx].size<=len"},
        {"no room for any text", 5, 2, true, "str_nul<len"},
        {"first text without its NUL", 7, 2, true, "str_nul<len"},
        {"second text after an unended first", 7, 3, true, "str_nul<len"},
        {"second text without its NUL", 10, 3, true, "str_nul<len"},
        {"index beyond the fields", full.size(), 4, false, "idx < ctx->count_idx"},
        {"negative index", full.size(), -1, true, "idx < ctx->count_idx"},
        {"string field to a number getter", full.size(), 2, false,
         "ctx->val[idx].type!=VALUE_TYPE_STRING"},
        {"fixed field to the text getter", full.size(), 0, true,
         "ctx->val[idx].type==VALUE_TYPE_STRING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly len bytes, so that the sanitizer sees any read beyond it.
        std::unique_ptr<char[]> rec(new char[c.len > 0 ? c.len : 1]);
        memcpy(rec.get(), full.data(), c.len);
        LogCapture log;
        if (c.str) {
            EXPECT_EQ(bsv_value_get_str(v.get(), rec.get(), c.len, c.idx), nullptr);
        } else {
            EXPECT_EQ(bsv_value_get_u32(v.get(), rec.get(), c.len, c.idx), 0u);
        }
        // A refused read returns null or 0 and logs the failed expression with its text.
        EXPECT_TRUE(log.has(LOG2_ERR, std::string("expr[") + c.check)) << log.dump();
        EXPECT_TRUE(log.has(LOG2_ERR, "chk_assert failed")) << log.dump();
    }
    LogCapture log;
    EXPECT_EQ(bsv_value_get(v.get(), full.data(), full.size(), 9), 0u);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[idx<ctx->count_idx]")) << log.dump();
    // After the refused reads, the schema still reads the whole record, which shows that a failed
    // check leaves no state behind.
    EXPECT_STREQ(bsv_value_get_str(v.get(), full.data(), full.size(), 3), "dd");
}

// A lookup by name fills both the field type and its value: numbers in u64 and texts in str. It
// returns -1 for an unknown name, for len 2 (b needs bytes 1 and 2), and for len 5, which leaves
// no room for any text.
TEST(BsvValue, TypedLookupByNameReportsTypeAndValue) {
    schema_ptr v(bsv_value_init("a-u8,b-u16,c|d-str", BSV_LITTLE_ENDIAN));
    ASSERT_NE(v, nullptr);
    const std::string rec = RecordBytes().u8(9).u16(300).str("x").str("yz").bytes();
    bsv_typed t{};
    ASSERT_EQ(bsv_value_get_typed(v.get(), rec.data(), rec.size(), "b", &t), 0);
    EXPECT_EQ(t.type, VALUE_TYPE_U16);
    EXPECT_EQ(t.u64, 300u);
    ASSERT_EQ(bsv_value_get_typed(v.get(), rec.data(), rec.size(), "d", &t), 0);
    EXPECT_EQ(t.type, VALUE_TYPE_STRING);
    EXPECT_STREQ(t.str, "yz");
    EXPECT_EQ(bsv_value_get_typed(v.get(), rec.data(), rec.size(), "e", &t), -1);
    EXPECT_EQ(bsv_value_get_typed(v.get(), rec.data(), 2, "b", &t), -1);
    EXPECT_EQ(bsv_value_get_typed(v.get(), rec.data(), 5, "d", &t), -1);
}

// The log record's fixed part is sec (8 bytes), usec, pid and tid (4 bytes each) and a 1-byte
// level at 20, so its fixed size is 21. Each offset equals the matching bsv_log_head member, so a
// raw record can also be read through that struct.
TEST(BsvValue, LogRecordFieldsSitAtTheirOffsets) {
    schema_ptr v(bsv_type_open_value(BSV_LOG_TYPE));
    ASSERT_NE(v, nullptr);
    struct Field {
        const char *name;
        int offset;
        size_t head_offset;
    };
    const Field fixed[] = {
        {"sec", 0, offsetof(bsv_log_head, sec)},      {"usec", 8, offsetof(bsv_log_head, usec)},
        {"pid", 12, offsetof(bsv_log_head, pid)},     {"tid", 16, offsetof(bsv_log_head, tid)},
        {"level", 20, offsetof(bsv_log_head, level)},
    };
    for (const Field &f : fixed) {
        SCOPED_TRACE(f.name);
        const int i = bsv_value_find(v.get(), f.name);
        ASSERT_GE(i, 0);
        EXPECT_EQ(v->val[i].offset, f.offset);
        EXPECT_EQ(static_cast<size_t>(f.offset), f.head_offset);
    }
    EXPECT_EQ(v->fixed_size, 21);
    const char *texts[] = {"tag", "tid_name", "file", "line", "func", "msg"};
    // The six text fields follow the five fixed ones, at indices 5 to 10, with msg last.
    for (int k = 0; k < 6; ++k) EXPECT_STREQ(bsv_value_get_name(v.get(), 5 + k), texts[k]);

    const std::string rec = jt_test::log_record(1700000000, 999999, "hello");
    EXPECT_EQ(bsv_value_get_u64(v.get(), rec.data(), rec.size(), 0), 1700000000u);
    EXPECT_EQ(bsv_value_get_u32(v.get(), rec.data(), rec.size(), 1), 999999u);
    // The record that log_record builds carries level 7.
    EXPECT_EQ(bsv_value_get_u8(v.get(), rec.data(), rec.size(), 4), 7);
    EXPECT_STREQ(bsv_value_get_str(v.get(), rec.data(), rec.size(), 10), "hello");
}

// Types 1 and 2 are the log schema in the two byte orders. Type 3 has 13 fields, and types 5 and 6
// have 10 fields ending in data. The byte order reported for a type matches the byte order of its
// schema.
TEST(BsvValue, BuiltInTypesHaveTheirSchemasAndByteOrders) {
    struct Case {
        int type;
        int endian;
        int count;
        const char *last;
    };
    const Case cases[] = {
        {1, BSV_LITTLE_ENDIAN, 11, "msg"}, {2, BSV_BIG_ENDIAN, 11, "msg"},
        {3, BSV_LITTLE_ENDIAN, 13, "msg"}, {5, BSV_LITTLE_ENDIAN, 10, "data"},
        {6, BSV_BIG_ENDIAN, 10, "data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        schema_ptr v(bsv_type_open_value(c.type));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->endian, c.endian);
        EXPECT_EQ(bsv_type_get_os_endian(c.type), c.endian);
        EXPECT_EQ(bsv_value_get_count(v.get()), c.count);
        EXPECT_STREQ(bsv_value_get_name(v.get(), c.count - 1), c.last);
    }
    schema_ptr host(bsv_type_open_value(5));
    EXPECT_EQ(host->fixed_size, 34);
    // An unknown type makes both calls fail, and each call logs one "not found" error, which gives
    // a count of 2.
    for (int type : {0, 4, 7, -1}) {
        SCOPED_TRACE(type);
        LogCapture log;
        EXPECT_EQ(bsv_type_open_value(type), nullptr);
        EXPECT_EQ(bsv_type_get_os_endian(type), 0);
        EXPECT_EQ(log.count(LOG2_ERR, "type=" + std::to_string(type) + " error: not found"), 2);
    }
}

TEST(BsvValueDeathTest, ExitOfNullIsAFatalStop) {
    // The threadsafe style re-runs the test binary for the death statement, so the abort happens
    // in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(bsv_value_exit(nullptr), "expr\\[ctx!=NULL\\]: assert failed");
}

}  // namespace
