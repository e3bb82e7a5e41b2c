// "bsv" datagrams: golden bytes, checks of hostile datagrams, enciphering and its key, the cut
// of long records, id texts, and an independent decoder in Python.
#include "libbsv/bsv_net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_value.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"
#include "support/bsv_peer.h"
#include "support/bsv_record.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

using jt_test::from_hex;
using jt_test::HostFacts;
using jt_test::LogCapture;
using jt_test::RecordBytes;
using jt_test::to_hex;

// The key that enciphered datagrams use when no key is set or the URL gives none, written as 32
// hex digits.
constexpr const char *k_default_key_hex = "5e0c93a7d1f24b86c07e39a5f2d18b64";

// Builds into a buffer of the largest datagram size and trims it to the returned length. A zero or
// negative result gives an empty string.
std::string build(const std::string &record, int type_id = 0) {
    std::string out(BSV_NET_MAX, '\0');
    const int n =
        bsv_net_build(out.data(), type_id, record.data(), static_cast<int>(record.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Takes the datagram by value because parsing deciphers in place (see the enciphered test). The
// caller's bytes stay as built and can be parsed again.
int parse(std::string d) {
    return bsv_parse_net_type(d.data(), static_cast<int>(d.size()));
}

// Restores the process-wide switch and key.
class NetCrypt {
  public:
    // A null key selects the default key; the peer test decodes datagrams built with `NetCrypt
    // on(1)` using `k_default_key_hex`.
    explicit NetCrypt(int on, const uint8_t *key = nullptr) {
        bsv_net_set_crypt(on);
        bsv_net_set_key(key);
    }
    // Turns enciphering off and resets the key so later tests build plain datagrams.
    ~NetCrypt() {
        bsv_net_set_crypt(0);
        bsv_net_set_key(nullptr);
    }
};

// MSB-first CRC-8 with polynomial 0x07 and a zero start, as the datagram trailer is checked. For
// example a single byte 0x01 reaches the top bit after seven shifts, and the eighth shift gives
// 0x07.
uint8_t crc8(const std::string &s) {
    uint8_t crc = 0;
    for (unsigned char b : s) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) : (crc << 1);
    }
    return crc;
}

// A datagram written by hand: head, payload and, when crc, the trailer over bytes 3 onwards.
std::string hand_datagram(uint8_t flags, const std::string &payload, bool crc, int len_delta = 0) {
    // `BSV_NET_F_BIG` picks the byte order `RecordBytes` writes the length and type fields in.
    const bool big = (flags & BSV_NET_F_BIG) != 0;
    // Counts the 8-byte head, the payload and the 1-byte trailer when there is one. `len_delta`
    // lets a case write a length field that disagrees with the real size.
    const size_t len = 8 + payload.size() + (crc ? 1 : 0) + len_delta;
    std::string d = RecordBytes(big).raw("bsv").u8(flags).u16(len).u16(5).raw(payload).bytes();
    // The trailer is computed over the flag byte onwards, so a changed flag fails the check too.
    if (crc) d.push_back(static_cast<char>(crc8(d.substr(3))));
    return d;
}

TEST(BsvNet, PlainDatagramHasItsGoldenBytes) {
    HostFacts host;
    NetCrypt plain(0);
    // The field values come from `HostFacts`. The multi-byte fields appear low byte first: length
    // 0x0066 reads "6600".
    const std::string rec = jt_test::log_record(1700000000, 123456, "hi");
    const std::string d = build(rec);
    const std::string golden_rows[] = {
        "627376",
        "02",
        "6600",
        "0500",              // magic, flags, length 102, record type 5
        "7766554433221100",  // sid
        "00f1536500000000",  // bid
        "64f1536500000000",  // stime
        "00070701",
        "0b00",
        "02",                                                   // ver_id, app_id 11, os_id 2
        to_hex(std::string(1, static_cast<char>(PL_ARCH_ID))),  // arch_id
        "0100",
        "686f73743100",  // type_id 1, "host1"
    };
    std::string golden_head;
    for (const std::string &row : golden_rows) golden_head += row;
    // 8 bytes of head, 34 of fixed fields, "host1" with its NUL (6), the record and the 1-byte
    // trailer.
    ASSERT_EQ(d.size(), 8 + 34 + 6 + rec.size() + 1);
    EXPECT_EQ(to_hex(d.substr(0, 48)), golden_head);
    EXPECT_EQ(d.substr(48, rec.size()), rec);
    // The trailer covers bytes 3 up to, but not including, itself.
    EXPECT_EQ(static_cast<uint8_t>(d.back()), crc8(d.substr(3, d.size() - 4)));
    // The whole datagram, and so its trailer, is fixed only when the arch byte is known. For id 2
    // the trailer is 0x1d.
    if (PL_ARCH_ID == 2) {
        EXPECT_EQ(to_hex(d.substr(d.size() - 1)), "1d");
    }
    EXPECT_EQ(parse(d), BSV_HOST_TYPE);
}

TEST(BsvNet, EncipheredDatagramKeepsMagicAndFlagsReadable) {
    HostFacts host;
    const std::string rec = jt_test::log_record(1700000000, 5, "secret text");
    std::string plain;
    {
        NetCrypt off(0);
        plain = build(rec);
    }
    NetCrypt on(1);
    const std::string d = build(rec);
    ASSERT_EQ(d.size(), plain.size());
    EXPECT_EQ(d.substr(0, 3), "bsv");
    // The plain datagram's flag byte is 0x02, as in the golden bytes; enciphering adds 0x04.
    EXPECT_EQ(d[3], 0x06);
    EXPECT_EQ(d.find("secret text"), std::string::npos);
    std::string work = d;
    EXPECT_EQ(bsv_parse_net_type(work.data(), static_cast<int>(work.size())), BSV_HOST_TYPE);
    // Deciphered in place: the plain datagram's bytes but for the flag byte, which the
    // trailer covers too.
    EXPECT_EQ(work.substr(4, work.size() - 5), plain.substr(4, plain.size() - 5));
}

TEST(BsvNet, HostileDatagramsAreRefused) {
    HostFacts host;
    NetCrypt plain(0);
    const std::string good = build(jt_test::log_record(1, 2, "m"));
    // The good datagram without its 8-byte head and 1-byte trailer, reused by the hand-built
    // cases.
    const std::string payload = good.substr(8, good.size() - 9);
    struct Case {
        const char *name;
        std::string datagram;
        const char *logged;
    };
    std::string flipped = good;
    // Byte 60 lies inside the record, past the 48 bytes of head and host fields.
    flipped[60] ^= 0x10;
    std::string cut = good.substr(0, good.size() - 3);
    // A datagram shorter than 16 bytes is refused before its magic is read. Flag 0x12 carries
    // version 1 in its upper bits. Cut or altered bytes fail the trailer check, while a wrong
    // length field is caught by comparing it with the real size. The spelling "supportd" is the
    // logged text as it stands.
    const std::vector<Case> cases = {
        {"empty", "", "len=0 error: len<16"},
        {"fifteen bytes", good.substr(0, 15), "len=15 error: len<16"},
        {"wrong magic", "bsw" + good.substr(3), "magic 0x62-0x73-0x77 error"},
        {"version set", hand_datagram(0x12, payload, true), "ver=1 not supportd"},
        {"payload byte flipped", flipped, "crc check failed"},
        {"datagram cut short", cut, "crc check failed"},
        {"length field too large", hand_datagram(0x02, payload, true, 1), "error: len!=dlen"},
        {"length field too small without a trailer", hand_datagram(0x00, payload, false, -1),
         "error: len!=dlen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(parse(c.datagram), -1);
        EXPECT_TRUE(log.has(LOG2_DBG, c.logged)) << log.dump();
    }
    // Fields of the flag's byte order, with and without a trailer.
    EXPECT_EQ(parse(hand_datagram(0x00, payload, false)), 5);
    EXPECT_EQ(parse(hand_datagram(BSV_NET_F_BIG | BSV_NET_F_CRC, payload, true)), 5);
}

TEST(BsvNet, KeyComesFromTheTargetUrl) {
    uint8_t key[BSV_NET_KEY_SIZE];
    struct Case {
        const char *url;
        int result;
        const char *key_hex;  // expected key when accepted
    };
    // A URL without a `key` parameter gives the default key. Exactly 32 hex digits of either case
    // are accepted and stored in lowercase. An empty value, 31, 33 or 64 digits, or a non-hex
    // character is refused.
    const Case cases[] = {
        {"udps://127.0.0.1:514", 0, k_default_key_hex},
        {"udps://127.0.0.1:514?x=1", 0, k_default_key_hex},
        {"udps://h?key=00112233445566778899AABBCCDDEEFF", 0, "00112233445566778899aabbccddeeff"},
        {"udps://h?a=1&key=ffeeddccbbaa99887766554433221100&b=2", 0,
         "ffeeddccbbaa99887766554433221100"},
        {"udps://h?key=", -1, nullptr},
        {"udps://h?key=00112233445566778899aabbccddeef", -1, nullptr},
        {"udps://h?key=00112233445566778899aabbccddeeff0", -1, nullptr},
        {"udps://h?key=00112233445566778899aabbccddeefg", -1, nullptr},
        {"udps://h?key=0011223344556677889%aabbccddeeff", -1, nullptr},
        {"udps://h?key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", -1,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // Filling with 0xee shows that a refused URL leaves the key buffer untouched.
        memset(key, 0xee, sizeof(key));
        ASSERT_EQ(bsv_net_key_from_url(c.url, key), c.result);
        const std::string got(reinterpret_cast<char *>(key), sizeof(key));
        EXPECT_EQ(to_hex(got), c.key_hex != nullptr ? c.key_hex : std::string(32, 'e'));
    }
    // The key never shows in a URL printed for a log line.
    char shown[STR_URL_BUF_SIZE];
    url_safe_hide_fmt("udps://127.0.0.1:514?key=00112233445566778899aabbccddeeff", shown);
    EXPECT_EQ(std::string(shown).find("0011223344"), std::string::npos) << shown;
}

TEST(BsvNet, DatagramsEncipheredUnderAnotherKeyFailTheirCheck) {
    HostFacts host;
    uint8_t key[BSV_NET_KEY_SIZE];
    ASSERT_EQ(bsv_net_key_parse("000102030405060708090a0b0c0d0e0f", key), 0);
    std::string d;
    {
        NetCrypt on(1, key);
        // Built under a key other than the default and parsed under that same key, it is accepted.
        // Once `NetCrypt` resets to the default key, the deciphered bytes no longer match the
        // trailer.
        d = build(jt_test::log_record(1, 2, "m"));
        EXPECT_EQ(parse(d), BSV_HOST_TYPE);
    }
    LogCapture log;
    EXPECT_EQ(parse(d), -1);
    EXPECT_TRUE(log.has(LOG2_DBG, "crc check failed")) << log.dump();
}

// A record as long as the log layer makes is sent whole up to the datagram's limit: the host
// name and the record are cut together and the cut text ends with a NUL.
TEST(BsvNet, LongRecordsAreCutIntoTheLargestDatagram) {
    HostFacts host;
    NetCrypt plain(0);
    // The record is cut to 1470 bytes, more than fits. Room for host name and record is the
    // 1472-byte largest datagram less the 8-byte head, 34 bytes of fields and the trailer, which
    // leaves 1429.
    const std::string rec = jt_test::log_record(1, 2, std::string(2000, 'm')).substr(0, 1470);
    const std::string d = build(rec);
    ASSERT_EQ(d.size(), BSV_NET_MAX);
    // The record part ends in a NUL just before the trailer. So 1429 less "host1\0" (6) less that
    // NUL leaves 1422 bytes copied from the record.
    EXPECT_EQ(d[d.size() - 2], '\0');
    EXPECT_EQ(d.substr(48, 1429 - 6 - 1), rec.substr(0, 1429 - 6 - 1));
    EXPECT_EQ(parse(d), BSV_HOST_TYPE);

    // The longest host name still leaves the head of the record.
    HostFacts::set_host(std::string(200, 'h'));
    const std::string d2 = build(rec);
    ASSERT_EQ(d2.size(), BSV_NET_MAX);
    // A 200-character host name is cut to 127 characters plus its NUL, starting at offset 42 after
    // the head and fixed fields.
    EXPECT_EQ(d2.substr(42, 128), std::string(127, 'h') + '\0');
    EXPECT_EQ(parse(d2), BSV_HOST_TYPE);

    // Nothing but the record's type and length bound the record given.
    EXPECT_EQ(bsv_net_build(std::string(BSV_NET_MAX, '\0').data(), 0, rec.data(), 0), -1);
    EXPECT_EQ(bsv_net_build(std::string(BSV_NET_MAX, '\0').data(), 0, nullptr, 5), -1);
}

TEST(BsvNet, PayloadGettersStayInsideTheDatagram) {
    HostFacts host;
    NetCrypt plain(0);
    HostFacts::set_host("h");
    // Type id 1 is passed so field 7 can be checked against it.
    std::string d = build(jt_test::log_record(1, 2, "m"), 1);
    ASSERT_EQ(parse(d), BSV_HOST_TYPE);
    bsv_value *schema = bsv_type_open_value(BSV_HOST_TYPE);
    ASSERT_NE(schema, nullptr);
    // The payload is the datagram without its 8-byte head and 1-byte trailer.
    const size_t payload_len = d.size() - 9;
    const char *payload = d.data() + 8;
    EXPECT_EQ(bsv_value_get_u64(schema, payload, payload_len, 0), 0x0011223344556677ULL);
    EXPECT_EQ(bsv_value_get_u16(schema, payload, payload_len, 4), 11);
    EXPECT_EQ(bsv_value_get_u16(schema, payload, payload_len, 7), 1);
    EXPECT_STREQ(bsv_value_get_str(schema, payload, payload_len, 8), "h");
    // A payload that ends inside the host name has no texts to give.
    LogCapture log;
    // 35 bytes end one byte into the host name, so field 8 has no text. 33 bytes end inside the
    // 2-byte type id at bytes 32 to 33, which reads as 0. Each refusal logs one "chk_assert
    // failed" error, hence 2.
    EXPECT_EQ(bsv_value_get_str(schema, payload, 35, 8), nullptr);
    EXPECT_EQ(bsv_value_get_u16(schema, payload, 33, 7), 0);
    EXPECT_EQ(log.count(LOG2_ERR, "chk_assert failed"), 2) << log.dump();
    bsv_value_exit(schema);
}

TEST(BsvNet, IdsReadAsNames) {
    struct Case {
        const char *(*fn)(const char *);
        const char *id;
        const char *name;
    };
    const Case cases[] = {
        {bsv_app_id_2_str, "11", "jtdd"},         {bsv_app_id_2_str, "1", "unkown(1)"},
        {bsv_app_id_2_str, "10", "unkown(10)"},   {bsv_app_id_2_str, "0", "unkown(0)"},
        {bsv_os_id_2_str, "2", "linux"},          {bsv_os_id_2_str, "5", "freebsd"},
        {bsv_os_id_2_str, "6", "unkown(6)"},      {bsv_arch_id_2_str, "2", "x64"},
        {bsv_arch_id_2_str, "25", "loongarch64"}, {bsv_arch_id_2_str, "42", "unkown(42)"},
    };
    // Unknown ids read as "unkown(n)" with the given text. Unknown, empty or null names give id 0.
    for (const Case &c : cases) EXPECT_STREQ(c.fn(c.id), c.name) << c.id;
    EXPECT_EQ(bsv_app_name_2_id("jtdd"), 11);
    EXPECT_EQ(bsv_app_name_2_id("jtsd"), 0);
    EXPECT_EQ(bsv_app_name_2_id(""), 0);
    EXPECT_EQ(bsv_app_name_2_id(nullptr), 0);
}

// An independent decoder reads what this layer writes: plain and enciphered datagrams, a key of
// the URL, the largest datagram, and the refusals.
TEST(BsvNetPeer, PythonDecoderReadsOurDatagrams) {
    HostFacts host;
    uint8_t key[BSV_NET_KEY_SIZE];
    const std::string other_key = "000102030405060708090a0b0c0d0e0f";
    ASSERT_EQ(bsv_net_key_parse(other_key.c_str(), key), 0);
    const std::string rec = jt_test::log_record(1700000000, 654321, "hello peer");
    const std::string long_rec =
        jt_test::log_record(1700000000, 1, std::string(2000, 'q')).substr(0, 1470);

    // The rows are 0 plain, 1 the largest plain datagram, 2 enciphered under the default key and 3
    // under another key with that key given. Row 4 is under the other key but decoded with the
    // default one, and row 5 is row 0 with a record byte flipped.
    std::vector<jt_test::BsvKeyed> rows;
    {
        NetCrypt off(0);
        rows.push_back({k_default_key_hex, build(rec)});
        rows.push_back({k_default_key_hex, build(long_rec)});
    }
    {
        NetCrypt on(1);
        rows.push_back({k_default_key_hex, build(rec)});
    }
    {
        NetCrypt on(1, key);
        rows.push_back({other_key, build(rec)});
        rows.push_back({k_default_key_hex, build(rec)});  // the wrong key
    }
    std::string flipped = rows[0].datagram;
    flipped[70] ^= 1;
    rows.push_back({k_default_key_hex, flipped});

    std::vector<jt_test::BsvFields> decoded = jt_test::bsv_decode(rows);
    ASSERT_EQ(decoded.size(), rows.size());
    const std::string arch = std::to_string(PL_ARCH_ID);
    // The fully read rows. Flags are 2 when plain and 6 when enciphered, and the record fields are
    // those `log_record` writes.
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        auto &f = decoded[i];
        EXPECT_EQ(f["type"], "5");
        EXPECT_EQ(f["flags"], i == 0 ? "2" : "6");
        EXPECT_EQ(f["sid"], std::to_string(0x0011223344556677ULL));
        EXPECT_EQ(f["bid"], "1700000000");
        EXPECT_EQ(f["stime"], "1700000100");
        EXPECT_EQ(f["ver_id"], std::to_string(0x01070700));
        EXPECT_EQ(f["app_id"], "11");
        EXPECT_EQ(f["os_id"], "2");
        EXPECT_EQ(f["arch_id"], arch);
        EXPECT_EQ(f["type_id"], "1");
        EXPECT_EQ(f["hostname"], "host1");
        EXPECT_EQ(f["sec"], "1700000000");
        EXPECT_EQ(f["usec"], "654321");
        EXPECT_EQ(f["pid"], "4242");
        EXPECT_EQ(f["tid"], "4343");
        EXPECT_EQ(f["level"], "7");
        EXPECT_EQ(f["tag"], "tg");
        EXPECT_EQ(f["tid_name"], "main_4343");
        EXPECT_EQ(f["file"], "src/x.cpp");
        EXPECT_EQ(f["func"], "fn");
        EXPECT_EQ(f["msg"], "hello peer");
    }
    EXPECT_EQ(decoded[1]["len"], "1472");
    // The message gets 1429 bytes less the 6 of "host1\0", the record's 21 bytes of fixed fields
    // (8 + 4 + 4 + 4 + 1 as read in the log test), 29 for the texts before the message, and its
    // closing NUL.
    EXPECT_EQ(decoded[1]["msg"].size(), 1429u - 6 - 21 - 29 - 1) << decoded[1]["line"];
    // The wrong key and the flipped byte are both caught by the decoder's trailer check.
    EXPECT_EQ(decoded[4]["line"], "ERR crc check failed");
    EXPECT_EQ(decoded[5]["line"], "ERR crc check failed");
}

}  // namespace
