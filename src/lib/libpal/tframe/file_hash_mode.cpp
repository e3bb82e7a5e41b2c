// The digest-mode bit set: its names, parser and text form.
#include <cstring>
#include <string_view>

#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_hash.h"

namespace {

// One row per digest mode. The parser matches fields against name and ORs in bit, the text form
// prints name, and file_hash_digest_size returns size.
struct mode_name {
    uint32_t bit;
    const char *name;
    size_t size;  // bytes of its final value
};

// The fixed order of every text that lists modes.
constexpr mode_name k_modes[] = {
    {HASH_MODE_MD5, "md5", 16},         {HASH_MODE_SHA1, "sha1", 20},
    {HASH_MODE_SHA256, "sha256", 32},   {HASH_MODE_SHA512, "sha512", 64},
    {HASH_MODE_SM3, "sm3", 32},         {HASH_MODE_XXH3, "xxh3", 16},
    {HASH_MODE_PMD5, "pmd5", 16},       {HASH_MODE_PSHA1, "psha1", 20},
    {HASH_MODE_PSHA256, "psha256", 32}, {HASH_MODE_PSHA512, "psha512", 64},
    {HASH_MODE_PSM3, "psm3", 32},       {HASH_MODE_PXXH3, "pxxh3", 16},
};

}  // namespace

// Splits text at every comma and ORs in the bit of each field that equals a name exactly, case
// included. Empty or unknown fields are skipped, so "md5,,bogus,sha1" gives md5 and sha1. Returns
// -1 for null text or when no field named a mode.
int32_t file_hash_mode_parse(const char *text) {
    if (text == nullptr) return -1;
    uint32_t mode = 0;
    std::string_view rest(text);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view field = rest.substr(0, comma);
        for (const auto &m : k_modes) {
            if (field == m.name) mode |= m.bit;
        }
        // The last field has no comma after it: find gave npos, and substr(0, npos) already took
        // the whole remainder.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return mode == 0 ? -1 : static_cast<int32_t>(mode);
}

// Joins the names of the set bits with '|' in table order; bits outside the table add nothing. The
// text lives in one static buffer that the next call overwrites.
const char *file_hash_mode_str(uint32_t mode) {
    static char buf[512];
    buf[0] = '\0';
    for (const auto &m : k_modes) {
        if ((mode & m.bit) == 0) continue;
        if (buf[0] != '\0') str_safecat(buf, sizeof(buf), "|");
        str_safecat(buf, sizeof(buf), m.name);
    }
    return buf;
}

// Matches a single bit only: a combination of bits or an unknown bit gives 0.
size_t file_hash_digest_size(uint32_t bit) {
    for (const auto &m : k_modes) {
        if (m.bit == bit) return m.size;
    }
    return 0;
}
