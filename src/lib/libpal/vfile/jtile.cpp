// Virtual files: handles, the buffer discipline, archive and cipher hooks; the built-in
// drivers are in jtile_drv_*.cpp.
#include "libpal/vfile/jtile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/string/str_conv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/jtile_drv.h"

// Bytes in front of the buffer for pushed-back characters.
static constexpr size_t k_back = 8;

// A buffered handle over one driver object. The single buffer in mem serves either as read-ahead
// or as pending writes, as io tells. Every field is changed under mutex, which JTLOCK takes only
// after check has seen the magic.
struct jtile {
    // VFILE_MAGIC while the handle is live. jtclose sets it to 0 before freeing the handle.
    uint32_t magic;
    // JTILE_S_* bits. NO_READ, NO_WRITE, APPEND and BINARY come from the mode; EOF and ERROR are
    // sticky until jtclearerr, a seek or a rewind clears them.
    uint32_t state;
    pl_mutex mutex;
    uint8_t *mem;  // k_back bytes for pushed-back characters, then bsize bytes of buffer
    size_t bsize;
    // fill sets both to k_back. jtungetc moves rpos down toward 0, so after a fill up to k_back
    // bytes can be pushed back.
    size_t rpos, rend;  // read window in mem (empty when equal)
    // wpos - k_back is the count of pending bytes, so wpos == k_back means nothing is buffered.
    size_t wpos;        // write window [k_back, wpos) in mem
    int io;             // what the windows hold: 0 nothing, 1 read-ahead, 2 pending writes
    int lbf;            // line-buffering character, -1: fully buffered
    // When true, jtclose and jtreopen close obj through the driver. It is false for the standard
    // streams and for jtfdopen with owns 0.
    bool owns;
    bool dirty;       // written since the last sync of the object
    bool write_lost;  // a driver write failed: bytes given to this handle never arrived
    // Encoding of the content, UTF-8 unless a 'cp' query chose another. jtgets_to_utf8 converts
    // lines from it.
    int code_page;
    const jtile_drv *drv;
    void *obj;
    // Unless JTILE_S_NOT_OWN_VOL is set, jtclose unmounts this volume after closing the object.
    int vol;  // archive volume index, -1 none
    // Context from g_crypt_open. While it is set, every driver read and write passes through
    // g_crypt_data together with the driver position of the bytes.
    void *crypt;
};

// The process's standard handles, made by jtile_init_std_env. jtclose clears any slot that still
// points at the handle it closes, and jtile_exit takes and closes each one.
std::atomic<jtile *> jt_stdin{nullptr};
std::atomic<jtile *> jt_stdout{nullptr};
std::atomic<jtile *> jt_stderr{nullptr};

namespace {

// The values of jtile::io.
enum : int { IO_NONE = 0, IO_READ = 1, IO_WRITE = 2 };

// A growable list of pointers from the allocation hooks; slots may be null.
struct ptr_list {
    void **items;
    size_t n;
    size_t cap;
};

// On allocation failure the list stays empty with cap 0 and false is returned; jtile_init asserts
// on that.
bool list_create(ptr_list *l, size_t cap) {
    l->items = static_cast<void **>(os_calloc(cap, sizeof(void *)));
    l->n = 0;
    l->cap = l->items != nullptr ? cap : 0;
    return l->items != nullptr;
}

// Frees the array and zeroes the list, so items is null again; make_handle, jtreopen and jtclose
// test items to see whether the list is in use.
void list_free(ptr_list *l) {
    os_free(l->items);
    *l = ptr_list{};
}

// Appends p; its index, or -1 when memory runs out.
int list_add(ptr_list *l, void *p) {
    // Capacity doubles, starting at 8 from zero: 0, 8, 16, 32. When realloc fails, the old array
    // stays valid and -1 is returned.
    if (l->n == l->cap) {
        const size_t cap = l->cap ? l->cap * 2 : 8;
        void *grown = os_realloc(l->items, cap * sizeof(void *));
        if (grown == nullptr) return -1;
        l->items = static_cast<void **>(grown);
        l->cap = cap;
    }
    l->items[l->n] = p;
    return static_cast<int>(l->n++);
}

// Moves the last slot into the removed one, so order is not kept. A p that is not in the list is
// ignored.
void list_remove(ptr_list *l, void *p) {
    for (size_t i = 0; i < l->n; ++i) {
        if (l->items[i] == p) {
            l->items[i] = l->items[--l->n];
            return;
        }
    }
}

// Process-wide state; the lists are changed and walked under g_lock.
constinit pl_mutex g_lock{PTHREAD_MUTEX_INITIALIZER};
// Set by jtile_init and cleared by jtile_exit; it is only read or written under g_lock.
constinit bool g_inited = false;
// Every live handle that can be written, so that jtflush(nullptr) can reach them all. While items
// is null, handles are neither added nor removed.
constinit ptr_list g_write_fp_array{};
// Mounted archive volumes by index. A null slot is a free index that mount_imp reuses.
constinit ptr_list g_vfs_mount_array{};
// Buffer size for handles made afterwards; existing handles keep the size they were made with.
constinit std::atomic<size_t> g_bsize{JTILE_DEFAULT_BSIZE};
constinit std::atomic<const jtile_drv *> g_vfs_drv{nullptr};
// The three cipher hooks are set together by jtile_set_crypt_func. Open is stored last, so a
// non-null g_crypt_open means close and data are already set.
constinit std::atomic<jtile_crypt_open_fn> g_crypt_open{nullptr};
constinit std::atomic<jtile_crypt_close_fn> g_crypt_close{nullptr};
constinit std::atomic<jtile_crypt_data_fn> g_crypt_data{nullptr};

// The built-in drivers by id.
constexpr const jtile_drv *k_drivers[JTILE_DRV_COUNT] = {
    &jtile_drv_os_file, &jtile_drv_mem_text, &jtile_drv_tmp, &jtile_drv_cmd, &jtile_drv_fd,
};

// ---- Handle checks and locking ------------------------------------------------------------

void check(const jtile *f) {
    // Catches a null, closed or foreign handle before its mutex is touched.
    PL_ASSERT_TXT(f != nullptr, "f!=NULL");
    PL_ASSERT_TXT(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
}

// Holds the handle's mutex; the magic is checked first.
class JTLOCK {
  public:
    explicit JTLOCK(jtile *f) : f_(f) {
        check(f);
        mutex_lock(&f_->mutex);
    }
    ~JTLOCK() { mutex_unlock(&f_->mutex); }
    JTLOCK(const JTLOCK &) = delete;
    JTLOCK &operator=(const JTLOCK &) = delete;

  private:
    jtile *f_;
};

// ---- Driver I/O with the cipher -----------------------------------------------------------

int64_t drv_pos(jtile *f) {
    // The driver's current position from a zero SEEK_CUR seek, or -1 when the driver has no seek.
    // The cipher uses it as the byte offset of the data.
    return f->drv->seek != nullptr ? f->drv->seek(f->obj, 0, SEEK_CUR) : -1;
}

// Writes all of len bytes; data is changed in place when a cipher is attached. 0 or -1.
int drv_write_all(jtile *f, uint8_t *data, size_t len) {
    if (f->drv->write == nullptr) {
        errno = EBADF;
        return -1;
    }
    // In append mode each write first moves to the end, so the offset that drv_pos gives the
    // cipher is where the bytes will land.
    if (f->state & JTILE_S_APPEND && f->drv->seek != nullptr) f->drv->seek(f->obj, 0, SEEK_END);
    // The whole block is enciphered once, at its start offset, before the loop; a short driver
    // write then sends the rest of bytes that are already enciphered.
    if (f->crypt != nullptr) g_crypt_data.load()(f->crypt, 1, data, len, drv_pos(f));
    size_t done = 0;
    while (done < len) {
        const int64_t n = f->drv->write(f->obj, data + done, len - done);
        // A driver write of 0 bytes counts as a failure with EIO, so the loop cannot spin without
        // progress.
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    f->dirty = true;
    return 0;
}

// Bytes read into buf (0 at the end, -1 on failure), deciphered when a cipher is attached.
int64_t drv_read(jtile *f, uint8_t *buf, size_t len) {
    if (f->drv->read == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The position is taken before the read because the read advances it. Without a cipher it is
    // not needed, and no seek is made.
    const int64_t pos = f->crypt != nullptr ? drv_pos(f) : 0;
    const int64_t n = f->drv->read(f->obj, buf, len);
    if (n > 0 && f->crypt != nullptr)
        g_crypt_data.load()(f->crypt, 0, buf, static_cast<size_t>(n), pos);
    return n;
}

// jtclearerr can clear ERROR, but write_lost stays set and makes jtclose return -1.
void write_failed(jtile *f) {
    f->state |= JTILE_S_ERROR;
    f->write_lost = true;
}

// Writes out the pending bytes; the window is emptied either way. 0 or -1.
int flush_write(jtile *f) {
    // The window is reset before the write, so bytes that fail to reach the driver are not tried
    // again later; write_failed records the loss.
    const size_t n = f->wpos - k_back;
    f->wpos = k_back;
    if (f->io == IO_WRITE) f->io = IO_NONE;
    if (n == 0) return 0;
    if (drv_write_all(f, f->mem + k_back, n) != 0) {
        write_failed(f);
        return -1;
    }
    return 0;
}

// Bytes read from the driver but not yet given to the caller. By this count the driver position
// runs ahead of the logical one.
size_t unread(const jtile *f) {
    return f->io == IO_READ ? f->rend - f->rpos : 0;
}

// Gives the read-ahead bytes back to the driver position. 0, or -1 when the object cannot
// seek (the window is then kept).
int drop_read(jtile *f) {
    const size_t n = unread(f);
    if (n > 0 &&
        (f->drv->seek == nullptr || f->drv->seek(f->obj, -static_cast<int64_t>(n), SEEK_CUR) < 0)) {
        return -1;
    }
    f->rpos = f->rend = 0;
    if (f->io == IO_READ) f->io = IO_NONE;
    return 0;
}

// Leaving read mode needs the read-ahead given back first, so that writes land at the logical
// position. An object that cannot seek therefore cannot switch to writing while bytes are unread.
int to_write_mode(jtile *f) {
    if (f->state & JTILE_S_NO_WRITE) {
        f->state |= JTILE_S_ERROR;
        errno = EBADF;
        return -1;
    }
    if (f->io == IO_READ && drop_read(f) != 0) {
        f->state |= JTILE_S_ERROR;
        return -1;
    }
    f->io = IO_WRITE;
    return 0;
}

// Pending writes must reach the driver before a read, or the read would start past them or see
// stale data.
int to_read_mode(jtile *f) {
    if (f->state & JTILE_S_NO_READ) {
        f->state |= JTILE_S_ERROR;
        errno = EBADF;
        return -1;
    }
    // A failed flush has already set ERROR and write_lost through write_failed.
    if (f->io == IO_WRITE && flush_write(f) != 0) return -1;
    f->io = IO_READ;
    return 0;
}

// Refills the read window: the bytes read, 0 at the end (flag set), -1 on failure (flag set).
int64_t fill(jtile *f) {
    if (to_read_mode(f) != 0) return -1;
    // The window starts at k_back, which leaves the k_back bytes in front of it free for jtungetc.
    f->rpos = f->rend = k_back;
    const int64_t n = drv_read(f, f->mem + k_back, f->bsize);
    if (n < 0) {
        f->state |= JTILE_S_ERROR;
        return -1;
    }
    if (n == 0) {
        f->state |= JTILE_S_EOF;
        return 0;
    }
    f->rend = k_back + static_cast<size_t>(n);
    return n;
}

// In text mode every '\r' is skipped, not only one before '\n'. EOF is returned when fill gives 0
// (end) or -1 (error).
int getc_locked(jtile *f) {
    while (true) {
        if (f->io != IO_READ || f->rpos == f->rend) {
            if (fill(f) <= 0) return EOF;
        }
        const int ch = f->mem[f->rpos++];
        if (ch == '\r' && !(f->state & JTILE_S_BINARY)) continue;
        return ch;
    }
}

// Writes out the pending bytes; sync: also hand a written object's data to its storage (the
// driver's flush slot). Only a close syncs: a log file flushed after every line must not wait
// for the disk each time.
int flush_locked(jtile *f, bool sync) {
    int r = 0;
    if (f->io == IO_WRITE) {
        r = flush_write(f);
    } else if (f->io == IO_READ) {
        drop_read(f);  // an object that cannot seek keeps its read-ahead
    }
    // dirty is cleared even when the sync fails; the failure is kept in write_lost instead.
    if (sync && f->dirty && f->drv->fsync != nullptr) {
        f->dirty = false;
        if (f->drv->fsync(f->obj) != 0) {
            write_failed(f);
            r = -1;
        }
    }
    return r;
}

// ---- Opening ------------------------------------------------------------------------------

struct open_mode {
    int oflags;
    uint32_t state;
};

// Open and state flags of a mode text and share class; false when either is invalid.
bool parse_mode(const char *mode, int share, open_mode *out) {
    // The first letter sets the base mode. For example "r+b" gives JTILE_O_RDWR, neither NO_READ
    // nor NO_WRITE, and BINARY.
    if (mode == nullptr) return false;
    int of;
    uint32_t sf;
    switch (mode[0]) {
        case 'r':
            of = JTILE_O_READ;
            sf = JTILE_S_NO_WRITE;
            break;
        case 'w':
            of = JTILE_O_WRITE | JTILE_O_CREATE | JTILE_O_TRUNC;
            sf = JTILE_S_NO_READ;
            break;
        case 'a':
            of = JTILE_O_WRITE | JTILE_O_CREATE | JTILE_O_APPEND;
            sf = JTILE_S_NO_READ | JTILE_S_APPEND;
            break;
        default:
            errno = EINVAL;
            return false;
    }
    bool plus = false;
    bool binary = false;
    for (const char *p = mode + 1; *p != '\0'; ++p) {
        // '+' allows both reading and writing. APPEND stays set for "a+", so writes still go to
        // the end.
        if (*p == '+' && !plus) {
            plus = true;
            of = (of & ~(JTILE_O_READ | JTILE_O_WRITE)) | JTILE_O_RDWR;
            sf &= ~(JTILE_S_NO_READ | JTILE_S_NO_WRITE);
        } else if (*p == 'b' && !binary) {
            binary = true;
            sf |= JTILE_S_BINARY;
        } else if (*p == 't' && !binary) {
            // text is the default
        } else {
            // A repeated or unknown letter, or 't' after 'b', ends the scan without error: "rbx"
            // opens for binary reading.
            break;
        }
    }
    // Share 16 adds nothing, 32, 48 and 64 add fixed open bits, and 128 adds 0x100 only when
    // reading. Any other value fails with VERR_INVALID_PARAMETER.
    switch (share) {
        case 16:
            break;
        case 32:
            of |= 0x500;
            break;
        case 48:
            of |= 0x600;
            break;
        case 64:
            of |= 0x700;
            break;
        case 128:
            if (of & JTILE_O_READ) of |= 0x100;
            break;
        default:
            verr_set_errno(VERR_INVALID_PARAMETER);
            return false;
    }
    *out = {of, sf};
    return true;
}

// g_lock is released before jtile_init, which takes g_lock itself. If two callers race here,
// jtile_init's own check under the lock makes the second call return at once.
void layer_check() {
    bool inited;
    {
        pl_mutex_guard lock(&g_lock);
        inited = g_inited;
    }
    if (!inited) {
        PL_LOG(LOG2_WARN, "pal", "pl_init must call..\n");
        jtile_init();
    }
}

// Skips a UTF-8 byte-order mark at the start. The mark is looked for in the first buffer, so
// objects that cannot seek work too.
void skip_bom(jtile *f) {
    // fill leaves the handle in read mode with rpos at k_back. When fewer than 3 bytes arrive or
    // they differ from the mark, they stay to be read. The EOF flag from an empty fill is cleared,
    // so jteof is not true before any read.
    if (fill(f) >= 3 && memcmp(f->mem + f->rpos, "\xEF\xBB\xBF", 3) == 0) {
        f->rpos += 3;
        f->code_page = JTILE_CP_UTF8;
    }
    f->state &= ~JTILE_S_EOF;
}

// A new handle over an open object; the object is closed (when owned) if the handle cannot
// be made. check_bom: look for a byte-order mark on a readable text handle.
jtile *make_handle(const jtile_drv *drv, void *obj, bool owns, uint32_t state, int vol,
                   bool check_bom) {
    // The size is read once, so a concurrent jtile_set_rw_bsize affects only later handles.
    const size_t bsize = g_bsize.load(std::memory_order_relaxed);
    auto *f = static_cast<jtile *>(os_malloc0(sizeof(jtile)));
    uint8_t *mem = f != nullptr ? static_cast<uint8_t *>(os_malloc(k_back + bsize)) : nullptr;
    // On failure the object is closed here when owned, so callers never close it again.
    if (mem == nullptr) {
        os_free(f);
        if (owns && drv->close != nullptr) drv->close(obj);
        return nullptr;
    }
    mutex_init(&f->mutex);
    f->magic = VFILE_MAGIC;
    f->state = state;
    f->mem = mem;
    f->bsize = bsize;
    f->wpos = k_back;
    f->lbf = -1;
    f->owns = owns;
    f->code_page = JTILE_CP_UTF8;
    f->drv = drv;
    f->obj = obj;
    f->vol = vol;
    // Only writable handles enter g_write_fp_array. Before jtile_init (items null) the handle is
    // made but not listed.
    if (!(state & JTILE_S_NO_WRITE)) {
        pl_mutex_guard lock(&g_lock);
        if (g_write_fp_array.items != nullptr && list_add(&g_write_fp_array, f) < 0) {
            f->magic = 0;
            mutex_destroy(&f->mutex);
            os_free(mem);
            os_free(f);
            if (owns && drv->close != nullptr) drv->close(obj);
            return nullptr;
        }
    }
    // open_imp passes false and does the check itself after the cipher is attached.
    if (check_bom && !(state & (JTILE_S_NO_READ | JTILE_S_BINARY))) skip_bom(f);
    return f;
}

int umount_imp(int idx);

void close_object(const jtile_drv *drv, void *obj) {
    if (drv->close != nullptr) drv->close(obj);
}

// The parts of a name that an open uses: its URL path and query (a private 8 KiB buffer).
struct name_parts {
    str_url url{};
    char buf[STR_URL_BUF_SIZE];
};

// A handle over name with the given driver (null: archives first, then OS files).
jtile *open_imp(const char *name, const char *mode, int share, const jtile_drv *drv) {
    layer_check();
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    open_mode m{};
    if (!parse_mode(mode, share, &m)) return nullptr;
    // c_ptr frees the parts with os_free on every return.
    c_ptr<name_parts, os_free> parts(static_cast<name_parts *>(os_malloc0(sizeof(name_parts))));
    if (parts == nullptr) return nullptr;
    // url_parser splits name into path and query inside buf; a failure is reported as
    // ENAMETOOLONG.
    if (url_parser(&parts->url, parts->buf, sizeof(parts->buf), name) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const char *path = parts->url.path;
    const char *query = parts->url.query;
    char key[256] = "";
    url_get_query_str(query, "key", "", key, sizeof(key));
    // From here on, every return wipes the key text with str_wipe, including the path through
    // jtile_crypt_open.
    const bool enciphered = key[0] != '\0';
    if (enciphered && g_crypt_open.load() == nullptr) {
        // Writing in the clear what was meant to be enciphered would be worse than failing.
        char shown[STR_URL_BUF_SIZE];
        PL_LOG(LOG2_ERR, "pal",
               "open [%s] error: the name asks for encryption (key), which is not available\n",
               url_safe_hide_fmt(name, shown, sizeof(shown)));
        str_wipe(key);
        errno = ENOTSUP;
        return nullptr;
    }
    int code_page = JTILE_CP_UTF8;
    int vol = -1;
    void *obj = nullptr;
    if (drv != nullptr) {
        if (drv->open == nullptr) {
            str_wipe(key);
            errno = ENOTSUP;
            return nullptr;
        }
        int oflags = m.oflags;
        // With a 'type' query the driver gets a copy of the path carrying that one query key and
        // JTILE_O_TYPE; other query keys are not passed on.
        if (url_has_query_key(query, "type")) {
            char type[256];
            url_get_query_str(query, "type", "", type, sizeof(type));
            // The driver sees the type in its path's query.
            char with_type[STR_URL_BUF_SIZE];
            str_safecopy_trunc(with_type, sizeof(with_type), path);
            if (url_set_query_str(with_type, "type", type, sizeof(with_type)) != 0) {
                str_wipe(key);
                errno = ENAMETOOLONG;
                return nullptr;
            }
            oflags |= JTILE_O_TYPE;
            obj = drv->open(drv->udata, with_type, oflags);
        } else {
            obj = drv->open(drv->udata, path, oflags);
        }
        // Only an explicit driver reads the 'cp' query; archive entries and OS files stay UTF-8.
        code_page = url_get_query_int(query, "cp", JTILE_CP_UTF8);
    } else {
        // Returns 1 when an archive volume opened the object, 0 when the name is no archive path
        // (the OS file driver opens it), and -1 on failure.
        const int r = jtile_vfs_open(path, m.oflags, &obj, &drv, &vol);
        if (r < 0) {
            str_wipe(key);
            return nullptr;
        }
        if (r == 0) {
            drv = k_drivers[JTILE_DRV_OS_FILE];
            if (drv->open == nullptr) {
                str_wipe(key);
                errno = ENOTSUP;
                return nullptr;
            }
            obj = drv->open(drv->udata, path, m.oflags);
        }
    }
    if (obj == nullptr) {
        str_wipe(key);
        return nullptr;
    }
    uint32_t state = m.state;
    // A name such as "2:a.txt" opens inside a volume that was mounted elsewhere, so closing must
    // not unmount it. A name with an archive path mounted its volume here, and jtclose unmounts
    // that volume.
    if (vol >= 0 && isdigit(static_cast<unsigned char>(path[0])) && path[1] == ':')
        state |= JTILE_S_NOT_OWN_VOL;
    // The cipher comes before the byte-order check, which reads the first bytes.
    const bool check_bom = !(state & (JTILE_S_NO_READ | JTILE_S_BINARY));
    // make_handle closes the object itself when it fails.
    jtile *f = make_handle(drv, obj, true, state, vol, false);
    if (f == nullptr) {
        str_wipe(key);
        return nullptr;
    }
    f->code_page = code_page;
    if (enciphered) {
        char alg[256] = "";
        url_get_query_str(query, "alg", "", alg, sizeof(alg));
        // On failure jtclose closes the object and, for an archive path, unmounts its volume.
        const int r = jtile_crypt_open(f, alg, key);
        str_wipe(key);
        if (r != 0) {
            jtclose(f);
            errno = EINVAL;
            return nullptr;
        }
    }
    if (check_bom) {
        // The lock is needed because a writable handle is already reachable through
        // g_write_fp_array.
        JTLOCK lock(f);
        skip_bom(f);
    }
    return f;
}

}  // namespace

// An out-of-range id gives null.
const jtile_drv *jtile_get_drv(int id) {
    return id >= 0 && id < JTILE_DRV_COUNT ? k_drivers[id] : nullptr;
}

// Opens with share class 32 and picks the driver from the name.
jtile *jtopen(const char *name, const char *mode) {
    return open_imp(name, mode, 32, nullptr);
}

jtile *jtopen_share(const char *name, const char *mode, int share) {
    return open_imp(name, mode, share, nullptr);
}

jtile *jtopen_drv(const char *name, const char *mode, const jtile_drv *drv) {
    if (drv == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return open_imp(name, mode, 32, drv);
}

// The text driver reads the given text; the handle is read-only and skips a leading byte-order
// mark.
jtile *jtopen_str(const char *text) {
    layer_check();
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const jtile_drv *drv = k_drivers[JTILE_DRV_MEM_TEXT];
    void *obj = drv->open(nullptr, text, JTILE_O_READ);
    if (obj == nullptr) return nullptr;
    return make_handle(drv, obj, true, JTILE_S_NO_WRITE, -1, true);
}

// Binary read-write handle over a new temporary object; no byte-order check.
jtile *jtopen_tmp() {
    layer_check();
    const jtile_drv *drv = k_drivers[JTILE_DRV_TMP];
    void *obj = drv->open(nullptr, "", JTILE_O_RDWR | JTILE_O_CREATE | JTILE_O_TRUNC);
    if (obj == nullptr) return nullptr;
    return make_handle(drv, obj, true, JTILE_S_BINARY, -1, false);
}

// Only read modes pass. "r+" passes the check too, but JTILE_S_NO_WRITE then makes the handle
// read-only.
jtile *jtopen_cmd(const char *command, const char *mode) {
    layer_check();
    open_mode m{};
    if (command == nullptr || !parse_mode(mode, 32, &m)) {
        errno = EINVAL;
        return nullptr;
    }
    // The output can only be read.
    if (m.state & JTILE_S_NO_READ) {
        errno = EINVAL;
        return nullptr;
    }
    const jtile_drv *drv = k_drivers[JTILE_DRV_CMD];
    void *obj = drv->open(nullptr, command, m.oflags);
    if (obj == nullptr) return nullptr;
    return make_handle(drv, obj, true, m.state | JTILE_S_NO_WRITE, -1, true);
}

// drv_id picks a built-in driver, and owns decides whether jtclose closes obj. Standard input, by
// fd or by OS file, is not checked for a byte-order mark.
jtile *jtfdopen(void *obj, int drv_id, int owns, const char *mode) {
    layer_check();
    const jtile_drv *drv = jtile_get_drv(drv_id);
    open_mode m{};
    if (drv == nullptr || !parse_mode(mode, 32, &m)) {
        errno = EINVAL;
        return nullptr;
    }
    const bool is_stdin = (drv_id == JTILE_DRV_FD && jtile_fd_of(obj) == STDIN_FILENO) ||
                          (drv_id == JTILE_DRV_OS_FILE && obj == os_file_get_std(0));
    return make_handle(drv, obj, owns != 0, m.state, -1, !is_stdin);
}

jtile *jtfdopen_fd(int fd, const char *mode) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    // The object pointer carries fd + 1, so fd 0 gives 1 and is never a null pointer.
    return jtfdopen(reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1), JTILE_DRV_FD, 1, mode);
}

// The new name is opened first, so on failure f stays unchanged and open. Under both handle locks
// the old object is synced and closed, and the new object, buffer, cipher and state move into f.
// That leaves n an empty shell, which jtclose frees along with the old buffer.
jtile *jtreopen(const char *name, const char *mode, jtile *f) {
    check(f);
    jtile *n = jtopen(name, mode);
    if (n == nullptr) return nullptr;
    int old_vol = -1;
    {
        JTLOCK lock(f);
        JTLOCK lock_n(n);
        flush_locked(f, true);
        if (f->owns) close_object(f->drv, f->obj);
        // The old volume is remembered here and unmounted only after the locks are released.
        if (f->vol >= 0 && !(f->state & JTILE_S_NOT_OWN_VOL)) old_vol = f->vol;
        // The new object, windows and state move into f; n keeps the old buffer to be freed.
        std::swap(f->mem, n->mem);
        std::swap(f->bsize, n->bsize);
        f->state = n->state;
        f->rpos = n->rpos;
        f->rend = n->rend;
        f->wpos = n->wpos;
        f->io = n->io;
        f->owns = true;
        f->dirty = false;
        f->write_lost = false;
        f->code_page = n->code_page;
        f->drv = n->drv;
        f->obj = n->obj;
        f->vol = n->vol;
        // The swap hands the old cipher to n, so jtclose(n) releases it.
        std::swap(f->crypt, n->crypt);
        // n no longer owns the object, has no pending writes and no volume, so closing it touches
        // nothing that f now uses.
        n->owns = false;
        n->io = IO_NONE;
        n->wpos = k_back;
        n->vol = -1;
    }
    {
        // f is listed again according to its new state, so a writable handle reopened read-only
        // leaves the list.
        pl_mutex_guard lock(&g_lock);
        if (g_write_fp_array.items != nullptr) {
            list_remove(&g_write_fp_array, f);
            if (!(f->state & JTILE_S_NO_WRITE)) list_add(&g_write_fp_array, f);
        }
    }
    jtclose(n);
    // Volumes are unmounted outside the handle locks: the volume list lock comes first.
    if (old_vol >= 0) umount_imp(old_vol);
    return f;
}

// The handle leaves the write list first, so jtflush(nullptr) cannot lock it while it is being
// freed.
int jtclose(jtile *f) {
    check(f);
    {
        pl_mutex_guard lock(&g_lock);
        if (g_write_fp_array.items != nullptr) list_remove(&g_write_fp_array, f);
    }
    int r;
    int vol = -1;
    {
        JTLOCK lock(f);
        // r gathers a failed flush or sync, a failed driver close, and any earlier lost write.
        r = flush_locked(f, true);
        if (f->owns && f->drv->close != nullptr && f->drv->close(f->obj) != 0) r = -1;
        if (f->vol >= 0 && !(f->state & JTILE_S_NOT_OWN_VOL)) vol = f->vol;
        if (f->crypt != nullptr) {
            if (jtile_crypt_close_fn c = g_crypt_close.load()) c(f->crypt);
            f->crypt = nullptr;
        }
        if (f->write_lost) r = -1;
        f->magic = 0;
    }
    // Each standard slot that holds f is cleared atomically, so jtprintf_out and the others see
    // null rather than a freed handle.
    for (auto *std_handle : {&jt_stdin, &jt_stdout, &jt_stderr}) {
        jtile *expected = f;
        std_handle->compare_exchange_strong(expected, nullptr);
    }
    // Outside the handle lock: the volume list lock comes before handle locks.
    if (vol >= 0) umount_imp(vol);
    mutex_destroy(&f->mutex);
    os_free(f->mem);
    os_free(f);
    return r;
}

// ---- Reading and writing --------------------------------------------------------------------

size_t jtread(void *buf, size_t size, size_t count, jtile *f) {
    // Returns whole items only: with size 4 and 10 bytes read, the result is 2.
    JTLOCK lock(f);
    if (size == 0 || count == 0) return 0;
    // Guards size * count against overflow.
    if (count > SIZE_MAX / size) {
        errno = EINVAL;
        return 0;
    }
    const size_t total = size * count;
    auto *dst = static_cast<uint8_t *>(buf);
    const bool binary = f->state & JTILE_S_BINARY;
    size_t got = 0;
    while (got < total) {
        if (f->io == IO_READ && f->rpos < f->rend) {
            // Binary mode copies in blocks. Text mode drops every '\r', so one call may consume
            // more bytes than it returns.
            if (binary) {
                const size_t n = std::min(f->rend - f->rpos, total - got);
                memcpy(dst + got, f->mem + f->rpos, n);
                f->rpos += n;
                got += n;
            } else {
                while (got < total && f->rpos < f->rend) {
                    const uint8_t ch = f->mem[f->rpos++];
                    if (ch != '\r') dst[got++] = ch;
                }
            }
            continue;
        }
        // A binary read with at least bsize bytes still wanted skips the buffer: with bsize 4096
        // and 10000 bytes wanted, the driver is asked for 10000 at once.
        if (binary && total - got >= f->bsize) {
            // Large reads go straight into the caller's buffer.
            if (to_read_mode(f) != 0) break;
            f->rpos = f->rend = k_back;
            const int64_t n = drv_read(f, dst + got, total - got);
            if (n < 0) {
                f->state |= JTILE_S_ERROR;
                break;
            }
            if (n == 0) {
                f->state |= JTILE_S_EOF;
                break;
            }
            got += static_cast<size_t>(n);
            continue;
        }
        if (fill(f) <= 0) break;
    }
    return got / size;
}

// Data that fits is only buffered. Without a cipher, larger data causes the buffer to be written
// out and the data to go to the driver directly. Nothing here looks at lbf.
size_t jtwrite(const void *data, size_t size, size_t count, jtile *f) {
    JTLOCK lock(f);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) {
        errno = EINVAL;
        return 0;
    }
    if (to_write_mode(f) != 0) return 0;
    const size_t total = size * count;
    const auto *src = static_cast<const uint8_t *>(data);
    const size_t room = f->bsize - (f->wpos - k_back);
    if (total <= room) {
        memcpy(f->mem + f->wpos, src, total);
        f->wpos += total;
        return count;
    }
    if (f->crypt == nullptr) {
        // The buffered bytes and the caller's data go to the driver one after the other
        // without copying the data.
        if (flush_write(f) != 0) return 0;
        // flush_write reset io to IO_NONE, so write mode is set again even though the window stays
        // empty.
        f->io = IO_WRITE;
        if (drv_write_all(f, const_cast<uint8_t *>(src), total) != 0) {
            write_failed(f);
            return 0;
        }
        return count;
    }
    // With a cipher the data is transformed in place, so it passes through the buffer.
    size_t done = 0;
    while (done < total) {
        const size_t n = std::min(f->bsize - (f->wpos - k_back), total - done);
        memcpy(f->mem + f->wpos, src + done, n);
        f->wpos += n;
        done += n;
        if (f->wpos - k_back == f->bsize) {
            // Only items in front of the failed buffer count. With size 1, bsize 4096, an empty
            // buffer and 10000 bytes, the first flush fails after 4096 bytes were copied, and done
            // - n = 0 is returned.
            if (flush_write(f) != 0) return (done - n) / size;
            f->io = IO_WRITE;
        }
    }
    return count;
}

int jtgetc(jtile *f) {
    JTLOCK lock(f);
    return getc_locked(f);
}

// Stores ch in the byte before rpos. A handle not in read mode switches to it with an empty window
// at k_back, leaving k_back bytes of room; EOF is returned once rpos reaches 0. Pushing back
// clears the EOF flag.
int jtungetc(int ch, jtile *f) {
    JTLOCK lock(f);
    if (ch == EOF) return EOF;
    if (f->io != IO_READ) {
        if (to_read_mode(f) != 0) return EOF;
        f->rpos = f->rend = k_back;
    }
    if (f->rpos == 0) return EOF;
    f->mem[--f->rpos] = static_cast<uint8_t>(ch);
    f->state &= ~JTILE_S_EOF;
    return static_cast<uint8_t>(ch);
}

int jtputc(int ch, jtile *f) {
    const auto byte = static_cast<uint8_t>(ch);
    // Goes through jtwrite, so it takes the lock and follows the same buffering.
    return jtwrite(&byte, 1, 1, f) == 1 ? byte : EOF;
}

namespace {

// Appends bytes through the first newline into out (at most max bytes); true when a newline
// ended the line. *len counts what was appended; false with *len unchanged at the end.
bool read_line_part(jtile *f, char *out, size_t max, size_t *len) {
    while (*len < max) {
        if (f->io != IO_READ || f->rpos == f->rend) {
            if (fill(f) <= 0) return false;
        }
        // The scan is limited by both the window and the room left, so a line longer than max
        // stops after max bytes with no newline. '\r' bytes are copied as they are.
        const size_t avail = std::min(f->rend - f->rpos, max - *len);
        const uint8_t *start = f->mem + f->rpos;
        const void *nl = memchr(start, '\n', avail);
        const size_t n = nl != nullptr ? static_cast<const uint8_t *>(nl) - start + 1 : avail;
        memcpy(out + *len, start, n);
        f->rpos += n;
        *len += n;
        if (nl != nullptr) return true;
    }
    return false;
}

}  // namespace

// Reads at most n - 1 bytes. A "\r\n" ending becomes "\n", and a lone trailing '\r' is dropped.
// With n = 1 the empty string is returned without reading.
char *jtgets(char *buf, int n, jtile *f) {
    JTLOCK lock(f);
    if (buf == nullptr || n <= 0) return nullptr;
    size_t len = 0;
    read_line_part(f, buf, static_cast<size_t>(n - 1), &len);
    buf[len] = '\0';
    // Nothing read, at the end or on an error, gives null.
    if (len == 0) return n == 1 ? buf : nullptr;
    if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
        buf[len - 2] = '\n';
        buf[len - 1] = '\0';
    } else if (buf[len - 1] == '\r') {
        buf[len - 1] = '\0';
    }
    return buf;
}

// The converted text is cut to n bytes; the buffer from str_iconv_to_utf8 is freed with os_free.
char *jtgets_to_utf8(char *buf, int n, jtile *f) {
    if (jtgets(buf, n, f) == nullptr) return nullptr;
    const int cp = jtile_code_page(f);
    if (cp == JTILE_CP_UTF8) return buf;
    char *utf8 = str_iconv_to_utf8(cp, buf);
    if (utf8 == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "str_iconv_to_utf8 failed\n");
        return nullptr;
    }
    str_safecopy_trunc(buf, static_cast<size_t>(n), utf8);
    os_free(utf8);
    return buf;
}

// The buffer grows by cap + cap / 4 + 64, so 0, 64, 144, 244, which always leaves room for at
// least one byte and the terminator.
int64_t jtgetline(char **buf, size_t *cap, jtile *f) {
    JTLOCK lock(f);
    if (buf == nullptr || cap == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (*buf == nullptr) *cap = 0;
    size_t len = 0;
    while (true) {
        if (*cap < len + 2) {
            const size_t grown = *cap + *cap / 4 + 64;
            void *p = os_realloc(*buf, grown);
            if (p == nullptr) return -1;
            *buf = static_cast<char *>(p);
            *cap = grown;
        }
        // A limit of cap - 1 keeps one byte for '\0'. When the part ends without a newline and len
        // has reached cap - 1, the line is longer, so the loop grows the buffer and goes on.
        if (read_line_part(f, *buf, *cap - 1, &len)) break;
        if (len < *cap - 1) break;  // the end of the file or an error
    }
    (*buf)[len] = '\0';
    // -1 both at the end and on an error. Unlike jtgets, this keeps any '\r'.
    return len == 0 ? -1 : static_cast<int64_t>(len);
}

// text must not be null. The text and the '\n' are two separate jtwrite calls, each taking the
// lock.
int jtputs(const char *text, jtile *f) {
    const size_t n = strlen(text);
    if (jtwrite(text, 1, n, f) != n) return EOF;
    return jtputc('\n', f) == '\n' ? 0 : EOF;
}

// Formats first into a 1024-byte stack buffer; output of 1024 bytes or more is formatted again
// into a heap buffer. ap is copied for each pass because a va_list cannot be used twice.
int jtvprintf(jtile *f, const char *fmt, va_list ap) {
    char small[1024];
    va_list cp;
    va_copy(cp, ap);
    const int n = vsnprintf(small, sizeof(small), fmt, cp);
    va_end(cp);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < sizeof(small))
        return jtwrite(small, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n) ? n : -1;
    char *big = nullptr;
    va_copy(cp, ap);
    const int m = os_vasprintf(&big, fmt, cp);
    va_end(cp);
    if (m < 0) return -1;
    const bool ok = jtwrite(big, 1, static_cast<size_t>(m), f) == static_cast<size_t>(m);
    os_free(big);
    return ok ? m : -1;
}

int jtprintf(jtile *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = jtvprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

int jtprintf_out(const char *fmt, ...) {
    jtile *f = jt_stdout.load();
    if (f == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    const int n = jtvprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

int jtputs_out(const char *text) {
    jtile *f = jt_stdout.load();
    return f != nullptr ? jtputs(text, f) : EOF;
}

int jtputchar(int ch) {
    jtile *f = jt_stdout.load();
    return f != nullptr ? jtputc(ch, f) : EOF;
}

char *jtgets_in(char *buf, int n) {
    jtile *f = jt_stdin.load();
    return f != nullptr ? jtgets(buf, n, f) : nullptr;
}

int jtgetchar() {
    jtile *f = jt_stdin.load();
    return f != nullptr ? jtgetc(f) : EOF;
}

// ---- Position and state ---------------------------------------------------------------------

int jtseek(jtile *f, int64_t offset, int whence) {
    JTLOCK lock(f);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    if (f->io == IO_WRITE && flush_write(f) != 0) return -1;
    // The driver stands ahead of the logical position by the unread bytes: with 100 unread, a
    // SEEK_CUR offset of 10 becomes -90.
    if (whence == SEEK_CUR) offset -= static_cast<int64_t>(unread(f));
    if (f->drv->seek == nullptr || f->drv->seek(f->obj, offset, whence) < 0) {
        // The windows stay, so the position is still the one before the call.
        if (f->drv->seek == nullptr) errno = ESPIPE;
        return -1;
    }
    // The read-ahead is dropped after a successful seek, and the EOF flag is cleared.
    f->rpos = f->rend = 0;
    f->io = IO_NONE;
    f->state &= ~JTILE_S_EOF;
    return 0;
}

int jtseek_set(jtile *f, int64_t offset) {
    return jtseek(f, offset, SEEK_SET);
}

// The seek result is ignored; ERROR is then cleared under a separate lock.
void jtrewind(jtile *f) {
    jtseek(f, 0, SEEK_SET);
    JTLOCK lock(f);
    f->state &= ~JTILE_S_ERROR;
}

// Driver position minus unread read-ahead plus pending writes. At driver position 8192, after
// reading 4096 bytes and consuming 1000, this gives 8192 - 3096 = 5096.
int64_t jttell(jtile *f) {
    JTLOCK lock(f);
    const int64_t pos = drv_pos(f);
    if (pos < 0) return -1;
    const int64_t logical = pos - static_cast<int64_t>(unread(f)) +
                            static_cast<int64_t>(f->io == IO_WRITE ? f->wpos - k_back : 0);
    return logical < 0 ? -1 : logical;
}

int jtgetpos(jtile *f, int64_t *out) {
    const int64_t pos = jttell(f);
    if (pos < 0) return -1;
    *out = pos;
    return 0;
}

// Pending writes are flushed first so the size counts them.
int64_t jtsize(jtile *f) {
    JTLOCK lock(f);
    if (f->drv == nullptr || f->drv->size == nullptr) return -1;
    if (f->io == IO_WRITE && flush_write(f) != 0) return -1;
    return f->drv->size(f->obj);
}

// A null handle flushes every listed writable handle. g_lock is held while each handle lock is
// taken, which sets the order g_lock first, then handle locks. This flush never syncs to storage.
int jtflush(jtile *f) {
    if (f != nullptr) {
        JTLOCK lock(f);
        return flush_locked(f, false);
    }
    pl_mutex_guard list_lock(&g_lock);
    int r = 0;
    for (size_t i = 0; i < g_write_fp_array.n; ++i) {
        auto *h = static_cast<jtile *>(g_write_fp_array.items[i]);
        JTLOCK lock(h);
        if (flush_locked(h, false) != 0) r = -1;
    }
    return r;
}

int jteof(jtile *f) {
    JTLOCK lock(f);
    return (f->state & JTILE_S_EOF) != 0;
}

int jterror(jtile *f) {
    JTLOCK lock(f);
    return (f->state & JTILE_S_ERROR) != 0;
}

void jtclearerr(jtile *f) {
    JTLOCK lock(f);
    f->state &= ~(JTILE_S_EOF | JTILE_S_ERROR);
}

// Only the fd, OS file and standard drivers have a descriptor; other drivers give -1.
int jtfileno(jtile *f) {
    JTLOCK lock(f);
    if (f->drv == &jtile_drv_fd) return jtile_fd_of(f->obj);
    if (f->drv == &jtile_drv_os_file) return os_file_fileno(static_cast<os_file *>(f->obj));
    if (f->drv == &jtile_drv_std) {
        const os_file *std = jtile_std_file(f->obj);
        return std != nullptr ? os_file_fileno(std) : -1;
    }
    return -1;
}

int jtile_code_page(jtile *f) {
    JTLOCK lock(f);
    return f->code_page;
}

// ---- The layer --------------------------------------------------------------------------------

void jtile_init() {
    {
        pl_mutex_guard lock(&g_lock);
        if (g_inited) return;
        // Both lists are created under g_lock; an allocation failure stops at the assertion.
        const bool w = list_create(&g_write_fp_array, 8);
        PL_ASSERT_TXT(w, "g_write_fp_array!=NULL");
        const bool v = list_create(&g_vfs_mount_array, 8);
        PL_ASSERT_TXT(v, "g_vfs_mount_array!=NULL");
        g_inited = true;
    }
    // Called outside g_lock, because make_handle takes g_lock itself.
    jtile_init_std_env();
}

void jtile_init_std_env() {
    // Makes sure the OS standard files exist before handles are made over them.
    if (os_file_get_std(0) == nullptr || os_file_get_std(1) == nullptr ||
        os_file_get_std(2) == nullptr) {
        os_file_init_std_env();
    }
    struct std_slot {
        std::atomic<jtile *> *handle;
        uint32_t state;
        const char *text;
    };
    const std_slot slots[3] = {
        {&jt_stdin, JTILE_S_NO_WRITE, "jt_stdin!=NULL"},
        {&jt_stdout, JTILE_S_NO_READ, "jt_stdout!=NULL"},
        {&jt_stderr, JTILE_S_NO_READ, "jt_stderr!=NULL"},
    };
    for (int i = 0; i < 3; ++i) {
        // A slot that is already filled, for example through jtile_set_std_file, is kept.
        if (slots[i].handle->load() != nullptr) continue;
        // The standard streams are never owned and never looked at for a byte-order mark:
        // reading ahead on a terminal would wait for input nobody asked for yet.
        jtile *h = os_file_get_std(i) != nullptr
                       ? make_handle(&jtile_drv_std, reinterpret_cast<void *>(intptr_t{i} + 1),
                                     false, slots[i].state, -1, false)
                       : nullptr;
        PL_ASSERT_TXT(h != nullptr, slots[i].text);
        jtile *expected = nullptr;
        // If another thread filled the slot meanwhile, the new handle is closed. It does not own
        // the OS stream, so the stream stays open.
        if (!slots[i].handle->compare_exchange_strong(expected, h)) jtclose(h);
    }
}

// Order: flush every writable handle, close the standard handles, unmount all volumes, then free
// the lists.
void jtile_exit() {
    {
        pl_mutex_guard lock(&g_lock);
        if (!g_inited) return;
    }
    jtflush(nullptr);
    for (auto *std_handle : {&jt_stdin, &jt_stdout, &jt_stderr}) {
        if (jtile *f = std_handle->exchange(nullptr)) jtclose(f);
    }
    jtile_vfs_umount_all();
    pl_mutex_guard lock(&g_lock);
    // With items null again, handles made later are not listed, and jtflush(nullptr) walks an
    // empty list.
    list_free(&g_write_fp_array);
    list_free(&g_vfs_mount_array);
    g_inited = false;
}

// Replaces the slot without closing the handle it held; f may be null.
int jtile_set_std_file(int index, jtile *f) {
    switch (index) {
        case 0:
            jt_stdin.store(f);
            return 0;
        case 1:
            jt_stdout.store(f);
            return 0;
        case 2:
            jt_stderr.store(f);
            return 0;
        default:
            return -1;
    }
}

// A zero or negative size is refused. A size below the default is still taken, with a warning.
void jtile_set_rw_bsize(int bsize) {
    if (bsize <= 0) {
        PL_LOG(LOG2_ERR, "pal", "bs=%d error\n", bsize);
        return;
    }
    if (static_cast<size_t>(bsize) < JTILE_DEFAULT_BSIZE)
        PL_LOG(LOG2_WARN, "pal", "bs=%d error: may too small\n", bsize);
    g_bsize.store(static_cast<size_t>(bsize), std::memory_order_relaxed);
}

// Fails before jtile_init, or when a built-in driver lacks close, read or seek.
int jtile_check_api() {
    {
        pl_mutex_guard lock(&g_lock);
        if (!g_inited) return -1;
    }
    for (const jtile_drv *d : k_drivers) {
        if (d->close == nullptr || d->read == nullptr || d->seek == nullptr) return -1;
    }
    return 0;
}

// ---- Hooks ------------------------------------------------------------------------------------

void jtile_set_crypt_func(jtile_crypt_open_fn o, jtile_crypt_close_fn c, jtile_crypt_data_fn d) {
    PL_ASSERT_TXT(o != nullptr, "_o!=NULL");
    PL_ASSERT_TXT(c != nullptr, "_c!=NULL");
    PL_ASSERT_TXT(d != nullptr, "_d!=NULL");
    g_crypt_close.store(c);
    g_crypt_data.store(d);
    g_crypt_open.store(o);
}

// The new context is made before the old one is released, so on failure the existing cipher stays
// attached.
int jtile_crypt_open(jtile *f, const char *alg, const char *key) {
    JTLOCK lock(f);
    const jtile_crypt_open_fn o = g_crypt_open.load();
    if (o == nullptr) return -1;
    void *ctx = o(alg != nullptr ? alg : "", key != nullptr ? key : "");
    if (ctx == nullptr) return -1;
    if (f->crypt != nullptr) g_crypt_close.load()(f->crypt);
    f->crypt = ctx;
    return 0;
}

void jtile_vfs_set_drv(const jtile_drv *drv) {
    PL_ASSERT_TXT(drv != nullptr, "drv != NULL");
    PL_ASSERT_TXT(drv->mount != nullptr, "drv->mount != NULL");
    PL_ASSERT_TXT(drv->umount != nullptr, "drv->umount != NULL");
    g_vfs_drv.store(drv);
}

namespace {

// Mounts path; the volume's index or -1 (logged).
int mount_imp(const char *path) {
    // The driver's mount runs outside g_lock; only the slot assignment is locked.
    const jtile_drv *drv = g_vfs_drv.load();
    if (drv == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "mount [%s] error: %s\n", path, "no archive driver");
        return -1;
    }
    void *volume = drv->mount(path);
    if (volume == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "mount [%s] error: %s\n", path, os_last_errno_str());
        return -1;
    }
    pl_mutex_guard lock(&g_lock);
    // Free slots are reused so that indexes of mounted volumes never move.
    for (size_t i = 0; i < g_vfs_mount_array.n; ++i) {
        if (g_vfs_mount_array.items[i] == nullptr) {
            g_vfs_mount_array.items[i] = volume;
            return static_cast<int>(i);
        }
    }
    const int idx = list_add(&g_vfs_mount_array, volume);
    // A volume that cannot be listed is unmounted again, so none is left without an index.
    if (idx < 0) drv->umount(volume);
    return idx;
}

// The slot is cleared under g_lock and the driver's umount runs outside it. With slots [A, null,
// C], unmounting 2 leaves the count at 1.
int umount_imp(int idx) {
    const jtile_drv *drv = g_vfs_drv.load();
    void *volume = nullptr;
    {
        pl_mutex_guard lock(&g_lock);
        if (idx < 0 || static_cast<size_t>(idx) >= g_vfs_mount_array.n) return -1;
        volume = g_vfs_mount_array.items[idx];
        g_vfs_mount_array.items[idx] = nullptr;
        // Trailing free slots are dropped so the count reflects the highest live volume.
        while (g_vfs_mount_array.n > 0 &&
               g_vfs_mount_array.items[g_vfs_mount_array.n - 1] == nullptr) {
            --g_vfs_mount_array.n;
        }
    }
    // An index that is already free gives -1.
    if (volume == nullptr) return -1;
    if (drv != nullptr) drv->umount(volume);
    return 0;
}

// Where ".zip" or ".7z" (any case) followed by '/' or '\' ends in name, or npos.
size_t archive_end(const char *name) {
    // For "data/pack.ZIP/dir/a.txt" this returns the index of the '/' after ZIP: name[0, end) is
    // "data/pack.ZIP" and name + end + 1 is "dir/a.txt". The first match wins.
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (name[i] != '.') continue;
        for (const char *ext : {"zip", "7z"}) {
            const size_t n = strlen(ext);
            if (strncasecmp(name + i + 1, ext, n) == 0) {
                const char sep = name[i + 1 + n];
                if (sep == '/' || sep == '\\') return i + 1 + n;
            }
        }
    }
    return std::string_view::npos;
}

}  // namespace

int jtile_vfs_mount(const char *archive_path, char *out) {
    if (archive_path == nullptr || out == nullptr) return -1;
    const int idx = mount_imp(archive_path);
    if (idx < 0) return -1;
    // snprintf is given 4096 as the size of out.
    snprintf(out, 4096, "%d", idx);
    return 0;
}

// Accepts only decimal digits, at most 9 of them, so atoi stays within int.
int jtile_vfs_umount(const char *index) {
    if (index == nullptr || index[0] == '\0') return -1;
    for (const char *p = index; *p != '\0'; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    if (strlen(index) > 9) return -1;
    return umount_imp(atoi(index));
}

// The count is taken once, and indexes are unmounted from the highest down while umount_imp
// shrinks the count.
void jtile_vfs_umount_all() {
    int n;
    {
        pl_mutex_guard lock(&g_lock);
        n = static_cast<int>(g_vfs_mount_array.n);
    }
    for (int i = n - 1; i >= 0; --i) umount_imp(i);
}

int jtile_vfs_open(const char *name, int flags, void **obj, const jtile_drv **drv, int *vol) {
    const jtile_drv *vd = g_vfs_drv.load();
    // The single digit before ':' is the index of a volume mounted earlier; the rest of the name
    // is the path inside it.
    if (isdigit(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        const int idx = name[0] - '0';
        void *volume = nullptr;
        int count;
        {
            pl_mutex_guard lock(&g_lock);
            count = static_cast<int>(g_vfs_mount_array.n);
            if (idx < count) volume = g_vfs_mount_array.items[idx];
        }
        if (idx >= count) {
            PL_LOG(LOG2_ERR, "pal", "vol_idx=%d > max_vol_count=%d\n", idx, count);
            errno = ENOENT;
            return -1;
        }
        if (volume == nullptr || vd == nullptr || vd->open == nullptr) {
            errno = ENOENT;
            return -1;
        }
        *obj = vd->open(volume, name + 2, flags);
        if (*obj == nullptr) return -1;
        *drv = vd;
        *vol = idx;
        return 1;
    }
    // Without an archive driver every name opens as an OS file.
    if (vd == nullptr) return 0;
    const size_t end = archive_end(name);
    if (end == std::string_view::npos) return 0;
    char *archive = os_strndup(name, end);
    if (archive == nullptr) return -1;
    // An archive path mounts a new volume on each open; the handle owns it, and jtclose unmounts
    // it.
    const int idx = mount_imp(archive);
    os_free(archive);
    if (idx < 0) return -1;
    void *volume;
    {
        pl_mutex_guard lock(&g_lock);
        volume = g_vfs_mount_array.items[idx];
    }
    *obj = vd->open != nullptr ? vd->open(volume, name + end + 1, flags) : nullptr;
    if (*obj == nullptr) {
        // The mount is undone when the entry cannot be opened.
        umount_imp(idx);
        return -1;
    }
    *drv = vd;
    *vol = idx;
    return 1;
}
