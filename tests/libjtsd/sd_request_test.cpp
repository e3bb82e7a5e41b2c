// The request catalogue: every request's attributes on the wire against frames built by hand,
// its reply decoded from canned answers (each reply field left out once), the checks of read
// and write replies, bounded texts, packing checked by python3-lz4, and a round trip of the
// file requests through the test server.
#include "libjtsd/sd_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libjtsd/sd_client.h"
#include "libpal/os/os_file_flag.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/jtsd_srv/jtsd_test_conn.h"
#include "support/jtsd_wire.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/str_peer.h"
#include "support/test_data.h"

namespace {

namespace wire = jt_test::wire;
using wire::Step;
using Conn = jt_test::JtsdTestConn;

// Everything a request can hand out, filled with a pattern first so that a field the request
// leaves alone shows.
struct Out {
    int64_t fd;
    int64_t offset;
    int32_t len;
    int32_t zlen;
    jtsd_stat st;
    jtsd_vol_info vol;
    os_file_info info;
    char text[64];
    uint8_t data[64];
    const void *ptr;
};
// Fills every byte of an Out, padding included, with 0xA5, so two fresh copies compare equal under
// memcmp and any byte a request writes stands out. run_case relies on this to show that a failed
// call left all outputs alone.
Out fresh() {
    Out o;
    memset(static_cast<void *>(&o), 0xA5, sizeof(o));
    return o;
}
// The value each int64_t field of a fresh Out reads as, since all eight bytes are 0xA5.
const int64_t k_pattern64 = static_cast<int64_t>(0xA5A5A5A5A5A5A5A5ull);

// Concatenates encoded attributes in vector order, and that order is the order they appear in the
// frame body. Dropping one element before joining is how run_case builds a reply with one field
// left out.
std::string join(const std::vector<std::string> &parts) {
    std::string s;
    for (const auto &p : parts) s += p;
    return s;
}

// One request and its answer: the body the client must send (built by hand from the
// catalogue) and the reply fields after errno 0 and errno_str "".
struct Exchange {
    // Request code, used both to frame the expected request and to frame the scripted answer.
    uint8_t cmd;
    std::string body;
    // One encoded attribute per element. For the first exchange of a case, run_case also sends
    // this reply once for each element, each time with that element removed.
    std::vector<std::string> reply;
    // False means the script answers this request with an empty string. Such a call returns as
    // soon as the request is sent, and any reply fields listed here are never sent.
    bool answered = true;
};

struct Case {
    const char *what;
    const char *ver;  // the version the connection believes the server has
    // Exchanges in the order the call sends them. Only ex[0] has its reply cut field by field.
    std::vector<Exchange> ex;
    // Returns a CLI_STATUS code. run_case calls it once against the full answers, then once more
    // for each field of ex[0]'s reply.
    std::function<int(jtsd_cli_ctx *, Out &)> call;
    // Runs once, after the successful call, on the same Out and connection.
    std::function<void(jtsd_cli_ctx *, const Out &)> check;
};

// Waits until the peer has read n requests (a request without reply returns at once).
std::vector<wire::Request> wait_requests(wire::ScriptServer &peer, size_t n) {
    for (int i = 0; i < 300 && peer.requests().size() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peer.requests();
}

// Writes the server version and the pack method name straight into the connection before opening
// the packer. The version steers which request code a call picks, and the method decides how data
// are packed. The strings must fit those fields because strcpy is used.
void prepare(Conn &conn, const char *ver, const char *method) {
    ASSERT_TRUE(conn.ok());
    strcpy(conn->srv_ver, ver);
    strcpy(conn->pack.name, method);
    ASSERT_EQ(zcomp_open_ex(&conn->pack), 0);
}

// Scripts one answer per exchange and then the cut answers, runs the call once expecting success,
// and compares each request frame byte for byte. It then repeats the call once per cut answer,
// each repeat expecting failure.
void run_case(const Case &c) {
    SCOPED_TRACE(c.what);
    std::vector<Step> steps;
    for (const Exchange &e : c.ex) {
        // Each scripted step answers one request in turn. The answer is the frame with errno 0, an
        // empty text and the joined fields, or nothing for an unanswered exchange.
        steps.push_back(
            {e.answered ? wire::frame(e.cmd, wire::reply_body(0, "", join(e.reply))) : "",
             Step::Next});
    }
    // Then the first answer again, each time without one of its fields.
    const Exchange &first = c.ex[0];
    // For example, stat_short_reply has 8 fields, so 8 more steps follow, each carrying 7 fields.
    // A case whose first reply is empty, such as close, adds no steps and no failing calls.
    for (size_t i = 0; i < first.reply.size(); ++i) {
        std::vector<std::string> cut = first.reply;
        // Converts the index for iterator arithmetic. The copy in cut is what loses the field, and
        // first.reply stays whole for the next pass.
        cut.erase(cut.begin() + static_cast<long>(i));
        steps.push_back({wire::frame(first.cmd, wire::reply_body(0, "", join(cut))), Step::Next});
    }
    wire::ScriptServer peer(steps);
    Conn conn(peer.port());
    // With method "none" the data attributes go out exactly as given, so the hand-built bodies can
    // be compared byte for byte.
    prepare(conn, c.ver, "none");

    Out out = fresh();
    ASSERT_EQ(c.call(conn.get(), out), CLI_STATUS_OK);
    // Waiting matters because an unanswered request lets the call return before the peer has
    // recorded it.
    const std::vector<wire::Request> got = wait_requests(peer, c.ex.size());
    ASSERT_EQ(got.size(), c.ex.size());
    for (size_t k = 0; k < c.ex.size(); ++k) {
        EXPECT_EQ(got[k].bytes, wire::frame(c.ex[k].cmd, c.ex[k].body)) << "request " << k;
    }
    c.check(conn.get(), out);

    // The pattern every output must still show after a call that failed.
    const Out untouched = fresh();
    // Each call takes the next cut answer in script order. It must fail with NET_DATA_ERROR and
    // leave o identical to a fresh Out. The message counts errno and errno_str as fields 0 and 1,
    // hence i + 2.
    for (size_t i = 0; i < first.reply.size(); ++i) {
        Out o = fresh();
        EXPECT_EQ(c.call(conn.get(), o), CLI_STATUS_NET_DATA_ERROR)
            << "reply field " << i + 2 << " left out";
        EXPECT_EQ(memcmp(&o, &untouched, sizeof(o)), 0) << "outputs changed, field " << i + 2;
    }
}

// The eight fields of the short stat form, in wire order. They answer requests 6 and 21, which the
// catalogue pairs with a 1.5.2 server.
std::vector<std::string> stat_short_reply() {
    return {wire::i32("type", 2),
            wire::i32("attrib_mode", 0644),
            wire::i32("uid", 1000),
            wire::i32("gid", 100),
            wire::i64("len", 123456789),
            wire::i64("time_access", 1700000001),
            wire::i64("time_write", 1700000002),
            wire::i64("time_create", 1700000003)};
}

// The short form followed by nine more fields: three nanosecond parts, then st_nlink through
// st_blocks. It answers requests 7, 26 and 28.
std::vector<std::string> stat_full_reply() {
    std::vector<std::string> r = stat_short_reply();
    for (const auto &a :
         {wire::i32("time_access_ns", 11), wire::i32("time_write_ns", 22),
          wire::i32("time_create_ns", 33), wire::i64("st_nlink", 1), wire::i64("st_dev", 2049),
          wire::i64("st_rdev", 0), wire::i64("st_ino", 77), wire::i64("st_blksize", 4096),
          wire::i64("st_blocks", 8)}) {
        r.push_back(a);
    }
    return r;
}

// With full false, the nine extra fields must read zero, not the 0xA5 pattern. This shows the
// short decode clears them instead of leaving them alone.
void check_stat(const Out &o, bool full) {
    EXPECT_EQ(o.st.type, 2);
    EXPECT_EQ(o.st.attrib_mode, 0644);
    EXPECT_EQ(o.st.uid, 1000);
    EXPECT_EQ(o.st.gid, 100);
    EXPECT_EQ(o.st.len, 123456789);
    EXPECT_EQ(o.st.time_access, 1700000001);
    EXPECT_EQ(o.st.time_write, 1700000002);
    EXPECT_EQ(o.st.time_create, 1700000003);
    // The short form carries none of the rest: a reused record must not keep old values.
    EXPECT_EQ(o.st.time_access_ns, full ? 11 : 0);
    EXPECT_EQ(o.st.time_write_ns, full ? 22 : 0);
    EXPECT_EQ(o.st.time_create_ns, full ? 33 : 0);
    EXPECT_EQ(o.st.st_nlink, full ? 1 : 0);
    EXPECT_EQ(o.st.st_dev, full ? 2049 : 0);
    EXPECT_EQ(o.st.st_ino, full ? 77 : 0);
    EXPECT_EQ(o.st.st_blksize, full ? 4096 : 0);
    EXPECT_EQ(o.st.st_blocks, full ? 8 : 0);
    // Never on the wire, so the request itself must zero it in both forms.
    EXPECT_EQ(o.st.reserved, 0);
}

// Laid out as access, access_ns, write, write_ns, create, create_ns, matching the order of case
// 27's body. Request 22 sends only the three seconds values.
const jtsd_file_times k_times = {1700000001, 11, 1700000002, 22, 1700000003, 33};
// Goes out as type 1, offset 4096, len 8192 in case 23, and is reused unchanged in the round trip.
const jtsd_file_range k_range = {1, 4096, 8192};
// Forty characters, more than the 16-byte buffer of case 4 and the 16-character fs_name
// expectation in case 5.
const std::string k_long40(40, 'x');

std::vector<Case> catalogue() {
    using wire::data;
    using wire::i32;
    using wire::i64;
    using wire::str;
    // The fd attribute shared by every request made on open file 9.
    const std::string fd9 = i64("fd", 9);
    const std::string hello = "hello";
    // Captured by value in the control cases' checks, so the lambdas keep their own copy after
    // catalogue returns.
    const std::string bytes40 = jt_test::mixed_bytes(40, 7);
    // Longer than the info text field, so case 19 sees the cut.
    const std::string info200(200, 'i');
    // Several calls pick their request code by version. cli_stat sends 6 to 1.5.2 and 7 to 1.5.3.
    // cli_fstat sends 21 or 26, cli_set_times sends 22 or 27, and cli_readdir sends 42 or 44, and
    // each pair has its own case below.
    return {
        {"1 password login stores os_type",
         "1.8.5",
         {{1, str("user", "alice") + str("passwd", "{SHA}x"), {i32("os_type", 7)}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_init1(c, "alice", "{SHA}x"); },
         [](jtsd_cli_ctx *c, const Out &) { EXPECT_EQ(c->os_type, 7); }},
        {"2 connection close, no reply",
         "1.8.5",
         {{2, "", {}, false}},
         [](jtsd_cli_ctx *c, Out &) { return cli_exit(c); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"3 block-device list",
         "1.8.5",
         {{3, str("param", ""), {str("lsblk", "sda\nsdb\n")}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_lsblk(c, o.text, sizeof(o.text)); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_STREQ(o.text, "sda\nsdb\n"); }},
        {"4 server information, cut to the buffer",
         "1.8.5",
         {{4, str("param", ""), {str("info", k_long40)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_info(c, o.text, 16); },
         [](jtsd_cli_ctx *, const Out &o) {
             // A 16-byte buffer keeps 15 of the 40 characters plus the terminating NUL.
             EXPECT_EQ(std::string(o.text), k_long40.substr(0, 15));
         }},
        {"5 volume information, texts cut to their fields",
         "1.8.5",
         {{5,
           str("path", "/v"),
           {i32("flags", 3), i32("name_len", 255), i64("avail_bytes", 1ull << 40),
            i64("free_bytes", 2), i64("total_bytes", 3), str("fs_name", "ext4-with-a-long-name"),
            str("vol_name", "data")}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_vol_info(c, "/v", &o.vol); },
         [](jtsd_cli_ctx *, const Out &o) {
             EXPECT_EQ(o.vol.flags, 3u);
             EXPECT_EQ(o.vol.name_len, 255u);
             EXPECT_EQ(o.vol.avail_bytes, 1ull << 40);
             EXPECT_EQ(o.vol.free_bytes, 2u);
             EXPECT_EQ(o.vol.total_bytes, 3u);
             // Twenty-one characters are sent and fifteen kept, so the field holds 15 characters
             // and a NUL. vol_name "data" fits whole.
             EXPECT_STREQ(o.vol.fs_name, "ext4-with-a-lon");
             EXPECT_STREQ(o.vol.vol_name, "data");
         }},
        {"6 stat of a 1.5.2 server: short form, the rest zero",
         "1.5.2",
         {{6, str("path", "/f"), stat_short_reply()}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_stat(c, "/f", &o.st); },
         [](jtsd_cli_ctx *, const Out &o) { check_stat(o, false); }},
        {"7 stat of a 1.5.3 server: every field",
         "1.5.3",
         {{7, str("path", "/f"), stat_full_reply()}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_stat(c, "/f", &o.st); },
         [](jtsd_cli_ctx *, const Out &o) { check_stat(o, true); }},
        {"8 control with 40 bytes of reply data and room for 16",
         "1.8.5",
         {{8,
           fd9 + i32("cmd", 10110) + data("data", std::string("x\0", 2)) + i32("olen", 16),
           {data("data", bytes40)}}},
         [](jtsd_cli_ctx *c, Out &o) {
             // Input length -1 sends "x" with its NUL, two bytes, as the body shows. The room of
             // 16 goes out as olen 16, and only 16 of the 40 reply bytes are copied.
             return cli_ioctl2(c, 9, 10110, "x", -1, o.data, 16, &o.len);
         },
         [bytes40](jtsd_cli_ctx *, const Out &o) {
             EXPECT_EQ(o.len, 16);
             EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.data), 16),
                       bytes40.substr(0, 16));
             // The byte after the given room still carries fresh()'s pattern.
             EXPECT_EQ(o.data[16], 0xA5) << "nothing past the room given";
         }},
        {"8 pointer form",
         "1.8.5",
         {{8,
           fd9 + i32("cmd", 10002) + data("data", "") + i32("olen", 64),
           {data("data", bytes40)}}},
         [](jtsd_cli_ctx *c, Out &o) {
             // The pointer form hands back a pointer to the received bytes instead of copying into
             // the caller's buffer. The check reads all 40 through o.ptr right after the call,
             // before any later request.
             return cli_ioctl2_ptr(c, 9, 10002, nullptr, 0, &o.ptr, 64, &o.len);
         },
         [bytes40](jtsd_cli_ctx *, const Out &o) {
             EXPECT_EQ(o.len, 40);
             EXPECT_EQ(std::string(static_cast<const char *>(o.ptr), 40), bytes40);
         }},
        {"8 code 105 returns once sent",
         "1.8.5",
         {{8, fd9 + i32("cmd", 105) + data("data", "") + i32("olen", 0), {}, false}},
         [](jtsd_cli_ctx *c, Out &o) {
             // No answer is scripted for code 105 and the call still returns OK. The check expects
             // o.len never written, still reading as the 0xA5 pattern.
             return cli_ioctl2(c, 9, 105, nullptr, 0, o.data, 0, &o.len);
         },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, static_cast<int32_t>(0xA5A5A5A5)); }},
        {"9 named write, data packed (none)",
         "1.8.5",
         {{9,
           str("path", "/p") + str("name", "n") + i32("flags", 2) + i32("len", 5) +
               data("data", hello),
           {i32("len", 5)}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_write_named(c, "/p", "n", 2, "hello", 5); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"10 open",
         "1.8.5",
         {{10, str("path", "/f") + i64("mode", 0x42), {i64("fd", 9)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_open(c, "/f", 0x42, &o.fd); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.fd, 9); }},
        {"10 open of a named stream: the list as one escaped line",
         "1.8.5",
         {{10, str("path", "a\\0b\\0c\\0\\0") + i64("mode", 0x80001), {i64("fd", 9)}}},
         [](jtsd_cli_ctx *c, Out &o) {
             // Seven bytes hold the list a, b, c and a closing empty entry. Each of the four NULs
             // goes out as a backslash and a zero, giving the single path line in the body. The
             // temporary string keeps the embedded NULs alive for the whole call.
             return cli_open(c, std::string("a\0b\0c\0\0", 7).c_str(), 0x80001, &o.fd);
         },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.fd, 9); }},
        {"11 close",
         "1.8.5",
         {{11, fd9, {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_close(c, 9); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"12 read at the server's position, unpacked",
         "1.8.5",
         {{12, fd9 + i32("len", 8), {i32("len", 5), i32("flags", 0), data("data", hello)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_read(c, 9, o.data, 8, &o.len); },
         [hello](jtsd_cli_ctx *, const Out &o) {
             // The reply's len of 5, under the 8 asked, becomes o.len, and the five data bytes
             // land in o.data.
             EXPECT_EQ(o.len, 5);
             EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.data), 5), hello);
         }},
        {"12 read, packed form",
         "1.8.5",
         {{12, fd9 + i32("len", 8), {i32("len", 8), i32("flags", 0), data("data", "0123456789")}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_readz(c, 9, o.data, 8, &o.len, &o.zlen); },
         [](jtsd_cli_ctx *, const Out &o) {
             // In the packed form, len is the plain length reported by the server and zlen the
             // count of data bytes received. Here that is 8 and 10.
             EXPECT_EQ(o.len, 8);
             EXPECT_EQ(o.zlen, 10);
             // The ten bytes are stored as received and not unpacked, which is why o.data needs
             // more room than len.
             EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.data), 10), "0123456789");
         }},
        {"13 write with none: data shrunk from the pack bound to the plain length",
         "1.8.5",
         {{13, fd9 + i32("flags", 0) + i32("len", 5) + data("data", hello), {i32("len", 5)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_write(c, 9, "hello", 5, &o.len); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 5); }},
        {"13 write of packed data",
         "1.8.5",
         {{13, fd9 + i32("flags", 0) + i32("len", 5) + data("data", "PK"), {i32("len", 5)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_writez(c, 9, "PK", 5, 2, &o.len); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 5); }},
        {"14 flush",
         "1.8.5",
         {{14, fd9, {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_fsync(c, 9); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"15 seek",
         "1.8.5",
         {{15, fd9 + i64("offset", 100) + i64("mode", 1), {i64("offset", 4196)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_seek(c, 9, 100, 1, &o.offset); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.offset, 4196); }},
        {"16 set length",
         "1.8.5",
         {{16, fd9 + i64("len", 4096), {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_ftruncate(c, 9, 4096); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"19 file information, text cut to 128 bytes",
         "1.8.5",
         {{19,
           fd9,
           {i32("type", 5), i64("len", 1000), i64("offset", 10), i32("sector_bytes", 512),
            str("info", info200)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_fd_info(c, 9, &o.info); },
         [info200](jtsd_cli_ctx *, const Out &o) {
             EXPECT_EQ(o.info.type, 5);
             EXPECT_EQ(o.info.size, 1000);
             EXPECT_EQ(o.info.offset, 10);
             EXPECT_EQ(o.info.sector_size, 512);
             // The 200-character text is cut to 127 characters and a NUL.
             EXPECT_EQ(std::string(o.info.text), info200.substr(0, 127));
             // Not carried by the reply, so the request must clear it over the pattern.
             EXPECT_EQ(o.info.reserved0, 0u);
         }},
        {"20 method switch: \"lz4\" sends len 4 and the NUL",
         "1.8.5",
         {{20,
           i64("fd", 0) + i32("cmd", 10001) + i32("len", 4) + data("data", std::string("lz4\0", 4)),
           {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_file_ioctl(c, 0, 10001, "lz4", -1); },
         [](jtsd_cli_ctx *c, const Out &) {
             // The body sends len 4 and "lz4" with its NUL for length -1. After the empty reply,
             // the connection's packer has taken the new name and id.
             EXPECT_STREQ(c->pack.name, "lz4");
             EXPECT_EQ(c->pack.id, ZCOMP_LZ4) << "the connection packs with the new method";
         }},
        {"21 stat of an open file, 1.5.2",
         "1.5.2",
         {{21, fd9, stat_short_reply()}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_fstat(c, 9, &o.st); },
         [](jtsd_cli_ctx *, const Out &o) { check_stat(o, false); }},
        {"22 set times, 1.5.2",
         "1.5.2",
         {{22,
           fd9 + i64("time_access", 1700000001) + i64("time_write", 1700000002) +
               i64("time_create", 1700000003),
           {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_set_times(c, 9, &k_times); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"23 file range",
         "1.8.5",
         {{23, fd9 + i32("type", 1) + i64("offset", 4096) + i64("len", 8192), {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_file_range(c, 9, &k_range); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"24 Windows-style open",
         "1.8.5",
         {{24,
           str("path", "/w") + i32("desire_access", 1) + i32("share_mode", 2) +
               str("sec_attrib", "") + i32("creat_disp", 3) + i32("flag_attrib", 4) +
               i64("temp_handle", 5),
           {i64("fd", 11)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_wopen(c, "/w", 1, 2, 3, 4, 5, &o.fd); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.fd, 11); }},
        {"25 POSIX-style open",
         "1.8.5",
         {{25, str("path", "/o") + i32("flag", 0x41) + i32("mode", 0644), {i64("fd", 12)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_open2(c, "/o", 0x41, 0644, &o.fd); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.fd, 12); }},
        {"26 stat of an open file, 1.5.3",
         "1.5.3",
         {{26, fd9, stat_full_reply()}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_fstat(c, 9, &o.st); },
         [](jtsd_cli_ctx *, const Out &o) { check_stat(o, true); }},
        {"27 set times with nanoseconds, 1.5.3",
         "1.5.3",
         {{27,
           fd9 + i64("time_access", 1700000001) + i64("time_write", 1700000002) +
               i64("time_create", 1700000003) + i32("time_access_ns", 11) +
               i32("time_write_ns", 22) + i32("time_create_ns", 33),
           {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_set_times(c, 9, &k_times); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"28 second stat by path",
         "1.8.5",
         {{28, str("path", "/s"), stat_full_reply()}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_stat2(c, "/s", &o.st); },
         [](jtsd_cli_ctx *, const Out &o) { check_stat(o, true); }},
        {"29 positional read",
         "1.8.5",
         {{29,
           fd9 + i32("len", 8) + i64("offset", 4096),
           {i32("len", 5), i32("flags", 0), data("data", hello)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_pread(c, 9, o.data, 8, &o.len, 4096); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 5); }},
        {"29 positional read, packed form",
         "1.8.5",
         {{29,
           fd9 + i32("len", 8) + i64("offset", 4096),
           {i32("len", 8), i32("flags", 0), data("data", "PK")}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_preadz(c, 9, o.data, 8, &o.len, &o.zlen, 4096); },
         [](jtsd_cli_ctx *, const Out &o) {
             // len keeps the server's plain length of 8, while zlen is the 2 data bytes actually
             // received.
             EXPECT_EQ(o.len, 8);
             EXPECT_EQ(o.zlen, 2);
         }},
        {"30 positional write",
         "1.8.5",
         {{30,
           fd9 + i32("flags", 0) + i32("len", 5) + i64("offset", 4096) + data("data", hello),
           {i32("len", 5)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_pwrite(c, 9, "hello", 5, &o.len, 4096); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 5); }},
        {"30 positional write of packed data",
         "1.8.5",
         {{30,
           fd9 + i32("flags", 0) + i32("len", 5) + i64("offset", 4096) + data("data", "PK"),
           {i32("len", 5)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_pwritez(c, 9, "PK", 5, 2, &o.len, 4096); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 5); }},
        {"41 open a listing without pattern",
         "1.8.5",
         {{41, str("path", "/d") + str("pattern", ""), {i64("fd", 13)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_opendir(c, "/d", nullptr, &o.fd); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.fd, 13); }},
        {"42 listing block of a 1.5.2 server",
         "1.5.2",
         {{42, i64("fd", 13) + i32("len", 64), {i32("len", 6), data("data", "2\ta\n\n")}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_readdir(c, 13, o.data, 64, &o.len); },
         [](jtsd_cli_ctx *, const Out &o) {
             // The 1.5.2 reply says len 6 but carries five bytes. o.len comes out 5, the size of
             // the data itself rather than the reply's len.
             EXPECT_EQ(o.len, 5);
             EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.data), 5), "2\ta\n\n");
         }},
        {"43 close a listing",
         "1.8.5",
         {{43, i64("fd", 13), {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_closedir(c, 13); },
         [](jtsd_cli_ctx *, const Out &) {}},
        {"44 listing block of a 1.5.3 server",
         "1.5.3",
         {{44, i64("fd", 13) + i32("len", 64), {i32("len", 3), data("data", "x\n\n")}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_readdir(c, 13, o.data, 64, &o.len); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 3); }},
        {"45 open a listing with flags",
         "1.8.5",
         {{45, str("path", "/d") + str("pattern", "*.txt") + i32("flag", 1), {i64("fd", 14)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_opendir2(c, "/d", "*.txt", 1, &o.fd); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.fd, 14); }},
        {"50 fill write of old servers",
         "1.6.1",
         {{50, fd9 + i32("mode", 0) + i32("len", 4096) + i64("offset", 8192), {i32("len", 4096)}}},
         [](jtsd_cli_ctx *c, Out &o) { return cli_pwritex(c, 9, 0, 4096, 8192, &o.len); },
         [](jtsd_cli_ctx *, const Out &o) { EXPECT_EQ(o.len, 4096); }},
        {"90 and 91 challenge login: the key over word, user, password and challenge",
         "1.8.5",
         {{90, str("user", "bob") + i32("ver", 1), {i32("ver", 1), str("cert", "00ff")}},
          // hashlib.sha1(b"JTKEY" b"bob" b"pw" b"00ff").hexdigest()
          {91, str("lkey", "74c7743fc2ef4467452f6e729dd883b30a8122b7"), {}}},
         [](jtsd_cli_ctx *c, Out &) { return cli_init2(c, "bob", "pw"); },
         [](jtsd_cli_ctx *c, const Out &) {
             // The key stored on the connection must equal the lkey the client sent in request 91,
             // computed from the cert value of request 90's reply.
             EXPECT_STREQ(c->login_key, "74c7743fc2ef4467452f6e729dd883b30a8122b7");
         }},
    };
}

// Every case runs in turn on its own scripted peer, and the request codes they cover are gathered
// as they go.
TEST(JtsdCatalogue, EveryRequestOnTheWireAndItsReply) {
    const std::vector<Case> cases = catalogue();
    std::vector<int> codes;
    for (const Case &c : cases) {
        run_case(c);
        for (const Exchange &e : c.ex) codes.push_back(e.cmd);
    }
    // Every request the catalogue answers has a case.
    for (const jtsd_reply_entry &e : jtsd_reply_tables) {
        // A reply-table entry whose code no case sends fails here, with the code in the message.
        EXPECT_NE(std::find(codes.begin(), codes.end(), e.cmd), codes.end()) << e.cmd;
    }
}

// The list holds only its closing empty entry, so the call refuses before sending anything. fd
// keeps -7 and the connection counts no request.
TEST(JtsdCatalogue, NamedStreamWithAnEmptyListSendsNothing) {
    wire::ScriptServer peer({{"", Step::Next}});
    Conn conn(peer.port());
    prepare(conn, "1.8.5", "none");
    int64_t fd = -7;
    EXPECT_EQ(cli_open(conn.get(), std::string("\0\0", 2).c_str(), JTSD_OPEN_NAMED_STREAM, &fd),
              CLI_STATUS_EMPTY_LIST);
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(conn->req_count, 0u);
}

TEST(JtsdCatalogue, ServerErrorsKeepTheOutputsAndStoreTheText) {
    // The two answers carry errno 1 with a text and an os_type, then errno 2 with a text.
    wire::ScriptServer peer(
        {{wire::frame(1, wire::reply_body(1, "Wrong user or password", wire::i32("os_type", 3))),
          Step::Next},
         {wire::frame(10, wire::reply_body(2, "No such file")), Step::Next}});
    Conn conn(peer.port());
    prepare(conn, "1.8.5", "none");
    EXPECT_EQ(cli_init1(conn.get(), "u", ""), CLI_STATUS_SRV_ERROR);
    EXPECT_EQ(conn->os_type, 3) << "os_type comes with a refusal too";
    // last_error takes the errno of the latest reply.
    EXPECT_EQ(conn->last_error, 1);
    int64_t fd = -7;
    EXPECT_EQ(cli_open(conn.get(), "/nope", 0, &fd), CLI_STATUS_SRV_ERROR);
    // A refused open leaves the caller's fd as it was.
    EXPECT_EQ(fd, -7);
    EXPECT_STREQ(conn->last_error_str, "No such file");
}

// ---- Reads and writes: reply values against what was asked ---------------------------------

std::string lz4_of(const std::string &plain) {
    // Packs plain with a fresh lz4 context into a buffer of zcomp_pack_bound bytes. A failed pack,
    // n of 0 or less, yields an empty string, which is not valid lz4 input for the cases that use
    // it.
    zcomp_ctx z{};
    strcpy(z.name, "lz4");
    EXPECT_EQ(zcomp_open_ex(&z), 0);
    std::string out(static_cast<size_t>(zcomp_pack_bound(static_cast<int>(plain.size()))), '\0');
    const int n = zcomp_pack(&z, plain.data(), plain.size(), out.data(), out.size());
    zcomp_close(&z);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Each case answers one request 29 through cli_read_imp, using fd 3, offset 0 and the packed flag.
// Packed reads may hold up to twice the length asked: 0x20000 bytes pass and 0x20001 fail.
TEST(JtsdCatalogue, ReadRepliesAreCheckedAgainstTheLengthAsked) {
    const std::string plain = jt_test::mixed_bytes(100, 7);
    struct Case {
        const char *what;
        const char *method;
        int32_t len;  // asked
        bool packed;
        int32_t reply_len;
        std::string data;
        int status;
    };
    // "none" with 4 as len and five bytes fails to unpack. lz4 of 100 bytes into a buffer of 8
    // fails too. lz4 of 100 bytes with len 100 restores plain whole.
    const std::vector<Case> cases = {
        {"packed data of exactly 2 x len", "lz4", 0x10000, true, 0x10000, std::string(0x20000, 'z'),
         CLI_STATUS_OK},
        {"packed data of 2 x len + 1", "lz4", 0x10000, true, 0x10000, std::string(0x20001, 'z'),
         CLI_STATUS_UNPACK_ERROR},
        {"a reply len above the length asked, unpacking", "none", 8, false, 9, std::string(9, 'a'),
         CLI_STATUS_NET_DATA_ERROR},
        {"a reply len above the length asked, packed", "none", 8, true, 9, std::string(9, 'a'),
         CLI_STATUS_NET_DATA_ERROR},
        {"a negative reply len", "none", 8, false, -1, "", CLI_STATUS_NET_DATA_ERROR},
        {"data that unpack to another length than len", "none", 8, false, 4, "abcde",
         CLI_STATUS_UNPACK_ERROR},
        {"lz4 data that unpack to more than the buffer", "lz4", 8, false, 8, lz4_of(plain),
         CLI_STATUS_UNPACK_ERROR},
        {"corrupt lz4 data", "lz4", 64, false, 64, std::string("\xf0\xff\xff\xff\xff\x01", 6),
         CLI_STATUS_UNPACK_ERROR},
        {"lz4 data of the length asked", "lz4", 100, false, 100, lz4_of(plain), CLI_STATUS_OK},
        {"no data for nothing read", "lz4", 8, false, 0, "", CLI_STATUS_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wire::ScriptServer peer(
            {{wire::frame(29,
                          wire::reply_body(0, "",
                                           wire::i32("len", static_cast<uint32_t>(c.reply_len)) +
                                               wire::i32("flags", 0) + wire::data("data", c.data))),
              Step::Next}});
        Conn conn(peer.port());
        prepare(conn, "1.8.5", c.method);
        // Exactly the room the caller promises, so that ASan sees any write past it.
        const size_t room = static_cast<size_t>(c.len) * (c.packed ? 2 : 1);
        std::unique_ptr<char[]> buf(new char[room]);
        int32_t olen = -5, zlen = -5;
        // The last two arguments are the packed flag, 1 or 0, and the offset.
        EXPECT_EQ(cli_read_imp(conn.get(), 3, buf.get(), c.len, &olen, &zlen, c.packed ? 1 : 0, 0),
                  c.status);
        // Failing cases must not touch olen, so it keeps -5.
        if (c.status != CLI_STATUS_OK) {
            EXPECT_EQ(olen, -5);
            continue;
        }
        // On success olen is the reply's len, which the table sets equal to the length of the data
        // after unpacking.
        EXPECT_EQ(olen, c.reply_len);
        if (c.packed) {
            EXPECT_EQ(zlen, static_cast<int32_t>(c.data.size()));
        } else {
            // For the 0-length case both sides are empty strings, so no data is compared.
            EXPECT_EQ(std::string(buf.get(), static_cast<size_t>(olen)),
                      plain.substr(0, static_cast<size_t>(olen)));
        }
    }
}

// Data that need no unpacking are received straight into the caller's buffer: the fields may
// come in any order around them, and a payload too long for the buffer, a cut reply or a
// broken attribute still fail, with nothing written past the buffer.
TEST(JtsdCatalogue, ReadDataReceivedIntoTheCallersBuffer) {
    // One block, also the length asked in every case below.
    const int32_t k_len = 4096;
    const std::string block = jt_test::mixed_bytes(k_len, 11);
    // 4093 is not a multiple of four, so the fields placed after these data follow alignment
    // padding.
    const std::string odd = block.substr(0, 4093);
    const auto fields = [](int32_t n) {
        return wire::i32("len", static_cast<uint32_t>(n)) + wire::i32("flags", 0);
    };
    // "data" whose name lacks its NUL: the parser refuses the reply.
    const std::string broken = wire::be32(0x83000000u | 12) + wire::be16(4) + "dataZ" + '\0';
    struct Case {
        const char *what;
        const char *method;
        bool packed;
        std::string answer;  // the whole reply as sent; the connection closes after it
        int status;
        std::string expect;  // the block read (packed: as sent)
    };
    // The complete good answer, also cut in half for the cut-inside-the-data case.
    const std::string whole =
        wire::frame(29, wire::reply_body(0, "", fields(k_len) + wire::data("data", block)));
    const std::vector<Case> cases = {
        {"fields in front of the data", "none", false, whole, CLI_STATUS_OK, block},
        {"fields after data of an odd length", "none", false,
         wire::frame(29, wire::reply_body(0, "", wire::data("data", odd) + fields(4093))),
         CLI_STATUS_OK, odd},
        {"a long text in front of the data", "none", false,
         wire::frame(29, wire::reply_body(0, std::string(1000, 't'),
                                          fields(k_len) + wire::data("data", block))),
         CLI_STATUS_OK, block},
        {"packed data up to twice the length", "lz4", true,
         wire::frame(29, wire::reply_body(0, "", fields(k_len) + wire::data("data", block + block))),
         CLI_STATUS_OK, block + block},
        {"data one byte longer than the buffer", "none", false,
         wire::frame(29, wire::reply_body(0, "", fields(k_len) + wire::data("data", block + "x"))),
         CLI_STATUS_UNPACK_ERROR, ""},
        {"packed data one byte longer than the buffer", "lz4", true,
         wire::frame(29, wire::reply_body(0, "", fields(k_len) +
                                                     wire::data("data", block + block + "x"))),
         CLI_STATUS_UNPACK_ERROR, ""},
        {"data shorter than the reply's len", "none", false,
         wire::frame(29, wire::reply_body(0, "", fields(k_len) + wire::data("data", odd))),
         CLI_STATUS_UNPACK_ERROR, ""},
        {"a broken data attribute in front of a good one", "none", false,
         wire::frame(29, wire::reply_body(0, "", fields(k_len) + broken + wire::data("data", block))),
         CLI_STATUS_NET_DATA_ERROR, ""},
        {"an attribute in front running past the reply", "none", false,
         wire::frame(29, wire::reply_body(0, "", wire::attr(6, "pad", "abcd", true, 0x10000) +
                                                     fields(k_len) + wire::data("data", block))),
         CLI_STATUS_NET_DATA_ERROR, ""},
        {"the reply cut inside the data", "none", false, whole.substr(0, whole.size() / 2),
         CLI_STATUS_DATA_LEN_ERROR, ""},
        {"the reply cut after the data", "none", false,
         [&] {
             const std::string w = wire::frame(
                 29, wire::reply_body(0, "", wire::data("data", block) + fields(k_len)));
             // Dropping the last 6 bytes ends the stream inside the fields that follow the data.
             return w.substr(0, w.size() - 6);
         }(),
         CLI_STATUS_DATA_LEN_ERROR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Step::Close ends the connection after the answer, so a cut answer meets the end of the
        // stream instead of a wait. The read reports that as CLI_STATUS_DATA_LEN_ERROR.
        wire::ScriptServer peer({{c.answer, Step::Close}});
        Conn conn(peer.port());
        prepare(conn, "1.8.5", c.method);
        // Exactly the room promised: 4096 bytes, or 8192 for packed reads.
        const size_t room = static_cast<size_t>(k_len) * (c.packed ? 2 : 1);
        std::unique_ptr<char[]> buf(new char[room]);
        int32_t olen = -5, zlen = -5;
        EXPECT_EQ(cli_read_imp(conn.get(), 3, buf.get(), k_len, &olen, &zlen, c.packed ? 1 : 0, 0),
                  c.status);
        if (c.status != CLI_STATUS_OK) {
            EXPECT_EQ(olen, -5);
            continue;
        }
        // A packed read reports the reply's len, 4096, while an unpacked read reports the data
        // length, 4096 or 4093.
        EXPECT_EQ(olen, c.packed ? k_len : static_cast<int32_t>(c.expect.size()));
        if (c.packed) {
            // zlen is the count of packed bytes received, 8192 in the packed case.
            EXPECT_EQ(zlen, static_cast<int32_t>(c.expect.size()));
        }
        EXPECT_EQ(std::string(buf.get(), c.expect.size()), c.expect);
    }
}

TEST(JtsdCatalogue, WrittenCountsAboveTheLengthGivenAreRefused) {
    // The server claims 6 bytes written for a 5-byte write and 4097 for a 4096-byte fill. Both
    // exceed what was given.
    wire::ScriptServer peer(
        {{wire::frame(13, wire::reply_body(0, "", wire::i32("len", 6))), Step::Next},
         {wire::frame(50, wire::reply_body(0, "", wire::i32("len", 4097))), Step::Next}});
    Conn conn(peer.port());
    // Version 1.6.1 so that cli_pwritex goes out as request 50, the code the second answer is
    // framed with.
    prepare(conn, "1.6.1", "none");
    int32_t olen = -5;
    EXPECT_EQ(cli_write(conn.get(), 3, "hello", 5, &olen), CLI_STATUS_NET_DATA_ERROR);
    EXPECT_EQ(cli_pwritex(conn.get(), 3, 0, 4096, 0, &olen), CLI_STATUS_NET_DATA_ERROR);
    // Neither refused reply is stored in olen.
    EXPECT_EQ(olen, -5);
}

TEST(JtsdCatalogue, PackedWritesUnpackWithPythonLz4) {
    wire::ScriptServer peer(
        {{wire::frame(30, wire::reply_body(0, "", wire::i32("len", 30000))), Step::Next}});
    Conn conn(peer.port());
    // With lz4 set, cli_pwrite packs the 30000 bytes before sending.
    prepare(conn, "1.8.5", "lz4");
    const std::string plain = jt_test::mixed_bytes(30000, 7);
    int32_t olen = 0;
    ASSERT_EQ(cli_pwrite(conn.get(), 3, plain.data(), 30000, &olen, 0), CLI_STATUS_OK);
    const std::vector<wire::Request> got = wait_requests(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    // Looks the two attributes up by name in the request body. slots[1] being non-null shows the
    // data attribute was found.
    static constexpr blobmsg_field table[] = {{"len", BLOBMSG_INT32}, {"data", BLOBMSG_DATA}};
    blob_attr *slots[2];
    ASSERT_EQ(
        blobmsg_parse(table, 2, slots, got[0].body.data(), static_cast<int>(got[0].body.size())),
        0);
    ASSERT_NE(slots[1], nullptr);
    EXPECT_EQ(blobmsg_get_u32(slots[0]), 30000u) << "len carries the plain length";
    const std::string packed(static_cast<const char *>(blobmsg_data(slots[1])),
                             static_cast<size_t>(blobmsg_data_len(slots[1])));
    // The data sent must be the packed form, smaller than the plain bytes.
    EXPECT_LT(packed.size(), plain.size());
    // The helper gets the plain length and the packed bytes in hex. Its first line of output must
    // be the plain bytes in hex.
    const std::vector<std::string> answer =
        jt_test::run_python_lines("lz4_peer.py", {"30000\t" + jt_test::to_hex(packed)});
    EXPECT_EQ(answer[0], jt_test::to_hex(plain));
}

// ---- A round trip through the test server ---------------------------------------------------

TEST(JtsdCatalogue, FileRequestsRoundTripThroughTheTestServer) {
    // The server serves this scratch directory, so "/f.bin" on the wire is dir.file("f.bin") on
    // disk.
    jt_test::ScratchDir dir;
    jt_test::JtsdSettings s;
    s.root = dir.path();
    jt_test::JtsdServer srv(s);
    Conn conn(srv.port());
    prepare(conn, "1.8.5", "none");
    // Switches the connection to lz4 first, so every write below goes out packed and the reads
    // come back packed.
    ASSERT_EQ(cli_file_ioctl(conn.get(), 0, 10001, "lz4", -1), CLI_STATUS_OK);

    int64_t fd = -1;
    ASSERT_EQ(cli_open(conn.get(), "/f.bin", OS_FILE_O_RDWR | OS_FILE_O_CREAT, &fd), CLI_STATUS_OK);
    const std::string plain = jt_test::mixed_bytes(10000, 7);
    int32_t n = 0;
    // 6000 bytes at the current position, then 4000 bytes at offset 6000, rebuild all 10000 bytes
    // of plain on disk.
    ASSERT_EQ(cli_write(conn.get(), fd, plain.data(), 6000, &n), CLI_STATUS_OK);
    EXPECT_EQ(n, 6000);
    ASSERT_EQ(cli_pwrite(conn.get(), fd, plain.data() + 6000, 4000, &n, 6000), CLI_STATUS_OK);
    EXPECT_EQ(n, 4000);
    EXPECT_EQ(jt_test::read_file(dir.file("f.bin")), plain);
    ASSERT_EQ(cli_fsync(conn.get(), fd), CLI_STATUS_OK);

    int64_t off = -1;
    // Mode 0 with offset 100 yields position 100, and the cli_read that follows starts there.
    ASSERT_EQ(cli_seek(conn.get(), fd, 100, 0, &off), CLI_STATUS_OK);
    EXPECT_EQ(off, 100);
    std::string back(4096, '\0');
    ASSERT_EQ(cli_read(conn.get(), fd, back.data(), 4096, &n), CLI_STATUS_OK);
    EXPECT_EQ(back.substr(0, static_cast<size_t>(n)), plain.substr(100, 4096));
    // Asks for 4096 at 9000 of a 10000-byte file, so only 1000 bytes come back.
    ASSERT_EQ(cli_pread(conn.get(), fd, back.data(), 4096, &n, 9000), CLI_STATUS_OK);
    EXPECT_EQ(n, 1000) << "a short read at the end";
    EXPECT_EQ(back.substr(0, 1000), plain.substr(9000));
    // Packed: the lz4 bytes as the server sent them.
    std::string packed(8192, '\0');
    int32_t zlen = 0;
    ASSERT_EQ(cli_preadz(conn.get(), fd, packed.data(), 4096, &n, &zlen, 0), CLI_STATUS_OK);
    EXPECT_EQ(n, 4096);
    std::string unpacked(4096, '\0');
    // The packed bytes are unpacked with the connection's own lz4 context and must give back the
    // first 4096 plain bytes.
    EXPECT_EQ(zcomp_unpack(&conn->pack, packed.data(), static_cast<size_t>(zlen), unpacked.data(),
                           unpacked.size()),
              4096);
    EXPECT_EQ(unpacked, plain.substr(0, 4096));

    os_file_info info{};
    ASSERT_EQ(cli_fd_info(conn.get(), fd, &info), CLI_STATUS_OK);
    EXPECT_EQ(info.size, 10000);
    jtsd_stat st{};
    ASSERT_EQ(cli_fstat(conn.get(), fd, &st), CLI_STATUS_OK);
    EXPECT_EQ(st.len, 10000);
    // The write time carries 1600000123 s and 456000 ns, and fstat must return both.
    const jtsd_file_times t = {1600000000, 0, 1600000123, 456000, 1600000000, 0};
    ASSERT_EQ(cli_set_times(conn.get(), fd, &t), CLI_STATUS_OK);
    ASSERT_EQ(cli_fstat(conn.get(), fd, &st), CLI_STATUS_OK);
    EXPECT_EQ(st.time_write, 1600000123);
    EXPECT_EQ(st.time_write_ns, 456000);
    // Cutting to 5000 bytes must leave the first half of plain on disk.
    ASSERT_EQ(cli_ftruncate(conn.get(), fd, 5000), CLI_STATUS_OK);
    EXPECT_EQ(jt_test::read_file(dir.file("f.bin")), plain.substr(0, 5000));
    ASSERT_EQ(cli_file_range(conn.get(), fd, &k_range), CLI_STATUS_OK);
    ASSERT_EQ(cli_close(conn.get(), fd), CLI_STATUS_OK);
    // Request 11 on an fd the server has already closed comes back as a server error.
    EXPECT_EQ(cli_close(conn.get(), fd), CLI_STATUS_SRV_ERROR) << "closed already";

    // cli_open2 takes OS_OFLAG flags and a mode, unlike cli_open's OS_FILE_O flags.
    ASSERT_EQ(cli_open2(conn.get(), "/g.bin", OS_OFLAG_RDWR | OS_OFLAG_CREAT, 0600, &fd),
              CLI_STATUS_OK);
    int32_t filled = 0;
    // The fill request of old servers: 1.5.2 up to 1.6.1 serve it.
    ASSERT_EQ(cli_pwritex(conn.get(), fd, 'Z', 300, 0, &filled), CLI_STATUS_OK);
    // The fill writes 300 copies of the byte 'Z' at offset 0, so the new file holds exactly those
    // bytes.
    EXPECT_EQ(filled, 300);
    EXPECT_EQ(jt_test::read_file(dir.file("g.bin")), std::string(300, 'Z'));
    // A control with reply data: the server's digest list.
    char algs[16] = {};
    int32_t alen = 0;
    ASSERT_EQ(cli_ioctl2(conn.get(), fd, 10110, nullptr, 0, algs, sizeof(algs), &alen),
              CLI_STATUS_OK);
    // The reply data of control 10110 from this server must equal "fff".
    EXPECT_STREQ(algs, "fff");
    ASSERT_EQ(cli_close(conn.get(), fd), CLI_STATUS_OK);
}

}  // namespace
