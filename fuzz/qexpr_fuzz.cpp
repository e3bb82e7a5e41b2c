// Fuzzing harness of the filter rule language: any text is parsed, checked, normalised, set,
// dumped and used as a filter.
//
// Rule texts come from files and includes. No text may crash the parser or reach undefined
// behaviour, and every message stays inside its 4096-byte buffer. Texts that name "include"
// are parsed but not committed: the include would read whatever file the input names.
#include <cstdint>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/value/value2.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// An error buffer with a guard after its 4096 bytes.
struct err_buf {
    char text[QEXPR_ERR_SIZE + 64];
    err_buf() {
        memset(text, 0, QEXPR_ERR_SIZE);
        memset(text + QEXPR_ERR_SIZE, 0x5a, sizeof(text) - QEXPR_ERR_SIZE);
    }
    void check_bounds() const {
        check(strnlen(text, QEXPR_ERR_SIZE) < QEXPR_ERR_SIZE);
        for (size_t i = QEXPR_ERR_SIZE; i < sizeof(text); ++i) check(text[i] == 0x5a);
    }
};

// A record with a number and a text variable of each kind the filters see.
int record_var(const char *name, qexpr_var *out, void *) {
    static const struct {
        const char *name;
        qexpr_var var;
    } vars[] = {
        {"level", {VALUE_TYPE_U8, 3, nullptr}},
        {"n16", {VALUE_TYPE_U16, 65535, nullptr}},
        {"n32", {VALUE_TYPE_U32, 7, nullptr}},
        {"n64", {VALUE_TYPE_U64, ~0ull, nullptr}},
        {"msg", {VALUE_TYPE_STRING, 0, "disk A?C full"}},
        {"tag", {VALUE_TYPE_STRING, 0, ""}},
    };
    for (const auto &v : vars) {
        if (strcmp(v.name, name) == 0) {
            *out = v.var;
            return 0;
        }
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Refused texts are logged, some with a stack line: only the results count here.
    static const bool quiet = (log2_set_level(nullptr, -1), true);
    (void)quiet;
    // The parser reads NUL-terminated texts: the input up to its first NUL byte.
    const std::string text(reinterpret_cast<const char *>(data), size);

    err_buf check_err;
    const int checked = qexpr_check_text(text.c_str(), check_err.text);
    check_err.check_bounds();
    check(checked == 0 || checked == -1);

    err_buf norm_err;
    char *normal = qexpr_normalize_text(text.c_str(), norm_err.text);
    norm_err.check_bounds();
    check((normal != nullptr) == (checked == 0));
    if (normal != nullptr) {
        // The normalised text goes through the parser again; it need not pass (a kept
        // "${NAME}" lost its single quotes, an empty value its double quotes).
        err_buf again;
        char *twice = qexpr_normalize_text(normal, again.text);
        again.check_bounds();
        os_free(twice);
        os_free(normal);
    }

    if (text.find("include") != std::string::npos) return 0;
    qexpr *h = qexpr_new(nullptr);
    check(h != nullptr);
    err_buf set_err;
    const int set = qexpr_set_rules(h, text.c_str(), set_err.text);
    set_err.check_bounds();
    check(set == 0 || checked == -1 || strncmp(set_err.text, "rule_mode", 9) == 0 ||
          strncmp(set_err.text, "unsupprot", 9) == 0);
    char *dump = qexpr_dump_rules_str(h);
    check(dump != nullptr);
    os_free(dump);
    (void)qexpr_crc(h);
    (void)qexpr_has_rules(h);
    const int drop = qexpr_filter_drop(h, record_var, nullptr);
    check(drop == 0 || drop == 1);
    qexpr_free(h);
    return 0;
}
