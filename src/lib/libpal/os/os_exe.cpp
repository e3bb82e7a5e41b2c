// Where the running program lives, its command line for the log, and its environment.
#include "libpal/os/os_exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kPathMax = 4096;
// Verbose lines that end with the text of errno.
constexpr uint32_t kVerbErrno = uint32_t{LOG2_VERB} | LOG2_F_ERRNO;

// The first NUL-ended item of a file such as /proc/self/cmdline (os_cat stops at the first
// NUL); false when the file cannot be read, the item is empty, or it is longer than a path.
bool read_first_item(const char *path, std::string &out) {
    char *text = os_cat(path);
    if (text == nullptr) return false;
    out = text;
    os_free(text);
    return !out.empty() && out.size() <= kPathMax;
}

}  // namespace

int os_exe_name_from(const char *link, const char *cmdline_file, char *buf, size_t size) {
    PL_CHK_ASSERT(buf != nullptr && size > 0, -1);
    const ssize_t n = readlink(link, buf, size);
    if (n >= 0) {
        // A target that fills the whole buffer may have been cut: a cut path names another
        // file, so it is refused rather than handed on.
        if (static_cast<size_t>(n) >= size) {
            buf[0] = '\0';
            PL_LOG(LOG2_VERB, "pal", "readlink %s: path longer than %zu bytes\n", link, size - 1);
            return -1;
        }
        buf[n] = '\0';
        return 0;
    }
    PL_LOG(kVerbErrno, "pal", "readlink %s error: ", link);
    std::string cmd;
    if (!read_first_item(cmdline_file, cmd)) {
        PL_LOG(kVerbErrno, "pal", "os_cat %s error: ", cmdline_file);
        return -1;
    }
    if (cmd[0] == '/') return str_safecopy(buf, size, cmd.c_str()) == 0 ? 0 : -1;

    char cwd[kPathMax];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        PL_LOG(kVerbErrno, "pal", "getcwd error:");
        return -1;
    }
    if (str_safecat(cwd, sizeof(cwd), "/") != 0 ||
        str_safecat(cwd, sizeof(cwd), cmd.c_str()) != 0) {
        return -1;
    }
    char *slash = strrchr(cwd, '/');
    const std::string base = slash + 1;
    *slash = '\0';
    char real[PATH_MAX];
    if (realpath(cwd[0] != '\0' ? cwd : "/", real) == nullptr) {
        PL_LOG(kVerbErrno, "pal", "realpath [%s] error:", cwd);
        return -1;
    }
    if (str_safecopy(buf, size, real) != 0) return -1;
    // realpath of the root is "/" already.
    if (strcmp(real, "/") != 0 && str_safecat(buf, size, "/") != 0) return -1;
    return str_safecat(buf, size, base.c_str()) == 0 ? 0 : -1;
}

int os_exe_get_name(char *buf, size_t size) {
    return os_exe_name_from("/proc/self/exe", "/proc/self/cmdline", buf, size);
}

int os_exe_get_dir(char *buf, size_t size) {
    if (os_exe_get_name(buf, size) != 0) {
        PL_LOG(kVerbErrno, "pal", "os_exe_get_name error:");
        return -1;
    }
    char *slash = strrchr(buf, '/');
    if (slash != nullptr) slash[1] = '\0';
    return 0;
}

char *os_exe_get_conf_path(char *buf, const char *name) {
    PL_CHK_ASSERT(buf != nullptr && name != nullptr, buf);
    buf[0] = '\0';
    char dir[kPathMax];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0) return buf;
    // The directory ends with "/".
    const std::string conf = std::string(dir) + "conf";
    struct stat st {};
    const bool has_conf = stat(conf.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string path = has_conf ? conf + "/" + name : std::string(dir) + name;
    if (path.size() < kPathMax) memcpy(buf, path.c_str(), path.size() + 1);
    return buf;
}

char *os_exe_get_cmdline(int argc, char *const argv[], char *buf, size_t size) {
    PL_CHK_ASSERT(buf != nullptr && size > 0, buf);
    std::string line;
    char masked[kPathMax];
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        // A cut argument is still masked: only its tail is lost.
        str_mask_secrets(argv[i], masked, sizeof(masked));
        if (strchr(masked, ' ') != nullptr) {
            line.append("\"").append(masked).append("\" ");
        } else {
            line.append(masked).append(" ");
        }
        if (line.size() >= kPathMax - 1) break;
    }
    if (line.size() > kPathMax - 1) line.resize(kPathMax - 1);
    str_safecopy_trunc(buf, size, line.c_str());
    return buf;
}

const char *os_getenv(const char *name) {
    PL_CHK_ASSERT(name != nullptr, nullptr);
    return getenv(name);
}

int32_t os_getenv_int(const char *name) {
    const char *v = os_getenv(name);
    return v == nullptr ? 0 : str_atoi(v);
}

int32_t os_getenv_size(const char *name) {
    const char *v = os_getenv(name);
    if (v == nullptr) return 0;
    const uint64_t n = str_parse_size(v);
    // A size the 32-bit result cannot hold would come out as some other number.
    if (n > INT32_MAX) {
        PL_LOG(LOG2_WARN, "pal", "%s=[%s] is above %d, ignored\n", name, v, INT32_MAX);
        return 0;
    }
    return static_cast<int32_t>(n);
}

int os_setenv(const char *name, const char *value, int overwrite) {
    PL_CHK_ASSERT(name != nullptr && value != nullptr, -1);
    return setenv(name, value, overwrite) == 0 ? 0 : -1;
}

int os_setenv_fmt(const char *name, const char *fmt, ...) {
    PL_CHK_ASSERT(name != nullptr && fmt != nullptr, -1);
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s(value, sizeof(value), fmt, ap);
    va_end(ap);
    // The strict formatting has logged the overflow and emptied the value: setting the
    // variable to that would replace a good value with a wrong one.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(value)) return -1;
    return os_setenv(name, value, 1);
}

int os_unsetenv(const char *name) {
    PL_CHK_ASSERT(name != nullptr, -1);
    return unsetenv(name) == 0 ? 0 : -1;
}
