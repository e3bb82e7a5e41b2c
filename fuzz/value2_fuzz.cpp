// Fuzzing harness of the number-literal parser: any text in every base, without reporting.
//
// Rule values come from files, so no text may crash the parser or reach undefined behaviour.
// Beyond that, a refused text gives the documented zero, and an accepted one has a known type
// and survives printing and parsing again.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "libpal/value/value2.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Prints an accepted value in a form the parser reads back to the same value.
void check_round_trip(const value2 &v) {
    char text[64];
    switch (v.type) {
        case VALUE_TYPE_I32:
        case VALUE_TYPE_I64:
            snprintf(text, sizeof(text), "%" PRId64, value2_get_i64(&v));
            break;
        case VALUE_TYPE_U32:
        case VALUE_TYPE_U64:
            snprintf(text, sizeof(text), "%" PRIu64, value2_get_u64(&v));
            break;
        default:
            if (!std::isfinite(v.v.d)) return;
            snprintf(text, sizeof(text), "%a", v.v.d);
            break;
    }
    value2 again{};
    check(str_parse_all_number_imp(&again, text, 0, 0) == 0);
    if (v.type == VALUE_TYPE_DOUBLE) {
        check(again.type == VALUE_TYPE_DOUBLE && again.v.d == v.v.d);
    } else {
        check(value2_get_u64(&again) == value2_get_u64(&v));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser reads NUL-terminated texts: the input up to its first NUL byte.
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (int base : {0, 2, 8, 10, 16}) {
        value2 v{};
        v.type = -1;
        const int ret = str_parse_all_number_imp(&v, text.c_str(), base, 0);
        if (ret != 0) {
            check(ret == -1 && v.type == VALUE_TYPE_U64 && v.v.u64 == 0);
            continue;
        }
        check(v.type == VALUE_TYPE_I32 || v.type == VALUE_TYPE_U32 || v.type == VALUE_TYPE_I64 ||
              v.type == VALUE_TYPE_U64 || v.type == VALUE_TYPE_DOUBLE);
        (void)value2_get_u64(&v);
        (void)value2_get_i64(&v);
        (void)value2_get_double(&v);
        check_round_trip(v);
    }
    (void)num_text_to_u64(text.c_str());
    (void)num_text_to_i64(text.c_str());
    (void)num_text_to_double(text.c_str());
    (void)hex_num_text_to_u64(text.c_str());
    return 0;
}
