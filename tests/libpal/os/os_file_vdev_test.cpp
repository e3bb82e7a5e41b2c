// Built-in devices and the standard-stream drivers.
#include "libpal/os/os_file_vdev.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/posix/os_file_std.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

// The null device reports success for every call except the empty positioned write (0 bytes) and
// OS_FILE_SET_TIMES, which it refuses with 0.
TEST(BuiltinDevices, NullReadsEmptyAndSwallowsWrites) {
    os_file *f = os_file_open("/dev/null", OS_FILE_O_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "null");
    char buf[16];
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 0);
    EXPECT_EQ(os_file_pread(f, buf, sizeof(buf), 100), 0);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    EXPECT_EQ(os_file_pwrit(f, "abc", 0, 5), 0);
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_ftruncate(f, 10), 1);
    EXPECT_EQ(os_file_size(f), 0);
    os_file_info info;
    // Filling the struct with 0x5A first means each field checked below must have been written by
    // the ioctl, not left over from the stack.
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_VDEV);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.offset, 0);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.text[0], '\0');
    // Starting at 7 rather than 0 shows that the ioctl really stored the class 0.
    uint64_t cls = 7;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, 8), 1);
    EXPECT_EQ(cls, 0u);
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_SET_TIMES, nullptr, 0), 0);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(BuiltinDevices, ZeroFills) {
    os_file *f = os_file_open("/dev/zero", OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    char buf[10];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(os_file_read(f, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
    LogCapture log;
    // The zero device has no usable truncate slot, so the generic layer's check on
    // ctx->ops->truncate fails, logs, and the call returns 0.
    EXPECT_EQ(os_file_ftruncate(f, 0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[ctx->ops->truncate]: chk_assert failed\n"));
    os_file_close(f);
}

// The kernel's /dev/zero and /dev/random take every write whole and keep nothing; so do the
// built-in ones, and what is read afterwards is unchanged by it.
TEST(BuiltinDevices, ZeroAndRandomTakeAndDropWrites) {
    // Both paths run the same checks; SCOPED_TRACE tags any failure with the device that produced
    // it.
    for (const char *path : {"/dev/zero", "/dev/random"}) {
        SCOPED_TRACE(path);
        os_file *f = os_file_open(path, OS_FILE_O_RDWR);
        ASSERT_NE(f, nullptr);
        LogCapture log;
        // 1 << 20 is 1048576 bytes of 0xA5, written in one call; the whole count must come back as
        // written.
        std::vector<uint8_t> data(1 << 20, 0xA5);
        EXPECT_EQ(os_file_write(f, data.data(), data.size()), static_cast<int64_t>(data.size()));
        EXPECT_EQ(os_file_pwrit(f, data.data(), 512, 4096), 512);
        EXPECT_EQ(os_file_pwrit(f, data.data(), 0, 0), 0);
        EXPECT_EQ(os_file_fsync(f), 1);
        EXPECT_EQ(os_file_size(f), 0);
        // The writes must go through the driver's own slots, so no slot-check failure may appear
        // in the log.
        EXPECT_FALSE(log.has(LOG2_ERR, "chk_assert failed")) << log.dump();
        std::vector<uint8_t> back(64, 0xA5);
        EXPECT_EQ(os_file_read(f, back.data(), back.size()), 64);
        if (std::string_view(path) == "/dev/zero") {
            EXPECT_EQ(back, std::vector<uint8_t>(64, 0));
        }
        // The buffer was pre-filled with 0xA5, so a read that wrote nothing would leave it equal
        // to this pattern; for random, 64 such bytes by chance is not a realistic outcome.
        EXPECT_NE(back, std::vector<uint8_t>(64, 0xA5));
        EXPECT_EQ(os_file_close(f), 1);
    }
}

TEST(BuiltinDevices, RandomComesFromTheKernel) {
    // A fast generator stuck at state 0 would hand out zeros; the kernel's does not.
    pl_random_seed(1);
    os_file *f = os_file_open("/dev/random", OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> a(4096), b(4096);
    EXPECT_EQ(os_file_read(f, a.data(), a.size()), 4096);
    // A positioned read at offset 0 must not replay the bytes from the first read, so the offset
    // does not select a fixed sequence.
    EXPECT_EQ(os_file_pread(f, b.data(), b.size(), 0), 4096);
    // Reseeding from the clock keeps later tests from running on the fixed seed 1.
    pl_random_seed(static_cast<uint64_t>(time(nullptr)));
    EXPECT_NE(a, std::vector<uint8_t>(4096, 0));
    EXPECT_NE(a, b);
    os_file_close(f);
}

// The slots are called directly, bypassing os_file, to show each one checks its own handle and
// buffer arguments.
TEST(BuiltinDevices, SlotsCheckTheirArguments) {
    LogCapture log;
    // Handle 1 passes the handle check, but the null buffer fails it, giving -1.
    EXPECT_EQ(g_os_file_zero_ops.read(1, nullptr, 4), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[file && buf]: chk_assert failed\n"));
    EXPECT_EQ(g_os_file_null_ops.writ(0, "x", 1), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[file && data]: chk_assert failed\n"));
    // A zero handle makes the shared size helper log and return 0 rather than -1.
    EXPECT_EQ(os_comm_file_size(0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[file]: chk_assert failed\n"));
}

// Puts a pipe on a standard descriptor for the life of the fixture.
class StdPipe {
  public:
    // The original descriptor is kept with dup so the destructor can put it back; stdin gets the
    // pipe's read end, any other descriptor gets its write end.
    explicit StdPipe(int fd) : fd_(fd) {
        saved_ = dup(fd);
        EXPECT_EQ(pipe(p_), 0);
        dup2(fd == 0 ? p_[0] : p_[1], fd);
    }
    // Restores the saved descriptor first, then closes the copy and both pipe ends; a pipe end set
    // to -1 by close_write just makes close fail with EBADF.
    ~StdPipe() {
        dup2(saved_, fd_);
        close(saved_);
        close(p_[0]);
        close(p_[1]);
    }
    int write_end() const { return p_[1]; }
    int read_end() const { return p_[0]; }
    // Closing the write end lets reads from stdin reach end of stream once the buffered bytes are
    // used up, which the read at base + 100 depends on.
    void close_write() {
        close(p_[1]);
        p_[1] = -1;
    }

  private:
    int fd_;
    int saved_;
    int p_[2];
};

TEST(StdStreams, PositionedReadsSkipForwardAndRefuseBackward) {
    StdPipe in(0);
    ASSERT_EQ(write(in.write_end(), "0123456789abcdef", 16), 16);
    in.close_write();
    os_file *f = os_file_open("/dev/stdin", OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    // The standard-stream driver numbers stdin's handle 1; the same number keys
    // os_std_file_position, and stdout uses 2.
    EXPECT_EQ(os_file_get_handle(f), 1u);
    // The stream position may already be nonzero, so every offset below is taken relative to this
    // starting value.
    const int64_t base = os_std_file_position(1);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "01");
    EXPECT_EQ(os_file_pread(f, buf, 4, base + 6), 4);  // drops "2345"
    EXPECT_EQ(std::string(buf, 4), "6789");
    {
        LogCapture log;
        errno = 0;
        // After the last read the position is base + 10, so base + 3 lies behind it; a pipe cannot
        // rewind, and the call fails with ESPIPE.
        EXPECT_EQ(os_file_pread(f, buf, 4, base + 3), -1);
        EXPECT_EQ(errno, ESPIPE);
        EXPECT_TRUE(log.has(LOG2_ERR, "cannot go back")) << log.dump();
    }
    // base + 10 is exactly the current position, so nothing is skipped.
    EXPECT_EQ(os_file_pread(f, buf, 4, base + 10), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(os_file_pread(f, buf, 4, base + 100), 0);  // the stream ends before the offset
    os_file_close(f);
}

TEST(StdStreams, WritesAtTheStreamPosition) {
    StdPipe out(1);
    os_file *f = os_file_open("/dev/stdout", OS_FILE_O_WRONLY);
    ASSERT_NE(f, nullptr);
    const int64_t base = os_std_file_position(2);
    EXPECT_EQ(os_file_write(f, "ab", 2), 2);
    // base + 2 equals the position after "ab", so the write goes through; an offset of -1 means
    // the current position.
    EXPECT_EQ(os_file_pwrit(f, "cd", 2, base + 2), 2);
    EXPECT_EQ(os_file_pwrit(f, "ef", 2, -1), 2);
    {
        LogCapture log;
        errno = 0;
        // On the write side no forward skip is allowed: an offset past the position is refused
        // with ESPIPE.
        EXPECT_EQ(os_file_pwrit(f, "zz", 2, base + 100), -1);
        EXPECT_EQ(errno, ESPIPE);
    }
    char buf[16] = {};
    // Exactly 6 bytes arrive, so the refused write put nothing into the pipe; buf was zeroed, so
    // it holds a terminated string.
    EXPECT_EQ(read(out.read_end(), buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "abcdef");
    os_file_close(f);
}

int64_t g_replaced_writes = 0;
// Stands in for the write slot: it only counts bytes and reports every byte as written, so nothing
// reaches the real stderr.
int64_t counting_write(uintptr_t, const void *, size_t len) {
    g_replaced_writes += static_cast<int64_t>(len);
    return static_cast<int64_t>(len);
}

TEST(StdStreams, ReplacedWriteSlotAndRefusedDriver) {
    g_replaced_writes = 0;
    os_file *f = os_file_open("/dev/stderr", OS_FILE_O_WRONLY);
    ASSERT_NE(f, nullptr);
    // Selector 3 names stderr, following 1 for stdin and 2 for stdout; the null argument leaves
    // the read slot unset.
    ASSERT_EQ(os_file_set_std_fd_proc(f, 3, nullptr, counting_write), 1);
    EXPECT_EQ(os_file_write(f, "hidden", 6), 6);
    EXPECT_EQ(g_replaced_writes, 6);
    // Puts the real write slot back so later tests writing to stderr reach the descriptor.
    ASSERT_EQ(os_file_set_std_fd_proc(f, 3, nullptr, os_std_file_write), 1);
    os_file_close(f);

    os_file *z = os_file_open("/dev/zero", OS_FILE_O_RDONLY);
    ASSERT_NE(z, nullptr);
    LogCapture log;
    // Only the standard-stream handles accept replaced slots; any other driver is refused with 0
    // and an error line.
    EXPECT_EQ(os_file_set_std_fd_proc(z, 1, nullptr, counting_write), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "error: only support stdin|stdout|stderr"));
    os_file_close(z);
}

}  // namespace

namespace {

TEST(FdTable, OpenMoveAndClose) {
    jt_test::ScratchDir dir;
    // The descriptor table is set up by the standard environment, which must exist before
    // os_fd_open and friends work.
    ASSERT_EQ(os_file_init_std_env(), 0);
    // os_file_get_std and os_fd_is_std take the POSIX descriptor number, so 1 is stdout here,
    // unlike the handle numbering of the stream driver.
    os_file *std_out = os_file_get_std(1);
    ASSERT_NE(std_out, nullptr);
    EXPECT_STREQ(std_out->ops->name, "stdout");
    EXPECT_EQ(os_fd_is_std(1, std_out), 1);
    EXPECT_EQ(os_fd_is_std(2, std_out), 0);

    int a = os_fd_open((dir / "a").c_str(), OS_OFLAG_RDWR | OS_OFLAG_CREAT);
    int b = os_fd_open((dir / "b").c_str(), OS_OFLAG_RDWR | OS_OFLAG_CREAT);
    // Descriptors 0 to 2 belong to the standard streams, so the first two opens get 3 and 4.
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(os_fd_write(a, "hello", 5), 5);
    // The positioned write replaces byte 0 without moving the position; only the seek resets it,
    // so the read returns "Jello".
    EXPECT_EQ(os_fd_pwrite(a, "J", 1, 0), 1);
    EXPECT_EQ(os_fd_seek(a, 0, SEEK_SET), 0);
    char buf[8] = {};
    EXPECT_EQ(os_fd_read(a, buf, 5), 5);
    EXPECT_STREQ(buf, "Jello");
    // Duplicating a descriptor onto itself returns it unchanged and keeps it open.
    EXPECT_EQ(os_fd_dup2(a, a), a);
    EXPECT_EQ(os_fd_pread(a, buf, 1, 1), 1);

    EXPECT_EQ(os_fd_dup2(a, b), b);  // b now holds a's file; b's own file is closed
    // After the move, a is no longer open, so reading from it and closing it both fail.
    EXPECT_EQ(os_fd_read(a, buf, 1), -1);
    EXPECT_EQ(os_fd_pread(b, buf, 5, 0), 5);
    EXPECT_EQ(os_fd_close(a), -1);
    // Once a is freed, slot 3 becomes the lowest free one and is handed out again.
    EXPECT_EQ(os_fd_open((dir / "c").c_str(), OS_OFLAG_RDONLY | OS_OFLAG_CREAT),
              3);  // first free slot
    EXPECT_EQ(os_fd_close(3), 0);
    EXPECT_EQ(os_fd_close(b), 0);
    EXPECT_EQ(os_fd_close(99), -1);
    EXPECT_EQ(os_fd_dup2(0, 5), -1);
    // Without OS_OFLAG_CREAT, a path under a missing directory cannot be opened.
    EXPECT_EQ(os_fd_open((dir / "no/such").c_str(), OS_OFLAG_RDONLY), -1);

    // Closing a standard descriptor leaves the standard handle open.
    EXPECT_EQ(os_fd_close(1), 0);
    // The table entry for 1 is gone, so writing through it fails, but the standard handle itself
    // stays registered.
    EXPECT_EQ(os_fd_write(1, "x", 1), -1);
    EXPECT_EQ(os_file_get_std(1), std_out);
    os_file_reset_std_procs();
    // Tearing down the environment drops the standard handles and disables the table, so the open
    // below fails.
    os_file_exit_std_env();
    EXPECT_EQ(os_file_get_std(1), nullptr);
    EXPECT_EQ(os_fd_open((dir / "a").c_str(), OS_OFLAG_RDONLY), -1);
    ASSERT_EQ(os_file_init_std_env(), 0);  // later tests find the standard handles again
}

}  // namespace
