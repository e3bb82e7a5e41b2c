// Platform file handles: driver choice, path preparation, forwarding, the sparse writer and
// the close of sparse handles.
#include "libpal/os/os_file2.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/posix/os_local_file.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;
using jt_test::ScratchDir;

// Tests the platform file layer through its public calls: which driver a path selects, how paths
// and file URLs are rewritten before opening, second and direct handles, error mapping, timeouts,
// locking and, at most length, the sparse writer. The sparse writer is first driven through a
// recording driver whose plain functions append each write, punch and size change to a global
// list, so whole call sequences can be compared. Real sparse handles are then checked against
// files read back from disk, and against a byte-vector model under random steps. The stub drivers
// talk to the tests through globals that each test resets and that outlive it. K64 is the chunk
// size the sparse cases are built around.
constexpr size_t K64 = 65536;

TEST(OsFileFindOps, DriverChoice) {
    struct Case {
        const char *path;
        const char *driver;
    };
    // Matching is exact and case-sensitive once backslashes become slashes: /dev/Null, /dev/null2,
    // /devnull, /dev/ and the relative dev/null all fall to the plain "file" driver.
    const Case cases[] = {
        {"/dev/null", "null"},     {"/dev/zero", "zero"},     {"/dev/random", "random"},
        {"\\dev\\stdin", "stdin"}, {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"/dev/sda", "file"},      {"/dev/Null", "file"},     {"/devnull", "file"},
        {"/dev/null2", "file"},    {"/dev/", "file"},         {"dev/null", "file"},
        {"/dev/file", "file"},     {"/tmp/x", "file"},
    };
    // For every path in the table a miss still yields the "file" driver rather than null, so
    // ->name is read straight off the result.
    for (const auto &c : cases) EXPECT_STREQ(os_file_find_ops(c.path)->name, c.driver) << c.path;
}

TEST(OsFilePathPrepare, FileUrlsAndSeparators) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"file:///tmp/x", "/tmp/x"},        {"file:\\\\\\?\\C:\\dir\\f", "C:/dir/f"},
        {"\\dev\\null", "/dev/null"},       {"/plain/path", "/plain/path"},
        {"File:///tmp/x", "File:///tmp/x"},
    };
    for (const auto &c : cases) {
        char buf[4096];
        ASSERT_EQ(os_file_path_prepare(c.in, 1, buf, sizeof(buf)), 0) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // 5000 bytes cannot fit the 4096-byte buffer, so the prepare step fails with -1, and
    // os_file_open refuses the path too rather than opening a cut-short name.
    std::string long_path(5000, 'a');
    char buf[4096];
    EXPECT_EQ(os_file_path_prepare(long_path.c_str(), 0, buf, sizeof(buf)), -1);
    EXPECT_EQ(os_file_open(long_path.c_str(), OS_FILE_O_RDONLY), nullptr);
}

TEST(OsFileOpen, FileUrlOpensThePath) {
    ScratchDir dir;
    jt_test::write_file(dir / "x", "hello");
    std::string url = "file://" + (dir / "x");
    os_file *f = os_file_open(url.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(os_file_get_path(f), (dir / "x").c_str());
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    // For the local driver the handle is one more than the descriptor: descriptor 3 would be
    // handle 4.
    EXPECT_EQ(os_file_fileno(f), static_cast<int>(os_file_get_handle(f) - 1));
    // os_file_close returns nonzero on success and 0 on failure, the reverse of close(2).
    EXPECT_NE(os_file_close(f), 0);
}

// A second reading handle follows the open file, not its name, and has its own position.
TEST(OsFileOpen, ReopenReadsTheSameOpenFile) {
    ScratchDir dir;
    jt_test::write_file(dir / "x", "hello world");
    os_file *f = os_file_open((dir / "x").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(f, nullptr);
    // After the rename a new file takes the old name, so a reopen by name would read "another
    // file"; reading "world" at offset 6 shows the reopen followed the open file instead.
    ASSERT_EQ(rename((dir / "x").c_str(), (dir / "y").c_str()), 0);
    jt_test::write_file(dir / "x", "another file");
    os_file *r = os_file_reopen_read(f);
    ASSERT_NE(r, nullptr) << strerror(errno);
    char buf[16] = {};
    EXPECT_EQ(os_file_pread(r, buf, 5, 6), 5);
    EXPECT_STREQ(buf, "world");
    // The pread on r used an explicit offset, and f's own position is still 0.
    EXPECT_EQ(os_file_offset(f), 0);
    // For reading only.
    EXPECT_EQ(os_file_pwrit(r, "x", 1, 0), -1);
    EXPECT_NE(os_file_close(r), 0);
    EXPECT_NE(os_file_close(f), 0);
    // Directories, pipes and the built-in devices have no second handle.
    os_file *d = os_file_open(dir.path().c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(d, nullptr);
    // errno is cleared first so that the EINVAL seen must come from the refused reopen.
    errno = 0;
    EXPECT_EQ(os_file_reopen_read(d), nullptr);
    EXPECT_EQ(errno, EINVAL);
    os_file_close(d);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the write end closed, opening the pipe through /proc/self/fd gives a handle of its own
    // over the pipe, so closing fds[0] after the open leaves p usable.
    close(fds[1]);
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
    os_file *p = os_file_open(pipe_path.c_str(), OS_FILE_O_RDONLY);
    close(fds[0]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_file_reopen_read(p), nullptr);
    os_file_close(p);
    // A null handle yields null as well.
    EXPECT_EQ(os_file_reopen_read(nullptr), nullptr);
}

// Standard input from a file has a direct handle of its own too: it reads the file past the
// cache, and says where the input's first byte lies in it (where the descriptor stood when the
// run began); it has no second handle for other threads (those read at the input's offsets).
TEST(OsFileOpen, StandardInputFromAFileReopensDirect) {
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir dir(JT_BINARY_DIR);
    const std::string data = jt_test::random_string(3 * 4096, 31);
    jt_test::write_file(dir / "in", data);
    // Descriptor 0 is saved so the test's standard input can be put back once the reopen calls are
    // done.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    const int fd = open((dir / "in").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Seeking to 4096 before dup2 makes the input start at the second page, so the direct handle
    // must report base 4096.
    ASSERT_EQ(lseek(fd, 4096, SEEK_SET), 4096);
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    os_file *in = os_file_open("/dev/stdin", OS_FILE_O_RDONLY);
    ASSERT_NE(in, nullptr);
    int64_t base = -1;
    os_file *direct = os_file_reopen_direct(in, &base);
    // Checked before standard input is restored, while descriptor 0 still refers to the file.
    EXPECT_EQ(os_file_reopen_read(in), nullptr);
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(direct, nullptr) << strerror(errno);
    EXPECT_EQ(base, 4096);
    // Direct i/o wants the buffer, offset and length aligned; 4096 for all three meets a page-size
    // rule, hence the aligned allocation, paired with os_free_align below.
    void *buf = os_malloc_align(4096, 4096);
    ASSERT_NE(buf, nullptr);
    // base + 4096 = 8192, the third page of the file, which the comparison takes as
    // data.substr(8192).
    EXPECT_EQ(os_file_pread(direct, buf, 4096, base + 4096), 4096);
    EXPECT_EQ(std::string(static_cast<char *>(buf), 4096), data.substr(8192));
    os_free_align(buf);
    os_file_close(direct);
    os_file_close(in);
}

TEST(OsFileOpen, MissingFileFailsWithErrno) {
    errno = 0;
    EXPECT_EQ(os_file_open("/nonexistent/dir/file", OS_FILE_O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// With OS_FILE_O_STREAM the path is a list of NUL-ended strings closed by one more NUL: the file
// first, then further items. A lone file opens plainly; "S" with a name and "A" are refused as
// unsupported; an empty list or the "X" item with two values is an invalid parameter. Each refusal
// sets errno to the POSIX form of the library error.
TEST(OsFileOpen, StreamPaths) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "plain");
    // Each item gets its own NUL and the list a final one, so list({}) is a single NUL; c_str()
    // hands the callee the whole run, and it reads on past the first NUL.
    auto list = [&](std::initializer_list<std::string> items) {
        std::string l;
        for (const auto &i : items) l += i + std::string(1, '\0');
        return l + std::string(1, '\0');
    };
    const std::string f = dir / "f";
    struct Case {
        std::string list;
        int32_t verr;  // 0: opens the plain file
    };
    const Case cases[] = {
        {list({f}), 0},
        {list({f, "S", "name"}), VERR_NOT_SUPPORTED},
        {list({f, "A"}), VERR_NOT_SUPPORTED},
        {list({}), VERR_INVALID_PARAMETER},
        {list({f, "X", "a", "b"}), VERR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        LogCapture log;
        errno = 0;
        os_file *h = os_file_open(c.list.c_str(), OS_FILE_O_RDONLY | OS_FILE_O_STREAM);
        if (c.verr == 0) {
            ASSERT_NE(h, nullptr);
            char buf[8] = {};
            EXPECT_EQ(os_file_read(h, buf, sizeof(buf)), 5);
            os_file_close(h);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(errno, verr_2_posix(c.verr)) << c.verr;
        }
    }
}

TEST(OsFileOpen, DeleteOnCloseRemovesThePath) {
    ScratchDir dir;
    os_file *f = os_file_open((dir / "tmp").c_str(), OS_FILE_O_RDWR | OS_FILE_O_CREAT);
    ASSERT_NE(f, nullptr);
    // The setter returns 1 when it takes the flag; the file is then gone after the close, so
    // access fails.
    EXPECT_EQ(os_file_set_delete_on_close(f, 1), 1);
    EXPECT_NE(os_file_close(f), 0);
    EXPECT_NE(access((dir / "tmp").c_str(), F_OK), 0);
}

// Timeouts are given in milliseconds and clamped to 1–600 seconds: 0 becomes 1 s and 900000 ms
// (900 s) becomes 600 s, each with a warning giving both values, while 5000 ms lies in range and
// logs nothing.
TEST(OsFileTimeout, ClampedWithWarnings) {
    os_file *f = os_file_open("/dev/null", OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    {
        LogCapture log;
        os_file_read_timeout(f, 0);
        EXPECT_TRUE(log.has(LOG2_WARN, "timeout=0s fix=1s error: too short\n")) << log.dump();
    }
    {
        LogCapture log;
        os_file_write_timeout(f, 900000);
        EXPECT_TRUE(log.has(LOG2_WARN, "timeout=900s fix=600s error: too long\n")) << log.dump();
    }
    {
        LogCapture log;
        os_file_read_timeout(f, 5000);
        EXPECT_TRUE(log.lines().empty());
    }
    os_file_close(f);
}

TEST(OsFileErrors, LastVperrorAndClasses) {
    pl_error err{};
    // The error reported is built from errno as it stands at the call: ENOENT yields the code,
    // source and function names and strerror's text checked below.
    errno = ENOENT;
    os_file_last_vperror(nullptr, &err);
    EXPECT_EQ(err.code, -102);
    EXPECT_STREQ(err.file, "src/lib/libpal/os/os_file2");
    EXPECT_STREQ(err.func, "os_file_last_vperror");
    EXPECT_STREQ(err.message, "No such file or directory");
    errno = EIO;
    // Two calls in a row with errno at EIO give the same value, so reading the last error leaves
    // errno as it was.
    EXPECT_EQ(os_file_last_verr(nullptr), os_file_last_verr(nullptr));

    struct Case {
        int kind, number, cls;
    };
    // Kind 2 is checked with POSIX errno names and kind 1 with raw numbers; 0 maps to class 0
    // under both.
    const Case cases[] = {{2, 0, 0},  {2, EIO, 1},  {2, ENXIO, 2}, {2, ENOENT, 3}, {1, 0, 0},
                          {1, 23, 1}, {1, 1117, 1}, {1, 2, 2},     {1, 55, 2},     {1, 5, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(os_eno_2_err_class(c.kind, c.number), c.cls) << c.kind << " " << c.number;
}

// An empty driver slot makes the forwarding call log a failed check naming the slot and return a
// failure value: -1 for the write calls, 0 for ftruncate; ioctl on a null handle also returns 0.
TEST(OsFileSlots, MissingSlotIsReported) {
    os_file *in = os_file_open("/dev/stdin", OS_FILE_O_RDONLY);
    ASSERT_NE(in, nullptr);
    // One capture spans all three calls, so each has() looks for its own line among everything
    // logged since.
    LogCapture log;
    char buf[4] = {};
    EXPECT_EQ(os_file_write(in, buf, sizeof(buf)), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[ctx->ops->writ]: chk_assert failed\n")) << log.dump();
    os_file_close(in);
    os_file *f = os_file_open("/dev/zero", OS_FILE_O_RDWR);
    ASSERT_NE(f, nullptr);
    const iovec one = {buf, sizeof(buf)};
    EXPECT_EQ(os_file_writv(f, &one, 1), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[ctx->ops->writv]: chk_assert failed\n"));
    EXPECT_EQ(os_file_ftruncate(f, 0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[ctx->ops->truncate]: chk_assert failed\n"));
    EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);
    os_file_close(f);
}

// ---- The sparse writer against a driver that records its calls ------------------------------

struct Call {
    char kind;  // 'w' write, 'p' punch, 't' size set (offset: the new size)
    int64_t offset;
    int64_t length;
};
// Every call the recording driver accepted, in order; recording_file clears it.
std::vector<Call> g_calls;
// Set to make the punch request or the truncate fail; tests set them back afterwards since these
// globals outlive each test.
bool g_refuse_punch = false;
bool g_refuse_grow = false;
int64_t g_rec_size = 0;  // the size the recording driver reports

// Writes nothing, records the range and claims the full length, so only the sparse writer's choice
// of ranges is seen.
int64_t rec_pwrit(uintptr_t, const void *, size_t len, int64_t offset) {
    g_calls.push_back({'w', offset, static_cast<int64_t>(len)});
    return static_cast<int64_t>(len);
}

// Only the punch request is handled. A refused punch returns 0 and records nothing, which the
// sparse writer must answer by writing the zeros; any other code also returns 0.
int rec_ioctl(uintptr_t, int code, void *arg, int64_t) {
    if (code == OS_FILE_PUNCH_HOLE) {
        auto *p = static_cast<os_file_punch *>(arg);
        if (g_refuse_punch) return 0;
        g_calls.push_back({'p', p->offset, p->length});
        return 1;
    }
    return 0;
}

// rec_truncate keeps this value current, so a growth shows up in later size queries.
int64_t rec_size(uintptr_t) {
    return g_rec_size;
}

// A refusal sets EFBIG and returns 0; success records a 't' with the new size and moves the
// reported size there.
int rec_truncate(uintptr_t, int64_t len) {
    if (g_refuse_grow) {
        errno = EFBIG;
        return 0;
    }
    g_calls.push_back({'t', len, 0});
    g_rec_size = len;
    return 1;
}

os_file_ops recording_ops() {
    // Value-initialised, so every slot not set below stays null.
    os_file_ops ops{};
    ops.name = "rec";
    ops.pwrit = rec_pwrit;
    ops.ioctl = rec_ioctl;
    ops.size = rec_size;
    ops.truncate = rec_truncate;
    return ops;
}

// A handle over the recording driver whose recorded and reported sizes are both size; the
// record of calls starts empty.
os_file recording_file(const os_file_ops &ops, int64_t size) {
    // Zero-initialised, so sparse, punch and every other flag start at 0; handle 1 is only passed
    // back to the stubs, which ignore it.
    os_file f{};
    f.handle = 1;
    f.ops = &ops;
    f.size = size;
    g_rec_size = size;
    g_calls.clear();
    return f;
}

// punch goes straight to os_file_pwrit_sparse as its second argument; expect lists the recorded
// calls in order.
struct SparseCase {
    const char *name;
    int64_t recorded_size;  // the file's recorded end before the write
    int punch;
    bool refuse_punch;
    std::vector<Call> expect;
};

TEST(OsFilePwritSparse, RunsOfDataAndZeros) {
    // 64 KiB data, 128 KiB zeros, 64 KiB data, written at offset 1 MiB.
    std::vector<uint8_t> buf(4 * K64, 0);
    std::memset(buf.data(), 0xAB, K64);
    std::memset(buf.data() + 3 * K64, 0xCD, K64);
    const int64_t off = 1 << 20;
    // The zero middle spans off+K64 to off+3*K64. With the end at 0 it lies past the end and needs
    // nothing, since the data after it sets the length. With the end at off+4*K64 it covers old
    // data and is punched as one 2*K64 range, or written when punching is off or refused. With the
    // end at off+K64+1000 only its first 1000 bytes cover old data, and only those are punched.
    const SparseCase cases[] = {
        {"beyond the end: the zeros stay a hole",
         0,
         1,
         false,
         {{'w', off, K64}, {'w', off + 3 * K64, K64}}},
        {"over old data: the zeros are punched",
         off + 4 * K64,
         1,
         false,
         {{'w', off, K64}, {'p', off + K64, 2 * K64}, {'w', off + 3 * K64, K64}}},
        {"over old data, punch refused: zeros written",
         off + 4 * K64,
         1,
         true,
         {{'w', off, K64}, {'w', off + K64, 2 * K64}, {'w', off + 3 * K64, K64}}},
        {"over old data without punching: zeros written",
         off + 4 * K64,
         0,
         false,
         {{'w', off, K64}, {'w', off + K64, 2 * K64}, {'w', off + 3 * K64, K64}}},
        {"old data ends inside the zero run: only that part",
         off + K64 + 1000,
         1,
         false,
         {{'w', off, K64}, {'p', off + K64, 1000}, {'w', off + 3 * K64, K64}}},
    };
    os_file_ops ops = recording_ops();
    for (const auto &c : cases) {
        os_file f = recording_file(ops, c.recorded_size);
        g_refuse_punch = c.refuse_punch;
        // In each case the call reports the whole buffer as written, whatever mix of writes,
        // punches and skips it used.
        EXPECT_EQ(os_file_pwrit_sparse(&f, c.punch, rec_pwrit, 1, buf.data(), buf.size(), off),
                  static_cast<int64_t>(buf.size()))
            << c.name;
        ASSERT_EQ(g_calls.size(), c.expect.size()) << c.name;
        for (size_t i = 0; i < c.expect.size(); i++) {
            EXPECT_EQ(g_calls[i].kind, c.expect[i].kind) << c.name << " #" << i;
            EXPECT_EQ(g_calls[i].offset, c.expect[i].offset) << c.name << " #" << i;
            EXPECT_EQ(g_calls[i].length, c.expect[i].length) << c.name << " #" << i;
        }
    }
    // Reset so that later tests see a driver that punches.
    g_refuse_punch = false;
}

TEST(OsFilePwritSparse, LastByteOfAChunkMakesItData) {
    std::vector<uint8_t> buf(2 * K64 + 100, 0);
    // Only the last byte of the first chunk is set, yet the whole chunk is written: a chunk counts
    // as zeros only when every byte is. The zeros after it (K64 + 100 bytes) lie past the end, so
    // they become a single size change to 2*65536 + 100 = 131172.
    buf[K64 - 1] = 1;
    os_file_ops ops = recording_ops();
    os_file f = recording_file(ops, 0);
    EXPECT_EQ(os_file_pwrit_sparse(&f, 0, rec_pwrit, 1, buf.data(), buf.size(), 0),
              static_cast<int64_t>(buf.size()));
    ASSERT_EQ(g_calls.size(), 2u);  // the chunk, then the zero tail as a size
    EXPECT_EQ(g_calls[0].kind, 'w');
    EXPECT_EQ(g_calls[0].offset, 0);
    EXPECT_EQ(g_calls[0].length, static_cast<int64_t>(K64));
    EXPECT_EQ(g_calls[1].kind, 't');
    EXPECT_EQ(g_calls[1].offset, static_cast<int64_t>(buf.size()));
}

TEST(OsFilePwritSparse, ZerosBeyondTheEndGrowTheFileWithoutWriting) {
    std::vector<uint8_t> buf(1 << 20, 0);
    os_file_ops ops = recording_ops();
    os_file f = recording_file(ops, 0);
    // A megabyte of zeros at 0 on an empty file becomes one size change to 1 MiB, with no write.
    EXPECT_EQ(os_file_pwrit_sparse(&f, 0, rec_pwrit, 1, buf.data(), buf.size(), 0), 1 << 20);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].kind, 't');
    EXPECT_EQ(g_calls[0].offset, 1 << 20);
    // A file that is already longer (written by another handle) is never cut.
    g_calls.clear();
    // The driver now reports 4 MiB, past the write's 1 MiB end, so no call at all is made.
    g_rec_size = 4 << 20;
    EXPECT_EQ(os_file_pwrit_sparse(&f, 0, rec_pwrit, 1, buf.data(), buf.size(), 0), 1 << 20);
    EXPECT_TRUE(g_calls.empty());
}

TEST(OsFilePwritSparse, ZeroTailThatCannotBeHadFailsTheWrite) {
    // 64 KiB of data, then 64 KiB of zeros that would take the file past what it may hold.
    std::vector<uint8_t> buf(2 * K64, 0);
    std::memset(buf.data(), 0x5A, K64);
    os_file_ops ops = recording_ops();
    os_file f = recording_file(ops, 0);
    g_refuse_grow = true;
    errno = 0;
    // The data chunk is written but growing for the zero tail is refused, so the call reports a
    // short count of 64 KiB; the zeros alone then fail outright with the driver's EFBIG.
    EXPECT_EQ(os_file_pwrit_sparse(&f, 0, rec_pwrit, 1, buf.data(), buf.size(), 0), K64);
    EXPECT_EQ(os_file_pwrit_sparse(&f, 0, rec_pwrit, 1, buf.data() + K64, K64, K64), -1);
    EXPECT_EQ(errno, EFBIG);
    g_refuse_grow = false;
}

// ---- Sparse handles on real files ---------------------------------------------------------------

std::string pattern(size_t len, char fill) {
    return std::string(len, fill);
}

// A failed stat leaves the zeroed struct, so a missing file reads as size 0.
struct stat stat_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

TEST(OsFileSparse, NewFileKeepsHolesAndEqualBytes) {
    ScratchDir dir;
    // One 'a' chunk, 16 zero chunks, one 'b' chunk and 4 zero chunks: 22 chunks, 1441792 bytes.
    std::string data = pattern(K64, 'a') + std::string(16 * K64, '\0') + pattern(K64, 'b') +
                       std::string(4 * K64, '\0');
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT |
                                                         OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    // A file emptied at open gets sparse on but punch off; one opened over existing data gets
    // punch on (next test).
    EXPECT_EQ(f->sparse, 1);
    EXPECT_EQ(f->punch, 0);
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    EXPECT_EQ(f->size, static_cast<int64_t>(data.size()));
    EXPECT_NE(os_file_close(f), 0);
    jt_test::write_file(dir / "ref", data);
    // cmp returns 0 only when the files are equal byte for byte, so the skipped runs must read
    // back as zeros.
    EXPECT_EQ(jt_test::run_cmd("cmp " + (dir / "out") + " " + (dir / "ref")), 0);
    struct stat st = stat_of(dir / "out");
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    EXPECT_LT(st.st_blocks * 512, st.st_size);  // trailing zeros counted, never written
}

TEST(OsFileSparse, ZerosOverExistingDataReadBackAsZeros) {
    ScratchDir dir;
    jt_test::write_file(dir / "out", pattern(8 * K64, 'x'));
    std::string data = pattern(K64, 'a') + std::string(2 * K64, '\0') + pattern(K64, 'b');
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_WRONLY | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->punch, 1);
    // The write starts at K64 over 8 chunks of 'x'; its zero chunks cover old data and must read
    // back as zeros, while the 3 chunks past its end keep 'x'.
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), K64), static_cast<int64_t>(data.size()));
    EXPECT_NE(os_file_close(f), 0);
    std::string want = pattern(K64, 'x') + data + pattern(3 * K64, 'x');
    EXPECT_EQ(jt_test::read_file(dir / "out"), want);
}

TEST(OsFileSparse, RewriteWithZerosThroughATruncatedHandle) {
    // The file was empty at open, but this handle wrote data there since.
    ScratchDir dir;
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_RDWR | OS_FILE_O_CREAT |
                                                         OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(2 * K64, 'd');
    std::string zeros(2 * K64, '\0');
    ASSERT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    // Punch is off for this handle, yet the zeros fall on data it wrote itself, so the file must
    // read as 128 KiB of zeros, not 'd'.
    ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 0), static_cast<int64_t>(zeros.size()));
    EXPECT_NE(os_file_close(f), 0);
    EXPECT_EQ(jt_test::read_file(dir / "out"), zeros);
}

TEST(OsFileSparse, TrailingZerosCountInTheLength) {
    ScratchDir dir;
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT |
                                                         OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(K64, 'a') + std::string(K64, '\0');
    ASSERT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    // The size is checked before the close, so the trailing zeros must extend the file at the
    // write itself.
    EXPECT_EQ(stat_of(dir / "out").st_size, static_cast<off_t>(data.size()));
    EXPECT_NE(os_file_close(f), 0);
    EXPECT_EQ(jt_test::read_file(dir / "out"), data);
}

TEST(OsFileSparse, ShortenedFileStaysShort) {
    ScratchDir dir;
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT |
                                                         OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(4 * K64, 'a');
    ASSERT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    // The cut must also lower the handle's recorded size; the close grows a sparse file to that
    // size (see OsFileClose), which would otherwise bring back 256 KiB.
    ASSERT_EQ(os_file_ftruncate(f, 1000), 1);
    EXPECT_EQ(f->size, 1000);
    EXPECT_NE(os_file_close(f), 0);
    EXPECT_EQ(stat_of(dir / "out").st_size, 1000);
}

TEST(OsFileSparse, SequentialWritesAreNotCutAtClose) {
    ScratchDir dir;
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT |
                                                         OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(5000, 's');
    // The sequential write moves the handle's own position; the close must not shrink the file
    // below those 5000 bytes.
    ASSERT_EQ(os_file_write(f, data.data(), data.size()), 5000);
    EXPECT_NE(os_file_close(f), 0);
    EXPECT_EQ(jt_test::read_file(dir / "out"), data);
}

// Runs written in order long enough to have their write-out started while the handle is open,
// then rewritten in part (data and zeros over pages already on their way to the disk) and
// continued after a jump back: every byte reads back as last written.
TEST(OsFileSparse, LongRunsInOrderThenRewrittenReadBackExact) {
    constexpr size_t MiB = size_t{1} << 20;
    ScratchDir dir;
    os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_RDWR | OS_FILE_O_CREAT |
                                                         OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    std::string model;
    // Applies each write to the model too, zero-filling any gap, so the model holds what a plain
    // file would.
    auto put = [&](size_t at, const std::string &piece) {
        ASSERT_EQ(os_file_pwrit(f, piece.data(), piece.size(), static_cast<int64_t>(at)),
                  static_cast<int64_t>(piece.size()))
            << "at " << at;
        if (model.size() < at + piece.size()) model.resize(at + piece.size(), '\0');
        model.replace(at, piece.size(), piece);
    };
    // Twenty 1 MiB random pieces in order: 20 MiB in all.
    for (size_t i = 0; i < 20; i++) put(i * MiB, jt_test::random_string(MiB, 100 + i));
    put(0, pattern(MiB, 'r'));
    put(3 * MiB, std::string(MiB, '\0'));
    // Twelve pieces off the megabyte grid, from 9 MiB + 4096 to 21 MiB + 4096, past the old 20 MiB
    // end.
    for (size_t i = 9; i < 21; i++) put(i * MiB + 4096, jt_test::random_string(MiB, 200 + i));
    EXPECT_NE(os_file_close(f), 0);
    // EXPECT_TRUE over == keeps a mismatch from printing two 21 MiB strings.
    EXPECT_TRUE(jt_test::read_file(dir / "out") == model);
}

// Each way of writing data sequentially or by vector, then zeros over it by position: the
// zeros must land, whichever path wrote the data.
TEST(OsFileSparse, ZerosOverDataOfEveryWritePath) {
    using write_fn = int64_t (*)(os_file *, const std::string &);
    struct Path {
        const char *name;
        write_fn write;
    };
    const Path paths[] = {
        {"os_file_write",
         [](os_file *f, const std::string &d) { return os_file_write(f, d.data(), d.size()); }},
        {"os_file_pwrit at -1",
         [](os_file *f, const std::string &d) { return os_file_pwrit(f, d.data(), d.size(), -1); }},
        {"os_file_writv",
         [](os_file *f, const std::string &d) {
             // Split at 100 so the vector write has two parts.
             iovec v[2] = {{const_cast<char *>(d.data()), 100},
                           {const_cast<char *>(d.data()) + 100, d.size() - 100}};
             return os_file_writv(f, v, 2);
         }},
        {"os_file_pwritv at 0",
         [](os_file *f, const std::string &d) {
             iovec v[1] = {{const_cast<char *>(d.data()), d.size()}};
             return os_file_pwritv(f, v, 1, 0);
         }},
    };
    const std::string data = pattern(K64, 'A');
    const std::string zeros(K64, '\0');
    for (const Path &p : paths) {
        ScratchDir dir;
        os_file *f = os_file_open((dir / "out").c_str(), OS_FILE_O_RDWR | OS_FILE_O_CREAT |
                                                             OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(p.write(f, data), static_cast<int64_t>(K64)) << p.name;
        // The zeros fall on the data the chosen path has just written on a truncated handle, so
        // they land only if that path left the handle knowing data lies at 0..K64.
        ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 0), static_cast<int64_t>(K64));
        EXPECT_NE(os_file_close(f), 0);
        EXPECT_EQ(jt_test::read_file(dir / "out"), zeros) << p.name;
    }
}

// Random mixes of every write path, truncations and seeks against a plain byte vector. The
// file must equal the model after every step (its size too: zero tails are not deferred) and
// after the close.
class SparseModel {
  public:
    static constexpr size_t kSpan = 512 * 1024;  // where writes, seeks and cuts land

    // An existing file starts as 3*K64 + 777 random bytes, also copied into the model, and is
    // opened without truncation; a new file is opened with OS_FILE_O_TRUNC. Append changes where
    // sequential writes land in the model.
    SparseModel(uint32_t seed, const std::string &path, bool existing, bool append)
        : rng_(seed), path_(path), append_(append) {
        if (existing) {
            const std::string old = jt_test::random_string(3 * K64 + 777, seed);
            model_.assign(old.begin(), old.end());
            jt_test::write_file(path, old);
        }
        uint32_t flags = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_SPARSE;
        if (!existing) flags |= OS_FILE_O_TRUNC;
        if (append) flags |= OS_FILE_O_APPEND;
        f_ = os_file_open(path.c_str(), flags);
    }
    ~SparseModel() {
        // Closes a handle left open when a step fails and the test returns early.
        if (f_) os_file_close(f_);
    }
    // Also demands the sparse flag, so a round over a handle opened without sparse mode fails at
    // once.
    bool opened() const { return f_ && f_->sparse; }

    // One random step, checked against the model's expectation of its result.
    void step() {
        // Seven equally likely choices: three sequential writers, a positional write plain or by
        // vector, a truncate and a seek.
        switch (pick(7)) {
            case 0:
                seq_write(SEQ_WRITE);
                break;
            case 1:
                seq_write(SEQ_PWRIT);
                break;
            case 2:
                seq_write(SEQ_WRITV);
                break;
            case 3:
                pos_write(false);
                break;
            case 4:
                pos_write(true);
                break;
            case 5: {
                // Half the cuts fall anywhere in the span and half within the current model, so
                // both growing and shrinking cuts occur.
                const int64_t len = pick(2) ? pick(kSpan) : pick(model_.size() + 1);
                last_ = "os_file_ftruncate " + std::to_string(len);
                ASSERT_EQ(os_file_ftruncate(f_, len), 1) << last_;
                // resize zero-fills a growth, as the file must read after a growing truncate.
                model_.resize(static_cast<size_t>(len));
                break;
            }
            default: {
                // A seek may land past the end; a later sequential write then leaves a gap that
                // put() fills with zeros in the model.
                pos_ = pick(2) ? pick(model_.size() + 1) : pick(kSpan);
                last_ = "os_file_seek " + std::to_string(pos_);
                ASSERT_EQ(os_file_seek(f_, pos_, SEEK_SET), pos_) << last_;
                break;
            }
        }
    }

    void check() {
        // Size and content are read through the open handle, so this checks what it reports before
        // any close.
        ASSERT_EQ(os_file_size(f_), static_cast<int64_t>(model_.size())) << "after " << last_;
        std::vector<uint8_t> got(model_.size());
        // An empty model skips the read rather than pass a zero-length buffer.
        if (!got.empty()) {
            ASSERT_EQ(os_file_pread(f_, got.data(), got.size(), 0),
                      static_cast<int64_t>(got.size()));
        }
        ASSERT_TRUE(got == model_) << "after " << last_;
    }

    void close_and_check() {
        ASSERT_NE(os_file_close(f_), 0);
        f_ = nullptr;
        const std::string disk = jt_test::read_file(path_);
        ASSERT_EQ(disk.size(), model_.size());
        size_t first = 0;
        while (first < disk.size() && static_cast<uint8_t>(disk[first]) == model_[first]) first++;
        ASSERT_EQ(first, disk.size()) << "after close, last step " << last_;
    }

  private:
    // A zero bound yields 0 rather than a remainder by zero.
    size_t pick(size_t n) { return n ? rng_() % n : 0; }

    // Whole 64 KiB chunks of zeros or data, and sometimes a ragged end or a lone byte.
    std::vector<uint8_t> block() {
        // One to four chunks, a third of the time shortened by up to K64 - 1 bytes, so a block is
        // never empty.
        size_t chunks = 1 + pick(4);
        size_t len = chunks * K64 - (pick(3) == 0 ? pick(K64) : 0);
        std::vector<uint8_t> b(len, 0);
        // c * K64 < len also takes a short last chunk, whose real length is n.
        for (size_t c = 0; c * K64 < len; c++) {
            const size_t n = std::min(K64, len - c * K64);
            // Each chunk stays zero, gets one 0x11 byte somewhere, or, half the time, holds a
            // ramp.
            switch (pick(4)) {
                case 0:
                    break;  // zeros
                case 1:
                    b[c * K64 + pick(n)] = 0x11;
                    break;
                default: {
                    // A ramp from a random start: a write that lands shifted shows.
                    const auto start = static_cast<uint8_t>(rng_());
                    for (size_t i = 0; i < n; i++) b[c * K64 + i] = static_cast<uint8_t>(start + i);
                }
            }
        }
        return b;
    }

    void put(int64_t at, const std::vector<uint8_t> &b) {
        // Grows the model first, zero-filling any gap between the old end and at.
        if (model_.size() < at + b.size()) model_.resize(at + b.size());
        std::copy(b.begin(), b.end(), model_.begin() + at);
    }

    enum seq_kind { SEQ_WRITE, SEQ_PWRIT, SEQ_WRITV };

    void seq_write(seq_kind kind) {
        static const char *const names[] = {"os_file_write", "os_file_pwrit(-1)", "os_file_writv"};
        const std::vector<uint8_t> b = block();
        last_ = std::string(names[kind]) + " of " + std::to_string(b.size());
        // With append the data lands at the file's end whatever the position; otherwise at the
        // tracked position pos_.
        const int64_t at = append_ ? static_cast<int64_t>(model_.size()) : pos_;
        int64_t r;
        if (kind == SEQ_WRITV) {
            // cut may be 0, leaving an empty first part that the writer must accept.
            const size_t cut = pick(b.size());
            iovec v[2] = {{const_cast<uint8_t *>(b.data()), cut},
                          {const_cast<uint8_t *>(b.data()) + cut, b.size() - cut}};
            r = os_file_writv(f_, v, 2);
        } else if (kind == SEQ_PWRIT) {
            r = os_file_pwrit(f_, b.data(), b.size(), -1);
        } else {
            r = os_file_write(f_, b.data(), b.size());
        }
        ASSERT_EQ(r, static_cast<int64_t>(b.size())) << last_;
        put(at, b);
        // Moves to the write's end, as the handle's position does after a sequential write.
        pos_ = at + static_cast<int64_t>(b.size());
    }

    void pos_write(bool vector) {
        const std::vector<uint8_t> b = block();
        // Half the positional writes start on a 64 KiB boundary, so whole zero chunks meet
        // chunk-aligned runs in the file; the rest start anywhere in the span.
        const int64_t at = pick(2) ? pick(kSpan / K64) * K64 : pick(kSpan);
        last_ = std::string(vector ? "os_file_pwritv" : "os_file_pwrit") + " of " +
                std::to_string(b.size()) + " at " + std::to_string(at);
        int64_t r;
        if (vector) {
            const size_t cut = pick(b.size());
            iovec v[2] = {{const_cast<uint8_t *>(b.data()), cut},
                          {const_cast<uint8_t *>(b.data()) + cut, b.size() - cut}};
            r = os_file_pwritv(f_, v, 2, at);
        } else {
            r = os_file_pwrit(f_, b.data(), b.size(), at);
        }
        ASSERT_EQ(r, static_cast<int64_t>(b.size())) << last_;
        put(at, b);
    }

    // Seeded per round, so a failing round replays the same steps.
    std::mt19937 rng_;
    std::string path_;
    bool append_;
    // Set to null after the close so the destructor does not close it again.
    os_file *f_ = nullptr;
    std::vector<uint8_t> model_;
    // The model's copy of the handle position, used by sequential writes when not appending.
    int64_t pos_ = 0;
    // Names the latest step in failure messages; "open" until the first step.
    std::string last_ = "open";
};

TEST(OsFileSparse, RandomWritesMatchAPlainModel) {
    // round % 2 and round % 3 repeat every 6 rounds, so the 36 rounds give each pairing of
    // existing and append six times, each with its own seed round + 1.
    for (uint32_t round = 0; round < 36; round++) {
        const bool existing = round % 2 == 1;
        const bool append = round % 3 == 2;
        SCOPED_TRACE("round " + std::to_string(round) + (existing ? " existing" : " new") +
                     (append ? " append" : ""));
        ScratchDir dir;
        SparseModel m(round + 1, dir / "out", existing, append);
        ASSERT_TRUE(m.opened());
        for (int i = 0; i < 24; i++) {
            // A failed ASSERT inside step or check only returns from that method; this wrapper
            // ends the test there too.
            ASSERT_NO_FATAL_FAILURE(m.step());
            ASSERT_NO_FATAL_FAILURE(m.check());
        }
        ASSERT_NO_FATAL_FAILURE(m.close_and_check());
    }
}

// Under a file-size limit (as a full or small file system would set one) a sparse handle
// fails a write of zeros past the limit at the write, with the plain handle's error, and
// the close does not hide anything.
constexpr uint32_t kPlainAndSparse[] = {0, OS_FILE_O_SPARSE};

// In a child: the exit status names the first check that failed.
[[noreturn]] void zeros_past_size_limit(const std::string &path) {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    // A 1 MiB limit, while the zeros go at 4 MiB.
    rlimit lim{1 << 20, 1 << 20};
    // Exit codes 2 to 7 each name one failed check; 0 means all passed.
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    const std::string zeros(K64, '\0');
    for (uint32_t sparse : kPlainAndSparse) {
        os_file *f =
            os_file_open(path.c_str(), OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC | sparse);
        if (!f || f->sparse != (sparse ? 1 : 0)) _exit(3);
        errno = 0;
        if (os_file_pwrit(f, zeros.data(), zeros.size(), 4 << 20) != -1) _exit(4);
        if (errno != EFBIG) _exit(5);
        if (os_file_close(f) == 0) _exit(6);
        struct stat st {};
        // The file must still be empty: neither the refused write nor the close grew it.
        if (stat(path.c_str(), &st) != 0 || st.st_size != 0) _exit(7);
    }
    _exit(0);
}

TEST(OsFileSparseDeathTest, ZerosPastTheSizeLimitFailAtTheWrite) {
    ScratchDir dir;
    // EXPECT_EXIT runs this in a child, so the limit and the ignored signal stay out of the test
    // process.
    EXPECT_EXIT(zeros_past_size_limit(dir / "out"), ::testing::ExitedWithCode(0), "");
}

// A driver whose size, truncate, sync and exit slots fail on demand.
struct CloseFaults {
    // The errno each slot sets when it fails; 0 makes it succeed.
    int truncate_errno, sync_errno, exit_errno;
};
CloseFaults g_close_faults;
// Lets each case see that the driver's exit slot ran, even after an earlier failure.
bool g_exit_called;

// Success returns 1; failure sets errno and returns 0.
int fault_slot(int e) {
    if (!e) return 1;
    errno = e;
    return 0;
}

os_file_ops closing_ops() {
    os_file_ops ops{};
    ops.name = "faulty";
    // Size 0, below the handle's recorded 100, makes the close call truncate to grow the file.
    ops.size = [](uintptr_t) -> int64_t { return 0; };
    ops.truncate = [](uintptr_t, int64_t) { return fault_slot(g_close_faults.truncate_errno); };
    ops.sync = [](uintptr_t) { return fault_slot(g_close_faults.sync_errno); };
    ops.exit = [](uintptr_t) {
        g_exit_called = true;
        return fault_slot(g_close_faults.exit_errno);
    };
    return ops;
}

// The close grows, syncs, then exits the driver; in every case the exit slot runs, and the first
// failure's errno is the result, with an error logged.
TEST(OsFileClose, FirstFailureOfGrowSyncOrCloseIsTheResult) {
    struct Case {
        const char *name;
        CloseFaults faults;
        int want_errno;  // 0: success
    };
    const Case cases[] = {
        {"all succeed", {0, 0, 0}, 0},
        {"the growth to the recorded end fails", {EFBIG, 0, 0}, EFBIG},
        {"the sync fails", {0, EIO, 0}, EIO},
        {"the close fails", {0, 0, EBADF}, EBADF},
        {"growth and sync fail: the growth's error", {EFBIG, EIO, 0}, EFBIG},
        {"sync and close fail: the sync's error", {0, EIO, EBADF}, EIO},
    };
    const os_file_ops ops = closing_ops();
    for (const Case &c : cases) {
        // Built by hand with sparse on and a recorded size of 100, so the close takes the grow
        // path with no real file behind it.
        auto *f = static_cast<os_file *>(os_malloc0(sizeof(os_file)));
        ASSERT_NE(f, nullptr);
        f->handle = 1;
        f->ops = &ops;
        f->path = os_strdup("faulty");
        f->sparse = 1;
        f->size = 100;  // beyond the driver's size 0: the close grows the file
        g_close_faults = c.faults;
        g_exit_called = false;
        LogCapture log;
        errno = 0;
        const int r = os_file_close(f);
        // errno is taken at once, before the EXPECT macros run more code.
        const int e = errno;
        EXPECT_TRUE(g_exit_called) << c.name;
        if (c.want_errno == 0) {
            EXPECT_NE(r, 0) << c.name;
        } else {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_EQ(e, c.want_errno) << c.name;
            EXPECT_TRUE(log.has(LOG2_ERR, "close [faulty] error: ")) << c.name << log.dump();
        }
    }
}

// Offsets whose end would pass 2^63 - 1 are refused before any sum is formed; a sparse
// handle has no meaning for other negative offsets.
TEST(OsFileSparse, WritesEndingPastTheOffsetRangeAreRefused) {
    ScratchDir dir;
    const std::string data = pattern(K64, 'd');
    const std::string zeros(K64, '\0');
    // Only 10 bytes of room remain past this offset, far less than the 64 KiB buffers, for data
    // and zeros alike.
    constexpr int64_t kNearEnd = INT64_MAX - 10;
    for (uint32_t sparse : kPlainAndSparse) {
        SCOPED_TRACE(sparse ? "sparse" : "plain");
        os_file *f = os_file_open((dir / "out").c_str(),
                                  OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC | sparse);
        ASSERT_NE(f, nullptr);
        // Both data and zeros, since a sparse handle treats the two differently.
        for (const std::string *buf : {&data, &zeros}) {
            errno = 0;
            EXPECT_EQ(os_file_pwrit(f, buf->data(), buf->size(), kNearEnd), -1);
            EXPECT_EQ(errno, EFBIG);
            iovec v[2] = {{const_cast<char *>(buf->data()), 8},
                          {const_cast<char *>(buf->data()) + 8, buf->size() - 8}};
            errno = 0;
            EXPECT_EQ(os_file_pwritv(f, v, 2, kNearEnd), -1);
            EXPECT_EQ(errno, EFBIG);
        }
        if (sparse) {
            errno = 0;
            // -1 means the current position, so another negative value is tried here; on a sparse
            // handle it fails with EINVAL.
            EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), -5), -1);
            EXPECT_EQ(errno, EINVAL);
            errno = 0;
            // The sparse writer called directly with the handle's own pwrit slot refuses the same
            // offset.
            EXPECT_EQ(os_file_pwrit_sparse(f, 0, f->ops->pwrit, f->handle, zeros.data(),
                                           zeros.size(), kNearEnd),
                      -1);
            EXPECT_EQ(errno, EFBIG);
        }
        EXPECT_NE(os_file_close(f), 0);
        // Every refused write left the file empty, and the close did not grow it.
        EXPECT_EQ(stat_of(dir / "out").st_size, 0);
    }
}

TEST(OsFileSparse, OnlyRegularFilesAreSparse) {
    // /dev/null picks the built-in null driver, which never becomes sparse.
    os_file *f = os_file_open("/dev/null", OS_FILE_O_WRONLY | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 0);
    os_file_close(f);
    // A character device through the local driver: zeros must be written, not skipped.
    f = os_file_open("/dev/./null", OS_FILE_O_WRONLY | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(f->sparse, 0);
    os_file_close(f);
}

}  // namespace

namespace {

TEST(OsFileOpenVariants, PosixFlagsAndModes) {
    jt_test::ScratchDir dir;
    // 0640 & ~022 is still 0640, so stat must show exactly the requested mode.
    mode_t old = umask(022);
    os_file *f = os_file_open_posix((dir / "p").c_str(),
                                    OS_OFLAG_WRONLY | OS_OFLAG_CREAT | OS_OFLAG_TRUNC, 0640);
    umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    os_file_close(f);
    struct stat st {};
    ASSERT_EQ(stat((dir / "p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_size, 3);
    // A built-in device has no POSIX open: its plain open takes the converted flags.
    f = os_file_open_posix("/dev/null", OS_OFLAG_RDWR, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "null");
    os_file_close(f);

    errno = 0;
    // CREATE_NEW over the file just made fails with EEXIST; CREATE_ALWAYS then makes q.
    EXPECT_EQ(os_file_open_mode((dir / "p").c_str(), OS_WFLAG_WRITE, 0, 0, OS_WFLAG_CREATE_NEW, 0),
              nullptr);
    EXPECT_EQ(errno, EEXIST);
    f = os_file_open_mode((dir / "q").c_str(), OS_WFLAG_READ | OS_WFLAG_WRITE, 0, 0,
                          OS_WFLAG_CREATE_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
    EXPECT_EQ(access((dir / "q").c_str(), F_OK), 0);
}

TEST(OsFileOpenVariants, InfoByPath) {
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "f", std::string(10000, 'i'));
    os_file_info info{};
    // Returns 1 with type, size and sector size filled in; /dev/zero reports the virtual-device
    // type, and a missing path returns 0.
    ASSERT_EQ(os_file_get_info((dir / "f").c_str(), &info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.size, 10000);
    EXPECT_EQ(info.sector_size, 512);
    ASSERT_EQ(os_file_get_info("/dev/zero", &info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_VDEV);
    EXPECT_EQ(os_file_get_info((dir / "missing").c_str(), &info), 0);
}

}  // namespace

namespace {

TEST(OsFilePathPrepare, NormalisedUnlessSkipped) {
    char buf[4096];
    // Flag 0 trims the spaces, folds the doubled slash and turns the backslash into a slash; flag
    // 1 only turns the backslash.
    ASSERT_EQ(os_file_path_prepare("  /a//b\\c  ", 0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/a/b/c");
    ASSERT_EQ(os_file_path_prepare("  /a//b\\c  ", 1, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "  /a//b/c  ");
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    // A leading space, a doubled slash and a trailing tab: normalised, the open finds the file and
    // stores the clean path; with OS_FILE_O_NO_NORMALIZE the raw name does not exist.
    std::string messy = " " + dir.path() + "//f\t";
    os_file *f = os_file_open(messy.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(os_file_get_path(f), (dir / "f").c_str());
    os_file_close(f);
    EXPECT_EQ(os_file_open(messy.c_str(), OS_FILE_O_RDONLY | OS_FILE_O_NO_NORMALIZE), nullptr);
}

TEST(OsFileInfo, DeviceModelText) {
    // A regular file has no model; the built-in devices never ask for one.
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    for (const std::string &path :
         {dir / "f", std::string("/dev/stdin"), std::string("/dev/zero")}) {
        os_file *f = os_file_open(path.c_str(), OS_FILE_O_RDONLY);
        ASSERT_NE(f, nullptr) << path;
        os_file_info info;
        // Filling info with 'g' bytes means an untouched text field would not read as empty, so ""
        // shows that the call wrote it.
        std::memset(&info, 'g', sizeof(info));
        EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1) << path;
        EXPECT_STREQ(info.text, "") << path;
        os_file_close(f);
    }
}

TEST(OsFileLock, SecondProcessIsRefusedUntilUnlock) {
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "lock", std::string(200, 'l'));
    os_file *f = os_file_open((dir / "lock").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(f, nullptr);
    // This handle locks bytes 0..99; each try runs in a fresh child and reports through its exit
    // status.
    ASSERT_EQ(os_file_lock(f, 2, 0, 100), 0);
    auto try_in_child = [&](int64_t start) {
        pid_t pid = fork();
        if (pid == 0) {
            os_file *g = os_file_open((dir / "lock").c_str(), OS_FILE_O_RDWR);
            // Exit status 0 means the child got its 10-byte lock; the child's exit frees it again.
            _exit(g && os_file_lock(g, 0x12, start, 10) == 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(try_in_child(50), 1);   // held
    EXPECT_EQ(try_in_child(150), 0);  // outside the range
    ASSERT_EQ(os_file_lock(f, 3, 0, 100), 0);
    // After the second call on f, a lock at 50 succeeds, so that call released the range.
    EXPECT_EQ(try_in_child(50), 0);
    os_file_close(f);
}

// The lock of a writer belongs to its handle: a second handle is refused in the same process
// as in another, closing some other handle of the file keeps it, closing the holder frees it.
TEST(OsFileLockWriter, OneHandleWritesAtATime) {
    ScratchDir dir;
    const std::string path = dir / "image";
    jt_test::write_file(path, "old");
    auto open_rw = [&] { return os_file_open(path.c_str(), OS_FILE_O_RDWR); };
    os_file *first = open_rw();
    ASSERT_NE(first, nullptr);
    pl_error err{};
    // Returns 0 and leaves err.code at 0 on success.
    ASSERT_EQ(os_file_lock_writer(first, "the image", &err), 0);
    EXPECT_EQ(err.code, 0);

    os_file *second = open_rw();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(os_file_lock_writer(second, "the image", &err), -1);
    EXPECT_EQ(err.code, VERR_RESOURCE_BUSY);
    EXPECT_STREQ(err.message, "the image is locked by another writer");
    // Closing another handle of the same file in this process must keep first's lock, which a
    // plain POSIX record lock held by the process would lose.
    os_file_close(os_file_open(path.c_str(), OS_FILE_O_RDONLY));  // a reader comes and goes
    pid_t pid = fork();
    if (pid == 0) {
        os_file *g = open_rw();
        pl_error e{};
        _exit(g && os_file_lock_writer(g, "x", &e) == -1 && e.code == VERR_RESOURCE_BUSY ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another process is refused too";

    os_file_close(first);
    pl_error again{};
    // Once first is closed, second gets the lock.
    EXPECT_EQ(os_file_lock_writer(second, "the image", &again), 0) << again.message;
    os_file_close(second);
    EXPECT_EQ(jt_test::read_file(path), "old") << "locking writes nothing";
}

}  // namespace
