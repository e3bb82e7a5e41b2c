// "bsv" datagrams: building behind the host header, checking, enciphering and the id texts.
#include "libbsv/bsv_net.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libbsv/bsv_log.h"
#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/env/mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"
#include "libpal/utils/id_name.h"

namespace {

// Tag "bsv" is one that bsv_write_log turns away, so these messages never become log records and
// cannot loop back into datagrams.
#define BSV_LOG(level, ...) \
    log2_printf(nullptr, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr char k_magic[3] = {'b', 's', 'v'};
// The shortest datagram bsv_parse_net_type accepts; any shorter length is refused before the magic
// is read.
constexpr size_t k_min_len = 16;
using net_key = std::array<uint8_t, BSV_NET_KEY_SIZE>;
constexpr net_key k_default_key = {0x5e, 0x0c, 0x93, 0xa7, 0xd1, 0xf2, 0x4b, 0x86,
                                   0xc0, 0x7e, 0x39, 0xa5, 0xf2, 0xd1, 0x8b, 0x64};

constinit std::atomic<bool> g_crypt{false};
// The key is read for every enciphered datagram and replaced during configuration; the lock
// keeps a reader from seeing half of an old and half of a new key.
constinit pl_mutex g_key_lock{PTHREAD_MUTEX_INITIALIZER};
constinit net_key g_key = k_default_key;

// Copies the key under the lock, so the RC4 setup that follows runs without holding it.
void copy_key(uint8_t out[BSV_NET_KEY_SIZE]) {
    pl_mutex_guard lock(&g_key_lock);
    memcpy(out, g_key.data(), BSV_NET_KEY_SIZE);
}

// RC4 from the start of its keystream under the process's key.
void rc4_datagram(uint8_t *data, size_t len) {
    uint8_t key[BSV_NET_KEY_SIZE];
    copy_key(key);
    pl_rc4_ctx rc4;
    pl_rc4_init(&rc4, key, sizeof(key));
    pl_rc4_crypt(&rc4, data, data, len);
    memset(key, 0, sizeof(key));
    memset(&rc4, 0, sizeof(rc4));
}

// Each pair is looked up in both directions: id to name for the id texts, and name to id for the
// host header's app_id.
constexpr pl_id_name k_app_ids[] = {{11, "jtdd"}};
constexpr pl_id_name k_os_ids[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};
constexpr pl_id_name k_arch_ids[] = {
    {1, "x86"},   {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
    {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"},
};

template <size_t N>
const char *id_text(const char *id, const pl_id_name (&table)[N]) {
    // A null id counts as 0; otherwise the text is read as a decimal number before the lookup.
    const int32_t v = id != nullptr ? str_atoi(id) : 0;
    return static_cast<const char *>(pl_id_2_name(v, table, static_cast<int>(N)));
}

}  // namespace

int bsv_net_build(void *buf, int type_id, const void *record, int len) {
    if (buf == nullptr || record == nullptr || len <= 0) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    // Read once, so the flags byte and the enciphering below always agree for this datagram, even
    // if the setting changes meanwhile.
    const bool crypt = g_crypt.load(std::memory_order_relaxed);
    const uint8_t flags = BSV_NET_F_CRC | (crypt ? BSV_NET_F_CRYPT : 0);

    memcpy(out + offsetof(bsv_net_head, magic), k_magic, sizeof(k_magic));
    out[offsetof(bsv_net_head, flags)] = flags;
    store_le<uint16_t>(out + offsetof(bsv_net_head, type), BSV_HOST_TYPE);

    // The facts of start-up once it has recorded them; zeros and no name before.
    const app_sys_info &sys = g_app.sys;
    const bool started = sys.started.load(std::memory_order_acquire) != 0;
    uint8_t *host = out + sizeof(bsv_net_head);
    store_le<uint64_t>(host + offsetof(bsv_host_head, sid), started ? pl_host_id() : 0);
    store_le<uint64_t>(host + offsetof(bsv_host_head, bid),
                       started ? static_cast<uint64_t>(sys.bid) : 0);
    store_le<uint64_t>(host + offsetof(bsv_host_head, stime),
                       started ? static_cast<uint64_t>(sys.stime) : 0);
    store_le<uint32_t>(host + offsetof(bsv_host_head, ver_id), g_app.ver_id);
    store_le<uint16_t>(host + offsetof(bsv_host_head, app_id),
                       static_cast<uint16_t>(bsv_app_name_2_id(g_app.app_name)));
    host[offsetof(bsv_host_head, os_id)] = PL_OS_ID;
    host[offsetof(bsv_host_head, arch_id)] = PL_ARCH_ID;
    // A type_id of 0 means the log record type; bsv_get_log_type also registers the log channel on
    // its first call.
    store_le<uint16_t>(host + offsetof(bsv_host_head, type_id),
                       static_cast<uint16_t>(type_id != 0 ? type_id : bsv_get_log_type()));

    // Host name and record, cut together so that the datagram stays within BSV_NET_MAX
    // bytes; a cut text ends with a NUL.
    uint8_t *data = host + sizeof(bsv_host_head);
    const char *name = started ? sys.hostname : "";
    // The length counts the NUL, so "srv1" takes 5 bytes; strnlen stops one short of the array in
    // case the stored name has no terminator.
    const size_t name_len = strnlen(name, sizeof(sys.hostname) - 1) + 1;
    size_t n = std::min(name_len, BSV_NET_HOST_DATA_MAX);
    memcpy(data, name, n);
    data[n - 1] = '\0';
    // The record gets whatever room the name leaves: after a 5-byte name 1424 bytes remain, so a
    // 1470-byte log record is cut to 1424 bytes and its last byte becomes a NUL.
    const size_t rec_len = std::min(static_cast<size_t>(len), BSV_NET_HOST_DATA_MAX - n);
    memcpy(data + n, record, rec_len);
    n += rec_len;
    if (rec_len < static_cast<size_t>(len)) data[n - 1] = '\0';

    const size_t content = sizeof(bsv_net_head) + sizeof(bsv_host_head) + n;
    const bool crc = (flags & BSV_NET_F_CRC) != 0;
    // With a CRC the content must stay below BSV_NET_MAX, so that content plus the one trailer
    // byte fits the buffer.
    if (crc && content >= BSV_NET_MAX) return -1;
    const size_t total = content + (crc ? 1 : 0);
    store_le<uint16_t>(out + offsetof(bsv_net_head, len), static_cast<uint16_t>(total));
    if (crc) {
        // The CRC covers flags through the end of the payload and is taken before enciphering, so
        // a receiver must decipher first and check afterwards.
        out[content] = hash_crc8(out + offsetof(bsv_net_head, flags),
                                 content - offsetof(bsv_net_head, flags), 0);
    }
    if (crypt) {
        // Enciphering starts at the length field, so the magic and flags stay readable and a
        // receiver can tell from them whether to decipher.
        rc4_datagram(out + offsetof(bsv_net_head, len), total - offsetof(bsv_net_head, len));
    }
    return static_cast<int>(total);
}

int bsv_parse_net_type(void *datagram, int len) {
    if (datagram == nullptr || len < static_cast<int>(k_min_len)) {
        BSV_LOG(LOG2_DBG, "len=%d error: len<16 \n", len);
        return -1;
    }
    auto *d = static_cast<uint8_t *>(datagram);
    if (memcmp(d, k_magic, sizeof(k_magic)) != 0) {
        BSV_LOG(LOG2_DBG, "magic 0x%x-0x%x-0x%x error\n", d[0], d[1], d[2]);
        return -1;
    }
    const uint8_t flags = d[offsetof(bsv_net_head, flags)];
    // Bits 4 to 7 hold the version; any value of 16 or more means a version other than 0.
    if (flags >= 16) {
        BSV_LOG(LOG2_DBG, "ver=%d not supportd\n", flags >> 4);
        return -1;
    }
    const size_t n = static_cast<size_t>(len);
    if (flags & BSV_NET_F_CRYPT) {
        // Deciphers in place before any further check, because the CRC, the length and the type
        // are all enciphered; a later failure leaves the buffer deciphered.
        rc4_datagram(d + offsetof(bsv_net_head, len), n - offsetof(bsv_net_head, len));
    }
    if ((flags & BSV_NET_F_CRC) &&
        hash_crc8(d + offsetof(bsv_net_head, flags), n - 4, 0) != d[n - 1]) {
        BSV_LOG(LOG2_DBG, "crc check failed\n");
        return -1;
    }
    const bool big = (flags & BSV_NET_F_BIG) != 0;
    const uint8_t *len_at = d + offsetof(bsv_net_head, len);
    // The length field is read only after deciphering, and in the byte order the datagram's flags
    // name.
    const uint16_t dlen = big ? load_be<uint16_t>(len_at) : load_le<uint16_t>(len_at);
    if (dlen != n) {
        BSV_LOG(LOG2_DBG, "len=%d dlen=%d endian=%d error: len!=dlen\n", len, dlen, big ? 1 : 0);
        return -1;
    }
    const uint8_t *type_at = d + offsetof(bsv_net_head, type);
    return big ? load_be<uint16_t>(type_at) : load_le<uint16_t>(type_at);
}

void bsv_net_set_crypt(int on) {
    g_crypt.store(on != 0, std::memory_order_relaxed);
}

int bsv_net_get_crypt() {
    return g_crypt.load(std::memory_order_relaxed) ? 1 : 0;
}

void bsv_net_set_key(const uint8_t key[BSV_NET_KEY_SIZE]) {
    pl_mutex_guard lock(&g_key_lock);
    // A null key restores the default key.
    memcpy(g_key.data(), key != nullptr ? key : k_default_key.data(), BSV_NET_KEY_SIZE);
}

int bsv_net_key_parse(const char *hex, uint8_t key[BSV_NET_KEY_SIZE]) {
    // Exactly 32 digits are required, so both a short text and a long one are refused before any
    // decoding.
    if (hex == nullptr || key == nullptr || strlen(hex) != 2 * BSV_NET_KEY_SIZE) return -1;
    uint8_t bytes[BSV_NET_KEY_SIZE];
    // Decodes into a local buffer, so key changes only when all 16 bytes decode.
    if (str_hex_decode_bin(hex, 0, bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes)))
        return -1;
    memcpy(key, bytes, sizeof(bytes));
    // Clears the local copy of the key bytes once they have been handed over.
    memset(bytes, 0, sizeof(bytes));
    return 0;
}

int bsv_net_key_from_url(const char *url, uint8_t key[BSV_NET_KEY_SIZE]) {
    if (url == nullptr || key == nullptr) return -1;
    if (!url_query_has_key(url, "key")) {
        memcpy(key, k_default_key.data(), BSV_NET_KEY_SIZE);
        return 0;
    }
    // Room for one digit too many, so that a longer text is refused rather than cut.
    char hex[2 * BSV_NET_KEY_SIZE + 2];
    const int r =
        url_get_query_val(url, "key", "", hex, sizeof(hex)) == 0 ? bsv_net_key_parse(hex, key) : -1;
    memset(hex, 0, sizeof(hex));
    return r;
}

const char *bsv_app_id_2_str(const char *id) {
    return id_text(id, k_app_ids);
}

const char *bsv_os_id_2_str(const char *id) {
    return id_text(id, k_os_ids);
}

const char *bsv_arch_id_2_str(const char *id) {
    return id_text(id, k_arch_ids);
}

int bsv_app_name_2_id(const char *name) {
    if (name == nullptr || *name == '\0') return 0;
    const int32_t id = pl_name_2_id(name, k_app_ids, static_cast<int>(std::size(k_app_ids)));
    // A failed lookup comes back as a negative id and is reported as 0, the same as an unknown
    // name.
    return id < 0 ? 0 : id;
}
