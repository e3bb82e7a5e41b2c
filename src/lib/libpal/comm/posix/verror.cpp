// System errno texts for log lines and error records.
#include "libpal/comm/posix/verror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/string/str_tool.h"

namespace {

// strerror_r has two forms; g++ defines _GNU_SOURCE, which selects the one that returns
// a pointer (possibly to a static text, not to buf). Both are handled here.
[[maybe_unused]] const char *strerror_pick(char *result, char *) { return result; }
[[maybe_unused]] const char *strerror_pick(int result, char *buf) {
    return result == 0 ? buf : "";
}

}  // namespace

char *os_errno_str_buf(int eno, char *buf, size_t len) {
    if (buf == nullptr || len == 0) return buf;
    if (eno == 0) {
        snprintf(buf, len, "%s", "ok");
        return buf;
    }
    char tmp[256];
    tmp[0] = '\0';
    const char *text = strerror_pick(strerror_r(eno, tmp, sizeof(tmp)), tmp);
    snprintf(buf, len, "%s", text != nullptr ? text : "");
    str_trim(buf);
    if (buf[0] == '\0') {
        snprintf(buf, len, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(eno),
                 static_cast<unsigned>(eno));
    }
    return buf;
}

const char *os_errno_str(int eno) {
    static thread_local char buf[256];
    return os_errno_str_buf(eno, buf, sizeof(buf));
}

const char *os_last_errno_str() { return os_errno_str(errno); }

int verr_set_errno(int32_t code) {
    int eno = verr_2_posix(code);
    errno = eno;
    return eno;
}
