// The local file driver: open flags, sizes, control codes, streams and sparse writes onto
// files and block devices.
#include "libpal/os/posix/os_local_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "liblog/liblog.h"
#include "libpal/os/os_file.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::ScratchDir;

TEST(LocalFileOpen, CreateMakesParentDirectories) {
    ScratchDir dir;
    std::string path = dir / "a/b/c/file";
    mode_t old = umask(022);
    uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT);
    umask(old);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_exit(h), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(LocalFileOpen, WithoutCreateNoDirectoryIsMade) {
    ScratchDir dir;
    errno = 0;
    EXPECT_EQ(os_local_file_init((dir / "a/file").c_str(), OS_FILE_O_WRONLY), 0u);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access((dir / "a").c_str(), F_OK), 0);
}

TEST(LocalFileOpen, PermissionRefusalMakesNoDirectory) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0), 0);  // not even searchable
    std::string path = dir / "ro/a/file";
    // Root passes every permission check: refuse as an unprivileged user in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        errno = 0;
        if (os_local_file_init(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_CREAT) != 0) _exit(11);
        _exit(errno == EACCES ? 0 : 12);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access((dir / "ro/a").c_str(), F_OK), 0);
}

TEST(LocalFileOpen, CreateNewRefusesAnExistingPath) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    errno = 0;
    EXPECT_EQ(
        os_local_file_init_mode((dir / "f").c_str(), OS_WFLAG_WRITE, 0, OS_WFLAG_CREATE_NEW, 0),
        0u);
    EXPECT_EQ(errno, EEXIST);
    uintptr_t h =
        os_local_file_init_mode((dir / "g").c_str(), OS_WFLAG_WRITE, 0, OS_WFLAG_CREATE_NEW, 0);
    ASSERT_NE(h, 0u);
    os_local_file_exit(h);
}

TEST(LocalFileOpen, ArgumentChecks) {
    jt_test::LogCapture log;
    EXPECT_EQ(os_local_file_init(nullptr, OS_FILE_O_RDONLY), 0u);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[path]: chk_assert failed\n"));
    char buf[4];
    EXPECT_EQ(os_local_file_read(0, buf, 4), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[file && data]: chk_assert failed\n"));
    EXPECT_EQ(os_local_file_pread(0, buf, 4, 0), -1);
    EXPECT_EQ(os_local_file_sync(0), 0);
    EXPECT_EQ(os_local_file_ioctl(0, OS_FILE_GET_INFO, nullptr, 0), 0);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[file]: chk_assert failed\n"), 3);
    EXPECT_EQ(os_local_file_readv(1, nullptr, 1), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[file && list && size]: chk_assert failed\n"));
}

TEST(LocalFileAppend, PositionedWritesKeepTheirOffset) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "abc");
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_WRONLY | OS_FILE_O_APPEND);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_writ(h, "de", 2), 2);
    EXPECT_EQ(os_local_file_pwrit(h, "X", 1, 0), 1);
    EXPECT_EQ(os_local_file_writ(h, "f", 1), 1);
    iovec v[2] = {{const_cast<char *>("g"), 1}, {const_cast<char *>("h"), 1}};
    EXPECT_EQ(os_local_file_writv(h, v, 2), 2);
    EXPECT_EQ(os_local_file_exit(h), 1);
    EXPECT_EQ(jt_test::read_file(dir / "f"), "Xbcdefgh");
}

TEST(LocalFileVectors, PositionedVectorsLeaveTheOffset) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "0123456789");
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(os_local_file_seek(h, 2, SEEK_SET), 2);
    char a[3] = {}, b[4] = {};
    iovec rv[2] = {{a, 2}, {b, 3}};
    EXPECT_EQ(os_local_file_preadv(h, rv, 2, 5), 5);
    EXPECT_EQ(std::string(a), "56");
    EXPECT_EQ(std::string(b), "789");
    iovec wv[2] = {{const_cast<char *>("AB"), 2}, {const_cast<char *>("C"), 1}};
    EXPECT_EQ(os_local_file_pwritv(h, wv, 2, 0), 3);
    EXPECT_EQ(os_local_file_offset(h), 2);
    char c[3] = {};
    iovec rv2[1] = {{c, 2}};
    EXPECT_EQ(os_local_file_readv(h, rv2, 1), 2);
    EXPECT_EQ(std::string(c), "C3");
    os_local_file_exit(h);
    EXPECT_EQ(jt_test::read_file(dir / "f"), "ABC3456789");
}

TEST(LocalFileSize, RegularFileKeepsTheOffset) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", std::string(10000, 'z'));
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(os_local_file_seek(h, 100, SEEK_SET), 100);
    EXPECT_EQ(os_local_file_size(h), 10000);
    EXPECT_EQ(os_local_file_offset(h), 100);
    os_local_file_exit(h);
}

TEST(LocalFileSize, DeviceWithoutAnEndIsUnknown) {
    uintptr_t h = os_local_file_init("/dev/zero", OS_FILE_O_RDONLY);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_size(h), 0);
    os_file_info info{};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE | OS_FILE_TYPE_F_NO_END);
    os_local_file_exit(h);
}

// Only a regular file of a real file system knows where it ends. The files of /proc and /sys
// are made as they are read: their size (0, or a sysfs attribute's one page) is marked as no
// end, and not probed by reading (which would make the content again at every step); so is
// the probed size of a FIFO, which is also marked as a stream (its bytes come once).
TEST(LocalFileInfo, SizesThatAreNoEnd) {
    ScratchDir dir;
    jt_test::write_file(dir / "empty", "");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool no_end;
        bool stream;
    };
    const Case cases[] = {{"/proc/crypto", true, false},
                          {"/sys/devices/system/cpu/possible", true, false},
                          {dir / "fifo", true, true},
                          {dir / "empty", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A FIFO opened to read waits for a writer: one that opens and leaves.
        std::thread writer;
        if (c.path == dir / "fifo")
            writer = std::thread([&] { ::close(::open(c.path.c_str(), O_WRONLY)); });
        uintptr_t h = os_local_file_init(c.path.c_str(), OS_FILE_O_RDONLY);
        if (writer.joinable()) writer.join();
        ASSERT_NE(h, 0u);
        os_file_info info{};
        EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
        EXPECT_EQ(info.type, OS_FILE_TYPE_FILE | (c.no_end ? OS_FILE_TYPE_F_NO_END : 0) |
                                 (c.stream ? OS_FILE_TYPE_F_STREAM : 0));
        if (c.path == "/proc/crypto") {
            EXPECT_EQ(info.size, 0);
        }
        os_local_file_exit(h);
    }
}

// Direct i/o moves whole sectors between aligned offsets and memory; the system refuses any
// other read. Positioned reads of a direct handle still give exactly the bytes asked for: a
// range that ends inside a sector (a file's last bytes, a window's end), one that starts off
// the grid, and one into memory off the grid (longer than one bounce), up to the file's end.
TEST(LocalFileDirect, ReadsOffTheSectorGridGiveTheirBytes) {
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir dir(JT_BINARY_DIR);
    const int64_t n = (int64_t{3} << 19) + 1001;
    const std::string data = jt_test::random_string(static_cast<size_t>(n), 17);
    jt_test::write_file(dir / "f", data);
    std::unique_ptr<char, decltype(&free)> mem(
        static_cast<char *>(aligned_alloc(4096, static_cast<size_t>(n / 4096 + 2) * 4096)), free);
    ASSERT_NE(mem, nullptr);
    {
        // The fixture shows the fault: the system itself refuses such a read.
        const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0) << strerror(errno);
        errno = 0;
        EXPECT_EQ(::pread(fd, mem.get(), 1000, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        ::close(fd);
    }
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_RDONLY | OS_FILE_O_DIRECT);
    ASSERT_NE(h, 0u);
    struct Case {
        const char *name;
        int64_t offset, len;
        size_t shift;  // of the memory from an aligned address
        int64_t got;
    };
    const Case cases[] = {
        {"the whole file", 0, n, 0, n},
        {"past the end", 4096, n, 0, n - 4096},
        {"a window that ends inside a sector", 8192, 5000, 0, 5000},
        {"within one sector", 512, 100, 0, 100},
        {"a start off the grid", 100, 10000, 0, 10000},
        {"memory off the grid", 0, 8192, 4, 8192},
        {"memory off the grid, longer than a bounce", 4096, n, 4, n - 4096},
        {"the last byte", n - 1, 1, 0, 1},
        {"at the end", n, 10, 0, 0},
        {"past the end, off the grid", n + 7, 10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *buf = mem.get() + c.shift;
        std::memset(buf, 0x5a, static_cast<size_t>(c.len) + 1);
        ASSERT_EQ(os_local_file_pread(h, buf, static_cast<size_t>(c.len), c.offset), c.got)
            << strerror(errno);
        EXPECT_TRUE(
            std::string(buf, static_cast<size_t>(c.got)) ==
            data.substr(static_cast<size_t>(std::min(c.offset, n)), static_cast<size_t>(c.got)));
        // Whole sectors never spill past the bytes asked for.
        EXPECT_EQ(buf[c.len], 0x5a);
    }
    EXPECT_EQ(os_local_file_exit(h), 1);
}

// Positioned writes of a direct handle land exactly the bytes asked for, though the system
// refuses any direct write off the sector grid: an end inside a sector (a file's last bytes,
// growing it by less than a sector), a start off the grid, memory off the grid (a slot of a
// packed request, a buffer of the heap), longer than one bounce. The handle is write only,
// as outputs often are, so nothing can be read back to fill a sector; the file grows to the
// last byte written, never to a sector's end.
TEST(LocalFileDirect, WritesOffTheSectorGridLandTheirBytes) {
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir dir(JT_BINARY_DIR);
    const std::string path = dir / "f";
    const int64_t n = (int64_t{3} << 19) + 1001;
    const std::string old = jt_test::random_string(static_cast<size_t>(n), 23);
    const std::string fresh = jt_test::random_string(static_cast<size_t>(n), 29);
    std::unique_ptr<char, decltype(&free)> mem(
        static_cast<char *>(aligned_alloc(4096, static_cast<size_t>(n / 4096 + 2) * 4096)), free);
    ASSERT_NE(mem, nullptr);
    jt_test::write_file(path, old);
    {
        // The fixture shows the fault: the system itself refuses such a write.
        const int fd = ::open(path.c_str(), O_WRONLY | O_DIRECT);
        ASSERT_GE(fd, 0) << strerror(errno);
        errno = 0;
        EXPECT_EQ(::pwrite(fd, mem.get(), 1000, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        ::close(fd);
    }
    struct Case {
        const char *name;
        int64_t offset, len;
        size_t shift;  // of the memory from an aligned address
    };
    const Case cases[] = {
        {"whole sectors", 4096, 8192, 0},
        {"an end inside a sector", 0, 5000, 0},
        {"one byte", 0, 1, 0},
        {"within one sector", 512, 100, 0},
        {"a start off the grid", 100, 10000, 0},
        {"memory off the grid", 0, 8192, 4},
        {"memory off the grid, longer than a bounce", 4096, int64_t{3} << 19, 4},
        {"start, end and memory off the grid", 7, 20000, 3},
        {"the file's last bytes", n - 1001, 1001, 0},
        {"growing the file by less than a sector", n - 10, 100, 0},
        {"past the end, off the grid", n + 7, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::write_file(path, old);
        uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_DIRECT);
        ASSERT_NE(h, 0u);
        char *buf = mem.get() + c.shift;
        std::memcpy(buf, fresh.data(), static_cast<size_t>(c.len));
        EXPECT_EQ(os_local_file_pwrit(h, buf, static_cast<size_t>(c.len), c.offset), c.len)
            << strerror(errno);
        EXPECT_EQ(os_local_file_exit(h), 1);
        std::string want = old;
        if (c.offset + c.len > n) want.resize(static_cast<size_t>(c.offset + c.len), '\0');
        want.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.len), fresh, 0,
                     static_cast<size_t>(c.len));
        const std::string got = jt_test::read_file(path);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// A vector whose segments lie off the sector grid (a record head before its data) is written
// and read back through direct handles with the bytes of each segment in place.
TEST(LocalFileDirect, VectorsOffTheSectorGridMoveTheirBytes) {
    ScratchDir dir(JT_BINARY_DIR);
    const std::string path = dir / "f";
    const std::string old = jt_test::random_string(3 * 4096 + 100, 31);
    const std::string fresh = jt_test::random_string(4108, 37);
    jt_test::write_file(path, old);
    std::unique_ptr<char, decltype(&free)> mem(static_cast<char *>(aligned_alloc(4096, 3 * 4096)),
                                               free);
    ASSERT_NE(mem, nullptr);
    std::memcpy(mem.get(), fresh.data(), fresh.size());
    iovec wv[] = {{mem.get(), 8}, {mem.get() + 8, 4000}, {mem.get() + 4008, 100}};
    uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_DIRECT);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_pwritv(h, wv, 3, 4096), 4108) << strerror(errno);
    EXPECT_EQ(os_local_file_exit(h), 1);
    std::string want = old;
    want.replace(4096, fresh.size(), fresh);
    EXPECT_TRUE(jt_test::read_file(path) == want);

    h = os_local_file_init(path.c_str(), OS_FILE_O_RDONLY | OS_FILE_O_DIRECT);
    ASSERT_NE(h, 0u);
    char *back = mem.get() + 4096;
    std::memset(back, 0, 2 * 4096);
    iovec rv[] = {{back, 8}, {back + 8, 4000}, {back + 4008, 100}};
    EXPECT_EQ(os_local_file_preadv(h, rv, 3, 4096), 4108) << strerror(errno);
    EXPECT_EQ(os_local_file_exit(h), 1);
    EXPECT_TRUE(std::string(back, fresh.size()) == fresh);
}

// The read and write calls this thread has made, refused ones included, as the system counts
// them; -1 where it keeps no such count.
std::pair<int64_t, int64_t> io_calls() {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    int64_t v = 0, reads = -1, writes = -1;
    while (in >> key >> v) {
        if (key == "syscr:") reads = v;
        if (key == "syscw:") writes = v;
    }
    return {reads, writes};
}

// Records written one after another through a direct handle, a head and its data as one
// vector, none of them on the sector grid (an image's records). Once the system has refused
// one, no other is sent to it to be refused again: a refused direct write first has the
// system write back the cached bytes of its range and wait for them, a pause per record. Each
// segment then takes a call, or two where it crosses a 4096-byte unit: about two a record,
// where asking the system first takes five; reading them back through a direct handle too.
TEST(LocalFileDirect, ARefusingHandleIsNotAskedAgainOffTheGrid) {
    if (io_calls().second < 0) GTEST_SKIP() << "the system keeps no count of i/o calls";
    ScratchDir dir(JT_BINARY_DIR);
    const std::string path = dir / "f";
    constexpr int kRecords = 40;
    constexpr size_t kHead = 8, kData = 1000;
    const std::string fresh = jt_test::random_string(kRecords * (kHead + kData), 41);
    std::unique_ptr<char, decltype(&free)> mem(
        static_cast<char *>(aligned_alloc(4096, fresh.size() / 4096 * 4096 + 4096)), free);
    ASSERT_NE(mem, nullptr);
    std::memcpy(mem.get(), fresh.data(), fresh.size());
    // Each record's segments lie where they lie in the file, off the grid in memory too.
    const auto record = [&](int k) {
        char *at = mem.get() + k * (kHead + kData);
        return std::pair{at, std::array<iovec, 2>{{{at, kHead}, {at + kHead, kData}}}};
    };
    jt_test::write_file(path, "");
    uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_DIRECT);
    ASSERT_NE(h, 0u);
    int64_t before = io_calls().second;
    for (int k = 0; k < kRecords; ++k) {
        auto [at, v] = record(k);
        ASSERT_EQ(os_local_file_pwritv(h, v.data(), 2, at - mem.get()), kHead + kData);
    }
    EXPECT_LT(io_calls().second - before, 3 * kRecords);
    EXPECT_EQ(os_local_file_exit(h), 1);
    EXPECT_TRUE(jt_test::read_file(path) == fresh);

    h = os_local_file_init(path.c_str(), OS_FILE_O_RDONLY | OS_FILE_O_DIRECT);
    ASSERT_NE(h, 0u);
    std::memset(mem.get(), 0, fresh.size());
    before = io_calls().first;
    for (int k = 0; k < kRecords; ++k) {
        auto [at, v] = record(k);
        ASSERT_EQ(os_local_file_preadv(h, v.data(), 2, at - mem.get()), kHead + kData);
    }
    EXPECT_LT(io_calls().first - before, 3 * kRecords);
    EXPECT_EQ(os_local_file_exit(h), 1);
    EXPECT_TRUE(std::string(mem.get(), fresh.size()) == fresh);
}

TEST(LocalFileInfo, TypesAndSectorSizes) {
    ScratchDir dir;
    jt_test::write_file(dir / "big", std::string(10000, 'b'));
    jt_test::write_file(dir / "small", std::string(100, 's'));
    struct Case {
        std::string path;
        int32_t type;
        int64_t size;
    };
    const Case cases[] = {{dir.path(), OS_FILE_TYPE_DIR, -1},
                          {dir / "big", OS_FILE_TYPE_FILE, 10000},
                          {dir / "small", OS_FILE_TYPE_FILE, 100}};
    for (const auto &c : cases) {
        uintptr_t h = os_local_file_init(c.path.c_str(), OS_FILE_O_RDONLY);
        ASSERT_NE(h, 0u) << c.path;
        if (c.type == OS_FILE_TYPE_FILE) os_local_file_seek(h, 7, SEEK_SET);
        os_file_info info{};
        EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.sector_size, 512) << c.path;
        if (c.size >= 0) {
            EXPECT_EQ(info.size, c.size) << c.path;
            EXPECT_EQ(info.offset, 7) << c.path;
            EXPECT_EQ(os_local_file_offset(h), 7) << c.path;
        }
        os_local_file_exit(h);
    }
}

TEST(LocalFileInfo, StreamsAreNotReadToProbeTheSector) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "keep me", 7), 7);
    close(p[1]);
    std::string path = "/dev/fd/" + std::to_string(p[0]);
    uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(h, 0u);
    os_file_info info{};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.sector_size, 512);
    char buf[16] = {};
    EXPECT_EQ(os_local_file_read(h, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "keep me");
    os_local_file_exit(h);
    close(p[0]);
}

TEST(LocalFileIoctl, StatModeOwnerAndUnknownCodes) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "12345");
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(h, 0u);
    struct os_stat st {};
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_GET_STAT, &st, sizeof(st)), 1);
    EXPECT_EQ(st.kind, OS_STAT_FILE);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(
        os_local_file_ioctl(h, OS_FILE_SET_MODE, reinterpret_cast<void *>(uintptr_t{0600}), 0), 1);
    struct stat sys {};
    stat((dir / "f").c_str(), &sys);
    EXPECT_EQ(sys.st_mode & 0777, 0600u);
    os_file_owner o{static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_SET_OWNER, &o, sizeof(o)), 1);
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_SPARSE_SUPPORTED, nullptr, 0), 1);
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_SET_READ_TIMEOUT, nullptr, 4), 1);
    for (int code : {10, 11, 14, -1}) {
        errno = 0;
        EXPECT_EQ(os_local_file_ioctl(h, code, nullptr, 0), 0) << code;
        EXPECT_EQ(errno, EPERM) << code;
    }
    errno = EIO;
    uint64_t cls = 9;
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_ERR_CLASS, &cls, 8), 1);
    EXPECT_EQ(cls, 1u);
    os_local_file_exit(h);
}

TEST(LocalFileIoctl, SetTimesHonoursTheAccessTime) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    struct stat before {};
    stat((dir / "f").c_str(), &before);
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(h, 0u);
    os_file_times t{};
    t.atime = {1000000000, 5000};  // creation time left 0
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_SET_TIMES, &t, sizeof(t)), 1);
    os_local_file_exit(h);
    struct stat after {};
    stat((dir / "f").c_str(), &after);
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_atim.tv_nsec, 5000);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);  // modification time 0: unchanged
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(LocalFileIoctl, PunchHoleDeallocates) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", std::string(1 << 20, 'p'));
    uintptr_t h = os_local_file_init((dir / "f").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(h, 0u);
    os_file_punch p{nullptr, 65536, 65536 * 4};
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_PUNCH_HOLE, &p, sizeof(p)), 1);
    os_local_file_exit(h);
    std::string data = jt_test::read_file(dir / "f");
    EXPECT_EQ(data.size(), 1u << 20);
    EXPECT_EQ(data.substr(65536, 65536 * 4), std::string(65536 * 4, '\0'));
    EXPECT_EQ(data[65535], 'p');
    EXPECT_EQ(data[65536 * 5], 'p');
}

// ---- Streams opened by name ---------------------------------------------------------------

TEST(LocalFileStreams, FifoWhoseWriterStartsLate) {
    ScratchDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "late ", 5), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(fd, "data", 4), 4);
        close(fd);
    });
    uintptr_t h = os_local_file_init(fifo.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(h, 0u);
    char buf[32] = {};
    EXPECT_EQ(os_local_file_read(h, buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "late data");
    os_local_file_exit(h);
    writer.join();
}

TEST(LocalFileStreams, FifoWhoseReaderStartsLate) {
    ScratchDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = jt_test::read_file(fifo);
    });
    uintptr_t h = os_local_file_init(fifo.c_str(), OS_FILE_O_WRONLY);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_writ(h, "to the reader", 13), 13);
    os_local_file_exit(h);
    reader.join();
    EXPECT_EQ(got, "to the reader");
}

TEST(LocalFileStreams, DevFdPipeWaitsForData) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string path = "/dev/fd/" + std::to_string(p[0]);
    uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(h, 0u);
    close(p[0]);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(p[1], "abc", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(p[1], "def", 3), 3);
        close(p[1]);
    });
    char buf[16] = {};
    EXPECT_EQ(os_local_file_read(h, buf, 6), 6);
    EXPECT_STREQ(buf, "abcdef");
    writer.join();
    os_local_file_exit(h);
}

// A pipe opened by name for writing takes writes in order: at its position (or -1, also
// through the sequential call) they go out; any other offset fails with ESPIPE.
TEST(LocalFileStreams, PositionedWritesGoInOrder) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string path = "/dev/fd/" + std::to_string(p[1]);
    uintptr_t h = os_local_file_init(path.c_str(), OS_FILE_O_WRONLY);
    ASSERT_NE(h, 0u);
    close(p[1]);
    EXPECT_EQ(os_local_file_pwrit(h, "abc", 3, 0), 3);
    EXPECT_EQ(os_local_file_writ(h, "de", 2), 2);
    EXPECT_EQ(os_local_file_pwrit(h, "f", 1, -1), 1);
    {
        jt_test::LogCapture log;
        for (int64_t offset : {int64_t{0}, int64_t{5}, int64_t{7}}) {
            errno = 0;
            EXPECT_EQ(os_local_file_pwrit(h, "x", 1, offset), -1) << offset;
            EXPECT_EQ(errno, ESPIPE) << offset;
        }
    }
    EXPECT_EQ(os_local_file_pwrit(h, "g", 1, 6), 1);
    os_local_file_exit(h);
    char buf[16] = {};
    EXPECT_EQ(read(p[0], buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "abcdefg");
    close(p[0]);
}

// A stop word ends a read that waits on a silent writer: with the bytes that came so far, then
// with EINTR; without the word the stream reads on as before.
TEST(LocalFileStreams, StopWordEndsAWaitForData) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string path = "/dev/fd/" + std::to_string(p[0]);
    os_file *f = os_file_open(path.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(f, nullptr);
    std::atomic<uint32_t> stop{0};
    os_file_set_stop(f, &stop);
    std::thread writer([&] {
        ASSERT_EQ(write(p[1], "abc", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.store(1);
    });
    char buf[16] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    writer.join();
    errno = 0;
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EINTR);
    os_file_set_stop(f, nullptr);
    ASSERT_EQ(write(p[1], "de", 2), 2);
    close(p[1]);
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    os_file_close(f);
    close(p[0]);
}

// A write that waits for room in a pipe nobody reads fails once the stop word is set.
TEST(LocalFileStreams, StopWordEndsAWaitForRoom) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string path = "/dev/fd/" + std::to_string(p[1]);
    os_file *f = os_file_open(path.c_str(), OS_FILE_O_WRONLY);
    ASSERT_NE(f, nullptr);
    close(p[1]);
    std::atomic<uint32_t> stop{0};
    os_file_set_stop(f, &stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.store(1);
    });
    const std::string big(4 << 20, 'w');  // far more than a pipe holds
    errno = 0;
    EXPECT_EQ(os_file_write(f, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EINTR);
    stopper.join();
    os_file_set_stop(f, nullptr);
    os_file_close(f);
    close(p[0]);
}

// A stream opened by name reads by position the way the standard input does: forward only,
// dropping the bytes up to a later offset, refusing one behind it with a clear error.
TEST(LocalFileStreams, PositionedReadsGoForward) {
    struct Source {
        const char *name;
        bool fifo;  // a FIFO in the file system, else a pipe reached as /dev/fd/N
    };
    const std::string data = [] {
        std::string d(200000, '\0');
        for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<char>('a' + i % 23);
        return d;
    }();
    for (const Source &src : {Source{"FIFO", true}, Source{"/dev/fd/N", false}}) {
        SCOPED_TRACE(src.name);
        ScratchDir dir;
        std::string path = dir / "fifo";
        int p[2] = {-1, -1};
        if (src.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(pipe(p), 0);
            path = "/dev/fd/" + std::to_string(p[0]);
        }
        std::thread writer([&] {
            const int fd = src.fifo ? open(path.c_str(), O_WRONLY) : p[1];
            size_t done = 0;
            while (fd >= 0 && done < data.size()) {
                ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            if (fd >= 0) close(fd);
        });
        os_file *f = os_file_open(path.c_str(), OS_FILE_O_RDONLY);
        ASSERT_NE(f, nullptr);
        if (!src.fifo) close(p[0]);
        std::string buf(70000, '\0');
        auto at = [&](int64_t off, size_t len) {
            int64_t r = os_file_pread(f, buf.data(), len, off);
            return r < 0 ? std::string("error") : buf.substr(0, static_cast<size_t>(r));
        };
        EXPECT_EQ(at(0, 100), data.substr(0, 100));
        EXPECT_EQ(at(100, 100), data.substr(100, 100));
        EXPECT_EQ(at(5000, 70000), data.substr(5000, 70000));  // 4800 bytes dropped
        {
            jt_test::LogCapture log;
            errno = 0;
            EXPECT_EQ(os_file_pread(f, buf.data(), 10, 100), -1);
            EXPECT_EQ(errno, ESPIPE);
            EXPECT_TRUE(log.has(LOG2_ERR, "is behind its position")) << log.dump();
        }
        // Sequential and vector reads continue where the stream stands.
        ASSERT_EQ(os_file_read(f, buf.data(), 10), 10);
        EXPECT_EQ(buf.substr(0, 10), data.substr(75000, 10));
        char a[5], b[5];
        iovec v[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
        ASSERT_EQ(os_file_preadv(f, v, 2, 75020), 10);
        EXPECT_EQ(std::string(a, 5) + std::string(b, 5), data.substr(75020, 10));
        EXPECT_EQ(at(199990, 100), data.substr(199990));  // the end comes first
        EXPECT_EQ(at(300000, 10), "");
        EXPECT_NE(os_file_close(f), 0);
        writer.join();
    }
}

// ---- Sparse writes onto a block device ----------------------------------------------------

TEST(LocalFileSparse, ZerosReachABlockDevice) {
    ScratchDir dir;
    std::string img = dir / "disk.img";
    const size_t size = 4 << 20;
    jt_test::write_file(img, std::string(size, '\xAA'));
    std::string loop;
    if (jt_test::run_cmd("losetup -f --show " + img + " 2>/dev/null", &loop) != 0 || loop.empty()) {
        GTEST_SKIP() << "the kernel refused a loop device here (losetup failed); "
                        "zeros onto block devices not tested";
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    struct Detach {
        std::string dev;
        ~Detach() { jt_test::run_cmd("losetup -d " + dev); }
    } detach{loop};

    os_file *f = os_file_open(loop.c_str(), OS_FILE_O_WRONLY | OS_FILE_O_TRUNC | OS_FILE_O_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 0);
    os_file_info info{};
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
    EXPECT_EQ(info.size, static_cast<int64_t>(size));
    EXPECT_EQ(os_file_size(f), static_cast<int64_t>(size));
    std::string data =
        std::string(65536, 'd') + std::string(3 << 20, '\0') + std::string(65536, 'e');
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    EXPECT_NE(os_file_close(f), 0);

    int fd = open(loop.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string back(data.size(), 'x');
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_TRUE(back == data) << "old bytes survived where zeros were written";
}

}  // namespace
