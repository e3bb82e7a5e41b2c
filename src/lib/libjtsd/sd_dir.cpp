// Remote listings and their lines, status by path, volume information, the block-device list
// and named writes.
#include "libjtsd/sd_dir.h"

#include <cstdio>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_ctl.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// A decimal field of at most max: false for anything else.
bool number(const char *text, uint64_t max, uint64_t *out) {
    return cli_parse_number(text, 10, out) && *out <= max;
}

}  // namespace

// ---- Listing lines ------------------------------------------------------------------------

int cli_dirent_parse(jtsd_dirent *entry, int extended, char *line) {
    const int numbers = extended ? JTSD_DIRENT_FULL_NUMBERS : JTSD_DIRENT_SHORT_NUMBERS;
    char *field[JTSD_DIRENT_FULL_NUMBERS + 2];
    char *p = line;
    // The numbers and the first text end at tabs; the second text is the rest of the line.
    for (int i = 0; i <= numbers; ++i) {
        char *tab = strchr(p, '\t');
        if (tab == nullptr) return -1;
        *tab = '\0';
        field[i] = p;
        p = tab + 1;
    }
    field[numbers + 1] = p;
    uint64_t v[JTSD_DIRENT_FULL_NUMBERS] = {};
    for (int i = 0; i < numbers; ++i) {
        // type, attrib_mode, uid, gid and the three nanosecond values are 32-bit.
        const bool narrow = i < 4 || (i >= 8 && i < 11);
        if (!number(field[i], narrow ? UINT32_MAX : UINT64_MAX, &v[i])) return -1;
    }
    // A short line leaves the extended fields zero: a reused entry must not keep another
    // file's values.
    jtsd_stat &st = entry->st;
    st = jtsd_stat{};
    st.type = static_cast<int32_t>(v[0]);
    st.attrib_mode = static_cast<int32_t>(v[1]);
    st.uid = static_cast<int32_t>(v[2]);
    st.gid = static_cast<int32_t>(v[3]);
    st.time_access = static_cast<int64_t>(v[4]);
    st.time_write = static_cast<int64_t>(v[5]);
    st.time_create = static_cast<int64_t>(v[6]);
    st.len = static_cast<int64_t>(v[7]);
    st.time_access_ns = static_cast<int32_t>(v[8]);
    st.time_write_ns = static_cast<int32_t>(v[9]);
    st.time_create_ns = static_cast<int32_t>(v[10]);
    st.st_nlink = static_cast<int64_t>(v[11]);
    st.st_dev = static_cast<int64_t>(v[12]);
    st.st_rdev = static_cast<int64_t>(v[13]);
    st.st_ino = static_cast<int64_t>(v[14]);
    st.st_blksize = static_cast<int64_t>(v[15]);
    st.st_blocks = static_cast<int64_t>(v[16]);
    entry->reserved = 0;
    str_lcpy(entry->name, field[numbers], sizeof(entry->name));
    str_lcpy(entry->name2, field[numbers + 1], sizeof(entry->name2));
    return 0;
}

int cli_dir_next(cli_dir_ctx *dir, jtsd_dirent **out) {
    *out = nullptr;
    char *start = dir->buf + dir->pos;
    auto *nl = static_cast<char *>(memchr(start, '\n', static_cast<size_t>(dir->len - dir->pos)));
    if (nl == nullptr) {
        // The block holds a NUL after its text, so the rest prints within it.
        SD_LOG(LOG2_ERR, "error: info=[%s]\n", start);
        return CLI_STATUS_NET_DATA_ERROR;
    }
    if (nl == start) return CLI_STATUS_OK;  // the empty line ends the listing
    *nl = '\0';
    dir->pos = nl + 1 - dir->buf;
    if (dir->pos >= dir->len) dir->pos = -1;
    if (cli_dirent_parse(&dir->ent, dir->conn->ver_ge_153, start) != 0) {
        SD_LOG(LOG2_ERR, "bad listing line [%s]\n", start);
        return CLI_STATUS_NET_DATA_ERROR;
    }
    ++dir->count;
    *out = &dir->ent;
    return CLI_STATUS_OK;
}

// ---- Listings -----------------------------------------------------------------------------

cli_dir_ctx *jtsd_cli_opendir_imp(jtsd_cli_ctx *conn, const char *path, const char *pattern,
                                  int32_t flags) {
    if (conn == nullptr) return nullptr;
    if (path == nullptr) {
        ERRP_SET(conn->errp, VERR_INVALID_PARAMETER, "no path");
        return nullptr;
    }
    const bool with_flags = jtsd_cli_srv_ge(conn, JTSD_VER_185) != 0;
    if (flags != 0 && !with_flags) {
        cli_record(conn, CLI_STATUS_NOT_SUPPORTED);
        return nullptr;
    }
    auto *dir = static_cast<cli_dir_ctx *>(os_calloc(1, sizeof(cli_dir_ctx)));
    if (dir == nullptr) {
        ERRP_SET(conn->errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    dir->kind = JTSD_HANDLE_DIR;
    dir->conn = conn;
    dir->pos = -1;
    const int st = with_flags ? cli_opendir2(conn, path, pattern, flags, &dir->fd)
                              : cli_opendir(conn, path, pattern, &dir->fd);
    if (cli_record(conn, st) != 0) {
        cli_free_dir_ctx(dir);
        return nullptr;
    }
    if (array_ptr_mt_push(&conn->dirs, dir) != 0) {
        // The server holds the listing open: give it back before reporting.
        cli_closedir(conn, dir->fd);
        cli_free_dir_ctx(dir);
        ERRP_SET(conn->errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    return dir;
}

cli_dir_ctx *jtsd_cli_opendir(jtsd_cli_ctx *conn, const char *path) {
    return jtsd_cli_opendir_imp(conn, path, nullptr, 0);
}

jtsd_dirent *jtsd_cli_readdir(cli_dir_ctx *dir) {
    if (dir == nullptr) return nullptr;
    jtsd_cli_ctx *conn = dir->conn;
    if (dir->buf == nullptr) {
        if (conn->block_size <= 0) {
            ERRP_SET(conn->errp, VERR_INVALID_PARAMETER, "no block size");
            return nullptr;
        }
        // One byte more than a block: a full block still ends with a NUL.
        dir->buf = static_cast<char *>(os_malloc(static_cast<size_t>(conn->block_size) + 1));
        if (dir->buf == nullptr) {
            cli_record(conn, CLI_STATUS_MEMORY_ERROR);
            return nullptr;
        }
    }
    if (dir->pos == -1) {
        int32_t n = 0;
        const int st = cli_readdir(conn, dir->fd, dir->buf, conn->block_size, &n);
        if (cli_record(conn, st) != 0) {
            // The listing's place on the server is unknown now: the connection is of no
            // further use for it.
            net_close(&conn->chan);
            return nullptr;
        }
        dir->buf[n] = '\0';
        dir->len = static_cast<int32_t>(strnlen(dir->buf, static_cast<size_t>(n)));
        dir->pos = 0;
    }
    jtsd_dirent *entry = nullptr;
    cli_record(conn, cli_dir_next(dir, &entry));
    return entry;
}

int jtsd_cli_seekdir(cli_dir_ctx *dir, uint64_t index) {
    if (dir == nullptr) return -1;
    char text[32];
    snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(index));
    if (jtsd_cli_ioctl2(dir, JTSD_IOCTL2_SEEKDIR, text, -1, nullptr, 0, nullptr) != 0) return -1;
    dir->count = static_cast<int64_t>(index);
    dir->pos = -1;
    return 0;
}

int jtsd_cli_closedir(cli_dir_ctx *dir) {
    if (dir == nullptr) return -1;
    jtsd_cli_ctx *conn = dir->conn;
    int ret = 0;
    if (conn->chan.handle != nullptr) ret = cli_record(conn, cli_closedir(conn, dir->fd));
    array_ptr_mt_remove(&conn->dirs, dir);
    cli_free_dir_ctx(dir);
    return ret;
}

// ---- Status, volumes, devices, named writes -----------------------------------------------

int jtsd_cli_stat(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out) {
    if (conn == nullptr) return -1;
    return cli_record(conn, cli_stat(conn, path, out));
}

int jtsd_cli_stat2(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out) {
    if (conn == nullptr) return -1;
    return cli_record(conn, cli_stat2(conn, path, out));
}

int jtsd_cli_vol_info(jtsd_cli_ctx *conn, const char *path, jtsd_vol_info *out) {
    if (conn == nullptr) return -1;
    return cli_record(conn, cli_vol_info(conn, path, out));
}

int jtsd_cli_lsblk(jtsd_cli_ctx *conn, char *buf, size_t size) {
    if (conn == nullptr) return -1;
    return cli_record(conn, cli_lsblk(conn, buf, size));
}

int jtsd_cli_write_named(void *handle, const char *path, const char *name, const void *data,
                         int32_t len, int32_t flags) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    return cli_record(conn, cli_write_named(conn, path, name, flags, data, len));
}
