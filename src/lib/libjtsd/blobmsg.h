// Typed attribute messages of the remote protocol: the attribute layout, the growable buffer a
// message is built in, the adders, and the validating table parser.
//
// An attribute starts on a 4-byte boundary with a big-endian header word: bit 31 the named
// flag, bits 24-30 the type id, bits 0-23 the raw length (header included, padding not). A
// named attribute then holds a big-endian 16-bit name length n, the name, a NUL and zero bytes
// up to a name header of (n + 6) & ~3 bytes; then the payload, then zero bytes up to the
// padded length (raw length rounded up to 4). Integers in payloads are big-endian.
//
// Everything that reads an attribute received from outside (the walk, the checks, the parsers)
// stays inside the bytes it was given, whatever the lengths in them say. Accessors on a single
// attribute trust it: use them on attributes the parser accepted or the builder made.
//
// A buffer belongs to one connection and one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Type ids: the whole vocabulary of the protocol. Raw bytes (3) come before text (4).
enum : int {
    BLOBMSG_UNSPEC = 0,
    BLOBMSG_ARRAY = 1,  // attributes without names
    BLOBMSG_TABLE = 2,  // named attributes
    BLOBMSG_DATA = 3,
    BLOBMSG_STRING = 4,
    BLOBMSG_INT64 = 5,
    BLOBMSG_INT32 = 6,
    BLOBMSG_INT16 = 7,
    BLOBMSG_INT8 = 8,
    BLOBMSG_TYPE_LAST = BLOBMSG_INT8,
};

// Check kinds of blob_check_type and blob_attr_info: 0 and 1 check nothing; kinds 4 to 7
// require exactly their size, binary any length, string at least one byte ending in NUL.
enum : int {
    BLOB_CHECK_NONE = 0,
    BLOB_CHECK_NESTED = 1,
    BLOB_CHECK_BINARY = 2,
    BLOB_CHECK_STRING = 3,
    BLOB_CHECK_INT8 = 4,
    BLOB_CHECK_INT16 = 5,
    BLOB_CHECK_INT32 = 6,
    BLOB_CHECK_INT64 = 7,
    BLOB_CHECK_LAST = BLOB_CHECK_INT64,
};

// The check kind of each type id, and the minimum payload length of each kind.
inline constexpr int blobmsg_type_check[BLOBMSG_TYPE_LAST + 1] = {
    BLOB_CHECK_BINARY, BLOB_CHECK_NESTED, BLOB_CHECK_NESTED, BLOB_CHECK_BINARY, BLOB_CHECK_STRING,
    BLOB_CHECK_INT64,  BLOB_CHECK_INT32,  BLOB_CHECK_INT16,  BLOB_CHECK_INT8,
};
inline constexpr int blob_check_min_len[BLOB_CHECK_LAST + 1] = {0, 0, 0, 1, 1, 2, 4, 8};

inline constexpr uint32_t BLOB_ATTR_NAMED = 0x80000000u;
inline constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7f000000u;
inline constexpr int BLOB_ATTR_ID_SHIFT = 24;
inline constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00ffffffu;

// One attribute: its header word (big-endian), followed by the name header and the payload.
// Byte-aligned, so an attribute may sit at any address of a received buffer.
struct blob_attr {
    uint8_t id_len[4];
};
static_assert(sizeof(blob_attr) == 4 && alignof(blob_attr) == 1);

// ---- Accessors ----------------------------------------------------------------------------

uint32_t blob_raw_len(const blob_attr *attr);     // bits 0-23 of the header
int blob_len(const blob_attr *attr);              // raw length - 4: the body after the header
uint32_t blob_padded_len(const blob_attr *attr);  // raw length rounded up to 4
int blob_id(const blob_attr *attr);               // type id, 0 to 127
bool blob_is_named(const blob_attr *attr);
void *blob_data(const blob_attr *attr);       // the body after the 4-byte header
blob_attr *blob_next(const blob_attr *attr);  // the attribute after the padded end

// Name-header length for a name of n bytes: 2 + n + 1 rounded up to 4.
constexpr int blobmsg_hdrlen(int n) {
    return (n + 6) & ~3;
}
int blobmsg_namelen(const blob_attr *attr);       // 0 for an attribute without a name
const char *blobmsg_name(const blob_attr *attr);  // "" for an attribute without a name
// The payload: after the name header when the attribute is named, else after the header.
void *blobmsg_data(const blob_attr *attr);
// Payload length; never negative (0 for an attribute too short for its own name header).
int blobmsg_data_len(const blob_attr *attr);
// Payload values of a valid attribute of the type, converted from big-endian.
uint8_t blobmsg_get_u8(const blob_attr *attr);
uint16_t blobmsg_get_u16(const blob_attr *attr);
uint32_t blobmsg_get_u32(const blob_attr *attr);
uint64_t blobmsg_get_u64(const blob_attr *attr);
const char *blobmsg_get_string(const blob_attr *attr);

// ---- The message buffer ---------------------------------------------------------------------

struct blob_buf;
// Makes room for need more bytes (buflen grows by at least need, buf and head may move):
// 0, or -1 with the buffer unchanged.
using blob_grow_fn = int (*)(blob_buf *buf, int need);

// The default grow callback keeps this many bytes in front of buf, so that a framing layer can
// write its head right before the message and send both in one write. A caller's own grow
// callback must keep the same layout: blob_buf_free releases buf - BLOB_BUF_HEADROOM.
inline constexpr int BLOB_BUF_HEADROOM = 8;

// Zero-filled by its owner. The head is the attribute being built (the root, or the innermost
// open nested attribute); it always lies inside buf.
struct blob_buf {
    blob_attr *head;
    blob_grow_fn grow;  // installed by blob_buf_init when none is set
    int32_t buflen;     // bytes at buf
    void *buf;
};

// Installs the default grow callback when none is set, puts the head at the start of the
// buffer and writes an empty root attribute there (the id, no name, raw length 4). A new
// buffer is 256 bytes. 0, or -1 when the buffer cannot hold 4 bytes.
int blob_buf_init(blob_buf *buf, int id);
// Frees the buffer; length 0, no head. Safe on a buffer that holds nothing.
void blob_buf_free(blob_buf *buf);

// Every adder places its attribute at the head's padded end, growing the buffer in 256-byte
// steps when it lacks room, and adds the attribute's padded length to the head's raw length.
// An attribute (or a message) that would not fit the 24-bit length, a type id above 127, a
// negative length or a name over 65535 bytes fails like a failed growth: the result is -1 or
// null and the message stays exactly as it was.

// An unnamed attribute with room for len payload bytes (not cleared); blob_put copies data
// into it when given.
blob_attr *blob_new(blob_buf *buf, int id, int len);
blob_attr *blob_put(blob_buf *buf, int id, const void *data, int len);
// Appends a ready-made attribute of len bytes whose own raw length lies in 4..len; null
// otherwise.
blob_attr *blob_put_raw(blob_buf *buf, const void *attr, int len);
// Opens a nested unnamed attribute and makes it the head. The position to hand to
// blob_nest_end (an offset from the buffer start, valid across growth), or -1.
int blob_nest_start(blob_buf *buf, int id);
// Closes the nested attribute opened at pos: the outer attribute's raw length becomes its
// padded length plus the inner's body, and it is the head again. 0, or -1 for a position that
// holds no open attribute.
int blob_nest_end(blob_buf *buf, int pos);

// A named attribute of the type with a copy of len payload bytes (none copied for 0); a null
// name is "". 0 or -1.
int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, int len);
int blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t value);       // type 5, big-endian
int blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t value);       // type 6, big-endian
int blobmsg_add_string(blob_buf *buf, const char *name, const char *text);  // type 4 with NUL
int blobmsg_add_data(blob_buf *buf, const char *name, const void *data, int len);  // type 3

// A type-3 attribute with room for len payload bytes, which the caller fills through *payload
// (data compressed in place). The attribute, or null. blobmsg_alloc_data gives the payload.
blob_attr *blobmsg_reserve_data(blob_buf *buf, const char *name, int len, void **payload);
void *blobmsg_alloc_data(blob_buf *buf, const char *name, int len);
// Sets the payload of attr, the last attribute of the message, to len bytes (the head's raw
// length follows the change of padded lengths; new padding is zeroed). 0, or -1 when attr is
// not the last attribute or len does not fit the buffer or the 24-bit length.
int blobmsg_fix_data_len(blob_buf *buf, blob_attr *attr, int len);

// Opens a named array (array true, id 1) or table (id 2); close it with blob_nest_end. The
// position, or -1.
int blobmsg_open_nested(blob_buf *buf, const char *name, bool array);

// Reserves a string attribute (id 4) with room for max bytes, terminator included, counted as
// empty until committed; its text area, or null. Nothing may be added before the commit.
char *blobmsg_alloc_string(blob_buf *buf, const char *name, int max);
// Grows the reservation to max bytes: the (possibly moved) text area, or null.
char *blobmsg_realloc_string(blob_buf *buf, int max);
// Gives the reserved string its length (text + NUL, cut to the reservation's room) and adds
// it to the head.
void blobmsg_commit_string(blob_buf *buf);
// A string attribute holding the formatted text: the text's length, or -1.
int blobmsg_vprintf(blob_buf *buf, const char *name, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int blobmsg_printf(blob_buf *buf, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Checks and parsers ---------------------------------------------------------------------

// One entry of a reply field table: a name and an expected type id (0: any).
struct blobmsg_field {
    const char *name;
    int type;
};

// The payload check of a kind: true when len bytes at data pass it; false for a kind above 7.
bool blob_check_type(const void *data, int len, int kind);
// Validation of one attribute: a named one (required when named is true) must hold its whole
// name header with a non-empty name and its NUL; the type id must be at most 8 and the payload
// must pass the type's check kind.
bool blobmsg_check_attr(const blob_attr *attr, bool named);
// attr must be an array (type 1) or a table (2) whose members all have exactly the type id
// and pass blobmsg_check_attr (names required in a table) and fill its payload.
bool blobmsg_check_array(const blob_attr *attr, int type);

// Parses a table payload of len bytes: the count slots are cleared, then each attribute of the
// walk goes into the slot of the first field with its name and type (0: any) whose slot is
// still empty. Unknown attributes are skipped; the first valid attribute of a name wins.
// 0, or -1 when an attribute with a field's name and type fails blobmsg_check_attr (the slots
// filled before it stay).
int blobmsg_parse(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                  int len);
// Positional: the i-th field takes the next attribute whose type matches (0: any), each
// validated without a name requirement. 0, or -1 for an invalid attribute.
int blobmsg_parse_array(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                        int len);
// blobmsg_parse, then -1 unless every slot is filled.
int blobmsg_parse_all(const blobmsg_field *fields, int count, blob_attr **slots, const void *data,
                      int len);

// Per-id rules of blob_parse: a check kind (above 7: none), minimum and maximum body lengths
// (0: no limit) and an optional validator.
struct blob_attr_info {
    int type;
    int minlen;
    int maxlen;
    bool (*validate)(const blob_attr_info *info, const blob_attr *attr);
};
// Unnamed parsing of the members of attr by id: each member with an id below max that passes
// info[id] (no rules when info is null) is stored in slots[id] (a later one replaces an
// earlier one). The slots are cleared first; returns how many were filled.
int blob_parse(const blob_attr *attr, blob_attr **slots, const blob_attr_info *info, int max);

// True when both are null, or both have the same padded length and bytes.
bool blob_attr_equal(const blob_attr *a, const blob_attr *b);
// A copy of the attribute's padded length from os_malloc, or null.
blob_attr *blob_memdup(const blob_attr *attr);
