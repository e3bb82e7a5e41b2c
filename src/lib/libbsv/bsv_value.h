// Schemas of structured records: the schema language, field lookups, bounded typed getters and
// the built-in record types.
//
// A schema text is a list of items "name-type" separated by ","; types are "u8", "u16",
// "u32", "u64" (fixed fields, laid one after another from offset 0 without padding, in the
// schema's byte order) and "str", whose name part may list several names separated by "|".
// String fields follow the fixed part as NUL-terminated texts in schema order. A field name
// holds at most 31 characters.
//
// Records come from outside (datagrams, files): every getter reads only within the record's
// length and refuses, like a bad index, a field that does not lie wholly inside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value2.h"

// Byte orders of a schema.
inline constexpr int BSV_LITTLE_ENDIAN = 0;
inline constexpr int BSV_BIG_ENDIAN = 1;

inline constexpr size_t BSV_NAME_SIZE = 32;

struct bsv_field {
    char name[BSV_NAME_SIZE];
    int32_t type;    // VALUE_TYPE_U8, _U16, _U32, _U64 or _STRING
    int32_t size;    // bytes of a fixed field, 0 for a string
    int32_t offset;  // of a fixed field; -1 for a string
};

// A parsed schema.
struct bsv_value {
    char *text;  // the schema text
    int endian;  // BSV_LITTLE_ENDIAN or BSV_BIG_ENDIAN
    int count_idx;
    bsv_field *val;
    int str_idx;     // index of the first string field (count_idx when none)
    int fixed_size;  // bytes of the fixed part
};

// A field's value read by name: its type code and either the number or the text.
struct bsv_typed {
    int32_t type;
    uint64_t u64;     // fixed fields
    const char *str;  // string fields: a pointer into the record
};

// Parses a schema (os_malloc family; freed by bsv_value_exit). Null when an item has no '-',
// a type is unknown or a name is empty or longer than 31 characters (each logged).
bsv_value *bsv_value_init(const char *schema, int endian);
// Frees the schema; null is a fatal stop.
void bsv_value_exit(bsv_value *ctx);
int bsv_value_get_count(const bsv_value *ctx);
// The name of field i, or null for an index beyond the fields.
const char *bsv_value_get_name(const bsv_value *ctx, int i);
// The index of the field of that name, or -1.
int bsv_value_find(const bsv_value *ctx, const char *name);

// Field i of a record of len bytes: a fixed field's value, or for a string field the address
// of its text (as a number). A bad index or a field that does not lie wholly inside the record
// (a string without its NUL included) logs the failed check and gives 0.
uint64_t bsv_value_get(const bsv_value *ctx, const void *record, size_t len, int i);
// Typed forms: a string field is refused by the number getters, a fixed field by
// bsv_value_get_str; a refusal logs the failed check and gives 0 (null).
uint8_t bsv_value_get_u8(const bsv_value *ctx, const void *record, size_t len, int i);
uint16_t bsv_value_get_u16(const bsv_value *ctx, const void *record, size_t len, int i);
uint32_t bsv_value_get_u32(const bsv_value *ctx, const void *record, size_t len, int i);
uint64_t bsv_value_get_u64(const bsv_value *ctx, const void *record, size_t len, int i);
const char *bsv_value_get_str(const bsv_value *ctx, const void *record, size_t len, int i);
// The field named name: 0 with *out filled, -1 for an unknown name or a field that does not
// lie inside the record (nothing logged: filters ask for names that records may lack).
int bsv_value_get_typed(const bsv_value *ctx, const void *record, size_t len, const char *name,
                        bsv_typed *out);

// The schema of the log record (types 1 and 2).
inline constexpr const char *BSV_LOG_SCHEMA =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";

// Built-in record types: 1 and 2 the log record (little and big endian), 3 the log record
// with processor number and interrupt level, 5 and 6 the host header (little and big endian).
// A new schema for the type, or null for another type (logged).
bsv_value *bsv_type_open_value(int type);
// The byte order of the type; 0 for another type (logged).
int bsv_type_get_os_endian(int type);
// The schema text of the type, or null for another type (not logged).
const char *bsv_type_schema(int type);
