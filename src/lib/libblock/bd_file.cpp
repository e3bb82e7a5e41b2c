// The "file" block driver: a thin adapter from the driver slots to the platform's files, with
// the open options it adds, the highest written end behind BLOCK_FINISH and chained I/O.
#include "libblock/bd_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "libjtcli/client.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_chain.h"

namespace {

// The last hole and the last run of data found: [start, end) each, empty at first.
struct file_runs {
    int64_t hole_start, hole_end;
    int64_t data_start, data_end;
};

// One open device.
struct file_drv_handle {
    os_file *file;
    os_file_info info;    // taken at open
    int64_t written_end;  // the largest offset + length written through this handle
    uint8_t truncate;     // opened with OS_FILE_O_TRUNC
    uint8_t no_end;       // the platform's size is no end (a pseudo file): sized 0, read to its end
    // A regular file opened only to read: its holes are found with SEEK_DATA and SEEK_HOLE and
    // given as zeros without being read. Cleared when the file system cannot tell them (by a
    // reader thread, while the copy may ask for a hole).
    std::atomic<uint8_t> holes;
    // The runs the reads found, and those BLOCK_HOLE_END found: a copy asks on its thread
    // while a reader thread reads ahead.
    file_runs runs;
    file_runs asked;
    uint8_t cached;  // the main descriptor reads through the system's cache (no O_DIRECT)
    // Reads past the cache (BLOCK_DIRECT_OPEN): the second descriptor, its aligned buffer and
    // the grid its transfers keep (the sector, or a page where the system wants one), and
    // where the device's offset 0 lies in the file it reads (standard input's start). Once
    // asked for, reads past the cache never take a failure kept below: where no direct
    // descriptor could be had they go through the main one.
    os_file *direct;
    uint8_t *direct_buf;
    int64_t direct_cap;
    int64_t direct_grid;
    int64_t direct_base;
    uint8_t direct_asked;
    // A device that has failed a read and takes direct i/o is read past the cache from then
    // on, a cluster at a time (careful_read): the buffer serves the reader thread and the
    // walk, one after the other.
    std::atomic<uint8_t> careful;
    std::mutex direct_lock;
    // The last read that failed with a media error: the offset where it failed (-1 none), its
    // errno and the end of the span where the failure lies (the page of a cached read, most
    // likely; the whole of a direct one; the cluster of a careful one). A read that starts there is
    // that failure, and one that crosses it stops short there, without another failing read of the
    // device (a dying disk takes seconds over each): the copy's reads may skip, only the bad-sector
    // walk decides, and its reads (BLOCK_DIRECT_PREAD) always ask the device. A read past it
    // forgets it.
    std::atomic<int64_t> failed_at;
    std::atomic<int64_t> failed_end;
    std::atomic<int> failed_eno;
};

// Whether a failed read's errno is one a disk gives for data it cannot deliver: a medium
// error (ENODATA), a target, transport or time-out failure of the device (EREMOTEIO, ENOLINK,
// ETIMEDOUT), a protection or checksum failure (EILSEQ, EBADMSG), or the plain EIO. Each is
// the device's i/o error to the copy, which fills what such a read cannot give and reads on;
// the message keeps the system's own text.
bool media_errno(int eno) {
    switch (eno) {
        case EIO:
        case ENODATA:
        case EREMOTEIO:
        case ENOLINK:
        case ETIMEDOUT:
        case EILSEQ:
        case EBADMSG:
            return true;
        default:
            return false;
    }
}

// Whether a failed read's errno says the device itself is gone: no device or address behind
// the node any more (a disk unplugged, a loop device detached), no medium, or the process that
// served a FUSE file ended or its connection was cut. Nothing read again brings its data back.
bool gone_errno(int eno) {
    switch (eno) {
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM:
        case ENOTCONN:
        case ECONNABORTED:
        case ESHUTDOWN:
            return true;
        default:
            return false;
    }
}

int32_t read_verr(int eno) {
    if (media_errno(eno)) return VERR_DEV_IO_ERROR;
    return gone_errno(eno) ? VERR_DEV_NO_SUCH_DEVICE : os_verr_get(eno);
}

// The device's error record from errno; the message is the system's text.
#define BD_FILE_ERRNO(dev, eno) ERRP_SET(&(dev)->err, os_verr_get(eno), "%s", os_errno_str(eno))
// The same for a failed read.
#define BD_FILE_READ_ERRNO(dev, eno) ERRP_SET(&(dev)->err, read_verr(eno), "%s", os_errno_str(eno))

file_drv_handle *handle_of(void *h) {
    return static_cast<file_drv_handle *>(h);
}

void note_written(file_drv_handle *h, int64_t end) {
    h->written_end = std::max(h->written_end, end);
}

// Chained lists run against the handle, so their writes count towards the written end too.
int64_t chain_pread(void *target, void *buf, size_t len, int64_t offset) {
    return os_file_pread(handle_of(target)->file, buf, len, offset);
}

int64_t chain_pwrite(void *target, const void *buf, size_t len, int64_t offset) {
    file_drv_handle *h = handle_of(target);
    const int64_t n = os_file_pwrit(h->file, buf, len, offset);
    if (n > 0) note_written(h, offset + n);
    return n;
}

void chain_vperror(void *target, pl_error *errp) {
    os_file_last_vperror(handle_of(target)->file, errp);
}

constexpr file_chain_ops kChainOps = {
    .pread = chain_pread,
    .pwrite = chain_pwrite,
    .vperror = chain_vperror,
};

// Seconds of a query key as milliseconds, held to what an int32_t carries; the platform
// then keeps them within its own limits.
int32_t query_ms(const char *path, const char *key, int32_t def_seconds) {
    const int64_t ms = int64_t{url_get_query_int(path, key, def_seconds)} * 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
}

// Only a regular file can be cut to its written end; a device keeps its size.
bool is_regular(os_file *f) {
    struct os_stat st;
    return os_file_get_stat(f, &st) == 1 && S_ISREG(st.mode);
}

// Whether a regular file may have holes: fewer blocks than its size takes. A file whose blocks
// cover its size is read as it is: asking for its holes would only cost time (on tmpfs a
// SEEK_HOLE walks every page of the file), and a hole it still had (the blocks of its index
// counted with its data) reads as the zeros it holds.
bool may_have_holes(os_file *f) {
    struct os_stat st;
    return os_file_get_stat(f, &st) != 1 || st.blocks * 512 < st.size;
}

// A file system finds holes by the pages of the file, whose end it rounds the size up to: for a
// size within a page or so of the largest offset that sum overflows, and tmpfs then answers
// that the data of the last pages is no data (SEEK_DATA ENXIO). Such a file, which exists
// only sparse, is read as it is: slower, never zeros in place of its bytes.
constexpr int64_t k_holes_size_max = INT64_MAX - (int64_t{1} << 30);

int bdrv_file_probe(const char *, uint32_t, void *) {
    return 0;
}

void *bdrv_file_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT(path && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    os_file_info info{};
    char file_path[8192];
    if (url_get_path(path, file_path, sizeof(file_path)) != 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    // Outputs are sparse unless the caller needs every zero written (an overwrite must
    // replace old bytes, not deallocate them); the platform makes only regular files sparse.
    const uint32_t flags = bd_sparse_flags(args->flags);
    args->flags = flags;

    os_file *f = os_file_open(file_path, flags);
    if (!f) {
        const int e = errno;
        PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "bd", "os_file_open [%s] error: ", file_path);
        BD_FILE_ERRNO(dev, e);
        return nullptr;
    }
    if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) != 1) {
        const int e = errno;
        PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "bd", "OS_FILE_GET_INFO error: ");
        BD_FILE_ERRNO(dev, e);
        os_file_close(f);
        return nullptr;
    }
    // The layer adds both keys to every query; a bare path takes the defaults.
    const bool query = std::strchr(path, '?') != nullptr;
    os_file_read_timeout(f, query ? query_ms(path, "read_timeout", JT_DEF_READ_TIMEOUT)
                                  : JT_DEF_READ_TIMEOUT * 1000);
    os_file_write_timeout(f, query ? query_ms(path, "write_timeout", 8) : 8000);

    void *mem = os_malloc0(sizeof(file_drv_handle));
    if (!mem) {
        os_file_close(f);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    auto *h = new (mem) file_drv_handle{};
    h->file = f;
    h->failed_at.store(-1);
    h->cached = (flags & OS_FILE_O_DIRECT) ? 0 : 1;
    // A size that is no end is no size to the layer: such a file is read until a read gives
    // nothing, as a pipe is, and no job stops at a size it only found by reading.
    h->no_end = (info.type & OS_FILE_TYPE_F_NO_END) ? 1 : 0;
    info.type &= ~OS_FILE_TYPE_F_NO_END;
    if (h->no_end) info.size = 0;
    h->info = info;
    // A stop ends a wait on a side that cannot seek (a pipe, a FIFO, a terminal) whose other
    // end sends or takes nothing; the hook lives until the device closes.
    if (args->stop != nullptr) os_file_set_stop(f, &args->stop->stop);
    h->truncate = (flags & OS_FILE_O_TRUNC) ? 1 : 0;
#ifdef SEEK_DATA
    h->holes = info.type == OS_FILE_TYPE_FILE && !h->no_end &&
               (flags & OS_FILE_O_ACCESS) == OS_FILE_O_RDONLY && !(flags & OS_FILE_O_DIRECT) &&
               info.size <= k_holes_size_max && may_have_holes(f);
#endif
    if (dev->sector_size == 0) dev->sector_size = info.sector_size;
    dev->size = info.size;
    dev->own_pos = 1;
    return h;
}

int bdrv_file_close(void *handle) {
    file_drv_handle *h = handle_of(handle);
    if (!h) return 0;
    os_file_set_stop(h->file, nullptr);
    if (h->direct != nullptr) os_file_close(h->direct);
    os_free_align(h->direct_buf);
    // A sparse file gets its final length at close; losing that must not look like success.
    const int ok = os_file_close(h->file);
    h->~file_drv_handle();
    os_free(h);
    return ok ? 0 : -1;
}

// Where the data or the hole that holds at begins and ends, found with SEEK_DATA and
// SEEK_HOLE and kept for the reads after it. 1 inside data, 0 inside a hole, 2 at the file's
// end, -1 when the file system cannot tell (errno set).
#ifndef SEEK_DATA
constexpr int SEEK_DATA = 3;  // never asked for: no file is read by its holes without it
constexpr int SEEK_HOLE = 4;
#endif
int find_run(file_drv_handle *h, file_runs *r, int64_t at) {
    if (at >= r->data_start && at < r->data_end) return 1;
    if (at >= r->hole_start && at < r->hole_end) return 0;
    const int64_t data = os_file_seek(h->file, at, SEEK_DATA);
    if (data < 0) {
        if (errno != ENXIO) return -1;
        // No data from at on: a hole up to the end, or the end itself.
        const int64_t size = os_file_size(h->file);
        if (size < 0) return -1;
        if (at >= size) return 2;
        r->hole_start = at;
        r->hole_end = size;
        return 0;
    }
    if (data > at) {
        r->hole_start = at;
        r->hole_end = data;
        return 0;
    }
    // The end of the file counts as a hole, so there is always one after the data.
    const int64_t hole = os_file_seek(h->file, at, SEEK_HOLE);
    if (hole <= at) return -1;
    r->data_start = at;
    r->data_end = hole;
    return 1;
}

// A positioned read of a file with holes: zeros for the holes, the data read. The count, short
// at the end of the file; -1 (errno set) when nothing was read. A file system that cannot tell
// its holes has the file read whole from there on.
int64_t read_runs(file_drv_handle *h, uint8_t *buf, size_t len, int64_t offset) {
    const int64_t position = os_file_offset(h->file);
    size_t done = 0;
    int64_t result = 0;
    while (done < len) {
        const int64_t at = offset + static_cast<int64_t>(done);
        const int run = find_run(h, &h->runs, at);
        if (run < 0) {
            // The rest is read whole, and so is every later read.
            h->holes = 0;
            const int64_t got = os_file_pread(h->file, buf + done, len - done, at);
            if (got < 0) result = done ? 0 : -1;
            done += got > 0 ? static_cast<size_t>(got) : 0;
            break;
        }
        if (run == 2) break;
        const int64_t end = run == 1 ? h->runs.data_end : h->runs.hole_end;
        const auto n = static_cast<size_t>(std::min<int64_t>(end - at, len - done));
        if (run == 0) {
            std::memset(buf + done, 0, n);
            done += n;
            continue;
        }
        const int64_t got = os_file_pread(h->file, buf + done, n, at);
        if (got < 0) {
            result = done ? 0 : -1;
            break;
        }
        done += static_cast<size_t>(got);
        if (got == 0 || static_cast<size_t>(got) < n) break;
    }
    // The seeks moved the position that an unpositioned read goes on from.
    const int eno = errno;
    if (position >= 0) os_file_seek(h->file, position, SEEK_SET);
    errno = eno;
    return result < 0 ? result : static_cast<int64_t>(done);
}

// A read that failed with a media error at offset at: kept, with the end of the span known to
// hold the failure.
void note_failure(file_drv_handle *h, int64_t at, int64_t end, int eno) {
    h->failed_eno.store(eno);
    h->failed_end.store(end);
    h->failed_at.store(at);
}

// The end of what a main read of [at, end) that failed at its start tells of the failure: a
// read through the cache gives whatever pages come before a failing one, so the failure most
// likely lies in the page that holds at (the system may have failed a larger folio around it:
// the walk reads on past the page and finds it); a direct read fails whole, wherever the bad
// spot lies in it.
int64_t failed_span_end(const file_drv_handle *h, int64_t at, int64_t end) {
    if (!h->cached) return end;
    const int64_t page = mem_get_pagesize();
    const int64_t in_file = h->direct_base + at;
    return std::min(end, (in_file / page + 1) * page - h->direct_base);
}

int64_t direct_read(bd_dev *dev, file_drv_handle *h, const bd_direct_read_arg &a);

// The piece a careful read takes at once: the cluster ddrescue -d reads, so that a bad spot
// costs one failing read of its cluster and a walk of its sectors, never a failing block.
constexpr int64_t k_careful_piece = 64 * 1024;

// A main read of a device that has failed a read before: past the cache, a cluster at a time
// on the device's cluster grid, stopping at the first that fails (kept as the failure, the
// bytes before it given).
int64_t careful_read(bd_dev *dev, file_drv_handle *h, uint8_t *buf, size_t len, int64_t offset) {
    int64_t done = 0;
    const auto want = static_cast<int64_t>(len);
    while (done < want) {
        const int64_t at = offset + done;
        const int64_t end = std::min(offset + want, (at / k_careful_piece + 1) * k_careful_piece);
        errno = 0;
        const int64_t n = direct_read(dev, h, {buf + done, static_cast<size_t>(end - at), at});
        const int e = errno;
        if (n < 0) {
            if (media_errno(e)) note_failure(h, at, end, e);
            return done > 0 ? done : -1;
        }
        done += n;
        if (n < end - at) {
            // The file's end, or a failure after some bytes (the read from there failed): the
            // rest of the cluster holds it.
            if (media_errno(e)) note_failure(h, at + n, end, e);
            break;
        }
    }
    return done;
}

int64_t bdrv_file_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    file_drv_handle *h = handle_of(handle);
    int64_t failed = h->failed_at.load();
    if (offset >= 0 && failed >= 0) {
        if (offset == failed) {
            BD_FILE_READ_ERRNO(dev, h->failed_eno.load());
            return -1;
        }
        // A read over the spot gets the bytes before it, as the device gave them; one past
        // it has gone on.
        if (offset < failed && failed - offset < static_cast<int64_t>(len))
            len = static_cast<size_t>(failed - offset);
        else if (offset > failed)
            h->failed_at.compare_exchange_strong(failed, -1);
    }
    if (offset >= 0 && h->careful.load()) {
        const int64_t n = careful_read(dev, h, static_cast<uint8_t *>(buf), len, offset);
        return n;
    }
    errno = 0;
    const int64_t n = h->holes && offset >= 0
                          ? read_runs(h, static_cast<uint8_t *>(buf), len, offset)
                      : offset == -1 ? os_file_read(h->file, buf, len)
                                     : os_file_pread(h->file, buf, len, offset);
    const int e = errno;
    if (n < 0) BD_FILE_READ_ERRNO(dev, e);
    if (offset >= 0 && n >= 0 && static_cast<size_t>(n) < len && media_errno(e)) {
        // The file layer asked on after a short count: the read from there failed.
        const int64_t at = offset + n;
        note_failure(h, at, failed_span_end(h, at, offset + static_cast<int64_t>(len)), e);
    } else if (offset >= 0 && n < 0 && media_errno(e)) {
        note_failure(h, offset, failed_span_end(h, offset, offset + static_cast<int64_t>(len)), e);
    }
    return n;
}

int64_t bdrv_file_write(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len) {
    file_drv_handle *h = handle_of(handle);
    if (offset == -1) {
        const int64_t n = os_file_write(h->file, buf, len);
        if (n < 0) {
            BD_FILE_ERRNO(dev, errno);
            return n;
        }
        if (static_cast<size_t>(n) < len) BD_FILE_ERRNO(dev, errno);
        const int64_t pos = os_file_offset(h->file);
        if (pos >= 0) note_written(h, pos);
        return n;
    }
    const int64_t n = os_file_pwrit(h->file, buf, len, offset);
    if (n < 0) {
        BD_FILE_ERRNO(dev, errno);
        return n;
    }
    // The file layer stops short only where a write failed after some bytes: the record says
    // why (a reader that closed its pipe, a full disk), for the caller to judge the short count.
    if (static_cast<size_t>(n) < len) BD_FILE_ERRNO(dev, errno);
    note_written(h, offset + n);
    return n;
}

int64_t bdrv_file_size(bd_dev *dev, void *handle) {
    if (handle_of(handle)->no_end) return 0;
    const int64_t size = os_file_size(handle_of(handle)->file);
    if (size < 0) {
        BD_FILE_ERRNO(dev, errno);
        return -1;
    }
    return size;
}

int64_t file_finish(bd_dev *dev, file_drv_handle *h) {
    // Opened without truncation (notrunc, resume), or not a regular file: nothing to cut.
    if (!h->truncate || !is_regular(h->file)) return 0;
    if (os_file_ftruncate(h->file, h->written_end) != 1) {
        BD_FILE_ERRNO(dev, errno);
        return -1;
    }
    return 0;
}

int64_t file_chain(bd_dev *dev, file_drv_handle *h, int code, void *arg, size_t size) {
    const auto *a = bd_ioctl_arg<bd_chain_args>(dev, code, arg, size);
    if (!a) return -1;
    return code == BLOCK_CHAIN_PREAD ? file_chain_cpread_buf(h, &kChainOps, a->list, a->list_len,
                                                             a->reply, a->reply_cap, &dev->err)
                                     : file_chain_cpwrite_buf(h, &kChainOps, a->list, a->list_len,
                                                              a->reply, a->reply_cap, &dev->err);
}

int64_t file_drv_info(bd_dev *dev, file_drv_handle *h, os_file_info *out) {
    const int64_t size = bdrv_file_size(dev, h);
    if (size < 0) return -1;
    std::memset(out, 0, sizeof(*out));
    // A pipe has no position to report; it reads as 0 rather than failing the device.
    out->offset = std::max<int64_t>(os_file_offset(h->file), 0);
    out->size = size;
    out->type = h->info.type;
    out->sector_size = dev->sector_size;
    str_safecopy_n(out->text, sizeof(out->text), h->info.text,
                   os_strnlen(h->info.text, sizeof(h->info.text) - 1));
    return 0;
}

// The second descriptor with direct i/o and a buffer for reads of up to most bytes (made once;
// a larger read to come grows the buffer). From then on the device's main reads are careful
// ones. Where the file takes no direct i/o the open fails, and reads past the cache go through
// the main descriptor instead (never through a failure kept).
int64_t direct_open(bd_dev *dev, file_drv_handle *h, int64_t most) {
    const std::lock_guard<std::mutex> lock(h->direct_lock);
    h->direct_asked = 1;
    if (h->direct == nullptr) {
        int64_t base = 0;
        h->direct = os_file_reopen_direct(h->file, &base);
        if (h->direct == nullptr) {
            BD_FILE_ERRNO(dev, errno);
            return -1;
        }
        h->direct_base = base;
        h->direct_grid = std::max<int64_t>(dev->sector_size, 512);
    }
    // The piece asked, widened to whole units of the largest grid at both ends; careful reads
    // take a cluster.
    const int64_t cap =
        (std::max({most, k_careful_piece, int64_t{1}}) + 4095) / 4096 * 4096 + 2 * 4096;
    if (cap > h->direct_cap) {
        void *p = os_malloc_align(static_cast<size_t>(cap), 4096);
        if (p == nullptr) {
            ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        os_free_align(h->direct_buf);
        h->direct_buf = static_cast<uint8_t *>(p);
        h->direct_cap = cap;
    }
    h->careful.store(1);
    return 0;
}

// One read through the main descriptor for a device without a direct one: what the file gives,
// never a failure kept from before.
int64_t main_read_uncached(bd_dev *dev, file_drv_handle *h, const bd_direct_read_arg &a) {
    errno = 0;
    const int64_t n = os_file_pread(h->file, a.buf, a.len, a.offset);
    if (n < 0) BD_FILE_READ_ERRNO(dev, errno);
    return n;
}

// One read through the direct descriptor: the whole units of the grid that hold the piece,
// into the aligned buffer, the piece copied out. A system that refuses the sector grid gets
// the page grid from then on. A failure after some units gives those bytes. errno is the
// system's of a failure.
int64_t direct_read(bd_dev *dev, file_drv_handle *h, const bd_direct_read_arg &a) {
    const std::lock_guard<std::mutex> lock(h->direct_lock);
    if (h->direct == nullptr) {
        if (h->direct_asked) return main_read_uncached(dev, h, a);
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return VERR_NOT_SUPPORTED;
    }
    for (;;) {
        // The grid lies on the file the descriptor reads (standard input may start inside it).
        const int64_t g = h->direct_grid;
        const int64_t at = h->direct_base + a.offset;
        const int64_t first = at / g * g;
        const int64_t end = (at + static_cast<int64_t>(a.len) + g - 1) / g * g;
        if (end - first > h->direct_cap) {
            ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "len=%zu is more than the direct buffer",
                     a.len);
            return -1;
        }
        errno = 0;
        const int64_t n =
            os_file_pread(h->direct, h->direct_buf, static_cast<size_t>(end - first), first);
        if (n < 0 && errno == EINVAL && g < 4096) {
            h->direct_grid = 4096;
            continue;
        }
        if (n < 0) {
            const int e = errno;
            BD_FILE_READ_ERRNO(dev, e);
            errno = e;
            return -1;
        }
        const int64_t take = std::min(n - (at - first), static_cast<int64_t>(a.len));
        // Failed before the piece inside the units that hold it: those bytes fail. (A count
        // short of the piece without an error is the file's end.)
        if (take <= 0 && media_errno(errno)) {
            const int e = errno;
            ERRP_SET(&dev->err, VERR_DEV_IO_ERROR, "the read stopped at offset=%lld",
                     static_cast<long long>(first + n - h->direct_base));
            errno = e;
            return -1;
        }
        if (take <= 0) return 0;
        std::memcpy(a.buf, h->direct_buf + (at - first), static_cast<size_t>(take));
        return take;
    }
}

// BLOCK_FAILED_SPAN: where the failure kept at the offset asked lies, [offset, end); -1 when
// the last failure was elsewhere.
int64_t failed_span(file_drv_handle *h, int64_t offset) {
    const int64_t end = h->failed_end.load();
    if (h->failed_at.load() != offset || offset < 0) return -1;
    return end;
}

// BLOCK_HOLE_END: where the hole at *at ends (*at itself inside data or at the end). A file
// read whole (no holes to tell, or a file system that cannot) answers VERR_NOT_SUPPORTED.
int64_t file_hole_end(bd_dev *dev, file_drv_handle *h, int64_t *at) {
    const auto not_supported = [dev] {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return int64_t{VERR_NOT_SUPPORTED};
    };
    if (!h->holes) return not_supported();
    const int64_t position = os_file_offset(h->file);
    const int run = find_run(h, &h->asked, *at);
    // The seeks moved the position that an unpositioned read goes on from.
    if (position >= 0) os_file_seek(h->file, position, SEEK_SET);
    if (run < 0) return not_supported();
    if (run == 0) *at = h->asked.hole_end;
    return 0;
}

int64_t bdrv_file_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
    file_drv_handle *h = handle_of(handle);
    switch (code) {
        case BLOCK_HOLE_END: {
            auto *at = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            return at != nullptr ? file_hole_end(dev, h, at) : -1;
        }
        case BLOCK_SYNC:
            if (os_file_fsync(h->file) != 1) {
                BD_FILE_ERRNO(dev, errno);
                return -1;
            }
            return 0;
        case BLOCK_SET_OFFSET: {
            const auto *off = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            if (!off) return -1;
            if (os_file_seek(h->file, *off, SEEK_SET) < 0) {
                BD_FILE_ERRNO(dev, errno);
                return -1;
            }
            return 0;
        }
        case BLOCK_SET_SIZE: {
            const auto *len = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            if (!len) return -1;
            if (os_file_ftruncate(h->file, *len) != 1) {
                BD_FILE_ERRNO(dev, errno);
                return -1;
            }
            return 0;
        }
        case BLOCK_READ_WHOLE:
            h->holes = 0;
            h->runs = {};
            h->asked = {};
            return 0;
        case BLOCK_FINISH:
            return file_finish(dev, h);
        case BLOCK_GET_PACK_TYPE: {
            auto *type = bd_ioctl_arg<int32_t>(dev, code, arg, size);
            if (!type) return -1;
            *type = 0;
            return 0;
        }
        case BLOCK_CHAIN_PREAD:
        case BLOCK_CHAIN_PWRITE:
            return file_chain(dev, h, code, arg, size);
        case BLOCK_GET_DRV_INFO: {
            auto *info = bd_ioctl_arg<os_file_info>(dev, code, arg, size);
            return info ? file_drv_info(dev, h, info) : -1;
        }
        case BLOCK_DIRECT_OPEN: {
            const auto *most = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            return most ? direct_open(dev, h, *most) : -1;
        }
        case BLOCK_DIRECT_PREAD: {
            const auto *a = bd_ioctl_arg<bd_direct_read_arg>(dev, code, arg, size);
            return a ? direct_read(dev, h, *a) : -1;
        }
        case BLOCK_FAILED_SPAN: {
            auto *span = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            if (!span) return -1;
            *span = failed_span(h, *span);
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
            return VERR_NOT_SUPPORTED;
    }
}

constexpr bd_drv kFileDrv = {
    .type = BD_DRV_FILE,
    .user = nullptr,
    .name = "file",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_file_probe,
    .bdrv_open = bdrv_file_open,
    .bdrv_close = bdrv_file_close,
    .bdrv_pread = bdrv_file_read,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = bdrv_file_write,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bdrv_file_size,
    .bdrv_ioctl = bdrv_file_ioctl,
};

// A worker's handle: the file once more, and the device's window.
struct file_job_reader {
    os_file *file;
    int64_t start;  // the window's first byte in the file
    int64_t size;   // 0: the whole file
    int eno;        // of the last failed read
};

}  // namespace

const file_reader_ops k_bd_file_readers = {
    .open = [](void *device) -> void * {
        auto *dev = static_cast<bd_dev *>(device);
        os_file *f = os_file_reopen_read(handle_of(dev->handle)->file);
        if (f == nullptr) return nullptr;
        auto *r = static_cast<file_job_reader *>(os_malloc0(sizeof(file_job_reader)));
        if (r == nullptr) {
            os_file_close(f);
            return nullptr;
        }
        *r = file_job_reader{f, dev->vol_start, dev->vol_size, 0};
        return r;
    },
    .pread = [](void *reader, void *buf, size_t len, int64_t offset) -> int64_t {
        auto *r = static_cast<file_job_reader *>(reader);
        if (r->size != 0) {
            if (offset >= r->size) return 0;
            len = std::min<uint64_t>(len, static_cast<uint64_t>(r->size - offset));
        }
        const int64_t n = os_file_pread(r->file, buf, len, r->start + offset);
        if (n < 0) r->eno = errno;
        return n;
    },
    .vperror =
        [](void *reader, pl_error *errp) {
            const int e = static_cast<file_job_reader *>(reader)->eno;
            ERRP_SET(errp, read_verr(e), "%s", os_errno_str(e));
        },
    .close =
        [](void *reader) {
            auto *r = static_cast<file_job_reader *>(reader);
            os_file_close(r->file);
            os_free(r);
        },
};

void bdrv_file_exit() {}

const bd_drv *bdrv_file_init() {
    return &kFileDrv;
}
