// Control code wrappers against the test server: the exact text of every wrapper with its
// escapes, the handle's descriptor, version gates and texts too long for their buffers that send
// nothing, the set-user encipherment checked with Python's RC4, and replies that are checked
// before they reach the caller.
#include "libjtsd/sd_ctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/os/os_file_flag.h"
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/str_peer.h"

namespace {

using jt_test::JtsdFault;
using jt_test::JtsdRemote;
using jt_test::JtsdSettings;

// The cmd value the server logs for each family; cases check log[0].cmd against these.
constexpr int k_file = 20;  // file control codes
constexpr int k_ctl2 = 8;   // second family

// The text field contains a tab to exercise escaping in 10040 and 10041. The numeric fields are
// sent as hex without a prefix, except the value and c, d, which are decimal: 0x10 goes out as
// "10", 0xa as "a", and 12 as "12".
const jtsd_file_info_rec k_rec = {"name\tx", -3, 0xa, 0xb, 12, 13, 0xe, 0xf, 0x10};
// The values of k_rec as the server reads them: value, a, b, g, f, e, c, d.
const std::string k_values = "-3\ta\tb\t10\tf\te\t12\t13";

// Text arguments reach the server with their terminating NUL, so expected data carries one too.
std::string with_nul(const std::string &text) {
    return text + std::string(1, '\0');
}

TEST(JtsdControlCodes, EveryWrapperSendsItsExactText) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    // Passing the connection itself as the handle makes every request go with descriptor 0.
    void *h = r.conn;
    // Reply buffer for the wrappers that return a text; its contents are not checked here.
    char buf[256];
    // 10029 and 10030 send the three seconds fields first, then the three nanosecond fields.
    const jtsd_file_times times{1700000000, 11, 1700000001, 22, 1700000002, 33};
    // 0x1f goes out as "1f". The null entry becomes an empty field, and the backslash and tab in
    // the other entries are escaped.
    const jtsd_rdir_rec rdir{0x1f, -2, {"a", nullptr, "c\\", "", "e\tf"}};
    // 200 printed as a signed byte is 200 - 256 = -56, and 0xffffffff prints as "ffffffff".
    const jtsd_rdir_ctl rctl{-1, 2, 200, 0xa, 0xb, 0xc, 0xffffffffu};
    struct Case {
        const char *what;
        int cmd;
        int32_t code;
        std::function<int()> call;
        std::string sent;  // the data as it arrived; texts end with their NUL
    };
    const std::vector<Case> cases = {
        {"10013 text", k_file, 10013, [&] { return jtsd_cli_ioctl_10013(h, "abc"); },
         with_nul("abc")},
        {"10014 text", k_file, 10014, [&] { return jtsd_cli_ioctl_10014(h, "d e"); },
         with_nul("d e")},
        {"10015 empty text", k_file, 10015, [&] { return jtsd_cli_ioctl_10015(h, nullptr); },
         with_nul("")},
        {"10042 text", k_file, 10042, [&] { return jtsd_cli_ioctl_10042(h, "x"); }, with_nul("x")},
        {"10016 two texts and a number", k_file, 10016,
         [&] { return jtsd_cli_ioctl_10016(h, "a", "b", 7); }, with_nul("a\tb\t7")},
        {"10018 text and number", k_file, 10018,
         [&] { return jtsd_cli_ioctl_10018(h, "x", 4294967295u); }, with_nul("x\t4294967295")},
        {"10019", k_file, 10019, [&] { return jtsd_cli_ioctl_10019(h, "x", 1); }, with_nul("x\t1")},
        {"10020", k_file, 10020, [&] { return jtsd_cli_ioctl_10020(h, "x", 2); }, with_nul("x\t2")},
        {"10022", k_file, 10022, [&] { return jtsd_cli_ioctl_10022(h, "x", 3); }, with_nul("x\t3")},
        {"10025", k_file, 10025, [&] { return jtsd_cli_ioctl_10025(h, "x", 4); }, with_nul("x\t4")},
        {"10026", k_file, 10026, [&] { return jtsd_cli_ioctl_10026(h, "x", 5); }, with_nul("x\t5")},
        {"10101 of the file codes", k_file, 10101, [&] { return jtsd_cli_ioctl_10101(h, "y", 6); },
         with_nul("y\t6")},
        {"10021 with a 64-bit number", k_file, 10021,
         [&] { return jtsd_cli_ioctl_10021(h, "t", 1, 1ull << 40); },
         with_nul("t\t1\t1099511627776")},
        {"10023 sends its texts swapped", k_file, 10023,
         [&] { return jtsd_cli_ioctl_10023(h, "a", "b"); }, with_nul("b\ta")},
        {"10024 sends its texts swapped", k_file, 10024,
         [&] { return jtsd_cli_ioctl_10024(h, "a", "b"); }, with_nul("b\ta")},
        {"10027", k_file, 10027, [&] { return jtsd_cli_ioctl_10027(h, "t", 1, 2); },
         with_nul("t\t1\t2")},
        {"10028", k_file, 10028, [&] { return jtsd_cli_ioctl_10028(h, "t", 3, 4); },
         with_nul("t\t3\t4")},
        {"10029 seconds first, then nanoseconds", k_file, 10029,
         [&] { return jtsd_cli_ioctl_10029(h, "t", &times); },
         with_nul("t\t1700000000\t1700000001\t1700000002\t11\t22\t33")},
        {"10030", k_file, 10030, [&] { return jtsd_cli_ioctl_10030(h, "u", &times); },
         with_nul("u\t1700000000\t1700000001\t1700000002\t11\t22\t33")},
        {"10035 signed 64-bit", k_file, 10035,
         [&] { return jtsd_cli_ioctl_10035(h, "t", -5000000000); }, with_nul("t\t-5000000000")},
        {"10102", k_file, 10102, [&] { return jtsd_cli_ioctl_10102(h, 5); }, with_nul("5")},
        {"10104", k_file, 10104, [&] { return jtsd_cli_ioctl_10104(h, 6); }, with_nul("6")},
        {"10103", k_file, 10103, [&] { return jtsd_cli_ioctl_10103(h, 7, 8); }, with_nul("7\t8")},
        {"10200 without data", k_file, 10200, [&] { return jtsd_cli_ioctl_10200(h); }, ""},
        {"10036 rmdir2", k_file, 10036, [&] { return jtsd_cli_rmdir2(h, "/d", 1); },
         with_nul("/d\t1")},
        {"10037 remove2", k_file, 10037, [&] { return jtsd_cli_remove2(h, "/f", -1); },
         with_nul("/f\t-1")},
        {"10038 escaped path and the values", k_file, 10038,
         [&] { return jtsd_cli_send_path_info(h, "a\tb\\c\nd", &k_rec); },
         with_nul("a\\tb\\\\c\\nd\t" + k_values)},
        {"10039 the values", k_file, 10039, [&] { return jtsd_cli_send_info(h, &k_rec); },
         with_nul(k_values)},
        {"10040 escaped path, escaped record text, values", k_file, 10040,
         [&] { return jtsd_cli_send_named_info(h, "p q", &k_rec); },
         with_nul("p q\tname\\tx\t" + k_values)},
        {"10041 the list as one line, escaped again", k_file, 10041,
         [&] {
             // sizeof counts the literal's terminator, so the list is 7 bytes with four NULs. Each
             // NUL becomes a backslash and 0, and that backslash is escaped again in the sent
             // text.
             static const char list[] = "f\0X\0s\0";
             return jtsd_cli_send_named_info_list(h, list, sizeof(list), &k_rec);
         },
         with_nul("f\\\\0X\\\\0s\\\\0\\\\0\tname\\tx\t" + k_values)},
        {"12", k_ctl2, 12, [&] { return jtsd_cli_ioctl2_12(h, "a", "b", buf, sizeof(buf)); },
         with_nul("a\tb")},
        {"10002 the caller's text", k_ctl2, 10002,
         [&] { return jtsd_cli_ioctl2_10002(h, "q\tr", buf, sizeof(buf)); }, with_nul("q\tr")},
        {"10003", k_ctl2, 10003, [&] { return jtsd_cli_ioctl2_10003(h, "s", buf, sizeof(buf)); },
         with_nul("s")},
        {"10004", k_ctl2, 10004,
         [&] { return jtsd_cli_ioctl2_10004(h, "a", "b", buf, sizeof(buf)); }, with_nul("a\tb")},
        {"10005", k_ctl2, 10005, [&] { return jtsd_cli_ioctl2_10005(h, "c", "d"); },
         with_nul("c\td")},
        {"10007 the buffer's own text first", k_ctl2, 10007,
         [&] {
             // 10007 sends the buffer's current text ahead of its argument, so the buffer must
             // hold a string before the call.
             strcpy(buf, "own");
             return jtsd_cli_ioctl2_10007(h, "t", buf, sizeof(buf));
         },
         with_nul("own\tt")},
        {"10008", k_ctl2, 10008,
         [&] { return jtsd_cli_ioctl2_10008(h, "e", "f", buf, sizeof(buf)); }, with_nul("e\tf")},
        {"10009 hexadecimal", k_ctl2, 10009,
         [&] { return jtsd_cli_ioctl2_10009(h, 0xbeef, nullptr); }, with_nul("beef")},
        {"10101 of the second family", k_ctl2, 10101,
         [&] { return jtsd_cli_ioctl2_10101(h, "z", buf, sizeof(buf)); }, with_nul("z")},
        {"10112", k_ctl2, 10112, [&] { return jtsd_cli_ioctl2_10112(h); }, ""},
        {"10121", k_ctl2, 10121, [&] { return jtsd_cli_ioctl2_10121(h); }, ""},
        {"10131", k_ctl2, 10131, [&] { return jtsd_cli_ioctl2_10131(h); }, ""},
        {"10122", k_ctl2, 10122, [&] { return jtsd_cli_ioctl2_10122(h, "g"); }, with_nul("g")},
        {"10123", k_ctl2, 10123, [&] { return jtsd_cli_ioctl2_10123(h, buf, sizeof(buf)); }, ""},
        {"10130 the third value as a signed byte", k_ctl2, 10130,
         [&] { return jtsd_cli_ioctl2_10130(h, &rctl); },
         with_nul("-1\t2\t-56\ta\tb\tc\tffffffff")},
        {"10132 without a text sends an empty one", k_ctl2, 10132,
         [&] { return jtsd_cli_ioctl2_10132(h, nullptr, buf, sizeof(buf)); }, with_nul("")},
        {"10100 scan", k_ctl2, 10100, [&] { return jtsd_cli_disk_scan(h, buf, sizeof(buf)); },
         with_nul("--scan")},
        {"10100 info", k_ctl2, 10100,
         [&] { return jtsd_cli_disk_info(h, "/dev/sda", buf, sizeof(buf)); },
         with_nul("--smart=on -j -a /dev/sda")},
        {"10100 self-test", k_ctl2, 10100,
         [&] { return jtsd_cli_disk_selftest(h, "short", "/dev/sdb", buf, sizeof(buf)); },
         with_nul("-t force -t short /dev/sdb")},
        {"10100 self-test abort", k_ctl2, 10100,
         [&] { return jtsd_cli_disk_selftest_abort(h, "/dev/sdc", buf, sizeof(buf)); },
         with_nul("-X /dev/sdc")},
        {"10111 shadow-copy mount", k_ctl2, 10111,
         [&] { return jtsd_cli_vss_mount(h, "C:", buf, sizeof(buf)); }, with_nul("C:")},
        {"10120 walk open: escaped path and texts", k_ctl2, 10120,
         [&] { return jtsd_cli_rdir_open(h, "p\tq", &rdir); },
         with_nul("p\\tq\t1f\t-2\ta\t\tc\\\\\t\te\\tf")},
        {"10133 path and text", k_ctl2, 10133,
         [&] { return jtsd_cli_ioctl2_10133(h, "p\n", "t\\"); }, with_nul("p\\n\tt\\\\")},
        {"10134 the path alone", k_ctl2, 10134,
         [&] { return jtsd_cli_ioctl2_10134(h, "p", nullptr); }, with_nul("p")},
        {"10135 a tab and the text without a path", k_ctl2, 10135,
         [&] { return jtsd_cli_ioctl2_10135(h, nullptr, "t\t"); }, with_nul("\tt\\t")},
        {"10136 neither", k_ctl2, 10136, [&] { return jtsd_cli_ioctl2_10136(h, nullptr, nullptr); },
         with_nul("")},
        {"10138 always an empty text", k_ctl2, 10138, [&] { return jtsd_cli_ioctl2_10138(h, "p"); },
         with_nul("p\t")},
        {"10140", k_ctl2, 10140, [&] { return jtsd_cli_ioctl2_10140(h, "a", "b"); },
         with_nul("a\tb")},
        {"10141", k_ctl2, 10141, [&] { return jtsd_cli_ioctl2_10141(h, "c", "d"); },
         with_nul("c\td")},
    };
    // Each wrapper must make exactly one request with its cmd and code and carry exactly the
    // expected data.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r.server.clear_requests();
        // Success is any non-negative result, since some wrappers return a length rather than 0.
        EXPECT_GE(c.call(), 0) << errp_get_str(&r.err);
        EXPECT_EQ(r.server.ctl_data(c.cmd, c.code), c.sent);
        const auto log = r.server.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].cmd, c.cmd);
        EXPECT_EQ(log[0].code, c.code);
        EXPECT_EQ(log[0].fd, 0) << "a connection sends descriptor 0";
    }
}

TEST(JtsdControlCodes, CodesGoWithTheDescriptorOfTheHandle) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    // Opening a file gives a handle whose fd is the server's descriptor for it.
    jtsd_cli_file *f = jtsd_cli_open(r.conn, "/f", OS_FILE_O_RDWR | OS_FILE_O_CREAT);
    ASSERT_NE(f, nullptr);
    const int64_t fd = f->fd;
    r.server.clear_requests();
    // The same wrappers accept a file handle in place of the connection and then send that
    // handle's descriptor.
    EXPECT_EQ(jtsd_cli_ioctl_10013(f, "t"), 0);
    EXPECT_EQ(jtsd_cli_ioctl2_10005(f, "a", "b"), 0);
    // close_info sends k_values under JTSD_IOCTL_CLOSE_INFO and drops the handle from the
    // connection's files list, so f is not used afterwards.
    EXPECT_EQ(jtsd_cli_close_info(f, &k_rec), 0);
    const auto log = r.server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].fd, fd);
    EXPECT_EQ(log[1].fd, fd);
    EXPECT_EQ(log[2].code, JTSD_IOCTL_CLOSE_INFO);
    EXPECT_EQ(log[2].arg, k_values);
    EXPECT_EQ(r.conn->files.arr.count, 0u) << "closed and out of the list";
}

TEST(JtsdControlCodes, VersionGatesComeBeforeAnyRequest) {
    JtsdSettings s;
    // A server reporting 1.6.0 is below every gate listed here, including 1.6.1 for the read-only
    // question.
    s.ver = "1.6.0";
    JtsdRemote r(s);
    ASSERT_NE(r.conn, nullptr);
    r.server.clear_requests();
    char buf[64];
    const jtsd_rdir_rec rec{};
    const std::vector<std::pair<const char *, std::function<int()>>> gated = {
        {"rmdir2 before 1.7.8", [&] { return jtsd_cli_rmdir2(r.conn, "/d", 0); }},
        {"remove2 before 1.7.8", [&] { return jtsd_cli_remove2(r.conn, "/f", 0); }},
        {"shadow-copy mount before 1.6.7",
         [&] { return jtsd_cli_vss_mount(r.conn, "C:", buf, sizeof(buf)); }},
        {"walk open before 1.8.5", [&] { return jtsd_cli_rdir_open(r.conn, "/", &rec); }},
    };
    for (const auto &[what, call] : gated) {
        SCOPED_TRACE(what);
        // The record is cleared for each call, so each failure is shown to write its own code and
        // message.
        r.err = {};
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(r.err.code, VERR_NOT_IMPLEMENTED);
        EXPECT_STREQ(r.err.message, JTSD_UPGRADE_MSG);
    }
    // Before 1.6.1 the server is not asked whether it refuses read-only opens.
    int denied = 7;
    // The preset 7 shows the call writes 0 itself rather than leaving the value alone.
    EXPECT_EQ(jtsd_cli_set_readonly_denied(r.conn, &denied), 0);
    EXPECT_EQ(denied, 0);
    // Neither the gated calls nor the read-only query sent a request.
    EXPECT_TRUE(r.server.requests().empty());
}

TEST(JtsdControlCodes, TextsThatDoNotFitSendNothing) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    r.server.clear_requests();
    char buf[64];
    const std::string long_path(5000, '\t');  // 10000 bytes escaped
    // 4096 bytes is one too many for 10013; the 4095-byte version goes through below.
    const std::string text_4096(4096, 't');
    // Every field at its widest printed form: 11 + 11 + 4 + 4 × 8 characters plus 6 tabs is 64, or
    // 65 with the NUL. That is one more than allowed.
    const jtsd_rdir_ctl widest{INT32_MIN,   INT32_MIN,   -128,       0xffffffffu,
                               0xffffffffu, 0xffffffffu, 0xffffffffu};
    // Device and test-kind arguments are also refused when they contain a blank or newline, or
    // start like an option, so they cannot add options to the command text.
    const std::vector<std::pair<const char *, std::function<int()>>> cases = {
        {"a text of 4096 bytes", [&] { return jtsd_cli_ioctl_10013(r.conn, text_4096.c_str()); }},
        {"an escaped path past 8192 bytes",
         [&] { return jtsd_cli_send_path_info(r.conn, long_path.c_str(), &k_rec); }},
        {"an escaped path that fits but not the text",
         [&] { return jtsd_cli_ioctl2_10133(r.conn, std::string(3000, '\n').c_str(), "t"); }},
        {"a walk control of 65 characters", [&] { return jtsd_cli_ioctl2_10130(r.conn, &widest); }},
        {"a device of 4096 bytes",
         [&] { return jtsd_cli_disk_info(r.conn, text_4096.c_str(), buf, sizeof(buf)); }},
        {"a device with a blank",
         [&] { return jtsd_cli_disk_info(r.conn, "sda -s off", buf, sizeof(buf)); }},
        {"a device that is an option",
         [&] { return jtsd_cli_disk_selftest_abort(r.conn, "--scan", buf, sizeof(buf)); }},
        {"a test kind with a newline",
         [&] { return jtsd_cli_disk_selftest(r.conn, "short\n-X", "sda", buf, sizeof(buf)); }},
        {"a set-user text of 8182 bytes",
         [&] { return jtsd_cli_set_user(r.conn, std::string(8182, 'u').c_str()); }},
    };
    for (const auto &[what, call] : cases) {
        SCOPED_TRACE(what);
        r.err = {};
        EXPECT_EQ(call(), -1);
        // Each refusal returns -1 with VERR_INVALID_PARAMETER, before any request is made.
        EXPECT_EQ(r.err.code, VERR_INVALID_PARAMETER);
    }
    // The same wrappers with texts that fit go out whole.
    const jtsd_rdir_ctl wide{INT32_MIN, INT32_MIN, -128, 0xffffffffu, 0xffffffffu, 0xffffffffu, 1};
    // None of the refused calls reached the server.
    EXPECT_TRUE(r.server.requests().empty());
    EXPECT_EQ(jtsd_cli_ioctl_10013(r.conn, text_4096.substr(1).c_str()), 0);
    EXPECT_EQ(r.server.ctl_data(k_file, 10013), with_nul(text_4096.substr(1)));
    // With the last field 1 instead of ffffffff, the text is 7 characters shorter: 58 bytes
    // including the NUL, which fits.
    EXPECT_EQ(jtsd_cli_ioctl2_10130(r.conn, &wide), 0);
    EXPECT_EQ(r.server.ctl_data(k_ctl2, 10130).size(), 58u);
}

TEST(JtsdControlCodes, SetUserEnciphersWithTheChallengeKey) {
    JtsdSettings s;
    // The challenge login with protocol 2 leaves a 40-character login_key on the connection.
    s.login = JtsdSettings::Login::challenge;
    s.proto = 2;
    s.users["alice"] = "s3cret";
    JtsdRemote r(s, "", "alice", "s3cret");
    ASSERT_NE(r.conn, nullptr) << errp_get_str(&r.err);
    const std::string key = r.conn->login_key;
    ASSERT_EQ(key.size(), 40u);
    {
        // At debug level every line is captured, so the check below covers all log output.
        jt_test::ScopedLogLevel level(LOG2_DBG);
        jt_test::LogCapture log;
        // Only the user and passwd values are enciphered; role stays plain, and the trailing
        // newline is not in the sent text.
        EXPECT_EQ(jtsd_cli_set_user(r.conn, "user=bob\npasswd=p\xc3\xa4ss\nrole=admin\n"), 0);
        // Exactly one warning about the settings crossing the network in the clear is logged.
        EXPECT_EQ(log.count(LOG2_WARN, "crossed the network in the clear"), 1);
        for (const auto &line : log.lines()) {
            EXPECT_EQ(line.text.find(key), std::string::npos) << "the key is never logged";
        }
    }
    // The expected ciphertexts are computed by pwd_peer.py from the hex key and hex plaintext. Its
    // output lines go straight into the expected text.
    const std::vector<std::string> rc4 = jt_test::run_python_lines(
        "pwd_peer.py", {"rc4\t" + jt_test::to_hex(key) + "\t" + jt_test::to_hex("bob"),
                        "rc4\t" + jt_test::to_hex(key) + "\t" + jt_test::to_hex("p\xc3\xa4ss")});
    ASSERT_EQ(rc4.size(), 2u);
    EXPECT_EQ(r.server.ctl_data(k_ctl2, 11),
              with_nul("user=" + rc4[0] + "\npasswd=" + rc4[1] + "\nrole=admin"));

    // Without a password value nothing is enciphered: the text goes as it is.
    const std::string plain = "user=bob\npasswd=\nrole=x\n";
    // In the unenciphered case the text goes out unchanged, trailing newline included.
    EXPECT_EQ(jtsd_cli_set_user(r.conn, plain.c_str()), 0);
    EXPECT_EQ(r.server.ctl_data(k_ctl2, 11), with_nul(plain));
}

TEST(JtsdControlCodes, SetUserNeedsALoginKey) {
    // The password login makes no key: RC4 under an empty key would be no cipher at all.
    JtsdSettings s;
    // Password login sets no login key, which the next assertion confirms.
    s.login = JtsdSettings::Login::password;
    s.users["alice"] = "s3cret";
    JtsdRemote r(s, "", "alice", "s3cret");
    ASSERT_NE(r.conn, nullptr) << errp_get_str(&r.err);
    ASSERT_EQ(r.conn->login_key[0], '\0');
    r.server.clear_requests();
    // A password value without a key is refused, and nothing is sent.
    EXPECT_EQ(jtsd_cli_set_user(r.conn, "user=bob\npasswd=pw\n"), -1);
    EXPECT_EQ(r.err.code, VERR_INVALID_PARAMETER);
    EXPECT_TRUE(r.server.requests().empty());
    // Without a passwd line no key is needed, so the text is sent as is.
    EXPECT_EQ(jtsd_cli_set_user(r.conn, "user=bob\n"), 0) << "nothing to encipher";
    EXPECT_EQ(r.server.ctl_data(k_ctl2, 11), with_nul("user=bob\n"));
}

TEST(JtsdControlCodes, RepliesAreCheckedBeforeTheCallerSeesThem) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    // The test server's reply fills exactly eleven numbers: 1 to 10 and then UINT64_MAX.
    uint64_t numbers[JTSD_CTL_NUMBERS] = {};
    ASSERT_EQ(jtsd_cli_ioctl2_10001(r.conn, "q", numbers), 0);
    EXPECT_EQ(numbers[0], 1u);
    EXPECT_EQ(numbers[9], 10u);
    EXPECT_EQ(numbers[10], UINT64_MAX);
    uint32_t value = 0;
    // The 10009 reply is parsed as a hexadecimal 32-bit value.
    ASSERT_EQ(jtsd_cli_ioctl2_10009(r.conn, 1, &value), 0);
    EXPECT_EQ(value, 0xc0ffeeu);

    struct Bad {
        const char *what;
        int32_t code;
        std::string reply;
    };
    const std::string ten = "1\t2\t3\t4\t5\t6\t7\t8\t9\t10";
    // 10001 needs exactly eleven unsigned decimal fields that fit 64 bits. 10009 needs one hex
    // number with no prefix, no blank, and at most 32 bits.
    const Bad bad[] = {
        {"ten numbers", 10001, with_nul(ten)},
        {"twelve numbers", 10001, with_nul(ten + "\t11\t12")},
        {"a word among them", 10001, with_nul("1\t2\tthree\t4\t5\t6\t7\t8\t9\t10\t11")},
        {"an empty field", 10001, with_nul(ten + "\t")},
        {"a negative number", 10001, with_nul(ten + "\t-1")},
        {"a number past 64 bits", 10001, with_nul(ten + "\t18446744073709551616")},
        {"nothing", 10001, ""},
        {"two hexadecimal numbers", 10009, with_nul("1\t2")},
        {"a 0x prefix", 10009, with_nul("0x10")},
        {"past 32 bits", 10009, with_nul("100000000")},
        {"a blank in front", 10009, with_nul(" 10")},
        {"an empty text", 10009, with_nul("")},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        // The fault replaces the data of the next reply to cmd 8 with this code.
        r.server.add_fault({JtsdFault::reply_data, 8, b.code, 0, b.reply});
        uint64_t kept[JTSD_CTL_NUMBERS];
        // Filled outputs show that a rejected reply leaves the caller's storage untouched.
        memset(kept, 0x5a, sizeof(kept));
        uint32_t kept_value = 0x5a5a5a5a;
        r.err = {};
        EXPECT_EQ(b.code == 10001 ? jtsd_cli_ioctl2_10001(r.conn, "q", kept)
                                  : jtsd_cli_ioctl2_10009(r.conn, 1, &kept_value),
                  -1);
        EXPECT_EQ(r.err.code, VERR_NET_PROTOCOL_ERROR);
        for (uint64_t k : kept) EXPECT_EQ(k, 0x5a5a5a5a5a5a5a5aull);
        EXPECT_EQ(kept_value, 0x5a5a5a5au);
    }

    // Text answers end with a NUL inside the buffer; one that leaves no room for it fails.
    char text[8];
    // Code 10 is the settings text; the 3-byte reply without a NUL is returned with length 3 and
    // terminated in the buffer.
    r.server.add_fault({JtsdFault::reply_data, 8, 10, 0, "abc"});
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(jtsd_cli_srv_conf(r.conn, text, sizeof(text)), 3);
    EXPECT_STREQ(text, "abc");
    // Ten characters leave no room for the NUL in an 8-byte buffer, so the reply is rejected.
    r.server.add_fault({JtsdFault::reply_data, 8, 10, 0, "0123456789"});
    EXPECT_EQ(jtsd_cli_srv_conf(r.conn, text, sizeof(text)), -1);
    EXPECT_EQ(r.err.code, VERR_NET_PROTOCOL_ERROR);

    // The server's settings decide whether read-only opens are refused.
    int denied = 7;
    // The test server's default settings do not refuse read-only opens.
    EXPECT_EQ(jtsd_cli_set_readonly_denied(r.conn, &denied), 0);
    EXPECT_EQ(denied, 0);
    // allow_set_readonly=0 in the settings text makes the call report that read-only opens are
    // refused.
    r.server.add_fault({JtsdFault::reply_data, 8, 10, 0, with_nul("x=1\nallow_set_readonly=0\n")});
    EXPECT_EQ(jtsd_cli_set_readonly_denied(r.conn, &denied), 0);
    EXPECT_EQ(denied, 1);
    // A server errno on the settings request fails the call with that errno as the code.
    r.server.add_fault({JtsdFault::server_errno, 8, 10, 5, "no settings"});
    EXPECT_EQ(jtsd_cli_set_readonly_denied(r.conn, &denied), -1);
    EXPECT_EQ(r.err.code, 5);

    // An empty named list and the operation the server lacks send nothing.
    r.server.clear_requests();
    // The list holds only its NULs and no name, so the call returns CLI_STATUS_EMPTY_LIST without
    // sending.
    static const char empty[] = "\0";
    EXPECT_EQ(jtsd_cli_send_named_info_list(r.conn, empty, sizeof(empty), &k_rec),
              CLI_STATUS_EMPTY_LIST);
    // 10139 fails with VERR_NOT_SUPPORTED, and like the empty list it makes no request.
    EXPECT_EQ(jtsd_cli_ioctl2_10139(r.conn, "p", "t"), -1);
    EXPECT_EQ(r.err.code, VERR_NOT_SUPPORTED);
    EXPECT_TRUE(r.server.requests().empty());
}

}  // namespace
