// Extended attributes as file streams, opened through the platform's file handles, checked
// against setfattr and getfattr; the wrappers, the listings and the stream-path functions.
#include "libpal/os/os_file_xattr.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/peer_run.h"

namespace {

using jt_test::LogCapture;

// The stream path {items..., ""}.
std::string stream(std::initializer_list<std::string> items) {
    // Each item is followed by a NUL, and one more NUL ends the list; for example {"f", "X", "n"}
    // becomes "f\0X\0n\0\0", 7 bytes.
    std::string l;
    for (const auto &i : items) l += i + std::string(1, '\0');
    return l + std::string(1, '\0');
}

// A scratch directory on the work tree's file system, which keeps user attributes (a tmpfs
// $TMPDIR may not), holding the file "f".
class XattrFile : public ::testing::Test {
  protected:
    // The directory lives under JT_BINARY_DIR, and f gets "file data" so tests can show that
    // attribute operations left the contents alone.
    XattrFile() : dir_(JT_BINARY_DIR), f_(dir_ / "f") { jt_test::write_file(f_, "file data"); }

    // setfattr with a hexadecimal value ("" sets an empty value).
    void set(const std::string &name, const std::string &bytes) {
        // Without -v, setfattr stores the attribute with an empty value.
        std::string cmd = "setfattr -n " + name;
        if (!bytes.empty()) cmd += " -v 0x" + jt_test::to_hex(bytes.data(), bytes.size());
        ASSERT_EQ(jt_test::run_cmd(cmd + " " + f_), 0) << cmd;
    }
    // The attributes getfattr shows: name -> hexadecimal value.
    std::map<std::string, std::string> attrs() {
        int status = -1;
        // With -e hex, getfattr prints name=0x... lines after a '#' header line, and
        // --absolute-names keeps it from trimming the leading slash.
        const std::string out =
            jt_test::peer_output("getfattr -d -e hex --absolute-names " + f_, &status);
        EXPECT_EQ(status, 0);
        std::map<std::string, std::string> m;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t eq = line.find('=');
            // eq + 3 skips "=0x"; a line without '=' is an attribute shown without a value and
            // maps to "".
            m[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 3);
        }
        return m;
    }
    static std::string hex(const std::string &s) { return jt_test::to_hex(s.data(), s.size()); }
    // The item "X" selects the extended-attribute kind of stream; os_stream_kind gives it kind 3.
    std::string path_of(const std::string &name) const { return stream({f_, "X", name}); }
    os_file *open(const std::string &name, uint32_t flags) {
        return os_file_open(path_of(name).c_str(), flags | OS_FILE_O_STREAM);
    }

    jt_test::ScratchDir dir_;
    std::string f_;
};

TEST_F(XattrFile, ReadsInPiecesAndDescribesItself) {
    set("user.a", "0123456789");
    os_file *h = open("user.a", OS_FILE_O_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->ops->name, "xattr");
    // The handle keeps the whole stream path, final empty item included.
    const std::string want = path_of("user.a");
    // The stored path contains NULs, so it is compared over the length of the expected bytes, not
    // as a C string.
    EXPECT_EQ(std::string(os_file_get_path(h), want.size()), want);
    EXPECT_EQ(os_file_size(h), 10);

    std::string got;
    // The 10-byte value comes back in 4-byte pieces as 4, 4 and 2, then 0 at the end.
    for (int64_t expect : {4, 4, 2, 0}) {
        char buf[4];
        ASSERT_EQ(os_file_read(h, buf, sizeof(buf)), expect);
        got.append(buf, static_cast<size_t>(expect));
    }
    EXPECT_EQ(got, "0123456789");
    char buf[4];
    EXPECT_EQ(os_file_pread(h, buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(os_file_pread(h, buf, 2, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "23");
    EXPECT_EQ(os_file_pread(h, buf, 2, 99), 0);
    // Offsets past the end return 0, but a negative offset is an error.
    EXPECT_EQ(os_file_pread(h, buf, 2, -5), -1);

    os_file_info info;
    std::memset(&info, 0xa5, sizeof(info));
    ASSERT_EQ(os_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.size, 10);
    // The pread at 99 recorded its offset even though it read nothing, and the refused -5 read did
    // not change it.
    EXPECT_EQ(info.offset, 99);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.text[0], '\0');
    EXPECT_EQ(os_file_offset(h), 99);
    // Not supported by this driver.
    EXPECT_EQ(os_file_seek(h, 0, SEEK_SET), -1);
    // Sync, truncate and OS_FILE_GET_STAT are also refused with 0 by this driver.
    EXPECT_EQ(os_file_fsync(h), 0);
    EXPECT_EQ(os_file_ftruncate(h, 0), 0);
    EXPECT_EQ(os_file_ioctl(h, OS_FILE_GET_STAT, &info, sizeof(info)), 0);
    EXPECT_NE(os_file_close(h), 0);
}

TEST_F(XattrFile, OpeningByAccess) {
    set("user.old", "old value");
    set("user.empty", "");
    struct Case {
        const char *name;
        uint32_t flags;
        int64_t size;  // -1: the open fails
    };
    // Write-only and truncating opens start empty; read-write opens load the existing value; only
    // a read-only open of a missing attribute fails.
    const Case cases[] = {
        {"user.old", OS_FILE_O_RDONLY, 9},
        {"user.old", OS_FILE_O_RDWR, 9},  // reads what is there
        {"user.old", OS_FILE_O_WRONLY, 0},
        {"user.old", OS_FILE_O_RDWR | OS_FILE_O_TRUNC, 0},
        {"user.empty", OS_FILE_O_RDONLY, 0},  // an empty value is a value
        {"user.empty", OS_FILE_O_RDWR, 0},
        {"user.missing", OS_FILE_O_RDONLY, -1},
        {"user.missing", OS_FILE_O_RDWR, 0},
        {"user.missing", OS_FILE_O_WRONLY, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        errno = 0;
        os_file *h = open(c.name, c.flags);
        if (c.size < 0) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(errno, ENODATA);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(os_file_size(h), c.size);
        char buf[16];
        EXPECT_EQ(os_file_read(h, buf, sizeof(buf)), c.size);
        os_file_close(h);
    }
    // Opening alone changes nothing.
    const auto a = attrs();
    EXPECT_EQ(a.at("user.old"), hex("old value"));
    // An open for writing that writes nothing does not create the attribute.
    EXPECT_EQ(a.count("user.missing"), 0u);
}

TEST_F(XattrFile, WritesLandAtTheirPosition) {
    // A write-only open of a missing attribute: the first write creates it.
    os_file *h = open("user.w", OS_FILE_O_WRONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(attrs().count("user.w"), 0u);
    EXPECT_EQ(os_file_write(h, "hello", 5), 5);
    // Each write is stored at once, so getfattr sees it before the handle is closed.
    EXPECT_EQ(attrs()["user.w"], hex("hello"));
    EXPECT_EQ(os_file_write(h, " world", 6), 6);
    EXPECT_EQ(os_file_write(h, "", 0), 0);
    EXPECT_EQ(attrs()["user.w"], hex("hello world"));
    EXPECT_EQ(os_file_pwrit(h, "J", 1, 0), 1);
    EXPECT_EQ(os_file_pwrit(h, "!", 1, 12), 1);  // past the end: the gap reads as zeros
    EXPECT_EQ(os_file_pwrit(h, "?", 1, -1), 1);  // the current position
    // Trace: "hello world" is 11 bytes; "J" at 0 leaves the position at 1, "!" at 12 leaves byte
    // 11 zero and the position at 13, and "?" at -1 lands at 13, giving 14 bytes.
    EXPECT_EQ(attrs()["user.w"], hex(std::string("Jello world\0!?", 14)));
    EXPECT_EQ(os_file_size(h), 14);
    EXPECT_NE(os_file_close(h), 0);

    // A read-write open reads the old value and appends to it.
    set("user.rw", "abc");
    h = open("user.rw", OS_FILE_O_RDWR);
    ASSERT_NE(h, nullptr);
    char buf[8];
    ASSERT_EQ(os_file_read(h, buf, sizeof(buf)), 3);
    // The read left the position at 3, so the write appends after "abc".
    EXPECT_EQ(os_file_write(h, "def", 3), 3);
    EXPECT_NE(os_file_close(h), 0);
    EXPECT_EQ(attrs()["user.rw"], hex("abcdef"));

    // A truncating read-write open writes a shorter value without the old tail.
    h = open("user.rw", OS_FILE_O_RDWR | OS_FILE_O_TRUNC);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_file_write(h, "x", 1), 1);
    EXPECT_NE(os_file_close(h), 0);
    EXPECT_EQ(attrs()["user.rw"], hex("x"));
}

TEST_F(XattrFile, FailedWritesLeaveTheValue) {
    set("user.v", "keep");
    os_file *h = open("user.v", OS_FILE_O_RDWR);
    ASSERT_NE(h, nullptr);
    // Beyond the system's 64 KiB value limit: refused before anything is allocated or stored.
    EXPECT_EQ(os_file_pwrit(h, "x", 1, XATTR_SIZE_MAX), -1);
    EXPECT_EQ(errno, E2BIG);
    uint64_t cls = 0;
    // The size refusal is reported as the generic error class.
    EXPECT_EQ(os_file_ioctl(h, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)), 1);
    EXPECT_EQ(cls, static_cast<uint64_t>(OS_FILE_ERR_OTHER));
    EXPECT_EQ(os_file_pwrit(h, "x", 1, INT64_MAX), -1);
    // -1 means the current position, so -2 is the first negative offset that is rejected, with
    // EINVAL.
    EXPECT_EQ(os_file_pwrit(h, "x", 1, -2), -1);
    EXPECT_EQ(errno, EINVAL);
    // The store fails (the file is gone): the handle keeps the value it had.
    ASSERT_EQ(unlink(f_.c_str()), 0);
    EXPECT_EQ(os_file_pwrit(h, "lost", 4, 2), -1);
    EXPECT_EQ(errno, ENOENT);
    // Both the size and the bytes still match the value loaded at open.
    EXPECT_EQ(os_file_size(h), 4);
    char buf[8];
    EXPECT_EQ(os_file_pread(h, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "keep");
    os_file_close(h);
}

TEST_F(XattrFile, ValueThatChangesSizeWhileOpeningIsReadAgain) {
    const std::string small(8, 's'), large(3000, 'L');
    set("user.race", small);
    std::atomic<bool> stop{false};
    // Keeps swapping the value between 3000 and 8 bytes, so an open can read the size of one value
    // and then meet the other.
    std::thread flipper([&] {
        for (bool big = true; !stop.load(); big = !big) {
            const std::string &v = big ? large : small;
            lsetxattr(f_.c_str(), "user.race", v.data(), v.size(), 0);
        }
    });
    int failures = 0, last_errno = 0;
    for (int i = 0; i < 10000; i++) {
        os_file *h = open("user.race", OS_FILE_O_RDONLY);
        if (!h) {
            last_errno = errno;
            failures++;
            continue;
        }
        const int64_t size = os_file_size(h);
        std::string v(static_cast<size_t>(size), '\0');
        // v has the reported size, so a short or mixed read fails the comparison below.
        os_file_read(h, v.data(), v.size());
        EXPECT_TRUE(v == small || v == large) << size;
        os_file_close(h);
    }
    // The flag is set before join, otherwise the flipper would never stop.
    stop = true;
    flipper.join();
    EXPECT_EQ(failures, 0) << std::strerror(last_errno);
}

TEST_F(XattrFile, DeleteOnCloseRemovesTheAttributeNotTheFile) {
    set("user.tmp", "t");
    set("user.other", "o");
    os_file *h = open("user.tmp", OS_FILE_O_RDONLY);
    ASSERT_NE(h, nullptr);
    // With the flag set, close deletes the attribute itself, not the file it belongs to.
    os_file_set_delete_on_close(h, 1);
    EXPECT_NE(os_file_close(h), 0);
    EXPECT_EQ(jt_test::read_file(f_), "file data");
    const auto a = attrs();
    EXPECT_EQ(a.count("user.tmp"), 0u);
    EXPECT_EQ(a.count("user.other"), 1u);
}

TEST_F(XattrFile, ListingLinesAndPrintedValues) {
    // Both a file without attributes and a missing file give nullptr.
    EXPECT_EQ(os_get_file_xattr_info(f_.c_str()), nullptr);  // no attribute
    EXPECT_EQ(os_get_file_xattr_info((dir_ / "missing").c_str()), nullptr);
    set("user.a", "abc");
    set("user.b", "");
    char *info = os_get_file_xattr_info(f_.c_str());
    ASSERT_NE(info, nullptr);
    std::set<std::string> lines;
    std::istringstream in(info);
    for (std::string l; std::getline(in, l);) lines.insert(l);
    // Each line is name, "X" and the value size, separated by tabs; a set is used because the
    // listing order is not fixed.
    EXPECT_EQ(lines, (std::set<std::string>{"user.a\tX\t3", "user.b\tX\t0"}));
    EXPECT_EQ(info[std::strlen(info) - 1], '\n');
    // The listing comes from the library's allocator, so it is released with os_free.
    os_free(info);

    // Values are printed as the bytes they are, also past a NUL and without one at the end.
    jt_test::write_file(dir_ / "g", "");
    const std::string g = dir_ / "g";
    const std::string v("x\0y", 3);
    ASSERT_EQ(lsetxattr(g.c_str(), "user.v", v.data(), v.size(), 0), 0);
    testing::internal::CaptureStdout();
    const int r = os_llistxattr2(g.c_str());
    // The value is printed as raw bytes after "name: ", NUL included, with no newline after it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "user.v: " + v);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(os_llistxattr2((dir_ / "missing").c_str()), -1);

    char names[64];
    // The name list is "user.v" plus its NUL, so 7 bytes.
    EXPECT_EQ(os_llistxattr(g.c_str(), names, sizeof(names)), 7);
    EXPECT_STREQ(names, "user.v");
}

TEST_F(XattrFile, WrappersAndSetFlags) {
    for (int f : {OS_XATTR_SET_ANY, OS_XATTR_CREATE, OS_XATTR_REPLACE}) {
        // The three set flags map to themselves in both directions.
        EXPECT_EQ(pl_setxattr_flag_2_os(f), f);
        EXPECT_EQ(os_setxattr_flag_2_pl(f), f);
    }
    // Any other value maps to 0 and logs an error line.
    for (int f : {3, -1, 4}) {
        LogCapture log;
        EXPECT_EQ(pl_setxattr_flag_2_os(f), 0);
        EXPECT_TRUE(log.has(LOG2_ERR, "flag=" + std::to_string(f) + " error: unspport"));
    }
    const char *p = f_.c_str();
    // REPLACE needs the attribute to exist and CREATE needs it absent; otherwise the calls fail
    // with ENODATA and EEXIST.
    EXPECT_EQ(os_lsetxattr(p, "user.c", "1", 1, OS_XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(os_lsetxattr(p, "user.c", "1", 1, OS_XATTR_CREATE), 0);
    EXPECT_EQ(os_lsetxattr(p, "user.c", "2", 1, OS_XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_lsetxattr(p, "user.c", "22", 2, OS_XATTR_REPLACE), 0);
    EXPECT_EQ(attrs()["user.c"], hex("22"));
    EXPECT_EQ(os_lremovexattr(p, "user.c"), 0);
    EXPECT_EQ(os_lremovexattr(p, "user.c"), -1);
    EXPECT_EQ(attrs().count("user.c"), 0u);
}

TEST_F(XattrFile, StreamPathsInTheFileFunctions) {
    const std::string f = f_;
    struct Kind {
        std::string path;
        int kind;
    };
    // One item is a plain path (kind 0); "S", "A" and "X" give kinds 1 to 3, even without a name
    // after "A"; an unknown letter or an empty list gives -1.
    const Kind kinds[] = {
        {stream({f}), 0},           {stream({f, "S", "n"}), 1},  {stream({f, "A"}), 2},
        {stream({f, "X", "n"}), 3}, {stream({f, "Q", "n"}), -1}, {stream({}), -1},
    };
    for (const auto &k : kinds) EXPECT_EQ(os_stream_kind(k.path.c_str()), k.kind) << k.kind;

    // Creating and removing an attribute.
    const std::string x = stream({f, "X", "user.made"});
    // Creating through an X path adds an attribute with an empty value.
    EXPECT_EQ(os_create_file_or_dir2(x.c_str(), nullptr), 0);
    EXPECT_EQ(attrs().count("user.made"), 1u);
    EXPECT_EQ(attrs()["user.made"], "");
    EXPECT_EQ(os_remove2(x.c_str()), 0);
    EXPECT_EQ(attrs().count("user.made"), 0u);
    // The attribute is already gone, so the second remove fails with ENODATA.
    EXPECT_EQ(os_remove2(x.c_str()), -1);
    EXPECT_EQ(errno, ENODATA);

    // Refusals with the platform's codes.
    struct Refusal {
        const char *what;
        int (*call)(const std::string &);
        std::string path;
        int32_t verr;
    };
    // The lambdas give every call the same signature; open_stream turns an open into 0 or -1 and
    // closes any handle it gets.
    auto remove2 = [](const std::string &p) { return os_remove2(p.c_str()); };
    auto remove4 = [](const std::string &p) { return os_remove4(p.c_str(), "plain"); };
    auto create2 = [](const std::string &p) { return os_create_file_or_dir2(p.c_str(), nullptr); };
    auto open_stream = [](const std::string &p) {
        os_file *h = os_file_open(p.c_str(), OS_FILE_O_RDONLY | OS_FILE_O_STREAM);
        if (h) os_file_close(h);
        return h ? 0 : -1;
    };
    // Kind A is refused as unsupported when removed but as an invalid parameter when created; an
    // empty list is always an invalid parameter.
    const Refusal refusals[] = {
        {"open kind S", open_stream, stream({f, "S", "n"}), VERR_NOT_SUPPORTED},
        {"open kind A", open_stream, stream({f, "A", "n"}), VERR_NOT_SUPPORTED},
        {"remove kind S", remove2, stream({f, "S", "n"}), VERR_NOT_SUPPORTED},
        {"remove kind A", remove2, stream({f, "A", "n"}), VERR_NOT_SUPPORTED},
        {"remove other kind", remove2, stream({f, "Q", "n"}), VERR_NOT_SUPPORTED},
        {"remove no item", remove2, stream({}), VERR_INVALID_PARAMETER},
        {"remove4 no item", remove4, stream({}), VERR_INVALID_PARAMETER},
        {"remove4 kind S", remove4, stream({f, "S", "n"}), VERR_NOT_SUPPORTED},
        {"create kind S", create2, stream({f, "S", "n"}), VERR_NOT_SUPPORTED},
        {"create kind X without a name", create2, stream({f, "X"}), VERR_INVALID_PARAMETER},
        {"create kind A", create2, stream({f, "A", "n"}), VERR_INVALID_PARAMETER},
    };
    for (const auto &r : refusals) {
        errno = 0;
        EXPECT_EQ(r.call(r.path), -1) << r.what;
        // Each refusal must set errno to the POSIX code that verr_2_posix gives for the platform
        // code.
        EXPECT_EQ(errno, verr_2_posix(r.verr)) << r.what;
    }
    EXPECT_EQ(jt_test::read_file(f), "file data");

    // Plain paths: one item, or a flag given to the entries in front.
    const std::string g = dir_ / "g";
    os_file_lstat attr{};
    attr.flags = OS_LSTAT_FILE;
    attr.mode = 0640;
    // A one-item path creates a plain file, using the mode given in attr.
    EXPECT_EQ(os_create_file_or_dir2(stream({g}).c_str(), &attr), 0);
    EXPECT_EQ(jt_test::file_mode(g), 0640);
    EXPECT_EQ(os_remove4(stream({g}).c_str(), "plain"), 0);
    EXPECT_EQ(jt_test::file_mode(g), -1);
    jt_test::write_file(g, "");
    // os_remove3 takes an ordinary C string, not a stream path.
    EXPECT_EQ(os_remove3(g.c_str(), "plain"), 0);
    EXPECT_EQ(jt_test::file_mode(g), -1);
    // A one-item path with os_remove2 removes the fixture's file itself, not just an attribute.
    EXPECT_EQ(os_remove2(stream({f}).c_str()), 0);
    EXPECT_EQ(jt_test::file_mode(f), -1);
}

}  // namespace
