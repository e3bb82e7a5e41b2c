// "bsv" datagrams: a record wrapped in the host header, with a CRC-8 trailer and optional RC4
// enciphering; building, checking, the datagram key and the texts of the host header's ids.
//
// A datagram is an 8-byte head (magic "bsv", flags, total length, record type), the payload
// record and, with flag BSV_NET_F_CRC, a CRC-8 (polynomial 0x07, from 0) of the bytes from
// offset 3 to the end of the payload. With flag BSV_NET_F_CRYPT everything from offset 4 on
// (length, type, payload, trailer) is enciphered with RC4 under the 16-byte datagram key, the
// keystream started afresh for each datagram. Multi-byte fields are little-endian unless flag
// BSV_NET_F_BIG is set; this program always builds little-endian datagrams.
//
// The enciphering hides the content from a casual look only: RC4 with a key shared by every
// sender and receiver authenticates no sender, and the CRC-8 guards against accidents only.
#pragma once

#include <cstddef>
#include <cstdint>

struct bsv_net_head {
    char magic[3];  // "bsv"
    uint8_t flags;  // BSV_NET_F_*; bits 4-7 the version, 0
    uint16_t len;   // the whole datagram, trailer included
    uint16_t type;  // record type of the payload
};
static_assert(sizeof(bsv_net_head) == 8);

// The host header that this program's payloads start with (record type 5), followed by the
// host name with its NUL and the wrapped record.
struct __attribute__((packed)) bsv_host_head {
    uint64_t sid;    // machine id: the first MAC address as a number
    uint64_t bid;    // boot time, seconds since the epoch
    uint64_t stime;  // process start, seconds since the epoch
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;  // record type of the wrapped record
};
static_assert(sizeof(bsv_host_head) == 34);

inline constexpr uint8_t BSV_NET_F_BIG = 0x01;
inline constexpr uint8_t BSV_NET_F_CRC = 0x02;
inline constexpr uint8_t BSV_NET_F_CRYPT = 0x04;
inline constexpr int BSV_HOST_TYPE = 5;
// The largest datagram built: content (head, host header, host name and record) below this
// size, plus the trailer.
inline constexpr size_t BSV_NET_MAX = 1472;
// Host name and record together are cut to this many bytes, the last one a NUL.
inline constexpr size_t BSV_NET_HOST_DATA_MAX =
    BSV_NET_MAX - 1 - sizeof(bsv_net_head) - sizeof(bsv_host_head);
static_assert(BSV_NET_HOST_DATA_MAX == 1429);
inline constexpr size_t BSV_NET_KEY_SIZE = 16;

// ---- Building and checking ------------------------------------------------------------------

// Builds into buf (BSV_NET_MAX bytes) the datagram of record (len bytes) of type type_id (0:
// the log record type) behind this host's header: flags 0x02, 0x06 while enciphering is on.
// The datagram's length, or -1 when record is null or len is not positive.
int bsv_net_build(void *buf, int type_id, const void *record, int len);
// Checks a received datagram of len bytes and deciphers it in place (with the process's key)
// when it is enciphered: length at least 16, magic, version 0, CRC-8 when present, the length
// field equal to len. The record type at offset 6, or -1 (each failure logged at dbg with
// tag "bsv"; the buffer may be left deciphered).
int bsv_parse_net_type(void *datagram, int len);

// ---- Enciphering and the key --------------------------------------------------------------
// Process-wide; set during configuration. The key's default is
// 5e0c93a7d1f24b86c07e39a5f2d18b64.

// Whether datagrams built from now on are enciphered.
void bsv_net_set_crypt(int on);
int bsv_net_get_crypt();
// Replaces the key of built and checked datagrams; null restores the default.
void bsv_net_set_key(const uint8_t key[BSV_NET_KEY_SIZE]);
// The 16 bytes of a text of exactly 32 hexadecimal digits into key: 0, or -1 with key
// untouched.
int bsv_net_key_parse(const char *hex, uint8_t key[BSV_NET_KEY_SIZE]);
// The key named by the "key" query item of a target URL, the default when it has none: 0, or
// -1 with key untouched when the item is not 32 hexadecimal digits. Logs nothing, and never
// the key: the caller reports the failure.
int bsv_net_key_from_url(const char *url, uint8_t key[BSV_NET_KEY_SIZE]);

// ---- Ids of the host header ------------------------------------------------------------------

// The names of decimal id texts: applications ("jtdd" 11), operating systems (1 "windows",
// 2 "linux", 3 "macosx", 4 "iphone", 5 "freebsd"), processors (1 "x86", 2 "x64", 10 "arm64",
// 12 "armv4tl", 20 "mips", 24 "loongarch32", 25 "loongarch64"); any other id reads
// "unkown(<id>)" (a text of the calling thread, overwritten by its next miss).
const char *bsv_app_id_2_str(const char *id);
const char *bsv_os_id_2_str(const char *id);
const char *bsv_arch_id_2_str(const char *id);
// The application id of a program name; 0 for an empty or unknown name.
int bsv_app_name_2_id(const char *name);
