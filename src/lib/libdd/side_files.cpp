// The files behind the local sides of a run: which files the input's driver opened (the
// segments and side files of an image included) and what identified each at the first open,
// so that a reopen for a retry reads the same files, a file cut short under the run is told
// apart from the end of the data, and an output that is one of the input's files is refused
// before it is opened for writing, or copied in place as dd copies it.
#include <sys/stat.h>

#include <cinttypes>
#include <cstring>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// The same file: for a regular file its device and inode, for a block device the device it
// names (two nodes of one disk are one disk).
bool same_file(const dd_file_key &a, const dd_file_key &b) {
    return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

const dd_file_key *find_file(const dd_file_set &s, const dd_file_key &k) {
    for (int64_t i = 0; i < s.count; ++i)
        if (same_file(s.keys[i], k)) return &s.keys[i];
    return nullptr;
}

// Adds the file of st, known by name, unless the set has it. Only regular files and block
// devices are kept: a pipe or a terminal is read once and is no file to compare.
void add_file(dd_file_set *s, const struct os_stat &st, const char *name) {
    dd_file_key k{};
    k.kind = st.mode & S_IFMT;
    if (k.kind == S_IFREG) {
        k.dev = st.dev;
        k.ino = st.ino;
    } else if (k.kind == S_IFBLK) {
        k.ino = st.rdev;
    } else {
        return;
    }
    if (find_file(*s, k) != nullptr) return;
    k.size = st.size;
    k.mtime = st.mtime;
    if (s->count == s->cap) {
        const int64_t cap = s->cap == 0 ? 8 : s->cap * 2;
        void *p = os_realloc(s->keys, static_cast<size_t>(cap) * sizeof(dd_file_key));
        if (p == nullptr) {
            s->lost = 1;
            return;
        }
        s->keys = static_cast<dd_file_key *>(p);
        s->cap = cap;
    }
    k.name = os_strdup(name != nullptr ? name : "");
    s->keys[s->count++] = k;
}

void watch_open(void *ctx, const struct os_stat *st, const char *name) {
    add_file(static_cast<dd_file_set *>(ctx), *st, name);
}

// What tells the file of key now from the one of was: "" when nothing does.
void tell_apart(const dd_file_key &was, const dd_file_key &key, char *why, size_t size) {
    why[0] = '\0';
    if (!same_file(was, key)) {
        str_sprintf_s2(why, size, "another file (inode %" PRIu64 ", was %" PRIu64 ")", key.ino,
                       was.ino);
    } else if (was.size != key.size) {
        str_sprintf_s2(why, size, "size %lld, was %lld", static_cast<long long>(key.size),
                       static_cast<long long>(was.size));
    } else if (was.mtime.sec != key.mtime.sec || was.mtime.nsec != key.mtime.nsec) {
        str_sprintf_s2(
            why, size, "modified at %lld.%09lld, was %lld.%09lld",
            static_cast<long long>(key.mtime.sec), static_cast<long long>(key.mtime.nsec),
            static_cast<long long>(was.mtime.sec), static_cast<long long>(was.mtime.nsec));
    }
}

// The output's files as its writer would meet them: the file its name resolves to (through
// links), and, where that is an image the writer takes as it stands, every file of its set
// (segments, extents, side files), gathered from an open to read it. Nothing is written.
void out_files(dd_ctx *ctx, dd_file_set *files, int32_t *drv_type) {
    *drv_type = bd_open_drv_type(ctx->out_path, ctx->out_flags);
    // A write cache over a base takes the writes in files of its own: the base is only read.
    if (*drv_type == 0 || *drv_type == BD_DRV_JTI || dd_remote_drv(*drv_type)) return;
    char path[STR_URL_BUF_SIZE];
    struct os_stat st {};
    if (url_get_path(ctx->out_path, path, sizeof(path)) != 0 || os_stat(path, &st) != 0) return;
    add_file(files, st, path);
    if (*drv_type == BD_DRV_FILE || !S_ISREG(st.mode)) return;
    pl_error err{};
    bd_dev *dev =
        dd_open_watched(ctx->out_path, OS_FILE_O_RDONLY | (ctx->out_flags & BD_OPEN_PROBE),
                        &ctx->out_stop, &err, files);
    if (dev != nullptr) bd_close(dev);
}

}  // namespace

void dd_files_free(dd_file_set *s) {
    for (int64_t i = 0; i < s->count; ++i) os_free(s->keys[i].name);
    os_free(s->keys);
    *s = dd_file_set{};
}

bd_dev *dd_open_watched(const char *path, uint32_t flags, user_stop_hook *stop, pl_error *err,
                        dd_file_set *files) {
    const os_file_open_watch watch{watch_open, files};
    const os_file_open_watch *before = os_file_watch_opens(&watch);
    bd_dev *dev = bd_open2s(path, flags, stop, err);
    os_file_watch_opens(before);
    return dev;
}

void dd_files_differ(const dd_file_set &first, const dd_file_set &now, char *out, size_t size) {
    out[0] = '\0';
    char why[256];
    for (int64_t i = 0; i < first.count && out[0] == '\0'; ++i) {
        const dd_file_key &was = first.keys[i];
        // The file opened by the same name now, else none.
        const dd_file_key *key = nullptr;
        for (int64_t j = 0; j < now.count && key == nullptr; ++j)
            if (strcmp(now.keys[j].name, was.name) == 0) key = &now.keys[j];
        if (key == nullptr) {
            str_safecopy(why, sizeof(why), "not opened again");
        } else {
            tell_apart(was, *key, why, sizeof(why));
        }
        if (why[0] == '\0') continue;
        if (first.count > 1)
            str_sprintf_s2(out, size, "[%s] %s", was.name, why);
        else
            str_safecopy_trunc(out, size, why);
    }
    if (out[0] == '\0' && now.count > first.count)
        str_sprintf_s2(out, size, "[%s] opened besides the files of the first open",
                       now.keys[first.count].name);
}

dd_result dd_check_out_is_in(dd_ctx *ctx) {
    const dd_out_use use = ctx->ops->out;
    if (ctx->in_files.count == 0 || (use != DD_OUT_MAKE && use != DD_OUT_UPDATE)) return DD_RES_OK;
    dd_file_set files{};
    int32_t out_type = 0;
    out_files(ctx, &files, &out_type);
    // The first of the output's files is the one its name resolves to, the others those of the
    // image set it heads.
    const dd_file_key *shared = nullptr;
    int64_t at = 0;
    for (; at < files.count && shared == nullptr; ++at)
        shared = find_file(ctx->in_files, files.keys[at]);
    if (shared == nullptr) {
        dd_files_free(&files);
        return DD_RES_OK;
    }
    // A plain file (or a disk) copied onto itself is dd's in-place copy: each block is read
    // before the blocks after it are written, so the result is dd's. Cut first (no notrunc),
    // the file would hold nothing to read; an image is written anew from its start.
    const bool plain = bd_dev_drv_type(ctx->in) == BD_DRV_FILE && out_type == BD_DRV_FILE;
    const bool kept = dd_has(ctx, DD_CONV_NOTRUNC) || shared->kind == S_IFBLK;
    if (plain && use == DD_OUT_MAKE && kept) {
        dd_files_free(&files);
        ctx->in_place = 1;
        // The writes land where the reads have yet to come: holes the input had at its open
        // may hold data by then.
        bd_ioctl(ctx->in, BLOCK_READ_WHOLE, nullptr, 0);
        dd_tell(ctx,
                "[%s] is the input itself: copied in place, each block read before the "
                "next is written\n",
                ctx->out_show);
        return DD_RES_OK;
    }
    const char *hint =
        plain && use == DD_OUT_MAKE ? " (with conv=notrunc a file is copied in place)" : "";
    if (at > 1 && ctx->in_files.count == 1)
        dd_warn("[%s] error: its image set holds the input [%s]: refused, nothing is written\n",
                ctx->out_show, ctx->in_show);
    else if (at > 1)
        dd_warn(
            "[%s] error: its image set holds [%s], a file the input [%s] reads: refused, "
            "nothing is written\n",
            ctx->out_show, shared->name, ctx->in_show);
    else if (ctx->in_files.count == 1)
        dd_warn("[%s] error: the output is the input [%s] itself: refused, nothing is written%s\n",
                ctx->out_show, ctx->in_show, hint);
    else
        dd_warn(
            "[%s] error: the output is [%s], a file of the input [%s]: refused, nothing is "
            "written%s\n",
            ctx->out_show, shared->name, ctx->in_show, hint);
    dd_files_free(&files);
    return DD_RES_FAILED;
}
