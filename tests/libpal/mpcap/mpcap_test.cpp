// Capture files: global header, packets, appending to our own captures only, the size cap.
#include "libpal/mpcap/mpcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/bsv_record.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

using jt_test::read_file;
using jt_test::RecordBytes;
using jt_test::ScratchDir;
using jt_test::to_hex;
using jt_test::write_file;

constexpr int k_link = 147;

// Equal bytes, or the sizes and the first offset that differs.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << i;
}

struct Writer {
    mpcap_hdr *hdr = nullptr;
    mpcap_dumper *d = nullptr;
    Writer(const std::string &path, bool append, int byte_order = MPCAP_LITTLE_ENDIAN,
           int link = k_link) {
        hdr = pcap_open_dead(link, 65536, byte_order);
        d = append ? pcap_dump_open_append(hdr, path.c_str()) : pcap_dump_open(hdr, path.c_str());
    }
    ~Writer() {
        pcap_dump_close(d);
        pcap_close(hdr);
    }
    // One packet of n bytes, each byte its number modulo 256 shifted by seed.
    void packet(uint32_t sec, size_t n, uint8_t seed = 0) {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(seed + i);
        const mpcap_pkthdr h{sec, 7, static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
        ASSERT_EQ(pcap_dump_write(d, &h, data.data()), 0);
        ASSERT_EQ(pcap_dump_flush(d), 0);
    }
};

// The file as written by hand: header and packets of the given sizes.
std::string expected_file(const std::vector<std::pair<uint32_t, size_t>> &packets, bool big = false,
                          uint8_t seed = 0) {
    RecordBytes b(big);
    b.u32(0xa1b2c3d4).u16(2).u16(4).u32(0).u32(0).u32(65536).u32(k_link);
    for (auto [sec, n] : packets) {
        b.u32(sec).u32(7).u32(static_cast<uint32_t>(n)).u32(static_cast<uint32_t>(n));
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(seed + i);
        b.raw(data);
    }
    return b.bytes();
}

TEST(Mpcap, NewFileHasTheGlobalHeaderInItsByteOrder) {
    ScratchDir dir;
    {
        Writer w(dir / "le.pcap", false);
        ASSERT_NE(w.d, nullptr);
        EXPECT_EQ(pcap_dump_kind(w.d), MPCAP_KIND_FILE);
        w.packet(100, 3);
    }
    const std::string le = read_file(dir / "le.pcap");
    EXPECT_EQ(to_hex(le.substr(0, 24)), "d4c3b2a10200040000000000000000000000010093000000");
    EXPECT_TRUE(same_bytes(le, expected_file({{100, 3}})));
    {
        Writer w(dir / "be.pcap", false, MPCAP_BIG_ENDIAN);
        w.packet(100, 3);
    }
    const std::string be = read_file(dir / "be.pcap");
    EXPECT_EQ(to_hex(be.substr(0, 8)), "a1b2c3d400020004");
    EXPECT_TRUE(same_bytes(be, expected_file({{100, 3}}, true)));
}

TEST(Mpcap, AppendContinuesOurCaptureWithoutASecondHeader) {
    ScratchDir dir;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const std::string path = dir / (big ? "be.pcap" : "le.pcap");
        const int order = big ? MPCAP_BIG_ENDIAN : MPCAP_LITTLE_ENDIAN;
        {
            Writer w(path, true, order);  // a missing file is made with its header
            ASSERT_NE(w.d, nullptr);
            w.packet(1, 4);
        }
        {
            Writer w(path, true, order);
            ASSERT_NE(w.d, nullptr);
            w.packet(2, 5);
        }
        EXPECT_TRUE(same_bytes(read_file(path), expected_file({{1, 4}, {2, 5}}, big)));
    }
    write_file(dir / "empty.pcap", "");
    {
        Writer w(dir / "empty.pcap", true);
        ASSERT_NE(w.d, nullptr);
    }
    EXPECT_TRUE(same_bytes(read_file(dir / "empty.pcap"), expected_file({})));
}

// Packets of ours must never land in another capture or in a file that is none.
TEST(Mpcap, AppendRefusesFilesOfAnotherKind) {
    ScratchDir dir;
    const std::string ours = expected_file({{1, 4}});
    std::string other_link = ours;
    other_link[20] = 1;
    std::string other_version = ours;
    other_version[6] = 3;
    std::string snaplen = ours;  // another snapshot length is still our kind
    snaplen[16] = 1;
    struct Case {
        const char *name;
        std::string content;
        bool taken;
    };
    const Case cases[] = {
        {"shorter than a header", ours.substr(0, 23), false},
        {"one byte", "x", false},
        {"text file", std::string(100, 'a'), false},
        {"other link type", other_link, false},
        {"other version", other_version, false},
        {"other byte order", expected_file({{1, 4}}, true), false},
        {"other snapshot length", snaplen, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "f.pcap";
        write_file(path, c.content);
        {
            Writer w(path, true);
            EXPECT_EQ(w.d != nullptr, c.taken);
        }
        EXPECT_TRUE(same_bytes(read_file(path), c.content));
    }
}

// The cap keeps the header and the packets after the one that crosses half the limit.
TEST(Mpcap, SizeCapKeepsTheNewerPackets) {
    ScratchDir dir;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const std::string path = dir / "cap.pcap";
        Writer w(path, false, big ? MPCAP_BIG_ENDIAN : MPCAP_LITTLE_ENDIAN);
        std::vector<std::pair<uint32_t, size_t>> written;
        // Packets of 16 + 84 bytes: packet k ends at 24 + 100 (k + 1).
        uint32_t sec = 0;
        for (; 24 + 100 * (sec + 1) < 4096; ++sec) {
            w.packet(sec, 84);
            pcap_dump_set_fsize(w.d, 4096);
        }
        EXPECT_EQ(read_file(path).size(), 24 + 100 * sec);
        w.packet(sec, 84);  // brings the file to 4124 bytes
        pcap_dump_set_fsize(w.d, 4096);
        // Packet 20 ends at 2124, the first end at or beyond 2048: 21 and later remain.
        std::vector<std::pair<uint32_t, size_t>> kept;
        for (uint32_t k = 21; k <= sec; ++k) kept.push_back({k, 84});
        EXPECT_TRUE(same_bytes(read_file(path), expected_file(kept, big)));
        // Writing goes on at the end of the rewritten file.
        w.packet(sec + 1, 84);
        kept.push_back({sec + 1, 84});
        EXPECT_TRUE(same_bytes(read_file(path), expected_file(kept, big)));
    }
}

// The cap cuts the open file itself: a name that leads elsewhere by then (the file moved, a
// link put in its place) gets nothing, and the moved file holds the kept packets.
TEST(Mpcap, SizeCapCutsTheOpenFileNotWhatItsNameNowNames) {
    ScratchDir dir;
    const std::string path = dir / "cap.pcap";
    write_file(dir / "victim", "victim\n");
    Writer w(path, false);
    ASSERT_NE(w.d, nullptr);
    ASSERT_EQ(rename(path.c_str(), (dir / "moved.pcap").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim").c_str(), path.c_str()), 0);
    uint32_t sec = 0;
    for (; sec < 50; ++sec) {
        w.packet(sec, 84);
        pcap_dump_set_fsize(w.d, 4096);
    }
    EXPECT_EQ(read_file(dir / "victim"), "victim\n");
    const std::string moved = read_file(dir / "moved.pcap");
    EXPECT_LT(moved.size(), 4096u);
    EXPECT_EQ(moved.substr(0, 24), expected_file({}));
}

// A capture cut short in its last packet (a full disk, a crash) is continued after its last
// whole packet: a packet written after the torn one would read as its missing bytes.
TEST(Mpcap, AppendDropsATornLastPacket) {
    ScratchDir dir;
    const std::string path = dir / "torn.pcap";
    const std::string whole = expected_file({{1, 40}, {2, 40}});
    struct Case {
        const char *name;
        std::string tail;
    };
    const Case cases[] = {
        {"a packet header cut short", std::string(10, 'h')},
        {"a packet's data cut short", expected_file({{3, 40}}).substr(24, 16 + 20)},
        {"nothing torn", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, whole + c.tail);
        {
            Writer w(path, true);
            ASSERT_NE(w.d, nullptr);
            w.packet(4, 40);
        }
        EXPECT_TRUE(same_bytes(read_file(path), expected_file({{1, 40}, {2, 40}, {4, 40}})));
    }
}

// A file whose packets up to the cut do not lie inside its data is left as it is.
TEST(Mpcap, SizeCapLeavesDamagedFilesAlone) {
    ScratchDir dir;
    const std::string good = expected_file({{1, 100}, {2, 100}, {3, 100}});
    std::string long_len = good;
    long_len[24 + 10] = 1;  // the first packet claims 65636 bytes
    std::string bad_magic = good;
    bad_magic[0] = 0;
    struct Case {
        const char *name;
        std::string content;
        int64_t limit;
        const char *logged;
    };
    const Case cases[] = {
        {"length past the data", long_len, 200, "file error offset=24 fsize=372"},
        {"header cut by the end", expected_file({}) + std::string(10, 'z'), 30,
         "file error offset=24 fsize=34"},
        {"not a capture any more", bad_magic, 200, "file error offset=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "bad.pcap";
        write_file(path, good);
        Writer w(path, true, MPCAP_LITTLE_ENDIAN);
        ASSERT_NE(w.d, nullptr);
        write_file(path, c.content);  // changed under the open writer
        jt_test::LogCapture log;
        pcap_dump_set_fsize(w.d, c.limit);
        EXPECT_TRUE(log.has(LOG2_ERR, c.logged)) << log.dump();
        EXPECT_TRUE(same_bytes(read_file(path), c.content));
    }
}

TEST(Mpcap, NullWritersAreRefused) {
    const mpcap_pkthdr h{};
    EXPECT_EQ(pcap_dump_open(nullptr, "/tmp/x"), nullptr);
    EXPECT_EQ(pcap_dump_write(nullptr, &h, nullptr), -1);
    EXPECT_EQ(pcap_dump_flush(nullptr), -1);
    pcap_dump_set_fsize(nullptr, 1);
    pcap_dump_close(nullptr);
    mpcap_hdr *hdr = pcap_open_dead(k_link, 65536, MPCAP_LITTLE_ENDIAN);
    EXPECT_EQ(pcap_dump_open(hdr, "/nonexistent-dir/x.pcap"), nullptr);
    EXPECT_EQ(pcap_dump_open_append(hdr, "/nonexistent-dir/x.pcap"), nullptr);
    pcap_close(hdr);
}

}  // namespace
