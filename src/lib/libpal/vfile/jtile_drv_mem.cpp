// Virtual-file driver 1: read-only handles over a copy of a text; the command-output driver
// reads its text the same way.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/vfile/jtile_drv.h"

namespace {

// The path argument is the text itself; the handle keeps its own copy, so the caller's string need
// not outlive it.
void *mem_open(void *, const char *path, int) {
    auto *m = static_cast<jtile_mem_text *>(os_malloc0(sizeof(jtile_mem_text)));
    if (m == nullptr) return nullptr;
    m->len = strlen(path);
    // The len + 1 bytes include the terminator, so text stays a C string.
    m->text = static_cast<char *>(os_memdup(path, m->len + 1));
    if (m->text == nullptr) {
        os_free(m);
        return nullptr;
    }
    return m;
}

int mem_close(void *obj) {
    auto *m = static_cast<jtile_mem_text *>(obj);
    os_free(m->text);
    os_free(m);
    return 0;
}

}  // namespace

int64_t jtile_mem_size(void *obj) {
    // The size is the text's length without its terminator.
    return static_cast<int64_t>(static_cast<jtile_mem_text *>(obj)->len);
}

int64_t jtile_mem_seek(void *obj, int64_t offset, int whence) {
    auto *m = static_cast<jtile_mem_text *>(obj);
    // An unknown whence gives a base of -1, which is refused below with EINVAL.
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(m->pos)
                         : whence == SEEK_END ? static_cast<int64_t>(m->len)
                                              : -1;
    // A position before 0 is refused, but one past the end is allowed and later reads there return
    // 0. For example, with len 10, SEEK_END with -4 gives 6, while -11 fails.
    if (base < 0 || (offset < 0 && -offset > base)) {
        errno = EINVAL;
        return -1;
    }
    m->pos = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(m->pos);
}

int64_t jtile_mem_read(void *obj, void *buf, size_t len) {
    auto *m = static_cast<jtile_mem_text *>(obj);
    // At or past the end nothing is read, which also keeps len - pos from wrapping after a seek
    // beyond the end.
    if (m->pos >= m->len) return 0;
    // For example, with len 10 and pos 6, a read of 100 copies 4 bytes and leaves pos at 10.
    const size_t n = std::min(len, m->len - m->pos);
    memcpy(buf, m->text + m->pos, n);
    m->pos += n;
    return static_cast<int64_t>(n);
}

// write and fsync are null, so these handles are read-only.
const jtile_drv jtile_drv_mem_text = {.mount = nullptr,
                                      .umount = nullptr,
                                      .open = mem_open,
                                      .close = mem_close,
                                      .size = jtile_mem_size,
                                      .seek = jtile_mem_seek,
                                      .read = jtile_mem_read,
                                      .write = nullptr,
                                      .fsync = nullptr,
                                      .udata = nullptr};
