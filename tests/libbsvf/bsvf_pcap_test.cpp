// Records in capture files: link types, packets of records, and what capinfos and tshark read
// from files made, appended to and capped here.
#include "libbsvf/bsvf_pcap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "support/bsv_record.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/run_cmd.h"
#include "support/str_peer.h"

namespace {

using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::to_hex;

using writer_ptr = c_ptr<bsvf_pcap, bsvf_pcap_close>;

// A log record of exactly n bytes (n at least 51).
std::string record_of(uint64_t sec, uint32_t usec, size_t n, bool big = false) {
    // fixed is the size of a record with an empty message, so padding the message with n - fixed
    // bytes makes the record exactly n bytes long.
    const size_t fixed = jt_test::log_record(sec, usec, "", big).size();
    return jt_test::log_record(sec, usec, std::string(n - fixed, 'r'), big);
}

// Each record is written and flushed on its own. When a cap is given, it is set after every write,
// so the size limit is applied before each flush.
void write_records(bsvf_pcap *w, const std::vector<std::string> &records, int64_t cap = 0) {
    for (const std::string &r : records) {
        ASSERT_EQ(bsvf_pcap_write(w, r.data(), static_cast<int>(r.size())), 0);
        if (cap > 0) bsvf_pcap_set_fsize(w, cap);
        ASSERT_EQ(bsvf_pcap_flush(w), 0);
    }
}

// Record types 1 to 15 map to pcap link types 147 to 161, the user link types user0 to user14 (146
// + type). Values outside that range are refused with a logged error.
TEST(BsvfPcap, RecordTypesMapToUserLinkTypes) {
    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_type_2_dlt(2), 148);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    for (int t : {0, 16, -1}) {
        LogCapture log;
        EXPECT_EQ(bsvf_type_2_dlt(t), -1);
        EXPECT_TRUE(log.has(LOG2_ERR, "type=" + std::to_string(t) + " error")) << log.dump();
    }
    ScratchDir dir;
    LogCapture log;
    // Type 4 is within the link-type range but has no schema, so creation fails at the schema
    // lookup. Type 16 fails at the link-type mapping, and the missing directory fails at
    // pcap_dump_open.
    EXPECT_EQ(bsvf_pcap_create((dir / "a.pcap").c_str(), 4), nullptr);
    EXPECT_TRUE(log.has(LOG2_DBG, "bsv_value_init_form_type failed.")) << log.dump();
    EXPECT_EQ(bsvf_pcap_create((dir / "a.pcap").c_str(), 16), nullptr);
    EXPECT_EQ(bsvf_pcap_create("/nonexistent-dir/a.pcap", 1), nullptr);
    EXPECT_TRUE(log.has(LOG2_DBG, "pcap_dump_open failed.")) << log.dump();
}

TEST(BsvfPcap, RecordBecomesAPacketWithoutItsTime) {
    ScratchDir dir;
    writer_ptr w(bsvf_pcap_create((dir / "r.pcap").c_str(), 1));
    ASSERT_NE(w, nullptr);
    const std::string rec = record_of(1700000123, 456789, 100);
    write_records(w.get(), {rec});
    {
        LogCapture log;
        // A record must be longer than its 12 bytes of time (the u64 sec and the u32 usec), so
        // lengths of 12 and 1 are refused.
        EXPECT_EQ(bsvf_pcap_write(w.get(), rec.data(), 12), -1);
        EXPECT_EQ(bsvf_pcap_write(w.get(), rec.data(), 1), -1);
        EXPECT_EQ(log.count(LOG2_ERR, "expr[len > 12]: chk_assert failed"), 2) << log.dump();
    }
    // A null record of length 0 is accepted and written as an empty packet whose header fields are
    // all zero, which accounts for the final 16 bytes of the file.
    EXPECT_EQ(bsvf_pcap_write(w.get(), nullptr, 0), 0);
    bsvf_pcap_flush(w.get());
    EXPECT_EQ(bsvf_pcap_ctl_reset(w.get(), 1), -1);
    EXPECT_EQ(bsvf_pcap_ctl_wait(w.get(), 1), -1);
    const std::string f = read_file(dir / "r.pcap");
    // The file is the 24-byte global header, then a 16-byte packet header with 88 bytes of data
    // (100 - 12), then the empty packet's header.
    ASSERT_EQ(f.size(), 24u + 16 + 88 + 16);
    // The record's time moves into the packet header as seconds and microseconds. Captured and
    // original lengths are both 88, and the body is the record without its first 12 bytes.
    const std::string packet = jt_test::RecordBytes()
                                   .u32(1700000123)
                                   .u32(456789)
                                   .u32(88)
                                   .u32(88)
                                   .raw(rec.substr(12))
                                   .u32(0)
                                   .u32(0)
                                   .u32(0)
                                   .u32(0)
                                   .bytes();
    EXPECT_EQ(f.substr(24), packet);
}

// The peers read the files as captures of user link type 0 (1 for the big-endian type).
TEST(BsvfPcapPeer, CapinfosAndTsharkReadOurCaptures) {
    ScratchDir dir;
    const std::string made = dir / "made.pcap";
    const std::string capped = dir / "capped.pcap";
    const std::string big = dir / "big.pcap";
    const std::string foreign = dir / "foreign.pcap";

    // Made, then appended to.
    std::vector<std::string> records;
    // Record i has second 1700000000 + i, 1000 * i microseconds and 60 + i bytes. Three records
    // are written at creation and two are appended on a reopen.
    for (int i = 0; i < 5; ++i) records.push_back(record_of(1700000000 + i, 1000 * i, 60 + i));
    {
        writer_ptr w(bsvf_pcap_create(made.c_str(), 1));
        ASSERT_NE(w, nullptr);
        write_records(w.get(), {records[0], records[1], records[2]});
    }
    {
        writer_ptr w(bsvf_pcap_append(made.c_str(), 1));
        ASSERT_NE(w, nullptr);
        write_records(w.get(), {records[3], records[4]});
    }
    // Capped at 4096 bytes: 100-byte records (16 + 88 in the file) from second 0 to 59.
    {
        writer_ptr w(bsvf_pcap_create(capped.c_str(), 1));
        ASSERT_NE(w, nullptr);
        std::vector<std::string> many;
        for (int i = 0; i < 60; ++i) many.push_back(record_of(1700001000 + i, 0, 100));
        write_records(w.get(), many, 4096);
    }
    // Big-endian records.
    {
        writer_ptr w(bsvf_pcap_create(big.c_str(), 2));
        ASSERT_NE(w, nullptr);
        write_records(w.get(), {record_of(1700002000, 250000, 70, true)});
    }
    // For the big-endian type, the file's magic number is written most significant byte first.
    EXPECT_EQ(to_hex(read_file(big).substr(0, 4)), "a1b2c3d4");
    // A capture of another link type is not appended to.
    {
        // The fake capture has a valid global header, version 2.4, with link type 1. Appending to
        // it is refused, and its bytes are left unchanged.
        const std::string eth = jt_test::RecordBytes()
                                    .u32(0xa1b2c3d4)
                                    .u16(2)
                                    .u16(4)
                                    .u32(0)
                                    .u32(0)
                                    .u32(65536)
                                    .u32(1)
                                    .bytes();
        jt_test::write_file(foreign, eth);
        LogCapture log;
        EXPECT_EQ(bsvf_pcap_append(foreign.c_str(), 1), nullptr);
        EXPECT_TRUE(log.has(LOG2_DBG, "pcap_dump_open failed.")) << log.dump();
        EXPECT_EQ(read_file(foreign), eth);
    }

    std::string out;
    // capinfos prints one comma-separated row per file with no header row: name, encapsulation,
    // packet count, and first and last time in epoch seconds.
    ASSERT_EQ(jt_test::run_cmd("capinfos -T -m -r -c -E -a -e -S '" + made + "' '" + capped +
                                   "' '" + big + "' 2>&1",
                               &out),
              0)
        << out;
    // The capped file keeps the packets after the one that crosses byte 2048: 104-byte
    // packets end at 24 + 104 k, so the 20th (end 2104) is the last one dropped at each cut.
    const size_t capped_size = read_file(capped).size();
    EXPECT_LT(capped_size, 4096u);
    const size_t capped_count = (capped_size - 24) / 104;
    // The capped file keeps only its newest packets, so its last time is second 59 and its first
    // is 60 - count seconds after 1700001000.
    EXPECT_EQ(out, made + ",user0,5,1700000000.000000,1700000004.004000\n" + capped + ",user0," +
                       std::to_string(capped_count) + "," +
                       std::to_string(1700001060 - capped_count) + ".000000,1700001059.000000\n" +
                       big + ",user1,1,1700002000.250000,1700002000.250000\n");

    ASSERT_EQ(jt_test::run_cmd(
                  "tshark -r '" + made + "' -T fields -e frame.len -e frame.time_epoch 2>/dev/null",
                  &out),
              0);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        char line[64];
        // The frame length is the record size minus its 12 bytes of time. For example, i = 3 gives
        // "51\t1700000003.003000000", with the microseconds padded to nanoseconds.
        snprintf(line, sizeof(line), "%d\t17000000%02d.%06d000\n", 60 + i - 12, i, 1000 * i);
        expected += line;
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
