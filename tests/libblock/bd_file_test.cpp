// The file driver through its slots: open options and failures, reads and writes, the
// highest written end behind BLOCK_FINISH, control codes, sparse outputs, a loop device, and
// chained I/O of a diff and a sync over real files.
#include "libblock/bd_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_chain.h"
#include "support/file_fixture.h"
#include "support/slot_dev.h"
#include "support/test_data.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

// The file driver through its slots.
using FileDev = jt_test::SlotDev<bdrv_file_init>;

// The three open modes the tests use: kCreate truncates the output, which is what lets
// BLOCK_FINISH cut it back to its highest written end, while kUpdate keeps the file as it is, so
// finishing leaves its size alone.
constexpr uint32_t kRead = OS_FILE_O_RDONLY;
constexpr uint32_t kCreate = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;
constexpr uint32_t kUpdate = OS_FILE_O_RDWR;

// Gives -1 when stat fails, so a missing file never matches a real size in a check.
int64_t file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
// st_blocks counts 512-byte units, so this is the bytes the file system holds for the file; a
// value below the file's size means it has holes.
int64_t allocated(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t{st.st_blocks} * 512 : -1;
}
// Counts the entries under /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds; those stay the same between two calls, so only the difference between counts means
// anything.
int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// ---- Record and open -------------------------------------------------------------------------

TEST(FileDriver, RecordAndProbe) {
    const bd_drv *d = bdrv_file_init();
    // A second init gives back the same pointer, so the driver record is one shared instance and
    // not built per call.
    EXPECT_EQ(d, bdrv_file_init());
    EXPECT_EQ(d->type, BD_DRV_FILE);
    EXPECT_STREQ(d->name, "file");
    EXPECT_EQ(d->user, nullptr);
    EXPECT_EQ(d->bdrv_readz, nullptr);
    EXPECT_EQ(d->bdrv_writez, nullptr);
    for (auto *slot :
         {(void *)d->bdrv_probe, (void *)d->bdrv_open, (void *)d->bdrv_close, (void *)d->bdrv_pread,
          (void *)d->bdrv_pwrite, (void *)d->bdrv_fsize, (void *)d->bdrv_ioctl})
        EXPECT_NE(slot, nullptr);
    // The probe answers 0 for each of these paths, the empty one and a scheme-prefixed one
    // included, so probing alone does not pick the file driver for them.
    for (const char *p : {"/tmp/x", "jtp://host/x", "", "a.jtz?flags=rw"})
        EXPECT_EQ(d->bdrv_probe(p, 1, nullptr), 0) << p;
    // Pairs the init calls above so the test leaves no driver state behind.
    bdrv_file_exit();
}

TEST(FileDriverOpen, FailuresFillTheDeviceRecordAndLeaveNothingOpen) {
    ScratchDir dir;
    struct Case {
        std::string path;
        uint32_t flags;
        int32_t code;
        const char *message;  // empty: the code's own text
    };
    // The empty path and a bare query have no file name and fail as invalid parameters with no
    // text; the last case shows the query is taken off before the open, so the directory itself is
    // opened and refused with EISDIR.
    const Case cases[] = {
        {"", kRead, VERR_INVALID_PARAMETER, ""},
        {"?read_timeout=3", kRead, VERR_INVALID_PARAMETER, ""},
        {dir / "missing", kRead, os_verr_get(ENOENT), std::strerror(ENOENT)},
        {dir.path() + "?read_timeout=3", OS_FILE_O_WRONLY, os_verr_get(EISDIR),
         std::strerror(EISDIR)},
    };
    // Taken before the cases and compared after them, so a failed open that left a descriptor
    // behind would show as a higher count.
    const int fds = open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        FileDev f;
        EXPECT_FALSE(f.open(c.path, c.flags));
        EXPECT_EQ(f.dev->err.code, c.code);
        EXPECT_STREQ(f.dev->err.message, c.message);
        // The error record names the driver's source file as where the failure was set.
        EXPECT_NE(std::string(f.dev->err.file).find("bd_file"), std::string::npos);
    }
    EXPECT_EQ(open_fds(), fds);
}

TEST(FileDriverOpen, SetsTheDeviceFieldsAndOptions) {
    ScratchDir dir;
    write_file(dir / "in", std::string(5000, 'i'));
    {
        FileDev f(dir / "in", kRead);
        EXPECT_EQ(f.dev->size, 5000);
        EXPECT_EQ(f.dev->sector_size, 512);
        // own_pos is 1 here, which is what lets offset -1 follow the file's own position in the
        // I/O tests.
        EXPECT_EQ(f.dev->own_pos, 1);
        // A plain open arrives with OS_FILE_O_SPARSE added; the two cases below show
        // BD_OPEN_NO_SPARSE removes it, even when the caller asked for it, and is not passed on
        // itself.
        EXPECT_EQ(f.flags_seen, kRead | OS_FILE_O_SPARSE);
        EXPECT_EQ(f.drv->bdrv_fsize(f.dev.get(), f.dev->handle), 5000);
    }
    {
        // A sector size the layer already chose stays; the query is no part of the file name.
        FileDev f;
        // Set before the open, so the query's sector_size is not what keeps it at 4096.
        f.dev->sector_size = 4096;
        ASSERT_TRUE(f.open(dir / "in?read_timeout=20&sector_size=4096", kRead));
        EXPECT_EQ(f.dev->sector_size, 4096);
        EXPECT_EQ(f.read(0, 4), "iiii");
    }
    {
        FileDev f(dir / "in", kUpdate | BD_OPEN_NO_SPARSE);
        EXPECT_EQ(f.flags_seen, kUpdate);
    }
    {
        FileDev f(dir / "in", kUpdate | OS_FILE_O_SPARSE | BD_OPEN_NO_SPARSE);
        EXPECT_EQ(f.flags_seen, kUpdate);
    }
    FileDev url(std::string("file://") + (dir / "in"), kRead);
    EXPECT_EQ(url.dev->size, 5000);
}

TEST(FileDriverOpen, TimeoutsComeFromTheQueryInSeconds) {
    ScratchDir dir;
    write_file(dir / "f", "x");
    struct Case {
        std::string query;
        const char *warning;  // null: the platform takes the values as they are
    };
    // Values are seconds, held between 1 and 600: 0 and negatives are raised to 1 s, 900 is
    // lowered to 600 s, each with a warning.
    const Case cases[] = {
        {"", nullptr},
        {"?read_timeout=15&write_timeout=8", nullptr},
        {"?read_timeout=0", "timeout=0s fix=1s error: too short"},
        {"?write_timeout=-3", "error: too short"},
        {"?read_timeout=900", "timeout=900s fix=600s error: too long"},
        // Seconds whose milliseconds leave 32 bits are held, not wrapped into a short time.
        {"?write_timeout=4294968", "fix=600s error: too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        // The query rides on the path, as the open tests show, and is not part of the file name.
        FileDev f(dir / "f" + c.query, kRead);
        if (c.warning)
            EXPECT_TRUE(log.has(LOG2_WARN, c.warning)) << log.dump();
        else
            EXPECT_EQ(log.count(LOG2_WARN, "timeout="), 0) << log.dump();
    }
}

// ---- Reading and writing
// -------------------------------------------------------------------------

TEST(FileDriverIo, PositionedAndCurrentPosition) {
    ScratchDir dir;
    FileDev f(dir / "f", kCreate);
    EXPECT_EQ(f.write(0, "0123456789"), 10);
    EXPECT_EQ(f.read(2, 3), "234");
    // Offset -1 follows the file's own position.
    ASSERT_EQ(f.seek(4), 0);
    EXPECT_EQ(f.read(-1, 2), "45");
    EXPECT_EQ(f.read(-1, 2), "67");
    EXPECT_EQ(f.write(-1, "AB"), 2);
    EXPECT_EQ(f.read(0, 20), "01234567AB");
    // At the end of the file a read gives 0 bytes, not an error; the same holds well past the end.
    EXPECT_EQ(f.read(10, 5), "");
    char buf[4];
    EXPECT_EQ(f.read(100, buf, 4), 0);

    // Failures keep the system's reason in the device record.
    FileDev ro(dir / "f", kRead);
    EXPECT_LT(ro.write(0, "x"), 0);
    // The system error is mapped through os_verr_get, and the message is the system's own text for
    // it.
    EXPECT_EQ(ro.dev->err.code, os_verr_get(EBADF));
    EXPECT_STREQ(ro.dev->err.message, std::strerror(EBADF));
    FileDev wo(dir / "f", OS_FILE_O_WRONLY);
    EXPECT_LT(wo.read(0, buf, 4), 0);
    EXPECT_EQ(wo.dev->err.code, os_verr_get(EBADF));
    // A negative seek fails with EINVAL and does not move the position.
    EXPECT_EQ(ro.seek(-5), -1);
    EXPECT_EQ(ro.dev->err.code, os_verr_get(EINVAL));
}

// A regular file opened to read gives its holes as zeros without reading them: every layout of
// data runs and holes, read in pieces that start and end inside runs, gives the file's bytes,
// and the position an unpositioned read goes on from stays where it was.
TEST(FileDriverHoles, ASparseFileReadsAsItsBytesAtEveryPieceSize) {
    struct Run {
        int64_t at;
        int64_t len;
    };
    struct Case {
        const char *what;
        int64_t size;
        std::vector<Run> data;
    };
    // Runs are placed on and off the 4096 grid, so hole edges fall both on page boundaries and
    // inside them.
    constexpr int64_t kMiB = 1 << 20;
    const Case cases[] = {
        {"data at both ends, a hole between", 3 * kMiB, {{0, 12288}, {3 * kMiB - 8192, 8192}}},
        {"a hole first", 2 * kMiB, {{kMiB + 4096, 40960}}},
        {"a hole up to the end", 3 * kMiB, {{0, 4096}, {kMiB, 8192}}},
        {"no hole", 300000, {{0, 300000}}},
        {"all hole", 2 * kMiB, {}},
        {"many short runs", kMiB, {{4096, 4096}, {16384, 4096}, {65536, 69632}, {524288, 4096}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "sparse";
        {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            for (const Run &r : c.data) {
                const std::string bytes = jt_test::random_string(static_cast<size_t>(r.len), 9);
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), r.at),
                          static_cast<ssize_t>(bytes.size()));
            }
            ASSERT_EQ(::ftruncate(fd, c.size), 0);
            ::close(fd);
        }
        // Only the no-hole case, one run covering the whole size, is exempt; the check makes sure
        // the other layouts really have holes, so the driver's hole path is what gets tested.
        if (c.data.size() != 1 || c.data[0].len != c.size) {
            EXPECT_LT(allocated(path), c.size) << "the scratch file system keeps no holes";
        }
        const std::string want = read_file(path);
        // 3000 and 65543 are off the 4096 grid, so pieces start and end inside data runs and
        // holes; 2 MiB reads most files in one or two pieces.
        for (const size_t piece : {size_t{3000}, size_t{65536 + 7}, size_t{2 * kMiB}}) {
            FileDev f(path, kRead);
            // Moves the file position to 5 so that the last check can show positioned reads, hole
            // skipping included, left it there.
            ASSERT_EQ(f.seek(5), 0);
            std::string got;
            for (;;) {
                // Each piece starts where the last one ended; an empty piece is the end of the
                // file.
                const std::string part = f.read(static_cast<int64_t>(got.size()), piece);
                if (part.empty()) break;
                got += part;
            }
            EXPECT_TRUE(got == want) << "pieces of " << piece;
            EXPECT_EQ(f.read(-1, 3), want.substr(5, 3));
        }
    }
}

// Reads past the cache for the bad-sector walk: none before BLOCK_DIRECT_OPEN; then any piece,
// on the sector grid or off it, inside one sector or across several, at the file's end or past
// it, gives the file's bytes through whole sectors of the direct descriptor; a piece larger
// than the buffer (the longest read asked for, at least a 64 KiB cluster) is refused.
TEST(FileDriverIo, DirectReadsOfAnyPieceAfterTheirOpen) {
    ScratchDir dir;
    // 3 * 4096 + 100 is 12388 bytes: three whole 4096 pages and a partial tail.
    const std::string data = jt_test::random_string(3 * 4096 + 100, 7);
    write_file(dir / "f", data);
    FileDev f(dir / "f", kRead);
    // Gives the bytes read, cut to the count returned, or the word error when the call fails, so a
    // short read and a refusal look different.
    const auto direct = [&](int64_t off, size_t len) {
        std::string buf(len, '\0');
        bd_direct_read_arg a{buf.data(), len, off};
        const int64_t n = f.ioctl(BLOCK_DIRECT_PREAD, &a, sizeof(a));
        if (n >= 0) buf.resize(static_cast<size_t>(n));
        return n < 0 ? std::string("error") : buf;
    };
    // Before BLOCK_DIRECT_OPEN there is no direct descriptor, and the call is refused with
    // VERR_NOT_SUPPORTED.
    EXPECT_EQ(direct(0, 512), "error");
    EXPECT_EQ(f.dev->err.code, VERR_NOT_SUPPORTED);
    // The longest read the caller will ask for; the buffer is sized from it but, as the reads
    // below show, not below a 64 KiB cluster.
    int64_t most = 8192;
    ASSERT_EQ(f.ioctl(BLOCK_DIRECT_OPEN, &most, sizeof(most)), 0) << f.dev->err.message;
    struct Piece {
        int64_t off;
        size_t len;
    };
    // Pieces: an aligned sector, parts of one sector, one straddling a sector edge at 511, several
    // sectors from an odd start, aligned pages, and the tail; the last starts at 12338 and asks
    // 512, so it gets the 50 bytes left.
    for (const Piece p : {Piece{0, 512}, Piece{1000, 24}, Piece{511, 2}, Piece{300, 5000},
                          Piece{4096, 8192}, Piece{3 * 4096, 100}, Piece{3 * 4096 + 50, 512}}) {
        SCOPED_TRACE(std::to_string(p.off) + "+" + std::to_string(p.len));
        EXPECT_EQ(direct(p.off, p.len), data.substr(static_cast<size_t>(p.off), p.len));
    }
    // Offset 16384 is past the 12388-byte end and gives an empty result, not an error.
    EXPECT_EQ(direct(4 * 4096, 512), "");
    // 60000 is larger than the 8192 asked for at open but within 64 KiB, and gives the whole
    // 12388-byte file.
    EXPECT_EQ(direct(0, 60000), data);
    // 200000 is past the buffer and is refused.
    EXPECT_EQ(direct(0, 200000), "error");
}

// ---- BLOCK_FINISH
// ------------------------------------------------------------------------------------

// Writes a chained list of one entry through the driver.
int64_t chain_write(FileDev &f, int64_t base, int32_t off, const std::string &data) {
    // The list is an 8-byte little-endian base, then per entry a 4-byte offset and 4-byte length,
    // then the data; base 4096 with offset 904 and 10 bytes writes at 5000 to 5009.
    std::string list(8, '\0');
    for (int i = 0; i < 8; i++) list[i] = static_cast<char>(uint64_t(base) >> (8 * i));
    for (int32_t v : {off, static_cast<int32_t>(data.size())})
        for (int i = 0; i < 4; i++) list += static_cast<char>(uint32_t(v) >> (8 * i));
    list += data;
    // Room for the reply; the chained-write case below expects an answer of 4.
    char reply[16];
    bd_chain_args a{list.data(), reply, static_cast<int64_t>(list.size()), sizeof(reply)};
    return f.ioctl(BLOCK_CHAIN_PWRITE, &a, sizeof(a));
}

TEST(FileDriverFinish, CutsATruncatedOutputToItsHighestWrittenEnd) {
    struct Case {
        const char *name;
        uint32_t flags;
        void (*work)(FileDev &);
        int64_t size;
    };
    // Each case starts from 100000 bytes of 'o'; with kCreate the size after finishing is the
    // highest written end, whatever set_size grew it to: 8192 + 4096 = 12288 for the first.
    const Case cases[] = {
        {"two ranges, then grown", kCreate,
         [](FileDev &f) {
             f.write(0, std::string(4096, 'a'));
             f.write(8192, std::string(4096, 'b'));
             f.set_size(1 << 20);
         },
         12288},
        {"nothing written", kCreate, [](FileDev &f) { f.set_size(1 << 20); }, 0},
        {"opened without truncation", kUpdate,
         [](FileDev &f) { f.write(0, std::string(4096, 'a')); }, 100000},
        {"sequential writes", kCreate,
         [](FileDev &f) {
             f.write(-1, std::string(1000, 'a'));
             f.write(-1, std::string(1000, 'b'));
             f.set_size(1 << 20);
         },
         2000},
        {"chained writes", kCreate,
         [](FileDev &f) {
             EXPECT_EQ(chain_write(f, 4096, 904, "0123456789"), 4);
             f.set_size(1 << 20);
         },
         5010},
        {"a trailing zero range of a sparse output", kCreate,
         [](FileDev &f) {
             f.write(0, std::string(4096, 'a'));
             f.write(4096, std::string(65536, '\0'));
         },
         4096 + 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir / "out";
        write_file(path, std::string(100000, 'o'));
        FileDev f(path, c.flags);
        c.work(f);
        // Finishing is done before close, and the size is read only after close.
        EXPECT_EQ(f.ioctl(BLOCK_FINISH), 0);
        EXPECT_EQ(f.close(), 0);
        EXPECT_EQ(file_size(path), c.size);
    }
}

TEST(FileDriverFinish, BuiltInDevicesAreLeftAlone) {
    // A character device opened with truncation is neither cut nor failed by BLOCK_FINISH, and
    // reports itself as OS_FILE_TYPE_VDEV.
    FileDev null("/dev/null", OS_FILE_O_WRONLY | OS_FILE_O_TRUNC);
    EXPECT_EQ(null.write(0, "abc"), 3);
    EXPECT_EQ(null.ioctl(BLOCK_FINISH), 0);
    os_file_info info{};
    ASSERT_EQ(null.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_VDEV);
    FileDev zero("/dev/zero", kRead);
    // Any offset on /dev/zero reads as zeros.
    EXPECT_EQ(zero.read(12345, 3), std::string(3, '\0'));
}

// ---- Control codes
// -------------------------------------------------------------------------------------

TEST(FileDriverIoctl, AnswersAndRefusals) {
    ScratchDir dir;
    write_file(dir / "f", std::string(3000, 'f'));
    FileDev f(dir / "f", kUpdate);
    int32_t pack = -1;
    // Starts at -1 so the 0 below must have been written by the driver.
    EXPECT_EQ(f.ioctl(BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0);
    EXPECT_EQ(f.ioctl(BLOCK_SYNC), 0);

    // Codes the layer answers, and the rest, never get an answer from the driver.
    for (int code : std::initializer_list<int>{
             BLOCK_GET_OFFSET, BLOCK_GET_SECTOR_SIZE, BLOCK_GET_SIZE_TYPE, BLOCK_GET_PACK_INFO,
             BLOCK_SET_PACK_INFO, BLOCK_GET_VOLUME, BLOCK_CAN_CHAIN, BLOCK_PWRITEX, BLOCK_HASH_INIT,
             BLOCK_HASH_CAL, BLOCK_GET_HASH_ALGO, GET_DEV_INFO, BLOCK_GET_ERROR, BLOCK_GET_PATH,
             BLOCK_GET_CACHE_NAME, 0, 99}) {
        // Cleared before each call so the check after it sees only this call's code.
        f.dev->err.code = 0;
        // Large enough that a refusal here comes from the code and not from the argument's size.
        int64_t arg[64] = {};
        EXPECT_EQ(f.ioctl(code, arg, sizeof(arg)), VERR_NOT_SUPPORTED) << code;
        EXPECT_EQ(f.dev->err.code, VERR_NOT_SUPPORTED) << code;
    }
    // Arguments that are missing or too small are refused without being touched.
    struct Arg {
        int code;
        size_t size;
    };
    // Each size is below what its code needs, down to none at all for BLOCK_SET_SIZE.
    for (auto a : {Arg{BLOCK_SET_OFFSET, 4}, Arg{BLOCK_SET_SIZE, 0}, Arg{BLOCK_GET_PACK_TYPE, 2},
                   Arg{BLOCK_CHAIN_PREAD, sizeof(bd_chain_args) - 1}, Arg{BLOCK_CHAIN_PWRITE, 8},
                   Arg{BLOCK_GET_DRV_INFO, 159}}) {
        char small[200];
        // Filled with 0x77 so that any byte the driver wrote before refusing shows in the check
        // below.
        std::memset(small, 0x77, sizeof(small));
        EXPECT_EQ(f.ioctl(a.code, small, a.size), -1) << a.code;
        EXPECT_EQ(f.dev->err.code, VERR_INVALID_PARAMETER) << a.code;
        // A null argument is refused as well, even with a large size.
        EXPECT_EQ(f.ioctl(a.code, nullptr, 1000), -1) << a.code;
        for (unsigned char c : small) ASSERT_EQ(c, 0x77) << a.code;
    }
    // The refused BLOCK_SET_SIZE left the file's 3000 bytes as they were.
    EXPECT_EQ(file_size(dir / "f"), 3000);

    // BLOCK_SET_SIZE grows and cuts.
    EXPECT_EQ(f.set_size(10), 0);
    // The same control code also cuts, here from 3000 bytes to 10.
    EXPECT_EQ(f.drv->bdrv_fsize(f.dev.get(), f.dev->handle), 10);
}

// A file whose size is no end to the platform (a pseudo file, a character device) has no size
// at the layer, even where reading finds one: nothing stops its reading at the whole 4096-byte
// blocks the size probe finds (/proc/crypto is longer, and no whole number of them), and its
// type is a plain file's.
TEST(FileDriverOpen, APseudoFileHasNoSize) {
    FileDev f("/proc/crypto", kRead);
    EXPECT_EQ(f.dev->size, 0);
    EXPECT_EQ(f.drv->bdrv_fsize(f.dev.get(), f.dev->handle), 0);
    os_file_info info{};
    ASSERT_EQ(f.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.size, 0);
    const std::string all = read_file("/proc/crypto");
    // Makes sure the pseudo file ends inside a 4096 block, so the read below crosses the point
    // where the size probe stops.
    ASSERT_GT(all.size() % 4096, 0u);
    // If the text were 10000 bytes, blocks would be 8192 and the read at 8192 would give the last
    // 1808 bytes.
    const size_t blocks = all.size() / 4096 * 4096;
    // The read asks for 8192 bytes beyond the last whole block and gets exactly the rest, so a
    // size of 0 does not stop reading.
    EXPECT_EQ(f.read(static_cast<int64_t>(blocks), 8192), all.substr(blocks));
}

TEST(FileDriverIoctl, DriverInformationIsTakenNow) {
    ScratchDir dir;
    write_file(dir / "f", std::string(3000, 'f'));
    os_file_info at_open{};
    // Taken before the driver opens the file, to compare the text field with what the ioctl
    // reports later.
    ASSERT_EQ(os_file_get_info((dir / "f").c_str(), &at_open), 1);
    FileDev f(dir / "f", kUpdate);
    // Set after the open, so the answer can only reflect it if it is read at call time.
    f.dev->sector_size = 4096;
    ASSERT_EQ(f.write(5000, "x"), 1);
    ASSERT_EQ(f.seek(300), 0);
    os_file_info info;
    // Filled with 0x5a so the reserved fields must be set to zero by the driver and not left by
    // the caller.
    std::memset(&info, 0x5a, sizeof(info));
    ASSERT_EQ(f.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    // The write at 5000 grew the file to 5001, and the seek put the position at 300; both appear
    // in the answer.
    EXPECT_EQ(info.size, 5001);
    EXPECT_EQ(info.offset, 300);
    EXPECT_EQ(info.sector_size, 4096);
    EXPECT_STREQ(info.text, at_open.text);
    EXPECT_EQ(info.reserved0, 0u);
    EXPECT_EQ(info.reserved1, 0u);
}

// ---- Sparse outputs ----------------------------------------------------------------------------

TEST(FileDriverSparse, OptionWritesEveryZeroOfARegularFile) {
    ScratchDir dir;
    // The allocation checks for sparse outputs run only where the scratch file system keeps holes;
    // the content checks run everywhere.
    const bool holes = os_fs_sparse_test(dir.path().c_str()) == 1;
    const int64_t mib = 1 << 20;
    const std::string zeros(mib, '\0');
    const std::string tail = jt_test::random_string(4096, 1);
    for (bool no_sparse : {false, true}) {
        SCOPED_TRACE(no_sparse ? "sparse off" : "sparse");
        const uint32_t opt = no_sparse ? BD_OPEN_NO_SPARSE : 0;
        // A new output: holes where the input has zeros, unless sparse mode is off.
        const std::string fresh = dir / (no_sparse ? "fresh-full" : "fresh-sparse");
        {
            FileDev f(fresh, kCreate | opt);
            // A MiB of zeros and then 4096 data bytes, so the zeros are not at the end and the
            // file's size covers them.
            ASSERT_EQ(f.write(0, zeros), mib);
            ASSERT_EQ(f.write(mib, tail), 4096);
            ASSERT_EQ(f.close(), 0);
        }
        EXPECT_EQ(read_file(fresh), zeros + tail);
        if (no_sparse) {
            EXPECT_GE(allocated(fresh), mib + 4096);
        } else if (holes) {
            // Well below the MiB of zeros, so most of that range is holes.
            EXPECT_LT(allocated(fresh), mib / 2);
        }
        // An existing output overwritten with zeros: the old bytes never survive; with sparse
        // mode the range is deallocated, without it the zeros are written.
        const std::string old = dir / (no_sparse ? "old-full" : "old-sparse");
        // Filled with 'A' so any old byte that stayed would show in the content check.
        write_file(old, std::string(mib, 'A'));
        {
            FileDev f(old, kUpdate | opt);
            ASSERT_EQ(f.write(0, zeros), mib);
            ASSERT_EQ(f.close(), 0);
        }
        // Both modes end with only zeros: deallocating the range with sparse on, and writing it
        // with sparse off, each removes the old bytes.
        EXPECT_EQ(read_file(old), zeros);
        if (no_sparse) {
            EXPECT_GE(allocated(old), mib);
        } else if (holes) {
            EXPECT_LT(allocated(old), mib / 2);
        }
    }
}

TEST(FileDriverSparse, ZerosReachAPrefilledLoopDevice) {
    ScratchDir dir;
    const std::string img = dir / "disk.img";
    const size_t size = 4 << 20;
    // Filled with 0xAA so bytes not written later stay visible, and zeros read back prove they
    // reached the device.
    write_file(img, std::string(size, '\xAA'));
    std::string loop;
    // Needs a kernel and rights that give a loop device; without them the test is skipped, not
    // failed.
    if (jt_test::run_cmd("losetup -f --show " + img + " 2>/dev/null", &loop) != 0 || loop.empty())
        GTEST_SKIP() << "the kernel refused a loop device here (losetup failed); "
                        "the file driver on a block device is not tested";
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    // Detaches the loop device when the test body leaves, failed assertions included.
    struct Detach {
        std::string dev;
        ~Detach() { jt_test::run_cmd("losetup -d " + dev); }
    } detach{loop};

    // 64 KiB of data, 3 MiB of zeros, and 64 KiB of data make 3 MiB + 128 KiB, less than the 4 MiB
    // device, so its tail keeps the 0xAA fill.
    const std::string data = jt_test::random_string(65536, 2) + std::string(3 << 20, '\0') +
                             jt_test::random_string(65536, 3);
    {
        FileDev f(loop, OS_FILE_O_WRONLY | OS_FILE_O_TRUNC);
        // Truncation does not shrink a block device; the size reported is the device's 4 MiB.
        EXPECT_EQ(f.dev->size, static_cast<int64_t>(size));
        ASSERT_EQ(f.write(0, data), static_cast<int64_t>(data.size()));
        os_file_info info{};
        ASSERT_EQ(f.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
        EXPECT_EQ(info.size, static_cast<int64_t>(size));
        // A device keeps its size: finishing is no cut and no error.
        EXPECT_EQ(f.ioctl(BLOCK_FINISH), 0);
        EXPECT_EQ(f.ioctl(BLOCK_SYNC), 0);
        EXPECT_EQ(f.close(), 0);
    }
    FileDev r(loop, kRead);
    EXPECT_EQ(r.drv->bdrv_fsize(r.dev.get(), r.dev->handle), static_cast<int64_t>(size));
    EXPECT_TRUE(r.read(0, data.size()) == data) << "old bytes survived where zeros were written";
    // Bytes past the written range are still the fill, so writing did not clear the device beyond
    // what was asked.
    EXPECT_EQ(r.read(data.size(), 16), std::string(16, '\xAA'));
}

// ---- Chained I/O through the driver
// ---------------------------------------------------------------

int64_t dev_pread(void *d, void *buf, size_t len, int64_t off) {
    // Adapters from the untyped device pointer file_chain passes to the driver's slots, using the
    // device's own handle.
    auto *dev = static_cast<bd_dev *>(d);
    return dev->drv->bdrv_pread(dev, dev->handle, off, buf, len);
}
int64_t dev_pwrite(void *d, const void *buf, size_t len, int64_t off) {
    auto *dev = static_cast<bd_dev *>(d);
    return dev->drv->bdrv_pwrite(dev, dev->handle, off, buf, len);
}
int64_t dev_list(bd_dev *dev, int code, const void *list, int64_t len, void *rep, int64_t cap) {
    // Packs list and reply with their lengths into the argument record the chain control codes
    // take.
    bd_chain_args a{list, rep, len, cap};
    return dev->drv->bdrv_ioctl(dev, dev->handle, code, &a, sizeof(a));
}
int64_t dev_cpread(void *d, const void *list, int64_t len, void *rep, int64_t cap) {
    return dev_list(static_cast<bd_dev *>(d), BLOCK_CHAIN_PREAD, list, len, rep, cap);
}
int64_t dev_cpwrite(void *d, const void *list, int64_t len, void *rep, int64_t cap) {
    return dev_list(static_cast<bd_dev *>(d), BLOCK_CHAIN_PWRITE, list, len, rep, cap);
}

struct ChainCtx {
    file_chain_ctx ctx{};
    // Each callback routes to the driver; init and then reset set the context up before ranges are
    // added, and the destructor clears the items before exit.
    ChainCtx(uint64_t bs, bool chained_read, bool chained_write, bool two) {
        ctx.two_sides = two;
        ctx.chained_read = chained_read;
        ctx.chained_write = chained_write;
        ctx.pread = dev_pread;
        ctx.pwrite = dev_pwrite;
        ctx.cpread = dev_cpread;
        ctx.cpwrite = dev_cpwrite;
        ctx.buffer_size = bs;
        EXPECT_EQ(file_chain_init(&ctx), 0);
        EXPECT_EQ(file_chain_reset(&ctx), 0);
    }
    ~ChainCtx() {
        file_chain_clear_items(&ctx);
        file_chain_exit(&ctx);
    }
};

// An input and an output that differ in scattered runs of 1 to 80 bytes, at the start, the
// end, next to each other and far apart.
struct Pair {
    std::string in;
    std::string out;
    std::vector<int64_t> diff;  // every differing offset
    // The input is 8192 random bytes; each run flips every bit of its bytes, so each byte in a run
    // differs and diff holds exactly the 414 run bytes.
    Pair() {
        in = jt_test::random_string(8192, 11);
        out = in;
        // {0,1} and {8150,42} touch the start and the end of the 8192 bytes, {1000,4} and {1004,4}
        // are adjacent, and {5,3} and {9,1} leave one unchanged byte between them.
        const std::pair<int, int> runs[] = {{0, 1},    {5, 3},     {9, 1},    {100, 13},
                                            {200, 17}, {300, 26},  {400, 27}, {500, 28},
                                            {600, 60}, {700, 61},  {800, 80}, {1000, 4},
                                            {1004, 4}, {3000, 45}, {5000, 2}, {8150, 42}};
        for (auto [off, len] : runs)
            for (int i = off; i < off + len; i++) out[i] = static_cast<char>(~in[i]);
        for (size_t i = 0; i < in.size(); i++)
            if (in[i] != out[i]) diff.push_back(static_cast<int64_t>(i));
    }
    // Each differing byte as its own range; neighbours merge.
    void add_ranges(file_chain_ctx *ctx, int64_t base) const {
        // Offsets are given relative to base.
        for (int64_t off : diff) ASSERT_EQ(file_chain_add_range(ctx, off - base, 1), 0);
        ASSERT_EQ(file_chain_add_range(ctx, 0, 0), 0);
    }
};

TEST(FileDriverChain, SyncBringsTheOutputUpToDateAtEveryBufferSize) {
    ScratchDir dir;
    const Pair p;
    write_file(dir / "in", p.in);
    std::vector<uint64_t> sizes;
    // Buffer sizes from 1 byte up, then the edges of 128 and 256 and a page, so ranges split
    // across buffers at many points.
    for (uint64_t bs = 1; bs <= 100; bs++) sizes.push_back(bs);
    for (uint64_t bs : {127, 128, 129, 255, 256, 4096}) sizes.push_back(bs);
    int runs = 0;
    for (uint64_t bs : sizes) {
        for (int mode = 0; mode < 4; mode++) {
            // The two low bits of mode give the four pairs of chained and plain reading and
            // writing.
            const bool cr = mode & 1;
            const bool cw = mode & 2;
            SCOPED_TRACE("bs=" + std::to_string(bs) + " chained read=" + std::to_string(cr) +
                         " write=" + std::to_string(cw));
            // The output is rewritten before each run so every run starts from the differing file.
            write_file(dir / "out", p.out);
            FileDev in(dir / "in", kRead);
            FileDev out(dir / "out", kUpdate);
            ChainCtx c(bs, cr, cw, false);
            const int64_t base = 0;
            p.add_ranges(&c.ctx, base);
            int64_t read = 0;
            int64_t written = 0;
            ASSERT_EQ(file_chain_pread(in.dev.get(), &c.ctx, base, &read), 0);
            ASSERT_EQ(file_chain_pwrite(out.dev.get(), &c.ctx, base, &written), 0);
            // Each differing byte is read once, 414 in all, and each byte read is written back.
            EXPECT_EQ(read, static_cast<int64_t>(p.diff.size()));
            EXPECT_EQ(written, read);
            ASSERT_EQ(out.close(), 0);
            // Writing the input's bytes at the differing offsets makes the output byte-for-byte
            // equal to the input.
            ASSERT_EQ(jt_test::run_cmd("cmp -s '" + (dir / "in") + "' '" + (dir / "out") + "'"), 0);
            runs++;
        }
    }
    // A failed ASSERT leaves the loop early, so this count shows every buffer size ran in all four
    // modes.
    EXPECT_EQ(runs, static_cast<int>(sizes.size()) * 4);
}

TEST(FileDriverChain, DiffReadsBothSidesAtOnce) {
    ScratchDir dir;
    const Pair p;
    write_file(dir / "a", p.in);
    write_file(dir / "b", p.out);
    for (bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "chained" : "direct");
        FileDev a(dir / "a", kRead);
        FileDev b(dir / "b", kRead);
        // two_sides lets the one context hold what both files give for the same ranges.
        ChainCtx c(64, chained, chained, true);
        const int64_t base = 0;
        p.add_ranges(&c.ctx, base);
        // Start at 1 so a thread that never set its result fails the checks below.
        int ra = 1;
        int rb = 1;
        // The two sides are read on their own threads at the same time, one through pread and one
        // through pread2.
        std::thread ta([&] { ra = file_chain_pread(a.dev.get(), &c.ctx, base, nullptr); });
        std::thread tb([&] { rb = file_chain_pread2(b.dev.get(), &c.ctx, base, nullptr); });
        ta.join();
        tb.join();
        ASSERT_EQ(ra, 0);
        ASSERT_EQ(rb, 0);
        mem_diff *rec = mem_diff_init(0, 100000);
        ASSERT_EQ(file_chain_diff(&c.ctx, rec), 0);
        std::vector<int64_t> got;
        lbuf_iter it;
        lbuf_iter_init(mem_diff_get_lbuf(rec), &it);
        // Each record is one differing byte with both sides' values; they must match the two files
        // and come out in the order of p.diff.
        while (void *r = lbuf_iter_next(&it)) {
            const auto *d = static_cast<mem_diff_byte *>(r);
            EXPECT_EQ(d->a, static_cast<uint8_t>(p.in[d->offset]));
            EXPECT_EQ(d->b, static_cast<uint8_t>(p.out[d->offset]));
            got.push_back(static_cast<int64_t>(d->offset));
        }
        EXPECT_EQ(got, p.diff);
        mem_diff_exit(rec);
    }
}

TEST(FileDriverChain, ListFailuresLandInTheDeviceRecord) {
    ScratchDir dir;
    write_file(dir / "f", jt_test::random_string(100, 12));
    char reply[64];
    // A list the executor refuses.
    FileDev f(dir / "f", kUpdate);
    // Seven bytes cannot hold the 8-byte base, and the executor refuses the list with code -1 and
    // the text below.
    const std::string cut(7, '\0');
    EXPECT_EQ(dev_list(f.dev.get(), BLOCK_CHAIN_PREAD, cut.data(), 7, reply, 64), -1);
    EXPECT_EQ(f.dev->err.code, -1);
    EXPECT_STREQ(f.dev->err.message, "invalid param lbs=7 <8");
    // A read the file refuses: the system's reason comes through.
    FileDev wo(dir / "f", OS_FILE_O_WRONLY);
    std::string list(8, '\0');
    // One entry: offset 0 and length 4, little-endian, after a base of 0, so the list is 16 bytes.
    list += std::string("\0\0\0\0\4\0\0\0", 8);
    // A write-only descriptor refuses the read, and the system's EBADF is what lands in the
    // record.
    EXPECT_EQ(dev_list(wo.dev.get(), BLOCK_CHAIN_PREAD, list.data(), 16, reply, 64), -1);
    EXPECT_EQ(wo.dev->err.code, os_verr_get(EBADF));
    // And a read that works answers the reply length.
    EXPECT_EQ(dev_list(f.dev.get(), BLOCK_CHAIN_PREAD, list.data(), 16, reply, 64), 8);
}

}  // namespace
