// Text operations on file paths: tests, in-place edits, lookups and builders.
#include "libpal/string/str_path.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "liblog/liblog.h"

namespace {

constexpr const char *kTag = "pal";

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns the last '/' or '\' of path, or null when it has neither; const is dropped so the
// in-place edits and path_get_name can share it. path must not be null.
char *last_sep(const char *path) {
    const char *r = nullptr;
    for (const char *p = path; *p; ++p)
        if (is_sep(*p)) r = p;
    return const_cast<char *>(r);
}

// Every '\' becomes '/', then runs of '/' become one.
void slashes_collapse(char *path) {
    // Backslashes are replaced first so that a mixed run such as "a\/b" collapses to "a/b" in the
    // next step.
    str_replace_chr(path, '\\', '/');
    str_squeeze_chr(path, '/');
}

// Both paths are normalised into work copies before comparing. The case-blind branch lowers only
// A–Z and compares unsigned bytes, so "A//b" and "a\B" compare equal.
int cmp_imp(const char *a, const char *b, bool icase) {
    char x[PATH_WORK_SIZE];
    char y[PATH_WORK_SIZE];
    path_normalize_buf(a, x, sizeof x);
    path_normalize_buf(b, y, sizeof y);
    if (!icase) return strcmp(x, y);
    for (size_t i = 0;; ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        const int d =
            lower(static_cast<unsigned char>(x[i])) - lower(static_cast<unsigned char>(y[i]));
        // A zero difference at x's terminator means y ends there too, so the paths are equal.
        if (d != 0 || x[i] == '\0') return d;
    }
}

// The home directory of the current user into out (may be left empty).
void home_dir(char *out, size_t size) {
    // out is emptied first so that every failure below leaves "".
    out[0] = '\0';
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        str_safecopy(out, size, home);
        return;
    }
    // sysconf can return -1 when there is no fixed limit; 16384 bytes are used then.
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    passwd pw{};
    passwd *res = nullptr;
    // A user with no password entry gives 0 with a null result, so both are checked before pw_dir
    // is read.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr)
        str_safecopy(out, size, res->pw_dir);
}

// "~" alone or followed by a separator; "~name" is an ordinary name.
bool is_home_form(const char *path) {
    // path[1] is only read after path[0] is known to be '~', so it is never past the end.
    return path[0] == '~' && (path[1] == '\0' || is_sep(path[1]));
}

// work is built as an absolute copy, a home expansion, or base (else the current directory) joined
// with path. Its dot components are then resolved into out; any step that does not fit returns the
// emptied out.
char *get_abs_imp(const char *path, const char *base, char *out, size_t size, bool posix) {
    if (out == nullptr || size == 0) return out;
    out[0] = '\0';
    if (path == nullptr) return out;
    char work[PATH_WORK_SIZE];
    if (path_is_absolute(path)) {
        if (str_safecopy(work, sizeof work, path) != 0) return out;
    } else if (is_home_form(path)) {
        path_expand_home(path, work, sizeof work);
        if (work[0] == '\0') return out;
    } else {
        char cwd[PATH_WORK_SIZE];
        if (base == nullptr) {
            if (getcwd(cwd, sizeof cwd) == nullptr) return out;
            base = cwd;
        }
        path_join(work, sizeof work, base, path);
        if (work[0] == '\0') return out;
    }
    size_t keep = 0;
    if (posix) {
        // A drive written as a directory ("c:/x" becomes "/c_/x") leaves path_simplify a plain
        // rooted path.
        path_to_posix(work, sizeof work);
    } else {
        path_normalize(work);
        // A drive stays in front; only what follows it has dot components to resolve.
        if (is_alpha(work[0]) && work[1] == ':') {
            if (size < 3) return out;
            out[0] = work[0];
            out[1] = ':';
            out[2] = '\0';
            keep = 2;
        }
    }
    // A failed simplify clears out[0], which drops any drive already written there as well.
    if (path_simplify(out + keep, size - keep, work + keep) == nullptr) out[0] = '\0';
    return out;
}

}  // namespace

// ---- Tests ---------------------------------------------------------------------------------

int path_is_absolute(const char *path) {
    PL_CHK_ASSERT_TXT(path != nullptr, "path", 0);
    if (is_sep(path[0])) return 1;
    if (is_alpha(path[0]) && path[1] == ':') return 1;
    return strstr(path, "://") != nullptr || strstr(path, ":\\") != nullptr ? 1 : 0;
}

int path_is_dos(const char *path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // path[1] is safe to read because path[0] is not the terminator.
    return path[1] == ':' || path[0] == '\\' ? 1 : 0;
}

int path_has_sep_tail(const char *path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // The non-empty check keeps strlen(path) - 1 from wrapping.
    return is_sep(path[strlen(path) - 1]) ? 1 : 0;
}

int path_has_sep_head(const char *path) {
    return path != nullptr && is_sep(path[0]) ? 1 : 0;
}

int path_is_bare_name(const char *path) {
    return path != nullptr && last_sep(path) == nullptr ? 1 : 0;
}

// Each copy is cut after its last separator and then normalised, so "a/x.txt" and "a//y" both give
// "a/" (1), and two bare names both give "" (1).
int path_is_same_dir(const char *a, const char *b) {
    char x[PATH_WORK_SIZE];
    char y[PATH_WORK_SIZE];
    str_safecopy(x, sizeof x, a);
    str_safecopy(y, sizeof y, b);
    path_normalize(path_get_dir(x));
    path_normalize(path_get_dir(y));
    return strcmp(x, y) == 0 ? 1 : 0;
}

int path_is_inside(const char *path, const char *dir) {
    if (path == nullptr || dir == nullptr) return 0;
    char p[PATH_WORK_SIZE];
    char d[PATH_WORK_SIZE];
    path_get_abs(path, nullptr, p, sizeof p);
    path_get_abs(dir[0] != '\0' ? dir : ".", nullptr, d, sizeof d);
    if (p[0] == '\0' || d[0] == '\0') return 0;
    // The trailing '/' stops "/ab" from counting as inside "/a"; the root "/" already ends with
    // one, so every absolute path lies inside it.
    path_add_slash_not_exist_tail(d, sizeof d);
    const size_t n = strlen(d);
    return strncmp(p, d, n) == 0 ? 1 : 0;
}

int path_cmp(const char *a, const char *b) {
    return cmp_imp(a, b, false);
}

int path_icmp(const char *a, const char *b) {
    return cmp_imp(a, b, true);
}

// ---- In-place edits ------------------------------------------------------------------------

char *path_normalize(char *path) {
    str_trim(path);
    str_replace_chr(path, '\\', '/');
    if (path[0] != '\0' && strspn(path, "/") == strlen(path)) {
        path[1] = '\0';
        return path;
    }
    // Length + 1 bytes are moved so that the terminator moves too.
    if (strncmp(path, "file://", 7) == 0) memmove(path, path + 7, strlen(path + 7) + 1);
    str_squeeze_chr(path, '/');
    return path;
}

char *path_to_posix(char *path, size_t size) {
    str_trim(path);
    slashes_collapse(path);
    // The path[1] test keeps the read of path[2] inside the text; "/c:/x" becomes "/c_/x" in
    // place.
    if (path[0] == '/' && path[1] != '\0' && path[2] == ':') {
        path[2] = '_';
    } else if (path[0] != '\0' && path[1] == ':') {
        // The bare drive form grows by one character, so path_drive_to_posix is given size.
        path_drive_to_posix(path, size);
    }
    return path;
}

char *path_get_dir(char *path) {
    // "a/b/c" gives "a/b/", and "c" gives "".
    char *s = last_sep(path);
    if (s == nullptr)
        path[0] = '\0';
    else
        s[1] = '\0';
    return path;
}

char *path_get_dir_static(const char *path) {
    // One buffer per thread, so threads cannot overwrite each other's result.
    thread_local char buf[PATH_WORK_SIZE];
    str_safecopy(buf, sizeof buf, path);
    return path_get_dir(buf);
}

char *path_cut_name(char *path) {
    // "a/b/c" gives "a/b", and "/x" gives "".
    char *s = last_sep(path);
    if (s != nullptr) *s = '\0';
    return path;
}

char *path_del_ext(char *path) {
    char *name = path_get_name(path);
    // The dot is searched for only in the name, so "dir.d/file" is unchanged. "a.tar.gz" gives
    // "a.tar", and ".rc" gives "".
    char *dot = strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
    return path;
}

char *path_del_sep_tail(char *path) {
    const size_t n = strlen(path);
    // n > 1 keeps a root "/" whole.
    if (n > 1 && is_sep(path[n - 1])) path[n - 1] = '\0';
    return path;
}

char *path_add_sep_not_exist_tail2(char *path, size_t size, char sep) {
    const size_t len = strlen(path);
    // An empty path gets sep and then needs size >= 2.
    if (len > 0 && is_sep(path[len - 1])) return path;
    // A path that cannot take one more character is refused, not a reason to stop.
    PL_CHK_ASSERT_TXT(len + 2 <= size, "len+2<=olen", path);
    path[len] = sep;
    path[len + 1] = '\0';
    return path;
}

char *path_add_slash_not_exist_tail(char *path, size_t size) {
    return path_add_sep_not_exist_tail2(path, size, '/');
}

char *path_dquote_if_blank(char *path, size_t size) {
    char work[PATH_WORK_SIZE];
    // path is both the input and the output of the quoting, so it is read from a copy. An
    // over-long path is emptied.
    if (str_safecopy(work, sizeof work, path) != 0) {
        path[0] = '\0';
        return path;
    }
    return str_dquote_if_blank(work, path, size);
}

char *path_dquote_if_blank_buf(const char *path, char *out, size_t size) {
    return str_dquote_if_blank(path, out, size);
}

// ---- Lookups and builders ------------------------------------------------------------------

char *path_get_name(const char *path) {
    char *s = last_sep(path);
    return s != nullptr ? s + 1 : const_cast<char *>(path);
}

char *path_normalize_buf(const char *path, char *out, size_t size) {
    str_safecopy(out, size, path);
    return path_normalize(out);
}

char *path_to_posix_buf(const char *path, char *out, size_t size) {
    str_safecopy(out, size, path);
    return path_to_posix(out, size);
}

char *path_append(char *out, size_t size, const char *name) {
    // An empty directory is the current one: the name stays relative.
    if (out[0] == '\0') {
        str_safecopy(out, size, name);
        return out;
    }
    // No '/' is added after an existing separator, so "a/" + "b" gives "a/b".
    if (!path_has_sep_tail(out) && str_safecat(out, size, "/") != 0) return out;
    // Only one leading separator of name is skipped: "a" + "//b" gives "a//b".
    if (is_sep(name[0])) ++name;
    str_safecat(out, size, name);
    return out;
}

char *path_join(char *out, size_t size, const char *dir, const char *name) {
    if (str_safecopy(out, size, dir) != 0 && dir[0] != '\0') return out;
    return path_append(out, size, name);
}

char *path_build_unescape_name(char *out, size_t size, const char *dir, const char *name) {
    if (str_safecopy(out, size, dir) != 0 && dir[0] != '\0') return out;
    if (name == nullptr || name[0] == '\0') return out;
    // The separator is added only after a non-empty dir, so an empty dir leaves the decoded name
    // relative.
    if (out[0] != '\0' && !path_has_sep_tail(out) && str_safecat(out, size, "/") != 0) return out;
    char decoded[PATH_WORK_SIZE];
    size_t dlen = 0;
    str_unescape_cstr_buf(name, decoded, sizeof decoded, &dlen);
    if (decoded[0] == '\0') {
        out[0] = '\0';
        return out;
    }
    const char *d = is_sep(decoded[0]) ? decoded + 1 : decoded;
    // The + 1 counts the terminator. With size 8, "ab/" + "cdef" needs 8 bytes and fits.
    if (strlen(out) + strlen(d) + 1 > size) {
        PL_LOG(LOG2_ERR, kTag, "path=[%s] escape_name=[%s] error: too long!!", dir, name);
        pl_dump_stack();
        out[0] = '\0';
        return out;
    }
    // strcat cannot overrun here because of the length check above.
    strcat(out, d);
    return out;
}

char *path_expand_home(const char *path, char *out, size_t size) {
    if (!is_home_form(path)) {
        str_safecopy(out, size, path);
        return out;
    }
    char home[PATH_WORK_SIZE];
    home_dir(home, sizeof home);
    // path + 1 keeps the separator after '~': with home "/h", "~/x" gives "/h/x" and "~" gives
    // "/h".
    if (str_safecopy(out, size, home) == 0) str_safecat(out, size, path + 1);
    return out;
}

char *path_get_abs(const char *path, const char *base, char *out, size_t size) {
    return get_abs_imp(path, base, out, size, false);
}

char *path_get_abs_posix(const char *path, const char *base, char *out, size_t size) {
    return get_abs_imp(path, base, out, size, true);
}

char *path_tmp_guid_name(const char *path, char *out) {
    if (str_safecopy(out, PATH_WORK_SIZE, path) != 0) return out;
    // The extension is dropped before the GUID is appended, so "d/f.txt" gives "d/f" followed by
    // the GUID text.
    path_del_ext(out);
    char guid[PL_GUID_MAX_STR];
    guid_new_str(guid, sizeof guid);
    str_safecat(out, PATH_WORK_SIZE, guid);
    return out;
}

char *path_realpath(const char *path, char *out) {
    // Unlike path_get_abs, realpath consults the file system: it resolves links and fails for a
    // path that does not exist.
    return realpath(path, out);
}
