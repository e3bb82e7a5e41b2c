// The growing text and the recent-lines buffer.
#include "libpal/string/str_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "support/alloc_scan.h"
#include "support/log_capture.h"

namespace {

using Builder = c_ptr<str_builder, str_builder_free>;
using Owned = c_ptr<char, os_free>;

// The builder is owned by a c_ptr, which releases it with str_builder_free.
Builder make() {
    Builder b(str_builder_new());
    EXPECT_NE(b, nullptr);
    return b;
}

// Every byte from length to capacity is zero and text[length] is the terminator.
void expect_zero_tail(const str_builder *b) {
    // ASSERT_EQ in a void helper stops the helper at the first nonzero byte and reports its
    // offset.
    for (int64_t i = b->length; i < b->capacity; ++i) ASSERT_EQ(b->text[i], '\0') << "offset " << i;
}

TEST(StrBuilder, NewIsEmptyAndZeroed) {
    Builder b = make();
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->capacity, 4096);
    // An empty builder gives nullptr from str_builder_get rather than an empty string.
    EXPECT_EQ(str_builder_get(b.get()), nullptr);
    expect_zero_tail(b.get());
}

TEST(StrBuilder, GrowthSteps) {
    Builder b = make();
    // A text of 4095 characters still fits the first 4096 bytes with its terminator.
    for (int i = 0; i < 4095; ++i) ASSERT_EQ(str_builder_add_chr(b.get(), 'a'), 0);
    EXPECT_EQ(b->capacity, 4096);
    // 5000 characters need 5001 bytes, more than 4096, so the capacity jumps fourfold to 16384.
    for (int i = 4095; i < 5000; ++i) ASSERT_EQ(str_builder_add_chr(b.get(), 'a'), 0);
    EXPECT_EQ(b->capacity, 16384);
    EXPECT_EQ(b->length, 5000);
    EXPECT_EQ(strlen(b->text), 5000u);
    expect_zero_tail(b.get());

    const std::string big(60000 - 5000, 'b');
    ASSERT_EQ(str_builder_add_str(b.get(), big.c_str()), 0);
    // 60000 characters plus the terminator need 60001 bytes, which is past 16384, and the capacity
    // becomes 65536.
    EXPECT_EQ(b->capacity, 65536);
    const std::string more(10000, 'c');
    ASSERT_EQ(str_builder_add(b.get(), more.data(), more.size()), 0);
    EXPECT_EQ(b->capacity, 131072);  // doubling from 65536 on
    EXPECT_EQ(b->length, 70000);
    EXPECT_EQ(b->text[59999], 'b');
    EXPECT_EQ(b->text[60000], 'c');
    expect_zero_tail(b.get());
}

TEST(StrBuilder, AddFromItsOwnTextWhileGrowing) {
    Builder b = make();
    const std::string s(4000, 'x');
    ASSERT_EQ(str_builder_add_str(b.get(), s.c_str()), 0);
    // 8000 characters plus the terminator exceed 4096, so the storage moves during this call while
    // its source still points into the old block.
    ASSERT_EQ(str_builder_add(b.get(), b->text, 4000), 0);  // the old block goes away here
    EXPECT_EQ(std::string(b->text), s + s);
}

TEST(StrBuilder, SmallEdits) {
    Builder b = make();
    // A zero length appends nothing and still succeeds.
    EXPECT_EQ(str_builder_add(b.get(), "ignored", 0), 0);
    EXPECT_EQ(b->length, 0);
    // The character is appended only when the text does not already end with it, and on an empty
    // text it is always appended.
    EXPECT_EQ(str_builder_add_chr_not_exist_tail(b.get(), '/'), 0);
    EXPECT_EQ(str_builder_add_chr_not_exist_tail(b.get(), '/'), 0);
    EXPECT_STREQ(str_builder_get(b.get()), "/");
    str_builder_add_str(b.get(), "dir");
    str_builder_add_chr_not_exist_tail(b.get(), '/');
    EXPECT_STREQ(str_builder_get(b.get()), "/dir/");

    str_builder_del_last(b.get());
    EXPECT_STREQ(b->text, "/dir");
    str_builder_del_tail(b.get(), 2);
    EXPECT_STREQ(b->text, "/d");
    // Deleting more than the length stops at an empty text.
    str_builder_del_tail(b.get(), 99);
    EXPECT_EQ(b->length, 0);
    str_builder_del_last(b.get());  // nothing left: no underflow
    EXPECT_EQ(b->length, 0);
    expect_zero_tail(b.get());

    str_builder_add_str(b.get(), "abc");
    // Reset zeroes the old bytes as well as the length, yet keeps the 4096-byte storage.
    str_builder_reset(b.get());
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->text[0], '\0');
    EXPECT_EQ(b->text[1], '\0');
    EXPECT_EQ(b->capacity, 4096);
}

TEST(StrBuilder, Printf) {
    Builder b = make();
    // The return value is the number of characters appended.
    EXPECT_EQ(str_builder_printf(b.get(), "%s=%d", "n", 42), 4);
    EXPECT_EQ(str_builder_printf(b.get(), "%s", ""), 0);
    EXPECT_STREQ(b->text, "n=42");
    // A wide character with no narrow form in the C locale is a format error.
    const char *fmt = "%ls";
    jt_test::LogCapture log;
    EXPECT_LT(str_builder_printf(b.get(), fmt, L"\x100"), 0);
    // A failed format leaves the text as it was.
    EXPECT_STREQ(b->text, "n=42");
}

TEST(StrBuilder, Replace) {
    Builder b = make();
    str_builder_add_str(b.get(), "a.b.c");
    EXPECT_EQ(str_builder_replace(b.get(), ".", "::"), 0);
    EXPECT_STREQ(b->text, "a::b::c");
    EXPECT_EQ(b->length, 7);
    EXPECT_EQ(str_builder_replace(b.get(), "::", ""), 0);
    EXPECT_STREQ(b->text, "abc");
    EXPECT_EQ(b->length, 3);
    expect_zero_tail(b.get());
    {
        jt_test::LogCapture log;
        // An empty search text is refused with -1, and the text is left unchanged.
        EXPECT_EQ(str_builder_replace(b.get(), "", "x"), -1);
    }
    EXPECT_STREQ(b->text, "abc");

    // The replacement may need more than the current storage.
    const std::string many(3000, '.');
    str_builder_reset(b.get());
    str_builder_add_str(b.get(), many.c_str());
    // 3000 dots become 6000 characters, and 6001 bytes exceed 4096, so the capacity becomes 16384.
    EXPECT_EQ(str_builder_replace(b.get(), ".", "ab"), 0);
    EXPECT_EQ(b->length, 6000);
    EXPECT_EQ(b->capacity, 16384);
    expect_zero_tail(b.get());
}

TEST(StrBuilder, Detach) {
    // Detaching an empty builder gives nullptr, while detach_str gives an owned "". In both cases
    // the builder is not used or freed afterwards, and the text is released with os_free.
    Owned none(str_builder_detach(str_builder_new()));
    EXPECT_EQ(none, nullptr);
    Owned empty(str_builder_detach_str(str_builder_new()));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");

    str_builder *b = str_builder_new();
    str_builder_add_str(b, "kept");
    Owned text(str_builder_detach(b));
    EXPECT_STREQ(text.get(), "kept");
    b = str_builder_new();
    str_builder_add_str(b, "kept2");
    Owned text2(str_builder_detach_str(b));
    EXPECT_STREQ(text2.get(), "kept2");
}

// Hooks that look into every freed block for a marker and can be told to fail.
class StrBuilderHooks : public ::testing::Test {
  protected:
    static constexpr const char *marker = "S3CR3T";
    jt_test::AllocScan hooks_{marker};
};

TEST_F(StrBuilderHooks, WipeFreeLeavesNoSecretInFreedBlocks) {
    str_builder *b = str_builder_new();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(str_builder_add_str(b, marker), 0);
    const std::string pad(20000, '-');
    // The text grows to 6 + 20006 = 20012 characters. 16384 is too small for that, so the capacity
    // goes 4096, then 16384, then 65536. The count below covers the blocks released during this
    // growth as well as the final one.
    ASSERT_EQ(str_builder_printf(b, "%s%s", pad.c_str(), marker), 20006);  // grows twice
    EXPECT_EQ(b->capacity, 65536);
    str_builder_wipe_free(b);
    EXPECT_EQ(hooks_.freed_with_marker(), 0);
}

TEST_F(StrBuilderHooks, WipeFreeAlsoClearsWhatAResetLeftBehind) {
    str_builder *b = str_builder_new();
    ASSERT_NE(b, nullptr);
    // The marker lands at offsets 4 to 9, past the one-character text written after the reset.
    ASSERT_EQ(str_builder_printf(b, "key=%s", marker), 10);
    str_builder_reset(b);
    str_builder_add_str(b, "x");
    str_builder_wipe_free(b);
    EXPECT_EQ(hooks_.freed_with_marker(), 0);
}

// While allocation fails, each call that needs memory reports failure and leaves text pointer,
// length and capacity as they were. The replace fails too, though its text would not grow.
TEST_F(StrBuilderHooks, OutOfMemoryLeavesTheBuilderUnchanged) {
    str_builder *b = str_builder_new();
    ASSERT_NE(b, nullptr);
    str_builder_add_str(b, "abc");
    // A copy of the struct fields, compared after the failing calls.
    const str_builder before = *b;
    hooks_.set_fail(true);
    const std::string big(5000, 'x');
    EXPECT_EQ(str_builder_add_str(b, big.c_str()), -1);
    EXPECT_LT(str_builder_printf(b, "%s", big.c_str()), 0);
    EXPECT_EQ(str_builder_replace(b, "b", "x"), -1);
    EXPECT_EQ(str_builder_new(), nullptr);
    hooks_.set_fail(false);
    EXPECT_EQ(b->text, before.text);
    EXPECT_EQ(b->length, before.length);
    EXPECT_EQ(b->capacity, before.capacity);
    EXPECT_STREQ(b->text, "abc");
    str_builder_free(b);
}

// The buffer keeps only whole recent lines, dropping the oldest ones when new text does not fit.
TEST(StrTail, KeepsRecentWholeLines) {
    char buf[16];
    str_tail t;
    str_tail_init(&t, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    for (const char *line : {"ab\n", "abcd\n", "abcde\n"})
        ASSERT_NE(str_tail_add(&t, line), nullptr);
    // 3 + 5 + 6 bytes of kept lines.
    EXPECT_EQ(t.used, 14u);
    // The first line alone frees 3 bytes, too few for 4: the first two go.
    char *copy = str_tail_add(&t, "wxyz");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(t.used, 10u);
    EXPECT_STREQ(buf, "abcde\nwxyz");
    // The returned pointer is where the added text starts after the older lines were shifted out.
    EXPECT_EQ(copy, buf + 6);
}

TEST(StrTail, FillsExactlyAndRefusesWhatWholeLinesCannotMakeRoomFor) {
    char buf[16];
    str_tail t;
    str_tail_init(&t, buf, sizeof(buf));
    ASSERT_NE(str_tail_add(&t, "12345\n"), nullptr);
    EXPECT_EQ(str_tail_add(&t, "abcdefghijkl"), nullptr);  // would need the whole buffer emptied
    EXPECT_EQ(t.used, 6u);
    EXPECT_STREQ(buf, "12345\n");
    ASSERT_NE(str_tail_add(&t, "abcdefghi"), nullptr);  // 6 + 9 + 1 = 16: fits exactly
    EXPECT_EQ(t.used, 15u);
    EXPECT_STREQ(buf, "12345\nabcdefghi");
    // The kept text now ends without a line end: nothing more can be dropped past it.
    EXPECT_EQ(str_tail_add(&t, "abcdefghijklmn"), nullptr);
    EXPECT_STREQ(buf, "12345\nabcdefghi");
    // 40 characters exceed the 16-byte buffer outright.
    EXPECT_EQ(str_tail_add(&t, std::string(40, 'z').c_str()), nullptr);
}

}  // namespace
