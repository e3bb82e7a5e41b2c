// Remote listings against the test server in both line forms, checked with stat(1): blocks of
// whole lines, the end line, hostile blocks, the line parser's table, seekdir, a failed listing
// that closes the channel, the flags gate; status by path, volume information (stat -f), the
// block-device list, status entries and named writes (getfattr).
#include "libjtsd/sd_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libjtsd/sd_ctl.h"
#include "libpal/os/os_file_flag.h"
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/peer_run.h"

namespace {

using jt_test::jtsd_version;
using jt_test::JtsdFault;
using jt_test::JtsdRemote;
using jt_test::JtsdSettings;

// stat(1)'s view of a file: size, inode, links, mtime, mode (octal), uid.
struct Seen {
    // size, ino, nlink and mtime come straight from stat's %s, %i, %h and %Y (whole seconds); mode
    // holds what stat_of parses from %f in base 16, and uid is %u.
    int64_t size, ino, nlink, mtime, mode, uid;
};
// Runs stat -L on the peer, so a symlink reports its target's status; a non-zero exit status fails
// the expectation, but the function still parses whatever was printed.
Seen stat_of(const std::string &path) {
    int status = -1;
    std::istringstream in(
        jt_test::peer_output("stat -L -c '%s %i %h %Y %f %u' '" + path + "'", &status));
    EXPECT_EQ(status, 0) << path;
    Seen s{};
    std::string mode_hex;
    in >> s.size >> s.ino >> s.nlink >> s.mtime >> mode_hex >> s.uid;
    // %f prints the raw mode in hex, so base 16 is required: "81a4" becomes 33188, the mode used
    // in the block line of the next test.
    s.mode = std::stoll(mode_hex, nullptr, 16);
    return s;
}

// Compares the fields both line forms carry: length, whole-second write time, mode and uid.
// Extended entries must also match the inode and link count. Short ones must leave inode, links
// and the nanosecond write time at zero.
void expect_like_stat(const jtsd_stat &st, const std::string &path, bool extended) {
    const Seen s = stat_of(path);
    EXPECT_EQ(st.len, s.size);
    EXPECT_EQ(st.time_write, s.mtime);
    // Both sides are narrowed to uint32_t, so only the low 32 bits of the mode are compared,
    // whatever the width and sign of attrib_mode.
    EXPECT_EQ(static_cast<uint32_t>(st.attrib_mode), static_cast<uint32_t>(s.mode));
    EXPECT_EQ(st.uid, s.uid);
    if (extended) {
        EXPECT_EQ(st.st_ino, s.ino);
        EXPECT_EQ(st.st_nlink, s.nlink);
    } else {
        EXPECT_EQ(st.st_ino, 0) << "a short form carries no inode";
        EXPECT_EQ(st.st_nlink, 0);
        EXPECT_EQ(st.time_write_ns, 0);
    }
}

// Every entry of a listing by name; the listing must end with status 0.
std::map<std::string, jtsd_dirent> read_all(JtsdRemote &r, cli_dir_ctx *dir) {
    // Keyed by name, so a name listed twice keeps only its last entry; the listing test compares
    // dir->count with the map size to catch that.
    std::map<std::string, jtsd_dirent> out;
    while (jtsd_dirent *e = jtsd_cli_readdir(dir)) out[e->name] = *e;
    EXPECT_EQ(r.err.code, 0) << errp_get_str(&r.err);
    return out;
}

// Builds a 10-byte file a, an empty file b, a directory sub and a relative symlink ln pointing at
// a. The ASSERTs only return from this helper; the calling test goes on.
void make_tree(const jt_test::ScratchDir &dir) {
    jt_test::write_file(dir.file("a"), std::string(10, 'a'));
    jt_test::write_file(dir.file("b"), "");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0750), 0);
    ASSERT_EQ(symlink("a", dir.file("ln").c_str()), 0);
}

TEST(JtsdListing, BothFormsInBlocksOfWholeLines) {
    // 1.5.2 serves the short line form and 1.8.5 the extended one, as the extended flag below
    // encodes.
    for (const char *ver : {"1.5.2", "1.8.5"}) {
        SCOPED_TRACE(ver);
        JtsdRemote r(jtsd_version(ver));
        ASSERT_NE(r.conn, nullptr);
        make_tree(r.dir);
        // Blocks of 160 bytes hold one to three lines: the walk fetches block after block.
        r.conn->block_size = 160;
        // Clearing here keeps the log to the listing's own requests, so cmds below starts with the
        // open.
        r.server.clear_requests();
        cli_dir_ctx *dir = jtsd_cli_opendir(r.conn, "/");
        ASSERT_NE(dir, nullptr) << errp_get_str(&r.err);
        EXPECT_EQ(dir->kind, JTSD_HANDLE_DIR);
        // An open listing is registered with the connection, and closedir must take it off again,
        // as checked after the close.
        EXPECT_EQ(r.conn->dirs.arr.count, 1u);
        const auto entries = read_all(r, dir);
        const bool extended = std::string(ver) != "1.5.2";
        for (const char *name : {"a", "b", "sub", "ln"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(entries.count(name), 1u);
            const jtsd_dirent &e = entries.at(name);
            if (std::string(name) == "ln") {
                EXPECT_STREQ(e.name2, "a") << "the second text: the link's target";
                continue;  // the link's own status; stat -L follows it
            }
            // a, b and sub are compared with stat of the same path in the scratch directory.
            expect_like_stat(e.st, r.dir.file(name), extended);
        }
        // dir->count is the number of entries handed out, so it equals the map size only when no
        // name came twice.
        EXPECT_EQ(dir->count, static_cast<int64_t>(entries.size()));
        // Another read after the end line stays at the end.
        EXPECT_EQ(jtsd_cli_readdir(dir), nullptr);
        EXPECT_EQ(r.err.code, 0);
        EXPECT_EQ(jtsd_cli_closedir(dir), 0);
        EXPECT_EQ(r.conn->dirs.arr.count, 0u);
        // Counts block fetches in either form and collapses runs of the same command, so 45, 44,
        // 44, 44, 43 becomes 45, 44, 43.
        int blocks = 0;
        std::vector<int> cmds;
        for (const auto &q : r.server.requests()) {
            if (q.cmd == 42 || q.cmd == 44) ++blocks;
            if (cmds.empty() || cmds.back() != q.cmd) cmds.push_back(q.cmd);
        }
        // Three or more fetches show the walk crossed block boundaries instead of getting the
        // whole listing in one reply.
        EXPECT_GE(blocks, 3);
        const std::vector<int> want =
            extended ? std::vector<int>{45, 44, 43} : std::vector<int>{41, 42, 43};
        EXPECT_EQ(cmds, want);
    }
}

TEST(JtsdListing, HostileBlocks) {
    // Default settings; the faults below target request 44, the extended form's block fetch.
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    r.conn->block_size = 256;
    // An extended line: seventeen tab-separated numbers, with mode 33188 second and length 10
    // eighth, followed by the texts f and g.
    const std::string line = "2\t33188\t0\t0\t1\t2\t3\t10\t0\t0\t0\t1\t2\t0\t9\t4096\t8\tf\tg\n";
    struct Case {
        const char *what;
        std::string block;
        int entries;     // handed out before the walk stops
        int32_t code;    // of the error record then
        bool info_line;  // "error: info=[...]" logged
    };
    // Framing failures, a missing newline or a NUL, log the info line; lines that frame correctly
    // but fail to parse do not. The first case needs its empty line to end the walk with status 0.
    const Case cases[] = {
        {"two lines and the end line", line + line + "\n", 2, 0, false},
        {"a last line without its newline", line + line.substr(0, 20), 1, VERR_NET_PROTOCOL_ERROR,
         true},
        {"a full block without a newline", std::string(256, '7'), 0, VERR_NET_PROTOCOL_ERROR, true},
        {"too few fields", "2\t33188\t0\n\n", 0, VERR_NET_PROTOCOL_ERROR, false},
        {"a word for a number", "2\tx\t0\t0\t1\t2\t3\t10\t0\t0\t0\t1\t2\t0\t9\t4096\t8\tf\tg\n\n",
         0, VERR_NET_PROTOCOL_ERROR, false},
        {"a NUL ends the block's text", line.substr(0, 20) + std::string(1, '\0') + "\n\n", 0,
         VERR_NET_PROTOCOL_ERROR, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens a fresh listing on the same connection, so a protocol error in one block
        // must not end the connection.
        cli_dir_ctx *dir = jtsd_cli_opendir(r.conn, "/");
        ASSERT_NE(dir, nullptr);
        // Fetch replies carry the case's block instead of the real listing.
        r.server.add_fault({JtsdFault::reply_data, 44, -1, 0, c.block});
        // Debug level for this scope, so the capture below sees every log line.
        jt_test::ScopedLogLevel level(LOG2_DBG);
        jt_test::LogCapture log;
        int n = 0;
        while (jtsd_cli_readdir(dir) != nullptr) ++n;
        // Entries parsed before the bad line are still handed out: one in the truncated-line case,
        // none when the first line fails.
        EXPECT_EQ(n, c.entries);
        EXPECT_EQ(r.err.code, c.code);
        EXPECT_EQ(log.count(LOG2_ERR, "error: info=["), c.info_line ? 1 : 0) << log.dump();
        // Closing succeeds even after a walk that ended in an error.
        EXPECT_EQ(jtsd_cli_closedir(dir), 0);
    }
}

TEST(JtsdListing, LineParser) {
    // A filled entry shows which fields a line leaves alone.
    struct Case {
        const char *what;
        int extended;
        std::string line;
        bool ok;
    };
    // Each number equals its position, so a field that reads 15 came from the fifteenth number.
    const std::string n17 = "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\t17";
    // Short lines carry eight numbers and extended ones seventeen, each followed by the name and a
    // second text. The 2^32 - 1 and 2^32 cases bound the first field at 32 bits, and the 2^64 case
    // bounds the fifth at 64 bits. Signs, blanks and empty numbers are refused.
    const Case cases[] = {
        {"extended", 1, n17 + "\tname\tsecond", true},
        {"short", 0, "1\t2\t3\t4\t5\t6\t7\t8\tname\tsecond", true},
        {"short line read as extended", 1, "1\t2\t3\t4\t5\t6\t7\t8\tname\tsecond", false},
        {"empty texts", 0, "1\t2\t3\t4\t5\t6\t7\t8\t\t", true},
        {"the second text keeps its tabs", 0, "1\t2\t3\t4\t5\t6\t7\t8\tn\ts\tt", true},
        {"no second text", 0, "1\t2\t3\t4\t5\t6\t7\t8\tname", false},
        {"a 32-bit field of 2^32", 0, "4294967296\t2\t3\t4\t5\t6\t7\t8\tn\ts", false},
        {"a 32-bit field of 2^32 - 1", 0, "4294967295\t2\t3\t4\t5\t6\t7\t8\tn\ts", true},
        {"a 64-bit field of 2^64", 0, "1\t2\t3\t4\t18446744073709551616\t6\t7\t8\tn\ts", false},
        {"a nanosecond field of 2^32", 1,
         "1\t2\t3\t4\t5\t6\t7\t8\t4294967296\t10\t11\t12\t13\t14\t15\t16\t17\tn\ts", false},
        {"a sign", 0, "+1\t2\t3\t4\t5\t6\t7\t8\tn\ts", false},
        {"a blank", 0, "1 \t2\t3\t4\t5\t6\t7\t8\tn\ts", false},
        {"an empty number", 0, "\t2\t3\t4\t5\t6\t7\t8\tn\ts", false},
        {"nothing", 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        jtsd_dirent e;
        // Every byte is set to 0xA5, so any field the parser writes or leaves is visible, and a
        // refused line can be checked to leave all of them alone.
        memset(&e, 0xA5, sizeof(e));
        const jtsd_dirent before = e;
        // A mutable copy, since the parser takes a non-const char pointer.
        std::string line = c.line;
        ASSERT_EQ(cli_dirent_parse(&e, c.extended, line.data()), c.ok ? 0 : -1);
        if (!c.ok) {
            EXPECT_EQ(memcmp(&e, &before, sizeof(e)), 0) << "a refused line changes nothing";
            continue;
        }
        // The first number lands in type: 1 stays 1, and 4294967295, with all 32 bits set, reads
        // back as -1.
        EXPECT_EQ(e.st.type, c.line[0] == '4' ? -1 : 1);
        EXPECT_EQ(e.st.len, 8) << "the eighth number is the length";
        EXPECT_EQ(e.st.time_access, 5);
        EXPECT_EQ(e.st.time_create, 7);
        // reserved is zeroed even though it started as 0xA5 bytes.
        EXPECT_EQ(e.reserved, 0);
        // In the extended line the ninth number is the access nanoseconds, the twelfth the link
        // count, the fifteenth the inode and the seventeenth the block count.
        if (c.extended) {
            EXPECT_EQ(e.st.time_access_ns, 9);
            EXPECT_EQ(e.st.st_nlink, 12);
            EXPECT_EQ(e.st.st_ino, 15);
            EXPECT_EQ(e.st.st_blocks, 17);
        } else {
            EXPECT_EQ(e.st.time_access_ns, 0) << "a short line zeroes the extended fields";
            EXPECT_EQ(e.st.st_ino, 0);
            EXPECT_EQ(e.st.st_blocks, 0);
        }
    }
    // Texts are cut to their fields.
    jtsd_dirent e{};
    // A 600-byte name and a 5000-byte second text both overflow their arrays. The parse still
    // succeeds and keeps sizeof - 1 characters plus the terminator.
    std::string line =
        "1\t2\t3\t4\t5\t6\t7\t8\t" + std::string(600, 'n') + "\t" + std::string(5000, 's');
    ASSERT_EQ(cli_dirent_parse(&e, 0, line.data()), 0);
    EXPECT_EQ(strlen(e.name), sizeof(e.name) - 1);
    EXPECT_EQ(strlen(e.name2), sizeof(e.name2) - 1);
    // Only the tab after the name splits the texts; later tabs belong to the second text.
    std::string tabs = "1\t2\t3\t4\t5\t6\t7\t8\tn\ts\tt";
    ASSERT_EQ(cli_dirent_parse(&e, 0, tabs.data()), 0);
    EXPECT_STREQ(e.name, "n");
    EXPECT_STREQ(e.name2, "s\tt");
}

TEST(JtsdListing, SeekdirMakesTheNextReadFetch) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    // Fifteen files make a listing long enough that position 10 lies well past the two entries
    // read before the seek.
    for (int i = 0; i < 15; ++i) jt_test::write_file(r.dir.file("f" + std::to_string(i)), "x");
    std::vector<std::string> order;
    cli_dir_ctx *all = jtsd_cli_opendir(r.conn, "/");
    ASSERT_NE(all, nullptr);
    while (jtsd_dirent *e = jtsd_cli_readdir(all)) order.push_back(e->name);
    ASSERT_EQ(jtsd_cli_closedir(all), 0);
    // At least 15, because the listing may hold other entries besides f0 to f14.
    ASSERT_GE(order.size(), 15u);

    cli_dir_ctx *dir = jtsd_cli_opendir(r.conn, "/");
    ASSERT_NE(dir, nullptr);
    // Two reads leave a block partly consumed, which the seek has to drop.
    ASSERT_NE(jtsd_cli_readdir(dir), nullptr);
    ASSERT_NE(jtsd_cli_readdir(dir), nullptr);
    r.server.clear_requests();
    ASSERT_EQ(jtsd_cli_seekdir(dir, 10), 0);
    // After the seek, count is the new position and pos -1 marks no block in hand, so the next
    // read has to fetch.
    EXPECT_EQ(dir->count, 10);
    EXPECT_EQ(dir->pos, -1);
    std::vector<std::string> rest;
    while (jtsd_dirent *e = jtsd_cli_readdir(dir)) rest.push_back(e->name);
    // This holds only if the server lists in the same order on both walks.
    EXPECT_EQ(rest, std::vector<std::string>(order.begin() + 10, order.end()));
    const auto log = r.server.requests();
    ASSERT_GE(log.size(), 2u);
    // The seek goes out as a control with the listing's descriptor and the position as decimal
    // text.
    EXPECT_EQ(log[0].code, JTSD_IOCTL2_SEEKDIR);
    EXPECT_EQ(log[0].fd, dir->fd);
    EXPECT_EQ(log[0].arg, "10");
    EXPECT_EQ(log[1].cmd, 44) << "the next read fetches a block";
    EXPECT_EQ(jtsd_cli_closedir(dir), 0);
}

TEST(JtsdListing, AFailedListingClosesTheChannel) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    make_tree(r.dir);
    cli_dir_ctx *dir = jtsd_cli_opendir(r.conn, "/");
    ASSERT_NE(dir, nullptr);
    // The fetch fails with server errno 9 and a message.
    r.server.add_fault({JtsdFault::server_errno, 44, -1, 9, "listing gone"});
    EXPECT_EQ(jtsd_cli_readdir(dir), nullptr);
    EXPECT_EQ(r.err.code, 9);
    EXPECT_STREQ(r.err.message, "listing gone");
    // The server's errno and message land in the connection's record, and the channel handle is
    // cleared.
    EXPECT_EQ(r.conn->chan.handle, nullptr);
    r.server.clear_requests();
    jtsd_stat st{};
    // With the channel gone, stat fails without sending anything, as the empty log at the end
    // shows.
    EXPECT_EQ(jtsd_cli_stat(r.conn, "/a", &st), -1) << "later requests fail";
    EXPECT_EQ(jtsd_cli_closedir(dir), 0) << "nothing to send";
    // conn is cleared after exit, so the fixture keeps no pointer to the ended connection.
    jtsd_cli_exit(r.conn);
    r.conn = nullptr;
    EXPECT_TRUE(r.server.requests().empty()) << "neither the close of the listing nor a farewell";
}

TEST(JtsdListing, FlagsNeedAServerFrom185) {
    JtsdRemote old(jtsd_version("1.8.4"));
    ASSERT_NE(old.conn, nullptr);
    old.server.clear_requests();
    // Flags on a 1.8.4 server are refused locally with VERR_NOT_SUPPORTED before any request goes
    // out.
    EXPECT_EQ(jtsd_cli_opendir_imp(old.conn, "/", nullptr, 1), nullptr);
    EXPECT_EQ(old.err.code, VERR_NOT_SUPPORTED);
    EXPECT_TRUE(old.server.requests().empty());
    // A pattern without flags still works on the old server and opens with the short-form request
    // 41.
    cli_dir_ctx *dir = jtsd_cli_opendir_imp(old.conn, "/", "*.txt", 0);
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(old.server.requests().size(), 1u);
    EXPECT_EQ(old.server.requests()[0].cmd, 41);

    JtsdRemote now;
    ASSERT_NE(now.conn, nullptr);
    jt_test::write_file(now.dir.file("x.txt"), "1");
    jt_test::write_file(now.dir.file("y.bin"), "2");
    now.server.clear_requests();
    // The default server takes flags: the open is 45 and carries the flags as its mode.
    cli_dir_ctx *flagged = jtsd_cli_opendir_imp(now.conn, "/", "*.txt", 1);
    ASSERT_NE(flagged, nullptr);
    ASSERT_EQ(now.server.requests().size(), 1u);
    EXPECT_EQ(now.server.requests()[0].cmd, 45);
    EXPECT_EQ(now.server.requests()[0].mode, 1);
    const auto entries = read_all(now, flagged);
    EXPECT_EQ(entries.count("x.txt"), 1u);
    EXPECT_EQ(entries.count("y.bin"), 0u) << "the pattern went along";
    // A listing left open is closed with the connection (request 43).
}

TEST(JtsdPathStatus, ByPathInBothForms) {
    for (const char *ver : {"1.5.2", "1.8.5"}) {
        SCOPED_TRACE(ver);
        JtsdRemote r(jtsd_version(ver));
        ASSERT_NE(r.conn, nullptr);
        make_tree(r.dir);
        const bool extended = std::string(ver) != "1.5.2";
        // The 0xA5 bytes make sure the short form really writes the zeros that expect_like_stat
        // checks.
        jtsd_stat st;
        memset(&st, 0xA5, sizeof(st));
        r.server.clear_requests();
        ASSERT_EQ(jtsd_cli_stat(r.conn, "/a", &st), 0);
        expect_like_stat(st, r.dir.file("a"), extended);
        memset(&st, 0xA5, sizeof(st));
        ASSERT_EQ(jtsd_cli_stat2(r.conn, "/sub", &st), 0);
        expect_like_stat(st, r.dir.file("sub"), extended);
        // A missing path gives -1 and the server's ENOENT.
        EXPECT_EQ(jtsd_cli_stat(r.conn, "/missing", &st), -1);
        EXPECT_EQ(r.err.code, ENOENT);
        std::vector<int> cmds;
        for (const auto &q : r.server.requests()) cmds.push_back(q.cmd);
        // stat sends 6 on the short form and 7 on the extended one, while stat2 sends 28 on both,
        // so the log reads 6, 28, 6 or 7, 28, 7.
        EXPECT_EQ(cmds, (std::vector<int>{extended ? 7 : 6, 28, extended ? 7 : 6}));
    }
}

TEST(JtsdPathStatus, EntriesVolumesDevicesAndNamedWrites) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    make_tree(r.dir);

    // A status entry: one extended line, parsed by its length.
    jtsd_dirent e;
    memset(&e, 0xA5, sizeof(e));
    // The flags 0x10 travel as hex text.
    ASSERT_EQ(jtsd_cli_stat_entry(r.conn, "/a", 0x10, &e), 0) << errp_get_str(&r.err);
    EXPECT_STREQ(e.name, "a");
    expect_like_stat(e.st, r.dir.file("a"), true);
    // The control data is the path, a tab and the flags in hex, "/a\t10", plus a terminating NUL:
    // six bytes in all.
    EXPECT_EQ(r.server.ctl_data(8, JTSD_IOCTL2_STAT_ENTRY), std::string("/a\t10", 6));
    const jtsd_dirent kept = e;
    // "2" then 1 to 16 gives seventeen numbers, so the block count, the seventeenth, reads 16.
    const std::string ok_line = "2\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\tn\ts";
    // A reply with too few fields fails with a protocol error and, as the memcmp shows, leaves the
    // entry as it was.
    r.server.add_fault({JtsdFault::reply_data, 8, JTSD_IOCTL2_STAT_ENTRY, 0, "2\t0\t0\n"});
    EXPECT_EQ(jtsd_cli_stat_entry(r.conn, "/a", 0, &e), -1);
    EXPECT_EQ(r.err.code, VERR_NET_PROTOCOL_ERROR);
    EXPECT_EQ(memcmp(&e, &kept, sizeof(e)), 0);
    r.server.add_fault({JtsdFault::reply_data, 8, JTSD_IOCTL2_STAT_ENTRY, 0, ok_line});
    // The reply is parsed by its length, so it needs neither a NUL nor a newline.
    ASSERT_EQ(jtsd_cli_stat_entry(r.conn, "/a", 0, &e), 0) << "no NUL, no newline";
    EXPECT_STREQ(e.name2, "s");
    EXPECT_EQ(e.st.st_blocks, 16);

    // Volume information, against stat -f.
    jtsd_vol_info v{};
    // Checked against stat -f on the peer for the scratch directory.
    ASSERT_EQ(jtsd_cli_vol_info(r.conn, "/", &v), 0);
    int status = -1;
    std::istringstream fs(
        jt_test::peer_output("stat -f -c '%b %S %l' '" + r.dir.path() + "'", &status));
    ASSERT_EQ(status, 0);
    uint64_t blocks = 0, frsize = 0, namemax = 0;
    fs >> blocks >> frsize >> namemax;
    // Total bytes are stat's block count %b times its fundamental block size %S; %l is the longest
    // name allowed.
    EXPECT_EQ(v.total_bytes, blocks * frsize);
    EXPECT_EQ(v.name_len, namemax);
    EXPECT_LE(v.avail_bytes, v.free_bytes);
    EXPECT_LE(v.free_bytes, v.total_bytes);
    // Only checked to be non-empty.
    EXPECT_NE(v.fs_name[0], '\0');

    // The block-device list, cut to the caller's buffer.
    char list[16];
    ASSERT_EQ(jtsd_cli_lsblk(r.conn, list, sizeof(list)), 0);
    EXPECT_EQ(std::string(list), r.server.settings().lsblk.substr(0, 15));

    // Named writes land as extended attributes of the file: getfattr reads them back.
    const std::string data = "named data\n" + std::string(3000, 'z');
    // The handle is for /b, yet the write names /a, and getfattr reads the value back from a.
    jtsd_cli_file *f = jtsd_cli_open(r.conn, "/b", OS_FILE_O_RDWR);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(jtsd_cli_write_named(f, "/a", "user.note", data.data(),
                                   static_cast<int32_t>(data.size()), 0),
              0)
        << errp_get_str(&r.err);
    EXPECT_EQ(jt_test::peer_output("getfattr --only-values -n user.note '" + r.dir.file("a") + "'",
                                   &status),
              data);
    EXPECT_EQ(status, 0);
    int32_t bad_kind = 7;
    // A handle of unknown kind is refused with -1.
    EXPECT_EQ(jtsd_cli_write_named(&bad_kind, "/a", "user.x", "1", 1, 0), -1);
}

}  // namespace
