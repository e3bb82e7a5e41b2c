// The growable byte buffer and the sequential reader.
#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"

namespace {

// An empty-initialised buffer has no storage. The first append allocates a whole 4096-byte page
// and keeps the text NUL-terminated, so STREQ works. Exit releases the storage and resets data to
// null and capacity to zero.
TEST(MemBuf, FirstAppendReservesOnePage) {
    mem_buf b;
    mem_buf_init_empty(&b);
    EXPECT_EQ(b.data, nullptr);
    ASSERT_EQ(mem_buf_append(&b, "x", 1), 0);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.length, 1u);
    EXPECT_STREQ(b.data, "x");
    mem_buf_exit(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(MemBuf, GrowthDoublesWhatIsNeeded) {
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 1), 0);
    EXPECT_EQ(b.capacity, 4096u);
    const std::string head(100, 'a');
    ASSERT_EQ(mem_buf_append(&b, head.data(), head.size()), 0);
    const std::string more(5000, 'b');
    ASSERT_EQ(mem_buf_append(&b, more.data(), more.size()), 0);
    // 2 * (100 + 5000 + 1) = 10202, rounded up to a multiple of 4096.
    EXPECT_EQ(b.capacity, 12288u);
    EXPECT_EQ(b.length, 5100u);
    EXPECT_EQ(std::string(b.data), head + more);
    // Exactly filling the capacity minus the NUL does not grow.
    const std::string fill(12288 - 5100 - 1, 'c');
    ASSERT_EQ(mem_buf_append(&b, fill.data(), fill.size()), 0);
    EXPECT_EQ(b.capacity, 12288u);
    // The terminator sits at data[length], so a full buffer holds 12287 bytes of text and one NUL.
    EXPECT_EQ(b.data[b.length], '\0');
    mem_buf_exit(&b);
}

// Reserve rounds 4097 up to the next page multiple, 8192. Set_len to 9000 grows only to 12288, the
// next multiple of 4096, and does not use the doubling seen on append, which would give 2 * 9001
// rounded to 20480.
TEST(MemBuf, WriteReserveSetLenClear) {
    mem_buf b;
    mem_buf_init_empty(&b);
    EXPECT_EQ(mem_buf_write(&b, "hello", 5), 5);
    ASSERT_EQ(mem_buf_reserve(&b, 4097), 0);
    EXPECT_EQ(b.capacity, 8192u);
    ASSERT_EQ(mem_buf_reserve(&b, 10), 0);  // never shrinks
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_STREQ(b.data, "hello");
    ASSERT_EQ(mem_buf_set_len(&b, 9000), 0);
    EXPECT_EQ(b.length, 9000u);
    EXPECT_EQ(b.capacity, 12288u);
    mem_buf_clear(&b);
    EXPECT_EQ(b.length, 0u);
    EXPECT_STREQ(b.data, "");
    // Appending zero bytes succeeds and leaves the empty string terminated.
    EXPECT_EQ(mem_buf_append(&b, "", 0), 0);
    EXPECT_STREQ(b.data, "");
    mem_buf_exit(&b);
    mem_buf_clear(&b);  // no data: nothing to terminate
}

// mem_buf_new starts with one page. Detach hands the data pointer to the caller and resets the
// buffer. On an empty buffer it frees the data and stores null instead.
TEST(MemBuf, NewAndDetach) {
    mem_buf *b = mem_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    // A non-null marker, so the test can see detach overwrite out with null.
    char *out = reinterpret_cast<char *>(1);
    mem_buf_detach(b, &out);  // empty: the data is freed
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(b->data, nullptr);
    ASSERT_EQ(mem_buf_append(b, "abc", 3), 0);
    mem_buf_detach(b, &out);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->capacity, 0u);
    // After detach the caller owns the string and releases it with os_free.
    os_free(out);
    mem_buf_free(b);
    // Freeing a null buffer is accepted.
    mem_buf_free(nullptr);
}

// mem_stream_new copies its source, so a later change to src does not show. A read returns at most
// what remains, then 0 at the end.
TEST(MemStream, ReadsPrivateCopyToTheEnd) {
    char src[4] = {'a', 'b', 'c', 'd'};
    mem_stream *s = mem_stream_new(src, sizeof(src));
    ASSERT_NE(s, nullptr);
    src[0] = 'z';  // the stream kept its own copy
    char out[10] = {};
    EXPECT_EQ(mem_stream_read(s, out, 10), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(mem_stream_read(s, out, 10), 0u);
    mem_stream_free(s);

    // A stream over null with zero length is valid and reads nothing.
    s = mem_stream_new(nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mem_stream_read(s, out, 1), 0u);
    mem_stream_free(s);
}

// attach_buf moves the buffer's storage into the stream and empties the mem_buf. Reading restarts
// at the start of the new data, and the two unread bytes of "old" are dropped.
TEST(MemStream, AttachTakesOverBuffer) {
    mem_stream *s = mem_stream_new("old", 3);
    ASSERT_NE(s, nullptr);
    char out[8] = {};
    EXPECT_EQ(mem_stream_read(s, out, 1), 1u);
    mem_buf b;
    mem_buf_init_empty(&b);
    ASSERT_EQ(mem_buf_append(&b, "fresh", 5), 0);
    mem_stream_attach_buf(s, &b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(mem_stream_read(s, out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "fre");
    EXPECT_EQ(mem_stream_read(s, out, 8), 2u);
    EXPECT_EQ(std::string(out, 2), "sh");
    mem_stream_free(s);
}

}  // namespace
