// Schemas of structured records: parsing, bounded getters and the built-in record types.
#include "libbsv/bsv_value.h"

#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// Sends bsv_value's messages through log2_printf with the tag "bsv" and the caller's file, line
// and function.
#define BSV_LOG(level, ...) \
    log2_printf(nullptr, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

// str has size 0, so string fields add nothing to the fixed part's offset.
struct type_word {
    std::string_view word;
    int32_t code;
    int32_t size;
};
constexpr type_word k_types[] = {
    {"u8", VALUE_TYPE_U8, 1},   {"u16", VALUE_TYPE_U16, 2},    {"u32", VALUE_TYPE_U32, 4},
    {"u64", VALUE_TYPE_U64, 8}, {"str", VALUE_TYPE_STRING, 0},
};

// The log types 1 and 2 share the header's schema text.
constexpr const char *k_log_schema = BSV_LOG_SCHEMA;
constexpr const char *k_log_irq_schema =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,"
    "tag|tid_name|file|line|func|msg-str";
constexpr const char *k_host_schema =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,"
    "hostname|data-str";

struct builtin_type {
    int type;
    const char *schema;
    int endian;
};
// Entries that share a schema differ only in byte order.
constexpr builtin_type k_builtin[] = {
    {1, k_log_schema, BSV_LITTLE_ENDIAN},     {2, k_log_schema, BSV_BIG_ENDIAN},
    {3, k_log_irq_schema, BSV_LITTLE_ENDIAN}, {5, k_host_schema, BSV_LITTLE_ENDIAN},
    {6, k_host_schema, BSV_BIG_ENDIAN},
};

const builtin_type *find_builtin(int type) {
    // Linear scan; a type absent from the table, such as 4 or 0, gives null.
    for (const builtin_type &b : k_builtin)
        if (b.type == type) return &b;
    return nullptr;
}

// One pass over the schema text: counts the fields, and fills out when it is given.
// False when an item is malformed (logged).
bool parse_schema(const char *text, bsv_field *out, int *count, int *fixed_size) {
    // bsv_value_init calls this twice: first with out null to count, then to fill an array of that
    // count. Both passes walk the same text the same way.
    std::string_view rest(text);
    int n = 0;
    int32_t offset = 0;
    while (true) {
        // With no comma, substr takes the rest of the text as the last item.
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // The first '-' splits name from type, so a name cannot contain '-'. For example, "a-b-u8"
        // gives the type "b-u8" and fails.
        const size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            BSV_LOG(LOG2_ERR, "buf=[%s] info=[%.*s] error\n", text, static_cast<int>(item.size()),
                    item.data());
            return false;
        }
        const std::string_view type = item.substr(dash + 1);
        const type_word *t = nullptr;
        for (const type_word &w : k_types)
            if (w.word == type) t = &w;
        if (t == nullptr) {
            BSV_LOG(LOG2_ERR, "type=[%.*s] error\n", static_cast<int>(type.size()), type.data());
            return false;
        }
        std::string_view names = item.substr(0, dash);
        while (true) {
            // Only string items split on '|'. For a fixed type the whole name part is one name, so
            // "a|b-u8" makes a field named "a|b".
            const size_t bar = t->code == VALUE_TYPE_STRING ? names.find('|') : names.npos;
            const std::string_view name = names.substr(0, bar);
            // "-u8" and "a||b-str" fail here, as does a name of 32 or more characters, which would
            // not fit BSV_NAME_SIZE with its NUL.
            if (name.empty() || name.size() >= BSV_NAME_SIZE) {
                BSV_LOG(LOG2_ERR, "buf=[%s] info=[%.*s] error\n", text,
                        static_cast<int>(item.size()), item.data());
                return false;
            }
            if (out != nullptr) {
                bsv_field &f = out[n];
                memcpy(f.name, name.data(), name.size());
                f.name[name.size()] = '\0';
                f.type = t->code;
                f.size = t->size;
                // Strings have no fixed offset; string_at locates them at read time by walking
                // NULs.
                f.offset = t->code == VALUE_TYPE_STRING ? -1 : offset;
            }
            // For example, "a-u8,b-u32,c|d-str" gives offsets 0 and 1 and a fixed_size of 5.
            offset += t->size;
            ++n;
            if (bar == names.npos) break;
            names.remove_prefix(bar + 1);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    *count = n;
    *fixed_size = offset;
    return true;
}

const bsv_field *field_at(const bsv_value *ctx, int idx) {
    // The bounds check shared by the indexed getters.
    return idx >= 0 && idx < ctx->count_idx ? &ctx->val[idx] : nullptr;
}

// Where the text of string field idx starts, or null when it, or a text before it, is not
// ended by a NUL inside the record.
const char *string_at(const bsv_value *ctx, const uint8_t *rec, size_t len, int idx) {
    size_t off = static_cast<size_t>(ctx->fixed_size);
    // Walks from the end of the fixed part, skipping each text and its NUL. For example, with
    // fixed_size 5 and texts "hi" and "x", the second text starts at 5 + 3 = 8.
    for (int j = ctx->str_idx; j <= idx; ++j) {
        // A fixed item listed after a string item still lives in the fixed part, so it is skipped
        // here.
        if (ctx->val[j].type != VALUE_TYPE_STRING) continue;
        // A previous text ending at the record's last byte leaves no room for this one.
        if (off >= len) return nullptr;
        const void *nul = memchr(rec + off, 0, len - off);
        if (nul == nullptr) return nullptr;
        if (j == idx) return reinterpret_cast<const char *>(rec + off);
        off = static_cast<size_t>(static_cast<const uint8_t *>(nul) - rec) + 1;
    }
    // Reached only when idx is not a string field at or after str_idx.
    return nullptr;
}

// A fixed field's value, or false when it does not lie wholly inside the record.
bool fixed_at(const bsv_value *ctx, const uint8_t *rec, size_t len, const bsv_field &f,
              uint64_t *out) {
    // A 4-byte field at offset 12 needs len >= 16.
    if (static_cast<size_t>(f.offset) + static_cast<size_t>(f.size) > len) return false;
    const bool big = ctx->endian == BSV_BIG_ENDIAN;
    const uint8_t *p = rec + f.offset;
    switch (f.size) {
        case 1:
            *out = *p;
            return true;
        case 2:
            *out = big ? load_be<uint16_t>(p) : load_le<uint16_t>(p);
            return true;
        case 4:
            *out = big ? load_be<uint32_t>(p) : load_le<uint32_t>(p);
            return true;
        // k_types gives only sizes 1, 2, 4 and 8, so default is the 8-byte case.
        default:
            *out = big ? load_be<uint64_t>(p) : load_le<uint64_t>(p);
            return true;
    }
}

// The value of a fixed field for the number getters; refusals are logged.
uint64_t number_of(const bsv_value *ctx, const void *record, size_t len, int idx) {
    // Each failed check returns 0, so 0 is both a valid value and the refusal.
    PL_CHK_ASSERT_TXT(ctx != nullptr && field_at(ctx, idx) != nullptr, "idx < ctx->count_idx", 0);
    const bsv_field &f = ctx->val[idx];
    PL_CHK_ASSERT_TXT(f.type != VALUE_TYPE_STRING, "ctx->val[idx].type!=VALUE_TYPE_STRING", 0);
    uint64_t v = 0;
    PL_CHK_ASSERT_TXT(
        record != nullptr && fixed_at(ctx, static_cast<const uint8_t *>(record), len, f, &v),
        "ctx->val[idx].offset+ctx->val[idx].size<=len", 0);
    return v;
}

}  // namespace

bsv_value *bsv_value_init(const char *schema, int endian) {
    int count = 0;
    int fixed = 0;
    // The first pass checks and counts without allocating.
    if (schema == nullptr || !parse_schema(schema, nullptr, &count, &fixed)) {
        BSV_LOG(LOG2_DBG, "value_get_info failed\n");
        return nullptr;
    }
    auto *ctx = static_cast<bsv_value *>(os_malloc0(sizeof(bsv_value)));
    if (ctx == nullptr) return nullptr;
    ctx->text = os_strdup(schema);
    // A successful parse always yields at least one field, since an empty text fails on its
    // missing '-'.
    ctx->val = static_cast<bsv_field *>(os_calloc(static_cast<size_t>(count), sizeof(bsv_field)));
    if (ctx->text == nullptr || ctx->val == nullptr) {
        bsv_value_exit(ctx);
        return nullptr;
    }
    // Same text as the first pass, so this pass fills exactly count fields.
    parse_schema(schema, ctx->val, &ctx->count_idx, &ctx->fixed_size);
    // Any value other than BSV_BIG_ENDIAN is taken as little endian.
    ctx->endian = endian == BSV_BIG_ENDIAN ? BSV_BIG_ENDIAN : BSV_LITTLE_ENDIAN;
    // Starting at count_idx makes string_at's loop run zero times for a schema without strings.
    ctx->str_idx = ctx->count_idx;
    for (int i = 0; i < ctx->count_idx; ++i) {
        if (ctx->val[i].type == VALUE_TYPE_STRING) {
            ctx->str_idx = i;
            break;
        }
    }
    return ctx;
}

void bsv_value_exit(bsv_value *ctx) {
    // bsv_value_init also calls this to drop a half-built context whose text or val may be null.
    PL_ASSERT_TXT(ctx != nullptr, "ctx!=NULL");
    os_free(ctx->text);
    os_free(ctx->val);
    os_free(ctx);
}

int bsv_value_get_count(const bsv_value *ctx) {
    return ctx != nullptr ? ctx->count_idx : 0;
}

const char *bsv_value_get_name(const bsv_value *ctx, int i) {
    const bsv_field *f = ctx != nullptr ? field_at(ctx, i) : nullptr;
    return f != nullptr ? f->name : nullptr;
}

int bsv_value_find(const bsv_value *ctx, const char *name) {
    if (ctx == nullptr || name == nullptr) return -1;
    for (int i = 0; i < ctx->count_idx; ++i)
        if (strcmp(ctx->val[i].name, name) == 0) return i;
    return -1;
}

uint64_t bsv_value_get(const bsv_value *ctx, const void *record, size_t len, int i) {
    PL_CHK_ASSERT_TXT(ctx != nullptr && field_at(ctx, i) != nullptr, "idx<ctx->count_idx", 0);
    if (ctx->val[i].type == VALUE_TYPE_STRING) {
        // The text's address comes back as a number, so the caller must know the field's type to
        // use the result.
        return reinterpret_cast<uintptr_t>(bsv_value_get_str(ctx, record, len, i));
    }
    return number_of(ctx, record, len, i);
}

uint8_t bsv_value_get_u8(const bsv_value *ctx, const void *record, size_t len, int i) {
    return static_cast<uint8_t>(number_of(ctx, record, len, i));
}

uint16_t bsv_value_get_u16(const bsv_value *ctx, const void *record, size_t len, int i) {
    return static_cast<uint16_t>(number_of(ctx, record, len, i));
}

uint32_t bsv_value_get_u32(const bsv_value *ctx, const void *record, size_t len, int i) {
    return static_cast<uint32_t>(number_of(ctx, record, len, i));
}

uint64_t bsv_value_get_u64(const bsv_value *ctx, const void *record, size_t len, int i) {
    return number_of(ctx, record, len, i);
}

const char *bsv_value_get_str(const bsv_value *ctx, const void *record, size_t len, int i) {
    PL_CHK_ASSERT_TXT(ctx != nullptr && field_at(ctx, i) != nullptr, "idx < ctx->count_idx",
                      nullptr);
    PL_CHK_ASSERT_TXT(ctx->val[i].type == VALUE_TYPE_STRING,
                      "ctx->val[idx].type==VALUE_TYPE_STRING", nullptr);
    const char *text =
        record != nullptr ? string_at(ctx, static_cast<const uint8_t *>(record), len, i) : nullptr;
    PL_CHK_ASSERT_TXT(text != nullptr, "str_nul<len", nullptr);
    return text;
}

int bsv_value_get_typed(const bsv_value *ctx, const void *record, size_t len, const char *name,
                        bsv_typed *out) {
    const int i = bsv_value_find(ctx, name);
    // Unlike the indexed getters, nothing is logged here, and a null ctx already gives -1 through
    // bsv_value_find.
    if (i < 0 || record == nullptr || out == nullptr) return -1;
    const bsv_field &f = ctx->val[i];
    const auto *rec = static_cast<const uint8_t *>(record);
    *out = bsv_typed{f.type, 0, nullptr};
    if (f.type == VALUE_TYPE_STRING) {
        out->str = string_at(ctx, rec, len, i);
        return out->str != nullptr ? 0 : -1;
    }
    return fixed_at(ctx, rec, len, f, &out->u64) ? 0 : -1;
}

const char *bsv_type_schema(int type) {
    const builtin_type *b = find_builtin(type);
    return b != nullptr ? b->schema : nullptr;
}

bsv_value *bsv_type_open_value(int type) {
    const builtin_type *b = find_builtin(type);
    if (b == nullptr) {
        BSV_LOG(LOG2_ERR, "type=%d error: not found\n", type);
        return nullptr;
    }
    return bsv_value_init(b->schema, b->endian);
}

int bsv_type_get_os_endian(int type) {
    const builtin_type *b = find_builtin(type);
    if (b == nullptr) {
        BSV_LOG(LOG2_ERR, "type=%d error: not found\n", type);
        return 0;
    }
    // An unknown type gives 0, which equals BSV_LITTLE_ENDIAN, so only the log line tells the two
    // apart.
    return b->endian;
}
