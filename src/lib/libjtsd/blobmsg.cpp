// Typed attribute messages: layout accessors, the growable buffer, adders, checks and parsers.
#include "libjtsd/blobmsg.h"

#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/basic/byte_order.h"

namespace {

// Growth step of the default grow callback.
constexpr int k_grow_step = 256;
// The largest end offset of any attribute: the root starts at offset 0 and its raw length must
// fit the 24-bit field, so every attribute inside it fits too.
constexpr int64_t k_max_end = BLOB_ATTR_LEN_MASK & ~3u;
constexpr size_t k_max_name = 0xffff;

const uint8_t *bytes(const blob_attr *attr) {
    return reinterpret_cast<const uint8_t *>(attr);
}
uint8_t *bytes(blob_attr *attr) {
    return reinterpret_cast<uint8_t *>(attr);
}
// buf points just past the headroom, and every offset in this file, nest positions included, is
// counted from here.
uint8_t *base(blob_buf *b) {
    return static_cast<uint8_t *>(b->buf);
}

// Rounds up to a multiple of 4: 9 gives 12, and 12 stays 12.
constexpr int64_t pad4(int64_t n) {
    return (n + 3) & ~int64_t{3};
}

// Writes the whole header word at once. Callers keep id within 0..127, so the shift into bits
// 24-30 cannot reach the named bit 31.
void set_header(blob_attr *attr, bool named, int id, uint32_t raw) {
    store_be<uint32_t>(bytes(attr), (named ? BLOB_ATTR_NAMED : 0) |
                                        (static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) |
                                        (raw & BLOB_ATTR_LEN_MASK));
}

// Keeps the named flag and the id, and replaces only the 24-bit length.
void set_raw_len(blob_attr *attr, int64_t raw) {
    const uint32_t word = load_be<uint32_t>(bytes(attr));
    store_be<uint32_t>(bytes(attr), (word & ~BLOB_ATTR_LEN_MASK) |
                                        (static_cast<uint32_t>(raw) & BLOB_ATTR_LEN_MASK));
}

// Positions survive a move of the buffer only as offsets, so pointers are turned into offsets with
// this before any growth.
int64_t offset_of(blob_buf *b, const void *p) {
    return static_cast<const uint8_t *>(p) - base(b);
}

// Grows by whole 256-byte steps beyond need: need 10 adds 256, and need 256 adds 512. A
// zero-filled buffer starts from length 0, so blob_buf_init's need of 4 yields 256 bytes. The
// block is reallocated from its true start, buf minus the headroom.
int grow_default(blob_buf *b, int need) {
    if (need <= 0) return 0;
    const int64_t old_len = b->buf != nullptr ? b->buflen : 0;
    const int64_t add = (static_cast<int64_t>(need) / k_grow_step + 1) * k_grow_step;
    const int64_t len = old_len + add;
    // Keeps both the headroom plus the length and buflen within int32_t; on failure nothing has
    // been changed.
    if (len > INT32_MAX - BLOB_BUF_HEADROOM) return -1;
    uint8_t *old = b->buf != nullptr ? base(b) - BLOB_BUF_HEADROOM : nullptr;
    auto *mem =
        static_cast<uint8_t *>(os_realloc(old, static_cast<size_t>(BLOB_BUF_HEADROOM + len)));
    if (mem == nullptr) return -1;
    memset(mem + BLOB_BUF_HEADROOM + old_len, 0, static_cast<size_t>(add));
    b->buf = mem + BLOB_BUF_HEADROOM;
    b->buflen = static_cast<int32_t>(len);
    return 0;
}

// Makes the buffer hold at least end bytes; the head is kept as an offset across a move.
bool ensure(blob_buf *b, int64_t end) {
    if (end > k_max_end) return false;
    const int64_t have = b->buf != nullptr ? b->buflen : 0;
    if (end <= have) return true;
    // The head pointer would dangle if grow moved buf, so it is kept as an offset and rebuilt
    // below. Without a head, offset 0 is used.
    const int64_t head = b->head != nullptr ? offset_of(b, b->head) : 0;
    if (b->grow == nullptr || b->grow(b, static_cast<int>(end - have)) != 0) return false;
    // A caller's grow callback may report success without giving enough room, so the result is
    // checked again.
    if (b->buf == nullptr || b->buflen < end) return false;
    b->head = reinterpret_cast<blob_attr *>(base(b) + head);
    return true;
}

// Where the next attribute goes: the head's padded end, or -1 without a head.
int64_t append_pos(blob_buf *b) {
    // The head's raw length counts everything added to it, so its padded end is the first free
    // byte. A fresh root of raw length 4 at offset 0 puts the first attribute at offset 4.
    if (b->buf == nullptr || b->head == nullptr) return -1;
    return offset_of(b, b->head) + blob_padded_len(b->head);
}

// Places a new attribute with room for len payload bytes (copied from data when given) at the
// head's padded end and counts it in the head. Null, with nothing changed, when it cannot.
blob_attr *add(blob_buf *b, int id, bool named, const char *name, const void *data, int len) {
    // All checks come before ensure and the first write, so a failure leaves the message exactly
    // as it was.
    if (id < 0 || id > 127 || len < 0) return nullptr;
    const size_t namelen = named && name != nullptr ? strlen(name) : 0;
    if (namelen > k_max_name) return nullptr;
    // A name "ab" gives a name header of (2 + 6) & ~3 = 8: two length bytes, the name, its NUL and
    // three zero bytes.
    const int64_t hdr = named ? blobmsg_hdrlen(static_cast<int>(namelen)) : 0;
    // The header word, the name header and the payload, without padding: "ab" with a 4-byte
    // payload gives 4 + 8 + 4 = 16.
    const int64_t raw = 4 + hdr + len;
    const int64_t pos = append_pos(b);
    if (pos < 0 || raw > BLOB_ATTR_LEN_MASK) return nullptr;
    const int64_t end = pos + pad4(raw);
    if (!ensure(b, end)) return nullptr;

    auto *attr = reinterpret_cast<blob_attr *>(base(b) + pos);
    uint8_t *p = bytes(attr);
    set_header(attr, named, id, static_cast<uint32_t>(raw));
    if (named) {
        p[4] = static_cast<uint8_t>(namelen >> 8);
        p[5] = static_cast<uint8_t>(namelen);
        if (namelen > 0) memcpy(p + 6, name, namelen);
        // Zeros the NUL and the name padding, hdr - 2 - namelen bytes, which is 4 for "ab".
        memset(p + 6 + namelen, 0, static_cast<size_t>(hdr - 2 - static_cast<int64_t>(namelen)));
    }
    if (data != nullptr && len > 0) memcpy(p + 4 + hdr, data, static_cast<size_t>(len));
    // Zeros the padding from the raw end to the padded end.
    memset(p + raw, 0, static_cast<size_t>(end - pos - raw));
    // The head's own length is first rounded up to 4, then extended by the new attribute's padded
    // size, so the head's padded end lands right after the new attribute.
    set_raw_len(b->head, blob_padded_len(b->head) + (end - pos));
    return attr;
}

// The attribute right after the head's padded end (a reserved string), or null.
blob_attr *pending(blob_buf *b) {
    // A string reserved by blobmsg_alloc_string is left out of the head's length, so it sits at
    // the head's padded end. The 6 bytes make sure its header word and name length lie inside the
    // buffer.
    const int64_t pos = append_pos(b);
    if (pos < 0 || pos + 6 > b->buflen) return nullptr;
    return reinterpret_cast<blob_attr *>(base(b) + pos);
}

// Walks len bytes of attributes: an attribute is visited only when its header lies inside the
// remaining bytes, its raw length covers its own header and its padded length fits what
// remains. fn returns false to stop.
template <typename Fn>
void walk(const void *data, int64_t len, Fn fn) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (p != nullptr && len >= 4) {
        const auto *attr = reinterpret_cast<const blob_attr *>(p);
        const uint32_t raw = blob_raw_len(attr);
        const int64_t padded = pad4(raw);
        // A raw length below 4 would not advance, and a padded length beyond the remaining bytes
        // would read past them; either ends the whole walk. With 10 bytes left, an attribute of
        // raw length 9 pads to 12 and stops it.
        if (raw < 4 || padded > len) return;
        if (!fn(attr)) return;
        p += padded;
        len -= padded;
    }
}

// Payload bounds of a named attribute: false when the name header does not fit inside it.
bool named_payload(const blob_attr *attr, int64_t *hdr) {
    const int64_t body = blob_len(attr);
    // Fewer than 2 body bytes leave no room for the name length itself.
    if (body < 2) return false;
    const int n = load_be<uint16_t>(bytes(attr) + 4);
    *hdr = blobmsg_hdrlen(n);
    // The name, its NUL and the padding must all lie inside the attribute: a name running to
    // the attribute's end would put its NUL and the payload outside it.
    if (body < *hdr) return false;
    // Since hdr is at least n + 3, the byte at 6 + n lies before 4 + hdr. For n = 5, hdr is 8, and
    // the NUL at byte 11 is inside the 12 bytes checked.
    return bytes(attr)[6 + n] == 0;
}

}  // namespace

// ---- Accessors ----------------------------------------------------------------------------

uint32_t blob_raw_len(const blob_attr *attr) {
    return load_be<uint32_t>(bytes(attr)) & BLOB_ATTR_LEN_MASK;
}

int blob_len(const blob_attr *attr) {
    return static_cast<int>(blob_raw_len(attr)) - 4;
}

uint32_t blob_padded_len(const blob_attr *attr) {
    return static_cast<uint32_t>(pad4(blob_raw_len(attr)));
}

int blob_id(const blob_attr *attr) {
    // The header is big-endian, so byte 0 holds bits 24-31: its low 7 bits are the id and its bit
    // 7 the named flag.
    return bytes(attr)[0] & 0x7f;
}

bool blob_is_named(const blob_attr *attr) {
    return (bytes(attr)[0] & 0x80) != 0;
}

void *blob_data(const blob_attr *attr) {
    return const_cast<uint8_t *>(bytes(attr) + 4);
}

blob_attr *blob_next(const blob_attr *attr) {
    return reinterpret_cast<blob_attr *>(const_cast<uint8_t *>(bytes(attr)) +
                                         blob_padded_len(attr));
}

int blobmsg_namelen(const blob_attr *attr) {
    return blob_is_named(attr) ? load_be<uint16_t>(bytes(attr) + 4) : 0;
}

const char *blobmsg_name(const blob_attr *attr) {
    return blob_is_named(attr) ? reinterpret_cast<const char *>(bytes(attr) + 6) : "";
}

void *blobmsg_data(const blob_attr *attr) {
    // For a 2-byte name the payload starts at 4 + 8 = 12.
    const int hdr = blob_is_named(attr) ? blobmsg_hdrlen(blobmsg_namelen(attr)) : 0;
    return const_cast<uint8_t *>(bytes(attr) + 4 + hdr);
}

int blobmsg_data_len(const blob_attr *attr) {
    const int hdr = blob_is_named(attr) ? blobmsg_hdrlen(blobmsg_namelen(attr)) : 0;
    // Clamped so that a named attribute shorter than its own name header reports 0 rather than a
    // negative length.
    const int len = blob_len(attr) - hdr;
    return len > 0 ? len : 0;
}

// These getters read the payload without a length check. Only blobmsg_check_attr's exact-size rule
// for each integer type, such as 4 bytes for type 6, keeps them inside the attribute.
uint8_t blobmsg_get_u8(const blob_attr *attr) {
    return *static_cast<const uint8_t *>(blobmsg_data(attr));
}

uint16_t blobmsg_get_u16(const blob_attr *attr) {
    return load_be<uint16_t>(static_cast<const uint8_t *>(blobmsg_data(attr)));
}

uint32_t blobmsg_get_u32(const blob_attr *attr) {
    return load_be<uint32_t>(static_cast<const uint8_t *>(blobmsg_data(attr)));
}

uint64_t blobmsg_get_u64(const blob_attr *attr) {
    return load_be<uint64_t>(static_cast<const uint8_t *>(blobmsg_data(attr)));
}

const char *blobmsg_get_string(const blob_attr *attr) {
    return static_cast<const char *>(blobmsg_data(attr));
}

// ---- The message buffer ---------------------------------------------------------------------

int blob_buf_init(blob_buf *buf, int id) {
    if (buf == nullptr || id < 0 || id > 127) return -1;
    if (buf->grow == nullptr) buf->grow = grow_default;
    // With no head, ensure works from offset 0. On a buffer already in use no growth is needed,
    // and the root is rewritten with length 4, dropping the old message.
    buf->head = nullptr;
    if (!ensure(buf, 4)) return -1;
    buf->head = static_cast<blob_attr *>(buf->buf);
    set_header(buf->head, false, id, 4);
    return 0;
}

void blob_buf_free(blob_buf *buf) {
    if (buf == nullptr) return;
    // Releases the block from its true start, which is why a grow callback must keep the headroom
    // in front of buf.
    if (buf->buf != nullptr) os_free(base(buf) - BLOB_BUF_HEADROOM);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

blob_attr *blob_new(blob_buf *buf, int id, int len) {
    return add(buf, id, false, nullptr, nullptr, len);
}

blob_attr *blob_put(blob_buf *buf, int id, const void *data, int len) {
    return add(buf, id, false, nullptr, data, len);
}

blob_attr *blob_put_raw(blob_buf *buf, const void *attr, int len) {
    if (attr == nullptr || len < 4) return nullptr;
    const auto *src = static_cast<const blob_attr *>(attr);
    const uint32_t raw = blob_raw_len(src);
    // The raw length must cover its own header and stay within the len bytes given, so the copy
    // below reads only those bytes.
    if (raw < 4 || raw > static_cast<uint32_t>(len)) return nullptr;
    // add reserves the room, counts it in the head and zeros the padding. The copy then overwrites
    // the whole attribute, header included, so a named source stays named.
    blob_attr *dst = add(buf, blob_id(src), false, nullptr, nullptr, static_cast<int>(raw) - 4);
    if (dst == nullptr) return nullptr;
    memcpy(dst, src, raw);
    return dst;
}

int blob_nest_start(blob_buf *buf, int id) {
    if (buf == nullptr || buf->head == nullptr) return -1;
    // The outer position is kept as an offset because adding the inner attribute may move the
    // buffer.
    const int64_t outer = offset_of(buf, buf->head);
    blob_attr *inner = blob_new(buf, id, 0);
    if (inner == nullptr) return -1;
    // The outer already counts the inner's 4-byte header through add; everything added from now on
    // lengthens the inner only.
    buf->head = inner;
    return static_cast<int>(outer);
}

int blob_nest_end(blob_buf *buf, int pos) {
    if (buf == nullptr || buf->head == nullptr || pos < 0 || (pos & 3) != 0 ||
        pos >= offset_of(buf, buf->head)) {
        return -1;
    }
    auto *outer = reinterpret_cast<blob_attr *>(base(buf) + pos);
    // Example: a root of raw 4 at offset 0; blob_nest_start puts an inner at offset 4, making the
    // root 8; a 16-byte attribute makes the inner 20; closing sets the root to 8 + 16 = 24, its
    // header plus the inner's 20 bytes.
    set_raw_len(outer, blob_padded_len(outer) + blob_len(buf->head));
    buf->head = outer;
    return 0;
}

int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, int len) {
    // A null name becomes "", so the attribute is still named, with name length 0.
    return add(buf, type, true, name != nullptr ? name : "", data, len) != nullptr ? 0 : -1;
}

int blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t value) {
    uint8_t be[8];
    store_be<uint64_t>(be, value);
    return blobmsg_add_field(buf, BLOBMSG_INT64, name, be, sizeof(be));
}

int blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t value) {
    uint8_t be[4];
    store_be<uint32_t>(be, value);
    return blobmsg_add_field(buf, BLOBMSG_INT32, name, be, sizeof(be));
}

int blobmsg_add_string(blob_buf *buf, const char *name, const char *text) {
    if (text == nullptr) text = "";
    // The payload includes the NUL, so "hi" is stored as 3 bytes.
    const size_t len = strlen(text) + 1;
    if (len > BLOB_ATTR_LEN_MASK) return -1;
    return blobmsg_add_field(buf, BLOBMSG_STRING, name, text, static_cast<int>(len));
}

int blobmsg_add_data(blob_buf *buf, const char *name, const void *data, int len) {
    return blobmsg_add_field(buf, BLOBMSG_DATA, name, data, len);
}

blob_attr *blobmsg_reserve_data(blob_buf *buf, const char *name, int len, void **payload) {
    blob_attr *attr = add(buf, BLOBMSG_DATA, true, name != nullptr ? name : "", nullptr, len);
    if (payload != nullptr) *payload = attr != nullptr ? blobmsg_data(attr) : nullptr;
    return attr;
}

void *blobmsg_alloc_data(blob_buf *buf, const char *name, int len) {
    void *payload = nullptr;
    blobmsg_reserve_data(buf, name, len, &payload);
    return payload;
}

int blobmsg_fix_data_len(blob_buf *buf, blob_attr *attr, int len) {
    if (buf == nullptr || buf->head == nullptr || attr == nullptr || len < 0) return -1;
    const int64_t head = offset_of(buf, buf->head);
    const int64_t pos = offset_of(buf, attr);
    const int64_t old_end = pos + blob_padded_len(attr);
    // Only the last attribute of the head can change size without moving others.
    if (pos <= head || old_end != head + blob_padded_len(buf->head) || old_end > buf->buflen) {
        return -1;
    }
    const int64_t hdr = blob_is_named(attr) ? blobmsg_hdrlen(blobmsg_namelen(attr)) : 0;
    const int64_t raw = 4 + hdr + len;
    const int64_t end = pos + pad4(raw);
    if (raw > BLOB_ATTR_LEN_MASK || end > k_max_end || end > buf->buflen) return -1;
    set_raw_len(attr, raw);
    memset(bytes(attr) + raw, 0, static_cast<size_t>(end - pos - raw));
    // The head changes by the difference of the padded ends. A 5-byte payload grown to 9 under an
    // 8-byte name header moves raw from 17 to 21 and padded from 20 to 24, so the head gains 4.
    set_raw_len(buf->head, blob_raw_len(buf->head) + (end - old_end));
    return 0;
}

int blobmsg_open_nested(blob_buf *buf, const char *name, bool array) {
    if (buf == nullptr || buf->head == nullptr) return -1;
    const int64_t outer = offset_of(buf, buf->head);
    blob_attr *inner = add(buf, array ? BLOBMSG_ARRAY : BLOBMSG_TABLE, true,
                           name != nullptr ? name : "", nullptr, 0);
    if (inner == nullptr) return -1;
    // Only the finished nested attribute counts in the outer one: blob_nest_end adds its name
    // header back with its body.
    set_raw_len(buf->head, blob_padded_len(buf->head) - blobmsg_hdrlen(blobmsg_namelen(inner)));
    // Trace with name "ab": root raw 4; the inner takes 12 bytes and the root becomes 16, then 8
    // after the line above. A 16-byte member makes the inner 28, and blob_nest_end sets the root
    // to 8 + 24 = 32.
    buf->head = inner;
    return static_cast<int>(outer);
}

char *blobmsg_alloc_string(blob_buf *buf, const char *name, int max) {
    blob_attr *attr = add(buf, BLOBMSG_STRING, true, name != nullptr ? name : "", nullptr, max);
    if (attr == nullptr) return nullptr;
    // The reservation is taken back out of the head's length, so the text lies beyond the message
    // until blobmsg_commit_string counts it. An add in between would land on top of it.
    set_raw_len(buf->head, blob_raw_len(buf->head) - blob_padded_len(attr));
    // The attribute keeps only its header and name header: 12 bytes for "ab", after being reserved
    // as 22 with max 10.
    set_raw_len(attr, blob_raw_len(attr) - max);
    return static_cast<char *>(blobmsg_data(attr));
}

char *blobmsg_realloc_string(blob_buf *buf, int max) {
    // The reservation is found again from the head's padded end, since no pointer to it is kept.
    blob_attr *attr = pending(buf);
    if (attr == nullptr || max < 0) return nullptr;
    const int64_t pos = offset_of(buf, attr);
    const int64_t hdr = blobmsg_hdrlen(blobmsg_namelen(attr));
    // Only the room grows; the attribute's length stays that of its headers until commit, and
    // ensure may move buf, hence the second lookup.
    if (!ensure(buf, pos + pad4(4 + hdr + max))) return nullptr;
    return static_cast<char *>(blobmsg_data(pending(buf)));
}

void blobmsg_commit_string(blob_buf *buf) {
    blob_attr *attr = pending(buf);
    if (attr == nullptr) return;
    const int64_t pos = offset_of(buf, attr);
    const int64_t hdr = blobmsg_hdrlen(blobmsg_namelen(attr));
    auto *text = static_cast<char *>(blobmsg_data(attr));
    // The text may use the room up to the buffer's last whole word, its NUL included.
    const int64_t room = (buf->buflen & ~3) - (pos + 4 + hdr);
    if (room < 1) return;
    // strnlen never reads past the room. When no NUL lies inside it, the room's last byte is
    // overwritten with one, cutting the text.
    size_t n = strnlen(text, static_cast<size_t>(room));
    if (n == static_cast<size_t>(room)) text[--n] = '\0';
    // Example: "hello" under an 8-byte name header gives raw 4 + 8 + 5 + 1 = 18, padded to 20 with
    // 2 zero bytes.
    const int64_t raw = 4 + hdr + static_cast<int64_t>(n) + 1;
    if (pos + pad4(raw) > k_max_end) return;
    set_raw_len(attr, raw);
    memset(bytes(attr) + raw, 0, static_cast<size_t>(pad4(raw) - raw));
    set_raw_len(buf->head, blob_padded_len(buf->head) + pad4(raw));
}

int blobmsg_vprintf(blob_buf *buf, const char *name, const char *fmt, va_list ap) {
    va_list measure;
    // Formatting consumes a va_list, so the length is measured on a copy and ap stays whole for
    // the real formatting.
    va_copy(measure, ap);
    char one[1];
    // A 1-byte buffer only measures: the result is the full text length without the NUL.
    const int len = os_vsnprintf(one, sizeof(one), fmt, measure);
    va_end(measure);
    if (len < 0 || len >= static_cast<int>(BLOB_ATTR_LEN_MASK)) return -1;
    char *text = blobmsg_alloc_string(buf, name, len + 1);
    if (text == nullptr) return -1;
    os_vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap);
    blobmsg_commit_string(buf);
    return len;
}

int blobmsg_printf(blob_buf *buf, const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int len = blobmsg_vprintf(buf, name, fmt, ap);
    va_end(ap);
    return len;
}

// ---- Checks and parsers ---------------------------------------------------------------------

bool blob_check_type(const void *data, int len, int kind) {
    if (kind < 0 || kind > BLOB_CHECK_LAST || len < 0) return false;
    // Kinds 0-2 have minimum 0, STRING and INT8 have 1, INT16 has 2, INT32 has 4 and INT64 has 8.
    const int min = blob_check_min_len[kind];
    if (len < min) return false;
    // Integer kinds need exactly their size, so a 3-byte payload fails both INT16 and INT32.
    if (kind >= BLOB_CHECK_INT8) return len == min;
    // len is at least 1 here, so the last byte exists; NULs earlier in the text are allowed.
    if (kind == BLOB_CHECK_STRING) return static_cast<const char *>(data)[len - 1] == '\0';
    return true;
}

bool blobmsg_check_attr(const blob_attr *attr, bool named) {
    // A raw length below 4 would make blob_len negative, so it is rejected first.
    if (attr == nullptr || blob_raw_len(attr) < 4) return false;
    const auto *data = bytes(attr) + 4;
    int64_t len = blob_len(attr);
    if (blob_is_named(attr)) {
        int64_t hdr = 0;
        if (!named_payload(attr, &hdr)) return false;
        if (named && blobmsg_namelen(attr) == 0) return false;
        data += hdr;
        len -= hdr;
    } else if (named) {
        return false;
    }
    const int id = blob_id(attr);
    // The check table has entries for ids 0 to 8 only, so a larger id is rejected before indexing
    // it.
    if (id > BLOBMSG_TYPE_LAST) return false;
    return blob_check_type(data, static_cast<int>(len), blobmsg_type_check[id]);
}

bool blobmsg_check_array(const blob_attr *attr, int type) {
    // The outer attribute passes with any payload, since nested kinds check nothing; its members
    // are checked below.
    if (attr == nullptr || !blobmsg_check_attr(attr, false)) return false;
    const int id = blob_id(attr);
    if (id != BLOBMSG_ARRAY && id != BLOBMSG_TABLE) return false;
    const bool named = id == BLOBMSG_TABLE;
    const int64_t len = blobmsg_data_len(attr);
    int64_t used = 0;
    bool ok = true;
    walk(blobmsg_data(attr), len, [&](const blob_attr *member) {
        // type is compared as it stands, so 0 here means members of id 0, not any type.
        if (blob_id(member) != type || !blobmsg_check_attr(member, named)) {
            ok = false;
            return false;
        }
        used += blob_padded_len(member);
        return true;
    });
    // Payload the walk left unvisited makes used fall short. For example, 10 payload bytes holding
    // one 8-byte member leave 2 bytes, too few for a header.
    return ok && used == len;
}

int blobmsg_parse(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                  int len) {
    if (count < 0 || (count > 0 && (fields == nullptr || slots == nullptr))) return -1;
    for (int i = 0; i < count; ++i) slots[i] = nullptr;
    if (data == nullptr || len <= 0) return 0;
    int ret = 0;
    walk(data, len, [&](const blob_attr *attr) {
        // An attribute without a name, or too short to hold its name length, matches nothing.
        if (!blob_is_named(attr) || blob_len(attr) < 2) return true;
        const size_t namelen = static_cast<size_t>(blobmsg_namelen(attr));
        for (int i = 0; i < count; ++i) {
            const char *name = fields[i].name;
            if (name == nullptr) continue;
            if (fields[i].type != BLOBMSG_UNSPEC && fields[i].type != blob_id(attr)) continue;
            if (strlen(name) != namelen) continue;
            // The check runs before the name comparison, so memcmp reads only name bytes already
            // shown to lie inside the attribute.
            if (!blobmsg_check_attr(attr, true)) {
                ret = -1;
                return false;
            }
            // A filled slot keeps its attribute, so the first match wins. The loop goes on, so two
            // fields with the same name and type both receive the attribute.
            if (slots[i] != nullptr) continue;
            if (memcmp(blobmsg_name(attr), name, namelen) != 0) continue;
            slots[i] = const_cast<blob_attr *>(attr);
        }
        return true;
    });
    return ret;
}

int blobmsg_parse_array(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                        int len) {
    if (count < 0 || (count > 0 && (fields == nullptr || slots == nullptr))) return -1;
    for (int i = 0; i < count; ++i) slots[i] = nullptr;
    if (data == nullptr || len <= 0) return 0;
    int next = 0;
    int ret = 0;
    walk(data, len, [&](const blob_attr *attr) {
        if (next >= count) return false;
        // An attribute of the wrong type is skipped, and the same field waits for the next one.
        if (fields[next].type != BLOBMSG_UNSPEC && fields[next].type != blob_id(attr)) return true;
        if (!blobmsg_check_attr(attr, false)) {
            ret = -1;
            return false;
        }
        slots[next++] = const_cast<blob_attr *>(attr);
        return true;
    });
    return ret;
}

int blobmsg_parse_all(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                      int len) {
    if (blobmsg_parse(fields, count, slots, data, len) != 0) return -1;
    for (int i = 0; i < count; ++i) {
        if (slots[i] == nullptr) return -1;
    }
    return 0;
}

int blob_parse(const blob_attr *attr, blob_attr **slots, const blob_attr_info *info, int max) {
    if (slots == nullptr || max <= 0) return 0;
    for (int i = 0; i < max; ++i) slots[i] = nullptr;
    if (attr == nullptr || blob_raw_len(attr) < 4) return 0;
    int found = 0;
    walk(blob_data(attr), blob_len(attr), [&](const blob_attr *member) {
        const int id = blob_id(member);
        // Ids at or above max have no slot and are skipped.
        if (id >= max) return true;
        const int len = blob_len(member);
        if (info != nullptr) {
            const blob_attr_info &rule = info[id];
            if (rule.type <= BLOB_CHECK_LAST &&
                !blob_check_type(blob_data(member), len, rule.type)) {
                return true;
            }
            if (rule.minlen > 0 && len < rule.minlen) return true;
            if (rule.maxlen > 0 && len > rule.maxlen) return true;
            if (rule.validate != nullptr && !rule.validate(&rule, member)) return true;
        }
        // found counts distinct ids, so a later member with the same id replaces the slot without
        // counting again.
        if (slots[id] == nullptr) ++found;
        slots[id] = const_cast<blob_attr *>(member);
        return true;
    });
    return found;
}

bool blob_attr_equal(const blob_attr *a, const blob_attr *b) {
    if (a == nullptr || b == nullptr) return a == b;
    // Padding bytes are compared too; the builders in this file zero them.
    const uint32_t len = blob_padded_len(a);
    return len == blob_padded_len(b) && memcmp(a, b, len) == 0;
}

blob_attr *blob_memdup(const blob_attr *attr) {
    if (attr == nullptr) return nullptr;
    const uint32_t len = blob_padded_len(attr);
    return static_cast<blob_attr *>(os_memdup(attr, len));
}
