// Matching, searching and replacing with the system's POSIX extended regular expressions.
#include "libpal/regex/regmatch.h"

#include <regex.h>

#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_builder.h"

namespace {

// A compiled pattern, freed with its scope.
class compiled_re {
  public:
    compiled_re(const char *pattern, int cflags) : rc_(regcomp(&re_, pattern, cflags)) {}
    ~compiled_re() {
        if (rc_ == 0) regfree(&re_);
    }
    compiled_re(const compiled_re &) = delete;
    compiled_re &operator=(const compiled_re &) = delete;

    // regcomp's result: 0 when the pattern compiled.
    int rc() const { return rc_; }
    regex_t *get() { return &re_; }
    // regerror's text for an error code of this pattern.
    const char *reason(int code) {
        regerror(code, &re_, msg_, sizeof(msg_));
        return msg_;
    }

  private:
    regex_t re_{};
    int rc_;
    char msg_[256]{};
};

constexpr cns_reg_result k_no_match{1, -1, -1};

}  // namespace

int regmatch_imp(const char *pattern, const char *text, int icase) {
    PL_CHK_ASSERT(pattern != nullptr, 0);
    PL_CHK_ASSERT(text != nullptr, 0);
    compiled_re re(pattern, REG_EXTENDED | REG_NOSUB | (icase != 0 ? REG_ICASE : 0));
    // regcomp sets no errno: its own reason is the useful text.
    if (re.rc() != 0) {
        PL_LOG(LOG2_ERR, "pal", "regcomp: %s\n", re.reason(re.rc()));
        return 0;
    }
    const int rc = regexec(re.get(), text, 0, nullptr, 0);
    if (rc != 0 && rc != REG_NOMATCH) PL_LOG(LOG2_ERR, "pal", "regexec: %s\n", re.reason(rc));
    return rc == 0 ? 1 : 0;
}

int regmatch_case(const char *text, const char *pattern) {
    return regmatch_imp(pattern, text, 0);
}

int regmatch_icase(const char *text, const char *pattern) {
    return regmatch_imp(pattern, text, 1);
}

cns_reg_result cns_reg(const char *text, const char *pattern) {
    PL_CHK_ASSERT(text != nullptr, k_no_match);
    PL_CHK_ASSERT(pattern != nullptr, k_no_match);
    compiled_re re(pattern, REG_EXTENDED);
    if (re.rc() != 0) {
        PL_LOG(LOG2_ERR, "pal", "%s: regex '%s'\n", re.reason(re.rc()), pattern);
        return k_no_match;
    }
    regmatch_t m{};
    const int rc = regexec(re.get(), text, 1, &m, 0);
    if (rc == REG_NOMATCH) return k_no_match;
    if (rc != 0) {
        PL_LOG(LOG2_ERR, "pal", "%s: regcomp('%s')\n", re.reason(rc), text);
        return k_no_match;
    }
    return {0, m.rm_so, m.rm_eo};
}

char *str_regex_replace(const char *text, const char *pattern, const char *replacement) {
    PL_CHK_ASSERT(text != nullptr, nullptr);
    PL_CHK_ASSERT(pattern != nullptr, nullptr);
    PL_CHK_ASSERT(replacement != nullptr, nullptr);
    compiled_re re(pattern, REG_EXTENDED);
    if (re.rc() != 0) {
        PL_LOG(LOG2_ERR, "pal", "%s: regex '%s'\n", re.reason(re.rc()), pattern);
        return nullptr;
    }
    str_builder *out = str_builder_new();
    if (out == nullptr) return nullptr;
    const size_t len = strlen(text);
    const size_t rep_len = strlen(replacement);
    size_t pos = 0;
    bool have_prev = false;
    size_t prev_end = 0;
    int eflags = 0;
    int err = 0;  // -1 once an append ran out of memory
    while (err == 0 && pos <= len) {
        regmatch_t m{};
        const int rc = regexec(re.get(), text + pos, 1, &m, eflags);
        if (rc == REG_NOMATCH) break;
        if (rc != 0) {
            PL_LOG(LOG2_ERR, "pal", "%s: regcomp('%s')\n", re.reason(rc), text);
            str_builder_free(out);
            return nullptr;
        }
        const size_t start = pos + static_cast<size_t>(m.rm_so);
        const size_t end = pos + static_cast<size_t>(m.rm_eo);
        err |= str_builder_add(out, text + pos, start - pos);
        if (start == end) {
            // An empty match where the previous match ended would replace "nothing" a second
            // time at the same place.
            if (!have_prev || start != prev_end) err |= str_builder_add(out, replacement, rep_len);
            // Step over one character so the search moves on.
            if (start < len) err |= str_builder_add(out, text + start, 1);
            pos = start + 1;
        } else {
            err |= str_builder_add(out, replacement, rep_len);
            pos = end;
            have_prev = true;
            prev_end = end;
        }
        // The text searched next starts inside the line: "^" must not match there.
        eflags = REG_NOTBOL;
    }
    if (err == 0 && pos < len) err |= str_builder_add(out, text + pos, len - pos);
    if (err != 0) {
        str_builder_free(out);
        return nullptr;
    }
    return str_builder_detach_str(out);
}
