// The ini back end: ini files and texts as configurations, and their safe saving.
#include "libconf/ini/ini_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_retry.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/jtile.h"

namespace {

struct ini_conf {
    char *path;  // null for a configuration from text
    dictionary *dict;
};

#define CONF_LOG(level, ...) \
    log2_printf(nullptr, (level), "conf", __FILE__, __LINE__, __func__, __VA_ARGS__)

// "section<TAB>key" cut to the ini key limit.
struct entry_key {
    char text[INI_LINE_SIZE + 1];
    entry_key(const char *section, const char *key) {
        snprintf(text, sizeof(text), "%s\t%s", section, key);
    }
};

int ini_conf_match(const char *name) {
    return name != nullptr && pl_glob_imatch_any(name, "*.ini|*.jti|*.inf|*.cfg|*.dat") ? 0 : -1;
}

void *make_state(const char *path, dictionary *d) {
    if (d == nullptr) return nullptr;
    auto *c = static_cast<ini_conf *>(os_malloc0(sizeof(ini_conf)));
    char *copy = path != nullptr ? os_strdup(path) : nullptr;
    if (c == nullptr || (path != nullptr && copy == nullptr)) {
        os_free(c);
        os_free(copy);
        dictionary_free(d);
        return nullptr;
    }
    c->path = copy;
    c->dict = d;
    return c;
}

// Files of this kind are encoded; no decoder is installed, so they do not load.
bool is_encoded(const char *name) {
    return pl_glob_imatch_any(name, "*.dat") != 0;
}

// Why the file open on fd is not one of the user's own, or "" when it is, into why.
void not_own_reason(int fd, char *why, size_t size) {
    struct stat st {};
    why[0] = '\0';
    if (fstat(fd, &st) != 0) {
        snprintf(why, size, "it cannot be examined (%s)", os_last_errno_str());
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(why, size, "it is not a regular file");
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(why, size, "it belongs to uid %u, neither to you nor to root",
                 static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, size, "group or others can write it (mode %03o)",
                 static_cast<unsigned>(st.st_mode & 0777));
    }
}

// A file that may have been put in the user's way by someone else (a configuration found in
// the working directory): read only when it is the user's own. The descriptor that is checked
// is the one that is read, so no link or swap can slip another file in between.
void *open_own(const char *name, bool create) {
    // Non-blocking: a planted FIFO must not hold the open up; a regular file ignores it.
    const int fd = os_retry_eintr([&] {
        return open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0),
                    0600);
    });
    char why[128];
    if (fd < 0) {
        if (errno != ELOOP) return nullptr;
        snprintf(why, sizeof(why), "it is a symbolic link");
    } else {
        not_own_reason(fd, why, sizeof(why));
    }
    if (why[0] != '\0') {
        if (fd >= 0) close(fd);
        CONF_LOG(LOG2_ERR, "[%s] passed over: %s\n", name, why);
        return nullptr;
    }
    jtile *f = jtfdopen_fd(fd, "r");  // owns fd from here on, also when it fails
    if (f == nullptr) return nullptr;
    dictionary *d = iniparser_load_all(f, name);
    jtclose(f);
    return make_state(name, d);
}

void *ini_conf_open(const char *name, int flags) {
    if ((flags & CONF_LOAD_OWN) != 0) {
        return is_encoded(name) ? nullptr : open_own(name, (flags & CONF_LOAD_CREATE) != 0);
    }
    jtile *f = jtopen(name, "r");
    if (f == nullptr && (flags & CONF_LOAD_CREATE) != 0) f = jtopen(name, "w+");
    if (f == nullptr) return nullptr;
    jtclose(f);
    if (is_encoded(name)) return nullptr;
    return make_state(name, ini_load_file(name));
}

void *ini_conf_open_str(const char *text, int32_t) {
    return make_state(nullptr, ini_load_str(text));
}

void ini_conf_close(void *state) {
    auto *c = static_cast<ini_conf *>(state);
    dictionary_free(c->dict);
    os_free(c->path);
    os_free(c);
}

const char *ini_conf_get(void *state, const char *section, const char *key, const char *def) {
    auto *c = static_cast<ini_conf *>(state);
    if (section == nullptr || key == nullptr) return def;
    return ini_get_str(c->dict, entry_key(section, key).text, def);
}

int ini_conf_set(void *state, const char *section, const char *key, const char *value) {
    auto *c = static_cast<ini_conf *>(state);
    if (section == nullptr || key == nullptr || value == nullptr) return -1;
    if (!ini_section_writable(section) || !ini_key_writable(key) || !ini_value_writable(value) ||
        strlen(section) + strlen(key) + 1 > INI_LINE_SIZE) {
        CONF_LOG(LOG2_ERR, "[%s] %s: refused, it would not read back the same\n", section, key);
        return -1;
    }
    if (dictionary_get(c->dict, section, CONF_NOT_EXIST_VAL) == CONF_NOT_EXIST_VAL &&
        dictionary_set(c->dict, section, nullptr) != 0) {
        return -1;
    }
    return ini_set(c->dict, entry_key(section, key).text, value);
}

str_vector *ini_conf_list_sections(void *state) {
    auto *c = static_cast<ini_conf *>(state);
    str_vector *v = str_vector_new(STR_VEC_OWNED);
    if (v == nullptr) return nullptr;
    const int n = ini_section_count(c->dict);
    for (int i = 0; i < n; ++i) {
        if (str_vector_push_back(v, ini_section_name(c->dict, i)) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

str_vector *ini_conf_list_keys(void *state, const char *section) {
    auto *c = static_cast<ini_conf *>(state);
    str_vector *v = str_vector_new(STR_VEC_OWNED);
    if (v == nullptr || section == nullptr) return v;
    const int n = ini_section_key_count(c->dict, section);
    if (n == 0) return v;
    auto *keys = static_cast<const char **>(os_calloc(static_cast<size_t>(n), sizeof(char *)));
    if (keys == nullptr) {
        str_vector_free(v);
        return nullptr;
    }
    const int got = ini_section_keys(c->dict, section, keys);
    for (int i = 0; i < got; ++i) {
        if (str_vector_push_back(v, keys[i]) != 0) {
            str_vector_free(v);
            v = nullptr;
            break;
        }
    }
    os_free(keys);
    return v;
}

int ini_conf_del_section(void *state, const char *section) {
    auto *c = static_cast<ini_conf *>(state);
    return dictionary_del_section(c->dict, section) == 0 ? 0 : -1;
}

int ini_conf_del_key(void *state, const char *section, const char *key) {
    auto *c = static_cast<ini_conf *>(state);
    if (section == nullptr || key == nullptr) return -1;
    return dictionary_unset(c->dict, entry_key(section, key).text);
}

int ini_conf_rename_section(void *state, const char *old_name, const char *new_name) {
    auto *c = static_cast<ini_conf *>(state);
    if (!ini_section_writable(new_name)) return -1;
    return dictionary_secrename(c->dict, old_name, new_name) == 0 ? 0 : -1;
}

int ini_conf_rename_key(void *, const char *, const char *) {
    CONF_LOG(LOG2_WARN, "noimpl\n");
    return -1;
}

void ini_conf_dump(void *state) {
    auto *c = static_cast<ini_conf *>(state);
    if (jtile *out = jt_stdout.load()) {
        ini_write(c->dict, out);
        jtflush(out);
    }
}

// Writes the mark and the written form into a new file beside the old one, then puts it in
// the old one's place: a failure at any step leaves the old file untouched.
// The byte-order mark and the dictionary in written form onto fd, which is closed. false
// when a write or the close fails.
bool write_ini_fd(const ini_conf *c, int fd) {
    jtile *f = jtfdopen_fd(fd, "w");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    bool ok = jtwrite("\xEF\xBB\xBF", 1, 3, f) == 3;
    ok = ini_write(c->dict, f) == 0 && ok;
    return jtclose(f) == 0 && ok;
}

int ini_conf_save(void *state) {
    auto *c = static_cast<ini_conf *>(state);
    if (c->path == nullptr) return -1;
    // A link stays a link: the file it points to is replaced.
    char target[PATH_MAX];
    if (realpath(c->path, target) == nullptr) {
        if (strlen(c->path) >= sizeof(target)) return -1;
        strcpy(target, c->path);
    }
    char tmp[PATH_MAX + 16];
    if (snprintf(tmp, sizeof(tmp), "%s.XXXXXX", target) >= static_cast<int>(sizeof(tmp))) return -1;
    const int fd = mkstemp(tmp);
    if (fd < 0) {
        CONF_LOG(LOG2_DBG, "fopen [%s] err: %s\n", tmp, os_last_errno_str());
        return -1;
    }
    // The new file takes the old one's owner and group (before its mode: a change of owner
    // clears the set-id bits) and mode. Where the owner cannot be given away (a user saving
    // another's file that it may write), the old file is rewritten in place instead, so that
    // it stays its owner's.
    struct stat st {};
    const bool existed = stat(target, &st) == 0;
    const bool keeps_owner = !existed || fchown(fd, st.st_uid, st.st_gid) == 0;
    fchmod(fd, existed ? st.st_mode & 07777 : 0644);
    bool ok = write_ini_fd(c, fd);
    if (ok && keeps_owner && rename(tmp, target) != 0) {
        CONF_LOG(LOG2_ERR, "rename [%s] err: %s\n", target, os_last_errno_str());
        ok = false;
    }
    if (ok && !keeps_owner) {
        // The complete text was written once already: a failure now is not one of space.
        const int in_place = open(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
        ok = in_place >= 0 && write_ini_fd(c, in_place);
        if (!ok) CONF_LOG(LOG2_ERR, "rewrite [%s] err: %s\n", target, os_last_errno_str());
    }
    if (!ok || !keeps_owner) unlink(tmp);
    if (!ok) {
        CONF_LOG(LOG2_ERR, "save [%s] failed%s\n", c->path,
                 keeps_owner ? ", the file is unchanged" : "");
        return -1;
    }
    return 0;
}

constexpr conf_ops k_ini_ops = {
    .type = CONF_TYPE_INI,
    .match = ini_conf_match,
    .open = ini_conf_open,
    .open_str = ini_conf_open_str,
    .close = ini_conf_close,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .list_sections = ini_conf_list_sections,
    .list_keys = ini_conf_list_keys,
    .del_section = ini_conf_del_section,
    .del_key = ini_conf_del_key,
    .rename_section = ini_conf_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
};

}  // namespace

const conf_ops *ini_conf_get_ops() {
    return &k_ini_ops;
}
